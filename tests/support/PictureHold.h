// Holds a picture on a player's decoder thread (a frame hook that waits), as
// a busy machine holds it back, until the test lets it go.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "FFPlay.h"

namespace testsupport {

class TPictureHold {
public:
  explicit TPictureHold(TFFPlayer& APlayer) : FPlayer(APlayer) {
    APlayer.SetFrameHook(true);
    APlayer.OnFrameHook = [this](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
      std::unique_lock<std::mutex> lk(FLock);
      if (!FArmed || pts < FFrom || pts >= FUntil) return;
      FHeld = true;
      FInside = true;
      FCond.notify_all();
      FCond.wait_for(lk, std::chrono::seconds(60), [this] { return FLetGo; });
      FArmed = FInside = false;
      FCond.notify_all();
    };
  }
  // Also when a test ends early: the decoder is let go before the hold goes.
  ~TPictureHold() {
    FPlayer.SetFrameHook(false);
    LetGo();
    std::unique_lock<std::mutex> lk(FLock);
    FCond.wait(lk, [this] { return !FInside; });
  }
  // The next picture whose time (microseconds from the file's start) lies
  // in [AFrom, AUntil) is held.
  void Arm(int64_t AFrom, int64_t AUntil = INT64_MAX) {
    std::lock_guard<std::mutex> lk(FLock);
    FArmed = true;
    FHeld = FLetGo = false;
    FFrom = AFrom;
    FUntil = AUntil;
  }
  bool Held() {
    std::lock_guard<std::mutex> lk(FLock);
    return FHeld;
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lk(FLock);
      FLetGo = true;
    }
    FCond.notify_all();
  }

private:
  TFFPlayer& FPlayer;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FArmed = false, FHeld = false, FLetGo = false, FInside = false;
  int64_t FFrom = 0, FUntil = INT64_MAX;
};

}  // namespace testsupport
