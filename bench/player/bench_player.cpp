// The player on a 1080p30 H.264 recording with camera-like detail (noise in
// every picture) and AAC sound, against bare libavformat/libavcodec loops
// doing the same work in the same run: the same decoder threads ("auto"),
// every picture presented through SDL alone with the same renderer, window
// size, scaling, texture and rectangle as the player's, and at 1X the sound
// played through an SDL device of the same driver:
//  (a) top speed: pictures per second decoded and presented;
//  (b) CPU for a stretch at 1X with sound, and dropped pictures;
//  (c) open latency: open call to the open event and to the first picture,
//      against probe plus first picture;
//  (d) sound against picture at presentation at 1X;
//  (e) resident memory per playing 1080p player;
//  (f) resident memory over many opens: four players, each opened at random
//      over four recordings (1080p MP4, 720p Matroska, 480p MPEG-TS, 360p
//      MP4) and stopped, the level at each 50th cycle against the one at
//      cycle 50 and the growth per 100 opens;
//  (g) one cell at 8X (external clock, sound with tempo) for 30 s: the
//      position's slope against wall time, and the picture shown against
//      the position.
//  (h) fast play of a small recording with a gap in its pictures (160x120,
//      25 fps, 60 s, no pictures from 10 s to 16 s) at 2X, 8X and 32X on the
//      external clock: how far the picture on screen trails the position in
//      wall time (the player's tests judge order and movement only).
//  (i) a player destroyed 35 to 400 ms after its open was asked, with 16
//      spinning processes on the machine: the time the destroy takes (worst
//      and median of 60), against the bare libraries' open (probe, decoders,
//      play at 1X) on a thread of its own, ended by an interrupt flag, joined
//      and closed after the same delays; the 1080p recording, then a
//      recording of sound only (20 s AAC), whose player draws the waves.
//  (j) one cell opened at 8X (speed set before the open), with sound and
//      without: the position's slope over the 6 s from the open and the
//      picture shown against the position.
//  (k) the next file opened into a playing 1080p player: the time the
//      caller's (the window's) thread spends in TryOpen, against the bare
//      libraries' close of the same file after the same play.
//  (l) one cell at 16X and 32X (speed set before the open and after it;
//      320x240 at 10 fps with and without sound, 1080p30 at 16X): the
//      position's slope over 10 s and the longest time it stood still,
//      against the bare libraries' decoding rate of the file in the same run.
// Runs headless (SDL's dummy video and sound drivers); with
// BENCH_VIDEODRIVER=x11 under an X server the players draw into windows of
// their own.
//
//   bench_player [seconds of (b) and (d)] [parts] [cycles of (f)]
//   (default 20, "abcdefgh", 400; (i) to (l) run only when named; (l) takes
//   the first argument as its number of rounds)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../BenchCommon.h"
#include "FFPlay.h"
#include "FixtureGen.h"
#include "SDL2Stubs.h"

extern "C" {
#include <libswresample/swresample.h>
}

