// The pseudo-terminal package: open a terminal pair at a size, start a command on its slave side,
// and work the master side (output reader, input writer, resize) and the child (wait, kill).
//
// The interfaces below are what callers use; `native_pty_system()` gives this platform's
// implementation (on POSIX a Unix98 pty and a forked child, see pty_posix.cc). Callers may wrap
// the interfaces, e.g. to inject failures in tests.
//
// On POSIX:
// - Every descriptor is close-on-exec, and a child closes every descriptor above stderr before
//   it runs its program, so nothing of the caller (sockets, other terminals) leaks into it.
// - The child starts in a new session with the terminal as its controlling terminal and as its
//   stdin, stdout and stderr, with default signal dispositions and an empty signal mask.
// - A program without a '/' is searched in the caller's PATH as execvp does; one with a '/' is
//   started as it is.
// - A child that cannot be started (program missing or not executable, working directory
//   missing) is reported by spawn_command itself with the system's reason; no child is left.
// - Reading the master after the child and every other holder of the slave side are gone fails
//   with EIO on Linux: the reader reports that as the end of the output (a read of 0 bytes).
// - The master's reader and writer wait in poll, together with the master's hang-up descriptor,
//   so that MasterPty::hang_up wakes them wherever they wait. (Closing a descriptor would not.)
// - A write that finds the terminal full while no process holds the slave side fails at once
//   (BrokenPipe): nobody can read that input, and poll reports such a terminal hung up without
//   ever reporting it writable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/stream.h"

namespace kiv::platform {

// Results of the package's own operations carry its error message as plain text.
template <class T>
using PtyResult = tl::expected<T, std::string>;

struct PtySize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

// How a child ended. A child ended by a signal has no exit code of its own: it is reported as
// 128 + the signal number, as shells do (SIGKILL gives 137, SIGTERM 143), and `signal` names it.
struct ExitStatus {
  uint32_t code = 0;
  std::optional<int> signal;
};

// What to run: program, arguments, working directory and environment pairs. The child's
// environment is the caller's with the pairs set over it, in order (a later pair with the same
// key wins); nothing is removed.
class CommandBuilder {
 public:
  explicit CommandBuilder(std::string program) : program_(std::move(program)) {}

  void arg(std::string a) { args_.push_back(std::move(a)); }
  void cwd(std::string dir) { cwd_ = std::move(dir); }
  void env(std::string key, std::string value) {
    env_.emplace_back(std::move(key), std::move(value));
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::string>& cwd() const { return cwd_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// Terminates a child; usable while another thread is blocked waiting on the same child, and
// safe after the child was reaped (it can never hit a new process that reuses the id).
class ChildKiller {
 public:
  virtual ~ChildKiller() = default;
  // Asks the system to end the child at once (SIGKILL on POSIX).
  virtual IoResult<void> kill() = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual std::optional<uint32_t> process_id() const = 0;
  // Blocks until the child ends and returns how it ended. After it returned once, later calls
  // return the same status at once. Dropping a Child neither kills nor waits for it.
  virtual IoResult<ExitStatus> wait() = 0;
  virtual std::unique_ptr<ChildKiller> clone_killer() = 0;
};

class MasterPty {
 public:
  virtual ~MasterPty() = default;
  // A blocking stream of the terminal's output; a read returns 0 at its end.
  virtual PtyResult<std::unique_ptr<ByteReader>> try_clone_reader() const = 0;
  // The terminal's input stream; it can be taken once.
  virtual PtyResult<std::unique_ptr<ByteWriter>> take_writer() = 0;
  // Sets the terminal size; the child's foreground process group is told (SIGWINCH).
  virtual PtyResult<void> resize(PtySize size) = 0;
  // Ends this side's use of the terminal, for when its child has ended while other processes may
  // still hold the slave side open. Wakes every reader and writer of this master that waits.
  // From then on a read takes what the terminal still holds without waiting and reports the end
  // of the output at the first read that finds nothing, once nobody holds the slave side, or once
  // that reader has read `drain_bytes` since the hang-up; every write fails. The bound counts
  // bytes, not time, so a reader that runs late still takes everything the terminal held, while
  // a leftover process that keeps writing cannot keep it reading for ever. Nothing is closed
  // here: each descriptor closes when its owner lets it go, and once the last one has, the
  // processes still on the slave side see the terminal hung up.
  // Safe from any thread, at any time; a second call changes nothing.
  virtual void hang_up(size_t drain_bytes) = 0;
};

class SlavePty {
 public:
  virtual ~SlavePty() = default;
  // Starts `cmd` with this terminal as its controlling terminal and standard streams.
  virtual PtyResult<std::unique_ptr<Child>> spawn_command(CommandBuilder cmd) = 0;
};

struct PtyPair {
  std::unique_ptr<MasterPty> master;
  std::unique_ptr<SlavePty> slave;
};

class PtySystem {
 public:
  virtual ~PtySystem() = default;
  virtual PtyResult<PtyPair> openpty(PtySize size) = 0;
};

// This platform's implementation; lives as long as the process.
PtySystem& native_pty_system();

}  // namespace kiv::platform
