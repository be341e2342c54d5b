/*
 * Serves one brain connection from its hello to its end. serve_connection splits the stream into a
 * reader and a shared ConnWriter, then reads one frame at a time: stream data goes straight to
 * send_stream_chunk, other requests through dispatch_request and the handler table. What the
 * handlers subscribed to is collected in a Subscriptions that stays on this thread and so needs no
 * lock. When the loop ends, detach_all walks that record to undo the subscriptions.
 */
#include "kiv-daemon/broker/connection.h"

#include <iterator>
#include <optional>

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/output_log.h"
#include "kiv-daemon/ipc/codec.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/ipc/transport.h"
#include "kiv-daemon/network/nethost.h"

namespace kiv::daemon {

namespace {

using Route = HandlerResult (*)(Broker&, const Envelope&, const ConnRef&, Subscriptions&);

// Reduces a handler's id result to plain success after noting the id, so that detach_all can find
// the session later. A failure passes through and records nothing.
HandlerResult record_session(IdResult r, Subscriptions& subs) {
  if (!r) return tl::unexpected(std::move(r.error()));
  subs.sessions.push_back(*r);
  return {};
}

// The handler of each request kind, in the order of RequestKind.
struct Entry {
  // Read only by the compile-time check below; dispatch finds an entry by its position.
  RequestKind kind;
  Route route;
};

// The lambdas capture nothing, so they convert to Route pointers, and they drop the arguments a
// handler does not take. Handlers of different shapes thus share one table. Only the entries that
// subscribe to something touch the Subscriptions.
constexpr Entry kRoutes[] = {
    {RequestKind::Spawn, [](Broker& b, const Envelope& e, const ConnRef& c,
                            Subscriptions& s) { return record_session(handle_spawn(b, e, c), s); }},
    {RequestKind::Subscribe,
     [](Broker& b, const Envelope& e, const ConnRef& c, Subscriptions& s) {
       return record_session(handle_subscribe(b, e, c), s);
     }},
    {RequestKind::Unsubscribe, [](Broker& b, const Envelope& e, const ConnRef& c,
                                  Subscriptions&) { return handle_unsubscribe(b, e, c); }},
    {RequestKind::Input, [](Broker& b, const Envelope& e, const ConnRef& c,
                            Subscriptions&) { return handle_input(b, e, c); }},
    {RequestKind::Resize, [](Broker& b, const Envelope& e, const ConnRef& c,
                             Subscriptions&) { return handle_resize(b, e, c); }},
    {RequestKind::Kill, [](Broker& b, const Envelope& e, const ConnRef&,
                           Subscriptions&) { return handle_kill(b, e); }},
    {RequestKind::NetStatus,
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_net_status(b, c);
       return {};
     }},
    {RequestKind::NetDial, [](Broker& b, const Envelope& e, const ConnRef& c,
                              Subscriptions&) { return handle_net_dial(b, e, c); }},
    {RequestKind::NetDialLoopback, [](Broker& b, const Envelope&, const ConnRef& c,
                                      Subscriptions&) { return handle_net_dial_loopback(b, c); }},
    {RequestKind::PairJoin, [](Broker& b, const Envelope& e, const ConnRef& c,
                               Subscriptions&) { return handle_pair_join(b, e, c); }},
    {RequestKind::NetStreamOpen, [](Broker& b, const Envelope& e, const ConnRef& c,
                                    Subscriptions&) { return handle_net_stream_open(b, e, c); }},
    {RequestKind::NetStreamSend, [](Broker& b, const Envelope& e, const ConnRef& c,
                                    Subscriptions&) { return handle_net_stream_send(b, e, c); }},
    {RequestKind::NetStreams, [](Broker& b, const Envelope&, const ConnRef& c,
                                 Subscriptions&) { return handle_net_streams(b, c); }},
    {RequestKind::Sessions,
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_sessions(b, c);
       return {};
     }},
    {RequestKind::EndpointInput, [](Broker& b, const Envelope& e, const ConnRef& c,
                                    Subscriptions&) { return handle_endpoint_input(b, e, c); }},
    {RequestKind::NetStreamSubscribe,
     [](Broker& b, const Envelope& e, const ConnRef& c, Subscriptions& s) -> HandlerResult {
       auto r = handle_net_stream_subscribe(b, e, c);
       if (!r) return tl::unexpected(std::move(r.error()));
       // Recorded only on success, so a refused subscription leaves nothing to detach.
       s.streams.push_back(*r);
       return {};
     }},
    {RequestKind::NetPresenceSubscribe,
     [](Broker& b, const Envelope& e, const ConnRef& c, Subscriptions& s) -> HandlerResult {
       auto r = handle_net_presence_subscribe(b, e, c);
       if (r) s.presence = true;
       return r;
     }},
    {RequestKind::BrainRestart,
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_brain_restart(b, c);
       return {};
     }},
};

