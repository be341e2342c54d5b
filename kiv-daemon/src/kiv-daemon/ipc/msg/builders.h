// Envelopes made from records: the generic one every sender uses, and the eleven builders with
// which the broker and the network host make their replies and events.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "kiv-daemon/ipc/msg/envelope.h"
#include "kiv-daemon/ipc/msg/table.h"

namespace kiv::daemon {

namespace detail {
// One line "<name> serializes" and abort.
[[noreturn]] void record_failed_to_encode(std::string_view name);
}  // namespace detail

// The record as the payload of an envelope of its kind. A record that fails to encode is a broken
// invariant and ends the process.
template <class R>
Envelope envelope_of(const R& record) {
  static_assert(!kind_of<R>.empty(), "a list entry travels only inside its reply");
  Json payload;
  try {
    payload = rec::encode(record);
  } catch (const std::exception&) {
    detail::record_failed_to_encode(record_name<R>());
  }
  return Envelope::make(kind_of<R>, std::move(payload));
}

// "output": the bytes go out as base64 text.
Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> data);
// "size"
Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols);
// "viewer_evicted"
Envelope viewer_evicted_envelope(uint64_t session_id);
// "displaced"
Envelope displaced_envelope(uint64_t session_id, std::string_view by);
// "applied"
Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now);
// "subscribed"
Envelope subscribed_envelope(uint64_t session_id, SubscribeOutcome outcome);
// "endpoint-injected"
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
// "net-dialed": without an op_id the member is left out; a null remote_addr is written as null.
Envelope net_dialed_envelope(uint64_t conn_id, std::string remote_id_hex,
                             std::optional<uint64_t> op_id, bool applied_now, Json remote_addr);
// "net-stream-data": the bytes go out as base64 text.
Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data);
// "net-stream-eof"
Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq);
// "net-presence-event": the caller keeps its record (the presence log holds a copy).
Envelope net_presence_envelope(const NetPresenceEvent& event);

}  // namespace kiv::daemon
