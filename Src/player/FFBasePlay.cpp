// The player core: construction, properties, owner events and their
// delivery thread, position reporting, the end action, the player registry
// and the one SDL event pump of the process.
#include "FFBasePlay.h"

#include <algorithm>
#include <cmath>
#include <list>

#include "SDL2Stubs.h"

// ---------------------------------------------------------------------------
// Worker threads

TPlayerThread::~TPlayerThread() {
  Terminate();
  if (FThread.joinable()) WaitFor();
}

void TPlayerThread::Start(std::function<void()> ABody) {
  FDone = false;
  FThread = std::thread([this, body = std::move(ABody)] {
    try {
      body();
    } catch (const std::exception& e) {
      DefaultLogger()->Log(nullptr, llFatal, "Thread exception: %s", e.what());
    } catch (...) {
      DefaultLogger()->Log(nullptr, llFatal, "Thread exception");
    }
    SDLThreadEnds();
    FDone = true;
  });
}

void TPlayerThread::WaitFor() {
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    FThread.detach();
    return;
  }
  // The thread may be waiting for the main thread: keep serving it.
  while (!FDone) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  FThread.join();
}

// ---------------------------------------------------------------------------
// Event queue of a player. A quit is never dropped and repeated requests of
// one kind coalesce, so a flood of refreshes cannot push a quit out.

TEventQueue::TEventQueue() = default;

void TEventQueue::Push(const TPlayerEvent& AEvent) {
  std::lock_guard<std::mutex> lk(FLock);
  if (AEvent.type != PLAYER_QUIT_EVENT && AEvent.type != SDL_QUIT_EVENT) {
    for (int i = FHeader; i != FTailer; i = NextIndex(i)) {
      TPlayerEvent& e = FList[i];
      if (e.type == AEvent.type && e.window_event == AEvent.window_event && e.window_id == AEvent.window_id) {
        e = AEvent;
        FEvent.SetEvent();
        return;
      }
    }
  }
  if (NextIndex(FTailer) == FHeader) {
    // Full: drop the newest event that is not a quit to make room.
    int victim = -1;
    for (int i = FHeader; i != FTailer; i = NextIndex(i))
      if (FList[i].type != PLAYER_QUIT_EVENT && FList[i].type != SDL_QUIT_EVENT) victim = i;
    if (victim < 0) return;  // only quits pending: one more changes nothing
    Delete(victim);
  }
  FList[FTailer] = AEvent;
  FTailer = NextIndex(FTailer);
  FEvent.SetEvent();
}

bool TEventQueue::Popup(TPlayerEvent& AEvent) {
  std::lock_guard<std::mutex> lk(FLock);
  if (FHeader == FTailer) return false;
  AEvent = FList[FHeader];
  FList[FHeader] = TPlayerEvent();
  FHeader = NextIndex(FHeader);
  if (FHeader == FTailer) FEvent.ResetEvent();
  return true;
}

bool TEventQueue::Get(TPlayerEvent& AEvent, uint32_t AType) {
  std::lock_guard<std::mutex> lk(FLock);
  for (int i = FHeader; i != FTailer; i = NextIndex(i)) {
    if (FList[i].type == AType) {
      AEvent = FList[i];
      Delete(i);
      return true;
    }
  }
  return false;
}

bool TEventQueue::Has(uint32_t AType) {
  std::lock_guard<std::mutex> lk(FLock);
  for (int i = FHeader; i != FTailer; i = NextIndex(i))
    if (FList[i].type == AType) return true;
  return false;
}

void TEventQueue::Delete(int AIndex) {
  FList[AIndex] = TPlayerEvent();
  if (AIndex == FHeader) {
    FHeader = NextIndex(FHeader);
    return;
  }
  if (NextIndex(AIndex) == FTailer) {
    FTailer = AIndex;
    return;
  }
  FTailer = FTailer == 0 ? 127 : FTailer - 1;
  for (int i = AIndex; i != FTailer; i = NextIndex(i)) FList[i] = FList[NextIndex(i)];
  FList[FTailer] = TPlayerEvent();
}

void TEventQueue::Reset() {
  std::lock_guard<std::mutex> lk(FLock);
  FHeader = FTailer = 0;
  for (TPlayerEvent& e : FList) e = TPlayerEvent();
  FEvent.SetEvent();
}

int TEventQueue::Count() {
  std::lock_guard<std::mutex> lk(FLock);
  return (FTailer - FHeader + 128) % 128;
}

// ---------------------------------------------------------------------------
// Registry and SDL event pump

