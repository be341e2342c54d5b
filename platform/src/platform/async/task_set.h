// A set of tasks started together: start tasks, wait for the next one to end (in the order they
// end), cancel them all. Dropping the set cancels the tasks still running.
#pragma once

#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/runtime.h"

namespace kiv::platform {

// Why a task of a set did not run to its end: it was cancelled, or it threw.
struct TaskError {
  bool cancelled = false;
  std::string message;  // "task was cancelled", or the exception's text

  const std::string& to_string() const { return message; }
};

TaskError task_error_from(std::exception_ptr e);

template <class T>
class TaskSet {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

 public:
  using Outcome = tl::expected<T, TaskError>;

  explicit TaskSet(Executor ex) : ex_(std::move(ex)), st_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  // Starts `task` at once on the set's executor.
  void spawn(Task<T> task) {
    std::shared_ptr<State> st = st_;
    typename std::list<Entry>::iterator it;
    {
      std::unique_lock lk(st->mu);
      it = st->running.emplace(st->running.end());
    }
    asio::co_spawn(ex_, run(std::move(task), st, it),
                   asio::bind_cancellation_slot(it->signal.slot(), asio::detached));
  }

  // The number of tasks started and not yet taken by join_next.
  size_t size() const {
    std::unique_lock lk(st_->mu);
    return st_->running.size() + st_->done.size();
  }

  // The outcome of the next task to end; nothing when the set holds no task.
  Task<std::optional<Outcome>> join_next() {
    std::shared_ptr<State> st = st_;
    bool empty = false;
    co_await detail::park(st, st->mu, st->q, [&] {
      empty = st->running.empty() && st->done.empty();
      return empty || !st->done.empty();
    });
    std::unique_lock lk(st->mu);
    if (st->done.empty()) co_return std::nullopt;
    Outcome o = std::move(st->done.front());
    st->done.pop_front();
    co_return std::optional<Outcome>(std::move(o));
  }

  // Cancels every running task; each still ends (as cancelled) through join_next.
  void cancel_all() {
    // Cancellation signals belong to the executor's thread: emit there.
    asio::dispatch(ex_, [st = st_]() {
      std::unique_lock lk(st->mu, std::defer_lock);
      // A task ending inside emit removes its own entry; take the signals one at a time.
      for (;;) {
        lk.lock();
        auto it = st->running.begin();
        while (it != st->running.end() && it->cancel_sent)
          ++it;
        if (it == st->running.end()) break;
        it->cancel_sent = true;
        asio::cancellation_signal* sig = &it->signal;
        lk.unlock();
        sig->emit(asio::cancellation_type::terminal);
      }
    });
  }

 private:
  struct Entry {
    asio::cancellation_signal signal;
    bool cancel_sent = false;
  };
  struct State {
    mutable std::mutex mu;
    detail::WaitQueue q;
    std::list<Entry> running;
    std::deque<Outcome> done;
  };

  static Task<void> run(Task<T> task, std::shared_ptr<State> st,
                        typename std::list<Entry>::iterator it) {
    std::optional<Outcome> out;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.emplace();
      } else {
        out.emplace(co_await std::move(task));
      }
    } catch (...) {
      out.emplace(tl::unexpected(task_error_from(std::current_exception())));
    }
    // The entry (and its signal) is removed after this frame is gone, from a posted function,
    // since the signal is still in use while the task completes.
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [st, it, o = std::move(*out)]() mutable {
      std::unique_lock lk(st->mu);
      st->running.erase(it);
      st->done.push_back(std::move(o));
      st->q.wake_all();
    });
  }

  Executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace kiv::platform
