// What the benchmarks share: the engine's start-up, the median of rounds and
// the machine's load.
#pragma once
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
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

// What the allocator in use holds from the system and what of it is in use,
// MB: jemalloc's figures when it is the program's allocator, else the C
// library's.
inline std::pair<double, double> AllocatorFigures() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    uint64_t epoch = 1;
    size_t len = sizeof epoch;
    mallctl("epoch", &epoch, &len, &epoch, len);  // refreshes the statistics
    size_t resident = 0, allocated = 0;
    len = sizeof(size_t);
    mallctl("stats.resident", &resident, &len, nullptr, 0);
    mallctl("stats.allocated", &allocated, &len, nullptr, 0);
    return {resident / 1048576.0, allocated / 1048576.0};
  }
  const struct mallinfo2 mi = mallinfo2();
  return {(mi.arena + mi.hblkhd) / 1048576.0, (mi.uordblks + mi.hblkhd) / 1048576.0};
}

}  // namespace bench
