// Bad input, cancelled opens and many players: never a crash or a hang.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>
#include <thread>

#include "LogCapture.h"
#include "MainThread.h"
#include "Net.h"
#include "PlayerTest.h"
#include "RendererHold.h"
#include "FFLoad.h"
#include "SDL2Stubs.h"

namespace playtest {

std::vector<int> After(const std::vector<int>& shown);  // test_control.cpp
namespace {

TEST(PlayerRobust, UnplayableInputFailsOnce) {
  for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4"}) {
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture(name));
    ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; })) << name;
    Serve(100);
    EXPECT_EQ(rec.Fails(), 1) << name;
    EXPECT_EQ(rec.Opens(), 0) << name;
    EXPECT_FALSE(p->LastErrMsg().empty()) << name;
    EXPECT_FALSE(rec.OffMainThread());
    // The same player opens a good file afterwards.
    ASSERT_TRUE(p->Open(Fixture("v.mp4"))) << p->LastErrMsg();
    EXPECT_EQ(rec.Opens(), 1);
    p->Stop(true);
  }
}

TEST(PlayerRobust, WaitingOpenOfAMissingFileReturnsFalse) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  EXPECT_FALSE(p->Open(Fixture("missing.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; }));
  EXPECT_NE(p->LastErrMsg().find("missing.mp4"), std::string::npos) << p->LastErrMsg();
  p->SetOpenInCallerThread(true);
  EXPECT_FALSE(p->Open(Fixture("text.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  EXPECT_TRUE(p->Open(Fixture("av.mp4")));
  p->Stop(true);
}

TEST(PlayerRobust, StartUpChecksRaiseNoPlayEvents) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetDisableAudio(true);
  p->SetDisableVideo(true);
  EXPECT_FALSE(p->Open(Fixture("av.mp4")));
  EXPECT_EQ(p->LastErrMsg(), "Cannot disable audio and video/display at the same time.");
  EXPECT_EQ(rec.Fails(), 1);  // raised inside the call
  p->SetDisableVideo(false);
  p->TryOpen(Fixture("a.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  EXPECT_EQ(p->LastErrMsg(), "There is no video stream to play while audio disabled.");
}

TEST(PlayerRobust, DamagedAndTruncatedFilesEndOrFail) {
  for (const char* name : {"trunc.mp4", "damaged.mp4"}) {
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture(name));
    ASSERT_TRUE(ServeUntil([&] { return rec.Fails() > 0 || rec.HasState(psEnd); })) << name;
    p->Seek(int64_t(1000000), 0, false);
    Serve(100);
    p->Stop(true);
    EXPECT_EQ(p->PlayState(), psStop);
  }
}

// A recording cut short while it plays (a copy still being written, a full
// disk): play ends where the data ends, once, and the position stops there.
// Each container meets the cut its own way: MP4 seeks to each sample by its
// index (a fragmented one reads index and data fragment by fragment),
// Matroska resyncs to the next cluster, MPEG-TS reads on packet by packet,
// AVI follows its index.
TEST(PlayerRobust, FileTruncatedWhilePlayingEndsWhereTheDataEnds) {
  struct TCase {
    const char* Name;
    bool External;  // the window plays on the external clock
  };
  for (const TCase& c : {TCase{"longav.mp4", false}, TCase{"longav.mp4", true}, TCase{"long.mp4", false},
                        TCase{"360p.mp4", true}, TCase{"longav.mkv", true}, TCase{"longav.ts", true},
                        TCase{"longav.avi", false}, TCase{"fragav.mp4", true}}) {
    SCOPED_TRACE(std::string(c.Name) + (c.External ? " external clock" : ""));
    const std::string path = TempFile(std::string("cut-") + c.Name);
    std::filesystem::copy_file(Fixture(c.Name), path, std::filesystem::copy_options::overwrite_existing);
    auto p = NewPlayer();
    TRecorder rec(*p, false);
    ASSERT_TRUE(p->Open(path));
    if (c.External) p->SetSyncType(stExternal);
    const int64_t duration = rec.Duration();
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() > 1000000; }));
    // About 3.5 s of the recording are left.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3500000 / duration);
    ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }))
        << "position " << p->CurrentPTS() << " of " << duration << ", state " << int(p->PlayState());
    // How much was read before the cut depends on the machine's pace; what
    // counts is that play ends and the position then stops (the sound device
    // may still play out what it holds).
    const int64_t atEnd = p->CurrentPTS();
    EXPECT_LE(atEnd, duration);
    Serve(300);
    EXPECT_EQ(rec.CountState(psEnd), 1);
    EXPECT_LE(p->CurrentPTS(), std::min(duration, atEnd + 1000000));
    // The owner learns that the file ended before its data.
    EXPECT_TRUE(p->DataCut());
    EXPECT_LE(p->DataEnd(), duration);
    p->Stop(true);
  }
}

