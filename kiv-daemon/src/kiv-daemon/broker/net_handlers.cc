// The network and pairing requests. Each decodes its payload first, so a malformed request is
// reported as malformed even by a broker without a network host; then it takes the host (absent:
// a "net disabled" answer, before any journal look-up), and only then decodes inner values and
// touches the journal. Operations named by an op_id run through the effect journal under the key
// (0, op_id), so a repeated request is answered as applied and not run again.
#include <chrono>
#include <optional>
#include <utility>

#include "base/diag.h"
#include "base/record.h"
#include "base/strcat.h"
#include "kiv-daemon/broker/effect.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/ipc/msg.h"
#include "kiv-daemon/network/nethost.h"
#include "platform/quic/endpoint_addr_json.h"

namespace kiv::daemon {

namespace {

// Two wordings report the same missing host: the dial and pairing requests answer with this one,
// the stream and presence requests with the shorter one below. The status request uses neither,
// because there an absent host is an ordinary answer.
constexpr std::string_view kNoHost = "net disabled: this broker was bound without a network host";
constexpr std::string_view kDisabled = "net disabled";

// `what` is the request's name and only goes into the error text, so a net-dial payload that does
// not decode is answered "bad net-dial payload: " followed by the decoder's reason.
template <class R>
tl::expected<R, HandlerError> decode_payload(const Envelope& req, std::string_view what) {
  auto r = rec::decode<R>(req.payload);
  if (!r) return tl::unexpected("bad " + std::string(what) + " payload: " + r.error());
  // `*r` is an lvalue, so without the move the decoded record, with any strings it holds, would be
  // copied into the result.
  return std::move(*r);
}

HandlerError refused(std::string_view why) {
  return std::string(why);
}

// An operation named by an op_id that makes something the host then holds (a connection, a
// stream): `make` runs under the journal key (0, op_id) unless the journal holds that key as
// applied already, and returns the new id, which `keep` files under the op_id; `held` then looks
// it up, so a repeated request is answered with what the first one made. Gives the id and whether
// the operation ran now; "<request> failed: ..." when it failed, or `lost` when the journal says
// it ran but the host no longer holds what it made.
template <class Make, class Keep, class Held>
tl::expected<std::pair<uint64_t, bool>, HandlerError> apply_held_op(
    Broker& broker, uint64_t op_id, EffectKind kind, std::string_view request, Make&& make,
    Keep&& keep, Held&& held, std::string_view lost) {
  // The new id is filed inside the effect, before success is returned to the journal, so a repeat
  // that finds the key applied can also find the id. When `make` fails, `keep` is not run and the
  // error goes back through the journal, which leaves the key open for a retry with the same
  // op_id.
  auto applied = broker.journal->apply(0, op_id, kind, [&]() -> IoResult<void> {
    IoResult<uint64_t> id = make();
    if (!id) return tl::unexpected(std::move(id.error()));
    keep(*id);
    return {};
  });
  if (!applied) return tl::unexpected(str_cat(request, " failed: ", applied.error().to_string()));
  // Both the first run and a repeat read the id back here, so they share one path. If op_id 7 made
  // connection 3, the first request gives (3, true); a repeat skips `make`, finds 3 again and
  // gives (3, false).
  std::optional<uint64_t> id = held();
  if (!id) return tl::unexpected(refused(lost));
  return std::make_pair(*id, *applied == ApplyOutcome::AppliedNow);
}

}  // namespace

// This request cannot fail, hence no result to return.
void handle_net_status(Broker& broker, const ConnRef& conn) {
  // Stands as the answer when there is no host: not enabled, no node id, a null address and no
  // connections.
  NetStatusReply reply{false, std::nullopt, Json(), 0};
  if (const auto& host = broker.net) {
    reply = NetStatusReply{true, host->node_id_hex(), host->local_addr_json(), host->conn_count()};
  }
  send_envelope(conn, envelope_of(reply));
}

HandlerResult handle_net_dial(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto dial = decode_payload<NetDialReq>(req, "net-dial");
  if (!dial) return tl::unexpected(std::move(dial.error()));
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kNoHost));
  auto addr = platform::quic::endpoint_addr_from_json(dial->addr);
  // A bad address is refused before the journal is asked, so it does not use up the op_id: the
  // same op_id can be sent again with a good address.
  if (!addr) return tl::unexpected("bad net-dial addr: " + addr.error());

  // Without an op_id nothing is remembered, so each such request dials again. The answer then
  // carries no op_id and says the dial was applied now.
  if (!dial->op_id) {
    auto dialed = host->dial(std::move(*addr));
    if (!dialed) return tl::unexpected(dialed.error().to_string());
    const auto& [conn_id, remote] = *dialed;
    send_envelope(conn, net_dialed_envelope(conn_id, remote, std::nullopt, true,
                                            host->conn_remote_addr_json(conn_id)));
    return {};
  }

  const uint64_t op_id = *dial->op_id;
  auto dialed = apply_held_op(
      broker, op_id, EffectKind::NetDial, "net-dial",
      [&]() -> IoResult<uint64_t> {
        // The address is copied into the dial here, while the branch above, which returns right
        // after, moves it.
        auto made = host->dial(*addr);
        if (!made) return tl::unexpected(std::move(made.error()));
        // Only the connection id is kept under the op_id. The remote id that the dial also
        // returned is dropped, because a repeat has no dial result to take it from; both cases ask
        // the host for it below.
        return made->first;
      },
      [&](uint64_t conn_id) { host->record_dial_op(op_id, conn_id); },
      [&] { return host->dial_op_conn(op_id); },
      "net-dial op already applied but its connection is no longer held (broker restarted); "
      "retry with a fresh op_id");
  if (!dialed) return tl::unexpected(std::move(dialed.error()));
  const auto [conn_id, applied_now] = *dialed;
  auto remote = host->conn_remote_id_hex(conn_id);
  // The op's record and the connection table are separate look-ups, so an id found under the op_id
  // can still have no remote id. That is refused rather than answered with an empty one.
  if (!remote) return tl::unexpected(refused("dialed connection missing from the conn table"));
  send_envelope(conn, net_dialed_envelope(conn_id, std::move(*remote), op_id, applied_now,
                                          host->conn_remote_addr_json(conn_id)));
  return {};
}

