/*
 * Makes the display tests' media on demand, reads the shown picture's number back from the screen
 * and from the player's current frame, and runs the tests under an X server of their own. Fixture
 * builds each named file once through Make and hands out its path. BarsIndex and ShownIndex decode
 * the same 16 bars, first bar as the highest bit. main starts Xvfb only when tests run rather than
 * are listed, so DISPLAY names it before the application starts.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstring>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DisplayTest.h"
#include "EngineUnits.h"
#include "Files.h"
#include "FixtureGen.h"
#include "GuiTestMain.h"

namespace disptest {

namespace {
// Every fixture shares 160x120, 25 fps and 4 s; any other name gives the plain video.
std::string Make(const std::string& AName) {
  fixtures::VideoSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.fps = 25;
  spec.seconds = 4;
  if (AName == "av.mp4") spec.audio = true;
  if (AName == "b.mp4") spec.seed = 7;
  if (AName == "rot.mp4") spec.rotation = 90;
  if (AName == "a.mp4") {
    spec.video = false;
    spec.audio = true;
  }
  const std::string path = testsupport::TempFile(AName);
  fixtures::WriteVideo(path, spec);
  return path;
}

}  // namespace

const std::string& Fixture(const std::string& AName) { static testsupport::TMadeFiles made(Make); return made.Get(AName); }

QImage Grab(const QRect& AArea) {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen->grabWindow(0, AArea.x(), AArea.y(), AArea.width(), AArea.height()).toImage();
}

int BarsIndex(const QImage& AImage, const QRect& ARect) {
  // Samples the middle of each of 16 bars; for a 266 wide rect, bar 0 is read at left+8 and bar 15
  // at left+257.
  if (ARect.width() < 32 || ARect.height() < 16) return -1;
  const int y = ARect.bottom() - 2;
  int n = 0;
  for (int k = 0; k < 16; k++) {
    const int x = ARect.left() + (2 * k + 1) * ARect.width() / 32;
    const int g = qGray(AImage.pixel(x, y));
    // Greys between 90 and 170 are neither bar colour, so no number is trusted.
    if (g > 90 && g < 170) return -1;  // between two pictures or blurred
    n = (n << 1) | (g >= 170 ? 1 : 0);
  }
  return n;
}

int ShownIndex(TFFPlayer& APlayer) {
  AVFrame* f = dyn::av_frame_alloc();
  int n = -1;
  if (APlayer.CurrentAVFrame(f) && f->format == AV_PIX_FMT_YUV420P && f->width >= 16) {
    // The second-to-last luma row, at the same bar middles, with 128 as the split.
    const uint8_t* row = f->data[0] + std::ptrdiff_t(f->height - 2) * f->linesize[0];
    n = 0;
    for (int k = 0; k < 16; k++) n = (n << 1) | (row[(2 * k + 1) * f->width / 32] > 128 ? 1 : 0);
  }
  dyn::av_frame_free(&f);
  return n;
}

}  // namespace disptest

extern char** environ;

namespace {

// The tests read the screen back: a server of their own keeps other
// programs' windows (tests running beside them) from covering theirs.
struct TOwnServer {
  pid_t Pid = 0;
  TOwnServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                          nullptr};
    if (posix_spawnp(&Pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) Pid = 0;
    // Closing the write end lets the read end on end-of-file if Xvfb exits without writing.
    close(fds[1]);
    std::string number;
    char c;
    while (Pid && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (Pid && !number.empty()) {
      setenv("DISPLAY", (":" + number).c_str(), 1);
    } else if (Pid) {
      // Without a number the server is stopped and DISPLAY is left as it was.
      Stop();
    }
  }
  ~TOwnServer() { Stop(); }
  void Stop() {
    if (!Pid) return;
    kill(Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
    Pid = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  testing::InitGoogleTest(&argc, argv);
  // Listing needs no display, so no server is started.
  if (listing) return RUN_ALL_TESTS();
  TOwnServer server;
  return testsupport::RunEngineTestsInApplication(argc, argv, PlayerLibraries, "player");
}