// A source that fails mid-stream (a reset connection, a removed card): the
// read error is reported once and play ends where the data ends; it does
// not stay playing on a frozen picture.
TEST(PlayerRobust, ReadErrorWhilePlayingEndsWhereTheDataEnds) {
  // Streamable recordings, each read on from the connection as it comes.
  for (const char* name : {"longav.ts", "longav.mkv"}) {
    SCOPED_TRACE(name);
    const std::string data = testsupport::ReadBytes(Fixture(name));
    const int64_t duration = 24000000;
    const size_t cut = data.size() / 4;  // about 6 s
    const int64_t dataEnd = duration / 4;

    int port = 0;
    const int fd = testsupport::ListenOnLoopback(port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> reset{false};
    std::thread server([&] {
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      for (size_t sent = 0; sent < cut;) {
        const ssize_t n = send(c, data.data() + sent, cut - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      // A reset drops what the sender still holds: wait until the reader's
      // side has it all, then reset (the reader gets ECONNRESET after it).
      int pending = 1;
      for (int i = 0; i < 30000 && ioctl(c, SIOCOUTQ, &pending) == 0 && pending > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      linger lg{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      close(c);
      reset = true;
    });
    struct TJoin {  // an ended test wakes a server still waiting to accept
      int Fd;
      std::thread& Server;
      ~TJoin() {
        shutdown(Fd, SHUT_RDWR);
        Server.join();
        close(Fd);
      }
    } join{fd, server};

    testsupport::TLogCapture log(llError);
    auto p = NewPlayer();
    TRecorder rec(*p, false);
    ASSERT_TRUE(p->Open("tcp://127.0.0.1:" + std::to_string(port)));
    const bool ended = ServeUntil([&] { return rec.HasState(psEnd); }, 30000);
    EXPECT_TRUE(ended) << "position " << p->CurrentPTS() << ", state " << int(p->PlayState()) << ", reset "
                       << reset.load();
    if (ended) {
      // The pictures and sound it had are played out, and the position stops.
      const int64_t atEnd = p->CurrentPTS();
      EXPECT_GT(atEnd, dataEnd / 2);
      EXPECT_LT(atEnd, dataEnd + 1500000);
      Serve(300);
      EXPECT_EQ(rec.CountState(psEnd), 1);
      EXPECT_LE(p->CurrentPTS(), atEnd + 1000000);
    }
    EXPECT_EQ(log.Count("error while reading file"), 1) << log.Dump();
    p->Stop(true);
    EXPECT_EQ(p->PlayState(), psStop);
  }
}

TEST(PlayerRobust, AudioOnlyFilePlaysToItsEnd) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->TryOpen(Fixture("a.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
  EXPECT_EQ(rec.Width(), -1);
  EXPECT_EQ(p->VideoStreamIndex(), -1);
  EXPECT_GE(p->AudioStreamIndex(), 0);
  EXPECT_GT(p->CurrentPTS(), 2500000);
  EXPECT_FALSE(p->DataCut());  // a whole file ends where its data ends
  p->Stop(true);
}

TEST(PlayerRobust, ReadTimeoutAndStopEndASilentServer) {
  // A server that accepts the connection and never answers.
  int port = 0;
  const int fd = testsupport::ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.mp4";

  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetReadTimeout(500);
  p->TryOpen(url);
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; }));  // the read time-out ends it

  p->SetReadTimeout(0);  // no time-out: only the stop ends it
  p->TryOpen(url);
  Serve(200);
  EXPECT_EQ(rec.Fails(), 1);
  p->Stop(true);
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  close(fd);
}

// Destroying a player (closing its cell or the window) while it opens a
// source that accepts the connection and never answers cancels the open at
// once; it does not first wait for the open to end on its own. The read
// time-out (5 s, as the window sets it, and shorter than the wait for a
// pending open) would end the open otherwise: which of the two ended it is
// in the log.
TEST(PlayerRobust, DestroyCancelsAnOpenUnderWay) {
  int port = 0;
  const int fd = testsupport::ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::atomic<int> conn{-1};
  std::thread server([&] { conn = accept(fd, nullptr, nullptr); });

  testsupport::TLogCapture log(llInfo);
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetReadTimeout(5000);
  p->TryOpen("http://127.0.0.1:" + std::to_string(port) + "/x.mp4");
  const bool accepted = ServeUntil([&] { return conn >= 0; });
  if (!accepted) shutdown(fd, SHUT_RDWR);  // wakes the server
  server.join();
  ASSERT_TRUE(accepted);
  p.reset();
  EXPECT_TRUE(log.Has("connecting/reading broken")) << log.Dump();
  EXPECT_FALSE(log.Has("connecting/reading timeout")) << log.Dump();
  close(conn);
  close(fd);
}

// A stop or a destroy during an open returns while the window's renderer is
// still being made, and the renderer made after it is released by its maker.
// A file of sound only draws its waves, so its open makes a renderer at once.
// The stopped player opens and draws again.
TEST(PlayerRobust, AStopOrDestroyDuringAnOpenWaitsForNoRendererBeingMade) {
  Fixture("a.mp4");
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Stop(true)");
    testsupport::TRendererHold hold;
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture("a.mp4"));
    ASSERT_TRUE(ServeUntil([&] { return hold.Asked(); }));
    if (destroy)
      p.reset();
    else
      p->Stop(true);
    EXPECT_EQ(hold.Made(), 0) << "the stop waited for the renderer";
    hold.LetGo();
    EXPECT_TRUE(ServeUntil([&] { return hold.AllDestroyed(); }));
    if (destroy) continue;
    EXPECT_EQ(p->PlayState(), psStop);
    p->TryOpen(Fixture("a.mp4"));
    ASSERT_TRUE(ServeUntil([&] { return hold.Made() == 2 && p->WindowID() != 0; }));
    p->Stop(true);
    EXPECT_TRUE(hold.AllDestroyed());
  }
}

// A thread of this process of that name runs.
bool ThreadNamed(const std::string& AName) {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    if (std::getline(f, name) && name == AName) return true;
  }
  return false;
}

