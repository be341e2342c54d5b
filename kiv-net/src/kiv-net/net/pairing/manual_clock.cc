/*
 * Keeps a clock that stands still between calls and a table of the sleeps waiting on it. A sleep
 * enters itself in the table and suspends; advance() marks and wakes those that are due, and each
 * removes its own entry as it ends. One mutex guards the times and the table, and a condition
 * variable lets a test thread wait until a given sleep has been entered.
 */
#include "kiv-net/net/pairing/manual_clock.h"

#include <algorithm>

namespace kiv::net {

std::chrono::steady_clock::time_point ManualPairClock::mono_now() {
  std::lock_guard lk(mu_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

uint64_t ManualPairClock::unix_now() {
  std::lock_guard lk(mu_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  return unix_start_ + static_cast<uint64_t>(secs) + static_cast<uint64_t>(unix_shift_);
}

// Stores the shift that makes unix_now() report the given value at this moment. Start 1000, 60 s
// elapsed and a new time of 900 give a shift of -160, and 1000 + 60 - 160 is 900 again; the
// unsigned arithmetic wraps, so going backwards works.
void ManualPairClock::set_unix(uint64_t unix_now) {
  std::lock_guard lk(mu_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count();
  unix_shift_ = static_cast<int64_t>(unix_now - unix_start_ - static_cast<uint64_t>(secs));
}

Task<void> ManualPairClock::sleep(Duration d) {
  auto wake = std::make_shared<platform::Notify>();
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    ++begun_;
    Sleeper s{id, elapsed_ + d, d, wake};
    // A zero or negative wait is due at once and must not hang until the next advance().
    if (d <= Duration::zero()) {
      s.woken = true;
      wake->notify_one();
    }
    sleepers_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Leaves the table however the sleep ends, cancellation included.
  struct Leave {
    ManualPairClock* clock;
    uint64_t id;
    ~Leave() { clock->remove(id); }
  } leave{this, id};
  co_await wake->notified();
}

void ManualPairClock::remove(uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
  cv_.notify_all();
}

void ManualPairClock::advance(Duration d) {
  std::lock_guard lk(mu_);
  elapsed_ += d;
  for (Sleeper& s : sleepers_) {
    // A woken entry stays until its coroutine resumes, so the flag prevents a second notification.
    if (!s.woken && s.deadline <= elapsed_) {
      s.woken = true;
      s.wake->notify_one();
    }
  }
}

std::vector<Duration> ManualPairClock::pending() const {
  std::lock_guard lk(mu_);
  std::vector<Duration> out;
  for (const Sleeper& s : sleepers_)
    if (!s.woken) out.push_back(s.length);
  return out;
}

uint64_t ManualPairClock::sleeps_begun() const {
  std::lock_guard lk(mu_);
  return begun_;
}

bool ManualPairClock::wait_sleeping(Duration d, std::chrono::milliseconds real_limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real_limit, [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper& s) { return !s.woken && s.length == d; });
  });
}

bool ManualPairClock::advance_when_sleeping(Duration d, std::chrono::milliseconds real_limit) {
  if (!wait_sleeping(d, real_limit)) return false;
  advance(d);
  return true;
}

}  // namespace kiv::net
