#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <QtTest/QTest>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "CpuLoad.h"
#include "DisplayTest.h"
#include "PlayerPanel.h"
#include "RendererHold.h"
#include "SDL2Stubs.h"
#include "VideoPanel.h"

using namespace disptest;
using platform::TPlayerPanel;

namespace {

constexpr uint32_t Green = 0x00FF00;  // BackColor as 0xBBGGRR

bool IsGreen(QRgb c) { return qGreen(c) > 200 && qRed(c) < 60 && qBlue(c) < 60; }

QRect Global(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

QRect AsQRect(const TRect& r) { return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1)); }

std::unique_ptr<TFFPlayer> HostedPlayer() {
  auto p = std::make_unique<TFFPlayer>();
  p->SetAudioDriver("dummy");
  p->SetBackColor(Green);
  return p;
}

// The panel shows the player's current picture, where the player says.
bool ShowsCurrentPicture(TFFPlayer& p, TPlayerPanel* panel) {
  const int shown = ShownIndex(p);
  const TRect r = p.DisplayRect();
  if (shown < 0 || r.right <= r.left) return false;
  return BarsIndex(Grab(Global(panel)), AsQRect(r)) == shown;
}

struct TWindow {
  QWidget Top;
  TPlayerPanel* Panel;
  explicit TWindow(QSize APanel, QSize ATop = QSize(400, 300)) {
    Top.setGeometry(0, 0, ATop.width(), ATop.height());
    Top.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    Panel = new TPlayerPanel(&Top);
    Panel->setGeometry(0, 0, APanel.width(), APanel.height());
    Top.show();
    EXPECT_TRUE(ServeUntil([&] { return Panel->windowHandle() && Panel->windowHandle()->isExposed(); }));
  }
};

// A window of cells' video panels side by side, 320x240 each, shown.
struct TCellWindow {
  QWidget Top;
  std::vector<platform::TVideoPanel*> Panels;
  explicit TCellWindow(int ACount) {
    Top.setGeometry(0, 0, 330 * ACount + 70, 300);
    Top.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    for (int i = 0; i < ACount; i++) {
      Panels.push_back(new platform::TVideoPanel(&Top));
      Panels.back()->setGeometry(330 * i, 0, 320, 240);
    }
    Top.show();
    EXPECT_TRUE(ServeUntil([&] { return Top.windowHandle() && Top.windowHandle()->isExposed(); }));
  }
};

// The window a panel's host handle names.
QWindow* HostWindow(quintptr AHost) {
  for (QWindow* w : QGuiApplication::allWindows())
    if (w->handle() && w->winId() == AHost) return w;
  return nullptr;
}

int EngineThreads() {
  int n = 0;
  // (not read_thread: threads a read thread starts inherit its name)
  for (const QString& t : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream f(("/proc/self/task/" + t + "/comm").toStdString());
    std::string name;
    std::getline(f, name);
    for (const char* ours : {"play_thread", "audio_decoder", "video_decoder", "subtitle_decod"})
      if (name.rfind(ours, 0) == 0) n++;
  }
  return n;
}

}  // namespace

