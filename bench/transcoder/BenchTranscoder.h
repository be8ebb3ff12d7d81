// What the transcoder's benchmarks share: timing of one piece of work (wall
// and CPU), the process's resident memory, a clip through the encoder as the
// main window starts it, the start-up, the alternating rounds and their median.
#pragma once
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "EngineUnits.h"
#include "FFEncode.h"
#include "../BenchCommon.h"

namespace benchtranscoder {

struct TTimes {
  double Wall = 0, Cpu = 0;  // milliseconds
};

inline double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

inline long ResidentKB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F> TTimes Measure(F&& AWork) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = CpuMs();
  AWork();
  TTimes t;
  t.Wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  t.Cpu = CpuMs() - c0;
  return t;
}

// The clip through the encoder, as the main window starts it; ends the
// program when it fails.
inline void EngineClip(const std::string& ASource, const std::string& AOut, const std::string& AOptions) {
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  bool ok = false;
  enc.OnProgress = [](TObject*, PProgressInfo) {};
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex >= 0) ok = AInfo.Finished && !AInfo.Exception;
  };
  const int task = enc.AddTask(ASource);
  if (task < 0 || enc.SetOutput(task, AOut, AOptions, "") < 0) {
    std::fprintf(stderr, "engine set-up failed: %s\n", enc.LastErrMsg().c_str());
    std::exit(1);
  }
  enc.Start(-1);
  if (!ok) {
    std::fprintf(stderr, "engine clip failed\n");
    std::exit(1);
  }
}

// The engine started with the encoder's libraries, FFmpeg's log at errors,
// and temporary files in memory so the disk does not weigh on either side.
inline void StartBench() {
  bench::StartEngine(EncoderLibraries, "encoder");
  av_log_set_level(AV_LOG_ERROR);
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
}

// Wall and CPU times of each side's rounds.
struct TRounds {
  std::vector<double> BareWall, BareCpu, EngineWall, EngineCpu;
};

// ARounds rounds of both sides, alternating which goes first; a side given
// as null is left out.
template <class B, class E> TRounds RunRounds(int ARounds, B&& ABare, E&& AEngine, bool ABareToo = true,
                                             bool AEngineToo = true) {
  TRounds r;
  for (int i = 0; i < ARounds; i++) {
    const bool bareFirst = i % 2 == 0;
    for (int side = 0; side < 2; side++) {
      if ((side == 0) == bareFirst) {
        if (!ABareToo) continue;
        const TTimes t = Measure(ABare);
        r.BareWall.push_back(t.Wall);
        r.BareCpu.push_back(t.Cpu);
      } else {
        if (!AEngineToo) continue;
        const TTimes t = Measure(AEngine);
        r.EngineWall.push_back(t.Wall);
        r.EngineCpu.push_back(t.Cpu);
      }
    }
  }
  return r;
}

using bench::Median;

}  // namespace benchtranscoder
