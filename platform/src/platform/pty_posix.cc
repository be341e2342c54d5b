#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/detail/fd_posix.h"

// glibc's header lacks the C++ linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kiv::platform {

namespace {

std::string os_text(int err, std::string_view context) {
  return IoError::from_errno(err, context).message;
}

// A close-on-exec duplicate of `fd`.
PtyResult<Fd> dup_cloexec(int fd, std::string_view what) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return tl::unexpected(os_text(errno, what));
  return Fd(d);
}

// The hang-up of one master, shared by the master and every reader and writer taken from it.
// The master's open file description is non-blocking, so a reader or writer waits in poll, on
// its descriptor and on `wake` together: hang_up makes `wake` readable for good.
class HangUp {
 public:
  static PtyResult<std::shared_ptr<HangUp>> make() {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return tl::unexpected(os_text(errno, "eventfd"));
    return std::make_shared<HangUp>(std::move(wake));
  }
  explicit HangUp(Fd wake) : wake_(std::move(wake)) {}

  void hang_up(size_t drain_bytes) {
    if (hung_.load(std::memory_order_acquire)) return;
    drain_bytes_.store(drain_bytes, std::memory_order_relaxed);
    hung_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);  // cannot fail short of a full count
    (void)ignored;
  }

  bool hung() const { return hung_.load(std::memory_order_acquire); }
  // After hang_up: how much each reader may still read.
  size_t drain_bytes() const { return drain_bytes_.load(std::memory_order_relaxed); }

  // Waits until `fd` is ready for `events` or the hang-up comes (or a signal interrupts the
  // wait). Returns what poll reported for `fd` (0 when only the hang-up or a signal woke it), or
  // -1 with errno set when poll fails.
  int wait(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR ? 0 : -1;
    return fds[0].revents;
  }

 private:
  Fd wake_;
  std::atomic<bool> hung_{false};
  std::atomic<size_t> drain_bytes_{0};
};

class PosixPtyReader final : public ByteReader {
 public:
  PosixPtyReader(Fd fd, std::shared_ptr<HangUp> hup) : fd_(std::move(fd)), hup_(std::move(hup)) {}

  IoResult<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      const bool hung = hup_->hung();
      // A read that filled the buffer suggests more is waiting: read again at once. Otherwise
      // wait first, which spares a read that would find nothing.
      if (!hung && !more_) {
        if (hup_->wait(fd_.get(), POLLIN) < 0) return io_errno(errno);
        more_ = true;
        continue;
      }
      size_t want = buf.size();
      if (hung) {
        const size_t bound = hup_->drain_bytes();
        if (drained_ >= bound) return size_t{0};
        want = std::min(want, bound - drained_);
      }
      ssize_t n = ::read(fd_.get(), buf.data(), want);
      if (n >= 0) {
        more_ = static_cast<size_t>(n) == want;
        if (hung) drained_ += static_cast<size_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      // Linux fails master reads with EIO once no one holds the slave side and everything was
      // read: the output ended.
      if (errno == EIO) return size_t{0};
      if (errno != EAGAIN) return io_errno(errno);
      // Hung up: the first read that finds nothing ends the output.
      if (hung) return size_t{0};
      more_ = false;
    }
  }

 private:
  Fd fd_;
  std::shared_ptr<HangUp> hup_;
  bool more_ = false;
  size_t drained_ = 0;  // bytes read since the hang-up
};

class PosixPtyWriter final : public ByteWriter {
 public:
  PosixPtyWriter(Fd fd, std::shared_ptr<HangUp> hup) : fd_(std::move(fd)), hup_(std::move(hup)) {}

  // Writes as much as the terminal takes, waiting until it takes something; fails once the
  // terminal was hung up, also while waiting, and when it is full while nobody holds its slave
  // side (poll then reports it hung up at once, never writable, so waiting would spin).
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    for (;;) {
      if (hup_->hung()) return io_err(IoErrorKind::BrokenPipe, "the terminal was hung up");
      ssize_t n = ::write(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return io_errno(errno);
      const int ready = hup_->wait(fd_.get(), POLLOUT);
      if (ready < 0) return io_errno(errno);
      if ((ready & POLLOUT) == 0 && (ready & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return io_err(IoErrorKind::BrokenPipe, "no process holds the terminal");
    }
  }

 private:
  Fd fd_;
  std::shared_ptr<HangUp> hup_;
};

// The process descriptor is shared by the child handle and its killers, so a kill can never
// reach another process that reused the id after the child was reaped.
class PosixKiller final : public ChildKiller {
 public:
  explicit PosixKiller(std::shared_ptr<Fd> pidfd) : pidfd_(std::move(pidfd)) {}

  IoResult<void> kill() override {
    if (::pidfd_send_signal(pidfd_->get(), SIGKILL, nullptr, 0) != 0) return io_errno(errno);
    return {};
  }

 private:
  std::shared_ptr<Fd> pidfd_;
};

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::make_shared<Fd>(std::move(pidfd))) {}

