// The numbered chunks read from one peer stream, with at most one subscribing brain connection:
// the subscriber gets every kept chunk from the sequence number it names (the replay) and then
// each new chunk as it is appended. Frames are written to the subscriber's connection while the
// log is locked, so replay and live chunks never overlap, repeat or leave a gap.
//
// Every operation but the constructor is called with the log's mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "kiv-daemon/broker/conn_writer.h"

namespace kiv::daemon {

class StreamLog {
 public:
  StreamLog(uint64_t stream_id, size_t capacity) : stream_id_(stream_id), capacity_(capacity) {}

  // Numbers the chunk, keeps it (the oldest leave beyond the capacity) and sends it live.
  void append(std::span<const uint8_t> bytes);
  // Makes `conn` the subscriber (replacing any) and replays the kept chunks with seq >= from_seq,
  // then "net-stream-eof" when the log is finished.
  void attach(ConnRef conn, uint64_t from_seq);
  // The peer finished its side (or reading failed): tells the subscriber.
  void finish();
  // Forgets the subscriber if it is that very connection.
  void detach(const ConnRef& conn);

  uint64_t stream_id() const { return stream_id_; }
  uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  size_t kept() const { return ring_.size(); }
  const ConnRef& subscriber() const { return subscriber_; }
  // 0: off. A non-zero limit stops the trimming and makes the stream's reader wait while the log
  // holds that many chunks. Nothing sets it in this system.
  uint64_t backpressure_limit() const { return backpressure_limit_; }

 private:
  struct Chunk {
    uint64_t seq;
    std::vector<uint8_t> bytes;
  };

  std::deque<Chunk> ring_;
  uint64_t stream_id_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  ConnRef subscriber_;
  uint64_t backpressure_limit_ = 0;
  bool finished_ = false;
};

// Process-wide counters of the stream trace lines (changed only while tracing).
struct StreamTraceCounters {
  std::atomic<uint64_t> live_send_count{0};
  std::atomic<uint64_t> stream_appends{0};
  std::atomic<uint64_t> stream_append_wait_total_us{0};
  std::atomic<uint64_t> stream_append_wait_max_us{0};
};
StreamTraceCounters& stream_trace_counters();

}  // namespace kiv::daemon
