// A recording on a memory card after the card is mounted again (another
// reader or slot: another device number, inodes numbered anew): the start
// still knows it by what it holds, and a different file put under its name
// is still left alone. Real exFAT and FAT32 file systems through FUSE on
// loop devices, really unmounted between the kill and the start.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QScopeGuard>
#include <QStandardPaths>

#include "CardFixture.h"
#include "HoldFixture.h"
#include "JournalLines.h"
#include "WindowFixture.h"
#include "journal.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;
using apptest::TCard;
using apptest::Locked;
using apptest::Recording;

namespace {

std::pair<dev_t, ino_t> KeyOf(const std::string& file) {
  struct stat st{};
  ::stat(file.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

class Remount : public apptest::WindowTest, public ::testing::WithParamInterface<TCard::TKind> {};

}  // namespace

// Killed while it held two recordings of a card unlocked; the card is then
// mounted again elsewhere. The recording is locked again; the other name
// now holds a different file of the same size, which stays as it is.
TEST_P(Remount, ALockedRecordingIsLockedAgainAfterItsCardIsMountedAgain) {
  LockKey = DefaultLockKey;
  TCard card(GetParam(), dir.file("card.img"), dir.file("card"));
  if (!apptest::CardMounted(card)) return;
  const std::string rec = dir.file("card/DEV01_U120230101120000_a.mp4");
  const std::string other = dir.file("card/DEV01_U120230101120000_b.mp4");
  const std::string plain = Recording(300000, 1), otherPlain = Recording(300000, 2);
  WriteAll(rec, Locked(plain));
  WriteAll(other, Locked(otherPlain));
  const std::string journal = dir.file("unlocked.lst");

  ASSERT_TRUE(apptest::RunThenKilled([&](int) {
    TUserFiles::UseLockJournal(Q(journal));
    for (const std::string& f : {rec, other}) {
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(Q(f), wasLocked);
    }
  }));
  ASSERT_TRUE(ReadAll(rec) == plain) << "the recording was not unlocked";

  // The other name comes to hold another recording of the same size, plain.
  ASSERT_EQ(::unlink(other.c_str()), 0);
  WriteAll(other, otherPlain.substr(0, 1000) + Recording(300000, 3).substr(1000));
  const std::string newcomer = ReadAll(other);
  const auto before = KeyOf(rec);

  // Another reader: the card comes back on another loop device, and a
  // mount in between takes the device number the first one had.
  ASSERT_TRUE(card.Unmount()) << card.Why();
  // Numbers are handed out lowest first, and other mounts come and go
  // meanwhile: small mounts fill the holes below until one holds the old
  // number (or something else took it).
  std::vector<std::string> between;
  auto unmountBetween = qScopeGuard([&] {
    for (const std::string& b : between) ::umount2(b.c_str(), MNT_DETACH);
  });
  for (int i = 0; i < 256; ++i) {
    const std::string b = dir.file("between" + std::to_string(i));
    ::mkdir(b.c_str(), 0755);
    if (::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=64k") != 0) break;
    between.push_back(b);
    struct stat st{};
    if (::stat(b.c_str(), &st) != 0 || major(st.st_dev) != major(before.first) ||
        minor(st.st_dev) >= minor(before.first))
      break;
  }
  ASSERT_TRUE(card.Mount()) << card.Why();
  ASSERT_NE(KeyOf(rec), before) << "the card came back as the same device and inode: the test shows nothing";
  ASSERT_TRUE(ReadAll(rec) == plain) << "the card lost the recording";

  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(ReadAll(rec) == Locked(plain)) << "the recording is not locked again";
  EXPECT_TRUE(ReadAll(other) == newcomer) << "the file put under the other name was changed";
  EXPECT_FALSE(box->Text.contains(Q(rec))) << box->Text.toStdString();
  EXPECT_TRUE(box->Text.contains(Q(other) + " stays unlocked")) << box->Text.toStdString();
  const std::string log = DailyLog();
  EXPECT_NE(log.find(rec + " locked again after the program was ended\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(other + " not locked again: the file changed\r\n"), std::string::npos) << log;
  EXPECT_FALSE(QFile::exists(Q(journal)));
  Close(f);
  EXPECT_TRUE(card.Unmount());
}

// A tag save's result that is to be kept for the user on a card whose
// driver refuses a rename that may not replace: it still gets its name
// beside the recording, locked as the recording arrived, and no working
// file of the program's is left on the card.
TEST_P(Remount, AResultKeptOnTheCardBearsItsNameLocked) {
  LockKey = DefaultLockKey;
  TCard card(GetParam(), dir.file("card.img"), dir.file("card"));
  if (!apptest::CardMounted(card)) return;
  const std::string rec = dir.file("card/DEV01_U120230101120000_t.mp4");
  const std::string result = dir.file("card/.talvex-tags-99999-0");
  const std::string kept = dir.file("card/DEV01_U120230101120000_t (new tags).mp4");
  const std::string plain = Recording(300000, 1), copy = Recording(310000, 6);
  WriteAll(rec, plain);
  WriteAll(result, copy);
  WriteAll(dir.file("unlocked.lst"), apptest::EntryLine(rec) + apptest::TagLine(rec, result, '0'));
  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains("is kept as " + Q(kept) + ".")) << box->Text.toStdString();
  EXPECT_TRUE(ReadAll(kept) == Locked(copy)) << "the result is not under its name, locked";
  EXPECT_TRUE(ReadAll(rec) == Locked(plain));
  EXPECT_TRUE(QDir(Q(dir.file("card"))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden).isEmpty());
  EXPECT_FALSE(QFile::exists(Q(dir.file("unlocked.lst"))));
  Close(f);
  EXPECT_TRUE(card.Unmount());
}

INSTANTIATE_TEST_SUITE_P(Cards, Remount, ::testing::Values(TCard::TKind::Exfat, TCard::TKind::Fat32),
                         [](const auto& info) {
                           return std::string(info.param == TCard::TKind::Exfat ? "Exfat" : "Fat32");
                         });

// What finds a tag save's recording again where its device or inode
// changed, by the record's state: the recording as the tool read it (its
// time too) before the copy's first byte, the result once copied, and
// while the copy was under way each end as the recording's or the
// result's at the same place. Another file of the same size is not it.
TEST(FoundAgain, ATagSavesRecordingIsKnownByWhatItHolds) {
  fixtures::TempDir dir("remount");
  const std::string rec = dir.file("rec.mp4"), result = dir.file(".talvex-tags-1-0");
  const std::string asRead = Recording(400000, 1), copy = Recording(420000, 4);
  WriteAll(rec, asRead);
  WriteAll(result, copy);
  const auto marksOf = [](const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ::fstat(fd, &st);
    const TFileMarks m = MarksOf(fd, st.st_size);
    ::close(fd);
    return std::pair{m, ModifiedNs(st)};
  };
  TTagRecord t;
  t.Size = off_t(asRead.size());
  t.CopySize = off_t(copy.size());
  std::tie(t.Marks, t.ModifiedNs) = marksOf(rec);
  t.CopyMarks = marksOf(result).first;
  // The copy cut off at 200000: its head is the result's, its tail the
  // recording's.
  const std::string half = copy.substr(0, 200000) + asRead.substr(200000);
  const std::string other = asRead.substr(0, 300000) + Recording(400000, 5).substr(300000);
  struct TRow {
    const char* name;
    TTagState state;
    std::string bytes;
    bool sameTime;
    bool found;
  };
  for (const TRow& row : std::initializer_list<TRow>{
           {"as the tool read it", TTagState::Whole, asRead, true, true},
           {"as read, but another time", TTagState::Whole, asRead, false, false},
           {"another file of its size", TTagState::Admitted, other, true, false},
           {"holding the result", TTagState::Copied, copy, false, true},
           {"half copied", TTagState::Copying, half, false, true},
           {"half copied, another tail", TTagState::Kept, half.substr(0, 300000) + other.substr(300000), false, false},
           {"set aside: another program's bytes", TTagState::Aside, asRead, true, false},
       }) {
    SCOPED_TRACE(row.name);
    WriteAll(rec, row.bytes);
    if (row.sameTime) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(t.ModifiedNs / 1000000000), long(t.ModifiedNs % 1000000000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, rec.c_str(), times, 0), 0);
    }
    t.State = row.state;
    const int fd = ::open(rec.c_str(), O_RDONLY | O_CLOEXEC), res = ::open(result.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(FoundAgain(t, fd, st, res), row.found);
    ::close(fd);
    ::close(res);
  }
}
