// The player with video output. Pictures are taken off their queue when they
// are due and become the picture on screen; drawing them into a window is
// the display's business (Fwindow, FScreenHandle, FDisplayRect stay its hooks).
#pragma once
#include "FFBasePlay.h"

class TCustomPlayer : public TFFBasePlayer {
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
  void DoFileOpen() override;
  void WriteShowMode(TShowMode Value) override;
  void WriteScreenHandle(HWND_T Value) override;
  void DestroyScreen() override;

protected:
  // Stops the stream and ends the player's threads; run by the most derived
  // destructor first, while the threads still see the whole object.
  void ShutdownPlayer();
  void VideoDisplay(TVideoState* is);
  bool DoVideoHook(AVFrame* frame, double pts);

  double Frdftspeed = 0.02;
  int FClearScreenAfterStop = -1;
  std::string Fwindow_title;
  bool FHijackWndProc = true;
  double FAspectRatio = 0;

private:
  bool FShutDown = false;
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
