// Time kept while seeking, switching the sound track and playing fast: the
// picture on screen is judged by the number drawn into it against the
// position the player reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PlayerTest.h"
#include "RendererHold.h"
#include "SDL2Stubs.h"

namespace playtest {

std::vector<int> After(const std::vector<int>& shown);  // test_control.cpp
int OnScreen(TFFPlayer& p);                              // test_control.cpp

namespace {

// A seek that waits returns with its first picture on screen, and the
// position and the snapshot already at the new place, paused or playing.
// Playing, the picture moves on after the return: by no more than the time
// taken since then allows at 1X, however long a busy machine took.
TEST(PlayerTiming, WaitingSeekReturnsWithItsPicture) {
  struct Case {
    const char* file;
    bool paused;
  } cases[] = {{"av.mp4", false}, {"av.mp4", true}, {"v.mp4", false}, {"v.mp4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.paused ? " paused" : " playing"));
    auto p = NewPlayer();
    TRecorder rec(*p);
    ASSERT_TRUE(p->Open(Fixture(c.file), 0, c.paused));
    ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty(); }));
    // Key frames every second (25 pictures): each target is a key frame,
    // each a second or more from the one before.
    for (int target : {50, 25, 75, 0, 50}) {
      rec.MarkShown();
      p->Seek(int64_t(target) * 40000, SeekFlag(sfBackward), true);
      const auto returned = std::chrono::steady_clock::now();
      const int shown = OnScreen(*p);
      int64_t framePts = AV_NOPTS_VALUE;
      const bool hasFrame = !p->CurrentFrame(framePts).Empty();
      const int64_t position = p->CurrentPTS();
      // Pictures due since the seek's own was put on screen (this thread may
      // be held between the return and its reads), and one more in flight.
      const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         rec.ShownAt(target).value_or(returned)).count();
      const int ahead = c.paused ? 0 : int(since * 25) + 2;
      EXPECT_GE(shown, target) << target;
      EXPECT_LE(shown, target + ahead) << target;
      EXPECT_TRUE(hasFrame) << target;
      EXPECT_GE(framePts, int64_t(target) * 40000) << target;
      EXPECT_LE(framePts, int64_t(target + ahead) * 40000) << target;
      EXPECT_GE(position, int64_t(target) * 40000 - 100000) << target;  // the sound's start may lead
      EXPECT_LE(position, int64_t(target + ahead + 1) * 40000) << target;
      if (c.paused) {
        EXPECT_TRUE(p->Paused());
      }
    }
    // A seek that fails (an MP4 cannot seek by bytes) returns and play goes
    // on from where it was.
    p->Seek(1.0, SeekFlag(sfByte), true);
    EXPECT_FALSE(p->Seeking());
    p->Stop(true);
  }
}

// The seek's first picture comes late (a busy machine's decoder, or its
// draw): no sound of the new place plays before it is on screen, so the
// position the waiting seek returns with stands at that picture, not where
// the sound would have got to meanwhile.
namespace late {
std::atomic<bool> armed{false};
std::atomic<int64_t> heard{INT64_MIN};
}  // namespace late

