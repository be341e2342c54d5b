// The one parking primitive of the async kit: a coroutine waits on a queue until another party
// wakes it, and a cancellation of the waiting coroutine takes it off the queue at once. Notify, the
// async mutex, the byte pipe, run_blocking and the QUIC layer's waits are all built on it, so every
// awaited operation of theirs honours cancellation.
#pragma once

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/async/asio.h"

namespace kiv::platform::detail {

class WaitQueue;
class ParkRegistry;

// A parked waiter. Removed from its queue by exactly one of: a wake, a cancellation, the queue's
// owner failing it, the runtime being destroyed. Whoever removes it posts its completion to the
// waiter's executor (or, at runtime destruction, deletes it).
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;
  std::mutex* mu = nullptr;  // guards the queue the node is on
  WaitQueue* q = nullptr;
  ParkRegistry* registry = nullptr;  // the runtime's list of parked nodes, if any
  WaitNode* reg_prev = nullptr;
  WaitNode* reg_next = nullptr;
  virtual void post_completion(std::error_code ec) = 0;
  virtual ~WaitNode() = default;
};

// Every node parked by tasks of one runtime, so that destroying the runtime can free the tasks
// that still wait (a parked task is otherwise reachable only from the object it waits on, which
// it may itself own).
class ParkRegistry {
 public:
  void add(WaitNode* n) {
    std::unique_lock lk(mu_);
    n->registry = this;
    n->reg_prev = nullptr;
    n->reg_next = head_;
    if (head_ != nullptr) head_->reg_prev = n;
    head_ = n;
  }
  void remove(WaitNode* n) {
    std::unique_lock lk(mu_);
    if (n->reg_prev != nullptr) {
      n->reg_prev->reg_next = n->reg_next;
    } else {
      head_ = n->reg_next;
    }
    if (n->reg_next != nullptr) n->reg_next->reg_prev = n->reg_prev;
    n->reg_prev = n->reg_next = nullptr;
    n->registry = nullptr;
  }
  WaitNode* first() {
    std::unique_lock lk(mu_);
    return head_;
  }

 private:
  std::mutex mu_;
  WaitNode* head_ = nullptr;
};

// The registry of the runtime whose I/O thread this is (null elsewhere).
ParkRegistry* current_park_registry();

// An intrusive FIFO of parked waiters. Not locked itself: every call is made under the mutex that
// guards the state the waiters wait for.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return head_ == nullptr; }

  void push(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    n->queued = true;
  }

  void erase(WaitNode* n) {
    if (!n->queued) return;
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->queued = false;
    if (n->registry != nullptr) n->registry->remove(n);
  }

  // Wakes the oldest waiter with success; false when none waits.
  bool wake_one() { return complete_one({}); }
  void wake_all() {
    while (complete_one({})) {
    }
  }
  // Ends every waiter with `ec` (the waited-for object is going away).
  void fail_all(std::error_code ec) {
    while (complete_one(ec)) {
    }
  }

 private:
  bool complete_one(std::error_code ec) {
    WaitNode* n = head_;
    if (n == nullptr) return false;
    erase(n);
    n->post_completion(ec);
    return true;
  }

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

template <class Handler>
class WaitNodeImpl final : public WaitNode {
 public:
  WaitNodeImpl(Handler h, std::shared_ptr<void> keep, std::mutex* m, WaitQueue* queue)
      : handler_(std::move(h)), keep_(std::move(keep)) {
    mu = m;
    q = queue;
  }

  // Registers the cancellation hook; called once the node is queued (under the mutex).
  void arm() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<Canceller>(this);
  }

  void post_completion(std::error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    // The posted function owns the node: if the runtime is destroyed before it runs, the node and
    // the waiting coroutine's frame are freed with it.
    asio::post(ex, [self = std::unique_ptr<WaitNodeImpl>(this), ec]() mutable {
      // Runs on the waiter's executor, where its cancellation slot lives: clearing it here cannot
      // race the canceller.
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec);
    });
  }

 private:
  struct Canceller {
    explicit Canceller(WaitNodeImpl* n) : node(n) {}
    WaitNodeImpl* node;
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      std::unique_lock lk(*node->mu);
      if (!node->queued) return;  // already woken: its completion is on its way
      node->q->erase(node);
      node->post_completion(asio::error::operation_aborted);
    }
  };

  Handler handler_;
  std::shared_ptr<void> keep_;  // keeps the mutex and the queue alive while parked
};

// Parks the calling coroutine on `q` unless `try_now()` (called under `mu`) returns true. The wait
// ends when a wake removes the node (success) or the coroutine is cancelled (throws
// operation_aborted), or with whatever error fail_all gives. `keep` owns `mu` and `q`.
template <class TryNow>
asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q,
                           TryNow try_now) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
      [&](auto handler) {
        std::unique_lock lk(mu);
        if (try_now()) {
          lk.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
          return;
        }
        auto* node = new WaitNodeImpl<decltype(handler)>(std::move(handler), keep, &mu, &q);
        q.push(node);
        if (ParkRegistry* reg = current_park_registry()) reg->add(node);
        node->arm();
      },
      asio::use_awaitable);
}

}  // namespace kiv::platform::detail
