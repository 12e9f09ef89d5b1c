#include "support/service_fixture.hpp"

#include <algorithm>

#include "service/library.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"
#include "support/process.hpp"
#include "support/records.hpp"

using namespace std::chrono_literals;

namespace testsupport {

void ServiceFixture::SetUp() {
  ASSERT_FALSE(log_.error()) << log_.error().message();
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

std::vector<std::string> ServiceFixture::LogMessages() const { return log_.messages(); }

bool ServiceFixture::WaitForLog(std::string_view message, std::chrono::milliseconds timeout, std::size_t count) const {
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
        return static_cast<std::size_t>(std::count_if(
                   all.begin(), all.end(), [&](const std::string& m) { return m.starts_with(prefix); })) >= count;
      },
      timeout);
}

void LibraryServiceFixture::SetUp() {
  ServiceFixture::SetUp();
  in_.emplace(dir_.path());
  resetProcessRecords();
  service::loadLibraries();
  page_.emplace(Connect());
}

void LibraryServiceFixture::TearDown() {
  page_.reset();
  in_.reset();
  resetProcessRecords();
  ServiceFixture::TearDown();
}

}  // namespace testsupport
