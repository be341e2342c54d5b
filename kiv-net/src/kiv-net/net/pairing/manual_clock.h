// A pairing clock that moves only when told: sleeps wait until advance() carries the clock past
// their deadline. Tests drive the ceremony's waits and limits with it, and see which waits are
// pending, without waiting for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv-net/net/pairing/clock.h"
#include "platform/async/notify.h"

namespace kiv::net {

class ManualPairClock final : public PairClock {
 public:
  explicit ManualPairClock(uint64_t unix_start) : unix_start_(unix_start) {}

  std::chrono::steady_clock::time_point mono_now() override;
  Task<void> sleep(Duration d) override;
  uint64_t unix_now() override;

  // Moves the clock on and ends the sleeps whose deadline it reaches. Callable from any thread.
  void advance(Duration d);
  // Sets the Unix time that unix_now reports from now on (the monotonic clock stays).
  void set_unix(uint64_t unix_now);

  // The durations of the sleeps waiting now, in the order they began.
  std::vector<Duration> pending() const;
  // How many sleeps have begun so far.
  uint64_t sleeps_begun() const;
  // Blocks the calling thread until a sleep of exactly `d` waits (true), or until `real_limit`
  // passes (false).
  bool wait_sleeping(Duration d, std::chrono::milliseconds real_limit);
  // wait_sleeping, then advances the clock by `d`.
  bool advance_when_sleeping(Duration d, std::chrono::milliseconds real_limit);

 private:
  struct Sleeper {
    uint64_t id;
    Duration deadline;
    Duration length;
    std::shared_ptr<platform::Notify> wake;
    bool woken = false;
  };
  void remove(uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t unix_start_;
  Duration elapsed_{0};
  int64_t unix_shift_ = 0;
  uint64_t next_id_ = 0;
  uint64_t begun_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace kiv::net
