// The broker's and the network host's replies and events about the peer network and pairing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace kiv::daemon {

using json::Json;

// "net-status-reply": without a network host, enabled false, no node id, addr null, 0 conns.
struct NetStatusReply {
  bool enabled = false;
  // Left out of the written object when there is none, whereas `addr` is written as null.
  std::optional<std::string> node_id_hex;
  Json addr;  // written even when null
  uint64_t conn_count = 0;
  // Compares member by member, so a field added to the struct takes part without a change here.
  bool operator==(const NetStatusReply&) const = default;
};

// "net-dialed"
struct NetDialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  // Optional, and left out of the reply when unset; NetSent, by contrast, requires its op_id.
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;  // written even when null
  bool operator==(const NetDialed&) const = default;
};

// "net-stream-opened"
struct NetStreamOpened {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

// "net-sent": exists only for a send that named an op_id.
struct NetSent {
  uint64_t stream_id = 0;
  // A plain number, not an optional: a "net-sent" object that lacks it fails to decode instead of
  // reading as op 0.
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

// One entry of "net-streams-reply".
struct NetStreamInfo {
  // Has no entry in the kind table, so kind_of gives an empty text for it; it travels only inside
  // NetStreamsReply.
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

// "net-streams-reply"
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
};

// "pair-joined": `ok` false for a failed join, with the pairing side's class, wait and account.
struct PairJoinReply {
  bool ok = false;
  // The underscore is there because `class` is a C++ keyword; the descriptor below gives the JSON
  // name without it.
  std::optional<std::string> class_;  // the member "class"
  std::optional<uint64_t> retry_after_secs;
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
};

// "net-stream-data": one numbered chunk of a peer stream.
struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  // Stays base64 text in the record; turning it into bytes is a separate step for whoever reads
  // it.
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

// "net-stream-eof"
struct NetStreamEof {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

// "net-presence-event": `kind` is "connected" or "disconnected" (any text is read back).
struct NetPresenceEvent {
  uint64_t seq = 0;
  std::string kind;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
};

}  // namespace kiv::daemon

namespace kiv::rec {

// Ties each JSON member name to a field, which lets the generic record code write and read the
// struct. The order of `members` matters too: a record can also be read from an array, by
// position, so moving an entry changes what such an array means.
template <>
struct RecordDesc<daemon::NetStatusReply> {
  using R = daemon::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  // Only `enabled` is required: {"enabled":false} reads as no node id, a null addr and 0
  // connections.
  static constexpr auto members =
      std::make_tuple(req("enabled", &R::enabled), opt_omit("node_id_hex", &R::node_id_hex),
                      dflt("addr", &R::addr), dflt("conn_count", &R::conn_count));
};

template <>
struct RecordDesc<daemon::NetDialed> {
  using R = daemon::NetDialed;
  // Returned by record_name for this type, so it shows up in decode errors; it is not the kind
  // text "net-dialed".
  static constexpr std::string_view name = "NetDialed";
  // The two ids are required. {"conn_id":3,"remote_id_hex":"ab"} reads with no op_id,
  // `applied_now` false and a null `remote_addr`.
  static constexpr auto members =
      std::make_tuple(req("conn_id", &R::conn_id), req("remote_id_hex", &R::remote_id_hex),
                      opt_omit("op_id", &R::op_id), dflt("applied_now", &R::applied_now),
                      dflt("remote_addr", &R::remote_addr));
};

template <>
struct RecordDesc<daemon::NetStreamOpened> {
  using R = daemon::NetStreamOpened;
  static constexpr std::string_view name = "NetStreamOpened";
  // A reply without `applied_now` reads as false, so a reader can't tell a missing member from a
  // written false.
  static constexpr auto members =
      std::make_tuple(req("stream_id", &R::stream_id), req("conn_id", &R::conn_id),
                      opt_omit("op_id", &R::op_id), dflt("applied_now", &R::applied_now));
};

template <>
struct RecordDesc<daemon::NetSent> {
  using R = daemon::NetSent;
  static constexpr std::string_view name = "NetSent";
  // `op_id` is req here, where the dial and stream-open replies use opt_omit, because the reply
  // exists only for a send that named one.
  static constexpr auto members =
      std::make_tuple(req("stream_id", &R::stream_id), req("op_id", &R::op_id),
                      dflt("applied_now", &R::applied_now));
};

template <>
struct RecordDesc<daemon::NetStreamInfo> {
  using R = daemon::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  // The ids and `next_seq` must be present in each entry; the two flags may be missing and then
  // read as false.
  static constexpr auto members = std::make_tuple(
      req("stream_id", &R::stream_id), req("conn_id", &R::conn_id),
      req("remote_id_hex", &R::remote_id_hex), req("next_seq", &R::next_seq),
      dflt("finished", &R::finished), dflt("initiated_locally", &R::initiated_locally));
};

template <>
struct RecordDesc<daemon::NetStreamsReply> {
  using R = daemon::NetStreamsReply;
  static constexpr std::string_view name = "NetStreamsReply";
  // The list has a default, so an object without `streams` reads as an empty list, not as an
  // error.
  static constexpr auto members = std::make_tuple(dflt("streams", &R::streams));
};

template <>
struct RecordDesc<daemon::PairJoinReply> {
  using R = daemon::PairJoinReply;
  static constexpr std::string_view name = "PairJoinReply";
  // The name "class" is bound to the field `class_`. {"ok":true} alone is a full reply: no class,
  // no wait and an empty detail.
  static constexpr auto members = std::make_tuple(
      req("ok", &R::ok), opt_omit("class", &R::class_),
      opt_omit("retry_after_secs", &R::retry_after_secs), dflt("detail", &R::detail));
};

template <>
struct RecordDesc<daemon::NetStreamData> {
  using R = daemon::NetStreamData;
  static constexpr std::string_view name = "NetStreamData";
  // No member has a default: a chunk without `seq` is refused, where a default would pass it off
  // as chunk 0.
  static constexpr auto members = std::make_tuple(
      req("stream_id", &R::stream_id), req("seq", &R::seq), req("data_b64", &R::data_b64));
};

template <>
struct RecordDesc<daemon::NetStreamEof> {
  using R = daemon::NetStreamEof;
  static constexpr std::string_view name = "NetStreamEof";
  // Both members are required, so an end at `next_seq` 0 has to be written out and can't come from
  // a missing member.
  static constexpr auto members =
      std::make_tuple(req("stream_id", &R::stream_id), req("next_seq", &R::next_seq));
};

template <>
struct RecordDesc<daemon::NetPresenceEvent> {
  using R = daemon::NetPresenceEvent;
  static constexpr std::string_view name = "NetPresenceEvent";
  // All four are required, but `kind` is bound as a plain string, so its text isn't checked
  // against the two known values here.
  static constexpr auto members =
      std::make_tuple(req("seq", &R::seq), req("kind", &R::kind), req("conn_id", &R::conn_id),
                      req("remote_id_hex", &R::remote_id_hex));
};

}  // namespace kiv::rec
