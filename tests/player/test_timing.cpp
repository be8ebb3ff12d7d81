// Time kept while seeking, switching the sound track and playing fast: the
// picture on screen is judged by the number drawn into it against the
// position the player reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "PlayerTest.h"

namespace playtest {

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

}  // namespace
}  // namespace playtest
