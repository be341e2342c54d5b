#include "platform/async/async_mutex.h"

namespace kiv::platform {

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() {
  if (st_ == nullptr) return;
  {
    std::unique_lock lk(st_->mu);
    // The lock passes straight to the oldest waiter (it stays locked), so a waiter woken here
    // owns it even if it is cancelled before it runs: its guard then releases it again.
    if (!st_->q.wake_one()) st_->locked = false;
  }
  st_.reset();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> st = st_;
  co_await detail::park(st, st->mu, st->q, [&] {
    if (st->locked) return false;
    st->locked = true;
    return true;
  });
  co_return Guard(std::move(st));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::unique_lock lk(st_->mu);
  if (st_->locked) return Guard();
  st_->locked = true;
  return Guard(st_);
}

}  // namespace kiv::platform
