// The numbered chunks read from one peer stream, with at most one subscribing brain connection:
// the subscriber gets every kept chunk from the sequence number it names (the replay) and then
// each new chunk as it is appended. Events are queued on the subscriber's network event queue
// while the log is locked, so replay and live chunks never overlap, repeat or leave a gap unless
// the queue of a brain that stopped reading drops them.
//
// Every operation but the constructor is called with the log's mutex held (it lives in a Guarded).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/net_events.h"

namespace kiv::daemon {

// The bytes that the stream logs of one host keep together, and a stamp per kept chunk that
// orders all chunks of all logs by age, so that trimming can take the oldest first.
struct StreamBudget {
  explicit StreamBudget(uint64_t limit_bytes) : limit(limit_bytes) {}
  bool over() const { return bytes.load(std::memory_order_relaxed) > limit; }
  // Trimming goes a little below the limit, so that it does not run again at every append.
  bool above_target() const { return bytes.load(std::memory_order_relaxed) > limit - limit / 16; }

  const uint64_t limit;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> next_stamp{0};
  Mutex trim_mu;  // one trimmer at a time
};

class StreamLog {
 public:
  // Without a budget the log keeps `capacity` chunks and accounts for nothing.
  StreamLog(uint64_t stream_id, size_t capacity, std::shared_ptr<StreamBudget> budget = nullptr)
      : stream_id_(stream_id), capacity_(capacity), budget_(std::move(budget)) {}
  ~StreamLog();
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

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

  // The budget stamp of the oldest kept chunk; none when nothing is kept.
  std::optional<uint64_t> oldest_stamp() const;
  // Drops the oldest kept chunk (a later replay starts after it).
  void drop_oldest();
  size_t kept_bytes() const { return kept_bytes_; }

 private:
  struct Chunk {
    uint64_t seq;
    uint64_t stamp;
    NetEventQueue::Chunk bytes;
  };

  void pop_front();

  std::deque<Chunk> ring_;
  uint64_t stream_id_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  std::shared_ptr<StreamBudget> budget_;
  size_t kept_bytes_ = 0;
  ConnRef subscriber_;
  std::shared_ptr<NetEventQueue> queue_;  // the subscriber's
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
