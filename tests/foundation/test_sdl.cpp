// The shared SDL start-up, over the real SDL2 library with its dummy drivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "FFLoad.h"
#include "FoundationTest.h"
#include "SDL2Stubs.h"

namespace {

// Saves an environment variable and puts it back at the end.
class SavedEnv {
public:
  explicit SavedEnv(const char* name) : FName(name) {
    if (const char* v = std::getenv(name)) FValue = v;
  }
  ~SavedEnv() {
    if (FValue) ::setenv(FName, FValue->c_str(), 1);
    else ::unsetenv(FName);
  }

private:
  const char* FName;
  std::optional<std::string> FValue;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

bool Listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr Uint32 AllSubsystems = SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO;

class FoundationSDLStart : public ::testing::Test {
protected:
  void SetUp() override {
    ResetLoader();
    ASSERT_TRUE(LibraryLoader->Load(SDL2)) << LibraryLoader->LastErrMsg();
  }
  void TearDown() override {
    SDLLoader()->QuitAll();
    ResetLoader();
  }
  SavedEnv FAudio{"SDL_AUDIODRIVER"}, FVideo{"SDL_VIDEODRIVER"};
  int FPlayer1 = 0, FPlayer2 = 0, FStranger = 0;
};

} // namespace

TEST_F(FoundationSDLStart, DriverListsFollowTheLibrary) {
  TSDLLoader* sdl = SDLLoader();
  EXPECT_EQ(sdl->SDLVersion().major, 2);
  EXPECT_TRUE(Listed(sdl->AudioDrivers(), "dummy"));
  EXPECT_TRUE(Listed(sdl->VideoDrivers(), "dummy"));
  ASSERT_TRUE(sdl->Init(&FPlayer1, "dummy", "dummy")) << sdl->LastErrMsg();

  // Unloading the library quits SDL for every client and empties the lists.
  LibraryLoader->Unload(SDL2);
  EXPECT_FALSE(sdl->WasInit(&FPlayer1));
  EXPECT_TRUE(sdl->AudioDrivers().empty());
  EXPECT_TRUE(sdl->VideoDrivers().empty());
  EXPECT_EQ(sdl->CurrentAudioDriver(), "");
  EXPECT_EQ(sdl->SDLVersion().major, 0);
  EXPECT_EQ(sdl->SDLVersion().minor, 0);
  EXPECT_EQ(sdl->SDLVersion().patch, 0);
  EXPECT_FALSE(sdl->Init(&FPlayer1, "dummy", "dummy"));
  EXPECT_EQ(sdl->LastErrMsg(), "SDL2 not loaded.");

  ASSERT_TRUE(LibraryLoader->Load(SDL2));
  EXPECT_TRUE(Listed(sdl->AudioDrivers(), "dummy"));
}

TEST_F(FoundationSDLStart, StartsForTheFirstClientAndQuitsAfterTheLast) {
  TSDLLoader* sdl = SDLLoader();
  EXPECT_FALSE(sdl->WasInit(&FPlayer1));
  ASSERT_TRUE(sdl->Init(&FPlayer1, "dummy", "dummy")) << sdl->LastErrMsg();
  EXPECT_EQ(dyn::SDL_WasInit(AllSubsystems), AllSubsystems);
  EXPECT_EQ(sdl->CurrentAudioDriver(), "dummy");
  EXPECT_EQ(sdl->CurrentVideoDriver(), "dummy");
  EXPECT_EQ(Env("SDL_AUDIODRIVER"), "dummy");
  EXPECT_EQ(Env("SDL_VIDEODRIVER"), "dummy");
  for (Uint32 type : {SDL_MOUSEMOTION, SDL_SYSWMEVENT, SDL_USEREVENT})
    EXPECT_EQ(dyn::SDL_EventState(type, SDL_QUERY), SDL_IGNORE) << type;
  EXPECT_EQ(dyn::SDL_EventState(SDL_KEYDOWN, SDL_QUERY), SDL_ENABLE);
  // SDL leaves the process's signals alone.
  struct sigaction sa {};
  ::sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);

  // The second client joins at once; its drivers are not looked at.
  EXPECT_TRUE(sdl->Init(&FPlayer2, "nosuch", "nosuch"));
  EXPECT_EQ(Env("SDL_AUDIODRIVER"), "dummy");

