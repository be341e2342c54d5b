/*
 * Numbers each chunk of a session's terminal output, keeps the newest in a ring and passes each on
 * to one controller and any number of viewers. Output enters through deliver_pty_output, which
 * appends under the log's mutex and only after unlocking writes a direct frame or drops a
 * controller that must go. Receivers share one frame, encoded at most once. A viewer that cannot
 * take a frame is evicted at once, whereas a controller with a full queue just misses chunks until
 * it has stalled too long. The log's own methods take no lock, so the caller has to hold it.
 */
#include "kiv-daemon/broker/output_log.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/attach.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/direct_frames.h"
#include "kiv-daemon/ipc/msg/builders.h"

namespace kiv::daemon {

namespace {

// Process-wide trace counters, touched only while the trace switch is on (drain_appends is the
// broker's, shared with the connection traces).
std::atomic<uint64_t> g_acquire_wait_total_us{0};
std::atomic<uint64_t> g_acquire_wait_max_us{0};
// Counts chunks the controller took, by queue or by direct send; the next counter holds those its
// full queue refused without the controller being dropped.
std::atomic<uint64_t> g_controller_ok{0};
std::atomic<uint64_t> g_controller_drops{0};
// Counts evictions caused by output chunks only; those caused by a resize are not added.
std::atomic<uint64_t> g_viewers_evicted{0};

constexpr uint64_t kTraceEvery = 2000;

// The line written for every chunk, formatted on the stack: the output path allocates nothing
// for it.
void trace_append(uint64_t session, uint64_t seq, size_t len) {
  // `put` checks no bounds, so the size must cover the longest line: the fixed texts take 68 bytes
  // and three 64-bit numbers at most 20 digits each, 128 in all. Recount when changing the text.
  char buf[192];
  char* p = buf;
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  auto num = [&](uint64_t v) { p = std::to_chars(p, buf + sizeof buf, v).ptr; };
  put("OutputLog::append: session=");
  num(session);
  put(" seq=");
  num(seq);
  put(" len=");
  num(len);
  put(" (PTY output reaching the ring)");
  wedge_trace(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// A failed exchange reloads `cur`, so the loop ends once the stored value is at least `v`. With 40
// stored and v = 70, another thread storing 90 first makes the exchange fail; `cur` becomes 90 and
// 90 stays.
void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

SharedFrame shared_frame_of(const Envelope& env, std::string_view record) {
  auto frame = encode_frame(env);
  // A record that does not encode ends the process: there is no frame to send in its place.
  if (!frame) fatal(str_cat(record, " frame encodes: ", frame.error().message));
  return std::make_shared<const std::string>(std::move(*frame));
}

std::string history_frame(uint64_t session_id, const HistoryChunk& chunk) {
  auto frame = output_frame(session_id, chunk.seq, *chunk.bytes);
  if (!frame) fatal(str_cat("OutputEvent frame encodes: ", frame.error().message));
  return std::move(*frame);
}

// Shared by all copies of one QueuedFrame, so whichever reader comes first encodes for the rest.
// The chunk only refers to the output bytes, which the ring shares.
struct QueuedFrame::Lazy {
  uint64_t session_id = 0;
  HistoryChunk chunk;
  std::once_flag once;
  std::string frame;
};

QueuedFrame QueuedFrame::output(uint64_t session_id, HistoryChunk chunk) {
  QueuedFrame f;
  f.lazy_ = std::make_shared<Lazy>();
  f.lazy_->session_id = session_id;
  f.lazy_->chunk = std::move(chunk);
  return f;
}

// Frames built from an already encoded string are returned as they are. For output, concurrent
// callers wait in call_once until the first has encoded. The reference stays valid as long as a
// copy of this QueuedFrame lives.
const std::string& QueuedFrame::operator*() const {
  if (encoded_) return *encoded_;
  Lazy& lazy = *lazy_;
  std::call_once(lazy.once, [&] { lazy.frame = history_frame(lazy.session_id, lazy.chunk); });
  return lazy.frame;
}

void OutputLog::Ring::push(HistoryChunk chunk) {
  // Keeps nothing at capacity 0, and also keeps the modulo below from dividing by zero.
  if (capacity_ == 0) return;
  if (slots_.size() < capacity_ && size_ == slots_.size()) {
    // Still growing: the kept chunks sit in order from index 0.
    slots_.push_back(std::move(chunk));
    ++size_;
    return;
  }
  // Once full, the tail falls on the oldest chunk. With 3 slots, size 3 and head 0, the tail is (0
  // + 3) % 3 = 0: slot 0 is overwritten and the head moves to 1, so the order is now slots 1, 2,
  // 0.
  size_t tail = (head_ + size_) % slots_.size();
  slots_[tail] = std::move(chunk);
  if (size_ == slots_.size()) {
    head_ = (head_ + 1) % slots_.size();  // the oldest leaves
  } else {
    ++size_;
  }
}

// `env` supplies the clock and the status record updates; null selects the broker's own.
OutputLog::OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows,
                     uint16_t cols, std::shared_ptr<OutputLogEnv> env)
    : ring_(capacity),
      endpoint_(std::move(endpoint)),
      controller_epoch_(term::new_shared_counter(0)),
      resume_seq_(term::new_shared_counter(0)),
      session_id_(session_id),
      capacity_(capacity),
      rows_(rows),
      cols_(cols),
      env_(env ? std::move(env) : broker_output_env()) {}

// Gives the epoch of the controller it dealt with and whether that controller must go. It never
// drops the controller itself; the caller does so with the epoch. A filled `direct` obliges the
// caller to call send_direct after unlocking.
AppendResult OutputLog::append(std::span<const uint8_t> bytes, DirectSend* direct) {
  const uint64_t seq = next_seq_;
  trace_append(session_id_, seq, bytes.size());
  // Wrapping to 0 would break the order of sequence numbers that replay_start counts on.
  if (next_seq_ == std::numeric_limits<uint64_t>::max()) fatal("output sequence number overflow");
  ++next_seq_;

  // The chunk's frame is encoded by the first writer that sends it (QueuedFrame).
  HistoryChunk chunk{seq, std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end())};
  if (capacity_ > 0) ring_.push(chunk);
  QueuedFrame frame = QueuedFrame::output(session_id_, std::move(chunk));
  // Only this thread queues output, and nothing else is queued for the controller while the log
  // is held, so its writer stays idle until the frame is sent.
  const bool go_direct = direct != nullptr && bytes.size() <= kDirectSendMax && controller_idle();
  // Encoded here, before any viewer's writer can take it, so the send never waits for one.
  if (go_direct) (void)*frame;

  if (!viewers_.empty()) {
    const size_t evicted = offer_viewers(frame);
    if (evicted > 0 && wedge_trace_enabled()) {
      const uint64_t total =
          g_viewers_evicted.fetch_add(evicted, std::memory_order_relaxed) + evicted;
      diag_line(str_cat("WEDGE_TRACE c1-EVICT: dropped ", evicted, " viewer(s) at seq ", seq,
                        "; total_evicted=", total,
                        " (drain_appends=", drain_appends().load(std::memory_order_relaxed), ")"));
    }
    // Published once per chunk, however many viewers left.
    if (evicted > 0) publish_viewer_count();
  }

  const Instant now = env_->now();
  // Read under the same lock as the controller used below, so the epoch names exactly that
  // controller.
  const uint64_t epoch =
      term::shared_counter_ref(controller_epoch_).load(std::memory_order_acquire);
  if (!controller_) return {false, epoch};

  // Restarts the stall clock; runs for a queued chunk as well as for one handed to a direct send.
  auto accepted = [&] {
    controller_->last_ok = now;
    if (wedge_trace_enabled()) {
      const uint64_t ok = g_controller_ok.fetch_add(1, std::memory_order_relaxed) + 1;
      if (ok % kTraceEvery == 0) {
        diag_line(str_cat("WEDGE_TRACE v5 ctrl: ok=", ok,
                          " drop=", g_controller_drops.load(std::memory_order_relaxed),
                          " (drain_appends=", drain_appends().load(std::memory_order_relaxed),
                          ")"));
      }
    }
  };
  if (go_direct) {
    // If the connection cannot be had at this moment, the chunk takes the queue like any other.
    if (ConnWriter::Direct conn = controller_->conn->try_direct()) {
      accepted();
      direct->conn = std::move(conn);
      direct->frame.emplace(std::move(frame));
      direct->seq = seq;
      // The sender is copied because send_direct runs after the lock is released, when
      // `controller_` may already be gone or replaced.
      direct->tx = controller_->tx;
      direct->resume_seq = &term::shared_counter_ref(resume_seq_);
      return {false, epoch};
    }
  }
  ControllerItem item{std::move(frame), seq};
  switch (controller_->tx.try_send(std::move(item))) {
    case TrySend::Sent:
      accepted();
      return {false, epoch};
    case TrySend::Closed:
      // A closed queue takes no further chunk, so the controller goes without waiting for the
      // stall time.
      return {true, epoch};
    case TrySend::Full:
      break;
  }
  // A reading earlier than last_ok counts as no time passed.
  const auto waited = now > controller_->last_ok ? now - controller_->last_ok : Instant::duration{};
  // Time is checked only when a chunk meets a full queue, so a quiet session never loses its
  // controller here. Below the limit only this chunk is skipped for the controller; a log with a
  // ring still keeps it there.
  if (waited >= kControllerStall) return {true, epoch};
  if (wedge_trace_enabled()) {
    const uint64_t drops = g_controller_drops.fetch_add(1, std::memory_order_relaxed) + 1;
    if (drops == 1 || drops % kTraceEvery == 0) {
      diag_line(str_cat("WEDGE_TRACE v5 ctrl-DROP: drop=", drops,
                        " (controller behind ring; drain NOT blocked; drain_appends=",
                        drain_appends().load(std::memory_order_relaxed), ")"));
    }
  }
  return {false, epoch};
}

size_t OutputLog::offer_viewers(const QueuedFrame& frame) {
  // Ids are collected first, because removing a viewer inside the loop would invalidate the
  // iterator in use.
  std::vector<uint64_t> gone;
  for (auto& [id, viewer] : viewers_) {
    bool waiting = false;
    // Full and closed queues are treated alike: the viewer goes. The send itself wakes nobody;
    // writers found waiting are gathered and woken together after the loop.
    if (viewer.tx.try_send_quiet(frame, &waiting) != TrySend::Sent) {
      gone.push_back(id);
    } else if (waiting) {
      wake_list_.push_back(viewer.tx.waker());
    }
  }
  viewer_wakeups_->post(wake_list_);
  for (uint64_t id : gone) {
    auto node = viewers_.extract(id);
    // The flag is set before the queue closes, so the writer sees it once it has drained.
    node.mapped().evicted->store(true, std::memory_order_release);
  }  // each extracted record is dropped here, closing its queue
  return gone.size();
}

void OutputLog::resize(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  // The new size is stored even when nobody watches; only viewers are sent the event, the
  // controller is not.
  if (viewers_.empty()) return;
  const SharedFrame frame = shared_frame_of(size_envelope(session_id_, rows, cols), "SizeEvent");
  if (offer_viewers(frame) > 0) publish_viewer_count();
}

void OutputLog::drop_controller() {
  if (!controller_) return;
  controller_.reset();  // closes its queue; its writer sends what is queued and ends
  // Has to follow the reset, since the name published is read from the current controller and must
  // now be none.
  publish_driven_by();
}

void OutputLog::drop_stalled_controller(uint64_t epoch) {
  // If the append saw epoch 5 and the counter now reads 6, the controller it judged is no longer
  // the current one and nothing is dropped.
  if (term::shared_counter_ref(controller_epoch_).load(std::memory_order_acquire) == epoch)
    drop_controller();
}

// One connection may be controller and viewer at once, so both roles are checked. The viewer count
// is published only if it changed.
void OutputLog::detach_connection(const ConnRef& conn) {
  if (controller_ && controller_->conn == conn) drop_controller();
  const size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& entry) { return entry.second.conn == conn; });
  if (viewers_.size() != before) publish_viewer_count();
}

