// The file lock: the key's transform on the first 256 bytes, what counts as
// locked, plain or foreign, the users of an unlocked file, and the journal
// that lets a start lock again what a killed process left unlocked.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QMessageBox>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include "HoldFixture.h"
#include "JournalLines.h"
#include "ThumbList.h"
#include "WindowFixture.h"
#include "journal.h"
#include "tagsave.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

std::string Locked(const std::string& plain) {
  std::string s = plain;
  for (size_t i = 0; i < s.size() && i < 256; ++i) s[i] = char(uint8_t(s[i]) ^ DefaultLockKey[i % 8]);
  return s;
}

// A file's bytes in short, for comparing whole recordings.
QByteArray Sha256(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex();
}

// An MP4 header as recorded: a 32-byte ftyp box, then anything.
std::string Mp4Bytes(size_t size) {
  std::string s("\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2avc1mp41", 32);
  while (s.size() < size) s += char(s.size() * 7);
  s.resize(size);
  return s;
}

}  // namespace

TEST(FileLock, LockedMp4UnlocksAndLocksBackByteForByte) {
  fixtures::TempDir dir("applock");
  LockKey = DefaultLockKey;
  for (size_t size : {size_t(8), size_t(100), size_t(256), size_t(5000)}) {
    std::string f = dir.file("v.mp4");
    std::string plain = Mp4Bytes(size), locked = Locked(plain);
    ASSERT_NE(locked.substr(0, 3), std::string(3, '\0'));
    WriteAll(f, locked);
    EXPECT_EQ(FileLockState(Q(f)), TLockState::Locked);
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(Q(f), wasLocked);
    EXPECT_TRUE(wasLocked);
    EXPECT_EQ(ReadAll(f), plain) << size;
    TUserFiles::Locks().EncVideoFile(Q(f));
    EXPECT_EQ(ReadAll(f), locked) << size;  // same length, same bytes
    // A plain file that is unlocked stays plain and reports not locked.
    WriteAll(f, plain);
    TUserFiles::Locks().DecVideoFile(Q(f), wasLocked);
    EXPECT_FALSE(wasLocked);
    EXPECT_EQ(ReadAll(f), plain);
    // Locking twice changes the file once.
    TUserFiles::Locks().EncVideoFile(Q(f));
    TUserFiles::Locks().EncVideoFile(Q(f));
    EXPECT_EQ(ReadAll(f), locked);
  }
}

TEST(FileLock, OtherFormatsAndOddFilesAreNeverChanged) {
  fixtures::TempDir dir("applock");
  LockKey = DefaultLockKey;
  const std::string cases[] = {
      std::string("RIFF\x24\x10\0\0AVI LIST", 16) + std::string(400, 'x'),  // AVI
      std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8) + std::string(300, 'm'),  // Matroska
      std::string("\x47\x40\x11\x10\0\x42\xf0\x25", 8) + std::string(300, '\xff'),  // transport stream
      std::string("\0\0\x01\xba\x44\0\x04\0", 8) + std::string(300, 'p'),  // MPEG program stream
      "just some text in a file that is not a video at all\n",
      "",
      "ab",
      std::string("\0\0\0", 3),
      std::string("\0\0\0\x20\x01\x02\x03\x04", 8),  // zeros, but no box type
      Locked(std::string("RIFF\x24\x10\0\0AVI LIST", 16) + std::string(400, 'x')),  // an AVI locked elsewhere
  };
  int n = 0;
  for (const auto& bytes : cases) {
    std::string f = dir.file("f" + std::to_string(n++) + ".mp4");
    WriteAll(f, bytes);
    bool wasLocked = true;
    TUserFiles::Locks().DecVideoFile(Q(f), wasLocked);
    EXPECT_FALSE(wasLocked) << n;
    TUserFiles::Locks().EncVideoFile(Q(f));
    EXPECT_EQ(ReadAll(f), bytes) << n;
  }
  // A read-only file is left as it is, locked or plain, whoever runs us.
  for (const std::string& bytes : {Locked(Mp4Bytes(600)), Mp4Bytes(600)}) {
    std::string f = dir.file("readonly.mp4");
    ::unlink(f.c_str());
    WriteAll(f, bytes);
    ASSERT_EQ(::chmod(f.c_str(), 0444), 0);
    bool wasLocked = true;
    TUserFiles::Locks().DecVideoFile(Q(f), wasLocked);
    EXPECT_FALSE(wasLocked);
    TUserFiles::Locks().EncVideoFile(Q(f));
    EXPECT_FALSE(TUserFiles::Locks().XorFile(Q(f)));
    EXPECT_EQ(ReadAll(f), bytes);
    ::chmod(f.c_str(), 0644);
  }
  // A missing file is not made.
  bool wasLocked = true;
  TUserFiles::Locks().DecVideoFile(Q(dir.file("missing.mp4")), wasLocked);
  TUserFiles::Locks().EncVideoFile(Q(dir.file("missing.mp4")));
  EXPECT_FALSE(wasLocked);
  EXPECT_FALSE(QFile::exists(Q(dir.file("missing.mp4"))));
}

TEST(FileLock, FileIsLockedAgainOnlyWhenItsLastUserLetsGo) {
  fixtures::TempDir dir("applock");
  LockKey = DefaultLockKey;
  std::string f = dir.file("a.mp4"), link = dir.file("b.mp4");
  std::string plain = Mp4Bytes(1000), locked = Locked(plain);
  WriteAll(f, locked);
  ASSERT_EQ(::link(f.c_str(), link.c_str()), 0);  // one file, two names
  bool first = false, second = false;
  TUserFiles::Locks().DecVideoFile(Q(f), first);
  TUserFiles::Locks().DecVideoFile(Q(link), second);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);  // holds it unlocked too
  EXPECT_EQ(ReadAll(f), plain);
  TUserFiles::Locks().EncVideoFile(Q(f));
  EXPECT_EQ(ReadAll(f), plain);  // still in use under the other name
  TUserFiles::Locks().EncVideoFile(Q(link));
  EXPECT_EQ(ReadAll(f), locked);
}

TEST(FileLock, KeyComesFromTheSetting) {
  TLockKey key = DefaultLockKey;
  EXPECT_TRUE(ParseLockKey("0011223344556677", key));
  EXPECT_EQ(key[1], 0x11);
  EXPECT_EQ(key[7], 0x77);
  for (const char* bad : {"", "D2470E8C93F1A6B", "D2470E8C93F1A6B4FF", "D2470E8C93F1A6BZ"}) {
    TLockKey k = DefaultLockKey;
    EXPECT_FALSE(ParseLockKey(bad, k)) << bad;
    EXPECT_EQ(k, DefaultLockKey);
  }
}

