// The write side of one brain connection, shared by everything that writes to it: the handler's
// replies, subscriber writers, the exit watcher. One whole frame is written per lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "kiv-daemon/frame.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// How long one frame write may block on a brain that stopped reading. Longer than the 5-second
// controller stall rule, so the stall rule acts first.
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{10000};

class ConnWriter {
 public:
  explicit ConnWriter(platform::LocalSendHalf send,
                      std::chrono::milliseconds send_timeout = kDefaultSendTimeout);

  // Writes one envelope as one frame.
  IoResult<void> write_envelope(const Envelope& env);
  // Writes pre-encoded whole frames (length prefix and body each), in order, as one batch.
  IoResult<void> write_frames(std::span<const std::string_view> frames);
  IoResult<void> write_frame_bytes(std::string_view frame) {
    return write_frames(std::span<const std::string_view>(&frame, 1));
  }
  // Takes the lock, asks `proceed`, and writes the frame only when it says yes; returns whether
  // it wrote. No other frame can go out between the check and the write.
  template <class Proceed>
  IoResult<bool> write_frame_if(Proceed&& proceed, std::string_view frame) {
    std::lock_guard lock(mu_);
    if (!proceed()) return false;
    if (auto r = write_locked(std::span<const std::string_view>(&frame, 1)); !r)
      return tl::unexpected(std::move(r.error()));
    return true;
  }

  // A write that failed or timed out may have sent part of a frame, after which the peer can no
  // longer find frame boundaries: the connection is then shut down both ways and every later
  // write fails at once, so the brain sees the end of the stream rather than a garbled frame.
  bool broken() const;

 private:
  IoResult<void> write_locked(std::span<const std::string_view> frames);

  mutable std::mutex mu_;
  platform::LocalSendHalf send_;
  bool broken_ = false;
};

// A subscription belongs to the connection whose ConnWriter object it holds (identity).
using ConnRef = std::shared_ptr<ConnWriter>;

// Every broker answer goes through these; write errors are ignored.
void send_envelope(const ConnRef& conn, const Envelope& env);
void send_error(const ConnRef& conn, std::string_view message);

}  // namespace kiv::daemon