// With a null `last` the queues are closed without a final frame. Neither the driver's name nor
// the viewer count is published here.
void OutputLog::close(const SharedFrame& last) {
  closed_ = true;
  if (controller_) {
    std::optional<ControllerItem> item;
    // Carries no sequence number, because the last frame is not output and must not move the
    // resume sequence.
    if (last) item = ControllerItem{last, std::nullopt};
    controller_->tx.close(std::move(item));
    controller_.reset();
  }
  for (auto& [id, viewer] : viewers_) {
    std::optional<QueuedFrame> item;
    if (last) item = QueuedFrame(last);
    viewer.tx.close(std::move(item));
  }
  viewers_.clear();  // not evicted: no "viewer_evicted" follows
}

bool OutputLog::is_controller(const ConnRef& conn) const {
  return controller_ && controller_->conn == conn;
}

std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

// Read atomically because send_direct advances this counter after the log's lock was released.
uint64_t OutputLog::current_resume_seq() const {
  return term::shared_counter_ref(resume_seq_).load(std::memory_order_acquire);
}

uint64_t OutputLog::controller_epoch() const {
  return term::shared_counter_ref(controller_epoch_).load(std::memory_order_acquire);
}

std::vector<ConnRef> OutputLog::subscriber_conns() const {
  std::vector<ConnRef> out;
  out.reserve(viewers_.size() + 1);
  // A connection that is both controller and viewer is listed once for each role.
  if (controller_) out.push_back(controller_->conn);
  for (const auto& [id, viewer] : viewers_)
    out.push_back(viewer.conn);
  return out;
}