// Every request kind has its handler, at the kind's own place.
constexpr bool routes_cover_every_kind() {
  // The sizes are compared first, then each entry's kind against its index. Swapping Input (place
  // 3) and Resize (place 4), for instance, makes the entry at 3 hold kind 4, and the build stops.
  if (std::size(kRoutes) != kRequestKinds.size()) return false;
  for (size_t i = 0; i < std::size(kRoutes); ++i)
    if (kRoutes[i].kind != static_cast<RequestKind>(i)) return false;
  return true;
}
static_assert(routes_cover_every_kind(), "kRoutes must hold one entry per kRequestKinds, in order");

// The kinds whose arrival the wedge trace reports.
bool traced_kind(RequestKind kind) {
  return kind == RequestKind::Subscribe || kind == RequestKind::NetStreamSubscribe ||
         kind == RequestKind::EndpointInput;
}

}  // namespace

void dispatch_request(Broker& broker, const Envelope& req, const ConnRef& conn,
                      Subscriptions& subs) {
  const std::optional<RequestKind> kind = match_request_kind(req.kind);
  if (!kind) {
    send_error(conn, unknown_command_kind(req.kind));
    return;
  }
  if (traced_kind(*kind) && wedge_trace_enabled()) {
    diag_line(str_cat("WEDGE_TRACE conn_read kind=", req.kind,
                      " drain_appends_at_read=", drain_appends().load(std::memory_order_relaxed)));
  }
  // The kind can index the table directly because the static_assert ties places to kinds. A
  // handler's failure is answered and the connection goes on with the next request.
  if (auto r = kRoutes[static_cast<size_t>(*kind)].route(broker, req, conn, subs); !r)
    send_error(conn, r.error());
}

namespace {

// Locks are nested in one order, the session table first and then one session's log. The table
// lock is held over the whole loop so that the entry found stays valid while its log is used. An
// id recorded twice is visited twice.
void detach_all(Broker& broker, const ConnRef& conn, const Subscriptions& subs) {
  {
    MutexLock table(broker.sessions->mu);
    for (uint64_t id : subs.sessions) {
      auto it = broker.sessions->entries.find(id);
      // The session may have left the table since this connection subscribed to it.
      if (it == broker.sessions->entries.end()) continue;
      auto& log = *it->second.log;
      MutexLock lock(log.mu);
      log.value.detach_connection(conn);
    }
  }
  // Stream and presence subscriptions exist only on a broker with a network host.
  if (const auto& host = broker.net) {
    for (uint64_t id : subs.streams)
      host->detach_stream_subscriber(id, conn);
    if (subs.presence) host->detach_presence_subscriber(conn);
  }
}

}  // namespace

// Only raises the flag; the restart itself is not done here. The reply says whether there was a
// flag to raise, and it goes out after the store, so a brain that reads "honored" knows the flag
// is already set.
void handle_brain_restart(Broker& broker, const ConnRef& conn) {
  bool honored = false;
  if (broker.restart_flag) {
    broker.restart_flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(conn, envelope_of(BrainRestarted{honored}));
}

IoResult<void> serve_connection(std::shared_ptr<Broker> broker, platform::LocalStream stream) {
  // The receiving half stays with this function, while the sending half moves into a shared writer
  // that lives as long as anyone holds the ConnRef.
  auto [recv, send] = std::move(stream).split();
  auto conn = std::make_shared<ConnWriter>(std::move(send), broker->options.send_timeout);
  const bool trace = wedge_trace_enabled();
  auto appends = [] { return drain_appends().load(std::memory_order_relaxed); };
  if (trace) diag_line(str_cat("WEDGE_TRACE conn_open drain_appends=", appends()));

  // Frames are small and often come several at once: read them out of a buffer.
  BufferedReader in(recv);
  // The hello is read through the same buffer as the requests: the buffer may already have taken
  // in frames that follow it, and a separate reader would lose them. Returning here skips
  // detach_all, as nothing is subscribed yet.
  if (auto hello = read_hello(in, Role::Brain); !hello) return tl::unexpected(hello.error());
  if (trace) diag_line(str_cat("WEDGE_TRACE conn_hello drain_appends=", appends()));

  Subscriptions subs;
  for (;;) {
    auto body = read_frame_body(in);
    // The end of the stream and a failed read both end the loop, and the function still reports
    // success.
    if (!body) break;
    // Stream data is the bulk of what a brain sends: its exact compact form is taken without
    // building a JSON value; every other body goes the generic way.
    if (auto chunk = read_stream_send_body(*body)) {
      // A failed chunk is answered as dispatch_request would answer it, and reading goes on.
      if (auto r = send_stream_chunk(*broker, std::move(*chunk), conn); !r)
        send_error(conn, r.error());
      continue;
    }
    auto env = decode_frame_body(*body);
    // A body that does not decode ends the connection without a reply, unlike an unknown kind,
    // which gets an "error" event.
    if (!env) break;
    dispatch_request(*broker, *env, conn, subs);
  }
  // Reached from each break above, so subscriptions are undone however the loop ended.
  detach_all(*broker, conn, subs);
  return {};
}

}  // namespace kiv::daemon