namespace {
class LockJournal : public apptest::WindowTest {
protected:
  std::string Journal() const { return dir.file("unlocked.lst"); }

  // A small locked recording, file, that a run unlocked and was then
  // killed, its journal entry marked as under a tag write when writing;
  // returns its locked bytes.
  std::string LeftPlainByAKill(const std::string& file, bool writing) {
    LockKey = DefaultLockKey;
    const std::string locked = Locked(Mp4Bytes(4096));
    WriteAll(file, locked);
    EXPECT_TRUE(apptest::RunThenKilled([&](int) {
      TUserFiles::UseLockJournal(Q(Journal()));
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
      if (writing && !::Journal().Change([](TJournalRecords& r) {
            for (auto& [key, e] : r.Entries) e.Writing = true;
          }))
        ::_exit(1);
    }));
    EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
    return locked;
  }

  // A metadata tool of the test's own in the application folder.
  void UseTool(const std::string& script) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\n" + script);
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }

  // True while some process holds a lock on the file.
  static bool Held(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }
};
}  // namespace

TEST_F(LockJournal, FilesLeftUnlockedByAKilledProcessAreLockedAgainAtStart) {
  LockKey = DefaultLockKey;
  const std::string plain = Mp4Bytes(1000), locked = Locked(plain);
  const std::string journal = dir.file("unlocked.lst");
  // kept and odd stay as they were; rewritten grows under the process's own
  // hands (a tag write); the others change or vanish after the kill.
  const std::vector<std::string> names = {"kept.mp4", "odd \\ name\nwith a new line.mp4", "rewritten.mp4",
                                          "grown.mp4", "replaced.mp4", "gone.mp4"};
  for (auto& n : names) WriteAll(dir.file(n), locked);

  // The process that is killed while it holds the files unlocked: no chance
  // to lock anything again.
  ASSERT_TRUE(apptest::RunThenKilled([&](int) {
    TUserFiles::UseLockJournal(Q(journal));
    for (auto& n : names) {
      bool wasLocked = false;
      TUserFiles::Locks().DecVideoFile(Q(dir.file(n)), wasLocked);
    }
    std::ofstream(dir.file("rewritten.mp4"), std::ios::app) << "tags";
    TUserFiles::Locks().NoteUnlockedFileRewritten(Q(dir.file("rewritten.mp4")));
  }));
  for (auto& n : {"kept.mp4", "grown.mp4", "replaced.mp4"}) ASSERT_EQ(ReadAll(dir.file(n)), plain) << n;
  ASSERT_TRUE(QFile::exists(Q(journal)));

  // Meanwhile one file grows, one is replaced by another file of the same
  // bytes and name, one vanishes.
  std::ofstream(dir.file("grown.mp4"), std::ios::app) << "more";
  WriteAll(dir.file("new.mp4"), plain);
  ASSERT_EQ(::rename(dir.file("new.mp4").c_str(), dir.file("replaced.mp4").c_str()), 0);
  ASSERT_EQ(::unlink(dir.file("gone.mp4").c_str()), 0);

  // The user learns of every file that stays unlocked, and why.
  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  for (const char* n : {"grown.mp4", "gone.mp4"})
    EXPECT_TRUE(box->Text.contains(Q(dir.file(n)) + " stays unlocked")) << box->Text.toStdString();
  EXPECT_EQ(ReadAll(dir.file("kept.mp4")), locked);
  EXPECT_EQ(ReadAll(dir.file(names[1])), locked);
  EXPECT_EQ(ReadAll(dir.file("rewritten.mp4")), locked + "tags");
  EXPECT_EQ(ReadAll(dir.file("grown.mp4")), plain + "more");
  EXPECT_EQ(ReadAll(dir.file("replaced.mp4")), plain);
  EXPECT_FALSE(QFile::exists(Q(dir.file("gone.mp4"))));
  EXPECT_FALSE(QFile::exists(Q(journal)));
  const std::string log = DailyLog();
  for (const std::string& line :
       {dir.file("kept.mp4") + " locked again after the program was ended\r\n",
        dir.file("odd \\ name\\x0awith a new line.mp4") + " locked again after the program was ended\r\n",
        dir.file("rewritten.mp4") + " locked again after the program was ended\r\n",
        dir.file("grown.mp4") + " not locked again: the file changed\r\n",
        dir.file("replaced.mp4") + " not locked again: the file changed\r\n",
        dir.file("gone.mp4") + " not locked again: the file vanished\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;

  // In use and let go again, a file leaves no journal behind.
  bool wasLocked = false;
  TUserFiles::Locks().DecVideoFile(Q(dir.file("kept.mp4")), wasLocked);
  EXPECT_TRUE(wasLocked);
  EXPECT_TRUE(QFile::exists(Q(journal)));
  TUserFiles::Locks().EncVideoFile(Q(dir.file("kept.mp4")));
  EXPECT_FALSE(QFile::exists(Q(journal)));
  Close(f);
  EXPECT_EQ(ReadAll(dir.file("kept.mp4")), locked);
}

TEST_F(LockJournal, AFileReplacedOrGoneUnderItsNameIsNotLockedInItsPlace) {
  auto f = Open();
  const std::string replaced = LockedVideo("DEV01_U120230101120000_r.mp4", 1);
  const std::string gone = LockedVideo("DEV01_U120230101120000_g.mp4", 2);
  const std::string kept = LockedVideo("DEV01_U120230101120000_k.mp4", 3);
  const std::string keptLocked = ReadAll(kept);
  f->wmdropfiles({Q(replaced), Q(gone), Q(kept)});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 3);
  ASSERT_TRUE(QFile::exists(Q(Journal())));
  // Another recording, plain, put in the first one's place; the second
  // removed.
  const std::string newcomer = Mp4Bytes(3000);
  WriteAll(dir.file("other.mp4"), newcomer);
  ASSERT_EQ(::rename(dir.file("other.mp4").c_str(), replaced.c_str()), 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  Close(f);
  EXPECT_EQ(Sha256(ReadAll(replaced)), Sha256(newcomer));
  EXPECT_FALSE(QFile::exists(Q(gone)));
  EXPECT_EQ(Sha256(ReadAll(kept)), Sha256(keptLocked));
  EXPECT_FALSE(QFile::exists(Q(Journal())));
  const std::string log = DailyLog();
  for (const std::string& line :
       {replaced + " not locked again: the file changed\r\n", gone + " not locked again: the file vanished\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(LockJournal, AnUnwritableJournalIsSaidOnceBeforeTheFirstUnlock) {
  auto f = Open();
  const std::string a = LockedVideo("DEV01_U120230101120000_a.mp4", 1);
  const std::string b = LockedVideo("DEV01_U120230101120000_b.mp4", 2);
  const std::string lockedA = ReadAll(a);
  // A full disk: the journal's new copy lands on a device that takes nothing.
  apptest::FailNextJournalWrite();
  // Each box as it comes on the screen.
  QStringList boxes;
  bool lockedWhenSaid = false;
  apptest::TOnEvent shown(QEvent::Show, [&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return;
    boxes << box->text();
    lockedWhenSaid = ReadAll(a) == lockedA;
  });
  f->wmdropfiles({Q(a), Q(b)});
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 2);  // unlocked all the same
  ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
  // The box holds neither the drop nor the window: it stands while the
  // next drop is taken.
  auto* box = apptest::BoxInFront();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  const std::string c = LockedVideo("DEV01_U120230101120000_c.mp4", 3);
  f->wmdropfiles({Q(c)});
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 3);
  EXPECT_TRUE(box->isVisible());
  box->done(QMessageBox::Ok);
  EXPECT_TRUE(boxes[0].contains("cannot be locked again if the program is killed")) << boxes[0].toStdString();
  EXPECT_TRUE(boxes[0].contains(QString::fromLocal8Bit(strerror(ENOSPC)))) << boxes[0].toStdString();
  EXPECT_TRUE(lockedWhenSaid);
  ::unlink((Journal() + ".new").c_str());
  Close(f);
  EXPECT_EQ(Sha256(ReadAll(a)), Sha256(lockedA));
}

TEST_F(LockJournal, TheTagWriteUnderWayIsJournaledBeforeTheToolStarts) {
  auto f = Open();
  const std::string file = LockedVideo("DEV01_U120230101120000_t.mp4", 1);
  f->wmdropfiles({Q(file)});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  // The tool sees the journal as a kill would leave it, and grows the file.
  UseTool("cp \"" + Journal() + "\" \"" + dir.file("seen.lst") + "\"\n" +
          "out=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
          "cat \"$a\" > \"$out\"\nprintf 'tags' >> \"$out\"\necho '    1 image files created'\n");
  auto box = AnswerNextBox();
  EXPECT_TRUE(f->SetMetaData(Q(file)));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const std::string key = std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ';
  EXPECT_NE(ReadAll(dir.file("seen.lst")).find(key), std::string::npos);
  EXPECT_NE(ReadAll(dir.file("seen.lst")).find(":w " + file + "\n"), std::string::npos) << ReadAll(dir.file("seen.lst"));
  // Known again by its size, what it holds and its time, as the save left it.
  EXPECT_TRUE(std::regex_match(ReadAll(Journal()), std::regex(key + std::to_string(st.st_size) + ":[0-9a-f]{16}:[0-9a-f]{16}:" +
                                                          std::to_string(ModifiedNs(st)) + ' ' + file + '\n')))
      << ReadAll(Journal());
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
}

// A kill while the real tool writes the tags: the tool ends on its own, and
// the next start locks the file again once it has, not while it still runs.
// The tool's result was never seen whole by the program: the recording
// stays as it was, and the result is kept for the user under a name told.
TEST_F(LockJournal, AKillDuringATagWriteLeavesTheFileToBeLockedAgain) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::string file = LockedVideo("DEV01_U120230101120000_w.mp4", 1);
  const std::string lockedBefore = ReadAll(file);
  // The real tool, once the test lets it go on.
  UseTool("touch \"" + dir.file("started") + "\"\nwhile [ ! -e \"" + dir.file("go") +
          "\" ]; do sleep 0.02; done\nexec exiftool \"$@\"\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program, killed while its tag write runs.
    TUserFiles::UseLockJournal(Q(Journal()));
    bool wasLocked = false;
    TUserFiles::Locks().DecVideoFile(Q(file), wasLocked);
    TUnlockedFileWrite own(Q(file), {"evening", "", 0});
    QStringList lines;
    RunAndCapture({Q(dir.file("LibAV/tool")), QStringLiteral("-Title=evening"), QStringLiteral("-o"),
                   own.ToolOutput(), own.ToolInput()},
                  lines, 0);
    ::_exit(0);
  }
  // Whatever happens, the tool is let go on, so it ends.
  auto release = qScopeGuard([&] { WriteAll(dir.file("go"), ""); });
  auto reap = qScopeGuard([&] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(Q(dir.file("started"))); }, 60000));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reap.dismiss();
  ASSERT_EQ(FileLockState(Q(file)), TLockState::Plain);

  // A start while the tool still writes leaves the file to the next one.
  auto f = Open();
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
  EXPECT_NE(DailyLog().find(file + " not locked again yet: its tag write is still under way\r\n"), std::string::npos)
      << DailyLog();
  Close(f);
  EXPECT_TRUE(QFile::exists(Q(Journal())));

  WriteAll(dir.file("go"), "");
  ASSERT_TRUE(WaitFor([&] { return !Held(file); }, 120000));
  auto box = AnswerNextBox();
  f = Open();
  EXPECT_TRUE(ReadAll(file) == lockedBefore);
  EXPECT_NE(DailyLog().find(file + " locked again after the program was ended\r\n"), std::string::npos) << DailyLog();
  EXPECT_FALSE(QFile::exists(Q(Journal())));
  const std::string kept = dir.file("DEV01_U120230101120000_w (new tags).mp4");
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains("is kept as " + Q(kept))) << box->Text.toStdString();
  Close(f);
  // The result kept, locked as the recording was, holds the tag.
  EXPECT_EQ(FileLockState(Q(kept)), TLockState::Locked);
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(kept)));
  QStringList lines;
  ASSERT_TRUE(RunAndCapture({QStandardPaths::findExecutable("exiftool"), QStringLiteral("-b"), QStringLiteral("-Title"), Q(kept)}, lines));
  EXPECT_EQ(lines.join(QString()), "evening");
}

