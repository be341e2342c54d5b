// A bounded multi-producer, single-consumer queue.
//
// Producers never wait: try_send tells an accepted item from a full queue and from one whose
// receiver is gone. The consumer blocks in receive until an item arrives, and learns that every
// sender is gone only after it has taken everything that was queued before.
//
//   auto [tx, rx] = bounded_channel<Chunk>(256);
//   tx.try_send(std::move(chunk));   // Sent, Full or Closed
//   while (auto item = rx.receive()) ...
//
// unbounded_channel is the same queue without a limit, and receive_until / receive_for wait with
// a time bound, telling a time-out from the end of every sender.
//
// Senders are copyable (each copy is one more producer); the queue counts as closed for the
// consumer once the last copy is destroyed, or once any sender closed it for all (close).
// Destroying the receiver drops what is queued and makes every later try_send report Closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kiv {

enum class TrySend {
  Sent,    // the item is in the queue
  Full,    // the queue holds its capacity; the item was not taken
  Closed,  // the receiver is gone; the item was not taken
};

// Why a timed receive gave no item.
enum class RecvError {
  Timeout,       // the time bound passed first
  Disconnected,  // every sender is gone and the queue is empty
};

namespace detail {

template <class T>
struct BoundedState {
  explicit BoundedState(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 1;
  bool closed = false;  // by a sender, for every sender
  bool receiver_alive = true;
  bool receiver_waiting = false;

  // No item will come after those queued.
  bool ended() const { return senders == 0 || closed; }
};

}  // namespace detail

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity);

// Wakes a queue's receiver on behalf of a sender that queued an item with try_send_quiet. It is
// not a sender: holding one neither keeps the queue open nor the receiver waiting.
template <class T>
class BoundedWaker {
 public:
  BoundedWaker() = default;

  // Wakes the receiver when it waits with an item queued, and says so; false when it does not
  // wait (it finds its items when it next looks) or is gone.
  bool wake() const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_waiting || state_->items.empty()) return false;
      // Claimed: a second waker of the same wait reports false instead of waking it twice.
      state_->receiver_waiting = false;
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  friend class BoundedSender<T>;
  explicit BoundedWaker(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BoundedSender() { reset(); }

  // Gives up this sender (as its destruction would).
  void reset() {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      wake = --state_->senders == 0 && state_->receiver_waiting;
    }
    if (wake) state_->ready.notify_one();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Never blocks. `item` is moved from only when the result is Sent.
  TrySend try_send(T&& item) {
    bool waiting = false;
    const TrySend sent = try_send_quiet(std::move(item), &waiting);
    if (waiting) state_->ready.notify_one();
    return sent;
  }
  TrySend try_send(const T& item) {
    T copy(item);
    return try_send(std::move(copy));
  }

  // As try_send, but leaves the wake-up to the caller: `*waiting` tells whether the receiver
  // waits for this item, and then the caller must wake it through waker().
  TrySend try_send_quiet(T&& item, bool* waiting) {
    *waiting = false;
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->closed) return TrySend::Closed;
    if (state_->items.size() >= state_->capacity) return TrySend::Full;
    state_->items.push_back(std::move(item));
    *waiting = state_->receiver_waiting;
    return TrySend::Sent;
  }
  TrySend try_send_quiet(const T& item, bool* waiting) {
    T copy(item);
    return try_send_quiet(std::move(copy), waiting);
  }

  BoundedWaker<T> waker() const { return BoundedWaker<T>(state_); }

  // Ends the queue for every sender at once, whoever else still holds one: every later try_send
  // reports Closed, and the receiver takes what is queued, then `last` (queued after it, beyond
  // the capacity if need be), then learns that the queue ended. Nothing happens, and `last` is
  // dropped, when the receiver is gone or the queue was closed already.
  void close(std::optional<T> last = std::nullopt) {
    bool waiting = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->closed) return;
      state_->closed = true;
      if (last) state_->items.push_back(std::move(*last));
      waiting = state_->receiver_waiting;
    }
    if (waiting) state_->ready.notify_one();
  }

  // Whether every later try_send reports Closed: the queue was closed, or its receiver is gone.
  bool closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive || state_->closed;
  }

  // True when nothing is queued and the receiver waits for an item: it has handled everything it
  // took. Only a send can change that, so a caller that is the only sender for the moment can
  // rely on it until it sends.
  bool receiver_idle() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_alive && state_->receiver_waiting && state_->items.empty();
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for the next item; none once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mu);
    wait_locked(lock);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // Waits like receive, then moves up to `max` queued items to the back of `out`, in order.
  // Returns how many were moved: 0 only once every sender is gone and the queue is empty.
  size_t receive_some(std::vector<T>& out, size_t max) {
    std::unique_lock lock(state_->mu);
    wait_locked(lock);
    size_t n = 0;
    while (n < max && !state_->items.empty()) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
      ++n;
    }
    return n;
  }

  // Waits for the next item until `deadline` at the latest.
  tl::expected<T, RecvError> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    if (state_->items.empty() && !state_->ended()) {
      state_->receiver_waiting = true;
      state_->ready.wait_until(lock, deadline,
                               [&] { return !state_->items.empty() || state_->ended(); });
      state_->receiver_waiting = false;
    }
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    return tl::unexpected(state_->ended() ? RecvError::Disconnected : RecvError::Timeout);
  }

  // Waits for the next item for at most `timeout`; a bound too large to add to the current time
  // waits without one.
  tl::expected<T, RecvError> receive_for(std::chrono::steady_clock::duration timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    return receive_until(deadline);
  }

  // Takes the next item without waiting; none when the queue is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel<T>(size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}

  void wait_locked(std::unique_lock<std::mutex>& lock) {
    if (!state_->items.empty() || state_->ended()) return;
    state_->receiver_waiting = true;
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->ended(); });
    state_->receiver_waiting = false;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A queue that holds at most `capacity` items (a capacity of 0 accepts nothing).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

// A queue without a limit: try_send reports only Sent or Closed.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> unbounded_channel() {
  return bounded_channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace kiv
