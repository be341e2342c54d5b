// Counters of the QUIC layer's live objects, for tests that check nothing is kept after use.
#pragma once

#include <cstdint>

namespace kiv::platform::quic::detail {

int64_t live_stream_cores();
int64_t live_connection_cores();

}  // namespace kiv::platform::quic::detail
