#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/service.hpp"
#include "support/process.hpp"
#include "support/service_fixture.hpp"

using testsupport::Eventually;
using testsupport::RawWsClient;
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
      "null",  // the codec alone would read it as an empty envelope
      " null\n",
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
  // The log quotes its first 4 KiB and its length, not the 27 MB.
  EXPECT_TRUE(WaitForLog(fmt::format("Received: {} ... ({} bytes)", big.substr(0, 4096), big.size())));
  for (const auto& m : LogMessages()) EXPECT_LE(m.size(), 4096u + 100) << m.substr(0, 60);
}

TEST(QuoteForLog, CutsAtFourKibibytesWithoutSplittingACharacter) {
  const std::string a4k(4096, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string message;
    std::string quoted;
  } cases[] = {
      {a4k, a4k},
      {a4k + "b", a4k + " ... (4097 bytes)"},
      {std::string(4095, 'a') + euro, std::string(4095, 'a') + " ... (4098 bytes)"},  // cut before the euro
      {std::string(4093, 'a') + euro + "x", std::string(4093, 'a') + euro + " ... (4097 bytes)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::quoteForLog(c.message), c.quoted) << c.message.size() << " bytes";
  }
}

// An envelope of exactly `bytes` bytes naming a command the table lacks.
std::string envelopeOf(std::size_t bytes) {
  const std::string head = R"({"command":"big","payload":")", tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

TEST_F(WsService, AFrameOrMessageAboveTheLimitClosesOnlyThatConnectionWith1009) {
  constexpr std::size_t kSmallLimit = 1 << 20;
  const std::uint16_t small =
      ServeWith({.messageLimit = kSmallLimit, .sendLimits = {}, .socketSendBuffer = 0, .checkOrigin = {}});
  struct Case {
    const char* name;
    std::uint16_t port;
    std::size_t limit;
    std::string bytes;
  };
  const std::string half(600'000, 'A');
  const std::vector<Case> cases = {
      {"a frame announcing 2^40 bytes", port(), server::kMessageLimit, RawWsClient::FrameHeader(1, true, 1ull << 40)},
      {"a frame announcing 4,000,000,000 bytes, three sent", port(), server::kMessageLimit,
       RawWsClient::FrameHeader(2, true, 4'000'000'000ull) + "abc"},
      {"a frame one byte above the limit", small, kSmallLimit, RawWsClient::FrameHeader(1, true, kSmallLimit + 1)},
      {"two frames that together pass the limit", small, kSmallLimit,
       RawWsClient::TextFrame(half, false) + RawWsClient::FrameHeader(0, true, half.size()) + half},
  };
  std::size_t closed = 0;
  for (const auto& c : cases) {
    {
      auto raw = RawWsClient::Connect(c.port);
      ASSERT_TRUE(raw) << c.name << ": " << raw.error().message();
      ASSERT_FALSE(raw->Write(c.bytes)) << c.name;
      auto code = raw->CloseCode();
      ASSERT_TRUE(code) << c.name << ": " << code.error().message();
      EXPECT_EQ(*code, 1009) << c.name;
    }  // closing our socket ends the server's closing handshake, and so its read
    ++closed;
    std::vector<std::string> lines;
    EXPECT_TRUE(Eventually(
        [&] {
          lines.clear();
          for (const auto& m : LogMessages()) {
            if (m.starts_with("Closing connection ") && m.find(": a message exceeds ") != std::string::npos)
              lines.push_back(m);
          }
          return lines.size() == closed;
        },
        10000ms))
        << c.name;
    if (!lines.empty()) {
      EXPECT_TRUE(lines.back().ends_with(fmt::format(": a message exceeds {} bytes", c.limit))) << lines.back();
    }

    // The service goes on, on that listener too.
    auto other = WsClient::Connect(c.port);
    ASSERT_TRUE(other) << c.name;
    ASSERT_FALSE(other->Send(R"({"command":"after"})"));
    EXPECT_EQ(other->Recv().value_or("none"), kUnknown) << c.name;
  }
}

// A closing handshake whose peer never hangs up: after a frame above the limit (the peer silent,
// or sending on) or after the peer's own close frame, the connection still ends.
TEST_F(WsService, AClosingHandshakeWhosePeerNeverHangsUpStillEnds) {
  struct Case {
    const char* name;
    std::string frame;
    int code;           // of the server's close frame
    bool keepsSending;  // after the close
  };
  const std::string tooBig = RawWsClient::FrameHeader(1, true, 1ull << 40);
  const std::vector<Case> cases = {
      {"silent after a frame above the limit", tooBig, 1009, false},
      {"sending on after a frame above the limit", tooBig, 1009, true},
      {"silent after its own close frame", RawWsClient::FrameHeader(8, true, 2) + "\x03\xe8", 1000, false},
  };
  int ended = 0;
  for (const auto& c : cases) {
    auto raw = RawWsClient::Connect(port());
    ASSERT_TRUE(raw) << c.name << ": " << raw.error().message();
    ASSERT_TRUE(WaitForClients(1)) << c.name;
    ASSERT_FALSE(raw->Write(c.frame)) << c.name;
    auto code = raw->CloseCode();
    ASSERT_TRUE(code) << c.name << ": " << code.error().message();
    EXPECT_EQ(*code, c.code) << c.name;
    // The socket stays open, silent or sending, until the server drops it.
    std::jthread sending;
    if (c.keepsSending) {
      sending = std::jthread([&raw](std::stop_token stop) {
        const std::string junk(1024, 'j');
        while (!stop.stop_requested() && !raw->Write(junk)) {
        }
      });
    }
    ++ended;
    EXPECT_TRUE(WaitForLog("Client disconnected 0", 30000ms, ended)) << c.name;
    EXPECT_TRUE(WaitForClients(0)) << c.name;
  }
  // Hanging up for the silent page still gets the reason logged.
  const auto reason = fmt::format(": a message exceeds {} bytes", server::kMessageLimit);
  auto messages = LogMessages();
  EXPECT_GE(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.starts_with("Closing connection ") && m.ends_with(reason); }),
      1);
}

TEST_F(WsService, AMessageOfExactlyTheLimitIsReadWhole) {
  constexpr std::size_t kSmallLimit = 1 << 20;
  const std::uint16_t small =
      ServeWith({.messageLimit = kSmallLimit, .sendLimits = {}, .socketSendBuffer = 0, .checkOrigin = {}});
  auto client = WsClient::Connect(small);
  ASSERT_TRUE(client);
  ASSERT_FALSE(client->Send(envelopeOf(kSmallLimit)));
  EXPECT_EQ(client->Recv().value_or("none"), kUnknown);
}

}  // namespace
