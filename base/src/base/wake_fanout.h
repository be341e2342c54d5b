// Wakes the receivers of many queues without one thread paying for every wake-up.
//
// A sender that queued an item for many receivers (try_send_quiet) posts the wakers of those
// that wait and performs one wake-up itself; every receiver woken this way passes two more on
// when it wakes, and so on. The wake-ups spread over the receivers' own threads as a tree, so
// the sender's cost per item no longer grows with the number of receivers.
//
//   bool waiting = false;
//   if (tx.try_send_quiet(item, &waiting) == TrySend::Sent && waiting)
//   wakers.push_back(tx.waker()); fanout.post(wakers);                 // the sender, once per item
//   while (rx.receive_some(batch, n)) {  // each receiver, whenever it has woken
//     fanout.pass_on();
//     ...
//
// No wake-up is lost: a posted waker is taken out only by a thread that then wakes it or finds
// its receiver awake (and so bound to see its items), and every post is followed by a wake-up
// whose receiver passes on after the post.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "base/bounded_queue.h"

namespace kiv {

template <class T>
class WakeFanout {
 public:
  // Queues `wakers` (emptied) and wakes one of them.
  void post(std::vector<BoundedWaker<T>>& wakers) {
    if (wakers.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (BoundedWaker<T>& w : wakers)
        pending_.push_back(std::move(w));
    }
    wakers.clear();
    pass_on(1);
  }

  // Wakes up to `count` waiting receivers of the posted ones, skipping those already awake.
  void pass_on(size_t count = 2) {
    for (size_t woken = 0; woken < count;) {
      BoundedWaker<T> next;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return;
        next = std::move(pending_.front());
        pending_.pop_front();
      }
      if (next.wake()) ++woken;
    }
  }

 private:
  std::mutex mu_;
  std::deque<BoundedWaker<T>> pending_;
};

}  // namespace kiv
