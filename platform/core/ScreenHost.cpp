/*
 * Keeps one record per native window id in a map under a single mutex, linking a host window, the
 * client drawing into it and the works using it. Hosts register, resize and unregister; clients
 * attach and detach; notices reach the client through WithClient, which counts each running call
 * so that a detach waits for it. A condition variable wakes the waits when a call or hold ends,
 * and an entry is erased once nothing refers to it.
 */
#include "ScreenHost.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct THost {
  int Width = 0, Height = 0;
  bool Registered = false;
  IScreenClient* Client = nullptr;
  int Busy = 0;  // calls into Client running now
  // Thread of the latest call into Client; a detach made from that thread does not wait for
  // itself.
  std::thread::id Caller;
  int Holds = 0;  // works using the native window
  std::function<void()> EndLater;  // ends the native window once Holds is 0
};

std::mutex gLock;
std::condition_variable gIdle;
std::map<TScreenId, THost> gHosts;

// Erases only an entry that is unregistered and has no client, running call or hold; callers hold
// gLock.
void Forget(TScreenId AId) {
  auto it = gHosts.find(AId);
  if (it != gHosts.end() && !it->second.Registered && !it->second.Client && !it->second.Busy && !it->second.Holds)
    gHosts.erase(it);
}

// Runs AUse on the host's client outside the lock; the client stays attached
// (its detach waits) until the call has returned.
template <typename F>
bool WithClient(TScreenId AId, F AUse) {
  IScreenClient* client;
  {
    std::lock_guard<std::mutex> lk(gLock);
    auto it = gHosts.find(AId);
    // Only the pointer is taken under the lock; the call runs outside it, so the client may call
    // back in, as a resize notice does through ScreenHostSize.
    if (it == gHosts.end() || !it->second.Client) return false;
    client = it->second.Client;
    it->second.Busy++;
    it->second.Caller = std::this_thread::get_id();
  }
  // Runs when the call returns or throws; since Busy above zero kept the entry alive, gHosts[Id]
  // finds it rather than making one.
  struct TDone {
    TScreenId Id;
    ~TDone() {
      std::lock_guard<std::mutex> lk(gLock);
      THost& h = gHosts[Id];
      h.Busy--;
      if (!h.Busy) h.Caller = {};
      gIdle.notify_all();
      Forget(Id);
    }
  } done{AId};
  AUse(client);
  return true;
}

}  // namespace

void RegisterScreenHost(TScreenId AId, int AWidth, int AHeight) {
  if (!AId) return;
  std::lock_guard<std::mutex> lk(gLock);
  THost& h = gHosts[AId];
  h.Registered = true;
  h.Width = AWidth;
  h.Height = AHeight;
}

void UpdateScreenHostSize(TScreenId AId, int AWidth, int AHeight) {
  std::lock_guard<std::mutex> lk(gLock);
  auto it = gHosts.find(AId);
  if (it == gHosts.end() || !it->second.Registered) return;
  it->second.Width = AWidth;
  it->second.Height = AHeight;
}

bool UnregisterScreenHost(TScreenId AId, std::function<void()> AEndLater) {
  if (!AId) return true;
  // The client is told first, outside the lock, before the entry changes.
  WithClient(AId, [](IScreenClient* c) { c->ScreenDestroying(); });
  std::unique_lock<std::mutex> lk(gLock);
  auto it = gHosts.find(AId);
  if (it == gHosts.end()) return true;
  it->second.Registered = false;
  it->second.Client = nullptr;
  // The native window is then kept, and the release that brings Holds to zero runs AEndLater.
  if (it->second.Holds && AEndLater) {
    it->second.EndLater = std::move(AEndLater);
    return false;
  }
  // The native window goes once this returns: no work may still use it.
  gIdle.wait(lk, [&] {
    auto h = gHosts.find(AId);
    return h == gHosts.end() || !h->second.Holds;
  });
  Forget(AId);
  return true;
}

bool HoldScreenHost(TScreenId AId) {
  std::lock_guard<std::mutex> lk(gLock);
  auto it = gHosts.find(AId);
  if (!AId || it == gHosts.end() || !it->second.Registered) return false;
  it->second.Holds++;
  return true;
}

void ReleaseScreenHost(TScreenId AId) {
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> lk(gLock);
    auto it = gHosts.find(AId);
    if (it == gHosts.end() || !it->second.Holds) return;
    // Only the release reaching zero takes the deferred end, which runs after the lock is dropped
    // so it may call back in.
    if (!--it->second.Holds) end = std::move(it->second.EndLater);
    gIdle.notify_all();
    Forget(AId);
  }
  if (end) end();
}

bool ScreenHostSize(TScreenId AId, int& AWidth, int& AHeight) {
  std::lock_guard<std::mutex> lk(gLock);
  auto it = gHosts.find(AId);
  if (it == gHosts.end() || !it->second.Registered) return false;
  AWidth = it->second.Width;
  AHeight = it->second.Height;
  return true;
}

void AttachScreenClient(TScreenId AId, IScreenClient* AClient) {
  if (!AId || !AClient) return;
  std::lock_guard<std::mutex> lk(gLock);
  // operator[] makes the entry when the host has not registered yet.
  gHosts[AId].Client = AClient;
}

void DetachScreenClient(TScreenId AId, IScreenClient* AClient) {
  if (!AId || !AClient) return;
  std::unique_lock<std::mutex> lk(gLock);
  auto it = gHosts.find(AId);
  if (it == gHosts.end()) return;
  // A client already replaced leaves its successor attached but still waits for running calls.
  if (it->second.Client == AClient) it->second.Client = nullptr;
  // A call into the client on another thread ends before the client may go.
  gIdle.wait(lk, [&] {
    auto h = gHosts.find(AId);
    return h == gHosts.end() || !h->second.Busy || h->second.Caller == std::this_thread::get_id();
  });
  Forget(AId);
}

void NotifyScreenClient(TScreenId AId, TScreenNotice ANotice) {
  WithClient(AId, [ANotice, AId](IScreenClient* c) {
    switch (ANotice) {
      case TScreenNotice::Resized: {
        int w = 0, h = 0;
        if (ScreenHostSize(AId, w, h)) c->ScreenResized(w, h);
        break;
      }
      case TScreenNotice::Exposed: c->ScreenExposed(); break;
      case TScreenNotice::Closed: c->ScreenClosed(); break;
    }
  });
}

bool ScreenClientResizesAtOnce(TScreenId AId, bool ADefault) {
  bool r = ADefault;
  WithClient(AId, [&r](IScreenClient* c) { r = c->ScreenResizeAtOnce(); });
  return r;
}

}  // namespace platform
