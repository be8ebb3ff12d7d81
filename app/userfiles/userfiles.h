// The one owner of the user's files in a run: the journal, the start's
// settle of what an earlier run left, the watch of writes still under way,
// the working files and the lock entries. It tells what happened through a
// teller (the window, or stderr), and knows nothing of windows itself.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "lockentries.h"

class QTimer;

// Who hears what the user files have to say.
class TUserFilesTeller {
public:
  enum class TSeverity { Information, Warning };
  virtual ~TUserFilesTeller() = default;
  // A line of the daily log.
  virtual void Log(const QString& text) = 0;
  // A box that only reports.
  virtual void Box(TSeverity severity, const QString& text) = 0;
  // A box the work that follows waits for (a close answers it).
  virtual void AskBeforeWork(const QString& text) = 0;
  // Some wait is under way: a copy would run inside it.
  virtual bool Waiting() const = 0;
  // The tag write is the wait under way.
  virtual bool WaitingForWrite() const = 0;
  // A close was asked for or has begun: later would be too late.
  virtual bool Closing() const = 0;
  virtual bool Closed() const = 0;
  // Runs work while the wait for an earlier run's copy is under way.
  virtual void Restoring(const std::function<void()>& work) = 0;
  // Runs work (a wait for a hold, a copy) so that the window serves its
  // events meanwhile.
  virtual void ServingEvents(const std::function<void()>& work) = 0;
  // How far an earlier save's copy into name has come, from any thread;
  // done < 0 once it has ended.
  virtual void CopyProgress(const QString& name, int64_t done, int64_t size) {}
};

// With no window: each line the user must learn on stderr, as a close does.
class TStderrTeller : public TUserFilesTeller {
public:
  void Log(const QString&) override {}
  void Box(TSeverity, const QString& text) override;
  void AskBeforeWork(const QString& text) override { Box(TSeverity::Warning, text); }
  bool Waiting() const override { return false; }
  bool WaitingForWrite() const override { return false; }
  bool Closing() const override { return false; }
  bool Closed() const override { return false; }
  void Restoring(const std::function<void()>& work) override { work(); }
  void ServingEvents(const std::function<void()>& work) override { work(); }
};

class TUserFiles : public QObject {
public:
  // The run's owner once its start has settled (until then what the
  // settle does reaches the daily log and the user through its own lines
  // and boxes, not through the changes it makes).
  explicit TUserFiles(TUserFilesTeller& teller, QObject* parent = nullptr);
  ~TUserFiles() override;
  TUserFiles(const TUserFiles&) = delete;
  TUserFiles& operator=(const TUserFiles&) = delete;

  // The owner of the run, or none (the changes then tell nothing, but for
  // a file left unlocked, on stderr).
  static TUserFiles* Owner();
  // The owner's teller, or none.
  static TUserFilesTeller* Teller();

  // At start: takes the application folder's journal and locks again every
  // file in it that is still plain and still the same file, reporting in the
  // daily log what was locked again and what was skipped.
  void Settle(const QString& appPath);
  // The user learns of tags that did not reach their file once the events
  // are served, not in the middle of a start.
  void TellTagsNotSaved(const QStringList& texts);
  // Writes an earlier run left under way are settled in this run as soon as
  // their writers end.
  void WatchEarlierWrites(const std::set<std::pair<uint64_t, uint64_t>>& keys);
  // Whether writes of an earlier run are still watched.
  bool Watching() const;

  // The journal of the files this process unlocked (path, device, inode,
  // size): written and flushed before a file is unlocked, cleared when it is
  // locked again, so the next start can lock again what a killed process
  // left plain. Without a journal file set, nothing is journaled. The first
  // unlock that cannot be journaled is told, once, before it.
  static void UseLockJournal(const QString& journalFile);
  // The file lock's entries of this process, and the one way to change them.
  static TLockEntries& Locks();
  // The program's own working files (a clip or a snapshot before it is
  // whole) are journaled before they are made, so that a start after a kill
  // removes what was left of them. Makes a new empty file with a hidden
  // name of its own in folder; empty, with err set, when it cannot.
  static QString CreateWorkingFile(const QString& folder, const QString& kind, const QString& ext, int& err);
  static void RemoveWorkingFile(const QString& working);
  // Flushes the working file, renames it to name and flushes the folder, so
  // the name never stands for less than the whole file. Empty when placed,
  // else the system's reason.
  static QString PlaceWorkingFile(const QString& working, const QString& name);

private:
  void Serve();

