// The time a pairing ceremony works with: a monotonic clock with its sleep, and the corrected Unix
// time of the ceremony clock. The ceremony and the rendezvous take it as a parameter, so that their
// waits and limits are tested on a virtual clock without waiting for real.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "platform/async/runtime.h"
#include "platform/async/time.h"

namespace kiv::net {

using platform::Duration;
using platform::Task;

class PairClock {
 public:
  virtual ~PairClock() = default;
  virtual std::chrono::steady_clock::time_point mono_now() = 0;
  // Waits `d` on this clock. Cancellable.
  virtual Task<void> sleep(Duration d) = 0;
  // The ceremony clock in Unix seconds. May block (it can ask a time server): call it from the
  // blocking pool, never from the runtime's I/O thread.
  virtual uint64_t unix_now() = 0;
};

// The real clocks: steady_clock, the runtime's timers and ceremony_now().
PairClock& system_pair_clock();

// Runs `op` under a limit of `d` on `clock`: its result, or none once the limit passed first (the
// operation is then cancelled and unwound). A result the operation has when the wait ends wins.
template <class T>
Task<std::optional<T>> with_limit(PairClock& clock, Duration d, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = platform::detail::wrap_optional<T>(std::move(op));
  auto timer = clock.sleep(d);
  auto [order, op_error, op_value, sleep_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wrapped), asio::experimental::deferred),
          asio::co_spawn(ex, std::move(timer), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (op_value) co_return std::move(op_value);
  if (order[0] == 1 && !sleep_error) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace kiv::net
