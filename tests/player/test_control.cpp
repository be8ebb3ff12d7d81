// Control while playing, paused and at the end: seeking, stepping, speed,
// pitch, stream switches and filter changes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "PictureHold.h"
#include "PlayerTest.h"

namespace playtest {

// Picture numbers shown after the last mark of a recorder.
std::vector<int> After(const std::vector<int>& shown);
// The number of the picture on screen, -1 without one.
int OnScreen(TFFPlayer& p);

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<int> After(const std::vector<int>& shown) {
  std::vector<int> out;
  bool marked = false;
  for (int v : shown) {
    if (v == -1) {
      marked = true;
      out.clear();
    } else if (marked) {
      out.push_back(v);
    }
  }
  return out;
}

int OnScreen(TFFPlayer& p) {
  AVFrame* f = dyn::av_frame_alloc();
  const int index = p.CurrentAVFrame(f) ? PictureIndex(f) : -1;
  dyn::av_frame_free(&f);
  return index;
}

namespace {

TEST(PlayerControl, SeekNeverShowsAnEarlierPicture) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("v.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 5; }));
  struct Case {
    int64_t target;
    int firstAllowed;  // the key frame at or before the target
  } cases[] = {{3000000, 75}, {2500000, 50}, {1000000, 25}};
  for (const Case& c : cases) {
    rec.MarkShown();
    p->Seek(c.target, 0, false);
    // Pictures queued before the read thread takes the seek up may still be
    // shown; from the first picture of the seek on, none from before it.
    auto fromSeek = [&] {
      std::vector<int> a = After(rec.Shown());
      auto it = std::find_if(a.begin(), a.end(), [&](int i) { return i >= c.firstAllowed; });
      return std::vector<int>(it, a.end());
    };
    ASSERT_TRUE(ServeUntil([&] { return fromSeek().size() >= 3; })) << c.target;
    for (int idx : fromSeek()) EXPECT_GE(idx, c.firstAllowed) << "after a seek to " << c.target;
  }
  p->Stop(true);
}

TEST(PlayerControl, SeekWhilePausedShowsTheNewPicture) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("av.mp4"), 0, true));  // opened paused on its first picture
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause) && !rec.Shown().empty(); }));
  EXPECT_EQ(rec.Shown().front(), 0);
  EXPECT_EQ(rec.CountState(psPause), 1);
  rec.MarkShown();
  p->Seek(int64_t(2000000), 0, true);
  ASSERT_TRUE(ServeUntil([&] { return !After(rec.Shown()).empty(); }));
  Serve(200);
  EXPECT_TRUE(p->Paused());
  EXPECT_EQ(After(rec.Shown()), std::vector<int>{50});
  EXPECT_NEAR(double(p->CurrentPTS()), 2e6, 50000);
  p->Stop(true);
}

TEST(PlayerControl, SteppingShowsEveryPictureOnce) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("av.mp4"), 0, true));
  ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty() && p->Paused(); }));
  for (int i = 1; i <= 12; i++) {
    p->StepToNextFrame();
    ASSERT_TRUE(ServeUntil([&] { return int(rec.Shown().size()) == i + 1 && p->Paused(); })) << i;
  }
  Serve(100);
  std::vector<int> shown = rec.Shown();
  ASSERT_EQ(shown.size(), 13u);
  for (int i = 0; i <= 12; i++) EXPECT_EQ(shown[size_t(i)], i);
  EXPECT_EQ(rec.CountState(psStep), 1);  // stepping on raises the state once
  p->Resume();
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psResume); }));
  p->Stop(true);
}

// The first picture of a paused open or seek still to come (held on the
// decoder's thread) when a step is asked: that first picture is shown, then
// the step's, the one after it; each later step shows the next one.
TEST(PlayerControl, AStepBeforeThePausedFirstPictureShowsThePictureAfterIt) {
  struct Case {
    const char* file;
    int64_t seek;  // a paused seek there after the open, or none (-1)
    int first;     // the first picture of the open or seek
  } cases[] = {{"av.mp4", -1, 0}, {"v.mp4", -1, 0}, {"av.mp4", 2000000, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.seek >= 0 ? " seek" : " open"));
    auto p = NewPlayer();
    TRecorder rec(*p);
    testsupport::TPictureHold hold(*p);
    if (c.seek < 0) {
      hold.Arm(0);
      p->TryOpen(Fixture(c.file), 0, true);
      ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1 && hold.Held(); }));
    } else {
      ASSERT_TRUE(p->Open(Fixture(c.file), 0, true));
      ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause) && !rec.Shown().empty(); }));
      hold.Arm(c.seek);
      p->Seek(c.seek, 0, false);
      ASSERT_TRUE(ServeUntil([&] { return hold.Held(); }));
    }
    rec.MarkShown();
    p->StepToNextFrame();
    hold.LetGo();
    std::vector<int> expected{c.first};
    for (int i = 1; i <= 10; i++) {
      if (i > 1) p->StepToNextFrame();
      expected.push_back(c.first + i);
      ASSERT_TRUE(ServeUntil([&] { return After(rec.Shown()).size() == expected.size() && p->Paused(); }))
          << "step " << i << ": " << ::testing::PrintToString(After(rec.Shown())) << ", state "
          << int(p->PlayState());
    }
    EXPECT_EQ(After(rec.Shown()), expected);
    EXPECT_EQ(p->PlayState(), psStep);
    p->Stop(true);
  }
}

