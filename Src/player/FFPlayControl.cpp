// Player control: open, stop, pause, step, seek, stream selection and the
// picture on screen.
#include <pthread.h>

#include <cmath>
#include <utility>

#include "FFBasePlay.h"
#include "SDL2Stubs.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Restores MainThreadSyncEnabled when a wait ends.
struct TSyncOff {
  bool saved;
  TSyncOff() : saved(MainThreadSyncEnabled.exchange(false)) {}
  ~TSyncOff() { MainThreadSyncEnabled = saved; }
};

// Waits for AEvent in slices, serving the main thread after each time-out.
void WaitServing(TEvent& AEvent, unsigned ASlice) {
  while (!AppTerminating) {
    if (AEvent.WaitFor(ASlice) != wrTimeout) break;
    PumpMessages();
  }
}

}  // namespace

// Bounded by the clock, not by passes: serving the main thread may itself
// take long (a handler that opens or stops), and the caller is owed an answer
// after ten seconds whatever it ran meanwhile.
void TFFBasePlayer::WaitForTryOpen() {
  TSyncOff off;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AppTerminating && (FTryOpen || FOpenerRunning) && std::chrono::steady_clock::now() < until) {
    PumpMessages();
    SleepMs(10);
  }
  if (FOpener && !FOpenerRunning) {
    std::unique_ptr<TPlayerThread> opener(std::exchange(FOpener, nullptr));
    opener->WaitFor();
  }
}

void TFFBasePlayer::WaitForOpener() {
  TSyncOff off;
  while (!AppTerminating && FOpenerRunning) {
    PumpMessages();
    SleepMs(5);
  }
  if (FOpener && !FOpenerRunning) {
    std::unique_ptr<TPlayerThread> opener(std::exchange(FOpener, nullptr));
    opener->WaitFor();
  }
}

bool TFFBasePlayer::InternalOpen(const TPathFileName& AFileName, HWND_T AScreenHandle, bool APaused, bool AWait) {
  // The waits below serve the main thread, where a timer may ask this player
  // to open again. Run there, that open would tear down the threads and the
  // stream this one works on. Until this open starts its stream, the later
  // ask takes its place (the newest file is the one wanted); once the stream
  // is starting, or when the caller waits for its own file, it is refused as
  // an open under way is.
  // An open on the opener thread is awaited, unless this one can still take
  // its place.
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(FOpenAskLock);
      if (FOpenPhase == 1 && !AWait && !FOpenWaits) {
        FLaterOpen = TOpenAsk{AFileName, AScreenHandle, APaused};
        FOpenPauseAsk.reset();
        FOpenerCancel = false;  // a stop before this ask is not one of it
        return true;
      }
      if (FOpenPhase == 0) {
        FOpenPhase = 1;
        FOpenPauseAsk.reset();
        FOpenWaits = AWait;
        break;
      }
      if (!FOpenerRunning) {
        ReportError("Current trying open is not completed.", true);
        return false;
      }
    }
    WaitForOpener();
  }
  // An open that took another's place was accepted: if this one gives up
  // before it could start it, its caller still hears of its end.
  struct TOpenEnds {
    TFFBasePlayer* p;
    bool handed = false;  // to the opener thread, which ends it
    ~TOpenEnds() {
      if (handed) return;
      std::optional<TOpenAsk> dropped;
      {
        std::lock_guard<std::mutex> lk(p->FOpenAskLock);
        p->FOpenPhase = 0;
        p->FOpenPauseAsk.reset();
        dropped = std::exchange(p->FLaterOpen, std::nullopt);
      }
      if (!dropped) return;
      try {
        if (p->OnOpenFailed) p->OnOpenFailed(p);
      } catch (const std::exception& e) {
        p->LogMsg(llError, std::string("OnOpenFailed: ") + e.what());
      } catch (...) {
        p->LogMsg(llError, "OnOpenFailed");
      }
    }
  } ends{this};
  TOpenAsk ask{AFileName, AScreenHandle, APaused};
  WaitForTryOpen();
  if (FTryOpen) {
    ReportError("Current trying open is not completed.", true);
    return false;
  }
  if (!LibraryLoader || !LibraryLoader->Loaded(EncoderLibraries)) {
    ReportError("FFmpeg libraries not loaded.", true);
    return false;
  }
  if (!LibraryLoader->Loaded(SDL2)) {
    ReportError("SDL2 not loaded.", true);
    return false;
  }
  if (!InitSDL()) {
    if (OnOpenFailed) OnOpenFailed(this);
    return false;
  }
  if (Faudio_disable && (Fvideo_disable || Fdisplay_disable)) {
    ReportError("Cannot disable audio and video/display at the same time.", true);
    if (OnOpenFailed) OnOpenFailed(this);
    return false;
  }
  // A playing stream is handed to its play thread to close, and the new one
  // opened on a thread of the player's own once that is done: the caller's
  // thread (the window's) neither closes it nor waits for it. Controls meanwhile
  // find no stream, as while an open is pending.
  if (!AWait) {
    TVideoStateRef old;
    {
      std::lock_guard<std::mutex> lk(FStateLock);
      if (FVideoState && FPlayThread && !FPlayThread->Done()) {
        FClosingState = std::move(FVideoState);
        old = FClosingState;
      }
    }
    if (old) {
      FLoading = true;
      FTryOpen = true;
      FOpenerCancel = false;
      // Read now, it must not say the old stream's end: the owner would
      // take it for the new one's.
      FState = psStop;
      PushQuitEvent(old.get());
      old.reset();
      if (FOpener) {
        // Ended with its open, which FOpenPhase 0 said.
        FOpener->WaitFor();
        delete FOpener;
        FOpener = nullptr;
      }
      FOpenerRunning = true;
      ends.handed = true;
      try {
        FOpener = new TPlayerThread();
        FOpener->Start([this, ask] {
          struct TEnd {
            TFFBasePlayer* p;
            ~TEnd() { p->FOpenerRunning = false; }
          } end{this};
          TOpenEnds opened{this};
          try {
            OpenAfterClose(ask);
          } catch (...) {
            FTryOpen = false;
            FLoading = false;
            throw;
          }
        });
      } catch (...) {
        FOpenerRunning = false;
        ends.handed = false;
        throw;
      }
      return true;
    }
  }
  FLoading = true;
  try {
    Stop(true);
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;
  return StartOpen(ask, AWait, false);
}

