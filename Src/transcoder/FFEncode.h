// The encoder component: a list of transcoding tasks in the FFmpeg
// command-line syntax, run one after another in the caller's call or in
// conversion threads, with their events relayed to the owner.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FFBaseComponent.h"
#include "FFLoad.h"
#include "FFmpeg.h"

// Only pointers to TFFDecoder appear in this header (Decoder and Decoders), so a forward
// declaration is enough here.
class TFFDecoder;

// Raised by the encoder's preconditions ("Cannot %s while working." ...).
class EEncoderError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What the events carry; valid for the duration of one handler call.
struct TProgressInfo {
  int TaskIndex = 0;
  // Defaults to -1 instead of 0, so a default-built record can be told apart from one that names
  // the first input file.
  int FileIndex = -1;
  int FrameNumber = 0;
  int FPS = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;
  // Defaults to -1 while the other counters start at 0, so "no total" can be told apart from a
  // total of zero.
  int64_t TotalDuration = -1;
};
using PProgressInfo = TProgressInfo*;

// Passed to OnTerminate by const reference, so a handler reads it but cannot change the record the
// encoder holds.
struct TTerminateInfo {
  int TaskIndex = 0;
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  // The job's last error text (its LastErrMsg), which names the cause of a
  // failed run, such as a write error; empty in the final notification.
  std::string ErrorMsg;
};

struct THookInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
  // Update and StopHook match the bool& parameters of DoVideoInputHook and RunVideoHook, and
  // handlers get this record through a PHookInfo pointer, so whatever a handler writes here
  // reaches the caller's flags.
  bool Update = false;
  bool StopHook = false;
};
using PHookInfo = THookInfo*;

struct TFrameHookInfo {
  int TaskIndex = 0;
  int FrameNumber = 0;
  // A raw pointer that the record does not own; PixFmt starts as AV_PIX_FMT_NONE, so a record that
  // was never filled names no usable format.
  TAVPicture* Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = 0;
  int Height = 0;
  int64_t PTS = 0;
};
using PFrameHookInfo = TFrameHookInfo*;

// Unlike the progress and hook records, this one goes to its handler by const reference, so a
// preview handler has no fields to write back.
struct TPreviewInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
};

using TStartEvent = std::function<void(TObject* Sender, int ATaskIndex)>;
using TEncProgressEvent = std::function<void(TObject* Sender, PProgressInfo AProgressInfo)>;
using TTerminateEvent = std::function<void(TObject* Sender, const TTerminateInfo& ATerminateInfo)>;
using TEncPreviewBitmapEvent = std::function<void(TObject* Sender, const TPreviewInfo& APreviewInfo)>;
using TEncVideoHookEvent = std::function<void(TObject* Sender, PHookInfo AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TObject* Sender, PFrameHookInfo AHookInfo)>;
using TEncAudioHookEvent = std::function<void(TObject* Sender, int ATaskIndex, int64_t APTS, AVFrame* AFrame,
                                              int ASize, int ASampleRate, int AChannels,
                                              AVSampleFormat ASampleFormat)>;

// The tasks of an encoder. A slot is emptied when its task is freed by other
// code than the list. Every operation takes the list's lock, so broadcasts
// from one thread and slot frees from another never meet.
class TFFmpegList {
public:
  TFFmpegList() = default;
  ~TFFmpegList();
  // Copying is removed because the list holds raw TFFmpeg pointers that it can free (Release) or
  // hand over (Detach). Two copies would share the same tasks.
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  int Add(TFFmpeg* AFFmpeg);
  void Clear();
  // Empties the list and hands its tasks to the caller.
  std::vector<TFFmpeg*> Detach();
  // Delete and Exchange address tasks by position, checked through CheckIndex; Release and IndexOf
  // address them by pointer.
  void Delete(int AIndex);
  void Exchange(int AIndex1, int AIndex2);
  TFFmpeg* GetItem(int AIndex) const;
  int IndexOf(const TFFmpeg* AFFmpeg) const;
  int Count() const;
  // Frees the task when it is still in the list; false when it is not.
  bool Release(TFFmpeg* AFFmpeg);

