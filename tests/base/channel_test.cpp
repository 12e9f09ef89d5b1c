#include "base/channel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Channel, BufferedKeepsOrderAndBlocksOnlyWhenFull) {
  base::Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ch.send(3);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // still waiting for room
  EXPECT_EQ(ch.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CapacityZeroIsAHandOver) {
  base::Channel<int> ch(0);
  EXPECT_FALSE(ch.try_send(1));  // nobody waits
  EXPECT_EQ(ch.try_recv(), std::nullopt);

  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send(7));
    returned = true;
  });
  // The offered value is in the channel once the sender waits in send.
  ASSERT_TRUE(testsupport::Eventually([&] { return ch.size() == 1; }, 5000ms));
  EXPECT_FALSE(returned);  // send waits for the receiver, not for buffer room
  EXPECT_EQ(ch.recv(), 7);
  sender.join();
  EXPECT_TRUE(returned);

  // try_send succeeds only while a receiver waits.
  std::jthread receiver([&] { EXPECT_EQ(ch.recv(), 9); });
  while (!ch.try_send(9)) std::this_thread::sleep_for(1ms);
}

TEST(Channel, RecvForTimesOutAndCloseWakesEveryone) {
  base::Channel<int> ch(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recv_for(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  base::Channel<int> other(0);
  std::jthread blockedSender([&] { EXPECT_FALSE(ch.send(1)); });
  std::jthread blockedReceiver([&] { EXPECT_EQ(other.recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.close();
  other.close();
  blockedSender.join();
  blockedReceiver.join();
  EXPECT_FALSE(ch.send(2));
  EXPECT_FALSE(ch.try_send(2));

  base::Channel<int> buffered(3);
  buffered.send(1);
  buffered.close();
  EXPECT_EQ(buffered.recv(), 1);  // buffered values survive close
  EXPECT_EQ(buffered.recv(), std::nullopt);
}

TEST(Channel, StopTokenEndsWaitsAndWithdrawsAnUntakenHandOver) {
  base::Channel<int> ch(0);
  {
    std::jthread receiver([&](std::stop_token st) { EXPECT_EQ(ch.recv(st), std::nullopt); });
    std::this_thread::sleep_for(20ms);
  }  // jthread requests stop and joins
  {
    std::jthread sender([&](std::stop_token st) { EXPECT_FALSE(ch.send(5, st)); });
    std::this_thread::sleep_for(20ms);
  }
  // The withdrawn value must not reach a later receiver.
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, ManySendersOneReceiverLoseNothing) {
  for (std::size_t cap : {0u, 1u, 200u}) {
    base::Channel<int> ch(cap);
    constexpr int kPerSender = 2000;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&ch, s] {
        for (int i = 0; i < kPerSender; ++i) ch.send(s * kPerSender + i);
      });
    }
    std::vector<int> lastPerSender(4, -1);
    for (int n = 0; n < 4 * kPerSender; ++n) {
      int v = *ch.recv();
      int s = v / kPerSender;
      EXPECT_GT(v, lastPerSender[s]) << "capacity " << cap;  // each sender's order is kept
      lastPerSender[s] = v;
    }
    for (int s = 0; s < 4; ++s) EXPECT_EQ(lastPerSender[s], (s + 1) * kPerSender - 1);
  }
}

}  // namespace
