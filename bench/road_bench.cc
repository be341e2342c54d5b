// The main road's figures, each beside its baseline measured in the same run: output throughput to
// a controller (and with a viewer that never reads) against a plain reader of the same pty; fan-out
// to 32 viewers in processes of their own against a plain relay to 32 readers, unpaced, paced up
// to the highest rate without an eviction, and the viewers' delay at a paced 8 MB/s; QUIC on
// loopback and one stream through the broker's network host; keystroke-to-echo latency against
// the plain pty; brain-only update hand-over time; the broker's memory per idle session and per
// full history.
//
//   road_bench [--host PATH] [--tool PATH] [--mib N] [--rounds N] [--paced-secs N] [figure...]
//
// Prints one "BENCH ..." line per figure on stdout (road/bench_line.h). The broker runs as
// tools/kiv-broker-host, readers and paced children as bench/road_tool; the broker's diagnostics
// go to this program's stderr.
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
#include "road/fanout.h"
#include "road/net_figures.h"
#include "road/plain_pty.h"
#include "road/quic_figures.h"
#include "road/stats.h"
#include "road/text_file.h"

namespace {

using namespace kiv::bench;

struct Options {
  std::string host;
  std::string tool;
  size_t mib = 200;
  size_t rounds = 1000;
  size_t paced_secs = 10;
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
constexpr int kFanoutRuns = 3;
constexpr size_t kViewers = 32;
constexpr double kMB = 1e6;

void check_fanout(const FanoutRun& r, const char* what) {
  if (!r.verified)
    throw std::runtime_error(std::string(what) + ": a reader's bytes were not all intact");
}

// The highest paced rate at which no viewer is evicted over `secs` seconds: doubling from 5 MB/s
// up to 200 MB/s, then halving the gap to the first rate that evicted, twice. A rate the child
// cannot hold (the terminal holds it back to under 80 % of the rate) ends the climb. The value is
// the rate the child achieved at the best such run.
struct EvictFree {
  double achieved_mbps = 0;
  double target_mbps = 0;
};
EvictFree evict_free_rate(const Options& opt) {
  EvictFree best;
  auto attempt = [&](double mbps) {
    const auto bps = static_cast<uint64_t>(mbps * kMB);
    const FanoutRun r =
        broker_fanout(opt.host, opt.tool, Source::records(bps, bps * opt.paced_secs), kViewers);
    if (r.evicted == 0) check_fanout(r, "output_32view_evictfree_mbps");
    std::cerr << "road_bench: paced " << mbps << " MB/s: achieved " << r.mb_per_s
              << " MB/s, evicted " << r.evicted << "\n";
    const bool good = r.evicted == 0;
    if (good && r.mb_per_s > best.achieved_mbps) best = {r.mb_per_s, mbps};
    return std::pair<bool, bool>{good, r.mb_per_s >= 0.8 * mbps};
  };
  double good = 0;
  double bad = 0;
  for (double rate = 5;; rate = std::min(rate * 2, 200.0)) {
    const auto [ok, held] = attempt(rate);
    if (!ok) {
      bad = rate;
      break;
    }
    good = rate;
    if (!held || rate >= 200) return best;
  }
  for (int i = 0; i < 2 && good > 0; ++i) {
    const double mid = (good + bad) / 2;
    if (attempt(mid).first) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return best;
}

int run(const Options& opt, const std::filesystem::path& dir) {
  auto wanted = [&](const std::string& name) { return opt.only.empty() || opt.only.count(name); };
  const std::string file = (dir / "mixed.txt").string();
  const std::string text = make_text_file(file, opt.mib << 20);

  const bool output = wanted("output_1ctl") || wanted("output_stuck_viewer");
  Throughput plain, one, stuck;
  size_t stuck_evicted = 0;
  // Runs in which the controller fell a whole queue behind (the machine starved its reader) and
  // lost chunks: counted and left out of the best.
  size_t gapped = 0;
  size_t stuck_gapped = 0;
  if (output) {
    for (int i = 0; i < kRuns; ++i) {
      keep_best(plain, plain_output(file, text), "plain reader");
      if (OutputRun r = broker_output(opt.host, file, text, false); r.gapped) {
        ++gapped;
      } else {
        keep_best(one, r.throughput, "output_1ctl");
      }
      if (wanted("output_stuck_viewer")) {
        OutputRun r = broker_output(opt.host, file, text, true);
        if (r.gapped) {
          ++stuck_gapped;
          continue;
        }
        keep_best(stuck, r.throughput, "output_stuck_viewer");
        stuck_evicted = std::max(stuck_evicted, r.evicted);
      }
    }
    if (gapped == kRuns || (wanted("output_stuck_viewer") && stuck_gapped == kRuns))
      throw std::runtime_error("output_1ctl: the controller lost chunks in every run");
  }
  if (wanted("output_1ctl")) {
    print({"output_1ctl", one.mb_per_s, "MB/s", plain.mb_per_s,
           "gapped=" + std::to_string(gapped)});
  }
  if (wanted("output_stuck_viewer")) {
    print({"output_stuck_viewer", stuck.mb_per_s, "MB/s", one.mb_per_s,
           "evicted=" + std::to_string(stuck_evicted) + " gapped=" + std::to_string(stuck_gapped)});
  }

  // Fan-out to 32 viewers, each in a process of its own, against the plain relay to 32 readers.
  const bool fanout = wanted("output_32view_mbps") || wanted("output_32view_evictfree_mbps");
  FanoutRun relay;
  FanoutRun view;
  if (fanout) {
    const Source src = Source::text_of(file, text);
    for (int i = 0; i < kFanoutRuns; ++i) {
      FanoutRun r = relay_fanout(opt.tool, src, kViewers);
      check_fanout(r, "relay baseline");
      if (r.mb_per_s > relay.mb_per_s) relay = std::move(r);
      if (wanted("output_32view_mbps")) {
        FanoutRun v = broker_fanout(opt.host, opt.tool, src, kViewers);
        check_fanout(v, "output_32view_mbps");
        if (v.mb_per_s > view.mb_per_s) view = std::move(v);
      }
    }
  }
  if (wanted("output_32view_mbps")) {
    print({"output_32view_mbps", view.mb_per_s, "MB/s", relay.mb_per_s,
           "evicted=" + std::to_string(view.evicted)});
  }
  if (wanted("output_32view_evictfree_mbps")) {
    const EvictFree e = evict_free_rate(opt);
    print({"output_32view_evictfree_mbps", e.achieved_mbps, "MB/s", relay.mb_per_s,
           "rate=" + figure(e.target_mbps)});
  }
  if (wanted("viewer_p99_ms")) {
    // The delay from the child's write to a viewer's receipt; baseline: the relay's readers.
    const uint64_t bps = 8'000'000;
    const Source src = Source::records(bps, bps * opt.paced_secs);
    const FanoutRun base = relay_fanout(opt.tool, src, kViewers);
    check_fanout(base, "relay delay baseline");
    const FanoutRun r = broker_fanout(opt.host, opt.tool, src, kViewers);
    check_fanout(r, "viewer_p99_ms");
    print({"viewer_p99_ms", r.latency.percentile_us(99) / 1000, "ms",
           base.latency.percentile_us(99) / 1000,
           "p50=" + figure(r.latency.percentile_us(50) / 1000) +
               " evicted=" + std::to_string(r.evicted)});
  }

  // QUIC on loopback, and one stream through the broker's network host.
  double quic = 0;
  if (wanted("quic_stream_mbps") || wanted("net_stream_mbps")) {
    for (int i = 0; i < 3; ++i)
      quic = std::max(quic, quic_stream_mbps(100'000'000));
  }
  if (wanted("quic_stream_mbps")) print({"quic_stream_mbps", quic, "MB/s", std::nullopt, ""});
  if (wanted("quic_connect_ms"))
    print({"quic_connect_ms", quic_connect_ms(101), "ms", std::nullopt, ""});
  if (wanted("net_stream_mbps")) {
    double net = 0;
    for (int i = 0; i < 3; ++i)
      net = std::max(net, net_stream_mbps(dir, 100'000'000));
    print({"net_stream_mbps", net, "MB/s", quic, ""});
  }

  // Latency last, on a machine no longer busy with the throughput figures.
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
  const auto bench_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  opt.host = (bench_dir.parent_path() / "tools" / "kiv-broker-host").string();
  opt.tool = (bench_dir / "road_tool").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opt.host = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      opt.mib = std::stoul(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      opt.rounds = std::stoul(argv[++i]);
    } else if (a == "--tool" && i + 1 < argc) {
      opt.tool = argv[++i];
    } else if (a == "--paced-secs" && i + 1 < argc) {
      opt.paced_secs = std::stoul(argv[++i]);
    } else if (!a.empty() && a[0] != '-') {
      opt.only.insert(a);
    } else {
      std::cerr << "usage: road_bench [--host PATH] [--tool PATH] [--mib N] [--rounds N] "
                   "[--paced-secs N] [figure...]\n";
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
