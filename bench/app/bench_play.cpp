// Four cells playing 1080p30 H.264 at 1X in the main window for a while
// (60 s by default; the first argument changes it): the pictures the
// players dropped, the process's CPU time against four bare decode loops of
// the same files in the same run (libavformat/libavcodec linked directly,
// one thread each, as many decoder threads as the players use), and what
// the play clock's ticks cost per second of play.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QComboBox>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "Application.h"
#include "BenchWindow.h"
#include "EngineUnits.h"
#include "FFPlay.h"
#include "FixtureGen.h"
#include "IniFile.h"
#include "MainThread.h"
#include "QtMainThread.h"
#include "ThumbList.h"
#include "main.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decodes every picture of the file's video stream; the number decoded.
int BareDecode(const std::string& path) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return -1;
  int frames = -1;
  AVCodecContext* cc = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int vs = -1;
  const AVCodec* codec = nullptr;
  if (avformat_find_stream_info(ic, nullptr) >= 0 &&
      (vs = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)) >= 0) {
    cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, ic->streams[vs]->codecpar);
    cc->thread_count = 0;  // automatic, like the players
    if (avcodec_open2(cc, codec, nullptr) >= 0) {
      frames = 0;
      auto drain = [&] {
        while (avcodec_receive_frame(cc, frame) >= 0) ++frames;
      };
      while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == vs && avcodec_send_packet(cc, pkt) >= 0) drain();
        av_packet_unref(pkt);
      }
      avcodec_send_packet(cc, nullptr);
      drain();
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&cc);
  avformat_close_input(&ic);
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);

  fixtures::TempDir dir("benchplay");
  fixtures::VideoSpec spec;
  spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
  spec.width = 1920;
  spec.height = 1080;
  spec.fps = 30;
  spec.gop = 30;
  spec.seconds = seconds + 2;
  // One recording, copied as the main file and three channels.
  std::string stamp = "20200131120000";
  std::string main = dir.file(fixtures::RecorderName("CAM0", "U1", stamp, "m"));
  std::printf("making %s %dx%d %d fps, %.0f s ...\n", spec.codec.c_str(), spec.width, spec.height, spec.fps,
              spec.seconds);
  std::fflush(stdout);
  fixtures::WriteVideo(main, spec);
  std::vector<std::string> files = {main};
  platform::TIniFile ini(dir.file("ZidIzavez10.ini"));
  ini.WriteBool("Settings", "Debug", false);
  ini.WriteString("Settings", "SnapPath", dir.file("snaps/"));
  for (int c = 1; c < 4; ++c) {
    std::string folder = dir.file("ch" + std::to_string(c));
    QDir().mkpath(QString::fromStdString(folder));
    std::string copy = folder + "/" + fixtures::RecorderName("CAM" + std::to_string(c), "U1", stamp, "c");
    QFile::copy(QString::fromStdString(main), QString::fromStdString(copy));
    files.push_back(copy);
    ini.WriteString("SubChannelFolder", "Path" + std::to_string(c), folder);
  }

  int rc = 0;
  double playCpu = 0, tickMs = 0;
  int drops = 0, ticks = 0;
  {
    TFormMain form(QString::fromStdString(dir.path()));
    FormMain = &form;
    form.show();
    // The layout offers one or two cells; the grid itself also has four.
    while (!bCellsCreated) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    form.ui.cbChannel->addItem(QStringLiteral("4"));
    form.ui.cbChannel->setCurrentIndex(2);
    if (Cells.size() != 4) {
      std::fprintf(stderr, "no grid of four cells\n");
      return 1;
    }
    // The clock's ticks, timed.
    QObject::disconnect(form.TimerPosition, &QTimer::timeout, &form, nullptr);
    QObject::connect(form.TimerPosition, &QTimer::timeout, &form, [&] {
      auto t0 = Clock::now();
      form.TimerPositionTimer();
      tickMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++ticks;
    });
    form.wmdropfiles({QString::fromStdString(main)});
    form.ui.VideoFileList->SetSelectedImage(0);
    form.VideoFileListDblClick();
    auto opened = [] {
      for (const CellRec& c : Cells)
        if (c.VideoStatus != 1) return false;
      return true;
    };
    bench::Serve(60000, opened, 20);
    if (!opened()) {
      std::fprintf(stderr, "the cells did not open\n");
      rc = 1;
    }
    double cpu0 = CpuSeconds();
    tickMs = 0;
    ticks = 0;
    bench::Serve(seconds * 1000, [] { return false; }, 20);
    playCpu = CpuSeconds() - cpu0;
    for (const CellRec& c : Cells) drops += c.Player->FrameDropsEarly() + c.Player->FrameDropsLate();
    form.close();
    FormMain = nullptr;
  }

  // The same pictures decoded by four bare loops at once.
  double cpu0 = CpuSeconds();
  auto b0 = Clock::now();
  std::vector<int> decoded(files.size());
  std::vector<std::thread> loops;
  for (size_t i = 0; i < files.size(); ++i) loops.emplace_back([&, i] { decoded[i] = BareDecode(files[i]); });
  for (auto& t : loops) t.join();
  double bareWall = std::chrono::duration<double>(Clock::now() - b0).count();
  double bareCpu = CpuSeconds() - cpu0;
  // The players decoded `seconds` of each file; the bare loops all of it.
  double share = double(seconds) / spec.seconds;

  std::printf("four cells at 1X for %d s: %d pictures dropped\n", seconds, drops);
  std::printf("CPU: window %.1f s, bare decoding of the same %d s %.1f s (wall %.1f s), ratio %.2f\n", playCpu,
              seconds, bareCpu * share, bareWall * share, playCpu / (bareCpu * share));
  std::printf("clock: %d ticks, %.3f ms per second of play\n", ticks, ticks ? tickMs / seconds : 0.0);
  for (int d : decoded)
    if (d <= 0) rc = 1;
  EngineStop();
  return rc;
}
