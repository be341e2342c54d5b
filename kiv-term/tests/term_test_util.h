// Helpers of the terminal-session tests: an output collector for the reader's sink, and counting
// descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/syscall.h>

#include "kiv-term/pty.h"
#include "kiv-term/reader.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kiv::term::testing {

using kiv::testing::eventually;
using kiv::testing::TempDir;

inline constexpr std::chrono::seconds kDeadline{20};

// Everything the reader handed to its sink, with the chunk sizes.
class Collector {
 public:
  OutputSink sink() {
    return [self = state_](std::span<const uint8_t> chunk) {
      std::lock_guard lock(self->mu);
      self->data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      self->chunks.push_back(chunk.size());
      self->cv.notify_all();
    };
  }

  // Waits until the collected output satisfies `pred`; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kDeadline, [&] { return pred(state_->data); });
  }
  bool wait_for_text(std::string_view text) {
    return wait_for([&](const std::string& d) { return d.find(text) != std::string::npos; });
  }

  std::string data() const {
    std::lock_guard lock(state_->mu);
    return state_->data;
  }
  std::vector<size_t> chunks() const {
    std::lock_guard lock(state_->mu);
    return state_->chunks;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::string data;
    std::vector<size_t> chunks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs `script` with sh at `size` and no cwd or env pairs.
inline TermResult<std::shared_ptr<PtySession>> spawn_sh(const std::string& script,
                                                        TermSize size = TermSize::new_(24, 80)) {
  return PtySession::spawn("sh", {"-c", script}, size, std::nullopt, {});
}

// The names of the open descriptors of a process ("self" or a pid).
inline std::set<std::string> open_fds(const std::string& proc) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + proc + "/fd", ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// True when the task whose /proc directory is `task` is blocked in read(2) on descriptor `fd`.
inline bool blocked_in_read(const std::filesystem::path& task, int fd) {
  std::string syscall;
  std::getline(std::ifstream(task / "syscall"), syscall);
  std::string prefix = std::to_string(SYS_read) + " 0x" + std::to_string(fd) + " ";
  return syscall.rfind(prefix, 0) == 0;
}

}  // namespace kiv::term::testing
