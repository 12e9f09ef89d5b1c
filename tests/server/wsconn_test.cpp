// The connection's outbound queue under several senders, slow or vanished pages and closes, with
// the test holding the server side of each connection.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/http.hpp"
#include "support/logfile.hpp"
#include "support/process.hpp"
#include "support/workdir.hpp"
#include "support/ws_client.hpp"

using testsupport::Eventually;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

// Small socket buffers on both sides, so that what a page does not take stays queued.
constexpr int kSendBuffer = 8192;
constexpr int kStuckReceiveBuffer = 4096;

// A listener whose connections are handed to the test. Each connection's task either reads it
// until it fails (as the command service does) or leaves it unread until the test lets it go.
class Connections {
 public:
  Connections(server::SendLimits limits, bool reads) : state_(std::make_shared<State>()) {
    server::Router router;
    router.handle("/ws", [state = state_, limits, reads](server::HttpRequest& request) {
      server::Upgrader with{.writeBufferSize = 32768,
                            .messageLimit = server::kMessageLimit,
                            .sendLimits = limits,
                            .socketSendBuffer = kSendBuffer,
                            .checkOrigin = {}};
      auto conn = with.Upgrade(request);
      if (!conn) return;
      {
        std::lock_guard lock(state->mu);
        state->conns.push_back(*conn);
        ++state->open;
      }
      state->cv.notify_all();
      if (reads) {
        while (auto m = (*conn)->Read()) {
          std::lock_guard lock(state->mu);
          ++state->received;
        }
      } else {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->released; });
      }
      (*conn)->Close();
      std::lock_guard lock(state->mu);
      --state->open;
    });
    server_ = std::make_unique<server::HttpServer>(std::move(router));
    if (base::Error err = server_->Listen(":0")) ADD_FAILURE() << err.message();
    serving_ = std::jthread([s = server_.get()] { (void)s->Serve(); });
  }
  ~Connections() {
    Release();
    server_->Stop();
    serving_.join();
    std::lock_guard lock(state_->mu);
    state_->conns.clear();
  }

  std::uint16_t port() const { return server_->port(); }

  // The server side of the next connection, once it is upgraded.
  server::Conn Next() {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, 5s, [&] { return !state_->conns.empty(); })) return nullptr;
    server::Conn c = state_->conns.front();
    state_->conns.pop_front();
    return c;
  }
  // Lets the tasks of unread connections end.
  void Release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  int open() const {
    std::lock_guard lock(state_->mu);
    return state_->open;
  }
  int received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<server::Conn> conns;
    int open = 0;
    int received = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<server::HttpServer> server_;
  std::jthread serving_;
};

std::size_t openDescriptors() { return testsupport::OwnOpenFiles(); }
std::size_t threads() { return testsupport::OwnThreads(); }

// The log in a file of the test's own, where the connections say why they closed.
class Outbound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(log_.error()) << log_.error().message(); }
  bool WaitForStalled(const server::Conn& conn, std::chrono::milliseconds timeout = 20000ms) const {
    const std::string prefix = fmt::format("Closing connection {}: the client stopped reading: ", conn->id());
    return Eventually(
        [&] {
          for (const std::string& m : testsupport::LogMessagesIn(log_.path())) {
            if (m.starts_with(prefix)) return true;
          }
          return false;
        },
        timeout);
  }
  // The cause that the closing line gives, once it is logged.
  std::string closingCause(const server::Conn& conn) const {
    const std::string prefix = fmt::format("Closing connection {}: the client stopped reading: ", conn->id());
    for (const std::string& m : testsupport::LogMessagesIn(log_.path())) {
      if (m.starts_with(prefix)) return m.substr(prefix.size());
    }
    return "<not closed>";
  }

  testsupport::TempDir dir_{"server"};
  testsupport::LogFile log_{dir_ / "log"};
};

// ---- reading

std::string letters(std::size_t n, char first) {
  std::string s(n, first);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (first - 'a' + i) % 26);
  return s;
}

