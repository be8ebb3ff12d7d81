#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "PeriphTest.h"
#include "FFLoad.h"
#include "SDL2Stubs.h"
#include "WavePlay.h"

using periphtest::WaitFor;

namespace {

// SDL reads its audio driver when the audio subsystem starts; each test runs
// in a process of its own.
void UseDriver(const char* ADriver) { ::setenv("SDL_AUDIODRIVER", ADriver, 1); }

struct TSpecCase {
  int freq;
  uint8_t channels;
  uint16_t samples;  // expected
  uint32_t size;     // expected
};

TEST(WavePlayer, BufferSizesFollowTheRate) {
  UseDriver("dummy");
  TWavePlayer player;
  const TSpecCase cases[] = {{44100, 2, 2048, 8192}, {48000, 2, 4096, 16384}, {22050, 2, 1024, 4096},
                             {8000, 1, 512, 1024},   {48000, 6, 4096, 49152}, {44100, 4, 2048, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    TFF_AudioSpec want, have;
    want.freq = c.freq;
    want.format = WaveFormatS16LSB;
    want.channels = c.channels;
    ASSERT_TRUE(player.Open(want, have)) << player.LastErrMsg();
    EXPECT_EQ(have.samples, c.samples);
    EXPECT_EQ(have.size, c.size);
    EXPECT_EQ(want.size, c.size);
    EXPECT_TRUE(player.Opened());
    EXPECT_TRUE(player.Paused());
  }
  // All defaults: 22050 Hz, signed 16 bits, stereo.
  TFF_AudioSpec want, have;
  ASSERT_TRUE(player.Open(want, have)) << player.LastErrMsg();
  EXPECT_EQ(have.freq, 22050);
  EXPECT_EQ(have.format, WaveFormatS16LSB);
  EXPECT_EQ(have.channels, 2);
  EXPECT_EQ(have.samples, 1024);
  player.Close();
  EXPECT_FALSE(player.Opened());

  for (uint8_t ch : {3, 5, 8}) {
    TFF_AudioSpec bad;
    bad.channels = ch;
    EXPECT_FALSE(player.Open(bad, have));
    EXPECT_EQ(player.LastErrMsg(), std::to_string(ch) + " channels not support.");
    EXPECT_FALSE(player.Opened());
  }
}

TEST(WavePlayer, NoDeviceIsReported) {
  UseDriver("no-such-driver");
  TWavePlayer player;
  TFF_AudioSpec want, have;
  EXPECT_FALSE(player.Open(want, have));
  EXPECT_EQ(player.LastErrMsg(), "No wave audio playing devices found.");
  EXPECT_FALSE(player.Opened());
}

// A source of bytes that are never zero, so the sound can be told from the
// silence the device plays while paused or starved.
struct TSource {
  std::atomic<int64_t> produced{0};
  static uint8_t Byte(int64_t i) { return uint8_t(1 + (i * 7 + i / 251) % 255); }
  static void Read(void* u, uint8_t* s, int len) {
    auto* self = static_cast<TSource*>(u);
    int64_t at = self->produced.load();
    for (int i = 0; i < len; ++i) s[i] = Byte(at + i);
    self->produced += len;
  }
  // Opens APlayer on this source: 8000 Hz mono.
  bool OpenOn(TWavePlayer& APlayer, TFF_AudioSpec& AObtained) {
    TFF_AudioSpec want;
    want.freq = 8000;
    want.channels = 1;
    want.callback = &TSource::Read;
    want.userdata = this;
    return APlayer.Open(want, AObtained);
  }
};

// The disk driver writes what the device plays into a file: the sound read
// from the callback comes out exactly, in order, after the silence.
TEST(WavePlayer, PlaysTheReadBytesExactly) {
  UseDriver("disk");
  const std::string file = testing::TempDir() + "wave_" + std::to_string(::getpid()) + ".raw";
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "5", 1);
  TSource src;
  TWavePlayer player;
  TFF_AudioSpec have;
  ASSERT_TRUE(src.OpenOn(player, have)) << player.LastErrMsg();
  EXPECT_EQ(src.produced.load(), 0);  // paused: only silence queued
  player.Resume();
  EXPECT_FALSE(player.Paused());
  const int64_t wanted = 16 * have.size;
  // Read but not yet played at the close: at most the four queued buffers
  // and what the device took last.
  ASSERT_TRUE(WaitFor([&] { return src.produced.load() >= wanted + 6 * have.size; }));
  player.Close();
  const std::string sound = periphtest::PlayedSound(file);
  ASSERT_GE(int64_t(sound.size()), wanted);
  ASSERT_LE(int64_t(sound.size()), src.produced.load());
  for (size_t i = 0; i < sound.size(); ++i)
    ASSERT_EQ(uint8_t(sound[i]), TSource::Byte(int64_t(i))) << "at byte " << i;
}

// SDL is started and quit again by its other users (the players) while the
// wave sound plays: the sound goes on.
TEST(WavePlayer, OtherSDLUsersLeavingKeepTheSoundPlaying) {
  UseDriver("dummy");
  TSource src;
  TWavePlayer player;
  TFF_AudioSpec have;
  ASSERT_TRUE(src.OpenOn(player, have)) << player.LastErrMsg();
  player.Resume();
  ASSERT_TRUE(WaitFor([&] { return src.produced.load() > 0; }));
  int users[2];
  for (int& user : users) {
    ASSERT_TRUE(SDLLoader()->Init(&user, "dummy", "dummy")) << SDLLoader()->LastErrMsg();
    SDLLoader()->Quit(&user);
    const int64_t before = src.produced.load();
    EXPECT_TRUE(WaitFor([&] { return src.produced.load() > before + 8 * int64_t(have.size); }));
  }
  player.Close();
  EXPECT_EQ(dyn::SDL_WasInit(0), 0u);
}

// A read callback that waits (for a feeder that is itself closing the
// player) never blocks Close, Open or the destructor.
TEST(WavePlayer, SlowReadNeverBlocksTheFeeder) {
  UseDriver("dummy");
  struct TGate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
  } gate;
  auto read = [](void* u, uint8_t*, int) {
    auto* g = static_cast<TGate*>(u);
    std::unique_lock<std::mutex> lk(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
  };
  {
    TWavePlayer player;
    TFF_AudioSpec want, have;
    want.freq = 8000;
    want.callback = read;
    want.userdata = &gate;
    ASSERT_TRUE(player.Open(want, have)) << player.LastErrMsg();
    player.Resume();
    {
      std::unique_lock<std::mutex> lk(gate.m);
      ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate.entered; }));
    }
    player.Pause();
    player.Close();
    EXPECT_FALSE(player.Opened());
    ASSERT_TRUE(player.Open(want, have)) << player.LastErrMsg();
    player.Close();
    {
      std::lock_guard<std::mutex> lk(gate.m);
      gate.open = true;
    }
    gate.cv.notify_all();
  }  // the destructor joins the queue thread once the read returned
}

} // namespace
