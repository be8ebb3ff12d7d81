// The player on one 1080p H.264 file against bare libavformat/libavcodec
// loops doing the same work in the same run (same thread count: "auto"):
//  (a) top speed: pictures per second decoded and presented;
//  (b) CPU for a stretch at 1X with sound, and dropped pictures;
//  (c) open latency: open call to the open event and to the first picture,
//      against probe plus first picture;
//  (d) sound against picture at presentation at 1X;
//  (e) resident memory per playing 1080p player.
// Runs headless (SDL's dummy video and sound drivers).
//
//   bench_player [seconds of (b) and (d)] [parts]   (default 20, "abcde")
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineUnits.h"
#include "FFPlay.h"
#include "FixtureGen.h"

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
};

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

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

// The bare side: open, probe, open the decoders ("threads" auto).
struct TBare {
  AVFormatContext* ic = nullptr;
  AVCodecContext* vctx = nullptr;
  AVCodecContext* actx = nullptr;
  int vi = -1, ai = -1;
  explicit TBare(const std::string& path, bool audio) {
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return;
    avformat_find_stream_info(ic, nullptr);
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
  // Decodes until maxPictures pictures (or the end); the count. With a rate,
  // picture n is not taken before n / rate seconds (real-time pace).
  int64_t Decode(int64_t maxPictures, bool stopAtFirst = false, double rate = 0) {
    const auto t0 = Clock::now();
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t pictures = 0;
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
        while (avcodec_receive_frame(actx, frame) == 0) av_frame_unref(frame);
      int r;
      bool any = false;
      while ((r = avcodec_receive_frame(vctx, frame)) == 0) {
        av_frame_unref(frame);
        pictures++;
        if (rate > 0) std::this_thread::sleep_until(t0 + std::chrono::duration<double>(pictures / rate));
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

std::unique_ptr<TFFPlayer> NewPlayer() {
  auto p = std::make_unique<TFFPlayer>();
  p->SetAudioDriver("dummy");
  p->SetVideoDriver("dummy");
  return p;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double stretch = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::string parts = argc > 2 ? argv[2] : "abcde";
  auto part = [&](char c) { return parts.find(c) != std::string::npos; };
  EngineStartup();
  if (!LibraryLoader->Load(PlayerLibraries)) {
    fprintf(stderr, "cannot load the player's libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
    return 1;
  }
  LibraryLoader->Load(libSoundTouch);
  fixtures::TempDir dir("benchplayer");
  fixtures::VideoSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.fps = 30;
  spec.gop = 30;
  spec.seconds = std::max(10.0, stretch + 1);
  spec.audio = true;
  spec.sampleRate = 48000;
  const std::string file = dir.file("1080p.mp4");
  fprintf(stderr, "generating %.0f s of 1080p30 H.264 with AAC...\n", spec.seconds);
  fixtures::WriteVideo(file, spec);
  const int64_t total = std::llround(spec.seconds * spec.fps);
  { TBare warm(file, false); warm.Decode(total); }  // file cache and code warm

  // (a) top speed, pictures only.
  double bareFps = 0, playerFps = 0;
  if (part('a')) {
    TBare bare(file, false);
    const auto t0 = Clock::now();
    const int64_t n = bare.Decode(total);
    bareFps = n / Seconds(t0, Clock::now());
  }
  int64_t presented = 0;
  if (part('a')) {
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
    presented = p->PicturesPresented();
    playerFps = presented / wall;
    p->Stop(true);
  }
  if (part('a'))
    printf("(a) top speed: bare %.1f pictures/s, player %.1f pictures/s (%lld of %lld presented), ratio %.3f\n",
         bareFps, playerFps, (long long)presented, (long long)total, playerFps / bareFps);

  // (b) CPU at 1X with sound, and (d) sound against picture.
  double bareCpu = 0, barePacedCpu = 0, playerCpu = 0;
  int dropsEarly = 0, dropsLate = 0;
  int64_t shown = 0;
  std::vector<double> offsets;
  if (part('b') || part('d')) {
    TBare bare(file, true);
    const double c0 = CpuSeconds();
    bare.Decode(std::llround(stretch * spec.fps));
    bareCpu = CpuSeconds() - c0;
  }
  if (part('b')) {
    TBare bare(file, true);
    const double c0 = CpuSeconds();
    bare.Decode(std::llround(stretch * spec.fps), false, spec.fps);
    barePacedCpu = CpuSeconds() - c0;
  }
  if (part('b') || part('d')) {
    auto p = NewPlayer();
    std::mutex lock;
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
    playerCpu = CpuSeconds() - c0;
    dropsEarly = p->FrameDropsEarly();
    dropsLate = p->FrameDropsLate();
    shown = p->PicturesPresented();
    p->Stop(true);
  }
  if (part('b'))
    printf("(b) CPU for %.0f s at 1X with sound: bare %.2f s (at top speed) / %.2f s (at real-time pace), player "
           "%.2f s, ratio %.3f / %.3f; presented %lld, dropped %d early + %d late\n",
           stretch, bareCpu, barePacedCpu, playerCpu, playerCpu / bareCpu, playerCpu / barePacedCpu,
           (long long)shown, dropsEarly, dropsLate);
  if (part('d')) {
    // The first pictures come before the sound clock settles; the rest count.
    std::vector<double> abs;
    for (size_t i = std::min<size_t>(offsets.size(), 5); i < offsets.size(); i++) abs.push_back(std::fabs(offsets[i]));
    std::sort(abs.begin(), abs.end());
    size_t within = 0;
    for (double a : abs) within += a <= 0.050;
    const double p99 = abs.empty() ? NAN : abs[std::min(abs.size() - 1, size_t(abs.size() * 0.99))];
    printf("(d) sound against picture at presentation: %zu pictures, %.1f%% within 50 ms, median %.1f ms, p99 %.1f "
           "ms\n",
           abs.size(), abs.empty() ? 0.0 : 100.0 * within / abs.size(), abs.empty() ? NAN : abs[abs.size() / 2] * 1e3,
           p99 * 1e3);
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
  EngineShutdown();
  return 0;
}
