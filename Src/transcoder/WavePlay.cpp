#include "WavePlay.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "FFLoad.h"
#include "SDL2Stubs.h"

// Refills the played buffers: woken by the device's completions (an
// auto-reset signal) and every 100 ms.
class TWavePlayer::TQueueThread {
public:
  explicit TQueueThread(TWavePlayer* AOwner) : FOwner(AOwner), FThread([this] { Execute(); }) {}
  ~TQueueThread() {
    FTerminated = true;
    Queue();
    FThread.join();
  }
  void Queue() {
    std::lock_guard<std::mutex> lk(FSignalLock);
    FSignaled = true;
    FQueueSignal.notify_one();
  }

private:
  void Execute() {
    while (!FTerminated) {
      {
        std::unique_lock<std::mutex> lk(FSignalLock);
        if (!FQueueSignal.wait_for(lk, std::chrono::milliseconds(100), [this] { return FSignaled; })) continue;
        FSignaled = false;
      }
      if (FTerminated) break;
      try {
        FOwner->Refill();
      } catch (...) {
        // A failing read callback costs one buffer of sound, never the thread.
      }
    }
  }

  TWavePlayer* FOwner;
  std::atomic<bool> FTerminated{false};
  std::mutex FSignalLock;
  std::condition_variable FQueueSignal;
  bool FSignaled = false;
  std::thread FThread;  // last: starts once the members above exist
};

// The queue thread starts with the first Open: a job makes a player whether
// or not it previews sound, and most never do.
TWavePlayer::TWavePlayer() = default;

TWavePlayer::~TWavePlayer() {
  Close();
  FQueueThread.reset();
}

std::string TWavePlayer::LastErrMsg() const {
  std::lock_guard<std::mutex> lk(FBufLock);
  return FLastErrMsg;
}

void TWavePlayer::SetLastErrMsg(const std::string& AValue) {
  std::lock_guard<std::mutex> lk(FBufLock);
  FLastErrMsg = AValue;
}

bool TWavePlayer::Fail(const std::string& AText) {
  SetLastErrMsg(AText);
  return false;
}

