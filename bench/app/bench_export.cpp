// Two exchanges of the main window with its encoder, each against the bare
// work in the same run:
// - a stream-copy clip export (TFormMain::ClipFile) against TFFEncoder alone
//   running the same task (8 minutes of a 10-minute recording);
// - the GPS track of a 10-minute recording (extraction to "sub.txt" through an
//   encoder task, reading, conversion, drawing) against a bare libavformat
//   read loop over its text track that writes the same payloads.
// Prints the medians and their ratios.
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Application.h"
#include "FixtureGen.h"
#include "QtMainThread.h"
#include "global.h"
#include "gps.h"
#include "main.h"

#include "FFEncode.h"
#include "../BenchCommon.h"
#include "BenchWindow.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using bench::Clock;
using bench::Ms;
using bench::Median;

bool EncoderAlone(const std::string& src, const std::string& dst, const std::string& options) {
  TFFEncoder enc;
  bool done = false;
  enc.OnTerminate = [&](TObject*, const TTerminateInfo& i) {
    if (i.TaskIndex >= 0) done = i.Finished && !i.Exception;
  };
  if (!enc.AVLibLoaded() && !enc.LoadAVLib("")) return false;
  TInputOptions io;
  io.Init();
  io.FileName = src;
  TOutputOptions oo;
  oo.Init();
  oo.FileName = dst;
  oo.Options = options;
  int task = enc.AddTask(src, &io);
  if (task < 0 || enc.SetOutput(task, dst, &oo) < 0) return false;
  enc.Start(-1);
  return done;
}

// The payloads of the first subtitle stream, back to back, into a file.
bool BareTextTrack(const std::string& src, const std::string& dst) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, src.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(ic, nullptr) >= 0;
  int s = ok ? av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0) : -1;
  FILE* out = s >= 0 ? std::fopen(dst.c_str(), "wb") : nullptr;
  AVPacket* pkt = av_packet_alloc();
  while (out && av_read_frame(ic, pkt) >= 0) {
    // mov_text: a 16-bit length, then the text.
    if (pkt->stream_index == s && pkt->size >= 2) {
      int len = std::min((pkt->data[0] << 8) | pkt->data[1], pkt->size - 2);
      std::fwrite(pkt->data + 2, 1, size_t(len), out);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  if (out) std::fclose(out);
  avformat_close_input(&ic);
  return out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  int rc = 0;
  {
    fixtures::TempDir dir("benchexport");
    fixtures::VideoSpec spec;
    spec.codec = fixtures::EncoderFor("h264").empty() ? "mpeg4" : "h264";
    spec.width = 320;
    spec.height = 240;
    spec.fps = 10;
    spec.seconds = 600;
    spec.audio = true;
    spec.gpsInterval = 0.1;
    for (int i = 0; i < 6000; ++i)
      spec.gpsSentences.push_back(fixtures::VideoGpsItem(22.5 + i * 1e-5, 114.0 + i * 1e-5));
    std::string src = dir.file("DEV01_U120200101000000_bench.mp4");
    fixtures::WriteVideo(src, spec);
    std::printf("source: %s %dx%d %d fps, %.0f s, AAC, 6000 GPS items\n", spec.codec.c_str(), spec.width,
                spec.height, spec.fps, spec.seconds);

    TFormMain form(QString::fromStdString(dir.path()));
    FormMain = &form;
    TClipTestAccess::SetVideoCodec(form, QString::fromStdString(spec.codec));
    // The end message of an export is closed as soon as it shows.
    QTimer closer;
    closer.setInterval(1);
    QStringList boxes;
    QObject::connect(&closer, &QTimer::timeout, [&boxes] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes << box->text();
        box->done(QMessageBox::Ok);
      }
    });
    closer.start();

    // Clip export, stream copy of 8 minutes from 1 minute on: the end box
    // and the checks are a fixed cost next to the copying.
    const int64_t start = 60000000, end = 540000000;
    std::string options =
        TFormMain::ClipOptions(start, end, QString::fromStdString(spec.codec), QString::fromStdString(spec.codec))
            .toStdString();
    // Each side goes first in every other round; the figures are medians.
    std::vector<double> window, alone;
    EncoderAlone(src, dir.file("warm.mp4"), options);
    for (int round = 0; round < 10; ++round) {
      auto viaWindow = [&] {
        ExportFileName = QString::fromStdString(dir.file("clip.mp4"));
        QFile::remove(ExportFileName);  // an existing clip would be asked about
        auto t0 = Clock::now();
        form.ClipFile(QString::fromStdString(src), ExportFileName, start, end, QString::fromStdString(spec.codec));
        window.push_back(Ms(t0, Clock::now()));
        if (boxes != QStringList{Msg(37)}) {
          std::fprintf(stderr, "window export: %s\n", boxes.join(" | ").toUtf8().constData());
          rc = 1;
        }
        boxes.clear();
      };
      auto encoderAlone = [&] {
        auto t0 = Clock::now();
        if (!EncoderAlone(src, dir.file("alone.mp4"), options)) rc = 1;
        alone.push_back(Ms(t0, Clock::now()));
      };
      if (round % 2) {
        viaWindow();
        encoderAlone();
      } else {
        encoderAlone();
        viaWindow();
      }
    }
    // The end message alone, shown and closed as above.
    std::vector<double> box;
    for (int round = 0; round < 10; ++round) {
      auto t0 = Clock::now();
      QMessageBox::information(&form, form.windowTitle(), Msg(37));
      box.push_back(Ms(t0, Clock::now()));
    }
    boxes.clear();
    double w = Median(window), a = Median(alone);
    std::printf("clip export (copy, 480 s): window %.1f ms (its end message %.1f ms)  encoder alone %.1f ms  "
                "ratio %.3f\n", w, Median(box), a, w / a);

    // GPS track of the whole recording.
    std::vector<double> gps, bare, extract, reading;
    for (int round = 0; round < 10; ++round) {
      auto viaWindow = [&] {
        auto t0 = Clock::now();
        form.LoadTrackOf(QString::fromStdString(src), true);
        gps.push_back(Ms(t0, Clock::now()));
        if (GpsTrackCount != 6000) rc = 1;
      };
      auto readLoop = [&] {
        auto t0 = Clock::now();
        if (!BareTextTrack(src, dir.file("bare.txt"))) rc = 1;
        bare.push_back(Ms(t0, Clock::now()));
      };
      if (round % 2) {
        viaWindow();
        readLoop();
      } else {
        readLoop();
        viaWindow();
      }
      // The window's two halves, for the record.
      auto t0 = Clock::now();
      form.GetGPSFromVideo(QString::fromStdString(src));
      auto t1 = Clock::now();
      form.LoadGPSFromVideo2();
      extract.push_back(Ms(t0, t1));
      reading.push_back(Ms(t1, Clock::now()));
    }
    double g = Median(gps), b = Median(bare);
    std::printf("GPS of 10 min (6000 points): window %.1f ms (extraction %.1f ms, reading and drawing %.1f ms)  "
                "bare read loop %.1f ms  ratio %.3f\n", g, Median(extract), Median(reading), b, g / b);
    form.close();
    FormMain = nullptr;
  }
  EngineStop();
  return rc;
}
