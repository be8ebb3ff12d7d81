#include "FFPlay.h"

#include <cmath>

#include "SDL2Stubs.h"

TCustomPlayer::TCustomPlayer(TComponent* AOwner) : TFFBasePlayer(AOwner) {}

TCustomPlayer::~TCustomPlayer() { ShutdownPlayer(); }

void TCustomPlayer::ShutdownPlayer() {
  if (FShutDown) return;
  FShutDown = true;
  // An open still under way is cancelled before it is awaited: a source that
  // accepts the connection and never answers would hold the close for the
  // whole wait.
  CancelTryOpen();
  WaitForTryOpen();
  WaitForOpener();
  // Detached by a flag: the handlers themselves may be in use on other threads.
  FEventsDetached = true;
  Stop(true);
  // A cancelled open is awaited to its end: its threads use this player.
  for (int i = 0; i < 6000 && (FTryOpen || VideoStateCB()); i++) {
    Stop(true);
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::unique_ptr<TPlayerThread>> fails;
  {
    std::lock_guard<std::mutex> lk(FFailLock);
    fails.swap(FFailThreads);
  }
  fails.clear();
  if (FPlayThread) FPlayThread->WaitFor();
  DisplayEnded();
  UnregisterPlayer(this);
  SDLLoader()->Quit(this);
}

bool TCustomPlayer::Open(const TPathFileName& AFileName, HWND_T AScreenHandle, bool APaused) {
  return InternalOpen(AFileName, AScreenHandle, APaused, true);
}

void TCustomPlayer::TryOpen(const TPathFileName& AFileName, HWND_T AScreenHandle, bool APaused) {
  InternalOpen(AFileName, AScreenHandle, APaused, false);
}

std::vector<std::string> TCustomPlayer::VideoDrivers() const { return SDLLoader()->VideoDrivers(); }
std::string TCustomPlayer::VideoDriver() const { return SDLLoader()->CurrentVideoDriver(); }

void TCustomPlayer::SetAspectRatio(double v) {
  if (v == FAspectRatio) return;
  FAspectRatio = v;
  if (TVideoStateRef is = VideoStateRef()) PushRefreshEvent(is.get());
}

void TCustomPlayer::SetVideoHookBitsPixel(int v) {
  FRGBConverter->SetBitsPixel(v);
  FHookConverter->SetBitsPixel(v);
}

void TCustomPlayer::WriteShowMode(TShowMode Value) {
  FShowMode = Value;
  TVideoStateRef is = VideoStateRef();
  if (!is) return;
  int mode = int(Value);
  if (Value == smDefault) mode = is->video_st ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
  if (mode != is->show_mode) {
    is->show_mode = mode;
    is->force_refresh = 1;
  }
}

void TCustomPlayer::DoFileOpen() {
  struct THostSize {
    TCustomPlayer* p;
    // A size left open takes the host window's.
    ~THostSize() {
      int w, h;
      if (p->FScreenHandle && (!p->Fscreen_width || !p->Fscreen_height) &&
          platform::ScreenHostSize(p->FScreenHandle, w, h)) {
        p->Fscreen_width = w;
        p->Fscreen_height = h;
      }
    }
  } host{this};
  TVideoStateRef is = VideoStateRef();
  if (!is || !OnFileOpen) return;
  int w = -1, h = -1;
  if (AVStream* st = is->video_st; st && st->codecpar->width > 0) {
    w = st->codecpar->width;
    h = st->codecpar->height;
  }
  int sw = Fscreen_width, sh = Fscreen_height;
  OnFileOpen(this, is->IsImage2 ? 0 : is->FileDuration, w, h, sw, sh);
  Fscreen_width = sw;
  Fscreen_height = sh;
}

bool TCustomPlayer::DoVideoHook(AVFrame* frame, double pts) {
  if (!FVideoHook || !OnVideoHook || FEventsDetached) return false;
  if (!FHookConverter->PictureToRGB(frame->data, frame->linesize, AVPixelFormat(frame->format), frame->width,
                                    frame->height, true)) {
    LogMsg(llError, FHookConverter->LastErrMsg());
    return false;
  }
  if (!FVideoHook || !OnVideoHook || FEventsDetached) return false;
  bool update = true;
  TVideoStateRef is = VideoStateRef();
  const int64_t start = is ? is->StartTime : 0;
  TBitmap& bmp = FHookConverter->Bitmap();
  try {
    OnVideoHook(this, &bmp, std::isnan(pts) ? AV_NOPTS_VALUE : int64_t(std::nearbyint(pts * 1000000.0)) - start,
                update);
  } catch (const std::exception& e) {
    LogMsg(llError, std::string("Error occurs OnVideoHook: ") + e.what());
    return false;
  }
  if (!update) return false;
  FHookConverter->BitmapToRGB();
  if (!FHookConverter->RGBToPicture(frame->data, frame->linesize, AVPixelFormat(frame->format), frame->width,
                                    frame->height)) {
    LogMsg(llError, FHookConverter->LastErrMsg());
    return false;
  }
  return true;
}

int TCustomPlayer::QueuePicture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                                int serial) {
  FHookingAVFrame = src_frame;
  if (FVideoHook && OnVideoHook && dyn::av_frame_make_writable(src_frame) >= 0) DoVideoHook(src_frame, pts);
  DoFrameHook(src_frame->data, src_frame->linesize, AVPixelFormat(src_frame->format), src_frame->width,
              src_frame->height, pts);
  TFFFrame* vp = frame_queue_peek_writable(&is->pictq);
  if (!vp) return -1;
  {
    std::lock_guard<std::mutex> lk(vp->lock);
    vp->sar = src_frame->sample_aspect_ratio;
    vp->uploaded = 0;
    vp->width = src_frame->width;
    vp->height = src_frame->height;
    vp->format = src_frame->format;
    vp->key_frame = src_frame->key_frame != 0;
    FFrameWidth = vp->width;
    FFrameHeight = vp->height;
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    set_default_window_size(vp->width, vp->height, vp->sar);
    dyn::av_frame_move_ref(vp->frame, src_frame);
  }
  if (serial != is->first_picture_serial) {
    is->first_picture_pts = pts;
    is->first_picture_serial = serial;
  }
  PictureQueued(is);
  frame_queue_push(&is->pictq);
  is->pictq_total_size++;
  // The play loop may be waiting on an empty queue: this picture may be due.
  if (frame_queue_nb_remaining(&is->pictq) == 1) WakePlayLoop();
  return 0;
}

