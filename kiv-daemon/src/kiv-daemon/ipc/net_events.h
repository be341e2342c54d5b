// The network events of one brain connection (stream data, stream ends, presence): the stream and
// presence logs queue them without waiting, while holding their own lock, and one writer thread
// per connection writes them to the brain in queue order. A brain that stops reading therefore
// holds up nothing but its own events: once its queue is full, further stream data and presence
// events are dropped, and the brain sees the jump in sequence numbers as a gap.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/msg/network.h"

namespace kiv::daemon {

class NetEventQueue {
 public:
  // Stream data queued at most, in bytes of chunk data, counting the batch being written until it
  // is written, so a brain that stops reading is sent no more than this and what its socket
  // holds; presence events queued at most.
  static constexpr size_t kDataByteBound = size_t{8} << 20;
  static constexpr size_t kPresenceBound = 1024;
  // What the writer takes out of the queue for one batched write: this many events at most, and
  // no more once their chunk data reaches kWriteBatchBytes.
  static constexpr size_t kWriteBatchEvents = 64;
  static constexpr size_t kWriteBatchBytes = 512 * 1024;

  using Chunk = std::shared_ptr<const std::vector<uint8_t>>;

  NetEventQueue(size_t data_byte_bound, size_t presence_bound)
      : data_byte_bound_(data_byte_bound), presence_bound_(presence_bound) {}

  // The connection's queue, made with its writer thread on first use.
  static std::shared_ptr<NetEventQueue> of(const ConnRef& conn);

  // Never wait. Stream data that does not fit within the byte bound is dropped, as is a presence
  // event beyond the presence bound (both return false); a stream's end is always queued.
  bool push_data(uint64_t stream_id, uint64_t seq, Chunk bytes);
  void push_eof(uint64_t stream_id, uint64_t next_seq);
  bool push_presence(const NetPresenceEvent& event);

  // Waits until every event queued before the call has been written (or the queue closed).
  void flush();
  // Drops what is queued and ends the writer thread; later events are dropped.
  void close();

  // The writer thread's body: writes queued events to `conn` until the queue is closed.
  void run(std::weak_ptr<ConnWriter> conn);

 private:
  struct Item {
    enum class Kind { Data, Eof, Presence } kind;
    uint64_t stream_id = 0;
    uint64_t seq = 0;  // the chunk's number, or the end's next_seq
    Chunk bytes;
    NetPresenceEvent presence;
  };

  const size_t data_byte_bound_;
  const size_t presence_bound_;
  Mutex mu_;
  CondVar ready_;    // the writer waits for events
  CondVar drained_;  // flush waits for the writer
  std::deque<Item> items_ KIV_GUARDED_BY(mu_);
  size_t data_bytes_ KIV_GUARDED_BY(mu_) = 0;
  size_t presence_ KIV_GUARDED_BY(mu_) = 0;
  uint64_t queued_ KIV_GUARDED_BY(mu_) = 0;  // events ever queued
  uint64_t written_ KIV_GUARDED_BY(mu_) =
      0;  // events ever taken and written (or dropped at the close)
  bool closed_ KIV_GUARDED_BY(mu_) = false;
};

}  // namespace kiv::daemon
