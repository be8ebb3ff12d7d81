// Shared pieces of the player tests: generated media, a player set up for
// SDL's dummy drivers, a recorder of what reaches the owner, and waits that
// serve the main thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CpuLoad.h"
#include "FFPlay.h"
#include "Files.h"
#include "MainThread.h"
#include "Wait.h"

namespace playtest {

// "av.mp4" 160x120 25 fps 4 s (key frame every second) with AAC 44100 Hz
// stereo; "v.mp4" the same without sound; "long.mp4" 12 s without sound;
// "longav.mp4" 24 s with sound, "longav.mkv", "longav.ts" and "longav.avi"
// (MPEG-4 Part 2) the same in other containers, "fragav.mp4" the same in
// fragments (one per key frame);
// "stall.ts" 20 s with sound in MPEG-TS (served cut short over HTTP);
// "a.mp4" sound only, 3 s; "two.mp4" 2 s with a second sound track (660 Hz),
// "twolong.mp4" the same 12 s long; "gap.mp4" 30 s with sound and no
// pictures from 10 s to 16 s; "longgop.mp4" 12 s with sound and a key
// frame every 4 s, "longgopv.mp4" the same without sound; "fast.mp4" 120 s at
// 10 fps without sound (a key frame every second);
// "empty.mp4", "text.mp4", "trunc.mp4", "damaged.mp4"; "missing.mp4" names
// no file.
const std::string& Fixture(const std::string& AName);
using testsupport::TempFile;

// Serves the main thread until a condition holds (its cap only stops a hang;
// never a timing assertion).
using testsupport::ServeUntil;
// Serves the main thread for AMs.
void Serve(int AMs);

// A player on the dummy drivers.
std::unique_ptr<TFFPlayer> NewPlayer();

// The picture number drawn into a generated picture (bars along the bottom).
int PictureIndex(const AVFrame* AFrame);

// What reaches the owner. The record outlives the recorder: events still in
// flight when a test ends land in it, never in freed memory.
class TRecorder {
public:
  explicit TRecorder(TFFPlayer& APlayer, bool ATrackPictures = true);
  std::vector<TPlayState> States();
  std::vector<int64_t> Positions();
  // Picture numbers in the order they were put on screen.
  std::vector<int> Shown();
  int Opens() const { return S->Opens; }
  int Fails() const { return S->Fails; }
  bool OffMainThread() const { return S->OffMain; }
  int CountState(TPlayState AState);
  bool HasState(TPlayState AState) { return CountState(AState) > 0; }
  int64_t Duration() const { return S->Duration; }
  int Width() const { return S->Width; }
  int Height() const { return S->Height; }
  void MarkShown();  // a separator (-1) in Shown()
  // When APicture was put on screen, the first time since the last
  // separator; none when it was not.
  std::optional<std::chrono::steady_clock::time_point> ShownAt(int APicture);

private:
  struct TRecord {
    std::mutex Lock;
    std::vector<TPlayState> States;
    std::vector<int64_t> Positions;
    std::vector<int> Shown;
    std::vector<std::chrono::steady_clock::time_point> ShownTimes;  // one per Shown
    int64_t LastPresented = 0;
    std::atomic<int> Opens{0}, Fails{0};
    std::atomic<bool> OffMain{false};
    std::atomic<int64_t> Duration{0};
    std::atomic<int> Width{0}, Height{0};
  };
  std::shared_ptr<TRecord> S = std::make_shared<TRecord>();
};

// Serves the main thread as before and, the first time it is served once
// armed, makes one more call there: as a window's timer does while a player
// waits on the main thread. With a cost, every serving takes that long, as
// on a busy window.
class TServingOnce : public platform::IMainThread {
public:
  TServingOnce() : FBase(platform::MainThread()) { platform::SetMainThread(this); }
  ~TServingOnce() override { platform::SetMainThread(&FBase); }
  void Arm(std::function<void()> AFunc) { FOnce = std::move(AFunc); }
  void SetCost(int AMs) { FCostMs = AMs; }
  bool IsMainThread() const override { return FBase.IsMainThread(); }
  void RunInMainThread(const std::function<void()>& AFunc) override { FBase.RunInMainThread(AFunc); }
  void ProcessPending() override {
    FBase.ProcessPending();
    if (FCostMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FCostMs));
    if (auto once = std::exchange(FOnce, nullptr)) once();
  }

private:
  platform::IMainThread& FBase;
  std::function<void()> FOnce;
  int FCostMs = 0;
};

