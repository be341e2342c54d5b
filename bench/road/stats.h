// Small statistics over measured samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kiv::bench {

// The p-th percentile (0..100) by the nearest-rank method; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

inline double median(std::vector<double> v) {
  return percentile(std::move(v), 50);
}

}  // namespace kiv::bench
