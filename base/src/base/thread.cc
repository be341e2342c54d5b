#include "base/thread.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "base/diag.h"
#include "base/strcat.h"

namespace kiv {

namespace {

struct RefusedStarts {
  std::mutex mu;
  std::optional<std::string> name;
};

RefusedStarts& refused_starts() {
  static RefusedStarts refused;
  return refused;
}

bool start_refused(const std::string& name) {
  RefusedStarts& r = refused_starts();
  std::lock_guard lock(r.mu);
  return r.name == name;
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
  try {
    if (start_refused(name))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    return std::thread([name, body = std::move(body)] { run_body(name, body); });
  } catch (const std::system_error& e) {
    fatal(str_cat("thread ", name, " failed to start: ", e.what()));
  }
}

void spawn_detached(std::string name, std::function<void()> body) {
  start_thread(std::move(name), std::move(body)).detach();
}

void refuse_thread_starts_for_testing(std::optional<std::string> name) {
  RefusedStarts& r = refused_starts();
  std::lock_guard lock(r.mu);
  r.name = std::move(name);
}

}  // namespace kiv
