// A connection's write path: which stream goes next, its unsent bytes handed to ngtcp2, and the
// packets built gathered into segmented sends.
#include <array>
#include <cstring>
#include <span>

#include "platform/quic/detail/conn_core.h"
#include "platform/quic/detail/endpoint_core.h"

namespace kiv::platform::quic::detail {

namespace {

// Packets of equal size go out together in one segmented send (UDP GSO); a smaller packet ends a
// batch. Packets are built in place at tail().
class PacketBatch {
 public:
  PacketBatch(ConnCore& c, std::vector<uint8_t>& buf) : c_(c), buf_(buf) {
    buf_.resize(kMaxBatch * kMaxPacket);
  }

  // Where the next packet is built (room for kMaxPacket bytes).
  uint8_t* tail() { return buf_.data() + len_; }

  // Takes the packet of `n` bytes just built at tail().
  void add(size_t n) {
    if (count_ > 0 && n > segment_) {
      // Larger than the batch's packets: send those, and start a batch with this one.
      c_.send_batch(buf_.data(), len_, segment_);
      std::memmove(buf_.data(), buf_.data() + len_, n);
      len_ = n;
      segment_ = n;
      count_ = 1;
    } else {
      if (count_ == 0) segment_ = n;
      len_ += n;
      ++count_;
      if (n < segment_ || count_ == kMaxBatch) flush();
    }
  }

  void flush() {
    if (len_ > 0) c_.send_batch(buf_.data(), len_, segment_);
    len_ = segment_ = count_ = 0;
  }

 private:
  ConnCore& c_;
  std::vector<uint8_t>& buf_;
  size_t len_ = 0;
  size_t segment_ = 0;  // the size of the batch's packets
  size_t count_ = 0;
};

// The unsent bytes of `s`, from the chunk holding offset `sent` on, as at most vec.size() pieces;
// adds the FIN flag to `flags` when they reach the end the application asked for.
size_t unsent_data(StreamCore& s, std::span<ngtcp2_vec> vec, uint32_t& flags) {
  size_t nvec = 0;
  uint64_t off = s.chunks_base;
  for (auto& ch : s.chunks) {
    if (nvec == vec.size()) break;
    uint64_t end = off + ch.size();
    if (end > s.sent) {
      size_t skip = s.sent > off ? static_cast<size_t>(s.sent - off) : 0;
      vec[nvec++] = {ch.data() + skip, ch.size() - skip};
    }
    off = end;
  }
  bool all = nvec == 0 || off >= s.written;
  if (s.fin_wanted && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return nvec;
}

}  // namespace

void ConnCore::schedule_write() {
  if (write_scheduled || !usable()) return;
  write_scheduled = true;
  asio::post(ex, [self = shared_from_this()] { self->write_now(); });
}

void ConnCore::queue_stream(const std::shared_ptr<StreamCore>& s) {
  if (!s->in_send_queue && s->has_unsent() && !s->closed && !s->reset_sent) {
    s->in_send_queue = true;
    sendq.push_back(s);
  }
  schedule_write();
}

void ConnCore::send_packet(const uint8_t* data, size_t n) {
  if (auto e = ep.lock())
    e->send_to(reinterpret_cast<const sockaddr*>(&remote_sa), remote_salen, data, n);
}

void ConnCore::send_batch(const uint8_t* data, size_t n, size_t segment) {
  if (auto e = ep.lock())
    e->send_segments(reinterpret_cast<const sockaddr*>(&remote_sa), remote_salen, data, n, segment);
}

std::shared_ptr<StreamCore> ConnCore::next_send_stream() {
  while (!sendq.empty()) {
    auto& front = sendq.front();
    if (front->has_unsent() && !front->closed && !front->reset_sent) return front;
    front->in_send_queue = false;
    sendq.pop_front();
  }
  return nullptr;
}

void ConnCore::set_aside_stream(StreamCore& s, ngtcp2_ssize err) {
  // Blocked by flow control (extend_max_stream_data queues it again), or shut: ngtcp2 answers a
  // peer's STOP_SENDING by resetting the stream itself.
  if (err != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    std::unique_lock lk(mu);
    s.stopped_by_peer = true;
    s.drop_unsent();
    s.writers.wake_all();
  }
  s.in_send_queue = false;
  sendq.pop_front();
}

void ConnCore::write_now() {
  write_scheduled = false;
  if (!usable()) return;
  auto self = shared_from_this();
  auto e = ep.lock();
  if (!e) return;
  PacketBatch batch(*this, e->batch);
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int packets = 0;
  std::array<ngtcp2_vec, 16> vec;
  for (;;) {
    // The first stream with something to send, or none (acknowledgements, control frames).
    std::shared_ptr<StreamCore> s = next_send_stream();
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    size_t nvec = s ? unsent_data(*s, vec, flags) : 0;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.tail(), kMaxPacket, &ndatalen, flags,
                                  s ? s->id : -1, nvec > 0 ? vec.data() : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        set_aside_stream(*s, nwrite);
        continue;
      }
      batch.flush();
      close_transport(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    batch.add(static_cast<size_t>(nwrite));
    if (s && !s->has_unsent()) {
      s->in_send_queue = false;
      sendq.pop_front();
    } else if (s && sendq.size() > 1) {
      // Round robin between streams with data.
      sendq.splice(sendq.end(), sendq, sendq.begin());
    }
    if (++packets >= kPacketsPerWrite) {
      // Let other work (incoming acknowledgements) run; continue right after it.
      schedule_write();
      break;
    }
  }
  batch.flush();
  // Pacing before the handshake completes holds the client's last flight back.
  if (handshake_done) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

}  // namespace kiv::platform::quic::detail