  std::optional<uint32_t> process_id() const override { return static_cast<uint32_t>(pid_); }

  IoResult<ExitStatus> wait() override {
    if (status_) return *status_;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_->get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return io_errno(errno);
    }
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = static_cast<uint32_t>(info.si_status);
    } else {  // CLD_KILLED or CLD_DUMPED: si_status is the signal
      st.signal = info.si_status;
      st.code = 128 + static_cast<uint32_t>(info.si_status);
    }
    status_ = st;
    return st;
  }

  std::unique_ptr<ChildKiller> clone_killer() override {
    return std::make_unique<PosixKiller>(pidfd_);
  }

 private:
  pid_t pid_;
  std::shared_ptr<Fd> pidfd_;
  std::optional<ExitStatus> status_;
};

class PosixMaster final : public MasterPty {
 public:
  PosixMaster(Fd fd, std::shared_ptr<HangUp> hup) : fd_(std::move(fd)), hup_(std::move(hup)) {}

  PtyResult<std::unique_ptr<ByteReader>> try_clone_reader() const override {
    auto d = dup_cloexec(fd_.get(), "clone pty reader");
    if (!d) return tl::unexpected(d.error());
    return std::make_unique<PosixPtyReader>(std::move(*d), hup_);
  }

  PtyResult<std::unique_ptr<ByteWriter>> take_writer() override {
    if (writer_taken_) return tl::unexpected(std::string("the pty writer was already taken"));
    auto d = dup_cloexec(fd_.get(), "take pty writer");
    if (!d) return tl::unexpected(d.error());
    writer_taken_ = true;
    return std::make_unique<PosixPtyWriter>(std::move(*d), hup_);
  }

  PtyResult<void> resize(PtySize size) override {
    winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0)
      return tl::unexpected(os_text(errno, "resize pty"));
    return {};
  }

  void hang_up(size_t drain_bytes) override { hup_->hang_up(drain_bytes); }

 private:
  Fd fd_;
  std::shared_ptr<HangUp> hup_;
  bool writer_taken_ = false;
};

// What the child reports through the close-on-exec pipe when it cannot start the program.
enum class Stage : int32_t { Setsid, ControllingTty, StdStreams, Cwd, Exec };
struct Report {
  Stage stage;
  int32_t err;
};

// Everything the child needs, prepared before fork: after fork the child may only make
// async-signal-safe calls (no allocation), since other threads may have held locks.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: keep the caller's
  int slave;
  int report;
};