  // These broadcasts act on every task in the list. Like every other operation here they hold
  // FLock for their whole run, per the class comment.
  void PauseAll();
  void ResumeAll();
  void StepAll();
  // ADropHeld defaults to false, so a plain StopAll(true) or StopAll(false) keeps what the codecs
  // hold; the encoder passes its own Stop choice down here.
  void StopAll(bool AWaitForStop, bool ADropHeld = false);
  void ApplyPreviewAudio(bool Value);
  void SetPreviewVideo(bool Value);
  void ApplyPreviewBitmap(bool Value);
  void ApplyPreviewInterval(int64_t Value);
  void ApplyProgressInterval(int64_t Value);
  void ApplyReadTimeout(int Value);
  void ApplyWriteTimeout(int Value);
  bool GetFrameRateEmulation() const;
  void SetFrameRateEmulation(bool Value);

private:
  void DoFFmpegDestroy(TObject* Sender);
  // Takes a const std::function, so a member, a lambda or a bound call can be applied to each task
  // under the same lock.
  void ForEach(const std::function<void(TFFmpeg*)>& AProc) const;
  void CheckIndex(int AIndex) const;

  // Mutable so the const readers (GetItem, IndexOf, Count, ForEach) can lock it too. Recursive so
  // that one operation calling another, or a callback run by ForEach, can lock it again on the
  // same thread without deadlocking.
  mutable std::recursive_mutex FLock;
  std::vector<TFFmpeg*> FList;
};

class TCustomEncoder : public TFFBaseComponent {
public:
  explicit TCustomEncoder(TComponent* AOwner = nullptr);
  ~TCustomEncoder() override;
  std::string ClassName() const override { return "TCustomEncoder"; }

  bool AVLibLoaded() const;
  bool LoadAVLib(const TPathFileName& APath);
  void UnloadAVLib();

