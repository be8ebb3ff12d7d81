// Holds SDL's renderer creation back until the test lets it go, as a
// software OpenGL compiling its shaders on a busy machine holds it for
// seconds, and counts the renderers made and destroyed.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "FFLoad.h"

namespace testsupport {

class TRendererHold {
public:
  TRendererHold() {
    gHold = this;
    FCreate = dyn::SDL_CreateRenderer;
    FDestroy = dyn::SDL_DestroyRenderer;
    dyn::SDL_CreateRenderer = &Create;
    dyn::SDL_DestroyRenderer = &Destroy;
  }
  ~TRendererHold() {
    LetGo();
    dyn::SDL_CreateRenderer = FCreate;
    dyn::SDL_DestroyRenderer = FDestroy;
  }
  void LetGo() {
    std::lock_guard<std::mutex> lk(FLock);
    FLetGo = true;
    FCond.notify_all();
  }
  bool Asked() { return Read(FAsked); }
  int Made() { return Read(FMade); }
  // Each renderer made was destroyed again.
  bool AllDestroyed() {
    std::lock_guard<std::mutex> lk(FLock);
    return FMade > 0 && FDestroyed == FMade;
  }

private:
  static SDL_Renderer* Create(SDL_Window* AWindow, int AIndex, Uint32 AFlags) {
    TRendererHold& h = *gHold;
    {
      std::unique_lock<std::mutex> lk(h.FLock);
      h.FAsked = 1;
      h.FCond.wait_for(lk, std::chrono::seconds(30), [&] { return h.FLetGo; });
    }
    SDL_Renderer* r = h.FCreate(AWindow, AIndex, AFlags);
    std::lock_guard<std::mutex> lk(h.FLock);
    if (r) h.FRenderers.push_back(r), h.FMade++;
    return r;
  }
  // Counted once destroyed: the test may end, and the hold go, right after.
  static void Destroy(SDL_Renderer* ARenderer) {
    TRendererHold& h = *gHold;
    h.FDestroy(ARenderer);
    std::lock_guard<std::mutex> lk(h.FLock);
    if (std::find(h.FRenderers.begin(), h.FRenderers.end(), ARenderer) != h.FRenderers.end()) h.FDestroyed++;
  }
  int Read(const int& AValue) {
    std::lock_guard<std::mutex> lk(FLock);
    return AValue;
  }
  static inline TRendererHold* gHold = nullptr;
  decltype(dyn::SDL_CreateRenderer) FCreate;
  decltype(dyn::SDL_DestroyRenderer) FDestroy;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FLetGo = false;
  int FAsked = 0, FMade = 0, FDestroyed = 0;
  std::vector<SDL_Renderer*> FRenderers;
};

}  // namespace testsupport
