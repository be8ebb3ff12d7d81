// The start after a kill: what the journal of the last run names is
// settled (files left plain are locked again, tag saves under way are
// decided or kept for the user, working files are removed), each record
// gone from the journal on disk before the next is taken up, and what the
// user must learn is told once the window is up. Writes still under way
// are watched and settled once their writers end; the watch also puts each
// whole result in place, with the window up.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>

#include "journal.h"
#include "lock_private.h"
#include "tagsave.h"
#include "userfiles.h"

using namespace lockwork;
using namespace tagsave;

namespace {

// What became of a journal entry at its settle.
enum class TEntryLeft {
  Settled,  // locked again, or left as another file: gone from the journal
  Watched,  // its writer or another program still has it: tried later in this run
  Kept,     // it cannot be written now: the next start locks it again
};

// Locks again a file an earlier run left plain, when it is still the same
// file. A file of the user's that stays plain is told in untold too.
// savedInto: a tag save of the program's wrote into it, and its settle
// judged it.
TEntryLeft SettleEntry(const TFileKey& key, const TJournalEntry& e, bool savedInto, const TLog& log, QStringList& untold) {
  QString name;
  if (!NameFromBytes(e.Path, name)) {
    // As text the name would reach its twin; the file itself is left.
    log(ShownName(e.Path) + QStringLiteral(" not locked again: the name is not UTF-8"));
    untold << QStringLiteral("%1 stays unlocked: the program was ended while it used it, and its name is not one "
                             "the program can reach it by.")
                  .arg(ShownName(e.Path));
    return TEntryLeft::Settled;
  }
  const auto staysPlain = [&](const QString& why) {
    untold << QStringLiteral("%1 stays unlocked: the program was ended while it used it, and %2, so it was not "
                             "locked again.")
                  .arg(name, why);
  };
  // A card or share that does not answer says nothing of the file: the
  // journal keeps it for the next start with it back.
  const auto unreachable = [&](int err) {
    log(name + QStringLiteral(" not locked again yet: ") + UnreachableWhy(err));
    untold << Msg(kMsgUnlockedAtStart).arg(name);
    return TEntryLeft::Kept;
  };
  if (const int err = LookError(e.Path); Unreachable(err)) return unreachable(err);
  struct stat st{};
  // Only a regular file is looked into: a pipe would hold the start up.
  if (::lstat(e.Path.constData(), &st) != 0) {
    log(name + QStringLiteral(" not locked again: the file vanished"));
    staysPlain(QStringLiteral("no file bears its name now"));
  } else if (S_ISREG(st.st_mode) && FileLockState(name) == TLockState::Unreachable) {
    // Its bytes cannot be read: whether it changed is not known.
    return unreachable(EIO);
  } else if (!S_ISREG(st.st_mode) || st.st_dev != key.first || st.st_ino != key.second ||
             (!(e.Writing && savedInto) &&
              (st.st_size != e.Size || (e.Marks.Known && MarksAt(e.Path, st) != e.Marks)))) {
    // Device and inode are a hint only: a file copied over the name keeps
    // the inode. Only where a tag save wrote into it may it have any size
    // and bytes; no byte written, it is the file as the program left it.
    log(name + QStringLiteral(" not locked again: the file changed"));
    if (FileLockState(name) == TLockState::Plain) staysPlain(QStringLiteral("the file changed since"));
  } else if (e.Writing && WriteStillUnderWay(e.Path)) {
    // Locked now, the writer would still put a plain header back.
    log(name + QStringLiteral(" not locked again yet: its tag write is still under way"));
    return TEntryLeft::Watched;
  } else {
    TLockState state = FileLockState(name);
    if (state == TLockState::Locked) return TEntryLeft::Settled;  // locked again before the journal was cleared
    if (state != TLockState::Plain) {
      log(name + QStringLiteral(" not locked again: the file changed"));
    } else if (TUserFiles::Locks().XorPath(e.Path, &key, TLockState::Plain, false)) {
      log(name + QStringLiteral(" locked again after the program was ended"));
    } else if (Unreachable(errno)) {
      return unreachable(errno);
    } else if (errno == EAGAIN) {
      // Held by another instance or program: not waited for, watched.
      log(name + QStringLiteral(" not locked again yet: another program holds it"));
      return TEntryLeft::Watched;
    } else if (FileLockState(name) == TLockState::Locked) {
      // Another instance locked it while this one waited for its hold.
      log(name + QStringLiteral(" found locked again by another instance"));
    } else {
      // Still the file the program left plain: once it can be written
      // (a card's switch turned back, its mode restored), a start locks it.
      log(name + QStringLiteral(" not locked again: the file cannot be written"));
      untold << QStringLiteral("%1 stays unlocked: the program was ended while it used it, and the file cannot be "
                               "written now, so it could not be locked again.")
                    .arg(name);
      return TEntryLeft::Kept;
    }
  }
  return TEntryLeft::Settled;
}

// The tag save of the record wrote into the recording, before the kill or
// in its settle: its size and bytes may be the save's.
bool SavedInto(const TTagRecord& t, const TSettled& s) {
  return !s.Untrusted && (t.CopyMayHaveBegun() || t.State == TTagState::Copied || s.Step == TTagStep::Copy ||
                          s.Step == TTagStep::Damaged);
}

// A recording whose card was mounted again (in another reader or slot, or
// by a driver that numbers inodes anew) has another device or inode than
// the journal's: found again by what it holds, its records take the key
// it has now. A different file under the name is not found, and is left
// alone as before.
void FindAgain(TJournalRead& read, const TLog& log) {
  std::map<TFileKey, TFileKey> moved;
  const auto look = [](const QByteArray& path, struct stat& st) { return OpenJournaled(path, O_RDONLY, st); };
  const auto found = [&](const QByteArray& path) {
    QString name;
    if (!NameFromBytes(path, name)) name = ShownName(path);
    log(name + QStringLiteral(" found again by what it holds: its device or inode changed (its card was mounted "
                              "again)"));
  };
  for (auto it = read.Tags.begin(); it != read.Tags.end();) {
    struct stat st{};
    const int fd = look(it->second.Path, st);
    const TFileKey now{st.st_dev, st.st_ino};
    bool again = false;
    if (fd >= 0 && now != it->first && !read.Tags.count(now)) {
      const int result = ::open(it->second.Copy.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      again = FoundAgain(it->second, fd, st, result);
      if (result >= 0) ::close(result);
    }
    if (fd >= 0) ::close(fd);
    if (!again) {
      ++it;
      continue;
    }
    found(it->second.Path);
    moved[it->first] = now;
    auto record = read.Tags.extract(it++);
    record.key() = now;
    read.Tags.insert(std::move(record));
  }
  const auto taken = [&](const TFileKey& key) {
    return std::any_of(read.Files.begin(), read.Files.end(), [&](const auto& f) { return f.first == key; });
  };
  for (auto& [key, e] : read.Files) {
    if (moved.count(key)) {
      key = moved.at(key);
      continue;
    }
    struct stat st{};
    const int fd = look(e.Path, st);
    const TFileKey now{st.st_dev, st.st_ino};
    if (fd >= 0 && now != key && !taken(now) && FoundAgain(e, fd, st)) {
      found(e.Path);
      key = now;
    }
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

void TUserFiles::Settle(const QString& appPath) {
  const QString file = appPath + QStringLiteral("unlocked.lst");
  const TLog log = [this](const QString& text) { FTeller.Log(text); };
  TJournalRead read = ReadJournal(file);
  QStringList untold;
  if (read.TooLarge > 0 || read.NotAFile) {
    // No journal of ours: set aside whole, none of its files touched.
    const QString aside = file + QStringLiteral(".damaged");
    const bool moved = ::rename(NameBytes(file).constData(), NameBytes(aside).constData()) == 0;
    const QString what = read.NotAFile ? QStringLiteral("is no file (a pipe, a device or a socket)")
                                       : QStringLiteral("is too large to be one of the program's (%1 bytes)")
                                             .arg(read.TooLarge);
    const QString text = QStringLiteral("The journal of unlocked recordings %1 %2; %3. No file it names was changed.")
                             .arg(file, what,
                                  moved ? QStringLiteral("it was set aside as ") + aside
                                        : QStringLiteral("it was left as it is: ") + SystemReason(errno));
    log(text);
    untold << text;
  }
  FindAgain(read, log);
  // A line that cannot be trusted names no file to act on: it is logged
  // (the first ones, whole) and dropped.
  for (size_t i = 0; i < read.Untrusted.size() && i < 20; ++i) {
    const auto& [line, why, cut] = read.Untrusted[i];
    const QString shown = ShownName(line.left(1000));
    if (cut) {
      // Most likely the program's own record of a recording left plain:
      // the user learns that it may stay so.
      log(QStringLiteral("The last line of the journal was cut off before its end and left alone: ") + shown);
      untold << QStringLiteral("The last line of the journal %1 was cut off before its end (the program or the system "
                               "was ended while it was written, or the disk was full). No file it names was changed, "
                               "so a recording it names may stay unlocked. The line: %2")
                    .arg(file, shown);
      continue;
    }
    log((why.isEmpty() ? QStringLiteral("A damaged line of the journal was left alone: ")
                       : QStringLiteral("A line of the journal was left alone (%1): ").arg(why)) +
        shown);
  }
  if (read.Untrusted.size() > 20)
    log(QStringLiteral("%1 more damaged lines of the journal were left alone").arg(read.Untrusted.size() - 20));
  // The journal's records are this run's from here on: each is settled and
  // gone from the journal on disk before the next is taken up, so that a
  // start ended in the middle leaves only what it had not settled. Files
  // this process holds unlocked itself stay as they are.
  Journal().Use(file);
  Journal().Keep([&](TJournalRecords& r) {
    TUserFiles::Locks().AdoptPlain(read.Files, r);
    r.Tags = read.Tags;
    r.Working = std::set<QByteArray>(read.Working.begin(), read.Working.end());
    // What an earlier start settled and was ended before it told.
    r.Untold = read.Untold;
  });
  for (const QString& u : read.Untold) untold << u;
  bool unwritten = false;
  const auto change = [&](const std::function<void(TJournalRecords&)>& edit) {
    if (!Journal().Change(edit)) unwritten = true;
  };
  const auto dropPlain = [&](const TFileKey& key) {
    if (!TUserFiles::Locks().JournalPlain(TLockEntries::TPlainLines().Drop(key))) unwritten = true;
  };
  for (const QByteArray& w : read.Working) {
    if (const int err = LookError(w); Unreachable(err)) {
      // Kept in the journal: the next start with its card back removes it.
      log(ShownName(w) + QStringLiteral(" not removed yet: ") + UnreachableWhy(err));
      continue;
    }
    struct stat st{};
    if (::lstat(w.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (DurableStep("unlink", w.constData()) != 0 || ::unlink(w.constData()) != 0) {
        log(ShownName(w) + QStringLiteral(" not removed: ") + SystemReason(errno));
        continue;
      }
      log(ShownName(w) + QStringLiteral(" removed: a working file the program left when it was ended"));
    }
    change([&](TJournalRecords& r) { r.Working.erase(w); });
  }
  std::set<std::pair<uint64_t, uint64_t>> watched;
  std::set<TFileKey> savedInto;
  for (auto& [key, t] : read.Tags) {
    const bool entryLeft = Journal().Records().Entries.count(key) > 0;
    // The window is not up yet: a recording another program holds, and
    // every copy, is left to the watch, not waited for.
    const TSettled s = SettleTagRecord(key, entryLeft, log, nullptr, false, true);
    if (!s.Say.isEmpty()) untold << s.Say;
    if (SavedInto(t, s)) savedInto.insert(key);
    // Left alone until its writer has ended, watched meanwhile; or kept,
    // told, for a later start or save. One settled whose record could not
    // leave the journal is the next start's: the files no longer match the
    // record this run holds.
    if (Journal().Records().Tags.count(key) && !s.Deferred) {
      if (s.Step == TTagStep::Wait)
        watched.insert({key.first, key.second});
      else
        unwritten = true;
    }
    if (s.FileHandled && entryLeft) dropPlain(key);
  }
  const std::map<TFileKey, TJournalEntry> entries = Journal().Records().Entries;
  for (auto& [key, e] : entries) {
    // Its tag record, still in the journal, is settled first: by the watch,
    // or by a later start or save.
    if (TUserFiles::Locks().HeldUnlocked(key)) continue;
    if (Journal().Records().Tags.count(key)) {
      log(ShownName(e.Path) + (WriteStillUnderWay(e.Path)
                                   ? QStringLiteral(" not locked again yet: its tag write is still under way")
                                   : QStringLiteral(" not locked again yet: its tag save is settled first")));
      continue;
    }
    const TEntryLeft left = SettleEntry(key, e, savedInto.count(key) > 0, log, untold);
    if (left == TEntryLeft::Watched) watched.insert({key.first, key.second});
    if (left != TEntryLeft::Settled) continue;
    dropPlain(key);
  }
  // What was settled may stay in the journal on disk: the next start judges
  // it again, by files that may have changed meanwhile.
  if (unwritten || !Journal().Change([](TJournalRecords&) {})) {
    const QString text = QStringLiteral("The journal %1 cannot be written (%2): what this start did is not in it.")
                             .arg(file, Journal().Error());
    log(text);
    untold << text;
  }
  TellTagsNotSaved(untold);
  if (!watched.empty()) WatchEarlierWrites(watched);
  // The run's changes tell through this owner from here on.
  Serve();
}

// The user learns of tags that did not reach their file once the window is
// up, not in the middle of its start.
void TUserFiles::TellTagsNotSaved(const QStringList& texts) {
  if (texts.isEmpty()) return;
  const QString text = texts.join(QStringLiteral("\n\n"));
  // With a close under way, later would be too late.
  if (FTeller.Closing()) {
    FTeller.Box(TUserFilesTeller::TSeverity::Warning, text);
    return;
  }
  QTimer::singleShot(0, this, [this, text] { FTeller.Box(TUserFilesTeller::TSeverity::Warning, text); });
}

bool TUserFiles::Watching() const { return FWatch != nullptr; }

void TUserFiles::WatchEarlierWrites(const std::set<std::pair<uint64_t, uint64_t>>& keys) {
  auto* watch = new QTimer(this);
  FWatch = watch;
  auto left = std::make_shared<std::set<std::pair<uint64_t, uint64_t>>>(keys);
  watch->setInterval(200);
  connect(watch, &QTimer::timeout, this, [this, watch, left] {
    // A copy runs within a wait of its own, never inside another's.
    if (FTeller.Waiting()) return;
    const TLog log = [this](const QString& text) { FTeller.Log(text); };
    QStringList untold;
    for (auto it = left->begin(); it != left->end();) {
      const TFileKey key{dev_t(it->first), ino_t(it->second)};
      const auto& records = Journal().Records();
      auto e = records.Entries.find(key);
      if (!records.Tags.count(key) && e == records.Entries.end()) {
        it = left->erase(it);
        continue;
      }
      bool handled = false, savedInto = false;
      if (records.Tags.count(key)) {
        const TTagRecord before = records.Tags.at(key);
        TSettled s;
        // The window stays live while a whole recording is copied.
        FTeller.Restoring([&] {
          s = SettleTagRecord(key, e != records.Entries.end(), log,
                              [this](const std::function<void()>& copy) { FTeller.ServingEvents(copy); }, false,
                              true);
        });
        if (!s.Say.isEmpty()) untold << s.Say;
        if (Journal().Records().Tags.count(key)) {
          // Kept for a later start or save, told once, or settled but not
          // forgotten (the next start's): no longer watched.
          it = s.Deferred || s.Step != TTagStep::Wait ? left->erase(it) : std::next(it);
          continue;
        }
        handled = s.FileHandled;
        savedInto = SavedInto(before, s);
      } else if (WriteStillUnderWay(e->second.Path)) {
        ++it;
        continue;
      }
      // Taken up meanwhile by this run, it is locked again when let go.
      e = records.Entries.find(key);
      const bool settleEntry = e != records.Entries.end() && !TUserFiles::Locks().HeldUnlocked(key);
      const TEntryLeft entry =
          settleEntry && !handled ? SettleEntry(key, e->second, savedInto, log, untold) : TEntryLeft::Settled;
      if (entry == TEntryLeft::Watched) {
        ++it;
        continue;
      }
      // One that cannot be written stays in the journal, no longer watched.
      if (settleEntry && entry == TEntryLeft::Settled &&
          !TUserFiles::Locks().JournalPlain(TLockEntries::TPlainLines().Drop(key)))
        LogJournalUnwritten();
      it = left->erase(it);
    }
    TellTagsNotSaved(untold);
    if (left->empty()) {
      // Nothing is watched from here on, whether or not an event loop
      // deletes the timer soon.
      if (FWatch == watch) FWatch = nullptr;
      watch->deleteLater();
    }
  });
  watch->start();
}
