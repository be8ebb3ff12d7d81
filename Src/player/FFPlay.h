// The player with video output. Pictures are taken off their queue when they
// are due and become the picture on screen; drawing them into a window is
// the display's business (Fwindow, FScreenHandle, FDisplayRect stay its hooks).
#pragma once
#include "FFBasePlay.h"
#include "ScreenHost.h"

// A window and renderer being made on a thread of their own (FFPlayDisplay.cpp).
struct TScreenMaking;

// Tests only: run on the thread that makes a window and renderer, as if it
// were descheduled there: "made" once they are made, before they are handed
// over or released; "handed" once the player may take them.
extern std::atomic<void (*)(const char* APoint)> ScreenMakingHook;

// A rectangle with exclusive right and bottom edges.
struct TRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const TRect&) const = default;
};

class TCustomPlayer : public TFFBasePlayer, public platform::IScreenClient {
public:
  explicit TCustomPlayer(TComponent* AOwner = nullptr);
  ~TCustomPlayer() override;

  std::string ClassName() const override { return "TCustomPlayer"; }

  // Opens and waits for the result.
  bool Open(const TPathFileName& AFileName, HWND_T AScreenHandle = 0, bool APaused = false);
  // Starts the open and returns; the outcome arrives as OnFileOpen or OnOpenFailed.
  void TryOpen(const TPathFileName& AFileName, HWND_T AScreenHandle = 0, bool APaused = false);

  using TFFBasePlayer::CurrentFrame;
  bool CurrentFrame(TBitmap*& ABitmap, int64_t& APTS) override;
  // Whether a picture is on screen, and its time (AV_NOPTS_VALUE when it has
  // none), without converting it: cheap enough to poll.
  bool ShownPicture(int64_t& APTS);
  // The first picture of the newest seek while none of it is on screen yet
  // (held, or let go and not drawn yet), in RGB, and its time.
  bool SoughtPictureOnItsWay(TBitmap*& ABitmap, int64_t& APTS);
  // While held, the picture on screen stays and the new ones wait in their
  // queue (for at most a second, against a hold never let go): players
  // sought together show their new pictures at one moment once each has its
  // own ready.
  void HoldPictures(bool AHold);
  // Whether the newest seek has been carried out and a picture of it waits
  // to be shown, with the window and renderer to draw it in, or none will
  // come.
  bool HeldPictureReady();

  int ClearScreenAfterStop() const { return FClearScreenAfterStop; }
  void SetClearScreenAfterStop(int v) { FClearScreenAfterStop = v; }
  bool DisableDisplay() const { return Fdisplay_disable; }
  void SetDisableDisplay(bool v) { Fdisplay_disable = v; }
  int ScreenWidth() const { return Fscreen_width; }
  void SetScreenWidth(int v) { Fscreen_width = v; }
  int ScreenHeight() const { return Fscreen_height; }
  void SetScreenHeight(int v) { Fscreen_height = v; }
  void* ScreenWindow() const { return Fwindow; }
  bool HijackWndProc() const { return FHijackWndProc; }
  void SetHijackWndProc(bool v) { FHijackWndProc = v; }
  double AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(double v);
  std::vector<std::string> VideoDrivers() const;
  std::string VideoDriver() const;
  void SetVideoDriver(const std::string& v) { FVideoDriver = v; }
  bool VideoHook() const { return FVideoHook; }
  void SetVideoHook(bool v) { FVideoHook = v; }
  std::string WindowTitle() const { return Fwindow_title; }
  void SetWindowTitle(const std::string& v) { Fwindow_title = v; }
  int VideoHookBitsPixel() const { return FRGBConverter->BitsPixel(); }
  void SetVideoHookBitsPixel(int v);
  double rdftspeed() const { return Frdftspeed; }
  void Setrdftspeed(double v) { Frdftspeed = v; }

  TVideoHookEvent OnVideoHook;
  TNotifyEvent OnVideoRender;

  // The overrides of the video output.
  int QueuePicture(TVideoState* is, AVFrame* src_frame, double pts, double duration, int64_t pos,
                   int serial) override;
  int SubtitleThread(TVideoState* is) override;
  void VideoRefresh(TVideoState* is, double& remaining_time) override;
  void EndSeekOnScreen(TVideoState* is);
  void StartClocksOnPicture(TVideoState* is);
  void DoFileOpen() override;
  void WriteShowMode(TShowMode Value) override;
  void WriteScreenHandle(HWND_T Value) override;
  void DestroyScreen() override;

