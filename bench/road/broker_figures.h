// The figures through the broker: a kiv-broker-host process driven by brains over the local
// socket, with the same children as the plain-pty baselines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "road/plain_pty.h"

namespace kiv::bench {

struct OutputRun {
  Throughput throughput;  // verified: the controller got every byte
  size_t evicted = 0;     // whether the stuck viewer was evicted
  // The controller's writer fell a whole queue behind and the broker dropped chunks for it (the
  // output reader never waits for a subscriber): the run counts as lost, not as a figure.
  bool gapped = false;
};

// The output child on `file` delivered to one controller and, with `stuck_viewer`, one viewer
// that never reads after its subscription was answered.
OutputRun broker_output(const std::string& host, const std::string& file,
                        const std::string& expected, bool stuck_viewer);

struct Source;
struct FanoutRun;

// The child writes `source` to one controller (this process, every byte checked) and `viewers`
// viewers, each a brain in a process of its own (road_tool viewer) that checks every byte.
FanoutRun broker_fanout(const std::string& host, const std::string& tool, const Source& source,
                        size_t viewers);

// Keystroke-to-echo round trips in microseconds through the broker.
std::vector<double> broker_echo(const std::string& host, size_t warmup, size_t rounds);

// Brain-only updates of a session whose history is full: each from the snapshot to the first
// replayed chunk at the successor, in milliseconds. The successor replays the whole history.
std::vector<double> swap_handovers(const std::string& host, const std::string& file,
                                   const std::string& expected, size_t rounds);

// The host's resident memory per idle session (`sessions` of `cat`, one controller each), KiB.
double idle_session_kib(const std::string& host, size_t sessions);

struct HistoryMemory {
  double rss_mib = 0;   // the host's growth while the history filled
  double held_mib = 0;  // the chunk bytes the full history holds
};
// One session whose history is full of the output child's chunks.
HistoryMemory history_full(const std::string& host, const std::string& file,
                           const std::string& expected);

}  // namespace kiv::bench
