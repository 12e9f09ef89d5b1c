#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.hpp"
#include "support/process.hpp"
#include "support/service_fixture.hpp"

using testsupport::Eventually;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnknown = R"({"error":"Unknown command"})";

class WsService : public testsupport::ServiceFixture {};

TEST_F(WsService, NamesNotInTheTableGetOnlyAPayloadError) {
  struct Case {
    std::string message;
    std::string logged;  // the name as handleCommand saw it
  };
  const std::vector<Case> cases = {
      {R"({"command":"nope","payload":""})", "Unknown command: nope"},
      {R"({"Command":"viaCapital","PAYLOAD":"x"})", "Unknown command: viaCapital"},
      {R"({"command":"GetLib"})", "Unknown command: GetLib"},
      {R"({"payload":"only"})", "Unknown command: "},
      {R"({"command":null,"extra":[1,{"a":2}]})", "Unknown command: "},
  };
  WsClient client = Connect();
  for (const auto& c : cases) {
    ASSERT_FALSE(client.Send(c.message));
    auto reply = client.Recv();
    ASSERT_TRUE(reply) << c.message << ": " << reply.error().message();
    EXPECT_EQ(*reply, kUnknown) << c.message;
    EXPECT_TRUE(WaitForLog(c.logged)) << c.logged;
    EXPECT_TRUE(WaitForLog("Received: " + c.message)) << c.message;
  }
}

TEST_F(WsService, UndecodableMessagesAreLoggedUnansweredAndKeepTheConnection) {
  const std::vector<std::string> bad = {
      R"({"command":"getLib","payload":5})",  // payload must be a string
      R"({"command":7})",
      "not json at all",
      R"(["command","nope"])",
      R"("just a string")",
      R"({"command":"nope")",
  };
  WsClient client = Connect();
  for (const auto& m : bad) ASSERT_FALSE(client.Send(m));
  EXPECT_TRUE(client.Drain(300ms).empty());
  EXPECT_TRUE(WaitForLogPrefix("Error unmarshalling command: ", 5000ms, bad.size()));

  ASSERT_FALSE(client.Send(R"({"command":"nope"})"));
  auto reply = client.Recv();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, kUnknown);
}

TEST_F(WsService, OnlyThePageOriginOrNoOriginMayConnect) {
  for (const char* origin : {"http://evil.example", "http://localhost:3000", "http://127.0.0.1:3001", "null"}) {
    EXPECT_EQ(WsClient::HandshakeStatus(port(), origin), 403) << origin;
  }
  // The refusal is logged after the answer has gone out.
  EXPECT_TRUE(WaitForLog("websocket: request origin not allowed", 5000ms, 4));
  EXPECT_EQ(service::WsConCnt.load(), 0);
  auto messages = LogMessages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& l) { return l.starts_with("Client connected"); }),
            0);

  for (const std::string origin : {"http://127.0.0.1:3000", ""}) {
    auto client = WsClient::Connect(port(), origin);
    ASSERT_TRUE(client) << origin << ": " << client.error().message();
    ASSERT_FALSE(client->Send(R"({"command":"x"})"));
    EXPECT_EQ(client->Recv().value_or("none"), kUnknown);
  }
}

TEST_F(WsService, OtherPathsAndPlainRequestsAreRefused) {
  EXPECT_EQ(testsupport::HttpGet(port(), "/").first, 404);
  EXPECT_EQ(testsupport::HttpGet(port(), "/wsx").first, 404);
  EXPECT_EQ(WsClient::HandshakeStatus(port(), "", "/other"), 404);
  EXPECT_EQ(testsupport::HttpGet(port(), "/ws").first, 400);  // no upgrade
  EXPECT_EQ(service::WsConCnt.load(), 0);
}

TEST_F(WsService, RepliesGoOnlyToTheAskingConnection) {
  WsClient a = Connect();
  WsClient b = Connect();
  ASSERT_TRUE(WaitForLog("Client connected 2"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(a.Send(R"({"command":"fromA"})"));
  EXPECT_EQ(a.Drain(), std::vector<std::string>(3, kUnknown));
  EXPECT_TRUE(b.Drain().empty());
  ASSERT_FALSE(b.Send(R"({"command":"fromB"})"));
  EXPECT_EQ(b.Recv().value_or("none"), kUnknown);
  EXPECT_TRUE(a.Drain().empty());
}

TEST_F(WsService, ConnectionsAreCountedAndEndsLogged) {
  {
    WsClient a = Connect();
    ASSERT_TRUE(WaitForLog("Client connected 1"));
    WsClient b = Connect();
    ASSERT_TRUE(WaitForLog("Client connected 2"));
    EXPECT_EQ(service::WsConCnt.load(), 2);
    b.Abort();
    ASSERT_TRUE(WaitForLog("Client disconnected 1"));
    EXPECT_TRUE(WaitForClients(1));
  }
  ASSERT_TRUE(WaitForLog("Client disconnected 0"));
  EXPECT_TRUE(WaitForClients(0));
  // Each end is followed by the read error on a line of its own.
  auto messages = LogMessages();
  auto it = std::find(messages.begin(), messages.end(), "Client disconnected 1");
  ASSERT_NE(it, messages.end());
  ASSERT_NE(it + 1, messages.end());
  EXPECT_TRUE((it + 1)->starts_with("websocket: read: ")) << *(it + 1);
}

TEST_F(WsService, MessagesLargerThanSixteenMegabytesAreReadWhole) {
  WsClient client = Connect();
  std::string big = R"({"command":"waveImportLike","payload":")" + std::string(27'000'000, 'A') + "\"}";
  ASSERT_FALSE(client.Send(big));
  auto reply = client.Recv(30000ms);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, kUnknown);
  EXPECT_TRUE(WaitForLog("Unknown command: waveImportLike"));
}

}  // namespace
