// The player's video output: the SDL window (a host window wrapped, or one of
// its own), the renderer and the drawing of pictures, subtitles and the sound
// display. Every renderer and texture call holds the window lock, and the
// renderer's context is let go before the lock is, so whichever thread holds
// the lock next may use or destroy the renderer.
#include <pthread.h>

#include <climits>
#include <deque>
#include <cmath>
#include <utility>

#include "FFPlay.h"
#include "SDL2Stubs.h"

namespace {

struct TTextureFormatEntry {
  AVPixelFormat format;
  Uint32 texture_fmt;
};

// Searched from the top; this machine is little-endian.
const TTextureFormatEntry TextureFormatMap[] = {
    {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_IYUV},     {AV_PIX_FMT_RGB8, SDL_PIXELFORMAT_RGB332},
    {AV_PIX_FMT_RGB444, SDL_PIXELFORMAT_RGB444},    {AV_PIX_FMT_RGB555, SDL_PIXELFORMAT_RGB555},
    {AV_PIX_FMT_BGR555, SDL_PIXELFORMAT_BGR555},    {AV_PIX_FMT_RGB565, SDL_PIXELFORMAT_RGB565},
    {AV_PIX_FMT_BGR565, SDL_PIXELFORMAT_BGR565},    {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},
    {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},      {AV_PIX_FMT_0RGB32, SDL_PIXELFORMAT_RGB888},
    {AV_PIX_FMT_0BGR32, SDL_PIXELFORMAT_BGR888},    {AV_PIX_FMT_0BGR, SDL_PIXELFORMAT_RGBX8888},
    {AV_PIX_FMT_0RGB, SDL_PIXELFORMAT_BGRX8888},    {AV_PIX_FMT_RGB32, SDL_PIXELFORMAT_ARGB8888},
    {AV_PIX_FMT_RGB32_1, SDL_PIXELFORMAT_RGBA8888}, {AV_PIX_FMT_BGR32, SDL_PIXELFORMAT_ABGR8888},
    {AV_PIX_FMT_BGR32_1, SDL_PIXELFORMAT_BGRA8888}, {AV_PIX_FMT_YUYV422, SDL_PIXELFORMAT_YUY2},
    {AV_PIX_FMT_UYVY422, SDL_PIXELFORMAT_UYVY},     {AV_PIX_FMT_NONE, SDL_PIXELFORMAT_UNKNOWN},
};

void TextureFormatOf(int format, Uint32& sdl_pix_fmt, SDL_BlendMode& blendmode) {
  blendmode = SDL_BLENDMODE_NONE;
  sdl_pix_fmt = SDL_PIXELFORMAT_UNKNOWN;
  if (format == AV_PIX_FMT_RGB32 || format == AV_PIX_FMT_RGB32_1 || format == AV_PIX_FMT_BGR32 ||
      format == AV_PIX_FMT_BGR32_1)
    blendmode = SDL_BLENDMODE_BLEND;
  for (const TTextureFormatEntry& e : TextureFormatMap) {
    if (e.format == format) {
      sdl_pix_fmt = e.texture_fmt;
      return;
    }
  }
}

void SetYUVConversionMode(const AVFrame* frame) {
  if (!dyn::SDL_SetYUVConversionMode) return;
  SDL_YUV_CONVERSION_MODE mode = SDL_YUV_CONVERSION_AUTOMATIC;
  if (frame && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUYV422 ||
                frame->format == AV_PIX_FMT_UYVY422)) {
    if (frame->color_range == AVCOL_RANGE_JPEG)
      mode = SDL_YUV_CONVERSION_JPEG;
    else if (frame->colorspace == AVCOL_SPC_BT709)
      mode = SDL_YUV_CONVERSION_BT709;
    else if (frame->colorspace == AVCOL_SPC_BT470BG || frame->colorspace == AVCOL_SPC_SMPTE170M ||
             frame->colorspace == AVCOL_SPC_SMPTE240M)
      mode = SDL_YUV_CONVERSION_BT601;
  }
  dyn::SDL_SetYUVConversionMode(mode);
}