// Steps asked as a user clicks: the first as soon as the paused open is
// reported, each next one as soon as the picture before is on screen (not
// once the stream has paused again), with every core busy: ten steps show
// the ten pictures after the first, none used up and none lost.
TEST(PlayerControl, TenStepsFromAPausedOpensReportShowTheTenNextPicturesUnderLoad) {
  TCpuLoad load;
  for (int round = 0; round < 6; round++) {
    const char* file = round % 2 ? "av.mp4" : "v.mp4";
    SCOPED_TRACE(std::to_string(round) + " " + file);
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture(file), 0, true);
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1; }));
    for (int i = 1; i <= 10; i++) {
      p->StepToNextFrame();
      int on = -1;
      ASSERT_TRUE(ServeUntil([&] { return (on = OnScreen(*p)) >= i; })) << "step " << i << " shows " << on;
      ASSERT_EQ(on, i) << "step " << i;
    }
    ASSERT_TRUE(ServeUntil([&] { return p->Paused(); }));
    Serve(200);  // a stream left stepping would show more
    EXPECT_EQ(OnScreen(*p), 10);
    std::vector<int> expected(11);
    for (int i = 0; i <= 10; i++) expected[size_t(i)] = i;
    EXPECT_EQ(rec.Shown(), expected);
    EXPECT_EQ(p->PlayState(), psStep);
    p->Stop(true);
  }
}

// A step asked while a paused open is still under way (its source, a pipe,
// has sent nothing yet): once the data comes, the first picture is shown,
// then the step's, the one after it, and the stream rests on it.
TEST(PlayerControl, AStepWhileAPausedOpenIsUnderWayShowsThePictureAfterTheFirst) {
  const std::string pipe = TempFile("under-way.ts");
  unlink(pipe.c_str());  // from an earlier run in this program
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string bytes = testsupport::ReadBytes(Fixture("longav.ts"));
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->TryOpen(pipe, 0, true);  // waits for the pipe's writer
  p->StepToNextFrame();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    sigset_t broken;
    sigemptyset(&broken);
    sigaddset(&broken, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken, nullptr);  // a closed pipe is an error here
    const int fd = open(pipe.c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < bytes.size() && !done;) {
      const ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 65536));
      if (n <= 0) break;
      at += size_t(n);
    }
    if (fd >= 0) close(fd);
  });
  EXPECT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 2 && p->Paused(); }))
      << ::testing::PrintToString(rec.Shown());
  Serve(200);  // a stream left stepping would show more
  EXPECT_EQ(rec.Shown(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(p->Paused());
  EXPECT_EQ(p->PlayState(), psStep);
  done = true;
  p->Stop(true);
  // A writer still waiting for a reader (the open failed) is let through;
  // with no reader left, its writes fail.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader >= 0) close(reader);
  writer.join();
}

// A step asked once the step before it has put its picture on screen, before
// the stream has paused again on it: one more picture, not none.
TEST(PlayerControl, AStepAskedAsThePreviousStepsPictureComesShowsOneMore) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), 0, true));
  ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty() && p->Paused(); }));
  // The next picture's draw waits, once drawn, until the step is asked.
  std::mutex lock;
  std::condition_variable cond;
  bool armed = true, drawn = false, asked = false;
  TNotifyEvent record = p->OnVideoRender;
  p->OnVideoRender = [&](TObject* sender) {
    record(sender);
    std::unique_lock<std::mutex> lk(lock);
    if (!armed) return;
    armed = false;
    drawn = true;
    cond.notify_all();
    cond.wait_for(lk, std::chrono::seconds(60), [&] { return asked; });
  };
  p->StepToNextFrame();
  ASSERT_TRUE(ServeUntil([&] {
    std::lock_guard<std::mutex> lk(lock);
    return drawn;
  }));
  p->StepToNextFrame();
  {
    std::lock_guard<std::mutex> lk(lock);
    asked = true;
  }
  cond.notify_all();
  EXPECT_TRUE(ServeUntil([&] { return rec.Shown().size() == 3 && p->Paused(); }))
      << ::testing::PrintToString(rec.Shown());
  Serve(200);  // a stream left stepping would show more
  EXPECT_EQ(rec.Shown(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(p->Paused());
  p->Stop(true);
}

// A second step asked while the first step's picture is still to come (the
// refresh held from taking it while the sound plays on, so the pictures are
// late on its clock): each step's picture is shown, in order, and stays on
// screen for its own length before the next step's replaces it. The gap is
// measured from the first picture's draw to the second's, and the player
// waits that length after the draw ends, so load only makes it longer.
TEST(PlayerControl, AStepAskedBeforeThePreviousStepsPictureIsShownShowsBoth) {
  for (const char* file : {"v.mp4", "av.mp4"}) {
    SCOPED_TRACE(file);
    auto p = NewPlayer();
    TRecorder rec(*p);
    ASSERT_TRUE(p->Open(Fixture(file), 0, true));
    ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty() && p->Paused(); }));
    std::vector<std::chrono::steady_clock::time_point> drawn;  // when each new picture was drawn
    TNotifyEvent record = p->OnVideoRender;
    p->OnVideoRender = [&](TObject* sender) {
      const auto now = std::chrono::steady_clock::now();
      const size_t before = rec.Shown().size();
      record(sender);
      if (rec.Shown().size() > before) drawn.push_back(now);
    };
    p->HoldPictures(true);
    p->StepToNextFrame();
    p->StepToNextFrame();
    Serve(500);
    p->HoldPictures(false);
    EXPECT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 3 && p->Paused(); }))
        << ::testing::PrintToString(rec.Shown());
    Serve(200);  // a stream left stepping would show more
    EXPECT_EQ(rec.Shown(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(p->Paused());
    const std::vector<std::chrono::steady_clock::time_point> steps = drawn;  // paused: nothing new is drawn
    p->Stop(true);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_GE(std::chrono::duration<double>(steps[1] - steps[0]).count(), 0.04);  // picture 1's length
  }
}

