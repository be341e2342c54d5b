// The request handlers of a brain connection, one per request kind. Each runs on the connection's
// thread, writes its own replies and events to `conn`, and returns a failure text that the
// connection answers as an "error" event.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "kiv-daemon/broker/broker.h"
#include "kiv-daemon/ipc/direct_frames.h"
#include "kiv-daemon/ipc/frame.h"

namespace kiv::daemon {

using HandlerError = std::string;
using HandlerResult = tl::expected<void, HandlerError>;
// Handlers whose success names a session or stream the connection must detach from at its end.
using IdResult = tl::expected<uint64_t, HandlerError>;

// Sessions: spawn, kill, list (broker/session.cc).
IdResult handle_spawn(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_kill(Broker& broker, const Envelope& req);
void handle_sessions(Broker& broker, const ConnRef& conn);

// Subscriptions and size (broker/subscribe.cc).
IdResult handle_subscribe(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_unsubscribe(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_resize(Broker& broker, const Envelope& req, const ConnRef& conn);

// Input (broker/input.cc, broker/endpoint_input.cc).
HandlerResult handle_input(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_endpoint_input(Broker& broker, const Envelope& req, const ConnRef& conn);

// Network and pairing (broker/net_handlers.cc).
void handle_net_status(Broker& broker, const ConnRef& conn);
HandlerResult handle_net_dial(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_net_dial_loopback(Broker& broker, const ConnRef& conn);
HandlerResult handle_pair_join(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_net_stream_open(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_net_stream_send(Broker& broker, const Envelope& req, const ConnRef& conn);
// A "net-stream-send" whose payload is decoded already (the generic handler's second half).
HandlerResult send_stream_chunk(Broker& broker, StreamSendChunk chunk, const ConnRef& conn);
HandlerResult handle_net_streams(Broker& broker, const ConnRef& conn);
IdResult handle_net_stream_subscribe(Broker& broker, const Envelope& req, const ConnRef& conn);
HandlerResult handle_net_presence_subscribe(Broker& broker, const Envelope& req,
                                            const ConnRef& conn);

// "brain-restart" (broker/connection.cc).
void handle_brain_restart(Broker& broker, const ConnRef& conn);

}  // namespace kiv::daemon