// Reads the stream state of a player for the measurements.
struct TPlayerTestAccess {
  // Picture on screen minus the sound clock, seconds (NaN when unknown).
  static double AVOffset(TFFBasePlayer& p) {
    TVideoStateRef is = p.VideoStateRef();
    if (!is) return NAN;
    TFFFrame* vp = is->pictq.current;
    if (!vp) return NAN;
    return vp->pts - get_clock(&is->audclk);
  }
  // Time of the picture on screen, seconds (NaN when none).
  static double ShownPts(TFFBasePlayer& p) {
    TVideoStateRef is = p.VideoStateRef();
    if (!is) return NAN;
    TFFFrame* vp = is->pictq.current;
    return vp ? vp->pts : NAN;
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using bench::Median;

// The cell the player draws into, and SDL alone with it.
constexpr int kCellW = 960, kCellH = 540;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long RssKiB() { return bench::StatusField("VmRSS:"); }
int ThreadCount() { return int(bench::StatusField("Threads:")); }

void Serve(double s) {
  const auto end = Clock::now() + std::chrono::duration<double>(s);
  while (Clock::now() < end) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

template <class F> bool WaitUntil(F cond, double capS = 300) {
  const auto end = Clock::now() + std::chrono::duration<double>(capS);
  while (!cond()) {
    if (Clock::now() > end) return false;
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// SDL alone presenting pictures as the player does in its own window: the
// same window flags and size, renderer flags (and fall-back), linear
// scaling, IYUV streaming texture, letterbox rectangle, clear and present.
struct TBareScreen {
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  SDL_Texture* tex = nullptr;
  int texW = 0, texH = 0;
  std::string renderer;
  TBareScreen() {
    win = dyn::SDL_CreateWindow("bare", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kCellW, kCellH,
                                SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_INPUT_FOCUS |
                                    SDL_WINDOW_ALLOW_HIGHDPI);
    if (!win) return;
    dyn::SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    ren = dyn::SDL_CreateRenderer(win, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!ren) ren = dyn::SDL_CreateRenderer(win, -1, 0);
    SDL_RendererInfo info{};
    if (ren && dyn::SDL_GetRendererInfo(ren, &info) == 0 && info.name) renderer = info.name;
  }
  ~TBareScreen() {
    if (tex) dyn::SDL_DestroyTexture(tex);
    if (ren) dyn::SDL_DestroyRenderer(ren);
    if (win) dyn::SDL_DestroyWindow(win);
  }
  void Present(const AVFrame* f) {
    if (!ren) return;
    if (!tex || texW != f->width || texH != f->height) {
      if (tex) dyn::SDL_DestroyTexture(tex);
      tex = dyn::SDL_CreateTexture(ren, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, f->width, f->height);
      texW = f->width;
      texH = f->height;
    }
    dyn::SDL_UpdateYUVTexture(tex, nullptr, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                              f->linesize[2]);
    // The picture's shape, centred.
    int w = kCellW, h = int(int64_t(kCellW) * f->height / f->width) & ~1;
    if (h > kCellH) {
      h = kCellH;
      w = int(int64_t(kCellH) * f->width / f->height) & ~1;
    }
    SDL_Rect rect{(kCellW - w) / 2, (kCellH - h) / 2, std::max(w, 1), std::max(h, 1)};
    dyn::SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
    dyn::SDL_RenderClear(ren);
    dyn::SDL_RenderCopy(ren, tex, nullptr, &rect);
    dyn::SDL_RenderPresent(ren);
  }
};

// SDL alone playing S16 sound handed to it (a ring the device's callback
// empties; silence when it runs dry).
struct TBareSound {
  SDL_AudioDeviceID dev = 0;
  SwrContext* swr = nullptr;
  std::mutex lock;
  std::deque<uint8_t> ring;
  std::vector<uint8_t> buf;
  int channels = 0, rate = 0;
  static void Callback(void* opaque, uint8_t* stream, int len) {
    auto* s = static_cast<TBareSound*>(opaque);
    std::lock_guard<std::mutex> lk(s->lock);
    const int n = std::min<int>(len, int(s->ring.size()));
    std::copy_n(s->ring.begin(), n, stream);
    s->ring.erase(s->ring.begin(), s->ring.begin() + n);
    std::memset(stream + n, 0, size_t(len - n));
  }
  explicit TBareSound(AVCodecContext* c) {
    SDL_AudioSpec want{}, have{};
    want.freq = c->sample_rate;
    want.format = AUDIO_S16SYS;
    want.channels = uint8_t(c->ch_layout.nb_channels);
    want.samples = 1024;
    want.callback = Callback;
    want.userdata = this;
    dev = dyn::SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev) return;
    channels = have.channels;
    rate = have.freq;
    AVChannelLayout out{};
    av_channel_layout_default(&out, channels);
    swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, rate, &c->ch_layout, c->sample_fmt, c->sample_rate, 0,
                        nullptr);
    swr_init(swr);
    dyn::SDL_PauseAudioDevice(dev, 0);
  }
  ~TBareSound() {
    if (dev) dyn::SDL_CloseAudioDevice(dev);
    swr_free(&swr);
  }
  void Put(const AVFrame* f) {
    if (!dev) return;
    const int max = swr_get_out_samples(swr, f->nb_samples);
    buf.resize(size_t(max) * channels * 2);
    uint8_t* out = buf.data();
    const int n = swr_convert(swr, &out, max, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) return;
    std::lock_guard<std::mutex> lk(lock);
    ring.insert(ring.end(), buf.begin(), buf.begin() + n * channels * 2);
  }
};

// The bare side: open, probe, open the decoders ("threads" auto).
struct TBare {
  AVFormatContext* ic = nullptr;
  AVCodecContext* vctx = nullptr;
  AVCodecContext* actx = nullptr;
  int vi = -1, ai = -1;
  // With an abort flag, the library's reads and probe end once it is raised.
  explicit TBare(const std::string& path, bool audio, const std::atomic<bool>* abort = nullptr) {
    if (abort) {
      ic = avformat_alloc_context();
      ic->interrupt_callback.callback = [](void* flag) { return int(static_cast<std::atomic<bool>*>(flag)->load()); };
      ic->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(abort);
    }
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(ic, nullptr) < 0 || (abort && *abort)) return;
    vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (audio) ai = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, vi, nullptr, 0);
    vctx = Open(vi);
    if (audio) actx = Open(ai);
  }
  AVCodecContext* Open(int index) {
    if (index < 0) return nullptr;
    AVStream* st = ic->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, st->codecpar);
    c->pkt_timebase = st->time_base;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "threads", "auto", 0);
    avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    return c;
  }
  ~TBare() {
    avcodec_free_context(&vctx);
    avcodec_free_context(&actx);
    avformat_close_input(&ic);
  }
  // Decodes until maxPictures pictures (or the end); the count. With a
  // screen every picture is presented; with a speed, picture n is not taken
  // before its time / speed (a paced play); with sound the decoded sound is
  // played.
  int64_t Decode(int64_t maxPictures, bool stopAtFirst = false, TBareScreen* screen = nullptr, double speed = 0,
                 TBareSound* sound = nullptr) {
    const auto t0 = Clock::now();
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const AVRational tb = vi >= 0 ? ic->streams[vi]->time_base : AVRational{1, 1};
    int64_t pictures = 0, firstPts = AV_NOPTS_VALUE;
    bool eof = false;
    while (pictures < maxPictures) {
      if (!eof) {
        if (av_read_frame(ic, pkt) < 0) {
          eof = true;
          avcodec_send_packet(vctx, nullptr);
          if (actx) avcodec_send_packet(actx, nullptr);
        } else {
          AVCodecContext* c = pkt->stream_index == vi ? vctx : (pkt->stream_index == ai ? actx : nullptr);
          if (c) avcodec_send_packet(c, pkt);
          av_packet_unref(pkt);
        }
      }
      if (actx)
        while (avcodec_receive_frame(actx, frame) == 0) {
          if (sound) sound->Put(frame);
          av_frame_unref(frame);
        }
      int r;
      bool any = false;
      while ((r = avcodec_receive_frame(vctx, frame)) == 0) {
        if (speed > 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE) {
          if (firstPts == AV_NOPTS_VALUE) firstPts = frame->best_effort_timestamp;
          const double at = (frame->best_effort_timestamp - firstPts) * av_q2d(tb) / speed;
          std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
        }
        if (screen) screen->Present(frame);
        av_frame_unref(frame);
        pictures++;
        any = true;
        if (stopAtFirst) break;
      }
      if (stopAtFirst && any) break;
      if (eof && r == AVERROR_EOF) break;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return pictures;
  }
};