// Paused while playing, with every core busy (pictures come late, and the
// sound clock is ahead of the picture on screen): each step shows the very
// next picture, none skipped. At 8X the pause comes on a picture after which
// the decoder dropped pictures (it was held on that picture while the clock
// ran on): the steps show those pictures, found again by a seek the step
// makes, as they show the queued ones at 1X.
TEST(PlayerControl, StepsAfterAPauseShowTheNextPicturesUnderLoad) {
  for (int round = 0; round < 4; round++) {
    const double speed = round % 2 ? 8.0 : 1.0;
    SCOPED_TRACE(std::to_string(round) + " at " + std::to_string(speed));
    TDecoderHold hold;
    auto p = NewPlayer();
    TRecorder rec(*p);
    if (speed != 1.0) {
      p->SetSyncType(stExternal);
      ASSERT_TRUE(p->SetPlaybackSpeed(speed));
      hold.Attach(*p);
    }
    // 360p at 1X, so that the machine's load alone drops pictures; at 8X a
    // recording long enough for the pictures held back below.
    ASSERT_TRUE(p->Open(Fixture(speed == 1.0 ? "360p.mp4" : "longav.mp4")));
    TCpuLoad load;
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() >= 1500000 && !rec.Shown().empty(); }));
    int paused = -1;
    if (speed != 1.0) {
      // Hold a picture while the clock runs on, then the next that reaches
      // the decoder's hook: when pictures between the two were dropped, the
      // first is the last one queued and stays on screen. Each try starts
      // from a seek, so that the clock is never too far ahead for a picture
      // to count as late (it is then not synchronised at all).
      int before = -1;
      for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 100) << "no picture was dropped after a held one";
        hold.Release(false);
        p->Seek(int64_t(1000000), SeekFlag(sfBackward), true);
        hold.Release(true);
        ASSERT_TRUE(ServeUntil([&] { return (before = hold.Held()) >= 0; }));
        Serve(50);  // the clock runs on meanwhile
        hold.Release(true);
        int next = -1;
        ASSERT_TRUE(ServeUntil([&] { return (next = hold.Held()) >= 0; }));
        if (next > before + 1) break;
      }
      ASSERT_TRUE(ServeUntil([&] { return OnScreen(*p) == before; }));
      paused = before;
    }
    p->Pause();
    // The picture on screen once its report is in: a picture still on its
    // way when the pause came is shown before the pause takes hold.
    ASSERT_TRUE(ServeUntil([&] {
      const int shown = OnScreen(*p);
      if (paused < 0 || speed == 1.0) paused = shown;
      return rec.HasState(psPause) && shown == paused && paused >= 0 && rec.Shown().back() == paused;
    }));
    hold.Release(false);
    rec.MarkShown();
    std::vector<int> expected;
    for (int i = 1; i <= 10; i++) {
      p->StepToNextFrame();
      ASSERT_TRUE(ServeUntil([&] { return int(After(rec.Shown()).size()) == i && p->Paused(); })) << i;
      expected.push_back(paused + i);
    }
    EXPECT_EQ(After(rec.Shown()), expected) << "paused on " << paused;
    p->Stop(true);
  }
}

