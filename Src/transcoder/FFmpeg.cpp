// The run side of a transcoding job: life cycle, run frame and run control,
// the codec lists, run-time controls and clean-up, and the encoder's task.
#include "FFmpeg.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "FFmpegHW.h"
#include "MyUtils.h"

// ---------------------------------------------------------------------------
// Platform pieces

void TManualResetEvent::Set() {
  std::lock_guard<std::mutex> lock(FLock);
  FSet = true;
  // Notified under the lock: a waiter that owns this event may destroy it as
  // soon as it sees the flag, which it cannot before the lock is released.
  FChanged.notify_all();
}

void TManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FSet = false;
}

bool TManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSet;
}

void TManualResetEvent::Wait() {
  // The run passes this gate once per packet, nearly always open.
  if (FSet.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FSet.load(); });
}

bool TManualResetEvent::WaitFor(int AMilliseconds) {
  std::unique_lock<std::mutex> lock(FLock);
  return FChanged.wait_for(lock, std::chrono::milliseconds(AMilliseconds), [this] { return FSet.load(); });
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int64_t CoarseTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

int64_t Now() { return dyn::av_gettime_relative(); }

// Best effort: a thread can lower its priority, raising needs a right the
// process seldom has.
void ApplyThreadPriority(TThreadPriority APriority) {
  static const int Nice[] = {19, 10, 5, 0, -5, -10, -15};
  const int n = Nice[APriority];
  if (n != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), n);
}

// Waits for AEvent; an event that the ending run delivers on the main thread
// can complete meanwhile.
void WaitServing(TManualResetEvent& AEvent) {
  WaitServingMainThread([&](int AMs) {
    if (AMs >= 0) return AEvent.WaitFor(AMs);
    AEvent.Wait();
    return true;
  });
}

}  // namespace

// The conversion thread of a job started with a thread of its own. Detached:
// its last touch of the job is setting FStopEvent.
class TConvertThread {
public:
  static void Start(TCustomFFmpeg* AOwner, TThreadPriority APriority) {
    std::thread([AOwner, APriority] {
      ApplyThreadPriority(APriority);
      AOwner->FThreadID = CurrentThreadId();
      AOwner->RunConvert();
    }).detach();
  }
};

namespace {
// Delivers the termination of a job that never ran. Detached: its last touch
// of the job is setting FTermEvent.
class TDoTerminateThread {
public:
  static void Start(TCustomFFmpeg* AOwner) {
    std::thread([AOwner] {
      try {
        AOwner->DoTerminate();
      } catch (const std::exception& e) {
        AOwner->RecordFatal(e.what());
      } catch (...) {
        AOwner->RecordFatal("Unknown exception in OnTerminate");
      }
      AOwner->FTermEvent.Set();
    }).detach();
  }
};
}  // namespace

// ---------------------------------------------------------------------------
// Codec lists

std::recursive_mutex& ContextListLock() {
  static std::recursive_mutex lock;
  return lock;
}

void ContextListAdd(TContextList& AList, void* AStream) {
  std::lock_guard<std::recursive_mutex> lock(ContextListLock());
  auto* node = new TContextListNode{AStream, nullptr, AList};
  if (AList) AList->Prev = node;
  AList = node;
}

void ContextListRemove(TContextList& AList, void* AStream) {
  std::lock_guard<std::recursive_mutex> lock(ContextListLock());
  for (TContextListNode* node = AList; node; node = node->Next) {
    if (node->Stream != AStream) continue;
    if (node->Prev) node->Prev->Next = node->Next;
    else AList = node->Next;
    if (node->Next) node->Next->Prev = node->Prev;
    delete node;
    return;
  }
}

namespace {
// Hands each stream to AClose and empties the list, under the lock.
template <class TStream, class TClose> void CloseList(TContextList& AList, TClose AClose) {
  std::lock_guard<std::recursive_mutex> lock(ContextListLock());
  while (AList) {
    TContextListNode* node = AList;
    AList = node->Next;
    if (node->Stream) AClose(static_cast<TStream*>(node->Stream));
    delete node;
  }
}
}  // namespace

