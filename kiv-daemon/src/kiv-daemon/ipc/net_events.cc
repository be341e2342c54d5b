/*
 * Producers append events under mu_ and wake one detached thread, which takes them out in batches,
 * encodes them with the lock released and hands the frames to the connection in one write.
 * data_bytes_ and presence_ bound what may wait, while queued_ and written_ only grow and tell
 * flush when the events ahead of it are done. Closing empties the queue and releases both the
 * writer and a waiting flush.
 */
#include "kiv-daemon/ipc/net_events.h"

#include <string>
#include <string_view>

#include "base/thread.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"

namespace kiv::daemon {

std::shared_ptr<NetEventQueue> NetEventQueue::of(const ConnRef& conn) {
  MutexLock lock(conn->net_events_mu_);
  if (!conn->net_events_) {
    auto queue = std::make_shared<NetEventQueue>(kDataByteBound, kPresenceBound);
    conn->net_events_ = queue;
    // The thread owns the queue but holds the connection weakly, since a strong reference would
    // keep the connection alive for as long as its writer runs.
    spawn_detached("kiv-net-events",
                   [queue, weak = std::weak_ptr<ConnWriter>(conn)] { queue->run(weak); });
  }
  return conn->net_events_;
}

bool NetEventQueue::push_data(uint64_t stream_id, uint64_t seq, Chunk bytes) {
  {
    MutexLock lock(mu_);
    // data_bytes_ never exceeds the bound, so the subtraction cannot wrap. With 8388608 allowed
    // and 8000000 counted, a chunk of 388608 bytes still fits and one byte more is refused.
    if (closed_ || bytes->size() > data_byte_bound_ - data_bytes_) return false;
    data_bytes_ += bytes->size();
    items_.push_back(Item{Item::Kind::Data, stream_id, seq, std::move(bytes), {}});
    ++queued_;
  }
  ready_.notify_one();
  return true;
}

void NetEventQueue::push_eof(uint64_t stream_id, uint64_t next_seq) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // An end counts against neither bound, so it gets in even when the stream's data was just
    // refused.
    items_.push_back(Item{Item::Kind::Eof, stream_id, next_seq, nullptr, {}});
    ++queued_;
  }
  ready_.notify_one();
}

bool NetEventQueue::push_presence(const NetPresenceEvent& event) {
  {
    MutexLock lock(mu_);
    if (closed_ || presence_ >= presence_bound_) return false;
    ++presence_;
    items_.push_back(Item{Item::Kind::Presence, 0, 0, nullptr, event});
    ++queued_;
  }
  ready_.notify_one();
  return true;
}

void NetEventQueue::flush() {
  MutexLock lock(mu_);
  // The target is fixed once, so events pushed during the wait do not prolong it: with queued_ at
  // 10 and written_ at 7, three more are awaited.
  const uint64_t target = queued_;
  while (written_ < target && !closed_)
    drained_.wait(lock);
}

void NetEventQueue::close() {
  std::deque<Item> dropped;  // released outside the lock
  {
    MutexLock lock(mu_);
    closed_ = true;
    dropped.swap(items_);
    data_bytes_ = 0;
    presence_ = 0;
    written_ = queued_;
  }
  ready_.notify_all();
  drained_.notify_all();
}

void NetEventQueue::run(std::weak_ptr<ConnWriter> weak) {
  std::vector<Item> batch;
  size_t batch_bytes = 0;  // the batch's chunk data
  std::vector<std::string> frames;
  std::vector<std::string_view> views;
  for (;;) {
    batch.clear();
    {
      MutexLock lock(mu_);
      while (items_.empty() && !closed_)
        ready_.wait(lock);
      if (closed_) return;
      batch_bytes = 0;
      // The byte limit is tested before each take, so the last chunk may overshoot it: 500 KiB
      // taken plus a 100 KiB chunk makes 600 KiB. A chunk above the limit thus still goes out.
      while (!items_.empty() && batch.size() < kWriteBatchEvents &&
             batch_bytes < kWriteBatchBytes) {
        Item& item = items_.front();
        if (item.kind == Item::Kind::Data) {
          batch_bytes += item.bytes->size();
        } else if (item.kind == Item::Kind::Presence) {
          --presence_;
        }
        batch.push_back(std::move(item));
        items_.pop_front();
      }
    }
    frames.clear();
    views.clear();
    for (const Item& item : batch) {
      Envelope env = item.kind == Item::Kind::Data
                         ? net_stream_data_envelope(item.stream_id, item.seq, *item.bytes)
                     : item.kind == Item::Kind::Eof
                         ? net_stream_eof_envelope(item.stream_id, item.seq)
                         : net_presence_envelope(item.presence);
      // An event that does not encode is left out of the write but still counted in written_
      // below, or flush would wait for it forever.
      if (auto frame = encode_frame(env)) frames.push_back(std::move(*frame));
    }
    // Views are taken only once frames is complete, because its growth moves the strings and could
    // leave earlier views dangling.
    for (const std::string& f : frames)
      views.push_back(f);
    if (std::shared_ptr<ConnWriter> conn = weak.lock()) {
      // Write errors are ignored, as for every frame to a brain: a broken connection fails the
      // later writes at once.
      (void)conn->write_frames(views);
    }
    {
      MutexLock lock(mu_);
      written_ += batch.size();
      // The batch's data counts against the bound until it is written: a brain that stops
      // reading is sent no more than the bound and what its socket holds.
      if (!closed_) data_bytes_ -= batch_bytes;
    }
    drained_.notify_all();
  }
}

}  // namespace kiv::daemon
