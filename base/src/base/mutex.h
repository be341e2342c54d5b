// A mutex, its scoped lock and a condition variable that the thread-safety analysis understands
// (libstdc++'s std::mutex carries no capability attribute). They cost what std::mutex,
// std::unique_lock and std::condition_variable cost: each is a thin shell around them.
//
//   Mutex mu_;
//   std::deque<Item> items_ KIV_GUARDED_BY(mu_);
//   CondVar ready_;
//
//   MutexLock lock(mu_);
//   while (items_.empty())  // the condition is written out, so the analysis sees it under the lock
//     ready_.wait(lock);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace kiv {

class KIV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KIV_ACQUIRE() { mu_.lock(); }
  void unlock() KIV_RELEASE() { mu_.unlock(); }
  bool try_lock() KIV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex where it cannot see so, as in a
  // lambda run on this thread under the caller's lock. Checks nothing at run time.
  void assert_held() const KIV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go of it and take it
// again in between.
class KIV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KIV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KIV_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KIV_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() KIV_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A std::condition_variable waited on through a MutexLock. There is no predicate form: the caller
// loops on its condition, which the analysis then checks under the lock like any other access.
class CondVar {
 public:
  // Lets go of the lock, waits for a notification (or a spurious wake-up), takes it again.
  void wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  // wait, up to `deadline`: std::cv_status::timeout once it passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(native, deadline);
    native.release();
    return status;
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kiv
