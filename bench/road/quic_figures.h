// QUIC on loopback, the network figures' baseline: one stream's throughput between two endpoints
// on runtimes of their own, and the handshake time; and the peer end that receives a stream and
// checks every byte, shared with the figure through the broker's network host.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/async/runtime.h"
#include "platform/quic/endpoint.h"

namespace kiv::bench {

// The stream content: byte i is stream_pattern()[i % kStreamPeriod]; the table holds 2 MiB more
// than one period, so any block of up to 2 MiB starting at `i % kStreamPeriod` is contiguous.
inline constexpr size_t kStreamPeriod = 65521;
std::span<const uint8_t> stream_pattern();

// One stream of `total` bytes from one endpoint to another, in MB/s (10^6 bytes); every byte is
// checked on arrival, and a stream that arrives short or wrong throws.
double quic_stream_mbps(uint64_t total);

// The median of `rounds` handshakes, in milliseconds.
double quic_connect_ms(int rounds);

// Accepts one connection, then one stream on it, reads the stream to its end in chunks of at most
// 65536 bytes and checks the pattern; finishes its own side, and with `await_close` waits for the
// dialer to close the connection. Returns the count of bytes when all were right, else 0.
platform::Task<uint64_t> receive_pattern_stream(platform::quic::Endpoint server, bool await_close);

}  // namespace kiv::bench