// The test reads the server side itself; a task of its own writes the frames, as they may be
// larger than the socket's buffers.
TEST(Inbound, MessagesOfOneOrManyFramesAreReadWholeIntoAStringSizedByTheirFrames) {
  using testsupport::RawWsClient;
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // the payloads; all but the last are followed by more
  };
  std::vector<std::string> small;
  for (int i = 0; i < 5000; ++i) small.push_back(letters(100, static_cast<char>('a' + i % 20)));
  const std::vector<Case> cases = {
      {"one frame of 17 MiB and a byte", {letters((17 << 20) + 1, 'a')}},
      {"three frames", {letters(1 << 20, 'b'), "12345", letters(2 << 20, 'c')}},
      {"5,000 frames of 100 bytes", small},
  };
  for (const auto& c : cases) {
    Connections server({}, false);
    auto client = RawWsClient::Connect(server.port());
    ASSERT_TRUE(client) << c.name;
    server::Conn conn = server.Next();
    ASSERT_TRUE(conn) << c.name;
    std::string whole;
    for (const auto& f : c.frames) whole += f;
    std::jthread writer([&] {
      std::string bytes;
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        bytes += RawWsClient::FrameHeader(i == 0 ? 1 : 0, i + 1 == c.frames.size(), c.frames[i].size()) + c.frames[i];
      }
      EXPECT_FALSE(client->Write(bytes)) << c.name;
    });
    auto message = conn->Read();
    ASSERT_TRUE(message) << c.name << ": " << message.error().message();
    EXPECT_TRUE(*message == whole) << c.name << ": " << message->size() << " bytes read, " << whole.size() << " sent";
    if (c.frames.size() == 1) {
      // Reserved for the frame once its header was read, not grown by doubling.
      EXPECT_LT(message->capacity(), whole.size() + 4096) << c.name;
    }
  }
}

// A header may announce anything up to the limit: what the reader holds follows the bytes that
// came, even while it waits for the rest.
TEST(Inbound, MemoryFollowsTheBytesReceivedNotTheLengthAFrameAnnounces) {
  using testsupport::RawWsClient;
  Connections server({}, false);
  auto client = RawWsClient::Connect(server.port());
  ASSERT_TRUE(client);
  server::Conn conn = server.Next();
  ASSERT_TRUE(conn);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = testsupport::ProcStatusKiB(::getpid(), "VmHWM:");
  std::jthread page([c = std::optional<RawWsClient>(std::move(*client))]() mutable {
    // The page goes away after a megabyte, without the rest; the reader reads what came first.
    EXPECT_FALSE(c->Write(RawWsClient::FrameHeader(1, true, 60 << 20) + letters(1 << 20, 'a')));
    c.reset();
  });
  auto message = conn->Read();
  EXPECT_FALSE(message);
  page.join();
  const long peak = testsupport::ProcStatusKiB(::getpid(), "VmHWM:") - before;
  EXPECT_LT(peak, 24 << 10) << "KiB more at the peak, for a frame of 60 MiB of which 1 MiB came";
}

