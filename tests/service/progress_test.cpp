#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/device.hpp"
#include "service/progress.hpp"
#include "service/service.hpp"
#include "support/process.hpp"
#include "support/service_fixture.hpp"

using service::ProgressRelay;
using fw::ProgressWriter;
using testsupport::Eventually;
using testsupport::WsClient;
using namespace std::chrono_literals;

namespace {

std::string progressMessage(int percent) {
  return R"({"command":"updateProgress","payload":")" + std::to_string(percent) + "\"}";
}

std::vector<std::string> progressMessages(std::initializer_list<int> values) {
  std::vector<std::string> out;
  for (int v : values) out.push_back(progressMessage(v));
  return out;
}

// Runs `body` in a task and reports whether it finished within `timeout`.
template <class F>
bool finishes(F body, std::chrono::milliseconds timeout = 10000ms) {
  auto done = std::async(std::launch::async, std::move(body));
  return done.wait_for(timeout) == std::future_status::ready;
}

class Progress : public testsupport::ServiceFixture {};

TEST_F(Progress, EveryPageGetsEveryValueInOrder) {
  WsClient a = Connect();
  WsClient b = Connect();
  ASSERT_TRUE(WaitForClients(2));
  {
    ProgressWriter writer;
    writer.Send(0);
    writer.Send(40);
    writer.Send(100);
    writer.End();
  }
  const auto expected = progressMessages({0, 40, 100});
  EXPECT_EQ(a.Drain(), expected);
  EXPECT_EQ(b.Drain(), expected);
  EXPECT_EQ(service::Device.Get().UpdateProcess, 100);
  for (const char* line : {"UpdateProgress:  0", "UpdateProgress:  40", "UpdateProgress:  100"}) {
    EXPECT_TRUE(WaitForLog(line)) << line;
  }
}

