// A tag save ended at each of its durable steps (each journal write, flush,
// rename, unlink, truncate, copy step and lock transform), then a start:
// the recording holds its own bytes or the new ones, in the lock state it
// arrived in or with a box that says why not, every box is true of the
// files, and no working file is left once the journal is empty. The steps
// are those a counted run takes: a step added to the program is tried
// without a change here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "CardFixture.h"
#include "HoldFixture.h"
#include "StartFixture.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

const TTagValues kTags{"Evening", "Gate", 4};

bool Begins(const std::string& step, const char* what) { return step.rfind(what, 0) == 0; }

// How the save reaches the recording: by its name, by a symbolic link to
// it beside it, or through a symbolic link to its folder.
enum class TLink { None, File, Folder };

struct TScenario {
  const char* id;
  bool locked;
  bool card;  // on exFAT through FUSE
  // The copy's step in bytes, small enough that the recording's copy takes
  // several (0: the program's own).
  int copyStep = 0;
  TLink link = TLink::None;
};

// ctest names the case by its name, not by its bytes.
void PrintTo(const TScenario& s, std::ostream* out) { *out << s.id; }

class CrashFixture : public apptest::Starting {
protected:
  std::string Journal() const { return dir.file("unlocked.lst"); }
  std::string Recording() const { return At("DEV01_U120230101120000_k.mp4"); }
  // The name the save opens the recording by.
  std::string Opened() const {
    return link == TLink::File     ? At("linked.mp4")
           : link == TLink::Folder ? dir.file("linked") + "/DEV01_U120230101120000_k.mp4"
                                   : Recording();
  }
  // Either name of the recording.
  bool IsRecording(const QString& path) const { return path == Q(Recording()) || path == Q(Opened()); }
  // The recording's folder: the application folder, or a card's.
  std::string At(const std::string& name) const { return (card ? dir.file("card") : dir.path()) + "/" + name; }

  // On an exFAT card through FUSE, mounted on a loop device; false when
  // it cannot be (skipped where the kernel refuses).
  bool OnCard() {
    card = std::make_unique<apptest::TCard>(apptest::TCard::TKind::Exfat, dir.file("card.img"), dir.file("card"));
    return apptest::CardMounted(*card);
  }

  static std::string PlainBytes(const std::string& file) {
    std::string bytes = ReadAll(file);
    if (FileLockState(Q(file)) == TLockState::Locked)
      for (size_t i = 0; i < bytes.size() && i < 256; ++i) bytes[i] = char(uint8_t(bytes[i]) ^ LockKey[i % 8]);
    return bytes;
  }

