#include "road/host.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace kiv::bench {

namespace {

std::string fresh_name() {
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
    in.ignore(1 << 16, '\n');
  }
  throw std::runtime_error("no VmRSS for the host");
}

}  // namespace kiv::bench
