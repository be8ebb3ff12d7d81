// A tag save of a recording, live and after a kill. TTagRecordOwner is
// the only writer of a tag record; the live save (TUnlockedFileWrite) and
// every settle (the start, a second save, the watch) go through it, so the
// order "on disk first, then the step it allows" lives here alone.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <sys/file.h>

#include "lock_private.h"
#include "tagsave.h"
#include "userfiles.h"

using namespace lockwork;

namespace tagsave {

const TTagRecord* TTagRecordOwner::Record() const {
  auto t = Journal().Records().Tags.find(FKey);
  return t == Journal().Records().Tags.end() ? nullptr : &t->second;
}

bool TTagRecordOwner::Allowed(TTagState from, TTagState to) {
  using S = TTagState;
  switch (from) {
    case S::Admitted: return to == S::Whole || to == S::Failed;
    // Back to admitted: the journal could not call it whole.
    case S::Whole: return to == S::Copying || to == S::Failed || to == S::Admitted;
    case S::Copying: return to == S::Copying || to == S::Copied || to == S::Kept || to == S::Aside || to == S::Failed;
    case S::Kept: return to == S::Copying || to == S::Copied;
    case S::Copied:
    case S::Failed:
    case S::Aside: return false;
  }
  return false;
}

// A change that cannot be written is undone in memory: the record there is
// always the one on disk.
bool TTagRecordOwner::Admit(const TTagRecord& record) {
  const bool entry = record.Locked && Journal().Records().Entries.count(FKey) > 0;
  const bool wasWriting = entry && Journal().Records().Entries.at(FKey).Writing;
  TLockEntries::TPlainLines writing, notWriting;
  if (entry) {
    writing.Writing(FKey, true);
    notWriting.Writing(FKey, wasWriting);
  }
  if (Journal().Change([&](TJournalRecords& r) {
        r.Tags[FKey] = record;
        r.Tags[FKey].State = TTagState::Admitted;
        TLockEntries::ApplyPlain(writing, r);
      }))
    return true;
  const auto refuse = [&](TJournalRecords& r) {
    r.Tags.erase(FKey);
    TLockEntries::ApplyPlain(notWriting, r);
  };
  Journal().Undo(refuse);
  // Only the folder's flush failed: the file holds the record of a save
  // that is refused, which a start would take for one cut off. It goes
  // again; unwritten, the next write of the journal drops it.
  if (Journal().Records().Tags.count(FKey) && !Journal().Change(refuse)) LogJournalUnwritten();
  return false;
}

bool TTagRecordOwner::Put(const std::function<void(TTagRecord&)>& edit) {
  const TTagRecord before = *Record();
  if (Journal().Change([&](TJournalRecords& r) { edit(r.Tags[FKey]); })) return true;
  Journal().Undo([&](TJournalRecords& r) { r.Tags[FKey] = before; });
  return false;
}

bool TTagRecordOwner::Move(TTagState to, const std::function<void(TTagRecord&)>& also) {
  const TTagRecord* t = Record();
  if (!t || !Allowed(t->State, to)) {
    std::fprintf(stderr, "talvex: a tag record cannot go from state %d to %d\n", t ? int(t->State) : -1, int(to));
    return false;
  }
  return Put([&](TTagRecord& rec) {
    rec.State = to;
    if (also) also(rec);
  });
}

bool TTagRecordOwner::NoteCopiedTo(off_t at) {
  const TTagRecord* t = Record();
  if (!t || t->State != TTagState::Copying) return false;
  return Put([&](TTagRecord& rec) { rec.CopiedTo = at; });
}

bool TTagRecordOwner::KeepAs(const QByteArray& name, off_t size, const TFileMarks& marks) {
  if (!Record()) return false;
  return Put([&](TTagRecord& rec) {
    rec.KeptAs = name;
    rec.KeptSize = size;
    rec.KeptMarks = marks;
  });
}

bool TTagRecordOwner::Forget(const TLockEntries::TPlainLines& lines, const QString& tell) {
  if (!Record()) return true;
  const TTagRecord before = *Record();
  if (Journal().Change([&](TJournalRecords& r) {
        r.Tags.erase(FKey);
        TLockEntries::ApplyPlain(lines, r);
        if (!tell.isEmpty()) r.Untold.push_back(tell);
      }))
    return true;
  Journal().Undo([&](TJournalRecords& r) { r.Tags[FKey] = before; });
  return false;
}

namespace {

QString TagsText(const TTagRecord& t) {
  // One substitution: the user's words are never read for places again.
  return QStringLiteral("category \"%1\", comment \"%2\", %3 stars")
      .arg(QString::fromUtf8(t.Title), QString::fromUtf8(t.Comment), QString::number(t.Rating));
}

// A result of the tool's that may not go into the recording is the user's:
// it gets a name beside the recording that holds no other file, locked
// when the recording was. The journal names it before it bears it, so that
// a start after a kill looks for it there too, and it is locked before it
// gets its name; where it cannot be (another program holds it), the journal
// keeps it as a file left plain, for a start or the watch to lock.
struct TKept {
  QString Name;            // the name it bears, or its working name where it could get none
  bool LeftPlain = false;  // to be locked, but not locked yet
  // Why it has no name of its own yet (the file system refused the rename,
  // or the journal could not name it first): it keeps its record for a
  // later try.
  QString Unnamed;
};

// A result kept for the user is a copy of the recording, its mode too; a
// recording no longer under its name leaves it the owner's alone.
void TakeRecordingsMode(const TTagRecordOwner& owner, const QByteArray& result, const TFileKey& resultKey) {
  struct stat rs{}, cs{};
  if (::stat(owner.Record()->Path.constData(), &rs) != 0 || TFileKey{rs.st_dev, rs.st_ino} != owner.Key()) return;
  const int fd = ::open(result.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  if (::fstat(fd, &cs) == 0 && TFileKey{cs.st_dev, cs.st_ino} == resultKey) ::fchmod(fd, rs.st_mode & 07777);
  ::close(fd);
}

TKept KeepCopy(TTagRecordOwner& owner, bool locked, bool wait) {
  const TTagRecord t = *owner.Record();
  QString name, copy;
  NameFromBytes(t.Path, name);
  if (!NameFromBytes(t.Copy, copy)) copy = ShownName(t.Copy);
  TKept kept{copy};
  struct stat cs{};
  if (::lstat(t.Copy.constData(), &cs) != 0) {
    // Not gone, only out of reach (its card pulled): it keeps its record
    // for a later try.
    if (errno != ENOENT) kept.Unnamed = SystemReason(errno);
    return kept;
  }
  if (!S_ISREG(cs.st_mode)) return kept;
  const TFileKey copyKey{cs.st_dev, cs.st_ino};
  const TFileMarks marks = MarksAt(t.Copy, cs);
  TakeRecordingsMode(owner, t.Copy, copyKey);
  const QFileInfo info(name);
  const QString ext = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
  const QString stem = name.left(name.size() - ext.size());
  bool lockTried = false;
  for (int n = 1; n < 100; ++n) {
    const QString candidate =
        stem + (n == 1 ? QStringLiteral(" (new tags)") : QStringLiteral(" (new tags %1)").arg(n)) + ext;
    const QByteArray to = NameBytes(candidate);
    struct stat probe{};
    if (::lstat(to.constData(), &probe) == 0 || errno != ENOENT) continue;
    if (!owner.KeepAs(to, cs.st_size, marks)) {
      // Renamed now, it would lie under a name no journal line lists; locked,
      // it would no longer be the result the record knows. It stays as the
      // record has it, for the next start or save.
      LogJournalUnwritten();
      kept.LeftPlain = locked;
      kept.Unnamed = QStringLiteral("the journal %1 cannot be written: %2").arg(Journal().File(), Journal().Error());
      return kept;
    }
    if (locked && !lockTried) {
      lockTried = true;
      kept.LeftPlain = !TUserFiles::Locks().LockAgain(t.Copy, copyKey, wait);
      // Unwritten, the next start does not know it is to lock it: the user
      // is told all the same.
      if (kept.LeftPlain && !TUserFiles::Locks().JournalPlain(
                                TLockEntries::TPlainLines().Put(copyKey, {to, cs.st_size, false, marks, ModifiedNs(cs)})))
        LogJournalUnwritten();
    }
    const int err = RenameNoReplace(t.Copy, to);
    if (err == EEXIST) continue;
    if (err != 0) {
      kept.Unnamed = SystemReason(err);
      break;
    }
    Flush(NameBytes(info.absolutePath()), O_RDONLY | O_DIRECTORY);
    kept.Name = candidate;
    if (kept.LeftPlain && Journal().Records().Entries.count(copyKey) &&
        Journal().Records().Entries.at(copyKey).Path != to &&
        !TUserFiles::Locks().JournalPlain(TLockEntries::TPlainLines().Rename(copyKey, to)))
      LogJournalUnwritten();
    return kept;
  }
  if (kept.LeftPlain && !TUserFiles::Locks().JournalPlain(TLockEntries::TPlainLines().Rename(copyKey, t.Copy)))
    LogJournalUnwritten();
  return kept;
}

// What the user learns of a kept copy that is not locked yet, or not
// named yet.
QString KeptNote(const TKept& kept) {
  QString note = kept.LeftPlain ? QStringLiteral(" It stays unlocked for now: it could not be locked. The program "
                                                 "locks it once it can, at the latest at its next start.")
                                : QString();
  if (!kept.Unnamed.isEmpty())
    note += QStringLiteral(" It could not be given its own name (%1): the next start, or the next save of the "
                           "recording, gives it one.")
                .arg(kept.Unnamed);
  return note;
}

// The same for the daily log.
QString KeptLogNote(const TKept& kept) {
  return (kept.LeftPlain ? QStringLiteral("; not locked yet") : QString()) +
         (kept.Unnamed.isEmpty() ? QString() : QStringLiteral("; not named yet: ") + kept.Unnamed);
}

// The record leaves the journal with what the settle says in its place.
// Where the journal cannot take the text (a full disk), the record goes
// without it, as a journal with no records needs no write: the box is
// still to come in this run.
bool ForgetTelling(TTagRecordOwner& owner, const TSettled& s, bool keepUntold,
                   const TLockEntries::TPlainLines& also = {}) {
  if (keepUntold && !s.Say.isEmpty()) {
    if (owner.Forget(also, s.Say)) return true;
    Journal().Undo([&](TJournalRecords& r) {
      if (!r.Untold.empty() && r.Untold.back() == s.Say) r.Untold.pop_back();
    });
  }
  return owner.Forget(also);
}

// A kept copy that got no name of its own keeps its record, told, for the
// next start or save: the user's result is never left under a working
// name that the journal forgets. The recording's own entry waits for it.
void ForgetUnlessRefused(TSettled& s, TTagRecordOwner& owner, const TKept& kept, const QString& name,
                         bool arrivedLocked, bool keepUntold,
                         const TLockEntries::TPlainLines& also = {}) {
  if (kept.Unnamed.isEmpty()) {
    if (!ForgetTelling(owner, s, keepUntold, also)) LogJournalUnwritten();
    return;
  }
  s.Deferred = true;
  // Named: the sentence before it is of the kept copy.
  if (arrivedLocked && FileLockState(name) == TLockState::Plain)
    s.Say += QStringLiteral(" %1 stays unlocked for now.").arg(name);
}

// The user learns where the result kept is, and the daily log after line.
void TellKept(TSettled& s, const QString& line, const TLog& log, const TKept& kept, bool whole,
              const QString& notWhole) {
  log(line + (whole ? QStringLiteral("; the whole recording is ")
                    : QStringLiteral("; the recording with the new tags, %1, is ").arg(notWhole)) +
      kept.Name + KeptLogNote(kept));
  s.Say += (whole ? QStringLiteral(" The whole recording, with the new tags, is %1.").arg(kept.Name)
                  : QStringLiteral(" The recording with the new tags, %1, is kept as %2.").arg(notWhole, kept.Name)) +
           KeptNote(kept);
}

// A settle, live or at a start, that had begun to keep the result aside
// for the user and was ended: the result is looked for under both names
// the record lists, goes to its kept name, locked as the recording arrived,
// and the user learns where it is. The recording itself is left to its own
// entry.
TSettled FinishKeeping(TTagRecordOwner& owner, const QString& name, bool arrivedLocked, const TLog& log, bool wait,
                       bool keepUntold) {
  TSettled s;
  s.Step = TTagStep::Unsaved;
  const TTagRecord t = *owner.Record();
  struct stat cs{}, ks{};
  const bool copyThere = ::lstat(t.Copy.constData(), &cs) == 0 && S_ISREG(cs.st_mode);
  const bool keptThere = ::lstat(t.KeptAs.constData(), &ks) == 0 && S_ISREG(ks.st_mode) && ks.st_size == t.KeptSize &&
                         t.KeptMarks.Known && MarksAt(t.KeptAs, ks) == t.KeptMarks;
  // Both names hold it where a link gave it its name: the working one goes.
  if (copyThere && keptThere && cs.st_dev == ks.st_dev && cs.st_ino == ks.st_ino) RemoveWorkingName(t.Copy);
  const bool begun = t.CopyMayHaveBegun() || t.State == TTagState::Aside;
  const QString tags = TagsText(t);
  QString line = begun ? name + QStringLiteral(" may be damaged: its tag write was cut off while the new recording was "
                                               "copied into it")
                       : name + QStringLiteral(" tags not saved: the program was ended during the write; they were ") +
                             tags;
  s.Say = begun ? QStringLiteral("%1 may be damaged: a tag save was cut off while it put new tags into it.").arg(name)
                : QStringLiteral("The information was not saved to %1: the program was ended while it was written. It "
                                 "was: %2.")
                      .arg(name, tags);
  TKept kept;
  if (copyThere && !keptThere) {
    kept = KeepCopy(owner, arrivedLocked, wait);
  } else if (keptThere) {
    QString keptName;
    if (!NameFromBytes(t.KeptAs, keptName)) keptName = ShownName(t.KeptAs);
    TakeRecordingsMode(owner, t.KeptAs, {ks.st_dev, ks.st_ino});
    kept = {keptName, arrivedLocked && !TUserFiles::Locks().LockAgain(t.KeptAs, {ks.st_dev, ks.st_ino}, wait)};
    if (kept.LeftPlain && !TUserFiles::Locks().JournalPlain(TLockEntries::TPlainLines().Put(
                              {ks.st_dev, ks.st_ino}, {t.KeptAs, ks.st_size, false, t.KeptMarks, ModifiedNs(ks)})))
      LogJournalUnwritten();
  } else {
    log(line + QStringLiteral("; the recording with the new tags is gone"));
    s.Say += QStringLiteral(" The recording with the new tags (%1) is gone.").arg(tags);
    if (!ForgetTelling(owner, s, keepUntold)) LogJournalUnwritten();
    return s;
  }
  TellKept(s, line, log, kept, t.State != TTagState::Admitted && t.KeptSize == t.CopySize,
           QStringLiteral("which may not be whole"));
  ForgetUnlessRefused(s, owner, kept, name, arrivedLocked, keepUntold);
  return s;
}

// The parts of the recording that hold what the tool read, as far as the
// journal knows: all of it before the copy's first byte, else those after
// the step the copy was in (which it may have written in part).
TAsRead AsReadOf(const TTagRecord& t) {
  TAsRead asRead{t.Digests, t.Size, t.Size};
  if (t.State == TTagState::Whole)
    asRead.From = 0;
  else if (t.CopyMayHaveBegun() && t.CopiedTo >= 0)
    asRead.From = (t.CopiedTo / CopyStep() + 1) * CopyStep();
  return asRead;
}

// What a settle of a tag save the program did not see to its end finds on
// disk: the tool's result beside the recording, and the recording under
// its name.
TTagFinding FindTagFiles(const TFileKey& key, const TTagRecord& t) {
  TTagFinding f;
  f.WriterRunning = WriteStillUnderWay(t.Path) || WriteStillUnderWay(t.Link);
  if (f.WriterRunning) return f;
  struct stat cs{}, rs{};
  f.ResultThere = ::lstat(t.Copy.constData(), &cs) == 0 && S_ISREG(cs.st_mode);
  f.ResultSize = f.ResultThere ? cs.st_size : 0;
  const int fd = OpenJournaled(t.Path, O_RDONLY, rs);
  auto closeFd = qScopeGuard([&] {
    if (fd >= 0) ::close(fd);
  });
  if (fd < 0 && ::lstat(t.Path.constData(), &rs) != 0) {
    f.Name = TTagFinding::TName::None;
  } else if (fd < 0 || TFileKey{rs.st_dev, rs.st_ino} != key) {
    f.Name = TTagFinding::TName::Other;
  } else {
    f.Size = rs.st_size;
    f.ChangedNs = ChangedNs(rs);
  }
  if (NeedsStop(t, f)) f.Stop = WhereCopyStopped(t.Copy, t.Path);
  if (f.Name != TTagFinding::TName::Recording) return f;
  // No byte of the save reached it: it holds what the tool read, and its
  // marks say so whatever its times.
  if (t.State == TTagState::Whole && t.Marks.Known && (f.Size != t.Size || MarksOf(fd, f.Size) != t.Marks))
    f.RestAsRead = false;
  // The parts no step reached, by their bytes: a write there after the
  // kill shows whatever its times.
  const TAsRead asRead = AsReadOf(t);
  if (!asRead.Digests.empty() && asRead.From < asRead.Size)
    for (off_t at = asRead.From; f.RestAsRead && at < std::min(asRead.Size, f.Size); at += CopyStep())
      f.RestAsRead = StepAsRead(fd, asRead.Digests, asRead.Size, at);
  return f;
}

// The journal is changed on the window's thread; a copy may run off it.
std::function<bool()> OnWindowThread(const std::function<bool()>& fn) {
  return [fn] {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return fn();
    bool done = false;
    QMetaObject::invokeMethod(app, [&] { done = fn(); }, Qt::BlockingQueuedConnection);
    return done;
  };
}

void RemoveResult(const TTagRecord& t, const QString& name) {
  if (DurableStep("unlink", t.Copy.constData()) == 0 && ::unlink(t.Copy.constData()) == 0) Flush(NameBytes(QFileInfo(name).absolutePath()), O_RDONLY | O_DIRECTORY);
}

// The recording's entry, said in the same write that forgets the tag
// record. Where the recording holds the save's result (held), the entry the
// save marked as written to is judged from then on by what it holds now.
// One that arrived locked and could not be locked again (leftPlain) gets
// an entry if it has none: a later start locks it once it can be written.
TLockEntries::TPlainLines NoteRecording(const TFileKey& key, const QByteArray& path, bool held, bool leftPlain) {
  TLockEntries::TPlainLines lines;
  struct stat st{};
  if ((!held && !leftPlain) || ::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      TFileKey{st.st_dev, st.st_ino} != key)
    return lines;
  const TFileMarks marks = MarksAt(path, st);
  const int64_t modified = ModifiedNs(st);
  if (leftPlain) lines.Add(key, {path, st.st_size, false, marks, modified});
  if (held) lines.Rewritten(key, st.st_size, marks, modified);
  return lines;
}

// Every part of the recording holds what the tool read, as the journal's
// digests tell (without them, nothing is known).
bool HoldsWhatTheToolRead(const TTagRecord& t) {
  struct stat st{};
  const int fd = OpenJournaled(t.Path, O_RDONLY, st);
  bool as = fd >= 0 && st.st_size == t.Size && !t.Digests.empty();
  for (off_t at = 0; as && at < t.Size; at += CopyStep()) as = StepAsRead(fd, t.Digests, t.Size, at);
  if (fd >= 0) ::close(fd);
  return as;
}

// Where a recording may be damaged from: the byte where a copy into it
// stopped, where known.
QString FromByte(off_t stop) {
  return stop >= 0 ? QStringLiteral("from byte %1 on").arg(qlonglong(stop)) : QStringLiteral("from where the copy stopped");
}

// One settle of a tag record: what it found of the files, and one function
// per outcome of the decision.
class TSettle {
public:
  TSettle(const TFileKey& key, bool entryLeft, const TLog& log, const TRun& run, bool waitForHold, bool keepUntold)
      : FKey(key), FOwner(key), FEntryLeft(entryLeft), FLog(log), FRun(run), FWaitForHold(waitForHold),
        FKeepUntold(keepUntold) {}
  ~TSettle() { LetGo(); }
  TSettle(const TSettle&) = delete;
  TSettle& operator=(const TSettle&) = delete;
  TSettled Settle();

private:
  bool Unanswered();
  bool LeftAlone();
  bool HoldRecording();
  bool LeftToTheWatch();
  void DropSecondName() const;
  void Drop();
  void Unsaved();
  bool Copy();
  void Restored();
  bool PutOff(int err, TCopied touched);
  QString Moved();
  QString Changed();
  QString Damaged();
  void KeepResult(const QString& line);
  void Forget(bool resultHeld = false);
  // The hold goes before the recording is locked again: the lock would
  // meet it.
  void LetGo() {
    if (FTo >= 0) ::close(FTo);
    FTo = -1;
  }

  const TFileKey FKey;
  TTagRecordOwner FOwner;
  const bool FEntryLeft;
  const TLog& FLog;
  const TRun& FRun;
  const bool FWaitForHold, FKeepUntold;
  TSettled FSettled;
  TTagRecord FRecord;
  QString FName, FTags, FWhy;
  TTagFinding FFound;
  int FTo = -1, FToErr = EBADF;
  struct stat FSeen{};
  bool FHeld = false;
  bool FArrivedLocked = false, FLocked = false;
  // Set where the recording could not be locked again.
  bool FLeftPlain = false;
};

TSettled TSettle::Settle() {
  if (!FOwner.Record()) return FSettled;
  FRecord = *FOwner.Record();
  if (!NameFromBytes(FRecord.Path, FName)) {
    // As text the name would reach its twin: its files are left alone.
    FSettled.Step = TTagStep::Unsaved;
    if (!FOwner.Forget()) LogJournalUnwritten();
    return FSettled;
  }
  if (Unanswered() || LeftAlone()) return FSettled;
  if (!FRecord.KeptAs.isEmpty())
    return FinishKeeping(FOwner, FName, FRecord.Locked || FEntryLeft, FLog, FWaitForHold, FKeepUntold);
  if (!HoldRecording() || LeftToTheWatch()) return FSettled;
  // Its bytes may take minutes to read: the window serves events meanwhile.
  const auto look = [&] { FFound = FindTagFiles(FKey, FRecord); };
  FRun ? FRun(look) : look();
  FSettled.Step = DecideTagStep(FRecord, FFound);
  if (FSettled.Step == TTagStep::Wait) return FSettled;
  // A result kept is locked as the recording arrived; the recording itself
  // is locked here only when this run does not hold it unlocked.
  FArrivedLocked = FRecord.Locked || FEntryLeft;
  FLocked = FArrivedLocked && !TUserFiles::Locks().HeldUnlocked(FKey);
  DropSecondName();
  FTags = TagsText(FRecord);
  if (FSettled.Step == TTagStep::Drop) {
    Drop();
    return FSettled;
  }
  if (FSettled.Step == TTagStep::Unsaved) {
    Unsaved();
    return FSettled;
  }
  if (FSettled.Step == TTagStep::Copy && Copy()) return FSettled;
  LetGo();
  KeepResult(FSettled.Step == TTagStep::Moved ? Moved() : FSettled.Step == TTagStep::Changed ? Changed() : Damaged());
  return FSettled;
}

// A recording, or a result beside it, whose card or share does not answer
// says nothing of what it holds: neither is gone. The record stays, told,
// for the next start or save with it back, which settles it.
bool TSettle::Unanswered() {
  int err = LookError(FRecord.Path);
  if (!Unreachable(err)) err = LookError(FRecord.Copy);
  if (!Unreachable(err)) return false;
  FLog(FName + QStringLiteral(" tag save not settled yet: ") + UnreachableWhy(err) +
       QStringLiteral("; its record stays for the next start"));
  FSettled.Step = TTagStep::Unsaved;
  FSettled.Deferred = true;
  QString result;
  if (!NameFromBytes(FRecord.Copy, result)) result = ShownName(FRecord.Copy);
  const QString tags = TagsText(FRecord);
  if (FRecord.State == TTagState::Admitted)
    FSettled.Say = Msg(kMsgTagsNotSaved).arg(FName, tags);
  else if (FRecord.State == TTagState::Whole)
    FSettled.Say = Msg(kMsgTagsWhole).arg(tags, FName, result);
  else if (FRecord.CopyMayHaveBegun() && FRecord.CopiedTo >= 0 && FRecord.KeptAs.isEmpty())
    FSettled.Say = Msg(kMsgTagsCutOff).arg(tags, FName, QString::number(qlonglong(FRecord.CopiedTo)), result);
  else
    FSettled.Say = Msg(kMsgTagsUnsettled).arg(FName);
  return true;
}

// Only a record of the program's own acts on a file: it knows the
// recording as the tool read it, and what its name holds is a recording
// (plain or locked; the copy writes a plain header). Its result lies
// beside it under a working name, as the journal's reader made sure.
bool TSettle::LeftAlone() {
  struct stat ns{};
  const bool isThatFile = ::lstat(FRecord.Path.constData(), &ns) == 0 && TFileKey{ns.st_dev, ns.st_ino} == FKey;
  const TLockState header = isThatFile && S_ISREG(ns.st_mode) ? FileLockState(FName) : TLockState::Missing;
  const QString untrusted =
      !FRecord.Marks.Known ? QStringLiteral("it holds no marks of the recording as its tag writer read it")
      : isThatFile && header != TLockState::Plain && header != TLockState::Locked
          ? QStringLiteral("the file it names is not a recording")
          : QString();
  if (untrusted.isEmpty()) return false;
  FLog(QStringLiteral("A tag record of the journal was left alone, and no file it names was changed: ") + untrusted +
       QStringLiteral(" (") + FName + QLatin1Char(')'));
  FSettled.Step = TTagStep::Drop;
  FSettled.Untrusted = true;
  if (!FOwner.Forget()) LogJournalUnwritten();
  return true;
}

// The recording is held before its files are looked at: what another
// instance did before the hold is seen, and no instance changes it
// between the look and the copy. A change by any other program after
// the look is the copy's to see. False: it is left for later.
bool TSettle::HoldRecording() {
  if (!FRecord.ResultIsWhole() || WriteStillUnderWay(FRecord.Path)) return true;
  FTo = OpenForCopy(FRecord.Path, FKey);
  FToErr = errno;
  if (FTo < 0) return true;
  int err = 0;
  const auto hold = [&] {
    err = Hold(FTo, FWaitForHold);
    if (!err && ::fstat(FTo, &FSeen) != 0) err = errno;
  };
  FRun ? FRun(hold) : hold();
  FHeld = err == 0;
  if ((!FWaitForHold && HeldElsewhere(err)) || err == ECANCELED) {
    // Another instance, or a program such as a backup, holds it: the
    // window does not wait, or stopped waiting, and the watch or a
    // later save takes it up once it is free.
    FSettled.HoldWaitEnded = err == ECANCELED;
    LetGo();
    return false;
  }
  return true;
}

// At a start, a whole result beside the recording under its name: whether
// it goes in, or the recording was changed by another program, or the copy
// had ended, its bytes tell. They are read by the watch once the window is
// up, as any copy runs there: a whole recording on a slow card would keep
// the window away for minutes.
bool TSettle::LeftToTheWatch() {
  if (FRun || !FRecord.ResultIsWhole()) return false;
  struct stat cs{}, rs{};
  if (::lstat(FRecord.Copy.constData(), &cs) != 0 || !S_ISREG(cs.st_mode) || cs.st_size != FRecord.CopySize ||
      ::lstat(FRecord.Path.constData(), &rs) != 0 || !S_ISREG(rs.st_mode) || TFileKey{rs.st_dev, rs.st_ino} != FKey)
    return false;
  FLog(FName + QStringLiteral(" tags put in once the window is up: its cut-off tag save is looked at, and its copy "
                              "made, by the watch"));
  FSettled.Step = TTagStep::Wait;
  return true;
}

// The second name is only that: the recording keeps its own.
void TSettle::DropSecondName() const {
  struct stat ls{};
  if (::lstat(FRecord.Link.constData(), &ls) == 0 && S_ISREG(ls.st_mode) && TFileKey{ls.st_dev, ls.st_ino} == FKey &&
      ls.st_nlink > 1)
    ::unlink(FRecord.Link.constData());
}

void TSettle::Forget(bool resultHeld) {
  if (!ForgetTelling(FOwner, FSettled, FKeepUntold, NoteRecording(FKey, FRecord.Path, resultHeld, FLeftPlain)))
    LogJournalUnwritten();
}

// The recording holds the result, or the save ended with it as it was
// and the user was told. The result goes only once the journal says so.
void TSettle::Drop() {
  const bool copying = FRecord.State == TTagState::Copying;
  if (copying && !FOwner.Move(TTagState::Copied)) {
    LogJournalUnwritten();
    FSettled.Step = TTagStep::Wait;
    return;
  }
  if (FFound.ResultThere) RemoveResult(FRecord, FName);
  if (copying) {
    // The copy had ended; only its end was not journaled. What the user
    // learns of it leaves the journal with the record, not after it.
    LetGo();
    const bool relocked = !FLocked || TUserFiles::Locks().LockAgain(FRecord.Path, FKey, FWaitForHold);
    FSettled.FileHandled = relocked;
    FLog(FName + QStringLiteral(" holds its new tags: the copy of its tag save had ended") +
         (!FLocked ? QString() : relocked ? QStringLiteral(", locked again") : QStringLiteral(", but not locked again")));
    FSettled.Say = QStringLiteral("%1 holds its new tags (%2).").arg(FName, FTags);
    FLeftPlain = !relocked;
    if (!relocked) FSettled.Say += QStringLiteral(" It could not be locked again.");
  }
  Forget(copying || FRecord.State == TTagState::Copied);
}

void TSettle::Unsaved() {
  FLog(FName + QStringLiteral(" tags not saved: the program was ended during the write; they were ") + FTags);
  FSettled.Say = QStringLiteral("The information was not saved to %1: the program was ended while it was written. It "
                         "was: %2.")
              .arg(FName, FTags);
  if (!FFound.ResultThere) {
    Forget();
    return;
  }
  const TKept kept = KeepCopy(FOwner, FArrivedLocked, FWaitForHold);
  FLog(kept.Name + QStringLiteral(" kept: the tag writer's copy of ") + FName +
       QStringLiteral(", which may not be whole") + KeptLogNote(kept));
  FSettled.Say += QStringLiteral(" The tag writer's copy of the recording, which may not be whole, is kept as %1.")
               .arg(kept.Name) +
           KeptNote(kept);
  ForgetUnlessRefused(FSettled, FOwner, kept, FName, FArrivedLocked, FKeepUntold);
}

// The whole result goes into the recording. True once settled or left for
// later; false when the copy failed and the recording is to be told as
// s.Step says.
bool TSettle::Copy() {
  int from = ::open(FRecord.Copy.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int err = from < 0 ? errno : FTo < 0 ? FToErr : 0;
  if (err == 0 && !FHeld) err = EAGAIN;
  if (err == 0 && !FRun) {
    // Decided, and journaled as it stands: the copy runs once the window
    // is up, which a whole recording would keep away for minutes.
    ::close(from);
    FLog(FName + QStringLiteral(" tags put in once the window is up: the copy of its cut-off tag save is left to "
                                "the watch"));
    FSettled.Step = TTagStep::Wait;
    return true;
  }
  TCopied touched{};
  if (err == 0) {
    // This process's hold while the copy serves events; the lock of the
    // recording below comes after it. The journal says "copying" before
    // the first byte changes.
    TLockEntries::THold hold(FTo, FKey);
    const auto beginning = [&] {
      return FRecord.State == TTagState::Copying || FOwner.Move(TTagState::Copying);
    };
    // How far it came, as a save's own copy journals it: after a kill the
    // next start takes the parts before it for the result's, not for
    // another program's change. The bytes an earlier copy put in hold the
    // result's already, so the byte journaled never goes back.
    const off_t earlier = FRecord.CopiedTo;
    const auto stepping = [&](off_t at) {
      if (at <= earlier) return;
      const auto note = OnWindowThread([&] { return FOwner.NoteCopiedTo(at); });
      if (!note()) LogJournalUnwritten();
    };
    // A whole recording takes minutes on a slow card: the user sees how
    // far it came.
    TUserFilesTeller* teller = TUserFiles::Teller();
    const int64_t size = FRecord.CopySize;
    const auto progress = [&](off_t at) {
      if (teller) teller->CopyProgress(FName, at, size);
    };
    progress(0);
    FRun([&] {
      err = CopyInto(from, FTo, FRecord.CopySize, touched, &FSeen, AsReadOf(FRecord), OnWindowThread(beginning),
                     stepping, progress);
    });
    if (teller) teller->CopyProgress(FName, -1, size);
  }
  if (from >= 0) ::close(from);
  LetGo();
  if (err == kUnjournaled) {
    // Nothing changed: the record and both files stay for a later try.
    LogJournalUnwritten();
    FSettled.Step = TTagStep::Wait;
    return true;
  }
  if (err == 0) {
    Restored();
    return true;
  }
  FWhy = CopyFailure(err);
  if (PutOff(err, touched)) return true;
  // Changed since the look, before a byte of the copy: as another
  // program's change after the kill.
  FSettled.Step =
      touched == TCopied::Nothing && FRecord.State == TTagState::Whole ? TTagStep::Changed : TTagStep::Damaged;
  return false;
}

void TSettle::Restored() {
  const bool relocked = !FLocked || TUserFiles::Locks().LockAgain(FRecord.Path, FKey, FWaitForHold);
  FSettled.FileHandled = relocked;
  FLog(FName + QStringLiteral(" restored whole with its new tags from the tag writer's copy") +
       (!FLocked ? QString() : relocked ? QStringLiteral(", locked again") : QStringLiteral(", but not locked again")));
  FSettled.Say = QStringLiteral("%1 was restored whole, with its new tags (%2): the tag save that put them into it was "
                         "cut off.")
              .arg(FName, FTags);
  FLeftPlain = !relocked;
  if (!relocked) FSettled.Say += QStringLiteral(" It could not be locked again.");
  // The result goes once the journal says the recording holds it.
  if (FOwner.Move(TTagState::Copied)) {
    RemoveResult(FRecord, FName);
    Forget(true);
  } else {
    LogJournalUnwritten();
  }
}

// The copy failed (it never began, was cut off, or its end could not be
// made sure of): the whole result waits in the journal for a later start
// or save, and the user learns how far the copies came. False where another
// program changed the recording.
bool TSettle::PutOff(int err, TCopied touched) {
  // Only another program's change ends the copy for good. A copy that
  // failed (read-only, a full card, a card pulled, a flush) keeps its
  // whole result and its record, as a save's own copy does: the next start
  // finishes it from the recording as it finds it then.
  if (err == kChangedMeanwhile) return false;
  // What the recording holds now is what the user is told: a copy that
  // failed before it changed a byte, or once every byte was in, did not
  // damage it.
  const bool asItWas = (touched == TCopied::Nothing && FRecord.State == TTagState::Whole) ||
                       (touched != TCopied::All && HoldsWhatTheToolRead(FRecord));
  off_t stop = asItWas ? -1 : WhereCopyStopped(FRecord.Copy, FRecord.Path);
  struct stat now{};
  const bool holdsResult = stop >= 0 && stop == FRecord.CopySize && ::stat(FRecord.Path.constData(), &now) == 0 &&
                           now.st_size == FRecord.CopySize;
  // A card pulled reads no byte: the journal's byte, where the copy's last
  // step began, is where it may be damaged from.
  if (!asItWas && stop < 0 && FOwner.Record()) stop = FOwner.Record()->CopiedTo;
  if (FOwner.Record() && FOwner.Record()->State == TTagState::Copying && !FOwner.Move(TTagState::Kept))
    LogJournalUnwritten();
  FSettled.Step = TTagStep::Unsaved;
  FSettled.Deferred = true;
  const QString from = FromByte(stop);
  QString line = FName + (holdsResult ? QStringLiteral(" holds its new tags, not yet made sure on disk: ")
                                      : QStringLiteral(" tags not put in yet: ")) +
                 FWhy +
                 (asItWas       ? QStringLiteral("; the recording is as it was")
                  : holdsResult ? QString()
                                : QStringLiteral("; it may be damaged ") + from + QStringLiteral(", where a copy stopped")) +
                 QStringLiteral(", and the whole recording with the new tags is kept for a later start or save");
  FSettled.Say = holdsResult
              ? QStringLiteral("%1 holds its new tags (%2), but they could not be made sure on disk: %3.")
                    .arg(FName, FTags, FWhy)
              : QStringLiteral("The new tags (%1) were not put into %2: %3. ").arg(FTags, FName, FWhy) +
                    (asItWas ? QStringLiteral("The recording is as it was.")
                             : QStringLiteral("A copy of them into it was cut off: it may be damaged %1 until "
                                              "they are put in.")
                                   .arg(from));
  FSettled.Say += holdsResult ? QStringLiteral(" The whole recording with the new tags is kept, and the next start, or "
                                        "the next save of it, puts them in again.")
                       : QStringLiteral(" The whole recording with the new tags is kept, and the next start, or "
                                        "the next save of it, puts them in.");
  // Unlocked by the save, not locked here (a card pulled tells no state).
  if (FArrivedLocked && FileLockState(FName) != TLockState::Locked) {
    line += QStringLiteral("; it stays unlocked for now");
    FSettled.Say += QStringLiteral(" It stays unlocked for now.");
  }
  FLog(line);
  return true;
}

// What bears the name now is not the recording: it is left alone, and the
// recording, wherever it went, may be half copied.
QString TSettle::Moved() {
  // Nothing of the save reached the recording when the copy had not begun.
  const bool untouchedBySave = FRecord.State == TTagState::Whole;
  FSettled.FileHandled = true;
  const QString now = FFound.Name == TTagFinding::TName::None ? QStringLiteral("no file bears that name now")
                                                         : QStringLiteral("another file bears that name now, and "
                                                                          "was left as it is");
  FSettled.Say = QStringLiteral("The recording of a tag save that was cut off while it put new tags into it is no longer "
                         "under its name %1 (%2).")
              .arg(FName, now);
  if (!untouchedBySave) FSettled.Say += QStringLiteral(" That recording may be damaged.");
  return FName + QStringLiteral(" not restored: the recording of its cut-off tag write is no longer under its name (") +
         now + (untouchedBySave ? QStringLiteral(")") : QStringLiteral("), and may be damaged"));
}

// Written to by another program since: its bytes are not to be lost, nor
// its header changed.
QString TSettle::Changed() {
  const bool untouchedBySave = FRecord.State == TTagState::Whole;
  FSettled.FileHandled = true;
  QString line = FName + QStringLiteral(" left as it is: it changed after its tag write was cut off");
  FSettled.Say = untouchedBySave
              ? QStringLiteral("%1 was changed by another program after a tag save of it was cut off, before any of "
                               "the new tags were written into it; it was left as that program left it.")
                    .arg(FName)
              : QStringLiteral("%1 was changed by another program after a tag save that put new tags into it was "
                               "cut off; it was left as it is, and may be damaged.")
                    .arg(FName);
  // Left as it is, it may stay unlocked: the user learns so.
  if (FArrivedLocked && FileLockState(FName) == TLockState::Plain) {
    line += QStringLiteral("; it stays unlocked");
    FSettled.Say += QStringLiteral(" It stays unlocked.");
  }
  return line;
}

// The copy was cut off and cannot be finished from here.
QString TSettle::Damaged() {
  // Without the result, the journal's byte: the copy began its last step there.
  const QString from = FromByte(FFound.ResultThere ? WhereCopyStopped(FRecord.Copy, FRecord.Path) : FRecord.CopiedTo);
  QString line = FName + QStringLiteral(" may be damaged ") + from +
                 QStringLiteral(": its tag write was cut off while the new recording was copied into it");
  FSettled.Say = QStringLiteral("%1 may be damaged %2: a tag save was cut off while it put new tags into it.").arg(FName, from);
  if (!FWhy.isEmpty()) {
    line += QStringLiteral(" (") + FWhy + QLatin1Char(')');
    FSettled.Say += QStringLiteral(" The copy could not be finished: %1.").arg(FWhy);
  }
  // It ends in the lock state it arrived with all the same.
  if (FLocked && !TUserFiles::Locks().LockAgain(FRecord.Path, FKey, FWaitForHold)) {
    FLeftPlain = true;
    line += QStringLiteral("; not locked again");
    FSettled.Say += QStringLiteral(" It could not be locked again.");
  }
  return line;
}

// The result left of a save that did not reach the recording is the user's.
void TSettle::KeepResult(const QString& line) {
  if (!FFound.ResultThere) {
    FLog(line + QStringLiteral("; the whole recording with the new tags is gone"));
    FSettled.Say += QStringLiteral(" The whole recording with the new tags (%1) is gone.").arg(FTags);
    Forget(FLeftPlain);
    return;
  }
  const bool whole = FFound.ResultSize == FRecord.CopySize;
  const TKept kept = KeepCopy(FOwner, FArrivedLocked, FWaitForHold);
  TellKept(FSettled, line, FLog, kept, whole, QStringLiteral("which is not whole"));
  // Left plain, the recording is known by what it holds now: a later start
  // locks it as the settle left it.
  ForgetUnlessRefused(FSettled, FOwner, kept, FName, FArrivedLocked, FKeepUntold,
                      NoteRecording(FKey, FRecord.Path, FLeftPlain, FLeftPlain));
}

}  // namespace

TSettled SettleTagRecord(const TFileKey& key, bool entryLeft, const TLog& log, const TRun& run, bool waitForHold,
                         bool keepUntold) {
  return TSettle(key, entryLeft, log, run, waitForHold, keepUntold).Settle();
}

}  // namespace tagsave

// The live save: TUnlockedFileWrite admits a save, hands the tool its
// files, and puts the tool's result into the recording.
using namespace tagsave;

namespace {

QString Deleted(const QString& shown) {
  return QStringLiteral("%1 was deleted during the save: no file bears its name, and the tags were not saved.")
      .arg(shown);
}

// A save the journal cannot hold is refused before the recording changes.
QString UnjournaledSave(const QString& fileName) {
  LogDailyIfWindow(fileName + QStringLiteral(" tags not saved: the journal cannot be written (") + Journal().Error() +
                   QLatin1Char(')'));
  return Msg(43) + QLatin1Char('\n') +
         QStringLiteral("%1 was left as it is: the journal %2 cannot be written (%3).")
             .arg(fileName, Journal().File(), Journal().Error());
}

// The first bytes of a recording: a lock changes them and nothing else.
QByteArray HeadOf(int fd) {
  QByteArray head(256, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, head.data(), size_t(head.size()), 0);
  } while (n < 0 && errno == EINTR);
  head.truncate(n > 0 ? int(n) : 0);
  return head;
}

}  // namespace

QString TUnlockedFileWrite::Admit(struct stat& st) {
  const QString refused = Msg(43) + QLatin1Char('\n');
  // Root's writes would not be stopped by the permissions.
  if ((st.st_mode & 0222) == 0) {
    LogDailyIfWindow(FShown + QStringLiteral(" tags not saved: the file is read-only"));
    return refused + QStringLiteral("%1 is read-only; it was left as it is.").arg(FShown);
  }
  FHead = HeadOf(FFd);
  const TFileKey key{st.st_dev, st.st_ino};
  if (!Journal().Records().Tags.count(key)) return QString();
  // An earlier save of this recording has not ended: its result is put in
  // place first (within the window's wait), or this save waits for it.
  const TRun run = [](const std::function<void()>& copy) {
    TUserFilesTeller* teller = TUserFiles::Teller();
    if (teller && teller->WaitingForWrite())
      teller->ServingEvents(copy);
    else
      copy();
  };
  const TSettled settled =
      SettleTagRecord(key, Journal().Records().Entries.count(key) > 0, LogDailyIfWindow, run, true);
  if (settled.Step == TTagStep::Wait && settled.HoldWaitEnded) {
    LogDailyIfWindow(FShown + QStringLiteral(" tags not saved: another program holds it"));
    return refused + QStringLiteral("An earlier save of %1 is not finished: another program holds the recording, "
                                    "and the save stopped waiting for it. Save again once it has let go.")
                         .arg(FShown);
  }
  if (settled.Step == TTagStep::Wait && Journal().Records().Tags.count(key) &&
      WriteStillUnderWay(Journal().Records().Tags.at(key).Path)) {
    LogDailyIfWindow(FShown + QStringLiteral(" tags not saved: an earlier save of it is still under way"));
    return refused + QStringLiteral("An earlier save of %1 is still under way: its tag writer has not ended. Save "
                                    "again once it has.")
                         .arg(FShown);
  }
  // Left in the journal, the earlier save would be judged again by a start
  // after a kill, by files this save changes.
  if (settled.Deferred) return refused + settled.Say;
  if (Journal().Records().Tags.count(key))
    return UnjournaledSave(FShown) + (settled.Say.isEmpty() ? QString() : QStringLiteral("\n\n") + settled.Say);
  if (settled.Step != TTagStep::Copy && settled.Step != TTagStep::Drop) return refused + settled.Say;
  if (TUserFilesTeller* teller = TUserFiles::Teller(); teller && !settled.Say.isEmpty())
    teller->Box(TUserFilesTeller::TSeverity::Information, settled.Say);
  // The earlier result is in: this save starts from the recording as it
  // is now.
  if (::fstat(FFd, &st) != 0) return refused + SystemReason(errno);
  FHead = HeadOf(FFd);
  return QString();
}

TUnlockedFileWrite::TUnlockedFileWrite(const QString& fileName, const TTagValues& tags)
    : FFileName(fileName), FShown(fileName) {
  const QByteArray path = NameBytes(fileName);
  // Inherited by the tool (no close-on-exec), which reads the recording
  // through it: its lock lasts as long as the tool runs, also when this
  // process is killed meanwhile, and the file is this one, whatever its
  // name comes to hold.
  FFd = ::open(path.constData(), O_RDONLY);
  struct stat st{};
  if (FFd < 0 || ::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Renamed or deleted since the user chose it, or its card does not
    // answer: no tool runs on nothing.
    const TNotThere why = WhyNotThere(fileName, FFd < 0 || ::fstat(FFd, &st) != 0 ? errno : EINVAL);
    LogDailyIfWindow(fileName + QStringLiteral(" tags not saved: ") + why.Why);
    FRefused = Msg(43) + QLatin1Char('\n') + why.Text;
    return;
  }
  // The journal names the file the save writes, its links resolved: a
  // start opens no link, and would take the recording for gone. The texts
  // name it as the user chose it, with where it lies where the two differ.
  const QByteArray own = OwnName(path, {st.st_dev, st.st_ino});
  const QByteArray absolute = own.startsWith('/') ? own : NameBytes(QDir::currentPath()) + '/' + own;
  if (absolute != NameBytes(QDir::cleanPath(QFileInfo(fileName).absoluteFilePath())))
    FShown = fileName + QStringLiteral(" (") + QFile::decodeName(absolute) + QLatin1Char(')');
  // Its name now: a rename during the save is told, and moves its change
  // time but no byte.
  FNamed = NameNow(FFd);
  FRefused = Admit(st);
  if (!FRefused.isEmpty()) return;
  MarkForTool(FFd);
  FDev = st.st_dev;
  FIno = st.st_ino;
  FChangedNs = ChangedNs(st);
  FSize = st.st_size;
  const TFileKey key{st.st_dev, st.st_ino};
  // The tool's result lies beside the recording, under a name no other file
  // bears (the tool refuses to write over a file). It has no extension: the
  // tool then writes the kind of file it reads, which it tells by its bytes.
  const QByteArray folder = absolute.left(absolute.lastIndexOf('/'));
  // The tool is told the folder by a descriptor it inherits: it reads "%"
  // and a letter in the name it writes to as a part of its input's name.
  FDir = ::open(folder.isEmpty() ? "/" : folder.constData(), O_RDONLY | O_DIRECTORY);
  struct stat probe{};
  for (int n = 0;; ++n) {
    FCopy = WorkingName(folder, "tags", n, QByteArray());
    if (::lstat(FCopy.constData(), &probe) != 0 && errno == ENOENT) break;
    if (n > 1000) {
      FCopy.clear();  // no name of ours: the tool gets none to write to
      FRefused = Msg(43) + QLatin1Char('\n') +
                 QStringLiteral("%1 was left as it is: no working name beside it is free.").arg(FShown);
      return;
    }
  }
  const bool ours = Journal().Records().Entries.count(key) > 0;  // unlocked by us: to be locked again
  TTagRecord record{absolute, tags.Title.toUtf8(), tags.Comment.toUtf8(), tags.Rating, st.st_size, ModifiedNs(st),
                          FCopy, QByteArray(),        TTagState::Admitted,   0,           ours};
  // As the tool reads it: a start finds it again by this after its card
  // was mounted again.
  record.Marks = MarksOf(FFd, st.st_size);
  // Unjournaled, a copy cut off would leave the recording damaged unknown.
  if (!TTagRecordOwner(key).Admit(record)) {
    FRefused = UnjournaledSave(FShown);
    return;
  }
  // Every part of it as the tool reads it, taken meanwhile.
  FDigester = std::make_unique<TDigester>(FFd, st, FNamed);
}

TUnlockedFileWrite::~TUnlockedFileWrite() {
  FDigester.reset();  // it reads through FFd
  if (FFd < 0) return;
  if (!FRefused.isEmpty()) {
    if (FDir >= 0) ::close(FDir);
    ::close(FFd);
    return;
  }
  const TFileKey key{dev_t(FDev), ino_t(FIno)};
  TTagRecordOwner owner(key);
  // Rewritten in place, perhaps longer: still the file the journal holds.
  // Said in the same write that forgets the tag record: an entry written
  // to without its record is judged by its size and marks.
  struct stat st{};
  const bool entry = Journal().Records().Entries.count(key) > 0 && ::fstat(FFd, &st) == 0;
  const TFileMarks marks = entry ? MarksOf(FFd, st.st_size) : TFileMarks{};
  TLockEntries::TPlainLines noteEntry;
  if (entry) noteEntry.Rewritten(key, st.st_size, marks, ModifiedNs(st));
  bool noted = false;
  // The result goes only once the journal says that the recording holds it
  // or never changed: a copy cut off keeps its whole result and its record
  // for the next start or save, and so does a result whose end the journal
  // could not record.
  if (const TTagRecord* t = owner.Record()) {
    bool free = FResultFree;
    if (!free && FCopyEnded) {
      JournalCopyEnded();
      free = FResultFree;
    }
    if (!free && (t->State == TTagState::Admitted || t->State == TTagState::Whole)) {
      // No byte of the recording changed: without the result, a start
      // finds the tags not saved, as the user was told.
      if (!owner.Move(TTagState::Failed)) LogJournalUnwritten();
      free = true;
    }
    if (free) {
      if (!FCopy.isEmpty() && DurableStep("unlink", FCopy.constData()) == 0)
        ::unlinkat(FDir, FileNameOf(FCopy).constData(), 0);
      if (!owner.Forget(noteEntry)) LogJournalUnwritten();
      noted = true;
    }
  }
  if (entry && !noted && !TUserFiles::Locks().JournalPlain(noteEntry)) LogJournalUnwritten();
  if (FDir >= 0) ::close(FDir);
  ::close(FFd);
}

// The held descriptor, inherited by the tool: it reads the recording chosen
// whatever its name holds meanwhile, on any file system.
QString TUnlockedFileWrite::ToolInput() const { return QStringLiteral("/proc/self/fd/%1").arg(FFd); }

QString TUnlockedFileWrite::ToolOutput() const {
  if (FCopy.isEmpty()) return QString();  // no name of ours: the tool writes nothing
  return QStringLiteral("/proc/self/fd/%1/").arg(FDir) + QFile::decodeName(FileNameOf(FCopy));
}

QString TUnlockedFileWrite::NamedAsRecording(const QString& text) const {
  QString named = text;
  // An empty pattern would put the name between every two letters.
  for (const QString& working : {ToolInput(), ToolOutput(), QFile::decodeName(FCopy)})
    if (!working.isEmpty()) named.replace(working, FShown);
  return named;
}

// A tool's result put into its recording, step by step: the look under the
// recording's hold, the check against the tool's read, "whole" on disk,
// the copy, and how it ended, each in the journal before the step it allows.
class TPutInPlace {
public:
  using TRun = std::function<void(const std::function<void()>&)>;
  TPutInPlace(TUnlockedFileWrite& save, const TRun& run)
      : S(save), FRun(run), FKey{dev_t(save.FDev), ino_t(save.FIno)}, FOwner(FKey),
        FFailed(Msg(43) + QLatin1Char('\n') + save.FShown + QStringLiteral(": ")) {}
  ~TPutInPlace() {
    FHold.reset();
    if (FFrom >= 0) ::close(FFrom);
    if (FTo >= 0) ::close(FTo);
  }
  TPutInPlace(const TPutInPlace&) = delete;
  TPutInPlace& operator=(const TPutInPlace&) = delete;