// The thread that makes the window and renderer held back right after the
// player may take them, as a thread descheduled there would be: the player
// takes them, draws and is destroyed meanwhile, and the thread then ends
// without a call into the freed player (AddressSanitizer reports one).
TEST(PlayerRobust, AWindowMakerHeldBackOutlivesNoPlayer) {
  static std::mutex lock;
  static std::condition_variable cond;
  static bool reached = false, letGo = false;
  ScreenMakingHook = [](const char* APoint) {
    if (std::string(APoint) != "handed") return;
    std::unique_lock<std::mutex> lk(lock);
    reached = true;
    cond.notify_all();
    cond.wait_for(lk, std::chrono::seconds(30), [] { return letGo; });
  };
  auto held = [] {
    std::lock_guard<std::mutex> lk(lock);
    return reached;
  };
  auto p = NewPlayer();
  p->TryOpen(Fixture("a.mp4"));  // its waves are drawn at once
  ASSERT_TRUE(ServeUntil(held));
  ASSERT_TRUE(ServeUntil([&] { return p->WindowID() != 0; }));
  p.reset();
  {
    std::lock_guard<std::mutex> lk(lock);
    letGo = true;
    cond.notify_all();
  }
  EXPECT_TRUE(ServeUntil([] { return !ThreadNamed("screen_maker"); }));
  ScreenMakingHook = nullptr;
}