void CloseEncoderList(TContextList& AList) {
  CloseList<TOutputStream>(AList, [](TOutputStream* ost) {
    if (ost->encoding_needed && ost->enc_ctx) dyn::av_freep(&ost->enc_ctx->stats_in);
  });
}

void CloseDecoderList(TContextList& AList) {
  CloseList<TInputStream>(AList, [](TInputStream* ist) {
    if (!ist->decoding_needed || !ist->dec_ctx) return;
    // Closing means freeing in 5.1; the stream's record loses its context.
    if (ist->hwaccel_uninit) ist->hwaccel_uninit(ist->dec_ctx);
    dyn::avcodec_free_context(&ist->dec_ctx);
  });
}

// ---------------------------------------------------------------------------
// Life cycle

TCustomFFmpeg::TCustomFFmpeg() {
  if (!LibraryLoader || !LibraryLoader->Loaded(EncoderLibraries)) throw std::logic_error("Assertion failure");
  FInputVideoHook = new TFormatConverter();
  FOutputVideoHook.Converter = new TFormatConverter();
}

TCustomFFmpeg::~TCustomFFmpeg() {
  try {
    if (FOnDestroy) FOnDestroy(this);
  } catch (const std::exception& e) {
    Log(llError, e.what());
  } catch (...) {
  }
  Stop(true);
  // A termination of a job that never ran may still be under way on its
  // own thread; it must not outlive the job.
  if (CurrentThreadId() != FThreadID || !FConverting) WaitServing(FTermEvent);
  try {
    Cleanup();
  } catch (const std::exception& e) {
    Log(llError, e.what());
  } catch (...) {
  }
  WaveEndRun();
  delete FInputVideoHook;
  FInputVideoHook = nullptr;
  delete FOutputVideoHook.Converter;
  FOutputVideoHook.Converter = nullptr;
  if (FResampledBuffer) dyn::av_freep(&FResampledBuffer);
  FResampledSize = 0;
  if (FAudioParam.swr_ctx) dyn::swr_free(&FAudioParam.swr_ctx);
  if (FDesireAudioParam.swr_ctx) dyn::swr_free(&FDesireAudioParam.swr_ctx);
}

void TCustomFFmpeg::RecordFatal(const std::string& AMsg) {
  Log(llQuiet, AMsg);
  FFatalMessage = AMsg;
  FFatalException = true;
}

void TCustomFFmpeg::StartConvert(bool AUseThread, TThreadPriority APriority) {
  {
    // A job runs at most once, and a start racing a cancel leaves one termination.
    std::lock_guard<std::mutex> lock(FRunLock);
    if (FConverting || FTerminated) return;
    // Set before a cancel can see the job converting: its stop, which goes
    // through these flags, is never undone by the start.
    FBroken = false;
    FDropHeld = false;
    FFinished = false;
    FSuspended = 0;
    FStep = 0;
    // Reset before the thread exists, so a Stop right after the start waits.
    FStopEvent.Reset();
    FConverting = true;
  }

  if (Fnb_output_files <= 0) {
    // FConverting stays set until DoTerminate, so a cancel meanwhile adds nothing.
    try {
      Cleanup();
    } catch (const std::exception& e) {
      RecordFatal(e.what());
    }
    RecordFatal("At least one output file must be specified");
    try {
      DoTerminate();
    } catch (const std::exception& e) {
      RecordFatal(e.what());
    } catch (...) {
      RecordFatal("Unknown exception in OnTerminate");
    }
    FStopEvent.Set();  // a stop waiting meanwhile
    return;
  }

  FPauseTime = 0;
  FTotalPauseTime = 0;
  if (AUseThread) {
    TConvertThread::Start(this, APriority);
  } else {
    FThreadID = CurrentThreadId();
    RunConvert();
  }
}