// What messages still arriving on all connections hold is bounded together: a read past the
// bound ends the connection it was for, the others' messages arrive whole, and once they have,
// the room is free again.
TEST(Inbound, MessagesArrivingOnAllConnectionsAreBoundedTogether) {
  using testsupport::RawWsClient;
  testsupport::TempDir dir{"arriving"};
  testsupport::LogFile log{dir / "log"};
  constexpr std::size_t kBound = 4 << 20, kMessage = 3 << 20;
  const std::size_t before = server::SetArrivingLimit(kBound);
  struct Restore {
    std::size_t limit;
    ~Restore() { server::SetArrivingLimit(limit); }
  } restore{before};
  Connections server({}, false);
  auto first = RawWsClient::Connect(server.port());
  ASSERT_TRUE(first);
  server::Conn firstConn = server.Next();
  auto second = RawWsClient::Connect(server.port());
  ASSERT_TRUE(second);
  server::Conn secondConn = server.Next();
  ASSERT_TRUE(firstConn && secondConn);

  const std::string body = letters(kMessage, 'a');
  // The first message's header and most of it: its room is taken.
  ASSERT_FALSE(first->Write(RawWsClient::FrameHeader(1, true, kMessage) + body.substr(0, kMessage - 4096)));
  std::optional<base::Result<std::string>> firstMessage;
  std::jthread reader([&] { firstMessage = firstConn->Read(); });
  ASSERT_TRUE(Eventually([] { return server::ArrivingBytes() >= kMessage - 4096; }, 5000ms));
  // The second no longer fits beside it.
  ASSERT_FALSE(second->Write(RawWsClient::FrameHeader(1, true, kMessage) + body.substr(0, 1 << 20)));
  auto refused = secondConn->Read();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Eventually(
      [&] {
        return testsupport::LogHas(log.path(), fmt::format("Closing connection {}: the messages arriving on all "
                                                           "connections would exceed {} bytes",
                                                           secondConn->id(), kBound));
      },
      5000ms))
      << log.text();
  // The first arrives whole.
  ASSERT_FALSE(first->Write(body.substr(kMessage - 4096)));
  reader.join();
  ASSERT_TRUE(firstMessage && *firstMessage) << (firstMessage ? firstMessage->error().message() : "");
  EXPECT_EQ(**firstMessage, body);
  EXPECT_EQ(server::ArrivingBytes(), 0u);

  // With the room free again, a third connection's message of the same size goes through.
  auto third = RawWsClient::Connect(server.port());
  ASSERT_TRUE(third);
  server::Conn thirdConn = server.Next();
  ASSERT_TRUE(thirdConn);
  ASSERT_FALSE(third->Write(RawWsClient::FrameHeader(1, true, kMessage) + body));
  auto whole = thirdConn->Read();
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), kMessage);
}

// A page that stops reading is closed once its oldest message has waited too long, even when
// nothing is sent to it afterwards: whoever runs the stream then (the connection's reader, or
// its standby writer while nobody reads) must notice.
TEST_F(Outbound, AStalledQueueIsClosedAfterItsWaitWithoutAnotherSend) {
  struct Case {
    const char* name;
    bool reads;
  };
  for (const Case& c : {Case{"while its task waits for a message", true}, Case{"while nobody reads it", false}}) {
    Connections conns({.maxQueuedBytes = server::kMessageLimit, .maxWait = 1s}, c.reads);
    auto stuck = WsClient::Connect(conns.port(), "", kStuckReceiveBuffer);
    ASSERT_TRUE(stuck) << c.name;
    server::Conn conn = conns.Next();
    ASSERT_TRUE(conn) << c.name;
    // Far more than the socket buffers hold, sent at once; then nothing more.
    const std::string piece(4096, 'x');
    for (int i = 0; i < 256; ++i) ASSERT_FALSE(conn->Send(piece)) << c.name << ": send " << i;

    EXPECT_TRUE(WaitForStalled(conn)) << c.name;
    base::Error after = conn->Send("late");
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after.message(), "websocket: write: the client stopped reading") << c.name;
  }
}

// The bound is on what a page leaves untaken, never on one message: a reply far larger than it,
// and what is sent while it is being written, reach a page that reads.
TEST_F(Outbound, AReplyLargerThanTheBoundReachesAPageThatReads) {
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "while its task waits for a message" : "while nobody reads it");
    Connections conns({.maxQueuedBytes = 64 << 10, .maxWait = 1h}, reads);
    auto page = WsClient::Connect(conns.port());
    ASSERT_TRUE(page);
    server::Conn conn = conns.Next();
    ASSERT_TRUE(conn);
    const std::vector<std::string> sent = {letters(3 << 20, 'a'), "small", letters(5 << 20, 'b'), "last"};
    for (const std::string& m : sent) ASSERT_FALSE(conn->Send(m)) << m.size() << " bytes";
    for (const std::string& m : sent) {
      auto got = page->Recv(20s);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == m) << got->size() << " bytes received, " << m.size() << " sent";
    }
    EXPECT_EQ(closingCause(conn), "<not closed>");
  }
}