// The picture of a playing player is at hand at every moment once the first
// is shown, also while the next one takes the screen: a still or a snapshot
// taken then has a picture to show.
TEST(PlayerControl, APictureIsAtHandAllAlongWhilePlaying) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("360p.mp4")));
  ASSERT_TRUE(ServeUntil([&] {
    TBitmap* bmp = nullptr;
    return !rec.Shown().empty() && p->CurrentFrame(bmp);
  }));
  TCpuLoad load;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, missed{0};
  std::thread reader([&] {
    while (!done) {
      TBitmap* bmp = nullptr;
      if (!p->CurrentFrame(bmp) || !bmp || bmp->Width() <= 0) missed++;
      reads++;
    }
  });
  const size_t shown = rec.Shown().size();
  ServeUntil([&] { return rec.Shown().size() >= shown + 50 || p->PlayState() == psStop; }, 30000);
  done = true;
  reader.join();
  EXPECT_GE(rec.Shown().size(), shown + 50);
  EXPECT_EQ(missed, 0) << "of " << reads << " reads";
  p->Stop(true);
}

// A control call right behind a step, while its picture is still on its way:
// resuming ends up playing, pausing ends up paused, whichever comes first.
TEST(PlayerControl, ControlRightAfterAStepWins) {
  struct Case {
    const char* name;
    void (TFFBasePlayer::*call)();
    bool plays;
  } cases[] = {{"Resume", &TFFBasePlayer::Resume, true}, {"Pause", &TFFBasePlayer::Pause, false}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; round++) {
      auto p = NewPlayer();
      TRecorder rec(*p);
      ASSERT_TRUE(p->Open(Fixture("v.mp4"), 0, true));
      ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty() && p->Paused(); }));
      p->StepToNextFrame();
      ((*p).*c.call)();
      if (c.plays) {
        ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 8; })) << c.name << " " << round;
        EXPECT_FALSE(p->Paused()) << c.name << " " << round;
        EXPECT_EQ(p->PlayState(), psResume) << c.name << " " << round;
      } else {
        ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); })) << c.name << " " << round;
        EXPECT_TRUE(p->Paused()) << c.name << " " << round;
        Serve(200);  // a stream left playing would show several more
        EXPECT_TRUE(p->Paused()) << c.name << " " << round;
        EXPECT_LE(rec.Shown().size(), 2u) << c.name << " " << round;
      }
      p->Stop(true);
    }
  }
}

TEST(PlayerControl, PauseHoldsThePictureAndPosition) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("av.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 10; }));
  p->Pause();
  p->Pause();  // already paused: nothing more
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); }));
  const size_t shown = rec.Shown().size();
  const int64_t pos = p->CurrentPTS();
  Serve(400);
  EXPECT_EQ(rec.Shown().size(), shown);
  EXPECT_EQ(p->CurrentPTS(), pos);
  EXPECT_EQ(rec.CountState(psPause), 1);
  p->Resume();
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() > shown + 5; }));
  p->Stop(true);
}

// A pause asked while the refresh is about to take the next picture for the
// screen (held there, as a busy machine holds it after it found the stream
// playing): the picture read once the pause returns is the one the stream
// stands on, as a window reads it to show as a still and to open again at.
// No later picture is shown after it.
TEST(PlayerControl, APauseAsAPictureIsTakenStandsOnThePictureReadAfterIt) {
  static std::mutex lock;
  static std::condition_variable cond;
  static bool armed = false, held = false, letGo = false;
  armed = held = letGo = false;
  PlayerThreadHook = [](const char* APoint) {
    if (std::string(APoint) != "taking a picture") return;
    std::unique_lock<std::mutex> lk(lock);
    if (!armed) return;
    armed = false;
    held = true;
    cond.notify_all();
    cond.wait_for(lk, std::chrono::seconds(30), [] { return letGo; });
  };
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("longav.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 5; }));
  {
    std::lock_guard<std::mutex> lk(lock);
    armed = true;
  }
  const bool wasHeld = ServeUntil([] {
    std::lock_guard<std::mutex> lk(lock);
    return held;
  });
  if (wasHeld) p->Pause();
  const int standing = OnScreen(*p);
  {
    std::lock_guard<std::mutex> lk(lock);
    letGo = true;
    cond.notify_all();
  }
  PlayerThreadHook = nullptr;
  ASSERT_TRUE(wasHeld);
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); }));
  Serve(300);  // a picture taken past the pause would be drawn meanwhile
  EXPECT_EQ(OnScreen(*p), standing);
  EXPECT_EQ(rec.Shown().back(), standing);
  EXPECT_EQ(p->CurrentPTS(), int64_t(standing) * 40000);
  p->Stop(true);
}

