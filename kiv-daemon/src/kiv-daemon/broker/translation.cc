/*
 * Runs a session's translation program and converts between its line protocol and the broker's
 * types. Outgoing values become JSON lines written to the child's stdin, one sender at a time.
 * Incoming lines are cut from stdout by a detached reader thread, parsed into key commands and
 * queued for a receiver; key_bytes turns a key name into terminal bytes. Shutdown closes stdin
 * before it waits, since end of input is the program's cue to exit. One mutex guards the stdin
 * handle and its writing flag, another the child.
 */
#include "kiv-daemon/broker/translation.h"

#include <array>
#include <span>
#include <thread>
#include <utility>

#include "base/diag.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strcat.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process.h"

// Each shape of a key command is a one-member record, so that it reads with the record rules:
// the member once, of its type, other members skipped, or the array of that one value.
template <>
struct kiv::rec::RecordDesc<kiv::daemon::KeyCmdKey> {
  static constexpr std::string_view name = "KeyCmdKey";
  static constexpr auto members = std::make_tuple(req("key", &kiv::daemon::KeyCmdKey::key));
};
template <>
struct kiv::rec::RecordDesc<kiv::daemon::KeyCmdText> {
  static constexpr std::string_view name = "KeyCmdText";
  static constexpr auto members = std::make_tuple(req("text", &kiv::daemon::KeyCmdText::text));
};
template <>
struct kiv::rec::RecordDesc<kiv::daemon::KeyCmdDelay> {
  static constexpr std::string_view name = "KeyCmdDelay";
  static constexpr auto members =
      std::make_tuple(req("delay_ms", &kiv::daemon::KeyCmdDelay::delay_ms));
};
template <>
struct kiv::rec::RecordDesc<kiv::daemon::KeyCmdCommit> {
  static constexpr std::string_view name = "KeyCmdCommit";
  static constexpr auto members =
      std::make_tuple(req("commit", &kiv::daemon::KeyCmdCommit::commit));
};

