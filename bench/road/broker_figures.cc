/*
 * Measures a host process from outside, through Brain connections: output throughput, fan-out to
 * viewers, echo delay, handover time and memory. Each figure starts a HostProcess of its own and
 * spawns a shell child. Where the child's output matters, the function waits for its ready byte
 * and then sends kGo, so start-up stays out of the timing. Failures of the connection or of a
 * request are mostly turned into exceptions by must, so a broken run gives no figure.
 */
#include "road/broker_figures.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kiv-daemon/brain/brain.h"
#include "kiv-daemon/brain/release.h"
#include "road/children.h"
#include "road/fanout.h"
#include "road/host.h"
#include "road/text_file.h"

namespace kiv::bench {

namespace {

using Clock = std::chrono::steady_clock;
using daemon::Brain;
using daemon::BrainEvent;
using daemon::OutputBytes;

// Unwraps a result or throws with `what` in front of the message, so the caller's exception tells
// which step failed.
template <class T>
T must(IoResult<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
inline void must(IoResult<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
}

// The span only borrows the characters, so they must stay alive until the call that uses it
// returns.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Searches the whole chunk, because a terminal may deliver the wanted byte together with others.
bool holds(const OutputBytes& out, char c) {
  for (uint8_t b : out.bytes)
    if (b == static_cast<uint8_t>(c)) return true;
  return false;
}

// Spawns `args` under the shell and returns once the child wrote its ready byte (which
// Brain::spawn may already have passed over when it came before the "spawned" answer).
uint64_t spawn_ready(Brain& brain, const std::vector<std::string>& args) {
  daemon::SpawnReq req;
  req.program = kShell;
  req.args = args;
  req.rows = 24;
  req.cols = 80;
  const uint64_t sid = must(brain.spawn(req), "spawn");
  // A sequence number above 0 means that output has already been passed over, so waiting for the
  // ready byte again could block forever.
  while (brain.next_output_seq() == 0) {
    auto ev = must(brain.next_event(), "read ready byte");
    if (auto* out = std::get_if<OutputBytes>(&ev); out && holds(*out, kReady)) break;
  }
  return sid;
}

// Ends the session and waits for its exit event.
void kill_session(Brain& brain) {
  must(brain.kill(), "kill");
  for (;;) {
    auto ev = brain.next_event();
    // A failed read also counts as the end, since no exit event can follow on a broken connection.
    if (!ev || std::holds_alternative<daemon::ExitEvent>(*ev)) return;
  }
}

// Reads one brain's output through the check until complete.
struct Reader {
  Reader(Brain b, const std::string& expected) : brain(std::move(b)), check(expected) {}

  Brain brain;
  TextCheck check;
  std::string error;

  void run() {
    // Stops on complete output, on a mismatch or on a read failure. Only the failure sets error,
    // so callers must also look at check.complete().
    while (!check.complete() && check.ok()) {
      auto ev = brain.next_event();
      if (!ev) {
        error = ev.error().message;
        break;
      }
      if (auto* out = std::get_if<OutputBytes>(&*ev)) check.take(out->bytes);
    }
  }
};

// Reads events until the "subscribed" answer.
void await_subscribed(Brain& brain) {
  // Drops whatever comes before the answer, so call this before any output that has to be checked.
  for (;;) {
    auto ev = must(brain.next_event(), "await subscribed");
    if (std::holds_alternative<daemon::SubscribedReply>(ev)) return;
  }
}

// The host's resident memory once it stopped changing (allocations of threads that were just
// started can lag behind the answers).
size_t settled_rss_kib(const HostProcess& host) {
  // Two equal readings 100 ms apart count as settled. After 20 tries, about two seconds, the last
  // reading is returned even if memory is still changing.
  size_t prev = host.rss_kib();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t cur = host.rss_kib();
    if (cur == prev) return cur;
    prev = cur;
  }
  return prev;
}

}  // namespace

// With stuck_viewer set, a second connection subscribes and then reads nothing until the
// controller is done, which shows whether a viewer that does not keep up slows the controller or
// gets evicted.
OutputRun broker_output(const std::string& host_path, const std::string& file,
                        const std::string& expected, bool stuck_viewer) {
  HostProcess host(host_path);
  Brain ctl = must(Brain::connect(host.name(), 0), "connect");
  const uint64_t sid = spawn_ready(ctl, output_child_args(file));

  std::optional<Brain> stuck;
  if (stuck_viewer) {
    stuck = must(Brain::connect(host.name(), 0), "stuck viewer connect");
    must(stuck->subscribe(sid, 0, net::AttachIntent::Viewer, std::nullopt), "stuck subscribe");
    // Waiting for the answer makes sure the viewer is attached before any output flows.
    await_subscribed(*stuck);
  }

  Reader main(std::move(ctl), expected);
  // The clock starts before the go signal, so the time until the first output counts too.
  const auto start = Clock::now();
  must(main.brain.input(bytes_of(kGo)), "go");
  main.run();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  OutputRun run;
  // Uses the bytes that were checked, in decimal megabytes: 100,000,000 bytes in 0.5 s give 200
  // MB/s.
  run.throughput.mb_per_s = static_cast<double>(main.check.offset()) / secs / 1e6;
  run.throughput.verified = main.check.complete();
  // A gap is a result of the measurement and is reported in the run; any other error means the run
  // is void.
  if (main.error.starts_with("output gap")) {
    run.gapped = true;
  } else if (!main.error.empty()) {
    throw std::runtime_error("controller: " + main.error);
  }
  if (stuck) {
    // What was queued for it, then its eviction (or the end of a connection whose write timed
    // out, which counts the same).
    for (;;) {
      auto ev = stuck->next_event();
      if (!ev || std::holds_alternative<daemon::ViewerEvictedEvent>(*ev)) {
        ++run.evicted;
        break;
      }
      // The session ended with the viewer still attached, so evicted stays as it was.
      if (std::holds_alternative<daemon::ExitEvent>(*ev)) break;
    }
  }
  kill_session(main.brain);
  return run;
}

// The viewers are started through the tool with their own arguments, while this connection acts as
// controller and checks the same output itself.
FanoutRun broker_fanout(const std::string& host_path, const std::string& tool, const Source& source,
                        size_t viewers) {
  HostProcess host(host_path);
  Brain ctl = must(Brain::connect(host.name(), 0), "connect");
  const uint64_t sid = spawn_ready(ctl, source.child_args(tool));
  // Viewers get this number as their starting point, so their check begins with the same byte as
  // the controller's.
  const uint64_t from = ctl.next_output_seq();  // past the ready byte
  ReaderGroup group(tool, viewers, [&](size_t) {
    std::vector<std::string> args = {"viewer", host.name(), std::to_string(sid),
                                     std::to_string(from)};
    for (std::string& a : source.check_args())
      args.push_back(std::move(a));
    return args;
  });
  // The child must not start before the viewers are ready, or their start-up would be counted as
  // delivery time.
  group.await_ready();

  ByteCheck check(source);
  const auto start = Clock::now();
  must(ctl.input(bytes_of(kGo)), "go");
  while (!check.complete() && check.ok()) {
    auto ev = must(ctl.next_event(), "controller output");
    if (auto* out = std::get_if<OutputBytes>(&ev)) check.take(out->bytes, monotonic_ns());
  }
  FanoutRun run;
  run.verified = check.complete();
  // Collecting comes before the clock is read, so the time covers the viewers as well as the
  // controller. The size is counted once, not once per viewer.
  group.collect(run);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  run.mb_per_s = static_cast<double>(source.size()) / secs / 1e6;
  kill_session(ctl);
  return run;
}

std::vector<double> broker_echo(const std::string& host_path, size_t warmup, size_t rounds) {
  HostProcess host(host_path);
  Brain brain = must(Brain::connect(host.name(), 0), "connect");
  spawn_ready(brain, echo_child_args());
  std::vector<double> samples;
  samples.reserve(rounds);
  for (size_t i = 0; i < warmup + rounds; ++i) {
    // Keys run from a to z and start again, so neighbouring rounds never use the same one and a
    // late echo of the previous key is not taken for this one.
    const char key = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    must(brain.input(bytes_of(std::string_view(&key, 1))), "input");
    for (bool seen = false; !seen;) {
      auto ev = must(brain.next_event(), "echo");
      if (auto* out = std::get_if<OutputBytes>(&ev)) seen = holds(*out, key);
    }
    // Warm-up rounds run in full but are not recorded; the samples are in microseconds.
    if (i >= warmup)
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  kill_session(brain);
  return samples;
}

// Fills the history with one full run of output, then replaces the brain again and again and times
// each change up to the first replayed chunk, in milliseconds.
std::vector<double> swap_handovers(const std::string& host_path, const std::string& file,
                                   const std::string& expected, size_t rounds) {
  HostProcess host(host_path);
  Reader first(must(Brain::connect(host.name(), 0), "connect"), expected);
  spawn_ready(first.brain, output_child_args(file));
  must(first.brain.input(bytes_of(kGo)), "go");
  first.run();
  if (!first.check.complete()) throw std::runtime_error("history fill: output incomplete");
  constexpr uint64_t kHistory = 4096;
  const uint64_t end = first.brain.next_output_seq();
  if (end < kHistory) throw std::runtime_error("history fill: fewer chunks than the history");
  // With end at 5000 the history holds chunks 904 to 4999, so a replay has to begin at 904.
  const uint64_t oldest = end - kHistory;

  const auto plan = daemon::plan_release(daemon::ReleaseBaseline::current(), 1, 1);
  Brain brain = std::move(first.brain);
  uint64_t gen = 1;
  std::vector<double> samples;
  for (size_t i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto next = daemon::brain_only_update(plan, std::move(brain), [&](daemon::Snapshot s) {
      s.next_output_seq = oldest;  // the whole history, whatever the old brain had read
      // The generation rises before each use, so the first successor gets 2 and each later one a
      // higher number than the brain it replaces.
      return Brain::resume(host.name(), s, ++gen);
    });
    if (!next) throw std::runtime_error("brain-only update: " + next.error().debug_text());
    for (bool got = false; !got;) {
      auto ev = must(next->next_event(), "first replayed chunk");
      if (auto* out = std::get_if<OutputBytes>(&ev)) {
        // A later first chunk would mean that part of the history was not replayed, and the time
        // would not be comparable.
        if (out->seq != oldest) throw std::runtime_error("replay did not start at the oldest");
        got = true;
      }
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The successor becomes the old brain of the next round, so the rounds form one chain on the
    // same session.
    brain = std::move(*next);
  }
  return samples;
}

// Gives the average growth of the host's memory per idle session, in KiB. sessions must not be 0,
// since the growth is divided by it.
double idle_session_kib(const std::string& host_path, size_t sessions) {
  HostProcess host(host_path);
  Brain brain = must(Brain::connect(host.name(), 0), "connect");
  daemon::SpawnReq req;
  req.program = kShell;
  req.args = idle_child_args();
  req.rows = 24;
  req.cols = 80;
  // One session first, so what every broker holds once (thread arenas, tables) is not counted.
  (void)must(brain.spawn(req), "spawn");
  const size_t before = settled_rss_kib(host);
  for (size_t i = 0; i < sessions; ++i)
    (void)must(brain.spawn(req), "spawn");
  const size_t after = settled_rss_kib(host);
  return static_cast<double>(after - before) / static_cast<double>(sessions);
}

// Returns two figures in MiB: how much the host grew while its history filled, and how many bytes
// of output the newest chunks hold. Comparing them shows the overhead of the history.
HistoryMemory history_full(const std::string& host_path, const std::string& file,
                           const std::string& expected) {
  HostProcess host(host_path);
  Reader reader(must(Brain::connect(host.name(), 0), "connect"), expected);
  spawn_ready(reader.brain, output_child_args(file));
  // Taken after the child is ready, so the cost of the session itself is not part of the growth.
  const size_t before = settled_rss_kib(host);
  must(reader.brain.input(bytes_of(kGo)), "go");

  // The sizes of the newest 4096 chunks: what the full history holds.
  constexpr size_t kHistory = 4096;
  std::deque<size_t> sizes;
  size_t held = 0;
  while (!reader.check.complete()) {
    auto ev = must(reader.brain.next_event(), "read output");
    auto* out = std::get_if<OutputBytes>(&ev);
    if (!out) continue;
    if (!reader.check.take(out->bytes)) throw std::runtime_error("history fill: bytes differ");
    sizes.push_back(out->bytes.size());
    held += out->bytes.size();
    // Keeps a sliding window: after 5000 chunks the first 904 have been subtracted again and held
    // covers the last 4096.
    if (sizes.size() > kHistory) {
      held -= sizes.front();
      sizes.pop_front();
    }
  }
  // With fewer chunks the history would not be full, and the growth would understate its cost.
  if (sizes.size() < kHistory) throw std::runtime_error("history fill: fewer chunks than history");
  const size_t after = settled_rss_kib(host);
  return {static_cast<double>(after - before) / 1024.0, static_cast<double>(held) / (1 << 20)};
}

}  // namespace kiv::bench
