// The requests that act on a session's subscribers: "subscribe", "unsubscribe" and "resize".
// Declared with the other handlers in handlers.h; this header names their fixed texts.
#pragma once

#include <string_view>

#include "kiv-daemon/broker/handlers.h"

namespace kiv::daemon {

inline constexpr std::string_view kResizeNotController =
    "resize is controller-exclusive: only the interactive controller may resize";

}  // namespace kiv::daemon
