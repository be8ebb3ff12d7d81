// Encodes the same pictures with libx264 three ways in one run, alternating
// rounds: bare; with the engine's output frame hook (a copy of every picture
// into a counted buffer of its own, then the hook); and with the preview
// bitmap at its 100 ms interval. Prints the medians and the ratios.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EngineUnits.h"
#include "FFLoad.h"
#include "FFmpeg.h"
#include "../BenchCommon.h"

namespace {

constexpr int W = 640, H = 360, Frames = 250;

enum TMode { mBare, mFrameHook, mPreview };
const char* const ModeNames[] = {"bare", "frame hook", "preview 100 ms"};

std::vector<AVFrame*> MakePictures() {
  std::vector<AVFrame*> pics;
  for (int n = 0; n < Frames; ++n) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = W;
    f->height = H;
    av_frame_get_buffer(f, 0);
    for (int p = 0; p < 3; ++p) {
      const int w = p ? W / 2 : W, h = p ? H / 2 : H;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f->data[p][y * f->linesize[p] + x] = uint8_t((x + 2 * y + 3 * n + 50 * p) & 0xFF);
    }
    pics.push_back(f);
  }
  return pics;
}

// One encode of all pictures; milliseconds.
double Encode(const std::vector<AVFrame*>& APictures, TMode AMode, TFFmpeg& AJob) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = W;
  enc->height = H;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 25};
  enc->framerate = {25, 1};
  enc->thread_count = 1;  // steadier figures on a shared machine
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "veryfast", 0);
  if (avcodec_open2(enc, codec, &opts) < 0) {
    std::fprintf(stderr, "libx264 does not open\n");
    std::exit(1);
  }
  av_dict_free(&opts);
  AJob.ResetPreview();
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // The encoder runs in this thread (one thread): its processor time is
  // steadier than the wall clock on a shared machine.
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) av_packet_unref(pkt);
  };
  for (int n = 0; n < Frames; ++n) {
    av_frame_ref(frame, APictures[n]);
    frame->pts = n;
    if (AMode != mBare) {
      const int64_t us = av_rescale_q(n, enc->time_base, {1, 1000000});
      bool inBitmap = false;
      AJob.CallOutputHooks(frame, enc, n + 1, us, inBitmap);
      AJob.DoPostHooks(frame, enc, n + 1, us, inBitmap);
    }
    avcodec_send_frame(enc, frame);
    av_frame_unref(frame);
    drain();
  }
  avcodec_send_frame(enc, nullptr);
  drain();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  return ms;
}

using bench::Median;

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::StartEngine(EncoderLibraries, "encoder");
  int rc = 0;
  {
    auto pictures = MakePictures();
    TFFmpeg hookJob, previewJob;
    long touched = 0;
    hookJob.FOnOutputFrameHook = [&](TObject*, int, TAVPicture* APicture, AVPixelFormat, int, int, int64_t) {
      touched += APicture->data[0][0];
    };
    previewJob.FOnPreviewBitmap = [&](TObject*, TBitmap* ABitmap, int, int64_t) { touched += ABitmap->Width(); };
    previewJob.ChangePostHooks(PostHook(phBitmap));
    TFFmpeg* jobs[] = {&hookJob, &hookJob, &previewJob};

    std::vector<double> times[3];
    for (int m = 0; m < 3; ++m) Encode(pictures, TMode(m), *jobs[m]);  // warm-up
    for (int r = 0; r < rounds; ++r)
      for (int i = 0; i < 3; ++i) {
        const int m = (i + r) % 3;  // each mode takes each place in turn
        times[m].push_back(Encode(pictures, TMode(m), *jobs[m]));
      }
    const double bare = Median(times[mBare]);
    std::printf("%d frames %dx%d, libx264 veryfast one thread, %d rounds (median thread CPU time)\n", Frames, W, H,
                rounds);
    for (int m = 0; m < 3; ++m) {
      const double ratio = Median(times[m]) / bare;
      std::printf("%-16s %9.1f ms  ratio %.3f\n", ModeNames[m], Median(times[m]), ratio);
      if (m != mBare && ratio > 1.10) rc = 2;
    }
    std::printf("(checksum %ld)\n", touched);
    for (AVFrame* f : pictures) av_frame_free(&f);
  }
  EngineShutdown();
  return rc;
}