std::string SDLError() {
  const char* e = dyn::SDL_GetError();
  return e ? e : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// Window and renderer

std::atomic<void (*)(const char*)> ScreenMakingHook{nullptr};

// Made by a thread of its own, which only this record ties to the player, so
// that the player may stop or go while it runs.
struct TScreenMaking {
  std::mutex lock;
  // Held by the maker from its start of work on the window to its release of
  // what nobody will take. A host window's owner may destroy it as soon as
  // the player lets go: a registered host's end waits for the making itself
  // (heldHost); for any other the player waits on this.
  std::mutex busy;
  HWND_T heldHost = 0;  // the host window held until the maker is done with it
  bool done = false;           // under lock
  bool abandoned = false;      // under lock
  std::function<void()> wake;  // under lock: the play thread's, until given up
  std::atomic<bool> ready{false}, givenUp{false};
  std::atomic<bool> made{false};  // holds a window or renderer to release
  // Asked.
  SDL_Window* window = nullptr;  // the player's window handed over, else made
  bool handed = false;
  HWND_T windowHost = 0;         // the host window a handed window wraps
  HWND_T handle = 0;             // a host window to wrap
  bool own = false;              // an SDL window of its own
  int width = 0, height = 0;     // 0 for a host: the size its window has
  Uint32 flags = 0;
  std::string title;
  // Made.
  SDL_Renderer* renderer = nullptr;
  Uint32 windowID = 0;
  bool rendererIsGL = false;
  std::vector<std::pair<TLogLevel, std::string>> log;
  std::string error;
};

namespace {

// Under the video lock and the making's busy lock.
void MakeScreen(TScreenMaking& m) {
  // Given up while other players' windows were being made: nothing to make.
  if (m.givenUp) return;
  SDL_Window* window = m.window;
  if (window) {
    dyn::SDL_SetWindowSize(window, m.width, m.height);
  } else if (m.handle) {
    // Fit for OpenGL from the start: else an OpenGL renderer re-creates the
    // window, which shows it again, and without a window manager SDL then
    // gives it the input focus, taking the keyboard from the host's owner.
    const bool gl = SDLLoader()->Hint(SDL_HINT_RENDER_DRIVER) != "software";
    if (gl) dyn::SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    window = dyn::SDL_CreateWindowFrom(reinterpret_cast<const void*>(m.handle));
    if (gl) {
      dyn::SDL_ResetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL);
      if (!window) window = dyn::SDL_CreateWindowFrom(reinterpret_cast<const void*>(m.handle));
    }
    if (window) {
      if (m.width <= 0 || m.height <= 0) dyn::SDL_GetWindowSize(window, &m.width, &m.height);
      dyn::SDL_SetWindowSize(window, m.width, m.height);
    }
  } else {
    window = dyn::SDL_CreateWindow(m.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, m.width,
                                   m.height, m.flags);
  }
  if (!window) {
    m.error = "Could not create SDL window: " + SDLError();
    return;
  }
  m.window = window;
  m.windowID = dyn::SDL_GetWindowID(window);
  if (m.givenUp) return;
  dyn::SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  m.renderer = dyn::SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
  if (!m.renderer) {
    m.log.emplace_back(llWarning, "Failed to initialize a hardware accelerated renderer: " + SDLError());
    m.renderer = dyn::SDL_CreateRenderer(window, -1, 0);
  }
  if (!m.renderer) {
    m.error = "Could not create SDL renderer: " + SDLError();
    return;
  }
  SDL_RendererInfo info{};
  if (dyn::SDL_GetRendererInfo(m.renderer, &info) == 0) {
    m.log.emplace_back(llInfo, "Current render driver: " + std::string(info.name ? info.name : "") +
                                   ", flags: " + std::to_string(info.flags) +
                                   ", formats num: " + std::to_string(info.num_texture_formats) +
                                   ", formats: " + std::to_string(info.texture_formats[0]) +
                                   ", width: " + std::to_string(info.max_texture_width) +
                                   ", heigth: " + std::to_string(info.max_texture_height));
    m.rendererIsGL = info.name && std::string(info.name).rfind("opengl", 0) == 0;
  }
  // The play thread draws with it next.
  if (m.rendererIsGL) dyn::SDL_GL_MakeCurrent(window, nullptr);
}

// What a player lets go of while the video lock is busy (another player's
// renderer being made holds it for seconds): released by whoever takes the
// lock to make a window or renderer next, or by a thread of its own, the
// host window it uses held (kept) until then.
struct TScreenLeft {
  std::vector<SDL_Texture*> textures;
  SDL_Renderer* renderer = nullptr;
  SDL_Window* window = nullptr;
  HWND_T host = 0;  // held until released
};

std::mutex gLeftLock;
std::deque<std::unique_ptr<TScreenLeft>> gLeft;

void ReleaseNow(TScreenLeft& l) {
  for (SDL_Texture* t : l.textures) dyn::SDL_DestroyTexture(t);
  if (l.renderer) dyn::SDL_DestroyRenderer(l.renderer);
  if (l.window) dyn::SDL_DestroyWindow(l.window);
  if (l.host) platform::ReleaseScreenHost(l.host);
}

// Under the video lock, before anything is made: in the order left, so a
// window's renderer goes before another is made on it.
void ReleaseLeft() {
  std::deque<std::unique_ptr<TScreenLeft>> left;
  {
    std::lock_guard<std::mutex> lk(gLeftLock);
    left.swap(gLeft);
  }
  for (const auto& l : left) ReleaseNow(*l);
}

// Released at once while the video lock is free; else left (above). AHost:
// the host window the window wraps, 0 for a window of its own.
void ReleaseOrLeave(std::unique_ptr<TScreenLeft> l, HWND_T AHost) {
  if (l->textures.empty() && !l->renderer && !l->window) return;
  {
    std::unique_lock<std::recursive_mutex> vl(SDLLoader()->VideoLock(), std::try_to_lock);
    if (vl.owns_lock()) {
      ReleaseLeft();
      ReleaseNow(*l);
      return;
    }
  }
  // SDL stays started while a releaser runs; a host window nobody
  // registered cannot be kept, and is let go before this returns.
  auto work = std::make_shared<char>();
  const bool held = !AHost || platform::HoldScreenHost(AHost);
  if (held && SDLLoader()->JoinWork(work.get())) {
    l->host = AHost;
    {
      std::lock_guard<std::mutex> lk(gLeftLock);
      gLeft.push_back(std::move(l));
    }
    try {
      std::thread([work] {
        pthread_setname_np(pthread_self(), "screen_release");
        {
          std::lock_guard<std::recursive_mutex> vl(SDLLoader()->VideoLock());
          ReleaseLeft();
        }
        SDLLoader()->LeaveWork(work.get());
      }).detach();
      return;
    } catch (const std::system_error&) {
      SDLLoader()->LeaveWork(work.get());
    }
  } else if (held && AHost) {
    platform::ReleaseScreenHost(AHost);
  }
  std::lock_guard<std::recursive_mutex> vl(SDLLoader()->VideoLock());
  ReleaseLeft();
  if (l) ReleaseNow(*l);
}

// What a making made and nobody took, from the player's side: the lock may be busy.
void LeaveMade(TScreenMaking& m) {
  auto l = std::make_unique<TScreenLeft>();
  l->renderer = std::exchange(m.renderer, nullptr);
  l->window = std::exchange(m.window, nullptr);
  m.made = false;
  ReleaseOrLeave(std::move(l), m.own ? 0 : m.handle ? m.handle : m.windowHost);
}

// What a making made and nobody took.
void ReleaseMade(TScreenMaking& m) {
  std::lock_guard<std::recursive_mutex> vl(SDLLoader()->VideoLock());
  if (m.renderer) dyn::SDL_DestroyRenderer(m.renderer);
  if (m.window) dyn::SDL_DestroyWindow(m.window);
  m.renderer = nullptr;
  m.window = nullptr;
  m.made = false;
}

void RunMaking(const std::shared_ptr<TScreenMaking>& m) {
  pthread_setname_np(pthread_self(), "screen_maker");
  {
    std::lock_guard<std::recursive_mutex> vl(SDLLoader()->VideoLock());
    std::lock_guard<std::mutex> bl(m->busy);
    ReleaseLeft();
    try {
      MakeScreen(*m);
    } catch (...) {
      m->error = "Could not create SDL window: unknown exception";
    }
    if (m->window || m->renderer) m->made = true;
    // Given up meanwhile: released while a host window is sure to be there.
    if (m->givenUp) ReleaseMade(*m);
  }
  if (void (*hook)(const char*) = ScreenMakingHook.load()) hook("made");
  struct TLetHostGo {
    HWND_T host;
    ~TLetHostGo() {
      if (host) platform::ReleaseScreenHost(host);
    }
  } letGo{m->heldHost};
  std::unique_lock<std::mutex> lk(m->lock);
  m->done = true;
  if (!m->abandoned) {
    // The player's wake marks the making ready under the player's own lock,
    // where its play thread looks: the player takes what was made, and may
    // go, only once this call into it is over. It cannot give the making
    // up while the lock is held.
    if (m->wake)
      m->wake();
    else
      m->ready = true;
    lk.unlock();
    if (void (*hook)(const char*) = ScreenMakingHook.load()) hook("handed");
    SDLLoader()->LeaveWork(m.get());
    return;
  }
  m->ready = true;
  lk.unlock();
  ReleaseMade(*m);
  SDLLoader()->LeaveWork(m.get());
}

}  // namespace

