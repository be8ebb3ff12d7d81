/*
 * Runs a list of transcoding tasks (TFFmpeg) for an encoder component. AddTask creates a task by
 * opening its first input, AddInput and SetOutput add files to it, and Start launches the tasks:
 * all of them in its own loop without a thread count, or up to that many at once, with more
 * started as tasks end. Each task reports back through callbacks installed here, which pass
 * progress, previews, hooks and terminations to the component's events, on the main thread when
 * FTriggerEventInMainThread is set. Termination bookkeeping under FTerminateLock counts finished
 * tasks and sends a final notification with task index -1. Deliveries on their own threads are
 * counted, so clearing, removing and destroying wait for them, and a termination handler never has
 * a task freed from under its own stack.
 */
#include "FFEncode.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "Bitmap.h"
#include "FFDecode.h"
#include "FFLog.h"
#include "MyUtils.h"

namespace {

const char* const TaskReleasedMsg = "The task #%d had been released.";

// Turns the stream pointer (printed as a decimal number) and the private data into a name with a
// memory: prefix, so the stream overloads reuse the file-name code paths.
std::string StreamName(const void* AStream, const std::string& APrivateData) {
  return FormatText("memory:%lld:%s", static_cast<long long>(reinterpret_cast<intptr_t>(AStream)),
                    APrivateData.c_str());
}

std::string LowerAscii(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The hook switches, as the caller may write them and as the option table knows them.
struct THookSwitch {
  // Written with a blank on each side, so only a whole blank-delimited switch matches and never
  // part of a longer word.
  const char* Lower;
  const char* Canonical;
  // Member pointer to the TOutputOptions flag that this switch turns on.
  bool TOutputOptions::*Field;
};
const THookSwitch HookSwitches[] = {
    {" -audioinputhook ", " -AudioInputHook ", &TOutputOptions::AudioInputHook},
    {" -audiooutputhook ", " -AudioOutputHook ", &TOutputOptions::AudioOutputHook},
    {" -videoinputhook ", " -VideoInputHook ", &TOutputOptions::VideoInputHook},
    {" -videooutputhook ", " -VideoOutputHook ", &TOutputOptions::VideoOutputHook},
    {" -frameinputhook ", " -FrameInputHook ", &TOutputOptions::FrameInputHook},
    {" -frameoutputhook ", " -FrameOutputHook ", &TOutputOptions::FrameOutputHook},
};

// " " + options + " " with every hook switch in its canonical case, trimmed.
std::string RewriteHookSwitches(const std::string& AOptions) {
  // The added blanks let a switch at the very start or end of the options match its
  // blank-delimited pattern.
  std::string s = " " + AOptions + " ";
  for (const THookSwitch& h : HookSwitches) {
    const size_t n = std::char_traits<char>::length(h.Lower);
    for (size_t at = 0; at + n <= s.size();) {
      // The comparison ignores case, so " -AUDIOINPUTHOOK " becomes " -AudioInputHook ". Both
      // spellings have the same length, so the positions after the replacement stay valid.
      if (LowerAscii(s.substr(at, n)) == h.Lower) {
        s.replace(at, n, h.Canonical);
        at += n - 1;  // the trailing blank may start the next switch
      } else {
        ++at;
      }
    }
  }
  const size_t b = s.find_first_not_of(' ');
  // Options made only of blanks give an empty string. Only spaces are trimmed, not other
  // whitespace.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The encoders whose termination handler runs on this thread now.
thread_local std::vector<const TCustomEncoder*> tHandling;

struct THandlerScope {
  // Scopes may nest, so the same encoder can be on the stack more than once; HandlingCount counts
  // each entry.
  explicit THandlerScope(const TCustomEncoder* AEncoder) { tHandling.push_back(AEncoder); }
  ~THandlerScope() { tHandling.pop_back(); }
  THandlerScope(const THandlerScope&) = delete;
  THandlerScope& operator=(const THandlerScope&) = delete;
};

// Non-zero means a termination handler of this encoder is running on this thread, so the run that
// called it may still be on this stack.
int HandlingCount(const TCustomEncoder* AEncoder) {
  return static_cast<int>(std::count(tHandling.begin(), tHandling.end(), AEncoder));
}

// Runs an options context around one opening, releasing it whatever happens.
template <class F> int WithOptionsContext(TFFmpeg* AFFmpeg, F AOpen) {
  TOptionsContext o;
  AFFmpeg->init_options(&o);
  // uninit_options runs on both the normal and the exception path, and the exception is passed on
  // unchanged.
  try {
    const int r = AOpen(&o);
    AFFmpeg->uninit_options(&o);
    return r;
  } catch (...) {
    AFFmpeg->uninit_options(&o);
    throw;
  }
}

} // namespace

// ---------------------------------------------------------------------------
// TFFmpegList

TFFmpegList::~TFFmpegList() { Clear(); }

void TFFmpegList::CheckIndex(int AIndex) const {
  // Null slots left by released tasks are in range; only positions outside [0, size) throw.
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size()))
    throw std::out_of_range(FormatText("List index out of bounds (%d)", AIndex));
}

// Nulls the slot instead of erasing it, so the other tasks keep their indexes.
void TFFmpegList::DoFFmpegDestroy(TObject* Sender) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  for (TFFmpeg*& p : FList)
    if (p == Sender) p = nullptr;
}

