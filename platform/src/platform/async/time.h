// Time in tasks: sleep, and with_timeout, which bounds any awaited operation.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <tl/expected.hpp>

#include "platform/async/runtime.h"

namespace kiv::platform {

using Duration = std::chrono::steady_clock::duration;

// Waits `d`. Cancellable like every awaited operation of the kit.
inline Task<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The bound of with_timeout passed before the operation finished.
struct Elapsed {};

namespace detail {
template <class T>
Task<std::optional<T>> wrap_optional(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
inline Task<std::optional<bool>> wrap_optional_void(Task<void> op) {
  co_await std::move(op);
  co_return std::optional<bool>(true);
}
}  // namespace detail

// Runs `op` under a bound of `d`. The operation is always looked at first: a result it has when
// the wait ends is returned even if the deadline has passed too, so a bound of zero still lets an
// operation through that completes without waiting. Otherwise, once the deadline passes, the
// operation is cancelled, and with_timeout returns Elapsed after it has unwound (every awaited
// operation honours cancellation, so that is prompt). The operation's own exceptions pass through.
template <class T>
Task<tl::expected<T, Elapsed>> with_timeout(Duration d, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  auto wrapped = [&] {
    if constexpr (std::is_void_v<T>) {
      return detail::wrap_optional_void(std::move(op));
    } else {
      return detail::wrap_optional<T>(std::move(op));
    }
  }();
  auto [order, op_error, op_value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(wrapped), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (op_value) {
    if constexpr (std::is_void_v<T>) {
      co_return tl::expected<void, Elapsed>();
    } else {
      co_return tl::expected<T, Elapsed>(std::move(*op_value));
    }
  }
  if (order[0] == 1 && !timer_ec) co_return tl::unexpected(Elapsed{});
  if (op_error) std::rethrow_exception(op_error);
  // Neither finished normally: the whole with_timeout was cancelled.
  throw std::system_error(asio::error::operation_aborted);
}

}  // namespace kiv::platform