namespace {
std::recursive_mutex PlayerListLock;
std::list<TFFBasePlayer*> PlayerList;

std::mutex gPumpLock;  // start and end of the pump thread
std::thread gPumpThread;
std::atomic<bool> gPumpRunning{false};
std::atomic<bool> gPumpTerminated{false};
// Wakes the pump from its pause between polls when it is told to end.
std::mutex gPumpWaitLock;
std::condition_variable gPumpWake;

void SDLEventThreadExecute() {
  SDL_Event ev;
  while (!AppTerminating && !gPumpTerminated) {
    int n;
    {
      // Pumping walks SDL's window list, which the players' threads change.
      // Tried, not awaited: a renderer being made holds the lock for seconds,
      // and the pump's stop waits for no renderer.
      std::unique_lock<std::recursive_mutex> vl(SDLLoader()->VideoLock(), std::try_to_lock);
      if (!vl.owns_lock()) {
        std::unique_lock<std::mutex> lk(gPumpWaitLock);
        gPumpWake.wait_for(lk, std::chrono::milliseconds(5), [] { return AppTerminating || gPumpTerminated; });
        continue;
      }
      dyn::SDL_PumpEvents();
      if (AppTerminating || gPumpTerminated) break;
      n = dyn::SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    if (AppTerminating || gPumpTerminated) break;
    if (n < 0) {
      TPlayerEvent q;
      q.type = SDL_QUIT_EVENT;
      DispatchSDLEvent(q);
      DefaultLogger()->Log(nullptr, llInfo, "SDL_PeepEvents(): %s", dyn::SDL_GetError());
      break;
    }
    if (n == 1) {
      if (ev.type == SDL_QUIT) {
        TPlayerEvent q;
        q.type = SDL_QUIT_EVENT;
        DispatchSDLEvent(q);
        break;
      }
      if (ev.type == SDL_WINDOWEVENT &&
          (ev.window.event == SDL_WINDOWEVENT_RESIZED || ev.window.event == SDL_WINDOWEVENT_EXPOSED)) {
        TPlayerEvent w;
        w.type = SDL_WINDOW_EVENT;
        w.window_id = ev.window.windowID;
        w.window_event = ev.window.event;
        w.data1 = ev.window.data1;
        w.data2 = ev.window.data2;
        DispatchSDLEvent(w);
      }
    } else {
      std::unique_lock<std::mutex> lk(gPumpWaitLock);
      gPumpWake.wait_for(lk, std::chrono::milliseconds(10), [] { return AppTerminating || gPumpTerminated; });
    }
  }
  gPumpRunning = false;
}
}  // namespace

void RegisterPlayer(TFFBasePlayer* APlayer) {
  std::lock_guard<std::recursive_mutex> lk(PlayerListLock);
  PlayerList.push_back(APlayer);
}

void UnregisterPlayer(TFFBasePlayer* APlayer) {
  bool last;
  {
    std::lock_guard<std::recursive_mutex> lk(PlayerListLock);
    PlayerList.remove(APlayer);
    last = PlayerList.empty();
  }
  // The pump must not run on when the last player lets SDL go.
  if (last) StopSDLEventThread();
}

void DispatchSDLEvent(const TPlayerEvent& AEvent) {
  std::lock_guard<std::recursive_mutex> lk(PlayerListLock);
  for (TFFBasePlayer* p : PlayerList) {
    if (AEvent.type == SDL_WINDOW_EVENT) {
      // The id is cached by the player (cleared before its window goes), so a
      // window being destroyed is never asked for its id here.
      const uint32_t id = p->WindowID();
      if (id && id == AEvent.window_id) p->PushEvent(AEvent);
      continue;
    }
    if (AEvent.type == SDL_QUIT_EVENT) {
      TVideoStateRef is = p->VideoStateRef();
      p->PushQuitEvent(is.get());
    }
  }
}

void StartSDLEventThread() {
  // The pump may outlive the players that started SDL (a player joins the
  // list when made, but uses SDL only once it opens): SDL's quit ends it.
  SDLLoader()->SetBeforeQuit(&StopSDLEventThread);
  std::lock_guard<std::mutex> lk(gPumpLock);
  if (gPumpRunning) return;
  if (gPumpThread.joinable()) gPumpThread.join();
  gPumpTerminated = false;
  gPumpRunning = true;
  gPumpThread = std::thread([] {
    try {
      SDLEventThreadExecute();
    } catch (...) {
      gPumpRunning = false;
    }
    SDLThreadEnds();
  });
}

void StopSDLEventThread() {
  std::lock_guard<std::mutex> lk(gPumpLock);
  {
    std::lock_guard<std::mutex> wl(gPumpWaitLock);
    gPumpTerminated = true;
  }
  gPumpWake.notify_all();
  if (gPumpThread.joinable()) gPumpThread.join();
  gPumpRunning = false;
}

bool SDLEventThreadRunning() { return gPumpRunning; }

// ---------------------------------------------------------------------------
// TVideoState

TVideoState::TVideoState() { sample_array.assign(SAMPLE_ARRAY_SIZE, 0); }

TVideoState::~TVideoState() {
  // Never ends the process over a thread nobody joined (a close always joins).
  if (read_tid.joinable()) read_tid.detach();
  for (TAudioParams* p : {&audio_src, &audio_filter_src, &audio_tgt})
    if (dyn::av_channel_layout_uninit) dyn::av_channel_layout_uninit(&p->ch_layout);
}

// ---------------------------------------------------------------------------
// TFFBasePlayer: construction and state

TFFBasePlayer::TFFBasePlayer(TComponent* AOwner) : TFFBaseComponent(AOwner) {
  FOptions = std::make_unique<TFFOptions>();
  FDecoder = std::make_unique<TFFDecoder>(nullptr);
  FPlayEvent.Lock = std::make_unique<std::mutex>();
  FPlayEvent.Event = std::make_unique<TEvent>(false);
  FFrameTgtFmts[0] = AV_PIX_FMT_YUV420P;
  for (int i = 1; i < 20; i++) FFrameTgtFmts[i] = AV_PIX_FMT_NONE;
  FRGBConverter = std::make_unique<TFormatConverter>();
  FHookConverter = std::make_unique<TFormatConverter>();
  ResetState();
  RegisterPlayer(this);
}

TFFBasePlayer::~TFFBasePlayer() {
  ResetPlayEvents();
  EndEventThread();
  std::vector<std::unique_ptr<TPlayerThread>> fails;
  {
    std::lock_guard<std::mutex> lk(FFailLock);
    fails.swap(FFailThreads);
  }
  fails.clear();
  delete FOpener;
  FOpener = nullptr;
  delete FPlayThread;
  FPlayThread = nullptr;
}

void TFFBasePlayer::ResetState() {
  FState = psStop;
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  FCurrentPTS = -1;
  FCurrentPos = -1;
  Fseek_by_bytes = -1;
  FFrameWidth = 0;
  FFrameHeight = 0;
  FHookingAVFrame = nullptr;
  if (!FLoading) {
    for (std::string& s : Fwanted_stream_spec) s.clear();
    Ffile_iformat = nullptr;
    Fis_custom_format = 0;
    Fstart_time = AV_NOPTS_VALUE;
    FPlayTime = AV_NOPTS_VALUE;
    FRepeatType = rtNone;
    FVerticalFlip = false;
    Faudio_codec_name.clear();
    Fvideo_codec_name.clear();
    Fsubtitle_codec_name.clear();
    if (LibraryLoader && LibraryLoader->Loaded(DecoderLibraries)) FOptions->init_opts();
  }
  FSeekEvent.SetEvent();
  FSeeking = false;
}

TVideoStateRef TFFBasePlayer::VideoStateRef() {
  std::lock_guard<std::mutex> lk(FStateLock);
  return FVideoState;
}

TVideoStateRef TFFBasePlayer::VideoStateCB() {
  std::lock_guard<std::mutex> lk(FStateLock);
  return FVideoStateCB;
}

void TFFBasePlayer::SetVideoStateCB(const TVideoStateRef& is) {
  std::lock_guard<std::mutex> lk(FStateLock);
  FVideoStateCB = is;
}

void TFFBasePlayer::ClearVideoState() {
  std::lock_guard<std::mutex> lk(FStateLock);
  FVideoState.reset();
  FVideoStateCB.reset();
}

// ---------------------------------------------------------------------------
// Reporting

void TFFBasePlayer::LogMsg(TLogLevel ALevel, const std::string& AMsg) { DefaultLogger()->Log(this, ALevel, AMsg); }

void TFFBasePlayer::ReportError(const std::string& AMsg, bool AStore) {
  DefaultLogger()->Log(this, llError, AMsg);
  if (AStore) {
    std::lock_guard<std::mutex> lk(FTextLock);
    FLastErrMsg = AMsg;
  }
}

std::string TFFBasePlayer::LastErrMsg() const {
  std::lock_guard<std::mutex> lk(FTextLock);
  return FLastErrMsg;
}

TPathFileName TFFBasePlayer::FileName() const {
  std::lock_guard<std::mutex> lk(FTextLock);
  return Finput_filename;
}

std::string TFFBasePlayer::VideoFilters() const {
  std::lock_guard<std::mutex> lk(FTextLock);
  return Fvfilters;
}

void TFFBasePlayer::SetVideoFilters(const std::string& v) {
  std::lock_guard<std::mutex> lk(FTextLock);
  Fvfilters = v;
}

std::string TFFBasePlayer::AudioFilters() const {
  std::lock_guard<std::mutex> lk(FTextLock);
  return Fafilters;
}

void TFFBasePlayer::SetAudioFilters(const std::string& v) {
  std::lock_guard<std::mutex> lk(FTextLock);
  Fafilters = v;
}

// ---------------------------------------------------------------------------
// Libraries, SDL, options

bool TFFBasePlayer::AVLibLoaded() {
  if (!LibraryLoader || !LibraryLoader->Loaded(PlayerLibraries)) return false;
  FOptions->init_opts();
  return true;
}

bool TFFBasePlayer::LoadAVLib(const TPathFileName& APath) {
  if (AVLibLoaded()) return true;
  LibraryLoader->SetLibraryPath(APath);
  if (!LibraryLoader->Load(PlayerLibraries)) {
    ReportError(LibraryLoader->LastErrMsg(), true);
    return false;
  }
  FOptions->init_opts();
  if (!LibraryLoader->Load(libSoundTouch)) LogMsg(llWarning, LibraryLoader->LastErrMsg());
  TSDLLoader* sdl = SDLLoader();
  sdl->RefreshDrivers();
  int i = 0;
  for (const std::string& d : sdl->AudioDrivers())
    LogMsg(llInfo, FormatText("Available audio driver [index %d]: %s", i++, d.c_str()));
  i = 0;
  for (const std::string& d : sdl->VideoDrivers())
    LogMsg(llInfo, FormatText("Available video driver [index %d]: %s", i++, d.c_str()));
  const int n = dyn::SDL_GetNumRenderDrivers();
  for (i = 0; i < n; i++) {
    SDL_RendererInfo info{};
    if (dyn::SDL_GetRenderDriverInfo(i, &info) == 0)
      LogMsg(llInfo,
             FormatText("Available render driver [index %d]: %s, flags: %d, formats num: %d, formats: %d, width: %d, "
                        "heigth: %d",
                        i, info.name, int(info.flags), int(info.num_texture_formats),
                        int(info.num_texture_formats ? info.texture_formats[0] : 0), info.max_texture_width,
                        info.max_texture_height));
  }
  return true;
}

void TFFBasePlayer::UnloadAVLib() {
  LibraryLoader->Unload(PlayerLibraries);
  LibraryLoader->Unload(libSoundTouch);
}

bool TFFBasePlayer::InitSDL() {
  TSDLLoader* sdl = SDLLoader();
  if (sdl->WasInit(this)) return true;
  if (!sdl->Init(this, FAudioDriver, FVideoDriver)) {
    ReportError(sdl->LastErrMsg(), true);
    return false;
  }
  LogMsg(llInfo, "Current video driver: " + sdl->CurrentVideoDriver());
  LogMsg(llInfo, "Current audio driver: " + sdl->CurrentAudioDriver());
  int i = 0;
  for (const std::string& d : sdl->AudioDevices())
    LogMsg(llInfo, FormatText("Available audio device [index %d]: %s", i++, d.c_str()));
  return true;
}

bool TFFBasePlayer::SDLWasInit() {
  if (!LibraryLoader || !LibraryLoader->Loaded(SDL2)) {
    ReportError("SDL2 not loaded.", true);
    return false;
  }
  return SDLLoader()->WasInit(this);
}

void TFFBasePlayer::QuitSDL() {
  StopSDLEventThread();
  SDLLoader()->QuitAll();
}

std::vector<std::string> TFFBasePlayer::AudioDrivers() const { return SDLLoader()->AudioDrivers(); }
std::vector<std::string> TFFBasePlayer::AudioDevices() const { return SDLLoader()->AudioDevices(); }

std::string TFFBasePlayer::AudioDriver() const { return SDLLoader()->CurrentAudioDriver(); }

std::string TFFBasePlayer::AudioDevice() const {
  std::lock_guard<std::mutex> lk(FTextLock);
  return FAudioDevice;
}

void TFFBasePlayer::SetAudioDevice(const std::string& v) {
  std::lock_guard<std::mutex> lk(FTextLock);
  FAudioDevice = v;
}

bool TFFBasePlayer::opt_default(const std::string& opt, const std::string& arg) {
  if (!LibraryLoader || !LibraryLoader->Loaded(DecoderLibraries)) {
    ReportError("FFmpeg libraries not loaded.", true);
    return false;
  }
  ClearLastOptionErrMsg();
  const int ret = FOptions->opt_default(opt, arg);
  if (ret == 0) return true;
  // An option no layer knows leaves no text of its own: name it.
  std::string msg = LastOptionErrMsg();
  if (msg.empty()) msg = ret == AVERROR_OPTION_NOT_FOUND ? FormatText("Option %s not found.", opt.c_str())
                                                         : print_error(opt, ret);
  ReportError(msg, true);
  return false;
}

bool TFFBasePlayer::DefaultOptions(const std::string& AOptions) {
  if (AOptions.empty()) return true;
  LogMsg(llInfo, "ParseOptions: " + AOptions);
  const std::vector<std::string> words = SplitCommandLine(AOptions);
  bool result = true;
  const size_t n = words.size();
  size_t i = 0;
  while (i + 1 < n) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      if (!opt_default(w.substr(1), words[i + 1])) result = false;
      i += 2;
    } else {
      LogMsg(llError, "Invalid option found while parsing options, ignore");
      i += 1;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Properties with side effects

std::string TFFBasePlayer::ForceFormat() const { return Ffile_iformat ? Ffile_iformat->name : ""; }

void TFFBasePlayer::SetForceFormat(const std::string& AFormat) {
  if (AFormat.empty()) {
    Ffile_iformat = nullptr;
    Fis_custom_format = 0;
    return;
  }
  if (!LibraryLoader || !LibraryLoader->Loaded(DecoderLibraries)) {
    ReportError("FFmpeg libraries not loaded.", true);
    return;
  }
  if (const AVInputFormat* f = FindRegisteredInputFormat(AFormat.c_str())) {
    Ffile_iformat = f;
    Fis_custom_format = 1;
    return;
  }
  if (const AVInputFormat* f = dyn::av_find_input_format(AFormat.c_str())) {
    Ffile_iformat = f;
    Fis_custom_format = 0;
    return;
  }
  throw std::runtime_error(FormatText("Unknown input format: %s", AFormat.c_str()));
}

void TFFBasePlayer::SetSyncType(Tav_sync_type v) {
  Fav_sync_type = v;
  if (TVideoStateRef is = VideoStateRef()) {
    is->av_sync_type = int(v);
    is->av_sync_type_ok = 0;
  }
}

bool TFFBasePlayer::SetAudioPitch(float v) {
  if (!std::isfinite(v) || v <= 0) {
    ReportError(FormatText("Invalid audio pitch: %g", double(v)), true);
    return false;
  }
  FAudioPitch = v;
  if (TVideoStateRef is = VideoStateRef()) is->audio_pitch = v;
  return true;
}

bool TFFBasePlayer::SetPlaybackSpeed(double v) {
  if (!std::isfinite(v) || v <= 0) {
    ReportError(FormatText("Invalid playback speed: %g", v), true);
    return false;
  }
  FPlaybackSpeed = v;
  // Re-based at the current time, so the picture does not jump.
  if (TVideoStateRef is = VideoStateRef()) {
    set_clock_speed(&is->extclk, v);
    set_clock_speed(&is->vidclk, v);
    set_clock_speed(&is->audclk, v);
  }
  return true;
}

void TFFBasePlayer::SetBackColor(uint32_t v) {
  FBackColorR = v & 0xFF;
  FBackColorG = (v >> 8) & 0xFF;
  FBackColorB = (v >> 16) & 0xFF;
  if (TVideoStateRef is = VideoStateRef()) is->force_refresh = 1;
}

void TFFBasePlayer::SetVerticalFlip(bool v) {
  if (v == FVerticalFlip) return;
  FVerticalFlip = v;
  FReconfigureVideoFilters = true;
}

void TFFBasePlayer::SetStartTime(int64_t v) {
  if (v == Fstart_time) return;
  Fstart_time = v;
  if (v != AV_NOPTS_VALUE) Seek(v, 0, false);
}

void TFFBasePlayer::SetStepToKeyFrame(bool v) {
  FStepToKeyFrame = v;
  if (TVideoStateRef is = VideoStateRef()) is->step_to_key_frame = v ? 1 : 0;
}

bool TFFBasePlayer::Paused() {
  TVideoStateRef is = VideoStateRef();
  return !is || is->paused;
}

bool TFFBasePlayer::Stepping() {
  TVideoStateRef is = VideoStateRef();
  return is && is->step && !is->paused;
}

int TFFBasePlayer::QueueSize() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->audioq.size + is->videoq.size : -1;
}
int TFFBasePlayer::AudioQueueSize() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->audioq.size.load() : -1;
}
int TFFBasePlayer::VideoQueueSize() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->videoq.size.load() : -1;
}
int TFFBasePlayer::SubtitleQueueuSize() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->subtitleq.size.load() : -1;
}

