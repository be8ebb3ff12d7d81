// A tag save's own locks on its recording: the tool's mark and the hold
// never meet, also where flock is a byte-range lock (network file systems),
// and the hold still meets an earlier version's.
#include <gtest/gtest.h>

#include <QScopeGuard>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppTestUtil.h"
#include "FileLocks.h"
#include "FixtureGen.h"
#include "HoldFixture.h"
#include "lock_private.h"
#include "main.h"
#include "tagsave.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WriteAll;

// On a network file system the system carries out flock as a byte-range
// lock over the whole file. A save's mark for its tool (on the descriptor
// the tool inherits) and its hold on the recording (on another descriptor)
// must not meet there, or the save waits for itself for ever. Run here with
// flock taken as such a lock, and as the local file systems take it; each
// save runs in a process of its own, watched for a wait on the recording.
TEST(SaveLocks, ASaveNeverWaitsForItselfAlsoWhereFlockIsAByteRangeLock) {
  fixtures::TempDir dir{"savelocks"};
  const std::string file = dir.file("DEV01_U120230101120000_n.mp4");
  std::string before(1 << 20, '\0'), after(1 << 20, '\0');
  for (size_t i = 0; i < before.size(); ++i) {
    before[i] = char(i * 7);
    after[i] = char(i * 7 + (i % 4096 == 100));
  }
  auto undo = qScopeGuard([] { platform::SetFlockAsRangeLock(false); });
  for (const bool rangeFlock : {false, true}) {
    SCOPED_TRACE(rangeFlock ? "flock as a byte-range lock" : "flock as a lock of its own");
    WriteAll(file, before);
    platform::SetFlockAsRangeLock(rangeFlock);
    const pid_t save = ::fork();
    ASSERT_GE(save, 0);
    if (save == 0) {
      TUserFiles::UseLockJournal(Q(dir.file("unlocked.lst")));
      auto* own = new TUnlockedFileWrite(Q(file), {"Night", "", 2});
      if (!own->Refused().isEmpty()) ::_exit(8);
      // The tool's mark is seen while the save holds it, also as earlier
      // versions look for it where flock is a lock of its own.
      int faults = tagsave::WriteStillUnderWay(QFile::encodeName(Q(file))) ? 0 : 1;
      const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (!rangeFlock && ::flock(probe, LOCK_EX | LOCK_NB) == 0) faults |= 2;
      // The tool's result, as the tool would write it.
      WriteAll(own->ToolOutput().toStdString(), after);
      if (!own->PutInPlace([](const std::function<void()>& copy) { copy(); }).isEmpty()) faults |= 4;
      delete own;
      ::_exit(faults);
    }
    platform::SetFlockAsRangeLock(false);
    int status = -1;
    bool waitsForItself = false;
    // The cap only stops a hang; a wait on the recording ends the watch at once.
    for (int i = 0; i < 60000; ++i) {
      if (::waitpid(save, &status, WNOHANG) == save) break;
      if (apptest::LockAwaited(file)) {
        waitsForItself = true;
        ::kill(save, SIGKILL);
        ::waitpid(save, &status, 0);
        break;
      }
      ::usleep(1000);
    }
    EXPECT_FALSE(waitsForItself) << "the save waits for its own hold";
    // 1: the tool's mark is not seen; 2: not as earlier versions look for
    // it; 4: the save failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(ReadAll(file) == after, !waitsForItself);
  }
  // The hold still meets an earlier version's hold (a lock of the whole file).
  const std::string go = dir.file("go");
  apptest::THeldElsewhere earlier(file, [&](int) { apptest::AwaitFile(go); });
  ASSERT_TRUE(earlier.Held());
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(lockwork::Hold(fd, false), EAGAIN);
  ::close(fd);
  WriteAll(go, "");
  EXPECT_TRUE(earlier.Wait());
}
