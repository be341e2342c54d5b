// The runtime: spawned tasks, block_on, run_blocking, time bounds and clean destruction.
#include "platform/async/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/thread.h"
#include "platform/async/notify.h"
#include "platform/async/time.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Covers both ways a task can end: its value is returned, and its exception is thrown again in the
// thread that called block_on.
TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt;
  EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(block_on(rt,
                        []() -> Task<void> {
                          throw std::runtime_error("boom");
                          // Never reached, but it makes the lambda a coroutine. Without it the
                          // throw would happen in the plain call, before block_on is entered.
                          co_return;
                        }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTaskRunsWithoutAnyoneAwaitingIt) {
  Runtime rt;
  std::promise<bool> ran;
  auto fut = ran.get_future();
  spawn(rt, [](std::promise<bool>* p, Runtime* r) -> Task<void> {
    // Records which thread the task runs on; the get() below is the only thing that waits for it.
    p->set_value(r->on_io_thread());
    co_return;
  }(&ran, &rt));
  EXPECT_TRUE(fut.get());
}

TEST(RuntimeDeathTest, BlockOnFromARuntimeThreadFailsLoudly) {
  // This style runs the test binary afresh for the child instead of continuing after a bare fork,
  // which matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        block_on(rt, [](Runtime* r) -> Task<int> {
          // The inner call would block the very thread that is running this task, so it has to
          // abort rather than hang.
          co_return block_on(*r, []() -> Task<int> { co_return 1; }());
        }(&rt));
      },
      "block_on called on a runtime thread");
}

TEST(RuntimeDeathTest, AThreadThatCannotStartIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each name is refused in turn. The refusal is set inside the death statement, so it affects the
  // child process only.
  for (const std::string name : {"kiv-rt", "kiv-rt-blk"}) {
    EXPECT_DEATH(
        {
          refuse_thread_starts_for_testing(name);
          Runtime rt;
        },
        "thread " + name + " failed to start: ");
  }
}

TEST(Runtime, RunBlockingRunsOffTheIoThread) {
  Runtime rt;
  auto [value, off_io] = block_on(rt, [](Runtime* r) -> Task<std::pair<int, bool>> {
    // -1 would mean that the function ran on the I/O thread. The second value is taken after the
    // await, so a true `off_io` says that the task itself is back on the I/O thread.
    int v = co_await run_blocking([r] { return r->on_io_thread() ? -1 : 7; });
    co_return std::pair{v, r->on_io_thread()};
  }(&rt));
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(off_io);
  EXPECT_THROW(block_on(rt,
                        []() -> Task<void> {
                          // The exception has to travel from the blocking call through co_await
                          // into the task, and from there out of block_on.
                          co_await run_blocking([] { throw std::runtime_error("bad"); });
                        }()),
               std::runtime_error);
}

TEST(Runtime, RunBlockingWaitIsCutByATimeout) {
  Runtime rt;
  // Shared, because the blocking call outlives the wait that is cut and needs the latch until it
  // returns.
  auto release = std::make_shared<std::latch>(1);
  auto r = block_on(rt, [](std::shared_ptr<std::latch> l) -> Task<tl::expected<int, Elapsed>> {
    // Bound to a local: g++ 12 destroys a capturing lambda temporary twice inside a co_await.
    auto wait_for_release = [l] {
      l->wait();
      return 1;
    };
    co_return co_await with_timeout(20ms, run_blocking(std::move(wait_for_release)));
  }(release));
  // The timeout ended only the wait; the call is still parked on the latch and would never return
  // without the count_down below.
  EXPECT_FALSE(r.has_value());
  release->count_down();  // the blocking call ends afterwards; its result is dropped
}

TEST(Runtime, DestroyingTheRuntimeFreesTasksStillWaiting) {
  // A task that owns what it waits on is reachable only through that object; destroying the
  // runtime must free it (the sanitizer builds report a leak otherwise).
  std::atomic<bool> unwound{false};
  {
    Runtime rt;
    // Makes sure the task has started before the runtime goes away; a task that never ran would
    // have no guard to unwind.
    std::promise<void> parked;
    spawn(rt, [](std::promise<void>* p, std::atomic<bool>* flag) -> Task<void> {
      struct OnUnwind {
        std::atomic<bool>* f;
        ~OnUnwind() { f->store(true); }
      } guard{flag};
      auto n = std::make_shared<Notify>();
      // Comes after the guard is built, so the flag gets set whether or not the task has reached
      // its wait when the runtime is destroyed.
      p->set_value();
      co_await n->notified();
    }(&parked, &unwound));
    parked.get_future().wait();
  }
  EXPECT_TRUE(unwound.load());
}

// ---- with_timeout ----

Task<int> ready_value() {
  co_return 7;
}

// A bound of 0 has already passed at the start, yet an operation that is ready at once must still
// deliver its value.
TEST(WithTimeout, PollsTheOperationBeforeTheDeadline) {
  Runtime rt;
  auto r = block_on(rt, with_timeout(0ms, ready_value()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(WithTimeout, CutsAnOperationAtItsBound) {
  Runtime rt;
  struct Case {
    Duration bound;
  };
  // 0 ms covers a deadline that has passed before the wait begins, the others a timer that fires
  // during it.
  for (Case c : {Case{0ms}, Case{1ms}, Case{30ms}}) {
    auto r = block_on(rt, with_timeout(c.bound, sleep(1h)));
    EXPECT_FALSE(r.has_value());
  }
}

TEST(WithTimeout, PassesResultsAndErrorsOfAnOperationThatEndsInTime) {
  Runtime rt;
  // The 1 ms sleep makes the operation really suspend, so the value comes back through a resumed
  // wait and not from the first poll.
  auto ok = block_on(rt, []() -> Task<tl::expected<int, Elapsed>> {
    co_return co_await with_timeout(1h, []() -> Task<int> {
      co_await sleep(1ms);
      co_return 5;
    }());
  }());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  // An exception of the operation must come out as itself, not as Elapsed.
  EXPECT_THROW(block_on(rt, with_timeout(1h,
                                         []() -> Task<void> {
                                           co_await sleep(1ms);
                                           throw std::runtime_error("op failed");
                                         }())),
               std::runtime_error);
}

TEST(WithTimeout, OuterBoundCutsAnInnerLongerOne) {
  Runtime rt;
  auto r = block_on(rt, []() -> Task<tl::expected<tl::expected<void, Elapsed>, Elapsed>> {
    co_return co_await with_timeout(10ms, with_timeout(1h, sleep(1h)));
  }());
  // Only the outer result is tested. Had the inner bound reported the cut as its own, the outer
  // result would hold a value and this would fail.
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace kiv::platform
