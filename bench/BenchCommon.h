// What the benchmarks share: the engine's start-up and the median of rounds.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EngineUnits.h"
#include "FFLoad.h"

namespace bench {

// Starts the engine with ALibraries loaded (AWhat names them); ends the
// program when they do not load.
inline void StartEngine(const TLibraries& ALibraries, const char* AWhat) {
  EngineStartup();
  if (!LibraryLoader->Load(ALibraries)) {
    std::fprintf(stderr, "cannot load the %s libraries: %s\n", AWhat, LibraryLoader->LastErrMsg().c_str());
    std::exit(1);
  }
}

// The middle of a run's rounds (0 without rounds).
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
