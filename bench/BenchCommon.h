// What the benchmarks share: the engine's start-up, the median of rounds and
// the machine's load.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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

// The machine's 1, 5 and 15 minute load averages: the figures mean little
// without them on a shared machine.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A number field of /proc/self/status ("VmRSS:", "Threads:").
inline long StatusField(const char* AName) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(AName, 0) == 0) return std::atol(line.c_str() + std::strlen(AName));
  return 0;
}

}  // namespace bench
