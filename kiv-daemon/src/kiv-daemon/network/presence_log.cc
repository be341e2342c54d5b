/*
 * Keeps the newest events in a ring held to its capacity and copies each new one to the
 * subscriber's queue, while attaching first replays the kept ones in order.
 */
#include "kiv-daemon/network/presence_log.h"

namespace kiv::daemon {

void PresenceLog::push(std::string_view kind, uint64_t conn_id, std::string remote_id_hex) {
  NetPresenceEvent event{next_seq_++, std::string(kind), conn_id, std::move(remote_id_hex)};
  ring_.push_back(event);
  while (ring_.size() > capacity_)
    ring_.pop_front();
  if (subscriber_) (void)queue_->push_presence(event);
}

void PresenceLog::attach(ConnRef conn, uint64_t from_seq) {
  queue_ = NetEventQueue::of(conn);
  subscriber_ = std::move(conn);
  for (const NetPresenceEvent& e : ring_) {
    if (e.seq >= from_seq) (void)queue_->push_presence(e);
  }
}

void PresenceLog::detach(const ConnRef& conn) {
  // A late detach for a connection that attach has already replaced changes nothing.
  if (subscriber_ == conn) {
    subscriber_.reset();
    queue_.reset();
  }
}

}  // namespace kiv::daemon
