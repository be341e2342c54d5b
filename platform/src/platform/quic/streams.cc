// The stream handles: writing (bytes held until the peer acknowledges them), finishing and
// resetting a send side; reading, in order, and stopping a receive side.
#include <algorithm>
#include <cstring>

#include "platform/quic/detail/conn_core.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/quic_stats.h"

namespace kiv::platform::quic {

namespace detail {

// Atomic, so the count can be read from any thread without taking a connection's lock.
std::atomic<int64_t> g_live_streams{0};

int64_t live_stream_cores() {
  return g_live_streams.load();
}

}  // namespace detail

using detail::ConnCore;
using detail::quic_error;
using detail::StreamCore;

// ---- SendStream ----

SendStream::SendStream(SendStream&& o) noexcept = default;

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    // The old stream moves into gone, whose destructor finishes it at the end of this block as if
    // the handle had been dropped. A plain member assignment would let go of it without queueing
    // the end. Without the self test, the handle would finish its own stream and end up empty.
    SendStream gone(std::move(*this));
    s_ = std::move(o.s_);
    use_ = std::move(o.use_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!s_ || !use_) return;
  ConnCore* c = use_->c.get();
  if (c->rt->stopping()) return;
  // Dropping the handle ends the stream normally, unless it was already finished or reset; bytes
  // queued earlier are not discarded here. The lambda holds its own references because it may run
  // on the I/O thread after the handle is gone.
  auto drop = [s = s_, use = use_] {
    s->send_handle = false;
    if (!s->fin_wanted && !s->reset_sent) {
      s->fin_wanted = true;
      use->c->queue_stream(s);
    }
  };
  if (c->rt->on_io_thread()) {
    drop();
  } else {
    asio::post(c->ex, drop);
  }
}

uint64_t SendStream::id() const {
  // 0 is also a real QUIC stream id, so it does not prove that the handle is empty.
  return s_ ? static_cast<uint64_t>(s_->id) : 0;
}

namespace {
// Why a send side cannot take bytes, or nothing.
std::optional<IoError> send_blocker(ConnCore& c, StreamCore& s) {
  // Local causes come first, then the peer's, then the connection's. A closed stream counts as
  // stopped by the peer only while the connection has no close reason; otherwise the reason is
  // reported. write_all and finish hold c.mu when they call this directly.
  if (s.reset_sent) return quic_error("stream was reset");
  if (s.fin_wanted) return quic_error("stream already finished");
  if (s.stopped_by_peer || (s.closed && !c.reason)) return quic_error("stream stopped by peer");
  if (c.reason) return quic_error("connection lost: " + c.reason->to_string());
  return std::nullopt;
}
}  // namespace

Task<IoResult<void>> SendStream::write_all(std::span<const uint8_t> data, size_t* taken) {
  if (!s_) co_return tl::unexpected(quic_error("write on an empty stream handle"));
  // Own references keep the stream and connection alive while the coroutine is parked, even if the
  // handle is moved or destroyed. The memory behind data gets no such protection: the caller must
  // keep it valid until the write completes.
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "write");
  size_t done = 0;
  while (done < data.size()) {
    // Room is measured in unacknowledged bytes, so sent data still counts until the peer
    // acknowledges it. The wait also ends on a blocker, which is why the blocker is fetched again
    // below.
    co_await platform::detail::park(c, c->mu, s->writers, [&] {
      return send_blocker(*c, *s).has_value() || s->written - s->acked < detail::kSendBufferLimit;
    });
    std::optional<IoError> blocked;
    {
      std::unique_lock lk(c->mu);
      blocked = send_blocker(*c, *s);
    }
    if (blocked) co_return tl::unexpected(*blocked);
    uint64_t room = detail::kSendBufferLimit - (s->written - s->acked);
    // With 250 bytes left and room for 100, this queues 100 and the loop parks again for the other
    // 150. The next line caps a chunk at 1 MiB, so 3 MiB with enough room becomes three chunks.
    size_t n = static_cast<size_t>(std::min<uint64_t>(data.size() - done, room));
    n = std::min<size_t>(n, 1 << 20);
    s->chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                           data.begin() + static_cast<std::ptrdiff_t>(done + n));
    s->written += n;
    done += n;
    // Updated after each chunk, so after an error it tells how much was queued. It is left
    // untouched if nothing was, so the caller should set it beforehand.
    if (taken != nullptr) *taken = done;
    // Queued inside the loop because the next round may wait for acknowledgements of these very
    // bytes. Success therefore means that all data was queued, not that it was delivered.
    c->queue_stream(s);
  }
  co_return IoResult<void>();
}

