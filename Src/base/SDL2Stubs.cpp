#include "SDL2Stubs.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "FFLoad.h"
#include "MyUtils.h"

namespace {

std::mutex gInstanceLock;
std::atomic<TSDLLoader*> gInstance{nullptr};

// The listed spelling of a driver named without regard to case; empty when
// it is not listed. SDL itself matches video drivers case-sensitively, so it
// must be given the listed spelling.
std::string ListedNoCase(const std::vector<std::string>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const std::string& s) { return ::strcasecmp(s.c_str(), name.c_str()) == 0; });
  return it == list.end() ? std::string() : *it;
}

std::string Text(const char* s) { return s ? s : ""; }

// Sets (or, for an empty driver, removes) the environment variable SDL reads,
// and the hint of the same name with override priority, so the choice holds
// whatever the environment says. Only called under the loader's lock: setenv
// is not safe against concurrent changes of the environment.
void ChooseDriver(const char* AVariable, const std::string& ADriver) {
  if (ADriver.empty()) {
    ::unsetenv(AVariable);
    dyn::SDL_ResetHint(AVariable);
  } else {
    ::setenv(AVariable, ADriver.c_str(), 1);
    dyn::SDL_SetHintWithPriority(AVariable, ADriver.c_str(), SDL_HINT_OVERRIDE);
  }
}

} // namespace

TSDLLoader::TSDLLoader() { RefreshDrivers(); }

TSDLLoader::~TSDLLoader() { QuitAll(); }

bool TSDLLoader::IsClient(const void* AClient) const {
  return std::find(FClients.begin(), FClients.end(), AClient) != FClients.end();
}

bool TSDLLoader::Init(const void* AClient, const std::string& AAudioDriver, const std::string& AVideoDriver) {
  if (!dyn::SDL_Init) {
    std::lock_guard<std::mutex> dl(FDataLock);
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  // Held from the client test on, so two starts cannot both find SDL stopped.
  std::lock_guard<std::recursive_mutex> lk(FLock);
  if (WasInit(AClient)) return true;

  auto fail = [&](std::string msg) {
    std::lock_guard<std::mutex> dl(FDataLock);
    FLastErrMsg = std::move(msg);
    return false;
  };
  std::string audio, video;
  {
    std::lock_guard<std::recursive_mutex> vl(FVideoLock);
    if (!AAudioDriver.empty() && (audio = ListedNoCase(AudioDrivers(), AAudioDriver)).empty())
      return fail(FormatText("Audio driver \"%s\" not available", AAudioDriver.c_str()));
    ChooseDriver(SDL_HINT_AUDIODRIVER, audio);
    if (!AVideoDriver.empty() && (video = ListedNoCase(VideoDrivers(), AVideoDriver)).empty())
      return fail(FormatText("Video driver \"%s\" not available", AVideoDriver.c_str()));
    ChooseDriver(SDL_HINT_VIDEODRIVER, video);
    dyn::SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
    // Otherwise SDL turns SIGINT/SIGTERM into quit events for the players' pump
    // instead of letting the application close in order.
    dyn::SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (dyn::SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
      fail(FormatText("Could not initialize SDL2: %s", Text(dyn::SDL_GetError()).c_str()));
    } else {
      FClients.push_back(AClient);
      FStarted = true;
    }
  }
  if (FClients.empty()) {
    Quit(AClient);  // no client is left, so SDL is quit
    return false;
  }

  dyn::SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
  dyn::SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
  dyn::SDL_EventState(SDL_USEREVENT, SDL_IGNORE);

  audio = Text(dyn::SDL_GetCurrentAudioDriver());
  video = Text(dyn::SDL_GetCurrentVideoDriver());
  std::vector<std::string> devices;
  int n = dyn::SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; ++i) devices.push_back(Text(dyn::SDL_GetAudioDeviceName(i, 0)));

  std::lock_guard<std::mutex> dl(FDataLock);
  FCurrentAudioDriver = std::move(audio);
  FCurrentVideoDriver = std::move(video);
  FAudioDevices = std::move(devices);
  return true;
}

bool TSDLLoader::WasInit(const void* AClient) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  if (FClients.empty()) return false;
  if (!IsClient(AClient)) FClients.push_back(AClient);
  return true;
}

void TSDLLoader::Quit(const void* AClient) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  if (AClient)
    FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
  else
    FClients.clear();
  if (FClients.empty()) DoQuit(false);
}

void TSDLLoader::QuitAll() {
  bool ended;
  {
    // Not under FLock, which a work takes to leave. The cap only stops a hang.
    std::unique_lock<std::mutex> wl(FWorkLock);
    ended = FWorkEnded.wait_for(wl, FWorkWaitCap.load(), [this] { return FWorks == 0; });
  }
  std::lock_guard<std::recursive_mutex> lk(FLock);
  // SDL stays for a work still running (a client of its own), which would
  // otherwise release its windows into a quit SDL; the last to leave quits it.
  if (!ended && Works() > 0) return;
  DoQuit(true);
}

