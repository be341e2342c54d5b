// The network host's numbered "connected" and "disconnected" events of peer connections, with at
// most one subscribing brain connection that gets the kept events from a sequence number on and
// then each new one, queued on that connection's network event queue. Every operation but the
// constructor is called with the log's mutex held (it lives in a Guarded).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "kiv-daemon/ipc/conn_writer.h"
#include "kiv-daemon/ipc/msg/network.h"
#include "kiv-daemon/ipc/net_events.h"

namespace kiv::daemon {

class PresenceLog {
 public:
  PresenceLog(size_t capacity, uint64_t first_seq) : next_seq_(first_seq), capacity_(capacity) {}

  void push(std::string_view kind, uint64_t conn_id, std::string remote_id_hex);
  void attach(ConnRef conn, uint64_t from_seq);
  void detach(const ConnRef& conn);

  uint64_t next_seq() const { return next_seq_; }
  const std::deque<NetPresenceEvent>& events() const { return ring_; }
  const ConnRef& subscriber() const { return subscriber_; }

 private:
  std::deque<NetPresenceEvent> ring_;
  uint64_t next_seq_;
  size_t capacity_;
  ConnRef subscriber_;
  std::shared_ptr<NetEventQueue> queue_;  // the subscriber's
};

}  // namespace kiv::daemon