TEST(PlayerControl, InvalidSpeedAndPitchAreRefused) {
  auto p = NewPlayer();
  for (double v : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_FALSE(p->SetPlaybackSpeed(v)) << v;
    EXPECT_FALSE(p->SetAudioPitch(float(v))) << v;
  }
  EXPECT_EQ(p->PlaybackSpeed(), 1.0);
  EXPECT_EQ(p->AudioPitch(), 1.0f);
  EXPECT_FALSE(p->LastErrMsg().empty());
}

// Zero crossings per second of the first channel of 16-bit interleaved sound.
double ToneHz(const std::vector<int16_t>& s, int channels, int rate) {
  int crossings = 0;
  size_t frames = s.size() / size_t(channels);
  for (size_t i = 1; i < frames; i++)
    if ((s[(i - 1) * channels] < 0) != (s[i * channels] < 0)) crossings++;
  return frames ? crossings / 2.0 / (double(frames) / rate) : 0;
}

// The played bytes of a stretch of sound at a speed, through the sound hook.
double PlayedToneHz(bool useSoundTouch, double speed, float pitch) {
  auto p = NewPlayer();
  TSoundCapture cap(*p);
  p->SetUseSoundTouch(useSoundTouch);
  // Speed needs the external clock; at 1X the sound is the master, so no
  // sample correction towards another clock changes the tone.
  if (speed != 1.0) p->SetSyncType(stExternal);
  p->SetPlaybackSpeed(speed);
  p->SetAudioPitch(pitch);
  EXPECT_TRUE(p->Open(Fixture("a.mp4")));
  ServeUntil([&] { return cap.Has(1.0); });
  p->Stop(true);
  std::lock_guard<std::mutex> lk(cap.lock);
  const int rate = cap.rate, channels = cap.channels;
  const std::vector<int16_t>& samples = cap.samples;
  if (!rate || !channels) return 0;
  // Skip the start (the tempo stage fills its pipeline with silence first).
  const size_t skip = std::min(samples.size(), size_t(rate * channels / 4));
  std::vector<int16_t> tail(samples.begin() + std::ptrdiff_t(skip), samples.end());
  return ToneHz(tail, channels, rate);
}

TEST(PlayerControl, TempoKeepsThePitchWithSoundTouch) {
  if (!dyn::soundtouch_createInstance) GTEST_SKIP() << "SoundTouch not loaded";
  EXPECT_NEAR(PlayedToneHz(true, 1.0, 1.0f), 440, 25);
  EXPECT_NEAR(PlayedToneHz(true, 2.0, 1.0f), 440, 25);   // faster, same pitch
  EXPECT_NEAR(PlayedToneHz(false, 2.0, 1.0f), 880, 50);  // stretched by resampling
  EXPECT_NEAR(PlayedToneHz(true, 1.0, 1.5f), 660, 40);   // pitch alone
}

// A sound stage at a speed hands over speed seconds of the file per second it
// plays, and the picture position moves on.
TEST(PlayerControl, SpeedScalesTheMediaTimePlayed) {
  for (double speed : {1.0, 4.0, 8.0}) {
    SCOPED_TRACE(speed);
    auto p = NewPlayer();
    TSoundCapture cap(*p);
    p->SetSyncType(stExternal);
    ASSERT_TRUE(p->SetPlaybackSpeed(speed));
    ASSERT_TRUE(p->Open(Fixture("longav.mp4")));
    // Past the start, where the tempo stage fills its pipeline.
    ASSERT_TRUE(ServeUntil([&] { return cap.Has(1.5) || p->PlayState() == psEnd; }));
    ASSERT_TRUE(cap.Has(1.5));
    EXPECT_NEAR(cap.Speed(0.5), speed, speed * 0.2);
    EXPECT_TRUE(ServeUntil([&] { return p->CurrentPTS() >= int64_t(speed * 1e6); }));
    p->Stop(true);
  }
}

