// A clip re-encoded to H.264: TFFEncoder with the main window's clip options
// (libx264, preset veryfast) against a bare loop on the libraries that
// decodes, converts the picture (swscale) and encodes with the same encoder
// and settings into the same container. Rounds alternate the two sides; the
// figures are medians, wall and CPU, and the resident-memory growth of the
// process from after the warm-up to the end.
//
//   bench_reencode [seconds of recording] [rounds] [engine|bare]   (default 30, 3)
// With a side named, only that side runs its rounds (for its memory growth).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineUnits.h"
#include "FFEncode.h"
#include "FixtureGen.h"
#include "BenchTranscoder.h"

using namespace benchtranscoder;

namespace {

// Any failure on the bare side prints its message and ends the process with status 1, as
// EngineClip does for the engine side, so a broken round never yields figures.
[[noreturn]] void Fail(const char* AWhat) {
  std::fprintf(stderr, "%s\n", AWhat);
  std::exit(1);
}

// Sends a frame (or the end) and writes what the encoder gives back.
void EncodeAndWrite(AVCodecContext* enc, AVFrame* frame, AVPacket* pkt, AVFormatContext* oc, AVStream* st) {
  // A null frame puts the encoder into draining; the loop then pulls out the packets it still
  // holds. The loop stops when the encoder wants more input or has nothing left.
  if (avcodec_send_frame(enc, frame) < 0) Fail("bare encoding failed");
  while (avcodec_receive_packet(enc, pkt) >= 0) {
    // Packets leave the encoder in its time base (1/fps) and are moved to the stream's, which the
    // muxer may have changed while writing the header.
    av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    av_interleaved_write_frame(oc, pkt);
  }
}

void BareClip(const std::string& ASource, const std::string& AOut) {
  AVFormatContext* ic = nullptr;
  AVFormatContext* oc = nullptr;
  if (avformat_open_input(&ic, ASource.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0 ||
      avformat_alloc_output_context2(&oc, nullptr, nullptr, AOut.c_str()) < 0)
    Fail("bare set-up failed");
  // Only the best video stream is decoded; packets of any other stream are read and dropped below.
  const int vs = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vs < 0) Fail("no video");
  AVStream* in = ic->streams[vs];
  const AVCodec* decoder = avcodec_find_decoder(in->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(dec, in->codecpar);
  // A thread count of 0 lets libavcodec choose it, for the decoder here and the encoder below.
  dec->thread_count = 0;
  if (avcodec_open2(dec, decoder, nullptr) < 0) Fail("bare decoder failed");

  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = dec->width;
  enc->height = dec->height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->sample_aspect_ratio = dec->sample_aspect_ratio;
  // The time base is one frame: at 25 fps it is 1/25, so the frame counter n set below lands frame
  // 50 at 2 s.
  enc->time_base = av_inv_q(in->avg_frame_rate);
  enc->framerate = in->avg_frame_rate;
  enc->thread_count = 0;
  // Containers such as MP4 want the codec headers up front rather than in the stream; the flag
  // only counts if set before avcodec_open2.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "veryfast", 0);
  if (avcodec_open2(enc, encoder, &opts) < 0) Fail("bare encoder failed");
  av_dict_free(&opts);
  AVStream* st = avformat_new_stream(oc, nullptr);
  // Parameters are copied after the encoder is open so that the headers it produced go into the
  // stream.
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = enc->time_base;
  st->avg_frame_rate = enc->framerate;
  if (avio_open(&oc->pb, AOut.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(oc, nullptr) < 0)
    Fail("bare header failed");

  SwsContext* sws = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVFrame* scaled = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  AVPacket* opkt = av_packet_alloc();
  int64_t n = 0;
  auto take = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      // The cached context is reused while the decoded size and format stay the same. Sizes match
      // here, so it only converts the pixel format.
      sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), enc->width,
                                 enc->height, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
      scaled->format = enc->pix_fmt;
      scaled->width = enc->width;
      scaled->height = enc->height;
      // Fresh buffers for each frame, since the unref below releases them and the encoder may
      // still hold the previous ones.
      if (av_frame_get_buffer(scaled, 0) < 0) Fail("no memory");
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
      // Time stamps are a plain frame count, not the decoded ones, so gaps in the source do not
      // reach the output.
      scaled->pts = n++;
      EncodeAndWrite(enc, scaled, opkt, oc, st);
      av_frame_unref(scaled);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(ic, pkt) >= 0) {
    if (pkt->stream_index == vs && avcodec_send_packet(dec, pkt) >= 0) take();
    av_packet_unref(pkt);
  }
  // Flush order matters: a null packet drains the decoder, its last frames go to the encoder, then
  // the encoder is drained before the trailer is written.
  avcodec_send_packet(dec, nullptr);
  take();
  EncodeAndWrite(enc, nullptr, opkt, oc, st);
  av_write_trailer(oc);
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_frame_free(&scaled);
  av_packet_free(&pkt);
  av_packet_free(&opkt);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  avformat_close_input(&ic);
}

} // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  StartBench();

  fixtures::TempDir tmp("bench-reencode");
  const std::string source = tmp.file("recording.mp4");
  std::fprintf(stderr, "generating %.0f s of 640x360...\n", seconds);
  fixtures::VideoSpec spec;
  spec.width = 640;
  spec.height = 360;
  spec.fps = 25;
  spec.gop = 50;
  spec.seconds = seconds;
  fixtures::WriteVideo(source, spec);

  char options[160];
  // The engine gets the same codec and preset, and a length covering the whole recording.
  std::snprintf(options, sizeof(options), " -ss 0 -t %.0f -acodec copy  -vcodec h264 -preset veryfast -y ", seconds);
  const std::string engineOut = tmp.file("engine.mp4"), bareOut = tmp.file("bare.mp4");

  // One run of each side before the first memory reading keeps one-time allocations and cold
  // caches out of the growth figure and the timings.
  BareClip(source, bareOut);
  EngineClip(source, engineOut, options);
  const long rss0 = ResidentKB();

  // Naming a side switches the other off: with "bare" the engine's vectors stay empty.
  const TRounds t = RunRounds(
      rounds, [&] { BareClip(source, bareOut); }, [&] { EngineClip(source, engineOut, options); }, only != "engine", only != "bare");
  const long rss1 = ResidentKB();

  // Differing video packet counts make the exit status 2, as against 1 for a failed run.
  const long b = fixtures::VideoPacketCount(bareOut), e = fixtures::VideoPacketCount(engineOut);
  std::printf("recording %.0f s 640x360 25 fps, re-encoded to H.264 (libx264 veryfast), %d rounds\n", seconds, rounds);
  std::printf("video packets bare=%ld engine=%ld%s\n", b, e, b == e ? "" : "  MISMATCH");
  std::printf("mode=reencode bare_ms=%.1f engine_ms=%.1f ratio_wall=%.3f bare_cpu_ms=%.1f engine_cpu_ms=%.1f "
              "ratio_cpu=%.3f rss_growth_kb=%ld\n",
              Median(t.BareWall), Median(t.EngineWall), Median(t.EngineWall) / Median(t.BareWall),
              Median(t.BareCpu), Median(t.EngineCpu), Median(t.EngineCpu) / Median(t.BareCpu), rss1 - rss0);
  EngineShutdown();
  return b == e ? 0 : 2;
}
