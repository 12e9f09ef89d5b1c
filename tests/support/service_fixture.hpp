#pragma once
// The command service running in this process on a free loopback port, with its log in a
// fresh folder, for tests that talk to it with a real WebSocket client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/http.hpp"
#include "support/logfile.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

namespace testsupport {

class ServiceFixture : public ::testing::Test {
 protected:
  // Declared first, so destroyed last: the log goes back to stderr and the folder is removed only
  // once the servers and their threads are gone.
  TempDir dir_{"service"};
  LogFile log_{dir_ / "log"};

  void SetUp() override;
  void TearDown() override;

  std::uint16_t port() const { return port_; }
  WsClient Connect();
  // Another listener of the same service, on a free port, whose connections use `with` (other
  // limits); it stops with the test.
  std::uint16_t ServeWith(server::Upgrader with);
  // Waits until `count` connections are registered (they are counted and logged just before).
  bool WaitForClients(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // The log's messages, without their date and time.
  std::vector<std::string> LogMessages() const;
  // Waits until the log holds `count` messages equal to `message`.
  bool WaitForLog(std::string_view message, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                  std::size_t count = 1) const;
  // Waits until `count` messages of the log begin with `prefix`.
  bool WaitForLogPrefix(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                        std::size_t count = 1) const;

 private:
  std::vector<std::unique_ptr<server::HttpServer>> servers_;  // the first serves port()
  std::vector<std::jthread> serving_;
  std::jthread progress_;
  std::uint16_t port_ = 0;
};

// The service over a fresh working folder that it has loaded its (empty) libraries from, with
// the process's records reset before and after, and one page connected.
class LibraryServiceFixture : public ServiceFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  WsClient& page() { return *page_; }

  std::optional<EnterDir> in_;
  std::optional<WsClient> page_;
};

}  // namespace testsupport