void TFFBasePlayer::OpenAfterClose(TOpenAsk ask) {
  pthread_setname_np(pthread_self(), "opener");
  // The play thread finds no stream open and closes the one handed to it.
  WakePlayLoop();
  if (FPlayThread) FPlayThread->WaitFor();
  FLoading = false;
  StartOpen(ask, false, true);
  SDLThreadEnds();
}

bool TFFBasePlayer::StartOpen(TOpenAsk ask, bool AWait, bool AOpener) {
  FDisplayRect = {0, 0, 0, 0};
  EndEventThread();
  if (FPlayThread) {
    FPlayThread->WaitFor();
    delete FPlayThread;
    FPlayThread = nullptr;
  }
  {
    // Failure reports of earlier opens are finished before a new one starts.
    std::vector<std::unique_ptr<TPlayerThread>> fails;
    {
      std::lock_guard<std::mutex> lk(FFailLock);
      fails.swap(FFailThreads);
    }
    fails.clear();
  }
  ResetPlayEvents();
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  // Calls the old stream's threads left for the main thread are served now.
  PumpMessages();
  bool cancelled;
  {
    std::lock_guard<std::mutex> lk(FOpenAskLock);
    FOpenPhase = 2;
    if (FLaterOpen) ask = *std::exchange(FLaterOpen, std::nullopt);
    cancelled = AOpener && FOpenerCancel;
  }
  if (cancelled) {
    // Stopped while the stream it took over from closed.
    Deliver([this] { DoOpenFailed(); });
    FTryOpen = false;
    return false;
  }
  FEventQueue.Reset();
  if (Fdisplay_disable) Fvideo_disable = true;
  FTryOpen = true;
  try {
    WriteScreenHandle(ask.screen);
    {
      std::lock_guard<std::mutex> lk(FTextLock);
      Finput_filename = ask.file;
    }
    if (!StreamOpen(ask.file, Ffile_iformat, ask.paused, AWait)) {
      ShutdownStream();
      FTryOpen = false;
      return false;
    }
    // A stop that came while the stream was being started finds it now.
    if (AOpener && FOpenerCancel) CancelTryOpen();
    if (AWait) StreamOpened();
  } catch (...) {
    FTryOpen = false;
    throw;
  }
  return true;
}

