// Probing a file and decoding its first picture (what the file list does for
// every thumbnail): TFFDecoder against the bare libraries doing the same work
// in the same run. Prints the median time of each and their ratio per file.
//
//   bench_decoder [rounds]      (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineUnits.h"
#include "FFDecode.h"
#include "FixtureGen.h"
#include "../BenchCommon.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same steps as the decoder, on the libraries linked directly: open,
// probe, open the first video stream's decoder (one thread), seek to the
// start, decode until the first picture and copy it out.
bool BareFirstPicture(const std::string& APath, std::vector<uint8_t>& ACopy) {
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = false;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  do {
    if (avformat_find_stream_info(ic, nullptr) < 0) break;
    int vi = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i)
      if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        vi = int(i);
        break;
      }
    if (vi < 0) break;
    AVStream* st = ic->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    ctx = avcodec_alloc_context3(codec);
    if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0) break;
    ctx->pkt_timebase = st->time_base;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) break;
    av_seek_frame(ic, -1, ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time, 0);
    while (!ok) {
      int r = avcodec_receive_frame(ctx, frame);
      if (r == 0) {
        const auto fmt = AVPixelFormat(frame->format);
        ACopy.resize(size_t(av_image_get_buffer_size(fmt, frame->width, frame->height, 1)));
        uint8_t* data[4];
        int linesize[4];
        av_image_fill_arrays(data, linesize, ACopy.data(), fmt, frame->width, frame->height, 1);
        av_image_copy(data, linesize, const_cast<const uint8_t**>(frame->data), frame->linesize, fmt, frame->width,
                      frame->height);
        ok = true;
        break;
      }
      if (r != AVERROR(EAGAIN)) break;
      r = av_read_frame(ic, pkt);
      if (r < 0) {
        avcodec_send_packet(ctx, nullptr);
        continue;
      }
      if (pkt->stream_index == vi) avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
    }
  } while (false);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&ic);
  return ok;
}

bool EngineFirstPicture(const std::string& APath) {
  TFFDecoder d;
  if (!d.LoadFile(APath)) return false;
  d.Seek(0);
  return d.Decode(-1);
}

using bench::Median;

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  bench::StartEngine(DecoderLibraries, "decoder");
  av_log_set_level(AV_LOG_QUIET);

  fixtures::TempDir dir("bench-decoder");
  struct File {
    std::string Name;
    fixtures::VideoSpec Spec;
  };
  std::vector<File> files;
  {
    fixtures::VideoSpec s;
    s.width = 1280, s.height = 720, s.seconds = 4, s.gop = 50, s.bframes = 2, s.audio = true;
    files.push_back({"h264-720p-av.mp4", s});
    s = fixtures::VideoSpec();
    s.width = 640, s.height = 360, s.seconds = 4, s.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0)};
    files.push_back({"h264-360p-gps.mp4", s});
    s = fixtures::VideoSpec();
    s.codec = "mpeg4", s.container = "avi", s.width = 640, s.height = 480, s.seconds = 4;
    files.push_back({"mpeg4-480p.avi", s});
    if (!fixtures::EncoderFor("hevc").empty()) {
      s = fixtures::VideoSpec();
      s.codec = "hevc", s.container = "mkv", s.width = 1280, s.height = 720, s.seconds = 2;
      files.push_back({"hevc-720p.mkv", s});
    }
  }
  for (File& f : files) fixtures::WriteVideo(dir.file(f.Name), f.Spec);

  std::printf("%-20s %12s %12s %8s\n", "file", "bare (ms)", "engine (ms)", "ratio");
  double sumBare = 0, sumEngine = 0;
  std::vector<uint8_t> copy;
  for (File& f : files) {
    const std::string path = dir.file(f.Name);
    // Warm the page cache and both code paths first.
    BareFirstPicture(path, copy);
    EngineFirstPicture(path);
    std::vector<double> bare, engine;
    for (int i = 0; i < rounds; ++i) {
      // Alternate the order so neither side always runs second.
      for (int side = 0; side < 2; ++side) {
        const bool engineSide = (side == 0) == (i % 2 == 0);
        const auto t0 = Clock::now();
        const bool ok = engineSide ? EngineFirstPicture(path) : BareFirstPicture(path, copy);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!ok) {
          std::fprintf(stderr, "%s: %s failed\n", f.Name.c_str(), engineSide ? "engine" : "bare");
          return 1;
        }
        (engineSide ? engine : bare).push_back(ms);
      }
    }
    const double b = Median(bare), e = Median(engine);
    sumBare += b;
    sumEngine += e;
    std::printf("%-20s %12.3f %12.3f %8.3f\n", f.Name.c_str(), b, e, e / b);
  }
  std::printf("%-20s %12.3f %12.3f %8.3f\n", "all", sumBare, sumEngine, sumEngine / sumBare);
  EngineShutdown();
  return 0;
}
