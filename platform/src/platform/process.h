// Child processes that talk to the caller through pipes: standard input and standard output are
// pipes to the caller, standard error is the caller's own.
//
// On POSIX:
// - A program without a '/' is searched in the caller's PATH as execvp does; one with a '/' is
//   started as it is. The child gets its name and the given arguments, the caller's working
//   directory and environment, default signal dispositions and an empty signal mask.
// - Every descriptor of the caller above stderr is closed in the child, whatever its flags.
// - A program that cannot be started is reported by spawn_piped itself; no child is left.
// - A write to the input pipe after the child closed its end fails with a broken-pipe error; it
//   never raises SIGPIPE in the caller. A write can be bounded in time, so a child that stops
//   reading cannot hold the writer up for longer than the caller allows.
// - The child is reaped by try_wait or wait; dropping the handle before that leaves it running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/stream.h"

namespace kiv::platform {

// The write end of a child's standard input.
class ChildStdin : public ByteWriter {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Writes some of `buf` as soon as the pipe takes any, waiting until `deadline` at the latest;
  // a TimedOut error when the pipe took nothing by then. A deadline already passed still tries
  // once without waiting.
  virtual IoResult<size_t> write_until(std::span<const uint8_t> buf, Deadline deadline) = 0;

  // Waits as long as it takes.
  IoResult<size_t> write(std::span<const uint8_t> buf) override {
    return write_until(buf, Deadline::max());
  }
};

class PipedChild {
 public:
  virtual ~PipedChild() = default;

  virtual uint32_t process_id() const = 0;
  // The write end of the child's standard input; null once taken.
  virtual std::unique_ptr<ChildStdin> take_stdin() = 0;
  // The read end of the child's standard output; null once taken. A read returns 0 at its end.
  virtual std::unique_ptr<ByteReader> take_stdout() = 0;

  // Asks without blocking whether the child has ended; true once it has (it is then reaped).
  virtual IoResult<bool> try_wait() = 0;
  // Blocks until the child has ended and is reaped; at once when it already was.
  virtual IoResult<void> wait() = 0;
  // Ends the child at once (SIGKILL); never reaches another process, even after the reap.
  virtual IoResult<void> kill() = 0;
};

// Starts `program` with `args` and piped standard input and output.
IoResult<std::unique_ptr<PipedChild>> spawn_piped(const std::string& program,
                                                  const std::vector<std::string>& args = {});

}  // namespace kiv::platform
