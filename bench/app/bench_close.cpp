// A close request during a clip export: the time from the request to the
// window's end (the export stopped, its working file removed, the window
// closed and destroyed), for a stream copy and a re-encode to H.265, against
// a bare loop on the libraries doing the same export stopped by a flag
// (from the flag to its file closed and the codecs freed). Both sides are
// stopped the same time after they start writing.
//
//   bench_close [seconds of recording] [rounds]   (default 60, 3)
// Run under a display: bash scripts/xvfb.sh build/bench/app/bench_close
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "FixtureGen.h"
#include "QtMainThread.h"
#include "global.h"
#include "main.h"
#include "../BenchCommon.h"
#include "BenchWindow.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

using bench::Clock;
using bench::Median;
using bench::Ms;

// How long a re-encode writes before the close comes: long enough for the
// encoder to hold its look-ahead full. A copy is closed as soon as it
// writes (it copies a minute in a fraction of a second).
constexpr int kRunMs = 1500;

template <class T, void (*Free)(T**)> struct TFreed {
  void operator()(T* p) const { Free(&p); }
};
using TInput = std::unique_ptr<AVFormatContext, TFreed<AVFormatContext, avformat_close_input>>;
using TCodec = std::unique_ptr<AVCodecContext, TFreed<AVCodecContext, avcodec_free_context>>;
using TFrame = std::unique_ptr<AVFrame, TFreed<AVFrame, av_frame_free>>;
using TPacket = std::unique_ptr<AVPacket, TFreed<AVPacket, av_packet_free>>;

// The file written: closed, then freed.
struct TOutputCloser {
  void operator()(AVFormatContext* oc) const {
    avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
};
using TOutput = std::unique_ptr<AVFormatContext, TOutputCloser>;

// The video of source into out, copied or re-encoded with encoderName, until
// stop is raised (or the recording ends); wrote is raised once the header is
// out. What is muxed is closed as a file; what the codecs still hold is
// dropped with them. False on a failed set-up.
bool BareExport(const std::string& source, const std::string& out, const char* encoderName,
                std::atomic<bool>& wrote, std::atomic<bool>& stop) {
  AVFormatContext* icRaw = nullptr;
  if (avformat_open_input(&icRaw, source.c_str(), nullptr, nullptr) < 0) return false;
  TInput ic(icRaw);
  AVFormatContext* ocRaw = nullptr;
  if (avformat_find_stream_info(ic.get(), nullptr) < 0 ||
      avformat_alloc_output_context2(&ocRaw, nullptr, nullptr, out.c_str()) < 0)
    return false;
  TOutput oc(ocRaw);
  const int vs = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vs < 0) return false;
  AVStream* in = ic->streams[vs];
  AVStream* st = avformat_new_stream(oc.get(), nullptr);
  TCodec dec, enc;
  if (encoderName) {
    const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoderName);
    if (!decoder || !encoder) return false;
    dec.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(dec.get(), in->codecpar);
    dec->thread_count = 0;
    enc.reset(avcodec_alloc_context3(encoder));
    enc->width = in->codecpar->width;
    enc->height = in->codecpar->height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = av_inv_q(in->avg_frame_rate);
    enc->framerate = in->avg_frame_rate;
    enc->thread_count = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(dec.get(), decoder, nullptr) < 0 || avcodec_open2(enc.get(), encoder, nullptr) < 0) return false;
    avcodec_parameters_from_context(st->codecpar, enc.get());
    st->time_base = enc->time_base;
  } else {
    avcodec_parameters_copy(st->codecpar, in->codecpar);
    st->codecpar->codec_tag = 0;
    st->time_base = in->time_base;
  }
  if (avio_open(&oc->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc.get(), nullptr) < 0)
    return false;
  wrote = true;
  TFrame frame(av_frame_alloc()), picture(av_frame_alloc());
  TPacket pkt(av_packet_alloc()), encoded(av_packet_alloc());
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(nullptr, sws_freeContext);
  int64_t n = 0;
  auto write = [&](AVPacket* p, AVRational from) {
    av_packet_rescale_ts(p, from, st->time_base);
    p->stream_index = st->index;
    av_interleaved_write_frame(oc.get(), p);
  };
  // Each picture the decoder gives goes to the encoder in its format.
  auto encodeDecoded = [&] {
    while (!stop && avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      sws.reset(sws_getCachedContext(sws.release(), frame->width, frame->height, AVPixelFormat(frame->format),
                                     enc->width, enc->height, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
      picture->format = enc->pix_fmt;
      picture->width = enc->width;
      picture->height = enc->height;
      av_frame_get_buffer(picture.get(), 0);
      sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, picture->data, picture->linesize);
      picture->pts = n++;
      avcodec_send_frame(enc.get(), picture.get());
      while (avcodec_receive_packet(enc.get(), encoded.get()) >= 0) write(encoded.get(), enc->time_base);
      av_frame_unref(picture.get());
      av_frame_unref(frame.get());
    }
  };
  while (!stop && av_read_frame(ic.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == vs) {
      if (!enc)
        write(pkt.get(), in->time_base);
      else if (avcodec_send_packet(dec.get(), pkt.get()) >= 0)
        encodeDecoded();
    }
    av_packet_unref(pkt.get());
  }
  av_write_trailer(oc.get());
  return true;
}

