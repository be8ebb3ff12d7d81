// Shared by the stream-copy run tests: generated sources, a task run through
// the encoder in the caller's thread, and what the written file holds.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FFEncode.h"

namespace transruntest {

// A generated file, made once per run: "av.mp4" (H.264 320x240 25 fps, 8 s,
// key frame every 2 s, AAC, a mov_text GPS track with one item per second),
// "av.ts" (MPEG-TS, 4 s, no GPS),
// "trunc.ts" (its first 60 %), "damaged.mp4" (av.mp4 with garbage payload),
// "badtime.mp4" (av.mp4 whose video time scale is 2^31-1).
const std::string& Source(const std::string& AName);
// A fresh path in the run's folder.
std::string TempPath(const std::string& AName);

// What one run of one task reported.
struct TRunResult {
  int SetOutputResult = 0;
  std::string SetOutputError;
  std::vector<TTerminateInfo> Terminations;  // the task's, then the final one
  std::vector<TProgressInfo> Progress;
};

// How one task is run.
struct TRunSetup {
  // Options of the input, in the command-line syntax.
  std::string InputOptions;
  // Called after SetOutput, before Start.
  std::function<void(TFFEncoder&)> BeforeStart;
  // Called inside each progress event (on the thread that runs the task).
  std::function<void(TFFEncoder&, const TProgressInfo&)> OnProgress;
  // -1: Start(-1), the task runs inside the call; 1: in a thread of its own,
  // and RunTask waits (at most a minute) for the final termination.
  int ThreadCount = -1;
  // Thread mode: called on the test's thread right after Start.
  std::function<void(TFFEncoder&)> WhileRunning;
  // Thread mode: the task reports at every step and pauses itself in its
  // first report; then this is called on the test's thread.
  std::function<void(TFFEncoder&)> WhilePaused;
};

// Adds one task (ASource, no options) with one output and runs it.
TRunResult RunTask(const std::string& ASource, const std::string& AOutput, const std::string& AOptions,
                   const TRunSetup& ASetup = TRunSetup());

// One packet of a written file, times in seconds.
struct TPacketFact {
  int Stream;
  double Pts, Dts;
  bool Key;
  std::string Data;
};
struct TStreamFact {
  AVMediaType Type;
  std::string Codec;
};
struct TFileFacts {
  bool Opened = false;
  double Duration = -1;  // seconds
  std::string Title;     // the file's "title" tag
  std::vector<TStreamFact> Streams;
  std::vector<TPacketFact> Packets;
  // First and last packet time (pts) of the first stream of a type; -1 when none.
  double FirstPts(AVMediaType AType) const;
  double LastPts(AVMediaType AType) const;
  int Count(AVMediaType AType) const;
  int StreamOf(AVMediaType AType) const;
};
// Reads every packet of a file with the libraries directly.
TFileFacts ReadFacts(const std::string& APath);

// The GPS items of av.mp4's text track, one per second.
std::string GpsItem(int ASecond);

// The clip option text of the main window.
std::string ClipOptions(const std::string& ABegin, const std::string& ALength);

}  // namespace transruntest
