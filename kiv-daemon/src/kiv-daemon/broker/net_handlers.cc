// The network and pairing requests. This broker has no network host type yet, so every request
// is answered as a broker bound without one: its payload is decoded first, so a malformed request
// is reported as malformed, and the refusal comes before any journal look-up.
#include "base/record.h"
#include "kiv-daemon/broker/handlers.h"
#include "kiv-daemon/msg.h"

namespace kiv::daemon {

namespace {

constexpr std::string_view kNoHost = "net disabled: this broker was bound without a network host";
constexpr std::string_view kDisabled = "net disabled";

template <class R>
HandlerResult decode_then_refuse(const Envelope& req, std::string_view what,
                                 std::string_view refusal) {
  if (auto r = rec::decode<R>(req.payload); !r)
    return tl::unexpected("bad " + std::string(what) + " payload: " + r.error());
  return tl::unexpected(std::string(refusal));
}

}  // namespace

void handle_net_status(Broker&, const ConnRef& conn) {
  send_envelope(conn, envelope_of(NetStatusReply{false, std::nullopt, Json(), 0}));
}

HandlerResult handle_net_dial(Broker&, const Envelope& req, const ConnRef&) {
  return decode_then_refuse<NetDialReq>(req, "net-dial", kNoHost);
}

HandlerResult handle_net_dial_loopback(Broker&, const ConnRef&) {
  return tl::unexpected(std::string(kNoHost));
}

HandlerResult handle_pair_join(Broker&, const Envelope& req, const ConnRef&) {
  return decode_then_refuse<PairJoinReq>(req, "pair-join", kNoHost);
}

HandlerResult handle_net_stream_open(Broker&, const Envelope& req, const ConnRef&) {
  return decode_then_refuse<NetStreamOpenReq>(req, "net-stream-open", kDisabled);
}

HandlerResult handle_net_stream_send(Broker&, const Envelope& req, const ConnRef&) {
  auto send = rec::decode<NetStreamSendReq>(req.payload);
  if (!send) return tl::unexpected("bad net-stream-send payload: " + send.error());
  if (auto bytes = decode_b64(send->data_b64); !bytes)
    return tl::unexpected("bad net-stream-send base64: " + bytes.error());
  return tl::unexpected(std::string(kDisabled));
}

HandlerResult handle_net_streams(Broker&, const ConnRef&) {
  return tl::unexpected(std::string(kDisabled));
}

IdResult handle_net_stream_subscribe(Broker&, const Envelope& req, const ConnRef&) {
  auto r = decode_then_refuse<NetStreamSubscribeReq>(req, "net-stream-subscribe", kDisabled);
  return tl::unexpected(std::move(r.error()));
}

HandlerResult handle_net_presence_subscribe(Broker&, const Envelope& req, const ConnRef&) {
  return decode_then_refuse<NetPresenceSubscribeReq>(req, "net-presence-subscribe", kDisabled);
}

}  // namespace kiv::daemon