void TCustomFFmpeg::RunConvert() {
  try {
    DoConvert();
  } catch (...) {
    // DoConvert catches everything itself; nothing may leave a thread body.
  }
  FStopEvent.Set();
}

void TCustomFFmpeg::RunTranscode() {
  if (!InitTranscode()) throw FFmpegException(FLastErrMsg);
  transcode();
}

void TCustomFFmpeg::DoConvert() {
  FFinished = false;
  try {
    RunTranscode();
  } catch (const std::exception& e) {
    RecordFatal(e.what());
  } catch (...) {
    RecordFatal("Unknown exception");
  }

  // Each step under its own guard: a failure is recorded and the next still runs.
  auto guarded = [this](auto&& AStep) {
    try {
      AStep();
    } catch (const std::exception& e) {
      RecordFatal(e.what());
    } catch (...) {
      RecordFatal("Unknown exception");
    }
  };
  guarded([this] { WaveEndRun(); });
  guarded([this] { CloseEncoderList(FEncoderList); });
  guarded([this] { CloseDecoderList(FDecoderList); });
  // Every run empties the device registry, also one that failed in its
  // set-up: a name registered for it must not block the next task. Decoders
  // and encoders keep their own references.
  guarded([this] {
    dyn::av_buffer_unref(&Fhw_device_ctx);
    hw_device_free_all();
    Ffilter_hw_device = nullptr;
  });
  guarded([this] { Cleanup(); });
  guarded([this] { DoTerminate(); });
  dyn::av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

void TCustomFFmpeg::DoTerminate() {
  FConverting = false;
  FTerminated = true;
  if (FOnTerminate) FOnTerminate(this);
}

void TCustomFFmpeg::Cancel(bool AWaitForStop, bool ADropHeld) {
  {
    std::unique_lock<std::mutex> lock(FRunLock);
    if (FConverting) {
      lock.unlock();
      Stop(AWaitForStop, ADropHeld);
      return;
    }
    if (FTerminated) return;
    // A job that never ran: its termination goes out on a thread of its own.
    FTerminated = true;
    FTermEvent.Reset();
  }
  TDoTerminateThread::Start(this);
  if (AWaitForStop) WaitServing(FTermEvent);
}

void TCustomFFmpeg::Stop(bool AWaitForStop, bool ADropHeld) {
  // Before the stop itself, so the run never drains after it has seen it.
  if (ADropHeld) FDropHeld = true;
  int one = 1;
  FSuspended.compare_exchange_strong(one, 0);
  one = 1;
  FStep.compare_exchange_strong(one, 0);
  FBroken = true;
  FSuspender.Set();
  if (!AWaitForStop || (FSuspended < 0 && FStep < 0)) return;
  FSuspended = 0;
  FStep = 0;
  // A handler of the run on the run's own thread cannot wait for the run
  // below it; the stop request alone ends it.
  if (FConverting && FThreadID == CurrentThreadId()) return;
  WaitServing(FStopEvent);
}

void TCustomFFmpeg::Pause() {
  if (FSuspended != 0 || FStep != 0) return;
  FSuspended = 1;
  FPauseTime = Now();
  FSuspender.Reset();
  WavePause();
}

void TCustomFFmpeg::Resume() {
  if (FSuspended != 1 && FStep != 1) return;
  FSuspended = 0;
  FStep = 0;
  // Only a closed gate is a pause: a step that has not yet paused the job
  // was counted when it opened the gate.
  if (!FSuspender.IsSet()) FTotalPauseTime += Now() - FPauseTime;
  FSuspender.Set();
  WaveResume();
}

void TCustomFFmpeg::Step() {
  if (FStep < 0) return;
  if ((FSuspended == 1 || FStep == 1) && !FSuspender.IsSet()) FTotalPauseTime += Now() - FPauseTime;
  FSuspended = 0;
  FStep = 1;
  FSuspender.Set();
  WaveResume();
}

void TCustomFFmpeg::PauseAfterStep() {
  if (FStep != 1 || FBroken) return;
  FPauseTime = Now();
  FSuspender.Reset();
  WavePause();
}

void TCustomFFmpeg::SetPostHooks(TPostHooks AValue) {
  if (AValue == FPostHooks) return;
  if ((FPostHooks & PostHook(phPreview)) && !(AValue & PostHook(phPreview))) ResetPreview();
  FPostHooks = AValue;
}

void TCustomFFmpeg::ChangePostHooks(TPostHooks AValue) {
  std::lock_guard<std::recursive_mutex> lock(FHookLock);
  SetPostHooks(AValue);
  FPostHooksChanged = true;
}

// ---------------------------------------------------------------------------
// Run-time controls and clean-up

bool TCustomFFmpeg::SendFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                      int flags) {
  LogFmt(llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d", target.c_str(), cmd.c_str(),
         arg.c_str(), flags);
  bool result = true;
  for (int i = 0; i < Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Ffiltergraphs[i];
    if (!fg || !fg->graph) continue;
    char response[4096] = {};
    const int ret = dyn::avfilter_graph_send_command(fg->graph, target.c_str(), cmd.c_str(),
                                                     arg.empty() ? nullptr : arg.c_str(), response,
                                                     sizeof(response), flags);
    if (ret < 0 || response[0])
      LogFmt(llInfo, "Command reply for stream %d: ret:%d response:%s", i, ret, response);
    if (ret < 0) {
      FLastErrMsg = print_error("avfilter_graph_send_command() failed for stream " + std::to_string(i), ret);
      Log(llError, FLastErrMsg);
      result = false;
    }
  }
  return result;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                       int flags, double pts) {
  LogFmt(llVerbose, "Queueing filter command target:%s cmd:%s arg:%s time:%.2f flags:%d", target.c_str(),
         cmd.c_str(), arg.c_str(), pts, flags);
  bool result = true;
  for (int i = 0; i < Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Ffiltergraphs[i];
    if (!fg || !fg->graph) continue;
    const int ret = dyn::avfilter_graph_queue_command(fg->graph, target.c_str(), cmd.c_str(),
                                                      arg.empty() ? nullptr : arg.c_str(), flags, pts);
    if (ret < 0) {
      FLastErrMsg = print_error("Queing command failed with error for stream #" + std::to_string(i), ret);
      Log(llError, FLastErrMsg);
      result = false;
    }
  }
  return result;
}