// The picture sits letterboxed where the player says, over the background,
// and is drawn again after stepping, uncovering and resizing, also paused.
// A failed open leaves it; an explicit stop clears to the background.
TEST(Display, PanelShowsLetterboxedPictureAndDrawsItAgain) {
  TWindow win(QSize(400, 200));
  auto p = HostedPlayer();
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  // The picture with the background beside it (the first drawing may come
  // before the panel's window is fully shown: the check waits).
  ASSERT_TRUE(ServeUntil([&] {
    const QImage shot = Grab(Global(win.Panel));
    return ShowsCurrentPicture(*p, win.Panel) && IsGreen(shot.pixel(30, 100)) && IsGreen(shot.pixel(370, 100)) &&
           !IsGreen(shot.pixel(200, 100));
  }));
  EXPECT_EQ(p->DisplayRect(), (TRect{67, 0, 333, 200}));
  EXPECT_EQ(p->DisplayToActualRect({0, 0, 400, 200}), (TRect{0, 0, 160, 120}));

  const int first = ShownIndex(*p);
  p->StepToNextFrame();
  ASSERT_TRUE(ServeUntil([&] { return ShownIndex(*p) > first && ShowsCurrentPicture(*p, win.Panel); }));

  // Covered by another window and uncovered: drawn again while paused.
  QWidget cover(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  cover.setStyleSheet("background: magenta");
  cover.setAutoFillBackground(true);
  cover.setGeometry(Global(win.Panel));
  cover.show();
  ASSERT_TRUE(ServeUntil([&] {
    const QRgb c = Grab(Global(win.Panel)).pixel(200, 100);
    return qRed(c) > 200 && qBlue(c) > 200 && qGreen(c) < 60;
  }));
  cover.hide();
  EXPECT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));

  // Resized to a tall panel: the picture is boxed above and below.
  win.Panel->resize(200, 300);
  EXPECT_TRUE(ServeUntil([&] { return p->DisplayRect() == TRect{0, 75, 200, 225}; }));
  EXPECT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));

  // A failed open leaves the old picture on screen.
  // (the stop in the open resumes the stream first: a later picture may come)
  const TRect beforeRect = p->DisplayRect();
  EXPECT_FALSE(p->Open(Fixture("v.mp4") + ".missing", win.Panel->ScreenId(), true));
  EXPECT_GE(BarsIndex(Grab(Global(win.Panel)), AsQRect(beforeRect)), 0);

  // Opened again, then stopped: the background fills the panel.
  ASSERT_TRUE(p->Open(Fixture("b.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));
  p->Stop(true);
  EXPECT_TRUE(ServeUntil([&] {
    const QImage img = Grab(Global(win.Panel));
    return IsGreen(img.pixel(100, 150)) && IsGreen(img.pixel(100, 220));
  }));
}

// While the primary button is held (a drag), the player keeps the old size;
// the new one reaches it once the button is up.
TEST(Display, ResizeReachesThePlayerOnceTheButtonIsUp) {
  TWindow win(QSize(400, 200));
  auto p = HostedPlayer();
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return p->DisplayRect() == TRect{67, 0, 333, 200}; }));
  QTest::mousePress(win.Top.windowHandle(), Qt::LeftButton, {}, QPoint(10, 250));
  ASSERT_TRUE(QGuiApplication::mouseButtons() & Qt::LeftButton);
  win.Panel->resize(200, 300);
  ServeUntil([] { return false; }, 600);  // several relay periods
  EXPECT_EQ(p->DisplayRect(), (TRect{67, 0, 333, 200}));
  QTest::mouseRelease(win.Top.windowHandle(), Qt::LeftButton, {}, QPoint(10, 250));
  EXPECT_TRUE(ServeUntil([&] { return p->DisplayRect() == TRect{0, 75, 200, 225}; }));
  EXPECT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));
}

// With the render-driver hint "software", a resize is passed on at once (also
// during a drag), and every close lets the SDL window go.
TEST(Display, SoftwareRendererTakesResizesAtOnceAndLetsTheWindowGo) {
  setenv("SDL_RENDER_DRIVER", "software", 1);
  TWindow win(QSize(400, 200));
  auto p = HostedPlayer();
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));
  QTest::mousePress(win.Top.windowHandle(), Qt::LeftButton, {}, QPoint(10, 250));
  win.Panel->resize(200, 300);
  EXPECT_TRUE(ServeUntil([&] { return p->DisplayRect() == TRect{0, 75, 200, 225}; }));
  EXPECT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));
  QTest::mouseRelease(win.Top.windowHandle(), Qt::LeftButton, {}, QPoint(10, 250));
  p->Stop(true);
  EXPECT_EQ(p->ScreenWindow(), nullptr);
  EXPECT_EQ(p->ScreenHandle(), 0u);
  unsetenv("SDL_RENDER_DRIVER");
}

