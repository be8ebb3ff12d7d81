// A memory card for the tests: a real exFAT or FAT32 file system image,
// mounted through its FUSE driver on a loop device of its own at each mount.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <QStringList>

#include "AppTestUtil.h"
#include "IntentTable.h"
#include "global.h"

namespace apptest {

inline QString Tool(const char* name) {
  return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

inline bool Run(QStringList argv, QString* out = nullptr) {
  QStringList lines;
  int rc = -1;
  const bool ran = RunAndCapture(argv, lines, 60000, &rc, true) && rc == 0;
  if (out) *out = lines.join(QString()).trimmed();
  return ran;
}

inline bool MountedAt(const std::string& folder) {
  for (const QByteArray& line : QByteArray::fromStdString(ReadAll("/proc/self/mountinfo")).split('\n'))
    if (line.split(' ').value(4) == QByteArray::fromStdString(folder)) return true;
  return false;
}

// A card: a file system image, mounted through its FUSE driver on a loop
// device of its own at each mount. Why() says why it cannot be; Refused()
// tells the kernel's refusal (no loop device, no FUSE) from a set-up that
// is missing a tool.
class TCard {
public:
  enum class TKind { Exfat, Fat32 };
  TCard(TKind kind, const std::string& image, const std::string& folder)
      : FKind(kind), FImage(image), FFolder(folder) {
    const char* tools[] = {kind == TKind::Exfat ? "mkfs.exfat" : "mkfs.fat",
                           kind == TKind::Exfat ? "mount.exfat-fuse" : "fusefat", "losetup"};
    for (const char* t : tools)
      if (Tool(t).isEmpty()) {
        FWhy = std::string(t) + " missing (scripts/setup.sh installs it)";
        return;
      }
    ::mkdir(folder.c_str(), 0755);
    WriteAll(image, "");
    if (::truncate(image.c_str(), 40 << 20) != 0) {
      FWhy = "no room for the image";
      return;
    }
    QString out;
    const bool made = kind == TKind::Exfat ? Run({Tool("mkfs.exfat"), Q(image)}, &out)
                                           : Run({Tool("mkfs.fat"), "-F", "32", Q(image)}, &out);
    if (!made) FWhy = "the file system could not be made: " + out.toStdString();
  }
  ~TCard() {
    Unmount();
    for (const QString& loop : FLoops) Run({Tool("losetup"), "-d", loop});
  }
  TCard(const TCard&) = delete;
  TCard& operator=(const TCard&) = delete;
  const std::string& Why() const { return FWhy; }
  bool Refused() const { return FRefused; }

  // On a loop device no earlier mount used.
  bool Mount() {
    QString loop;
    if (!Run({Tool("losetup"), "-f", "--show", Q(FImage)}, &loop)) {
      FWhy = "the kernel gives no loop device: " + loop.toStdString();
      FRefused = true;
      return false;
    }
    FLoops << loop;
    if (FKind == TKind::Exfat) {
      QString out;
      if (!Run({Tool("mount.exfat-fuse"), loop, Q(FFolder)}, &out)) {
        FWhy = "the kernel refuses the FUSE mount: " + out.toStdString();
        FRefused = true;
        return false;
      }
    } else {
      // In the foreground, so that its end (the image written) is awaited.
      FDriver = ::fork();
      if (FDriver == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const QByteArray tool = Tool("fusefat").toLocal8Bit(), dev = loop.toLocal8Bit();
        ::execl(tool.constData(), tool.constData(), "-f", "-o", "rw+", dev.constData(), FFolder.c_str(), nullptr);
        ::_exit(127);
      }
      WaitFor([&] { return MountedAt(FFolder) || ::waitpid(FDriver, nullptr, WNOHANG) != 0; });
      if (!MountedAt(FFolder)) {
        FDriver = -1;
        FWhy = "the kernel refuses the FUSE mount (fusefat ended)";
        FRefused = true;
        return false;
      }
    }
    FMounted = true;
    return true;
  }

  // A real unmount; the driver has written everything when it returns.
  bool Unmount() {
    if (!FMounted) return true;
    FMounted = ::umount2(FFolder.c_str(), 0) != 0;
    if (FMounted) {
      FWhy = std::string("the card cannot be unmounted: ") + std::strerror(errno);
      return false;
    }
    if (FDriver > 0) ::waitpid(FDriver, nullptr, 0);
    FDriver = -1;
    return true;
  }

  // Pulled out: its driver is ended at once, and every use of the card
  // fails (ENOTCONN) until it is put back. False when no driver was found.
  bool Pull() {
    const pid_t driver = FDriver > 0 ? FDriver : DaemonOf(FFolder);
    // Its end awaited without an event loop: a pull may come from within
    // a step of the program's, whose timers must not run meanwhile.
    const int ended = driver > 0 ? int(::syscall(SYS_pidfd_open, driver, 0)) : -1;
    if (ended < 0 || ::kill(driver, SIGKILL) != 0) {
      if (ended >= 0) ::close(ended);
      return false;
    }
    pollfd gone{ended, POLLIN, 0};
    while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(ended);
    if (driver == FDriver) ::waitpid(FDriver, nullptr, 0);
    FDriver = -1;
    struct stat st{};
    return ::stat(FFolder.c_str(), &st) != 0 && errno == ENOTCONN;
  }

  // Put back after a pull: the dead mount goes, and the card comes back on
  // a loop device of its own.
  bool PutBack() {
    if (::umount2(FFolder.c_str(), MNT_DETACH) != 0) {
      FWhy = std::string("the pulled card cannot be unmounted: ") + std::strerror(errno);
      return false;
    }
    FMounted = false;
    return Mount();
  }

private:
  // The driver that went to the background for the mount at folder: the
  // one process whose arguments name it.
  static pid_t DaemonOf(const std::string& folder) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      bool number = false;
      const pid_t pid = pid_t(entry.toInt(&number));
      if (!number) continue;
      for (const QByteArray& arg : QByteArray::fromStdString(ReadAll("/proc/" + entry.toStdString() + "/cmdline")).split('\0'))
        if (arg == QByteArray::fromStdString(folder)) return pid;
    }
    return -1;
  }

  TKind FKind;
  std::string FImage, FFolder, FWhy;
  QStringList FLoops;
  pid_t FDriver = -1;
  bool FMounted = false;
  bool FRefused = false;
};

// A row of the intent table, on a card of a kind.
struct TCardRow {
  TIntentRow row;
  TCard::TKind kind;
};

inline void PrintTo(const TCardRow& r, std::ostream* out) { *out << IntentRowName(r.row); }

// The name of a row's test: the row's and the card's.
inline std::string CardRowName(const ::testing::TestParamInfo<TCardRow>& info) {
  return IntentRowName(info.param.row) + (info.param.kind == TCard::TKind::Exfat ? "_Exfat" : "_Fat32");
}

// True once the card is mounted. Only the kernel's refusal (a container
// without loop devices or FUSE) is a reason to skip; anything else fails.
inline bool CardMounted(TCard& card) {
  EXPECT_TRUE(card.Why().empty()) << card.Why();
  if (!card.Why().empty()) return false;
  if (card.Mount()) return true;
  EXPECT_TRUE(card.Refused()) << card.Why();
  if (card.Refused()) [&] { GTEST_SKIP() << "no card can be mounted here: " << card.Why(); }();
  return false;
}

}  // namespace apptest
