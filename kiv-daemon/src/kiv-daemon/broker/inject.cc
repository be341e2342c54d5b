/*
 * Lets a translation program turn injected text into keystrokes for a session. start_translation
 * launches the program and a detached worker; for each request the worker opens the floor, sends
 * the text to the program and types the commands it answers until a commit or the deadline.
 * Operator input is buffered while the floor is open and flushed afterwards, so it does not mix
 * with the injected keys. A missed commit or failed write sets the shared faulted flag and stops
 * the program, after which input is typed directly.
 */
#include "kiv-daemon/broker/inject.h"

#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/diag.h"
#include "base/strcat.h"
#include "base/text.h"
#include "base/thread.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/broker/input.h"
#include "kiv-store/peeraddrs.h"

namespace kiv::daemon {

namespace {

using TimePoint = TranslationClock::TimePoint;
using Duration = TranslationClock::Duration;

InputChunk chunk_of(std::string_view text) {
  return InputChunk(text.begin(), text.end());
}

// The time left until `deadline`, zero once it has passed.
Duration time_left(TranslationClock& clock, TimePoint deadline) {
  // The clock is read once, so the comparison and the subtraction agree and the result is never
  // negative.
  const TimePoint now = clock.now();
  return deadline > now ? deadline - now : Duration::zero();
}

// The smaller of `ms` milliseconds and `left`.
Duration capped_delay(uint64_t ms, Duration left) {
  // Needs a non-negative `left`, as time_left gives, because the count is cast to unsigned.
  // Comparing counts first keeps a huge u64 from being converted to a duration. With 200 ms left,
  // a delay of 50 sleeps 50 ms and a delay of 5000 sleeps 200 ms.
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms < static_cast<uint64_t>(left_ms)) return std::chrono::milliseconds(ms);
  return left;
}

// Types one command; true when it was the commit.
bool run_command(const KeyCmd& cmd, InputWriter& writer, TranslationClock& clock,
                 TimePoint deadline) {
  return std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, KeyCmdKey>) {
          // A name without bytes types nothing. A chunk a full queue refuses is lost.
          if (auto bytes = key_bytes(c.key)) (void)writer.enqueue(std::move(*bytes));
        } else if constexpr (std::is_same_v<C, KeyCmdText>) {
          (void)writer.enqueue(chunk_of(c.text));
        } else if constexpr (std::is_same_v<C, KeyCmdDelay>) {
          // Capped so that a long delay cannot keep operator input buffered past the deadline.
          clock.sleep_for(capped_delay(c.delay_ms, time_left(clock, deadline)));
        } else {
          wedge_trace("inject_worker: COMMIT received → flush+release");
          return true;  // the commit's value is not looked at
        }
        return false;
      },
      cmd);
}

}  // namespace

void InjectFloor::open_floor() {
  open = true;
  buffer.clear();
}

// False means the floor is closed and the caller still has to write the bytes itself. The caller
// holds the floor's lock.
bool InjectFloor::buffer_if_open(std::span<const uint8_t> bytes) {
  if (!open) return false;
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return true;
}

// Closes the floor only when it finds the buffer empty, in one step under the caller's lock, so no
// input can slip in between. If "ab" is buffered, the first take returns it and leaves the floor
// open; if "c" arrives meanwhile, the second returns "c"; the third finds nothing and closes.
std::optional<std::vector<uint8_t>> InjectFloor::take() {
  if (buffer.empty()) {
    open = false;
    return std::nullopt;
  }
  return std::exchange(buffer, {});
}

// The lock covers only the take, so input can still be buffered during an enqueue. It cannot
// overtake the bytes in hand, because the floor stays open until an empty take.
void flush_inject_floor(Guarded<InjectFloor>& floor, InputWriter& writer) {
  uint64_t total = 0;
  for (;;) {
    std::optional<std::vector<uint8_t>> held;
    {
      MutexLock lock(floor.mu);
      held = floor.value.take();
    }
    // Input buffered while this runs is picked up by the next take.
    if (!held) break;
    total += held->size();
    (void)writer.enqueue(std::move(*held));
  }
  wedge_trace(str_cat("flush_inject_floor: enqueued ", total,
                      " buffered controller bytes to InputWriter (0 = nothing was "
                      "buffered/flushed)"));
}

// An unset value or one that is no u64 gives the default: "1500" means 1500 ms, "abc" the default.
// Zero is accepted and leaves no time for a commit.
CommitDeadline parse_inject_commit_deadline(std::optional<std::string_view> value) {
  if (!value) return kDefaultCommitDeadline;
  std::optional<uint64_t> ms = parse_u64(*value);
  if (!ms) return kDefaultCommitDeadline;
  return CommitDeadline(*ms);
}

// The worker calls this for each injection, so the variable is not cached.
CommitDeadline inject_commit_deadline() {
  const char* raw = std::getenv("KIV_INJECT_COMMIT_DEADLINE_MS");
  if (raw == nullptr) return parse_inject_commit_deadline(std::nullopt);
  return parse_inject_commit_deadline(std::string_view(raw));
}

TimePoint deadline_after(TimePoint now, CommitDeadline d) {
  // The variable takes any u64 of milliseconds; what the clock cannot hold waits for ever.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now);
  // Compares with the room left before adding, since the sum could overflow. The largest u64, for
  // example, exceeds the room and yields TimePoint::max().
  if (room.count() < 0 || d.count() > static_cast<uint64_t>(room.count())) return TimePoint::max();
  return now + std::chrono::milliseconds(static_cast<int64_t>(d.count()));
}

