// Sources over the network that stall in the middle of their data or never
// answer: a stop, a destroy and a later open do not wait for the read
// time-out, every open that is accepted ends in one event, and the position
// holds while nothing comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "LogCapture.h"
#include "Net.h"
#include "PlayerTest.h"

namespace playtest {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point AStart) {
  return std::chrono::duration<double>(Clock::now() - AStart).count();
}

// stall.ts over HTTP: its whole length announced, about its first 6 s sent,
// then nothing more on a connection that stays open.
struct TStalledSource {
  std::string Body = testsupport::ReadBytes(Fixture("stall.ts"));
  testsupport::TLoopbackServer Server{testsupport::CutHttpReply(Body, Body.size() * 3 / 10)};
  std::string Url() const { return Server.Url("/stall.ts"); }
};

// Serves the main thread until what was sent has played out: a picture was
// shown, nothing is left queued to decode or show, and no picture followed
// for a second (one still being decoded). On a busy machine a second without
// a picture alone says nothing.
bool UntilThePictureStops(TFFPlayer& APlayer, TRecorder& ARec) {
  size_t count = 0;
  Clock::time_point since = Clock::now();
  return ServeUntil([&] {
    const size_t n = ARec.Shown().size();
    const TVideoStateRef is = APlayer.VideoStateRef();
    const bool queued = !is || is->videoq.nb_packets > 0 || is->audioq.nb_packets > 0 ||
                        frame_queue_nb_remaining(&is->pictq) > 0;
    if (n == 0 || n != count || queued) {
      count = n;
      since = Clock::now();
      return false;
    }
    return SecondsSince(since) > 1.0;
  }, 60000);
}

// Bounds: the read time-out is 30 s (or 120 s); what the abort ends is over
// in well under a second, so a few seconds of slack is for a busy machine.
constexpr double kAtOnce = 8.0;

TEST(PlayerNetwork, StopAndDestroyEndAReadBlockedOnAStalledSource) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "Stop(true)");
    TStalledSource src;
    ASSERT_TRUE(src.Server.Listening());
    testsupport::TLogCapture log(llInfo);
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->SetReadTimeout(30000);
    p->TryOpen(src.Url());
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1; })) << p->LastErrMsg();
    ASSERT_TRUE(UntilThePictureStops(*p, rec));
    const Clock::time_point start = Clock::now();
    if (destroy)
      p.reset();
    else
      p->Stop(true);
    EXPECT_LT(SecondsSince(start), kAtOnce);
    EXPECT_FALSE(log.Has("connecting/reading timeout")) << log.Dump();
    if (!destroy) {
      EXPECT_EQ(p->PlayState(), psStop);
    }
  }
}

// A TryOpen while another waits on a host that never answers: the wait ends
// after 10 s of the clock however long each serving of the main thread takes,
// the call is refused without an event, and the open that a timer asked
// meanwhile (accepted: it took the waiting call's place) ends in exactly one
// event, as the first open does once cancelled.
TEST(PlayerNetwork, AnOpenWaitingForASilentHostIsBoundedAndEveryAcceptedOpenEnds) {
  testsupport::TLoopbackServer silent;
  ASSERT_TRUE(silent.Listening());
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetReadTimeout(120000);
  p->TryOpen(silent.Url("/x.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return silent.Accepted() == 1; }));
  {
    TServingOnce serving;
    serving.SetCost(25);  // a busy window: a thousand servings take 35 s
    bool asked = false;
    serving.Arm([&] {
      asked = true;
      p->TryOpen(Fixture("v.mp4"));
    });
    const Clock::time_point start = Clock::now();
    p->TryOpen(Fixture("a.mp4"));
    EXPECT_LT(SecondsSince(start), 10.0 + kAtOnce);
    EXPECT_TRUE(asked);
    EXPECT_EQ(p->LastErrMsg(), "Current trying open is not completed.");
  }
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() + rec.Fails() >= 1; }));
  p->Stop(true);  // cancels the open of the silent host
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() + rec.Fails() >= 2; }));
  Serve(300);
  EXPECT_EQ(rec.Fails(), 2);
  EXPECT_EQ(rec.Opens(), 0);
}

// While a stalled source leaves nothing to show or play, the position holds
// at what was last shown, and the player stays playing; when the read
// time-out then gives up, play ends there, once, not where a running clock
// would have got to.
TEST(PlayerNetwork, PositionHoldsWhileAStalledSourceSendsNothing) {
  for (int timeout : {30000, 2000}) {
    SCOPED_TRACE(timeout);
    TStalledSource src;
    ASSERT_TRUE(src.Server.Listening());
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->SetReadTimeout(timeout);
    p->TryOpen(src.Url());
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1; })) << p->LastErrMsg();
    if (timeout > 2000) {
      ASSERT_TRUE(UntilThePictureStops(*p, rec));
      const int64_t shown = int64_t(rec.Shown().back()) * 40000;
      const int64_t held = p->CurrentPTS();
      EXPECT_LE(held, shown + 500000);
      Serve(2000);
      EXPECT_NEAR(double(p->CurrentPTS()), double(held), 200000.0);
      EXPECT_EQ(p->PlayState(), psPlay);
    } else {
      ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }, 60000))
          << "position " << p->CurrentPTS() << ", state " << int(p->PlayState());
      const int64_t shown = int64_t(rec.Shown().back()) * 40000;
      EXPECT_LE(p->CurrentPTS(), shown + 500000);
      EXPECT_GE(p->CurrentPTS(), shown - 500000);
      Serve(300);
      EXPECT_EQ(rec.CountState(psEnd), 1);
    }
    p->Stop(true);
  }
}

// With every core busy, the decoders trail and the clocks run on while the
// source gives up over its read time-out: no position reported on the way is
// past the media that came in, and play ends there once.
TEST(PlayerNetwork, NoPositionPassesWhatAStalledSourceSentUnderLoad) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    TStalledSource src;
    ASSERT_TRUE(src.Server.Listening());
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->SetReadTimeout(2000);
    TCpuLoad load;
    p->TryOpen(src.Url());
    ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }, 120000))
        << "position " << p->CurrentPTS() << ", state " << int(p->PlayState());
    Serve(300);
    const std::vector<int> shown = rec.Shown();
    ASSERT_FALSE(shown.empty());
    // What was sent ends with the last picture shown, give or take the sound
    // received with it.
    const int64_t sent = int64_t(*std::max_element(shown.begin(), shown.end()) + 1) * 40000;
    const std::vector<int64_t> positions = rec.Positions();
    ASSERT_FALSE(positions.empty());
    const int64_t most = *std::max_element(positions.begin(), positions.end());
    EXPECT_LE(most, sent + 300000) << "the last picture shown ends at " << sent;
    EXPECT_EQ(rec.CountState(psEnd), 1);
    p->Stop(true);
  }
}

}  // namespace
}  // namespace playtest