void TCustomFFmpeg::SetRateEmulation(int AValue) {
  if (Frate_emu == AValue) return;
  auto first_dts = [this](TInputFile* f, int64_t& d) {
    for (int j = 0; j < f->nb_streams; j++) {
      const int k = f->ist_index + j;
      if (k < 0 || k >= Fnb_input_streams || !Finput_streams[k]) continue;
      if (Finput_streams[k]->dts != AV_NOPTS_VALUE) {
        d = Finput_streams[k]->dts;  // the job keeps dts in microseconds
        return true;
      }
    }
    return false;
  };
  if (AValue) {
    for (int i = 0; i < Fnb_input_files; i++) {
      TInputFile* f = Finput_files[i];
      int64_t d;
      if (!f || !first_dts(f, d)) continue;
      FTotalPauseTime -= f->last_pts == AV_NOPTS_VALUE ? d : d - f->last_pts;
      break;
    }
  } else {
    for (int i = 0; i < Fnb_input_files; i++) {
      TInputFile* f = Finput_files[i];
      int64_t d;
      if (f && first_dts(f, d)) f->last_pts = d;
    }
  }
  Frate_emu = AValue;
  for (int i = 0; i < Fnb_input_files; i++)
    if (Finput_files[i]) Finput_files[i]->rate_emu = AValue;
}

void TCustomFFmpeg::WriteVideoHookBitsPixel(int AValue) {
  FInputVideoHook->SetBitsPixel(AValue);
  FOutputVideoHook.Converter->SetBitsPixel(AValue);
}

