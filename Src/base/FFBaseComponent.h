// The base of the engine's media components, and the enumerations and event
// types the player shares with its owner.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "FFHeaders.h"

namespace platform { class TBitmap; }  // platform/core/Bitmap.h
using platform::TBitmap;

enum TSeekFlag { sfBackward, sfByte, sfAny, sfFrame };
using TSeekFlags = unsigned;  // bit (1 << TSeekFlag)
constexpr TSeekFlags SeekFlag(TSeekFlag f) { return 1u << f; }
int SeekFlagsToAVSeekFlags(TSeekFlags AFlags);

enum TPlayState { psPlay, psPause, psResume, psStep, psStop, psEnd };
enum TRepeatType { rtNone, rtStop, rtLoop, rtPause, rtRewind, rtEnd };
enum Tav_sync_type { stAudio, stVideo, stExternal };

class TObject;
class TComponent;

// Event types: called with the sender first; parameters passed by reference
// may be changed by the handler. Time stamps in microseconds.
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TBeforeFindStreamInfoEvent = std::function<void(TObject* Sender, AVFormatContext* AFormatContext)>;
using TFileOpenEvent = std::function<void(TObject* Sender, int64_t ADuration, int AFrameWidth, int AFrameHeight,
                                          int& AScreenWidth, int& AScreenHeight)>;
using TAudioHookEvent = std::function<void(TObject* Sender, int64_t APTS, uint8_t* ASample, int ASize,
                                           int ASampleRate, int AChannels)>;
using TVideoHookEvent = std::function<void(TObject* Sender, TBitmap* ABitmap, int64_t APTS, bool& AUpdate)>;
using TFrameHookEvent = std::function<void(TObject* Sender, void* APicture, AVPixelFormat APixFmt, int AWidth,
                                           int AHeight, int64_t APTS)>;
using TPositionEvent = std::function<void(TObject* Sender, int64_t APTS)>;
using TPosition2Event = std::function<void(TObject* Sender, int64_t APTS, int64_t ABytes)>;
using TPlayStateEvent = std::function<void(TObject* Sender, TPlayState APlayState)>;

// The root of objects that report to the logger: "[%s] " names them by class.
class TObject {
public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const { return "TObject"; }
  // The component a log line names instead of this object (a transcoding
  // job reports under its encoder); none by default.
  virtual const TComponent* LogParent() const { return nullptr; }
};

// Stands in for the platform's component: an owner and a name.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner = nullptr) : FOwner(AOwner) {}
  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }
  std::string ClassName() const override { return "TComponent"; }

private:
  TComponent* FOwner;
  std::string FName;
};

class TFFBaseComponent : public TComponent {
public:
  explicit TFFBaseComponent(TComponent* AOwner = nullptr);
  ~TFFBaseComponent() override = default;
  std::string ClassName() const override { return "TFFBaseComponent"; }

  const std::string& Version() const { return FVersion; }
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int Value) { WriteReadTimeout(Value); }
  int WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int Value) { WriteWriteTimeout(Value); }

  // Process-wide counted switch masking the six floating-point exceptions
  // in the calling thread's SSE control.
  static void DisableFPUExceptions();
  static void RestoreFPUExceptions();
  static bool FPUExceptionsDisabled();

protected:
  virtual void WriteReadTimeout(int Value) { FReadTimeout = Value; }
  virtual void WriteWriteTimeout(int Value) { FWriteTimeout = Value; }

private:
  std::string FVersion;
  int FReadTimeout;
  int FWriteTimeout;
};

void FFBaseComponentUnitStartup();