namespace kiv::daemon {

namespace {

// Leaves `out` empty when the shape does not fit and drops the decode error, so that parse_key_cmd
// can go on to the next shape.
template <class Shape>
bool try_shape(const json::Document& doc, std::optional<KeyCmd>& out) {
  if (out) return true;
  auto d = rec::Codec<Shape>::decode(doc.value, rec::Ctx{&doc});
  if (d) out.emplace(std::move(*d));
  return out.has_value();
}

// The byte length of the UTF-8 sequence that starts with `lead` (the text is known to be UTF-8).
size_t utf8_sequence_length(uint8_t lead) {
  // Continuation bytes (0x80 to 0xBF) would wrongly count as 2, hence the need for text already
  // checked. A lead of 0xE2 fails the first two tests and gives 3.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::vector<uint8_t> bytes_of(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names must be lower case, because key_bytes compares them with a lower-cased copy. The array
// size must equal the number of entries: a larger one would add empty names, which an empty key
// name would then match.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"enter", "\r"},       {"return", "\r"},      {"cr", "\r"},        {"newline", "\n"},
    {"lf", "\n"},          {"tab", "\t"},         {"esc", "\x1b"},     {"escape", "\x1b"},
    {"backspace", "\x7f"}, {"bs", "\x7f"},        {"space", " "},      {"up", "\x1b[A"},
    {"down", "\x1b[B"},    {"right", "\x1b[C"},   {"left", "\x1b[D"},  {"home", "\x1b[H"},
    {"end", "\x1b[F"},     {"pageup", "\x1b[5~"}, {"pgup", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
    {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"}, {"del", "\x1b[3~"},  {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
}};

class SteadyClock final : public TranslationClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

// One output line without its line feed: reported, skipped or sent. False ends the reader.
bool handle_output_line(std::string_view line, KeyCmdSender& commands) {
  if (!is_valid_utf8(line)) return false;
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return true;
  auto cmd = parse_key_cmd(trimmed);
  if (!cmd) {
    diag_line(
        str_cat("TRANSLATION_BIN_BAD_LINE: ", diag_text(cmd.error()), ": ", diag_text(trimmed)));
    return true;
  }
  // Any result other than Sent ends the reader; the command is not tried again.
  return commands.try_send(std::move(*cmd)) == TrySend::Sent;
}

}  // namespace

tl::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  std::optional<KeyCmd> cmd;
  // The order decides ambiguous input: {"text":"a","key":"b"} becomes a key command, and so does
  // ["a"], since key and text both hold a string. [5] falls through to delay_ms and [true] to
  // commit.
  if (try_shape<KeyCmdKey>(*doc, cmd) || try_shape<KeyCmdText>(*doc, cmd) ||
      try_shape<KeyCmdDelay>(*doc, cmd) || try_shape<KeyCmdCommit>(*doc, cmd)) {
    return std::move(*cmd);
  }
  return tl::unexpected(std::string("data did not match any variant of untagged enum KeyCmd"));
}

std::optional<uint8_t> control_chord_byte(std::string_view rest) {
  if (rest == "space") return uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;  // empty, or more than one character
  const char c = rest[0];
  // Keeping the low five bits maps both cases to the same control byte: 'c' (0x63) and 'C' (0x43)
  // both give 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1F);
  // From '@' to '_' these values follow the same low-five-bits rule, as in '[' (0x5B) giving 0x1B.
  // Only '?' departs from it, giving DEL (0x7F).
  switch (c) {
    case '?':
      return uint8_t{0x7F};
    case '@':
      return uint8_t{0x00};
    case '[':
      return uint8_t{0x1B};
    case '\\':
      return uint8_t{0x1C};
    case ']':
      return uint8_t{0x1D};
    case '^':
      return uint8_t{0x1E};
    case '_':
      return uint8_t{0x1F};
    default:
      return std::nullopt;
  }
}

// Tries the table, then a control chord, then a single character. Names and chords ignore case, so
// "Ctrl+C" gives 0x03, while a lone "A" stays 0x41. White space is trimmed first, so a literal " "
// gives none and the space key has to be named "space".
std::optional<std::vector<uint8_t>> key_bytes(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const NamedKey& k : kNamedKeys) {
    if (k.name == lower) return bytes_of(k.bytes);
  }
  std::string_view chord = lower;
  if (chord.starts_with("ctrl+") || chord.starts_with("c-")) {
    chord.remove_prefix(chord.starts_with("ctrl+") ? 5 : 2);
    auto b = control_chord_byte(chord);
    if (!b) return std::nullopt;
    return std::vector<uint8_t>{*b};
  }
  // One character, in the case it came in.
  if (!trimmed.empty() && is_valid_utf8(trimmed) &&
      utf8_sequence_length(static_cast<uint8_t>(trimmed[0])) == trimmed.size()) {
    return bytes_of(trimmed);
  }
  return std::nullopt;
}

ToBinary ToBinary::init(std::string endpoint_id, std::string node) {
  ToBinary b;
  b.type = Type::Init;
  b.endpoint_id = std::move(endpoint_id);
  b.node = std::move(node);
  return b;
}

ToBinary ToBinary::event(std::string envelope) {
  ToBinary b;
  b.type = Type::Event;
  b.envelope = std::move(envelope);
  return b;
}

ToBinary ToBinary::input() {
  return ToBinary{};
}

std::string encode_to_binary(const ToBinary& value) {
  json::Json obj = json::Json::object();
  switch (value.type) {
    case ToBinary::Type::Init:
      obj["type"] = "init";
      obj["endpoint_id"] = value.endpoint_id;
      obj["node"] = value.node;
      break;
    case ToBinary::Type::Event:
      obj["type"] = "event";
      obj["envelope"] = value.envelope;
      break;
    case ToBinary::Type::Input:
      obj["type"] = "input";
      break;
  }
  return json::dump(obj);
}

std::shared_ptr<TranslationClock> steady_translation_clock() {
  static const std::shared_ptr<TranslationClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

IoResult<std::shared_ptr<TranslationProcess>> TranslationProcess::spawn(
    const std::string& path, KeyCmdSender commands, std::shared_ptr<TranslationClock> clock) {
  auto child = platform::spawn_piped(path);
  if (!child) return tl::unexpected(std::move(child.error()));
  std::unique_ptr<ByteReader> out = (*child)->take_stdout();
  if (!out) fatal("stdout piped at spawn");
  std::unique_ptr<platform::ChildStdin> in = (*child)->take_stdin();
  if (!in) fatal("stdin piped at spawn");
  auto process =
      std::make_shared<TranslationProcess>(std::move(*child), std::move(in), std::move(clock));
  // The thread holds only the output reader and the command sender, not the process object, so it
  // does not keep the program from being shut down when the last reference goes.
  spawn_detached("translation-out", [out = std::shared_ptr<ByteReader>(std::move(out)),
                                     commands = std::move(commands)]() mutable {
    read_translation_output(*out, std::move(commands));
  });
  return process;
}

// Members are initialised in the order the class declares them, so pid_ is read from `child`
// before child_ takes it over. Declaring child_ ahead of pid_ would dereference a moved-from, null
// pointer.
TranslationProcess::TranslationProcess(std::unique_ptr<platform::PipedChild> child,
                                       std::unique_ptr<platform::ChildStdin> in,
                                       std::shared_ptr<TranslationClock> clock)
    : clock_(std::move(clock)),
      pid_(child->process_id()),
      child_(std::move(child)),
      stdin_(std::move(in)) {}

TranslationProcess::~TranslationProcess() {
  shutdown();
}

IoResult<void> TranslationProcess::send_within(const ToBinary& value, SendDeadline deadline) {
  std::string line = encode_to_binary(value);
  line.push_back('\n');
  platform::ChildStdin* in = nullptr;
  {
    MutexLock lock(stdin_mu_);
    bool timed_out = false;
    while (writing_ && !timed_out)
      timed_out = stdin_free_.wait_until(lock, deadline) == std::cv_status::timeout;
    // Tests the flag rather than the timeout: the earlier line may have finished just as the wait
    // expired, and this one can then still go ahead.
    if (writing_) return io_err(IoErrorKind::TimedOut, "another line is being written");
    if (!stdin_) return {};
    // Claims the input. Other senders and close_stdin wait while the flag is set, which keeps `in`
    // valid during the unlocked writes. Each path from here on has to clear the flag and notify,
    // or they would stay blocked.
    writing_ = true;
    in = stdin_.get();
  }
  // Written outside the lock, so a bounded sender waiting for this line can give up.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  IoResult<void> result;
  while (!rest.empty()) {
    auto n = in->write_until(rest, deadline);
    if (!n) {
      result = tl::unexpected(std::move(n.error()));
      break;
    }
    rest = rest.subspan(*n);
  }
  std::unique_ptr<platform::ChildStdin> cut;  // closed outside the lock
  {
    MutexLock lock(stdin_mu_);
    // Closes the input only when part of the line went out. If a 40-byte line fails with 30 bytes
    // left, the input is cut; with all 40 left, nothing was sent and the next line can still use
    // it.
    if (!rest.empty() && rest.size() != line.size()) cut = std::move(stdin_);
    writing_ = false;
  }
  // Wakes all waiters because senders and close_stdin share this condition variable.
  stdin_free_.notify_all();
  return result;
}

void TranslationProcess::close_stdin() {
  std::unique_ptr<platform::ChildStdin> closing;
  {
    MutexLock lock(stdin_mu_);
    // Waits without a deadline for the line in progress, since its sender is using the handle
    // outside the lock. The handle is then destroyed after the lock is released; if it was already
    // null, nothing happens.
    while (writing_)
      stdin_free_.wait(lock);
    closing = std::move(stdin_);
  }
}

void TranslationProcess::shutdown() {
  close_stdin();
  // Held through the whole wait, so a concurrent caller blocks until the first is done and then
  // finds child_ null. The grace period starts after close_stdin, so time spent there is not taken
  // from it.
  MutexLock lock(child_mu_);
  if (!child_) return;
  const TranslationClock::TimePoint deadline = clock_->now() + kShutdownGrace;
  for (;;) {
    auto exited = child_->try_wait();
    if (exited && *exited) {
      child_.reset();
      return;
    }
    // An error from try_wait goes straight to the kill, as an expired grace period does. The exit
    // test above comes first, so a program that has already gone is not killed.
    if (!exited || clock_->now() >= deadline) break;
    clock_->sleep_for(kShutdownPoll);
  }
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
}

void read_translation_output(ByteReader& out, KeyCmdSender commands) {
  std::string buf;
  size_t start = 0;      // where the current line begins in buf
  size_t scan_from = 0;  // where the search for its line feed goes on
  std::array<uint8_t, 65536> chunk;
  for (;;) {
    const size_t nl = buf.find('\n', scan_from);
    if (nl != std::string::npos) {
      std::string_view line(buf.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!handle_output_line(line, commands)) return;
      start = nl + 1;
      scan_from = start;
      continue;
    }
    // Drops the lines already handled and remembers how far the search got. With "ab\ncd"
    // buffered, "ab" is handled, start becomes 3, and this leaves "cd" with scan_from at 2, so the
    // next search covers only new bytes.
    buf.erase(0, start);
    start = 0;
    scan_from = buf.size();
    // Checked before each read, so the buffer can exceed the limit by at most one chunk of 65536
    // bytes.
    if (buf.size() > kMaxTranslationLine) return;
    auto n = out.read(chunk);
    if (!n) return;
    if (*n == 0) {
      // The last line may lack its line feed.
      if (!buf.empty()) (void)handle_output_line(buf, commands);
      return;
    }
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

}  // namespace kiv::daemon