  // The save, in a forked copy of the program, as the window makes it;
  // hook sees each step.
  void Save(const std::function<int(const char*, const std::string&)>& hook) {
    const pid_t child = ::fork();
    if (child == 0) {
      SetDurableStepHook(hook);
      const std::string file = Opened();
      TUserFiles::UseLockJournal(Q(Journal()));
      bool held = false;
      TUserFiles::Locks().DecVideoFile(Q(file), held);
      {
        TUnlockedFileWrite own(Q(file), kTags);
        QString told = own.Refused();
        if (told.isEmpty()) {
          QStringList lines;
          RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + kTags.Title, "-SubTitle=" + kTags.Comment,
                         "-Rating=" + QString::number(kTags.Rating), "-o", own.ToolOutput(), own.ToolInput()},
                        lines, 0);
          told = own.PutInPlace([](const std::function<void()>& copy) { copy(); });
        }
        WriteAll(dir.file("savetold"), told.toStdString());
      }
      if (held) TUserFiles::Locks().EncVideoFile(Q(file));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }

  // The box of the last save that got to its end (none: empty).
  std::vector<QString> SaveTold() const {
    const QString told = QString::fromStdString(ReadAll(dir.file("savetold")));
    return told.isEmpty() ? std::vector<QString>{} : std::vector<QString>{told};
  }

  // The recording as it arrived, and nothing of an earlier try.
  void Arrive() {
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(At(f.toStdString())));
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(dir.file(f.toStdString())));
    ::chmod(Recording().c_str(), 0644);
    WriteAll(Recording(), arrived);
    ::unlink(dir.file("savetold").c_str());
  }

  // What a start tells (its boxes, answered, and its lines on stderr) until
  // the watch has nothing left to settle.
  std::vector<QString> StartInProcess(std::vector<std::string>* steps = nullptr) {
    if (!steps) return StartWith(nullptr);
    return StartWith([steps](const char* what, const std::string& path) {
      steps->push_back(std::string(what) + ' ' + path);
      return 0;
    });
  }

  // A file of the recording's folder a box names: a working file, or an
  // MP4 (the recording, a kept result).
  QRegularExpression Named() const {
    const QString linked = QRegularExpression::escape(Q(dir.file("linked") + "/"));
    return QRegularExpression("(?:" + QRegularExpression::escape(Q(At(""))) + (link == TLink::Folder ? "|" + linked : "") +
                              ")(\\.talvex-[a-z]+-\\d+-\\d+|[^/\\n]*?\\.mp4)");
  }

  // Whether a and b differ at some byte from `from` on (a byte one has and
  // the other lacks counts).
  static bool DiffersFrom(const std::string& a, const std::string& b, size_t from) {
    if (a.size() != b.size() && std::max(a.size(), b.size()) > from) return true;
    for (size_t i = from; i < a.size() && i < b.size(); ++i)
      if (a[i] != b[i]) return true;
    return false;
  }

  // What each box and line says of a file, word by word, against the files
  // as they are: the recording's bytes and lock (plain: its bytes with its
  // lock undone), and the journal. A later word of a file's lock (a line
  // "locked again" after "not locked again yet") stands for it.
  std::string WordsUntrue(const std::vector<QString>& boxes, size_t earlier, const std::string& plain,
                          TLockState lock, const TJournalRead& journal) const {
    std::ostringstream bad;
    const bool own = plain == plainBefore, result = plain == resultPlain;
    const QRegularExpression named = Named();
    const QRegularExpression damagedFrom(QStringLiteral("may be damaged from byte (\\d+)"));
    const QRegularExpression lockWords(QStringLiteral(
        "(could not be locked again|not locked again yet|not locked again|stays unlocked|locked again)"));
    enum class TSaid { Relocked, NotRelocked, Unlocked };
    std::map<QString, std::pair<TSaid, QString>> lockSaid;
    for (size_t i = earlier; i < boxes.size(); ++i) {
      const QString& box = boxes[i];
      // Each word is of the file named last before it.
      std::vector<std::pair<qsizetype, QString>> paths;
      for (auto m = named.globalMatch(box); m.hasNext();) {
        const auto match = m.next();
        paths.push_back({match.capturedEnd(0), match.captured(0)});
      }
      const auto subject = [&](qsizetype at) {
        QString s;
        for (const auto& [end, path] : paths)
          if (end <= at) s = path;
        return s;
      };
      for (const auto& [end, path] : paths) {
        if (IsRecording(path)) continue;
        if (!path.contains("/.talvex-") && !path.contains("(new tags"))
          bad << "a box names " << path.toStdString() << ", a file the program never used; ";
      }
      for (auto m = damagedFrom.globalMatch(box); m.hasNext();) {
        const auto match = m.next();
        if (!IsRecording(subject(match.capturedStart(0)))) continue;
        const size_t n = match.captured(1).toULongLong();
        const bool prefix = plain.size() >= n && (plain.compare(0, n, resultPlain, 0, n) == 0 ||
                                                  plain.compare(0, n, plainBefore, 0, n) == 0);
        if (own || result || !DiffersFrom(plain, plainBefore, n) || !DiffersFrom(plain, resultPlain, n) || !prefix)
          bad << "a box says the recording may be damaged from byte " << n << ", but it holds "
              << (own ? "its own bytes" : result ? "the result" : "bytes not damaged from there") << "; ";
      }
      for (const char* words : {"not saved to ", "not put into "})
        for (qsizetype at = box.indexOf(words); at >= 0; at = box.indexOf(words, at + 1))
          if (!own && (box.mid(at + qsizetype(std::strlen(words))).startsWith(Q(Recording())) ||
                       box.mid(at + qsizetype(std::strlen(words))).startsWith(Q(Opened()))))
            bad << "a box says the tags were " << words << "the recording, but it does not hold its own bytes; ";
      for (const char* words : {" tags not saved", " tags not put in"})
        for (qsizetype at = box.indexOf(words); at >= 0; at = box.indexOf(words, at + 1))
          if (!own && (box.left(at).endsWith(Q(Recording())) || box.left(at).endsWith(Q(Opened()))))
            bad << "a line says the recording's tags were not saved or put in, but it does not hold its own bytes; ";
      for (auto m = lockWords.globalMatch(box); m.hasNext();) {
        const auto match = m.next();
        const QString words = match.captured(1), of = subject(match.capturedStart(0));
        if (of.isEmpty()) continue;
        if (words == "not locked again yet") {
          lockSaid.erase(of);
          continue;
        }
        const TSaid said = words == "stays unlocked" ? TSaid::Unlocked
                           : words == "locked again" ? TSaid::Relocked
                                                     : TSaid::NotRelocked;
        // "stays unlocked ..., so it could not be locked again": the first word holds.
        if (said == TSaid::NotRelocked && lockSaid.count(of) && lockSaid[of].first == TSaid::Unlocked) continue;
        lockSaid[of] = {said, box.mid(std::max<qsizetype>(0, match.capturedStart(0) - 80), 140)};
        if (said == TSaid::Unlocked && box.mid(match.capturedStart(0)).startsWith(
                                           "stays unlocked: the program was ended while it used it") &&
            !IsRecording(of) && !of.contains("(new tags"))
          bad << "a box says the program used " << of.toStdString() << " as a recording it unlocked; ";
      }
    }
    for (const auto& [of, said] : lockSaid) {
      if (!QFileInfo::exists(of)) {
        bad << "a box tells the lock of " << of.toStdString() << ", which does not exist; ";
        continue;
      }
      const TLockState state = IsRecording(of) ? lock : FileLockState(of);
      const QString real = QFileInfo(of).canonicalFilePath();
      // Kept as a file left plain, or as a tag record's recording or result.
      const auto same = [&](const QByteArray& path) {
        return !path.isEmpty() && QFileInfo(QString::fromUtf8(path)).canonicalFilePath() == real;
      };
      const bool kept =
          std::any_of(journal.Files.begin(), journal.Files.end(), [&](const auto& e) { return same(e.second.Path); }) ||
          std::any_of(journal.Tags.begin(), journal.Tags.end(), [&](const auto& t) {
            return same(t.second.Path) || same(t.second.Copy) || same(t.second.KeptAs);
          });
      if (said.first == TSaid::Relocked && state != TLockState::Locked)
        bad << "a box says " << of.toStdString() << " is locked again, but it is not (\"" << said.second.toStdString()
            << "\"); ";
      if (said.first != TSaid::Relocked && state != TLockState::Plain)
        bad << "a box says " << of.toStdString() << " is not locked, but it is (\"" << said.second.toStdString()
            << "\"); ";
      if (said.first == TSaid::Unlocked && state == TLockState::Plain && !kept)
        bad << "a box says " << of.toStdString() << " stays unlocked, but the journal does not keep it; ";
    }
    return bad.str();
  }

  // What a user would check after a start; empty when all holds, else
  // what does not. Also fills what the files show.
  // toldOnly: only whether what the boxes tell is true (a start that met a
  // fault may leave work for the next one).
  // earlier: how many of the boxes an earlier start showed, judged when it
  // ended; they count only for what the user learned (a working file they
  // named may have got its own name since, a recording they told unlocked
  // may be locked).
  std::string Judge(const std::vector<QString>& boxes, std::string& left, bool toldOnly = false,
                    size_t earlier = 0) const {
    std::ostringstream bad;
    const std::string rec = Recording();
    const std::string plain = PlainBytes(rec);
    const TLockState lock = FileLockState(Q(rec));
    const bool own = plain == plainBefore, result = plain == resultPlain;
    const TJournalRead journal = ReadJournal(Q(Journal()));
    const bool journalEmpty = !QFileInfo::exists(Q(Journal()));
    // The program's working files, and results kept for the user.
    const QStringList working =
        QDir(Q(At(""))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden) +
        QDir(Q(dir.path())).entryList({"unlocked.lst.*"}, QDir::Files | QDir::Hidden);
    const QStringList kept = QDir(Q(At(""))).entryList({"*(new tags*"}, QDir::Files);
    const QStringList others = working + kept;
    const auto joined = [&](size_t from) {
      QStringList b;
      for (size_t i = from; i < boxes.size(); ++i) b << boxes[i];
      return b.join("\n");
    };
    const QString all = joined(earlier), ever = joined(0);
    left = std::string(own ? "own bytes" : result ? "new bytes" : "neither") + ", " +
           (lock == TLockState::Locked ? "locked" : "plain") + ", journal " +
           (journalEmpty ? "empty" : std::to_string(journal.Files.size()) + " files " +
                                         std::to_string(journal.Tags.size()) + " tags") +
           (others.isEmpty() ? "" : ", left " + others.join(' ').toStdString()) + ", boxes " +
           std::to_string(boxes.size());
    const QString name = Q(rec);
    const bool damagedTold = ever.contains("may be damaged from byte");
    // The whole result under a name a box gives.
    const QRegularExpression named = Named();
    bool resultNamed = false;
    for (auto m = named.globalMatch(all); m.hasNext();) {
      const QString path = m.next().captured(0);
      if (IsRecording(path)) continue;
      if (!QFileInfo::exists(path)) {
        bad << "a box names " << path.toStdString() << ", which does not exist; ";
        continue;
      }
      const bool whole = PlainBytes(path.toStdString()) == resultPlain;
      resultNamed = resultNamed || whole;
      if (!whole && !all.contains("may not be whole") && !all.contains("which is not whole"))
        bad << path.toStdString() << " is told as the result but is not it; ";
      // Unless a box says it is not locked yet: a later start locks it.
      if (whole && FileLockState(path) != arrivedLock && !all.contains(path + ". It stays unlocked for now"))
        bad << path.toStdString() << " is kept in another lock state than the recording arrived in; ";
    }
    if (!toldOnly && !own && !result && !(damagedTold && resultNamed))
      bad << "the recording holds neither its bytes nor the result's, untold; ";
    if (!toldOnly && lock != arrivedLock) {
      const bool told = (ever.contains(name) || ever.contains(Q(Opened()))) && (ever.contains("could not be locked again") ||
                                                ever.contains("stays unlocked") || ever.contains("not locked again"));
      const bool kept = std::any_of(journal.Files.begin(), journal.Files.end(),
                                    [&](const auto& e) { return e.second.Path == rec.c_str(); });
      if (!told) bad << "the recording is not in the lock state it arrived in, and no box says why; ";
      if (!kept) bad << "the recording is not in its lock state, and the journal does not keep it; ";
    }
    if ((all.contains("restored whole") || all.contains("holds its new tags")) && !result)
      bad << "a box says the new tags are in, but the recording does not hold them; ";
    bad << WordsUntrue(boxes, earlier, plain, lock, journal);
    if (all.contains(" is gone") &&
        std::any_of(others.begin(), others.end(), [&](const QString& o) {
          return QFileInfo::exists(Q(At(o.toStdString()))) && PlainBytes(At(o.toStdString())) == resultPlain;
        }))
      bad << "a box says the result is gone, but it is there; ";
    if (toldOnly) return bad.str();
    if (journalEmpty && !working.isEmpty()) bad << "the journal is empty, but working files are left; ";
    // A result kept where no box names it is lost to the user.
    for (const QString& o : others)
      if (!ever.contains(o) && journalEmpty) bad << o.toStdString() << " is named by no box; ";
    return bad.str();
  }

  // The save ended at its n-th step.
  void SaveKilledAt(size_t n) {
    Arrive();
    // The hook is copied at each step: the count lives apart.
    auto count = std::make_shared<size_t>(0);
    Save([n, count](const char*, const std::string&) {
      if (++*count == n) ::kill(::getpid(), SIGKILL);
      return 0;
    });
  }

  // What a save left: every file a start acts on, with its bytes, mode
  // and modification time, and its device, inode and change time then.
  struct TSaved {
    struct TFile {
      std::string path, bytes;
      mode_t mode;
      struct timespec modified;
      struct stat was;
    };
    std::vector<TFile> files;
    bool recording = false;
  };
  TSaved Saved() const {
    TSaved saved;
    const auto keep = [&](const std::string& path) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) return;
      saved.files.push_back({path, ReadAll(path), st.st_mode & 07777, st.st_mtim, st});
    };
    keep(Recording());
    saved.recording = !saved.files.empty();
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden))
      keep(At(f.toStdString()));
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst*"}, QDir::Files | QDir::Hidden))
      keep(dir.file(f.toStdString()));
    return saved;
  }

  // That state again, by copy: the recording rewritten in place (its
  // inode kept), the other files made anew, each with its mode and
  // modification time. The journal then names the files by their device
  // and inode now, and the change times it took from them by the times
  // they have now; a change time it holds that was not a file's then
  // stays as it is, unlike any file's now.
  void Restore(const TSaved& saved) {
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(At(f.toStdString())));
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(dir.file(f.toStdString())));
    if (!saved.recording) ::unlink(Recording().c_str());
    // Each file's device and inode, and change time, then and now.
    std::vector<std::pair<std::string, std::string>> ids, changed;
    const auto number = [](auto v) { return std::to_string(v); };
    for (const TSaved::TFile& f : saved.files) {
      if (f.path.find("/unlocked.lst") != std::string::npos) continue;
      ::chmod(f.path.c_str(), 0600);
      WriteAll(f.path, f.bytes);
      ::chmod(f.path.c_str(), f.mode);
      const struct timespec times[2] = {{0, UTIME_OMIT}, f.modified};
      ::utimensat(AT_FDCWD, f.path.c_str(), times, 0);
      struct stat now{};
      ::stat(f.path.c_str(), &now);
      ids.push_back({number(f.was.st_dev) + ' ' + number(f.was.st_ino) + ' ',
                     number(now.st_dev) + ' ' + number(now.st_ino) + ' '});
      changed.push_back({number(ChangedNs(f.was)), number(ChangedNs(now))});
    }
    for (const TSaved::TFile& f : saved.files) {
      if (f.path.find("/unlocked.lst") == std::string::npos) continue;
      std::string edited;
      std::istringstream lines(f.bytes);
      for (std::string line; std::getline(lines, line);) {
        // A line names its file first ("tags " before a tag record's),
        // then its numbers; a tag record's seventh is the change time.
        const bool tags = line.rfind("tags ", 0) == 0;
        const size_t at = tags ? 5 : 0;
        for (const auto& [was, now] : ids)
          if (line.compare(at, was.size(), was) == 0) {
            line.replace(at, was.size(), now);
            break;
          }
        size_t field = line.find(' ', line.find(' ', at) + 1);
        for (int i = 0; tags && i < 6 && field != std::string::npos; ++i) field = line.find(':', field + 1);
        if (tags && field++ != std::string::npos) {
          const size_t end = line.find_first_not_of("0123456789-", field);
          for (const auto& [was, now] : changed)
            if (line.compare(field, end - field, was) == 0) {
              line.replace(field, end - field, now);
              break;
            }
        }
        edited += line + '\n';
      }
      if (!f.bytes.empty() && f.bytes.back() != '\n') edited.pop_back();
      WriteAll(f.path, edited);
      ::chmod(f.path.c_str(), f.mode);
    }
  }

  // The recording as it arrived, the save counted once.
  std::vector<std::string> Prepare(bool locked) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
    LockKey = DefaultLockKey;
    fixtures::WriteVideo(Recording(), apptest::SmallVideo(3));
    if (link == TLink::File) {
      EXPECT_EQ(::symlink(Recording().c_str(), Opened().c_str()), 0);
    } else if (link == TLink::Folder) {
      EXPECT_EQ(::symlink(At("").c_str(), dir.file("linked").c_str()), 0);
    }
    if (locked) {
      EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(Recording())));
    }
    arrived = ReadAll(Recording());
    arrivedLock = FileLockState(Q(Recording()));
    plainBefore = PlainBytes(Recording());
    const std::string counted = dir.file("counted");
    Save([counted](const char* what, const std::string& path) {
      WriteAll(counted, ReadAll(counted) + what + ' ' + path + '\n');
      return 0;
    });
    std::vector<std::string> steps;
    std::istringstream in(ReadAll(counted));
    for (std::string line; std::getline(in, line);) steps.push_back(line);
    resultPlain = PlainBytes(Recording());
    EXPECT_NE(resultPlain, plainBefore) << "the save put no tags in";
    EXPECT_EQ(FileLockState(Q(Recording())), arrivedLock);
    EXPECT_FALSE(QFileInfo::exists(Q(Journal())));
    EXPECT_GT(steps.size(), 5u);
    return steps;
  }

  // What a kill left, as far as a start would act on it: the journal's
  // records with their states, the files of the program, the lock.
  std::string StateLeft() const {
    std::string state = FileLockState(Q(Recording())) == TLockState::Locked ? "locked" : "plain";
    const TJournalRead read = ReadJournal(Q(Journal()));
    for (const auto& f : read.Files) state += f.second.Writing ? " entry:w" : " entry";
    for (const auto& [key, t] : read.Tags) state += " tags:" + std::to_string(int(t.State));
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden))
      state += " " + f.left(12).toStdString();
    state += PlainBytes(Recording()) == plainBefore ? " own" : PlainBytes(Recording()) == resultPlain ? " new" : " mixed";
    return state;
  }

  // All a start acts on, but for the times a new try changes: the files
  // of the recording and of the program, and the journal's records.
  std::string ExactlyLeft() const {
    std::ostringstream left;
    left << std::hash<std::string>()(ReadAll(Recording())) << (QFileInfo::exists(Q(Journal())) ? " journal" : "");
    const TJournalRead read = ReadJournal(Q(Journal()));
    for (const auto& [key, e] : read.Files) left << " entry " << e.Size << e.Writing;
    for (const auto& [key, t] : read.Tags)
      left << " tags " << int(t.State) << ' ' << t.CopySize << ' ' << t.CopiedTo << ' ' << t.Locked;
    left << " work " << read.Working.size() << " tell " << read.Untold.size();
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden))
      left << ' ' << f.left(12).toStdString() << ' ' << std::hash<std::string>()(ReadAll(At(f.toStdString())));
    // A new journal a kill left before it took the journal's name is
    // never read, only made anew or removed: its bytes change nothing.
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst.*"}, QDir::Files | QDir::Hidden))
      left << ' ' << f.toStdString();
    return left.str();
  }

  std::string arrived, plainBefore, resultPlain;
  TLockState arrivedLock = TLockState::Plain;
  std::unique_ptr<apptest::TCard> card;
  TLink link = TLink::None;
};

