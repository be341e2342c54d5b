// The main road's figures, each beside its baseline measured in the same run: output throughput to
// a controller (and to 32 viewers, and with a viewer that never reads) against a plain reader of
// the same pty, keystroke-to-echo latency against the plain pty, brain-only update hand-over time,
// and the broker's memory per idle session and per full history.
//
//   road_bench [--host PATH] [--mib N] [--rounds N] [figure...]
//
// Prints one "BENCH ..." line per figure on stdout (road/bench_line.h). The broker runs as
// tools/kiv-broker-host; its diagnostics go to this program's stderr.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "road/bench_line.h"
#include "road/broker_figures.h"
#include "road/plain_pty.h"
#include "road/stats.h"
#include "road/text_file.h"

namespace {

using namespace kiv::bench;

struct Options {
  std::string host;
  size_t mib = 200;
  size_t rounds = 1000;
  std::set<std::string> only;
};

void print(const BenchLine& line) {
  std::printf("%s\n", format_line(line).c_str());
  std::fflush(stdout);
}

void check_verified(const Throughput& t, const char* what) {
  if (!t.verified)
    throw std::runtime_error(std::string(what) + ": the bytes did not all arrive intact");
}

// Keeps the best of several runs: throughput on a shared machine is best read at its least
// disturbed. The runs of a figure and of its baseline alternate, so a change in the machine's
// load touches both alike.
void keep_best(Throughput& best, const Throughput& t, const char* what) {
  check_verified(t, what);
  if (t.mb_per_s > best.mb_per_s) best = t;
}

constexpr int kRuns = 5;

int run(const Options& opt, const std::filesystem::path& dir) {
  auto wanted = [&](const std::string& name) { return opt.only.empty() || opt.only.count(name); };
  const std::string file = (dir / "mixed.txt").string();
  const std::string text = make_text_file(file, opt.mib << 20);

  const bool output =
      wanted("output_1ctl") || wanted("output_1ctl_32view") || wanted("output_stuck_viewer");
  Throughput plain, one, stuck;
  size_t stuck_evicted = 0;
  if (output) {
    for (int i = 0; i < kRuns; ++i) {
      keep_best(plain, plain_output(file, text), "plain reader");
      keep_best(one, broker_output(opt.host, file, text, 0, false).throughput, "output_1ctl");
      if (wanted("output_stuck_viewer")) {
        OutputRun r = broker_output(opt.host, file, text, 0, true);
        keep_best(stuck, r.throughput, "output_stuck_viewer");
        stuck_evicted = std::max(stuck_evicted, r.evicted);
      }
    }
  }
  if (wanted("output_1ctl")) print({"output_1ctl", one.mb_per_s, "MB/s", plain.mb_per_s, ""});
  if (wanted("output_1ctl_32view")) {
    OutputRun r = broker_output(opt.host, file, text, 32, false);
    check_verified(r.throughput, "output_1ctl_32view");
    print({"output_1ctl_32view", r.throughput.mb_per_s, "MB/s", plain.mb_per_s,
           "evicted=" + std::to_string(r.evicted)});
  }
  if (wanted("output_stuck_viewer")) {
    print({"output_stuck_viewer", stuck.mb_per_s, "MB/s", one.mb_per_s,
           "evicted=" + std::to_string(stuck_evicted)});
  }
  if (wanted("echo_p50_us") || wanted("echo_p99_us")) {
    const size_t warmup = std::max<size_t>(opt.rounds / 10, 10);
    const auto base = plain_echo(warmup, opt.rounds);
    const auto through = broker_echo(opt.host, warmup, opt.rounds);
    print({"echo_p50_us", percentile(through, 50), "us", percentile(base, 50), ""});
    print({"echo_p99_us", percentile(through, 99), "us", percentile(base, 99), ""});
  }
  if (wanted("swap_handover_ms")) {
    const std::string hist_file = (dir / "history.txt").string();
    const std::string hist = make_text_file(hist_file, 48 << 20);
    print({"swap_handover_ms", median(swap_handovers(opt.host, hist_file, hist, 21)), "ms",
           std::nullopt, ""});
  }
  if (wanted("idle_session_kib"))
    print({"idle_session_kib", idle_session_kib(opt.host, 100), "KiB", std::nullopt, ""});
  if (wanted("history_full_mib")) {
    const std::string hist_file = (dir / "history.txt").string();
    const std::string hist = make_text_file(hist_file, 48 << 20);
    HistoryMemory m = history_full(opt.host, hist_file, hist);
    print({"history_full_mib", m.rss_mib, "MiB", m.held_mib, ""});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options opt;
  opt.host = (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" /
              "kiv-broker-host")
                 .string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opt.host = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      opt.mib = std::stoul(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      opt.rounds = std::stoul(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      opt.only.insert(a);
    } else {
      std::cerr << "usage: road_bench [--host PATH] [--mib N] [--rounds N] [figure...]\n";
      return 2;
    }
  }
  // A private data directory for the brokers, and room for the generated text.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  ::setenv("KIV_HOME", (dir / "home").c_str(), 1);
  int rc = 1;
  try {
    rc = run(opt, dir);
  } catch (const std::exception& e) {
    std::cerr << "road_bench: " << e.what() << "\n";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