HWND_T TCustomPlayer::AbandonMaking() {
  std::shared_ptr<TScreenMaking> m = std::move(FMaking);
  if (!m) return 0;
  bool done;
  {
    std::lock_guard<std::mutex> lk(m->lock);
    m->abandoned = true;
    m->givenUp = true;
    m->wake = nullptr;
    done = m->done;
  }
  if (!m->own && !m->heldHost) {
    // A making under way on a host window that nothing else holds ends
    // before its owner may destroy that window (else SDL reads a window that
    // is gone), and what it made is released meanwhile, here or by the
    // maker. One not yet begun makes nothing. A registered host's end waits
    // for the making itself, so a stop or destroy need not.
    { std::lock_guard<std::mutex> bl(m->busy); }
    if (m->made) done = true;
  }
  // Made and never taken: the maker has left it to the player.
  if (done) LeaveMade(*m);
  // The play thread may be waiting for it.
  WakePlayLoop();
  if (!m->handed && !m->handle) return 0;
  FOwnWindow = false;
  if (m->handed) FWindowHost = 0;
  return std::exchange(FAttachedHost, 0);
}

HWND_T TCustomPlayer::ReleaseScreen(bool AWindow) {
  // First: what the making has is its maker's to release, and its lock
  // stays free of a renderer still being made.
  HWND_T host = AbandonMaking();
  if (!Fvis_texture && !Fsub_texture && !Fvid_texture && !Frenderer && !(AWindow && Fwindow)) {
    FRendererIsGL = false;
    return host;
  }
  auto l = std::make_unique<TScreenLeft>();
  for (SDL_Texture** t : {&Fvis_texture, &Fsub_texture, &Fvid_texture})
    if (SDL_Texture* texture = std::exchange(*t, nullptr)) l->textures.push_back(texture);
  l->renderer = std::exchange(Frenderer, nullptr);
  FRendererMade = false;
  FRendererDrew = false;
  FRendererIsGL = false;
  const HWND_T windowHost = FWindowHost;
  if (AWindow && Fwindow) {
    FWindowID = 0;  // the pump asks no more for a window about to go
    l->window = static_cast<SDL_Window*>(std::exchange(Fwindow, nullptr));
    FOwnWindow = false;
    FWindowHost = 0;
    host = std::exchange(FAttachedHost, 0);
  }
  ReleaseOrLeave(std::move(l), windowHost);
  return host;
}

void TCustomPlayer::ReleaseRenderContext() {
  if (FRendererIsGL && Fwindow) dyn::SDL_GL_MakeCurrent(static_cast<SDL_Window*>(Fwindow), nullptr);
}

std::shared_ptr<TScreenMaking> TCustomPlayer::StartMaking() {
  auto m = std::make_shared<TScreenMaking>();
  m->width = Fscreen_width > 0 ? Fscreen_width.load() : Fdefault_width.load();
  m->height = Fscreen_height > 0 ? Fscreen_height.load() : Fdefault_height.load();
  if (Fwindow) {
    m->window = static_cast<SDL_Window*>(Fwindow);
    m->windowHost = FWindowHost;
    m->handed = true;
    m->made = true;
    m->own = FOwnWindow;
    if (!FOwnWindow) {
      // A host window keeps the size its owner gave it.
      if (FHostWidth > 0) m->width = FHostWidth;
      if (FHostHeight > 0) m->height = FHostHeight;
    }
  } else if (FScreenHandle) {
    m->handle = FScreenHandle;
    int w = 0, h = 0;
    const bool known = platform::ScreenHostSize(FScreenHandle, w, h) && w > 0 && h > 0;
    m->width = known ? w : 0;
    m->height = known ? h : 0;
  } else {
    m->own = true;
    m->flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_INPUT_FOCUS | SDL_WINDOW_ALLOW_HIGHDPI;
    if (Fis_full_screen) m->flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    m->title = Fwindow_title;
    if (m->title.empty()) {
      std::lock_guard<std::mutex> lk(FTextLock);
      m->title = std::string(Finput_filename) + " @ " + ClassName() + "." + Name();
    }
  }
  if (!SDLLoader()->JoinWork(m.get())) return nullptr;
  if (!m->own && FScreenHandle && platform::HoldScreenHost(FScreenHandle)) m->heldHost = FScreenHandle;
  m->wake = [this, made = m.get()] {
    std::lock_guard<std::mutex> lk(FWakeLock);
    made->ready = true;
    FWake = true;
    FWakeCond.notify_all();
  };
  try {
    std::thread([m] { RunMaking(m); }).detach();
  } catch (const std::system_error& e) {
    if (m->heldHost) platform::ReleaseScreenHost(m->heldHost);
    SDLLoader()->LeaveWork(m.get());
    LogMsg(llError, std::string("Could not start making the SDL window: ") + e.what());
    return nullptr;
  }
  if (m->handed) {
    Fwindow = nullptr;
    FWindowID = 0;
  } else if (m->handle) {
    // Sizes the relay passes on from now on outdate the one asked for.
    FHostWidth = 0;
    FHostHeight = 0;
    if (FHijackWndProc) {
      // From now on: the host's end reaches the player, which gives the
      // making up and draws into that host no more.
      FAttachedHost = m->handle;
      platform::AttachScreenClient(m->handle, this);
    }
  }
  FMaking = m;
  return m;
}