const char* VideoDriver() {
  const char* driver = std::getenv("BENCH_VIDEODRIVER");
  return driver ? driver : "dummy";
}

std::unique_ptr<TFFPlayer> NewPlayer() {
  auto p = std::make_unique<TFFPlayer>();
  p->SetAudioDriver("dummy");
  p->SetVideoDriver(VideoDriver());
  p->SetScreenWidth(kCellW);
  p->SetScreenHeight(kCellH);
  return p;
}

fixtures::VideoSpec Recording(double seconds) {
  fixtures::VideoSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.fps = 30;
  spec.gop = 30;
  spec.seconds = seconds;
  spec.audio = true;
  spec.sampleRate = 48000;
  spec.noise = 6;
  return spec;
}

void Generate(const std::string& file, const fixtures::VideoSpec& spec) {
  fprintf(stderr, "generating %.0f s of 1080p30 H.264 with noise and AAC...\n", spec.seconds);
  fixtures::WriteVideo(file, spec);
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  printf("recording: %.0f s 1080p30 H.264 with noise, AAC 48 kHz: %.1f Mbit/s\n", spec.seconds,
         double(f.tellg()) * 8 / spec.seconds / 1e6);
}

// (f) Four players, each opened at random over four recordings, shown to its
// first picture, played a random moment and stopped: resident memory every
// 50 cycles against the level at cycle 50, and the growth per 100 opens.
void PartF(const std::vector<std::string>& files, int cycles) {
  const int n = 4;
  std::vector<std::unique_ptr<TFFPlayer>> players;
  for (int i = 0; i < n; i++) players.push_back(NewPlayer());
  std::mt19937 rng(43);  // the same draw in every run
  long at50 = 0;
  int threads = 0;
  const auto t0 = Clock::now();
  printf("(f) resident memory over %d cycles of %d players opened at random over %zu files and stopped:", cycles, n,
         files.size());
  for (int c = 1; c <= cycles; c++) {
    for (auto& p : players) p->TryOpen(files[rng() % files.size()]);
    for (auto& p : players) WaitUntil([&] { return p->PicturesPresented() > 0; }, 60);
    Serve(0.05 + 0.01 * double(rng() % 16));
    threads = std::max(threads, ThreadCount());
    for (auto& p : players) p->Stop(true);
    if (c % 50 == 0 || c == cycles) {
      const long rss = RssKiB();
      if (c == 50) at50 = rss;
      const auto [holds, uses] = bench::AllocatorFigures();
      printf(" %d: %.0f MB (allocator holds %.0f, uses %.0f)", c, rss / 1024.0, holds, uses);
      fflush(stdout);
    }
  }
  const long end = RssKiB();
  const double opensAfter50 = double(cycles - 50) * n;
  printf("\n    at the end %.0f MB, %+.1f%% against cycle 50, %+.2f MB per 100 opens after it (%.2f s per cycle; "
         "up to %d threads in the process with %d players playing)\n",
         end / 1024.0, at50 ? 100.0 * (end - at50) / at50 : NAN,
         at50 && opensAfter50 > 0 ? (end - at50) / 1024.0 / opensAfter50 * 100 : NAN,
         Seconds(t0, Clock::now()) / cycles, threads, n);
  players.clear();
  printf("    after the players are gone: %.0f MB, %d threads\n", RssKiB() / 1024.0, ThreadCount());
}