// A journal damaged or left from elsewhere: a line the program cannot trust
// acts on no file, and is logged; a journal too large to be the program's
// is set aside whole, with a box, and the window comes up at once; so is
// a pipe under its name, which is never waited on.
TEST_F(LockJournal, ADamagedJournalChangesNoUsersFile) {
  LockKey = DefaultLockKey;
  const std::string plain = Mp4Bytes(1000), locked = Locked(plain);
  const std::string rec = dir.file("DEV01_U120230101120000_j.mp4");
  // A file that looks like the program's own working file, but no journal
  // line of a kind that may name it says so.
  const std::string lookalike = dir.file(".talvex-clip-1-1.mp4");
  auto key = [](const std::string& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino);
  };
  struct Case {
    const char* name;
    std::function<std::string()> journal;
    bool setAside;
    bool pipe = false;  // the journal's name holds a pipe nobody writes to
  } cases[] = {
      {"megabytes of lines",
       [&] {
         std::string text;
         for (int i = 0; i < 50000; ++i) text += "work " + lookalike + "\n";
         return text;
       },
       true},
      {"a work line naming a recording", [&] { return "work " + rec + "\n"; }, false},
      {"a tag write of the tool's own former kind beside its stray copy",
       [&] {
         WriteAll(rec + "_exiftool_tmp", plain + "tags");
         return "tags " + key(rec) + " 3:" + std::to_string(locked.size()) + ":1 " + rec + "\tTitle\tComment\n";
       },
       false},
      {"a whole result that is no working file of the program's",
       [&] {
         WriteAll(dir.file("other.mp4"), plain + "tags");
         return "tags " + key(rec) + " 3:1000:1:1:1004:1 " + rec + "\tT\tC\t" + dir.file("other.mp4") + "\t" +
                dir.file(".talvex-src-1-1.mp4") + "\n";
       },
       false},
      {"numbers that are no numbers", [&] { return "12 x 1000 " + rec + "\n" + key(rec) + " many " + rec + "\n"; },
       false},
      {"a pipe", [] { return std::string(); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(rec, locked);
    WriteAll(lookalike, "the user's");
    const std::string journal = c.journal();
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(Journal().c_str(), 0600), 0);
    } else {
      WriteAll(Journal(), journal);
    }
    std::map<std::string, std::string> before;
    for (const QString& n : QDir(Q(dir.path())).entryList(QDir::Files | QDir::Hidden))
      if (!n.startsWith("unlocked.lst")) before[dir.file(n.toStdString())] = ReadAll(dir.file(n.toStdString()));
    // Only a box that is awaited is answered.
    std::shared_ptr<TBoxSeen> box = c.setAside ? AnswerNextBox() : nullptr;
    auto f = Open();
    for (const auto& [file, bytes] : before) EXPECT_TRUE(ReadAll(file) == bytes) << file;
    EXPECT_FALSE(QFile::exists(Q(Journal())));
    if (c.setAside) {
      struct stat as{};
      EXPECT_TRUE(::lstat((Journal() + ".damaged").c_str(), &as) == 0 && S_ISFIFO(as.st_mode) == c.pipe);
      if (!c.pipe) EXPECT_TRUE(ReadAll(Journal() + ".damaged") == journal);
      EXPECT_TRUE(WaitFor([&] { return box->Shown; }));
      EXPECT_TRUE(box->Text.contains("set aside as " + Q(Journal()) + ".damaged")) << box->Text.toStdString();
    } else {
      const std::string first = journal.substr(0, journal.find('\n'));
      EXPECT_NE(DailyLog().find("A damaged line of the journal was left alone: " +
                                ShownName(QByteArray::fromStdString(first)).toStdString() + "\r\n"),
                std::string::npos)
          << DailyLog();
    }
    Close(f);
    for (const auto& [file, bytes] : before) EXPECT_TRUE(ReadAll(file) == bytes) << file;
    ::unlink((Journal() + ".damaged").c_str());
    ::unlink((rec + "_exiftool_tmp").c_str());
  }
}