// Takes neither a payload nor an op_id, so every request dials once more. The answer says applied
// now and gives a null remote address.
HandlerResult handle_net_dial_loopback(Broker& broker, const ConnRef& conn) {
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kNoHost));
  auto [conn_id, remote] = host->dial_loopback();
  send_envelope(conn, net_dialed_envelope(conn_id, std::move(remote), std::nullopt, true, Json()));
  return {};
}

HandlerResult handle_pair_join(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto join = decode_payload<PairJoinReq>(req, "pair-join");
  if (!join) return tl::unexpected(std::move(join.error()));
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kNoHost));
  std::optional<platform::quic::EndpointAddr> responder;
  // A missing field and an explicit JSON null mean the same: no address is given and `responder`
  // stays empty. Anything else must decode as an address, or the request is refused before pairing
  // starts.
  if (join->responder_addr && !join->responder_addr->is_null()) {
    auto addr = platform::quic::endpoint_addr_from_json(*join->responder_addr);
    if (!addr) return tl::unexpected("bad pair-join responder_addr: " + addr.error());
    responder = std::move(*addr);
  }
  PairJoinResult joined =
      host->pair_join(std::move(join->subnet), std::move(join->code), std::move(responder));
  PairJoinReply reply;
  if (joined) {
    reply = PairJoinReply{true, std::nullopt, std::nullopt, std::move(*joined)};
  } else {
    const PairError& e = joined.error();
    // A failed pairing is still a handled request: the error's class, retry delay and detail
    // travel in the normal reply, and the handler itself returns success. Only a bad payload, a
    // missing host or a bad address end as a handler error.
    reply = PairJoinReply{false, std::string(e.class_name()), e.retry_after_secs(),
                          pair_error_detail(e)};
  }
  send_envelope(conn, envelope_of(reply));
  return {};
}

HandlerResult handle_net_stream_open(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto open = decode_payload<NetStreamOpenReq>(req, "net-stream-open");
  if (!open) return tl::unexpected(std::move(open.error()));
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kDisabled));

  // As with the dial, a request without an op_id opens a new stream each time.
  if (!open->op_id) {
    auto stream = host->open_stream(open->conn_id);
    if (!stream) return tl::unexpected(stream.error().to_string());
    send_envelope(conn, envelope_of(NetStreamOpened{*stream, open->conn_id, std::nullopt, true}));
    return {};
  }

  const uint64_t op_id = *open->op_id;
  // The journal records the opening with the same effect kind as a stream send. A refused opening
  // leaves the key open, so the op_id can be tried again.
  auto opened = apply_held_op(
      broker, op_id, EffectKind::NetSend, "net-stream-open",
      [&] { return host->open_stream(open->conn_id); },
      [&](uint64_t stream_id) { host->record_stream_open_op(op_id, stream_id); },
      [&] { return host->opened_stream_for_op(op_id); },
      "stream-open op already applied but its stream is no longer held (broker restarted); "
      "retry with a fresh op_id");
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const auto [stream_id, applied_now] = *opened;
  send_envelope(conn, envelope_of(NetStreamOpened{stream_id, open->conn_id, op_id, applied_now}));
  return {};
}

