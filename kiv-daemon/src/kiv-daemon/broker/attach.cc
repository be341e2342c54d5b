#include "kiv-daemon/broker/attach.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/guarded.h"
#include "base/strcat.h"
#include "base/thread.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg/builders.h"
#include "kiv-daemon/ipc/msg/session.h"
#include "kiv-store/info.h"
#include "kiv-store/perch.h"

namespace kiv::daemon {

namespace {

// Two names match when both are absent, or both present and equal (an empty text is present).
bool names_match(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

// The kept chunks of `ring` from index `start` on: references only, the bytes stay shared. A new
// subscriber's writer encodes them, so the log's lock is held only for this copy.
template <class Ring>
std::vector<HistoryChunk> chunks_from(const Ring& ring, size_t start) {
  std::vector<HistoryChunk> out;
  out.reserve(ring.size() - start);
  for (size_t i = start; i < ring.size(); ++i)
    out.push_back(ring.at(i));
  return out;
}

class BrokerOutputEnv final : public OutputLogEnv {
 public:
  explicit BrokerOutputEnv(std::function<Instant()> clock) : clock_(std::move(clock)) {}

  Instant now() override { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  std::shared_ptr<const void> viewer_writer_slot() override {
    return viewer_writer_budget().take();
  }

  void start_viewer_writer(ViewerWriterArgs args) override {
    // std::function needs a copyable body; the arguments hold the queue's only receiving end.
    auto held = std::make_shared<ViewerWriterArgs>(std::move(args));
    spawn_detached("viewer-writer", [held] { run_viewer_writer(std::move(*held)); });
  }

  void start_controller_writer(ControllerWriterArgs args) override {
    auto held = std::make_shared<ControllerWriterArgs>(std::move(args));
    spawn_detached("ctrl-writer", [held] { run_controller_writer(std::move(*held)); });
  }

  void set_driven_by(std::string_view endpoint, const std::optional<std::string>& by) override {
    if (auto dir = store::instance_dir(endpoint)) (void)store::set_driven_by(*dir, by);
  }

  void set_viewer_count(std::string_view endpoint, size_t count) override {
    const auto n = static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX));
    if (auto dir = store::instance_dir(endpoint)) (void)store::set_viewer_count(*dir, n);
  }

 private:
  std::function<Instant()> clock_;
};

}  // namespace

std::shared_ptr<const void> OutputLogEnv::viewer_writer_slot() {
  static const auto unlimited = std::make_shared<const int>(0);
  return unlimited;
}

ThreadBudget::ThreadBudget(size_t cap) : state_(std::make_shared<State>()) {
  state_->cap = cap;
}

std::shared_ptr<const void> ThreadBudget::take() {
  size_t used = state_->used.load(std::memory_order_relaxed);
  do {
    if (used >= state_->cap) return nullptr;
  } while (!state_->used.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
  // The slot keeps the count alive and gives its place back when the last holder lets it go.
  return std::shared_ptr<const void>(state_.get(), [state = state_](const void*) {
    state->used.fetch_sub(1, std::memory_order_relaxed);
  });
}

size_t ThreadBudget::in_use() const {
  return state_->used.load(std::memory_order_relaxed);
}

namespace {

// The budget the broker's viewer writers take their places from: the broker's own, or a test's
// while a ScopedViewerWriterBudget lives. Never destroyed: detached threads may still ask for it
// while the process exits.
Guarded<ThreadBudget>& current_viewer_writer_budget() {
  static auto* const current = new Guarded<ThreadBudget>(kViewerWriterCap);
  return *current;
}

// Puts `budget` in place and returns the one it replaced.
ThreadBudget swap_viewer_writer_budget(ThreadBudget budget) {
  auto& current = current_viewer_writer_budget();
  MutexLock lock(current.mu);
  std::swap(current.value, budget);
  return budget;
}

}  // namespace

ThreadBudget viewer_writer_budget() {
  auto& current = current_viewer_writer_budget();
  MutexLock lock(current.mu);
  return current.value;
}

ScopedViewerWriterBudget::ScopedViewerWriterBudget(size_t cap)
    : budget_(cap), replaced_(swap_viewer_writer_budget(budget_)) {}

ScopedViewerWriterBudget::~ScopedViewerWriterBudget() {
  (void)swap_viewer_writer_budget(replaced_);
}

std::shared_ptr<OutputLogEnv> broker_output_env(std::function<Instant()> clock) {
  if (clock) return std::make_shared<BrokerOutputEnv>(std::move(clock));
  static const auto env = std::make_shared<BrokerOutputEnv>(nullptr);
  return env;
}

void raise_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t seq) {
  const uint64_t next = seq + 1;
  uint64_t cur = resume_seq.load(std::memory_order_acquire);
  while (cur < next && !resume_seq.compare_exchange_weak(cur, next, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
  }
}

void advance_resume_seq(std::atomic<uint64_t>& resume_seq, uint64_t seq) {
  uint64_t expected = seq;
  (void)resume_seq.compare_exchange_strong(expected, seq + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
}

SubscribeOutcome OutputLog::attach(const ConnRef& conn, uint64_t from_seq, net::AttachIntent intent,
                                   const std::optional<std::string>& by) {
  const auto cap_reached = [] { return SubscribeOutcome::busy_controlled("viewer cap reached"); };
  if (intent == net::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap || !add_viewer(conn, from_seq)) return cap_reached();
    publish_viewer_count();
    return SubscribeOutcome::viewer();
  }
  // "control" or "take"
  if (!controller_ || names_match(by, controller_->by)) {
    set_controller(conn, by, from_seq);
    return SubscribeOutcome::controller();
  }
  if (!by) {
    // The controller has a name, the requester none: a viewer beyond the cap, though not beyond
    // a cap of its own, or one client repeating this request could start threads without end.
    const auto nameless = std::count_if(viewers_.begin(), viewers_.end(),
                                        [](const auto& v) { return v.second.nameless; });
    if (static_cast<size_t>(nameless) >= kNamelessViewerCap ||
        !add_viewer(conn, from_seq, /*nameless=*/true))
      return cap_reached();
    publish_viewer_count();
    return SubscribeOutcome::viewer();
  }
  if (!controller_->by) {
    set_controller(conn, by, from_seq);
    return SubscribeOutcome::controller();
  }
  // Both named, names differ.
  if (intent == net::AttachIntent::Take) {
    ControllerItem displaced{
        shared_frame_of(displaced_envelope(session_id_, *by), "DisplacedEvent"), std::nullopt};
    (void)controller_->tx.try_send(std::move(displaced));  // lost when full or closed
    set_controller(conn, by, from_seq);
    return SubscribeOutcome::took_control();
  }
  return SubscribeOutcome::busy_controlled(*controller_->by);
}

bool OutputLog::add_viewer(const ConnRef& conn, uint64_t from_seq, bool nameless) {
  auto slot = env_->viewer_writer_slot();
  if (!slot) return false;
  if (next_viewer_id_ == std::numeric_limits<uint64_t>::max()) fatal("viewer id overflow");
  const uint64_t id = next_viewer_id_++;

  std::vector<HistoryChunk> replay = chunks_from(ring_, replay_start(from_seq));

  auto [tx, rx] = bounded_channel<QueuedFrame>(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  env_->start_viewer_writer(ViewerWriterArgs{
      conn, session_id_, shared_frame_of(size_envelope(session_id_, rows_, cols_), "SizeEvent"),
      std::move(replay), std::move(rx), evicted, viewer_wakeups_, std::move(slot)});
  viewers_.emplace(id, ViewerSub{std::move(tx), conn, std::move(evicted), nameless});
  return true;
}

void OutputLog::set_controller(const ConnRef& conn, std::optional<std::string> by,
                               uint64_t from_seq) {
  controller_.reset();  // its queue closes; its writer finishes on its own

  auto& epoch_counter = term::shared_counter_ref(controller_epoch_);
  if (epoch_counter.load(std::memory_order_acquire) == std::numeric_limits<uint64_t>::max())
    fatal("controller epoch overflow");
  const uint64_t epoch = epoch_counter.fetch_add(1, std::memory_order_acq_rel) + 1;

  std::vector<HistoryChunk> backlog = chunks_from(ring_, replay_start(from_seq));

  auto [tx, rx] = bounded_channel<ControllerItem>(kControllerQueueDepth);
  env_->start_controller_writer(ControllerWriterArgs{
      session_id_, conn, std::move(backlog), std::move(rx), epoch,
      term::clone_shared_counter(controller_epoch_), term::clone_shared_counter(resume_seq_)});
  controller_ = ControllerSub{std::move(tx), conn, std::move(by), env_->now()};
  publish_driven_by();
}

namespace {

// How much one write gathers: enough to save system calls when a writer has fallen behind, little
// enough that other frames for the same connection (answers, exit events) are not held up long.
constexpr size_t kBatchFrames = platform::LocalSendHalf::kMaxWriteBuffers;
constexpr size_t kBatchBytes = 256 << 10;

// The end of the batch of `frames` that starts at `from`: at most kBatchFrames frames and, past
// the first, kBatchBytes bytes.
size_t batch_end(std::span<const std::string_view> frames, size_t from) {
  size_t end = from;
  size_t bytes = 0;
  while (end < frames.size() && end - from < kBatchFrames &&
         (end == from || bytes + frames[end].size() <= kBatchBytes))
    bytes += frames[end++].size();
  return end;
}

// Writes every frame in batches; false once a write failed.
bool write_batched(ConnWriter& conn, std::span<const std::string_view> frames) {
  for (size_t from = 0; from < frames.size();) {
    const size_t end = batch_end(frames, from);
    if (!conn.write_frames(frames.subspan(from, end - from))) return false;
    from = end;
  }
  return true;
}

// Replays kept chunks: encodes a batch at a time on this thread and writes it. Before each frame,
// under the connection's lock, `proceed` must say yes; `written` hears of every chunk that went
// out whole, in order, and the chunk's bytes are let go. Returns how many chunks went out whole.
template <class Proceed, class Written>
size_t write_replay(ConnWriter& conn, uint64_t session_id, std::vector<HistoryChunk>& chunks,
                    Proceed&& proceed, Written&& written) {
  std::vector<std::string> frames;
  std::vector<std::string_view> views;
  size_t done = 0;
  while (done < chunks.size()) {
    frames.clear();
    views.clear();
    size_t bytes = 0;
    for (size_t i = done; i < chunks.size() && frames.size() < kBatchFrames &&
                          (frames.empty() || bytes < kBatchBytes);
         ++i) {
      frames.push_back(history_frame(session_id, chunks[i]));
      bytes += frames.back().size();
    }
    for (const std::string& f : frames)
      views.push_back(f);
    size_t whole = 0;
    auto wrote = conn.write_frames_while(proceed, views, &whole);
    for (size_t i = done; i < done + whole; ++i) {
      written(chunks[i]);
      chunks[i].bytes.reset();
    }
    done += whole;
    if (!wrote || *wrote < views.size()) break;
  }
  return done;
}

}  // namespace

void run_viewer_writer(ViewerWriterArgs args) {
  if (!args.conn->write_frame_bytes(*args.size)) return;
  args.size.reset();
  const size_t replayed = write_replay(
      *args.conn, args.session_id, args.replay, [] { return true; }, [](const HistoryChunk&) {});
  if (replayed < args.replay.size()) return;
  args.replay.clear();
  // Whatever queued up while the last write was under way goes out in one write.
  std::vector<QueuedFrame> frames;
  std::vector<std::string_view> views;
  while (args.rx.receive_some(frames, kBatchFrames) > 0) {
    // First, before anything that can end this writer: the other viewers may wait on this one.
    if (args.wakeups) args.wakeups->pass_on();
    views.clear();
    for (const QueuedFrame& frame : frames)
      views.push_back(*frame);
    if (!write_batched(*args.conn, views)) return;
    frames.clear();
  }
  if (args.evicted->load(std::memory_order_acquire))
    (void)args.conn->write_envelope(viewer_evicted_envelope(args.session_id));
}

void run_controller_writer(ControllerWriterArgs args) {
  auto& epoch_counter = term::shared_counter_ref(args.controller_epoch);
  auto& resume_seq = term::shared_counter_ref(args.resume_seq);
  // The epoch is read under the connection's lock before each replayed frame: once a newer
  // controller is seen, not one more replayed frame goes out.
  const size_t replayed = write_replay(
      *args.conn, args.session_id, args.backlog,
      [&] { return epoch_counter.load(std::memory_order_acquire) == args.epoch; },
      [&](const HistoryChunk& chunk) { raise_resume_seq(resume_seq, chunk.seq); });
  if (replayed < args.backlog.size()) return;
  args.backlog.clear();

  // Whatever queued up while the last write was under way goes out in one write.
  std::vector<ControllerItem> items;
  std::vector<std::string_view> views;
  while (args.rx.receive_some(items, kBatchFrames) > 0) {
    views.clear();
    for (const ControllerItem& item : items)
      views.push_back(*item.frame);
    for (size_t from = 0; from < views.size();) {
      const size_t end = batch_end(views, from);
      size_t whole = 0;
      auto wrote = args.conn->write_frames(
          std::span<const std::string_view>(views).subspan(from, end - from), &whole);
      // Each chunk written whole advances the resume point, in order.
      for (size_t i = from; i < from + whole; ++i) {
        if (items[i].seq) advance_resume_seq(resume_seq, *items[i].seq);
      }
      if (!wrote) return;
      from = end;
    }
    items.clear();
  }
}

}  // namespace kiv::daemon