// Whatever lies under the journal's new file's name (a kill's leftover, a
// link to a user's file, a folder's link) is taken away, never written
// through: the journal is written as a new file of the owner's alone.
TEST_F(LockJournal, TheJournalsNewFileIsNeverWrittenThroughWhatLiesUnderItsName) {
  const std::string temp = Journal() + ".new", victim = dir.file("notes.txt");
  struct TCase {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a link to a user's file", [&] { ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0); }},
      {"a link to no file", [&] { ASSERT_EQ(::symlink(dir.file("none").c_str(), temp.c_str()), 0); }},
      {"a kill's leftover that anyone may read",
       [&] {
         WriteAll(temp, "half a line");
         ::chmod(temp.c_str(), 0644);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(victim, "the user's notes\n");
    ::chmod(victim.c_str(), 0644);
    c.leave();
    {
      TJournal journal;
      journal.Use(Q(Journal()));
      ASSERT_TRUE(journal.Change([](TJournalRecords& r) { r.Working.insert("/x/.talvex-clip-1-1.mp4"); }))
          << journal.Error().toStdString();
    }
    struct stat vs{}, js{}, ts{};
    ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
    EXPECT_EQ(ReadAll(victim), "the user's notes\n");
    EXPECT_EQ(vs.st_mode & 07777, 0644u);
    EXPECT_FALSE(QFileInfo::exists(Q(dir.file("none"))));
    ASSERT_EQ(::lstat(Journal().c_str(), &js), 0);
    EXPECT_TRUE(S_ISREG(js.st_mode));
    EXPECT_EQ(js.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadJournal(Q(Journal())).Working, std::vector<QByteArray>{"/x/.talvex-clip-1-1.mp4"});
    EXPECT_NE(::lstat(temp.c_str(), &ts), 0);
    ::unlink(Journal().c_str());
  }
}

// A journal whose last line was cut off inside a recording's name (a
// crash or a full disk while it was written), at each byte of the name:
// the cut line acts on no file and is told as cut off, never as the file
// its name now reads as (here a recording bearing the name's first part,
// or no file at all); the whole line before it is settled as ever.
TEST_F(LockJournal, ALineCutOffInItsNameActsOnNoFile) {
  LockKey = DefaultLockKey;
  const std::string plain = Mp4Bytes(1000), locked = Locked(plain), otherBytes = Mp4Bytes(2000);
  const std::string whole = dir.file("DEV01_U120230101120000_a.mp4");
  const std::string cut = dir.file("DEV01_U120230101120000_b.mp4");
  const std::string other = cut.substr(0, cut.size() - 4);
  WriteAll(other, otherBytes);
  WriteAll(cut, plain);  // both left plain by a kill
  WriteAll(whole, plain);
  const std::string wholeLine = apptest::EntryLine(whole), cutLine = apptest::EntryLine(cut);
  const size_t nameAt = cutLine.find(cut);
  ASSERT_NE(nameAt, std::string::npos);
  // Up to the whole name, without its line's end.
  for (size_t at = nameAt + 1; at < cutLine.size(); ++at) {
    WriteAll(Journal(), wholeLine + cutLine.substr(0, at));
    const TJournalRead read = ReadJournal(Q(Journal()));
    EXPECT_EQ(read.Files.size(), 1u) << cutLine.substr(0, at);
    EXPECT_EQ(read.Untrusted.size(), 1u) << cutLine.substr(0, at);
  }
  for (const std::string& name : {other, cut.substr(0, cut.size() - 2), cut}) {
    SCOPED_TRACE(name);
    WriteAll(whole, plain);
    const std::string line = cutLine.substr(0, nameAt + name.size());
    WriteAll(Journal(), wholeLine + line);
    auto box = AnswerNextBox();
    auto f = Open();
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    EXPECT_FALSE(box->Text.contains(Q(name) + " stays unlocked")) << box->Text.toStdString();
    EXPECT_TRUE(box->Text.contains("was cut off before its end")) << box->Text.toStdString();
    EXPECT_NE(DailyLog().find("The last line of the journal was cut off before its end and left alone: " +
                              ShownName(QByteArray::fromStdString(line)).toStdString() + "\r\n"),
              std::string::npos)
        << DailyLog();
    EXPECT_FALSE(QFile::exists(Q(Journal())));
    Close(f);
    EXPECT_EQ(ReadAll(whole), locked);
    EXPECT_EQ(ReadAll(cut), plain);
    EXPECT_EQ(ReadAll(other), otherBytes);
  }
}

// What a settle of a tag save does, by the record's state and what is on
// disk: the recording's size (Size 1000 when the copy began, the result
// 1100), its change time (5 when the copy began), the result, and where the
// recording first differs from the result.
TEST(TagSettle, EachStateAndFindingGivesOneStep) {
  using N = TTagFinding::TName;
  using S = TTagState;
  using P = TTagStep;
  struct TRow {
    const char* name;
    S state;
    int64_t changedAtCopy;  // 0: a journal of an earlier version
    bool writer, result;
    off_t resultSize;
    N recording;
    off_t size;
    int64_t changed;
    off_t stop;
    P step;
  };
  const std::vector<TRow> rows = {
      {"the tool still writes", S::Copying, 5, true, true, 1100, N::Recording, 1000, 5, -1, P::Wait},
      {"the tool ended before the result was whole", S::Admitted, 0, false, true, 700, N::Recording, 1000, 5, -1,
       P::Unsaved},
      {"the recording holds the result", S::Copied, 5, false, true, 1100, N::Recording, 1100, 9, -1, P::Drop},
      {"the save failed and was told", S::Failed, 5, false, true, 1100, N::Recording, 1000, 5, -1, P::Drop},
      {"killed before the copy wrote a byte", S::Copying, 5, false, true, 1100, N::Recording, 1000, 5, -1, P::Copy},
      {"killed in the copy, within the recording's size", S::Copying, 5, false, true, 1100, N::Recording, 1000, 9,
       600, P::Copy},
      {"killed in the copy, past the recording's size", S::Copying, 5, false, true, 1100, N::Recording, 1050, 9, 1050,
       P::Copy},
      {"killed at the copy's end", S::Kept, 5, false, true, 1100, N::Recording, 1100, 9, 1100, P::Copy},
      {"an earlier version's journal, killed in the copy", S::Copying, 0, false, true, 1100, N::Recording, 1000, 9,
       600, P::Copy},
      {"16 bytes appended after the kill", S::Copying, 5, false, true, 1100, N::Recording, 1016, 9, 600, P::Changed},
      {"bytes appended past the copy's reach", S::Copying, 5, false, true, 1100, N::Recording, 1080, 9, 1050,
       P::Changed},
      {"grown past the result's size", S::Copying, 5, false, true, 1100, N::Recording, 1200, 9, 1100, P::Changed},
      {"cut below both sizes", S::Copying, 5, false, false, 0, N::Recording, 500, 9, -1, P::Changed},
      {"the result cut short", S::Copying, 5, false, true, 1099, N::Recording, 1000, 9, 600, P::Damaged},
      {"the result deleted", S::Copying, 5, false, false, 0, N::Recording, 1000, 9, -1, P::Damaged},
      {"another file under the name", S::Copying, 5, false, true, 1100, N::Other, 0, 0, -1, P::Moved},
      {"no file under the name", S::Kept, 5, false, true, 1100, N::None, 0, 0, -1, P::Moved},
      // Killed once the result was whole, before the copy's first byte.
      {"whole, the recording untouched", S::Whole, 5, false, true, 1100, N::Recording, 1000, 5, -1, P::Copy},
      {"whole, then 16 bytes appended", S::Whole, 5, false, true, 1100, N::Recording, 1016, 9, -1, P::Changed},
      {"whole, then written to at its size", S::Whole, 5, false, true, 1100, N::Recording, 1000, 9, -1, P::Changed},
      {"whole, the result deleted since", S::Whole, 5, false, false, 0, N::Recording, 1000, 5, -1, P::Unsaved},
      {"whole, the recording moved away", S::Whole, 5, false, true, 1100, N::None, 0, 0, -1, P::Moved},
      // The copy ended, only its "copied" did not reach the disk.
      {"the recording holds the whole result", S::Copying, 5, false, true, 1100, N::Recording, 1100, 9, 1100, P::Drop},
      {"a copy's flush failed: copied again", S::Kept, 5, false, true, 1100, N::Recording, 1100, 9, 1100, P::Copy},
      // Changed by another program during the copy, the result the user's.
      {"kept aside", S::Aside, 5, false, true, 1100, N::Recording, 1100, 9, -1, P::Changed},
      {"kept aside, then moved away", S::Aside, 5, false, true, 1100, N::Other, 0, 0, -1, P::Moved},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    TTagRecord t;
    t.State = row.state;
    t.Size = 1000;
    t.CopySize = 1100;
    t.ChangedNs = row.changedAtCopy;
    TTagFinding f;
    f.WriterRunning = row.writer;
    f.ResultThere = row.result;
    f.ResultSize = row.resultSize;
    f.Name = row.recording;
    f.Size = row.size;
    f.ChangedNs = row.changed;
    f.Stop = row.stop;
    EXPECT_EQ(int(DecideTagStep(t, f)), int(row.step));
    // Bytes are read only where the sizes and the time cannot tell.
    EXPECT_EQ(NeedsStop(t, f), !row.writer && t.CopyMayHaveBegun() && row.recording == N::Recording && row.result &&
                                   !(row.changedAtCopy == row.changed && row.size == 1000 && row.resultSize == 1100));
  }
  // With the journal's digests of the recording as the tool read it, and
  // every byte before 500 the result's once the copy began: the bytes judge
  // where the times cannot (a write after the kill in the part copied, or
  // in a part no step reached, with the recording of its old size).
  struct TByBytes {
    const char* name;
    S state;
    off_t stop;
    bool restAsRead;
    int64_t changed;
    P step;
  };
  for (const TByBytes& row : std::initializer_list<TByBytes>{
           {"killed in a later step", S::Copying, 600, true, 9, P::Copy},
           {"then written to in the part copied", S::Copying, 300, true, 9, P::Changed},
           {"then written to in a part not reached", S::Copying, 600, false, 9, P::Changed},
           {"whole, its time moved, its bytes as read", S::Whole, -1, true, 9, P::Copy},
           {"whole, its bytes written to with its time put back", S::Whole, -1, false, 5, P::Changed},
       }) {
    SCOPED_TRACE(row.name);
    TTagRecord t;
    t.State = row.state;
    t.Size = 1000;
    t.CopySize = 1100;
    t.ChangedNs = 5;
    t.CopiedTo = row.state == S::Whole ? 0 : 500;
    t.Digests = {1};
    TTagFinding f;
    f.ResultThere = true;
    f.ResultSize = 1100;
    f.Size = 1000;
    f.ChangedNs = row.changed;
    f.Stop = row.stop;
    f.RestAsRead = row.restAsRead;
    EXPECT_EQ(int(DecideTagStep(t, f)), int(row.step));
  }
}

// A journal left by an earlier version (six numbers, whole or not) is read
// as one whose copy may have begun; each state this version writes is read
// back as the very state it was.
TEST(TagSettle, JournalsOfThisAndAnEarlierVersionAreRead) {
  fixtures::TempDir dir{"journal"};
  const std::string file = dir.file("unlocked.lst");
  const std::string result = dir.file(".talvex-tags-12-0");
  WriteAll(file, "tags 2049 77 3:1000:123:1:1100:1 " + dir.file("a%1 b.mp4") + "\tC%1x\tline\\none\t" + result +
                     "\t\ntags 2049 78 0:10:1:0:0:0 " + dir.file("c.mp4") + "\t\t\t" + result + "\t\n");
  TJournalRead read = ReadJournal(Q(file));
  ASSERT_EQ(read.Tags.size(), 2u);
  EXPECT_TRUE(read.Untrusted.empty());
  const TTagRecord& a = read.Tags.at({2049, 77});
  EXPECT_EQ(a.State, TTagState::Copying);
  EXPECT_EQ(a.ChangedNs, 0);
  EXPECT_EQ(a.CopiedTo, -1);  // how far the copy came is not known
  EXPECT_EQ(a.CopySize, 1100);
  EXPECT_EQ(a.Title, "C%1x");
  EXPECT_EQ(a.Comment, "line\none");
  EXPECT_TRUE(a.Locked);
  EXPECT_EQ(read.Tags.at({2049, 78}).State, TTagState::Admitted);

  TJournal journal;
  journal.Use(Q(file));
  for (TTagState state : {TTagState::Admitted, TTagState::Whole, TTagState::Copying, TTagState::Kept,
                          TTagState::Copied, TTagState::Failed, TTagState::Aside}) {
    ASSERT_TRUE(journal.Change([&](TJournalRecords& r) {
      r.Tags[{2049, 77}] = a;
      r.Tags[{2049, 77}].State = state;
      r.Tags[{2049, 77}].ChangedNs = 42;
      r.Tags[{2049, 77}].CopiedTo = state == TTagState::Admitted ? -1 : off_t(64) << 20;
      r.Tags[{2049, 77}].Marks = {true, 0x0123456789abcdef, 7};
      r.Tags[{2049, 77}].Digests = {0xfedcba9876543210, 0};
    }));
    const TTagRecord back = ReadJournal(Q(file)).Tags.at({2049, 77});
    EXPECT_EQ(back.State, state);
    EXPECT_EQ(back.ChangedNs, 42);
    EXPECT_EQ(back.CopiedTo, state == TTagState::Admitted ? -1 : off_t(64) << 20);
    EXPECT_EQ(back.Marks, (TFileMarks{true, 0x0123456789abcdef, 7}));
    EXPECT_FALSE(back.CopyMarks.Known);
    EXPECT_EQ(back.Digests, (std::vector<uint64_t>{0xfedcba9876543210, 0}));
    EXPECT_EQ(back.Title, "C%1x");
  }
  // A result being kept aside: its name and what it holds, with digests and without.
  for (const std::vector<uint64_t>& digests : {std::vector<uint64_t>{}, std::vector<uint64_t>{5, 6}}) {
    ASSERT_TRUE(journal.Change([&](TJournalRecords& r) {
      r.Tags[{2049, 77}].Digests = digests;
      r.Tags[{2049, 77}].KeptAs = QByteArray::fromStdString(dir.file("a%1 b (new tags).mp4"));
      r.Tags[{2049, 77}].KeptSize = 900;
      r.Tags[{2049, 77}].KeptMarks = {true, 1, 0xabcdef};
    }));
    const TTagRecord back = ReadJournal(Q(file)).Tags.at({2049, 77});
    EXPECT_EQ(back.Digests, digests);
    EXPECT_EQ(back.KeptAs, QByteArray::fromStdString(dir.file("a%1 b (new tags).mp4")));
    EXPECT_EQ(back.KeptSize, 900);
    EXPECT_EQ(back.KeptMarks, (TFileMarks{true, 1, 0xabcdef}));
  }
  // Kept in another folder, or under a working name: no record of the program's.
  for (const std::string& kept : {std::string("/tmp/a (new tags).mp4"), result}) {
    ASSERT_TRUE(journal.Change([&](TJournalRecords& r) { r.Tags[{2049, 77}].KeptAs = QByteArray::fromStdString(kept); }));
    EXPECT_EQ(ReadJournal(Q(file)).Untrusted.size(), 1u) << kept;
  }
  ASSERT_TRUE(journal.Change([](TJournalRecords& r) { r.Tags.clear(); }));
  EXPECT_FALSE(QFileInfo::exists(Q(file)));
  // A state no version writes is no record of the program's.
  WriteAll(file, "tags 2049 77 3:1000:123:7:1100:1:5 " + dir.file("a.mp4") + "\t\t\t" + result + "\t\n");
  EXPECT_EQ(ReadJournal(Q(file)).Untrusted.size(), 1u);
}

// A recording another program made read-only while the program used it
// stays plain at the exit; the next start says so in a box, not only in
// the daily log, and keeps it journaled for a start that can write it.
TEST_F(LockJournal, AFileThatCannotBeLockedAgainIsToldAtTheNextStart) {
  auto f = Open();
  const std::string a = LockedVideo("DEV01_U120230101120000_a.mp4", 1);
  f->wmdropfiles({Q(a)});
  ASSERT_EQ(FileLockState(Q(a)), TLockState::Plain);
  ASSERT_EQ(::chmod(a.c_str(), 0), 0);
  auto writable = qScopeGuard([&] { ::chmod(a.c_str(), 0644); });
  Close(f);
  ASSERT_EQ(FileLockState(Q(a)), TLockState::Plain);
  auto box = AnswerNextBox();
  f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains(Q(a) + " stays unlocked")) << box->Text.toStdString();
  EXPECT_NE(DailyLog().find(a + " not locked again: the file cannot be written\r\n"), std::string::npos) << DailyLog();
  Close(f);
  // The journal keeps it: once it can be written, the next start locks it.
  ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
  f = Open();
  EXPECT_EQ(FileLockState(Q(a)), TLockState::Locked);
  EXPECT_FALSE(QFile::exists(Q(Journal())));
  Close(f);
}

// A file left plain while a tag write was under way, which a backup or
// sync tool now holds with a lock of the whole file: that lock is not
// taken for the tag write's, and the watch locks the file once it is free.
TEST_F(LockJournal, AnotherProgramsWholeFileLockIsNotTakenForATagWrite) {
  const std::string file = dir.file("DEV01_U120230101120000_b.mp4");
  const std::string locked = LeftPlainByAKill(file, true);
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int) { apptest::AwaitFile(go); }, F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto let = qScopeGuard([&] { WriteAll(go, ""); });
  auto f = Open();
  EXPECT_NE(DailyLog().find(file + " not locked again yet: another program holds it\r\n"), std::string::npos)
      << DailyLog();
  EXPECT_EQ(DailyLog().find("its tag write is still under way"), std::string::npos) << DailyLog();
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  EXPECT_TRUE(WaitFor([&] { return !QFile::exists(Q(Journal())); }));
  EXPECT_EQ(ReadAll(file), locked);
  Close(f);
}

