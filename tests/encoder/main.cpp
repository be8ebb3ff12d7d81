/*
 * Builds the encoder tests' media on demand and starts the test run. Fixture keeps one TMadeFiles
 * cache filled through Make. Make writes each named file into the temporary folder, and main hands
 * the gtest-parsed arguments over to the shared engine runner.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "EncoderTest.h"
#include "EngineTestMain.h"
#include "FixtureGen.h"

namespace enctest {

namespace {
std::string Make(const std::string& AName) {
  const std::string path = TempFile(AName);
  // When WriteBadInput takes the name, its file is used as is; the lambda lets it reach
  // "plain.mp4" through the same cache.
  if (testsupport::WriteBadInput(AName, path, [] { return Fixture("plain.mp4"); })) return path;
  fixtures::VideoSpec spec;
  spec.audio = true;
  if (AName == "clip.mp4") {
    spec.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0), fixtures::VideoGpsItem(22.6, 114.1)};
    // Only "clip.mp4" gets the two GPS sentences; both clips carry audio.
    fixtures::WriteVideo(path, spec);
  } else if (AName == "plain.mp4") {
    fixtures::WriteVideo(path, spec);
  } else {
    throw std::runtime_error("unknown fixture " + AName);
  }
  return path;
}

}  // namespace

// The function-local static builds the cache on the first call, so later calls reuse files already
// made.
const std::string& Fixture(const std::string& AName) { static testsupport::TMadeFiles made(Make); return made.Get(AName); }

bool Exists(const std::string& APath) {
  struct stat st;
  return stat(APath.c_str(), &st) == 0;
}

}  // namespace enctest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest runs first so gtest flags are stripped before the engine runner sees the
  // arguments.
  return testsupport::RunEngineTests(EncoderLibraries, "encoder");
}
