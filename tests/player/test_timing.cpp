// Time kept while seeking, switching the sound track and playing fast: the
// picture on screen is judged by the number drawn into it against the
// position the player reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "PlayerTest.h"

namespace playtest {

std::vector<int> After(const std::vector<int>& shown);  // test_control.cpp

namespace {

// The number of the picture on screen, -1 without one.
int OnScreen(TFFPlayer& p) {
  AVFrame* f = dyn::av_frame_alloc();
  const int index = p.CurrentAVFrame(f) ? PictureIndex(f) : -1;
  dyn::av_frame_free(&f);
  return index;
}

// A seek that waits returns with its first picture on screen, and the
// position and the snapshot already at the new place, paused or playing.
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
    // Key frames every second (25 pictures): each target is a key frame.
    for (int target : {50, 25, 75, 0, 50}) {
      p->Seek(int64_t(target) * 40000, SeekFlag(sfBackward), true);
      const int shown = OnScreen(*p);
      int64_t framePts = AV_NOPTS_VALUE;
      const bool hasFrame = !p->CurrentFrame(framePts).Empty();
      const int64_t position = p->CurrentPTS();
      // Playing, a picture or two may follow before these reads.
      const int ahead = c.paused ? 0 : 3;
      EXPECT_GE(shown, target) << target;
      EXPECT_LE(shown, target + ahead) << target;
      EXPECT_TRUE(hasFrame) << target;
      EXPECT_GE(framePts, int64_t(target) * 40000) << target;
      EXPECT_LE(framePts, int64_t(target + ahead) * 40000) << target;
      EXPECT_GE(position, int64_t(target) * 40000 - 40000) << target;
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

// The other sound track of twolong.mp4.
int OtherTrack(TFFPlayer& p) {
  for (int i = 0; i < p.Decoder()->StreamCount(); i++)
    if (i != p.AudioStreamIndex() && p.Decoder()->IsAudioStream(i)) return i;
  return -1;
}

// Switching the sound track goes on from the picture on screen (the new
// track is not started where the reader had got to), with no state event
// beyond what a seek raises: playing, paused, at the end and during a seek.
TEST(PlayerTiming, SoundTrackSwitchGoesOnFromThePictureShown) {
  enum TWhen { Playing, Paused, AtEnd, Seeking };
  for (TWhen when : {Playing, Paused, AtEnd, Seeking}) {
    SCOPED_TRACE(int(when));
    auto p = NewPlayer();
    TRecorder rec(*p);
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
    if (when == Seeking) p->Seek(int64_t(8000000), SeekFlag(sfBackward), false);
    p->SetAudioStreamIndex(other);
    EXPECT_EQ(p->AudioStreamIndex(), other) << p->LastErrMsg();
    if (when == Paused || when == AtEnd) {
      Serve(300);
      EXPECT_EQ(OnScreen(*p), before);
      EXPECT_EQ(rec.States(), states);
      EXPECT_LE(After(rec.Shown()).size(), 1u);  // at most the same picture again
      if (when == Paused) {
        EXPECT_TRUE(p->Paused());
        p->Resume();
      } else {
        p->Seek(int64_t(10000000), SeekFlag(sfBackward), false);
      }
    }
    ASSERT_TRUE(ServeUntil([&] { return After(rec.Shown()).size() >= 15; }));
    std::vector<int> after = After(rec.Shown());
    after.resize(15);
    if (when == Seeking) {
      // From the seek's first picture (its key frame, 200) on.
      auto first = std::find_if(after.begin(), after.end(), [](int i) { return i >= 200; });
      ASSERT_NE(first, after.end());
      for (auto it = first; it != after.end(); ++it) EXPECT_GE(*it, 200);
    } else if (when == AtEnd) {
      EXPECT_EQ(after.front(), 250);  // the seek made after the switch
    } else {
      EXPECT_GE(after.front(), before) << before;
      EXPECT_LE(after.front(), before + 3) << before;  // at most two skipped
    }
    // Then on picture by picture, not from where the new track was read.
    for (size_t i = 1; i < after.size(); i++) {
      if (after[i - 1] < 200 && when == Seeking) continue;  // from before the seek
      EXPECT_LE(after[i], after[i - 1] + 3) << after[i - 1];
    }
    if (when == Playing) {
      EXPECT_EQ(rec.States(), states);
    }
    p->Stop(true);
  }
}

}  // namespace
}  // namespace playtest
