// The player's display against SDL alone in the same run:
//  (a) presenting cost per 1080p picture scaled into a 480x270 cell: the
//      player's drawing (texture upload, letterbox, clear, copy, present)
//      against SDL uploading and presenting the same decoded pictures with
//      the same renderer flags; process CPU and wall time per picture;
//  (b) four players, each a cell of its own, playing a 1080p30 file at 1X:
//      pictures presented and dropped.
// Run it under xvfb-run (SDL's x11 driver) or with SDL_VIDEODRIVER=dummy,
// one part per run: SDL started a second time in one process after a full
// quit with a GL renderer was seen to crash in the GL library.
//
//   bench_display [pictures of (a)] [part]   (default 300, "a")
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "EngineUnits.h"
#include "FFPlay.h"
#include "FixtureGen.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Decodes up to AMax pictures of the file's video stream.
std::vector<AVFrame*> DecodePictures(const std::string& AFile, int AMax, AVFormatContext*& AIc, AVStream*& ASt) {
  std::vector<AVFrame*> out;
  AIc = nullptr;
  if (dyn::avformat_open_input(&AIc, AFile.c_str(), nullptr, nullptr) < 0) return out;
  dyn::avformat_find_stream_info(AIc, nullptr);
  const int index = dyn::av_find_best_stream(AIc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return out;
  ASt = AIc->streams[index];
  const AVCodec* codec = dyn::avcodec_find_decoder(ASt->codecpar->codec_id);
  AVCodecContext* ctx = dyn::avcodec_alloc_context3(codec);
  dyn::avcodec_parameters_to_context(ctx, ASt->codecpar);
  dyn::avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = dyn::av_packet_alloc();
  bool more = true;
  while (int(out.size()) < AMax && more) {
    more = dyn::av_read_frame(AIc, pkt) >= 0;
    if (more && pkt->stream_index != index) {
      dyn::av_packet_unref(pkt);
      continue;
    }
    dyn::avcodec_send_packet(ctx, more ? pkt : nullptr);
    dyn::av_packet_unref(pkt);
    for (;;) {
      AVFrame* f = dyn::av_frame_alloc();
      if (dyn::avcodec_receive_frame(ctx, f) < 0) {
        dyn::av_frame_free(&f);
        break;
      }
      out.push_back(f);
    }
  }
  dyn::av_packet_free(&pkt);
  dyn::avcodec_free_context(&ctx);
  return out;
}

// The player's own drawing, fed one decoded picture at a time.
class TBenchPlayer : public TFFPlayer {
public:
  void Present(TVideoState* is, AVFrame* f) {
    TFFFrame* vp = frame_queue_peek_last(&is->pictq);
    {
      std::lock_guard<std::mutex> lk(vp->lock);
      dyn::av_frame_unref(vp->frame);
      dyn::av_frame_ref(vp->frame, f);
      vp->width = f->width;
      vp->height = f->height;
      vp->format = f->format;
      vp->sar = f->sample_aspect_ratio;
      vp->uploaded = 0;
    }
    VideoDisplay(is);
  }
  void Close() { DestroyScreen(); }
};

void PartA(const std::string& AFile, int APictures) {
  AVFormatContext* ic = nullptr;
  AVStream* st = nullptr;
  std::vector<AVFrame*> pics = DecodePictures(AFile, 60, ic, st);
  if (pics.empty()) {
    std::printf("(a) no pictures decoded\n");
    return;
  }
  TBenchPlayer player;
  player.SetScreenWidth(480);
  player.SetScreenHeight(270);
  player.SetBackColor(0);
  if (!player.InitSDL()) {
    std::printf("(a) SDL: %s\n", player.LastErrMsg().c_str());
    return;
  }
  auto is = std::make_shared<TVideoState>();
  frame_queue_init(&is->pictq, &is->videoq, VIDEO_PICTURE_QUEUE_SIZE, 1);
  is->video_st = st;
  is->show_mode = SHOW_MODE_VIDEO;

  // SDL alone: the same window size, renderer flags, scaling, texture and
  // rectangle.
  dyn::SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  SDL_Window* win = dyn::SDL_CreateWindow("bare", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 480, 270,
                                          SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
  SDL_Renderer* ren = dyn::SDL_CreateRenderer(win, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (!ren) ren = dyn::SDL_CreateRenderer(win, -1, 0);
  SDL_RendererInfo info{};
  dyn::SDL_GetRendererInfo(ren, &info);
  const AVFrame* f0 = pics[0];
  SDL_Texture* tex =
      dyn::SDL_CreateTexture(ren, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, f0->width, f0->height);
  SDL_Rect rect{0, 0, 480, 270};

  auto bare = [&](int n) {
    for (int i = 0; i < n; i++) {
      const AVFrame* f = pics[size_t(i) % pics.size()];
      dyn::SDL_UpdateYUVTexture(tex, nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                f->linesize[2]);
      dyn::SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
      dyn::SDL_RenderClear(ren);
      dyn::SDL_RenderCopy(ren, tex, nullptr, &rect);
      dyn::SDL_RenderPresent(ren);
    }
  };
  auto engine = [&](int n) {
    for (int i = 0; i < n; i++) player.Present(is.get(), pics[size_t(i) % pics.size()]);
  };
  bare(10);
  engine(10);
  double cpu[2] = {0, 0}, wall[2] = {0, 0};
  const int rounds = 3;
  for (int r = 0; r < rounds; r++) {
    for (int side = 0; side < 2; side++) {
      const int which = (r % 2) ? 1 - side : side;  // alternate which goes first
      const double c0 = CpuSeconds();
      const auto w0 = Clock::now();
      if (which == 0)
        bare(APictures / rounds);
      else
        engine(APictures / rounds);
      cpu[which] += CpuSeconds() - c0;
      wall[which] += Seconds(w0, Clock::now());
    }
  }
  const double n = double(APictures / rounds * rounds);
  std::printf("(a) %dx%d pictures into 480x270, renderer %s, %d pictures per side\n", f0->width, f0->height,
              info.name ? info.name : "?", int(n));
  std::printf("    SDL alone: %.2f ms CPU, %.2f ms wall per picture\n", cpu[0] / n * 1e3, wall[0] / n * 1e3);
  std::printf("    player:    %.2f ms CPU, %.2f ms wall per picture\n", cpu[1] / n * 1e3, wall[1] / n * 1e3);
  std::printf("    ratio:     %.3f CPU, %.3f wall\n", cpu[1] / cpu[0], wall[1] / wall[0]);

  dyn::SDL_DestroyTexture(tex);
  dyn::SDL_DestroyRenderer(ren);
  dyn::SDL_DestroyWindow(win);
  player.Close();
  frame_queue_destroy(&is->pictq);
  for (AVFrame*& f : pics) dyn::av_frame_free(&f);
  dyn::avformat_close_input(&ic);
}

void PartB(const std::string& AFile) {
  std::vector<std::unique_ptr<TFFPlayer>> players;
  for (int i = 0; i < 4; i++) {
    auto p = std::make_unique<TFFPlayer>();
    p->SetScreenWidth(480);
    p->SetScreenHeight(270);
    p->SetAudioDriver("dummy");
    players.push_back(std::move(p));
  }
  const double c0 = CpuSeconds();
  const auto w0 = Clock::now();
  for (auto& p : players)
    if (!p->Open(AFile, 0, false)) std::printf("(b) open: %s\n", p->LastErrMsg().c_str());
  // Until every player has reached the end (or a generous cap).
  auto playing = [&] {
    for (auto& p : players)
      if (p->PlayState() == psPlay && p->CurrentPTS() < 9'800'000) return true;
    return false;
  };
  while (playing() && Seconds(w0, Clock::now()) < 60) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double wall = Seconds(w0, Clock::now());
  const double cpu = CpuSeconds() - c0;
  std::printf("(b) four 1080p30 players at 1X, %.1f s: %.2f cores\n", wall, cpu / wall);
  for (size_t i = 0; i < players.size(); i++)
    std::printf("    player %zu: %lld presented, %d dropped early, %d dropped late\n", i,
                static_cast<long long>(players[i]->PicturesPresented()), players[i]->FrameDropsEarly(),
                players[i]->FrameDropsLate());
  for (auto& p : players) p->Stop(true);
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string parts = argc > 2 ? argv[2] : "a";
  EngineStartup();
  if (!LibraryLoader->Load(PlayerLibraries)) {
    std::printf("cannot load the libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
    return 1;
  }
  LibraryLoader->Load(libSoundTouch);
  {
    fixtures::TempDir dir("bench_display");
    fixtures::VideoSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps = 30;
    spec.gop = 30;
    spec.seconds = 10;
    spec.audio = true;
    const std::string file = dir.file("1080p30.mp4");
    fixtures::WriteVideo(file, spec);
    if (parts == "a") PartA(file, pictures);
    if (parts == "b") PartB(file);
  }
  EngineShutdown();
  return 0;
}
