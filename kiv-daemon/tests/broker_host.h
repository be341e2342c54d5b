// A broker in a process of its own (tools/kiv-broker-host), and what /proc tells about it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools_dir.h"

namespace kiv::daemon {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts kiv-broker-host on `name` with KIV_HOME at `home` and waits for its "ready" line.
inline pid_t start_host(const std::string& name, const std::filesystem::path& home,
                        const EnvPairs& env = {}) {
  const std::string prog = kiv::testing::tools_dir() + "/kiv-broker-host";
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("KIV_HOME", home.c_str(), 1);
    for (const auto& [key, value] : env)
      ::setenv(key.c_str(), value.c_str(), 1);
    ::execl(prog.c_str(), prog.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line.push_back(c);
  ::close(out[0]);
  EXPECT_EQ(line, "ready " + name);
  return pid;
}

inline void stop_host(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

inline std::filesystem::path proc(pid_t pid) {
  return std::filesystem::path("/proc") / std::to_string(pid);
}

// How many entries a directory holds (0 when it cannot be read).
inline size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

inline size_t rss_kib(pid_t pid) {
  std::ifstream in(proc(pid) / "status");
  for (std::string key; in >> key; in.ignore(1 << 16, '\n')) {
    size_t kib = 0;
    if (key == "VmRSS:" && in >> kib) return kib;
  }
  return 0;
}

// How many processes have `pid` as their parent (zombies included).
inline size_t children_of(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the name may hold anything; the last ')' ends it.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size() &&
        std::strtol(stat.c_str() + close + 4, nullptr, 10) == pid)
      ++n;
  }
  return n;
}

}  // namespace kiv::daemon