int TCustomPlayer::SubtitleThread(TVideoState* is) {
  for (;;) {
    TFFFrame* sp = frame_queue_peek_writable(&is->subpq);
    if (!sp) return 0;
    const int got = decoder_decode_frame(&is->subdec, nullptr, &sp->sub, this);
    if (got < 0) break;
    if (got && sp->sub.format == 0) {
      sp->pts = sp->sub.pts != AV_NOPTS_VALUE ? double(sp->sub.pts) / AV_TIME_BASE : 0;
      sp->serial = is->subdec.pkt_serial;
      sp->width = is->subdec.avctx->width;
      sp->height = is->subdec.avctx->height;
      sp->uploaded = 0;
      frame_queue_push(&is->subpq);
    } else if (got) {
      dyn::avsubtitle_free(&sp->sub);
    }
  }
  return 0;
}

void CalculateDisplayRect(int& x, int& y, int& w, int& h, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                          int pic_width, int pic_height, AVRational pic_sar, double aspect_ratio) {
  AVRational aspect;
  if (aspect_ratio > 0) {
    aspect = dyn::av_d2q(aspect_ratio, 4096);
  } else {
    if (av_cmp_q(pic_sar, av_make_q(0, 1)) <= 0) pic_sar = av_make_q(1, 1);
    aspect = dyn::av_mul_q(pic_sar, av_make_q(pic_width, pic_height));
  }
  if (aspect.num <= 0 || aspect.den <= 0) aspect = av_make_q(1, 1);
  int64_t height = scr_height;
  int64_t width = (height * aspect.num / aspect.den) & ~1;
  if (width > scr_width) {
    width = scr_width;
    height = (width * aspect.den / aspect.num) & ~1;
  }
  x = int((scr_width - width) / 2);
  y = int((scr_height - height) / 2);
  x += scr_xleft;
  y += scr_ytop;
  w = std::max(int(width), 1);
  h = std::max(int(height), 1);
}