bool TCustomPlayer::AdoptScreen(TVideoState* is, TScreenMaking& m) {
  for (const auto& [level, text] : m.log) LogMsg(level, text);
  if (!m.error.empty()) {
    HWND_T host = m.handed || m.handle ? std::exchange(FAttachedHost, 0) : 0;
    if (m.handed) {
      FOwnWindow = false;
      FWindowHost = 0;
    }
    LeaveMade(m);
    ReportError(m.error, true);
    if (host) platform::DetachScreenClient(host, this);
    // The play loop closes the stream: the refresh may still use it now.
    PushQuitEvent(VideoStateRef().get());
    return false;
  }
  FWindowID = m.windowID;
  if (!m.handed) FWindowHost = m.own ? 0 : m.handle;
  Fwindow = std::exchange(m.window, nullptr);
  Frenderer = std::exchange(m.renderer, nullptr);
  FRendererDrew = false;
  FRendererMade = Frenderer != nullptr;
  FOwnWindow = m.own;
  FRendererIsGL = m.rendererIsGL;
  if (m.handle && (FHostWidth <= 0 || FHostHeight <= 0)) {
    FHostWidth = m.width;
    FHostHeight = m.height;
  }
  FSoftwareDriver = SDLLoader()->Hint(SDL_HINT_RENDER_DRIVER) == "software";
  is->width = FWindowWidth = m.width;
  is->height = FWindowHeight = m.height;
  return true;
}

void TCustomPlayer::PrepareScreen() {
  if (FHandleChanging || Fdisplay_disable) return;
  std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
  if (!lk.owns_lock() || FScreenLost || (Fwindow && Frenderer) || FMaking) return;
  // A making that cannot start is reported by the draw that needs it.
  StartMaking();
}

// Cells let go together would otherwise show their first pictures as far
// apart as their renderers' first draws took.
void TCustomPlayer::PrepareDraw(TVideoState* is, TFFFrame* vp) {
  if (FRendererDrew || FHandleChanging || Fdisplay_disable) return;
  {
    std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
    if (!lk.owns_lock() || FScreenLost) return;
    const bool made = Fwindow && Frenderer;
    // Taken only once made: the wait for a making belongs to the draw.
    if (!made && (!FMaking || !(FMaking->ready || FMaking->givenUp))) return;
  }
  if (!FRendererMade && VideoOpen(is) < 0) return;
  std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
  if (!lk.owns_lock() || !Fwindow || !Frenderer) return;
  FitHostSize(is);
  std::lock_guard<std::mutex> fl(vp->lock);
  if (is->show_mode == SHOW_MODE_VIDEO && vp->frame && vp->frame->buf[0] &&
      UploadTexture(&Fvid_texture, vp->frame) == 0) {
    vp->flip_v = vp->frame->linesize[0] < 0;
    dyn::SDL_SetRenderDrawColor(Frenderer, FBackColorR, FBackColorG, FBackColorB, 255);
    dyn::SDL_RenderClear(Frenderer);
    DrawPicture(vp, 0, 0, std::max(is->width, 1), std::max(is->height, 1));
    // The draw carried out now rather than at the next present.
    if (dyn::SDL_RenderFlush) dyn::SDL_RenderFlush(Frenderer);
    uint32_t pixel = 0;
    const SDL_Rect one{0, 0, 1, 1};
    dyn::SDL_RenderReadPixels(Frenderer, &one, SDL_PIXELFORMAT_ARGB8888, &pixel, 4);
  }
  ReleaseRenderContext();
  // Tried once: a draw that failed here fails at the let-go too.
  FRendererDrew = true;
}

void TCustomPlayer::DrawPicture(TFFFrame* vp, int x, int y, int w, int h) {
  if (!FRendererDrew)
    if (void (*hook)(const char*) = PlayerThreadHook.load()) hook("drawing with a new renderer");
  SDL_Rect rect{x, y, w, h};
  SetYUVConversionMode(vp->frame);
  dyn::SDL_RenderCopyEx(Frenderer, Fvid_texture, nullptr, &rect, 0, nullptr,
                        vp->flip_v ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE);
  SetYUVConversionMode(nullptr);
}

bool TCustomPlayer::ScreenReady() {
  if (Fdisplay_disable || FScreenLost || FRendererDrew) return true;
  // Asked from the owner's thread: a window lock taken by a making's start
  // or a release is asked again, not waited for.
  std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
  return lk.owns_lock() && FMaking && FMaking->givenUp;
}

int TCustomPlayer::VideoOpen(TVideoState* is) {
  if (FHandleChanging) return -1;
  std::shared_ptr<TScreenMaking> m;
  {
    std::lock_guard<std::recursive_mutex> lk(FwindowLock);
    // The host window is gone: nothing is drawn, and no window pops up instead.
    if (FScreenLost) return -1;
    if (Fwindow && Frenderer) return 0;
    m = FMaking ? FMaking : StartMaking();
    if (!m) {
      ReportError("Could not create SDL window: no thread to make it", true);
      PushQuitEvent(VideoStateRef().get());
      return -1;
    }
  }
  // Not under the window lock, which the host's relay takes. A stop ends
  // the wait and gives the making up; the cap only looks at the program's end.
  // Read under the lock the maker's wake marks it under: seen ready, the
  // maker's call into this player is over.
  bool ready;
  {
    std::unique_lock<std::mutex> wl(FWakeLock);
    while (!m->ready && !m->givenUp && !AppTerminating && !FEventQueue.Has(PLAYER_QUIT_EVENT) &&
           !FEventQueue.Has(SDL_QUIT_EVENT))
      FWakeCond.wait_for(wl, std::chrono::milliseconds(100));
    ready = m->ready;
  }
  std::lock_guard<std::recursive_mutex> lk(FwindowLock);
  if (FMaking != m || !ready) return -1;
  FMaking.reset();
  return AdoptScreen(is, *m) ? 0 : -1;
}

