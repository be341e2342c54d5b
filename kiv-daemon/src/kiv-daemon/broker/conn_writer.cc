/*
 * Sends encoded frames to one brain; every write ends in write_locked, which needs mu_ held. The
 * first failed write marks the connection broken, so later writes fail without touching the
 * socket.
 */
#include "kiv-daemon/broker/conn_writer.h"

#include "base/record.h"
#include "kiv-daemon/codec.h"
#include "kiv-daemon/msg.h"

namespace kiv::daemon {

ConnWriter::ConnWriter(platform::LocalSendHalf send, std::chrono::milliseconds send_timeout)
    : send_(std::move(send)) {
  // A zero or negative timeout leaves the socket without one set here.
  if (send_timeout.count() > 0) (void)send_.set_send_timeout(send_timeout);
}

bool ConnWriter::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

IoResult<void> ConnWriter::write_locked(std::span<const std::string_view> frames) {
  if (broken_) return io_err(IoErrorKind::BrokenPipe, "connection writer is broken");
  for (std::string_view f : frames) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    if (auto r = write_all(send_, bytes); !r) {
      broken_ = true;
      // Closing the receiving direction as well ends the read loop in serve_connection.
      send_.shutdown_both();
      return r;
    }
  }
  return {};
}

IoResult<void> ConnWriter::write_frames(std::span<const std::string_view> frames) {
  std::lock_guard lock(mu_);
  return write_locked(frames);
}

IoResult<void> ConnWriter::write_envelope(const Envelope& env) {
  // Encoding runs before the lock is taken, and its failure leaves the connection usable because
  // no bytes went out.
  auto frame = encode_frame(env);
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