// An input's close held back until the test lets it go (the cap only stops
// a hang), with the thread it ran on. Only the first close is held. The
// library's pointer is turned to Close once and never written again (a close
// of another stream may read it on its own thread at any time); outside a
// hold, Close goes straight through.
class TCloseHold {
public:
  TCloseHold() {
    static const bool installed = [] {
      sOriginal = dyn::avformat_close_input;
      dyn::avformat_close_input = &Close;
      return true;
    }();
    (void)installed;
    std::lock_guard<std::mutex> lk(sLock);
    sActive = true;
    sLetGo = sAsked = sEnded = false;
    sThread = {};
  }
  ~TCloseHold() {
    LetGo();
    std::unique_lock<std::mutex> lk(sLock);
    sCond.wait_for(lk, std::chrono::seconds(30), [] { return !sAsked || sEnded; });
    sActive = false;
  }
  void LetGo() {
    std::lock_guard<std::mutex> lk(sLock);
    sLetGo = true;
    sCond.notify_all();
  }
  bool Asked() {
    std::lock_guard<std::mutex> lk(sLock);
    return sAsked;
  }
  bool Ended() {
    std::lock_guard<std::mutex> lk(sLock);
    return sEnded;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> lk(sLock);
    return sThread;
  }

private:
  static void Close(AVFormatContext** AContext) {
    bool first;
    {
      std::unique_lock<std::mutex> lk(sLock);
      first = sActive && !sAsked;
      if (first) {
        sAsked = true;
        sThread = std::this_thread::get_id();
        sCond.wait_for(lk, std::chrono::seconds(30), [] { return sLetGo; });
      }
    }
    sOriginal(AContext);
    if (!first) return;
    std::lock_guard<std::mutex> lk(sLock);
    sEnded = true;
    sCond.notify_all();
  }
  static inline decltype(dyn::avformat_close_input) sOriginal = nullptr;
  static inline std::mutex sLock;
  static inline std::condition_variable sCond;
  static inline bool sActive = false, sLetGo = false, sAsked = false, sEnded = false;
  static inline std::thread::id sThread;
};

// The next file opened while one plays: the open returns while the stream
// that played is still being closed, on a thread of the player's own, and
// the new file opens after it. A stop meanwhile cancels the new open; a
// waiting stop returns once the close is done.
TEST(PlayerRobust, AnOpenWhilePlayingLeavesTheCloseToThePlayersThreads) {
  Fixture("av.mp4");
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped meanwhile" : "opened");
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture("longav.mp4"));
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1 && !rec.Shown().empty(); }));
    TCloseHold hold;
    p->TryOpen(Fixture("av.mp4"));
    EXPECT_FALSE(hold.Ended()) << "the open waited for the close";
    ASSERT_TRUE(ServeUntil([&] { return hold.Asked(); }));
    EXPECT_NE(hold.Thread(), std::this_thread::get_id());
    EXPECT_EQ(p->PlayState(), psStop);  // nothing open meanwhile
    if (stop) p->Stop(false);
    hold.LetGo();
    if (stop) {
      p->Stop(true);
      EXPECT_TRUE(hold.Ended());
      EXPECT_TRUE(ServeUntil([&] { return rec.Fails() == 1; }));
      EXPECT_EQ(rec.Opens(), 1);
      EXPECT_EQ(p->PlayState(), psStop);
      continue;
    }
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 2 && p->PlayState() == psPlay; }));
    const size_t before = rec.Shown().size();
    EXPECT_TRUE(ServeUntil([&] { return rec.Shown().size() > before + 5; }));
    EXPECT_EQ(rec.Fails(), 0);
  }
}

// Pause or resume asked right after an open on a playing player, while the
// stream that played is still being closed (held here, as a busy machine
// holds it): the last ask is the one the new file starts with, as on a
// player with no stream open. Paused, it shows its first picture and stands
// there; played, it plays on.
TEST(PlayerRobust, APauseOrResumeAskedWhileTheStreamBeforeClosesIsKept) {
  Fixture("av.mp4");
  struct Row {
    bool openPaused;
    std::vector<bool> pauses;  // Pause (true) or Resume (false), in order
  } rows[] = {{false, {true}}, {true, {true, false}}, {true, {false}}, {false, {false, true}}, {true, {false, true}}};
  for (const Row& r : rows) {
    const bool paused = r.pauses.back();
    SCOPED_TRACE(std::string(r.openPaused ? "opened paused" : "opened playing") + ", then " +
                 (r.pauses.size() > 1 ? (r.pauses[0] ? "paused and " : "resumed and ") : "") +
                 (paused ? "paused" : "resumed"));
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture("longav.mp4"));
    // More than one picture: the new file's first is told from a redraw by
    // the count of pictures presented, which starts again.
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1 && rec.Shown().size() > 1; }));
    rec.MarkShown();
    TCloseHold hold;
    p->TryOpen(Fixture("av.mp4"), 0, r.openPaused);
    for (bool pause : r.pauses) pause ? p->Pause() : p->Resume();
    hold.LetGo();
    // The file that played may show a picture or two more until its close
    // stops it: the new file's pictures are those from its first on.
    const auto newFile = [&] {
      std::vector<int> a = After(rec.Shown());
      a.erase(a.begin(), std::find(a.begin(), a.end(), 0));
      return a;
    };
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 2 && !newFile().empty(); }));
    if (paused) {
      EXPECT_TRUE(ServeUntil([&] { return p->PlayState() == psPause; })) << p->PlayState();
      Serve(300);  // a stream left playing would show more
      EXPECT_EQ(newFile(), std::vector<int>{0}) << ::testing::PrintToString(After(rec.Shown()));
      EXPECT_TRUE(p->Paused());
    } else {
      EXPECT_TRUE(ServeUntil([&] { return newFile().size() > 5; }))
          << ::testing::PrintToString(After(rec.Shown()));
      EXPECT_FALSE(p->Paused());
    }
    p->Stop(true);
  }
}