bool TCustomPlayer::TryScreenHandle(HWND_T AScreenHandle) {
  if (AScreenHandle == FScreenHandle && !FRecreateScreen) return true;
  std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
  if (!lk.owns_lock()) return false;
  if (!Fwindow && !FMaking) {
    FScreenHandle = AScreenHandle;
    FScreenLost = false;
    return true;
  }
  FHandleChanging = true;
  const HWND_T host = ReleaseScreen(true);
  FScreenHandle = AScreenHandle;
  FScreenLost = false;
  if (TVideoStateRef is = VideoStateRef()) is->force_refresh = 1;
  FHandleChanging = false;
  lk.unlock();
  if (host) platform::DetachScreenClient(host, this);
  return true;
}

void TCustomPlayer::WriteScreenHandle(HWND_T Value) {
  while (!TryScreenHandle(Value)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TCustomPlayer::RecreateScreen() {
  FRecreateScreen = true;
  try {
    WriteScreenHandle(FScreenHandle);
  } catch (...) {
    FRecreateScreen = false;
    throw;
  }
  FRecreateScreen = false;
}

void TCustomPlayer::DestroyScreen() {
  HWND_T host = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(FwindowLock);
    if (Frenderer) {
      if (FClearScreenAfterStop > 0 || (FClearScreenAfterStop < 0 && !FLoading)) {
        dyn::SDL_SetRenderDrawColor(Frenderer, FBackColorR, FBackColorG, FBackColorB, 255);
        dyn::SDL_RenderClear(Frenderer);
        std::lock_guard<std::recursive_mutex> ul(FUpdateRectLock);
        dyn::SDL_RenderPresent(Frenderer);
      }
    }
    if (Frenderer || FMaking) host = ReleaseScreen(false);
    if (Fwindow && FSoftwareDriver) {
      host = ReleaseScreen(true);
      FScreenHandle = 0;
    }
  }
  if (host) platform::DetachScreenClient(host, this);
}

void TCustomPlayer::DisplayEnded() {
  HWND_T host;
  {
    std::lock_guard<std::recursive_mutex> lk(FwindowLock);
    host = ReleaseScreen(true);
    FScreenHandle = 0;
  }
  if (host) platform::DetachScreenClient(host, this);
  if (Fimg_convert_ctx) dyn::sws_freeContext(Fimg_convert_ctx);
  if (Fsub_convert_ctx) dyn::sws_freeContext(Fsub_convert_ctx);
  Fimg_convert_ctx = Fsub_convert_ctx = nullptr;
  if (Frdft) dyn::av_rdft_end(Frdft);
  Frdft = nullptr;
  if (Frdft_data) dyn::av_free(Frdft_data);
  Frdft_data = nullptr;
}

// ---------------------------------------------------------------------------
// The host window's relay (main thread)

void TCustomPlayer::ScreenResized(int AWidth, int AHeight) {
  FHostWidth = AWidth;
  FHostHeight = AHeight;
  TPlayerEvent e;
  e.type = SDL_WINDOW_EVENT;
  e.window_id = FWindowID;
  e.window_event = SDL_WINDOWEVENT_RESIZED;
  e.data1 = AWidth;
  e.data2 = AHeight;
  PushEvent(e);
}

void TCustomPlayer::ScreenExposed() {
  TPlayerEvent e;
  e.type = SDL_WINDOW_EVENT;
  e.window_id = FWindowID;
  e.window_event = SDL_WINDOWEVENT_EXPOSED;
  PushEvent(e);
}

void TCustomPlayer::ScreenClosed() {
  if (TVideoStateRef is = VideoStateRef()) PushQuitEvent(is.get());
}

void TCustomPlayer::ScreenDestroying() {
  HWND_T host;
  {
    // Waits for no renderer: what the video lock guards is left to release
    // while it is busy, the host window kept until then.
    std::lock_guard<std::recursive_mutex> lk(FwindowLock);
    host = ReleaseScreen(true);
    FScreenHandle = 0;
    FScreenLost = true;
  }
  if (host) platform::DetachScreenClient(host, this);
}

bool TCustomPlayer::ScreenResizeAtOnce() { return FSoftwareDriver; }

// ---------------------------------------------------------------------------
// Drawing (play thread)

int TCustomPlayer::ReallocTexture(SDL_Texture** texture, Uint32 new_format, int new_width, int new_height,
                                  SDL_BlendMode blendmode, bool init_texture) {
  Uint32 format;
  int access, w, h;
  if (*texture && dyn::SDL_QueryTexture(*texture, &format, &access, &w, &h) == 0 && new_width == w &&
      new_height == h && new_format == format)
    return 0;
  if (*texture) dyn::SDL_DestroyTexture(*texture);
  *texture = dyn::SDL_CreateTexture(Frenderer, new_format, SDL_TEXTUREACCESS_STREAMING, new_width, new_height);
  if (!*texture) return -1;
  if (dyn::SDL_SetTextureBlendMode(*texture, blendmode) < 0) return -1;
  if (init_texture) {
    void* pixels;
    int pitch;
    if (dyn::SDL_LockTexture(*texture, nullptr, &pixels, &pitch) < 0) return -1;
    memset(pixels, 0, size_t(pitch) * new_height);
    dyn::SDL_UnlockTexture(*texture);
  }
  LogMsg(llVerbose, "Created " + std::to_string(new_width) + "x" + std::to_string(new_height) + " texture with " +
                        dyn::SDL_GetPixelFormatName(new_format) + ".");
  return 0;
}

int TCustomPlayer::UploadTexture(SDL_Texture** tex, AVFrame* frame) {
  Uint32 sdl_pix_fmt;
  SDL_BlendMode sdl_blendmode;
  TextureFormatOf(frame->format, sdl_pix_fmt, sdl_blendmode);
  if (ReallocTexture(tex, sdl_pix_fmt == SDL_PIXELFORMAT_UNKNOWN ? Uint32(SDL_PIXELFORMAT_ARGB8888) : sdl_pix_fmt,
                     frame->width, frame->height, sdl_blendmode, false) < 0)
    return -1;
  int ret = 0;
  switch (sdl_pix_fmt) {
    case SDL_PIXELFORMAT_UNKNOWN: {
      FOptions->FetchSwsFlags();
      Fimg_convert_ctx = dyn::sws_getCachedContext(Fimg_convert_ctx, frame->width, frame->height,
                                                   AVPixelFormat(frame->format), frame->width, frame->height,
                                                   AV_PIX_FMT_BGRA, int(FOptions->sws_flags()), nullptr, nullptr,
                                                   nullptr);
      if (!Fimg_convert_ctx) {
        LogMsg(llFatal, "Cannot initialize the conversion context");
        return -1;
      }
      uint8_t* pixels[4] = {};
      int pitch[4] = {};
      if (dyn::SDL_LockTexture(*tex, nullptr, reinterpret_cast<void**>(pixels), pitch) == 0) {
        dyn::sws_scale(Fimg_convert_ctx, frame->data, frame->linesize, 0, frame->height, pixels, pitch);
        dyn::SDL_UnlockTexture(*tex);
      }
      break;
    }
    case SDL_PIXELFORMAT_IYUV:
      if (frame->linesize[0] > 0 && frame->linesize[1] > 0 && frame->linesize[2] > 0) {
        ret = dyn::SDL_UpdateYUVTexture(*tex, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                        frame->linesize[1], frame->data[2], frame->linesize[2]);
      } else if (frame->linesize[0] < 0 && frame->linesize[1] < 0 && frame->linesize[2] < 0) {
        const int ch = AV_CEIL_RSHIFT(frame->height, 1);
        ret = dyn::SDL_UpdateYUVTexture(
            *tex, nullptr, frame->data[0] + frame->linesize[0] * (frame->height - 1), -frame->linesize[0],
            frame->data[1] + frame->linesize[1] * (ch - 1), -frame->linesize[1],
            frame->data[2] + frame->linesize[2] * (ch - 1), -frame->linesize[2]);
      } else {
        LogMsg(llError, "Mixed negative and positive linesizes are not supported.");
        return -1;
      }
      break;
    default:
      if (frame->linesize[0] < 0)
        ret = dyn::SDL_UpdateTexture(*tex, nullptr, frame->data[0] + frame->linesize[0] * (frame->height - 1),
                                     -frame->linesize[0]);
      else
        ret = dyn::SDL_UpdateTexture(*tex, nullptr, frame->data[0], frame->linesize[0]);
      break;
  }
  return ret;
}

void TCustomPlayer::FillRectangle(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0 || !Frenderer) return;
  SDL_Rect rect{x, y, w, h};
  std::lock_guard<std::recursive_mutex> lk(FUpdateRectLock);
  dyn::SDL_RenderFillRect(Frenderer, &rect);
}