int TFFmpegList::Add(TFFmpeg* AFFmpeg) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  // The destroy callback keeps the list from holding a dangling pointer. The returned index is the
  // task's slot; it only changes through Delete or Exchange.
  AFFmpeg->FOnDestroy = [this](TObject* Sender) { DoFFmpegDestroy(Sender); };
  FList.push_back(AFFmpeg);
  return static_cast<int>(FList.size()) - 1;
}

std::vector<TFFmpeg*> TFFmpegList::Detach() {
  std::vector<TFFmpeg*> tasks;
  {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    // Empties the list under the lock. The caller owns the returned tasks, null slots included.
    tasks.swap(FList);
  }
  for (TFFmpeg* t : tasks)
    if (t) t->FOnDestroy = nullptr;
  return tasks;
}

void TFFmpegList::Clear() {
  // Freed outside the lock: a task's destructor waits for its run, which may
  // need the list (a relay looking up its index).
  for (TFFmpeg* t : Detach()) delete t;
}

// Unlike Release, this erases the slot, so every later task moves down one index.
void TFFmpegList::Delete(int AIndex) {
  TFFmpeg* t;
  {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    CheckIndex(AIndex);
    t = FList[AIndex];
    FList.erase(FList.begin() + AIndex);
  }
  if (t) {
    // The callback is cleared first, so the task's destructor does not search the list for it.
    t->FOnDestroy = nullptr;
    delete t;
  }
}

bool TFFmpegList::Release(TFFmpeg* AFFmpeg) {
  {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    auto it = std::find(FList.begin(), FList.end(), AFFmpeg);
    // The null check matters: find would otherwise match an empty slot and report success.
    if (!AFFmpeg || it == FList.end()) return false;
    *it = nullptr;
  }
  AFFmpeg->FOnDestroy = nullptr;
  delete AFFmpeg;
  return true;
}

void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  std::swap(FList[AIndex1], FList[AIndex2]);
}

TFFmpeg* TFFmpegList::GetItem(int AIndex) const {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  // Throws for a position out of range, but returns null for a released slot.
  CheckIndex(AIndex);
  return FList[AIndex];
}

int TFFmpegList::IndexOf(const TFFmpeg* AFFmpeg) const {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  auto it = std::find(FList.begin(), FList.end(), AFFmpeg);
  // The null check keeps a null argument from matching an empty slot; such a lookup gives -1.
  return (AFFmpeg && it != FList.end()) ? static_cast<int>(it - FList.begin()) : -1;
}

int TFFmpegList::Count() const {
  std::lock_guard<std::recursive_mutex> lk(FLock);
  return static_cast<int>(FList.size());
}

void TFFmpegList::ForEach(const std::function<void(TFFmpeg*)>& AProc) const {
  // The lock is recursive, so AProc may call back into the list on this thread. Null slots are
  // skipped.
  std::lock_guard<std::recursive_mutex> lk(FLock);
  for (TFFmpeg* t : FList)
    if (t) AProc(t);
}

void TFFmpegList::PauseAll() { ForEach([](TFFmpeg* t) { t->Pause(); }); }
void TFFmpegList::ResumeAll() { ForEach([](TFFmpeg* t) { t->Resume(); }); }
void TFFmpegList::StepAll() { ForEach([](TFFmpeg* t) { t->Step(); }); }

void TFFmpegList::StopAll(bool AWaitForStop, bool ADropHeld) {
  // Not under the lock: a waiting stop serves the main thread, whose handlers
  // may read the list.
  std::vector<TFFmpeg*> tasks;
  {
    std::lock_guard<std::recursive_mutex> lk(FLock);
    tasks = FList;
  }
  for (TFFmpeg* t : tasks)
    if (t && IndexOf(t) >= 0) t->Cancel(AWaitForStop, ADropHeld);
}

void TFFmpegList::ApplyPreviewAudio(bool Value) { ForEach([=](TFFmpeg* t) { t->FPreviewAudio = Value; }); }

void TFFmpegList::SetPreviewVideo(bool Value) {
  ForEach([=](TFFmpeg* t) {
    TPostHooks h = t->FPostHooks;
    // Sets or clears only the phPreview bit; all other post hooks stay.
    t->ChangePostHooks(Value ? (h | PostHook(phPreview)) : (h & ~PostHook(phPreview)));
  });
}

void TFFmpegList::ApplyPreviewBitmap(bool Value) {
  ForEach([=](TFFmpeg* t) {
    TPostHooks h = t->FPostHooks;
    // Sets or clears only the phBitmap bit; all other post hooks stay.
    t->ChangePostHooks(Value ? (h | PostHook(phBitmap)) : (h & ~PostHook(phBitmap)));
  });
}

void TFFmpegList::ApplyPreviewInterval(int64_t Value) { ForEach([=](TFFmpeg* t) { t->FPreviewInterval = Value; }); }
void TFFmpegList::ApplyProgressInterval(int64_t Value) { ForEach([=](TFFmpeg* t) { t->FReportInterval = Value; }); }
void TFFmpegList::ApplyReadTimeout(int Value) { ForEach([=](TFFmpeg* t) { t->FReadTimeout = Value; }); }
void TFFmpegList::ApplyWriteTimeout(int Value) { ForEach([=](TFFmpeg* t) { t->FWriteTimeout = Value; }); }