  sdl->Quit(&FStranger);
  sdl->Quit(&FPlayer1);
  EXPECT_EQ(dyn::SDL_WasInit(AllSubsystems), AllSubsystems);
  EXPECT_EQ(sdl->CurrentAudioDriver(), "dummy");
  sdl->Quit(&FPlayer2);
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
  EXPECT_EQ(sdl->CurrentAudioDriver(), "");
  EXPECT_EQ(sdl->CurrentVideoDriver(), "");
  EXPECT_FALSE(sdl->WasInit(&FPlayer1));

  // Names are accepted without regard to case; SDL gets the listed spelling
  // (it matches video drivers case-sensitively).
  ASSERT_TRUE(sdl->Init(&FPlayer1, "DUMMY", "Dummy")) << sdl->LastErrMsg();
  EXPECT_EQ(sdl->CurrentAudioDriver(), "dummy");
  EXPECT_EQ(sdl->CurrentVideoDriver(), "dummy");
  EXPECT_EQ(Env("SDL_VIDEODRIVER"), "dummy");
  // Quit with no client given removes them all.
  EXPECT_TRUE(sdl->WasInit(&FPlayer2));
  sdl->Quit();
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
  EXPECT_FALSE(sdl->WasInit(&FPlayer2));
}

TEST_F(FoundationSDLStart, UnlistedDriverFailsBeforeSDLStarts) {
  const struct {
    const char* Audio;
    const char* Video;
    const char* Error;
    const char* AudioEnv;
    const char* VideoEnv;
  } cases[] = {
      {"nosuch", "dummy", "Audio driver \"nosuch\" not available", "keep", "keep"},
      {"dummy", "nosuch", "Video driver \"nosuch\" not available", "dummy", "keep"},
      // An empty name removes the variable, so SDL would pick its default.
      {"", "nosuch", "Video driver \"nosuch\" not available", "(unset)", "keep"},
  };
  TSDLLoader* sdl = SDLLoader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    ::setenv("SDL_AUDIODRIVER", "keep", 1);
    ::setenv("SDL_VIDEODRIVER", "keep", 1);
    EXPECT_FALSE(sdl->Init(&FPlayer1, c.Audio, c.Video));
    EXPECT_EQ(sdl->LastErrMsg(), c.Error);
    EXPECT_EQ(Env("SDL_AUDIODRIVER"), c.AudioEnv);
    EXPECT_EQ(Env("SDL_VIDEODRIVER"), c.VideoEnv);
    EXPECT_FALSE(sdl->WasInit(&FPlayer1));
    EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
  }
}

// A listed driver that cannot start on this machine: no client stays and SDL is quit.
TEST_F(FoundationSDLStart, FailedStartLeavesNoClient) {
  TSDLLoader* sdl = SDLLoader();
  if (!Listed(sdl->VideoDrivers(), "x11")) GTEST_SKIP() << "no x11 video driver";
  SavedEnv display("DISPLAY");
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(sdl->Init(&FPlayer1, "dummy", "x11"));
  const std::string msg = sdl->LastErrMsg();
  EXPECT_EQ(msg.rfind("Could not initialize SDL2: ", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("Could not initialize SDL2: ").size());
  EXPECT_FALSE(sdl->WasInit(&FPlayer1));
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);

  // The next start with a driver that works succeeds.
  ASSERT_TRUE(sdl->Init(&FPlayer1, "dummy", "dummy")) << sdl->LastErrMsg();
}

// The unit's shut-down frees the object and quits SDL while SDL2 is bound.
TEST_F(FoundationSDLStart, UnitShutdownQuitsSDL) {
  ASSERT_TRUE(SDLLoader()->Init(&FPlayer1, "dummy", "dummy")) << SDLLoader()->LastErrMsg();
  SDL2StubsUnitShutdown();
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
  TSDLLoader* fresh = SDLLoader();
  EXPECT_FALSE(fresh->WasInit(&FPlayer1));
  EXPECT_TRUE(Listed(fresh->AudioDrivers(), "dummy"));
}

TEST(FoundationSDL, InitBeforeSDL2IsBound) {
  ResetLoader();
  int player = 0;
  EXPECT_FALSE(SDLLoader()->Init(&player, "dummy", "dummy"));
  EXPECT_EQ(SDLLoader()->LastErrMsg(), "SDL2 not loaded.");
  EXPECT_TRUE(SDLLoader()->AudioDrivers().empty());
}