void TCustomPlayer::UpdateDisplayRect(const TRect& ARect) {
  std::lock_guard<std::mutex> lk(FDisplayRectLock);
  if (FDisplayRect.left != ARect.left || FDisplayRect.top != ARect.top || FDisplayRect.right != ARect.right ||
      FDisplayRect.bottom != ARect.bottom)
    FDisplayRect = {ARect.left, ARect.top, ARect.right, ARect.bottom};
}

TRect TCustomPlayer::DisplayRect() {
  std::lock_guard<std::mutex> lk(FDisplayRectLock);
  return {FDisplayRect.left, FDisplayRect.top, FDisplayRect.right, FDisplayRect.bottom};
}

TRect TCustomPlayer::DisplayToActualRect(const TRect& ADisplayRect) {
  if (!VideoStateRef()) return {};
  TRect r = ADisplayRect;
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  const TRect d = DisplayRect();
  r.left = std::max(r.left, d.left);
  r.top = std::max(r.top, d.top);
  r.right = std::max(std::min(r.right, d.right), r.left);
  r.bottom = std::max(std::min(r.bottom, d.bottom), r.top);
  r = {r.left - d.left, r.top - d.top, r.right - d.left, r.bottom - d.top};
  const int dw = d.right - d.left, dh = d.bottom - d.top;
  const int fw = FFrameWidth, fh = FFrameHeight;
  if (dw > 0 && fw > 0) {
    r.left = r.left * fw / dw;
    r.right = r.right * fw / dw;
    if (dh > 0) {
      r.top = r.top * fh / dh;
      r.bottom = r.bottom * fh / dh;
    }
  }
  return r;
}