void TCustomPlayer::VideoRefresh(TVideoState* is, double& remaining_time) {
  bool seek_done = is->seek_done;
  if (!is->paused && get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && is->realtime)
    check_external_clock_speed(is);
  if (!Fdisplay_disable && is->show_mode != SHOW_MODE_VIDEO && is->audio_st) {
    const double time = NowSeconds();
    if (is->force_refresh || is->last_vis_time + Frdftspeed < time) {
      VideoDisplay(is);
      is->last_vis_time = time;
    }
    remaining_time = std::min(remaining_time, is->last_vis_time + Frdftspeed - time);
  }
  // A step's picture ends it. The first picture of an open made paused or of
  // a seek is that open's or seek's, never a step's, however late it comes: a
  // step asked before it shows the picture after it.
  bool advanced = false, stepped = false, step_picture = false;
  if (is->video_st) {
    for (;;) {
      if (frame_queue_nb_remaining(&is->pictq) == 0) break;
      if (is->seek_req && is->seek_continue) break;  // the picture on screen stays until the seek
      // A sound-track switch under way: the picture on screen stays until the
      // new track can go on from it (a switch made late on a busy machine
      // would otherwise start it where the pictures had got to, and the sound
      // between would be lost). Asked during a seek, from its first picture.
      if (is->audio_switching && is->pictq.rindex_shown &&
          (!is->switch_in_seek || (!is->seek_req && is->shown_serial >= is->seek_serial)))
        break;
      TFFFrame* lastvp = frame_queue_peek_last(&is->pictq);
      TFFFrame* vp = frame_queue_peek(&is->pictq);
      // A seek made while paused that the reader has not carried out yet:
      // the queued pictures are stale only once it has (their serial then
      // differs); should it fail, play goes on from them.
      if (is->seek_paused == 1 && vp->serial == is->videoq.serial) break;
      if ((is->step_to_key_frame && !vp->key_frame) || vp->serial != is->videoq.serial) {
        frame_queue_next(&is->pictq);
        continue;
      }
      if (const double hold = FHoldUntil.load(); hold > 0 && hold > NowSeconds()) {
        PrepareScreen();
        PrepareDraw(is, vp);
        break;
      }
      // Paused before the open's first picture: the picture at the place
      // the sound reached is the first one shown, however late on the clock.
      const bool at_pause = paused_at_sound(is);
      if (const double at = is->pause_at; at_pause) {
        if (frame_queue_nb_remaining(&is->pictq) > 1) {
          const TFFFrame* nextvp = frame_queue_peek_next(&is->pictq);
          if (nextvp->serial == vp->serial && nextvp->pts <= at) {
            frame_queue_next(&is->pictq);
            continue;
          }
        } else if (vp->pts + vp->duration <= at && is->viddec.finished != is->videoq.serial) {
          break;  // that picture is still to come
        }
      }
      if (lastvp->serial != vp->serial) is->frame_timer = NowSeconds();
      const bool paused = is->paused;
      const bool first = is->open_paused || is->seek_paused;
      // Paused, the clock stands on the picture on screen (the queue's last
      // one when none is drawn), not on the next one: pictures dropped as
      // late before it would put the position far ahead of the screen. Only
      // this thread moves the one on screen.
      if (paused && !first) {
        const TFFFrame* on = is->pictq.current ? is->pictq.current.load() : lastvp;
        std::lock_guard<std::mutex> lk(is->pictq.mutex);
        if (!std::isnan(on->pts)) set_clock(&is->vidclk, on->pts, on->serial);
        break;
      }
      const double last_duration = vp_duration(is, lastvp, vp);
      double delay = compute_target_delay(last_duration, is);
      // Steps owed one after another show each picture its own length, also
      // when the pictures are late on the clock (the sound played on).
      if (!first && is->step) delay = std::max(delay, last_duration / master_clock_speed(is));
      const double time = NowSeconds();
      // Once this thread was held, the frame timer lags and the pictures would
      // be taken one after another until it caught up, running ahead of the
      // external clock they follow: none is taken before that clock is within
      // the sync threshold of it, and the schedule starts again from there.
      if (!first && !is->step && get_master_sync_type(is) == AV_SYNC_EXTERNAL_CLOCK && !clock_waits_picture(is)) {
        const double ahead = vp->pts - get_master_clock(is);
        const double threshold = std::max(AV_SYNC_THRESHOLD_MIN, std::min(AV_SYNC_THRESHOLD_MAX, last_duration));
        if (ahead > threshold && ahead < is->max_frame_duration) {
          is->frame_timer = time;
          remaining_time = std::min((ahead - threshold) / master_clock_speed(is), remaining_time);
          break;
        }
      }
      if (time < is->frame_timer + delay) {
        remaining_time = std::min(is->frame_timer + delay - time, remaining_time);
        break;
      }
      if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("taking a picture");
      // Paused since it was read above: the picture on screen stays, so one
      // who reads it once the pause returns reads the one play stands on.
      if (!first && !frame_queue_begin_draw_playing(&is->pictq, is->paused)) break;
      is->frame_timer += delay;
      if (delay > 0 && time - is->frame_timer > AV_SYNC_THRESHOLD_MAX) is->frame_timer = time;
      {
        std::lock_guard<std::mutex> lk(is->pictq.mutex);
        is->picture_taken = true;
        // A first picture far behind the sound (a busy machine held its
        // decoder): while it and those queued with it are shown, a pause
        // stands where the sound reached.
        const bool first_here = !is->pictq.rindex_shown || lastvp->serial != vp->serial;
        if (first_here) {
          TFrameQueue& q = is->pictq;
          is->catch_up_last = q.queue[(q.rindex + q.size - 1) % q.max_size].pts;
        }
        is->catching_up = (first_here || (is->catching_up && vp->pts <= is->catch_up_last)) &&
                          behind_the_sound(is, vp);
        if (!std::isnan(vp->pts)) update_video_pts(is, vp->pts, vp->pos, vp->serial);
        if (clock_waits_picture(is) && !std::isnan(vp->pts)) {
          set_clock(&is->extclk, vp->pts, is->extclk.serial);
          is->vidclk.paused = is->extclk.paused = 1;
        }
      }
      if (is->seek_done) seek_done = true;
      if (frame_queue_nb_remaining(&is->pictq) > 1 && !is->step) {
        TFFFrame* nextvp = frame_queue_peek_next(&is->pictq);
        const double duration = vp_duration(is, vp, nextvp);
        const bool may_drop = Fframedrop > 0 || (Fframedrop && get_master_sync_type(is) != AV_SYNC_VIDEO_MASTER);
        // A seek made while paused shows its first new picture, the one at the
        // target, however many the decoder queued before this refresh ran.
        const double late_after = is->frame_timer + duration / master_clock_speed(is);
        if ((may_drop && time > late_after && !is->IsDevice && !at_pause) || (seek_done && !is->seek_paused)) {
          is->frame_drops_late++;
          note_dropped_picture(is, vp->pts, vp->serial);
          frame_queue_next(&is->pictq);
          continue;
        }
      }
      if (is->subtitle_st) {
        while (frame_queue_nb_remaining(&is->subpq) > 0) {
          TFFFrame* sp = frame_queue_peek(&is->subpq);
          TFFFrame* sp2 = frame_queue_nb_remaining(&is->subpq) > 1 ? frame_queue_peek_next(&is->subpq) : nullptr;
          const double vpts = is->vidclk.pts;
          if (sp->serial != is->subtitleq.serial || vpts > sp->pts + sp->sub.end_display_time / 1000.0 ||
              (sp2 && vpts > sp2->pts + sp2->sub.start_display_time / 1000.0))
            frame_queue_next(&is->subpq);
          else
            break;
        }
      }
      frame_queue_begin_draw(&is->pictq);
      frame_queue_next(&is->pictq);
      advanced = true;
      if (!first && is->step) {
        stepped = --is->step_due <= 0;
        step_picture = true;
      }
      // More pictures waiting: look again at once instead of after a whole
      // refresh period, so late pictures catch up and due ones keep time.
      if (frame_queue_nb_remaining(&is->pictq) > 0) remaining_time = 0;
      is->force_refresh = 1;
      break;
    }
    // A pause that stood where the sound reached holds from here.
    const bool pause_shown = advanced && is->pictq.rindex_shown && is->paused && paused_at_sound(is);
    if (advanced && is->pictq.rindex_shown) {
      is->open_paused = 0;
      is->pause_at = NAN;
      if (is->seek_paused != 1) is->seek_paused = 0;
    }
    if (!Fdisplay_disable && is->force_refresh && is->show_mode == SHOW_MODE_VIDEO && is->pictq.rindex_shown)
      VideoDisplay(is);
    is->picture_taken = false;
    frame_queue_end_draw(&is->pictq);
    if (pause_shown) SetPlayState(psPause);
    // The next step's picture is due its length after this one is on screen.
    if (step_picture) is->frame_timer = NowSeconds();
    if (advanced && is->clock_waits_picture) StartClocksOnPicture(is);
    // Outside the draw: ending a step may wait on the reader.
    if (advanced) {
      // A redraw asked meanwhile (an expose) does not make the step go on.
      if (stepped && !is->paused) EndStep(is);
      if (is->step_to_key_frame && !is->paused) {
        is->step_to_key_frame = 0;
        FStepToKeyFrame = false;
        TogglePauseState(is);
      }
    }
  }
  UpdatePosition();
  if (TFFFrame* shown = is->pictq.current) is->shown_serial = shown->serial;
  if (FSeeking && is->video_st) EndSeekOnScreen(is);
  // A paused picture is drawn again once the window's new size can be given.
  is->force_refresh = FSizePending;
}

