// The payload records of the requests a brain sends to the broker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "kiv-net/net/attach.h"

namespace kiv::daemon {

using json::Json;

// The default of InputReq's `ack`.
inline bool default_true() {
  return true;
}

// "spawn": start a program under a new pseudo-console session.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;  // empty: none
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // sorted by name bytes; not written when empty
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
};

// "subscribe": attach to a session's output from `from_seq` on.
struct SubscribeReq {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  net::AttachIntent intent = net::AttachIntent::Control;
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
};

// "unsubscribe"
struct UnsubscribeReq {
  uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

// "input": bytes for a session's child; "applied" answers only with an op_id and ack.
struct InputReq {
  uint64_t session_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

// "resize" (the controller only)
struct ResizeReq {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

// "kill"
struct KillReq {
  uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

// "net-dial": `addr` must be present but may be any value, null included; the broker reads it
// as an endpoint address.
struct NetDialReq {
  Json addr;
  std::optional<uint64_t> op_id;
  bool operator==(const NetDialReq&) const = default;
};

// "pair-join": without a responder address the responder is found by rendezvous.
struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;  // null reads as absent
  bool operator==(const PairJoinReq&) const = default;
};

// "net-stream-open"
struct NetStreamOpenReq {
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
};

// "net-stream-send"; "net-sent" answers only with an op_id.
struct NetStreamSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

// "endpoint-input": input for the session that bears an endpoint name.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
};

// "net-stream-subscribe"
struct NetStreamSubscribeReq {
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

// "net-presence-subscribe"
struct NetPresenceSubscribeReq {
  uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

}  // namespace kiv::daemon

namespace kiv::rec {

template <>
struct RecordDesc<daemon::SpawnReq> {
  using R = daemon::SpawnReq;
  static constexpr std::string_view name = "SpawnReq";
  // `args` may be left out of the object, and off an array that stops before `rows`; such an
  // array then fails at `rows`, the first required position it lacks.
  static constexpr auto members = std::make_tuple(
      req("program", &R::program), dflt("args", &R::args), req("rows", &R::rows),
      req("cols", &R::cols), dflt("endpoint", &R::endpoint), opt_omit("cwd", &R::cwd),
      dflt_omit_empty("env", &R::env), opt_omit("translation_binary", &R::translation_binary));
};

template <>
struct RecordDesc<daemon::SubscribeReq> {
  using R = daemon::SubscribeReq;
  static constexpr std::string_view name = "SubscribeReq";
  static constexpr auto members = std::make_tuple(
      req("session_id", &R::session_id), req("from_seq", &R::from_seq),
      dflt("intent", &R::intent, &net::default_attach_intent), opt_omit("by", &R::by));
};

template <>
struct RecordDesc<daemon::UnsubscribeReq> {
  using R = daemon::UnsubscribeReq;
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto members = std::make_tuple(req("session_id", &R::session_id));
};

template <>
struct RecordDesc<daemon::InputReq> {
  using R = daemon::InputReq;
  static constexpr std::string_view name = "InputReq";
  static constexpr auto members =
      std::make_tuple(req("session_id", &R::session_id), req("data_b64", &R::data_b64),
                      opt_omit("op_id", &R::op_id), dflt("ack", &R::ack, &daemon::default_true));
};

template <>
struct RecordDesc<daemon::ResizeReq> {
  using R = daemon::ResizeReq;
  static constexpr std::string_view name = "ResizeReq";
  static constexpr auto members = std::make_tuple(req("session_id", &R::session_id),
                                                  req("rows", &R::rows), req("cols", &R::cols));
};

template <>
struct RecordDesc<daemon::KillReq> {
  using R = daemon::KillReq;
  static constexpr std::string_view name = "KillReq";
  static constexpr auto members = std::make_tuple(req("session_id", &R::session_id));
};

template <>
struct RecordDesc<daemon::NetDialReq> {
  using R = daemon::NetDialReq;
  static constexpr std::string_view name = "NetDialReq";
  static constexpr auto members =
      std::make_tuple(req("addr", &R::addr), opt_omit("op_id", &R::op_id));
};

template <>
struct RecordDesc<daemon::PairJoinReq> {
  using R = daemon::PairJoinReq;
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto members = std::make_tuple(req("subnet", &R::subnet), req("code", &R::code),
                                                  opt_omit("responder_addr", &R::responder_addr));
};

template <>
struct RecordDesc<daemon::NetStreamOpenReq> {
  using R = daemon::NetStreamOpenReq;
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto members =
      std::make_tuple(req("conn_id", &R::conn_id), opt_omit("op_id", &R::op_id));
};

template <>
struct RecordDesc<daemon::NetStreamSendReq> {
  using R = daemon::NetStreamSendReq;
  static constexpr std::string_view name = "NetStreamSendReq";
  static constexpr auto members =
      std::make_tuple(req("stream_id", &R::stream_id), req("data_b64", &R::data_b64),
                      opt_omit("op_id", &R::op_id), dflt("finish", &R::finish));
};

template <>
struct RecordDesc<daemon::EndpointInputReq> {
  using R = daemon::EndpointInputReq;
  static constexpr std::string_view name = "EndpointInputReq";
  static constexpr auto members =
      std::make_tuple(req("endpoint", &R::endpoint), req("data_b64", &R::data_b64));
};

template <>
struct RecordDesc<daemon::NetStreamSubscribeReq> {
  using R = daemon::NetStreamSubscribeReq;
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto members =
      std::make_tuple(req("stream_id", &R::stream_id), req("from_seq", &R::from_seq));
};

template <>
struct RecordDesc<daemon::NetPresenceSubscribeReq> {
  using R = daemon::NetPresenceSubscribeReq;
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto members = std::make_tuple(req("from_seq", &R::from_seq));
};

}  // namespace kiv::rec
