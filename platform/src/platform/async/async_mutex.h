// A mutex whose lock is awaited: a task waiting for it blocks no thread, and the wait can be
// cancelled (with_timeout cuts it). Waiters get the lock in the order they asked.
#pragma once

#include <memory>
#include <mutex>

#include "platform/async/runtime.h"

namespace kiv::platform {

class AsyncMutex {
  struct State {
    std::mutex mu;
    detail::WaitQueue q;
    bool locked = false;
  };

 public:
  // Holds the lock; unlocks when destroyed (or at unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex();

  Task<Guard> lock();
  // The lock if it is free now, else an empty guard.
  Guard try_lock();

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kiv::platform
