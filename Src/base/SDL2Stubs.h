// The shared SDL start-up: SDL may be started once per process, but every
// player needs it. SDL starts for the first client and quits when the last
// client leaves.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "FFHeaders.h"

class TSDLLoader {
public:
  TSDLLoader();
  ~TSDLLoader();
  TSDLLoader(const TSDLLoader&) = delete;
  TSDLLoader& operator=(const TSDLLoader&) = delete;

  // Re-entrant in the owning thread. Players also hold it while they open
  // their audio output, so no two players open a device at the same time.
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // Starts SDL for AClient; False with LastErrMsg on failure. When SDL is
  // already started, AClient only joins and the drivers are not looked at.
  bool Init(const void* AClient, const std::string& AAudioDriver, const std::string& AVideoDriver);
  // False when SDL is not started; otherwise registers AClient and returns True.
  bool WasInit(const void* AClient);
  // Removes AClient (nullptr: every client); what SDL started for the
  // clients is quit when none is left.
  void Quit(const void* AClient = nullptr);
  // SDL_Quit, whoever started what, once the works below have ended. Works
  // still running after the cap (60 s) keep SDL started: the last of them
  // to leave quits it.
  void QuitAll();
  // Tests only: the cap of QuitAll's wait.
  void SetWorkWaitCap(std::chrono::milliseconds ACap) { FWorkWaitCap = ACap; }
  // A work that calls into SDL on a thread of its own and may outlive the
  // client that started it (a renderer still being made when its player is
  // stopped or destroyed): SDL stays started, and the libraries loaded at the
  // program's end, while it runs. False when SDL is not started.
  bool JoinWork(const void* AWork);
  // Called on the work's thread as it ends (it frees SDL's storage of it).
  void LeaveWork(const void* AWork);
  // The works that have not left yet.
  int Works();
  // SDL keeps one list of windows, one list of hints and one display
  // connection for the whole process, and guards none of them: windows and
  // renderers are made and destroyed, hints set and events pumped under this
  // lock, whichever thread does it. Taken after FLock, never before it.
  std::recursive_mutex& VideoLock() { return FVideoLock; }
  // A copy of SDL's hint AName ("" when unset), read under the video lock.
  std::string Hint(const char* AName);
  // Called under the lock right before SDL quits, so that what calls into SDL
  // on a thread of its own (the players' event pump) ends first.
  void SetBeforeQuit(void (*AProc)()) { FBeforeQuit = AProc; }

  // Reads the driver lists and version of the bound library (empty and 0.0.0
  // when unbound) and forgets the current drivers and devices.
  void RefreshDrivers();

  SDL_version SDLVersion() const;
  std::vector<std::string> AudioDrivers() const;
  std::vector<std::string> VideoDrivers() const;
  std::vector<std::string> AudioDevices() const;
  std::string CurrentAudioDriver() const;
  std::string CurrentVideoDriver() const;
  std::string LastErrMsg() const;

private:
  void DoQuit(bool AEverything);
  bool IsClient(const void* AClient) const;

  std::recursive_mutex FLock;
  std::recursive_mutex FVideoLock;
  // Guards the texts below for readers on other threads; never held across
  // a call into SDL.
  mutable std::mutex FDataLock;
  SDL_version FSDLVersion{0, 0, 0};
  std::vector<std::string> FAudioDrivers;
  std::vector<std::string> FVideoDrivers;
  std::vector<std::string> FAudioDevices;
  std::string FCurrentAudioDriver;
  std::string FCurrentVideoDriver;
  std::string FLastErrMsg;
  std::vector<const void*> FClients;  // guarded by FLock
  std::mutex FWorkLock;
  std::condition_variable FWorkEnded;
  int FWorks = 0;  // guarded by FWorkLock
  std::atomic<std::chrono::milliseconds> FWorkWaitCap{std::chrono::seconds(60)};
  bool FStarted = false;              // SDL_Init of the clients; guarded by FLock
  std::atomic<void (*)()> FBeforeQuit{nullptr};
};

// The process-wide instance, made on first use.
TSDLLoader* SDLLoader();

// SDL keeps each thread's error text in storage that it frees only for the
// threads it started itself: every thread of ours that calls into SDL calls
// this as it ends (nothing when SDL is not bound).
void SDLThreadEnds();

// Called by the SDL2 binding routines of the loader.
void SDLLoaderLibraryBound();
void SDLLoaderLibraryUnbinding();
void SDLLoaderLibraryUnbound();

// Frees the instance (quitting SDL when it is still started), unless a work
// outlived the wait: that one goes on using it until the process ends.
void SDL2StubsUnitShutdown();
