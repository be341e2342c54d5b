// Lock rules the compiler must enforce. Compiled on its own by check.cmake with clang's
// -Wthread-safety -Werror: as it stands it builds, and each KIV_PLANT_* fault, defined alone, must
// make the build fail.
#include <cstdint>
#include <deque>

#include "base/guarded.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace {

struct Counter {
  void add(uint64_t n) { total += n; }
  uint64_t total = 0;
};

class Queue {
 public:
  void push(int v) {
    {
      kiv::MutexLock lock(mu_);
      push_locked(v);
    }
    ready_.notify_one();
  }
  int pop() {
    kiv::MutexLock lock(mu_);
    while (items_.empty())
      ready_.wait(lock);
    const int v = items_.front();
    items_.pop_front();
#ifdef KIV_PLANT_AFTER_UNLOCK
    lock.unlock();
    items_.clear();
#endif
    return v;
  }
  size_t size() {
#ifndef KIV_PLANT_UNGUARDED_MEMBER
    kiv::MutexLock lock(mu_);
#endif
    return items_.size();
  }
  void push_again(int v) {
#ifndef KIV_PLANT_MISSING_REQUIRES
    kiv::MutexLock lock(mu_);
#endif
    push_locked(v);
  }

 private:
  void push_locked(int v) KIV_REQUIRES(mu_) {
    items_.push_back(v);
  }

  kiv::Mutex mu_;
  kiv::CondVar ready_;
  std::deque<int> items_ KIV_GUARDED_BY(mu_);
};

}  // namespace

uint64_t use(kiv::Guarded<Counter>& counter, Queue& queue) {
  queue.push(1);
  queue.push_again(2);
  (void)queue.pop();
  {
    kiv::MutexLock lock(counter.mu);
    counter.value.add(queue.size());
  }
#ifdef KIV_PLANT_UNLOCKED_VALUE
  counter.value.add(1);
#endif
  kiv::MutexLock lock(counter.mu);
  return counter.value.total;
}