class CrashPoints : public CrashFixture, public ::testing::WithParamInterface<TScenario> {};

struct TRow {
  std::string step, left, fault;
};

std::string Table(const std::vector<TRow>& rows) {
  std::ostringstream out;
  out << "step the save was ended at (what it left) | after the start | fault\n";
  for (const TRow& r : rows) out << r.step << " | " << r.left << " | " << (r.fault.empty() ? "-" : r.fault) << '\n';
  return out.str();
}

// The row's fault, told with what the starts said; whether it has one.
bool Failed(TRow& row, const std::vector<QString>& told) {
  if (row.fault.empty()) return false;
  for (const QString& t : told) row.fault += "[told: " + t.toStdString() + "] ";
  return true;
}

// The table of steps tried, with what each left; a failure prints it.
void Report(bool failed, const std::vector<TRow>& rows) {
  EXPECT_FALSE(failed) << Table(rows);
  std::cout << Table(rows);
}

}  // namespace

TEST_P(CrashPoints, EachStepOfASaveEndedLeavesATrueStateAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TScenario& s = GetParam();
  if (s.card && !OnCard()) return;
  if (s.copyStep) qputenv("TALVEX_COPY_STEP", QByteArray::number(s.copyStep));
  link = s.link;
  const std::vector<std::string> steps = Prepare(s.locked);
  ASSERT_FALSE(HasFailure());
  if (s.copyStep) {
    EXPECT_GT(std::count_if(steps.begin(), steps.end(), [](const std::string& st) { return Begins(st, "copy step"); }), 2)
        << "the copy takes fewer than three steps";
  }
  std::vector<TRow> rows;
  bool failed = false;
  // A kill that leaves what an earlier one left (a journal write before
  // its rename, say) gives the start nothing new: its start is judged once.
  std::map<std::string, size_t> judged;
  for (size_t n = 1; n <= steps.size(); ++n) {
    SaveKilledAt(n);
    const std::string state = StateLeft();
    TRow row{std::to_string(n) + " " + steps[n - 1] + " (" + state + ")", "", ""};
    if (const auto same = judged.find(ExactlyLeft()); same != judged.end()) {
      row.left = "as after step " + std::to_string(same->second);
      rows.push_back(row);
      continue;
    }
    judged[ExactlyLeft()] = n;
    const std::vector<QString> boxes = StartInProcess();
    row.fault = Judge(boxes, row.left);
    failed = Failed(row, boxes) || failed;
    rows.push_back(row);
    ::unlink(Journal().c_str());
  }
  Report(failed, rows);
}

