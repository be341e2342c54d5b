// One stream through the broker's network host, end to end: a brain sends it to the broker in
// "net-stream-send" requests, the host carries it over QUIC to a peer, which checks every byte.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kiv::bench {

// MB/s (10^6 bytes) of a `total`-byte stream, from the first request to the peer's last byte.
// The broker is bound in this process with a network host on loopback; `dir` holds its journal.
double net_stream_mbps(const std::filesystem::path& dir, uint64_t total);

}  // namespace kiv::bench
