/*
 * Builds the generated media files on demand and starts the decoder test run. Make turns one
 * fixture name into a file in the run's temporary folder, handing broken-input names to
 * WriteBadInput and describing the rest through a VideoSpec or a WAV call. Fixture keeps a single
 * TMadeFiles built from Make, and every test asks it for paths by name. main hands gtest the
 * command line, then runs the suite against DecoderLibraries.
 */
#include <gtest/gtest.h>

#include "DecoderTest.h"
#include "EngineTestMain.h"
#include "Files.h"
#include "FixtureGen.h"

namespace dectest {

namespace {

std::string Make(const std::string& AName) {
  const std::string path = TempFile(AName);
  // Names that WriteBadInput knows end here. The source file is passed as a lambda, so av.mp4 is
  // made only if WriteBadInput calls it.
  if (testsupport::WriteBadInput(AName, path, [] { return Fixture("av.mp4"); })) return path;
  // A branch sets only the fields it changes. av.mp4 sets just B-frames and sound, so the defaults
  // give the 320x240, 25 fps, 2 s picture the tests check.
  fixtures::VideoSpec spec;
  if (AName == "av.mp4") {
    spec.bframes = 2;
    spec.audio = true;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "odd.mp4") {
    spec.width = 318;
    spec.seconds = 1;
    spec.seed = 3;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "gps.mp4") {
    spec.seconds = 2;
    spec.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0), fixtures::VideoGpsItem(22.6, 114.1)};
    fixtures::WriteVideo(path, spec);
  } else if (AName == "rot.mp4") {
    spec.rotation = 90;
    spec.seconds = 1;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "mpeg4.avi") {
    spec.codec = "mpeg4";
    spec.container = "avi";
    fixtures::WriteVideo(path, spec);
  } else if (AName == "hevc.mkv") {
    // Returns before writing anything. Callers treat the empty path as "skip this case".
    if (fixtures::EncoderFor("hevc").empty()) return "";
    spec.codec = "hevc";
    spec.container = "mkv";
    spec.seconds = 1;
    fixtures::WriteVideo(path, spec);
  } else if (AName == "s16.wav") {
    fixtures::WriteWav(path, 44100, 2, 2.0);
  } else if (AName == "f48.wav") {
    fixtures::WriteWav(path, 48000, 2, 2.0);
  } else if (AName == "big.wav") {
    fixtures::WriteWav(path, 48000, 2, 120.0);
  } else if (AName == "fastrate.mp4") {
    // Over a million pictures per second, less than a microsecond each.
    testsupport::WriteHugeTimeScale(path, Fixture("av.mp4"));
  } else {
    // The exception reaches whoever called Fixture with the unknown name.
    throw std::runtime_error("unknown fixture " + AName);
  }
  return path;
}


} // namespace

// The function-local static is built on the first call and shared by every later call, so the
// returned reference points into that one object.
const std::string& Fixture(const std::string& AName) { static testsupport::TMadeFiles made(Make); return made.Get(AName); }

} // namespace dectest

int main(int argc, char** argv) {
  // Must run first, so gtest can take its own flags out of argc/argv.
  testing::InitGoogleTest(&argc, argv);
  return testsupport::RunEngineTests(DecoderLibraries, "decoder");
}
