#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/detail/fd_posix.h"

// glibc's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kiv::platform {

namespace {

// A close-on-exec pipe whose ends both lie above stderr, so that placing them on the child's
// descriptors 0 and 1 cannot overwrite one with the other.
IoResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_errno(errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return io_errno(errno);
    end.reset(moved);
  }
  return std::pair<Fd, Fd>(std::move(ends[0]), std::move(ends[1]));
}

class ChildStdout final : public ByteReader {
 public:
  explicit ChildStdout(Fd fd) : fd_(std::move(fd)) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return io_errno(errno);
    }
  }

 private:
  Fd fd_;
};

// Whole milliseconds from now until `deadline`, rounded up, for poll: -1 (no bound) for the
// largest time point, at most INT_MAX (the caller polls again).
int poll_timeout(ChildStdin::Deadline deadline) {
  using namespace std::chrono;
  if (deadline == ChildStdin::Deadline::max()) return -1;
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = ceil<milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Our end of the pipe is non-blocking: a full pipe is waited on with poll, up to the deadline.
// Writes run with SIGPIPE blocked on the calling thread; the signal a write to a closed pipe
// raises is taken back before it is unblocked, so the caller gets EPIPE whatever the process does
// with SIGPIPE.
class PosixChildStdin final : public ChildStdin {
 public:
  explicit PosixChildStdin(Fd fd) : fd_(std::move(fd)) {}

  IoResult<size_t> write_until(std::span<const uint8_t> buf, Deadline deadline) override {
    for (;;) {
      auto n = write_once(buf);
      if (n || n.error().kind != IoErrorKind::WouldBlock) return n;
      const int timeout = poll_timeout(deadline);
      if (timeout == 0) return io_err(IoErrorKind::TimedOut, "write timed out");
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return io_errno(errno);
      // Ready, timed out or interrupted: the next write or deadline check tells which.
    }
  }

 private:
  IoResult<size_t> write_once(std::span<const uint8_t> buf) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    while ((n = ::write(fd_.get(), buf.data(), buf.size())) < 0 && errno == EINTR) {
    }
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) return io_errno(err);
    return static_cast<size_t>(n);
  }

  Fd fd_;
};

class PosixPipedChild final : public PipedChild {
 public:
  PosixPipedChild(pid_t pid, Fd pidfd, Fd in, Fd out)
      : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)) {}

  uint32_t process_id() const override { return static_cast<uint32_t>(pid_); }

  std::unique_ptr<ChildStdin> take_stdin() override {
    if (in_.get() < 0) return nullptr;
    return std::make_unique<PosixChildStdin>(std::move(in_));
  }
  std::unique_ptr<ByteReader> take_stdout() override {
    if (out_.get() < 0) return nullptr;
    return std::make_unique<ChildStdout>(std::move(out_));
  }

  IoResult<bool> try_wait() override { return reap(WNOHANG); }

  IoResult<void> wait() override {
    auto r = reap(0);
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  }

  IoResult<void> kill() override {
    // The process descriptor names this child alone, reaped or not.
    if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0) return io_errno(errno);
    return {};
  }

 private:
  IoResult<bool> reap(int flags) {
    if (reaped_) return true;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags) == 0) {
        if (info.si_pid == 0) return false;  // WNOHANG: still running
        reaped_ = true;
        return true;
      }
      if (errno != EINTR) return io_errno(errno);
    }
  }

  pid_t pid_;
  Fd pidfd_;
  Fd in_;
  Fd out_;
  bool reaped_ = false;
};

// posix_spawn's attributes and file actions, released with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

IoResult<std::unique_ptr<PipedChild>> spawn_piped(const std::string& program,
                                                  const std::vector<std::string>& args) {
  // The system takes NUL-terminated texts: an inner NUL would cut a name or an argument short.
  if (program.find('\0') != std::string::npos)
    return io_err(IoErrorKind::InvalidInput, "program name holds a NUL character");
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos)
      return io_err(IoErrorKind::InvalidInput, "argument holds a NUL character");
  }

  auto in = make_pipe();  // [read: the child's stdin, write: ours]
  if (!in) return tl::unexpected(std::move(in.error()));
  auto out = make_pipe();  // [read: ours, write: the child's stdout]
  if (!out) return tl::unexpected(std::move(out.error()));
  // Our end of the child's input never blocks; writes wait with poll (PosixChildStdin). The
  // child's end is another open file, so it keeps blocking reads.
  const int fl = ::fcntl(in->second.get(), F_GETFL);
  if (fl < 0 || ::fcntl(in->second.get(), F_SETFL, fl | O_NONBLOCK) != 0) return io_errno(errno);

  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Signals the caller ignores or blocks (SIGPIPE, for one) start at their defaults in the child.
  int err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
  // dup2 clears close-on-exec on the copies; every other descriptor above stderr is closed.
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, in->first.get(), 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, out->second.get(), 1);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err != 0) return io_errno(err);

  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& t : texts)
    argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  err = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return io_errno(err);  // glibc reports a failed exec here and reaps the child

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // The child is ours and not reaped, so its id cannot have been reused yet.
    const int open_err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return io_errno(open_err);
  }
  // Our copies of the child's ends close here; the child holds its own.
  return std::make_unique<PosixPipedChild>(pid, Fd(pidfd), std::move(in->second),
                                           std::move(out->first));
}

}  // namespace kiv::platform
