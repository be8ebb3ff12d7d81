// A damaged file through the player as a cell of the main window drives it:
// open, play fast on the external clock, seek, step, resume, stop. SDL runs
// on its dummy drivers. Every wait is bounded and none is a check: a file
// that never plays or never ends is fine here (the parent's time-out catches
// a real hang inside one call).
#include <chrono>
#include <functional>
#include <thread>

#include "FFLoad.h"
#include "FFPlay.h"
#include "FuzzRoads.h"
#include "MainThread.h"

namespace fuzzmedia {
namespace {

// Serves the main thread (events of the player) until ACond holds or AMs passed.
void WaitServing(const std::function<bool()>& ACond, int AMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
  while (!ACond() && std::chrono::steady_clock::now() < end) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RunPlayerRoad(const std::string& AFile) {
  LibraryLoader->Load(libSoundTouch);  // the tempo stage when it is there
  TFFPlayer p;
  p.SetAudioDriver("dummy");
  p.SetVideoDriver("dummy");
  p.SetSyncType(stExternal);
  p.SetPlaybackSpeed(8);
  p.OnPosition = [](TObject*, int64_t) {};
  p.OnState = [](TObject*, TPlayState) {};
  int64_t duration = -1;
  p.OnFileOpen = [&](TObject*, int64_t ADuration, int, int, int&, int&) { duration = ADuration; };
  if (!p.Open(AFile)) return;  // refused with a message: fine
  const int64_t start = p.CurrentPTS();
  WaitServing([&] { return p.PlayState() == psEnd || p.CurrentPTS() - start >= 500000; }, 1500);

  p.Seek(duration > 0 ? duration / 2 : 500000, 0, false);
  WaitServing([&] { return p.PlayState() == psEnd; }, 300);
  p.Pause();
  for (int i = 0; i < 3; ++i) {
    p.StepToNextFrame();
    WaitServing([&] { return p.Paused(); }, 300);
  }
  p.StepToNextFrame();
  p.Resume();  // right behind a step
  p.Seek(-0.5, 0, false);
  p.SetPlaybackSpeed(0.5);
  WaitServing([&] { return !p.Seeking(); }, 300);
  p.Seek(int64_t(0), 0, true);
  p.Stop(true);
}

const TRoadRegistration Road{"player", PlayerLibraries, RunPlayerRoad};

} // namespace
} // namespace fuzzmedia