void TFFBasePlayer::CancelTryOpen() {
  if (FOpenerRunning) FOpenerCancel = true;
  if (VideoStateRef()) return;
  if (TVideoStateRef cb = VideoStateCB()) {
    FLastRead = 0;
    cb->abort_request = 1;
    cb->continue_read_thread.notify_all();
  }
}

bool TFFBasePlayer::DataCut() {
  TVideoStateRef is = VideoStateRef();
  return is && is->DataCut;
}

int64_t TFFBasePlayer::DataEnd() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->DataEnd.load() : 0;
}

void TFFBasePlayer::Stop(bool AWaitForStop) {
  TVideoStateRef is = VideoStateRef();
  if (!is) {
    CancelTryOpen();
    // The stream an open took over from is closed when a stop returns.
    if (AWaitForStop && FOpenerRunning) WaitForOpener();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(FPauseLock);
    if (is->paused) TogglePauseState(is.get());
    is->step = 0;
  }
  PushQuitEvent(is.get());
  if (!AWaitForStop) return;
  is.reset();
  TSyncOff off;
  int counter = 1;
  while (!AppTerminating && FStopEvent.WaitFor(10) == wrTimeout) {
    PumpMessages();
    if (!VideoStateRef()) break;
    if (LockData(10) != wrSignaled) continue;
    counter++;
    TVideoStateRef cur = VideoStateRef();
    if (!cur) {
      UnlockData();
      break;
    }
    if ((counter > 10 && cur->Reading) || counter > 20) {
      cur.reset();
      ShutdownStream();
      UnlockData();
      break;
    }
    PushQuitEvent(cur.get());
    UnlockData();
  }
  if (AppTerminating) {
    std::lock_guard<std::timed_mutex> lk(FDataLock);
    ShutdownStream();
  }
  // The play thread has not started for a stream that never got that far.
  if (!FPlayThread) return;
  while (!AppTerminating) {
    const TWaitResult r = FStopEvent.WaitFor(100);
    if (r != wrTimeout) break;
    PumpMessages();
  }
}

void TFFBasePlayer::TogglePauseState(TVideoState* is) {
  if (FSeekEvent.WaitFor(250) == wrTimeout) FSeekEvent.SetEvent();
  if (!VideoStateRef()) return;
  if (is->paused) {
    double last = is->vidclk.last_updated;
    if (std::isnan(get_clock(&is->vidclk))) last = is->extclk.last_updated;
    is->frame_timer += NowSeconds() - last;
    if (FCheckReadPause && is->read_pause_return != AVERROR(ENOSYS)) is->vidclk.paused = 0;
    set_clock(&is->vidclk, get_clock(&is->vidclk), is->vidclk.serial);
    is->paused = 0;
  } else {
    if (is->video_stream >= 0) {
      if (FPictEvent.WaitFor(250) == wrTimeout) FPictEvent.SetEvent();
      if (!VideoStateRef()) return;
    }
    // Ordered with the refresh's taking of a picture: one taken before is
    // being drawn, and none is taken after.
    std::lock_guard<std::mutex> dl(is->pictq.draw_mutex);
    is->paused = 1;
  }
  set_clock(&is->extclk, get_clock(&is->extclk), is->extclk.serial);
  is->audclk.paused = is->vidclk.paused = is->extclk.paused = is->paused.load();
}

// Where a pause asked now stands (seconds), when the sound gives the position
// and the picture at its place is not on screen: NaN to stand on the picture
// shown. Before the open's first picture is on screen, that first picture is
// the one at the place the sound reached, not the first one queued; one
// already taken may still wait for its renderer (seconds on a busy machine),
// and a later one is drawn in its place. So too while the pictures still
// catch up with the sound after a first picture that came far behind it: the
// position never runs back to the picture on screen.
double TFFBasePlayer::SoundPlaceToPauseAt(TVideoState* is) {
  if (is->video_stream < 0 || is->open_paused || is->seek_paused) return NAN;
  if (is->audclk.serial != is->audioq.serial || std::isnan(get_clock(&is->audclk))) return NAN;
  const int64_t position = FCurrentPTS;
  if (position < 0) return NAN;
  const double at = double(position + is->StartTime) / 1000000.0;
  if (is->pictq.rindex_shown) {
    if (Fdisplay_disable || is->show_mode != SHOW_MODE_VIDEO) return NAN;
    std::lock_guard<std::mutex> lk(is->pictq.mutex);
    const TFFFrame* on = is->pictq.current;
    if (on && (!is->catching_up || on->serial != is->videoq.serial)) return NAN;
    if (!on) on = frame_queue_peek_last(&is->pictq);
    if (std::isnan(on->pts) || on->pts + on->duration > at) return NAN;
  }
  return at;
}

