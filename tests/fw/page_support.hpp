#pragma once
// The page's side of the device commands: messages read up to a chosen reply, the replies apart
// from the progress broadcast, and one command asked and answered.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "service/command.hpp"
#include "service/probe.hpp"
#include "support/ask.hpp"
#include "support/ws_client.hpp"

namespace fwtest {

using testsupport::SendCommand;
using testsupport::WsClient;

inline service::Command decode(const std::string& message) {
  service::Command c;
  EXPECT_FALSE(base::json::DecodeOver(message, c)) << message;
  return c;
}

// Every message up to and including `command` with `payload`; what came before when it does
// not come within `timeout`.
inline std::vector<service::Command> Until(WsClient& c, std::string_view command, std::string_view payload,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<service::Command> got;
  for (;;) {
    auto m = c.Recv(timeout);
    if (!m) {
      ADD_FAILURE() << "no " << command << " " << payload << ": " << m.error().message();
      return got;
    }
    got.push_back(decode(*m));
    if (got.back().command == command && got.back().payload == payload) return got;
  }
}

// "command payload" of each message but the broadcast progress.
inline std::vector<std::string> Replies(const std::vector<service::Command>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) {
    if (c.command != "updateProgress") out.push_back(c.command + " " + c.payload);
  }
  return out;
}

inline std::vector<std::string> Broadcast(const std::vector<service::Command>& all) {
  std::vector<std::string> out;
  for (const auto& c : all) {
    if (c.command == "updateProgress") out.push_back(c.payload);
  }
  return out;
}

inline std::vector<std::string> Seq(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// Sends the command; every message up to its reply (the first message named `reply`, by default
// the command's own name), the reply last. Progress broadcasts may come between.
inline std::vector<service::Command> Exchange(WsClient& c, std::string_view command, std::string_view payload = "",
                                              std::string_view reply = "") {
  SendCommand(c, command, payload);
  if (reply.empty()) reply = command;
  std::vector<service::Command> got;
  for (;;) {
    auto m = c.Recv(std::chrono::seconds(60));
    if (!m) {
      ADD_FAILURE() << "no reply to " << command << ": " << m.error().message();
      got.push_back({"", "<no reply>"});
      return got;
    }
    got.push_back(decode(*m));
    if (got.back().command == reply) return got;
  }
}

inline std::string AskPage(WsClient& c, std::string_view command, std::string_view payload = "") {
  return Exchange(c, command, payload).back().payload;
}

inline std::string StatOf(WsClient& c) {
  service::DeviceStatus status;
  const std::string payload = AskPage(c, "getDevStatus");
  EXPECT_FALSE(base::json::DecodeOver(payload, status)) << payload;
  return status.Stat;
}

}  // namespace fwtest
