// Notify, the async mutex and task sets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/async_mutex.h"
#include "platform/async/notify.h"
#include "platform/async/runtime.h"
#include "platform/async/task_set.h"
#include "platform/async/time.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

TEST(Notify, AWakeUpGivenBeforeTheWaitIsKeptForIt) {
  Runtime rt;
  Notify n;
  n.notify_one();
  n.notify_one();  // at most one is kept
  // Two calls left one wake-up: this wait takes it and the next one times out. A bound of 0
  // suffices because the operation is polled before the deadline counts.
  EXPECT_TRUE(block_on(rt, with_timeout(0ms, n.notified())).has_value());
  EXPECT_FALSE(block_on(rt, with_timeout(0ms, n.notified())).has_value());
  n.notify_waiters();  // nobody waits: nothing is kept
  EXPECT_FALSE(block_on(rt, with_timeout(0ms, n.notified())).has_value());
}

TEST(Notify, APlainThreadWakesAWaitingTask) {
  Runtime rt;
  auto n = std::make_shared<Notify>();
  std::promise<void> waiting;
  // block_on occupies a thread of its own here, which leaves the test's thread free to be the
  // plain thread that notifies.
  auto done = std::async(std::launch::async, [&] {
    return block_on(rt, [](std::shared_ptr<Notify> n, std::promise<void>* w) -> Task<int> {
      w->set_value();
      co_await n->notified();
      co_return 1;
    }(n, &waiting));
  });
  // Shows only that the task is running, not that it is parked already.
  waiting.get_future().wait();
  n->notify_one();  // whether it lands before or during the wait, the wait ends
  EXPECT_EQ(done.get(), 1);
}

TEST(Notify, NotifyWaitersWakesEveryWaiter) {
  Runtime rt;
  int woken = block_on(rt, []() -> Task<int> {
    auto n = std::make_shared<Notify>();
    TaskSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i)
      set.spawn(n->notified());
    // notify_waiters keeps nothing for later, so a task not yet parked would miss it and join_next
    // would wait forever. The sleeps give the spawned tasks their turn to run.
    co_await sleep(0ms);  // let the three park
    co_await sleep(0ms);
    n->notify_waiters();
    int count = 0;
    while (auto o = co_await set.join_next())
      count += o->has_value() ? 1 : 0;
    co_return count;
  }());
  EXPECT_EQ(woken, 3);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  Runtime rt;
  auto order = block_on(rt, []() -> Task<std::vector<int>> {
    auto m = std::make_shared<AsyncMutex>();
    auto seen = std::make_shared<std::vector<int>>();
    // Held while the three tasks ask, so that all of them have to queue.
    auto held = co_await m->lock();
    TaskSet<void> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::vector<int>> s,
                   int id) -> Task<void> {
        auto g = co_await m->lock();
        s->push_back(id);
      }(m, seen, i));
      // Lets task i reach lock() before task i + 1 is spawned, which fixes the queue order as 0,
      // 1, 2.
      co_await sleep(0ms);  // each asks in turn
    }
    EXPECT_FALSE(m->try_lock().owns_lock());
    held.unlock();
    while (co_await set.join_next()) {
    }
    // Each task's guard is gone once the task has ended, so the lock must be free again.
    EXPECT_TRUE(m->try_lock().owns_lock());
    co_return *seen;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutex, ALockWaitIsCutByATimeoutAndLeavesTheQueueSound) {
  Runtime rt;
  bool relocked = block_on(rt, []() -> Task<bool> {
    AsyncMutex m;
    auto held = co_await m.lock();
    // The lock is held throughout, so this waiter can only be ended by the timeout.
    auto r = co_await with_timeout(10ms, m.lock());
    EXPECT_FALSE(r.has_value());
    held.unlock();
    // The cancelled waiter left the queue: the lock is free, not handed to a dead waiter.
    auto again = co_await with_timeout(0ms, m.lock());
    co_return again.has_value() && again->owns_lock();
  }());
  EXPECT_TRUE(relocked);
}

TEST(TaskSet, JoinNextYieldsTasksInTheOrderTheyEnd) {
  Runtime rt;
  auto order = block_on(rt, []() -> Task<std::vector<int>> {
    // One gate per task lets the test choose which task ends next.
    std::vector<std::shared_ptr<Notify>> gates;
    TaskSet<int> set(co_await asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      gates.push_back(std::make_shared<Notify>());
      set.spawn([](std::shared_ptr<Notify> g, int id) -> Task<int> {
        co_await g->notified();
        co_return id;
      }(gates.back(), i));
    }
    std::vector<int> out;
    for (int i : {2, 0, 1}) {
      // Opening one gate and joining before the next makes the order certain: 2, 0, 1. It does not
      // matter whether the task has parked yet, since notify_one keeps a wake-up for it.
      gates[static_cast<size_t>(i)]->notify_one();
      auto o = co_await set.join_next();
      out.push_back(o && o->has_value() ? **o : -1);
    }
    // With no task left, join_next returns empty instead of waiting.
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
}

TEST(TaskSet, CancelAllAndFailuresEndTasksWithATaskError) {
  Runtime rt;
  auto errors = block_on(rt, []() -> Task<std::vector<std::string>> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> Task<int> {
      co_await sleep(1h);
      co_return 0;
    }());
    set.spawn([]() -> Task<int> {
      throw std::runtime_error("probe broke");
      co_return 0;
    }());
    std::vector<std::string> out;
    auto first = co_await set.join_next();  // the throwing task ends first
    // The text of the exception becomes the message of the task's error.
    out.push_back(first->error().message);
    set.cancel_all();
    auto second = co_await set.join_next();
    // The flag tells a cancelled task from a failed one; the sleeping task has an hour to go, so
    // only cancel_all can end it here.
    out.push_back(second->error().cancelled ? "cancelled" : second->error().message);
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return out;
  }());
  EXPECT_EQ(errors, (std::vector<std::string>{"probe broke", "cancelled"}));
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  Runtime rt;
  bool unwound = block_on(rt, []() -> Task<bool> {
    auto gone = std::make_shared<Notify>();
    {
      TaskSet<void> set(co_await asio::this_coro::executor);
      set.spawn([](std::shared_ptr<Notify> g) -> Task<void> {
        struct OnUnwind {
          std::shared_ptr<Notify> g;
          // Runs when the coroutine frame is unwound and so reports the cancellation. The guard's
          // own shared_ptr keeps the Notify alive for that call.
          ~OnUnwind() { g->notify_one(); }
        } guard{g};
        co_await sleep(1h);
      }(gone));
      // Lets the task start and build its guard; one cancelled before its first step would never
      // notify.
      co_await sleep(0ms);
    }
    // The wake-up is kept if it came before this wait. The 10 s bound turns a task that was not
    // cancelled into a failed test instead of a hang.
    auto r = co_await with_timeout(10s, gone->notified());
    co_return r.has_value();
  }());
  EXPECT_TRUE(unwound);
}

}  // namespace
}  // namespace kiv::platform