TEST(PlayerControl, SpeedChangeWhilePlayingDoesNotJump) {
  auto p = NewPlayer();
  TSoundCapture cap(*p);
  p->SetSyncType(stExternal);
  ASSERT_TRUE(p->Open(Fixture("longav.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() > 1000000; }));
  const int64_t before = p->CurrentPTS();
  const auto t0 = Clock::now();
  ASSERT_TRUE(p->SetPlaybackSpeed(8.0));
  Serve(300);
  // Re-based clocks: no leap of the seconds played before the change (a
  // bound a slower machine only stays further below).
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_LT(double(p->CurrentPTS() - before), (8.0 * wall + 1.0) * 1e6);
  double played;
  {
    std::lock_guard<std::mutex> lk(cap.lock);
    played = double(cap.samples.size()) / std::max(1, cap.rate * cap.channels);
  }
  ASSERT_TRUE(ServeUntil([&] { return cap.Has(played + 1.5) || p->PlayState() == psEnd; }));
  EXPECT_NEAR(cap.Speed(played + 0.5), 8.0, 8.0 * 0.2);
  p->Stop(true);
}

TEST(PlayerControl, AudioStreamSwitchWhilePlaying) {
  auto p = NewPlayer();
  TSoundCapture cap(*p);
  ASSERT_TRUE(p->Open(Fixture("two.mp4"), 0, true));
  const int first = p->AudioStreamIndex();
  ASSERT_GE(first, 0);
  int second = -1;
  for (int i = 0; i < p->Decoder()->StreamCount(); i++)
    if (i != first && p->Decoder()->IsAudioStream(i)) second = i;
  ASSERT_GE(second, 0);
  p->SetVideoStreamIndex(p->VideoStreamIndex());  // the same stream: nothing changes
  p->SetAudioStreamIndex(second);
  EXPECT_EQ(p->AudioStreamIndex(), second) << p->LastErrMsg();
  p->SetAudioStreamIndex(p->VideoStreamIndex());  // not a sound stream: refused
  EXPECT_EQ(p->LastErrMsg(), "the stream type is not matched.");
  EXPECT_EQ(p->AudioStreamIndex(), second);
  p->Resume();
  ASSERT_TRUE(ServeUntil([&] { return cap.Has(0.5); }));
  p->Stop(true);
  std::lock_guard<std::mutex> lk(cap.lock);
  EXPECT_NEAR(ToneHz(cap.samples, cap.channels, cap.rate), 660, 30);
}

TEST(PlayerControl, FilterChangesAndCommandsWhilePlaying) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetVideoFilters("hue=s=1");
  ASSERT_TRUE(p->Open(Fixture("long.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 3; }));
  EXPECT_TRUE(p->SendVideoFilterCommand("hue", "s", "0", 0)) << p->LastErrMsg();
  EXPECT_FALSE(p->SendVideoFilterCommand("nosuchfilter", "s", "0", 0));
  EXPECT_FALSE(p->SendAudioFilterCommand("volume", "volume", "0.5", 0));  // no sound here
  EXPECT_EQ(p->LastErrMsg(), "filter is not available");
  // Commands racing the graph being rebuilt again and again.
  for (int i = 0; i < 200; i++) {
    p->SetVideoFilters(i % 2 ? "hue=s=0" : "hue=s=1,null");
    if (i % 10 == 0) p->SetVerticalFlip(!p->VerticalFlip());
    p->SendVideoFilterCommand("hue", "s", "0.5", 0);
    p->QueueVideoFilterCommand("hue", "s", "0.2", 0, 1.0);
    Serve(2);
  }
  const size_t n = rec.Shown().size();
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() > n + 5; }));
  p->Stop(true);
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

// Peak of the bytes SDL's disk driver wrote for a stretch of play.
int PlayedPeak(int volume, bool mute) {
  const std::string file = TempFile("disk" + std::to_string(volume) + (mute ? "m" : "") + ".raw");
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  {
    auto p = NewPlayer();
    p->SetAudioDriver("disk");
    p->SetAudioVolume(volume);
    p->SetMute(mute);
    TRecorder rec(*p);
    EXPECT_TRUE(p->Open(Fixture("a.mp4"))) << p->LastErrMsg();
    ServeUntil([&] { return p->CurrentPTS() > 1000000; });
    p->Stop(true);
  }
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return -1;
  int peak = 0;
  int16_t buf[4096];
  size_t n;
  while ((n = fread(buf, 2, 4096, f)) > 0)
    for (size_t i = 0; i < n; i++) peak = std::max(peak, std::abs(int(buf[i])));
  fclose(f);
  return peak;
}

TEST(PlayerControl, VolumeAndMuteReachThePlayedBytes) {
  const int full = PlayedPeak(128, false);
  ASSERT_GT(full, 6000);  // a quarter of full scale, as generated
  EXPECT_NEAR(PlayedPeak(64, false), full / 2, full / 10);
  EXPECT_EQ(PlayedPeak(128, true), 0);
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

TEST(PlayerControl, RelativeAndByteSeeks) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("v.mp4"), 0, true));
  ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty(); }));
  rec.MarkShown();
  p->Seek(2.0, SeekFlag(sfBackward), true);  // from 0 s: 2 s on
  ASSERT_TRUE(ServeUntil([&] { return !After(rec.Shown()).empty(); }));
  EXPECT_EQ(After(rec.Shown()).front(), 50);
  rec.MarkShown();
  p->Seek(-1.0, SeekFlag(sfBackward), true);  // back to 1 s
  ASSERT_TRUE(ServeUntil([&] { return !After(rec.Shown()).empty(); }));
  EXPECT_EQ(After(rec.Shown()).front(), 25);
  // By bytes: MP4 cannot seek so; the seek fails in both directions and the
  // player goes on from where it was.
  p->Seek(1.0, SeekFlag(sfByte), true);
  EXPECT_FALSE(p->Seeking());
  rec.MarkShown();
  p->StepToNextFrame();
  ASSERT_TRUE(ServeUntil([&] { return !After(rec.Shown()).empty(); }));
  EXPECT_EQ(After(rec.Shown()).front(), 26);
  p->Stop(true);
}

