// One brain connection: the hello, then requests read and dispatched one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/io_error.h"
#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/frame.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// What a connection must undo when it ends.
struct Subscriptions {
  std::vector<uint64_t> sessions;  // spawned or subscribed, in arrival order, repeats kept
  std::vector<uint64_t> streams;
  bool presence = false;
};

// One request of a connection: its kind chooses the handler (an unknown kind is answered as an
// "error" event naming it), which writes its replies to `conn`; a failure it returns is answered
// as an "error" event. What the request subscribed to is added to `subs`.
void dispatch_request(Broker& broker, const Envelope& req, const ConnRef& conn,
                      Subscriptions& subs);

// Runs until the connection ends; then detaches it from every session, stream and presence
// subscription it made. Returns the error that rejected the hello, if any.
IoResult<void> serve_connection(std::shared_ptr<Broker> broker, platform::LocalStream stream);

}  // namespace kiv::daemon