std::shared_ptr<TranslationBridge> start_translation(std::string_view endpoint,
                                                     std::shared_ptr<InputWriter> writer,
                                                     const std::string& path,
                                                     std::shared_ptr<TranslationClock> clock) {
  auto [cmd_tx, cmd_rx] = unbounded_channel<KeyCmd>();
  auto process = TranslationProcess::spawn(path, std::move(cmd_tx), clock);
  if (!process) {
    diag_line(str_cat("TRANSLATION_SPAWN_FAILED:", diag_text(path), ": ",
                      diag_text(process.error().message), " — degrading to raw inject"));
    // A null bridge makes handle_endpoint_input type the bytes directly.
    return nullptr;
  }
  (void)(*process)->send_within(
      ToBinary::init(std::string(endpoint), store::machine_label().value_or("")),
      std::chrono::steady_clock::now() + kNoticeWriteBound);

  auto bridge = std::make_shared<TranslationBridge>();
  bridge->process = *process;
  auto [req_tx, req_rx] = unbounded_channel<std::string>();
  bridge->requests = std::move(req_tx);
  // The worker gets the bridge's parts, not the bridge itself. Holding the bridge would keep its
  // request sender alive, and the worker's receive would never see the channel close.
  spawn_detached("inject-worker",
                 [writer = std::move(writer), process = bridge->process, floor = bridge->floor,
                  requests = std::make_shared<BoundedReceiver<std::string>>(std::move(req_rx)),
                  cmd_rx = std::make_shared<KeyCmdReceiver>(std::move(cmd_rx)),
                  faulted = bridge->faulted, clock = std::move(clock)]() mutable {
                   inject_worker(std::move(writer), std::move(process), std::move(floor),
                                 std::move(*requests), std::move(*cmd_rx), std::move(faulted),
                                 std::move(clock));
                 });
  return bridge;
}

void inject_worker(std::shared_ptr<InputWriter> writer, std::shared_ptr<TranslationProcess> process,
                   SharedFloor floor, BoundedReceiver<std::string> requests, KeyCmdReceiver cmd_rx,
                   SharedFaulted faulted, std::shared_ptr<TranslationClock> clock) {
  while (std::optional<std::string> request = requests.receive()) {
    // What the program said between injections belongs to none of them.
    while (cmd_rx.try_receive()) {
    }
    {
      // Opened before the event is sent, so operator input is already held back when the program's
      // first key arrives.
      MutexLock lock(floor->mu);
      floor->value.open_floor();
    }
    wedge_trace("inject_worker: FLOOR OPEN (operator input now buffers; deadline armed)");

    // The deadline also bounds the event's own write, so a program that stopped reading cannot
    // hold the floor open.
    const CommitDeadline allowed = inject_commit_deadline();
    if (!process->send_within(ToBinary::event(std::move(*request)),
                              deadline_after(std::chrono::steady_clock::now(), allowed))) {
      // The floor is flushed before the fault is reported, as the worker returns here and nobody
      // else would empty it.
      flush_inject_floor(*floor, *writer);
      report_translation_fault(*faulted, *process, "stdin write failed");
      return;
    }

    // The wait for a commit gets its own full allowance after the write. With 2000 ms allowed, a
    // write that took 500 ms still leaves 2000 ms, so both phases together may take up to twice
    // the allowance.
    const TimePoint deadline = deadline_after(clock->now(), allowed);
    bool committed = false;
    while (!committed) {
      // Recomputed for each command against one fixed deadline, so a steady flow of commands
      // cannot extend it.
      const Duration left = time_left(*clock, deadline);
      if (left == Duration::zero()) {
        wedge_trace("inject_worker: DEADLINE elapsed (no commit) → break → flush+fault");
        break;
      }
      auto cmd = cmd_rx.receive_for(left);
      if (!cmd) {
        wedge_trace(str_cat("inject_worker: cmd_rx ended (",
                            cmd.error() == RecvError::Timeout ? "Timeout" : "Disconnected",
                            ") → no commit → flush+fault"));
        break;
      }
      committed = run_command(*cmd, *writer, *clock, deadline);
    }
    // Runs with or without a commit. Keys already typed are not taken back; the operator's bytes
    // follow them.
    flush_inject_floor(*floor, *writer);
    if (!committed) {
      report_translation_fault(*faulted, *process, "no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
  // Every bridge is gone: the session ended.
  process->shutdown();
}

void report_translation_fault(std::atomic<bool>& faulted, TranslationProcess& process,
                              std::string_view message) {
  // Set before the shutdown so that new input turns away from the program first. Relaxed order
  // suffices because the flag publishes no other data.
  faulted.store(true, std::memory_order_relaxed);
  diag_line(
      str_cat("TRANSLATION_FAULT: ", message, " — terminating binary, reverting to raw inject"));
  process.shutdown();
}

void notify_translation_input(const TranslationBridge& bridge) {
  // A bridge without a process or with a faulted one is skipped. Otherwise the notice is best
  // effort: its write is bounded in time and its result ignored.
  if (!bridge.process || bridge.faulted->load(std::memory_order_relaxed)) return;
  (void)bridge.process->send_within(ToBinary::input(),
                                    std::chrono::steady_clock::now() + kNoticeWriteBound);
}

}  // namespace kiv::daemon
