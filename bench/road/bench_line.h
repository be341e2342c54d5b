// One figure as the line scripts/bench collects:
// "BENCH <name> <value> <unit> baseline=<value> ratio=<value/baseline>[ extra]".
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace kiv::bench {

struct BenchLine {
  std::string name;
  double value = 0;
  std::string unit;
  std::optional<double> baseline;  // none: no ratio either
  std::string extra;               // further "key=value" fields, e.g. "evicted=0"
};

inline std::string figure(double v) {
  char buf[64];
  const double a = v < 0 ? -v : v;
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
  return buf;
}

inline std::string format_line(const BenchLine& l) {
  std::string s = "BENCH " + l.name + " " + figure(l.value) + " " + l.unit;
  if (l.baseline) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", *l.baseline != 0 ? l.value / *l.baseline : 0.0);
    s += " baseline=" + figure(*l.baseline) + " ratio=" + ratio;
  }
  if (!l.extra.empty()) s += " " + l.extra;
  return s;
}

}  // namespace kiv::bench
