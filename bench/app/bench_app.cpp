// Lists 100 generated files in the main window (probe, first picture,
// thumbnail, texts, lock test) and has the bare decoder do the same work
// (probe, stream facts, first picture, the same thumbnail scaling) in the
// same run. Prints the times and their ratio.
#include <QDir>
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <vector>

#include "Application.h"
#include "Bitmap.h"
#include "BitmapImage.h"
#include "EngineUnits.h"
#include "FFDecode.h"
#include "FixtureGen.h"
#include "IniFile.h"
#include "MyUtils.h"
#include "QtMainThread.h"
#include "ThumbList.h"
#include "main.h"
#include "../BenchCommon.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// What the window does per file, without the window.
int BareDecoder(TFFDecoder& d, const std::vector<QString>& files) {
  int made = 0;
  for (const QString& f : files) {
    if (!d.LoadFile(f.toStdString())) continue;
    int w = 0;
    // Reads the last video stream's width only so that the lookup is part of the timed work; the
    // value is dropped.
    for (int i = 0; i < d.StreamCount(); ++i)
      if (d.IsVideoStream(i)) w = d.GetVideoStreamInfos(i).Width;
    (void)w;
    // Seeks to the start before decoding, so each file gives its first picture.
    d.Seek(0, 0);
    d.Decode(-1);
    TBitmap bmp;
    if (!d.CopyToBitmap(&bmp) || bmp.Empty()) continue;
    // The larger ratio fits the thumbnail inside 300x300 with its aspect kept: 640x480 gives scale
    // max(2.133, 1.6) = 2.133, so the thumbnail is 300x225.
    double scale = std::max(bmp.Width() / 300.0, bmp.Height() / 300.0);
    QImage thumb = platform::ToQImage(bmp)
                       .scaled(int(std::nearbyint(bmp.Width() / scale)), int(std::nearbyint(bmp.Height() / scale)),
                               Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_RGB888);
    made += !thumb.isNull();
  }
  return made;
}

using bench::Median;

}  // namespace

int main(int argc, char** argv) {
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);

  fixtures::TempDir dir("benchapp");
  fixtures::VideoSpec spec;
  // Without an H.264 encoder the files are made as MPEG-4.
  spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
  spec.width = 640;
  spec.height = 480;
  spec.seconds = 1.0;
  std::vector<QString> files;
  for (int i = 0; i < 100; ++i) {
    spec.seed = i;
    char stamp[32];
    // Pads i to five digits after a fixed prefix, so i = 7 gives "20200101000007" and every file
    // gets a distinct name.
    std::snprintf(stamp, sizeof stamp, "202001010%05d", i);
    std::string path = dir.file(fixtures::RecorderName("DEV01", "U1", stamp, "b"));
    fixtures::WriteVideo(path, spec);
    files.push_back(QString::fromStdString(path));
  }
  std::printf("100 files: %s %dx%d, %.0f s each\n", spec.codec.c_str(), spec.width, spec.height, spec.seconds);

  TFFDecoder bare;
  if (!bare.LoadAVLib("")) {
    std::fprintf(stderr, "libraries: %s\n", bare.LastErrMsg().c_str());
    return 1;
  }

  int rc = 0;
  // Runs the whole measurement twice, with Debug off and then on, each time with a fresh window.
  for (bool debug : {false, true}) {
    // The settings are written before the window is built from the same folder.
    platform::TIniFile(dir.file("ZidIzavez10.ini")).WriteBool("Settings", "Debug", debug);
    platform::TIniFile(dir.file("ZidIzavez10.ini")).WriteString("Settings", "SnapPath", dir.file("snaps/"));
    TFormMain form(QString::fromStdString(dir.path()));
    FormMain = &form;
    std::vector<double> window, decoder;
    BareDecoder(bare, files);  // warm the file cache and the codecs
    // Each round times the window listing all 100 files, clears the list outside both timed spans,
    // then times the bare decoder; the medians of five are printed.
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      for (const QString& f : files) form.AddVideoFile(f);
      auto t1 = Clock::now();
      // A round that lists fewer than 100 files makes the exit code 1, but timing goes on.
      if (form.ui.VideoFileList->ImageCount() != 100) rc = 1;
      form.ClearVideoFileList();
      auto t2 = Clock::now();
      int made = BareDecoder(bare, files);
      auto t3 = Clock::now();
      if (made != 100) rc = 1;
      window.push_back(Ms(t0, t1));
      decoder.push_back(Ms(t2, t3));
    }
    double w = Median(window), d = Median(decoder);
    std::printf("Debug=%d  window %.1f ms  decoder %.1f ms  ratio %.2f  (median of 5)\n", int(debug), w, d, w / d);
    form.close();
    // Cleared before the form goes out of scope, so the global never points at a destroyed window.
    FormMain = nullptr;
  }

  EngineStop();
  return rc;
}
