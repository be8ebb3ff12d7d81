// A tag save whose recording another program renames, deletes or replaces
// at each moment of the save, and one opened through a symbolic link: every
// box is true of the files and fits the screen, no file but the recording
// changes, the tags are where the box says, and the fields keep them where
// the box says they were not saved.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "IntentTable.h"
#include "PlayFixture.h"
#include "journal.h"
#include "steps.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::TFolderState;
using apptest::TIntentRow;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

enum class TChange { Renamed, Deleted, Replaced, RenamedOver, None };
enum class TMoment { AtStart, AfterOpen, ToolRun, Copy, After, None };

struct TRenameRow {
  TIntentRow row;
  TChange change;
  TMoment moment;
};
void PrintTo(const TRenameRow& r, std::ostream* out) { *out << apptest::IntentRowName(r.row); }

// Every message box the window shows while it lives: its text (the details
// too) and whether it stood off the screen, each closed once read.
class TBoxes {
public:
  struct TSeen {
    QMessageBox::Icon Icon;
    QString Text;
    std::string OffScreen;
  };
  std::vector<TSeen> Seen;
  TBoxes() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* box = apptest::BoxInFront();
      if (!box || !box->isVisible()) return;
      box->setProperty("answered", true);
      Seen.push_back({box->icon(), box->text() + "\n" + box->detailedText(), apptest::BoxOffScreen(box)});
      box->done(QMessageBox::Ok);
    });
    FTimer.start();
  }

private:
  QTimer FTimer;
};

class IntentRename : public apptest::Playing, public ::testing::WithParamInterface<TRenameRow> {
protected:
  std::string Folder() const { return dir.file("rec"); }
  std::string Renamed() const { return Folder() + "/renamed.mp4"; }
  std::string Moved() const { return Folder() + "/moved.mp4"; }

  // The change, made by another program.
  void Change(TChange change, const std::string& rec) {
    switch (change) {
      case TChange::Renamed: ASSERT_EQ(::rename(rec.c_str(), Renamed().c_str()), 0); break;
      case TChange::Deleted: ASSERT_EQ(::unlink(rec.c_str()), 0); break;
      case TChange::Replaced:
        ASSERT_EQ(::rename(rec.c_str(), Moved().c_str()), 0);
        WriteAll(rec + ".new", FOther);
        ASSERT_EQ(::rename((rec + ".new").c_str(), rec.c_str()), 0);
        break;
      case TChange::RenamedOver:
        // Another file renamed over its name: the recording has none left.
        WriteAll(rec + ".new", FOther);
        ASSERT_EQ(::rename((rec + ".new").c_str(), rec.c_str()), 0);
        break;
      case TChange::None: break;
    }
  }

  static QString Title(const std::string& file) {
    QStringList lines;
    RunAndCapture({QStandardPaths::findExecutable("exiftool"), "-b", "-Title", Q(file)}, lines);
    return lines.join(QString());
  }

  std::string FOther;
};

constexpr const char* kTyped = "Typed for it";

