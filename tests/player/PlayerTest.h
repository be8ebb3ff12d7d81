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

namespace playtest {

// "av.mp4" 160x120 25 fps 4 s (key frame every second) with AAC 44100 Hz
// stereo; "v.mp4" the same without sound; "long.mp4" 12 s without sound;
// "a.mp4" sound only, 3 s; "two.mp4" 2 s with a second sound track (660 Hz);
// "empty.mp4", "text.mp4", "trunc.mp4", "damaged.mp4"; "missing.mp4" names
// no file.
const std::string& Fixture(const std::string& AName);
std::string TempFile(const std::string& AName);

// Serves the main thread until ACond holds or ACapMs passed (only stops a
// hang; never a timing assertion).
bool WaitUntil(const std::function<bool()>& ACond, int ACapMs = 60000);
// Serves the main thread for AMs.
void Serve(int AMs);

// A player on the dummy drivers.
std::unique_ptr<TFFPlayer> NewPlayer();

// The picture number drawn into a generated picture (bars along the bottom).
int PictureIndex(const AVFrame* AFrame);

// What reaches the owner.
class TRecorder {
public:
  explicit TRecorder(TFFPlayer& APlayer, bool ATrackPictures = true);
  std::vector<TPlayState> States();
  std::vector<int64_t> Positions();
  // Picture numbers in the order they were put on screen.
  std::vector<int> Shown();
  int Opens() const { return FOpens; }
  int Fails() const { return FFails; }
  bool OffMainThread() const { return FOffMain; }
  int CountState(TPlayState AState);
  bool HasState(TPlayState AState) { return CountState(AState) > 0; }
  int64_t Duration() const { return FDuration; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  void MarkShown();  // a separator (-1) in Shown()

private:
  TFFPlayer& FPlayer;
  std::mutex FLock;
  std::vector<TPlayState> FStates;
  std::vector<int64_t> FPositions;
  std::vector<int> FShown;
  int64_t FLastPresented = 0;
  std::atomic<int> FOpens{0}, FFails{0};
  std::atomic<bool> FOffMain{false};
  std::atomic<int64_t> FDuration{0};
  std::atomic<int> FWidth{0}, FHeight{0};
};

}  // namespace playtest