// Another host window set while a picture is shown: the picture moves there.
// A video hook that paints the picture changes what is shown and handed out.
TEST(Display, PictureMovesToAnotherPanelAndShowsTheHooksDrawing) {
  TWindow win(QSize(200, 150));
  auto* second = new TPlayerPanel(&win.Top);
  second->setGeometry(200, 150, 200, 150);
  second->show();
  ASSERT_TRUE(ServeUntil([&] { return second->windowHandle() && second->windowHandle()->isExposed(); }));
  auto p = HostedPlayer();
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, win.Panel); }));
  p->SetScreenHandle(second->ScreenId());
  EXPECT_TRUE(ServeUntil([&] { return ShowsCurrentPicture(*p, second); }));

  p->SetVideoHook(true);
  p->OnVideoHook = [](TObject*, TBitmap* ABitmap, int64_t, bool&) { ABitmap->Canvas().FillRect(0xFF00FF); };
  p->Resume();  // (pictures queued before the hook was set come first)
  auto magenta = [](QRgb c) { return qRed(c) > 200 && qBlue(c) > 200 && qGreen(c) < 60; };
  EXPECT_TRUE(ServeUntil([&] { return magenta(Grab(Global(second)).pixel(100, 75)); }));
  TBitmap* bmp = nullptr;
  int64_t pts = 0;
  p->Pause();
  ASSERT_TRUE(p->CurrentFrame(bmp, pts));
  const uint8_t* px = bmp->ScanLine(60) + 80 * 4;  // BGRA
  EXPECT_GT(px[0], 200);
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[1], 60);
  p->OnVideoHook = nullptr;
  p->Stop(true);
}

// CurrentFrame hands out the picture on screen turned as it is shown, and
// DisplayToActualRect maps window pixels onto it.
TEST(Display, CurrentFrameAndRectanglesOfATurnedPicture) {
  TWindow win(QSize(300, 320));
  auto p = HostedPlayer();
  TBitmap* bmp = nullptr;
  int64_t pts = 0;
  EXPECT_FALSE(p->CurrentFrame(bmp, pts));
  EXPECT_EQ(p->DisplayToActualRect({0, 0, 300, 320}), TRect{});
  ASSERT_TRUE(p->Open(Fixture("rot.mp4"), win.Panel->ScreenId(), true)) << p->LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return p->CurrentFrame(bmp, pts); }));
  EXPECT_EQ(bmp->Width(), 120);
  EXPECT_EQ(bmp->Height(), 160);
  EXPECT_EQ(pts, 0);
  // 120x160 in 300x320: 240x320 at x 30.
  ASSERT_TRUE(ServeUntil([&] { return p->DisplayRect() == TRect{30, 0, 270, 320}; }));
  const struct {
    TRect window, picture;
  } cases[] = {
      {{0, 0, 300, 320}, {0, 0, 120, 160}},
      {{300, 320, 0, 0}, {0, 0, 120, 160}},     // given the wrong way round
      {{30, 0, 150, 160}, {0, 0, 60, 80}},      // the top left quarter
      {{150, 160, 290, 400}, {60, 80, 120, 160}},
      {{0, 0, 20, 20}, {0, 0, 0, 10}},          // beside the picture
  };
  for (const auto& c : cases) EXPECT_EQ(p->DisplayToActualRect(c.window), c.picture);
}

// A file without pictures shows the waves, the spectrum, or the background.
TEST(Display, SoundOnlyFileShowsWavesSpectrumOrNothing) {
  TWindow win(QSize(320, 200));
  auto p = HostedPlayer();
  p->SetBackColor(0);
  ASSERT_TRUE(p->Open(Fixture("a.mp4"), win.Panel->ScreenId(), false)) << p->LastErrMsg();
  auto count = [&](const std::function<bool(QRgb)>& AKind) {
    const QImage img = Grab(Global(win.Panel));
    int n = 0;
    for (int y = 0; y < img.height(); y += 2)
      for (int x = 0; x < img.width(); x += 2) n += AKind(img.pixel(x, y));
    return n;
  };
  auto white = [](QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; };
  auto black = [](QRgb c) { return qRed(c) < 20 && qGreen(c) < 20 && qBlue(c) < 20; };
  EXPECT_TRUE(ServeUntil([&] { return count(white) > 50; }));
  p->SetShowMode(smRDFT);
  // The spectrum's columns are neither the wave's white nor the background.
  EXPECT_TRUE(ServeUntil([&] { return count([&](QRgb c) { return !white(c) && !black(c); }) > 20; }));
  p->SetShowMode(smNone);
  EXPECT_TRUE(ServeUntil([&] { return count([&](QRgb c) { return !black(c); }) == 0; }));
  p->Stop(true);
}