// The first picture of the open, or of a seek, is on screen: the clocks run
// from it now, not from when sound or a seek first set them. A picture of an
// earlier place (a redraw while the seek is carried out) starts nothing.
void TCustomPlayer::StartClocksOnPicture(TVideoState* is) {
  if (!is->pictq.rindex_shown) return;
  const TFFFrame* vp = frame_queue_peek_last(&is->pictq);
  if (vp->serial != is->videoq.serial) return;
  const bool waited = clock_waits_picture(is);
  is->clock_waits_picture = 0;
  if (!waited) return;
  const double now = NowSeconds();
  if (!std::isnan(vp->pts)) {
    set_clock_at(&is->vidclk, vp->pts, vp->serial, now);
    set_clock_at(&is->extclk, vp->pts, is->extclk.serial, now);
  }
  is->frame_timer = now;
  is->vidclk.paused = is->extclk.paused = is->paused.load();
}

// A seek ends once its first picture is on screen (taken for it when no
// picture is drawn), or when the decoder has nothing more to give after it.
// Paused by hand during a seek, the picture stays queued until play goes on:
// the seek ends once it is there.
void TCustomPlayer::EndSeekOnScreen(TVideoState* is) {
  int serial = -1;
  if (Fdisplay_disable || is->show_mode != SHOW_MODE_VIDEO) {
    if (is->pictq.rindex_shown) serial = frame_queue_peek_last(&is->pictq)->serial;
  } else {
    std::unique_lock<std::mutex> lk;
    if (TFFFrame* shown = frame_queue_lock_current(&is->pictq, lk)) serial = shown->serial;
  }
  if (is->paused && !is->seek_paused && !is->open_paused && frame_queue_nb_remaining(&is->pictq) > 0)
    serial = std::max(serial, frame_queue_peek(&is->pictq)->serial);
  if (is->viddec.finished == is->videoq.serial && frame_queue_nb_remaining(&is->pictq) == 0)
    serial = is->videoq.serial;
  if (serial >= 0) EndSeekWith(is, serial);
}

