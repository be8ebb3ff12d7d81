// The file lock's entries in this process: the files it holds unlocked
// (a file is unlocked for each user and locked again when its last user
// lets it go), the recordings a tag save's copy holds, and the journal's
// lines of files left plain that these calls write. One object owns them
// all (TUserFiles::Locks()): every change of an entry goes through it.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

#include "global.h"
#include "journal.h"

class TLockEntries {
public:
  TLockEntries() = default;
  TLockEntries(const TLockEntries&) = delete;
  TLockEntries& operator=(const TLockEntries&) = delete;

  // A file is unlocked for each user, and locked again when its last user
  // lets it go. With heldWhy, a file another program holds is not told in a
  // box of its own: heldWhy says why it stays locked, for the caller's box.
  void EncVideoFile(const QString& fileName);
  void DecVideoFile(const QString& fileName, bool& bIsLocked, QString* heldWhy = nullptr);
  bool XorFile(const QString& fileName);
  // A file this process holds unlocked was rewritten in place (its size may
  // have changed): the journal keeps it as the same file.
  void NoteUnlockedFileRewritten(const QString& fileName);

  // True while this process holds the file unlocked (it locks it again when
  // its last user lets go).
  bool HeldUnlocked(const TFileKey& key) const { return FUnlocked.count(key) > 0; }
  // True while a save of this process holds the recording for its copy, or
  // waits to: a change of it by this process on the window's thread, which
  // ends the hold, would wait for ever, and is refused instead.
  bool HeldForCopy(const TFileKey& key) const { return FHeldForCopy.count(key) > 0; }

  // The transform on the file's header, under the file's hold. With
  // `expect`, only on that very file (device and inode): a file put in its
  // place under the name is left alone. With `from`, only while the file is
  // in that lock state as seen under the hold: another instance's lock or
  // unlock meanwhile is not undone. Without wait, and while this process
  // holds another recording for a copy, a file another process holds is
  // left as it is (false, errno EAGAIN).
  bool XorPath(const QByteArray& path, const TFileKey* expect, std::optional<TLockState> from = std::nullopt,
               bool wait = true);
  // Locks the recording again, only from plain as seen under the hold; true
  // when it ends locked (also when another instance locked it meanwhile).
  bool LockAgain(const QByteArray& path, const TFileKey& key, bool wait = true);

  // A change of the journal's lines of files left plain. Only this owner
  // makes it: alone (JournalPlain), or through ApplyPlain in the same
  // journal write as a tag record's change, so that a kill never sees one
  // without the other.
  class TPlainLines {
  public:
    // The file is listed as entry, whether or not it was.
    TPlainLines& Put(const TFileKey& key, const TJournalEntry& entry);
    // Listed as entry only where it is not listed yet.
    TPlainLines& Add(const TFileKey& key, const TJournalEntry& entry);
    TPlainLines& Rename(const TFileKey& key, const QByteArray& path);
    // The program itself rewrites the file (a tag save), or no longer does.
    TPlainLines& Writing(const TFileKey& key, bool writing);
    // A listed file as the program's rewrite left it: judged by it from then on.
    TPlainLines& Rewritten(const TFileKey& key, off_t size, const TFileMarks& marks, int64_t modifiedNs);
    TPlainLines& Drop(const TFileKey& key);

  private:
    friend class TLockEntries;
    std::vector<std::function<void(std::map<TFileKey, TJournalEntry>&)>> FSteps;
  };
  // Writes lines in a journal write of their own; false when it could not
  // be written (the edit stands in memory, as every journal change's).
  [[nodiscard]] bool JournalPlain(const TPlainLines& lines);
  // The lines' part of a journal write another owner makes.
  static void ApplyPlain(const TPlainLines& lines, TJournalRecords& records);
  // At a start: the lines read from the journal become this run's, but for
  // the files this process holds unlocked itself, which stay as they are.
  void AdoptPlain(const std::vector<std::pair<TFileKey, TJournalEntry>>& read, TJournalRecords& records) const;

  // A copy's hold on its recording, open as fd: taken by Take (off the
  // window's thread), given up when fd is closed. While the object lives,
  // this process's own changes of the recording are refused, not waited for.
  class THold {
  public:
    THold(int fd, const TFileKey& key);
    ~THold();
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    int Take() const;

  private:
    int FFd;
    TFileKey FKey;
  };

private:
  // Who holds a file this process unlocked. Keyed by device and inode, so
  // two names of one file share their entry; the names its users unlocked
  // it by tell a file replaced under such a name from the one that was
  // unlocked.
  struct TUnlockEntry {
    int Users = 0;
    std::vector<QByteArray> Names;  // one per user
    int Fd = -1;  // the file itself, to be locked again wherever its name went
    bool Holds(const QByteArray& path) const;
    // One user lets go; true when it was the last.
    bool Release(const QByteArray& path);
  };
  using TUnlocked = std::map<TFileKey, TUnlockEntry>;
  // The entry that a user unlocked under this name, whatever the name now is.
  TUnlocked::iterator EntryNamed(const QByteArray& path);
  // The file unlocked under this name was replaced or has gone: that one is
  // let go, and locked again where it went.
  void LetGoReplaced(TUnlocked::iterator unlocked, const QString& fileName, bool exists);

  TUnlocked FUnlocked;
  std::set<TFileKey> FHeldForCopy;
};
