#include "base/thread.h"

#include <pthread.h>

#include <exception>

#include "base/diag.h"

namespace kiv {

namespace {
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
  return std::thread([name = std::move(name), body = std::move(body)] { run_body(name, body); });
}

void spawn_detached(std::string name, std::function<void()> body) {
  start_thread(std::move(name), std::move(body)).detach();
}

}  // namespace kiv