using fixtures::TCpuLoad;  // four spinning threads per core

// The very bytes the sound output plays, through the sound hook, with the
// media time each buffer starts at.
struct TSoundCapture {
  std::mutex lock;
  std::vector<int16_t> samples;
  std::vector<std::pair<int64_t, size_t>> marks;  // media time, samples before
  std::atomic<int> rate{0}, channels{0};
  explicit TSoundCapture(TFFPlayer& p) {
    p.SetAudioHook(true);
    p.OnAudioHook = [this](TObject*, int64_t pts, uint8_t* data, int size, int r, int ch) {
      rate = r;
      channels = ch;
      std::lock_guard<std::mutex> lk(lock);
      marks.emplace_back(pts, samples.size());
      const int16_t* s = reinterpret_cast<const int16_t*>(data);
      samples.insert(samples.end(), s, s + size / 2);
    };
  }
  // At least ASeconds of sound played.
  bool Has(double ASeconds) {
    std::lock_guard<std::mutex> lk(lock);
    return rate > 0 && samples.size() > size_t(ASeconds * rate * channels);
  }
  // Media seconds per second of sound played from AFrom seconds of sound on.
  // The sound's own sample count is the clock, so a loaded machine, which
  // plays later or drops pictures, does not change it.
  double Speed(double AFrom) {
    std::lock_guard<std::mutex> lk(lock);
    const double perSecond = double(rate) * channels;
    auto first = std::find_if(marks.begin(), marks.end(),
                              [&](const auto& m) { return double(m.second) >= AFrom * perSecond; });
    if (perSecond <= 0 || first == marks.end() || first->second == marks.back().second) return 0;
    return double(marks.back().first - first->first) / 1e6 / (double(marks.back().second - first->second) / perSecond);
  }
};

// Holds the decoder on a picture as a slow machine does: the frame hook
// (on the decoder thread) waits on a picture while asked to, so the pictures
// after it come late on a clock that runs on and are dropped before they
// reach the hook.
struct TDecoderHold {
  std::mutex lock;
  std::condition_variable cond;
  bool holding = false;  // hold the next picture that reaches the hook
  int held = -1;         // the picture held, -1 with none
  void Attach(TFFPlayer& p) {
    p.SetFrameHook(true);
    p.OnFrameHook = [this](TObject*, void* APicture, AVPixelFormat AFmt, int AWidth, int AHeight, int64_t) {
      const TAVPicture* pic = static_cast<const TAVPicture*>(APicture);
      AVFrame f{};
      f.format = AFmt;
      f.width = AWidth;
      f.height = AHeight;
      f.data[0] = pic->data[0];
      f.linesize[0] = pic->linesize[0];
      const int index = PictureIndex(&f);
      std::unique_lock<std::mutex> lk(lock);
      if (!holding) return;
      holding = false;
      held = index;
      cond.notify_all();
      cond.wait_for(lk, std::chrono::seconds(20), [&] { return held < 0; });
    };
  }
  int Held() {
    std::lock_guard<std::mutex> lk(lock);
    return held;
  }
  // Lets the held picture go; with AHoldNext the next to reach the hook is held.
  void Release(bool AHoldNext) {
    std::lock_guard<std::mutex> lk(lock);
    held = -1;
    holding = AHoldNext;
    cond.notify_all();
  }
};

}  // namespace playtest
