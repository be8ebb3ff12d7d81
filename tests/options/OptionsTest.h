// Shared by the option tests: the loaded libraries and a capture of what the
// option machinery writes to FFmpeg's log.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FFUtils.h"

namespace optionstest {

struct TLogLine {
  int Level;
  std::string Text;
};

// Replaces the logger's FFmpeg callback for the whole run: every av_log call
// (one per call, not joined) is kept while capturing is on.
class TLogCapture {
public:
  static void Install();
  static void Start();  // clears and captures
  static void Stop();
  static std::vector<TLogLine> Lines();
  // True when a captured call at ALevel produced exactly AText.
  static bool Has(int ALevel, const std::string& AText);
  static std::string Dump();
};

// Scoped capture.
struct TCaptureScope {
  TCaptureScope() { TLogCapture::Start(); }
  ~TCaptureScope() { TLogCapture::Stop(); }
};

// The C-style argument vector that SplitCommandLine makes (last entry "").
class TArgv {
public:
  explicit TArgv(const std::string& ACmdLine);
  int argc() const { return FArgc; }
  const char* const* argv() const { return FPtrs.data(); }

private:
  std::vector<char*> FPtrs;
  std::vector<char> FChars;
  int FArgc = 0;
};

// Bounded random-input runs: OPTIONS_FUZZ_ITERATIONS scales them (default
// ADefault each), OPTIONS_FUZZ_SEED picks another fixed seed.
int FuzzIterations(int ADefault);
uint32_t FuzzSeed();

// A temporary folder removed at destruction.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

}  // namespace optionstest