// The program's end while the thread that makes a window and renderer is
// held, once they are made, past the end's wait for it (cut short here), its
// player destroyed meanwhile: SDL is not quit, nor its library unloaded, nor
// its loader freed under that thread, which then releases what it made into
// a live SDL.
TEST(PlayerRobust, AWindowMakerOutlivingTheEndsWaitReleasesIntoALiveSDL) {
  static std::mutex lock;
  static std::condition_variable cond;
  static bool reached = false, letGo = false;
  static testsupport::TRendererHold* renderers = nullptr;
  static decltype(dyn::SDL_Quit) quit = nullptr;
  static std::atomic<bool> quitUnderTheMaker{false};
  testsupport::TRendererHold hold;
  renderers = &hold;
  ScreenMakingHook = [](const char* APoint) {
    if (std::string(APoint) != "made") return;
    std::unique_lock<std::mutex> lk(lock);
    reached = true;
    cond.notify_all();
    cond.wait_for(lk, std::chrono::seconds(30), [] { return letGo; });
  };
  auto p = NewPlayer();
  p->TryOpen(Fixture("a.mp4"));  // its waves make a renderer at once
  ASSERT_TRUE(ServeUntil([&] { return hold.Asked(); }));
  hold.LetGo();
  ASSERT_TRUE(ServeUntil([] {
    std::lock_guard<std::mutex> lk(lock);
    return reached;
  }));
  p.reset();  // gives the making up
  quit = dyn::SDL_Quit;
  dyn::SDL_Quit = [] {
    if (renderers && !renderers->AllDestroyed()) quitUnderTheMaker = true;
    quit();
  };
  SDLLoader()->SetWorkWaitCap(std::chrono::milliseconds(10));
  FFLoadUnitShutdown();
  SDL2StubsUnitShutdown();
  {
    std::lock_guard<std::mutex> lk(lock);
    letGo = true;
    cond.notify_all();
  }
  EXPECT_TRUE(ServeUntil([] { return !ThreadNamed("screen_maker"); }));
  EXPECT_TRUE(hold.AllDestroyed());
  EXPECT_FALSE(quitUnderTheMaker);
  ScreenMakingHook = nullptr;
  renderers = nullptr;
}

TEST(PlayerRobust, ManyPlayersOpenedStoppedAndDestroyedInAnyOrder) {
  std::mt19937 rng(7);
  const char* files[] = {"av.mp4", "v.mp4", "a.mp4", "missing.mp4", "text.mp4", "trunc.mp4"};
  for (const char* f : files) Fixture(f);
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<TFFPlayer>> players;
    for (int i = 0; i < 8; i++) {
      players.push_back(NewPlayer());
      players.back()->SetOpenInCallerThread(i % 4 == 3);
      players.back()->OnState = [](TObject*, TPlayState) {};
      players.back()->TryOpen(Fixture(files[(i + round) % 6]));
    }
    Serve(int(rng() % 200));
    for (size_t i = 0; i < players.size(); i += 3) players[i]->Stop(false);
    std::shuffle(players.begin(), players.end(), rng);
    while (!players.empty()) players.pop_back();  // destroyed while opening, playing or stopping
  }
  SUCCEED();
}