bool TFFmpegList::GetFrameRateEmulation() const {
  bool r = false;
  // True if any task has frame-rate emulation on; an empty list gives false.
  ForEach([&](TFFmpeg* t) { r = r || t->Frate_emu != 0; });
  return r;
}

void TFFmpegList::SetFrameRateEmulation(bool Value) { ForEach([=](TFFmpeg* t) { t->SetRateEmulation(Value ? 1 : 0); }); }

// ---------------------------------------------------------------------------
// TCustomEncoder: tasks

TCustomEncoder::TCustomEncoder(TComponent* AOwner) : TFFBaseComponent(AOwner), FDecoder(new TFFDecoder(nullptr)) {}

TCustomEncoder::~TCustomEncoder() {
  // Handlers of events still on their way are skipped from here on.
  FDestroying = true;
  // With nothing pending, no terminating task starts another slot.
  FPendingTasks = 0;
  try {
    if (FWorking) FFFmpegList.StopAll(true);
    // Waits both before and after clearing: a task's destructor waits for its run, and a run
    // ending there can start one more delivery.
    WaitDeliveries();
    FFFmpegList.Clear();
    WaitDeliveries();
    // Frees the tasks that ClearTasks put aside while a handler was running.
    FreeRetiredTasks();
  } catch (const std::exception& e) {
    DefaultLogger()->Log(this, llError, "%s", e.what());
  }
  OnAudioInputHook = nullptr;
  OnAudioOutputHook = nullptr;
  OnBeforeFindStreamInfo = nullptr;
  OnVideoInputHook = nullptr;
  OnVideoOutputHook = nullptr;
  OnPreviewBitmap = nullptr;
  OnProgress = nullptr;
  OnStart = nullptr;
  OnTerminate = nullptr;
  OnFrameInputHook = nullptr;
  OnFrameOutputHook = nullptr;
  delete FDecoder;
}

bool TCustomEncoder::AVLibLoaded() const { return LibraryLoader->Loaded(EncoderLibraries); }

bool TCustomEncoder::LoadAVLib(const TPathFileName& APath) {
  LibraryLoader->SetLibraryPath(APath);
  if (!LibraryLoader->Load(EncoderLibraries)) {
    FLastErrMsg = LibraryLoader->LastErrMsg();
    return false;
  }
  // If libMFX fails to load, only a warning is logged; success depends on the encoder libraries
  // alone.
  if (!LibraryLoader->Load(libMFX)) DefaultLogger()->Log(this, llWarning, "%s", LibraryLoader->LastErrMsg().c_str());
  return true;
}

void TCustomEncoder::UnloadAVLib() { LibraryLoader->Unload(EncoderLibraries); }

void TCustomEncoder::CheckWorking(const char* AOperation) const {
  // Refuses list and option changes while a run is on, naming the operation in the message.
  if (FWorking) throw EEncoderError(FormatText("Cannot %s while working.", AOperation));
}

// Throws std::out_of_range for an index outside the list, and returns null for a released slot.
TFFmpeg* TCustomEncoder::TaskOrNull(int ATaskIndex) const { return FFFmpegList.GetItem(ATaskIndex); }

int TCustomEncoder::GetTaskIndex(const TFFmpeg* AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }

void TCustomEncoder::PrepareTask(TFFmpeg* AFFmpeg) const {
  // Clears the previous error and copies the encoder's settings into the task before each open.
  AFFmpeg->FLastErrMsg.clear();
  AFFmpeg->HaltOnInvalidOption = FHaltOnInvalidOption;
  AFFmpeg->FReadTimeout = ReadTimeout();
  AFFmpeg->FWriteTimeout = WriteTimeout();
}

int TCustomEncoder::OpenInput(TFFmpeg* AFFmpeg, const TPathFileName& AFileName, PInputOptions AOptions) {
  // The new input's index is the task's current input count, so the options are stored for the
  // slot that this open fills.
  const int index = AFFmpeg->InputCount();
  std::string options, presets;
  if (AOptions) {
    // An empty FileName is filled in from AFileName; this writes through the caller's pointer.
    if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
    AFFmpeg->SetInputOptions(index, *AOptions);
    options = AOptions->Options;
    presets = AOptions->Presets;
  } else {
    AFFmpeg->ResetInputOptions(index);
  }
  const int r = WithOptionsContext(AFFmpeg, [&](TOptionsContext* o) {
    return AFFmpeg->open_input_file(o, options, presets, AFileName);
  });
  // On failure the stored options for the slot are dropped again.
  if (r < 0) {
    AFFmpeg->ResetInputOptions(index);
    return r;
  }
  // On success r is the index of the opened file, used to give its decoder the format context.
  AFFmpeg->Decoders(r)->SetFileHandle(AFFmpeg->Finput_files[r]->ctx);
  return r;
}

