// The baselines: the same children under a plain pty, read directly by this process.
#pragma once

#include <string>
#include <vector>

namespace kiv::bench {

struct Throughput {
  double mb_per_s = 0;  // 10^6 bytes per second, from the spawn to the last byte
  bool verified = false;
};

// Runs the output child on `file` (whose bytes are `expected`) and reads every byte in chunks of
// at most 8192, as the broker's output reader does.
Throughput plain_output(const std::string& file, const std::string& expected);

// Keystroke-to-echo round trips in microseconds: `rounds` after `warmup` unmeasured ones.
std::vector<double> plain_echo(size_t warmup, size_t rounds);

}  // namespace kiv::bench