std::vector<uint64_t> OutputLog::history_seqs() const {
  std::vector<uint64_t> out;
  out.reserve(ring_.size());
  for (size_t i = 0; i < ring_.size(); ++i)
    out.push_back(ring_.at(i).seq);
  return out;
}

size_t OutputLog::replay_start(uint64_t from_seq) const {
  // The kept chunks are numbered without gaps, ending just below next_seq_.
  const size_t n = ring_.size();
  // Returns an index into the ring, where n means nothing to replay. With next_seq_ 10 and 4
  // chunks kept (6 to 9), 8 gives index 2, 3 is older than all and gives 0, and 10 gives 4.
  if (n == 0 || from_seq >= next_seq_) return n;
  const uint64_t oldest = next_seq_ - n;
  return from_seq <= oldest ? 0 : static_cast<size_t>(from_seq - oldest);
}

void OutputLog::publish_driven_by() {
  // An empty endpoint names no instance whose record could be updated.
  if (endpoint_.empty()) return;
  env_->set_driven_by(endpoint_, controller_by());
}

void OutputLog::publish_viewer_count() {
  if (endpoint_.empty()) return;
  env_->set_viewer_count(endpoint_, viewers_.size());
}

// Called without the log's lock. True means the frame was sent and the resume sequence moved on.
bool send_direct(DirectSend& direct) {
  auto sent = direct.conn.send(**direct.frame);
  // Let go before the result is looked at, so the controller's writer can use the connection again
  // in every outcome.
  direct.conn.release();
  if (!sent) return false;  // the connection is broken: the writer's next write fails, it ends
  if (*sent) {
    advance_resume_seq(*direct.resume_seq, direct.seq);
    return true;
  }
  // The send did not fail but is not complete either, so the resume sequence is left alone. An
  // empty frame with the same number goes to the controller's writer instead; a refusal by the
  // queue is ignored.
  static const SharedFrame kNothing = std::make_shared<const std::string>();
  (void)direct.tx.try_send(ControllerItem{kNothing, direct.seq});
  return false;
}