TEST(PlayerTiming, SeekSoundWaitsForItsLateFirstPicture) {
  late::armed = false;
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetAudioHook(true);
  p->OnAudioHook = [](TObject*, int64_t pts, uint8_t*, int, int, int) {
    late::heard = std::max(late::heard.load(), pts);
  };
  // Picture 25 is held until half a second of its place's sound was played
  // (the cap only ends the wait).
  p->SetFrameHook(true);
  p->OnFrameHook = [](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
    if (pts != 1000000 || !late::armed.exchange(false)) return;
    for (int i = 0; i < 1500 && late::heard < 1500000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  ASSERT_TRUE(p->Open(Fixture("av.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty(); }));
  late::heard = INT64_MIN;
  late::armed = true;
  rec.MarkShown();
  p->Seek(int64_t(25) * 40000, SeekFlag(sfBackward), true);
  const auto returned = std::chrono::steady_clock::now();
  const int shown = OnScreen(*p);
  const int64_t position = p->CurrentPTS();
  // From when picture 25 was put on screen, as in the test above.
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - rec.ShownAt(25).value_or(returned)).count();
  const int ahead = int(since * 25) + 2;
  EXPECT_GE(shown, 25);
  EXPECT_LE(shown, 25 + ahead);
  EXPECT_GE(position, 1000000 - 100000);
  EXPECT_LE(position, int64_t(25 + ahead + 1) * 40000);
  p->Stop(true);
}

// A seek made while paused, with a picture of the old place queued between
// the seek in the input and the flush of the queues (a busy machine
// descheduling the reader there), after an earlier seek: that picture is not
// the seek's, and the waiting seek returns with the one at its target.
namespace stale {
std::atomic<bool> gateOpen{false};
std::atomic<int> after{0};
TRecorder* recorder = nullptr;
}  // namespace stale

TEST(PlayerTiming, APausedSeekShowsItsOwnPictureNotOneQueuedBeforeItsFlush) {
  stale::gateOpen = false;
  stale::after = 0;
  auto p = NewPlayer();
  TRecorder rec(*p);
  stale::recorder = &rec;
  // After the first seek (to picture 25) the decoder holds picture 26 until
  // the second seek is made, so that the picture queue has room for it then.
  p->SetFrameHook(true);
  p->OnFrameHook = [](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
    if (pts < 1020000 || pts > 1900000) return;
    if (pts > 1060000) stale::after++;
    for (int i = 0; i < 10000 && !stale::gateOpen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(p->Open(Fixture("av.mp4"), 0, true));
  ASSERT_TRUE(ServeUntil([&] { return !rec.Shown().empty(); }));
  p->Seek(int64_t(25) * 40000, SeekFlag(sfBackward), true);
  ASSERT_EQ(OnScreen(*p), 25);
  PlayerThreadHook = [](const char*) {
    if (stale::gateOpen.exchange(true)) return;
    // Until picture 26 is queued and, were it taken for the seek's, shown
    // (the caps only end the wait).
    for (int i = 0; i < 5000 && stale::after == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 500; i++) {
      const std::vector<int> shown = stale::recorder->Shown();
      if (std::find(shown.begin(), shown.end(), 26) != shown.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  p->Seek(int64_t(50) * 40000, SeekFlag(sfBackward), true);
  const int shown = OnScreen(*p);
  PlayerThreadHook = nullptr;
  stale::gateOpen = true;
  EXPECT_EQ(shown, 50);
  EXPECT_TRUE(p->Paused());
  const std::vector<int> all = rec.Shown();
  EXPECT_EQ(std::count(all.begin(), all.end(), 26), 0);
  p->Stop(true);
  stale::recorder = nullptr;
}

// The other sound track of twolong.mp4.
int OtherTrack(TFFPlayer& p) {
  for (int i = 0; i < p.Decoder()->StreamCount(); i++)
    if (i != p.AudioStreamIndex() && p.Decoder()->IsAudioStream(i)) return i;
  return -1;
}

// The sound that reached the output, buffer by buffer: its media time and
// which track it is by the tone of its first channel (440 Hz the first
// track, 660 Hz the second; 0 for silence or anything else), measured
// between its first and last rising zero crossing so that silence at either
// end does not lower it.
struct TToneBuffer {
  int64_t pts, end;
  int track;
};
std::vector<TToneBuffer> ToneBuffers(TSoundCapture& ACap, size_t AFromMark = 0) {
  std::lock_guard<std::mutex> lk(ACap.lock);
  std::vector<TToneBuffer> out;
  const int channels = std::max(1, ACap.channels.load());
  const int rate = std::max(1, ACap.rate.load());
  for (size_t i = AFromMark; i < ACap.marks.size(); i++) {
    const size_t from = ACap.marks[i].second;
    const size_t to = i + 1 < ACap.marks.size() ? ACap.marks[i + 1].second : ACap.samples.size();
    const size_t frames = (to - from) / size_t(channels);
    if (frames < 64) continue;
    auto at = [&](size_t k) { return ACap.samples[from + k * size_t(channels)]; };
    size_t first = 0, last = 0;
    int rises = 0;
    for (size_t k = 1; k < frames; k++)
      if (at(k - 1) < 0 && at(k) >= 0) {
        if (!rises++) first = k;
        last = k;
      }
    const double hz = rises > 2 ? (rises - 1) * double(rate) / double(last - first) : 0;
    const int track = std::fabs(hz - 440) < 60 ? 1 : std::fabs(hz - 660) < 60 ? 2 : 0;
    const int64_t pts = ACap.marks[i].first;
    out.push_back({pts, pts + int64_t(frames) * 1000000 / rate, track});
  }
  return out;
}

// The media time of the first sound of ATrack played at or after ATarget
// (half a second early for a seek's key picture), -1 with none.
int64_t TrackFrom(const std::vector<TToneBuffer>& ASound, int ATrack, int64_t ATarget) {
  for (const TToneBuffer& b : ASound)
    if (b.track == ATrack && b.pts >= ATarget - 500000) return b.pts;
  return -1;
}

namespace switch_gate {
std::atomic<bool> asked{false};
std::atomic<int> onScreen{-1};  // the last picture shown when the switch was asked
TRecorder* recorder = nullptr;
}  // namespace switch_gate

// Switching the sound track goes on from the picture on screen (the new
// track is not started where the reader had got to, a second or more ahead),
// with no state event beyond what a seek raises: playing, paused, at the end
// and during a seek. Judged by what a busy machine cannot change: the order
// of the pictures, the media time the new track's sound starts at and the
// tone of the sound heard (none of the old track once the new is heard).
TEST(PlayerTiming, SoundTrackSwitchGoesOnFromThePictureShown) {
  enum TWhen { Playing, Paused, AtEnd, Seeking };
  for (TWhen when : {Playing, Paused, AtEnd, Seeking}) {
    SCOPED_TRACE(int(when));
    auto p = NewPlayer();
    TRecorder rec(*p);
    TSoundCapture cap(*p);
    ASSERT_TRUE(p->Open(Fixture("twolong.mp4")));
    const int other = OtherTrack(*p);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 25; }));
    if (when == Paused) {
      p->Pause();
      ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); }));
    } else if (when == AtEnd) {
      p->Seek(int64_t(11000000), SeekFlag(sfBackward), false);
      ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
    }
    Serve(100);
    const std::vector<TPlayState> states = rec.States();
    const int before = rec.Shown().back();
    rec.MarkShown();
    // Noted as the switch's thread starts: the picture on screen then (the
    // old track's sound may lag it, started late on a busy machine), and, for
    // the seek, that the switch is asked: the reader carries the seek out
    // only then (the cap only ends the wait), since a busy machine may hold
    // this thread between the two calls until the seek's sound plays, which
    // is the old track's to play then.
    switch_gate::asked = false;
    switch_gate::onScreen = before;
    switch_gate::recorder = &rec;
    PlayerThreadHook = [](const char* APoint) {
      const std::string point = APoint;
      if (point == "switching") {
        for (int n : switch_gate::recorder->Shown())
          if (n >= 0) switch_gate::onScreen = n;
        switch_gate::asked = true;
      }
      for (int i = 0; point == "seek made" && i < 5000 && !switch_gate::asked; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    if (when == Seeking) p->Seek(int64_t(8000000), SeekFlag(sfBackward), false);
    p->SetAudioStreamIndex(other);
    PlayerThreadHook = nullptr;
    switch_gate::recorder = nullptr;
    EXPECT_EQ(p->AudioStreamIndex(), other) << p->LastErrMsg();
    if (when == Paused || when == AtEnd) {
      Serve(300);
      // The same picture shown again after the switch may be between slots
      // for a moment on a busy machine.
      int onScreen = -1;
      ServeUntil([&] { return (onScreen = OnScreen(*p)) >= 0; });
      EXPECT_EQ(onScreen, before);
      EXPECT_EQ(rec.States(), states);
      EXPECT_LE(After(rec.Shown()).size(), 1u);  // at most the same picture again
      if (when == Paused) {
        EXPECT_TRUE(p->Paused());
        p->Resume();
      } else {
        rec.MarkShown();
        p->Seek(int64_t(10000000), SeekFlag(sfBackward), false);
      }
    }
    auto newSound = [&] {
      for (const TToneBuffer& b : ToneBuffers(cap))
        if (b.track == 2) return true;
      return false;
    };
    // (After the end's seek two seconds are left: on a busy machine most of
    // their pictures may be dropped as late before play ends again.)
    ASSERT_TRUE(ServeUntil([&] {
      return (After(rec.Shown()).size() >= 15 || (when == AtEnd && p->PlayState() == psEnd)) && newSound();
    })) << After(rec.Shown()).size() << " pictures, the new track " << (newSound() ? "heard" : "not heard");
    const std::vector<int> after = After(rec.Shown());
    ASSERT_FALSE(after.empty());
    // The pictures in order from the one on screen (or the seek's first, its
    // key frame 200; the one after the end's seek, 250) on.
    EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << ::testing::PrintToString(after);
    if (when == Seeking) {
      auto first = std::find_if(after.begin(), after.end(), [](int i) { return i >= 200; });
      ASSERT_NE(first, after.end());
      for (auto it = first; it != after.end(); ++it) EXPECT_GE(*it, 200);
    } else if (when == AtEnd) {
      EXPECT_EQ(after.front(), 250);  // the seek made after the switch
    } else {
      EXPECT_GE(after.front(), before) << before;
    }
    // The new track starts where the play goes on: at the picture on screen
    // when the switch was asked, which stays while the switch is made, or
    // where the old track's sound played so far ended, when that is later; at
    // the target of a seek. The reader is a second or more ahead of both.
    const std::vector<TToneBuffer> sound = ToneBuffers(cap);
    auto first = std::find_if(sound.begin(), sound.end(), [](const TToneBuffer& b) { return b.track == 2; });
    ASSERT_NE(first, sound.end());
    int64_t from = when == Seeking ? 8000000 : when == AtEnd ? 10000000 : 0;
    if (!from) {
      ASSERT_NE(first, sound.begin());
      from = std::max(std::prev(first)->end, int64_t(switch_gate::onScreen) * 40000);
    }
    EXPECT_LE(first->pts, from + 100000) << "from " << from;
    // Once the new track is heard, the old one never again; after a seek,
    // none of it from the target on.
    for (auto it = first; it != sound.end(); ++it) EXPECT_NE(it->track, 1) << "at " << it->pts;
    if (when == Seeking) {
      EXPECT_EQ(TrackFrom(sound, 1, 8000000), -1);
    }
    if (when == Playing) {
      EXPECT_EQ(rec.States(), states);
    }
    p->Stop(true);
  }
}

// A switch asked while playing whose thread a busy machine starts late: the
// picture on screen stays until the switch is made and the new track goes on
// from it, so none of the sound between is lost (the pictures running on
// meanwhile, the new track would start where they had got to).
namespace late_switch {
TRecorder* recorder = nullptr;
}  // namespace late_switch

TEST(PlayerTiming, ASoundTrackSwitchStartedLateLosesNoSound) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  TSoundCapture cap(*p);
  late_switch::recorder = &rec;
  ASSERT_TRUE(p->Open(Fixture("twolong.mp4")));
  const int other = OtherTrack(*p);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 25; }));
  rec.MarkShown();
  // The switch's thread starts once ten more pictures were shown, were they
  // shown (the cap only ends the wait).
  PlayerThreadHook = [](const char* APoint) {
    if (std::string(APoint) != "switching") return;
    for (int i = 0; i < 750 && After(late_switch::recorder->Shown()).size() < 10; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  p->SetAudioStreamIndex(other);
  PlayerThreadHook = nullptr;
  EXPECT_EQ(p->AudioStreamIndex(), other) << p->LastErrMsg();
  auto newSound = [&] {
    int64_t played = 0;
    for (const TToneBuffer& b : ToneBuffers(cap))
      if (b.track == 2) played += b.end - b.pts;
    return played >= 300000;
  };
  ASSERT_TRUE(ServeUntil(newSound));
  const std::vector<TToneBuffer> sound = ToneBuffers(cap);
  auto first = std::find_if(sound.begin(), sound.end(), [](const TToneBuffer& b) { return b.track == 2; });
  ASSERT_NE(first, sound.begin());
  EXPECT_LE(first->pts, std::prev(first)->end + 100000) << "the old track ended at " << std::prev(first)->end;
  const std::vector<int> after = After(rec.Shown());
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << ::testing::PrintToString(after);
  p->Stop(true);
  late_switch::recorder = nullptr;
}

// A switch made once a seek is carried out but before its first picture is
// shown asks that seek once more for the new track. Until the reader has
// made it (slow on a busy machine) the picture on screen stays: the first
// seek's pictures are not shown and then shown again from the target.
namespace twice {
std::atomic<bool> gateOpen{false}, seekedAgain{false};
TRecorder* recorder = nullptr;
}  // namespace twice

TEST(PlayerTiming, ASwitchBeforeASeeksFirstPictureShowsNoPictureTwice) {
  twice::gateOpen = false;
  twice::seekedAgain = false;
  auto p = NewPlayer();
  TRecorder rec(*p);
  twice::recorder = &rec;
  // The seek's pictures wait in the decoder until the switch is on its way.
  p->SetFrameHook(true);
  p->OnFrameHook = [](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
    if (pts < 8000000) return;
    for (int i = 0; i < 10000 && !twice::gateOpen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(p->Open(Fixture("twolong.mp4")));
  const int other = OtherTrack(*p);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(ServeUntil([&] { return rec.Shown().size() >= 25; }));
  TVideoStateRef is = p->VideoStateRef();
  ASSERT_TRUE(is);
  const int serial = is->seek_serial;
  rec.MarkShown();
  p->Seek(int64_t(8000000), SeekFlag(sfBackward), false);
  ASSERT_TRUE(ServeUntil([&] { return !is->seek_req && is->seek_serial != serial; }));
  // The reader makes the seek asked again only once one of the first seek's
  // pictures could have been shown (the caps only end the wait).
  PlayerThreadHook = [](const char* APoint) {
    const std::string point = APoint;
    if (point == "switch seeks again") {
      twice::seekedAgain = true;
      twice::gateOpen = true;
    } else if (point == "seek made" && twice::seekedAgain) {
      for (int i = 0; i < 1000; i++) {
        const std::vector<int> shown = twice::recorder->Shown();
        if (std::find_if(shown.begin(), shown.end(), [](int n) { return n >= 200; }) != shown.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  };
  p->SetAudioStreamIndex(other);
  ASSERT_TRUE(ServeUntil([&] { return After(rec.Shown()).size() >= 10; }));
  PlayerThreadHook = nullptr;
  twice::gateOpen = true;
  EXPECT_TRUE(twice::seekedAgain);
  const std::vector<int> after = After(rec.Shown());
  EXPECT_TRUE(std::adjacent_find(after.begin(), after.end(), std::greater_equal<int>()) == after.end())
      << ::testing::PrintToString(after);
  p->Stop(true);
  twice::recorder = nullptr;
}

// Switches asked right after a seek, with every core busy: from the seek's
// target on only the new track is heard, though the switch may be made only
// once the reader has carried the seek out and the old track's sound from
// the target is on its way; the new track is heard from there, not first
// from where the reader had got to. Four back and forth after each open
// (the first after an open fails most readily).
TEST(PlayerTiming, ASwitchRightAfterASeekPlaysNoOldSoundFromTheTarget) {
  const int rounds = 5;
  TCpuLoad load;
  for (int round = 0; round < rounds; round++) {
    auto p = NewPlayer();
    TSoundCapture cap(*p);
    ASSERT_TRUE(p->Open(Fixture("twolong.mp4")));
    ASSERT_TRUE(ServeUntil([&] { return cap.Has(0.2); }));
    int heard = 1;  // the first track, 440 Hz
    for (int64_t target : {2000000, 4500000, 7000000, 9500000}) {
      SCOPED_TRACE(std::to_string(round) + " to " + std::to_string(target));
      const int other = OtherTrack(*p);
      ASSERT_GE(other, 0);
      size_t before;
      {
        std::lock_guard<std::mutex> lk(cap.lock);
        before = cap.marks.size();
      }
      p->Seek(target, SeekFlag(sfBackward), false);
      // Sound played before the switch is asked is the old track's to play.
      size_t asked;
      {
        std::lock_guard<std::mutex> lk(cap.lock);
        asked = cap.marks.size();
      }
      p->SetAudioStreamIndex(other);
      auto since = [&] { return ToneBuffers(cap, before); };
      const int now = 3 - heard;
      // Until the new track has played a little from the target.
      ASSERT_TRUE(ServeUntil([&] {
        int64_t played = 0;
        for (const TToneBuffer& b : since())
          if (b.track == now && b.pts >= target - 500000) played += b.end - b.pts;
        return played >= 300000;
      }));
      const std::vector<TToneBuffer> sound = ToneBuffers(cap, asked);
      EXPECT_EQ(TrackFrom(sound, heard, target), -1) << "the old track heard from the target";
      // The new track is heard from the target on (the seek's key picture)
      // and runs forward from there: none of it from where the reader had
      // got to, ahead, first, nor from where the pictures went on while the
      // switch was made.
      const auto first = std::find_if(sound.begin(), sound.end(), [&](const TToneBuffer& b) { return b.track == now; });
      ASSERT_NE(first, sound.end());
      EXPECT_LE(first->pts, target + 100000) << "the new track first heard at " << first->pts;
      int64_t last = INT64_MIN;
      for (const TToneBuffer& b : sound) {
        if (b.track != now) continue;
        EXPECT_GT(b.pts, last) << "the new track went back from " << last << " to " << b.pts;
        last = b.pts;
      }
      heard = now;
    }
    p->Stop(true);
    if (HasFailure()) return;
  }
}

// A seek to a picture far from its key picture, with every core busy: the
// reader has the data from the key picture on while the pictures and the
// sound before the target are decoded and passed over, the clocks still read
// the old place, and the sound device still holds what played before. The
// position stays where it was until a clock runs on the new place, with or
// without sound: no reading after a seek back is before the target, nor
// after a seek forward to a key picture (whose sound may start before it). Made
// paused, the seek plays the new place's sound until its picture comes (held
// back here, as a busy machine does), and the position never passes that
// picture; it then stands on it.
TEST(PlayerTiming, ThePositionNeverShowsATimeBeforeASeeksTarget) {
  TCpuLoad load;
  struct Row {
    const char* file;
    bool sound, paused;
    int64_t from, target;
    int picture;     // the first at or after the target (key pictures at 0, 4 and 8 s)
    bool toPicture;  // a seek to that picture, else one to the key picture at or before the target
  } rows[] = {{"longgop.mp4", true, false, 11000000, 7500000, 188, true},
              {"longgop.mp4", true, true, 11000000, 7500000, 188, true},
              {"longgopv.mp4", false, false, 11000000, 7500000, 188, true},
              {"longgopv.mp4", false, true, 11000000, 7500000, 188, true},
              {"longgop.mp4", true, true, 1000000, 7500000, 188, true},
              {"longgop.mp4", true, false, 1000000, 8000000, 200, false}};
  for (int round = 0; round < 4; round++) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(round) + " " + r.file + (r.paused ? " paused" : " playing") + " from " +
                   std::to_string(r.from));
      // The seek's picture held back in its decoding, as a busy machine does.
      std::atomic<bool> holding{false};
      auto p = NewPlayer();
      TRecorder rec(*p);
      std::unique_ptr<TSoundCapture> cap;
      if (r.paused && r.sound) {
        cap = std::make_unique<TSoundCapture>(*p);
        p->SetFrameHook(true);
        p->OnFrameHook = [&](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
          while (holding && pts >= r.target && pts < r.target + 100000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
      }
      ASSERT_TRUE(p->Open(Fixture(r.file)));
      p->SeekToPicture(r.from);
      ASSERT_TRUE(ServeUntil([&] { return !p->Seeking() && p->CurrentPTS() >= r.from; }));
      if (r.paused) {
        p->Pause();
        ASSERT_TRUE(ServeUntil([&] { return p->Paused(); }));
      }
      auto seek = [&] {
        if (r.toPicture)
          p->SeekToPicture(r.target);
        else
          p->Seek(r.target, SeekFlag(sfBackward));
      };
      const int64_t standsOn = int64_t(r.picture) * 40000;
      std::atomic<bool> done{false};
      // Forward, the readings still at the old place are not judged low;
      // backward, not high: a refresh under way as the pause came may still
      // show a picture there, on which the paused position then stands.
      const int64_t oldSide = r.from < r.target ? (r.from + r.target) / 2 : INT64_MIN;
      const int64_t newSide = r.from > r.target ? (r.from + r.target) / 2 : INT64_MAX;
      std::atomic<int64_t> lowest{INT64_MAX}, highest{INT64_MIN};
      std::thread watch([&] {
        while (!done) {
          const int64_t at = p->CurrentPTS();
          if (at >= oldSide && at < lowest) lowest = at;
          if (at < newSide && at > highest) highest = at;
          std::this_thread::yield();
        }
      });
      if (cap) {
        // The new place's sound plays on past the picture while it is held.
        size_t marks;
        {
          std::lock_guard<std::mutex> lk(cap->lock);
          marks = cap->marks.size();
        }
        holding = true;
        seek();
        // Not a verdict: the verdicts below hold however far it got.
        ServeUntil([&] {
          std::lock_guard<std::mutex> lk(cap->lock);
          for (size_t i = marks; i < cap->marks.size(); i++)
            if (cap->marks[i].first > standsOn + 500000) return true;
          return false;
        }, 20000);
        holding = false;
      } else {
        seek();
      }
      if (r.paused)
        EXPECT_TRUE(ServeUntil([&] { return !p->Seeking() && OnScreen(*p) == r.picture; }));
      else
        ServeUntil([&] { return !p->Seeking() && p->CurrentPTS() >= r.target + 300000; }, 20000);
      done = true;
      watch.join();
      EXPECT_GE(lowest.load(), r.target - 1000);  // play goes on a millisecond early
      if (r.paused) {
        EXPECT_LE(highest.load(), standsOn);
        EXPECT_TRUE(p->Paused());
        EXPECT_EQ(p->CurrentPTS(), standsOn);
      }
      p->Stop(true);
      if (HasFailure()) return;
    }
  }
  // Right after an open the refresh may wait: on its window's renderer still
  // being made (a busy machine takes seconds; held here by the lock it is
  // made under, taken once the file is open), or on its first picture's
  // drawing. At 1X the sound plays meanwhile and the position follows it,
  // with pictures or without. At 8X on the external clock the clocks start on
  // the first picture on screen: no sound plays while the renderer is made,
  // and the position stands on the first picture, also while the owner's
  // handler of its drawing runs (the sound plays on from that picture).
  struct OpenRow {
    const char* file;
    double speed;
    bool firstDraw;  // held in the first picture's drawing, else in the renderer's making
  } opens[] = {{"longgop.mp4", 1, true}, {"a.mp4", 1, false}, {"longgop.mp4", 8, false}, {"longgop.mp4", 8, true}};
  for (const OpenRow& o : opens) {
    SCOPED_TRACE(std::string("open ") + o.file + " at " + std::to_string(o.speed) +
                 (o.firstDraw ? ", held in its first draw" : ", held in its making"));
    struct THold {
      std::atomic<bool> held{false}, release{false};
      std::thread holder;
      ~THold() {
        release = true;
        if (holder.joinable()) holder.join();
      }
    } hold;
    std::atomic<bool> drawing{false};
    std::atomic<int64_t> drawnAt{-1};
    std::atomic<size_t> soundAt{0};  // samples played when the drawing began
    auto p = NewPlayer();
    TSoundCapture cap(*p);
    if (o.speed != 1) {
      p->SetSyncType(stExternal);
      ASSERT_TRUE(p->SetPlaybackSpeed(o.speed));
    }
    if (o.firstDraw) {
      p->OnVideoRender = [&](TObject*) {
        drawnAt = p->CurrentPTS();
        {
          std::lock_guard<std::mutex> lk(cap.lock);
          soundAt = cap.samples.size();
        }
        drawing = true;
        while (!hold.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    } else {
      // Before the refresh starts; by a thread of its own, which takes no
      // other lock meanwhile.
      p->OnFileOpen = [&](TObject*, int64_t, int, int, int&, int&) {
        hold.holder = std::thread([&] {
          std::lock_guard<std::recursive_mutex> lk(SDLLoader()->VideoLock());
          hold.held = true;
          while (!hold.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!hold.held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
    }
    ASSERT_TRUE(p->Open(Fixture(o.file)));
    const bool silent = o.speed != 1 && !o.firstDraw;
    bool played;
    if (silent) {
      // What the sound and the first picture need is read; the making goes on.
      ASSERT_TRUE(ServeUntil([&] { return p->AudioQueueSize() > 0 && p->VideoQueueSize() > 0; }));
      Serve(500);
      std::lock_guard<std::mutex> lk(cap.lock);
      played = !cap.samples.empty();
    } else {
      played = ServeUntil([&] {
        if (o.firstDraw && !drawing) return false;
        std::lock_guard<std::mutex> lk(cap.lock);
        return cap.rate > 0 && cap.samples.size() > soundAt + size_t(0.5 * cap.rate * cap.channels);
      });
    }
    const int64_t at = p->CurrentPTS();
    const int64_t presented = p->PicturesPresented();
    hold.release = true;
    if (silent) {
      EXPECT_FALSE(played);
      EXPECT_TRUE(ServeUntil([&] { return cap.Has(0.5); }));  // from the first picture on
    } else {
      ASSERT_TRUE(played);
    }
    if (o.speed == 1) {
      EXPECT_GT(at, std::max<int64_t>(drawnAt, 0));
    } else {
      if (!o.firstDraw) {
        EXPECT_EQ(presented, 0);
      }
      EXPECT_LE(at, 0);  // the first picture's, or none known yet (-1)
    }
    p->Stop(true);
  }
}

// Paused, the position is the picture on screen, not the next one queued
// (nor one after pictures dropped as late), also once a redraw (here a new
// back colour) runs the refresh again.
TEST(PlayerTiming, PausedThePositionIsThePictureOnScreen) {
  auto p = NewPlayer();
  ASSERT_TRUE(p->Open(Fixture("longgop.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return p->PicturesPresented() >= 5; }));
  p->Pause();
  ASSERT_TRUE(ServeUntil([&] { return p->Paused(); }));
  p->SetBackColor(0x203040);
  int shown = -1;
  EXPECT_TRUE(ServeUntil(
      [&] {
        shown = OnScreen(*p);
        return shown >= 0 && p->CurrentPTS() == int64_t(shown) * 40000;
      },
      20000))
      << "on screen " << shown << ", position " << p->CurrentPTS();
  p->Stop(true);
}

// The renderer of a player's window held in its making, as a busy machine
// holds it for seconds: by a thread of its own that takes the lock it is
// made under, from the open event on, until released.
struct TMakingHold {
  std::atomic<bool> held{false}, release{false};
  std::thread holder;
  void Start() {
    if (holder.joinable()) return;
    holder = std::thread([this] {
      std::lock_guard<std::recursive_mutex> lk(SDLLoader()->VideoLock());
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Held from the player's open event on.
  void FromOpenOf(TFFPlayer& p) {
    auto opened = p.OnFileOpen;
    p.OnFileOpen = [this, opened](TObject* s, int64_t d, int w, int h, int& sw, int& sh) {
      opened(s, d, w, h, sw, sh);
      Start();
    };
  }
  ~TMakingHold() {
    release = true;
    if (holder.joinable()) holder.join();
  }
};

// A speed and the external clock set before the open, or at its open event
// as the window does when the line moves on to the next listed file at 8X
// (opened paused, sought to the line's second, then started): the clock
// starts on the first picture, however long the window's renderer takes, so
// the position never runs ahead of the speed times the time since that
// picture could first be shown. Judged against an upper bound a busy machine
// can only stay further below.
TEST(PlayerTiming, ASpeedSetBeforeTheOpenStartsTheClockOnTheFirstPicture) {
  struct Row {
    const char* file;
    double speed;
    bool windowWay;
  } rows[] = {{"longav.mp4", 8, false}, {"longav.mp4", 2, false}, {"long.mp4", 8, false},
              {"longav.mp4", 8, true},  {"long.mp4", 8, true},    {"long.mp4", 2, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " at " + std::to_string(r.speed) + (r.windowWay ? ", the window's way" : ""));
    TMakingHold hold;
    auto p = NewPlayer();
    TRecorder rec(*p);
    const int64_t start = r.windowWay ? 1000000 : 0;
    auto opened = p->OnFileOpen;
    p->OnFileOpen = [&](TObject* s, int64_t d, int w, int h, int& sw, int& sh) {
      opened(s, d, w, h, sw, sh);
      hold.Start();
      if (r.windowWay) {
        p->Seek(start, 0, false);
        p->SetPlaybackSpeed(r.speed);
        p->SetSyncType(stExternal);
      }
    };
    if (!r.windowWay) {
      p->SetSyncType(stExternal);
      ASSERT_TRUE(p->SetPlaybackSpeed(r.speed));
    }
    p->TryOpen(Fixture(r.file), 0, r.windowWay);
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() > 0; }));
    if (r.windowWay) p->Resume();
    // What the first picture needs is read; then the making takes a while.
    ASSERT_TRUE(ServeUntil([&] { return p->VideoQueueSize() > 0; }));
    Serve(1500);
    EXPECT_EQ(p->PicturesPresented(), 0);
    const auto released = std::chrono::steady_clock::now();
    hold.release = true;
    int64_t worst = INT64_MIN, at = 0;
    ASSERT_TRUE(ServeUntil([&] {
      const int64_t position = p->CurrentPTS();
      const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
      // One refresh and one picture of slack.
      const int64_t bound = start + int64_t((since + 0.01) * r.speed * 1e6) + 40000;
      if (position - bound > worst) worst = position - bound, at = position;
      return position > start + 3000000 || rec.HasState(psEnd);
    }, 60000));
    EXPECT_LE(worst, 0) << "the position reached " << at << " us, " << worst << " us past what the speed allows";
    const std::vector<int> shown = rec.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_LE(shown.front(), int(start / 40000));
    p->Stop(true);
  }
}

// Played at 8X on the external clock, the thread that shows the pictures is
// held now and then (here by the render handler, as a busy machine
// deschedules it): afterwards the pictures catch up with the clock, and no
// burst of them runs ahead of it. The clock starts on the first picture,
// which comes after the renderer held in its making is released: a bound the
// clock can only stay below.
TEST(PlayerTiming, AHeldRefreshAtASpeedRunsNoPictureAheadOfTheClock) {
  TMakingHold hold;
  auto p = NewPlayer();
  TRecorder rec(*p);
  hold.FromOpenOf(*p);
  std::atomic<int> renders{0};
  TNotifyEvent record = p->OnVideoRender;
  p->OnVideoRender = [&](TObject* sender) {
    record(sender);
    // Every 20th picture holds the thread 90 ms: under the frame timer's
    // own reset, so the catch-up is left to the pictures' schedule.
    if (++renders % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(90));
  };
  p->SetSyncType(stExternal);
  ASSERT_TRUE(p->SetPlaybackSpeed(8));
  p->TryOpen(Fixture("long.mp4"), 0, false);
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() > 0; }));
  ASSERT_TRUE(ServeUntil([&] { return p->VideoQueueSize() > 0; }));
  const auto released = std::chrono::steady_clock::now();
  hold.release = true;
  int64_t worst = INT64_MIN, at = 0;
  ASSERT_TRUE(ServeUntil([&] {
    const int64_t position = p->CurrentPTS();
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
    const int64_t bound = int64_t((since + 0.01) * 8 * 1e6) + 40000;
    if (position - bound > worst) worst = position - bound, at = position;
    return rec.HasState(psEnd);
  }, 60000));
  EXPECT_LE(worst, 0) << "the position reached " << at << " us, " << worst << " us past what the speed allows";
  p->Stop(true);
}

// At 1X the position follows the sound while the window's renderer is still
// being made. A pause then shows the picture at the place the sound reached
// (not the first one queued) and the position stands on it, never back by
// more than that picture's length; the first position after the resume is
// never below the paused one. Held two ways: by the lock the making runs
// under, taken from the open event on (another window's making holds it so,
// and the decoder's first set-up waits for it too, so no picture is queued
// yet); and in the renderer's creation itself, as a busy machine holds it,
// once the first picture has been taken and waits for it to be drawn.
TEST(PlayerTiming, APauseBeforeTheFirstPictureKeepsThePlaceTheSoundReached) {
  for (bool pictureTaken : {false, true}) {
    SCOPED_TRACE(pictureTaken ? "the first picture waits for its renderer" : "the making's lock held from the open");
    TMakingHold hold;
    std::optional<testsupport::TRendererHold> renderer;
    if (pictureTaken) renderer.emplace();
    auto p = NewPlayer();
    TRecorder rec(*p);
    auto opened = p->OnFileOpen;
    p->OnFileOpen = [&](TObject* s, int64_t d, int w, int h, int& sw, int& sh) {
      opened(s, d, w, h, sw, sh);
      if (!pictureTaken) hold.Start();
    };
    p->TryOpen(Fixture("longav.mp4"), 0, false);
    if (pictureTaken) ASSERT_TRUE(ServeUntil([&] { return renderer->Asked(); }));
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() >= 300000; }));
    p->Pause();
    ASSERT_TRUE(p->Paused());
    const int64_t paused = p->CurrentPTS();
    hold.release = true;
    if (pictureTaken) renderer->LetGo();
    int shown = -1;
    ASSERT_TRUE(ServeUntil([&] {
      shown = OnScreen(*p);
      return shown >= 0 && p->CurrentPTS() == int64_t(shown) * 40000;
    }))
        << "on screen " << shown << ", position " << p->CurrentPTS();
    EXPECT_GE(p->CurrentPTS(), paused - 40000) << "paused at " << paused << " us, picture " << shown;
    EXPECT_LE(p->CurrentPTS(), paused);
    EXPECT_EQ(rec.Shown(), std::vector<int>{shown}) << "paused at " << paused << " us";
    rec.MarkShown();
    const size_t before = rec.Positions().size();
    const int64_t standing = p->CurrentPTS();
    p->Resume();
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() > standing + 500000; }));
    const std::vector<int64_t> positions = rec.Positions();
    for (size_t i = before; i < positions.size(); i++)
      EXPECT_GE(positions[i], standing) << "position " << i - before << " after the resume";
    p->Stop(true);
  }
}

// At 1X the decoder held on the first picture while the sound plays on for
// 1.5 s (a busy machine holds it so), then on the one after it: that first
// picture is shown far behind the sound, and a pause 300 ms later stands
// where the sound reached. The picture there is shown (those behind it
// dropped, none drawn), the position stands on it, and no position reported
// after the pause runs back by more than a picture's length. A step asked
// before that picture comes shows the one after it.
TEST(PlayerTiming, APauseJustAfterALateFirstPictureKeepsThePlaceTheSoundReached) {
  for (bool step : {false, true}) {
    SCOPED_TRACE(step ? "a step before the paused picture comes" : "paused");
    TDecoderHold hold;
    auto p = NewPlayer();
    TRecorder rec(*p);
    hold.Attach(*p);
    hold.Release(true);
    p->TryOpen(Fixture("longav.mp4"), 0, false);
    ASSERT_TRUE(ServeUntil([&] { return hold.Held() == 0 && p->CurrentPTS() >= 1500000; }));
    EXPECT_LT(OnScreen(*p), 0);
    hold.Release(true);
    ASSERT_TRUE(ServeUntil([&] { return OnScreen(*p) == 0; }));
    Serve(300);
    const size_t before = rec.Positions().size();
    const int64_t reached = p->CurrentPTS();
    p->Pause();
    ASSERT_TRUE(p->Paused());
    const int64_t standing = p->CurrentPTS();  // the picture there is still held
    EXPECT_GE(standing, reached);
    if (step) p->StepToNextFrame();
    hold.Release(false);
    p->SetBackColor(0x203040);  // a redraw, as a window's expose asks
    int shown = -1;
    ASSERT_TRUE(ServeUntil([&] {
      shown = OnScreen(*p);
      return p->Paused() && rec.Shown().size() == (step ? 3u : 2u) && shown == rec.Shown().back() &&
             p->CurrentPTS() == int64_t(shown) * 40000;
    }))
        << "shown " << ::testing::PrintToString(rec.Shown()) << ", position " << p->CurrentPTS()
        << ", the sound reached " << reached;
    const int paused = step ? shown - 1 : shown;
    EXPECT_EQ(rec.Shown(), step ? std::vector<int>({0, paused, shown}) : std::vector<int>({0, shown}));
    // The picture at the place the pause stands, within the sync threshold.
    EXPECT_GE(int64_t(paused) * 40000, standing - 40000 - 100000) << "paused at " << standing << " us";
    EXPECT_LE(int64_t(paused) * 40000, standing + 100000) << "paused at " << standing << " us";
    const std::vector<int64_t> positions = rec.Positions();
    for (size_t i = before; i < positions.size(); i++)
      EXPECT_GE(positions[i], reached - 40000) << "position " << i - before << " after the pause";
    Serve(300);  // a paused stream shows nothing more
    EXPECT_EQ(OnScreen(*p), shown);
    if (!step) EXPECT_EQ(rec.CountState(psPause), 1);
    p->Stop(true);
  }
}

// At 16X and 32X a busy machine may hold the decoder of the pictures until
// the clock has run more than 10 s of the media past them, a third of a second
// at 32X. The pictures late on the clock are then dropped before they are
// queued, skipping to key pictures, so they catch up with it; none of them
// is queued and shown one by one at the pace the machine can decode, while
// the clock runs away from them. Judged by the pictures queued, whatever the
// machine's pace.
TEST(PlayerTiming, PicturesHeldFarBehindTheClockAtTopSpeedCatchUpWithIt) {
  for (double speed : {16.0, 32.0}) {
    SCOPED_TRACE(std::to_string(speed) + "X");
    auto p = NewPlayer();
    TFFPlayer* pp = p.get();
    std::atomic<int64_t> held{-1};
    std::mutex lock;
    std::vector<int64_t> queued;  // the pictures queued after the hold, microseconds
    p->SetFrameHook(true);
    p->OnFrameHook = [&](TObject*, void*, AVPixelFormat, int, int, int64_t pts) {
      if (held >= 0) {
        std::lock_guard<std::mutex> lk(lock);
        queued.push_back(pts);
        return;
      }
      if (pts < 2000000) return;
      held = pts;
      // Until the clock is 25 s past this picture (the cap only ends the wait).
      TVideoStateRef is = pp->VideoStateRef();
      for (int i = 0; i < 15000 && is && !(get_clock(&is->extclk) >= pts / 1e6 + 25); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    p->SetSyncType(stExternal);
    ASSERT_TRUE(p->SetPlaybackSpeed(speed));
    ASSERT_TRUE(p->Open(Fixture("fast.mp4")));
    ASSERT_TRUE(ServeUntil([&] {
      std::lock_guard<std::mutex> lk(lock);
      return !queued.empty() && queued.back() >= held + 25000000;
    }));
    p->Stop(true);
    // 250 pictures lie within the 25 s after the held one, 25 of them key
    // pictures; those less than 10 s behind the clock were dropped also before.
    std::lock_guard<std::mutex> lk(lock);
    const auto within = std::count_if(queued.begin(), queued.end(), [&](int64_t t) { return t <= held + 25000000; });
    EXPECT_LE(within, 75) << "of the 250 pictures behind the clock";
  }
}

// gap.mp4: picture n at n / 25 s, none from 10 s to 16 s, 30 s long, a key
// picture every second.
constexpr int kGapFirst = 250, kGapEnd = 400, kLast = 749, kKeyInterval = 25;

// The picture due at a position (microseconds): the latest at or before it.
int Due(int64_t APosition) {
  int n = int(std::max<int64_t>(APosition, 0) / 40000);
  if (n >= kGapFirst && n < kGapEnd) n = kGapFirst - 1;
  return std::min(n, kLast);
}

// At every speed the pictures come in order and keep moving with the
// position, also over a gap in the pictures; the position never passes the
// duration, the end comes once on the last picture, and the sound keeps the
// chosen tempo. Each is judged by what a busy machine cannot change (order,
// movement, end, the sound's own sample count); how closely the picture
// follows the position in wall time is measured by bench/player.
TEST(PlayerTiming, FastPlayKeepsTimeAndPicture) {
  struct Case {
    double speed, then;  // then: the speed set once 5 s have played
  } cases[] = {{2, 2}, {4, 4}, {8, 8}, {16, 16}, {32, 32}, {8, 32}, {32, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " then " + std::to_string(c.then));
    auto p = NewPlayer();
    TRecorder rec(*p);
    TSoundCapture cap(*p);
    p->SetSyncType(stExternal);
    ASSERT_TRUE(p->SetPlaybackSpeed(c.speed));
    ASSERT_TRUE(p->Open(Fixture("gap.mp4")));
    bool changed = c.then == c.speed;
    int64_t maxPosition = 0;
    double playedAtChange = 0;
    // The picture on screen and the position around it, as often as served.
    struct Sample {
      int shown;
      int64_t position;
    };
    std::vector<Sample> samples;
    ASSERT_TRUE(ServeUntil([&] {
      const int shown = OnScreen(*p);
      const int64_t position = p->CurrentPTS();
      maxPosition = std::max(maxPosition, position);
      if (!changed && position > 5000000) {
        {
          std::lock_guard<std::mutex> lk(cap.lock);
          playedAtChange = double(cap.samples.size()) / std::max(1, cap.rate * cap.channels);
        }
        p->SetPlaybackSpeed(c.then);
        changed = true;
      }
      if (shown >= 0) samples.push_back({shown, position});
      return rec.HasState(psEnd);
    }, 120000));
    samples.push_back({OnScreen(*p), p->CurrentPTS()});
    // In order: no picture put on screen before one it follows.
    const std::vector<int> shown = rec.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // Moving: whenever the position has run more than a key-frame interval
    // past the picture on screen (so a later picture is due, outside the gap),
    // a later picture follows; one that froze (the fault this guards) never
    // would. Pictures on both sides of the gap are shown.
    std::vector<int> latest(samples.size() + 1, -1);  // the latest picture from each sample on
    for (size_t i = samples.size(); i-- > 0;) latest[i] = std::max(latest[i + 1], samples[i].shown);
    int frozen = -1;
    for (size_t i = 0; i < samples.size() && frozen < 0; i++)
      if (Due(samples[i].position) > samples[i].shown + kKeyInterval && latest[i] <= samples[i].shown)
        frozen = samples[i].shown;
    EXPECT_EQ(frozen, -1) << "picture " << frozen << " stayed while the position ran on";
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int i) { return i < kGapFirst; }));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int i) { return i >= kGapEnd; }));
    // The end once, on the last picture, with the position at the duration.
    EXPECT_LE(maxPosition, rec.Duration());
    EXPECT_NEAR(double(p->CurrentPTS()), double(rec.Duration()), 500000);
    EXPECT_EQ(OnScreen(*p), kLast);
    Serve(300);
    EXPECT_EQ(rec.CountState(psEnd), 1);
    EXPECT_EQ(rec.States().back(), psEnd);
    // The sound kept pace (the tempo stage fills its pipeline at the start).
    EXPECT_NEAR(cap.Speed(playedAtChange + 0.2), c.then, c.then * 0.2);
    p->Stop(true);
  }
}

}  // namespace
}  // namespace playtest