// Four players draw into four panels of one window; panels closed, hidden
// and destroyed under playing players, and players destroyed in any order,
// leave no thread behind.
TEST(Display, FourPanelsPlayAndOutliveTheirPanelsInAnyOrder) {
  QWidget top;
  top.setGeometry(0, 0, 400, 300);
  top.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  TPlayerPanel* panels[4];
  for (int i = 0; i < 4; i++) {
    panels[i] = new TPlayerPanel(&top);
    panels[i]->setGeometry((i % 2) * 200, (i / 2) * 150, 200, 150);
  }
  top.show();
  ASSERT_TRUE(ServeUntil([&] { return panels[3]->windowHandle()->isExposed(); }));
  const std::string file = Fixture("av.mp4");
  std::unique_ptr<TFFPlayer> players[4];
  for (int i = 0; i < 4; i++) {
    players[i] = HostedPlayer();
    ASSERT_TRUE(players[i]->Open(file, panels[i]->ScreenId(), false)) << players[i]->LastErrMsg();
  }
  ASSERT_TRUE(ServeUntil([&] {
    for (auto& p : players)
      if (p->PicturesPresented() < 5) return false;
    return true;
  }, 60000));
  EXPECT_TRUE(ShowsCurrentPicture(*players[3], panels[3]) ||
              ServeUntil([&] { return ShowsCurrentPicture(*players[3], panels[3]); }));

  panels[0]->close();  // stops its player, the panel stays
  EXPECT_TRUE(ServeUntil([&] { return players[0]->PlayState() == psStop; }));
  EXPECT_TRUE(panels[0]->isVisible());
  panels[1]->hide();
  delete panels[2];
  panels[2] = nullptr;
  const int64_t shown2 = players[2]->PicturesPresented();
  // The player without a panel plays on and draws nothing.
  ServeUntil([&] { return players[1]->PicturesPresented() > 20; }, 20000);
  EXPECT_EQ(players[2]->PicturesPresented(), shown2);
  for (int i : {3, 0, 2, 1}) players[i].reset();
  delete panels[3];
  EXPECT_TRUE(ServeUntil([] { return EngineThreads() == 0; }));
}

// A stop or a destroy during an open into a panel returns while the
// renderer is still being made on it; the maker releases what it made after
// them, and the panel goes afterwards. A file of sound only makes its
// renderer at once.
TEST(Display, AStopOrDestroyDuringAnOpenIntoAPanelWaitsForNoRendererBeingMade) {
  Fixture("a.mp4");
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Stop(true)");
    auto w = std::make_unique<TWindow>(QSize(320, 240));
    testsupport::TRendererHold hold;
    auto p = HostedPlayer();
    p->TryOpen(Fixture("a.mp4"), w->Panel->ScreenId());
    ASSERT_TRUE(ServeUntil([&] { return hold.Asked(); }));
    if (destroy)
      p.reset();
    else
      p->Stop(true);
    EXPECT_EQ(hold.Made(), 0) << "the stop waited for the renderer";
    hold.LetGo();
    EXPECT_TRUE(ServeUntil([&] { return hold.AllDestroyed(); }));
    p.reset();
    w.reset();
  }
}