int TCustomEncoder::AddTask(const TPathFileName& AFileName, PInputOptions AOptions) {
  if (!AVLibLoaded()) throw EEncoderError("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");
  // Retired tasks are freed only when no termination handler of this encoder is running on this
  // thread, since one of them may belong to the run below on the stack.
  if (!HandlingCount(this)) FreeRetiredTasks();
  TFFmpeg* task = nullptr;
  try {
    task = new TFFmpeg();
    // Intervals are kept here in the units of the encoder's properties and handed to the task
    // multiplied by 1000.
    task->FPreviewInterval = int64_t(FPreviewInterval) * 1000;
    task->FReportInterval = int64_t(FProgressInterval) * 1000;
    task->InitOptionDef();
    task->FOnBeforeFindStreamInfo = [this](TObject* Sender, AVFormatContext* ctx) {
      DoBeforeFindStreamInfo(Sender, ctx);
    };
    task->FOnPreviewBitmap = [this](TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS) {
      DoPreviewBitmap(Sender, ABitmap, AFrameNumber, APTS);
    };
    task->FParent = this;
    task->FPreviewAudio = FPreviewAudio.load();
    TPostHooks hooks = 0;
    if (FPreviewVideo) hooks |= PostHook(phPreview);
    if (FPreviewBitmap) hooks |= PostHook(phBitmap);
    task->ChangePostHooks(hooks);
    PrepareTask(task);
    const int r = OpenInput(task, AFileName, AOptions);
    // A failed open deletes the task before it reaches the list, so no index is used up.
    if (r < 0) {
      FLastErrMsg = task->FLastErrMsg;
      delete task;
      return r;
    }
    // The progress and termination callbacks are installed only once the first input is open.
    task->FOnProgress = [this](TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                               float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                               int64_t ATotalDuration) {
      DoProgress(Sender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize, ACurrentDuration,
                 ATotalDuration);
    };
    task->FOnTerminate = [this](TObject* Sender) { DoTerminate(Sender); };
    // The task's list index is the value returned to the caller.
    return FFFmpegList.Add(task);
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    // If construction threw, task is still null and the delete does nothing.
    delete task;
    return -1;
  }
}

int TCustomEncoder::AddTask(const TPathFileName& AFileName, const std::string& AOptions,
                            const std::string& APresets) {
  TInputOptions o;
  o.FileName = AFileName;
  o.Options = AOptions;
  o.Presets = APresets;
  return AddTask(AFileName, &o);
}

