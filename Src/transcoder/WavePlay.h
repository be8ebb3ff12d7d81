// The wave output of the transcoder's sound preview: four buffers played in
// turn on the default SDL audio device, refilled by a queue thread of the
// player's own from a read callback.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Fills len bytes at stream; called on the player's queue thread.
using TFF_AudioSpecCallback = void (*)(void* userdata, uint8_t* stream, int len);

// A wanted or obtained output format.
struct TFF_AudioSpec {
  int freq = 0;           // Hz
  uint16_t format = 0;    // SDL's audio format code; the low byte is the bits per sample
  uint8_t channels = 0;
  uint8_t silence = 0;
  uint16_t samples = 0;   // samples per channel in one buffer
  uint16_t padding = 0;
  uint32_t size = 0;      // bytes in one buffer
  TFF_AudioSpecCallback callback = nullptr;
  void* userdata = nullptr;
};

// Signed 16-bit little-endian samples.
constexpr uint16_t WaveFormatS16LSB = 0x8010;

class TWavePlayer {
public:
  static constexpr int BufferCount = 4;

  TWavePlayer();  // starts the queue thread
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Completes ADesired in place and copies it to AObtained. The device starts
  // paused with four buffers of silence queued. False with LastErrMsg.
  bool Open(TFF_AudioSpec& ADesired, TFF_AudioSpec& AObtained);
  void Close();
  void Pause();
  void Resume();

  bool Opened() const { return FDevice.load() != 0; }
  bool Paused() const { return FPaused.load(); }
  std::string LastErrMsg() const;
  void SetLastErrMsg(const std::string& AValue);

private:
  class TQueueThread;

  bool Fail(const std::string& AText);
  // Marks the buffer at FWaveBufIdx as queued; callers hold FBufLock.
  bool QueueBuffer();
  // The queue thread's refill of every played buffer.
  void Refill();
  static void AudioCallback(void* AUserData, uint8_t* AStream, int ALen) noexcept;

  std::unique_ptr<TQueueThread> FQueueThread;
  std::atomic<bool> FPaused{false};
  // Open, Close, Pause and Resume one at a time.
  std::mutex FControlLock;
  // Guards the buffers, their state and the callback (taken by SDL's audio
  // thread and the queue thread, never across a call into SDL or the
  // read callback).
  mutable std::mutex FBufLock;
  TFF_AudioSpecCallback FReadBuffer = nullptr;
  void* FUserData = nullptr;
  std::string FLastErrMsg;
  std::atomic<uint32_t> FDevice{0};  // SDL_AudioDeviceID; 0 = closed
  bool FAudioStarted = false;        // this player started SDL's audio
  // Counts the opens, so a buffer read for an earlier open is not queued.
  uint64_t FGeneration = 0;
  std::array<std::vector<uint8_t>, BufferCount> FWaveBuf;
  std::array<bool, BufferCount> FQueued{};
  uint32_t FWaveBufSize = 0;
  int FWaveBufIdx = 0;  // the buffer to fill and queue next
  int FPlayIdx = 0;     // the buffer the device plays
  uint32_t FPlayPos = 0;
};