bool TSDLLoader::JoinWork(const void* AWork) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  if (!WasInit(AWork)) return false;
  std::lock_guard<std::mutex> wl(FWorkLock);
  FWorks++;
  ++KeepLibrariesLoaded;
  return true;
}

void TSDLLoader::LeaveWork(const void* AWork) {
  Quit(AWork);
  SDLThreadEnds();
  std::lock_guard<std::mutex> wl(FWorkLock);
  FWorks--;
  --KeepLibrariesLoaded;
  FWorkEnded.notify_all();
}

int TSDLLoader::Works() {
  std::lock_guard<std::mutex> wl(FWorkLock);
  return FWorks;
}

void TSDLLoader::DoQuit(bool AEverything) {
  FClients.clear();
  // Not under the video lock: the pump may be waiting for it.
  if (void (*before)() = FBeforeQuit.load()) before();
  {
    std::lock_guard<std::mutex> dl(FDataLock);
    FCurrentAudioDriver.clear();
    FCurrentVideoDriver.clear();
    FAudioDevices.clear();
  }
  std::lock_guard<std::recursive_mutex> vl(FVideoLock);
  // What the clients started is counted off, so sound that others started
  // on their own (the wave player) plays on.
  if (AEverything) {
    if (dyn::SDL_Quit) dyn::SDL_Quit();
  } else if (FStarted && dyn::SDL_QuitSubSystem) {
    dyn::SDL_QuitSubSystem(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO);
  }
  FStarted = false;
}

std::string TSDLLoader::Hint(const char* AName) {
  std::lock_guard<std::recursive_mutex> vl(FVideoLock);
  return dyn::SDL_GetHint ? Text(dyn::SDL_GetHint(AName)) : std::string();
}

void TSDLLoader::RefreshDrivers() {
  SDL_version version{0, 0, 0};
  if (dyn::SDL_GetVersion) dyn::SDL_GetVersion(&version);
  std::vector<std::string> audio, video;
  if (dyn::SDL_GetNumAudioDrivers && dyn::SDL_GetAudioDriver) {
    int n = dyn::SDL_GetNumAudioDrivers();
    for (int i = 0; i < n; ++i) audio.push_back(Text(dyn::SDL_GetAudioDriver(i)));
  }
  if (dyn::SDL_GetNumVideoDrivers && dyn::SDL_GetVideoDriver) {
    int n = dyn::SDL_GetNumVideoDrivers();
    for (int i = 0; i < n; ++i) video.push_back(Text(dyn::SDL_GetVideoDriver(i)));
  }
  std::lock_guard<std::mutex> dl(FDataLock);
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.clear();
  FSDLVersion = version;
  FAudioDrivers = std::move(audio);
  FVideoDrivers = std::move(video);
}

SDL_version TSDLLoader::SDLVersion() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FSDLVersion;
}

std::vector<std::string> TSDLLoader::AudioDrivers() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FAudioDrivers;
}

std::vector<std::string> TSDLLoader::VideoDrivers() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FVideoDrivers;
}

std::vector<std::string> TSDLLoader::AudioDevices() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FAudioDevices;
}

std::string TSDLLoader::CurrentAudioDriver() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FCurrentAudioDriver;
}

std::string TSDLLoader::CurrentVideoDriver() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FCurrentVideoDriver;
}

std::string TSDLLoader::LastErrMsg() const {
  std::lock_guard<std::mutex> dl(FDataLock);
  return FLastErrMsg;
}

TSDLLoader* SDLLoader() {
  TSDLLoader* p = gInstance.load();
  if (p) return p;
  std::lock_guard<std::mutex> lk(gInstanceLock);
  p = gInstance.load();
  if (!p) {
    p = new TSDLLoader();
    gInstance.store(p);
  }
  return p;
}

void SDLThreadEnds() {
  if (dyn::SDL_TLSCleanup) dyn::SDL_TLSCleanup();
}

void SDLLoaderLibraryBound() { SDLLoader()->RefreshDrivers(); }

// The unbinding hooks leave a missing instance alone: made now it would only
// be freed again (and at shut-down it would outlive its unit).
void SDLLoaderLibraryUnbinding() {
  if (TSDLLoader* p = gInstance.load()) p->QuitAll();
}

void SDLLoaderLibraryUnbound() {
  if (TSDLLoader* p = gInstance.load()) p->RefreshDrivers();
}

void SDL2StubsUnitShutdown() {
  std::lock_guard<std::mutex> lk(gInstanceLock);
  TSDLLoader* p = gInstance.load();
  if (!p) return;
  p->QuitAll();
  // A work that outlived the wait still calls on it: it goes with the process.
  if (p->Works() > 0) return;
  delete gInstance.exchange(nullptr);
}
