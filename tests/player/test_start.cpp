// Players opened paused the way a window opens its cells: several at once,
// without waiting, and told to seek, pause or play as soon as each open is
// reported, before its first picture.
#include <gtest/gtest.h>

#include <string>

#include "PlayerTest.h"

namespace playtest {
namespace {

// The picture a paused open shows is on screen, with its position, and no
// seek is under way.
bool ShowsFirstPicture(TFFPlayer& p) {
  TBitmap* shown = nullptr;
  return !p.Seeking() && p.CurrentFrame(shown) && shown && shown->Width() > 0 && p.CurrentPTS() >= 0;
}

// What each player is told the moment its open is reported; ResumeAtOnce is
// told right after the open is asked, before it is done.
enum class TOnOpen { None, Seek, Pause, SeekPause, Resume, SeekResume, ResumeAtOnce };

struct TStartCase {
  const char* file;
  TOnOpen onOpen;
};

std::string Name(const TStartCase& c) {
  static const char* names[] = {"none", "seek", "pause", "seek+pause", "resume", "seek+resume", "resume at once"};
  return std::string(c.file) + " " + names[int(c.onOpen)];
}

TEST(PlayerStart, PausedOpensShowTheirFirstPictureAndResumeWhenTold) {
  const TStartCase cases[] = {
      {"av.mp4", TOnOpen::None},   {"av.mp4", TOnOpen::Seek},       {"av.mp4", TOnOpen::Pause},
      {"av.mp4", TOnOpen::SeekPause}, {"av.mp4", TOnOpen::Resume}, {"av.mp4", TOnOpen::SeekResume},
      {"v.mp4", TOnOpen::Seek},    {"v.mp4", TOnOpen::Resume},     {"av.mp4", TOnOpen::ResumeAtOnce},
  };
  constexpr int kPlayers = 4;
  constexpr int64_t kTarget = 2000000;
  for (int round = 0; round < 2; ++round) {
    for (const TStartCase& c : cases) {
      SCOPED_TRACE(Name(c) + " round " + std::to_string(round));
      const bool seeks = c.onOpen == TOnOpen::Seek || c.onOpen == TOnOpen::SeekPause || c.onOpen == TOnOpen::SeekResume;
      const bool resumes =
          c.onOpen == TOnOpen::Resume || c.onOpen == TOnOpen::SeekResume || c.onOpen == TOnOpen::ResumeAtOnce;
      std::vector<std::unique_ptr<TFFPlayer>> players;
      std::vector<std::unique_ptr<TRecorder>> recs;
      for (int i = 0; i < kPlayers; ++i) {
        players.push_back(NewPlayer());
        recs.push_back(std::make_unique<TRecorder>(*players.back(), false));
      }
      for (auto& p : players) {
        p->TryOpen(Fixture(c.file), 0, true);
        if (c.onOpen == TOnOpen::ResumeAtOnce) p->Resume();
      }
      std::vector<bool> told(kPlayers, false);
      // Each player is told what to do the moment its open is reported.
      ASSERT_TRUE(ServeUntil([&] {
        bool all = true;
        for (int i = 0; i < kPlayers; ++i) {
          if (told[i]) continue;
          if (recs[i]->Opens() == 0) {
            all = false;
            continue;
          }
          told[i] = true;
          if (seeks) players[i]->Seek(kTarget, 0, false);
          if (c.onOpen == TOnOpen::Pause || c.onOpen == TOnOpen::SeekPause) players[i]->Pause();
          if (c.onOpen == TOnOpen::Resume || c.onOpen == TOnOpen::SeekResume) players[i]->Resume();
        }
        return all;
      }));
      for (int i = 0; i < kPlayers; ++i) {
        TFFPlayer& p = *players[i];
        if (!resumes) {
          EXPECT_TRUE(ServeUntil([&] { return ShowsFirstPicture(p); })) << "player " << i;
          EXPECT_TRUE(p.Paused()) << "player " << i;
          EXPECT_NEAR(double(p.CurrentPTS()), seeks ? double(kTarget) : 0.0, 50000) << "player " << i;
        } else {
          // Played on: the position moves on past the place it started from.
          const int64_t from = seeks ? kTarget : 0;
          EXPECT_TRUE(ServeUntil([&] { return !p.Paused() && p.CurrentPTS() > from + 400000; }))
              << "player " << i << " paused " << p.Paused() << " at " << p.CurrentPTS();
          // The last state told is not a pause.
          EXPECT_TRUE(ServeUntil([&] { return !recs[i]->States().empty() && recs[i]->States().back() != psPause; }))
              << "player " << i;
        }
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace playtest
