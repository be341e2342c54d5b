// A wake-up signal between tasks (and from plain threads to tasks).
#pragma once

#include <memory>
#include <mutex>

#include "platform/async/runtime.h"

namespace kiv::platform {

class Notify {
 public:
  Notify();

  // Wakes the oldest waiting task; when none waits, the wake-up is kept (one at most) and ends the
  // next wait at once, so a wake-up given between a check and the wait is never lost.
  // Callable from any thread.
  void notify_one();
  // Wakes every task waiting now; keeps nothing for later waits.
  void notify_waiters();

  // Waits for a wake-up. Cancellable.
  Task<void> notified();

 private:
  struct State {
    std::mutex mu;
    detail::WaitQueue q;
    bool permit = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace kiv::platform
