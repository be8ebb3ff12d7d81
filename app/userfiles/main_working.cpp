// The program's own working files (a clip or a snapshot before it is
// whole): journaled before they are made, removed or placed under their
// final names whole, and journaled no more once they are gone.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

#include "journal.h"
#include "lock_private.h"
#include "userfiles.h"

using namespace lockwork;

// Said before a working file is made that a kill would leave unknown.
static void TellWorkingFileUnjournaled(const QByteArray& working) {
  LogDailyIfWindow(ShownName(working) + QStringLiteral(" not journaled: ") + Journal().Error());
  TUserFilesTeller* teller = TUserFiles::Teller();
  if (!teller) return;
  const QString text = QStringLiteral("If the program is ended before its work is done, its working file %1 stays "
                                      "behind: the journal %2 cannot be written (%3).")
                           .arg(ShownName(working), Journal().File(), Journal().Error());
  // The work (an export, a snapshot) waits until the user has read it, and
  // a close meanwhile ends it; within a wait it comes at the wait's end.
  if (teller->Waiting())
    teller->Box(TUserFilesTeller::TSeverity::Warning, text);
  else
    teller->AskBeforeWork(text);
}

QString TUserFiles::CreateWorkingFile(const QString& folder, const QString& kind, const QString& ext, int& err) {
  err = 0;
  for (int n = 0;; ++n) {
    // A short name of its own, whatever the final name's length; the
    // extension tells the writer the format.
    const QByteArray path = WorkingName(NameBytes(folder), kind.toLatin1().constData(), n, NameBytes(ext));
    const QString name = QFile::decodeName(path);
    // Journaled before it exists: a kill from here on leaves a record, or
    // the user learns first that it would not.
    const bool fresh = !Journal().Records().Working.count(path);
    if (fresh && !Journal().Change([&](TJournalRecords& r) { r.Working.insert(path); }))
      TellWorkingFileUnjournaled(path);
    // The owner's alone until it is whole and placed under its final name.
    int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    err = errno;
    if (fresh && !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); })) LogJournalUnwritten();
    if (err != EEXIST) return QString();
  }
}

void TUserFiles::RemoveWorkingFile(const QString& working) {
  RemoveWorkingName(NameBytes(working));
}

// The mode a file made by the user's programs gets (the process's umask,
// read without changing it).
static mode_t UsualMode() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly))
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("Umask:")) {
        bool ok = false;
        const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok) return mode_t(0666 & ~mask);
      }
  return 0644;
}

QString TUserFiles::PlaceWorkingFile(const QString& working, const QString& name) {
  const QByteArray path = NameBytes(working);
  // Under its final name it is a file as any other the user makes (where
  // the file system keeps modes at all).
  if (!Flush(path, O_RDONLY)) return SystemReason(errno);
  ::chmod(path.constData(), UsualMode());
  if (::rename(path.constData(), NameBytes(name).constData()) != 0) return SystemReason(errno);
  // Unwritten, the next start finds no file under the working name.
  if (Journal().Records().Working.count(path) &&
      !Journal().Change([&](TJournalRecords& r) { r.Working.erase(path); }))
    LogJournalUnwritten();
  // A file system that cannot flush a folder says so; that is no failure.
  if (!Flush(NameBytes(QFileInfo(name).absolutePath()), O_RDONLY | O_DIRECTORY)) return SystemReason(errno);
  return QString();
}