// A cell's video panel destroyed while a renderer is being made on its host
// window goes at once: the host window stays, hidden, until the renderer is
// made, and goes then, with what the maker made.
TEST(Display, AVideoPanelDestroyedWhileItsRendererIsMadeWaitsForNoMaker) {
  Fixture("a.mp4");
  TCellWindow cells(1);
  platform::TVideoPanel* panel = cells.Panels[0];
  const quintptr host = panel->HostHandle();
  QPointer<QWindow> hostWindow = HostWindow(host);
  ASSERT_TRUE(hostWindow);
  testsupport::TRendererHold hold;
  auto p = HostedPlayer();
  p->TryOpen(Fixture("a.mp4"), host);
  ASSERT_TRUE(ServeUntil([&] { return hold.Asked(); }));
  delete panel;
  EXPECT_EQ(hold.Made(), 0) << "the panel's end waited for the renderer";
  EXPECT_TRUE(hostWindow) << "the host window went while a renderer was made on it";
  EXPECT_TRUE(hostWindow && !hostWindow->isVisible());
  hold.LetGo();
  EXPECT_TRUE(ServeUntil([&] { return hold.AllDestroyed() && !hostWindow; }));
  p.reset();
  EXPECT_TRUE(ServeUntil([] { return EngineThreads() == 0; }));
}

// Holds the engine's video lock on a thread of its own until let go (the
// cap only stops a hang), as a renderer being made holds it.
class TVideoLockHold {
public:
  TVideoLockHold() {
    FThread = std::thread([this] {
      std::lock_guard<std::recursive_mutex> vl(SDLLoader()->VideoLock());
      std::unique_lock<std::mutex> lk(FLock);
      FHeld = true;
      FCond.notify_all();
      FCond.wait_for(lk, std::chrono::seconds(30), [this] { return FLetGo; });
      FReleased = true;
    });
    std::unique_lock<std::mutex> lk(FLock);
    FCond.wait(lk, [this] { return FHeld; });
  }
  ~TVideoLockHold() {
    LetGo();
    FThread.join();
  }
  void LetGo() {
    std::lock_guard<std::mutex> lk(FLock);
    FLetGo = true;
    FCond.notify_all();
  }
  bool Released() {
    std::lock_guard<std::mutex> lk(FLock);
    return FReleased;
  }

private:
  std::thread FThread;
  std::mutex FLock;
  std::condition_variable FCond;
  bool FHeld = false, FLetGo = false, FReleased = false;
};

// A cell that ends, its video panel destroyed or its player (stopped and)
// destroyed, while another cell's renderer is being made, or while a thread
// holds the video lock such a making takes, goes at once: what its player
// drew with is released once the lock is free, the host window kept (hidden,
// when its panel went) until then. A player opened into the same panel
// afterwards draws in it.
TEST(Display, ACellThatEndsWaitsForNoOtherCellsRenderer) {
  Fixture("v.mp4");
  Fixture("a.mp4");
  for (bool panelEnds : {true, false}) {
    for (bool making : {true, false}) {
      SCOPED_TRACE(std::string(panelEnds ? "the panel ends, " : "the player ends, ") +
                   (making ? "another player's renderer held in its making" : "the video lock held by a thread"));
      TCellWindow cells(2);
      platform::TVideoPanel* panel = cells.Panels[0];
      platform::TVideoPanel* other = cells.Panels[1];
      const quintptr host = panel->HostHandle();
      QPointer<QWindow> hostWindow = HostWindow(host);
      ASSERT_TRUE(hostWindow);
      auto p = HostedPlayer();
      p->TryOpen(Fixture("v.mp4"), host);
      ASSERT_TRUE(ServeUntil([&] { return p->PicturesPresented() > 2 && p->WindowID() != 0; }));
      std::optional<testsupport::TRendererHold> renderer;
      std::optional<TVideoLockHold> lock;
      std::unique_ptr<TFFPlayer> maker;
      if (making) {
        renderer.emplace();
        maker = HostedPlayer();
        maker->TryOpen(Fixture("a.mp4"), other->HostHandle());  // its waves make a renderer at once
        ASSERT_TRUE(ServeUntil([&] { return renderer->Asked(); }));
      } else {
        lock.emplace();
      }
      if (panelEnds) {
        delete panel;
        panel = nullptr;
      } else {
        p.reset();
      }
      if (making)
        EXPECT_EQ(renderer->Made(), 0) << "the cell's end waited for another cell's renderer";
      else
        EXPECT_FALSE(lock->Released()) << "the cell's end waited for the video lock";
      EXPECT_TRUE(hostWindow) << "the host window went while its player still had it";
      if (panelEnds) EXPECT_TRUE(hostWindow && !hostWindow->isVisible());
      if (making) {
        renderer->LetGo();
        EXPECT_TRUE(ServeUntil([&] { return renderer->Made() == 1 && maker->WindowID() != 0; }));
      } else {
        lock->LetGo();
      }
      EXPECT_TRUE(ServeUntil([] { return SDLLoader()->Works() == 0; }));
      if (panelEnds) {
        EXPECT_TRUE(ServeUntil([&] { return !hostWindow && p->WindowID() == 0; }));
        EXPECT_NE(p->PlayState(), psStop);
      } else {
        p = HostedPlayer();
        p->TryOpen(Fixture("v.mp4"), host);
        EXPECT_TRUE(ServeUntil([&] { return p->PicturesPresented() > 2 && p->WindowID() != 0; }));
      }
      maker.reset();
      p.reset();
      lock.reset();
      renderer.reset();
    }
  }
  EXPECT_TRUE(ServeUntil([] { return EngineThreads() == 0; }));
}

