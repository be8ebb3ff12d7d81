// Whole runs as the main window starts them: a copied clip and the GPS
// extraction, with their progress and terminations; and a run that is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTest.h"
#include "FFEncode.h"
#include "FixtureGen.h"
#include "MyUtils.h"
#include "Wait.h"

using namespace enctest;

namespace {

// What Probe read back from a written file: the stream count, the sound's length in microseconds
// and one letter per stream in stream order, so video, sound and text give "vas". All stay zero or
// empty when the file cannot be opened.
struct TOpened {
  int Streams = 0;
  int64_t Duration = 0;  // of the sound (copied video starts at a key frame)
  std::string Types;
};

// Opens the file through the dyn entry points, probes it and walks every stream; when there are
// several sound streams, the last one's length is kept.
TOpened Probe(const std::string& APath) {
  TOpened r;
  AVFormatContext* ic = nullptr;
  if (dyn::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return r;
  dyn::avformat_find_stream_info(ic, nullptr);
  r.Streams = ic->nb_streams;
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    r.Types += dyn::av_get_media_type_string(st->codecpar->codec_type)[0];
    // The sound stream's duration is rescaled from its own time base to microseconds, e.g. 44100
    // ticks at 1/44100 become 1000000.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      r.Duration = dyn::av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
  }
  dyn::avformat_close_input(&ic);
  return r;
}

} // namespace

// Runs the same one-second clip export in the caller (-1), in one worker thread (1) and, when an
// h264 encoder exists, re-encoded. Checks the order of events, that progress reaches the handler
// only on the main thread, and the clip's length.
TEST(Run, ClipExportInTheCallerAndInAThread) {
  struct TCase {
    int Threads;
    std::string Video;
  };
  std::vector<TCase> cases = {{-1, "-vcodec copy"}, {1, "-vcodec copy"}};
  if (!fixtures::EncoderFor("h264").empty()) cases.push_back({-1, "-vcodec h264"});
  for (const TCase& c : cases) {
    const int threads = c.Threads;
    SCOPED_TRACE(c.Video + " " + std::to_string(threads));
    // The case's position in cases gives each run its own file: run-clip0.mp4, run-clip1.mp4 and
    // so on.
    const std::string dst = TempFile("run-clip" + std::to_string(&c - cases.data()) + ".mp4");
    TFFEncoder enc;
    std::vector<std::string> seen;
    int progressOffMain = 0;
    int64_t lastSize = -1;
    enc.OnProgress = [&](TObject*, PProgressInfo AInfo) {
      if (!IsMainThread()) progressOffMain++;
      // Back-to-back progress reports collapse into one entry, so seen reads start, progress,
      // task, final.
      if (seen.empty() || seen.back() != "progress") seen.push_back("progress");
      EXPECT_EQ(AInfo->TaskIndex, 0);
      EXPECT_EQ(AInfo->TotalDuration, 1000000);
      EXPECT_GE(AInfo->CurrentSize, 0);
      lastSize = AInfo->CurrentSize;
    };
    TTerminateInfo task, final;
    enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
      // A negative TaskIndex marks the end of the whole run and any other marks one task's end;
      // each kind is kept for the checks below.
      seen.push_back(AInfo.TaskIndex < 0 ? "final" : "task");
      (AInfo.TaskIndex < 0 ? final : task) = AInfo;
    };
    enc.OnStart = [&](TObject*, int) { seen.push_back("start"); };
    enc.ClearTasks();
    TInputOptions in;
    in.Init();
    in.FileName = Fixture("clip.mp4");
    ASSERT_EQ(enc.AddTask(in.FileName, &in), 0) << enc.LastErrMsg();
    TOutputOptions out;
    out.Init();
    out.FileName = dst;
    out.Options = " -ss 0.500 -t 1.000 -acodec copy  " + c.Video + " -y ";
    ASSERT_EQ(enc.SetOutput(0, dst, &out), 0) << enc.LastErrMsg();
    enc.Start(threads);
    // Every case is waited for alike: the wait ends once the last recorded event is the run's
    // final end.
    ASSERT_TRUE(ServeUntil([&] { return !seen.empty() && seen.back() == "final"; }));

    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "start");
    // The one task's end comes right before the run's end.
    EXPECT_EQ(seen[seen.size() - 2], "task");
    EXPECT_EQ(seen.back(), "final");
    EXPECT_EQ(progressOffMain, 0);
    EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
    EXPECT_FALSE(task.Exception) << task.ExceptionMsg;
    EXPECT_TRUE(final.Finished);
    EXPECT_EQ(final.ExceptionMsg, "");
    const TOpened clip = Probe(dst);
    EXPECT_EQ(clip.Types, "vas");  // the GPS text track goes along
    // A window of 0.7 s to 1.4 s around the second asked for by -t.
    EXPECT_GT(clip.Duration, 700000);
    EXPECT_LT(clip.Duration, 1400000);
    EXPECT_GT(lastSize, 0);
  }
}

// No wait follows Start(-1): the termination and the written text are read straight after it
// returns.
TEST(Run, GpsExtractionWritesTheTextItems) {
  const std::string sub = TempFile("run-sub.txt");
  TFFEncoder enc;
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), nullptr), 0) << enc.LastErrMsg();
  // Drops sound and video and copies the text track through the mov2textsub filter into a raw
  // file.
  ASSERT_EQ(enc.SetOutput(0, sub, " -an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y ", ""), 0)
      << enc.LastErrMsg();
  TTerminateInfo task;
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex == 0) task = AInfo;
  };
  enc.Start(-1);
  EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
  const std::string text = ReadBytes(sub);
  EXPECT_NE(text.find(fixtures::VideoGpsItem(22.5, 114.0)), std::string::npos) << text;
  EXPECT_NE(text.find(fixtures::VideoGpsItem(22.6, 114.1)), std::string::npos) << text;
}

TEST(Run, AThreadedRunStopsAndEndsOnce) {
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  // -re reads the input at its own pace, so the run is still going when Stop is called.
  ASSERT_EQ(enc.AddTask(Fixture("clip.mp4"), " -re ", ""), 0) << enc.LastErrMsg();
  ASSERT_EQ(enc.SetOutput(0, TempFile("run-stopped.mp4"), " -c copy -y ", ""), 0) << enc.LastErrMsg();
  std::atomic<int> ends{0}, finals{0};
  // Starts true, so the last check fails unless a task's end reports Finished as false.
  std::atomic<bool> finished{true};
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex < 0) {
      finals++;
    } else {
      ends++;
      finished = AInfo.Finished;
    }
  };
  enc.Start(1);
  enc.Stop(true);
  testsupport::WaitFor([&] { return finals > 0; }, 20000);
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(finished);
  EXPECT_TRUE(enc.Terminated());
  enc.ClearTasks();
}