int64_t TFFBasePlayer::PicturesPresented() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->pictures_presented.load() : 0;
}
int TFFBasePlayer::FrameDropsEarly() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->frame_drops_early.load() : 0;
}
int TFFBasePlayer::FrameDropsLate() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->frame_drops_late.load() : 0;
}

TWaitResult TFFBasePlayer::LockData(unsigned ATimeout) {
  // Polled with try_lock rather than a timed lock: the thread checker does
  // not see the clock-based lock the library's timed wait uses, and reports
  // the unlock after it as a fault.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeout);
  do {
    if (FDataLock.try_lock()) return wrSignaled;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  return wrTimeout;
}

void TFFBasePlayer::UnlockData() { FDataLock.unlock(); }

void TFFBasePlayer::PushRefreshEvent(TVideoState* is) {
  TPlayerEvent e;
  e.type = PLAYER_REFRESH_EVENT;
  e.user_data = is;
  PushEvent(e);
}

void TFFBasePlayer::PushQuitEvent(TVideoState* is) {
  TPlayerEvent e;
  e.type = PLAYER_QUIT_EVENT;
  e.user_data = is;
  PushEvent(e);
}

void TFFBasePlayer::WakePlayLoop() {
  std::lock_guard<std::mutex> lk(FWakeLock);
  FWake = true;
  FWakeCond.notify_all();
}

// ---------------------------------------------------------------------------
// The ring of owner events

void TFFBasePlayer::PushPlayEvent(const TPlayEventItem& AItem) {
  if (!FPlayEvent.Lock) return;
  std::lock_guard<std::mutex> lk(*FPlayEvent.Lock);
  TPlayEvent& r = FPlayEvent;
  if (r.Header == r.Tailer || r.Events[(r.Tailer + 9) % 10].EventType != AItem.EventType) {
    r.Tailer = (r.Tailer + 1) % 10;
    if (r.Tailer == r.Header) r.Header = (r.Header + 1) % 10;
  }
  r.Events[(r.Tailer + 9) % 10] = AItem;
  r.Event->SetEvent();
}

bool TFFBasePlayer::PopPlayEvent(TPlayEventItem& AItem) {
  if (!FPlayEvent.Lock) return false;
  std::lock_guard<std::mutex> lk(*FPlayEvent.Lock);
  TPlayEvent& r = FPlayEvent;
  if (r.Header == r.Tailer) {
    AItem.EventType = 0;
  } else {
    AItem = r.Events[r.Header];
    r.Events[r.Header] = TPlayEventItem();
    r.Header = (r.Header + 1) % 10;
  }
  if (r.Header == r.Tailer) r.Event->ResetEvent();
  return true;
}

void TFFBasePlayer::ResetPlayEvents() {
  if (!FPlayEvent.Lock) return;
  std::lock_guard<std::mutex> lk(*FPlayEvent.Lock);
  FPlayEvent.Header = FPlayEvent.Tailer = 0;
  for (TPlayEventItem& e : FPlayEvent.Events) e = TPlayEventItem();
  FPlayEvent.Event->SetEvent();
}

void TFFBasePlayer::SetPlayState(TPlayState AState) {
  FState = AState;
  if (OnState && !FEventsDetached) {
    TPlayEventItem e;
    e.EventType = 2;
    e.Value = AState;
    PushPlayEvent(e);
  } else if (AState == psStop) {
    TPlayEventItem e;
    e.EventType = 3;
    PushPlayEvent(e);
  }
}

void TFFBasePlayer::Deliver(const std::function<void()>& AEvent) {
  if (FTriggerEventInMainThread)
    CallInMainThread(AEvent);
  else
    AEvent();
}

void TFFBasePlayer::DoPosition() {
  if (OnPosition && !FEventsDetached) OnPosition(this, FEventPTS);
  if (OnPosition2) OnPosition2(this, FEventPTS, FEventBytes);
}

void TFFBasePlayer::DoPlayState() {
  if (OnState && !FEventsDetached) OnState(this, FEventState);
}

void TFFBasePlayer::DoOpenFailed() {
  try {
    if (OnOpenFailed) OnOpenFailed(this);
  } catch (...) {
    FTryOpen = false;
    throw;
  }
  FTryOpen = false;
}

void TFFBasePlayer::DoBeforeFindStreamInfo() {
  if (OnBeforeFindStreamInfo) OnBeforeFindStreamInfo(this, FAVFormatContext);
}

void TFFBasePlayer::EventThreadExecute() {
  TPlayerThread* self = FFFEventThread;
  bool stopped = false;
  while (!AppTerminating && !self->Terminated()) {
    TPlayEventItem item;
    if (!PopPlayEvent(item)) break;
    if (item.EventType == 1) {
      FEventPTS = item.Value;
      FEventBytes = item.Bytes;
      try {
        Deliver([this] { DoPosition(); });
      } catch (const std::exception& e) {
        LogMsg(llError, std::string("OnPosition: ") + e.what());
      }
    } else if (item.EventType == 2) {
      FEventState = TPlayState(item.Value);
      try {
        Deliver([this] { DoPlayState(); });
      } catch (const std::exception& e) {
        LogMsg(llError, std::string("OnState: ") + e.what());
      }
      if (FEventState == psStop) {
        stopped = true;
        break;
      }
    } else if (item.EventType == 3) {
      break;
    } else {
      while (!FPlayEvent.Event->IsSet() && !self->Terminated() && !AppTerminating)
        FPlayEvent.Event->WaitFor(10);
    }
  }
  if (!stopped && !AppTerminating) {
    FEventState = psStop;
    try {
      Deliver([this] { DoPlayState(); });
    } catch (...) {
    }
  }
}

void TFFBasePlayer::EndEventThread() {
  if (!FFFEventThread) return;
  FFFEventThread->Terminate();
  FFFEventThread->WaitFor();
  delete FFFEventThread;
  FFFEventThread = nullptr;
}

void TFFBasePlayer::StartFailThread(const TVideoStateRef& is) {
  std::lock_guard<std::mutex> lk(FFailLock);
  // Reports that have finished are dropped.
  FFailThreads.erase(std::remove_if(FFailThreads.begin(), FFailThreads.end(),
                                    [](const std::unique_ptr<TPlayerThread>& t) { return t->Done(); }),
                     FFailThreads.end());
  auto t = std::make_unique<TPlayerThread>();
  const bool opener_waits = is->wait_for_stream_opened != 0;
  t->Start([this, is, opener_waits] {
    if (!opener_waits) DiscardStream(is.get());
    try {
      Deliver([this] { DoOpenFailed(); });
    } catch (const std::exception& e) {
      LogMsg(llError, std::string("OnOpenFailed: ") + e.what());
    }
    FTryOpen = false;
  });
  FFailThreads.push_back(std::move(t));
}

// ---------------------------------------------------------------------------
// Position and the end of the media

void TFFBasePlayer::UpdatePosition(bool ASound) {
  TVideoStateRef ref = VideoStateRef();
  TVideoState* is = ref.get();
  if (!is || is->IsImage2) return;
  // Read once: a pause that marks the place the sound reached does so
  // before it pauses, so a pause seen here comes with its mark.
  const bool paused = is->paused;
  // Paused, no sound plays (but a seek's, whose picture the refresh awaits).
  if (ASound && paused) return;
  // Paused where the sound reached: the position stands there until the
  // picture there is shown.
  if (paused && !std::isnan(is->pause_at.load()) && FCurrentPTS >= 0) return;
  // The sound never waits: whoever holds the lock is updating the position.
  std::unique_lock<std::mutex> lk(FPositionLock, std::defer_lock);
  if (!ASound)
    lk.lock();
  else if (!lk.try_lock())
    return;
  const bool has_video = is->video_st != nullptr, has_audio = is->audio_st != nullptr;
  const int master = get_master_sync_type(is);
  bool video_side = false, picture_side = false;
  if (has_video) {
    // A paused stream stands on its picture (after a seek made while paused
    // that may be the only one queued yet), and so does a stream played at
    // another speed, whose sound is stretched.
    picture_side = !has_audio || paused || (master == AV_SYNC_EXTERNAL_CLOCK && is->extclk.speed != 1.0);
    // Until the sound of a new place plays, the picture gives the position (a
    // frame of the old place may have been taken as the seek flushed).
    const bool sound_here = is->audio_frame_available == 1 && is->audio_clock_serial == is->audioq.serial;
    video_side = picture_side || (is->pictq_total_size >= 2 && !FUseAudioPosition) ||
                 (!sound_here && !std::isnan(get_clock(&is->vidclk)));
  }
  TClock* clock;
  int64_t pos;
  if (video_side) {
    // Until the picture of the place play goes on from is shown, the video
    // clock reads another place and the position stays where it was (after
    // the open, on the first picture): the external clock starts at a seek's
    // target though the pictures come from the key picture before it, and
    // runs on while no picture is shown. Only the sound that the pictures
    // follow gives the position meanwhile, once it plays there, also while
    // the first picture of the place is still being drawn. Pictures that
    // carry no time leave the clock to the others.
    const bool timeless = is->shown_serial == is->videoq.serial && std::isnan(get_clock(&is->vidclk));
    if (timeless && (!has_audio || master == AV_SYNC_VIDEO_MASTER))
      clock = &is->extclk;
    else if (timeless || (has_audio && !paused && master == AV_SYNC_AUDIO_MASTER &&
                          (std::isnan(get_clock(&is->vidclk)) ||
                           (is->picture_taken && is->shown_serial != is->videoq.serial))))
      clock = &is->audclk;
    else
      clock = &is->vidclk;
    pos = frame_queue_last_pos(&is->pictq);
    if (pos < 0 && has_audio) pos = frame_queue_last_pos(&is->sampq);
  } else {
    if (!has_audio || is->audio_frame_available != 1) return;
    clock = &is->audclk;
    pos = frame_queue_last_pos(&is->sampq);
    if (pos < 0 && has_video) pos = frame_queue_last_pos(&is->pictq);
  }
  const double base = get_clock(clock);
  clock->check_serial = false;
  double value = get_clock(clock);
  clock->check_serial = true;
  // The picture the video clock started on is not on screen until its draw
  // ends (the first one may wait seconds for its renderer): where the picture
  // gives the position, it stands on that picture meanwhile.
  if (clock == &is->vidclk && picture_side && is->picture_taken && !std::isnan(value)) value = clock->pts;
  // Until a clock runs on the place play goes on from, the position stays
  // where it was (after the open, at its start): a clock left from before a
  // seek may even be from the place before that one.
  bool current = !clock->queue_serial || clock->serial == *clock->queue_serial;
  // After a seek the sound may start a little before the pictures (its frame
  // holds their start): the sound gives no time before the first picture of
  // the place, and none before that picture is known.
  if (current && clock == &is->audclk && has_video && is->seek_serial == is->videoq.serial) {
    if (is->first_picture_serial == is->videoq.serial) {
      const double first = is->first_picture_pts;
      if (value < first) value = first;
    } else if (is->viddec.finished != is->videoq.serial) {
      current = false;
    }
  }
  if ((std::isnan(value) || !current) && FCurrentPTS >= 0) return;
  int64_t position = std::isnan(value) ? 0 : int64_t(std::nearbyint(value * 1000000.0)) - is->StartTime;
  // A source that stalls leaves nothing to show or play while the clocks run
  // on: the position holds at the end of what was last shown or heard, and an
  // end that follows is reported there, not where the clock had got to.
  const bool starved =
      (!has_video || (frame_queue_nb_remaining(&is->pictq) == 0 && is->videoq.nb_packets == 0)) &&
      (!has_audio || (frame_queue_nb_remaining(&is->sampq) == 0 && is->audioq.nb_packets == 0));
  if (starved && !std::isnan(value)) {
    double held = has_video ? frame_queue_last_end(&is->pictq) : NAN;
    if (has_audio && is->audio_frame_available == 1) {
      const double heard = get_clock(&is->audclk);
      if (std::isnan(held) || heard > held) held = heard;
    }
    if (!std::isnan(held)) position = std::min(position, int64_t(std::nearbyint(held * 1000000.0)) - is->StartTime);
  }
  // Nor past the media that came in: the clocks run on while the decoders
  // trail on a busy machine and the source stalls or ends early. A local file
  // read to its end ends at its duration.
  // A clock still on the data before a seek is not held back by what came
  // in since: that starts at the key picture before the target.
  const int64_t received = is->ReceivedEnd;
  if (current && received != INT64_MIN && !(is->eof && is->OpenSize >= 0 && !is->DataCut))
    position = std::min(position, received);
  if (!video_side && is->AudioDuration > 0 && is->AudioDuration <= position && position < is->FileDuration)
    position = is->FileDuration;
  // Between two seeks play only goes forward: a picture shown late, or the
  // other clock taking over, never takes the position back. Judged on the
  // clocks of the picture and the sound, whose serial names the place.
  // Paused, the stream stands on its picture: a seek made then may play the
  // new place's sound until that picture comes, and the picture's time holds.
  // The paused position is where play goes on from: a resume's sound, which
  // may start a little before it, does not take it back.
  const bool placed = current && (clock == &is->vidclk || clock == &is->audclk);
  if (paused) {
    is->position_serial = placed ? clock->serial.load() : -1;
    is->position_high = position;
  } else if (placed) {
    if (clock->serial != is->position_serial) {
      is->position_serial = clock->serial;
      is->position_high = position;
    } else if (position < is->position_high) {
      position = is->position_high;
    } else {
      is->position_high = position;
    }
  }
  FCurrentPTS = is->FileDuration > 0 ? std::min(position, is->FileDuration) : position;
  if (pos >= 0) {
    FCurrentPos = pos;
  } else if (AVFormatContext* ic = is->ic; ic && ic->pb && !ASound) {
    FCurrentPos = dyn::avio_seek(ic->pb, 0, SEEK_CUR);
  }
  if (is->FileDuration > 0 && position >= is->FileDuration) {
    position = is->FileDuration;
    if (FLastPTS != is->FileDuration) FLastPTS = 0;
  }
  if (FLastPTS == AV_NOPTS_VALUE || std::llabs(position - FLastPTS) > FPositionInterval || FLastPos < 0 ||
      FLastPos != FCurrentPos) {
    FLastPTS = position;
    FLastPos = FCurrentPos;
    if (OnPosition || OnPosition2) {
      TPlayEventItem e;
      e.EventType = 1;
      e.Value = position;
      e.Bytes = FCurrentPos;
      PushPlayEvent(e);
    }
  }
  const int64_t play_time = FPlayTime;
  if (play_time != AV_NOPTS_VALUE && !std::isnan(base) && !ASound) {
    const int64_t start = Fstart_time;
    if ((start != AV_NOPTS_VALUE && position >= start + play_time) ||
        (start == AV_NOPTS_VALUE && position >= play_time))
      RepeatAction();
  }
}

void TFFBasePlayer::RepeatAction() {
  switch (FRepeatType) {
    case rtNone: break;
    case rtStop: Stop(false); break;
    case rtLoop:
    case rtRewind:
      if (FRepeatType == rtRewind) Pause();
      if (Fstart_time != AV_NOPTS_VALUE)
        Seek(int64_t(Fstart_time), 0, false);
      else
        Seek(int64_t(0), SeekFlag(sfBackward), false);
      break;
    case rtPause: Pause(); break;
    case rtEnd: SetPlayState(psEnd); break;
  }
}

// ---------------------------------------------------------------------------
// Hooks

void TFFBasePlayer::DoAudioHook(double APTS, uint8_t* ASample, int ASize) {
  if (!FAudioHook || !OnAudioHook || FEventsDetached) return;
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  const int64_t pts = int64_t(std::nearbyint(APTS * 1000000.0)) - is->StartTime;
  try {
    OnAudioHook(this, pts, ASample, ASize, is->audio_tgt.freq, is->audio_tgt.channels);
  } catch (const std::exception& e) {
    LogMsg(llError, std::string("Error occurs OnAudioHook: ") + e.what());
  } catch (...) {
    LogMsg(llError, "Error occurs OnAudioHook");
  }
}

void TFFBasePlayer::DoFrameHook(uint8_t* const AData[], const int ALinesize[], AVPixelFormat APixFmt, int AWidth,
                                int AHeight, double APTS) {
  if (!FFrameHook || !OnFrameHook || FEventsDetached) return;
  TVideoStateRef is = VideoStateRef();
  const int64_t start = is ? is->StartTime : 0;
  TAVPicture pic;
  for (int i = 0; i < 3; i++) {
    pic.data[i] = AData[i];
    pic.linesize[i] = ALinesize[i];
  }
  const int64_t pts = std::isnan(APTS) ? AV_NOPTS_VALUE : int64_t(std::nearbyint(APTS * 1000000.0)) - start;
  try {
    OnFrameHook(this, &pic, APixFmt, AWidth, AHeight, pts);
  } catch (const std::exception& e) {
    LogMsg(llError, std::string("Error occurs OnFrameHook: ") + e.what());
  } catch (...) {
    LogMsg(llError, "Error occurs OnFrameHook");
  }
}