// Another instance holds a file this start is to lock again: the start
// does not wait for it, the window comes up, and the watch takes the file
// up once it is free. That instance locked it meanwhile: the lock stands
// (a toggle of what was seen before the hold would undo it).
TEST_F(LockJournal, AFileAnotherInstanceHoldsIsLeftToTheWatchAndItsLockStands) {
  const std::string file = dir.file("DEV01_U120230101120000_o.mp4");
  const std::string locked = LeftPlainByAKill(file, false);
  // The other instance locks it under its hold once told to.
  const std::string go = dir.file("go");
  apptest::THeldElsewhere other(file, [&](int fd) {
    apptest::AwaitFile(go);
    char head[256];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    for (ssize_t i = 0; i < n; ++i) head[i] = char(uint8_t(head[i]) ^ DefaultLockKey[size_t(i % 8)]);
    if (n <= 0 || ::pwrite(fd, head, size_t(n), 0) != n) ::_exit(1);
  });
  ASSERT_TRUE(other.Held());
  auto f = Open();
  // Up while the other holds it.
  EXPECT_FALSE(QFile::exists(Q(go)));
  EXPECT_NE(DailyLog().find(file + " not locked again yet: another program holds it\r\n"), std::string::npos)
      << DailyLog();
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  EXPECT_TRUE(WaitFor([&] { return !QFile::exists(Q(Journal())); }));
  EXPECT_EQ(ReadAll(file), locked);
  Close(f);
}

