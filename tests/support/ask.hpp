#pragma once
// Commands sent to the service as the page sends them, and their replies read back.

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "service/command.hpp"
#include "service/probe.hpp"
#include "support/ws_client.hpp"

namespace testsupport {

// Sends {"command":…,"payload":…}; a failed send fails the test.
inline void SendCommand(WsClient& c, std::string_view command, std::string_view payload = "") {
  EXPECT_FALSE(c.Send(base::json::Encode(service::Command{std::string(command), std::string(payload)}).value()))
      << command;
}

// Sends the command and returns the payload of the reply, which must carry the same name.
inline std::string Ask(WsClient& c, std::string_view command, std::string_view payload = "",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  SendCommand(c, command, payload);
  auto reply = c.Recv(timeout);
  if (!reply) {
    ADD_FAILURE() << command << ": " << reply.error().message();
    return "<no reply>";
  }
  service::Command got;
  EXPECT_FALSE(base::json::DecodeOver(*reply, got)) << *reply;
  EXPECT_EQ(got.command, command);
  return got.payload;
}

// The "getDevStatus" reply's payload, decoded.
inline service::DeviceStatus DevStatus(WsClient& c,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  service::DeviceStatus status;
  const std::string payload = Ask(c, "getDevStatus", "", timeout);
  EXPECT_FALSE(base::json::DecodeOver(payload, status)) << payload;
  return status;
}

}  // namespace testsupport