TEST_P(IntentRename, TheBoxTellsWhereTheTagsWent) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
  const TRenameRow& r = GetParam();
  ASSERT_TRUE(QDir().mkpath(Q(Folder())));
  const std::string store = dir.file("store");
  std::string rec = Recording(Folder(), RecName({"M", 0, 2}), 2, false);
  FOther = ReadAll(Recording(dir.path(), RecName({"O", 0, 3}), 3, false));
  // Opened through a link in the folder, to a recording in another.
  std::string target = rec, opened = rec;
  if (r.change == TChange::None) {
    ASSERT_TRUE(QDir().mkpath(Q(store)));
    target = store + "/target.mp4";
    ASSERT_EQ(::rename(rec.c_str(), target.c_str()), 0);
    opened = rec = Folder() + "/link.mp4";
    ASSERT_EQ(::symlink(target.c_str(), rec.c_str()), 0);
  }
  if (r.moment == TMoment::ToolRun)
    // The save's run (it names its result) waits at the gate; the read at
    // the open does not.
    WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \" $* \" in *\" -o \"*) touch '" + dir.file("started") +
                                         "'\n  while [ ! -e '" + dir.file("go") +
                                         "' ]; do sleep 0.02; done;;\nesac\nexec exiftool \"$@\"\n");
  else
    ASSERT_TRUE(apptest::RealMetaTool(dir.file("LibAV/tool")));
  ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(opened)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  // Paused: the fields stand for this recording until the save ends.
  f->ui.btnPlay->click();
  ASSERT_TRUE(WaitFor([&] { return P(0)->Paused(); }, kCap));
  f->ui.cbTitle->setEditText(kTyped);
  f->star1Click(f->ui.star[2]);
  const TFolderState before(Q(Folder())), storeBefore(Q(store));

  auto once = std::make_shared<std::atomic<bool>>(true);
  const auto at = [&](TTagState state) {
    SetDurableStepHook([=, this](const char* what, const std::string&) {
      if (std::strcmp(what, "journal write") != 0) return 0;
      for (const auto& [key, t] : Journal().Records().Tags)
        if (t.State == state && once->exchange(false)) Change(r.change, rec);
      return 0;
    });
  };
  if (r.moment == TMoment::AfterOpen) at(TTagState::Admitted);
  if (r.moment == TMoment::After) at(TTagState::Copied);
  // Once the journal says the result is whole, as the copy begins: a
  // change made within a step is seen by the step's own look after it.
  if (r.moment == TMoment::Copy) at(TTagState::Whole);
  QTimer gate;
  QObject::connect(&gate, &QTimer::timeout, [&] {
    if (!QFileInfo::exists(Q(dir.file("started"))) || QFileInfo::exists(Q(dir.file("go")))) return;
    Change(r.change, rec);
    WriteAll(dir.file("go"), "");
  });
  gate.start(5);
  auto release = qScopeGuard([&] {
    WriteAll(dir.file("go"), "");
    SetDurableStepHook(nullptr);
  });
  // The target cannot be written: the save says so, naming the file.
  if (r.change == TChange::None) {
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
  }
  std::string fault;
  const auto say = [&](const std::string& what) { fault += what + "; "; };
  TBoxes boxes;
  // Between the click and the save's open of the recording.
  if (r.moment == TMoment::AtStart) Change(r.change, rec);
  f->SetMetaData(Q(rec));
  SetDurableStepHook(nullptr);
  gate.stop();
  ASSERT_TRUE(WaitFor([&] { return !boxes.Seen.empty(); }, kCap));

  // Where the tags are to be, and what the box must say.
  const QString box = boxes.Seen[0].Text;
  // The tags went into the recording, under whatever name.
  const bool saved = box.contains(Msg(42)) || box.contains("The information went into the recording chosen");
  std::string holder;  // the file that is to hold the tags ("" none)
  QStringList must;
  const QString name = Q(rec);
  if (r.change == TChange::None) {
    // Only the link's name was seen: the texts name it, with its target.
    const QString shown = Q(opened) + " (" + Q(target) + ")";
    must << shown + " is read-only";
    if (DailyLog().find((shown + " tags not saved").toStdString()) == std::string::npos)
      say("the daily log does not name " + shown.toStdString());
  } else if (r.change == TChange::RenamedOver && r.moment == TMoment::AtStart) {
    must << name + " now holds another file, which another program put there: the tags were not saved";
  } else if (r.change == TChange::RenamedOver && (r.moment == TMoment::AfterOpen || r.moment == TMoment::ToolRun)) {
    must << "During the save another program put another file under the name " + name;
  } else if (r.change == TChange::RenamedOver) {
    // During the copy or after it: the tags went into the recording, which
    // has no name any more.
    must << name + " came to hold another file, which was left as it is" << "no name any more";
  } else if (r.moment == TMoment::AtStart) {
    must << name + " is no longer under its name: the tags were not saved";
  } else if (r.change == TChange::Renamed) {
    holder = Renamed();
    must << "renamed" << Q(Renamed());
  } else if (r.change == TChange::Replaced) {
    holder = Moved();
    must << name + " came to hold another file, which was left as it is" << Q(Moved());
  } else {
    must << name + " was deleted during the save" << "the tags were not saved";
  }
  for (const QString& m : must)
    if (!box.contains(m)) say("the box lacks \"" + m.toStdString() + "\"");
  for (const char* never : {"another program wrote", "another program changed", "/proc/self/fd", "may be damaged"})
    if (box.contains(never)) say(std::string("the box says \"") + never + "\"");
  if (r.change == TChange::Renamed && r.moment != TMoment::AtStart && box.contains("came to hold another file"))
    say("a rename told as another file under the name");
  // Renamed over, the recording chosen has no name: where the box says the
  // tags went into it, it also says so.
  if (r.change != TChange::RenamedOver && saved != !holder.empty()) say(saved ? "told as saved" : "told as not saved");
  for (const auto& b : boxes.Seen)
    if (!b.OffScreen.empty()) say(b.OffScreen);
  if (!holder.empty() && Title(holder) != kTyped) say("the tags are not in " + holder);
  // The recording meant changes, under whatever name it bears now; nothing
  // else does, and no working file is left.
  std::vector<std::string> allowed;
  if (r.change != TChange::None) allowed.push_back(QDir(Q(Folder())).relativeFilePath(Q(rec)).toStdString());
  if (r.change == TChange::Renamed) allowed.push_back("renamed.mp4");
  if (r.change == TChange::Replaced) allowed.push_back("moved.mp4");
  const TFolderState after(Q(Folder()));
  fault += after.ChangedSince(before, allowed);
  if ((r.change == TChange::Replaced || r.change == TChange::RenamedOver) && ReadAll(rec) != FOther)
    say("the file now under the name changed");
  if (r.change == TChange::None) fault += TFolderState(Q(store)).ChangedSince(storeBefore);
  // Not saved: the renamed recording holds what it held.
  if (holder.empty() && r.change == TChange::Renamed) {
    const auto now = after.Files().find("renamed.mp4");
    if (now == after.Files().end() || now->second != before.Files().at(QFileInfo(Q(rec)).fileName().toStdString()))
      say("the renamed recording changed though the tags were not saved");
  }
  if (!saved && (f->ui.cbTitle->currentText() != kTyped || f->Rating() != 3)) say("the typed tags were dropped");
  if (!fault.empty()) fault += "box: " + box.toStdString();
  apptest::JudgeIntentRow(r.row, fault);
  Close(f);
}