HandlerResult handle_net_stream_send(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto send = decode_payload<NetStreamSendReq>(req, "net-stream-send");
  if (!send) return tl::unexpected(std::move(send.error()));
  // Unlike the address of a dial, the base64 text is decoded before the host is looked for, so bad
  // text is reported as such even without a host.
  auto bytes = decode_b64(send->data_b64);
  if (!bytes) return tl::unexpected("bad net-stream-send base64: " + bytes.error());
  return send_stream_chunk(
      broker, StreamSendChunk{send->stream_id, std::move(*bytes), send->op_id, send->finish},
      conn);
}

// Takes bytes that are already decoded and does its own check for the host, so it does not depend
// on handle_net_stream_send having run first.
HandlerResult send_stream_chunk(Broker& broker, StreamSendChunk chunk, const ConnRef& conn) {
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kDisabled));

  if (!chunk.op_id) {
    auto sent = host->send(chunk.stream_id, std::move(chunk.data), chunk.finish);
    if (!sent) return tl::unexpected(sent.error().to_string());
    // Success is silent without an op_id; only a named send is confirmed with a NetSent answer.
    return {};
  }
  const uint64_t op_id = *chunk.op_id;
  // Moving the data inside the effect is fine because the effect runs at most once per call, and
  // not at all for an op_id already applied.
  auto applied = broker.journal->apply(0, op_id, EffectKind::NetSend, [&]() -> IoResult<void> {
    return host->send(chunk.stream_id, std::move(chunk.data), chunk.finish);
  });
  if (!applied) return tl::unexpected("net-stream-send failed: " + applied.error().to_string());
  // A repeat needs no look-up in the host, since the answer is built from the request's own ids
  // and the journal's outcome.
  send_envelope(conn,
                envelope_of(NetSent{chunk.stream_id, op_id, *applied == ApplyOutcome::AppliedNow}));
  return {};
}

HandlerResult handle_net_streams(Broker& broker, const ConnRef& conn) {
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kDisabled));
  send_envelope(conn, envelope_of(NetStreamsReply{host->list_streams()}));
  return {};
}

IdResult handle_net_stream_subscribe(Broker& broker, const Envelope& req, const ConnRef& conn) {
  auto sub = decode_payload<NetStreamSubscribeReq>(req, "net-stream-subscribe");
  if (!sub) return tl::unexpected(std::move(sub.error()));
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kDisabled));
  // Read once, so the readings before and after the subscription are taken together or not at all.
  const bool trace = wedge_trace_enabled();
  // Without tracing, no clock is read and no counter is looked at.
  const uint64_t enter = trace ? drain_appends().load(std::memory_order_relaxed) : 0;
  const auto t0 =
      trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto r = host->subscribe_stream(sub->stream_id, conn, sub->from_seq);
  if (trace) {
    // Written before the result is checked, so failed subscriptions are traced too, with ok=false.
    // The append counter is process-wide: 100 on entry and 140 on exit means that 40 chunks, of
    // whatever sessions, were appended meanwhile.
    diag_line(str_cat("WEDGE_TRACE net_stream_subscribe stream=", sub->stream_id, " enter_appends=",
                      enter, " exit_appends=", drain_appends().load(std::memory_order_relaxed),
                      " subscribe_stream_us=", micros_since(t0), " ok=", r ? "true" : "false"));
  }
  if (!r) return tl::unexpected(r.error().to_string());
  // The handler sends no answer itself; it hands the stream id back to its caller.
  return sub->stream_id;
}

HandlerResult handle_net_presence_subscribe(Broker& broker, const Envelope& req,
                                            const ConnRef& conn) {
  auto sub = decode_payload<NetPresenceSubscribeReq>(req, "net-presence-subscribe");
  if (!sub) return tl::unexpected(std::move(sub.error()));
  NetHost* host = broker.net.get();
  if (host == nullptr) return tl::unexpected(refused(kDisabled));
  // Reports no failure to the requester: once the payload is decoded and a host is there, the
  // request succeeds.
  host->subscribe_presence(conn, sub->from_seq);
  return {};
}

}  // namespace kiv::daemon
