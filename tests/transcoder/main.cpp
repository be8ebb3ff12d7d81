/*
 * Gives the transcoder tests a log capture and the program's entry point. The capture keeps lines
 * in file-level globals under one mutex. Its constructor installs a handler that appends only
 * while gCapturing is set. Constructing a capture clears the earlier lines, and destroying it
 * stops recording while the handler stays installed. main initialises gtest, starts the engine,
 * loads the encoder libraries and runs every test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "EngineUnits.h"
#include "FFLoad.h"
#include "TranscoderTest.h"

namespace transcodertest {

namespace {
std::mutex gLock;
// Gates the installed handler, so lines logged outside a capture's lifetime are dropped.
bool gCapturing = false;
std::vector<TLogLine> gLines;

std::string Strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

TLogCapture::TLogCapture() {
  {
    std::lock_guard<std::mutex> lock(gLock);
    // Each new capture starts empty; lines from an earlier capture are lost.
    gLines.clear();
    gCapturing = true;
  }
  TFFLogger* logger = DefaultLogger();
  logger->SetSynchronous(true);
  logger->SetTriggerEventInMainThread(false);
  logger->SetLogLevel(llDebug);
  logger->SetActive(true);
  // A capture-less lambda writing to the globals, so it never points at a destroyed capture
  // object.
  logger->SetOnLog([](TObject* s, int, TLogLevel l, const std::string& m) {
    std::lock_guard<std::mutex> lock(gLock);
    if (gCapturing) gLines.push_back({s, l, Strip(m)});
  });
}

TLogCapture::~TLogCapture() {
  std::lock_guard<std::mutex> lock(gLock);
  // Only stops recording; gLines keeps its lines until the next capture clears them.
  gCapturing = false;
}

std::vector<TLogLine> TLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(gLock);
  return gLines;
}

// Matches the end of a line at exactly ALevel, not a substring; Contains does any-level substring
// matching.
bool TLogCapture::Has(TLogLevel ALevel, const std::string& AText) const {
  for (const TLogLine& l : Lines())
    if (l.Level == ALevel && l.Text.size() >= AText.size() &&
        l.Text.compare(l.Text.size() - AText.size(), AText.size(), AText) == 0)
      return true;
  return false;
}

bool TLogCapture::Contains(const std::string& APart) const {
  for (const TLogLine& l : Lines())
    if (l.Text.find(APart) != std::string::npos) return true;
  return false;
}

std::string TLogCapture::Dump() const {
  std::string s;
  for (const TLogLine& l : Lines()) s += "[" + std::to_string(int(l.Level)) + "] " + l.Text + "\n";
  return s;
}

}  // namespace transcodertest

int main(int argc, char** argv) {
  // Runs first so that gtest's own flags are removed from argv before anything else reads it.
  testing::InitGoogleTest(&argc, argv);
  EngineStartup();
  // On failure it returns 1 straight away and runs no tests.
  if (!LibraryLoader->Load(EncoderLibraries)) {
    std::fprintf(stderr, "cannot load the encoder libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  EngineShutdown();
  return result;
}