// Pauses a playing stream (under FPauseLock). Its place is marked before the
// pause: a position taken as the pause comes stands there, never on the
// picture behind it. True when the pause stands where the sound reached: the
// refresh reports it once the picture there is on screen.
bool TFFBasePlayer::PauseStream(TVideoState* is) {
  const double at = SoundPlaceToPauseAt(is);
  if (!std::isnan(at)) is->pause_at = at;
  TogglePauseState(is);
  if (std::isnan(at)) return false;
  // Marked as with a picture queued: not reported again as it comes.
  if (is->paused)
    is->open_paused = 2;
  else
    is->pause_at = NAN;
  return is->paused;
}

bool TFFBasePlayer::PauseOpening(bool APaused) {
  // Under the lock the stream is handed out under: asked before, the stream
  // starts as asked; after, the ask goes to it.
  std::lock_guard<std::mutex> ak(FOpenAskLock);
  TVideoStateRef cb;
  {
    // The stream that played may still be the reader's while it closes: the
    // ask is not for it.
    std::lock_guard<std::mutex> sl(FStateLock);
    if (FVideoStateCB != FClosingState) cb = FVideoStateCB;
  }
  if (!cb) {
    if (FOpenPhase == 0) return false;
    FOpenPauseAsk = APaused;
    return true;
  }
  if (VideoStateRef()) return false;
  std::lock_guard<std::mutex> lk(FPauseLock);
  SetOpeningPaused(cb.get(), APaused);
  return true;
}

void TFFBasePlayer::SetOpeningPaused(TVideoState* is, bool APaused) {
  is->paused = APaused;
  // Paused, it still shows its first picture.
  if (APaused && !is->open_paused) is->open_paused = 1;
  is->audclk.paused = is->vidclk.paused = is->extclk.paused = APaused;
}

void TFFBasePlayer::Pause() {
  TVideoStateRef is = VideoStateRef();
  // An open that was on its way may have opened meanwhile: the ask goes to it.
  if (!is && (PauseOpening(true) || !(is = VideoStateRef()))) return;
  std::lock_guard<std::mutex> lk(FPauseLock);
  if (is->paused) return;
  const bool at_sound = PauseStream(is.get());
  is->step = 0;
  if (!at_sound) SetPlayState(psPause);
}

void TFFBasePlayer::Resume() {
  TVideoStateRef is = VideoStateRef();
  if (!is && (PauseOpening(false) || !(is = VideoStateRef()))) return;
  std::lock_guard<std::mutex> lk(FPauseLock);
  if (is->paused)
    TogglePauseState(is.get());
  else if (!is->step)
    return;
  // A step still in flight is taken back, so the refresh does not pause
  // again after its picture and the stream plays on.
  is->step = 0;
  SetPlayState(psResume);
}

void TFFBasePlayer::TogglePause() {
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  std::lock_guard<std::mutex> lk(FPauseLock);
  bool at_sound = false;
  if (is->paused)
    TogglePauseState(is.get());
  else
    at_sound = PauseStream(is.get());
  is->step = 0;
  if (!at_sound) SetPlayState(is->paused ? psPause : psResume);
}

// An open still under way steps once it is there: opened paused, its first
// picture is shown as that, and the step's is the one after it.
bool TFFBasePlayer::StepOpening() {
  TVideoStateRef cb = VideoStateCB();
  if (!cb || VideoStateRef()) return false;
  std::lock_guard<std::mutex> lk(FPauseLock);
  if (cb->step)
    cb->step_due++;
  else
    cb->step_due = 1;
  cb->step = 1;
  cb->paused = 0;
  cb->audclk.paused = cb->vidclk.paused = cb->extclk.paused = 0;
  return true;
}