INSTANTIATE_TEST_SUITE_P(UserFiles, CrashPoints,
                         ::testing::Values(TScenario{"ArrivedLocked", true, false}, TScenario{"ArrivedPlain", false, false},
                                           TScenario{"ArrivedLockedOnExfat", true, true},
                                           TScenario{"ArrivedPlainOnExfat", false, true},
                                           // A copy of several steps, each journaled.
                                           TScenario{"ArrivedLockedCopiedInSteps", true, false, 16384},
                                           TScenario{"ArrivedPlainCopiedInSteps", false, false, 16384},
                                           // Opened by a symbolic link to it, or through one to its folder.
                                           TScenario{"ArrivedLockedOpenedByALink", true, false, 0, TLink::File},
                                           TScenario{"ArrivedLockedOpenedThroughALinkedFolder", true, false, 0,
                                                     TLink::Folder}),
                         [](const ::testing::TestParamInfo<TScenario>& info) { return info.param.id; });

namespace {

// A step that writes the journal: its new file's write or flush, or the
// flush of its folder.
bool JournalStep(const std::string& step, const std::string& journal) {
  const std::string folder = journal.substr(0, journal.rfind('/'));
  return Begins(step, "journal write ") || step == "flush " + journal + ".new" || step == "flush " + folder;
}

class JournalFaultsAtASave : public CrashFixture, public ::testing::WithParamInterface<TScenario> {};

}  // namespace

// A save whose journal cannot be written at one of its records (the write,
// the flush, or the folder's flush fails), which goes on to its end: its
// own box and the next start's are true, and no start tells of a save the
// program's end cut off.
TEST_P(JournalFaultsAtASave, EachJournalStepOfASaveFailedLeavesATrueStateAtTheNextStart) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TScenario& s = GetParam();
  if (s.card && !OnCard()) return;
  const std::vector<std::string> steps = Prepare(s.locked);
  ASSERT_FALSE(HasFailure());
  std::vector<TRow> rows;
  bool failed = false;
  std::map<std::string, size_t> judged;
  for (size_t n = 1; n <= steps.size(); ++n) {
    if (!JournalStep(steps[n - 1], Journal())) continue;
    Arrive();
    auto count = std::make_shared<size_t>(0);
    Save([n, count](const char*, const std::string&) { return ++*count == n ? EIO : 0; });
    std::vector<QString> told = SaveTold();
    TRow row{std::to_string(n) + " " + steps[n - 1] + " failed (EIO) (" + StateLeft() + ")", "", ""};
    std::string afterSave;
    row.fault = Judge(told, afterSave, true);
    std::string key = ExactlyLeft();
    for (const QString& t : told) key += t.toStdString();
    if (const auto same = judged.find(key); same != judged.end()) {
      row.left = "as after step " + std::to_string(same->second);
      failed = Failed(row, told) || failed;
      rows.push_back(row);
      continue;
    }
    judged[key] = n;
    const size_t saved = told.size();
    for (const QString& t : StartInProcess()) told.push_back(t);
    row.fault += Judge(told, row.left, false, saved);
    for (size_t i = saved; i < told.size(); ++i)
      if (told[i].contains("the program was ended") || told[i].contains("cut off"))
        row.fault += "a start tells of a save cut off by the program's end, which ran to its end; ";
    failed = Failed(row, told) || failed;
    rows.push_back(row);
    ::unlink(Journal().c_str());
  }
  Report(failed, rows);
}

INSTANTIATE_TEST_SUITE_P(UserFiles, JournalFaultsAtASave,
                         ::testing::Values(TScenario{"ArrivedLocked", true, false}, TScenario{"ArrivedPlain", false, false}),
                         [](const ::testing::TestParamInfo<TScenario>& info) { return info.param.id; });