// The copy into the recording had ended when the program was ended, only
// "copied" was not in the journal: the start takes the result away and
// locks the recording again, though it held the recording itself for the
// look.
TEST_F(LockJournal, ARecordingWhoseCopyHadEndedIsLockedAgainAtTheStart) {
  LockKey = DefaultLockKey;
  const std::string file = dir.file("DEV01_U120230101120000_c.mp4"), result = dir.file(".talvex-tags-99999-0");
  const std::string plain = Mp4Bytes(300000);
  WriteAll(file, plain);
  WriteAll(result, plain);
  WriteAll(Journal(), apptest::EntryLine(file) + apptest::TagLine(file, result, '1'));
  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_TRUE(box->Text.contains(Q(file) + " holds its new tags")) << box->Text.toStdString();
  EXPECT_FALSE(box->Text.contains("could not be locked")) << box->Text.toStdString();
  EXPECT_TRUE(ReadAll(file) == Locked(plain));
  EXPECT_FALSE(QFile::exists(Q(result)));
  EXPECT_FALSE(QFile::exists(Q(Journal())));
  EXPECT_NE(DailyLog().find(file + " holds its new tags: the copy of its tag save had ended, locked again\r\n"),
            std::string::npos)
      << DailyLog();
  Close(f);
}

// A start ended while it kept a tag save's result aside for the user: the
// next start finds the result under either name the journal lists, gives
// it its kept name, locked as the recording arrived, and says where it is;
// a file of the user's under that name is left as it is.
TEST_F(LockJournal, AResultBeingKeptAsideIsFoundUnderEitherNameAndLocked) {
  LockKey = DefaultLockKey;
  struct TRow {
    const char* name;
    bool renamed;    // the result bears its kept name already
    bool taken;      // another file of the user's bears the kept name
    bool gone;       // the result is under neither name
  };
  int n = 0;
  for (const TRow& row : std::initializer_list<TRow>{{"before its rename", false, false, false},
                                                     {"after its rename", true, false, false},
                                                     {"its name taken meanwhile", false, true, false},
                                                     {"gone from both names", false, false, true}}) {
    SCOPED_TRACE(row.name);
    const std::string stem = dir.file("DEV01_U120230101120000_" + std::to_string(++n));
    const std::string file = stem + ".mp4", result = dir.file(".talvex-tags-99999-" + std::to_string(n));
    const std::string kept = stem + " (new tags).mp4", second = stem + " (new tags 2).mp4";
    const std::string plain = Mp4Bytes(200000), copy = Mp4Bytes(210000);
    WriteAll(file, plain);
    WriteAll(result, copy);
    WriteAll(Journal(), apptest::EntryLine(file) + apptest::TagLine(file, result, '0', kept));
    if (row.renamed) ASSERT_EQ(::rename(result.c_str(), kept.c_str()), 0);
    if (row.taken) WriteAll(kept, "the user's own");
    if (row.gone) ASSERT_EQ(::unlink(result.c_str()), 0);
    auto box = AnswerNextBox();
    auto f = Open();
    ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
    const std::string named = row.taken ? second : kept;
    EXPECT_TRUE(box->Text.contains("The information was not saved to " + Q(file))) << box->Text.toStdString();
    if (row.gone) {
      EXPECT_TRUE(box->Text.contains("is gone")) << box->Text.toStdString();
      EXPECT_FALSE(QFile::exists(Q(kept)));
    } else {
      EXPECT_TRUE(box->Text.contains("is kept as " + Q(named) + ".")) << box->Text.toStdString();
      EXPECT_TRUE(ReadAll(named) == Locked(copy));
    }
    if (row.taken) EXPECT_EQ(ReadAll(kept), "the user's own");
    EXPECT_FALSE(QFile::exists(Q(result)));
    EXPECT_TRUE(ReadAll(file) == Locked(plain));
    EXPECT_FALSE(QFile::exists(Q(Journal())));
    Close(f);
  }
}

