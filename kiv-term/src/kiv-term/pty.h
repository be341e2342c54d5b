// A terminal session: one child program running under a pseudo-terminal.
//
// The broker creates one PtySession per spawn request and shares it among its threads: the
// connection handlers (resize, kill), the session's input writer (write), its exit watcher (wait)
// and the output reader (reader.h), which takes the output stream once and shares the input
// writer for its cursor-position answers.
//
// Every operation may be called from any thread and runs on the calling thread. Each handle has
// its own lock, so the operations do not hold each other up (a kill never waits behind a blocked
// wait), and no operation holds two of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/io_error.h"
#include "base/stream.h"
#include "platform/pty.h"

namespace kiv::term {

// A terminal size in character cells (and pixels, 0 unless given). Passed on unvalidated.
struct TermSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;

  // The size `rows` x `cols` with both pixel fields 0 (`new` is a C++ keyword).
  static TermSize new_(uint16_t rows, uint16_t cols) { return TermSize{rows, cols, 0, 0}; }

  bool operator==(const TermSize&) const = default;
};

enum class TermErrorKind {
  Open,         // opening the pty failed; `message` is the pty layer's text
  Spawn,        // starting the child failed; `message` is the pty layer's text
  Io,           // a write, flush, wait, stream or resize failed; `io` says how
  WriterTaken,  // no operation returns it
  ReaderTaken,  // take_reader after the output stream was taken
};

// The error of every fallible terminal-session operation. to_string() gives its display text.
struct TermError {
  TermErrorKind kind = TermErrorKind::Io;
  std::string message;  // Open, Spawn
  IoError io;           // Io

  // An I/O error converts into Io.
  TermError(IoError e) : kind(TermErrorKind::Io), io(std::move(e)) {}  // NOLINT: implicit

  static TermError open(std::string message) { return {TermErrorKind::Open, std::move(message)}; }
  static TermError spawn(std::string message) { return {TermErrorKind::Spawn, std::move(message)}; }
  static TermError writer_taken() { return {TermErrorKind::WriterTaken, {}}; }
  static TermError reader_taken() { return {TermErrorKind::ReaderTaken, {}}; }

  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}",
  // "surface i/o failed: {}", "the surface writer was already taken",
  // "the surface reader was already taken".
  std::string to_string() const;

 private:
  TermError(TermErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
};

template <class T>
using TermResult = tl::expected<T, TermError>;

// How the child ended: `code` is its exit code, or 128 + the signal number when a signal ended
// it (SIGKILL from kill() gives 137); `signal` names that signal.
using ExitStatus = platform::ExitStatus;

// A reference-counted cell holding one atomic 64-bit counter; every reference sees one value.
using SharedCounter = std::shared_ptr<std::atomic<uint64_t>>;
SharedCounter new_shared_counter(uint64_t initial);
SharedCounter clone_shared_counter(const SharedCounter& counter);
std::atomic<uint64_t>& shared_counter_ref(const SharedCounter& counter);

// The pty's input stream behind its lock. Shared by the session's writes and the output
// reader's cursor-position answers, so an answer never lands inside one write.
struct LockedWriter {
  std::mutex mutex;
  std::unique_ptr<ByteWriter> stream;
};

// How much of a hung-up terminal's output is still read: far more than a terminal holds (12 KiB
// on Linux), so everything the child left there is read whole however late the reader runs, while
// a leftover process that keeps writing cannot keep the reader going for ever.
inline constexpr size_t kHangUpDrainBytes = size_t{1} << 20;

class PtySession {
 public:
  // Resolves `program` (winprog.h), puts the wrapper arguments of a script before `args`, and
  // starts it at `size` in `cwd` (the caller's directory when absent) with `env` set over the
  // caller's environment, in the order given. Errors: Open, Spawn (also for a program that
  // cannot be started, a missing cwd, or an env key that is empty or holds '=' or NUL), Io.
  static TermResult<std::shared_ptr<PtySession>> spawn(
      std::string_view program, const std::vector<std::string>& args, TermSize size,
      const std::optional<std::string>& cwd,
      const std::vector<std::pair<std::string, std::string>>& env);

  // Starts `cmd` as it is on a new pty of `system` at `size`. When a step after the child
  // started fails, the child is killed and reaped before the error returns, so none runs on
  // unseen.
  static TermResult<std::shared_ptr<PtySession>> spawn_command(
      platform::CommandBuilder cmd, TermSize size,
      platform::PtySystem& system = platform::native_pty_system());

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Releases the handles in field order; neither kills nor waits for the child.
  ~PtySession();

  // The child's process id, captured at spawn. No lock.
  std::optional<uint32_t> pid() const { return pid_; }

  // Writes all of `bytes` to the child's input, then flushes. Lock: writer.
  TermResult<void> write(std::span<const uint8_t> bytes);
  // Lock: master.
  TermResult<void> resize(TermSize size);
  // Asks the system to end the child; always succeeds (also when it already ended). The end is
  // seen through wait(). Lock: killer.
  void kill();
  // Blocks until the child ends and returns how it ended; later calls return the same status.
  // Lock: child, for the whole wait.
  TermResult<ExitStatus> wait();
  // Ends the session's use of the terminal once its child has ended, however many processes the
  // child left holding the terminal: wakes a write that waits for the terminal to take input
  // (it fails, as does every later one) and lets the output stream read what the terminal holds
  // without waiting (kHangUpDrainBytes at most) before it reports the end of the output. The
  // terminal closes once every handle of it was let go; then the processes left on it see it hung
  // up. Lock: master.
  void hang_up();
  // Whether hang_up was called. No lock.
  bool hung_up() const { return hung_up_.load(std::memory_order_acquire); }
  // Takes the output stream (a blocking stream whose read returns 0 at the end of the output).
  // A second call fails with ReaderTaken and changes nothing. Lock: reader.
  TermResult<std::unique_ptr<ByteReader>> take_reader();

  // Another reference to the shared input writer (for the output reader).
  std::shared_ptr<LockedWriter> writer() const { return writer_; }

 private:
  PtySession() = default;

  // Field order is release order (see the destructor).
  std::mutex master_mutex_;
  std::unique_ptr<platform::MasterPty> master_;
  std::shared_ptr<LockedWriter> writer_;
  std::mutex child_mutex_;
  std::unique_ptr<platform::Child> child_;
  std::mutex killer_mutex_;
  std::unique_ptr<platform::ChildKiller> killer_;
  std::mutex reader_mutex_;
  std::unique_ptr<ByteReader> reader_;
  std::optional<uint32_t> pid_;
  std::atomic<bool> hung_up_{false};
};

}  // namespace kiv::term
