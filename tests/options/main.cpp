/*
 * Implements the shared option-test support and the test program's entry point. The log capture is
 * one process-wide callback that appends to gLines while gCapturing is set, with Start, Stop and
 * Lines serialised by gLock; main hands Install to RunEngineTests. TArgv splits a command line
 * with the same two-pass SplitCommandLine call the fuzz input uses, and the fuzz settings are read
 * from the environment on each call.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "EngineTestMain.h"
#include "MyUtils.h"
#include "OptionsTest.h"

namespace optionstest {

namespace {
std::mutex gLock;
bool gCapturing = false;
std::vector<TLogLine> gLines;

// Formats into a fixed 8192-byte buffer, so vsnprintf cuts longer messages; formatting a va_copy
// leaves vl unconsumed, and it happens before the lock is taken, even when capture is off.
void CaptureCallback(void*, int level, const char* fmt, va_list vl) {
  va_list copy;
  va_copy(copy, vl);
  char buf[8192];
  std::vsnprintf(buf, sizeof(buf), fmt, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(gLock);
  if (gCapturing) gLines.push_back({level, buf});
}
}  // namespace

void TLogCapture::Install() { dyn::av_log_set_callback(CaptureCallback); }

void TLogCapture::Start() {
  std::lock_guard<std::mutex> lock(gLock);
  gLines.clear();
  gCapturing = true;
}

void TLogCapture::Stop() {
  std::lock_guard<std::mutex> lock(gLock);
  gCapturing = false;
}

std::vector<TLogLine> TLogCapture::Lines() {
  std::lock_guard<std::mutex> lock(gLock);
  return gLines;
}

// Searches a copy taken by Lines, so the lock is held only while copying.
bool TLogCapture::Has(int ALevel, const std::string& AText) {
  for (const TLogLine& l : Lines())
    if (l.Level == ALevel && l.Text == AText) return true;
  return false;
}

std::string TLogCapture::Dump() {
  std::string s;
  // Each line becomes "[level] text|", for example "[24] x\n|".
  for (const TLogLine& l : Lines()) s += "[" + std::to_string(l.Level) + "] " + l.Text + "|";
  return s;
}

TArgv::TArgv(const std::string& ACmdLine) {
  int numargs = 0, numchars = 0;
  SplitCommandLine(ACmdLine.c_str(), nullptr, nullptr, numargs, numchars);
  FPtrs.resize(numargs);
  FChars.resize(numchars + 1);
  SplitCommandLine(ACmdLine.c_str(), FPtrs.data(), FChars.data(), numargs, numchars);
  // The final empty entry is not counted as an argument.
  FArgc = numargs - 1;
}

int FuzzIterations(int ADefault) {
  const char* e = std::getenv("OPTIONS_FUZZ_ITERATIONS");
  // atoi gives 0 for non-numeric text, so that, zero or a negative count falls back to ADefault.
  const int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : ADefault;
}

uint32_t FuzzSeed() {
  const char* e = std::getenv("OPTIONS_FUZZ_SEED");
  // Non-numeric text gives seed 0 rather than the default.
  return e ? uint32_t(std::strtoul(e, nullptr, 10)) : 20261212u;
}

TTempDir::TTempDir() {
  char tmpl[] = "/tmp/options-XXXXXX";
  // mkdtemp fills the X characters in place; on failure FPath stays empty and the destructor
  // removes nothing.
  const char* p = mkdtemp(tmpl);
  if (p) FPath = p;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
}

}  // namespace optionstest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return testsupport::RunEngineTests(DecoderLibraries, "decoder", optionstest::TLogCapture::Install);
}
