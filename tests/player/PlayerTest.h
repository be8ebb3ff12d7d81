// Shared pieces of the player tests: generated media, a player set up for
// SDL's dummy drivers, a recorder of what reaches the owner, and waits that
// serve the main thread.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FFPlay.h"
#include "Files.h"
#include "Wait.h"

namespace playtest {

// "av.mp4" 160x120 25 fps 4 s (key frame every second) with AAC 44100 Hz
// stereo; "v.mp4" the same without sound; "long.mp4" 12 s without sound;
// "longav.mp4" 24 s with sound;
// "a.mp4" sound only, 3 s; "two.mp4" 2 s with a second sound track (660 Hz),
// "twolong.mp4" the same 12 s long;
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

private:
  struct TRecord {
    std::mutex Lock;
    std::vector<TPlayState> States;
    std::vector<int64_t> Positions;
    std::vector<int> Shown;
    int64_t LastPresented = 0;
    std::atomic<int> Opens{0}, Fails{0};
    std::atomic<bool> OffMain{false};
    std::atomic<int64_t> Duration{0};
    std::atomic<int> Width{0}, Height{0};
  };
  std::shared_ptr<TRecord> S = std::make_shared<TRecord>();
};

}  // namespace playtest