[[noreturn]] void child_fail(int report, Stage stage) {
  Report r{stage, errno};
  ssize_t ignored = ::write(report, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `lo` up, except `keep`.
void close_from(int lo, int keep) {
  if (keep > lo) {
    if (::close_range(static_cast<unsigned>(lo), static_cast<unsigned>(keep - 1), 0) != 0) {
      for (int fd = lo; fd < keep; ++fd)
        ::close(fd);
    }
  }
  int from = keep >= lo ? keep + 1 : lo;
  if (::close_range(static_cast<unsigned>(from), ~0U, 0) != 0) {
    rlimit rl{};
    int hi = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1u << 20
                 ? static_cast<int>(rl.rlim_cur)
                 : 1 << 16;
    for (int fd = from; fd < hi; ++fd)
      ::close(fd);
  }
}

[[noreturn]] void run_child(const ChildPlan& p) {
  int report = p.report;
  // Start clean: no handler or ignored signal and no blocked signal of the caller carries over.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    ::sigaction(s, &dfl, nullptr);  // fails harmlessly for some
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) child_fail(report, Stage::Setsid);
  if (::ioctl(p.slave, TIOCSCTTY, 0) != 0) child_fail(report, Stage::ControllingTty);
  // Keep both descriptors clear of 0..2 so the dup2 calls below cannot overwrite them.
  if (report < 3) {
    int r = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (r < 0) ::_exit(127);
    report = r;
  }
  int slave = p.slave;
  if (slave < 3) {
    slave = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
    if (slave < 0) child_fail(report, Stage::StdStreams);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) child_fail(report, Stage::StdStreams);
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_fail(report, Stage::Cwd);
  // The report pipe stays open (it closes on exec); nothing else of the caller survives.
  close_from(3, report);
  ::execvpe(p.program, p.argv, p.envp);
  child_fail(report, Stage::Exec);
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string report_text(const Report& r, const CommandBuilder& cmd) {
  switch (r.stage) {
    case Stage::Setsid:
      return os_text(r.err, "cannot start a new session");
    case Stage::ControllingTty:
      return os_text(r.err, "cannot set the controlling terminal");
    case Stage::StdStreams:
      return os_text(r.err, "cannot attach the standard streams");
    case Stage::Cwd:
      return os_text(r.err, "cannot change to directory " + quoted(*cmd.cwd()));
    case Stage::Exec:
      break;
  }
  return os_text(r.err, "cannot run " + quoted(cmd.program()));
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Checks what cannot be passed to the system intact.
std::optional<std::string> command_fault(const CommandBuilder& cmd) {
  if (cmd.program().empty()) return "empty program name";
  if (has_nul(cmd.program())) return "program name holds a NUL character";
  for (const auto& a : cmd.args()) {
    if (has_nul(a)) return "argument holds a NUL character";
  }
  if (cmd.cwd() && has_nul(*cmd.cwd())) return "working directory holds a NUL character";
  for (const auto& [k, v] : cmd.env()) {
    if (k.empty()) return "empty environment variable name";
    if (has_nul(k) || k.find('=') != std::string::npos)
      return "invalid environment variable name " + quoted(k) + ": holds '=' or NUL";
    if (has_nul(v)) return "environment variable " + quoted(k) + " holds a NUL character";
  }
  return std::nullopt;
}

// The caller's environment with the command's pairs set over it.
std::vector<std::string> child_environment(const CommandBuilder& cmd) {
  std::unordered_map<std::string_view, size_t> pair_of;  // key -> index of its last pair
  for (size_t i = 0; i < cmd.env().size(); ++i)
    pair_of[cmd.env()[i].first] = i;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (pair_of.count(entry.substr(0, entry.find('='))) == 0) out.emplace_back(entry);
  }
  for (size_t i = 0; i < cmd.env().size(); ++i) {
    const auto& [k, v] = cmd.env()[i];
    if (pair_of[k] == i) out.push_back(k + "=" + v);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts)
    out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class PosixSlave final : public SlavePty {
 public:
  explicit PosixSlave(Fd fd) : fd_(std::move(fd)) {}

  PtyResult<std::unique_ptr<Child>> spawn_command(CommandBuilder cmd) override {
    if (auto fault = command_fault(cmd)) return tl::unexpected(*fault);

    std::vector<std::string> argv_texts{cmd.program()};
    argv_texts.insert(argv_texts.end(), cmd.args().begin(), cmd.args().end());
    std::vector<std::string> env_texts = child_environment(cmd);
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(env_texts);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tl::unexpected(os_text(errno, "pipe"));
    Fd report_r(pipe_fds[0]);
    Fd report_w(pipe_fds[1]);
    ChildPlan plan{cmd.program().c_str(),
                   argv.data(),
                   envp.data(),
                   cmd.cwd() ? cmd.cwd()->c_str() : nullptr,
                   fd_.get(),
                   report_w.get()};

    // Signals stay blocked across fork so that no handler of ours runs in the child before it
    // resets them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    int fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return tl::unexpected(os_text(fork_err, "fork"));
    report_w.reset();

    // The pipe closes when the program starts (close-on-exec) or the child exits.
    Report r{};
    ssize_t n;
    while ((n = ::read(report_r.get(), &r, sizeof r)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof r)) {
      reap(pid);
      return tl::unexpected(report_text(r, cmd));
    }

    int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
      // The child is ours and not reaped, so its id cannot have been reused yet.
      std::string text = os_text(errno, "pidfd_open");
      ::kill(pid, SIGKILL);
      reap(pid);
      return tl::unexpected(text);
    }
    return std::make_unique<PosixChild>(pid, Fd(pidfd));
  }

 private:
  Fd fd_;
};

class PosixPtySystem final : public PtySystem {
 public:
  PtyResult<PtyPair> openpty(PtySize size) override {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) return tl::unexpected(os_text(errno, "posix_openpt"));
    if (::grantpt(master.get()) != 0) return tl::unexpected(os_text(errno, "grantpt"));
    if (::unlockpt(master.get()) != 0) return tl::unexpected(os_text(errno, "unlockpt"));
    // TIOCGPTPEER opens the slave without a path lookup; older kernels need the path.
    Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) {
      char name[128];
      if (::ptsname_r(master.get(), name, sizeof name) != 0)
        return tl::unexpected(os_text(errno, "ptsname"));
      slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (slave.get() < 0) return tl::unexpected(os_text(errno, "open pty slave"));
    }
    winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0)
      return tl::unexpected(os_text(errno, "set pty size"));
    // Non-blocking for every descriptor taken from it (they share the flag): readers and writers
    // wait in poll, where a hang-up can wake them.
    const int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return tl::unexpected(os_text(errno, "make the pty non-blocking"));
    auto hup = HangUp::make();
    if (!hup) return tl::unexpected(std::move(hup.error()));
    return PtyPair{std::make_unique<PosixMaster>(std::move(master), std::move(*hup)),
                   std::make_unique<PosixSlave>(std::move(slave))};
  }
};

}  // namespace

PtySystem& native_pty_system() {
  static PosixPtySystem system;
  return system;
}

}  // namespace kiv::platform