void TFFBasePlayer::StepToNextFrame() {
  TVideoStateRef is = VideoStateRef();
  if (!is) {
    StepOpening();
    return;
  }
  std::lock_guard<std::mutex> lk(FPauseLock);
  const int was = is->step;
  if (!is->paused) {
    // A step still under way owes one more picture, also when its own is
    // already on screen and the pause after it still to come.
    if (was)
      is->step_due++;
    else
      is->step_due = 1;
  } else if (!paused_at_sound(is.get()) && StepFromShownPicture(is.get())) {
    is->step_due = 0;  // the seek's picture, shown paused, is the step's
  } else {
    // The open-paused and seek-paused marks stay: a first picture still to
    // come is shown as that, and the step's picture is the one after it.
    // Marked before play goes on: a refresh running at once shows the
    // step's picture and pauses on it, not plays past it.
    is->step_due = 1;
    is->step = 1;
    TogglePauseState(is.get());
  }
  is->step = 1;  // also after the seek, which takes a step back
  if (was) return;
  // Before the play is reported, the play thread reports the step.
  std::lock_guard<std::mutex> ol(FOpenStateLock);
  if (FPlayReported) SetPlayState(psStep);
}

// Pictures after the one on screen were dropped as late before the pause: the
// next one is found by a seek made while paused, back to the picture on
// screen, that goes on from just after it (and stays paused on it). False
// when the next picture is still to come from the queue.
bool TFFBasePlayer::StepFromShownPicture(TVideoState* is) {
  if (is->video_stream < 0 || is->seek_req) return false;
  double shown_pts;
  {
    std::unique_lock<std::mutex> lk;
    TFFFrame* shown = frame_queue_lock_current(&is->pictq, lk);
    if (!shown || std::isnan(shown->pts) || shown->serial != is->videoq.serial ||
        !dropped_after(is, shown->pts, shown->serial))
      return false;
    shown_pts = shown->pts;
  }
  // Pictures and sound before the next picture's time are dropped after the
  // seek; a thousandth of a second lies inside any picture's duration.
  is->continue_pts = shown_pts + 0.001;
  is->seek_continue = 1;
  StreamSeek(is, int64_t(std::nearbyint(shown_pts * AV_TIME_BASE)), 0, AVSEEK_FLAG_BACKWARD, false);
  return true;
}

void TFFBasePlayer::EndStep(TVideoState* is) {
  std::lock_guard<std::mutex> lk(FPauseLock);
  if (is->step && !is->paused && is->step_due <= 0) TogglePauseState(is);
}

void TFFBasePlayer::ToggleAudioDisplay() {
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  WriteShowMode(TShowMode(is->show_mode % 4 + 1));
}

bool TFFBasePlayer::StreamSeek(TVideoState* is, int64_t pos, int64_t rel, int flags, bool AWait) {
  int serial_before;
  {
    std::lock_guard<std::mutex> lk(is->seek_lock);
    if (is->seek_req) {
      // The newest seek wins: the pending one is replaced, or followed at
      // once by this one if the read thread is already carrying it out.
      is->seek_again = 1;
      is->seek_continue = 0;
    }
    FSeeking = true;
    is->seek_paused = is->paused.load();
    is->step = 0;
    is->seek_pos = pos;
    is->seek_rel = rel;
    is->seek_flags = flags;
    FSeekEvent.ResetEvent();
    serial_before = is->seek_serial;
    is->seek_req = 1;
  }
  is->continue_read_thread.notify_all();
  if (FState == psEnd) SetPlayState(psPlay);
  if (!AWait) return true;
  WaitServing(FSeekEvent, 100);
  if (is->video_stream < 0) return true;
  if (is->seek_serial == serial_before) {
    WaitServing(FPictEvent, 100);  // the seek failed: play goes on from where it was
    return true;
  }
  // A picture queued before the seek was carried out may set FPictEvent: the
  // wait ends with the seek's own first picture on screen (and the position
  // taken from it), or when no picture comes after it. It also ends when the
  // seek ends otherwise (paused by hand meanwhile, its picture stays queued
  // until play goes on) or the stream is closed or replaced.
  while (!AppTerminating && !is->abort_request && is->video_stream >= 0 && is->shown_serial < is->seek_serial &&
         !(is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0) && FSeeking &&
         VideoStateRef().get() == is) {
    PumpMessages();
    SleepMs(2);
  }
  return true;
}

