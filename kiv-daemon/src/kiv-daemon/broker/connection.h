// One brain connection: the hello, then requests read and dispatched one at a time.
#pragma once

#include <memory>

#include "base/io_error.h"
#include "kiv-daemon/broker/broker.h"
#include "platform/localsocket.h"

namespace kiv::daemon {

// Runs until the connection ends; then detaches it from every session, stream and presence
// subscription it made. Returns the error that rejected the hello, if any.
IoResult<void> serve_connection(std::shared_ptr<Broker> broker, platform::LocalStream stream);

}  // namespace kiv::daemon
