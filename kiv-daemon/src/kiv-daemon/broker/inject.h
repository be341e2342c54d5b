// Injection through a session's translation program. Endpoint input for such a session goes to
// the program, and the session's inject worker types the program's key commands into the input
// queue. While an injection types them, the session's inject floor is open and operator input is
// held in it; the flush after the injection releases the held input into the input queue, behind
// the injected keys, so injected keystrokes are never interleaved with the operator's. An
// injection must commit within a deadline; a program that does not, or whose input breaks, is
// faulted: it is stopped and endpoint input is typed directly from then on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/guarded.h"
#include "kiv-daemon/broker/translation.h"

namespace kiv::daemon {

class InputWriter;

// Every operation is called with the floor's mutex held (it lives in a Guarded). The floor closes
// only when its buffer is empty, so no held input is ever left behind in a closed floor.
struct InjectFloor {
  std::vector<uint8_t> buffer;  // operator input held back, in arrival order
  bool open = false;

  // Opens the floor with an empty buffer.
  void open_floor();
  // When open: appends the bytes and returns true. When closed: returns false.
  bool buffer_if_open(std::span<const uint8_t> bytes);
  // Moves the whole buffer out, leaving the floor open; with nothing held, closes the floor and
  // returns none.
  std::optional<std::vector<uint8_t>> take();
};

using SharedFloor = std::shared_ptr<Guarded<InjectFloor>>;

using SharedFaulted = std::shared_ptr<std::atomic<bool>>;

// The per-session link to a running translation program, kept in the session's entry and shared
// by whoever copies it. The inject worker holds the same floor, process and fault flag, and the
// receiving end of `requests`: when the last bridge goes, the worker shuts the program down.
class TranslationBridge {
 public:
  // One text per endpoint input to translate. Refused once the worker has ended.
  BoundedSender<std::string> requests;
  SharedFloor floor = std::make_shared<Guarded<InjectFloor>>();
  std::shared_ptr<TranslationProcess> process;
  // Set once when the program faulted, never cleared; relaxed ordering.
  SharedFaulted faulted = std::make_shared<std::atomic<bool>>(false);
};

// How long an injection may hold the floor before its commit, in milliseconds (any u64).
using CommitDeadline = std::chrono::duration<uint64_t, std::milli>;
inline constexpr CommitDeadline kDefaultCommitDeadline{5000};

// The deadline a value of KIV_INJECT_COMMIT_DEADLINE_MS gives: a decimal number (digits, one
// optional leading '+'; 0 is accepted); unset or anything else gives 5000 ms.
CommitDeadline parse_inject_commit_deadline(std::optional<std::string_view> value);
// KIV_INJECT_COMMIT_DEADLINE_MS as it is now; read afresh for every injection.
CommitDeadline inject_commit_deadline();
// `now` plus `d`, or the largest time point when the sum cannot be represented.
TranslationClock::TimePoint deadline_after(TranslationClock::TimePoint now, CommitDeadline d);

// How long a line the broker sends on its own (the "init" line, an "input" notice) may wait for
// the program to make room, so that a program that stopped reading never holds up a connection.
inline constexpr std::chrono::milliseconds kNoticeWriteBound{100};

// Starts `path` as the translation program of the session named `endpoint` whose input queue is
// `writer`, tells it "init", and starts its inject worker. None when the program cannot be
// started ("TRANSLATION_SPAWN_FAILED:<path>: <error> — degrading to raw inject" on stderr): the
// session then runs without a bridge.
std::shared_ptr<TranslationBridge> start_translation(
    std::string_view endpoint, std::shared_ptr<InputWriter> writer, const std::string& path,
    std::shared_ptr<TranslationClock> clock = steady_translation_clock());

// The inject worker's body: one injection per request, in arrival order, until the request
// channel closes (then the program is shut down) or the program faults.
void inject_worker(std::shared_ptr<InputWriter> writer, std::shared_ptr<TranslationProcess> process,
                   SharedFloor floor, BoundedReceiver<std::string> requests, KeyCmdReceiver cmd_rx,
                   SharedFaulted faulted, std::shared_ptr<TranslationClock> clock);

// Releases the held operator input into the input queue, one chunk per take, until the floor is
// found empty and closes.
void flush_inject_floor(Guarded<InjectFloor>& floor, InputWriter& writer);

// Marks the bridge faulted, writes "TRANSLATION_FAULT: <message> — terminating binary, reverting
// to raw inject" and shuts the program down.
void report_translation_fault(std::atomic<bool>& faulted, TranslationProcess& process,
                              std::string_view message);

// The "input" notice of an operator input to the program, unless the bridge faulted. It waits at
// most kNoticeWriteBound for the program; its result is ignored.
void notify_translation_input(const TranslationBridge& bridge);

}  // namespace kiv::daemon