IoResult<void> SendStream::finish() {
  if (!s_) return tl::unexpected(quic_error("finish on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "finish");
  std::optional<IoError> blocked;
  {
    std::unique_lock lk(c->mu);
    blocked = send_blocker(*c, *s_);
  }
  // A second finish is an error, whereas a second reset succeeds.
  if (blocked) return tl::unexpected(*blocked);
  s_->fin_wanted = true;
  c->queue_stream(s_);
  return {};
}

IoResult<void> SendStream::reset(uint64_t code) {
  if (!s_) return tl::unexpected(quic_error("reset on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "reset");
  // Tested before the connection, so repeating a reset succeeds even after the connection is lost.
  // fin_wanted is not tested: a finished stream can still be reset.
  if (s_->reset_sent) return {};
  if (!c->usable()) return tl::unexpected(quic_error(c->lost_text()));
  if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s_->id, code);
  {
    std::unique_lock lk(c->mu);
    // Set under the lock and before the wake-up, so that a parked write_all sees it and returns
    // "stream was reset".
    s_->reset_sent = true;
    s_->drop_unsent();
    s_->writers.wake_all();
  }
  // The shutdown call above only records the reset in ngtcp2; the frame leaves with a later packet
  // write.
  c->schedule_write();
  return {};
}

// ---- RecvStream ----

RecvStream::RecvStream(RecvStream&& o) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    // As for SendStream, the old stream goes through the destructor, which here asks the peer to
    // stop if its end was not yet read.
    RecvStream gone(std::move(*this));
    s_ = std::move(o.s_);
    use_ = std::move(o.use_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!s_ || !use_) return;
  ConnCore* c = use_->c.get();
  if (c->rt->stopping()) return;
  auto drop = [s = s_, use = use_] {
    ConnCore& c = *use->c;
    s->recv_handle = false;
    if (!s->fin_read && !s->reset_by_peer && !s->recv_stopped) {
      // Nobody reads on: ask the peer to stop, and give back what was buffered.
      s->recv_stopped = true;
      // The count is saved before it is zeroed, because consumed must still be told how many bytes
      // were discarded.
      uint64_t dropped = s->rbytes;
      s->rbuf.clear();
      s->rbytes = 0;
      if (c.usable() && !s->closed) ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
      c.consumed(*s, dropped);
    }
    c.maybe_return_credit(*s);
  };
  if (c->rt->on_io_thread()) {
    drop();
  } else {
    asio::post(c->ex, drop);
  }
}

uint64_t RecvStream::id() const {
  return s_ ? static_cast<uint64_t>(s_->id) : 0;
}

namespace {

Task<void> wait_readable(const std::shared_ptr<StreamCore>& s, const std::shared_ptr<ConnCore>& c) {
  // Tells only that something happened; take works out what. s and c are references, so the caller
  // must keep both pointers alive across the await, as the local copies in read_chunk and
  // read_exact do.
  co_await platform::detail::park(c, c->mu, s->readers, [&] {
    return s->rbytes > 0 || s->fin_received || s->reset_by_peer || s->recv_stopped ||
           c->reason.has_value();
  });
}

// Copies up to out.size() buffered bytes; with none buffered, tells the end (0) or the error.
IoResult<size_t> take(StreamCore& s, ConnCore& c, std::span<uint8_t> out) {
  size_t copied = 0;
  std::optional<IoError> err;
  bool at_end = false;
  {
    std::unique_lock lk(c.mu);
    // With chunks of 5 and 8 bytes, rfront 2 and room for 7, the first round copies the 3 bytes
    // left and pops the chunk, and the second copies 4 and leaves rfront at 4. rbytes falls from
    // 11 to 4.
    while (copied < out.size() && !s.rbuf.empty()) {
      auto& front = s.rbuf.front();
      size_t n = std::min(out.size() - copied, front.size() - s.rfront);
      std::memcpy(out.data() + copied, front.data() + s.rfront, n);
      copied += n;
      s.rfront += n;
      if (s.rfront == front.size()) {
        s.rbuf.pop_front();
        s.rfront = 0;
      }
    }
    s.rbytes -= copied;
    // Buffered bytes are delivered before any end or error. The end is tested before the
    // connection, so a stream that was received whole still ends normally if the connection is
    // lost afterwards.
    if (copied == 0) {
      if (s.reset_by_peer) {
        err = quic_error(str_cat("stream reset by peer: error code ", *s.reset_by_peer));
      } else if (s.recv_stopped) {
        err = quic_error("stream reading was stopped");
      } else if (s.fin_received) {
        at_end = true;
      } else if (c.reason) {
        err = quic_error("connection lost: " + c.reason->to_string());
      }
    }
  }
  if (copied > 0) c.consumed(s, copied);
  if (err) return tl::unexpected(*err);
  // The credit step runs on the first sight of the end; later reads just return 0 again.
  if (at_end && !s.fin_read) {
    s.fin_read = true;
    c.maybe_return_credit(s);
  }
  return copied;
}

}  // namespace

Task<IoResult<std::optional<std::vector<uint8_t>>>> RecvStream::read_chunk(size_t max) {
  using Out = IoResult<std::optional<std::vector<uint8_t>>>;
  if (!s_) co_return Out(tl::unexpected(quic_error("read on an empty stream handle")));
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "read");
  // An empty vector, as distinct from the nullopt that marks the end. Passed on to take, an empty
  // buffer would give 0 and be mistaken for the end.
  if (max == 0) co_return Out(std::optional<std::vector<uint8_t>>(std::vector<uint8_t>()));
  co_await wait_readable(s, c);
  size_t n = 0;
  {
    std::unique_lock lk(c->mu);
    // Sized by what is buffered: with max 65536 and 1200 bytes waiting, 1200 are allocated. If an
    // end or error woke the read, n is 0 and take reports which.
    n = static_cast<size_t>(std::min<uint64_t>(max, s->rbytes));
  }
  std::vector<uint8_t> buf(n);
  auto r = take(*s, *c, buf);
  if (!r) co_return Out(tl::unexpected(r.error()));
  if (*r == 0) co_return Out(std::optional<std::vector<uint8_t>>());
  buf.resize(*r);
  co_return Out(std::optional<std::vector<uint8_t>>(std::move(buf)));
}

Task<IoResult<void>> RecvStream::read_exact(std::span<uint8_t> out) {
  if (!s_) co_return tl::unexpected(quic_error("read on an empty stream handle"));
  std::shared_ptr<StreamCore> s = s_;
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "read");
  size_t got = 0;
  while (got < out.size()) {
    co_await wait_readable(s, c);
    auto r = take(*s, *c, out.subspan(got));
    if (!r) co_return tl::unexpected(r.error());
    // If 10 bytes are wanted and the stream ends after 4, the error says "4 of 10" and those 4 are
    // already in out. When out fills up, reading stops there, so the end of the stream goes
    // unnoticed until another read.
    if (*r == 0)
      co_return tl::unexpected(
          IoError(IoErrorKind::UnexpectedEof,
                  str_cat("stream ended after ", got, " of ", out.size(), " bytes")));
    got += *r;
  }
  co_return IoResult<void>();
}

IoResult<void> RecvStream::stop(uint64_t code) {
  if (!s_) return tl::unexpected(quic_error("stop on an empty stream handle"));
  std::shared_ptr<ConnCore> c = use_->c;
  detail::require_io_thread(c->rt, "stop");
  if (s_->recv_stopped || s_->fin_read) return {};
  uint64_t dropped = 0;
  {
    std::unique_lock lk(c->mu);
    // Set before the wake-up, so a parked reader finds it and returns "stream reading was
    // stopped".
    s_->recv_stopped = true;
    dropped = s_->rbytes;
    s_->rbuf.clear();
    s_->rbytes = 0;
    s_->readers.wake_all();
  }
  if (c->usable() && !s_->closed) ngtcp2_conn_shutdown_stream_read(c->conn, s_->id, code);
  c->consumed(*s_, dropped);
  c->maybe_return_credit(*s_);
  return {};
}

}  // namespace kiv::platform::quic