  QString Run() {
    if (S.FFd < 0 || !FOwner.Record()) return FFailed + SystemReason(EBADF);
    // The tool makes a file of its own from no bytes at all.
    if (S.FSize == 0) return FFailed + QStringLiteral("the recording is empty");
    if (const int err = OpenBoth(); err == ECANCELED)
      return Unchanged(FFailed + QStringLiteral("another program holds it, and the save stopped waiting for it. The "
                                                "recording was left as it was."));
    else if (err)
      return Unchanged(FFailed + SystemReason(err));
    // Tags put into a recording with no name would go with it.
    if (FHeld.st_nlink == 0) {
      // Another file may bear its name now: that one is not "deleted".
      struct stat named{};
      if (::stat(NameBytes(S.FFileName).constData(), &named) == 0) {
        LogDailyIfWindow(S.FShown + QStringLiteral(" tags not saved: another file came under its name during the save"));
        return Unchanged(Msg(43) + QLatin1Char('\n') + Msg(113).arg(S.FShown));
      }
      LogDailyIfWindow(S.FShown + QStringLiteral(" tags not saved: it was deleted during the save"));
      return Unchanged(Msg(43) + QLatin1Char('\n') + Deleted(S.FShown));
    }
    if (const QString changed = ChangedSinceTheToolRead(); !changed.isEmpty()) return changed;
    if (!JournalWhole()) return Unchanged(UnjournaledSave(S.FShown));
    TCopied reached{};
    const int err = Copy(reached);
    if (err == kUnjournaled) return Unchanged(UnjournaledSave(S.FShown));
    if (!err) return Copied();
    if (reached == TCopied::Nothing) return NothingCopied(err);
    if (err == kChangedMeanwhile) return KeptAside();
    return KeptForLater(err, reached);
  }

private:
  // The result and the recording opened, the recording held, and both
  // looked at under the hold: 0, or why the save stops with the recording
  // as it was.
  int OpenBoth() {
    FFrom = ::openat(S.FDir, FileNameOf(S.FCopy).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const int fromErr = errno;
    FTo = FFrom >= 0 ? OpenForCopy(FdName(S.FFd), FKey) : -1;
    const int toErr = errno;  // the recording chosen is not to be had, or is read-only
    // One hold on the recording from before the check to the copy's end: no
    // lock, unlock or save of any instance of the program lands in between,
    // so the check and the copy are one step.
    FHold.emplace(FTo, FKey);
    int err = FFrom < 0 ? fromErr : FTo < 0 ? toErr : 0;
    // Waited for off the window's thread.
    if (!err) FRun([&] { err = LookUnderHold(); });
    return err;
  }

  // The result's bytes and its name (through the folder the save holds) are
  // on disk before the journal calls it whole.
  int LookUnderHold() {
    int err = FHold->Take();
    if (!err && ::fstat(FFrom, &FResult) != 0) err = errno;
    if (!err && (!S_ISREG(FResult.st_mode) || FResult.st_size == 0)) err = EINVAL;  // no result a recording could be
    if (!err) err = FlushError(FFrom);
    if (!err) err = FlushError(S.FDir);
    if (!err && ::fstat(FTo, &FHeld) != 0) err = errno;
    if (err) return err;
    FHeldName = NameNow(FTo);
    FDigests = S.FDigester ? S.FDigester->Result() : std::vector<uint64_t>();
    // Its change time moved (a rename, say, or a write whose times were
    // put back): its bytes tell whether it still is as the tool read it.
    if (ChangedNs(FHeld) != S.FChangedNs) {
      FAsRead = FHeld.st_size == S.FSize && !FDigests.empty();
      for (off_t at = 0; FAsRead && at < S.FSize; at += CopyStep()) FAsRead = StepAsRead(FTo, FDigests, S.FSize, at);
    }
    return 0;
  }

  // The recording as it was, and no copy begun: the journal says so before
  // the result goes (where it cannot, the result stays for the next start).
  QString Unchanged(const QString& text) {
    S.FResultFree = FOwner.Move(TTagState::Failed);
    if (!S.FResultFree) LogJournalUnwritten();
    return text;
  }

  QString ChangedBy(const QString& what) {
    LogDailyIfWindow(S.FShown + QStringLiteral(" tags not saved: during the save another program ") +
                     what.arg(QStringLiteral("it")));
    return Unchanged(Msg(43) + QLatin1Char('\n') +
                     QStringLiteral("During the save another program %1. The new tags were not put into it, and it "
                                    "was left as that program left it.")
                         .arg(what.arg(S.FShown)));
  }

  // Written to since the tool read it (by another instance of the program,
  // say, which locked it again): the tool's result would undo that. A lock
  // keeps the size and may keep the time; it changes the first bytes.
  // Empty when it is as the tool read it.
  QString ChangedSinceTheToolRead() {
    const QByteArray head = HeadOf(FTo);
    if (FHeld.st_size == S.FSize && FAsRead && head == S.FHead) return QString();
    QByteArray flipped = S.FHead;
    for (qsizetype i = 0; i < flipped.size(); ++i) flipped[i] = char(flipped[i] ^ LockKey[size_t(i % 8)]);
    const bool plainNow = head.size() >= 3 && head.left(3) == QByteArray(3, '\0');
    return ChangedBy(FHeld.st_size != S.FSize || head != flipped ? QStringLiteral("wrote to %1")
                     : plainNow                                  ? QStringLiteral("unlocked %1")
                                                                 : QStringLiteral("locked %1 again"));
  }

  // Whole and on disk: from here on a start after a kill puts it in place,
  // and no byte of the recording changes unless the journal says so.
  bool JournalWhole() {
    const TFileMarks copyMarks = MarksOf(FFrom, FResult.st_size);
    return FOwner.Move(TTagState::Whole, [&](TTagRecord& t) {
      t.CopySize = FResult.st_size;
      t.CopyMarks = copyMarks;
      t.Digests = FDigests;
      t.ChangedNs = ChangedNs(FHeld);
      t.CopiedTo = 0;
    });
  }

  // "Copying" before the first byte changes; then the byte each step
  // begins at, once a step before it is written: after a kill every byte
  // before it holds the result's (the header among them, written with the
  // first step), which the next start can tell even when the result is
  // gone. Where the journal cannot say it, it says an earlier byte, which
  // is as true. The copy may run off the window's thread: the journal is
  // changed on the window's own.
  int Copy(TCopied& reached) {
    const auto beginning = OnWindowThread([&] { return FOwner.Move(TTagState::Copying); });
    const auto stepping = [&](off_t at) {
      const auto note = OnWindowThread([&] { return FOwner.NoteCopiedTo(at); });
      if (!note()) LogJournalUnwritten();
    };
    int err = 0;
    FRun([&] {
      err = CopyInto(FFrom, FTo, FResult.st_size, reached, &FHeld, TAsRead{FDigests, S.FSize, 0, FHeldName}, beginning,
                     stepping);
    });
    return err;
  }

  // The journal says how it ended before the result goes. Where it cannot,
  // it still says the copy may have begun: the result stays, and the next
  // start finds the recording holding it already.
  QString Copied() {
    S.FCopyEnded = true;
    S.FResultFree = FOwner.Move(TTagState::Copied);
    if (!S.FResultFree) LogJournalUnwritten();
    return QString();
  }

  QString NothingCopied(int err) {
    if (err == kChangedMeanwhile) return ChangedBy(QStringLiteral("wrote to %1"));
    S.FResultFree = FOwner.Move(TTagState::Failed);
    if (S.FResultFree) return FFailed + SystemReason(err);
    LogJournalUnwritten();
    return FFailed + SystemReason(err) +
           QStringLiteral(". The recording was left as it was; the journal %1 cannot be written (%2), so the next "
                          "start puts the new tags into it from %3.")
               .arg(Journal().File(), Journal().Error(), ShownName(S.FCopy));
  }

  // What the other program wrote stays; the whole new recording is the
  // user's, under a name told. Left under its working name, it stays
  // journaled as the user's for the next start, which tells where it is.
  QString KeptAside() {
    if (!FOwner.Move(TTagState::Aside)) LogJournalUnwritten();
    const TKept kept = KeepCopy(FOwner, FOwner.Record()->Locked, true);
    const bool named = ::faccessat(S.FDir, FileNameOf(S.FCopy).constData(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
    if (named && !FOwner.Forget()) LogJournalUnwritten();
    LogDailyIfWindow(S.FShown +
                     QStringLiteral(" may be damaged: another program changed it while its new tags were "
                                    "written into it; the whole recording is ") +
                     kept.Name + KeptLogNote(kept));
    return Msg(43) + QLatin1Char('\n') +
           QStringLiteral("Another program changed %1 while the new tags were written into it: it may be damaged. "
                          "The whole recording, with the new tags, is kept as %2.")
               .arg(S.FShown, kept.Name) +
           KeptNote(kept);
  }

  // The whole result stays, journaled, for the next start to put in place.
  QString KeptForLater(int err, TCopied reached) {
    if (!FOwner.Move(TTagState::Kept)) LogJournalUnwritten();
    if (reached == TCopied::All) {
      LogDailyIfWindow(S.FShown + QStringLiteral(" may not be whole on the disk: it could not be flushed (") +
                       SystemReason(err) + QStringLiteral("); the whole recording is ") + ShownName(S.FCopy));
      return QStringLiteral("%1 may not be whole on the disk: it could not be flushed (%2). The whole recording, "
                            "with the new tags, is kept as %3; the next start, or the next save of it, writes it "
                            "into the recording again.")
          .arg(S.FShown, SystemReason(err), ShownName(S.FCopy));
    }
    // Cut off in the middle.
    LogDailyIfWindow(S.FShown + QStringLiteral(" may be damaged: its new tags could not be written into it (") +
                     SystemReason(err) + QStringLiteral("); the whole recording is ") + ShownName(S.FCopy));
    return QStringLiteral("%1 may be damaged: its new tags could not be written into it (%2). The whole "
                          "recording, with the new tags, is %3; the next start, or the next save of it, puts it "
                          "in place.")
        .arg(S.FShown, SystemReason(err), ShownName(S.FCopy));
  }

  TUnlockedFileWrite& S;
  const TRun& FRun;
  const TFileKey FKey;
  TTagRecordOwner FOwner;
  const QString FFailed;
  int FFrom = -1, FTo = -1;
  std::optional<TLockEntries::THold> FHold;
  struct stat FResult{}, FHeld{};
  QString FHeldName;  // the recording's name at the look under the hold
  std::vector<uint64_t> FDigests;
  bool FAsRead = true;
};

QString TUnlockedFileWrite::PutInPlace(const std::function<void(const std::function<void()>&)>& run) {
  return TPutInPlace(*this, run).Run();
}

QString TUnlockedFileWrite::JournalCopyEnded() {
  if (!FCopyEnded || FResultFree) return QString();
  // Left saying "copying", the journal has the next start judge a later
  // change of another program's as that of a save cut off.
  TTagRecordOwner owner({dev_t(FDev), ino_t(FIno)});
  const TTagRecord* t = owner.Record();
  FResultFree = t && t->State == TTagState::Copying && owner.Move(TTagState::Copied);
  if (FResultFree) return QString();
  return QStringLiteral("The journal %1 cannot be written (%2), so it does not say that %3 holds the new tags: the tag "
                        "writer's copy %4 stays beside it, and the next start removes it once it finds the new tags "
                        "in the recording.")
      .arg(Journal().File(), Journal().Error(), FShown, ShownName(FCopy));
}

QString TUnlockedFileWrite::ElsewhereReport(bool* renamed) const {
  if (renamed) *renamed = false;
  struct stat now{}, held{};
  if (FFd < 0 || ::fstat(FFd, &held) != 0) return QString();
  const bool there = ::stat(NameBytes(FFileName).constData(), &now) == 0;
  if (there && uint64_t(now.st_dev) == FDev && uint64_t(now.st_ino) == FIno) return QString();
  // Where the recording chosen is now: its descriptor knows its name.
  const QString where = NameNow(FFd);
  const bool gone = held.st_nlink == 0 || where.isEmpty();
  if (!there) {
    // Renamed, or deleted: no file bears the name the user chose.
    if (renamed) *renamed = !gone;
    LogDailyIfWindow(FShown + (gone ? QStringLiteral(" tags not saved: it was deleted during the save")
                                    : QStringLiteral(" tags saved; it was renamed to ") + where +
                                          QStringLiteral(" during the save")));
    return gone ? Deleted(FShown)
                : QStringLiteral("During the save %1 was renamed to %2: the new tags are in it, and no file bears "
                                 "its old name.")
                      .arg(FShown, where);
  }
  QString text = QStringLiteral("The information went into the recording chosen, but during the save %1 came to "
                                "hold another file, which was left as it is.")
                     .arg(FShown);
  text += gone ? QStringLiteral(" The recording chosen has no name any more.")
               : QStringLiteral(" The recording chosen is now %1.").arg(where);
  LogDailyIfWindow(FShown + QStringLiteral(" tags saved, but the name came to hold another file") +
                   (gone ? QStringLiteral("; the recording has no name any more")
                         : QStringLiteral("; the recording is now ") + where));
  return text;
}
