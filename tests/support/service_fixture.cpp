#include "support/service_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/file.hpp"
#include "base/log.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"
#include "support/process.hpp"

namespace testsupport {

void ServiceFixture::SetUp() {
  dir_ = MakeTempDir("service");
  ASSERT_FALSE(base::LogToFile(dir_ + "/log"));
  port_ = ServeWith(service::upgrader);
  ASSERT_NE(port_, 0);
  progress_ = std::jthread([](std::stop_token st) { service::UpdateProgress(st); });
}

void ServiceFixture::TearDown() {
  for (auto& server : servers_) server->Stop();
  serving_.clear();  // joins
  // Connections still open belong to clients the test has not closed; close them so that the
  // next test starts with none.
  for (const auto& conn : service::registeredClients()) conn->Close();
  EXPECT_TRUE(Eventually([] { return service::WsConCnt.load() == 0; }, 5000ms));
  progress_.request_stop();
  progress_.join();
  base::LogToStderr();
  std::filesystem::remove_all(dir_);
}

std::uint16_t ServiceFixture::ServeWith(server::Upgrader with) {
  auto server = std::make_unique<server::HttpServer>(service::serviceRouter(std::move(with)));
  if (base::Error err = server->Listen(":0")) {
    ADD_FAILURE() << err.message();
    return 0;
  }
  std::uint16_t port = server->port();
  serving_.emplace_back([s = server.get()] { (void)s->Serve(); });
  servers_.push_back(std::move(server));
  return port;
}

WsClient ServiceFixture::Connect() {
  auto client = WsClient::Connect(port_);
  if (!client) ADD_FAILURE() << client.error().message();
  return std::move(client.value());
}

bool ServiceFixture::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return service::registeredClients().size() == count; }, timeout);
}

std::vector<std::string> ServiceFixture::LogMessages() const {
  auto text = base::ReadFile(dir_ + "/log");
  std::vector<std::string> messages;
  if (!text) return messages;
  std::istringstream in(*text);
  constexpr std::size_t kPrefix = sizeof("2026/01/02 15:04:05.000000 ") - 1;
  for (std::string line; std::getline(in, line);) {
    messages.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
  }
  return messages;
}

bool ServiceFixture::WaitForLog(std::string_view message, std::chrono::milliseconds timeout,
                                std::size_t count) const {
  return Eventually(
      [&] {
        auto all = LogMessages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message)) >= count;
      },
      timeout);
}

bool ServiceFixture::WaitForLogPrefix(std::string_view prefix, std::chrono::milliseconds timeout,
                                      std::size_t count) const {
  return Eventually(
      [&] {
        auto all = LogMessages();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& m) {
                 return m.starts_with(prefix);
               })) >= count;
      },
      timeout);
}

}  // namespace testsupport
