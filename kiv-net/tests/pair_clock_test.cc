// The manual pairing clock and limits measured on it: sleeps end only when the clock is moved on.
#include "kiv-net/net/pairing/manual_clock.h"

#include <gtest/gtest.h>

#include <future>

#include "kiv-net/net/pairing/clock.h"
#include "platform/async/notify.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

TEST(PairClock, SleepsEndWhenTheClockReachesThem) {
  platform::Runtime rt;
  ManualPairClock clock(1000);
  auto done = std::async(std::launch::async, [&] {
    return block_on(rt, [](ManualPairClock& c) -> Task<uint64_t> {
      co_await c.sleep(0ms);  // no wait
      co_await c.sleep(500ms);
      co_await c.sleep(1200ms);
      co_return c.unix_now();
    }(clock));
  });
  ASSERT_TRUE(clock.advance_when_sleeping(500ms, 10s));
  // A step short of the deadline wakes nothing.
  ASSERT_TRUE(clock.wait_sleeping(1200ms, 10s));
  ASSERT_EQ(clock.pending(), std::vector<Duration>{1200ms});
  clock.advance(1199ms);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(clock.pending(), std::vector<Duration>{1200ms});
  clock.advance(1ms);
  EXPECT_EQ(done.get(), 1001u);  // 1.7 s later, in whole seconds
  EXPECT_EQ(clock.sleeps_begun(), 3u);
  EXPECT_TRUE(clock.pending().empty());
  EXPECT_EQ(clock.mono_now().time_since_epoch(), Duration(1700ms));
  clock.set_unix(5000);
  EXPECT_EQ(clock.unix_now(), 5000u);
}

TEST(PairClock, LimitOnTheManualClock) {
  platform::Runtime rt;
  ManualPairClock clock(0);
  // An operation that finishes first gives its value, and its limit's sleep is gone.
  auto quick = block_on(rt, [](ManualPairClock& c) -> Task<std::optional<int>> {
    co_return co_await with_limit(c, 60s, []() -> Task<int> { co_return 7; }());
  }(clock));
  EXPECT_EQ(quick, std::optional<int>(7));
  EXPECT_TRUE(clock.pending().empty());
  // An operation that never finishes is cut off once the clock passes the limit.
  auto stuck = std::async(std::launch::async, [&] {
    return block_on(rt, [](ManualPairClock& c) -> Task<std::optional<int>> {
      auto never = std::make_shared<platform::Notify>();
      co_return co_await with_limit(c, 60s, [](std::shared_ptr<platform::Notify> n) -> Task<int> {
        co_await n->notified();
        co_return 1;
      }(never));
    }(clock));
  });
  ASSERT_TRUE(clock.advance_when_sleeping(60s, 10s));
  EXPECT_EQ(stuck.get(), std::nullopt);
  EXPECT_TRUE(clock.pending().empty());
}

}  // namespace
}  // namespace kiv::net
