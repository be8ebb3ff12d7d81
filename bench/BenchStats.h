// Figures the benchmarks share.
#pragma once
#include <algorithm>
#include <vector>

namespace bench {

// The middle of a run's rounds (0 without rounds).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