bool TWavePlayer::Open(TFF_AudioSpec& ADesired, TFF_AudioSpec& AObtained) {
  Close();
  std::lock_guard<std::mutex> ctl(FControlLock);

  // SDL is bound on first use: the encoder's library set does not hold it.
  if (!LibraryLoader || (!LibraryLoader->Loaded(SDL2) && !LibraryLoader->Load(SDL2)))
    return Fail(LibraryLoader ? LibraryLoader->LastErrMsg() : "Library SDL2 not loaded.");
  {
    std::lock_guard<TSDLLoader> sdl(*SDLLoader());
    if (dyn::SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return Fail("No wave audio playing devices found.");
    FAudioStarted = true;
    // -1 means the driver cannot enumerate: its default device may still open.
    if (dyn::SDL_GetNumAudioDevices(0) == 0) {
      dyn::SDL_QuitSubSystem(SDL_INIT_AUDIO);
      FAudioStarted = false;
      return Fail("No wave audio playing devices found.");
    }
  }
  auto failStarted = [this](const std::string& AText) {
    std::lock_guard<TSDLLoader> sdl(*SDLLoader());
    dyn::SDL_QuitSubSystem(SDL_INIT_AUDIO);
    FAudioStarted = false;
    return Fail(AText);
  };

  if (ADesired.freq == 0) ADesired.freq = 22050;
  if (ADesired.format == 0) ADesired.format = WaveFormatS16LSB;
  if (ADesired.channels == 0) ADesired.channels = 2;
  if (ADesired.channels != 1 && ADesired.channels != 2 && ADesired.channels != 4 && ADesired.channels != 6)
    return failStarted(std::to_string(ADesired.channels) + " channels not support.");
  if (ADesired.samples == 0) {
    // At least 46 ms of sound per buffer; 32768 is the largest power of two
    // the 16-bit field holds.
    int64_t want = int64_t(std::max(ADesired.freq, 0) / 1000) * 46, n = 1;
    while (n < want && n < 32768) n <<= 1;
    ADesired.samples = uint16_t(n);
  }
  ADesired.silence = 0;
  const int bits = ADesired.format & 0xFF;
  ADesired.size = uint32_t(bits / 8) * ADesired.channels * ADesired.samples;
  AObtained = ADesired;

  int blockAlign = bits * ADesired.channels / 8;
  if (blockAlign < 1) blockAlign = 1;
  {
    std::lock_guard<std::mutex> lk(FBufLock);
    FReadBuffer = ADesired.callback;
    FUserData = ADesired.userdata;
    FWaveBufSize = ADesired.size - ADesired.size % uint32_t(blockAlign);
    try {
      for (auto& b : FWaveBuf) b.assign(FWaveBufSize, 0);
    } catch (const std::bad_alloc&) {
      for (auto& b : FWaveBuf) std::vector<uint8_t>().swap(b);
      FWaveBufSize = 0;
    }
    FQueued.fill(false);
    FWaveBufIdx = FPlayIdx = 0;
    FPlayPos = 0;
    ++FGeneration;
  }
  if (FWaveBufSize == 0 || FWaveBuf[0].size() != FWaveBufSize)
    return failStarted("Error allocating wave buffer memory.");
  if (!FQueueThread) FQueueThread = std::make_unique<TQueueThread>(this);  // before the device calls back

  SDL_AudioSpec want{}, have{};
  want.freq = ADesired.freq;
  want.format = ADesired.format;
  want.channels = ADesired.channels;
  want.samples = ADesired.samples;
  want.callback = [](void* u, Uint8* s, int l) { AudioCallback(u, s, l); };
  want.userdata = this;
  SDL_AudioDeviceID dev;
  {
    std::lock_guard<TSDLLoader> sdl(*SDLLoader());
    // No allowed changes: SDL converts to whatever the hardware takes.
    dev = dyn::SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (dev == 0) {
      std::string err = dyn::SDL_GetError();
      dyn::SDL_QuitSubSystem(SDL_INIT_AUDIO);
      FAudioStarted = false;
      return Fail(err);
    }
  }
  // Devices open paused; the first write of the feeder resumes it.
  FPaused = true;
  std::lock_guard<std::mutex> lk(FBufLock);
  FDevice = dev;
  for (int i = 0; i < BufferCount; ++i) QueueBuffer();
  return true;
}

void TWavePlayer::Close() {
  std::lock_guard<std::mutex> ctl(FControlLock);
  SDL_AudioDeviceID dev;
  {
    // Cleared first, so completions during the close signal nothing.
    std::lock_guard<std::mutex> lk(FBufLock);
    dev = FDevice.exchange(0);
    FQueued.fill(false);
    ++FGeneration;
  }
  // Waits for a running audio callback, which takes FBufLock: not held here.
  // (Unbound SDL at shut-down has closed its devices already.)
  if (dev && dyn::SDL_CloseAudioDevice) dyn::SDL_CloseAudioDevice(dev);
  if (FAudioStarted) {
    std::lock_guard<TSDLLoader> sdl(*SDLLoader());
    if (dyn::SDL_QuitSubSystem) dyn::SDL_QuitSubSystem(SDL_INIT_AUDIO);
    FAudioStarted = false;
  }
}

void TWavePlayer::Pause() {
  std::lock_guard<std::mutex> ctl(FControlLock);
  if (FDevice && !FPaused && dyn::SDL_PauseAudioDevice) {
    dyn::SDL_PauseAudioDevice(FDevice, 1);
    FPaused = true;
  }
}

void TWavePlayer::Resume() {
  std::lock_guard<std::mutex> ctl(FControlLock);
  if (FDevice && FPaused && dyn::SDL_PauseAudioDevice) {
    dyn::SDL_PauseAudioDevice(FDevice, 0);
    FPaused = false;
  }
}

bool TWavePlayer::QueueBuffer() {
  if (!FDevice) return false;
  FQueued[FWaveBufIdx] = true;
  FWaveBufIdx = (FWaveBufIdx + 1) % BufferCount;
  return true;
}

void TWavePlayer::Refill() {
  // Every buffer played since the last wake is refilled, so buffers that
  // completed together all return to the device.
  std::vector<uint8_t> fill;
  for (;;) {
    TFF_AudioSpecCallback read;
    void* user;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lk(FBufLock);
      if (!FDevice || FQueued[FWaveBufIdx] || !FReadBuffer) return;
      read = FReadBuffer;
      user = FUserData;
      generation = FGeneration;
      fill.assign(FWaveBufSize, 0);
    }
    // Outside the lock: the read may wait for the feeder, which must still
    // be able to close or reopen the player meanwhile.
    read(user, fill.data(), int(fill.size()));
    std::lock_guard<std::mutex> lk(FBufLock);
    if (generation != FGeneration || fill.size() != FWaveBufSize) return;
    std::memcpy(FWaveBuf[FWaveBufIdx].data(), fill.data(), fill.size());
    if (!QueueBuffer()) return;
  }
}

void TWavePlayer::AudioCallback(void* AUserData, uint8_t* AStream, int ALen) noexcept {
  auto* self = static_cast<TWavePlayer*>(AUserData);
  bool played = false;
  {
    std::lock_guard<std::mutex> lk(self->FBufLock);
    while (ALen > 0) {
      if (!self->FQueued[self->FPlayIdx] || self->FWaveBufSize == 0) {
        std::memset(AStream, 0, size_t(ALen));  // starved: silence
        break;
      }
      uint32_t n = std::min<uint32_t>(uint32_t(ALen), self->FWaveBufSize - self->FPlayPos);
      std::memcpy(AStream, self->FWaveBuf[self->FPlayIdx].data() + self->FPlayPos, n);
      AStream += n;
      ALen -= int(n);
      self->FPlayPos += n;
      if (self->FPlayPos == self->FWaveBufSize) {
        self->FQueued[self->FPlayIdx] = false;
        self->FPlayIdx = (self->FPlayIdx + 1) % BufferCount;
        self->FPlayPos = 0;
        played = true;
      }
    }
    if (!self->FDevice) played = false;
  }
  if (played) self->FQueueThread->Queue();
}
