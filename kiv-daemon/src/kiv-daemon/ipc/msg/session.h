// The broker's replies and events about terminal sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace kiv::daemon {

// "output": one numbered chunk of a session's output.
struct OutputEvent {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

// "spawned"
struct Spawned {
  uint64_t session_id = 0;
  std::optional<uint32_t> pid;  // written as null when there is none
  bool operator==(const Spawned&) const = default;
};

// "exit": the child's exit code, the 32 bits of the platform's code read as a signed number.
struct ExitEvent {
  uint64_t session_id = 0;
  std::optional<int32_t> code;  // written as null when there is none
  bool operator==(const ExitEvent&) const = default;
};

// How a subscribe request came out. Only BusyControlled carries a text: what holds the session
// (the controller's label, or "viewer cap reached").
struct SubscribeOutcome {
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // BusyControlled only

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) {
    return {Kind::BusyControlled, std::move(by)};
  }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
  bool operator==(const SubscribeOutcome&) const = default;
};

// "subscribed": the outcome's members are merged into the reply, tagged by `role`.
struct SubscribedReply {
  uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

// "size": the session's terminal size.
struct SizeEvent {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

// "displaced": to the controller whose control another subscriber took.
struct DisplacedEvent {
  uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
};

// "viewer_evicted"
struct ViewerEvictedEvent {
  uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

// "applied": `applied_now` is false when the op_id had already been applied.
struct AppliedEvent {
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

// One entry of "sessions-reply".
struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null when none
  bool operator==(const SessionInfo&) const = default;
};

// "sessions-reply"
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
};

// "error": a failed request, or an unknown kind.
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

// "endpoint-injected" (written only)
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

// "brain-restarted" (written only)
struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

}  // namespace kiv::daemon

namespace kiv::rec {

template <>
struct RecordDesc<daemon::OutputEvent> {
  using R = daemon::OutputEvent;
  static constexpr std::string_view name = "OutputEvent";
  static constexpr auto members = std::make_tuple(
      req("session_id", &R::session_id), req("seq", &R::seq), req("data_b64", &R::data_b64));
};

template <>
struct RecordDesc<daemon::Spawned> {
  using R = daemon::Spawned;
  static constexpr std::string_view name = "Spawned";
  static constexpr auto members =
      std::make_tuple(req("session_id", &R::session_id), opt_null("pid", &R::pid));
};

template <>
struct RecordDesc<daemon::ExitEvent> {
  using R = daemon::ExitEvent;
  static constexpr std::string_view name = "ExitEvent";
  static constexpr auto members =
      std::make_tuple(req("session_id", &R::session_id), opt_null("code", &R::code));
};

// The values of SubscribedReply's `role` tag.
template <>
struct EnumDesc<daemon::SubscribeOutcome::Kind> {
  using K = daemon::SubscribeOutcome::Kind;
  static constexpr std::array<std::pair<K, std::string_view>, 4> values{
      {{K::Controller, "controller"},
       {K::Viewer, "viewer"},
       {K::BusyControlled, "busy_controlled"},
       {K::TookControl, "took_control"}}};
};

// The merged, tag-driven form: an object only (no array form), `session_id` read first, the
// outcome read from the remaining members afterwards.
template <>
struct Codec<daemon::SubscribedReply> {
  static constexpr std::string_view name = "SubscribedReply";
  static Json encode(const daemon::SubscribedReply& r);
  static Decoded<daemon::SubscribedReply> decode(const Json& j, const Ctx& ctx);
};

template <>
struct RecordDesc<daemon::SizeEvent> {
  using R = daemon::SizeEvent;
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto members = std::make_tuple(req("session_id", &R::session_id),
                                                  req("rows", &R::rows), req("cols", &R::cols));
};

template <>
struct RecordDesc<daemon::DisplacedEvent> {
  using R = daemon::DisplacedEvent;
  static constexpr std::string_view name = "DisplacedEvent";
  static constexpr auto members =
      std::make_tuple(req("session_id", &R::session_id), req("by", &R::by));
};

template <>
struct RecordDesc<daemon::ViewerEvictedEvent> {
  using R = daemon::ViewerEvictedEvent;
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto members = std::make_tuple(req("session_id", &R::session_id));
};

template <>
struct RecordDesc<daemon::AppliedEvent> {
  using R = daemon::AppliedEvent;
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto members =
      std::make_tuple(req("session_id", &R::session_id), req("op_id", &R::op_id),
                      dflt("applied_now", &R::applied_now));
};

template <>
struct RecordDesc<daemon::SessionInfo> {
  using R = daemon::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto members = std::make_tuple(
      req("session_id", &R::session_id), dflt("endpoint", &R::endpoint),
      dflt("resume_seq", &R::resume_seq), opt_null("controller_by", &R::controller_by));
};

template <>
struct RecordDesc<daemon::SessionsReply> {
  using R = daemon::SessionsReply;
  static constexpr std::string_view name = "SessionsReply";
  static constexpr auto members = std::make_tuple(dflt("sessions", &R::sessions));
};

template <>
struct RecordDesc<daemon::ErrorEvent> {
  using R = daemon::ErrorEvent;
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto members = std::make_tuple(req("message", &R::message));
};

template <>
struct RecordDesc<daemon::EndpointInjected> {
  using R = daemon::EndpointInjected;
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr bool encode_only = true;
  static constexpr auto members =
      std::make_tuple(req("endpoint", &R::endpoint), req("delivered", &R::delivered));
};

template <>
struct RecordDesc<daemon::BrainRestarted> {
  using R = daemon::BrainRestarted;
  static constexpr std::string_view name = "BrainRestarted";
  static constexpr bool encode_only = true;
  static constexpr auto members = std::make_tuple(req("honored", &R::honored));
};

}  // namespace kiv::rec
