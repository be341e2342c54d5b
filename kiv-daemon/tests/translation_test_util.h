// Helpers of the translation and inject tests: scripted translation programs, a clock whose sleeps
// take no time, and standard error captured to a file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv-daemon/broker/translation.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kiv::daemon::scripted {

inline constexpr std::chrono::seconds kDeadline{20};

// Writes an executable shell script `name` in `dir` with `body` after its "#!/bin/sh" line;
// returns its path.
inline std::string write_script(const kiv::testing::TempDir& dir, const std::string& name,
                                const std::string& body) {
  const std::string p = (dir / name).string();
  kiv::testing::write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

// Waits for state outside this process (files, other processes) until the deadline.
inline bool eventually(const std::function<bool()>& pred) {
  return kiv::testing::eventually(pred, kDeadline);
}

// True when no process (not even a zombie) has this id any more.
inline bool process_gone(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A clock that moves only by what was slept: sleeps return at once and are recorded, and no real
// time shows in now(), however slowly the code under test runs.
class FakeClock final : public TranslationClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return TimePoint{} + std::chrono::hours(1) + offset_;
  }
  void sleep_for(Duration d) override {
    std::lock_guard lock(mu_);
    slept_.push_back(d);
    offset_ += d;
  }
  std::vector<Duration> slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

 private:
  mutable std::mutex mu_;
  Duration offset_{0};
  std::vector<Duration> slept_;
};

// Sends this process's standard error to a file for the scope (lines written with diag_line and
// the programs' own diagnostics land there).
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const { return kiv::testing::read_text(path_); }
  // The text without the "WEDGE_TRACE" lines.
  std::string untraced() const {
    std::string out;
    const std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      end = end == std::string::npos ? all.size() : end + 1;
      if (all.compare(start, 11, "WEDGE_TRACE") != 0) out.append(all, start, end - start);
      start = end;
    }
    return out;
  }
  // Whether `line` and its line feed were written.
  bool has_line(const std::string& line) const {
    const std::string all = "\n" + text();
    return all.find("\n" + line + "\n") != std::string::npos;
  }
  bool wait_for(const std::string& needle) const {
    return eventually([&] { return text().find(needle) != std::string::npos; });
  }
  // Waits until `line` and its line feed were written.
  bool wait_for_line(const std::string& line) const {
    return eventually([&] { return has_line(line); });
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace kiv::daemon::scripted