// (g) One cell at 8X for 30 s: the position's slope over the run and over
// every 5 s, and the picture shown against the position.
void PartG(const std::string& file, double seconds) {
  auto p = NewPlayer();
  TFFPlayer* pp = p.get();
  p->Open(file);
  WaitUntil([&] { return pp->PicturesPresented() > 0; }, 60);
  // As the window sets a cell's speed.
  p->SetPlaybackSpeed(8);
  p->SetSyncType(stExternal);
  Serve(1.0);  // settles at the new speed
  // Every 100 ms: wall time, position, and the picture shown against it.
  std::vector<std::pair<double, double>> samples;
  std::vector<double> offsets;
  const int64_t shown0 = pp->PicturesPresented();
  const auto t0 = Clock::now();
  while (Seconds(t0, Clock::now()) < seconds) {
    const double pos = pp->CurrentPTS() / 1e6, shown = TPlayerTestAccess::ShownPts(*pp);
    samples.emplace_back(Seconds(t0, Clock::now()), pos);
    if (!std::isnan(shown)) offsets.push_back(shown - pos);
    Serve(0.1);
  }
  const int64_t shownN = pp->PicturesPresented() - shown0;
  const int drops = p->FrameDropsEarly() + p->FrameDropsLate();
  p->Stop(true);
  auto slope = [&](size_t a, size_t b) {
    return (samples[b].second - samples[a].second) / (samples[b].first - samples[a].first);
  };
  const double whole = slope(0, samples.size() - 1);
  double lo = INFINITY, hi = -INFINITY;
  for (size_t a = 0, b = 0; a < samples.size(); a++) {
    while (b < samples.size() && samples[b].first - samples[a].first < 5.0) b++;
    if (b == samples.size()) break;
    lo = std::min(lo, slope(a, b));
    hi = std::max(hi, slope(a, b));
  }
  std::vector<double> abs;
  for (double o : offsets) abs.push_back(std::fabs(o));
  std::sort(abs.begin(), abs.end());
  size_t within = 0;
  for (double a : abs) within += a <= 0.5;
  printf("(g) one cell at 8X for %.0f s: slope %.3f over the run (%+.1f%%), %.3f to %.3f over any 5 s; %lld "
         "pictures shown (%.1f/s), %d dropped; picture shown against the position: %.1f%% within 0.5 s, median "
         "%.3f s, max %.3f s\n",
         seconds, whole, (whole / 8 - 1) * 100, lo, hi, (long long)shownN, shownN / seconds, drops,
         abs.empty() ? 0.0 : 100.0 * within / abs.size(), abs.empty() ? NAN : abs[abs.size() / 2],
         abs.empty() ? NAN : abs.back());
}

// (h) The small recording with its gap at each speed, from open to end:
// samples of the position and the picture on screen as often as they can be
// read; a sample is off when the picture trails the position by more than
// half a second or by what a stall of a quarter second lets the position run
// at that speed, or leads it by more than half a second.
void PartH(const std::string& file, double gapFrom, double gapEnd) {
  // The time of the picture due at a position (seconds).
  auto due = [&](double pos) {
    const double t = std::max(pos, 0.0);
    return t >= gapFrom && t < gapEnd ? gapFrom - 0.04 : t;
  };
  for (double speed : {2.0, 8.0, 32.0}) {
    auto p = NewPlayer();
    TFFPlayer* pp = p.get();
    std::atomic<bool> ended{false};
    p->OnState = [&](TObject*, TPlayState s) {
      if (s == psEnd) ended = true;
    };
    p->SetSyncType(stExternal);
    p->SetPlaybackSpeed(speed);
    p->Open(file);
    WaitUntil([&] { return pp->PicturesPresented() > 0; }, 60);
    const double allowed = std::max(0.5, 0.25 * speed);
    std::vector<double> trail;
    int off = 0;
    const auto t0 = Clock::now();
    while (!ended && Seconds(t0, Clock::now()) < 600) {
      const double before = pp->CurrentPTS() / 1e6, shown = TPlayerTestAccess::ShownPts(*pp),
                   after = pp->CurrentPTS() / 1e6;
      if (!std::isnan(shown) && before > 2) {
        trail.push_back(due(before) - shown);
        if (shown < due(before - allowed) - 0.02 || shown > after + 0.5) off++;
      }
      Serve(0.005);
    }
    const double wall = Seconds(t0, Clock::now());
    p->Stop(true);
    std::sort(trail.begin(), trail.end());
    auto at = [&](double q) { return trail.empty() ? NAN : trail[size_t(q * (trail.size() - 1))]; };
    printf("(h) %gX to the end in %.1f s: picture trails the due picture by median %.3f s, 95%% %.3f s, max %.3f "
           "s; %d of %zu samples off (%.1f%%)\n",
           speed, wall, at(0.5), at(0.95), at(1.0), off, trail.size(),
           trail.empty() ? 0.0 : 100.0 * off / trail.size());
  }
}

