// Bad input, cancelled opens and many players: never a crash or a hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "PlayerTest.h"

namespace playtest {
namespace {

TEST(PlayerRobust, UnplayableInputFailsOnce) {
  for (const char* name : {"missing.mp4", "empty.mp4", "text.mp4"}) {
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture(name));
    ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; })) << name;
    Serve(100);
    EXPECT_EQ(rec.Fails(), 1) << name;
    EXPECT_EQ(rec.Opens(), 0) << name;
    EXPECT_FALSE(p->LastErrMsg().empty()) << name;
    EXPECT_FALSE(rec.OffMainThread());
    // The same player opens a good file afterwards.
    ASSERT_TRUE(p->Open(Fixture("v.mp4"))) << p->LastErrMsg();
    EXPECT_EQ(rec.Opens(), 1);
    p->Stop(true);
  }
}

TEST(PlayerRobust, WaitingOpenOfAMissingFileReturnsFalse) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  EXPECT_FALSE(p->Open(Fixture("missing.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; }));
  EXPECT_NE(p->LastErrMsg().find("missing.mp4"), std::string::npos) << p->LastErrMsg();
  p->SetOpenInCallerThread(true);
  EXPECT_FALSE(p->Open(Fixture("text.mp4")));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  EXPECT_TRUE(p->Open(Fixture("av.mp4")));
  p->Stop(true);
}

TEST(PlayerRobust, StartUpChecksRaiseNoPlayEvents) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetDisableAudio(true);
  p->SetDisableVideo(true);
  EXPECT_FALSE(p->Open(Fixture("av.mp4")));
  EXPECT_EQ(p->LastErrMsg(), "Cannot disable audio and video/display at the same time.");
  EXPECT_EQ(rec.Fails(), 1);  // raised inside the call
  p->SetDisableVideo(false);
  p->TryOpen(Fixture("a.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  EXPECT_EQ(p->LastErrMsg(), "There is no video stream to play while audio disabled.");
}

TEST(PlayerRobust, DamagedAndTruncatedFilesEndOrFail) {
  for (const char* name : {"trunc.mp4", "damaged.mp4"}) {
    auto p = NewPlayer();
    TRecorder rec(*p);
    p->TryOpen(Fixture(name));
    ASSERT_TRUE(ServeUntil([&] { return rec.Fails() > 0 || rec.HasState(psEnd); })) << name;
    p->Seek(int64_t(1000000), 0, false);
    Serve(100);
    p->Stop(true);
    EXPECT_EQ(p->PlayState(), psStop);
  }
}

// A recording cut short while it plays (a copy still being written, a full
// disk): play ends where the data ends, once, and the position stops there.
// Each container meets the cut its own way: MP4 seeks to each sample by its
// index (a fragmented one reads index and data fragment by fragment),
// Matroska resyncs to the next cluster, MPEG-TS reads on packet by packet,
// AVI follows its index.
TEST(PlayerRobust, FileTruncatedWhilePlayingEndsWhereTheDataEnds) {
  struct TCase {
    const char* Name;
    bool External;  // the window plays on the external clock
  };
  for (const TCase& c : {TCase{"longav.mp4", false}, TCase{"longav.mp4", true}, TCase{"long.mp4", false},
                        TCase{"360p.mp4", true}, TCase{"longav.mkv", true}, TCase{"longav.ts", true},
                        TCase{"longav.avi", false}, TCase{"fragav.mp4", true}}) {
    SCOPED_TRACE(std::string(c.Name) + (c.External ? " external clock" : ""));
    const std::string path = TempFile(std::string("cut-") + c.Name);
    std::filesystem::copy_file(Fixture(c.Name), path, std::filesystem::copy_options::overwrite_existing);
    auto p = NewPlayer();
    TRecorder rec(*p, false);
    ASSERT_TRUE(p->Open(path));
    if (c.External) p->SetSyncType(stExternal);
    const int64_t duration = rec.Duration();
    ASSERT_TRUE(ServeUntil([&] { return p->CurrentPTS() > 1000000; }));
    // About 3.5 s of the recording are left.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 3500000 / duration);
    ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }, 30000))
        << "position " << p->CurrentPTS() << " of " << duration << ", state " << int(p->PlayState());
    // How much was read before the cut depends on the machine's pace; what
    // counts is that play ends and the position then stops (the sound device
    // may still play out what it holds).
    const int64_t atEnd = p->CurrentPTS();
    EXPECT_LE(atEnd, duration);
    Serve(300);
    EXPECT_EQ(rec.CountState(psEnd), 1);
    EXPECT_LE(p->CurrentPTS(), std::min(duration, atEnd + 1000000));
    p->Stop(true);
  }
}

TEST(PlayerRobust, AudioOnlyFilePlaysToItsEnd) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  p->TryOpen(Fixture("a.mp4"));
  ASSERT_TRUE(ServeUntil([&] { return rec.HasState(psEnd); }));
  EXPECT_EQ(rec.Width(), -1);
  EXPECT_EQ(p->VideoStreamIndex(), -1);
  EXPECT_GE(p->AudioStreamIndex(), 0);
  EXPECT_GT(p->CurrentPTS(), 2500000);
  p->Stop(true);
}

TEST(PlayerRobust, ReadTimeoutAndStopEndASilentServer) {
  // A server that accepts the connection and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x.mp4";

  auto p = NewPlayer();
  TRecorder rec(*p);
  p->SetReadTimeout(500);
  p->TryOpen(url);
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 1; }));  // the read time-out ends it

  p->SetReadTimeout(0);  // no time-out: only the stop ends it
  p->TryOpen(url);
  Serve(200);
  EXPECT_EQ(rec.Fails(), 1);
  p->Stop(true);
  ASSERT_TRUE(ServeUntil([&] { return rec.Fails() == 2; }));
  close(fd);
}

TEST(PlayerRobust, ManyPlayersOpenedStoppedAndDestroyedInAnyOrder) {
  std::mt19937 rng(7);
  const char* files[] = {"av.mp4", "v.mp4", "a.mp4", "missing.mp4", "text.mp4", "trunc.mp4"};
  for (const char* f : files) Fixture(f);
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<TFFPlayer>> players;
    for (int i = 0; i < 8; i++) {
      players.push_back(NewPlayer());
      players.back()->SetOpenInCallerThread(i % 4 == 3);
      players.back()->OnState = [](TObject*, TPlayState) {};
      players.back()->TryOpen(Fixture(files[(i + round) % 6]));
    }
    Serve(int(rng() % 200));
    for (size_t i = 0; i < players.size(); i += 3) players[i]->Stop(false);
    std::shuffle(players.begin(), players.end(), rng);
    while (!players.empty()) players.pop_back();  // destroyed while opening, playing or stopping
  }
  SUCCEED();
}

TEST(PlayerRobust, StopAndReopenWhileOpening) {
  auto p = NewPlayer();
  TRecorder rec(*p);
  for (int i = 0; i < 5; i++) {
    p->TryOpen(Fixture("av.mp4"));
    p->Stop(true);  // cancels the pending open or closes what opened
  }
  p->TryOpen(Fixture("v.mp4"));
  p->TryOpen(Fixture("av.mp4"));  // waits for the pending open first
  ASSERT_TRUE(ServeUntil([&] { return rec.Opens() >= 1 && p->PlayState() != psStop; }));
  EXPECT_EQ(p->FileName(), Fixture("av.mp4"));
  p->Stop(true);
}

}  // namespace
}  // namespace playtest