namespace {
// Hands AUse the picture on screen under its lock; false when none is shown
// or AUse fails.
template <typename F>
bool WithShownPicture(const TVideoStateRef& is, int64_t& APTS, F&& AUse) {
  APTS = AV_NOPTS_VALUE;
  if (!is || is->video_stream < 0) return false;
  std::unique_lock<std::mutex> lk;
  TFFFrame* vp = frame_queue_lock_current(&is->pictq, lk);
  if (!vp || !vp->frame || !vp->frame->linesize[0] || vp->width <= 0 || vp->format < 0 ||
      vp->format >= AV_PIX_FMT_NB)
    return false;
  if (!AUse(vp)) return false;
  if (!std::isnan(vp->pts)) APTS = int64_t(std::nearbyint(vp->pts * 1000000.0)) - is->StartTime;
  return true;
}
}  // namespace

bool TCustomPlayer::CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) {
  return WithShownPicture(VideoStateRef(), APTS, [&](TFFFrame* vp) {
    if (!FRGBConverter->PictureToRGB(vp->frame->data, vp->frame->linesize, AVPixelFormat(vp->format), vp->width,
                                     vp->height, true))
      return false;
    ABitmap = &FRGBConverter->Bitmap();
    return true;
  });
}

bool TCustomPlayer::ShownPicture(int64_t& APTS) {
  return WithShownPicture(VideoStateRef(), APTS, [](TFFFrame*) { return true; });
}

