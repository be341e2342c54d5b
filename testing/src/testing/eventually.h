// Waiting in tests for what nothing signals: files, /proc, other processes and their reaping,
// tables that other threads fill. eventually() looks again and again, at first right away and
// then a little less often each time, until the condition holds or the time bound passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kiv::testing {

// True as soon as `done()` holds; false once `limit` passed without it.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::chrono::microseconds pause(50);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kiv::testing
