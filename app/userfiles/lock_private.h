// What the files of the file lock share: the hold on a recording, the tag
// tool's mark, and the small file helpers of the journal's users
// (main_lock.cpp has them). The lock entries are TLockEntries's.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "FileLocks.h"
#include "global.h"
#include "journal.h"
#include "steps.h"

namespace lockwork {

inline QByteArray NameBytes(const QString& fileName) { return QFile::encodeName(fileName); }
// Opened with O_NONBLOCK so that a pipe under a name never holds the
// program up: a regular file it turned out to be is read and written as
// any other.
inline void ClearNonBlock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }
inline QByteArray FdName(int fd) { return "/proc/self/fd/" + QByteArray::number(fd); }
// False, with errno (EINVAL where the name holds no regular file), when
// the name holds no regular file.
bool FileStat(const QByteArray& path, struct stat& st);
// 0 where the name holds something that answers, else why not: only
// ENOENT or ENOTDIR says it holds nothing (::Unreachable tells a card or
// share that does not answer). A card pulled may still answer a look at a
// name from what the kernel keeps of it: a regular file or folder is
// opened too, which its driver always answers.
int LookError(const QByteArray& path);
// What the daily log says of a file whose card or share does not answer.
QString UnreachableWhy(int err);

// The message table's texts of a file whose card or share does not answer.
enum TUnreachableMsg {
  kMsgUnlockedAtClose = 115,  // %1 the recording
  kMsgUnlockedAtStart,       // %1 the recording
  kMsgTagsUnsettled,         // %1 the recording
  kMsgTagsNotSaved,          // %1 the recording, %2 the tags
  kMsgTagsWhole,             // %1 the tags, %2 the recording, %3 the save's whole result
  kMsgTagsCutOff,            // %1 the tags, %2 the recording, %3 from which byte, %4 the save's whole result
  kMsgSaveUnreachable,       // %1 the recording
};
// The name a file open as fd bears now; empty when it has none.
QString NameNow(int fd);
// The name a file bears itself, no link in it, where that name holds the
// file key; else given.
QByteArray OwnName(const QByteArray& given, const TFileKey& key);
// The last part of a path.
inline QByteArray FileNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }
QByteArray WorkingName(const QByteArray& folder, const char* kind, int n, const QByteArray& ext);
// Flushes a file or a folder to the disk by its name; false, with errno,
// when it fails.
bool Flush(const QByteArray& path, int flags);
// Gives a file a name that holds no other file: 0, or the errno (EEXIST
// when the name is taken). Where the file system refuses the flag that
// makes a rename refuse to replace (FUSE drivers, network file systems), a
// hard link takes the name, or else an empty file of its own made there
// and renamed over.
int RenameNoReplace(const QByteArray& from, const QByteArray& to);
// Removes a working file's name. Where it cannot, the journal keeps it
// (or takes it) for the next start to remove: false, with errno.
bool RemoveWorkingName(const QByteArray& path);
// The marks of the file a name holds, when it is still the file st says.
TFileMarks MarksAt(const QByteArray& path, const struct stat& st);
// Opens a name the journal gives, only when it is a regular file itself
// (not a link to one): a pipe or a device there would hold a start up in
// its open, or answer its reads from elsewhere. -1 with errno otherwise;
// st receives what was opened.
int OpenJournaled(const QByteArray& path, int flags, struct stat& st);

void LogDailyIfWindow(const QString& text);
// A journal write whose failure changes nothing the next start does.
void LogJournalUnwritten();
// Said once, before the first unlock the journal cannot hold.
void TellJournalUnwritable();

// The hold on a recording: every change this program makes to one (a lock,
// an unlock, the check and the copy of a tag save) is made under it, so
// that no instance's change lands between another's look at the file and
// its write. It lives on the file itself (a lock of the open file, apart
// from the tag tool's mark), whatever name or application folder it is
// reached from, and goes with the descriptor's close. 0 once held, also
// where the file system keeps no locks; else the error, EAGAIN when another
// holds it and wait is false, ECANCELED when a wait for it was ended (by
// the user, a close, a termination signal or its limit).
int Hold(int fd, bool wait = true);

// Who shows a wait for a hold that another program has, and ends it: take
// waits in the calling thread until the hold is had or its wait is ended.
// Without one (no window) the wait has no end.
using THoldWaitShower =
    std::function<int(const QString& name, const std::function<int(platform::TLockWait&)>& take)>;
void ShowHoldWaitsWith(THoldWaitShower shower, const void* owner);
// The owner (the window) is gone: no later wait is shown by it.
void StopShowingHoldWaits(const void* owner);

// The tag tool's mark on the descriptor it inherits: it lasts as long as
// the tool runs, also after this process is ended. It never meets the hold,
// also where flock is a byte-range lock.
void MarkForTool(int fd);
// True while some other open file bears that mark (a tool still running).
bool MarkedForTool(int fd);

// What the hold of a file another process holds gives without a wait.
inline bool HeldElsewhere(int err) { return err == EAGAIN || err == EACCES; }
// Or what a wait for it gives when it was ended.
inline bool HeldElsewhereOrWaitEnded(int err) { return HeldElsewhere(err) || err == ECANCELED; }

}  // namespace lockwork
