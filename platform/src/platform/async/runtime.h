// The async runtime of the network side: one I/O thread that runs every spawned task (so objects
// that are not thread-safe, such as QUIC connections, are touched by that thread alone) and a
// small pool for blocking work (file writes, name look-ups, a UDP query with a wait), which tasks
// reach through `co_await run_blocking(fn)` and never run on the I/O thread.
//
// Plain threads wait for a task with `block_on`. A task that is cancelled ends by throwing Asio's
// operation_aborted from the operation it was waiting in; `with_timeout` and task sets catch it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/asio.h"
#include "platform/async/wait_queue.h"

namespace kiv::platform {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

struct RuntimeOptions {
  std::string name = "kiv-rt";  // the I/O thread's name; pool threads get "<name>-blk"
  size_t blocking_threads = 4;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the I/O thread and the pool (waiting for blocking calls that already run), then
  // destroys the tasks that had not finished, on the calling thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_->get_executor(); }
  // True on this runtime's I/O thread.
  bool on_io_thread() const;
  // The runtime whose I/O thread this is, or null.
  static Runtime* current();

  // Runs `fn` on the blocking pool.
  void post_blocking(std::function<void()> fn);

  // Runs `fn` on the I/O thread when the runtime is destroyed, before it stops, as long as
  // `owner` is still alive then. Objects that hold OS resources through the runtime (sockets)
  // close them here, since they cannot outlive its I/O services.
  void add_shutdown_hook(std::weak_ptr<void> owner, std::function<void()> fn);

  // True once the runtime is being destroyed: handles that would post clean-up work to it must
  // not (their objects are torn down with the runtime).
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  void run_io();
  void run_pool();

  RuntimeOptions options_;
  std::atomic<bool> stopping_{false};
  std::mutex hooks_mu_;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> hooks_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::function<void()>> pool_queue_;
  bool pool_stop_ = false;
  std::vector<std::thread> pool_threads_;

  detail::ParkRegistry parked_;
  friend detail::ParkRegistry* detail::current_park_registry();
};

// A task that fails with an exception other than a cancellation is reported as one stderr line.
void report_task_failure(std::exception_ptr e);

// Starts a task on the runtime whose result nobody awaits. Callable from any thread.
inline void spawn(Executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_task_failure(e);
  });
}
inline void spawn(Runtime& rt, Task<void> task) {
  spawn(rt.executor(), std::move(task));
}

// Called on a runtime thread, block_on would wait for work that only that thread can do: it is
// refused loudly (one line, then the process aborts) instead of hanging.
void refuse_block_on_runtime_thread();

// Runs `task` on the runtime and blocks the calling plain thread until it ends; returns its result
// or rethrows its exception. If the runtime goes away first, throws std::future_error.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (Runtime::current() != nullptr) refuse_block_on_runtime_thread();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> fut = promise->get_future();
  asio::co_spawn(
      rt.executor(),
      [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p->set_value();
          } else {
            p->set_value(co_await std::move(t));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(task), std::move(promise)),
      asio::detached);
  return fut.get();
}

namespace detail {

template <class R>
struct BlockingCall {
  std::mutex mu;
  WaitQueue q;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

template <class R>
Task<R> await_blocking(std::shared_ptr<BlockingCall<R>> st) {
  co_await park(st, st->mu, st->q, [&] { return st->done; });
  std::unique_lock lk(st->mu);
  if (st->error) {
    std::exception_ptr e = st->error;
    lk.unlock();
    std::rethrow_exception(e);
  }
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*st->value);
  }
}

}  // namespace detail

// Runs `fn` on the blocking pool of the current task's runtime and resumes with its result (or
// its exception). Cancelling the awaiting task ends the wait at once; `fn` then runs to its end in
// the pool and its result is dropped.
//
// g++ 12 destroys a braced temporary (an aggregate, a capturing lambda) twice when it appears
// inside a co_await expression: bind such an `fn` to a local and pass it with std::move.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("run_blocking outside a runtime");
  auto st = std::make_shared<detail::BlockingCall<R>>();
  rt->post_blocking([st, fn = std::move(fn)]() mutable {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> v;
    std::exception_ptr err;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        v.emplace(true);
      } else {
        v.emplace(fn());
      }
    } catch (...) {
      err = std::current_exception();
    }
    std::unique_lock lk(st->mu);
    st->value = std::move(v);
    st->error = err;
    st->done = true;
    st->q.wake_all();
  });
  return detail::await_blocking<R>(std::move(st));
}

}  // namespace kiv::platform
