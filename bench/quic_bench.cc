// Whole-process QUIC benchmark on loopback: one stream of 100 MB (verified on arrival) and the
// median handshake time. Prints
//   BENCH quic_stream_mbps <v> MB/s
//   BENCH quic_connect_ms <v> ms
// Each endpoint runs on a runtime of its own, so sender and receiver have a thread each.
// scripts/bench takes the same figures from road_bench; this runs them alone.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "road/quic_figures.h"

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 101;
  try {
    std::printf("BENCH quic_stream_mbps %.1f MB/s\n",
                kiv::bench::quic_stream_mbps(megabytes * 1000 * 1000));
    std::printf("BENCH quic_connect_ms %.2f ms\n", kiv::bench::quic_connect_ms(rounds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quic_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