TEST(PlayerControl, ControlAtTheEnd) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->TryOpen(Fixture("av.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
  const size_t shown = rec.Shown().size();
  p->StepToNextFrame();  // nothing left to show
  p->Pause();
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); }));
  p->FlushQueue();
  Serve(200);
  EXPECT_EQ(rec.Shown().size(), shown);
  rec.MarkShown();
  p->Resume();
  p->Seek(int64_t(0), SeekFlag(sfBackward), true);
  // Played again from the start to the last picture, which is never dropped
  // (a loaded machine may drop others on the way).
  ASSERT_TRUE(ServeUntil([&] { return rec.CountState(psEnd) == 2; }));
  ASSERT_TRUE(ServeUntil([&] { return !After(rec.Shown()).empty() && After(rec.Shown()).back() == 99; }));
  EXPECT_LT(After(rec.Shown()).front(), 5);
  p->Stop(true);
}

TEST(PlayerControl, FlushWhilePlayingGoesOn) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("av.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 5; }));
  p->FlushQueue();
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
  p->Stop(true);
}


// Seeks asked one right after another, before the first is carried out: the
// last one asked is where the player ends up, paused or playing.
TEST(PlayerControl, TheNewestOfSeeksAskedTogetherWins) {
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    auto p = NewPlayer();
    TRecorder rec(*p);
    ASSERT_TRUE(p->Open(Fixture("long.mp4"), 0, paused));
    ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty(); }));
    for (int round = 0; round < 3; ++round) {
      p->Seek(int64_t(2000000), SeekFlag(sfBackward), false);
      p->Seek(int64_t(5000000), SeekFlag(sfBackward), false);
      p->Seek(int64_t(8000000), SeekFlag(sfBackward), false);
      // Key frames every second: the last seek shows picture 200 first.
      ASSERT_TRUE(ServeUntil([&] { return !p->Seeking() && OnScreen(*p) >= 200; }))
          << "round " << round << " on screen " << OnScreen(*p) << " seeking " << p->Seeking();
      if (paused) {
        EXPECT_EQ(OnScreen(*p), 200);
        EXPECT_TRUE(p->Paused());
      }
      p->Seek(int64_t(0), SeekFlag(sfBackward), true);
    }
    p->Stop(true);
  }
}

// Seeking() answers whether the seek's picture is still to come: while it is
// true the picture from before may stay on screen, and once it is false the
// seek's picture is there; playing or paused, also at high speeds where
// pictures are shown and dropped in quick turn.
TEST(PlayerControl, SeekingEndsWithTheSeeksPicture) {
  struct Case {
    double speed;
    bool paused;
  } cases[] = {{1.0, false}, {16.0, false}, {1.0, true}, {16.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed) + (c.paused ? " paused" : ""));
    auto p = NewPlayer();
    p->SetPlaybackSpeed(c.speed);
    p->SetSyncType(stExternal);
    ASSERT_TRUE(p->Open(Fixture("long.mp4"), 0, c.paused));
    ASSERT_TRUE(ServeUntil([&] { return OnScreen(*p) >= 0; }));
    // Each seek's pictures lie apart from those before it: from 0 to 200,
    // from 200 and on back to 0, and from below 200 to 250. A playing seek
    // runs on through its range (to the end for 200 and 250).
    struct Seek {
      int target, upTo;
    } seeks[] = {{200, 300}, {0, 200}, {250, 300}};
    for (const Seek& s : seeks) {
      const int target = s.target;
      p->Seek(int64_t(target) * 40000, SeekFlag(sfBackward), false);
      // Key frames every second: the seek's pictures are the target's and on.
      auto fromSeek = [&](int index) { return index >= target && index < s.upTo; };
      // The watcher's looks and the checks here take turns: a picture the
      // watcher sees came before the seek's picture found here, so one
      // outside the seek's range is a picture from before the seek.
      std::mutex turns;
      bool done = false;
      int early = -2;
      std::thread watch([&] {
        for (;; std::this_thread::yield()) {
          std::lock_guard<std::mutex> lk(turns);
          if (done) return;
          if (p->Seeking()) continue;
          const int index = OnScreen(*p);
          if (fromSeek(index)) return;
          // None between two pictures says nothing; an old one does.
          if (index < 0) continue;
          early = index;  // not seeking, and the old picture still shown
          return;
        }
      });
      const bool ended = ServeUntil([&] {
        std::lock_guard<std::mutex> lk(turns);
        done = !p->Seeking() && fromSeek(OnScreen(*p));
        return done;
      }, 20000);
      {
        std::lock_guard<std::mutex> lk(turns);
        done = true;
      }
      watch.join();
      EXPECT_TRUE(ended) << target;
      EXPECT_EQ(early, -2) << "to " << target << ": Seeking() false with picture " << early << " on screen";
    }
    p->Stop(true);
  }
}

