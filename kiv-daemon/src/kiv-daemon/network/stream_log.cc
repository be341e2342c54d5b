#include "kiv-daemon/network/stream_log.h"

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/msg.h"

namespace kiv::daemon {

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

void StreamLog::append(std::span<const uint8_t> bytes) {
  const uint64_t seq = next_seq_++;
  ring_.push_back(Chunk{seq, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  if (backpressure_limit_ == 0) {
    while (ring_.size() > capacity_)
      ring_.pop_front();
  }
  const bool trace = wedge_trace_enabled();
  if (subscriber_) {
    auto wrote = subscriber_->write_envelope(net_stream_data_envelope(stream_id_, seq, bytes));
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

void StreamLog::attach(ConnRef conn, uint64_t from_seq) {
  subscriber_ = std::move(conn);
  for (const Chunk& c : ring_) {
    if (c.seq >= from_seq)
      (void)subscriber_->write_envelope(net_stream_data_envelope(stream_id_, c.seq, c.bytes));
  }
  if (finished_) (void)subscriber_->write_envelope(net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::finish() {
  finished_ = true;
  if (subscriber_)
    (void)subscriber_->write_envelope(net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::detach(const ConnRef& conn) {
  if (subscriber_ == conn) subscriber_.reset();
}

}  // namespace kiv::daemon
