// Stop, pause, step and resume during a run, damaged inputs, a full disk and
// the clean-up of outputs: always one termination and a well-formed file or
// none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "Files.h"
#include "TranscoderTest.h"
#include "TransrunTest.h"

using namespace transruntest;
using transcodertest::TLogCapture;

namespace {

// Every run's progress is reported at every iteration after the first.
void ReportEveryStep(TFFEncoder& AEnc) { AEnc.FFmpegs(0)->FReportInterval = 0; }

const std::string WholeFile = ClipOptions("00:00:00.000", "00:00:08.000");

bool Exists(const std::string& APath) {
  struct stat sb;
  return lstat(APath.c_str(), &sb) == 0;
}

} // namespace

TEST(Control, StopInTheCallersRunEndsWithAWellFormedFile) {
  const std::string out = TempPath("stopped.mp4");
  TRunSetup setup;
  setup.BeforeStart = ReportEveryStep;
  setup.OnProgress = [](TFFEncoder& AEnc, const TProgressInfo&) { AEnc.Stop(false); };
  TRunResult r = RunTask(Source("av.mp4"), out, WholeFile, setup);
  ASSERT_EQ(r.Terminations.size(), 2u);
  EXPECT_FALSE(r.Terminations[0].Finished);
  EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;
  const TFileFacts f = ReadFacts(out);
  ASSERT_TRUE(f.Opened);
  EXPECT_LT(f.Count(AVMEDIA_TYPE_VIDEO), 200);
}

// The task pauses itself in its first report; the test then acts while it
// waits at its gate.
TEST(Control, PausedRunStopsResumesOrSteps) {
  struct TCase {
    const char* Name;
    void (*Act)(TFFEncoder&);
    bool Finished;
  };
  const TCase cases[] = {
      {"stop", [](TFFEncoder& e) { e.Stop(true); }, false},
      {"resume", [](TFFEncoder& e) { e.Resume(); }, true},
      // All video is copied: there is no video output step to pause again.
      {"step", [](TFFEncoder& e) { e.Step(); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = TempPath(std::string("paused-") + c.Name + ".mp4");
    TRunSetup setup;
    setup.ThreadCount = 1;
    setup.WhilePaused = [&](TFFEncoder& AEnc) {
      EXPECT_TRUE(AEnc.Paused());
      c.Act(AEnc);
    };
    TRunResult r = RunTask(Source("av.mp4"), out, WholeFile, setup);
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_EQ(r.Terminations[0].Finished, c.Finished);
    EXPECT_FALSE(r.Terminations[0].Exception) << r.Terminations[0].ExceptionMsg;
    const TFileFacts f = ReadFacts(out);
    ASSERT_TRUE(f.Opened);
    if (c.Finished) {
      EXPECT_EQ(f.Count(AVMEDIA_TYPE_VIDEO), 200);
    }
  }
}

// Damaged, truncated and time-stamp-broken inputs end with a clip of what
// could be read or with an error, never a crash or a hang.
TEST(Failure, BadInputsEndInOneTermination) {
  for (const char* name : {"damaged.mp4", "trunc.ts", "badtime.mp4"}) {
    SCOPED_TRACE(name);
    const std::string out = TempPath(std::string("bad-") + name + ".mp4");
    TRunSetup setup;
    setup.ThreadCount = 1;
    TRunResult r = RunTask(Source(name), out, WholeFile, setup);
    if (r.SetOutputResult < 0) continue;
    ASSERT_EQ(r.Terminations.size(), 2u);
    if (r.Terminations[0].Finished) {
      EXPECT_TRUE(ReadFacts(out).Opened);
    }
  }
}

TEST(Failure, AFullDiskFailsTheRunAndKeepsTheDevice) {
  // MP4 fails on its header, MPEG-TS on its first packets.
  for (const char* format : {" -f mp4 ", " -sn -f mpegts "}) {
    SCOPED_TRACE(format);
    TLogCapture log;
    TRunSetup setup;
    setup.ThreadCount = 1;
    TRunResult r = RunTask(Source("av.mp4"), "/dev/full", WholeFile + format, setup);
    ASSERT_EQ(r.SetOutputResult, 0) << r.SetOutputError;
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_FALSE(r.Terminations[0].Finished);
    EXPECT_TRUE(r.Terminations[0].Exception);
    EXPECT_TRUE(log.Has("No space left on device"));
    struct stat sb;
    ASSERT_EQ(stat("/dev/full", &sb), 0);
    EXPECT_TRUE(S_ISCHR(sb.st_mode));
  }
}

// A set-up that fails leaves no file behind, and a link under the output's
// name and the file it points at as they were.
TEST(Failure, FailedSetUpRemovesOnlyTheEmptyFileItOpened) {
  const std::string plain = TempPath("refused.mp4");
  const std::string target = TempPath("target.mp4");
  const std::string link = TempPath("link.mp4");
  testsupport::WriteBytes(target, "older file");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& out : {plain, link}) {
    SCOPED_TRACE(out);
    TRunSetup setup;
    // Stream copy cannot show a preview: the set-up refuses it.
    setup.BeforeStart = [](TFFEncoder& AEnc) { AEnc.SetPreviewVideo(true); };
    TRunResult r = RunTask(Source("av.mp4"), out, WholeFile, setup);
    ASSERT_EQ(r.Terminations.size(), 2u);
    EXPECT_TRUE(r.Terminations[0].Exception);
    EXPECT_EQ(r.Terminations[0].ExceptionMsg,
              "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)");
  }
  EXPECT_FALSE(Exists(plain));
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ(testsupport::ReadBytes(target), "older file");
}
