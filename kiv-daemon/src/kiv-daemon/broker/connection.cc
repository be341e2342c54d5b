#include "kiv-daemon/broker/connection.h"

#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/json.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/broker/output_log.h"
#include "kiv-daemon/codec.h"
#include "kiv-daemon/msg.h"
#include "kiv-daemon/network/nethost.h"
#include "kiv-daemon/transport.h"

namespace kiv::daemon {

namespace {

// What a connection must undo when it ends.
struct Subscriptions {
  std::vector<uint64_t> sessions;  // spawned or subscribed, in arrival order, repeats kept
  std::vector<uint64_t> streams;
  bool presence = false;
};

using Route = HandlerResult (*)(Broker&, const Envelope&, const ConnRef&, Subscriptions&);

HandlerResult record_session(IdResult r, Subscriptions& subs) {
  if (!r) return tl::unexpected(std::move(r.error()));
  subs.sessions.push_back(*r);
  return {};
}

// The request kinds, compared in this order.
struct Entry {
  std::string_view kind;
  Route route;
};

const Entry kRoutes[] = {
    {"spawn", [](Broker& b, const Envelope& e, const ConnRef& c,
                 Subscriptions& s) { return record_session(handle_spawn(b, e, c), s); }},
    {"subscribe", [](Broker& b, const Envelope& e, const ConnRef& c,
                     Subscriptions& s) { return record_session(handle_subscribe(b, e, c), s); }},
    {"unsubscribe", [](Broker& b, const Envelope& e, const ConnRef& c,
                       Subscriptions&) { return handle_unsubscribe(b, e, c); }},
    {"input", [](Broker& b, const Envelope& e, const ConnRef& c,
                 Subscriptions&) { return handle_input(b, e, c); }},
    {"resize", [](Broker& b, const Envelope& e, const ConnRef& c,
                  Subscriptions&) { return handle_resize(b, e, c); }},
    {"kill", [](Broker& b, const Envelope& e, const ConnRef&,
                Subscriptions&) { return handle_kill(b, e); }},
    {"net-status",
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_net_status(b, c);
       return {};
     }},
    {"net-dial", [](Broker& b, const Envelope& e, const ConnRef& c,
                    Subscriptions&) { return handle_net_dial(b, e, c); }},
    {"net-dial-loopback", [](Broker& b, const Envelope&, const ConnRef& c,
                             Subscriptions&) { return handle_net_dial_loopback(b, c); }},
    {"pair-join", [](Broker& b, const Envelope& e, const ConnRef& c,
                     Subscriptions&) { return handle_pair_join(b, e, c); }},
    {"net-stream-open", [](Broker& b, const Envelope& e, const ConnRef& c,
                           Subscriptions&) { return handle_net_stream_open(b, e, c); }},
    {"net-stream-send", [](Broker& b, const Envelope& e, const ConnRef& c,
                           Subscriptions&) { return handle_net_stream_send(b, e, c); }},
    {"net-streams", [](Broker& b, const Envelope&, const ConnRef& c,
                       Subscriptions&) { return handle_net_streams(b, c); }},
    {"sessions",
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_sessions(b, c);
       return {};
     }},
    {"endpoint-input", [](Broker& b, const Envelope& e, const ConnRef& c,
                          Subscriptions&) { return handle_endpoint_input(b, e, c); }},
    {"net-stream-subscribe",
     [](Broker& b, const Envelope& e, const ConnRef& c, Subscriptions& s) -> HandlerResult {
       auto r = handle_net_stream_subscribe(b, e, c);
       if (!r) return tl::unexpected(std::move(r.error()));
       s.streams.push_back(*r);
       return {};
     }},
    {"net-presence-subscribe",
     [](Broker& b, const Envelope& e, const ConnRef& c, Subscriptions& s) -> HandlerResult {
       auto r = handle_net_presence_subscribe(b, e, c);
       if (r) s.presence = true;
       return r;
     }},
    {"brain-restart",
     [](Broker& b, const Envelope&, const ConnRef& c, Subscriptions&) -> HandlerResult {
       handle_brain_restart(b, c);
       return {};
     }},
};

bool traced_kind(std::string_view kind) {
  return kind == "subscribe" || kind == "net-stream-subscribe" || kind == "endpoint-input";
}

void detach_all(Broker& broker, const ConnRef& conn, const Subscriptions& subs) {
  {
    std::lock_guard table(broker.sessions->mu);
    for (uint64_t id : subs.sessions) {
      auto it = broker.sessions->entries.find(id);
      if (it == broker.sessions->entries.end()) continue;
      auto& log = *it->second.log;
      std::lock_guard lock(log.mu);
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

void handle_brain_restart(Broker& broker, const ConnRef& conn) {
  bool honored = false;
  if (broker.restart_flag) {
    broker.restart_flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(conn, envelope_of(BrainRestarted{honored}));
}

IoResult<void> serve_connection(std::shared_ptr<Broker> broker, platform::LocalStream stream) {
  auto [recv, send] = std::move(stream).split();
  auto conn = std::make_shared<ConnWriter>(std::move(send), broker->options.send_timeout);
  const bool trace = wedge_trace_enabled();
  auto appends = [] { return drain_appends().load(std::memory_order_relaxed); };
  if (trace) diag_line(str_cat("WEDGE_TRACE conn_open drain_appends=", appends()));

  // Frames are small and often come several at once: read them out of a buffer.
  BufferedReader in(recv);
  if (auto hello = read_hello(in, Role::Brain); !hello) return tl::unexpected(hello.error());
  if (trace) diag_line(str_cat("WEDGE_TRACE conn_hello drain_appends=", appends()));

  Subscriptions subs;
  for (;;) {
    auto env = read_frame(in);
    if (!env) break;
    if (trace && traced_kind(env->kind)) {
      diag_line(
          str_cat("WEDGE_TRACE conn_read kind=", env->kind, " drain_appends_at_read=", appends()));
    }
    const Entry* route = nullptr;
    for (const Entry& e : kRoutes) {
      if (e.kind == env->kind) {
        route = &e;
        break;
      }
    }
    if (route == nullptr) {
      send_error(conn, "unknown command kind " + json::quote(env->kind));
      continue;
    }
    if (auto r = route->route(*broker, *env, conn, subs); !r) send_error(conn, r.error());
  }
  detach_all(*broker, conn, subs);
  return {};
}

}  // namespace kiv::daemon
