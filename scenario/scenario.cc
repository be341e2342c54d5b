// The brain-swap scenario: a brain-only update replaces the brain while the broker keeps the child,
// its pty and its output history, and the successor sees the hand-over's output without a gap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/brain/release.h"
#include "kiv-daemon/broker/broker.h"

namespace kiv::daemon {
namespace {

// Paces every polling loop here: 300 attempts make about 3 seconds of pauses for connecting, and
// 200 make about 2 seconds for reaping.
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart. Relaxed order is enough because only the uniqueness of the number matters.
std::string endpoint_name() {
  static std::atomic<uint32_t> counter{0};
  return str_cat("kiv-daemon-c0-", ::getpid(), "-", counter.fetch_add(1, std::memory_order_relaxed),
                 ".sock");
}

// Up to 300 connects, 10 ms apart: the broker may start accepting a little later.
std::optional<Brain> cold_start_brain(const std::string& name, uint64_t gen_start) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (auto brain = Brain::connect(name, gen_start)) return std::move(*brain);
    std::this_thread::sleep_for(kRetryPause);
  }
  ADD_FAILURE() << "brain cold-start could not connect";
  return std::nullopt;
}

// Retries like the cold start, but hands the last error back instead of recording a test failure,
// so that the caller of the update sees why the successor did not come up.
IoResult<Brain> relaunch_brain(const std::string& name, const Snapshot& snapshot,
                               uint64_t gen_start) {
  IoError last;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto brain = Brain::resume(name, snapshot, gen_start);
    if (brain) return brain;
    last = std::move(brain.error());
    std::this_thread::sleep_for(kRetryPause);
  }
  return tl::unexpected(std::move(last));
}

// With the pattern "." findstr prints back each input line that holds at least one character, so
// text typed into the session returns as its output.
SpawnReq session_spec() {
  SpawnReq spec;
  spec.program = "findstr";
  spec.args = {"."};
  spec.rows = 24;
  spec.cols = 80;
  return spec;
}

// The result borrows the text, so the text must outlive its use; the string literals passed here
// do.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(scenario, brain_only_update_swaps_logic_with_zero_endpoint_interruption) {
  const std::string name = endpoint_name();
  auto bound = Broker::bind(name);
  if (!bound) FAIL() << "bind broker: " << bound.error().message;
  std::shared_ptr<Broker> broker = *bound;
  // The thread's lambda holds its own reference, so the broker outlives the test body while it is
  // still serving.
  spawn_detached("kiv-serve", [serving = broker] { (void)Broker::serve(serving); });

  uint64_t gen_start = 1000000;
  std::optional<Brain> brain = cold_start_brain(name, gen_start);
  if (!brain) return;

  auto session_id = brain->spawn(session_spec());
  if (!session_id) FAIL() << "spawn session: " << session_id.error().message;
  // Taken before the swap, to be compared with the pid after it.
  const std::optional<uint32_t> pid = broker->session_pid(*session_id);
  ASSERT_EQ(brain->logic_generation(), 0u);

  // The target levels are the baseline's own, so nothing but the logic differs.
  const ReleaseBaseline baseline = ReleaseBaseline::current();
  const ReleasePlan plan = plan_release(baseline, baseline.level, baseline.broker_level);
  ASSERT_EQ(plan.kind, UpdateKind::BrainOnly) << "a pure-logic release is brain-only";

  // The old brain sends the marker and never reads its output. If the successor finds it, the
  // output crossed the hand-over.
  if (auto ok = brain->input(bytes_of("UPDATED_MARKER_DONE\r")); !ok)
    FAIL() << "inject marker for successor: " << ok.error().message;

  // Must come before the update: the lambda captures gen_start by reference, so the successor
  // starts with 1000001.
  gen_start += 1;
  auto swapped = brain_only_update(plan, std::move(*brain), [&](const Snapshot& snapshot) {
    return relaunch_brain(name, snapshot, gen_start);
  });
  // The optional still holds the moved-from brain; emptying it leaves only the successor in use.
  brain.reset();
  if (!swapped) FAIL() << "brain-only update must apply: " << swapped.error().debug_text();
  Brain& next = *swapped;

  ASSERT_EQ(broker->session_count(), 1u) << "exactly one session across the update";
  ASSERT_EQ(broker->session_pid(*session_id), pid) << "the hosted child's pid is unchanged";
  ASSERT_EQ(next.logic_generation(), 1u) << "the brain logic generation advanced";
  ASSERT_EQ(next.gen_start(), gen_start) << "fresh gen_start on the swapped-in brain (2.4)";

  std::string output;
  if (auto seq = next.read_until(bytes_of("UPDATED_MARKER_DONE"), output); !seq)
    FAIL() << "the swapped-in brain must replay output gaplessly across the update: "
           << seq.error().message;

  if (auto ok = next.kill(); !ok) FAIL() << "kill session: " << ok.error().message;
  // Output and other events may come before the exit, so they are skipped until an ExitEvent
  // arrives.
  for (;;) {
    auto event = next.next_event();
    if (!event) FAIL() << "read until exit: " << event.error().message;
    if (auto* exit = std::get_if<ExitEvent>(&*event)) {
      ASSERT_EQ(exit->session_id, *session_id);
      break;
    }
  }
  { Brain dropped = std::move(next); }

  // The exit event does not prove that the table entry is gone already, so the count is polled.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (broker->session_count() == 0) return;
    std::this_thread::sleep_for(kRetryPause);
  }
  FAIL() << "the killed session is reaped from the broker table";
}

}  // namespace
}  // namespace kiv::daemon