int TCustomEncoder::AddTask(const void* AStream, const std::string& APrivateData, PInputOptions AOptions) {
  return AddTask(StreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::AddTask(const void* AStream, const std::string& APrivateData, const std::string& AOptions,
                            const std::string& APresets) {
  return AddTask(StreamName(AStream, APrivateData), AOptions, APresets);
}

int TCustomEncoder::AddInput(int ATaskIndex, const TPathFileName& AFileName, PInputOptions AOptions) {
  CheckWorking("AddInput");
  TFFmpeg* task = TaskOrNull(ATaskIndex);
  if (!task) {
    // A released slot gives -1 with a message; an index out of range throws from TaskOrNull
    // instead.
    FLastErrMsg = FormatText(TaskReleasedMsg, ATaskIndex);
    return -1;
  }
  try {
    PrepareTask(task);
    const int r = OpenInput(task, AFileName, AOptions);
    if (r < 0) FLastErrMsg = task->FLastErrMsg;
    return r;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return -1;
  }
}

int TCustomEncoder::AddInput(int ATaskIndex, const TPathFileName& AFileName, const std::string& AOptions,
                             const std::string& APresets) {
  TInputOptions o;
  o.FileName = AFileName;
  o.Options = AOptions;
  o.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &o);
}

int TCustomEncoder::AddInput(int ATaskIndex, const void* AStream, const std::string& APrivateData,
                             PInputOptions AOptions) {
  return AddInput(ATaskIndex, StreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::AddInput(int ATaskIndex, const void* AStream, const std::string& APrivateData,
                             const std::string& AOptions, const std::string& APresets) {
  return AddInput(ATaskIndex, StreamName(AStream, APrivateData), AOptions, APresets);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TPathFileName& AFileName, POutputOptions AOptions) {
  CheckWorking("SetOutput");
  TFFmpeg* task = TaskOrNull(ATaskIndex);
  if (!task) {
    FLastErrMsg = FormatText(TaskReleasedMsg, ATaskIndex);
    return -1;
  }
  // The new output's index is the task's current output count.
  const int index = task->Fnb_output_files;
  try {
    PrepareTask(task);
    std::string options, presets;
    if (AOptions) {
      // An empty FileName is filled in from AFileName through the caller's pointer.
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      task->SetOutputOptions(index, *AOptions);
      // Each hook callback is installed only when its flag is on; a flag left off leaves whatever
      // callback the task already had.
      if (AOptions->AudioInputHook)
        task->FOnInputAudioHook = [this](TObject* S, int64_t pts, AVFrame* f, int size, int rate, int ch,
                                         AVSampleFormat fmt) { DoAudioInputHook(S, pts, f, size, rate, ch, fmt); };
      if (AOptions->AudioOutputHook)
        task->FOnOutputAudioHook = [this](TObject* S, int64_t pts, AVFrame* f, int size, int rate, int ch,
                                          AVSampleFormat fmt) { DoAudioOutputHook(S, pts, f, size, rate, ch, fmt); };
      if (AOptions->VideoInputHook)
        task->FOnInputVideoHook = [this](TObject* S, TBitmap* b, int n, int64_t pts, bool& upd, bool& stop) {
          DoVideoInputHook(S, b, n, pts, upd, stop);
        };
      if (AOptions->VideoOutputHook)
        task->FOnOutputVideoHook = [this](TObject* S, TBitmap* b, int n, int64_t pts, bool& upd, bool& stop) {
          DoVideoOutputHook(S, b, n, pts, upd, stop);
        };
      if (AOptions->FrameInputHook)
        task->FOnInputFrameHook = [this](TObject* S, int n, TAVPicture* pic, AVPixelFormat fmt, int w, int h,
                                         int64_t pts) { DoFrameInputHook(S, n, pic, fmt, w, h, pts); };
      if (AOptions->FrameOutputHook)
        task->FOnOutputFrameHook = [this](TObject* S, int n, TAVPicture* pic, AVPixelFormat fmt, int w, int h,
                                          int64_t pts) { DoFrameOutputHook(S, n, pic, fmt, w, h, pts); };
      task->WriteVideoHookBitsPixel(AOptions->VideoHookBitsPixel);
      options = AOptions->Options;
      presets = AOptions->Presets;
    } else {
      task->ResetOutputOptions(index);
    }
    // Hook switches are brought to the case the option table knows, whatever case the caller used.
    options = RewriteHookSwitches(options);
    const int r = WithOptionsContext(task, [&](TOptionsContext* o) {
      return task->open_output_file(o, options, presets, AFileName);
    });
    if (r < 0) {
      FLastErrMsg = task->FLastErrMsg;
      task->ResetOutputOptions(index);
    }
    return r;
  } catch (const std::exception& e) {
    // A fatal error has already put its own text there: not twice.
    const std::string text = e.what();
    // If the task has no text yet, or the same text, only the exception text is kept; otherwise
    // the two texts are joined with a CRLF.
    FLastErrMsg = (task->FLastErrMsg.empty() || task->FLastErrMsg == text) ? text : task->FLastErrMsg + "\r\n" + text;
    task->ResetOutputOptions(index);
    return -1;
  }
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TPathFileName& AFileName, const std::string& AOptions,
                              const std::string& APresets) {
  TOutputOptions o;
  o.FileName = AFileName;
  const std::string lower = " " + LowerAscii(AOptions) + " ";
  // Each flag is set by a case-insensitive search of the blank-padded options, so "
  // -videoinputhook " anywhere as a whole word turns VideoInputHook on.
  for (const THookSwitch& h : HookSwitches) o.*h.Field = lower.find(h.Lower) != std::string::npos;
  o.Options = AOptions;
  o.Presets = APresets;
  return SetOutput(ATaskIndex, AFileName, &o);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const void* AStream, const std::string& APrivateData,
                              POutputOptions AOptions) {
  return SetOutput(ATaskIndex, StreamName(AStream, APrivateData), AOptions);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const void* AStream, const std::string& APrivateData,
                              const std::string& AOptions, const std::string& APresets) {
  return SetOutput(ATaskIndex, StreamName(AStream, APrivateData), AOptions, APresets);
}

bool TCustomEncoder::InitTask(int ATaskIndex) {
  TFFmpeg* task = TaskOrNull(ATaskIndex);
  // False for a released slot; an index out of range throws.
  return task && task->InitTranscode();
}

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                       const std::string& arg, int flags) {
  // The task is initialized before a filter command is passed to it; if that fails, nothing is
  // sent.
  if (!InitTask(ATaskIndex)) return false;
  return TaskOrNull(ATaskIndex)->SendFilterCommand(target, cmd, arg, flags);
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& target, const std::string& cmd,
                                        const std::string& arg, int flags, double pts) {
  if (!InitTask(ATaskIndex)) return false;
  return TaskOrNull(ATaskIndex)->QueueFilterCommand(target, cmd, arg, flags, pts);
}

void TCustomEncoder::ClearTasks() {
  // While the working flag is set, clearing is allowed only after the final termination has set
  // FTerminated.
  if (FWorking && !FTerminated) throw EEncoderError("Cannot ClearTasks while working.");
  // A final notification may still be on its way: it must not meet a new list.
  WaitDeliveries();
  std::vector<TFFmpeg*> tasks = FFFmpegList.Detach();
  if (HandlingCount(this)) {
    // Called from a termination handler: the ended run is still below on
    // this stack, so its task is freed later.
    FRetiredTasks.insert(FRetiredTasks.end(), tasks.begin(), tasks.end());
  } else {
    FreeRetiredTasks();
    for (TFFmpeg* t : tasks) delete t;
  }
  // Resets the whole run state, so a new Start counts from zero.
  FLastErrMsg.clear();
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckWorking("RemoveTask");
  // Termination deliveries under way are waited for first, so none of them still works on the list
  // while a slot is erased.
  WaitDeliveries();
  FFFmpegList.Delete(ATaskIndex);
}

TFFDecoder* TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  return t ? t->Decoders(AFileIndex) : nullptr;
}

int TCustomEncoder::InputCount(int ATaskIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  return t ? t->InputCount() : -1;
}

AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  // A file index out of range gives null rather than throwing.
  if (!t || AFileIndex < 0 || AFileIndex >= t->Fnb_input_files) return nullptr;
  return t->Finput_files[AFileIndex]->ctx;
}

AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  if (!t || AFileIndex < 0 || AFileIndex >= t->Fnb_output_files) return nullptr;
  return t->Foutput_files[AFileIndex]->ctx;
}