// A player without a host window draws into an SDL window of its own.
class TOwnWindowPlayer : public TFFPlayer {
public:
  // The pixel at (x, y) of what the renderer shows, as 0xRRGGBB.
  bool Pixel(int x, int y, uint32_t& rgb) {
    std::lock_guard<std::recursive_mutex> lk(FwindowLock);
    if (!Frenderer) return false;
    SDL_Rect r{x, y, 1, 1};
    uint32_t px = 0;
    const bool ok = dyn::SDL_RenderReadPixels(Frenderer, &r, SDL_PIXELFORMAT_RGB888, &px, 4) == 0;
    ReleaseRenderContext();
    rgb = px & 0xFFFFFF;
    return ok;
  }
};

TEST(Display, PlayerWithoutHostDrawsIntoItsOwnWindow) {
  TOwnWindowPlayer p;
  p.SetAudioDriver("dummy");
  p.SetVideoDriver("dummy");
  p.SetBackColor(Green);
  p.SetScreenWidth(320);
  p.SetScreenHeight(120);
  ASSERT_TRUE(p.Open(Fixture("v.mp4"), 0, true)) << p.LastErrMsg();
  ASSERT_TRUE(ServeUntil([&] { return p.PicturesPresented() > 0 && p.ScreenWindow(); }));
  // 160x120 in 320x120: 160 wide at x 80, background beside it.
  EXPECT_TRUE(ServeUntil([&] { return p.DisplayRect() == TRect{80, 0, 240, 120}; }));
  uint32_t side = 0, bar = 0;
  ASSERT_TRUE(ServeUntil([&] { return p.Pixel(10, 60, side) && side == 0x00FF00; })) << std::hex << side;
  // The first picture's bars are all dark.
  ASSERT_TRUE(p.Pixel(160, 118, bar));
  EXPECT_LT((bar >> 8) & 0xFF, 60u);
  p.Stop(true);
}