// (j) One cell opened at 8X (speed and external clock set before the open,
// as the window opens the next listed file at that speed): the position
// against wall time over the 6 s from the open, fitted from the first
// picture on (the clock starts there), and how far the picture shown trails
// the position (read after the picture, so a trail is never understated).
void PartJ(const std::string& file, const char* what) {
  auto p = NewPlayer();
  TFFPlayer* pp = p.get();
  p->SetSyncType(stExternal);
  p->SetPlaybackSpeed(8);
  const std::string load = bench::LoadAverage();
  const auto t0 = Clock::now();
  p->TryOpen(file);
  std::vector<std::pair<double, double>> samples;  // from the first picture on
  double first = NAN, trail = 0, lead = 0;
  while (Seconds(t0, Clock::now()) < 6.0) {
    const double shown = TPlayerTestAccess::ShownPts(*pp), pos = pp->CurrentPTS() / 1e6;
    const double t = Seconds(t0, Clock::now());
    if (!std::isnan(shown)) {
      if (std::isnan(first)) first = t;
      samples.emplace_back(t, pos);
      trail = std::max(trail, pos - shown);
      lead = std::max(lead, shown - pos);
    }
    Serve(0.02);
  }
  const int drops = p->FrameDropsEarly() + p->FrameDropsLate();
  p->Stop(true);
  double st = 0, sp = 0, stt = 0, stp = 0;
  for (const auto& [t, pos] : samples) st += t, sp += pos, stt += t * t, stp += t * pos;
  const double n = double(samples.size());
  const double slope = n > 1 ? (n * stp - st * sp) / (n * stt - st * st) : NAN;
  const double endSlope = samples.empty() ? NAN : samples.back().second / samples.back().first;
  printf("(j) %s opened at 8X (load %s): first picture after %.3f s; slope %.3f (%+.1f%%) fitted from it to 6 s, "
         "end position / time since the open %.3f; picture shown behind the position at most %.3f s (ahead at most "
         "%.3f s); %d dropped\n",
         what, load.c_str(), first, slope, (slope / 8 - 1) * 100, endSlope, trail, lead, drops);
}

// (l) One cell at 16X or 32X (external clock), the speed set before the open
// or once the first picture is on screen: the position's slope against wall
// time over the 10 s from the first picture (or from the speed set), the slope
// of the last 5 s alone, and the longest time the position stood still.
void PartL(const std::string& file, const char* what, double speed, bool before, bool sound) {
  auto p = NewPlayer();
  TFFPlayer* pp = p.get();
  p->SetSyncType(stExternal);
  p->SetDisableAudio(!sound);
  if (before) p->SetPlaybackSpeed(speed);
  const std::string load = bench::LoadAverage();
  p->TryOpen(file);
  WaitUntil([&] { return !std::isnan(TPlayerTestAccess::ShownPts(*pp)); }, 60);
  if (!before) p->SetPlaybackSpeed(speed);
  const auto t0 = Clock::now();
  std::vector<std::pair<double, double>> samples;
  double stood = 0, movedAt = 0, lastPos = -1;
  while (Seconds(t0, Clock::now()) < 10.0) {
    const double pos = pp->CurrentPTS() / 1e6, t = Seconds(t0, Clock::now());
    samples.emplace_back(t, pos);
    if (pos != lastPos) movedAt = t, lastPos = pos;
    stood = std::max(stood, t - movedAt);
    Serve(0.02);
  }
  const int drops = p->FrameDropsEarly() + p->FrameDropsLate();
  p->Stop(true);
  auto fit = [&](double from) {
    double st = 0, sp = 0, stt = 0, stp = 0, n = 0;
    for (const auto& [t, pos] : samples)
      if (t >= from) st += t, sp += pos, stt += t * t, stp += t * pos, n++;
    return n > 1 ? (n * stp - st * sp) / (n * stt - st * st) : NAN;
  };
  const double slope = fit(0), tail = fit(5);
  // The bare libraries decoding the file's first pictures alone, right after.
  double bareFps;
  {
    TBare bare(file, false);
    const auto b0 = Clock::now();
    const int64_t n = bare.Decode(300);
    bareFps = n / Seconds(b0, Clock::now());
  }
  printf("(l) %s at %gX set %s the open (load %s): slope %.2f (%+.1f%%) over 10 s, last 5 s %.2f; position stood "
         "at most %.2f s; %d dropped; bare decoding %.0f pictures/s\n",
         what, speed, before ? "before" : "after", load.c_str(), slope, (slope / speed - 1) * 100, tail, stood,
         drops, bareFps);
}