TEST_F(Progress, ABrokenPageIsDroppedAndTheOthersContinue) {
  WsClient gone = Connect();
  WsClient stays = Connect();
  ASSERT_TRUE(WaitForClients(2));
  gone.Abort();
  ProgressWriter writer;
  for (int v = 0; v <= 100; v += 10) writer.Send(v);
  writer.End();
  auto got = stays.Drain();
  EXPECT_EQ(got, progressMessages({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_TRUE(Eventually([] { return service::WsConCnt.load() == 1; }, 5000ms));
  EXPECT_TRUE(WaitForClients(1));
}

TEST_F(Progress, AWriteThatNobodyWatchesNeverWaits) {
  // More values than the channel holds: a progress task that waited for a relay reader would
  // stall this writer at the 201st value.
  ASSERT_TRUE(finishes([] {
    ProgressWriter writer;
    for (int i = 0; i < 1000; ++i) writer.Send(i % 101);
    writer.Send(100);
    writer.End();
  }));
  EXPECT_TRUE(Eventually([] { return fw::UpdateProcessCh.size() == 0; }, 10000ms));
  EXPECT_TRUE(WaitForLog("UpdateProgress:  100", 5000ms, 10));
}

TEST_F(Progress, ARelaySeesOnlyTheValuesOfItsOwnWrite) {
  {
    ProgressWriter earlier;  // queued before the relay starts, and never watched
    for (int v = 1; v <= 150; ++v) earlier.Send(v % 100);
    earlier.End(base::Error("earlier write failed"));
  }
  auto relay = ProgressRelay::Watch();
  ASSERT_TRUE(relay);
  std::jthread writerTask([w = relay->TakeWriter()]() mutable {
    w.Send(0);
    w.Send(55);
    w.Send(100);
    w.End();
  });
  std::vector<int> got;
  ASSERT_TRUE(finishes([&] {
    for (;;) {
      auto v = relay->Next();
      if (!v) break;
      got.push_back(*v);
    }
  }));
  EXPECT_EQ(got, (std::vector<int>{0, 55, 100}));
}

TEST_F(Progress, AWriteEndingWithout100EndsTheRelayWithItsError) {
  struct Case {
    const char* name;
    std::function<void(ProgressWriter&)> write;
    std::vector<int> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failed",
       [](ProgressWriter& w) {
         w.Send(0);
         w.Send(0);
         w.End(base::Error("bad block"));
       },
       {0, 0},
       "bad block"},
      {"never ended", [](ProgressWriter& w) { w.Send(30); }, {30}, "the write ended without reporting its result"},
      {"ended early",
       [](ProgressWriter& w) {
         w.Send(30);
         w.End();
       },
       {30},
       "the write ended before it was complete"},
  };
  for (const auto& c : cases) {
    auto relay = ProgressRelay::Watch();
    ASSERT_TRUE(relay) << c.name;
    std::jthread writerTask([&c, w = relay->TakeWriter()]() mutable { c.write(w); });
    std::vector<int> values;
    base::Error err;
    ASSERT_TRUE(finishes([&] {
      for (;;) {
        auto v = relay->Next();
        if (!v) {
          err = v.error();
          break;
        }
        values.push_back(*v);
      }
    })) << c.name;
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
}

TEST_F(Progress, OneRelayAtATimeAndAnAbandonedOneStallsNothing) {
  WsClient page = Connect();
  ASSERT_TRUE(WaitForClients(1));
  {
    auto relay = ProgressRelay::Watch();
    ASSERT_TRUE(relay);
    EXPECT_FALSE(ProgressRelay::Watch());
    ProgressWriter w = relay->TakeWriter();
    w.Send(1);
    w.Send(2);
    w.Send(3);
    EXPECT_EQ(relay->Next().value_or(-1), 1);
    // The handler gives up with values of its write still coming.
    std::jthread more([w = std::move(w)]() mutable {
      for (int v = 4; v < 60; ++v) w.Send(v);
      w.End();
    });
  }
  ASSERT_TRUE(finishes([] {
    ProgressWriter after;
    after.Send(100);
    after.End();
  }));
  auto got = page.Drain();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), progressMessage(100));
  EXPECT_EQ(got.size(), 60u);  // 1..59 and 100
  EXPECT_TRUE(ProgressRelay::Watch());
}

TEST_F(Progress, RelayToForwardsUnderTheHandlersCommandName) {
  WsClient page = Connect();
  ASSERT_TRUE(WaitForClients(1));
  auto conns = service::registeredClients();
  ASSERT_EQ(conns.size(), 1u);

  auto relay = ProgressRelay::Watch();
  ASSERT_TRUE(relay);
  std::jthread writerTask([w = relay->TakeWriter()]() mutable {
    w.Send(50);
    w.Send(100);
    w.End();
  });
  EXPECT_FALSE(relay->RelayTo(conns[0], "userLibSync"));
  // The broadcast and the handler's messages interleave freely; each keeps its own order, and a
  // value is relayed only after it was broadcast.
  auto got = page.Drain();
  std::vector<std::string> broadcast, relayed;
  for (const auto& m : got) (m.find("updateProgress") != std::string::npos ? broadcast : relayed).push_back(m);
  EXPECT_EQ(broadcast, progressMessages({50, 100}));
  EXPECT_EQ(relayed, (std::vector<std::string>{R"({"command":"userLibSync","payload":"50"})",
                                               R"({"command":"userLibSync","payload":"100"})"}));
  auto at = [&](const std::string& m) { return std::find(got.begin(), got.end(), m) - got.begin(); };
  EXPECT_LT(at(progressMessage(50)), at(relayed[0]));
  EXPECT_LT(at(progressMessage(100)), at(relayed[1]));
}

TEST_F(Progress, APageThatStopsReadingStallsNeitherTheWriterNorTheOtherPages) {
  constexpr int kValues = 10'000;
  constexpr int kBatch = 500;  // the readers catch up after each, so only the stuck page falls behind
  constexpr int kReaders = 7;
  struct Case {
    const char* name;
    server::SendLimits limits;
    bool closed;  // whether the stuck page is closed
  };
  const std::vector<Case> cases = {
      {"within the limits", {.maxQueuedBytes = server::kMessageLimit, .maxWait = 1h}, false},
      {"its queue passes the size limit", {.maxQueuedBytes = 64 << 10, .maxWait = 1h}, true},
      {"its oldest message waits too long", {.maxQueuedBytes = server::kMessageLimit, .maxWait = 5s}, true},
  };
  std::vector<std::string> expected;
  for (int i = 0; i < kValues; ++i) expected.push_back(progressMessage(i % 100));
  auto closings = [&] {
    auto all = LogMessages();
    return std::count_if(all.begin(), all.end(), [](const std::string& m) {
      return m.starts_with("Closing connection ") && m.find(": the client stopped reading: ") != std::string::npos;
    });
  };

  for (const auto& c : cases) {
    // Small socket buffers on both sides, so that what the stuck page does not take stays queued.
    const std::uint16_t port = ServeWith({.writeBufferSize = 32768,
                                          .messageLimit = server::kMessageLimit,
                                          .sendLimits = c.limits,
                                          .socketSendBuffer = 8192,
                                          .checkOrigin = {}});
    const auto closedBefore = closings();
    std::vector<WsClient> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(std::move(*WsClient::Connect(port)));
    auto stuck = WsClient::Connect(port, "", 4096);
    ASSERT_TRUE(stuck) << c.name;
    ASSERT_TRUE(WaitForClients(kReaders + 1)) << c.name;

    std::vector<std::vector<std::string>> got(kReaders);
    std::vector<std::atomic<int>> counts(kReaders);
    std::vector<std::jthread> reading;
    for (int i = 0; i < kReaders; ++i) {
      reading.emplace_back([&, i] {
        while (got[i].size() < kValues) {
          auto m = readers[i].Recv(30000ms);
          if (!m) return;
          got[i].push_back(*m);
          ++counts[i];
        }
      });
    }
    ProgressWriter writer;
    for (int sent = 0; sent < kValues;) {
      for (int end = sent + kBatch; sent < end; ++sent) writer.Send(sent % 100);
      ASSERT_TRUE(Eventually(
          [&] { return std::all_of(counts.begin(), counts.end(), [&](const auto& n) { return n.load() >= sent; }); },
          30000ms))
          << c.name << ": the readers are held up after " << sent << " values";
    }
    writer.End();
    reading.clear();  // joins
    for (int i = 0; i < kReaders; ++i) EXPECT_TRUE(got[i] == expected) << c.name << ": reader " << i;

    if (c.closed) {
      EXPECT_TRUE(Eventually([&] { return closings() == closedBefore + 1; }, 20000ms)) << c.name;
      EXPECT_TRUE(WaitForClients(kReaders)) << c.name << ": the stuck page is still registered";
    } else {
      EXPECT_EQ(closings(), closedBefore) << c.name;
      EXPECT_EQ(service::registeredClients().size(), static_cast<std::size_t>(kReaders + 1)) << c.name;
    }
    readers.clear();
    stuck = base::fail(base::Error("dropped"));
    ASSERT_TRUE(WaitForClients(0)) << c.name;
  }
}

}  // namespace
