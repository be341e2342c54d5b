// The write side of one brain connection, shared by everything that writes to it: the handler's
// replies, subscriber writers, the exit watcher. One whole frame is written per lock.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/mutex.h"
#include "kiv-daemon/ipc/frame.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// How long one locked write (a frame, or a batch of frames) may take in all on a brain that stopped
// reading or reads too slowly, counted from taking the lock. Longer than the 5-second controller
// stall rule, so the stall rule acts first.
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{10000};

class NetEventQueue;

class ConnWriter {
 public:
  explicit ConnWriter(platform::LocalSendHalf send,
                      std::chrono::milliseconds send_timeout = kDefaultSendTimeout);
  // Closes the connection's network event queue, which ends its writer thread.
  ~ConnWriter();

  // Writes one envelope as one frame.
  IoResult<void> write_envelope(const Envelope& env);
  // Writes pre-encoded whole frames (length prefix and body each), in order, as one batch under
  // one lock, with as few system calls as the socket allows. On an error, `*whole` (when given)
  // tells how many of the frames went out completely.
  IoResult<void> write_frames(std::span<const std::string_view> frames, size_t* whole = nullptr);
  IoResult<void> write_frame_bytes(std::string_view frame) {
    return write_frames(std::span<const std::string_view>(&frame, 1));
  }
  // Takes the lock, asks `proceed` before each frame, in order, and writes the frames it said yes
  // to, up to the first no; returns how many that were. No other frame can go out between the
  // checks and the write. On an error, `*whole` tells how many went out completely.
  template <class Proceed>
  IoResult<size_t> write_frames_while(Proceed&& proceed, std::span<const std::string_view> frames,
                                      size_t* whole) {
    MutexLock lock(mu_);
    size_t n = 0;
    while (n < frames.size() && proceed())
      ++n;
    if (auto r = write_locked(frames.first(n), whole); !r)
      return tl::unexpected(std::move(r.error()));
    return n;
  }

  // One frame sent by a thread that must not wait (the session's output reader): the writer is
  // taken only when no other thread holds it, and the frame goes out as far as the socket takes
  // it at once. Whatever did not go is kept and goes out first with the next write on this
  // connection, whoever makes it, so frames never interleave.
  class Direct {
   public:
    Direct() = default;
    explicit operator bool() const { return lock_.owns_lock(); }
    // True when the whole frame went; false when a rest was kept. A failed send breaks the
    // connection as a failed write does. Not checked by the lock analysis, which cannot follow a
    // lock held by an object moved between functions: the writer's lock is held by `lock_`.
    IoResult<bool> send(std::string_view frame) KIV_NO_THREAD_SAFETY_ANALYSIS;
    // Lets the writer go.
    void release() { lock_ = {}; }

   private:
    friend class ConnWriter;
    ConnWriter* writer_ = nullptr;
    std::unique_lock<Mutex> lock_;
  };
  // Takes the writer without waiting: an empty Direct when another thread holds it or the
  // connection is broken. Not checked by the lock analysis: the lock leaves in the Direct.
  Direct try_direct() KIV_NO_THREAD_SAFETY_ANALYSIS;

  // A write that failed or timed out may have sent part of a frame, after which the peer can no
  // longer find frame boundaries: the connection is then shut down both ways and every later
  // write fails at once, so the brain sees the end of the stream rather than a garbled frame.
  bool broken() const;

 private:
  IoResult<void> write_locked(std::span<const std::string_view> frames, size_t* whole)
      KIV_REQUIRES(mu_);
  // Writes the rest of a frame a direct send left, waiting as a write does, up to `deadline`.
  IoResult<void> flush_rest_locked(std::chrono::steady_clock::time_point deadline)
      KIV_REQUIRES(mu_);
  IoError break_locked(IoResult<size_t> failed) KIV_REQUIRES(mu_);

  mutable Mutex mu_;
  platform::LocalSendHalf send_ KIV_GUARDED_BY(mu_);
  std::chrono::milliseconds send_timeout_;  // 0: no bound
  bool broken_ KIV_GUARDED_BY(mu_) = false;
  std::string rest_ KIV_GUARDED_BY(mu_);  // the unsent end of the frame of the last direct send

  // The connection's queue of network events, made on first use (net_events.h).
  friend class NetEventQueue;
  Mutex net_events_mu_;
  std::shared_ptr<NetEventQueue> net_events_ KIV_GUARDED_BY(net_events_mu_);
};

// A subscription belongs to the connection whose ConnWriter object it holds (identity).
using ConnRef = std::shared_ptr<ConnWriter>;

// Every broker answer goes through these; write errors are ignored.
void send_envelope(const ConnRef& conn, const Envelope& env);
void send_error(const ConnRef& conn, std::string_view message);

}  // namespace kiv::daemon
