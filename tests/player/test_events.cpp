// Owner events: the coalescing ring, the player's event queue, and what an
// owner receives over one open, play, end, seek and stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "PlayerTest.h"

struct TPlayerTestAccess {
  static void Push(TFFBasePlayer& p, int type, int64_t value) {
    TPlayEventItem e;
    e.EventType = type;
    e.Value = value;
    p.PushPlayEvent(e);
  }
  static std::vector<std::pair<int, int64_t>> Drain(TFFBasePlayer& p) {
    std::vector<std::pair<int, int64_t>> out;
    TPlayEventItem e;
    while (p.PopPlayEvent(e) && e.EventType) out.push_back({e.EventType, e.Value});
    return out;
  }
};

namespace playtest {
namespace {

using Items = std::vector<std::pair<int, int64_t>>;

TEST(PlayerEvents, RingCoalescesAndKeepsOrder) {
  struct Case {
    std::vector<std::pair<int, int64_t>> pushed;
    Items expected;
  };
  const Case cases[] = {
      // Positions merge into the newest; a state item keeps its place.
      {{{1, 10}, {1, 20}, {2, psPause}, {1, 30}}, {{1, 20}, {2, psPause}, {1, 30}}},
      // Pause then resume before delivery: only the resume is left.
      {{{2, psPause}, {2, psResume}}, {{2, psResume}}},
      // Ten alternating items: nine fit, the oldest is dropped.
      {{{1, 0}, {2, 1}, {1, 2}, {2, 3}, {1, 4}, {2, 5}, {1, 6}, {2, 7}, {1, 8}, {2, 9}},
       {{2, 1}, {1, 2}, {2, 3}, {1, 4}, {2, 5}, {1, 6}, {2, 7}, {1, 8}, {2, 9}}},
  };
  auto p = NewPlayer();
  for (const Case& c : cases) {
    for (auto [t, v] : c.pushed) TPlayerTestAccess::Push(*p, t, v);
    EXPECT_EQ(TPlayerTestAccess::Drain(*p), c.expected);
  }
}

TEST(PlayerEvents, EventQueueNeverDropsAQuit) {
  TEventQueue q;
  TPlayerEvent quit;
  quit.type = PLAYER_QUIT_EVENT;
  q.Push(quit);
  TPlayerEvent refresh;
  refresh.type = PLAYER_REFRESH_EVENT;
  for (int i = 0; i < 1000; i++) q.Push(refresh);  // repeated requests coalesce
  EXPECT_EQ(q.Count(), 2);
  TPlayerEvent window;
  window.type = SDL_WINDOW_EVENT;
  for (int i = 0; i < 300; i++) {
    window.window_id = uint32_t(i);  // distinct windows do not coalesce
    q.Push(window);
  }
  EXPECT_EQ(q.Count(), 127);
  TPlayerEvent e;
  ASSERT_TRUE(q.Popup(e));
  EXPECT_EQ(e.type, PLAYER_QUIT_EVENT);
  ASSERT_TRUE(q.Get(e, PLAYER_REFRESH_EVENT));
  q.Reset();
  EXPECT_FALSE(q.Popup(e));
}

TEST(PlayerEvents, DefaultsBeforeAnyOpen) {
  auto p = NewPlayer();
  EXPECT_EQ(p->PlayState(), psStop);
  EXPECT_TRUE(p->Paused());
  EXPECT_EQ(p->AudioStreamIndex(), -1);
  EXPECT_EQ(p->QueueSize(), -1);
  EXPECT_EQ(p->CurrentPTS(), -1);
  EXPECT_EQ(p->AudioVolume(), 128);
  EXPECT_EQ(p->PositionInterval(), 30000);
  EXPECT_EQ(p->SyncType(), stAudio);
  EXPECT_TRUE(p->TriggerEventInMainThread());
  EXPECT_TRUE(p->UseSoundTouch());
  TBitmap& bmp = p->CurrentFrame();
  EXPECT_EQ(bmp.Width(), 0);
  p->Stop(true);  // nothing open, nothing pending: returns at once
  p->Seek(int64_t(1000000));
  EXPECT_EQ(p->PlayState(), psStop);
}

TEST(PlayerEvents, OpenPlayEndSeekAndStop) {
  TCpuLoad load;  // pictures shown late, and the clock read on either side
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetPositionInterval(100000);
  p->TryOpen(Fixture("av.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1; }));
  EXPECT_EQ(rec.Width(), 160);
  EXPECT_EQ(rec.Height(), 120);
  EXPECT_NEAR(double(rec.Duration()), 4e6, 1e5);
  EXPECT_EQ(p->FileName(), Fixture("av.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
  Serve(300);  // an end is reported once, however long the player rests there
  EXPECT_EQ(rec.CountState(psEnd), 1);
  EXPECT_EQ(p->PlayState(), psEnd);
  std::vector<int64_t> pos = rec.Positions();
  ASSERT_FALSE(pos.empty());
  // Forward only, also when a busy machine shows a picture late.
  for (size_t i = 1; i < pos.size(); i++) EXPECT_GE(pos[i], pos[i - 1]) << i;
  EXPECT_EQ(pos.back(), 4000000);  // the end is reported as the file's duration
  // Pictures shown in order, none twice; a loaded machine drops late ones,
  // but the last picture is on screen at the end.
  std::vector<int> shown = rec.Shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), 99);
  for (size_t i = 1; i < shown.size(); i++) EXPECT_GT(shown[i], shown[i - 1]);

  // A seek re-arms the end.
  p->Seek(int64_t(3000000), 0, true);
  EXPECT_EQ(p->PlayState(), psPlay);
  ASSERT_TRUE(ServeUntil([&] { return rec.CountState(psEnd) == 2; }));

  EXPECT_FALSE(rec.OffMainThread());
  // While a stop waits, events run on their own threads (the main thread is busy).
  p->Stop(true);
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psStop); }));
  Serve(100);
  std::vector<TPlayState> st = rec.States();
  EXPECT_EQ(st.front(), psPlay);
  EXPECT_EQ(st.back(), psStop);
  EXPECT_EQ(rec.CountState(psStop), 1);
  EXPECT_EQ(rec.Opens(), 1);
  EXPECT_EQ(rec.Fails(), 0);
  EXPECT_EQ(p->PlayState(), psStop);
  EXPECT_EQ(p->CurrentPTS(), -1);
  EXPECT_EQ(p->FileName(), Fixture("av.mp4"));  // kept after the close
}