// Held, a seek's picture waits in its queue (ready, not shown) and the
// picture from before stays on screen; let go, the new one is shown. A hold
// never let go ends by itself.
TEST(PlayerControl, AHeldSeekShowsItsPictureWhenLetGo) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  ASSERT_TRUE(p->Open(Fixture("long.mp4"), 0, true));
  ASSERT_TRUE(ServeUntil([&] { return OnScreen(*p) == 0 && !p->Seeking(); }));
  rec.MarkShown();
  // The seek's pictures (key frames every second: 200 on); the first one
  // may still be drawn again or reported late.
  auto fromSeek = [&] {
    std::vector<int> v;
    for (int x : After(rec.Shown()))
      if (x >= 200) v.push_back(x);
    return v;
  };
  p->HoldPictures(true);
  p->Seek(int64_t(200) * 40000, SeekFlag(sfBackward), false);
  // Held anew while waiting: its own limit of a second is not what is
  // checked, and a loaded machine may take longer to decode the picture.
  ASSERT_TRUE(ServeUntil([&] {
    p->HoldPictures(true);
    return p->HeldPictureReady();
  }));
  for (int i = 0; i < 20; ++i) {
    p->HoldPictures(true);
    Serve(10);
    EXPECT_EQ(fromSeek(), std::vector<int>{});
    EXPECT_TRUE(p->Seeking());
  }
  p->HoldPictures(false);
  EXPECT_TRUE(ServeUntil([&] { return !p->Seeking() && OnScreen(*p) == 200; }));
  EXPECT_EQ(fromSeek(), std::vector<int>{200});
  p->HoldPictures(true);
  p->Seek(int64_t(100) * 40000, SeekFlag(sfBackward), false);
  EXPECT_TRUE(ServeUntil([&] { return !p->Seeking() && OnScreen(*p) == 100; }));
  EXPECT_TRUE(p->Paused());
  p->Stop(true);
}

// What CurrentAVFrame, ShownPicture and the snapshot hand out while pictures
// move on at 1X, 2X and 8X is a picture that was put on screen, in the order
// shown: never a slot being refilled (no number drawn, time 0) nor one that
// left the screen long ago. A second thread reads as fast as it can, the
// main thread as a window does.
TEST(PlayerControl, ThePictureHandedOutIsThePictureOnScreen) {
  for (double speed : {1.0, 2.0, 8.0}) {
    SCOPED_TRACE(speed);
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->SetSyncType(stExternal);
    ASSERT_TRUE(p->SetPlaybackSpeed(speed));
    ASSERT_TRUE(p->Open(Fixture("long.mp4")));
    std::atomic<bool> done{false};
    std::vector<int> handed, byThread;
    std::vector<int64_t> times, snapshots;
    std::thread reader([&] {
      AVFrame* f = dyn::av_frame_alloc();
      while (!done) {
        if (p->CurrentAVFrame(f)) byThread.push_back(PictureIndex(f));
        int64_t pts;
        if (p->ShownPicture(pts)) times.push_back(pts);
      }
      dyn::av_frame_free(&f);
    });
    AVFrame* f = dyn::av_frame_alloc();
    ServeUntil([&] {
      if (p->CurrentAVFrame(f)) handed.push_back(PictureIndex(f));
      TBitmap* bmp = nullptr;
      int64_t pts;
      if (p->CurrentFrame(bmp, pts)) snapshots.push_back(pts);
      return rec.HasState(psEnd) || p->CurrentPTS() > 4000000;
    });
    dyn::av_frame_free(&f);
    done = true;
    reader.join();
    p->Stop(true);
    const std::vector<int> shown = rec.Shown();
    auto wasShown = [&](int i) { return std::find(shown.begin(), shown.end(), i) != shown.end(); };
    auto timeShown = [&](int64_t t) { return t % 40000 == 0 && wasShown(int(t / 40000)); };
    auto check = [](const char* AWhat, const auto& AReads, auto AShown) {
      EXPECT_FALSE(AReads.empty()) << AWhat;
      EXPECT_TRUE(std::is_sorted(AReads.begin(), AReads.end())) << AWhat;
      const auto bad = std::find_if_not(AReads.begin(), AReads.end(), AShown);
      if (bad != AReads.end()) ADD_FAILURE() << AWhat << " handed out " << *bad << ", never shown";
    };
    check("CurrentAVFrame", handed, wasShown);
    check("CurrentAVFrame on a thread", byThread, wasShown);
    check("ShownPicture", times, timeShown);
    check("CurrentFrame", snapshots, timeShown);
  }
}

}  // namespace
}  // namespace playtest