void TFFBasePlayer::EndSeekWith(TVideoState* is, int ASerial) {
  std::lock_guard<std::mutex> lk(is->seek_lock);
  if (!is->seek_req && ASerial >= is->seek_serial) FSeeking = false;
}

// A new sound track starts where the reader has got to, ahead of the picture:
// the input is sought back to the picture on screen. A seek on its way
// already brings the new track to its own place, and after the end there is
// nothing left to play.
void TFFBasePlayer::ContinueAfterSwitch(TVideoState* is) {
  if (is->video_stream < 0 || is->EndEventDone) return;
  {
    // The new track is heard once a seek ended from now on has brought it
    // to its place: the one on its way, or the one asked below.
    std::lock_guard<std::mutex> lk(is->seek_lock);
    is->audio_switch_seeks = is->seeks_ended + 1;
    if (is->seek_req) return;
  }
  if (is->shown_serial < is->seek_serial) {
    // Carried out, its first picture not shown yet: once more, to its
    // target, and as exactly as it was made. Made as a going-on, so that the
    // picture on screen stays until the reader has made it: the seek's
    // pictures already decoded would otherwise be shown and then shown
    // again from its target.
    if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("switch seeks again");
    if (is->continue_vserial != is->seek_serial) is->continue_pts = NAN;
    is->seek_continue = 1;
    if (!StreamSeek(is, is->seek_pos, is->seek_rel, is->seek_flags, false)) is->seek_continue = 0;
    return;
  }
  TFFFrame* shown = is->pictq.rindex_shown ? frame_queue_peek_last(&is->pictq) : nullptr;
  if (!shown || shown->serial != is->videoq.serial || std::isnan(shown->pts)) {
    is->audio_switch_seeks = 0;  // no place to go back to: it plays from where it is read
    return;
  }
  is->continue_pts = shown->pts;
  is->seek_continue = 1;
  if (!StreamSeek(is, int64_t(std::nearbyint(shown->pts * AV_TIME_BASE)), 0, AVSEEK_FLAG_BACKWARD, false))
    is->seek_continue = 0;
}

void TFFBasePlayer::Seek(int64_t APTS, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoStateRef is = VideoStateRef();
  if (!is || APTS == AV_NOPTS_VALUE) return;
  if (!(ASeekFlags & SeekFlag(sfByte))) {
    if (AVFormatContext* ic = is->ic; ic && ic->start_time != AV_NOPTS_VALUE) APTS += ic->start_time;
  }
  StreamSeek(is.get(), APTS, 0, SeekFlagsToAVSeekFlags(ASeekFlags), AWaitForSeekEnd);
}

void TFFBasePlayer::SeekToPicture(int64_t APTS) {
  TVideoStateRef is = VideoStateRef();
  if (!is || APTS == AV_NOPTS_VALUE) return;
  if (AVFormatContext* ic = is->ic; ic && ic->start_time != AV_NOPTS_VALUE) APTS += ic->start_time;
  // A seek still on its way is replaced without its own continuation.
  if (is->video_stream < 0 || is->seek_req) {
    StreamSeek(is.get(), APTS, 0, AVSEEK_FLAG_BACKWARD, false);
    return;
  }
  // A millisecond early: positions are rounded to microseconds.
  is->continue_pts = double(APTS - 1000) / AV_TIME_BASE;
  is->seek_continue = 1;
  if (!StreamSeek(is.get(), APTS, 0, AVSEEK_FLAG_BACKWARD, false)) is->seek_continue = 0;
}

void TFFBasePlayer::Seek(double ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  AVFormatContext* ic = is->ic;
  if (ASeekFlags & SeekFlag(sfByte)) {
    int64_t pos = -1;
    if (is->video_stream >= 0) pos = frame_queue_last_pos(&is->pictq);
    if (pos < 0 && is->audio_stream >= 0) pos = frame_queue_last_pos(&is->sampq);
    if (pos < 0 && ic && ic->pb) pos = dyn::avio_seek(ic->pb, 0, SEEK_CUR);
    double incr = ADelta;
    if (ic && ic->bit_rate)
      incr *= ic->bit_rate / 8.0;
    else
      incr *= 180000.0;
    StreamSeek(is.get(), int64_t(std::nearbyint(pos + incr)), int64_t(std::nearbyint(incr)),
               SeekFlagsToAVSeekFlags(ASeekFlags), AWaitForSeekEnd);
    return;
  }
  double pos = NAN;
  if (is->video_stream >= 0) pos = get_clock(&is->vidclk);
  if (std::isnan(pos))
    pos = get_master_sync_type(is.get()) == AV_SYNC_AUDIO_MASTER ? get_clock(&is->audclk) : get_clock(&is->extclk);
  if (std::isnan(pos)) pos = double(is->seek_pos / AV_TIME_BASE);
  StreamSeek(is.get(), int64_t(std::nearbyint((pos + ADelta) * AV_TIME_BASE)),
             int64_t(std::nearbyint(ADelta * AV_TIME_BASE)), SeekFlagsToAVSeekFlags(ASeekFlags), AWaitForSeekEnd);
}

