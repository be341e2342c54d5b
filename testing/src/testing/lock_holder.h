// Test support: the exclusive lock of a file as another process sees it. A child process takes
// it or tries it; /proc/locks shows who waits for it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kiv::testing {

// Whether another process could take the exclusive lock of `file` right now.
inline bool lock_free_for_other_process(const std::filesystem::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the child process did not run";
    return false;
  }
  EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not open " << file;
  return WEXITSTATUS(status) == 0;
}

// Whether some process is blocked waiting for the lock of `file` (/proc/locks lists waiters with
// "->" before the lock they wait for, and the file's inode after the device).
inline bool someone_waits_for_lock(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// The exclusive lock of a file, held by a child process until release() or the end of the scope.
class LockInOtherProcess {
 public:
  explicit LockInOtherProcess(const std::filesystem::path& file) {
    int taken[2], release[2];
    if (::pipe2(taken, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent's end stays open, so that its close (or its end) is seen here.
      ::close(taken[0]);
      ::close(release[1]);
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
      (void)::write(taken[1], &ok, 1);
      char any;
      (void)::read(release[0], &any, 1);  // returns when the parent writes or goes away
      ::_exit(0);
    }
    ::close(taken[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 0;
    held_ = ::read(taken[0], &ok, 1) == 1 && ok == 1;
    ::close(taken[0]);
  }
  ~LockInOtherProcess() { release(); }
  LockInOtherProcess(const LockInOtherProcess&) = delete;
  LockInOtherProcess& operator=(const LockInOtherProcess&) = delete;

  bool held() const { return held_; }

  // Ends the child, and with it the lock.
  void release() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace kiv::testing