  // The four AddTask overloads cross two choices. The source is a file name or a stream pointer
  // with private data. The options are an options record (may be null) or option and preset
  // strings.
  int AddTask(const TPathFileName& AFileName, PInputOptions AOptions = nullptr);
  int AddTask(const TPathFileName& AFileName, const std::string& AOptions, const std::string& APresets);
  int AddTask(const void* AStream, const std::string& APrivateData, PInputOptions AOptions);
  int AddTask(const void* AStream, const std::string& APrivateData, const std::string& AOptions,
              const std::string& APresets);
  // AddInput and SetOutput take the same four shapes as AddTask, plus the index of the task they
  // extend.
  int AddInput(int ATaskIndex, const TPathFileName& AFileName, PInputOptions AOptions = nullptr);
  int AddInput(int ATaskIndex, const TPathFileName& AFileName, const std::string& AOptions,
               const std::string& APresets);
  int AddInput(int ATaskIndex, const void* AStream, const std::string& APrivateData, PInputOptions AOptions);
  int AddInput(int ATaskIndex, const void* AStream, const std::string& APrivateData, const std::string& AOptions,
               const std::string& APresets);
  int SetOutput(int ATaskIndex, const TPathFileName& AFileName, POutputOptions AOptions = nullptr);
  int SetOutput(int ATaskIndex, const TPathFileName& AFileName, const std::string& AOptions,
                const std::string& APresets);
  int SetOutput(int ATaskIndex, const void* AStream, const std::string& APrivateData, POutputOptions AOptions);
  int SetOutput(int ATaskIndex, const void* AStream, const std::string& APrivateData, const std::string& AOptions,
                const std::string& APresets);
  bool InitTask(int ATaskIndex);
  bool SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd, const std::string& arg,
                         int flags);
  // Its arguments are those of SendFilterCommand plus a pts.
  bool QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                          const std::string& arg, int flags, double pts);
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);
  int GetTaskIndex(const TFFmpeg* AFFmpeg) const;
  // The overview's two modes, in the caller's call or in conversion threads, are recorded in
  // FThreadMode.
  void Start(int AThreadCount);
  void Pause();
  void Resume();
  void Step();
  // ADropHeld: the outputs are of no further use; the pictures and sound
  // the codecs still hold are dropped instead of encoded.
  void Stop(bool AWaitForStop = false, bool ADropHeld = false);

  // Properties.
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool Value);
  // These getters read std::atomic fields, so reading them from another thread while tasks run is
  // no data race. The plain fields behind the inline setters below have no such guard.
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool Value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool Value);
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int Value);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int Value);
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority Value) { FThreadPriority = Value; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool Value) { FAutoReleaseTask = Value; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool Value) { FHaltOnInvalidOption = Value; }
  // Holds no field of its own. Reads and writes go straight to the task list, under the list's
  // lock.
  bool FrameRateEmulation() const { return FFFmpegList.GetFrameRateEmulation(); }
  void SetFrameRateEmulation(bool Value) { FFFmpegList.SetFrameRateEmulation(Value); }
  void* UserData() const { return FData; }
  void SetUserData(void* Value) { FData = Value; }
  TFFDecoder* Decoder() const { return FDecoder; }
  // Returns a copy of the text, not a reference to FLastErrMsg.
  std::string LastErrMsg() const { return FLastErrMsg; }
  int TasksCount() const { return FFFmpegList.Count(); }
  bool Working() const { return FWorking; }
  bool Terminated() const { return FTerminated; }
  bool Paused() const { return FPaused; }
  bool Stepped() const { return FStepped; }
  // The pointer comes from the list as it is. It is not locked beyond the GetItem call, so the
  // holder must not keep it past the task's life.
  TFFmpeg* FFmpegs(int AIndex) const { return FFFmpegList.GetItem(AIndex); }
  TFFDecoder* Decoders(int ATaskIndex, int AFileIndex) const;
  int InputCount(int ATaskIndex) const;
  AVFormatContext* InputFiles(int ATaskIndex, int AFileIndex) const;
  AVFormatContext* OutputFiles(int ATaskIndex, int AFileIndex) const;
  // Returns the options by value, a copy that can be changed without touching the task.
  TInputOptions InputOptions(int ATaskIndex, int AFileIndex) const;
  TOutputOptions OutputOptions(int ATaskIndex, int AFileIndex) const;

  // Events; set them while no task runs.
  TEncAudioHookEvent OnAudioInputHook, OnAudioOutputHook;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TEncVideoHookEvent OnVideoInputHook, OnVideoOutputHook;
  TEncPreviewBitmapEvent OnPreviewBitmap;
  TEncProgressEvent OnProgress;
  TStartEvent OnStart;
  TTerminateEvent OnTerminate;
  TEncFrameHookEvent OnFrameInputHook, OnFrameOutputHook;

protected:
  // Overrides of the base component's timeout writers; the task list has matching ApplyReadTimeout
  // and ApplyWriteTimeout broadcasts.
  void WriteReadTimeout(int Value) override;
  void WriteWriteTimeout(int Value) override;
  // The video, frame, preview, progress and terminate dispatchers are virtual, but the audio and
  // find-stream-info dispatchers below are not, so a subclass cannot override those.
  virtual void DoVideoInputHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                bool& AStopHook);
  virtual void DoVideoOutputHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                 bool& AUpdate, bool& AStopHook);
  virtual void DoFrameInputHook(TObject* Sender, int AFrameNumber, TAVPicture* APicture, AVPixelFormat APixFmt,
                                int AWidth, int AHeight, int64_t APTS);
  virtual void DoFrameOutputHook(TObject* Sender, int AFrameNumber, TAVPicture* APicture, AVPixelFormat APixFmt,
                                 int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                          float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void DoTerminate(TObject* Sender);
  void DoAudioInputHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                        int AChannels, AVSampleFormat ASampleFormat);
  void DoAudioOutputHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                         int AChannels, AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext);

