#include "base/thread.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "base/diag.h"

namespace kiv {

namespace {

struct RefusedStarts {
  std::mutex mu;
  std::optional<std::string> name;
  RefusedStart how = RefusedStart::NoThread;
};

RefusedStarts& refused_starts() {
  static RefusedStarts refused;
  return refused;
}

void throw_if_refused(const std::string& name) {
  RefusedStarts& r = refused_starts();
  std::lock_guard lock(r.mu);
  if (r.name != name) return;
  if (r.how == RefusedStart::NoMemory) throw std::bad_alloc();
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "thread start refused");
}

// The one line of a start that failed. Written from its parts and without building a string, so
// that a start that failed for want of memory still gets it out.
[[noreturn]] void start_failed(std::string_view name, std::string_view what) noexcept {
  diag_line_parts({"thread ", name, " failed to start: ", what});
  std::abort();
}

void run_body(const std::string& name, const std::function<void()>& body) {
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  try {
    body();
  } catch (const std::exception& e) {
    diag_line("thread " + name + " ended by an exception: " + e.what());
  } catch (...) {
    diag_line("thread " + name + " ended by an unknown exception");
  }
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> body) {
  // Whatever the start throws (std::system_error from the thread, std::bad_alloc from its state or
  // the copy of its name) ends the process here, before it can reach a caller holding a lock.
  try {
    throw_if_refused(name);
    return std::thread([name, body = std::move(body)] { run_body(name, body); });
  } catch (const std::exception& e) {
    start_failed(name, e.what());
  } catch (...) {
    start_failed(name, "unknown exception");
  }
}

void spawn_detached(std::string name, std::function<void()> body) {
  start_thread(std::move(name), std::move(body)).detach();
}

void refuse_thread_starts_for_testing(std::optional<std::string> name, RefusedStart how) {
  RefusedStarts& r = refused_starts();
  std::lock_guard lock(r.mu);
  r.name = std::move(name);
  r.how = how;
}

}  // namespace kiv