  TUserFilesTeller& FTeller;
  QTimer* FWatch = nullptr;
};

namespace lockwork {
// Why a tag save of a file is refused before it begins: nothing where a
// regular file bears its name; else the user's text (the fields keep the
// tags) and the daily log's reason. A name the folder says no file bears
// is gone; a card or share that does not answer says nothing of the file,
// and is told as such. With err, the open's or stat's error of the file.
struct TNotThere {
  QString Text, Why;
};
TNotThere WhyNotThere(const QString& file);
TNotThere WhyNotThere(const QString& file, int err);
}  // namespace lockwork

// The program's own rewrite of a file it holds unlocked (a tag save), for
// as long as the object lives. The tool writes its result into a working
// file beside the recording, reading the recording through the descriptor
// the program holds (a file moved under the name meanwhile is never read);
// the program then copies that result over the recording in place, so the recording
// keeps its identity. Each phase is journaled before it starts, with the
// tags, so that a start after a kill knows whether the result is whole: only
// a whole result ever takes the recording's place. The recording stays open
// for as long as the tool runs (it inherits the descriptor and its lock).
namespace tagsave { class TDigester; }
struct TTagValues {
  QString Title, Comment;
  int Rating = 0;
};
class TUnlockedFileWrite {
public:
  explicit TUnlockedFileWrite(const QString& fileName, const TTagValues& tags = {});
  ~TUnlockedFileWrite();
  TUnlockedFileWrite(const TUnlockedFileWrite&) = delete;
  TUnlockedFileWrite& operator=(const TUnlockedFileWrite&) = delete;
  // The name the tool reads the recording by (the held descriptor, which
  // the tool inherits), and the file it writes to, as the tool takes them.
  QString ToolInput() const;
  QString ToolOutput() const;
  // Once the tool reported success: puts its result into the recording
  // chosen, in place; run does the copying (on a worker, say). Empty when
  // done; otherwise what the user must learn.
  QString PutInPlace(const std::function<void(const std::function<void()>&)>& run);
  // Once the tags reached the recording chosen: empty when its name still
  // holds it; otherwise what the user must learn (the daily log has it too),
  // with renamed true where the tags are in it under its new name and no
  // file bears the old one.
  QString ElsewhereReport(bool* renamed = nullptr) const;
  // Once the tags reached the recording: where the journal could not say
  // so at once, it is told again. Empty once it says so; otherwise what the
  // user must learn of the tool's result left beside the recording.
  QString JournalCopyEnded();
  // The working names in a text of the tool's, told as the recording's.
  QString NamedAsRecording(const QString& text) const;
  // Not empty when the save may not start (the tool is not to run): why.
  QString Refused() const { return FRefused; }
  // The recording as the texts name it: as the user chose it, with where
  // it lies where a link stands between.
  const QString& Shown() const { return FShown; }

private:
  friend class TPutInPlace;  // PutInPlace's steps
  QString FFileName, FShown;
  QString FNamed;  // its name when the save opened it
  int FFd = -1;
  uint64_t FDev = 0, FIno = 0;
  int64_t FChangedNs = 0;  // when the save began: no program sets it back
  // The digests of the recording's copy steps, taken while the tool reads it.
  std::unique_ptr<tagsave::TDigester> FDigester;
  int64_t FSize = 0;
  QByteArray FCopy;  // the tool's result
  int FDir = -1;      // the folder it lies in
  QString FRefused;
  QByteArray FHead;  // the recording's first bytes when the save began
  bool FResultFree = false;  // the journal says the result may go (the recording holds it, or never changed)
  bool FCopyEnded = false;   // the recording holds the whole result, flushed
  QString Admit(struct stat& st);
};