// A tool that fails with a long error: the box stands within the screen,
// its button too, and the whole error is in it (its details scroll).
TEST_F(IntentRename, ALongErrorFitsTheScreen) {
  ASSERT_TRUE(QDir().mkpath(Q(Folder())));
  const std::string rec = Recording(Folder(), RecName({"M", 0, 2}), 2, false);
  WriteAll(dir.file("LibAV/tool"),
           "#!/bin/sh\ni=0\nwhile [ $i -lt 400 ]; do echo \"Error: line $i of a long reason\"; i=$((i+1)); done\n"
           "exit 1\n");
  ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  auto f = Open();
  f->ui.cbTitle->setEditText(kTyped);
  TBoxes boxes;
  EXPECT_FALSE(f->SetMetaData(Q(rec)));
  ASSERT_TRUE(WaitFor([&] { return !boxes.Seen.empty(); }, kCap));
  EXPECT_EQ(boxes.Seen[0].OffScreen, "");
  EXPECT_TRUE(boxes.Seen[0].Text.contains("line 399 of a long reason")) << boxes.Seen[0].Text.size();
  EXPECT_EQ(f->ui.cbTitle->currentText(), kTyped);
  Close(f);
}

std::vector<TRenameRow> Rows() {
  std::vector<TRenameRow> rows;
  const std::pair<TChange, const char*> changes[] = {
      {TChange::Renamed, "renamed"},
      {TChange::Deleted, "deleted"},
      {TChange::Replaced, "replaced by another file"},
      {TChange::RenamedOver, "another file renamed over it"}};
  const std::pair<TMoment, const char*> moments[] = {{TMoment::AtStart, "at the act's start"},
                                                     {TMoment::AfterOpen, "at its open"},
                                                     {TMoment::ToolRun, "during the tool's run"},
                                                     {TMoment::Copy, "during its copy"},
                                                     {TMoment::After, "after it"}};
  // Not here: a file moved away and another put under the name before the
  // save opens it (the rows of the fields' recording have it).
  for (const auto& [change, c] : changes)
    for (const auto& [moment, m] : moments)
      if (change != TChange::Replaced || moment != TMoment::AtStart) rows.push_back({{"tag save", c, m}, change, moment});
  // Read-only, so that the save's box names the recording.
  rows.push_back({{"tag save", "through a link", "—"}, TChange::None, TMoment::None});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(IntentTable, IntentRename, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRenameRow>& info) {
                           return apptest::IntentRowName(info.param.row);
                         });

}  // namespace
