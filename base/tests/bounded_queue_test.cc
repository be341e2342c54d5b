#include "base/bounded_queue.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(BoundedQueue, FullUntilTheConsumerTakesAnItem) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  auto [tx0, rx0] = bounded_channel<int>(0);
  EXPECT_EQ(tx0.try_send(1), TrySend::Full);
}

TEST(BoundedQueue, RefusedItemsStayWithTheCaller) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::Sent);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Full);
  ASSERT_NE(b, nullptr);

  rx = {};  // the receiver goes: the queued item is dropped, later sends are refused
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Closed);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 2);
}

TEST(BoundedQueue, ClosedForTheConsumerOnlyAfterEverySenderAndItemIsGone) {
  auto [tx, rx] = bounded_channel<int>(8);
  {
    BoundedSender<int> second = tx;
    EXPECT_EQ(second.try_send(1), TrySend::Sent);
  }
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  tx.reset();
  // What was queued before the last sender went is still delivered, in order.
  EXPECT_EQ(rx.receive(), 1);
  EXPECT_EQ(rx.receive(), 2);
  EXPECT_EQ(rx.receive(), std::nullopt);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

// A sender can end the queue for every sender: the consumer takes what was queued and the last
// item, even past the capacity, and then learns of the end while other senders still exist.
TEST(BoundedQueue, CloseEndsTheQueueForEverySenderBehindItsLastItem) {
  auto [tx, rx] = bounded_channel<int>(2);
  BoundedSender<int> other = tx;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(other.try_send(2), TrySend::Sent);
  std::thread consumer([&rx = rx] {
    std::vector<int> got;
    while (auto item = rx.receive())
      got.push_back(*item);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.receive_for(std::chrono::hours(1)).error(), RecvError::Disconnected);
  });
  tx.close(3);
  EXPECT_EQ(other.try_send(4), TrySend::Closed);
  tx.close(5);  // already closed: nothing more is queued
  consumer.join();

  // A waiting consumer wakes for a close without a last item.
  auto [tx2, rx2] = bounded_channel<int>(2);
  BoundedSender<int> kept = tx2;
  std::thread waiter([&rx2 = rx2] { EXPECT_EQ(rx2.receive(), std::nullopt); });
  tx2.close();
  waiter.join();
}

TEST(BoundedQueue, ReceiveSomeTakesWhatIsQueuedUpToTheLimit) {
  auto [tx, rx] = bounded_channel<int>(8);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  std::vector<int> got;
  EXPECT_EQ(rx.receive_some(got, 3), 3u);
  EXPECT_EQ(rx.receive_some(got, 3), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  tx.reset();
  EXPECT_EQ(rx.receive_some(got, 3), 0u);
}

TEST(BoundedQueue, BlockedReceiverWakesForAnItemAndForTheClose) {
  auto [tx, rx] = bounded_channel<int>(1);
  std::vector<std::optional<int>> seen;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    seen.push_back(r.receive());
    seen.push_back(r.receive());
  });
  // Whether the consumer is already waiting or not, it gets the item and then the close.
  while (tx.try_send(7) != TrySend::Sent) {
  }
  tx.reset();
  consumer.join();
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(BoundedQueue, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, t = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        while (t.try_send({p, i}) == TrySend::Full) {
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.receive()) {
    ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
    ++next[item->first];
    ++total;
  }
  for (auto& t : producers)
    t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(UnboundedQueue, TimedReceiveTellsATimeOutFromTheEndOfTheSenders) {
  using namespace std::chrono_literals;
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i)  // no limit
    ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(rx.receive_for(0ms), i);
  // Nothing queued: a past deadline and a short bound both time out.
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() - 1s),
            tl::unexpected(RecvError::Timeout));
  EXPECT_EQ(rx.receive_for(5ms), tl::unexpected(RecvError::Timeout));
  // A bound that no clock can add still waits, and wakes for an item or the last sender's end.
  std::vector<tl::expected<int, RecvError>> seen;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    seen.push_back(r.receive_for(std::chrono::steady_clock::duration::max()));
    seen.push_back(r.receive_until(std::chrono::steady_clock::time_point::max()));
  });
  ASSERT_EQ(tx.try_send(3), TrySend::Sent);
  tx.reset();
  consumer.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 3);
  EXPECT_EQ(seen[1], tl::unexpected(RecvError::Disconnected));
}

}  // namespace
}  // namespace kiv