bool TCustomPlayer::VideoImageDisplay(TVideoState* is) {
  TFFFrame* vp = frame_queue_peek_last(&is->pictq);
  // A picture of an earlier serial passed over on its way out (a seek's
  // stale pictures) is never drawn: the one on screen stays until the next
  // picture of the current serial. Nor is one passed over on the way to the
  // place a pause stands at, where the sound reached.
  if (TFFFrame* shown = is->pictq.current;
      shown && shown != vp && !vp->uploaded && (vp->serial != is->videoq.serial || paused_at_sound(is)))
    vp = shown;
  std::lock_guard<std::mutex> lk(vp->lock);
  if (!vp->frame || !vp->frame->buf[0]) return false;
  TFFFrame* sp = nullptr;
  if (is->subtitle_st && frame_queue_nb_remaining(&is->subpq) > 0) {
    sp = frame_queue_peek(&is->subpq);
    if (vp->pts >= sp->pts + double(sp->sub.start_display_time) / 1000) {
      if (!sp->uploaded) {
        if (!sp->width || !sp->height) {
          sp->width = vp->width;
          sp->height = vp->height;
        }
        if (ReallocTexture(&Fsub_texture, SDL_PIXELFORMAT_ARGB8888, sp->width, sp->height, SDL_BLENDMODE_BLEND,
                           true) < 0)
          return false;
        // The rectangles of an earlier subtitle go with it.
        void* pixels;
        int pitch;
        if (dyn::SDL_LockTexture(Fsub_texture, nullptr, &pixels, &pitch) == 0) {
          memset(pixels, 0, size_t(pitch) * sp->height);
          dyn::SDL_UnlockTexture(Fsub_texture);
        }
        for (unsigned i = 0; i < sp->sub.num_rects; i++) {
          AVSubtitleRect* r = sp->sub.rects[i];
          r->x = av_clip(r->x, 0, sp->width);
          r->y = av_clip(r->y, 0, sp->height);
          r->w = av_clip(r->w, 0, sp->width - r->x);
          r->h = av_clip(r->h, 0, sp->height - r->y);
          if (r->w <= 0 || r->h <= 0) continue;
          Fsub_convert_ctx = dyn::sws_getCachedContext(Fsub_convert_ctx, r->w, r->h, AV_PIX_FMT_PAL8, r->w, r->h,
                                                       AV_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
          if (!Fsub_convert_ctx) {
            LogMsg(llFatal, "Cannot initialize the conversion context");
            return false;
          }
          SDL_Rect area{r->x, r->y, r->w, r->h};
          uint8_t* dst[4] = {};
          int dst_pitch[4] = {};
          if (dyn::SDL_LockTexture(Fsub_texture, &area, reinterpret_cast<void**>(dst), dst_pitch) == 0) {
            dyn::sws_scale(Fsub_convert_ctx, r->data, r->linesize, 0, r->h, dst, dst_pitch);
            dyn::SDL_UnlockTexture(Fsub_texture);
          }
        }
        sp->uploaded = 1;
      }
    } else {
      sp = nullptr;
    }
  }

  double aspect = FAspectRatio;
  if (aspect < 0) aspect = is->width && is->height ? double(is->width) / is->height : 0;
  int x, y, w, h;
  CalculateDisplayRect(x, y, w, h, is->xleft, is->ytop, is->width, is->height, vp->width, vp->height, vp->sar,
                       aspect > 0 ? aspect : 0);

  // A texture made anew (a new renderer or window) takes the picture again.
  if (!vp->uploaded || !Fvid_texture) {
    if (UploadTexture(&Fvid_texture, vp->frame) < 0) return false;
    if (!vp->uploaded) is->pictures_presented++;
    vp->uploaded = 1;
    vp->flip_v = vp->frame->linesize[0] < 0;
    frame_queue_set_current(&is->pictq, vp);
  }
  UpdateDisplayRect({x, y, x + w, y + h});

  DrawPicture(vp, x, y, w, h);
  SDL_Rect rect{x, y, w, h};
  if (sp && Fsub_texture) dyn::SDL_RenderCopy(Frenderer, Fsub_texture, nullptr, &rect);
  return true;
}

void TCustomPlayer::VideoAudioDisplay(TVideoState* is) {
  // Read once: the main thread may switch the mode while this draws.
  const int mode = is->show_mode;
  if (is->height < 5 || mode == SHOW_MODE_NONE) return;
  int rdft_bits;
  for (rdft_bits = 1; (1 << rdft_bits) < 2 * is->height; rdft_bits++) {
  }
  const int nb_freq = 1 << (rdft_bits - 1);
  int channels = is->audio_tgt.channels;
  if (channels <= 0) channels = 1;
  int nb_display_channels = channels;
  const int data_used = mode == SHOW_MODE_WAVES ? is->width : 2 * nb_freq;
  // The samples to draw are copied out under the ring's lock: the sound
  // thread goes on writing it meanwhile.
  std::vector<int16_t>& s = Fvis_samples;
  s.resize(size_t(data_used) * channels);
  {
    std::lock_guard<std::mutex> sl(is->sample_lock);
    const std::vector<int16_t>& ring = is->sample_array;
    int i_start;
    if (!is->paused) {
      int64_t delay = is->audio_write_buf_size / (2 * channels);
      if (const int64_t cb = Faudio_callback_time)
        delay -= (dyn::av_gettime_relative() - cb) * is->audio_tgt.freq / 1000000;
      delay += 2 * data_used;
      if (delay < data_used) delay = data_used;
      int x = int(((is->sample_array_index - delay * channels) % SAMPLE_ARRAY_SIZE + SAMPLE_ARRAY_SIZE) %
                  SAMPLE_ARRAY_SIZE);
      i_start = x;
      if (mode == SHOW_MODE_WAVES) {
        int best = INT_MIN;
        for (int i = 0; i < 1000; i += channels) {
          const int idx = (SAMPLE_ARRAY_SIZE + x - i) % SAMPLE_ARRAY_SIZE;
          const int a = ring[idx];
          const int b = ring[(idx + 4 * channels) % SAMPLE_ARRAY_SIZE];
          const int c = ring[(idx + 5 * channels) % SAMPLE_ARRAY_SIZE];
          const int d = ring[(idx + 9 * channels) % SAMPLE_ARRAY_SIZE];
          const int score = a - d;
          if (best < score && (b ^ c) < 0) {
            best = score;
            i_start = idx;
          }
        }
      }
      Flast_i_start = i_start;
    } else {
      i_start = Flast_i_start;
    }
    for (size_t k = 0, i = size_t(i_start); k < s.size(); k++, i = (i + 1) % SAMPLE_ARRAY_SIZE) s[k] = ring[i];
  }

  if (mode == SHOW_MODE_WAVES) {
    dyn::SDL_SetRenderDrawColor(Frenderer, FWaveColorR, FWaveColorG, FWaveColorB, 255);
    const int h = is->height / nb_display_channels;
    const int h2 = (h * 9) / 20;
    for (int ch = 0; ch < nb_display_channels; ch++) {
      int i = ch;
      const int y1 = is->ytop + ch * h + (h / 2);
      for (int x = 0; x < is->width; x++) {
        int y = (s[i] * h2) >> 15;
        int ys = y1;
        if (y < 0) {
          y = -y;
          ys = y1 - y;
        }
        FillRectangle(is->xleft + x, ys, 1, y);
        i += channels;
      }
    }
    dyn::SDL_SetRenderDrawColor(Frenderer, FLineColorR, FLineColorG, FLineColorB, 255);
    for (int ch = 1; ch < nb_display_channels; ch++) FillRectangle(is->xleft, is->ytop + ch * h, is->width, 1);
    return;
  }

  if (ReallocTexture(&Fvis_texture, SDL_PIXELFORMAT_ARGB8888, is->width, is->height, SDL_BLENDMODE_NONE, true) < 0)
    return;
  if (Fxpos >= is->width) Fxpos = 0;
  nb_display_channels = std::min(nb_display_channels, 2);
  if (rdft_bits != Frdft_bits) {
    if (Frdft) dyn::av_rdft_end(Frdft);
    if (Frdft_data) dyn::av_free(Frdft_data);
    Frdft = dyn::av_rdft_init(rdft_bits, DFT_R2C);
    Frdft_bits = rdft_bits;
    Frdft_data = static_cast<FFTSample*>(dyn::av_mallocz(size_t(nb_freq) * 4 * sizeof(FFTSample)));
  }
  if (!Frdft || !Frdft_data) {
    LogMsg(llError, "Failed to allocate buffers for RDFT, switching to waves display");
    is->show_mode = SHOW_MODE_WAVES;
    return;
  }
  FFTSample* data[2];
  for (int ch = 0; ch < nb_display_channels; ch++) {
    data[ch] = Frdft_data + 2 * nb_freq * ch;
    int i = ch;
    for (int x = 0; x < 2 * nb_freq; x++) {
      const double w = (x - nb_freq) * (1.0 / nb_freq);
      data[ch][x] = FFTSample(s[i] * (1.0 - w * w));
      i += channels;
    }
    dyn::av_rdft_calc(Frdft, data[ch]);
  }
  SDL_Rect rect{Fxpos, 0, 1, is->height};
  uint32_t* pixels;
  int pitch;
  if (dyn::SDL_LockTexture(Fvis_texture, &rect, reinterpret_cast<void**>(&pixels), &pitch) == 0) {
    pitch >>= 2;
    pixels += pitch * is->height;
    const double w = 1 / std::sqrt(double(nb_freq));
    for (int y = 0; y < is->height; y++) {
      int a = int(std::sqrt(w * std::hypot(data[0][2 * y + 0], data[0][2 * y + 1])));
      int b = nb_display_channels == 2 ? int(std::sqrt(w * std::hypot(data[1][2 * y + 0], data[1][2 * y + 1]))) : a;
      a = std::min(a, 255);
      b = std::min(b, 255);
      pixels -= pitch;
      *pixels = uint32_t((a << 16) + (b << 8) + ((a + b) >> 1));
    }
    dyn::SDL_UnlockTexture(Fvis_texture);
  }
  dyn::SDL_RenderCopy(Frenderer, Fvis_texture, nullptr, nullptr);
  if (!is->paused) Fxpos++;
}

// Under the window lock.
void TCustomPlayer::FitHostSize(TVideoState* is) {
  SDL_Window* window = static_cast<SDL_Window*>(Fwindow);
  const int hostWidth = FHostWidth, hostHeight = FHostHeight;
  FSizePending = false;
  if (!FOwnWindow && hostWidth > 0 && hostHeight > 0) {
    // SDL learns a host window's size only from its relay. Tried, not
    // awaited, under the window lock, which the host's end takes: another
    // player's renderer being made holds the video lock for seconds. Not
    // given now, the size is kept for the next refresh, and this picture is
    // drawn at the size the window still has.
    std::unique_lock<std::recursive_mutex> vl(SDLLoader()->VideoLock(), std::try_to_lock);
    if (vl.owns_lock()) {
      int w = 0, h = 0;
      dyn::SDL_GetWindowSize(window, &w, &h);
      if (w != hostWidth || h != hostHeight) dyn::SDL_SetWindowSize(window, hostWidth, hostHeight);
      FWindowWidth = hostWidth;
      FWindowHeight = hostHeight;
    } else {
      FSizePending = hostWidth != FWindowWidth || hostHeight != FWindowHeight;
    }
    if (FWindowWidth > 0 && FWindowHeight > 0) {
      is->width = FWindowWidth;
      is->height = FWindowHeight;
    }
  }
}

void TCustomPlayer::VideoDisplay(TVideoState* is) {
  if (FHandleChanging) return;
  std::unique_lock<std::recursive_mutex> lk(FwindowLock, std::try_to_lock);
  if (!lk.owns_lock()) return;
  if (!Fwindow || !Frenderer) {
    lk.unlock();
    // Opening may wait for the main thread: no reader waits on this draw.
    frame_queue_end_draw(&is->pictq);
    if (VideoOpen(is) < 0) return;
    // Paused while the renderer was made: the picture taken before is not
    // the one the pause stands on, which the next refresh takes and draws.
    if (paused_at_sound(is)) return;
    lk.lock();
    if (!Fwindow || !Frenderer) return;
  }
  FitHostSize(is);
  dyn::SDL_SetRenderDrawColor(Frenderer, FBackColorR, FBackColorG, FBackColorB, 255);
  dyn::SDL_RenderClear(Frenderer);
  bool picture = false;
  if (is->audio_st && is->show_mode != SHOW_MODE_VIDEO)
    VideoAudioDisplay(is);
  else if (is->video_st)
    picture = VideoImageDisplay(is);
  {
    std::lock_guard<std::recursive_mutex> ul(FUpdateRectLock);
    dyn::SDL_RenderPresent(Frenderer);
  }
  if (picture) FRendererDrew = true;
  ReleaseRenderContext();
  lk.unlock();
  frame_queue_end_draw(&is->pictq);
  if (picture && is->clock_waits_picture) StartClocksOnPicture(is);
  // Raised outside the window lock: a handler may wait for the main thread,
  // which may itself wait for the lock to let a host window go.
  if (picture && OnVideoRender && !FEventsDetached) {
    try {
      OnVideoRender(this);
    } catch (const std::exception& e) {
      LogMsg(llError, std::string("OnVideoRender: ") + e.what());
    }
  }
}