// The kept result is held by another program (a backup tool) at a start:
// the window comes up without waiting, the result bears its kept name at
// once, the user learns that it is not locked yet, and the journal keeps
// it until it is locked, once that program lets go.
TEST_F(LockJournal, AKeptResultAnotherProgramHoldsIsNamedAtOnceAndLockedOnceFree) {
  LockKey = DefaultLockKey;
  const std::string file = dir.file("DEV01_U120230101120000_h.mp4"), result = dir.file(".talvex-tags-99999-0");
  const std::string kept = dir.file("DEV01_U120230101120000_h (new tags).mp4");
  const std::string plain = Mp4Bytes(200000), copy = Mp4Bytes(150000);
  WriteAll(file, plain);
  WriteAll(result, copy);
  WriteAll(Journal(), apptest::EntryLine(file) + apptest::TagLine(file, result, '0'));
  const std::string go = dir.file("go");
  auto release = qScopeGuard([&] { WriteAll(go, ""); });
  apptest::THeldElsewhere other(result, [&](int) { apptest::AwaitFile(go); }, F_RDLCK);
  ASSERT_TRUE(other.Held());
  auto box = AnswerNextBox();
  auto f = Open();
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  EXPECT_FALSE(QFile::exists(Q(go))) << "the start waited for the other program";
  EXPECT_TRUE(box->Text.contains("which may not be whole, is kept as " + Q(kept) + ". It stays unlocked for now"))
      << box->Text.toStdString();
  EXPECT_TRUE(ReadAll(kept) == copy);
  EXPECT_FALSE(QFile::exists(Q(result)));
  bool listed = false;
  for (const auto& [key, e] : ReadJournal(Q(Journal())).Files) listed = listed || e.Path == QByteArray::fromStdString(kept);
  EXPECT_TRUE(listed) << ReadAll(Journal());
  EXPECT_TRUE(ReadAll(file) == Locked(plain));
  release.dismiss();
  WriteAll(go, "");
  EXPECT_TRUE(other.Wait());
  EXPECT_TRUE(WaitFor([&] { return ReadAll(kept) == Locked(copy) && !QFile::exists(Q(Journal())); }));
  Close(f);
}