// Four players at 8X on the external clock, as a window's four cells play
// fast: every tick (an eighth of a second) each is sought to the time line's
// next second, and some ticks also pause, step, resume, switch the sound
// track, reopen at the end or open another file. ATicks of that; then every
// player still takes a seek, shows its picture and stops. The verdict is
// that nothing crashes or hangs (the sanitizer builds run it too).
void StormFourPlayersAt8X(int ATicks) {
  const char* files[] = {"twolong.mp4", "longav.mp4", "longav.mkv", "longav.ts", "gap.mp4", "v.mp4"};
  for (const char* f : files) Fixture(f);
  std::mt19937 rng(54);
  std::vector<std::unique_ptr<TFFPlayer>> players;
  for (int i = 0; i < 4; i++) {
    players.push_back(NewPlayer());
    TFFPlayer& p = *players.back();
    p.OnState = [](TObject*, TPlayState) {};
    p.OnPosition = [](TObject*, int64_t) {};
    p.SetSyncType(stExternal);
    ASSERT_TRUE(p.SetPlaybackSpeed(8.0));
    ASSERT_TRUE(p.Open(Fixture(files[i]))) << p.LastErrMsg();
  }
  int64_t line = 0;
  for (int tick = 0; tick < ATicks; tick++) {
    line = (line + 1000000) % 24000000;
    for (auto& p : players) {
      switch (rng() % 16) {
        case 0: p->TryOpen(Fixture(files[rng() % std::size(files)])); break;
        case 1: p->Pause(); break;
        case 2: p->StepToNextFrame(); break;
        case 3: p->Resume(); break;
        case 4:
          // twolong.mp4's tracks are streams 1 and 2; elsewhere stream 2 is
          // refused. (The player's decoder is not read: an open on its way
          // rebinds it on the reader's thread.)
          if (p->AudioStreamIndex() > 0) p->SetAudioStreamIndex(3 - p->AudioStreamIndex());
          break;
        case 5: p->SeekToPicture(line + 500000); break;
        default: break;
      }
      if (p->PlayState() == psEnd || p->PlayState() == psStop)
        p->TryOpen(Fixture(files[rng() % std::size(files)]));
      else
        p->Seek(line, SeekFlag(sfBackward), false);
    }
    Serve(125);
  }
  for (auto& p : players) {
    p->TryOpen(Fixture("longav.mp4"));
    ASSERT_TRUE(ServeUntil([&] { return p->PlayState() != psStop && !p->Seeking(); }));
    const int64_t shown = p->PicturesPresented();
    p->Resume();
    p->Seek(int64_t(2000000), SeekFlag(sfBackward), false);
    EXPECT_TRUE(ServeUntil([&] { return p->PicturesPresented() > shown; }));
    p->Stop(true);
  }
}

TEST(PlayerRobust, FourPlayersAt8XSoughtEveryTick) {
  // PLAYER_STORM_TICKS: a longer run by hand, as under a sanitizer for minutes.
  const char* ticks = std::getenv("PLAYER_STORM_TICKS");
  StormFourPlayersAt8X(ticks ? std::atoi(ticks) : 80);
}

TEST(PlayerRobust, StopAndReopenWhileOpening) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  for (int i = 0; i < 5; i++) {
    p->TryOpen(Fixture("av.mp4"));
    p->Stop(true);  // cancels the pending open or closes what opened
  }
  p->TryOpen(Fixture("v.mp4"));
  p->TryOpen(Fixture("av.mp4"));  // waits for the pending open first
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() >= 1 && p->PlayState() != psStop; }));
  EXPECT_EQ(p->FileName(), Fixture("av.mp4"));
  p->Stop(true);
}

// An open asked for while another open of the same player serves the main
// thread (as a window's timer asks) takes that open's place: the newest file
// plays, once, and no stream is freed under a thread that still reads it.
// Asked while a caller waits for its own file to open, it is refused as an
// open under way is.
TEST(PlayerRobust, AnOpenAskedFromInsideAnotherOpenTakesItsPlace) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->TryOpen(Fixture("v.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1 && p->PlayState() != psStop; }));
  {
    // Asked while the stream that played is still being closed.
    TCloseHold hold;
    p->TryOpen(Fixture("av.mp4"));
    p->TryOpen(Fixture("a.mp4"));
  }
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 2 && p->PlayState() != psStop; }));
  EXPECT_EQ(p->FileName(), Fixture("a.mp4"));

  TServingOnce serving;
  std::string refused;
  serving.Arm([&] {
    p->TryOpen(Fixture("a.mp4"));
    refused = p->LastErrMsg();
  });
  EXPECT_TRUE(p->Open(Fixture("v.mp4")));
  EXPECT_EQ(refused, "Current trying open is not completed.");
  EXPECT_EQ(p->FileName(), Fixture("v.mp4"));
  Serve(200);
  EXPECT_EQ(rec.Opens(), 3);
  EXPECT_EQ(rec.Fails(), 0);
  p->Stop(true);
}

}  // namespace
}  // namespace playtest