private:
  // Takes the event as an argument, so the input and output variants, which share
  // TEncVideoHookEvent, can go through one routine; RunFrameHook and RunAudioHook work the same
  // way.
  void RunVideoHook(const TEncVideoHookEvent& AEvent, TObject* Sender, TBitmap* ABitmap, int AFrameNumber,
                    int64_t APTS, bool& AUpdate, bool& AStopHook);
  void RunFrameHook(const TEncFrameHookEvent& AEvent, TObject* Sender, int AFrameNumber, TAVPicture* APicture,
                    AVPixelFormat APixFmt, int AWidth, int AHeight, int64_t APTS);
  void RunAudioHook(const TEncAudioHookEvent& AEvent, TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize,
                    int ASampleRate, int AChannels, AVSampleFormat ASampleFormat);
  // AOperation names the refused action for the EEncoderError message.
  void CheckWorking(const char* AOperation) const;
  TFFmpeg* TaskOrNull(int ATaskIndex) const;
  void PrepareTask(TFFmpeg* AFFmpeg) const;
  int OpenInput(TFFmpeg* AFFmpeg, const TPathFileName& AFileName, PInputOptions AOptions);
  void StartNextTask();
  void DoAllTerminated();
  void RunDelivery(const TTerminateInfo& AInfo, TFFmpeg* ATask, bool AFinal);
  void Deliver(const std::function<void()>& ACall);
  void WaitDeliveries();
  void FreeRetiredTasks();

  std::string FLastErrMsg;
  void* FData = nullptr;
  bool FAutoReleaseTask = false;
  bool FHaltOnInvalidOption = true;
  std::atomic<bool> FPreviewAudio{false}, FPreviewVideo{false}, FPreviewBitmap{false};
  // Interval defaults; the preview interval is an int here, but ApplyPreviewInterval on the list
  // takes int64_t.
  std::atomic<int> FPreviewInterval{100}, FProgressInterval{500};
  TThreadPriority FThreadPriority = tpNormal;
  std::atomic<bool> FTriggerEventInMainThread{true};
  // One reusable record per event kind, each paired with its own lock below.
  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;
  // Separate locks let events of different kinds be raised at the same moment from different
  // threads. Recursive ones let a handler raise the same kind again on its own thread.
  std::recursive_mutex FAudioHookLock, FPreviewLock, FProgressLock, FTerminateLock, FVideoHookLock,
      FFrameHookLock, FFindStreamLock;
  // Termination deliveries under way on threads of their own; the final one
  // waits for the others, the destructor for all.
  std::mutex FDeliveryLock;
  // std::condition_variable waits only with std::unique_lock<std::mutex>, which is why
  // FDeliveryLock is a plain mutex and not recursive like the event locks.
  std::condition_variable FDeliveryDone;
  // Both counters are meant to be read and changed under FDeliveryLock, which FDeliveryDone waits
  // on.
  int FPendingDeliveries = 0;
  int FRunningDeliveries = 0;
  // Atomic so that delivery threads can read it while the destructor sets it.
  std::atomic<bool> FDestroying{false};
  TFFDecoder* FDecoder = nullptr;
  TFFmpegList FFFmpegList;
  // Tasks cleared from inside a termination handler, freed at the next
  // AddTask, ClearTasks or destruction.
  std::vector<TFFmpeg*> FRetiredTasks;
  std::atomic<int> FCompleteTasks{0};
  // Starts at -1, below any real task index, so no task counts as current before the first start.
  std::atomic<int> FCurrentTask{-1};
  std::atomic<int> FPendingTasks{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false}, FStepped{false};
};

// Inherits every constructor of TCustomEncoder and changes only the reported class name.
class TFFEncoder : public TCustomEncoder {
public:
  using TCustomEncoder::TCustomEncoder;
  std::string ClassName() const override { return "TFFEncoder"; }
};