namespace {

// The file read-only while it lives: a read-only bind mount over it, as a
// card's switch or a read-only share makes it (root ignores a file's mode).
class TReadOnly {
public:
  explicit TReadOnly(const std::string& file) : FFile(file) {
    FMounted = ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
    FReadOnly = FMounted && ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~TReadOnly() {
    if (FMounted) ::umount2(FFile.c_str(), 0);
  }
  TReadOnly(const TReadOnly&) = delete;
  TReadOnly& operator=(const TReadOnly&) = delete;
  bool ReadOnly() const { return FReadOnly; }

private:
  std::string FFile;
  bool FMounted = false, FReadOnly = false;
};

class ReadOnlyAtEachState : public CrashFixture, public ::testing::WithParamInterface<TScenario> {};

}  // namespace

// Each state a kill of the save leaves, met by a start while the recording
// is read-only: what it tells is true; once it can be written, a second
// start ends in a true state.
TEST_P(ReadOnlyAtEachState, AStartMeetingARecordingItCannotWriteTellsTrueAndALaterStartEndsTrue) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const std::vector<std::string> steps = Prepare(GetParam().locked);
  ASSERT_FALSE(HasFailure());
  std::vector<TRow> rows;
  bool failed = false;
  std::set<std::string> judged;
  for (size_t n = 1; n <= steps.size(); ++n) {
    SaveKilledAt(n);
    if (!judged.insert(ExactlyLeft()).second || !QFileInfo::exists(Q(Recording()))) continue;
    TRow row{std::to_string(n) + " " + steps[n - 1] + " (" + StateLeft() + ") | read-only", "", ""};
    std::vector<QString> told;
    std::string whileReadOnly;
    {
      TReadOnly readOnly(Recording());
      if (!readOnly.ReadOnly()) GTEST_SKIP() << "no read-only bind mount here: " << std::strerror(errno);
      // What it cannot do now waits for a later start.
      told = StartWith(nullptr, nullptr, [] { return true; });
      row.fault = Judge(told, whileReadOnly, true);
    }
    const size_t earlier = told.size();
    if (QFileInfo::exists(Q(Journal())))
      for (const QString& t : StartInProcess()) told.push_back(t);
    row.fault += Judge(told, row.left, false, earlier);
    row.left = "read-only: " + whileReadOnly + "; then: " + row.left;
    failed = Failed(row, told) || failed;
    rows.push_back(row);
    ::unlink(Journal().c_str());
  }
  Report(failed, rows);
}

INSTANTIATE_TEST_SUITE_P(UserFiles, ReadOnlyAtEachState,
                         ::testing::Values(TScenario{"ArrivedLocked", true, false}, TScenario{"ArrivedPlain", false, false}),
                         [](const ::testing::TestParamInfo<TScenario>& info) { return info.param.id; });

// Then the start after such a kill meets a second fault at each of its own
// steps, and a third start follows: what the second start told is true of
// the files, and the third ends in a true state with nothing the user must
// learn lost between them. The steps of each start are those its counted
// run takes; kills that leave the same files are tried once.
namespace {

enum class TFault { Kill, Term, NoSpace, RenameRefused, ReadOnly, HoldRecording, HoldResult, CloseAsked, JournalFails };

const char* FaultName(TFault f) {
  switch (f) {
    case TFault::Kill: return "kill";
    case TFault::Term: return "SIGTERM";
    case TFault::NoSpace: return "full disk";
    case TFault::RenameRefused: return "rename refused (EINVAL)";
    case TFault::ReadOnly: return "read-only recording";
    case TFault::HoldRecording: return "another program holds the recording";
    case TFault::HoldResult: return "another program holds the result";
    case TFault::CloseAsked: return "a close asked";
    case TFault::JournalFails: return "the journal's step fails (EIO)";
  }
  return "";
}

// Where a fault tells something new: a full disk where bytes are written,
// a refused rename at a rename, a read-only recording where it is changed;
// a kill, a signal, a hold or a close not right before a flush (a flush
// changes nothing they meet), and a hold or a close where a user's file is
// touched. Elsewhere each is the same as at the next such step. A close
// is asked only once the window is up (building: the step comes before).
bool Applies(TFault fault, const std::string& step, const std::string& journal, bool building) {
  const auto starts = [&](const char* what) { return step.rfind(what, 0) == 0; };
  const bool userFile = step.find(journal) == std::string::npos && !starts("flush");
  switch (fault) {
    case TFault::NoSpace: return starts("journal write") || starts("flush") || starts("copy step");
    case TFault::RenameRefused: return starts("rename");
    case TFault::ReadOnly: return step.find("DEV01_U120230101120000_k.mp4") != std::string::npos;
    case TFault::Kill:
    case TFault::Term: return !starts("flush");
    case TFault::CloseAsked: return userFile && !building;
    // The new file's flush failing leaves what its write failing leaves.
    case TFault::JournalFails: return JournalStep(step, journal) && step != "flush " + journal + ".new";
    default: return userFile;
  }
}

struct TFaultScenario {
  const char* id;
  bool locked;
  std::vector<TFault> faults;
  // Another program holds the recording as each start begins and lets go
  // once its window is up: the start leaves the recording to the watch,
  // whose steps then meet the faults.
  bool heldAtStart = false;
  bool card = false;  // on exFAT through FUSE
};

void PrintTo(const TFaultScenario& s, std::ostream* out) { *out << s.id; }

class StartFaultRuns : public CrashFixture {
protected:
  // The result of the journal's tag record, where it lies now.
  std::string ResultNow() const {
    for (const auto& [key, t] : ::Journal().Records().Tags) {
      for (const QByteArray& name : {t.Copy, t.KeptAs})
        if (!name.isEmpty() && QFileInfo::exists(QString::fromUtf8(name))) return name.toStdString();
    }
    return {};
  }