TEST(PlayerEvents, DeliveryOnTheWorkerThreadWhenAsked) {
  auto p = NewPlayer();
  p->SetTriggerEventInMainThread(false);
  std::atomic<int> onMain{0}, offMain{0};
  p->OnState = [&](TObject*, TPlayState) { (IsMainThread() ? onMain : offMain)++; };
  ASSERT_TRUE(p->Open(Fixture("v.mp4")));
  // Nobody serves the main thread here: events must arrive all the same.
  for (int i = 0; i < 6000 && offMain == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(offMain.load(), 0);
  p->Stop(true);
  EXPECT_EQ(onMain.load(), 0);
}

TEST(PlayerEvents, PerStreamSettingsAreForgottenAtClose) {
  auto p = NewPlayer();
  p->SetRepeatType(rtPause);
  p->SetPlayTime(1000000);
  p->SetVideoFilters("null");
  p->SetAudioVolume(77);
  p->SetMute(true);
  ASSERT_TRUE(p->Open(Fixture("av.mp4")));
  EXPECT_EQ(p->RepeatType(), rtPause);
  p->Stop(true);
  EXPECT_EQ(p->RepeatType(), rtNone);
  EXPECT_EQ(p->PlayTime(), AV_NOPTS_VALUE);
  EXPECT_EQ(p->VideoFilters(), "null");
  EXPECT_EQ(p->AudioVolume(), 77);
  EXPECT_TRUE(p->Mute());
}

TEST(PlayerEvents, PlayTimeRunsTheEndAction) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetRepeatType(rtPause);
  p->SetPlayTime(1000000);
  p->TryOpen(Fixture("v.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPause); }));
  EXPECT_TRUE(p->Paused());
  EXPECT_GE(p->CurrentPTS(), 1000000);
  EXPECT_LT(p->CurrentPTS(), 4000000);
  p->Stop(true);
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

TEST(PlayerEvents, EndActions) {
  struct Case {
    TRepeatType type;
    TPlayState settles;  // the state once the action is done
  } cases[] = {{rtStop, psStop}, {rtPause, psPause}, {rtRewind, psPause}, {rtEnd, psEnd}, {rtLoop, psPlay}};
  for (const Case& c : cases) {
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->SetRepeatType(c.type);
    p->Setstart_time(2000000);  // from 2 s: a short play to the end
    p->TryOpen(Fixture("v.mp4"));
    ASSERT_TRUE(ServeUntil([&] { return rec.Opens() == 1; }));
    ASSERT_TRUE(ServeUntil([&] { return rec.HasState(c.settles) && rec.Shown().size() > 10; })) << c.type;
    switch (c.type) {
      case rtStop:
        ASSERT_TRUE(ServeUntil([&] { return p->PlayState() == psStop; }));
        break;
      case rtPause:
        EXPECT_TRUE(p->Paused());
        EXPECT_GE(p->CurrentPTS(), 3900000);
        break;
      case rtRewind:
        // Back at the start time, paused there.
        ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() < 2100000; }));
        EXPECT_TRUE(p->Paused());
        break;
      case rtEnd:
        EXPECT_EQ(p->PlayState(), psEnd);
        break;
      default: {
        // Played again from the start time: picture 50 follows the last one.
        ASSERT_TRUE(ServeUntil([&] {
          std::vector<int> s = rec.Shown();
          return std::count(s.begin(), s.end(), 50) >= 2;
        }));
        EXPECT_EQ(rec.Opens(), 1);
        break;
      }
    }
    std::vector<int> shown = rec.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), 50);  // the start time was honoured
    p->Stop(true);
  }
}

