/*
 * Turns plain values into envelopes: the builders fill a record, or take one ready-made, and pass
 * it to envelope_of, which picks the kind from the record's type and encodes the payload. Nothing
 * is framed or sent here. An encoding failure never reaches the caller, because it ends the
 * process.
 */
#include "kiv-daemon/ipc/msg/builders.h"

#include "base/diag.h"
#include "base/strcat.h"
#include "kiv-daemon/ipc/msg/b64.h"

namespace kiv::daemon {

namespace detail {
void record_failed_to_encode(std::string_view name) {
  // This must not return: envelope_of would otherwise go on with an empty payload.
  fatal(str_cat(name, " serializes"));
}
}  // namespace detail

Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data) {
  // output_frame spells out this same envelope by hand, so a change to the record's members or
  // their order has to be made there too.
  return envelope_of(OutputEvent{session_id, seq, encode_b64(data)});
}

Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols) {
  // Members are matched by position, and rows and cols share a type, so swapping them would still
  // compile.
  return envelope_of(SizeEvent{session_id, rows, cols});
}

Envelope viewer_evicted_envelope(uint64_t session_id) {
  return envelope_of(ViewerEvictedEvent{session_id});
}

Envelope displaced_envelope(uint64_t session_id, std::string_view by) {
  return envelope_of(DisplacedEvent{session_id, std::string(by)});
}

Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return envelope_of(AppliedEvent{session_id, op_id, applied_now});
}

Envelope subscribed_envelope(uint64_t session_id, SubscribeOutcome outcome) {
  return envelope_of(SubscribedReply{session_id, std::move(outcome)});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return envelope_of(EndpointInjected{std::string(endpoint), delivered});
}

Envelope net_dialed_envelope(uint64_t conn_id, std::string remote_id_hex,
                             std::optional<uint64_t> op_id, bool applied_now, Json remote_addr) {
  return envelope_of(
      NetDialed{conn_id, std::move(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data) {
  // Seven bytes, for instance, become (7 + 2) / 3 * 4 = 12 characters.
  return envelope_of(NetStreamData{stream_id, seq, encode_b64(data)});
}

Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq) {
  return envelope_of(NetStreamEof{stream_id, next_seq});
}

Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return envelope_of(event);
}

}  // namespace kiv::daemon
