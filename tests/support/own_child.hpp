#pragma once
// The program a test talks to is the test's own child: another one on the fixed ports (a second
// test run on this machine, a user's quillon) would answer in its place, from another folder.

#include <chrono>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/ws_client.hpp"

namespace testsupport {

// Whether `child` (or a process it started) holds the listener on 127.0.0.1:`port`.
inline ::testing::AssertionResult ListensInChild(const Child& child, std::uint16_t port) {
  const std::string other = ListenerNotOf(child.Pid(), port);
  if (other.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << other;
}

// A page connected to `child`'s service on `port` once it listens; nothing, with the test
// failed, when it does not listen in time or another program holds the port.
inline std::optional<WsClient> ConnectToChild(const Child& child, std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  auto client = WsClient::ConnectWhenListening(port, timeout);
  if (!client) return client;
  if (auto ours = ListensInChild(child, port); !ours) {
    ADD_FAILURE() << ours.message();
    return std::nullopt;
  }
  return client;
}

}  // namespace testsupport
