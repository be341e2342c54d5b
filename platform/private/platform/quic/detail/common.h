// What the QUIC layer's internal parts share: its sizes and limits, the clock ngtcp2 is given,
// connection-id keys, randomness and the error of the layer. Private to the platform library.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/io_error.h"
#include "base/strcat.h"
#include "platform/async/runtime.h"
#include "platform/quic/endpoint_addr.h"

namespace kiv::platform::quic::detail {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1452;             // UDP payload of the packets we build
constexpr size_t kRecvBuffer = 65536;           // one datagram
constexpr uint64_t kSendBufferLimit = 4 << 20;  // unacknowledged bytes held per stream
constexpr uint64_t kStreamWindow = 8 << 20;     // receive window per stream
constexpr uint64_t kConnWindow = 32 << 20;      // receive window per connection
constexpr int kPacketsPerWrite = 128;           // packets written before yielding to other work
constexpr size_t kMaxBatch = 40;                // packets per segmented send (under 64 KiB)

// Live cores, for the counters of quic_stats.h.
extern std::atomic<int64_t> g_live_streams;
extern std::atomic<int64_t> g_live_conns;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline void rand_bytes(uint8_t* dest, size_t len) {
  randombytes_buf(dest, len);
}

inline IoError quic_error(std::string message) {
  return IoError(IoErrorKind::Other, std::move(message));
}

inline void require_io_thread(Runtime* rt, std::string_view what) {
  if (!rt->on_io_thread()) fatal(str_cat("QUIC ", what, " awaited outside the endpoint's runtime"));
}

// The addresses a socket bound to `bound` is reachable at: `bound` itself, or for an unspecified
// address, the addresses of this host's interfaces in its family (link-local ones left out).
std::vector<SocketAddress> interface_addrs(const SocketAddress& bound);

}  // namespace kiv::platform::quic::detail