void TFFBasePlayer::FlushQueue() {
  if (TVideoStateRef is = VideoStateRef()) {
    is->flush_req = 1;
    is->continue_read_thread.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Streams

int TFFBasePlayer::AudioStreamIndex() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->audio_stream.load() : -1;
}
int TFFBasePlayer::VideoStreamIndex() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->video_stream.load() : -1;
}
int TFFBasePlayer::SubtitleStreamIndex() {
  TVideoStateRef is = VideoStateRef();
  return is ? is->subtitle_stream.load() : -1;
}

void TFFBasePlayer::SetStreamIndex(int AType, int AIndex) {
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  if (AType == AVMEDIA_TYPE_AUDIO) {
    if (AIndex == is->audio_stream) return;
    // Through a channel thread, awaited while the main thread is served.
    // Silent from the ask on: the thread may start late on a busy machine,
    // and a seek asked just before would meanwhile play the old track from
    // its target.
    struct TSilent {
      TVideoState* is;
      ~TSilent() { is->audio_switching = 0; }
    } silent{is.get()};
    is->switch_in_seek = FSeeking.load();
    is->audio_switching = 1;
    TPlayerThread channel;
    channel.Start([this, is, AIndex] {
      if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("switching");
      SwitchStream(is.get(), AVMEDIA_TYPE_AUDIO, AIndex);
      // Made: the picture on screen is free as soon as the new track can go
      // on from it, also when a waiting seek asked meanwhile (the main thread
      // is served) holds the asker.
      is->audio_switching = 0;
    });
    channel.WaitFor();
    return;
  }
  SwitchStream(is.get(), AType, AIndex);
}

void TFFBasePlayer::SetAudioStreamIndex(int AIndex) { SetStreamIndex(AVMEDIA_TYPE_AUDIO, AIndex); }
void TFFBasePlayer::SetVideoStreamIndex(int AIndex) {
  TVideoStateRef is = VideoStateRef();
  if (is && AIndex != is->video_stream) SetStreamIndex(AVMEDIA_TYPE_VIDEO, AIndex);
}
void TFFBasePlayer::SetSubtitleStreamIndex(int AIndex) {
  TVideoStateRef is = VideoStateRef();
  if (is && AIndex != is->subtitle_stream) SetStreamIndex(AVMEDIA_TYPE_SUBTITLE, AIndex);
}

// ---------------------------------------------------------------------------
// The picture on screen

bool TFFBasePlayer::CurrentAVFrame(AVFrame* AFrame) {
  dyn::av_frame_unref(AFrame);
  TVideoStateRef is = VideoStateRef();
  if (!is || is->video_stream < 0) return false;
  std::unique_lock<std::mutex> lk;
  TFFFrame* vp = frame_queue_lock_current(&is->pictq, lk);
  if (!vp || !vp->frame || !vp->frame->buf[0]) return false;
  return dyn::av_frame_ref(AFrame, vp->frame) >= 0;
}

TBitmap& TFFBasePlayer::CurrentFrame() {
  int64_t pts;
  return CurrentFrame(pts);
}

TBitmap& TFFBasePlayer::CurrentFrame(int64_t& APTS) {
  TBitmap* bmp = nullptr;
  if (!CurrentFrame(bmp, APTS)) FRGBConverter->Bitmap().SetSize(0, 0);
  return FRGBConverter->Bitmap();
}

bool TFFBasePlayer::CurrentFrame(TBitmap*& ABitmap) {
  int64_t pts;
  return CurrentFrame(ABitmap, pts);
}