// A page closed for not reading is logged with the bound it met.
TEST_F(Outbound, TheClosingLineNamesTheBoundThePageMet) {
  struct Case {
    const char* name;
    server::SendLimits limits;
    std::size_t piece;  // the size of each message sent
    std::string cause;  // the end of the cause
  };
  const std::vector<Case> cases = {
      {"bytes left untaken",
       {.maxQueuedBytes = 64 << 10, .maxWait = 1h},
       4096,
       " bytes wait behind the message being written, more than 65536"},
      {"two messages above the bound left untaken",
       {.maxQueuedBytes = 64 << 10, .maxWait = 1h},
       1 << 20,
       "2 messages larger than 65536 bytes wait behind the message being written"},
      {"a message waiting",
       {.maxQueuedBytes = server::kMessageLimit, .maxWait = 1s},
       4096,
       "a message has waited 1s to be taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connections conns(c.limits, true);
    auto stuck = WsClient::Connect(conns.port(), "", kStuckReceiveBuffer);
    ASSERT_TRUE(stuck);
    server::Conn conn = conns.Next();
    ASSERT_TRUE(conn);
    const std::string piece(c.piece, 'x');
    int sent = 0;
    while (sent < 256 && !conn->Send(piece)) ++sent;
    ASSERT_TRUE(WaitForStalled(conn));
    const std::string cause = closingCause(conn);
    EXPECT_TRUE(cause.ends_with(c.cause)) << cause;
    if (c.cause.starts_with(" bytes")) {
      // The figure is what waited, above the bound.
      EXPECT_GT(std::stoul(cause), 64u << 10) << cause;
    }
    if (c.piece > c.limits.maxQueuedBytes) {
      // Taken whatever their size: the one in flight, one waiting behind it, and the one sent
      // then; not a fourth.
      EXPECT_EQ(sent, 3);
    }
  }
}

// Senders in several tasks, a reader that keeps taking the stream over and a page that reads:
// every message arrives once, and each sender's in the order it sent them.
TEST_F(Outbound, ConcurrentSendersKeepEachOnesOrderAndLoseNothing) {
  constexpr int kSenders = 4;
  constexpr int kEach = 3000;
  constexpr int kIncoming = 500;
  for (bool reads : {true, false}) {
    Connections conns({.maxQueuedBytes = server::kMessageLimit, .maxWait = 1h}, reads);
    auto page = WsClient::Connect(conns.port());
    ASSERT_TRUE(page);
    server::Conn conn = conns.Next();
    ASSERT_TRUE(conn);
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Some big enough to take more than one write of the socket.
          std::string m = fmt::format("{} {} ", t, i);
          if (i % 97 == 0) m.append(100'000, 'y');
          if (base::Error err = conn->Send(std::move(m))) {
            ADD_FAILURE() << "sender " << t << " message " << i << ": " << err.message();
            return;
          }
        }
      });
    }
    // The page's own messages keep the connection's reader coming and going while the senders
    // send and their messages pile up.
    for (int i = 0; i < kIncoming; ++i) ASSERT_FALSE(page->Send(fmt::format("in {}", i)));
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (total < kSenders * kEach) {
      auto m = page->Recv(20000ms);
      ASSERT_TRUE(m) << "after " << total << " messages: " << m.error().message();
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(m->c_str(), "%d %d", &t, &i), 2) << m->substr(0, 40);
      ASSERT_TRUE(t >= 0 && t < kSenders) << t;
      ASSERT_EQ(i, next[t]) << "sender " << t;
      ++next[t];
      ++total;
    }
    senders.clear();
    if (reads) {
      EXPECT_TRUE(Eventually([&] { return conns.received() == kIncoming; }, 10000ms));
    }
    EXPECT_TRUE(page->Drain(200ms).empty());
  }
}

