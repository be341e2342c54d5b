// One stream's state, shared by the connection core and the stream handles. Private to the
// platform library.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/async/wait_queue.h"
#include "platform/quic/detail/common.h"

namespace kiv::platform::quic::detail {

namespace pdetail = kiv::platform::detail;

struct StreamCore {
  StreamCore(int64_t sid, bool is_local) : id(sid), local(is_local) { ++g_live_streams; }
  ~StreamCore() { --g_live_streams; }

  const int64_t id;
  const bool local;  // opened by this side

  // Send side. `chunks` hold written bytes from offset `chunks_base` on: ngtcp2 keeps pointers
  // into the bytes handed to it (it sends them again when a packet is lost) until they are
  // acknowledged or the stream is closed, so only those two events free them.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t acked = 0;        // bytes acknowledged by the peer
  uint64_t sent = 0;         // bytes handed to ngtcp2
  uint64_t written = 0;      // bytes accepted from the application
  bool fin_wanted = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool stopped_by_peer = false;  // the peer sent STOP_SENDING (ngtcp2 0.12 does not pass its code)
  bool in_send_queue = false;
  pdetail::WaitQueue writers;

  // Receive side.
  std::deque<std::vector<uint8_t>> rbuf;
  size_t rfront = 0;  // bytes of rbuf.front() already read
  uint64_t rbytes = 0;
  bool fin_received = false;
  bool fin_read = false;  // the application saw the end
  std::optional<uint64_t> reset_by_peer;
  bool recv_stopped = false;
  pdetail::WaitQueue readers;

  bool closed = false;  // ngtcp2 forgot the stream
  bool credit_returned = false;
  bool send_handle = true;  // a SendStream handle refers to it
  bool recv_handle = true;

  bool has_unsent() const { return sent < written || (fin_wanted && !fin_sent); }

  // The send side ends early (reset, or stopped by the peer): forgets the bytes never handed to
  // ngtcp2 and keeps those that were, which ngtcp2 may still send again.
  void drop_unsent() {
    uint64_t end = written;
    while (!chunks.empty()) {
      uint64_t start = end - chunks.back().size();
      if (start < sent) {
        // Shrinking a vector keeps its storage, where ngtcp2's pointers point.
        chunks.back().resize(static_cast<size_t>(sent - start));
        break;
      }
      chunks.pop_back();
      end = start;
    }
    written = sent;
  }
};

}  // namespace kiv::platform::quic::detail
