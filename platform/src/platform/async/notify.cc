/*
 * Passes a wake-up straight to a waiting task, or keeps it in `permit` for a later notified().
 */
#include "platform/async/notify.h"

namespace kiv::platform {

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::unique_lock lk(st_->mu);
  if (!st_->q.wake_one()) st_->permit = true;
}

void Notify::notify_waiters() {
  std::unique_lock lk(st_->mu);
  st_->q.wake_all();
}

Task<void> Notify::notified() {
  std::shared_ptr<State> st = st_;
  co_await detail::park(st, st->mu, st->q, [&] {
    if (!st->permit) return false;
    // Cleared here so that one kept wake-up ends one wait.
    st->permit = false;
    return true;
  });
}

}  // namespace kiv::platform