// The rectangle the picture takes in the window, for the shapes asked for.
TEST(Display, PictureRectangleForEachAspectRatio) {
  const struct {
    double aspect;
    int sw, sh, pw, ph;
    AVRational sar;
    int x, y, w, h;
  } cases[] = {
      {0, 400, 200, 160, 120, {1, 1}, 67, 0, 266, 200},    // own shape, boxed left and right
      {0, 200, 300, 160, 120, {1, 1}, 0, 75, 200, 150},    // boxed above and below
      {0, 400, 300, 160, 120, {4, 3}, 0, 38, 400, 224},    // wide pixels: 16:9
      {4.0 / 3, 400, 200, 1920, 1080, {1, 1}, 67, 0, 266, 200},
      {16.0 / 9, 400, 400, 160, 120, {1, 1}, 0, 88, 400, 224},
      {0, 1, 1, 1920, 1080, {1, 1}, 0, 0, 1, 1},          // never below one pixel
  };
  for (const auto& c : cases) {
    int x, y, w, h;
    CalculateDisplayRect(x, y, w, h, 0, 0, c.sw, c.sh, c.pw, c.ph, c.sar, c.aspect);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.w, c.h})) << c.sw << "x" << c.sh;
  }
}

// Opened paused into a panel that is being redrawn, with every core busy: the
// first step shows exactly the next picture and stays on it, round after round.
TEST(Display, TheFirstStepAfterAPausedOpenShowsTheNextPictureUnderLoad) {
  TWindow win(QSize(320, 240));
  auto p = HostedPlayer();
  fixtures::TCpuLoad load(4);
  std::mt19937 rnd(48);
  const int rounds = 20;
  for (int round = 0; round < rounds; round++) {
    const std::string file = Fixture(round % 2 ? "av.mp4" : "v.mp4");
    p->TryOpen(file, win.Panel->ScreenId(), true);
    ASSERT_TRUE(ServeUntil([&] { return ShownIndex(*p) == 0; })) << round;
    ServeUntil([] { return false; }, 300);
    // Redraws asked around the step, as a desktop sends when windows above
    // move.
    std::atomic<bool> stepped{false};
    std::thread exposer([&, seed = rnd()] {
      std::mt19937 r(seed);
      for (int k = 0; k < 40; k++) {
        p->ScreenExposed();
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 8000));
        if (stepped && k > 20) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 60000));
    const int64_t presented = p->PicturesPresented();
    p->StepToNextFrame();
    stepped = true;
    exposer.join();
    ASSERT_TRUE(ServeUntil([&] { return ShownIndex(*p) > 0; }))
        << "round " << round << ": presented " << p->PicturesPresented() - presented << ", state "
        << int(p->PlayState());
    ASSERT_EQ(ShownIndex(*p), 1) << "round " << round;
    p->StepToNextFrame();
    ASSERT_TRUE(ServeUntil([&] { return ShownIndex(*p) > 1; })) << "round " << round;
    ASSERT_EQ(ShownIndex(*p), 2) << "round " << round;
  }
  p->Stop(true);
}

// The first picture of a paused open still being drawn (here: its render
// handler busy, as a handler waiting for the main thread is) when the step
// comes: the step still shows the next picture, not that first one again.
TEST(Display, AStepDuringThePausedOpensFirstDrawShowsTheNextPicture) {
  TWindow win(QSize(320, 240));
  for (const char* file : {"v.mp4", "av.mp4"}) {
    auto p = HostedPlayer();
    std::mutex lock;
    std::condition_variable cond;
    bool rendered = false, stepped = false;
    p->OnVideoRender = [&](TObject*) {
      std::unique_lock<std::mutex> lk(lock);
      if (rendered) return;
      rendered = true;
      cond.notify_all();
      cond.wait_for(lk, std::chrono::seconds(20), [&] { return stepped; });
    };
    p->TryOpen(Fixture(file), win.Panel->ScreenId(), true);
    ASSERT_TRUE(ServeUntil([&] {
      std::lock_guard<std::mutex> lk(lock);
      return rendered;
    })) << file;
    ASSERT_EQ(ShownIndex(*p), 0) << file;
    p->StepToNextFrame();
    {
      std::lock_guard<std::mutex> lk(lock);
      stepped = true;
    }
    cond.notify_all();
    ASSERT_TRUE(ServeUntil([&] { return ShownIndex(*p) > 0; })) << file << " shows " << ShownIndex(*p);
    EXPECT_EQ(ShownIndex(*p), 1) << file;
    p->OnVideoRender = nullptr;
    p->Stop(true);
  }
}
