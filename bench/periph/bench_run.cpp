// A recording re-encoded to H.264 through the encoder (TFFEncoder, libx264
// veryfast) four ways in one run, rounds rotating the order: plain; with an
// output frame hook; with the preview bitmap at its 100 ms interval; with the
// preview window at 100 ms (Qt, offscreen unless a display is set). The
// figures are medians of wall and CPU time, and their ratios to the plain run.
//
//   bench_run [seconds of recording] [rounds]   (default 20, 3)
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchTranscoder.h"
#include "FixtureGen.h"
#include "MainThread.h"
#include "QtMainThread.h"
#include "QtPreviewWindow.h"

using namespace benchtranscoder;

namespace {

enum TMode { mPlain, mFrameHook, mPreviewBitmap, mPreviewWindow, ModeCount };
const char* const ModeNames[] = {"plain", "frame hook", "preview bitmap", "preview window"};

// One task in the caller's thread (the main thread: the window paints
// without a round trip, as a task started with -1 does in the application).
void Run(TMode AMode, const std::string& ASource, const std::string& AOut, const std::string& AOptions,
         long& ATouched) {
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  bool ok = false;
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex >= 0) ok = AInfo.Finished && !AInfo.Exception;
  };
  TOutputOptions o;
  o.Options = AOptions;
  if (AMode == mFrameHook) {
    o.FrameOutputHook = true;
    enc.OnFrameOutputHook = [&](TObject*, PFrameHookInfo AInfo) { ATouched += AInfo->Picture->data[0][0]; };
  }
  enc.SetPreviewInterval(100);
  if (AMode == mPreviewBitmap) {
    enc.SetPreviewBitmap(true);
    enc.OnPreviewBitmap = [&](TObject*, const TPreviewInfo& AInfo) { ATouched += AInfo.Bitmap->Width(); };
  }
  if (AMode == mPreviewWindow) enc.SetPreviewVideo(true);
  const int task = enc.AddTask(ASource);
  if (task < 0 || enc.SetOutput(task, AOut, &o) < 0) {
    std::fprintf(stderr, "engine set-up failed: %s\n", enc.LastErrMsg().c_str());
    std::exit(1);
  }
  enc.Start(-1);
  if (!ok) {
    std::fprintf(stderr, "engine run failed (%s)\n", ModeNames[AMode]);
    std::exit(1);
  }
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  StartBench();
  platform::InstallQtPreviewWindow();
  int rc = 0;
  {
    fixtures::TempDir tmp("bench-run");
    const std::string source = tmp.file("recording.mp4"), out = tmp.file("out.mp4");
    std::fprintf(stderr, "generating %.0f s of 640x360...\n", seconds);
    fixtures::VideoSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.seconds = seconds;
    spec.gop = 50;
    spec.audio = true;
    fixtures::WriteVideo(source, spec);
    const std::string options = " -acodec copy -vcodec h264 -preset veryfast -y ";

    long touched = 0;
    std::vector<double> wall[ModeCount], cpu[ModeCount];
    for (int m = 0; m < ModeCount; m++) Run(TMode(m), source, out, options, touched);  // warm-up
    for (int r = 0; r < rounds; r++)
      for (int i = 0; i < ModeCount; i++) {
        const TMode m = TMode((i + r) % ModeCount);  // each mode takes each place in turn
        const TTimes t = Measure([&] { Run(m, source, out, options, touched); });
        wall[m].push_back(t.Wall);
        cpu[m].push_back(t.Cpu);
      }
    std::printf("recording %.0f s 640x360 25 fps + AAC copied, re-encoded to H.264 (libx264 veryfast) through the "
                "encoder, %d rounds (medians)\n",
                seconds, rounds);
    for (int m = 0; m < ModeCount; m++) {
      const double rw = Median(wall[m]) / Median(wall[mPlain]), rcpu = Median(cpu[m]) / Median(cpu[mPlain]);
      std::printf("mode=%-15s wall_ms=%8.1f ratio_wall=%.3f cpu_ms=%8.1f ratio_cpu=%.3f\n", ModeNames[m],
                  Median(wall[m]), rw, Median(cpu[m]), rcpu);
      if (m != mPlain && rcpu > 1.10) rc = 2;
    }
    std::printf("(checksum %ld)\n", touched);
  }
  EngineShutdown();
  platform::SetMainThread(nullptr);
  return rc;
}