int TCustomFFmpeg::opt_VideoHookBitsPixel(void*, const char*, const char* arg) {
  try {
    int bits = 0;
    size_t used = 0;
    const std::string text = arg ? arg : "";
    try {
      bits = std::stoi(text, &used, 10);
    } catch (...) {
      used = 0;
    }
    if (text.empty() || used != text.size())
      throw std::invalid_argument(FormatText("'%s' is not a valid integer value", text.c_str()));
    WriteVideoHookBitsPixel(bits);
    return 0;
  } catch (const std::exception& e) {
    SetLastOptionErrMsg(e.what());
    Log(llError, e.what());
    return AVERROR(EINVAL);
  }
}

AVFormatContext* TCustomFFmpeg::GetOutputFile(int Index) { return Foutput_files[Index]->ctx; }

void TCustomFFmpeg::Cleanup() {
  if (!LibraryLoader || !LibraryLoader->Loaded(EncoderLibraries)) throw std::logic_error("Assertion failure");
  if (FTranscodeInitialized && !FTranscodeCleanuped) FinishTranscode();
  ffmpeg_cleanup();
  std::lock_guard<std::recursive_mutex> lock(FHookLock);
  ResetPreview();
}

// ---------------------------------------------------------------------------
// The encoder's task

TFFmpeg::TFFmpeg() = default;

TFFmpeg::~TFFmpeg() {
  try {
    if (FOnDestroy) FOnDestroy(this);
  } catch (...) {
  }
  FOnDestroy = nullptr;
  FOnInputAudioHook = nullptr;
  FOnOutputAudioHook = nullptr;
  FOnInputVideoHook = nullptr;
  FOnOutputVideoHook = nullptr;
  FOnInputFrameHook = nullptr;
  FOnOutputFrameHook = nullptr;
  FOnPreviewBitmap = nullptr;
  FOnProgress = nullptr;
  FOnTerminate = nullptr;
  // The run (if any) must end before the decoders that read its inputs go.
  Stop(true);
  for (TFFDecoder* d : FDecoders) delete d;
  FDecoders.clear();
  for (TInputOptions* r : FInputOptions) delete r;
  FInputOptions.clear();
  for (TOutputOptions* r : FOutputOptions) delete r;
  FOutputOptions.clear();
}

TFFDecoder* TFFmpeg::Decoders(int I) {
  if (I < 0) return nullptr;
  if (static_cast<size_t>(I) >= FDecoders.size()) FDecoders.resize(I + 1, nullptr);
  if (!FDecoders[I]) FDecoders[I] = new TFFDecoder(nullptr);
  return FDecoders[I];
}

namespace {
template <class R> R GetRecord(const std::vector<R*>& AList, int I) {
  if (I >= 0 && static_cast<size_t>(I) < AList.size() && AList[I]) return *AList[I];
  return R();
}
template <class R> void SetRecord(std::vector<R*>& AList, int I, const R& AValue) {
  if (I < 0) return;
  if (static_cast<size_t>(I) >= AList.size()) AList.resize(I + 1, nullptr);
  if (!AList[I]) AList[I] = new R();
  *AList[I] = AValue;
}
template <class R> void ResetRecord(std::vector<R*>& AList, int I) {
  if (I >= 0 && static_cast<size_t>(I) < AList.size() && AList[I]) AList[I]->Init();
}
}  // namespace

TInputOptions TFFmpeg::GetInputOptions(int I) const { return GetRecord(FInputOptions, I); }
void TFFmpeg::SetInputOptions(int I, const TInputOptions& AValue) { SetRecord(FInputOptions, I, AValue); }
void TFFmpeg::ResetInputOptions(int I) { ResetRecord(FInputOptions, I); }
TOutputOptions TFFmpeg::GetOutputOptions(int I) const { return GetRecord(FOutputOptions, I); }
void TFFmpeg::SetOutputOptions(int I, const TOutputOptions& AValue) { SetRecord(FOutputOptions, I, AValue); }
void TFFmpeg::ResetOutputOptions(int I) { ResetRecord(FOutputOptions, I); }
