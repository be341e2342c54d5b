/*
 * Maps a message's kind text to its enum value by a linear scan: the matching index is cast to the
 * enum, so table and enum must keep one order.
 */
#include "kiv-daemon/ipc/msg/kinds.h"

#include "base/json.h"

namespace kiv::daemon {

std::optional<RequestKind> match_request_kind(std::string_view kind) {
  for (size_t i = 0; i < kRequestKinds.size(); ++i)
    if (kRequestKinds[i] == kind) return static_cast<RequestKind>(i);
  return std::nullopt;
}

std::string unknown_command_kind(std::string_view kind) {
  return "unknown command kind " + json::quote(kind);
}

std::optional<EventKind> match_event_kind(std::string_view kind) {
  // Index 19, "endpoint-injected", is past the bound and never compared.
  for (size_t i = 0; i < kDecodedEventKinds; ++i)
    if (kEventKinds[i] == kind) return static_cast<EventKind>(i);
  return std::nullopt;
}

}  // namespace kiv::daemon