TInputOptions TCustomEncoder::InputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  return t ? t->GetInputOptions(AFileIndex) : TInputOptions();
}

TOutputOptions TCustomEncoder::OutputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* t = TaskOrNull(ATaskIndex);
  return t ? t->GetOutputOptions(AFileIndex) : TOutputOptions();
}

// ---------------------------------------------------------------------------
// Run control

void TCustomEncoder::Start(int AThreadCount) {
  CheckWorking("StartTask");
  FCompleteTasks = 0;
  FCurrentTask = 0;
  // Every slot counts as pending, null slots included.
  FPendingTasks = FFFmpegList.Count();
  FTerminated = false;
  // A positive thread count means parallel runs, with at most that many started by this loop.
  FThreadMode = AThreadCount > 0;
  FWorking = true;
  FPaused = false;
  FStepped = false;
  if (FFFmpegList.Count() == 0) {
    // Nothing to run: the run ends at once, so ClearTasks is allowed again.
    DoAllTerminated();
    return;
  }
  int started = 0;
  // Without thread mode the loop starts every slot; in thread mode DoTerminate starts the rest as
  // tasks end. StartNextTask lowers FPendingTasks, which ends the loop, and so does Stop.
  while (FPendingTasks > 0) {
    if (FThreadMode && started >= AThreadCount) break;
    StartNextTask();
    ++started;
  }
}

void TCustomEncoder::StartNextTask() {
  int index;
  TFFmpeg* task = nullptr;
  {
    // The launching loop and terminations on conversion threads pick slots
    // here; each slot is taken once, before its task can terminate.
    std::lock_guard<std::recursive_mutex> lk(FTerminateLock);
    for (;;) {
      // Another thread, or Stop, may already have used up the pending slots.
      if (FPendingTasks < 1) return;
      --FPendingTasks;
      index = FCurrentTask++;
      task = index < FFFmpegList.Count() ? FFFmpegList.GetItem(index) : nullptr;
      if (task) break;
      // An empty slot counts as done, so the run still reaches its end.
      if (++FCompleteTasks >= FFFmpegList.Count() && FPendingTasks <= 0) {
        DoAllTerminated();
        return;
      }
    }
  }
  // OnStart gets the slot index before the task starts converting; both calls run outside
  // FTerminateLock.
  if (OnStart) OnStart(this, index);
  task->StartConvert(FThreadMode, FThreadPriority);
}

void TCustomEncoder::Pause() {
  // Pause does nothing while already paused or stepping.
  if (FWorking && !FPaused && !FStepped) {
    FFFmpegList.PauseAll();
    FPaused = true;
  }
}

void TCustomEncoder::Resume() {
  // Resume ends both the paused and the stepping state.
  if (FWorking && (FPaused || FStepped)) {
    FFFmpegList.ResumeAll();
    FPaused = false;
    FStepped = false;
  }
}

void TCustomEncoder::Step() {
  if (FWorking) {
    FFFmpegList.StepAll();
    FPaused = false;
    FStepped = true;
  }
}

void TCustomEncoder::Stop(bool AWaitForStop, bool ADropHeld) {
  // Pending is zeroed first, so no terminating task starts another slot while the tasks are
  // cancelled.
  FPendingTasks = 0;
  if (FWorking) FFFmpegList.StopAll(AWaitForStop, ADropHeld);
}

// ---------------------------------------------------------------------------
// Properties

void TCustomEncoder::SetPreviewAudio(bool Value) {
  FPreviewAudio = Value;
  FFFmpegList.ApplyPreviewAudio(Value);
}

void TCustomEncoder::SetPreviewVideo(bool Value) {
  FPreviewVideo = Value;
  FFFmpegList.SetPreviewVideo(Value);
}

void TCustomEncoder::SetPreviewBitmap(bool Value) {
  FPreviewBitmap = Value;
  FFFmpegList.ApplyPreviewBitmap(Value);
}

void TCustomEncoder::SetPreviewInterval(int Value) {
  // Clamped to at least 10 and passed on multiplied by 1000: a value of 5 becomes 10, and the
  // tasks get 10000.
  FPreviewInterval = std::max(Value, 10);
  FFFmpegList.ApplyPreviewInterval(int64_t(FPreviewInterval) * 1000);
}

void TCustomEncoder::SetProgressInterval(int Value) {
  FProgressInterval = std::max(Value, 10);
  FFFmpegList.ApplyProgressInterval(int64_t(FProgressInterval) * 1000);
}

void TCustomEncoder::WriteReadTimeout(int Value) {
  // The base stores the value for future tasks; the tasks already in the list get it directly.
  TFFBaseComponent::WriteReadTimeout(Value);
  FFFmpegList.ApplyReadTimeout(Value);
}

void TCustomEncoder::WriteWriteTimeout(int Value) {
  TFFBaseComponent::WriteWriteTimeout(Value);
  FFFmpegList.ApplyWriteTimeout(Value);
}

// ---------------------------------------------------------------------------
// Event relays

void TCustomEncoder::Deliver(const std::function<void()>& ACall) {
  auto guarded = [&] {
    // FDestroying is checked when the call actually runs, which may be on the main thread, so a
    // handler reached after destruction began is skipped.
    if (!FDestroying) ACall();
  };
  if (FTriggerEventInMainThread)
    CallInMainThread(guarded);
  else
    guarded();
}

