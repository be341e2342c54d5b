// A session's translation program: a child process beside the session that the broker tells about
// the session and each endpoint input in JSON lines on its standard input, and that answers with
// key commands (KeyCmd), one JSON value per line on its standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/bounded_queue.h"
#include "base/io_error.h"
#include "base/mutex.h"
#include "base/stream.h"

namespace kiv::platform {
class PipedChild;
class ChildStdin;
}  // namespace kiv::platform

namespace kiv::daemon {

// The four shapes of a key command.
struct KeyCmdKey {
  std::string key;  // a key name, typed as key_bytes gives it
  bool operator==(const KeyCmdKey&) const = default;
};
struct KeyCmdText {
  std::string text;  // typed as its UTF-8 bytes
  bool operator==(const KeyCmdText&) const = default;
};
struct KeyCmdDelay {
  uint64_t delay_ms = 0;  // wait this long
  bool operator==(const KeyCmdDelay&) const = default;
};
struct KeyCmdCommit {
  bool commit = false;  // the injection is complete; the value is not looked at
  bool operator==(const KeyCmdCommit&) const = default;
};
using KeyCmd = std::variant<KeyCmdKey, KeyCmdText, KeyCmdDelay, KeyCmdCommit>;

// Reads one trimmed output line. The line must be one JSON value; the shapes are tried in the
// order key, text, delay_ms, commit, and the first that fits wins: an object with that member
// once and of that JSON type (other members ignored), or an array of that one value. Errors: the
// JSON reader's text, or "data did not match any variant of untagged enum KeyCmd".
tl::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line);

// The bytes a terminal expects for a named key ("enter", "ctrl+c", "pgdn", a single character),
// or none for a name that gives none.
std::optional<std::vector<uint8_t>> key_bytes(std::string_view name);
// The control byte of a chord ("c" in "ctrl+c", "space", "?", "@", "[" ...), or none.
std::optional<uint8_t> control_chord_byte(std::string_view rest);

// One line to the program: a compact JSON object with `type` first.
struct ToBinary {
  enum class Type { Init, Event, Input };
  Type type = Type::Input;
  std::string endpoint_id;  // init: the session's endpoint name
  std::string node;         // init: the machine label, or empty
  std::string envelope;     // event: the endpoint input as text

  static ToBinary init(std::string endpoint_id, std::string node);
  static ToBinary event(std::string envelope);
  static ToBinary input();
};
// The line's JSON text, without the line feed.
std::string encode_to_binary(const ToBinary& value);

// Time as the translation code reads it: the shut-down grace period and the inject worker's
// commit deadline and delays. Tests pass their own to check those rules without waiting.
class TranslationClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~TranslationClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(Duration d) = 0;
};
// The steady clock, sleeping for real.
std::shared_ptr<TranslationClock> steady_translation_clock();

using KeyCmdSender = BoundedSender<KeyCmd>;
using KeyCmdReceiver = BoundedReceiver<KeyCmd>;

// How long a program has to exit after losing its input before it is killed, and how often it
// is asked meanwhile.
inline constexpr std::chrono::milliseconds kShutdownGrace{500};
inline constexpr std::chrono::milliseconds kShutdownPoll{20};

// A line longer than this (without its line feed yet) ends the reading of the program's output,
// as a read error would, so a program cannot make the broker hold unbounded memory.
inline constexpr size_t kMaxTranslationLine = size_t{16} << 20;

// The running program, shared by the session's bridge and its inject worker. Releasing the last
// reference shuts the program down.
class TranslationProcess {
 public:
  // Starts the program (a bare name is searched in PATH) with no arguments, the broker's working
  // directory and environment, piped standard input and output and the broker's standard error,
  // and starts the reader thread that turns its output lines into commands on `commands`.
  static IoResult<std::shared_ptr<TranslationProcess>> spawn(
      const std::string& path, KeyCmdSender commands,
      std::shared_ptr<TranslationClock> clock = steady_translation_clock());

  using SendDeadline = std::chrono::steady_clock::time_point;

  // Writes one line whole. Once the input is closed, writes nothing and succeeds.
  IoResult<void> send(const ToBinary& value) { return send_within(value, SendDeadline::max()); }
  // The same, bounded: the line must be written by `deadline` (steady time; waiting for a line
  // in progress and for room in the pipe both count), else a TimedOut error. A deadline already
  // passed still writes when that needs no wait. A line cut short closes the input, so that no
  // later line is glued to it.
  IoResult<void> send_within(const ToBinary& value, SendDeadline deadline);
  // Closes the program's input, which it sees as the end of its input.
  void close_stdin();
  // Closes the input, gives the program 500 ms to exit (asked every 20 ms), then kills it; the
  // program is reaped either way. Does nothing the second time.
  void shutdown();

  uint32_t pid() const { return pid_; }

  TranslationProcess(std::unique_ptr<platform::PipedChild> child,
                     std::unique_ptr<platform::ChildStdin> in,
                     std::shared_ptr<TranslationClock> clock);
  ~TranslationProcess();
  TranslationProcess(const TranslationProcess&) = delete;
  TranslationProcess& operator=(const TranslationProcess&) = delete;

 private:
  std::shared_ptr<TranslationClock> clock_;
  uint32_t pid_;
  Mutex child_mu_;
  std::unique_ptr<platform::PipedChild> child_ KIV_GUARDED_BY(child_mu_);  // null once shut down
  // One line at a time: `writing` is held by the sender of the line in progress, so that a
  // bounded sender can give up waiting for it.
  Mutex stdin_mu_;
  CondVar stdin_free_;
  bool writing_ KIV_GUARDED_BY(stdin_mu_) = false;
  // Null once closed; its pointee is used by the writing sender outside the lock.
  std::unique_ptr<platform::ChildStdin> stdin_ KIV_GUARDED_BY(stdin_mu_);
};

// The reader thread's body: each output line (CR LF or LF ended), trimmed, skipped when empty,
// parsed as a KeyCmd and sent on `commands`; a bad line is reported on stderr as
// "TRANSLATION_BIN_BAD_LINE: <error>: <line>" and skipped. Ends at the end of the output, a read
// error, a line that is not UTF-8 or is too long, or when the receiver is gone.
void read_translation_output(ByteReader& out, KeyCmdSender commands);

}  // namespace kiv::daemon
