/*
 * Numbers the chunks of a stream, keeps them in a ring and pushes them to the subscriber's queue.
 * A chunk enters the ring before it is sent, and the ring is what attach replays. Sequence numbers
 * count within one log, while stamps and the byte total come from the budget shared between logs.
 */
#include "kiv-daemon/network/stream_log.h"

#include "base/diag.h"
#include "base/strcat.h"

namespace kiv::daemon {

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

// Without this, the chunks of a destroyed log would count against the other logs for good.
StreamLog::~StreamLog() {
  if (budget_) budget_->bytes.fetch_sub(kept_bytes_, std::memory_order_relaxed);
}

void StreamLog::pop_front() {
  // Read before the pop, which may release the last reference to the bytes. The ring must not be
  // empty.
  const size_t n = ring_.front().bytes->size();
  ring_.pop_front();
  kept_bytes_ -= n;
  if (budget_) budget_->bytes.fetch_sub(n, std::memory_order_relaxed);
}

std::optional<uint64_t> StreamLog::oldest_stamp() const {
  if (ring_.empty()) return std::nullopt;
  return ring_.front().stamp;
}

void StreamLog::drop_oldest() {
  if (!ring_.empty()) pop_front();
}

void StreamLog::append(std::span<const uint8_t> bytes) {
  const uint64_t seq = next_seq_++;
  auto chunk = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  uint64_t stamp = 0;
  if (budget_) {
    stamp = budget_->next_stamp.fetch_add(1, std::memory_order_relaxed);
    budget_->bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  }
  kept_bytes_ += bytes.size();
  ring_.push_back(Chunk{seq, stamp, chunk});
  if (backpressure_limit_ == 0) {
    // With a capacity of 3, the fourth append drops seq 0. At capacity 0 even the new chunk
    // leaves, but the local pointer still holds it for the live send.
    while (ring_.size() > capacity_)
      pop_front();
  }
  const bool trace = wedge_trace_enabled();
  if (subscriber_) {
    const bool wrote = queue_->push_data(stream_id_, seq, std::move(chunk));
    if (trace) {
      uint64_t count =
          stream_trace_counters().live_send_count.fetch_add(1, std::memory_order_relaxed) + 1;
      if (count == 1 || count % 256 == 0 || !wrote) {
        diag_line(str_cat("WEDGE_TRACE c3: stream=", stream_id_, " live-send seq=", seq,
                          " count=", count, " write_ok=", wrote ? "true" : "false"));
      }
    }
  } else if (trace) {
    diag_line(str_cat("WEDGE_TRACE c3-DROP: stream=", stream_id_, " append seq=", seq,
                      " but NO subscriber yet"));
  }
}

// With chunks 5 to 8 kept, from_seq 7 replays 7 and 8, and from_seq 3 starts at 5. The end event
// then carries 9, one past the last chunk.
void StreamLog::attach(ConnRef conn, uint64_t from_seq) {
  queue_ = NetEventQueue::of(conn);
  subscriber_ = std::move(conn);
  for (const Chunk& c : ring_) {
    if (c.seq >= from_seq) (void)queue_->push_data(stream_id_, c.seq, c.bytes);
  }
  if (finished_) queue_->push_eof(stream_id_, next_seq_);
}

void StreamLog::finish() {
  finished_ = true;
  if (subscriber_) queue_->push_eof(stream_id_, next_seq_);
}

void StreamLog::detach(const ConnRef& conn) {
  // A late detach from a connection that was already replaced must not remove its successor.
  if (subscriber_ == conn) {
    subscriber_.reset();
    queue_.reset();
  }
}

}  // namespace kiv::daemon
