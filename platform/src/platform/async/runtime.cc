#include "platform/async/runtime.h"

#include <system_error>

#include "base/diag.h"
#include "base/strcat.h"
#include "base/thread.h"

namespace kiv::platform {

namespace {
thread_local Runtime* tls_current = nullptr;
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), io_(std::make_unique<asio::io_context>(1)) {
  work_.emplace(asio::make_work_guard(*io_));
  if (options_.blocking_threads == 0) options_.blocking_threads = 1;
  io_thread_ = start_thread(options_.name, [this] { run_io(); });
  for (size_t i = 0; i < options_.blocking_threads; ++i)
    pool_threads_.push_back(start_thread(options_.name + "-blk", [this] { run_pool(); }));
}

void Runtime::add_shutdown_hook(std::weak_ptr<void> owner, std::function<void()> fn) {
  std::unique_lock lk(hooks_mu_);
  std::erase_if(hooks_, [](const auto& h) { return h.first.expired(); });
  hooks_.emplace_back(std::move(owner), std::move(fn));
}

Runtime::~Runtime() {
  // Shutdown hooks run on the I/O thread while it still runs (called from it, they run here).
  auto run_hooks = [this] {
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> hooks;
    {
      std::unique_lock lk(hooks_mu_);
      hooks.swap(hooks_);
    }
    for (auto& [owner, fn] : hooks)
      if (auto alive = owner.lock()) fn();
  };
  if (on_io_thread()) {
    run_hooks();
  } else {
    std::promise<void> ran;
    asio::post(*io_, [&] {
      run_hooks();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  stopping_.store(true, std::memory_order_release);
  work_.reset();
  io_->stop();
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::unique_lock lk(pool_mu_);
    pool_stop_ = true;
  }
  pool_cv_.notify_all();
  for (auto& t : pool_threads_)
    t.join();
  // Tasks that had not finished are destroyed with the io_context (their frames unwind here).
  // This thread stands in for the I/O thread while that happens, so their clean-up sees the
  // runtime.
  Runtime* prev = tls_current;
  tls_current = this;
  // Tasks still parked on a kit object: take each off its queue and free it (which frees the
  // task's frame through the io_context, below).
  while (detail::WaitNode* n = parked_.first()) {
    {
      std::unique_lock lk(*n->mu);
      n->q->erase(n);
    }
    delete n;
  }
  io_.reset();
  tls_current = prev;
}

bool Runtime::on_io_thread() const {
  return tls_current == this;
}

Runtime* Runtime::current() {
  return tls_current;
}

namespace detail {
ParkRegistry* current_park_registry() {
  return tls_current != nullptr ? &tls_current->parked_ : nullptr;
}
}  // namespace detail

void Runtime::run_io() {
  tls_current = this;
  try {
    io_->run();
  } catch (const std::exception& e) {
    fatal(str_cat("runtime ", options_.name, ": a handler threw: ", e.what()));
  }
  tls_current = nullptr;
}

void Runtime::post_blocking(std::function<void()> fn) {
  {
    std::unique_lock lk(pool_mu_);
    pool_queue_.push_back(std::move(fn));
  }
  pool_cv_.notify_one();
}

void Runtime::run_pool() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(pool_mu_);
      pool_cv_.wait(lk, [&] { return pool_stop_ || !pool_queue_.empty(); });
      if (pool_queue_.empty()) return;
      fn = std::move(pool_queue_.front());
      pool_queue_.erase(pool_queue_.begin());
    }
    fn();
  }
}

void report_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;
    diag_line(str_cat("task failed: ", se.what()));
  } catch (const std::exception& ex) {
    diag_line(str_cat("task failed: ", ex.what()));
  } catch (...) {
    diag_line("task failed: unknown exception");
  }
}

void refuse_block_on_runtime_thread() {
  fatal("block_on called on a runtime thread: it would wait for work only that thread can do");
}

}  // namespace kiv::platform