TEST(PlayerEvents, ShowModeCyclesThroughTheDisplays) {
  auto p = NewPlayer();
  ASSERT_TRUE(p->Open(Fixture("av.mp4"), 0, true));
  std::vector<TShowMode> seen;
  for (int i = 0; i < 4; i++) {
    p->ToggleAudioDisplay();
    seen.push_back(p->ShowMode());
  }
  EXPECT_EQ(seen, (std::vector<TShowMode>{smWaves, smRDFT, smNone, smVideo}));
  p->Stop(true);
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

TEST(PlayerEvents, LibrariesAndOptions) {
  auto p = NewPlayer();
  EXPECT_TRUE(p->AVLibLoaded());
  EXPECT_TRUE(p->LoadAVLib(""));  // already loaded: True at once
  EXPECT_TRUE(p->DefaultOptions(""));
  EXPECT_TRUE(p->DefaultOptions("-threads"));           // a name without value is not looked at
  EXPECT_TRUE(p->DefaultOptions("word -probesize 5000000"));  // the plain word is skipped
  EXPECT_FALSE(p->DefaultOptions("-nosuchoption 1"));
  EXPECT_FALSE(p->LastErrMsg().empty());
  EXPECT_THROW(p->SetForceFormat("nosuchformat"), std::runtime_error);
  EXPECT_EQ(p->ForceFormat(), "");
  p->SetForceFormat("mov");
  EXPECT_EQ(p->ForceFormat(), "mov,mp4,m4a,3gp,3g2,mj2");
  ASSERT_TRUE(p->Open(Fixture("v.mp4")));  // with the forced format and options
  p->Stop(true);
  EXPECT_EQ(p->ForceFormat(), "");  // forgotten at the close
}

}  // namespace
}  // namespace playtest
