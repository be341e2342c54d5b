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

struct Source;
struct FanoutRun;

// The fan-out baseline: a plain relay in this process reads the child's pty (8192 bytes at a time)
// and writes every read, raw, to `readers` local-socket readers in processes of their own
// (road_tool raw), one after the other, waiting for each.
FanoutRun relay_fanout(const std::string& tool, const Source& source, size_t readers);

// Keystroke-to-echo round trips in microseconds: `rounds` after `warmup` unmeasured ones.
std::vector<double> plain_echo(size_t warmup, size_t rounds);

}  // namespace kiv::bench
