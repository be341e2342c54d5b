// The vocabulary of message kinds: what the broker accepts from a brain, in the order it tests
// them, and what the brain's event reader recognises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::daemon {

inline constexpr std::string_view HELLO_KIND = "hello";

// Requests, in the order an envelope's kind is tested against them.
enum class RequestKind : uint8_t {
  Spawn,
  Subscribe,
  Unsubscribe,
  Input,
  Resize,
  Kill,
  NetStatus,
  NetDial,
  NetDialLoopback,
  PairJoin,
  NetStreamOpen,
  NetStreamSend,
  NetStreams,
  Sessions,
  EndpointInput,
  NetStreamSubscribe,
  NetPresenceSubscribe,
  BrainRestart,
};

inline constexpr std::array<std::string_view, 18> kRequestKinds{
    "spawn",
    "subscribe",
    "unsubscribe",
    "input",
    "resize",
    "kill",
    "net-status",
    "net-dial",
    "net-dial-loopback",
    "pair-join",
    "net-stream-open",
    "net-stream-send",
    "net-streams",
    "sessions",
    "endpoint-input",
    "net-stream-subscribe",
    "net-presence-subscribe",
    "brain-restart",
};

constexpr std::string_view kind_text(RequestKind k) {
  return kRequestKinds[static_cast<size_t>(k)];
}

// The request an envelope's kind names (exact, case-sensitive), or none: "hello" after the
// handshake is no request either.
std::optional<RequestKind> match_request_kind(std::string_view kind);

// The answer to a kind that names no request: unknown command kind "x" (quoted and escaped).
std::string unknown_command_kind(std::string_view kind);

// Replies and events from the broker. The brain's reader recognises the first 19; the last two
// have no decoder and reach its caller undecoded.
enum class EventKind : uint8_t {
  Output,
  Spawned,
  Exit,
  Subscribed,
  Size,
  Displaced,
  ViewerEvicted,
  Applied,
  NetStatusReply,
  NetDialed,
  NetStreamOpened,
  NetSent,
  NetStreamsReply,
  SessionsReply,
  PairJoined,
  NetStreamData,
  NetStreamEof,
  NetPresenceEvent,
  Error,
  EndpointInjected,
  BrainRestarted,
};

inline constexpr std::array<std::string_view, 21> kEventKinds{
    "output",
    "spawned",
    "exit",
    "subscribed",
    "size",
    "displaced",
    "viewer_evicted",
    "applied",
    "net-status-reply",
    "net-dialed",
    "net-stream-opened",
    "net-sent",
    "net-streams-reply",
    "sessions-reply",
    "pair-joined",
    "net-stream-data",
    "net-stream-eof",
    "net-presence-event",
    "error",
    "endpoint-injected",
    "brain-restarted",
};

// How many event kinds the brain's reader decodes (all but "endpoint-injected" and
// "brain-restarted").
inline constexpr size_t kDecodedEventKinds = 19;

constexpr std::string_view kind_text(EventKind k) {
  return kEventKinds[static_cast<size_t>(k)];
}

// The event kind the brain's reader decodes for this kind, or none (to be passed on undecoded).
std::optional<EventKind> match_event_kind(std::string_view kind);

}  // namespace kiv::daemon