  // The second start, in a copy of the built program ended by sig at its
  // step m; false with why when it never came there.
  bool StartEndedAt(size_t m, int sig, std::string& why) {
    const std::string exe = dir.file("talvex");
    if (!QFileInfo::exists(Q(exe))) {
      EXPECT_TRUE(QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/talvex"), Q(exe)));
      ::chmod(exe.c_str(), 0755);
    }
    const std::string folder = dir.file("startsteps");
    QDir(Q(folder)).removeRecursively();
    QDir().mkpath(Q(folder));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TALVEX_STEPS", Q(folder + ":" + std::to_string(m)));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(Q(dir.path()));
    program.start(Q(exe), {});
    if (!program.waitForStarted()) {
      why = "the program did not start";
      return false;
    }
    const std::string stopped = folder + "/stopped";
    const bool came = WaitFor([&] {
      return ::access(stopped.c_str(), F_OK) == 0 || program.state() == QProcess::NotRunning;
    }, 120000) && ::access(stopped.c_str(), F_OK) == 0;
    ::kill(pid_t(program.processId()), came ? sig : SIGKILL);
    program.waitForFinished(30000);
    if (!came) why = "the program's start never came to its step " + std::to_string(m);
    return came;
  }

  // Another program's hold on the recording, let go once the file go is
  // there; none where there is no recording.
  std::unique_ptr<apptest::THeldElsewhere> HeldUntil(const std::string& go) const {
    if (!QFileInfo::exists(Q(Recording()))) return nullptr;
    return std::make_unique<apptest::THeldElsewhere>(Recording(), [go](int) { apptest::AwaitFile(go); });
  }

  // The second start with fault at its step m, in this process; its boxes.
  // Empty with why when the fault does not apply there.
  std::vector<QString> StartFaultedAt(size_t m, TFault fault, std::string& why, bool heldAtStart = false) {
    auto count = std::make_shared<size_t>(0);
    auto hold = std::make_shared<std::unique_ptr<apptest::THeldElsewhere>>();
    // The other program lets go once this file is there.
    const std::string go = dir.file("letgo");
    ::unlink(go.c_str());
    if (heldAtStart) *hold = HeldUntil(go);
    auto full = std::make_shared<bool>(false), readOnly = std::make_shared<bool>(false);
    auto applied = std::make_shared<bool>(false);
    // The window is up; the full disk met again since: the watch retries
    // what the disk refuses, the same at each of its turns while it stays full.
    auto isUp = std::make_shared<bool>(false), refusedSinceUp = std::make_shared<bool>(false);
    // A signal while the window is built, handled once it is up.
    auto caught = std::make_shared<bool>(false);
    const std::string rec = Recording();
    const auto hook = [=, this](const char* what, const std::string& path) -> int {
      const std::string step = what;
      if (++*count == m) {
        switch (fault) {
          case TFault::NoSpace: *full = *applied = true; break;
          case TFault::RenameRefused:
            if (step == "rename") {
              *applied = true;
              return EINVAL;
            }
            break;
          case TFault::ReadOnly: *readOnly = *applied = true; break;
          case TFault::HoldRecording:
          case TFault::HoldResult: {
            const std::string file = fault == TFault::HoldRecording ? rec : ResultNow();
            if (file.empty()) break;
            *hold = std::make_unique<apptest::THeldElsewhere>(file, [go](int) { apptest::AwaitFile(go); });
            *applied = (*hold)->Held();
            break;
          }
          case TFault::Term:
          case TFault::CloseAsked:
            // As the program's signal handler, or a window manager's close
            // button: served once the window serves events.
            if (!starting && FormMain) {
              *applied = true;
              TFormMain* form = FormMain;
              QTimer::singleShot(0, form, [form, fault] {
                if (fault == TFault::Term)
                  form->CloseRequested();
                else
                  form->close();
              });
            } else if (starting && fault == TFault::Term) {
              *applied = *caught = true;
            }
            break;
          case TFault::JournalFails:
            *applied = true;
            return EIO;
          case TFault::Kill: break;
        }
      }
      // A full disk takes no more bytes; a read-only file no change.
      if (*full && (step == "journal write" || step == "flush" || step == "copy step")) {
        *refusedSinceUp = *refusedSinceUp || *isUp;
        return ENOSPC;
      }
      if (*readOnly && path == rec) return EACCES;
      return 0;
    };
    const auto letGo = [hold, go] {
      if (!*hold) return;
      WriteAll(go, "");
      (*hold)->Wait();
    };
    // The other program lets go once the window is up.
    std::vector<QString> boxes = StartWith(
        hook,
        [&] {
          *isUp = true;
          if (*caught && FormMain) FormMain->CloseRequested();
          letGo();
        },
        [refusedSinceUp] { return *refusedSinceUp; },
        // A close and a signal reach the window.
        fault == TFault::Term || fault == TFault::CloseAsked);
    letGo();
    hold->reset();
    if (!*applied) {
      why = "does not apply at this step";
      return {};
    }
    return boxes;
  }

  // The second start with fault at its step m: killed there, else in this
  // process (a signal while the window is built is handled once it is up).
  std::vector<QString> SecondStart(size_t m, TFault fault, std::string& why, bool heldAtStart = false) {
    if (fault == TFault::Kill) {
      StartEndedAt(m, SIGKILL, why);
      return {};
    }
    return StartFaultedAt(m, fault, why, heldAtStart);
  }
};

class StartFaults : public StartFaultRuns, public ::testing::WithParamInterface<TFaultScenario> {};

// Rows of that table tried in each run: a save ended at the first step
// saveAt takes (with what it left), the start after it met by fault at the
// first of its steps startAt takes (with whether the journal on disk still
// holds a tag record), and a third start.
struct TStartFaultRow {
  const char* id;
  bool locked;
  std::function<bool(const std::string& step, const std::string& left)> saveAt;
  std::function<bool(const std::string& step, bool tagsJournaled)> startAt;
  TFault fault;
  // What a box of the second or the third start must say: a fact the user
  // must learn, which the boxes' truth alone does not ask for.
  const char* told = nullptr;
};

// The row's name, in place of its bytes.
void PrintTo(const TStartFaultRow& row, std::ostream* out) { *out << row.id; }

class StartFaultRows : public StartFaultRuns, public ::testing::WithParamInterface<TStartFaultRow> {};

// The save ended once the tool's result was whole on disk.
bool ResultWhole(const std::string& step, const std::string&) {
  return Begins(step, "flush ") && step.find("/.talvex-tags-") != std::string::npos;
}
// The start's rename of that result.
bool ResultRenamed(const std::string& step, bool) {
  return Begins(step, "rename ") && step.find("/.talvex-tags-") != std::string::npos;
}
// The start ended once the tag record had left the journal on disk.
bool RecordGone(const std::string& step, bool tagsJournaled) { return !tagsJournaled && !Begins(step, "flush"); }
// The save ended with the recording holding the whole result while the
// journal still says "copying" (state 2).
bool CopyEndedUnjournaled(const std::string&, const std::string& left) {
  return left.empty() || (left.find("tags:2") != std::string::npos && left.find(" new") != std::string::npos);
}
// The save ended in its copy (state 2), and the start's copy met a full disk.
bool InTheCopy(const std::string&, const std::string& left) {
  return left.empty() || left.find("tags:2") != std::string::npos;
}
bool StartsCopy(const std::string& step, bool) { return Begins(step, "copy step"); }
// The start's lock of the recording.
bool RelocksRecording(const std::string& step, bool) {
  return Begins(step, "lock ") && step.find("_k.mp4") != std::string::npos;
}

}  // namespace

TEST_P(StartFaultRows, ASecondFaultAtOneStepOfAStartLeavesNothingUntoldAndAThirdStartEndsTrue) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TStartFaultRow& r = GetParam();
  const std::vector<std::string> steps = Prepare(r.locked);
  ASSERT_FALSE(HasFailure());
  size_t n = 0;
  std::string left;
  for (size_t i = 1; i <= steps.size() && n == 0; ++i) {
    if (!r.saveAt(steps[i - 1], "")) continue;
    SaveKilledAt(i);
    left = StateLeft();
    if (r.saveAt(steps[i - 1], left)) n = i;
  }
  ASSERT_NE(n, 0u) << "no step of the save leaves what the row needs";
  const TSaved saved = Saved();
  // The start's steps, counted once.
  std::vector<std::string> startSteps;
  std::vector<bool> building, journaled;
  StartWith([&](const char* what, const std::string& path) {
    startSteps.push_back(std::string(what) + ' ' + path);
    building.push_back(starting);
    journaled.push_back(!ReadJournal(Q(Journal())).Tags.empty());
    return 0;
  });
  size_t m = 0;
  for (size_t i = 1; i <= startSteps.size() && m == 0; ++i)
    if (r.startAt(startSteps[i - 1], journaled[i - 1])) m = i;
  ASSERT_NE(m, 0u) << "no step of the start is the row's";
  Restore(saved);
  TRow row{std::to_string(n) + " " + steps[n - 1] + " (" + left + ") | start step " + std::to_string(m) + " " +
               startSteps[m - 1] + " | " + FaultName(r.fault),
           "", ""};
  std::string why;
  std::vector<QString> told = SecondStart(m, r.fault, why);
  ASSERT_EQ(why, "");
  std::string afterSecond;
  row.fault = Judge(told, afterSecond, true);
  const size_t earlier = told.size();
  if (QFileInfo::exists(Q(Journal())))
    for (const QString& t : StartInProcess()) told.push_back(t);
  const std::string wrong = Judge(told, row.left, false, earlier);
  row.left = "second: " + afterSecond + "; third: " + row.left;
  if (!wrong.empty()) row.fault += "after the third start: " + wrong;
  if (r.told && !QStringList(told.begin(), told.end()).join('\n').contains(r.told))
    row.fault += std::string("no start told \"") + r.told + "\"; ";
  const bool failed = Failed(row, told);
  Report(failed, {row});
}

