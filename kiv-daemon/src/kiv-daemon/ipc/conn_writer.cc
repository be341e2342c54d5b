/*
 * Writes frames to one connection so that they stay whole and in order, whichever thread sends
 * them. Blocking writes go through write_locked under the mutex and share one deadline; a Direct
 * holds the same mutex and tries to write at once, leaving unsent bytes in rest_. Those bytes must
 * go out before any later frame. After a failed or zero-length write the connection is marked
 * broken and refuses further writes.
 */
#include "kiv-daemon/ipc/conn_writer.h"

#include <array>

#include "base/record.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/net_events.h"

namespace kiv::daemon {

ConnWriter::ConnWriter(platform::LocalSendHalf send, std::chrono::milliseconds send_timeout)
    : send_(std::move(send)), send_timeout_(send_timeout) {}

ConnWriter::~ConnWriter() {
  if (net_events_) net_events_->close();
}

bool ConnWriter::broken() const {
  MutexLock lock(mu_);
  return broken_;
}

IoError ConnWriter::break_locked(IoResult<size_t> failed) {
  // Part of a frame may have gone out: the peer could no longer find frame boundaries.
  broken_ = true;
  rest_.clear();
  send_.shutdown_both();
  // A successful write of zero bytes also ends up here and is reported as WriteZero.
  if (!failed) return std::move(failed.error());
  return IoError{IoErrorKind::WriteZero, "failed to write whole buffer"};
}

IoResult<void> ConnWriter::flush_rest_locked(std::chrono::steady_clock::time_point deadline) {
  size_t at = 0;
  while (at < rest_.size()) {
    const std::span<const uint8_t> buf(reinterpret_cast<const uint8_t*>(rest_.data()) + at,
                                       rest_.size() - at);
    auto n = send_.write_vectored_until(std::span(&buf, 1), deadline);
    if (!n || *n == 0) return tl::unexpected(break_locked(std::move(n)));
    at += *n;
  }
  rest_.clear();
  return {};
}

ConnWriter::Direct ConnWriter::try_direct() {
  Direct d;
  // Does not wait: if another writer holds the mutex, or the connection is broken, the returned
  // Direct has no writer set and must not be used to send.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || broken_) return d;
  d.writer_ = this;
  d.lock_ = std::move(lock);
  return d;
}

// Returns true when the whole frame was written, false when some of it is queued in rest_. If 100
// bytes of a 300-byte frame are taken, the other 200 are kept, and the next frame is appended
// behind them.
IoResult<bool> ConnWriter::Direct::send(std::string_view frame) {
  ConnWriter& w = *writer_;
  if (w.broken_) return io_err(IoErrorKind::BrokenPipe, "connection writer is broken");
  if (!w.rest_.empty()) {
    w.rest_.append(frame);
    return false;
  }
  auto n = w.send_.try_write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
  if (!n) return tl::unexpected(w.break_locked(std::move(n)));
  if (*n == frame.size()) return true;
  w.rest_.assign(frame.substr(*n));
  return false;
}

IoResult<void> ConnWriter::write_locked(std::span<const std::string_view> frames, size_t* whole) {
  if (whole != nullptr) *whole = 0;
  if (broken_) return io_err(IoErrorKind::BrokenPipe, "connection writer is broken");
  // One deadline for everything written under this lock, however the peer paces its reading.
  const auto deadline = send_timeout_.count() > 0 ? std::chrono::steady_clock::now() + send_timeout_
                                                  : std::chrono::steady_clock::time_point::max();
  if (!rest_.empty()) {
    if (auto r = flush_rest_locked(deadline); !r) return r;
  }
  // Frame `next` from byte `offset` on is the first not yet written.
  size_t next = 0;
  size_t offset = 0;
  std::array<std::span<const uint8_t>, platform::LocalSendHalf::kMaxWriteBuffers> bufs;
  for (;;) {
    // Leading empty frames are skipped, since a write of no bytes would return 0 and count as a
    // failure.
    while (next < frames.size() && frames[next].empty())
      ++next;
    if (next == frames.size()) break;
    size_t count = 0;
    for (size_t i = next; i < frames.size() && count < bufs.size(); ++i) {
      const size_t from = i == next ? offset : 0;
      bufs[count++] = std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(frames[i].data()) + from, frames[i].size() - from);
    }
    auto n = send_.write_vectored_until(std::span(bufs.data(), count), deadline);
    if (!n || *n == 0) return tl::unexpected(break_locked(std::move(n)));
    // Moves past what was written. With frames of 10, 5 and 8 bytes and 12 written, next becomes 1
    // and offset 2, so `whole` reports 1 and the next write starts at the third byte of the second
    // frame.
    for (size_t left = *n; left > 0;) {
      const size_t rest = frames[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      ++next;
    }
    if (whole != nullptr) *whole = next;
  }
  if (whole != nullptr) *whole = frames.size();
  return {};
}

IoResult<void> ConnWriter::write_frames(std::span<const std::string_view> frames, size_t* whole) {
  MutexLock lock(mu_);
  return write_locked(frames, whole);
}

IoResult<void> ConnWriter::write_envelope(const Envelope& env) {
  auto frame = encode_frame(env);
  // A frame that cannot be encoded fails before anything is written, so the connection stays
  // usable.
  if (!frame) return tl::unexpected(std::move(frame.error()));
  return write_frame_bytes(*frame);
}

void send_envelope(const ConnRef& conn, const Envelope& env) {
  (void)conn->write_envelope(env);
}

void send_error(const ConnRef& conn, std::string_view message) {
  send_envelope(conn, envelope_of(ErrorEvent{std::string(message)}));
}

}  // namespace kiv::daemon