void TCustomEncoder::RunVideoHook(const TEncVideoHookEvent& AEvent, TObject* Sender, TBitmap* ABitmap,
                                  int AFrameNumber, int64_t APTS, bool& AUpdate, bool& AStopHook) {
  if (!AEvent || FDestroying) return;
  // Each kind of hook has its own lock, because tasks on different threads share FVideoHookInfo.
  std::lock_guard<std::recursive_mutex> lk(FVideoHookLock);
  FVideoHookInfo = {GetTaskIndex(static_cast<TFFmpeg*>(Sender)), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  struct TCanvasLock {
    platform::TCanvas& C;
    // The canvas stays locked while the handler draws, and is unlocked even if the handler throws.
    explicit TCanvasLock(platform::TCanvas& c) : C(c) { C.Lock(); }
    ~TCanvasLock() { C.Unlock(); }
  } canvas(ABitmap->Canvas());
  AEvent(this, &FVideoHookInfo);
  // The handler's answers in the shared info are copied back to the task's flags.
  AUpdate = FVideoHookInfo.Update;
  AStopHook = FVideoHookInfo.StopHook;
}

void TCustomEncoder::RunFrameHook(const TEncFrameHookEvent& AEvent, TObject* Sender, int AFrameNumber,
                                  TAVPicture* APicture, AVPixelFormat APixFmt, int AWidth, int AHeight, int64_t APTS) {
  if (!AEvent || FDestroying) return;
  // Tasks are serialized here because they share FFrameHookInfo.
  std::lock_guard<std::recursive_mutex> lk(FFrameHookLock);
  FFrameHookInfo = {GetTaskIndex(static_cast<TFFmpeg*>(Sender)), AFrameNumber, APicture, APixFmt, AWidth, AHeight,
                    APTS};
  AEvent(this, &FFrameHookInfo);
}

void TCustomEncoder::RunAudioHook(const TEncAudioHookEvent& AEvent, TObject* Sender, int64_t APTS, AVFrame* AFrame,
                                  int ASize, int ASampleRate, int AChannels, AVSampleFormat ASampleFormat) {
  if (!AEvent || FDestroying) return;
  std::lock_guard<std::recursive_mutex> lk(FAudioHookLock);
  AEvent(this, GetTaskIndex(static_cast<TFFmpeg*>(Sender)), APTS, AFrame, ASize, ASampleRate, AChannels,
         ASampleFormat);
}

void TCustomEncoder::DoVideoInputHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                      bool& AUpdate, bool& AStopHook) {
  RunVideoHook(OnVideoInputHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoVideoOutputHook(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                       bool& AUpdate, bool& AStopHook) {
  RunVideoHook(OnVideoOutputHook, Sender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoFrameInputHook(TObject* Sender, int AFrameNumber, TAVPicture* APicture, AVPixelFormat APixFmt,
                                      int AWidth, int AHeight, int64_t APTS) {
  RunFrameHook(OnFrameInputHook, Sender, AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoFrameOutputHook(TObject* Sender, int AFrameNumber, TAVPicture* APicture, AVPixelFormat APixFmt,
                                       int AWidth, int AHeight, int64_t APTS) {
  RunFrameHook(OnFrameOutputHook, Sender, AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoAudioInputHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                      int AChannels, AVSampleFormat ASampleFormat) {
  RunAudioHook(OnAudioInputHook, Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoAudioOutputHook(TObject* Sender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate,
                                       int AChannels, AVSampleFormat ASampleFormat) {
  RunAudioHook(OnAudioOutputHook, Sender, APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoPreviewBitmap(TObject* Sender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS) {
  if (!OnPreviewBitmap || FDestroying) return;
  // The lock is held through the delivery, so no other task overwrites FPreviewInfo before the
  // handler has read it.
  std::lock_guard<std::recursive_mutex> lk(FPreviewLock);
  FPreviewInfo = {GetTaskIndex(static_cast<TFFmpeg*>(Sender)), ABitmap, AFrameNumber, APTS};
  Deliver([&] { OnPreviewBitmap(this, FPreviewInfo); });
}

void TCustomEncoder::DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                int64_t ATotalDuration) {
  if (!OnProgress || FDestroying) return;
  std::lock_guard<std::recursive_mutex> lk(FProgressLock);
  // A negative current size is reported as 0.
  FProgressInfo = {GetTaskIndex(static_cast<TFFmpeg*>(Sender)), AFileIndex, AFrameNumber, AFPS, AQuality,
                   ABitRate, std::max<int64_t>(ACurrentSize, 0), ACurrentDuration, ATotalDuration};
  Deliver([&] { OnProgress(this, &FProgressInfo); });
}

void TCustomEncoder::DoBeforeFindStreamInfo(TObject* Sender, AVFormatContext* AFormatContext) {
  if (!OnBeforeFindStreamInfo || FDestroying) return;
  std::lock_guard<std::recursive_mutex> lk(FFindStreamLock);
  Deliver([&] { OnBeforeFindStreamInfo(Sender, AFormatContext); });
}

// ---------------------------------------------------------------------------
// Terminations

void TCustomEncoder::DoTerminate(TObject* Sender) {
  TFFmpeg* task = static_cast<TFFmpeg*>(Sender);
  // A null sender ends the whole run directly.
  if (!task) {
    DoAllTerminated();
    return;
  }
  bool startNext = false;
  {
    std::lock_guard<std::recursive_mutex> lk(FTerminateLock);
    std::exception_ptr error;
    if (OnTerminate && !FDestroying) {
      // A snapshot of the task's result; a delivery thread gets its own copy.
      TTerminateInfo info{GetTaskIndex(task), task->FFinished, task->FFatalException, task->FFatalMessage,
                          task->FLastErrMsg};
      FTerminateInfo = info;
      try {
        // In thread mode, or once the run has ended, the handler runs on a delivery thread.
        // Otherwise it runs here under THandlerScope, so ClearTasks or AddTask called from it puts
        // tasks aside instead of freeing them.
        if (FThreadMode || !FWorking)
          RunDelivery(info, task, false);
        else {
          THandlerScope scope(this);
          OnTerminate(this, FTerminateInfo);
        }
      } catch (...) {
        // Still counted below, so the run reaches its end; the job logs it.
        error = std::current_exception();
      }
    }
    // Counted whether or not a handler ran.
    ++FCompleteTasks;
    // With nothing pending, the last termination to arrive sends the final one; with slots still
    // pending in thread mode, this thread starts one more.
    if (FPendingTasks <= 0) {
      if (FCompleteTasks >= FFFmpegList.Count()) DoAllTerminated();
    } else if (FThreadMode) {
      startNext = true;
    }
    // A handler's exception is thrown again here, so this call starts no further task.
    if (error) std::rethrow_exception(error);
  }
  // Called after FTerminateLock is released; StartNextTask takes the lock itself to pick a slot.
  if (startNext) StartNextTask();
}

void TCustomEncoder::DoAllTerminated() {
  std::lock_guard<std::recursive_mutex> lk(FTerminateLock);
  // Set even without a handler, which lets ClearTasks run while the working flag is still true.
  FTerminated = true;
  if (!OnTerminate || FDestroying) return;
  // Task index -1 marks the final notification.
  FTerminateInfo = {-1, true, false, "", ""};
  if (FThreadMode || !FWorking) {
    RunDelivery(FTerminateInfo, nullptr, true);
  } else {
    THandlerScope scope(this);
    OnTerminate(this, FTerminateInfo);
  }
}

// A termination delivered from a thread of its own. The final one waits until
// every task's delivery has finished, so it always comes last. The thread
// holds the encoder, whose destructor waits for all deliveries.
void TCustomEncoder::RunDelivery(const TTerminateInfo& AInfo, TFFmpeg* ATask, bool AFinal) {
  {
    std::lock_guard<std::mutex> lk(FDeliveryLock);
    // Only per-task deliveries are pending; the final one counts only as running, so its own wait
    // for pending == 0 can end.
    if (!AFinal) ++FPendingDeliveries;
    ++FRunningDeliveries;
  }
  // The thread gets copies of the info and the task pointer; the counters above keep the encoder's
  // destructor waiting until it ends.
  std::thread([this, AInfo, ATask, AFinal] {
    try {
      if (AFinal) {
        std::unique_lock<std::mutex> lk(FDeliveryLock);
        // The final delivery waits here until every per-task delivery has finished.
        FDeliveryDone.wait(lk, [&] { return FPendingDeliveries == 0; });
      }
      try {
        Deliver([&] {
          THandlerScope scope(this);
          if (OnTerminate) OnTerminate(this, AInfo);
        });
      } catch (const std::exception& e) {
        DefaultLogger()->Log(this, llError, "%s", e.what());
      }
      // With FAutoReleaseTask set, the task is freed once its handler returns, leaving a null slot
      // in the list.
      if (!AFinal && FAutoReleaseTask && !FDestroying) FFFmpegList.Release(ATask);
    } catch (...) {
    }
    // The counters drop on every path, and notify_all wakes both the final delivery and
    // WaitDeliveries.
    std::lock_guard<std::mutex> lk(FDeliveryLock);
    if (!AFinal) --FPendingDeliveries;
    --FRunningDeliveries;
    FDeliveryDone.notify_all();
  }).detach();
}

void TCustomEncoder::FreeRetiredTasks() {
  std::vector<TFFmpeg*> tasks;
  // Swapped out first, so FRetiredTasks is already empty while the destructors run.
  tasks.swap(FRetiredTasks);
  for (TFFmpeg* t : tasks) delete t;
}

// Waits for the deliveries under way; on the main thread it serves their
// calls into it meanwhile.
void TCustomEncoder::WaitDeliveries() {
  // Deliveries whose handler is this caller cannot end before it returns.
  const int own = HandlingCount(this);
  // If this thread is inside one handler, own is 1 and the wait ends once at most one delivery is
  // still running.
  const auto ended = [&] { return FRunningDeliveries <= own; };
  WaitServingMainThread([&](int AMs) {
    std::unique_lock<std::mutex> lk(FDeliveryLock);
    // A negative AMs waits without limit. Otherwise it waits up to AMs and reports whether the
    // deliveries have ended, so the main thread can serve calls in between.
    if (AMs < 0) FDeliveryDone.wait(lk, ended);
    return AMs < 0 || FDeliveryDone.wait_for(lk, std::chrono::milliseconds(AMs), ended);
  });
}