INSTANTIATE_TEST_SUITE_P(
    UserFiles, StartFaultRows,
    ::testing::Values(
        // The result kept aside, the record gone, and the start ended before its box.
        TStartFaultRow{"ArrivedLockedKilledOnceTheResultIsKept", true, ResultWhole, RecordGone, TFault::Kill},
        TStartFaultRow{"ArrivedLockedTerminatedOnceTheResultIsKept", true, ResultWhole, RecordGone, TFault::Term},
        TStartFaultRow{"ArrivedPlainKilledOnceTheResultIsKept", false, ResultWhole, RecordGone, TFault::Kill},
        // The disk full at the start's copy of a result whole, or at its flush.
        TStartFaultRow{"ArrivedPlainDiskFullAtTheCopy", false,
                       [](const std::string&, const std::string& left) {
                         return left.empty() || left.find("tags:2") != std::string::npos;
                       },
                       [](const std::string& step, bool) { return Begins(step, "copy step"); }, TFault::NoSpace},
        TStartFaultRow{"ArrivedPlainDiskFullAtTheRecordingsFlush", false,
                       [](const std::string&, const std::string& left) {
                         return left.empty() || left.find("tags:1") != std::string::npos;
                       },
                       [](const std::string& step, bool) {
                         return Begins(step, "flush ") && step.find("DEV01_U120230101120000_k.mp4") != std::string::npos;
                       },
                       TFault::NoSpace},
        // The rename of the tool's result refused, as where a file system
        // cannot rename without replacing: the result takes its name by
        // the other way, a link.
        TStartFaultRow{"PlainResultRenameRefused", false, ResultWhole, ResultRenamed, TFault::RenameRefused},
        TStartFaultRow{"LockedResultRenameRefused", true, ResultWhole, ResultRenamed, TFault::RenameRefused},
        // Killed once the recording holds the result: the save's entry is
        // judged by the result, and the third start locks it again.
        TStartFaultRow{"LockedKilledAtTheLockAfterTheCopy", true,
                       [](const std::string& step, const std::string&) {
                         return Begins(step, "flush ") && step.find("_k.mp4") != std::string::npos;
                       },
                       RelocksRecording, TFault::Kill},
        // The full disk leaves the journal unable to name the kept result:
        // it stays under the name the journal lists, told, and a later
        // start names it.
        TStartFaultRow{"ArrivedLockedDiskFullAtTheCopy", true, InTheCopy, StartsCopy, TFault::NoSpace},
        // The copy had ended before "copied" was journaled; the start is
        // killed once the record left the journal: what it found is told.
        TStartFaultRow{"LockedKilledOnceTheEndedCopyIsForgotten", true, CopyEndedUnjournaled, RecordGone, TFault::Kill,
                       "holds its new tags"},
        // The recording cannot be written at the start's relock: told, and
        // kept in the journal, so the third start locks it again.
        TStartFaultRow{"LockedLeftPlainReadOnlyAtTheRelock", true,
                       [](const std::string&, const std::string& left) {
                         return left.empty() || (Begins(left, "plain entry") && left.find("tags:") == std::string::npos);
                       },
                       RelocksRecording, TFault::ReadOnly, "could not be locked again"},
        TStartFaultRow{"LockedCopyEndedReadOnlyAtTheRelock", true, CopyEndedUnjournaled, RelocksRecording,
                       TFault::ReadOnly, "It could not be locked again."}),
    [](const ::testing::TestParamInfo<TStartFaultRow>& info) { return info.param.id; });

TEST_P(StartFaults, EachStepOfAStartAfterAnEndedSaveMeetsASecondFaultAndAThirdStartEndsTrue) {
  // Hundreds of starts: the test command runs it (TALVEX_START_FAULTS=1),
  // the sanitizer builds, where a start takes many times as long, do not.
  if (qEnvironmentVariableIntValue("TALVEX_START_FAULTS") != 1)
    GTEST_SKIP() << "set TALVEX_START_FAULTS=1 to try each step of a start with a second fault";
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TFaultScenario& s = GetParam();
  if (s.card && !OnCard()) return;
  using TClock = std::chrono::steady_clock;
  const auto since = [](TClock::time_point from) { return std::chrono::duration<double>(TClock::now() - from).count(); };
  double saving = 0, counting = 0, restoring = 0, seconds = 0, thirds = 0;
  size_t thirdsRun = 0;
  const std::vector<std::string> steps = Prepare(s.locked);
  ASSERT_FALSE(HasFailure());
  // The save's kill points that leave distinct files, each state kept to
  // be restored for each of its rows, with the steps of the start after
  // it and which of them come while its window is built.
  struct TState {
    size_t n;
    std::string left;
    TSaved saved;
    std::vector<std::string> steps;
    std::vector<bool> building;
    // The files before each step of the start: what a kill there leaves;
    // and what it had told by then, which the user saw before such a kill.
    std::vector<TSaved> before;
    std::vector<std::vector<QString>> told;
  };
  std::map<std::string, size_t> distinct;
  std::vector<TState> states;
  auto from = TClock::now();
  for (size_t n = 1; n <= steps.size(); ++n) {
    SaveKilledAt(n);
    if (distinct.emplace(ExactlyLeft(), n).second) states.push_back({n, StateLeft(), Saved(), {}, {}, {}, {}});
  }
  saving = since(from);
  for (TState& state : states) {
    from = TClock::now();
    Restore(state.saved);
    const std::string go = dir.file("letgo");
    ::unlink(go.c_str());
    std::unique_ptr<apptest::THeldElsewhere> held = s.heldAtStart ? HeldUntil(go) : nullptr;
    std::vector<QString> boxes = StartWith(
        [&](const char* what, const std::string& path) {
          state.steps.push_back(std::string(what) + ' ' + path);
          state.building.push_back(starting);
          state.before.push_back(Saved());
          state.told.push_back(ToldSoFar());
          return 0;
        },
        [&] {
          WriteAll(go, "");
          if (held) held->Wait();
        });
    counting += since(from);
    ::unlink(Journal().c_str());
  }
  std::vector<TRow> rows;
  bool failed = false;
  std::map<std::string, size_t> judged;
  for (const TState& state : states) {
    for (size_t m = 1; m <= state.steps.size(); ++m) {
      for (TFault fault : s.faults) {
        if (!Applies(fault, state.steps[m - 1], Journal(), state.building[m - 1])) continue;
        // The steps before the window is up are the other instances'.
        if (s.heldAtStart && state.building[m - 1]) continue;
        // A kill leaves the files as they were before that step: restored
        // from the counted start, not made again by a copy of the program
        // ended there (seconds a row; StartFaultRows ends real starts so).
        // A signal while the window is built is taken as such a kill here,
        // the harder case: the handler, in place then, closes the window
        // once it is up (StartFaultRows tries it so).
        const bool ended = fault == TFault::Kill || (fault == TFault::Term && state.building[m - 1]);
        from = TClock::now();
        Restore(ended ? state.before[m - 1] : state.saved);
        restoring += since(from);
        TRow row{std::to_string(state.n) + " " + steps[state.n - 1] + " (" + state.left + ") | start step " +
                     std::to_string(m) + " " + state.steps[m - 1] + " | " + FaultName(fault),
                 "", ""};
        std::string why;
        from = TClock::now();
        const std::vector<QString> second =
            ended ? state.told[m - 1] : SecondStart(m, fault, why, s.heldAtStart);
        seconds += since(from);
        if (!why.empty()) {
          row.left = why;
          rows.push_back(row);
          ::unlink(Journal().c_str());
          continue;
        }
        std::string afterSecond;
        row.fault = Judge(second, afterSecond, true);
        // What the second start left and told, judged after a third start
        // once.
        std::string key = ExactlyLeft() + afterSecond;
        for (const QString& t : second) key += t.toStdString();
        if (const auto same = judged.find(key); same != judged.end()) {
          row.left = "second: " + afterSecond + "; third: as in row " + std::to_string(same->second);
          failed = Failed(row, second) || failed;
          rows.push_back(row);
          ::unlink(Journal().c_str());
          continue;
        }
        judged[key] = rows.size() + 1;
        std::vector<QString> told = second;
        from = TClock::now();
        // With no journal left a start has nothing to act on.
        if (QFileInfo::exists(Q(Journal()))) {
          ++thirdsRun;
          for (const QString& t : StartInProcess()) told.push_back(t);
        }
        thirds += since(from);
        std::string wrong = Judge(told, row.left, false, second.size());
        row.left = "second: " + afterSecond + "; third: " + row.left;
        if (!wrong.empty()) row.fault += "after the third start: " + wrong;
        failed = Failed(row, told) || failed;
        rows.push_back(row);
        ::unlink(Journal().c_str());
      }
    }
  }
  Report(failed, rows);
  std::cout << states.size() << " states made by " << steps.size() << " saves in " << saving << " s, their starts counted in "
            << counting << " s; " << rows.size() << " rows: restored in " << restoring << " s, second starts "
            << seconds << " s, " << thirdsRun << " third starts " << thirds << " s\n";
}