void deliver_pty_output(Guarded<OutputLog>& log, std::span<const uint8_t> bytes) {
  AppendResult result;
  DirectSend direct;
  if (wedge_trace_enabled()) {
    // The clock starts before the lock is requested, so the difference is the time spent waiting
    // for other holders of the log.
    const auto start = std::chrono::steady_clock::now();
    MutexLock lock(log.mu);
    const auto wait_us =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
    const uint64_t n = drain_appends().fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t total =
        g_acquire_wait_total_us.fetch_add(wait_us, std::memory_order_relaxed) + wait_us;
    atomic_max(g_acquire_wait_max_us, wait_us);
    if (n % kTraceEvery == 0) {
      diag_line(
          str_cat("WEDGE_TRACE drain appends=", n, " acquire_wait_total_us=", total,
                  " acquire_wait_max_us=", g_acquire_wait_max_us.load(std::memory_order_relaxed)));
    }
    result = log.value.append(bytes, &direct);
  } else {
    MutexLock lock(log.mu);
    result = log.value.append(bytes, &direct);
  }
  // Writing after the unlock keeps a slow connection from holding up others who need the log. An
  // append that filled `direct` never asks for the controller to go, so at most one of these two
  // steps runs.
  if (direct.conn) send_direct(direct);
  if (result.controller_must_go) {
    // A subscriber may have set a newer controller between the two locked sections; the epoch
    // check keeps it.
    MutexLock lock(log.mu);
    log.value.drop_stalled_controller(result.epoch);
  }
}

}  // namespace kiv::daemon