// (k) A player plays the 1080p recording for a second and is then given the
// next file: the time TryOpen takes on this (the window's) thread, and the
// time to the next file's first picture; against the bare libraries playing
// the same file at 1X for the same second and closing it (decoders freed,
// input closed).
void PartK(const std::string& file, int rounds) {
  std::vector<double> bare, open, toPicture;
  for (int round = 0; round < rounds; round++) {
    {
      auto b = std::make_unique<TBare>(file, true);
      b->Decode(30, false, nullptr, 1.0);
      const auto t0 = Clock::now();
      b.reset();
      bare.push_back(Seconds(t0, Clock::now()));
    }
    auto p = NewPlayer();
    p->TryOpen(file);
    WaitUntil([&] { return p->PicturesPresented() >= 30; });
    std::atomic<int> opens{0};
    p->OnFileOpen = [&](TObject*, int64_t, int, int, int&, int&) { opens++; };
    const auto t0 = Clock::now();
    p->TryOpen(file);
    open.push_back(Seconds(t0, Clock::now()));
    WaitUntil([&] { return opens > 0 && p->PicturesPresented() > 0; });
    toPicture.push_back(Seconds(t0, Clock::now()));
    p->Stop(true);
  }
  const double bw = *std::max_element(bare.begin(), bare.end()), ow = *std::max_element(open.begin(), open.end());
  const double bm = Median(bare), om = Median(open);
  printf("(k) next file into a playing 1080p player (%d rounds): TryOpen on the caller's thread worst %.2f ms, "
         "median %.3f ms; bare close worst %.1f ms, median %.1f ms; ratio worst %.4f, median %.4f; to the next "
         "file's first picture median %.0f ms\n",
         rounds, ow * 1e3, om * 1e3, bw * 1e3, bm * 1e3, ow / bw, om / bm, Median(toPicture) * 1e3);
}