class RestoredStates : public StartFaultRuns, public ::testing::WithParamInterface<TScenario> {};

// The rows above restore each state a save left by copy: a start meets
// such a copy as it meets the state the save left, taking the same steps,
// telling the same and leaving the same files and journal.
TEST_P(RestoredStates, AStartMeetsAStateRestoredByCopyAsTheStateTheSaveLeft) {
  // Two starts for each state: run with the rows above.
  if (qEnvironmentVariableIntValue("TALVEX_START_FAULTS") != 1)
    GTEST_SKIP() << "set TALVEX_START_FAULTS=1 to compare each restored state with the state the save left";
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  if (GetParam().card && !OnCard()) return;
  const std::vector<std::string> steps = Prepare(GetParam().locked);
  ASSERT_FALSE(HasFailure());
  struct TOutcome {
    std::string before, steps, told, left, after;
    bool operator==(const TOutcome&) const = default;
  };
  const auto start = [&] {
    TOutcome o;
    o.before = ExactlyLeft();
    const std::vector<QString> boxes = StartWith([&](const char* what, const std::string& path) {
      o.steps += std::string(what) + ' ' + path + '\n';
      return 0;
    });
    for (const QString& b : boxes) o.told += b.toStdString() + '\n';
    Judge(boxes, o.left);
    o.after = ExactlyLeft();
    ::unlink(Journal().c_str());
    return o;
  };
  std::set<std::string> distinct;
  for (size_t n = 1; n <= steps.size(); ++n) {
    SaveKilledAt(n);
    if (!distinct.insert(ExactlyLeft()).second) continue;
    const TSaved saved = Saved();
    const TOutcome made = start();
    Restore(saved);
    const TOutcome restored = start();
    EXPECT_TRUE(made == restored) << "after the save's step " << n << " " << steps[n - 1] << ":\nmade by the save: "
                                  << made.before << "\n" << made.steps << made.told << made.left << "\n" << made.after
                                  << "\nrestored: " << restored.before << "\n" << restored.steps << restored.told
                                  << restored.left << "\n" << restored.after;
  }
  EXPECT_GT(distinct.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(UserFiles, RestoredStates,
                         ::testing::Values(TScenario{"ArrivedLocked", true, false}, TScenario{"ArrivedPlain", false, false},
                                           TScenario{"ArrivedLockedOnExfat", true, true},
                                           TScenario{"ArrivedPlainOnExfat", false, true}),
                         [](const ::testing::TestParamInfo<TScenario>& info) { return info.param.id; });

INSTANTIATE_TEST_SUITE_P(
    UserFiles, StartFaults,
    ::testing::Values(
        TFaultScenario{"ArrivedLockedKilled", true, {TFault::Kill}},
        TFaultScenario{"ArrivedPlainKilled", false, {TFault::Kill}},
        TFaultScenario{"ArrivedLockedTerminated", true, {TFault::Term}},
        TFaultScenario{"ArrivedPlainTerminated", false, {TFault::Term}},
        // One fault each, so that they run side by side.
        TFaultScenario{"ArrivedLockedDiskFull", true, {TFault::NoSpace}},
        TFaultScenario{"ArrivedPlainDiskFull", false, {TFault::NoSpace}},
        TFaultScenario{"ArrivedLockedRenameRefused", true, {TFault::RenameRefused}},
        TFaultScenario{"ArrivedPlainRenameRefused", false, {TFault::RenameRefused}},
        TFaultScenario{"ArrivedLockedReadOnly", true, {TFault::ReadOnly}},
        TFaultScenario{"ArrivedPlainReadOnly", false, {TFault::ReadOnly}},
        TFaultScenario{"ArrivedLockedHeld", true, {TFault::HoldRecording, TFault::HoldResult}},
        TFaultScenario{"ArrivedPlainHeld", false, {TFault::HoldRecording, TFault::HoldResult}},
        // The journal's write, its flush or its folder's flush fails once.
        TFaultScenario{"ArrivedLockedJournalFails", true, {TFault::JournalFails}},
        TFaultScenario{"ArrivedPlainJournalFails", false, {TFault::JournalFails}},
        // The start takes no step once its window is up, unless it left a
        // recording another program held to the watch: a close, a signal or
        // a kill meets the watch's settle, which copies serving events.
        TFaultScenario{"ArrivedLockedLeftToTheWatch", true, {TFault::Kill, TFault::Term, TFault::CloseAsked}, true},
        TFaultScenario{"ArrivedPlainLeftToTheWatch", false, {TFault::Kill, TFault::Term, TFault::CloseAsked}, true},
        // On a card, where a rename cannot refuse to replace: the start's
        // other way to a free name, ended at each of its steps.
        TFaultScenario{"ArrivedLockedOnExfatKilledOrTerminated", true, {TFault::Kill, TFault::Term}, false, true},
        TFaultScenario{"ArrivedPlainOnExfatKilledOrTerminated", false, {TFault::Kill, TFault::Term}, false, true}),
    [](const ::testing::TestParamInfo<TFaultScenario>& info) { return info.param.id; });
