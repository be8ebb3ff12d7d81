// Host windows that a player draws into, by native window id. The host (a
// panel of the window layer) reports its size and passes its resize, expose,
// close and end to the client that draws into it: what taking over the host
// window's procedure does on other systems. The engine knows only this.
#pragma once
#include <cstdint>
#include <functional>

namespace platform {

using TScreenId = uintptr_t;

// The side that draws into a host window (a player). Called on the host's
// (main) thread; none of these may wait for the main thread.
class IScreenClient {
public:
  virtual ~IScreenClient() = default;
  // The host's size changed, in native pixels.
  virtual void ScreenResized(int AWidth, int AHeight) = 0;
  // The host's content was lost (uncovered) and must be drawn again.
  virtual void ScreenExposed() = 0;
  // The host was asked to close: the client stops, the host stays.
  virtual void ScreenClosed() = 0;
  // The host's native window is about to go: the client lets go of it
  // before this returns and draws into it no more.
  virtual void ScreenDestroying() = 0;
  // True when a resize must be passed at once, not after a drag has ended.
  virtual bool ScreenResizeAtOnce() = 0;
};

// The host side: a host registers while its native window exists.
void RegisterScreenHost(TScreenId AId, int AWidth, int AHeight);
void UpdateScreenHostSize(TScreenId AId, int AWidth, int AHeight);
// Tells an attached client ScreenDestroying first. True when the native
// window may go now. While a work still holds the host: with AEndLater, False
// at once, and AEndLater runs (on the thread that lets go last) once no work
// holds it, the native window being kept until then; without, waits for the
// works.
bool UnregisterScreenHost(TScreenId AId, std::function<void()> AEndLater = nullptr);
// The host's last reported size; False for an unknown host.
bool ScreenHostSize(TScreenId AId, int& AWidth, int& AHeight);

// A work on a thread of its own that uses the host's native window (a
// renderer being made on it) holds the host: the host's end then waits, or is
// put off, until it lets go, so the client may leave the work running. False (nothing held)
// for a host not registered.
bool HoldScreenHost(TScreenId AId);
void ReleaseScreenHost(TScreenId AId);

// The client side: one client per host; attaching replaces an earlier one.
void AttachScreenClient(TScreenId AId, IScreenClient* AClient);
// Waits until no call into AClient for that host is running (unless the
// caller is that call itself).
void DetachScreenClient(TScreenId AId, IScreenClient* AClient);

// What a host passes on to its client (nothing when none is attached).
enum class TScreenNotice { Resized, Exposed, Closed };
void NotifyScreenClient(TScreenId AId, TScreenNotice ANotice);
// Asks the attached client; ADefault when none is attached.
bool ScreenClientResizesAtOnce(TScreenId AId, bool ADefault);

}  // namespace platform