// However a connection ends (closed by the program while sends are under way, its page gone
// while writes are stuck, its queue overflowing), its socket, its context's descriptors and its
// standby writer go with it once the last reference does.
TEST_F(Outbound, AnEndedConnectionLeavesNoDescriptorOrThread) {
  enum class End { CloseDuringSends, PageAborts, QueueOverflows };
  struct Case {
    const char* name;
    End end;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"closed while four tasks send, read", End::CloseDuringSends, true},
      {"closed while four tasks send, unread", End::CloseDuringSends, false},
      {"its page aborts with writes stuck, read", End::PageAborts, true},
      {"its page aborts with writes stuck, unread", End::PageAborts, false},
      {"its queue overflows, unread", End::QueueOverflows, false},
  };
  // One whole connection first, read and written: what the process makes once, on first use,
  // must not count as what a later connection left behind.
  {
    Connections warm({.maxQueuedBytes = 1 << 20, .maxWait = 1h}, true);
    auto page = WsClient::Connect(warm.port());
    ASSERT_TRUE(page);
    server::Conn conn = warm.Next();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Send("warm"));
    EXPECT_EQ(page->Recv().value_or(""), "warm");
    ASSERT_FALSE(page->Send("warm"));
    EXPECT_TRUE(Eventually([&] { return warm.received() == 1; }, 10000ms));
    conn->Close();
    EXPECT_TRUE(Eventually([&] { return warm.open() == 0; }, 10000ms));
  }
  for (const Case& c : cases) {
    Connections conns({.maxQueuedBytes = 1 << 20, .maxWait = 1h}, c.reads);
    // Once the listener and its tasks are up, each connection must leave these as they were.
    const std::size_t fdsBefore = openDescriptors();
    const std::size_t threadsBefore = threads();
    constexpr int kConnections = 4;
    {
      std::vector<WsClient> pages;
      std::vector<server::Conn> servers;
      for (int i = 0; i < kConnections; ++i) {
        auto page = WsClient::Connect(conns.port(), "", kStuckReceiveBuffer);
        ASSERT_TRUE(page) << c.name;
        pages.push_back(std::move(*page));
        servers.push_back(conns.Next());
        ASSERT_TRUE(servers.back()) << c.name;
      }
      const std::string piece(16 << 10, 'z');
      for (auto& conn : servers) {
        switch (c.end) {
          case End::CloseDuringSends: {
            std::vector<std::jthread> senders;
            for (int t = 0; t < 4; ++t) {
              senders.emplace_back([&conn, &piece] {
                for (int i = 0; i < 200; ++i) {
                  if (conn->Send(piece)) break;
                }
              });
            }
            conn->Close();
            break;
          }
          case End::PageAborts:
            for (int i = 0; i < 32; ++i) ASSERT_FALSE(conn->Send(piece)) << c.name;
            break;
          case End::QueueOverflows: {
            bool failed = false;
            for (int i = 0; i < 200 && !failed; ++i) failed = static_cast<bool>(conn->Send(piece));
            EXPECT_TRUE(failed) << c.name;
            break;
          }
        }
      }
      if (c.end == End::PageAborts) {
        for (auto& page : pages) page.Abort();
        // The first write to fail closes the connection; the rest of the queue is dropped.
        for (auto& conn : servers) {
          EXPECT_TRUE(Eventually([&] { return static_cast<bool>(conn->Send("probe")); }, 10000ms)) << c.name;
        }
      }
      conns.Release();
      EXPECT_TRUE(Eventually([&] { return conns.open() == 0; }, 10000ms)) << c.name;
    }  // the pages and our references go
    EXPECT_TRUE(Eventually([&] { return openDescriptors() <= fdsBefore && threads() <= threadsBefore; }, 10000ms))
        << c.name << ": descriptors " << fdsBefore << " -> " << openDescriptors() << ", threads " << threadsBefore
        << " -> " << threads();
  }
}

}  // namespace
