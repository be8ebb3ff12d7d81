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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include "CardFixture.h"
#include "HoldFixture.h"
#include "PlayFixture.h"
#include "journal.h"
#include "steps.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

const TTagValues kTags{"Evening", "Gate", 4};

struct TScenario {
  const char* id;
  bool locked;
  bool card;  // on exFAT through FUSE
};

class CrashFixture : public apptest::Playing {
protected:
  std::string Journal() const { return dir.file("unlocked.lst"); }
  std::string Recording() const { return At("DEV01_U120230101120000_k.mp4"); }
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
      const std::string file = Recording();
      TFormMain::UseLockJournal(Q(Journal()));
      bool held = false;
      TFormMain::DecVideoFile(Q(file), held);
      {
        TUnlockedFileWrite own(Q(file), kTags);
        if (own.Refused().isEmpty()) {
          QStringList lines;
          RunAndCapture({Q(dir.file("LibAV/tool")), "-Title=" + kTags.Title, "-SubTitle=" + kTags.Comment,
                         "-Rating=" + QString::number(kTags.Rating), "-o", own.ToolOutput(), own.ToolInput()},
                        lines, 0);
          own.PutInPlace([](const std::function<void()>& copy) { copy(); });
        }
      }
      if (held) TFormMain::EncVideoFile(Q(file));
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }

  // The recording as it arrived, and nothing of an earlier try.
  void Arrive() {
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*", "*(new tags*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(At(f.toStdString())));
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst*"}, QDir::Files | QDir::Hidden))
      QFile::remove(Q(dir.file(f.toStdString())));
    ::chmod(Recording().c_str(), 0644);
    WriteAll(Recording(), arrived);
  }

  // The boxes a start shows, answered, until its journal holds no tag
  // record (the watch's included).
  std::vector<QString> StartInProcess(std::vector<std::string>* steps = nullptr) {
    if (!steps) return StartWith(nullptr);
    return StartWith([steps](const char* what, const std::string& path) {
      steps->push_back(std::string(what) + ' ' + path);
      return 0;
    });
  }

  // A start in this process whose steps pass through hook; starting is
  // true while the window is built (its start's settle runs there). Once
  // the window is up, up runs. The start ends when its journal holds no
  // tag record or its window has closed.
  std::vector<QString> StartWith(const std::function<int(const char*, const std::string&)>& hook,
                                 const std::function<void()>& up = nullptr) {
    std::vector<QString> boxes;
    if (hook) SetDurableStepHook(hook);
    starting = true;
    auto f = std::make_unique<TFormMain>(Q(dir.path()));
    starting = false;
    FormMain = f.get();
    f->show();
    EXPECT_TRUE(WaitFor([&] { return f->isVisible() && bCellsCreated; }));
    const auto drain = [&] {
      QApplication::processEvents();
      while (QMessageBox* box = apptest::BoxInFront()) {
        boxes.push_back(box->text());
        box->setProperty("answered", true);
        box->button(QMessageBox::Ok)->click();
        QApplication::processEvents();
      }
    };
    drain();
    if (up) up();
    // The cap only stops a hang: a record that stays is judged below.
    WaitFor([&] {
      drain();
      return ::Journal().Records().Tags.empty() || !f->isVisible();
    }, 30000);
    drain();
    Close(f);
    SetDurableStepHook(nullptr);
    return boxes;
  }

  // What a user would check after a start; empty when all holds, else
  // what does not. Also fills what the files show.
  // toldOnly: only whether what the boxes tell is true (a start that met a
  // fault may leave work for the next one).
  std::string Judge(const std::vector<QString>& boxes, std::string& left, bool toldOnly = false) const {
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
    const QString all = [&] {
      QStringList b;
      for (const QString& t : boxes) b << t;
      return b.join("\n");
    }();
    left = std::string(own ? "own bytes" : result ? "new bytes" : "neither") + ", " +
           (lock == TLockState::Locked ? "locked" : "plain") + ", journal " +
           (journalEmpty ? "empty" : std::to_string(journal.Files.size()) + " files " +
                                         std::to_string(journal.Tags.size()) + " tags") +
           (others.isEmpty() ? "" : ", left " + others.join(' ').toStdString()) + ", boxes " +
           std::to_string(boxes.size());
    const QString name = Q(rec);
    const bool damagedTold = all.contains("may be damaged from byte");
    // The whole result under a name a box gives.
    const QRegularExpression named(QRegularExpression::escape(Q(At(""))) +
                                   "(\\.talvex-[a-z]+-\\d+-\\d+|[^/\\n]*?\\.mp4)");
    bool resultNamed = false;
    for (auto m = named.globalMatch(all); m.hasNext();) {
      const QString path = m.next().captured(0);
      if (path == name) continue;
      if (!QFileInfo::exists(path)) {
        bad << "a box names " << path.toStdString() << ", which does not exist; ";
        continue;
      }
      const bool whole = PlainBytes(path.toStdString()) == resultPlain;
      resultNamed = resultNamed || whole;
      if (!whole && !all.contains("may not be whole") && !all.contains("which is not whole"))
        bad << path.toStdString() << " is told as the result but is not it; ";
      if (whole && FileLockState(path) != arrivedLock)
        bad << path.toStdString() << " is kept in another lock state than the recording arrived in; ";
    }
    if (!toldOnly && !own && !result && !(damagedTold && resultNamed))
      bad << "the recording holds neither its bytes nor the result's, untold; ";
    if (!toldOnly && lock != arrivedLock) {
      const bool told = all.contains(name) && (all.contains("could not be locked again") ||
                                               all.contains("stays unlocked") || all.contains("not locked again"));
      const bool kept = std::any_of(journal.Files.begin(), journal.Files.end(),
                                    [&](const auto& e) { return e.second.Path == rec.c_str(); });
      if (!told) bad << "the recording is not in the lock state it arrived in, and no box says why; ";
      if (!kept) bad << "the recording is not in its lock state, and the journal does not keep it; ";
    }
    if ((all.contains("restored whole") || all.contains("holds its new tags")) && !result)
      bad << "a box says the new tags are in, but the recording does not hold them; ";
    if (all.contains("could not be locked again") && lock != TLockState::Plain)
      bad << "a box says it could not be locked again, but it is locked; ";
    if (all.contains(" is gone") &&
        std::any_of(others.begin(), others.end(), [&](const QString& o) {
          return QFileInfo::exists(Q(At(o.toStdString()))) && PlainBytes(At(o.toStdString())) == resultPlain;
        }))
      bad << "a box says the result is gone, but it is there; ";
    if (toldOnly) return bad.str();
    if (journalEmpty && !working.isEmpty()) bad << "the journal is empty, but working files are left; ";
    // A result kept where no box names it is lost to the user.
    for (const QString& o : others)
      if (!all.contains(o) && journalEmpty) bad << o.toStdString() << " is named by no box; ";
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

  // The recording as it arrived, the save counted once.
  std::vector<std::string> Prepare(bool locked) {
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
    LockKey = DefaultLockKey;
    fixtures::WriteVideo(Recording(), apptest::SmallVideo(3));
    if (locked) EXPECT_TRUE(TFormMain::XorFile(Q(Recording())));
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
    for (const QString& f : QDir(Q(At(""))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden))
      left << ' ' << f.left(12).toStdString() << ' ' << std::hash<std::string>()(ReadAll(At(f.toStdString())));
    for (const QString& f : QDir(Q(dir.path())).entryList({"unlocked.lst.*"}, QDir::Files | QDir::Hidden))
      left << ' ' << f.toStdString() << ' ' << std::hash<std::string>()(ReadAll(dir.file(f.toStdString())));
    return left.str();
  }

  std::string arrived, plainBefore, resultPlain;
  TLockState arrivedLock = TLockState::Plain;
  bool starting = false;
  std::unique_ptr<apptest::TCard> card;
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
  const std::vector<std::string> steps = Prepare(s.locked);
  ASSERT_FALSE(HasFailure());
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
                                           TScenario{"ArrivedPlainOnExfat", false, true}),
                         [](const ::testing::TestParamInfo<TScenario>& info) { return info.param.id; });