// Processes that only spin until killed; they end with this one.
struct TSpinLoad {
  std::vector<pid_t> pids;
  explicit TSpinLoad(int n) {
    for (int i = 0; i < n; i++) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long x = 0;; x = x + 1) {
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~TSpinLoad() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// (i) A player destroyed while its open is under way or just done, on a
// machine with every core busy, against the bare libraries' open ended by an
// interrupt flag after the same delay. A file without pictures gets its
// sound display's window and renderer.
void PartI(const std::string& file, int rounds, const char* what) {
  std::mt19937 rng(48);
  std::vector<int> delays;
  for (int i = 0; i < rounds; i++) delays.push_back(35 + int(rng() % 366));
  std::vector<double> player, bare;
  TSpinLoad load(16);
  for (int i = 0; i < rounds; i++) {
    {
      auto p = NewPlayer();
      p->TryOpen(file);
      Serve(delays[size_t(i)] / 1e3);
      const auto t0 = Clock::now();
      p.reset();
      player.push_back(Seconds(t0, Clock::now()));
    }
    {
      std::atomic<bool> abort{false};
      std::thread t([&] {
        TBare b(file, true, &abort);
        // Paced by the pictures, or by the sound without them.
        AVCodecContext* paced = b.vctx ? b.vctx : b.actx;
        if (!paced) return;
        const int pi = b.vctx ? b.vi : b.ai;
        // Plays at 1X until told to end, as the player does after its open.
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        const auto start = Clock::now();
        const double tb = av_q2d(b.ic->streams[pi]->time_base);
        int64_t first = AV_NOPTS_VALUE;
        while (!abort && av_read_frame(b.ic, pkt) >= 0) {
          AVCodecContext* c = pkt->stream_index == b.vi ? b.vctx : (pkt->stream_index == b.ai ? b.actx : nullptr);
          if (c) avcodec_send_packet(c, pkt);
          av_packet_unref(pkt);
          if (b.actx && paced != b.actx)
            while (avcodec_receive_frame(b.actx, frame) == 0) av_frame_unref(frame);
          while (!abort && avcodec_receive_frame(paced, frame) == 0) {
            const int64_t ts = frame->best_effort_timestamp;
            av_frame_unref(frame);
            if (ts == AV_NOPTS_VALUE) continue;
            if (first == AV_NOPTS_VALUE) first = ts;
            const auto due = start + std::chrono::duration<double>((ts - first) * tb);
            while (!abort && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delays[size_t(i)]));
      const auto t0 = Clock::now();
      abort = true;
      t.join();
      bare.push_back(Seconds(t0, Clock::now()));
    }
  }
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const auto over = std::count_if(player.begin(), player.end(), [](double s) { return s > 1.0; });
  printf("(i) %s destroyed 35 to 400 ms after the open, 16 spinning processes, %d rounds: player worst %.0f ms, "
         "median %.1f ms, %d over 1 s; bare open ended by its interrupt flag worst %.0f ms, median %.1f ms\n",
         what, rounds, worst(player) * 1e3, Median(player) * 1e3, int(over), worst(bare) * 1e3, Median(bare) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const double stretch = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::string parts = argc > 2 ? argv[2] : "abcdefgh";
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 400;
  auto part = [&](char c) { return parts.find(c) != std::string::npos; };
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  bench::StartEngine(PlayerLibraries, "player's");
  LibraryLoader->Load(libSoundTouch);
  printf("load average at the start: %s\n", bench::LoadAverage().c_str());
  fixtures::TempDir dir("benchplayer");
  const fixtures::VideoSpec spec = Recording(std::max(10.0, stretch + 1));
  const std::string file = dir.file("1080p.mp4");
  Generate(file, spec);
  const int64_t total = std::llround(spec.seconds * spec.fps);
  { TBare warm(file, false); warm.Decode(total); }  // file cache and code warm

  // SDL stays started for the bare sides between the players.
  TFFPlayer sdl;
  sdl.SetAudioDriver("dummy");
  sdl.SetVideoDriver(VideoDriver());
  if (!sdl.InitSDL()) {
    fprintf(stderr, "SDL: %s\n", sdl.LastErrMsg().c_str());
    return 1;
  }

  // (a) top speed, pictures only, every one presented.
  if (part('a')) {
    double bareFps = 0;
    std::string renderer;
    {
      TBareScreen screen;
      renderer = screen.renderer;
      TBare bare(file, false);
      const auto t0 = Clock::now();
      const int64_t n = bare.Decode(total, false, &screen);
      bareFps = n / Seconds(t0, Clock::now());
    }
    auto p = NewPlayer();
    std::atomic<bool> ended{false};
    p->OnState = [&](TObject*, TPlayState s) {
      if (s == psEnd) ended = true;
    };
    p->SetTriggerEventInMainThread(false);
    p->SetDisableAudio(true);
    p->SetSyncType(stExternal);
    p->SetPlaybackSpeed(32);  // the application's highest forward speed
    p->Setframedrop(0);       // every picture is presented, none dropped
    const auto t0 = Clock::now();
    p->Open(file);
    WaitUntil([&] { return ended.load(); });
    const double wall = Seconds(t0, Clock::now());
    const int64_t presented = p->PicturesPresented();
    const double playerFps = presented / wall;
    p->Stop(true);
    printf("(a) top speed into %dx%d (renderer %s): bare %.1f pictures/s, player %.1f pictures/s (%lld of %lld "
           "presented), ratio %.3f\n",
           kCellW, kCellH, renderer.c_str(), bareFps, playerFps, (long long)presented, (long long)total,
           playerFps / bareFps);
  }

  // (b) CPU at 1X with sound, and (d) sound against picture.
  if (part('b') || part('d')) {
    double bareCpu = 0;
    if (part('b')) {
      TBareScreen screen;
      TBare bare(file, true);
      TBareSound sound(bare.actx);
      const double c0 = CpuSeconds();
      bare.Decode(std::llround(stretch * spec.fps), false, &screen, 1.0, &sound);
      bareCpu = CpuSeconds() - c0;
    }
    auto p = NewPlayer();
    std::mutex lock;
    std::vector<double> offsets;
    int64_t last = 0;
    TFFPlayer* pp = p.get();
    p->OnVideoRender = [&](TObject*) {
      const int64_t n = pp->PicturesPresented();
      if (n == last) return;
      last = n;
      const double off = TPlayerTestAccess::AVOffset(*pp);
      std::lock_guard<std::mutex> lk(lock);
      if (!std::isnan(off)) offsets.push_back(off);
    };
    const double c0 = CpuSeconds();
    p->Open(file);
    WaitUntil([&] { return pp->CurrentPTS() >= int64_t(stretch * 1e6); }, stretch * 5 + 30);
    const double playerCpu = CpuSeconds() - c0;
    const int dropsEarly = p->FrameDropsEarly(), dropsLate = p->FrameDropsLate();
    const int64_t shown = p->PicturesPresented();
    p->Stop(true);
    if (part('b'))
      printf("(b) CPU for %.0f s at 1X with sound, pictures into %dx%d: bare %.2f s, player %.2f s, ratio %.3f; "
             "presented %lld, dropped %d early + %d late\n",
             stretch, kCellW, kCellH, bareCpu, playerCpu, playerCpu / bareCpu, (long long)shown, dropsEarly,
             dropsLate);
    if (part('d')) {
      // The first pictures come before the sound clock settles; the rest count.
      std::lock_guard<std::mutex> lk(lock);
      std::vector<double> abs;
      for (size_t i = std::min<size_t>(offsets.size(), 5); i < offsets.size(); i++)
        abs.push_back(std::fabs(offsets[i]));
      std::sort(abs.begin(), abs.end());
      size_t within = 0;
      for (double a : abs) within += a <= 0.050;
      const double p99 = abs.empty() ? NAN : abs[std::min(abs.size() - 1, size_t(abs.size() * 0.99))];
      printf("(d) sound against picture at presentation: %zu pictures, %.1f%% within 50 ms, median %.1f ms, p99 "
             "%.1f ms\n",
             abs.size(), abs.empty() ? 0.0 : 100.0 * within / abs.size(),
             abs.empty() ? NAN : abs[abs.size() / 2] * 1e3, p99 * 1e3);
    }
  }

  // (c) open latency.
  if (part('c')) {
    std::vector<double> bare, toEvent, toDecoded, toPicture;
    for (int round = 0; round < 7; round++) {
      {
        const auto t0 = Clock::now();
        TBare b(file, true);
        b.Decode(1, true);
        bare.push_back(Seconds(t0, Clock::now()));
      }
      auto p = NewPlayer();
      std::atomic<bool> opened{false};
      p->OnFileOpen = [&](TObject*, int64_t, int, int, int&, int&) { opened = true; };
      std::atomic<double> decoded{0};
      const auto t0 = Clock::now();
      p->SetFrameHook(true);
      p->OnFrameHook = [&](TObject*, void*, AVPixelFormat, int, int, int64_t) {
        if (decoded == 0) decoded = Seconds(t0, Clock::now());
      };
      p->TryOpen(file);
      WaitUntil([&] { return opened.load(); });
      toEvent.push_back(Seconds(t0, Clock::now()));
      WaitUntil([&] { return p->PicturesPresented() > 0; });
      toPicture.push_back(Seconds(t0, Clock::now()));
      toDecoded.push_back(decoded);
      p->Stop(true);
    }
    const double b = Median(bare), e = Median(toEvent), d = Median(toDecoded), f = Median(toPicture);
    printf("(c) open latency (median of 7): bare probe + first picture %.1f ms; player to open event %.1f ms (ratio "
           "%.3f), to first decoded picture %.1f ms, to first picture shown %.1f ms (ratio %.3f)\n",
           b * 1e3, e * 1e3, e / b, d * 1e3, f * 1e3, f / b);
  }

  // (e) resident memory per playing player.
  if (part('e')) {
    const int n = 4;
    const long before = RssKiB();
    std::vector<std::unique_ptr<TFFPlayer>> players;
    for (int i = 0; i < n; i++) {
      players.push_back(NewPlayer());
      players.back()->Open(file);
    }
    Serve(3.0);
    const long during = RssKiB();
    players.clear();
    long bareDelta;
    {
      const long b0 = RssKiB();
      TBare b(file, true);
      b.Decode(60);
      bareDelta = RssKiB() - b0;
    }
    printf("(e) resident memory: %.1f MB per playing 1080p player (%d at once); bare decoders %.1f MB\n",
           (during - before) / 1024.0 / n, n, bareDelta / 1024.0);
  }

  if (part('f')) {
    // Four recordings of other sizes and containers, as a window's cells get.
    std::vector<std::string> files{file};
    struct Other {
      const char* name;
      int w, h;
      const char* container;
    } others[] = {{"720p.mkv", 1280, 720, "mkv"}, {"480p.ts", 854, 480, "ts"}, {"360p.mp4", 640, 360, "mp4"}};
    for (const Other& o : others) {
      fixtures::VideoSpec v = Recording(6);
      v.width = o.w, v.height = o.h, v.container = o.container;
      files.push_back(dir.file(o.name));
      fixtures::WriteVideo(files.back(), v);
    }
    PartF(files, cycles);
  }

  if (part('g')) {
    const double seconds = 30;
    const std::string fast = dir.file("1080p-8x.mp4");
    Generate(fast, Recording(seconds * 8 + 15));
    PartG(fast, seconds);
  }
  if (part('h')) {
    fixtures::VideoSpec small;
    small.width = 160, small.height = 120, small.seconds = 60, small.audio = true;
    small.gapFrom = 10, small.gapSeconds = 6;
    const std::string gap = dir.file("gap.mp4");
    fixtures::WriteVideo(gap, small);
    PartH(gap, 10, 16);
  }
  if (part('j')) {
    for (bool sound : {true, false}) {
      fixtures::VideoSpec v = Recording(60);
      v.audio = sound;
      const std::string f = dir.file(sound ? "1080p-j.mp4" : "1080p-j-silent.mp4");
      fixtures::WriteVideo(f, v);
      PartJ(f, sound ? "1080p with sound" : "1080p without sound");
      v.width = 640, v.height = 360;
      const std::string small = dir.file(sound ? "360p-j.mp4" : "360p-j-silent.mp4");
      fixtures::WriteVideo(small, v);
      PartJ(small, sound ? "360p with sound" : "360p without sound");
    }
  }
  if (part('i')) {
    PartI(file, 60, "1080p");
    fixtures::VideoSpec sound;
    sound.video = false, sound.audio = true, sound.seconds = 20, sound.sampleRate = 48000;
    const std::string soundOnly = dir.file("sound.mp4");
    fixtures::WriteVideo(soundOnly, sound);
    PartI(soundOnly, 60, "sound only");
  }
  if (part('l')) {
    // 320x240 at 10 fps and 1080p30, each long enough for 10 s at 32X.
    fixtures::VideoSpec small;
    small.fps = 10, small.gop = 10, small.seconds = 400, small.audio = true;
    const std::string smallFile = dir.file("240p-l.mp4");
    fixtures::WriteVideo(smallFile, small);
    fixtures::VideoSpec big = Recording(200);
    const std::string bigFile = dir.file("1080p-l.mp4");
    fixtures::WriteVideo(bigFile, big);
    const int rounds = std::max(1, int(stretch));
    for (int round = 0; round < rounds; round++)
      for (double speed : {16.0, 32.0})
        for (bool before : {true, false}) {
          PartL(smallFile, "320x240 10 fps with sound", speed, before, true);
          PartL(smallFile, "320x240 10 fps without sound", speed, before, false);
          if (speed == 16) PartL(bigFile, "1080p30 with sound", speed, before, true);
        }
  }
  if (part('k')) PartK(file, 20);
  printf("load average at the end: %s\n", bench::LoadAverage().c_str());
  EngineShutdown();
  return 0;
}