// A result shorter than the recording cuts the recording's end off: another
// program's change there since the tool read it, which no copy step writes
// over, is found before the cut and the recording keeps its end.
TEST(TagCopy, ThePartsAShorterResultCutsOffAreCheckedBeforeTheCut) {
  fixtures::TempDir dir{"tagcopy"};
  const std::string rec = dir.file("rec.mp4"), result = dir.file(".talvex-tags-1-0");
  const off_t size = 2 * CopyStep() + 4096;
  const std::string copy = Mp4Bytes(1 << 20);
  WriteAll(result, copy);
  for (const off_t changedAt : {off_t(-1), CopyStep() + 100, 2 * CopyStep() + 100}) {
    SCOPED_TRACE(changedAt);
    WriteAll(rec, Mp4Bytes(4096));
    ASSERT_EQ(::truncate(rec.c_str(), size), 0);
    const int to = ::open(rec.c_str(), O_RDWR | O_CLOEXEC), from = ::open(result.c_str(), O_RDONLY | O_CLOEXEC);
    auto closeBoth = qScopeGuard([&] {
      ::close(to);
      ::close(from);
    });
    const std::vector<uint64_t> asRead = StepDigests(to, size);
    ASSERT_EQ(asRead.size(), 3u);
    // Before the save's look: only the bytes tell.
    if (changedAt >= 0) ASSERT_EQ(::pwrite(to, "x", 1, changedAt), 1);
    struct stat seen{}, after{};
    ASSERT_EQ(::fstat(to, &seen), 0);
    tagsave::TCopied reached{};
    const int err = tagsave::CopyInto(from, to, off_t(copy.size()), reached, &seen, {asRead, size, 0}, nullptr);
    ASSERT_EQ(::fstat(to, &after), 0);
    EXPECT_EQ(err, changedAt >= 0 ? tagsave::kChangedMeanwhile : 0);
    EXPECT_EQ(after.st_size, changedAt >= 0 ? size : off_t(copy.size()));
  }
}

// The step digests stand for the recording as the save first looked at it:
// a write between that look and the digests' own is not taken for it.
TEST(TagCopy, StepDigestsAreOnlyOfTheRecordingAsTheSaveLookedAtIt) {
  fixtures::TempDir dir{"tagcopy"};
  const std::string rec = dir.file("rec.mp4");
  WriteAll(rec, Mp4Bytes(100000));
  const int fd = ::open(rec.c_str(), O_RDWR | O_CLOEXEC);
  auto closeFd = qScopeGuard([&] { ::close(fd); });
  struct stat look{};
  ASSERT_EQ(::fstat(fd, &look), 0);
  EXPECT_EQ(tagsave::TDigester(fd, look, Q(rec)).Result().size(), 1u);
  // A rename moves the change time and no byte.
  std::string name = rec;
  ASSERT_TRUE(WaitFor([&] {
    struct stat now{};
    const std::string next = name == rec ? rec + ".renamed" : rec;
    if (::rename(name.c_str(), next.c_str()) == 0) name = next;
    return name != rec && ::fstat(fd, &now) == 0 && ChangedNs(now) != ChangedNs(look);
  }));
  EXPECT_EQ(tagsave::TDigester(fd, look, Q(rec)).Result().size(), 1u);
  // Another program's write, once the clock of the change time moved on.
  ASSERT_TRUE(WaitFor([&] {
    struct stat now{};
    return ::pwrite(fd, "x", 1, 5000) == 1 && ::fstat(fd, &now) == 0 && ChangedNs(now) != ChangedNs(look);
  }));
  EXPECT_TRUE(tagsave::TDigester(fd, look, Q(rec)).Result().empty());
}
