// Players leave no threads behind: the decoders', the filter graphs' and the
// reader's all end with the player.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "PlayerTest.h"

namespace playtest {
namespace {

// The process's threads by name.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(f, name)) names[name]++;
    }
    closedir(d);
  }
  return names;
}

int ThreadCount() {
  int n = 0;
  for (const auto& [name, count] : ThreadNames()) n += count;
  return n;
}

std::string Describe(const std::map<std::string, int>& ANames) {
  std::string s;
  for (const auto& [name, count] : ANames) s += name + " x" + std::to_string(count) + "; ";
  return s;
}

void PlayAndDestroy(int APlayers) {
  std::vector<std::unique_ptr<TFFPlayer>> players;
  std::vector<std::unique_ptr<TRecorder>> recs;
  for (int i = 0; i < APlayers; i++) {
    players.push_back(NewPlayer());
    recs.push_back(std::make_unique<TRecorder>(*players.back(), false));
    players.back()->TryOpen(Fixture("av.mp4"));
  }
  for (int i = 0; i < APlayers; i++) {
    ASSERT_TRUE(ServeUntil([&] { return recs[i]->HasState(psPlay); }));
    ASSERT_TRUE(ServeUntil([&] { return players[i]->CurrentPTS() > 200000; }));  // sound and pictures flow
  }
  players.clear();
}

// Played with sound, and with a sound device that fails to open after the
// sound's filter graph (whose worker threads the read thread starts) was built.
TEST(PlayerThreads, DestroyedPlayersLeaveNoThreads) {
  Fixture("av.mp4");
  for (const char* channels : {"", "0"}) {
    SCOPED_TRACE(std::string("SDL_AUDIO_CHANNELS=") + channels);
    if (*channels)
      setenv("SDL_AUDIO_CHANNELS", channels, 1);
    else
      unsetenv("SDL_AUDIO_CHANNELS");
    PlayAndDestroy(1);  // whatever a library starts once per process is started now
    const int before = ThreadCount();
    const auto names = ThreadNames();
    PlayAndDestroy(4);
    // A joined thread leaves /proc a moment later.
    EXPECT_TRUE(ServeUntil([&] { return ThreadCount() <= before; }))
        << "before: " << Describe(names) << "\nafter: " << Describe(ThreadNames());
  }
  unsetenv("SDL_AUDIO_CHANNELS");
}

// SDL quits with the last player that uses it, though players that never
// opened a file remain; the event pump ends first, or it would go on using
// the display connection SDL closes. (A window still being made when its
// player goes keeps SDL until it is made and released: here it is made.)
TEST(PlayerThreads, TheEventPumpEndsWhenSDLQuits) {
  auto idle = NewPlayer();
  {
    auto p = NewPlayer();
    TRecorder rec(*p, false);
    ASSERT_TRUE(p->Open(Fixture("av.mp4")));
    ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPlay) && p->WindowID() != 0; }));
    EXPECT_TRUE(SDLEventThreadRunning());
  }
  EXPECT_FALSE(SDLEventThreadRunning());
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
  // The next open starts both again.
  TRecorder rec(*idle, false);
  ASSERT_TRUE(idle->Open(Fixture("av.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psPlay); }));
  EXPECT_TRUE(SDLEventThreadRunning());
  EXPECT_NE(dyn::SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// The player's own format filters start no pool of filter threads: each
// open would start and end one per graph. A chain of the user's gets
// libavfilter's automatic pool.
TEST(PlayerThreads, OnlyUserFilterChainsGetFilterThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: no pool either way";
  PlayAndDestroy(1);  // whatever a library starts once per process is started now
  auto threadsWhilePlaying = [](const std::string& AFilters) {
    auto p = NewPlayer();
    TRecorder rec(*p, false);
    p->SetVideoFilters(AFilters);
    p->SetAudioFilters(AFilters.empty() ? "" : "anull");
    const int before = ThreadCount();
    p->TryOpen(Fixture("av.mp4"));
    EXPECT_TRUE(ServeUntil([&] { return p->CurrentPTS() > 200000; }));
    const int n = ThreadCount() - before;
    p->Stop(true);
    return n;
  };
  const int own = threadsWhilePlaying(""), user = threadsWhilePlaying("null");
  // Two pools of at least one worker each.
  EXPECT_GE(user, own + 2) << "own filters: " << own << " threads, a user chain: " << user;
}

// The sound displays draw the samples the sound thread is writing (a race
// ThreadSanitizer reports when the two are not ordered), and the mode may
// change while they draw.
TEST(PlayerThreads, SoundDisplaysDrawWhileTheSoundPlays) {
  auto p = NewPlayer();
  TRecorder rec(*p, false);
  ASSERT_TRUE(p->Open(Fixture("longav.mp4")));
  int64_t from = 0;
  for (TShowMode mode : {smWaves, smRDFT, smWaves, smVideo}) {
    p->SetShowMode(mode);
    from = std::max<int64_t>(from, p->CurrentPTS());
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() > from + 400000; })) << int(mode);
    from = p->CurrentPTS();
  }
  p->Stop(true);
  EXPECT_FALSE(rec.HasState(psEnd));
}

}  // namespace
}  // namespace playtest