bool TCustomPlayer::SoughtPictureOnItsWay(TBitmap*& ABitmap, int64_t& APTS) {
  APTS = AV_NOPTS_VALUE;
  TVideoStateRef is = VideoStateRef();
  if (!is || is->video_stream < 0) return false;
  TFrameQueue& q = is->pictq;
  TFFFrame* vp = nullptr;
  int serial = -1;
  double pts = NAN;
  {
    std::lock_guard<std::mutex> lk(q.mutex);
    serial = is->videoq.serial;
    const TFFFrame* on = q.current;
    if (on && on->serial == serial) return false;
    const int waiting = frame_queue_nb_remaining(&q);
    for (int k = 0; k < waiting && !vp; k++) {
      TFFFrame* queued = &q.queue[(q.rindex + q.rindex_shown + k) % q.max_size];
      if (queued->serial == serial) vp = queued;
    }
    if (!vp) return false;
    pts = vp->pts;
  }
  // Under the slot's lock the picture is neither released nor refilled; it
  // may have been drawn meanwhile, which leaves it the same picture.
  std::lock_guard<std::mutex> lk(vp->lock);
  if (vp->serial != serial || !vp->frame || !vp->frame->linesize[0] || vp->width <= 0 || vp->format < 0 ||
      vp->format >= AV_PIX_FMT_NB || !(vp->pts == pts || (std::isnan(vp->pts) && std::isnan(pts))))
    return false;
  if (!FRGBConverter->PictureToRGB(vp->frame->data, vp->frame->linesize, AVPixelFormat(vp->format), vp->width,
                                   vp->height, true))
    return false;
  ABitmap = &FRGBConverter->Bitmap();
  if (!std::isnan(vp->pts)) APTS = int64_t(std::nearbyint(vp->pts * 1000000.0)) - is->StartTime;
  return true;
}

void TCustomPlayer::HoldPictures(bool AHold) {
  FHoldUntil = AHold ? NowSeconds() + 1.0 : 0.0;
  if (!AHold) WakePlayLoop();
}

bool TCustomPlayer::HeldPictureReady() {
  TVideoStateRef is = VideoStateRef();
  if (!is || is->video_stream < 0) return true;
  {
    std::lock_guard<std::mutex> lk(is->seek_lock);
    if (is->seek_req) return false;
  }
  const int serial = is->videoq.serial;
  TFrameQueue& q = is->pictq;
  {
    std::lock_guard<std::mutex> lk(q.mutex);
    const int waiting = frame_queue_nb_remaining(&q);
    bool queued = false;
    for (int k = 0; k < waiting && !queued; k++)
      queued = q.queue[(q.rindex + q.rindex_shown + k) % q.max_size].serial == serial;
    if (!queued) return waiting == 0 && is->viddec.finished == serial;
  }
  return ScreenReady();
}