// The milliseconds from the stop flag to the bare export's end (its file
// closed, its codecs freed), once it has written runMs; -1 on failure.
double BareRound(const std::string& source, const std::string& out, const char* encoderName, int runMs) {
  std::atomic<bool> wrote{false}, stop{false};
  bool ok = false;
  std::thread run([&] { ok = BareExport(source, out, encoderName, wrote, stop); });
  const auto cap = Clock::now() + std::chrono::seconds(60);
  while (!wrote && Clock::now() < cap) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
  const auto t0 = Clock::now();
  stop = true;
  run.join();
  // The loop's own step in progress when the flag came, then the closing.
  return ok ? Ms(t0, Clock::now()) : -1;
}

// One export from a fresh window, closed runMs after its working file
// was first written to; the milliseconds from the close request to the window destroyed,
// and in closed those to the window closed. -1 when the export ended first
// or the working file stayed.
double WindowRound(const QString& folder, const QString& source, const QString& sourceCodec, const QString& codec,
                   int runMs, double& closed) {
  const QString clip = folder + QStringLiteral("/clip.mp4");
  QFile::remove(clip);
  auto working = [&] {
    return QDir(folder).entryList({QStringLiteral(".talvex-clip-*")}, QDir::Files | QDir::Hidden);
  };
  auto form = std::make_unique<TFormMain>(folder);
  FormMain = form.get();
  TClipTestAccess::SetVideoCodec(*form, sourceCodec);
  form->show();
  // As a user finds it: the grid built, nothing playing.
  bench::Serve(60000, [] { return bCellsCreated; });
  Clock::time_point seen{}, asked{};
  bool requested = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // Once the task writes: the working file is there before the task starts.
    if (requested || working().isEmpty() || QFileInfo(folder + QLatin1Char('/') + working().first()).size() == 0)
      return;
    if (seen == Clock::time_point{}) seen = Clock::now();
    if (Ms(seen, Clock::now()) < runMs) return;
    requested = true;
    asked = Clock::now();
    form->close();
  });
  probe.start(5);
  form->ClipFile(source, clip, 0, 3600000000LL, codec);
  probe.stop();
  bench::Serve(60000, [&] { return !form->isVisible(); });
  closed = Ms(asked, Clock::now());
  form.reset();
  FormMain = nullptr;
  bCellsCreated = false;
  const double total = Ms(asked, Clock::now());
  if (!requested || !working().isEmpty() || QFileInfo::exists(clip)) return -1;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  int rc = 0;
  {
    fixtures::TempDir dir("benchclose");
    platform::TIniFile(dir.file("ZidIzavez10.ini")).WriteBool("Settings", "Debug", false);
    fixtures::VideoSpec spec;
    spec.codec = "h264";
    spec.width = 1280;
    spec.height = 720;
    spec.fps = 25;
    spec.gop = 50;
    spec.seconds = seconds;
    spec.noise = 12;
    spec.audio = true;
    const std::string src = dir.file("DEV01_U120200101000000_bench.mp4");
    std::fprintf(stderr, "generating %.0f s of 1280x720...\n", seconds);
    fixtures::WriteVideo(src, spec);
    std::printf("source: H.264 1280x720 25 fps with camera noise, %.0f s, AAC; a re-encode closed %d ms after it "
                "starts writing; load average %s\n",
                seconds, kRunMs, bench::LoadAverage().c_str());
    const struct {
      const char* kind;
      QString codec;       // the export dialog's choice
      const char* bare;    // the bare loop's encoder; none: copy
      int runMs;
    } kinds[] = {{"copy", QStringLiteral("h264"), nullptr, 0},
                 {"re-encode to H.265", QStringLiteral("hevc"), "libx265", kRunMs}};
    for (const auto& k : kinds) {
      std::vector<double> window, closedOnly, bare;
      for (int round = 0; round < rounds; ++round) {
        auto viaWindow = [&] {
          double closed = 0;
          const double t = WindowRound(QString::fromStdString(dir.path()), QString::fromStdString(src),
                                       QStringLiteral("h264"), k.codec, k.runMs, closed);
          if (t < 0) {
            std::fprintf(stderr, "%s: the export was not stopped by the close\n", k.kind);
            rc = 1;
            return;
          }
          window.push_back(t);
          closedOnly.push_back(closed);
        };
        auto bareLoop = [&] {
          const double t = BareRound(src, dir.file("bare.mp4"), k.bare, k.runMs);
          if (t < 0) rc = 1;
          bare.push_back(t);
        };
        if (round % 2) {
          viaWindow();
          bareLoop();
        } else {
          bareLoop();
          viaWindow();
        }
      }
      const double w = Median(window), b = Median(bare);
      std::printf("%s: close to the window's end %.1f ms (closed %.1f ms)  bare loop stop to closed %.1f ms  "
                  "ratio %.2f  (median of %d)\n",
                  k.kind, w, Median(closedOnly), b, b > 0 ? w / b : 0.0, rounds);
    }
    std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  }
  EngineStop();
  return rc;
}