  // Output window (FFPlayDisplay.cpp).
  // Switches to another host window unless the window lock is busy.
  bool TryScreenHandle(HWND_T AScreenHandle);
  // Makes the SDL window on the same host window again.
  void RecreateScreen();
  // Maps a rectangle in window pixels to picture pixels.
  TRect DisplayToActualRect(const TRect& ADisplayRect);
  // The rectangle the picture took when last drawn.
  TRect DisplayRect();
  // The host window's relay.
  void ScreenResized(int AWidth, int AHeight) override;
  void ScreenExposed() override;
  void ScreenClosed() override;
  void ScreenDestroying() override;
  bool ScreenResizeAtOnce() override;

protected:
  // Stops the stream and ends the player's threads; run by the most derived
  // destructor first, while the threads still see the whole object.
  void ShutdownPlayer();
  void VideoDisplay(TVideoState* is);
  bool DoVideoHook(AVFrame* frame, double pts);
  int VideoOpen(TVideoState* is);
  // Under the window lock: starts making the window and renderer, handing
  // the player's window over when it has one; null when no thread starts.
  std::shared_ptr<TScreenMaking> StartMaking();
  // Under the window lock: what a finished making made becomes the player's.
  bool AdoptScreen(TVideoState* is, TScreenMaking& AMaking);
  // Under the window lock: a making under way is given up, and its maker
  // releases what it makes; returns the host whose relay the caller detaches
  // (the player's window went with the making).
  HWND_T AbandonMaking();
  bool VideoImageDisplay(TVideoState* is);
  void VideoAudioDisplay(TVideoState* is);
  int UploadTexture(SDL_Texture** tex, AVFrame* frame);
  int ReallocTexture(SDL_Texture** texture, Uint32 new_format, int new_width, int new_height, SDL_BlendMode blendmode,
                     bool init_texture);
  void FillRectangle(int x, int y, int w, int h);
  void UpdateDisplayRect(const TRect& ARect);
  // A picture waits while held: the window and renderer it is drawn in are
  // made meanwhile, so that it shows as soon as it is let go.
  void PrepareScreen();
  // Held, the picture is drawn once where it is not seen (drawn, not
  // presented) with a renderer new to the file.
  void PrepareDraw(TVideoState* is, TFFFrame* vp);
  // Under the window lock: the picture drawn, not presented; the renderer's
  // first draw is counted.
  void DrawPicture(TFFFrame* vp, int x, int y, int w, int h);
  // SDL is given the host window's size where it can be (FSizePending).
  void FitHostSize(TVideoState* is);
  // Whether the picture can be drawn once let go: the renderer is made and
  // has drawn once, or nothing will be drawn.
  bool ScreenReady();
  // Under the window lock: textures, renderer and (AWindow) the SDL window go,
  // at once or, while the video lock is busy, soon after (without waiting);
  // returns the host whose relay the caller detaches after unlocking.
  HWND_T ReleaseScreen(bool AWindow);
  // Under the window lock, after drawing: the renderer's context is made
  // current on no thread, so another thread may take the renderer next.
  void ReleaseRenderContext();
  void DisplayEnded();

  SDL_Renderer* Frenderer = nullptr;
  // Frenderer is there: read without the window lock a draw holds.
  std::atomic<bool> FRendererMade{false};
  // Frenderer has drawn a picture: a renderer's first draw takes tens of
  // milliseconds on a busy machine (a software OpenGL compiles the shader
  // for it), its later ones a few.
  std::atomic<bool> FRendererDrew{false};
  // Under the window lock. Making a renderer can take seconds on a busy
  // machine (a software OpenGL compiles its shaders): a stop meanwhile gives
  // it up instead of waiting.
  std::shared_ptr<TScreenMaking> FMaking;
  // The render-driver hint read "software" when the renderer was made.
  std::atomic<bool> FSoftwareDriver{false};
  // The host's size as last passed on by its relay.
  std::atomic<int> FHostWidth{0}, FHostHeight{0};
  // Play thread. The size the SDL window was last given; a host's size not
  // given yet (the video lock busy) is pending, and each refresh tries again.
  int FWindowWidth = 0, FWindowHeight = 0;
  bool FSizePending = false;
  std::recursive_mutex FwindowLock;
  std::recursive_mutex FUpdateRectLock;
  std::mutex FDisplayRectLock;
  std::atomic<bool> FHandleChanging{false};
  std::atomic<bool> FRecreateScreen{false};
  bool FOwnWindow = false;
  bool FRendererIsGL = false;
  // The host window went away: nothing is drawn until another one is set.
  std::atomic<bool> FScreenLost{false};
  HWND_T FAttachedHost = 0;  // the host this player is the relay's client of
  HWND_T FWindowHost = 0;    // the host window the SDL window wraps
  SDL_Texture* Fvid_texture = nullptr;
  SDL_Texture* Fsub_texture = nullptr;
  SDL_Texture* Fvis_texture = nullptr;
  SwsContext* Fimg_convert_ctx = nullptr;
  SwsContext* Fsub_convert_ctx = nullptr;
  RDFTContext* Frdft = nullptr;
  int Frdft_bits = 0;
  FFTSample* Frdft_data = nullptr;
  int Fxpos = 0;
  int Flast_i_start = 0;
  std::vector<int16_t> Fvis_samples;  // the sound display's copy of the samples it draws

  double Frdftspeed = 0.02;
  int FClearScreenAfterStop = -1;
  std::string Fwindow_title;
  bool FHijackWndProc = true;
  double FAspectRatio = 0;

private:
  bool FShutDown = false;
  std::atomic<double> FHoldUntil{0};  // NowSeconds() until which pictures are held
};

// The player as the application uses it.
class TFFPlayer : public TCustomPlayer {
public:
  using TCustomPlayer::TCustomPlayer;
  ~TFFPlayer() override { ShutdownPlayer(); }
  std::string ClassName() const override { return "TFFPlayer"; }
};

// The rectangle a picture of pic_width x pic_height with its sample aspect
// ratio takes, centred in the screen area; aspect_ratio > 0 forces a shape.
void CalculateDisplayRect(int& x, int& y, int& w, int& h, int scr_xleft, int scr_ytop, int scr_width, int scr_height,
                          int pic_width, int pic_height, AVRational pic_sar, double aspect_ratio);
