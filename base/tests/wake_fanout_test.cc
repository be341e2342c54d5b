#include "base/wake_fanout.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;

using kiv::testing::eventually;

TEST(BoundedWaker, WakesOnlyAReceiverThatWaitsWithAnItemAndOnlyOnce) {
  EXPECT_FALSE(BoundedWaker<int>().wake());
  auto channel = bounded_channel<int>(1 << 20);
  BoundedSender<int>& tx = channel.first;
  BoundedReceiver<int>& rx = channel.second;
  BoundedWaker<int> waker = tx.waker();
  bool waiting = true;
  // Nobody waits: the item stays queued and there is nobody to wake.
  ASSERT_EQ(tx.try_send_quiet(1, &waiting), TrySend::Sent);
  EXPECT_FALSE(waiting);
  EXPECT_FALSE(waker.wake());
  EXPECT_EQ(rx.receive(), 1);

  std::thread consumer([r = std::move(rx)]() mutable {
    while (r.receive() != -1) {
    }
  });
  // Items the consumer takes without waiting are not what is looked for; send until one finds it
  // waiting. A quiet send does not wake it: the waker does, once.
  ASSERT_TRUE(
      eventually([&] { return tx.try_send_quiet(0, &waiting) == TrySend::Sent && waiting; }, 30s));
  EXPECT_TRUE(waker.wake());
  EXPECT_FALSE(waker.wake());
  ASSERT_EQ(tx.try_send(-1), TrySend::Sent);
  consumer.join();
}

// Many receivers, each item posted to all of them one at a time: every receiver sees every item
// without any sender wake-up beyond the one post() makes, and nobody is left asleep with items.
TEST(WakeFanout, EveryReceiverGetsEveryItemThroughWakeUpsPassedOn) {
  constexpr int kReceivers = 32;
  constexpr int kItems = 2000;
  WakeFanout<int> fanout;
  std::vector<BoundedSender<int>> senders;
  std::vector<std::atomic<int>> counts(kReceivers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    auto [tx, rx] = bounded_channel<int>(kItems);
    senders.push_back(std::move(tx));
    threads.emplace_back([&fanout, &count = counts[i], r = std::move(rx)]() mutable {
      std::vector<int> batch;
      while (r.receive_some(batch, 64) > 0) {
        fanout.pass_on();
        count.fetch_add(static_cast<int>(batch.size()));
        batch.clear();
      }
    });
  }
  std::vector<BoundedWaker<int>> wakers;
  for (int item = 0; item < kItems; ++item) {
    for (auto& tx : senders) {
      bool waiting = false;
      ASSERT_EQ(tx.try_send_quiet(item, &waiting), TrySend::Sent);
      if (waiting) wakers.push_back(tx.waker());
    }
    fanout.post(wakers);
    EXPECT_TRUE(wakers.empty());
  }
  // A lost wake-up leaves its receiver asleep with items queued: its count stops short.
  for (int i = 0; i < kReceivers; ++i) {
    EXPECT_TRUE(eventually([&] { return counts[i].load() == kItems; }, 60s))
        << "receiver " << i << " saw " << counts[i].load() << " of " << kItems;
  }
  senders.clear();  // closing wakes everyone for the end
  for (auto& t : threads)
    t.join();
}

}  // namespace
}  // namespace kiv
