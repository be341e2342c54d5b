/*
 * Runs the broker host as a child process, from its ready line to its shutdown, and reads its
 * resident memory from /proc. The constructor returns only after the host has printed its own
 * socket name back, so a caller can connect at once. The destructor sends SIGTERM first and kills
 * only after a deadline.
 */
#include "road/host.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kiv::bench {

namespace {

std::string fresh_name() {
  // The process id separates concurrent bench processes, the counter separates hosts within one
  // process.
  static std::atomic<int> counter{0};
  return "kiv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
}

}  // namespace

HostProcess::HostProcess(const std::string& program) : name_(fresh_name()) {
  auto child = platform::spawn_piped(program, {name_});
  if (!child) throw std::runtime_error("start " + program + ": " + child.error().message);
  child_ = std::move(*child);
  auto out = child_->take_stdout();
  std::string line;
  uint8_t c = 0;
  while (line.empty() || line.back() != '\n') {
    auto n = out->read(std::span<uint8_t>(&c, 1));
    if (!n || *n == 0) throw std::runtime_error(program + " ended before it was ready");
    line.push_back(static_cast<char>(c));
  }
  if (line != "ready " + name_ + "\n") throw std::runtime_error("unexpected host line: " + line);
}

HostProcess::~HostProcess() {
  // Asked to stop, the host removes its socket file and exits; one that does not within a few
  // seconds is killed.
  ::kill(static_cast<pid_t>(pid()), SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    // Polls instead of blocking in wait, so that the five-second limit can take effect.
    auto ended = child_->try_wait();
    if (!ended || *ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)child_->kill();
  (void)child_->wait();
}

size_t HostProcess::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      in >> kib;
      return kib;
    }
    // Skips the value so that the next extraction starts on a key. A line "VmRSS: 5120 kB" gives
    // 5120.
    in.ignore(1 << 16, '\n');
  }
  throw std::runtime_error("no VmRSS for the host");
}

}  // namespace kiv::bench
