// Rows of the table of acts that write or hold a user file: the export,
// the unlock of a listed recording at its open and its lock again at a
// close, each against another program renaming, deleting or replacing the
// recording, or taking the clip's folder away, at a moment of the act.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "FFDecode.h"
#include "FFEncode.h"
#include "IntentTable.h"
#include "ThumbList.h"
#include "WindowFixture.h"

using apptest::BoxOffScreen;
using apptest::JudgeIntentRow;
using apptest::Q;
using apptest::ReadAll;
using apptest::TFolderState;
using apptest::TIntentRow;
using apptest::WaitFor;

namespace {

// Answers what comes up while the window works, as TModalAnswer does, and
// notes of each box whether it stands within the screen.
class TRowAnswer {
public:
  std::function<void(TFormExport*)> onDialog;
  QStringList boxes;
  std::string offScreen;

  TRowAnswer() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      if (auto* box = apptest::BoxInFront()) {
        box->setProperty("answered", true);
        boxes << box->text();
        offScreen += BoxOffScreen(box);
        if (box->button(QMessageBox::No))
          box->button(QMessageBox::No)->click();
        else
          box->done(QMessageBox::Ok);
      } else if (auto* dlg = qobject_cast<TFormExport*>(QApplication::activeModalWidget());
                 dlg && dlg->isVisible() && onDialog) {
        auto f = onDialog;
        onDialog = nullptr;
        f(dlg);
      }
    });
    FTimer.start();
  }

private:
  QTimer FTimer;
};

std::string Quoted(const QStringList& boxes) {
  std::string out;
  for (const QString& b : boxes) out += " \"" + b.toStdString() + "\"";
  return boxes.isEmpty() ? " none" : out;
}

class IntentActs : public apptest::WindowTest, public ::testing::WithParamInterface<TIntentRow> {
protected:
  bool Is(const char* change) const { return std::strcmp(GetParam().change, change) == 0; }
  bool During() const { return std::strcmp(GetParam().moment, "during its copy") == 0; }

  // The window with the listed recording opened by a double-click.
  std::unique_ptr<TFormMain> OpenPlaying(const std::string& file) {
    auto f = Open();
    f->wmdropfiles({Q(file)});
    EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
    f->ui.VideoFileList->SetSelectedImage(0);
    f->VideoFileListDblClick();
    EXPECT_TRUE(WaitFor([&] { return !Cells.empty() && Cells[0].VideoStatus == 1; }));
    return f;
  }

  // Another recording put under name the way a program saves one: written
  // beside it, then renamed over it.
  void PutOtherUnder(const std::string& name, int seed, bool locked) {
    const std::string other = name + ".part";
    fixtures::WriteVideo(other, apptest::SmallVideo(seed));
    if (locked) ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(other)));
    ASSERT_EQ(::rename(other.c_str(), name.c_str()), 0);
  }

  // A recording that arrives locked, alone in a folder of its own.
  std::string LockedRecording() {
    QDir().mkpath(Q(dir.file("rec")));
    const std::string file = LockedVideo("rec/" + fixtures::RecorderName("DEV01", "U1", "20200101000000", "a"), 3);
    FLocked = ReadAll(file);
    return file;
  }

  // Once the window let it go: the recording is locked again where it went,
  // the file put under its name keeps its bytes, nothing else changed since
  // the change.
  std::string LetGoFaults(const std::string& file, const TFolderState& at, const std::string& replacement) const {
    std::string fault;
    const std::string moved = QFileInfo(Q(file)).fileName().toStdString() + ".moved.mp4";
    const std::string changed = TFolderState(Q(dir.file("rec"))).ChangedSince(at, {moved});
    if (!changed.empty()) fault += "files changed: " + changed;
    if (Is("renamed") && ReadAll(file + ".moved.mp4") != FLocked)
      fault += "the renamed recording is not locked again; ";
    if (Is("replaced by another file") && ReadAll(file) != replacement)
      fault += "the file put under its name changed; ";
    return fault;
  }

  // Renamed, deleted or replaced by another program; the replacement's bytes.
  std::string ChangeRecording(const std::string& file, bool replacementLocked) {
    if (Is("renamed")) EXPECT_EQ(::rename(file.c_str(), (file + ".moved.mp4").c_str()), 0);
    if (Is("deleted")) EXPECT_EQ(::unlink(file.c_str()), 0);
    if (!Is("replaced by another file")) return {};
    PutOtherUnder(file, 9, replacementLocked);
    return ReadAll(file);
  }

  std::string FLocked;
};

// ---------------------------------------------------------------------------
// The export

class ExportRows : public IntentActs {};

TEST_P(ExportRows, TheClipIsWholeUnderItsNameOrTheFailureIsToldWithItsReason) {
  const std::string src = dir.file("src"), out = dir.file("out");
  QDir().mkpath(Q(src));
  QDir().mkpath(Q(out));
  const std::string source = src + "/" + fixtures::RecorderName("DEV01", "U1", "20200101000000", "src");
  fixtures::VideoSpec spec = apptest::SmallVideo(4);
  spec.seconds = 8;
  spec.gop = 5;
  fixtures::WriteVideo(source, spec);
  auto f = OpenPlaying(source);
  const QString clip = Q(out + "/clip.mp4");
  bool readOnly = false;
  std::string fault;
  std::unique_ptr<TFolderState> srcAt;
  const TFolderState outBefore(Q(out));
  auto change = [&] {
    if (Is("source renamed")) ::rename(source.c_str(), (source + ".moved.mp4").c_str());
    if (Is("source deleted")) ::unlink(source.c_str());
    if (Is("target folder gone")) QDir(Q(out)).removeRecursively();
    // A read-only mount of the folder over it: the clip's working file,
    // open for writing before, is written on.
    if (Is("target folder read-only")) {
      readOnly = ::mount(out.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, out.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      if (!readOnly) fault += std::string("no read-only mount of its own: ") + std::strerror(errno) + "; ";
    }
    srcAt = std::make_unique<TFolderState>(Q(src));
  };
  auto unmount = qScopeGuard([&] {
    if (readOnly) ::umount2(out.c_str(), MNT_DETACH);
  });
  TRowAnswer answer;
  answer.onDialog = [&](TFormExport* d) {
    d->edSaveFile->setText(clip);
    d->rbNoEncrypt->setChecked(true);
    if (!During()) change();
    d->btnOK->click();
  };
  if (During()) {
    // Once the clip's working file holds some pictures, on the window's
    // thread while the copy waits for the report's return.
    f->Encoder()->SetProgressInterval(0);
    f->Encoder()->OnProgress = [&](TObject*, PProgressInfo info) {
      if (srcAt || info->FrameNumber < 10) return;
      if (QDir(Q(out)).entryList({".talvex-clip-*"}, QDir::Files | QDir::Hidden).isEmpty()) return;
      change();
    };
  }
  f->ui.edFrom->setText("00:00.000");
  f->ui.edTo->setText("00:07.000");
  f->ui.btnClip->click();
  EXPECT_TRUE(WaitFor([&] { return !answer.boxes.isEmpty() && apptest::BoxInFront() == nullptr; }));
  f->Encoder()->OnProgress = nullptr;
  if (!srcAt) fault += "the change was never made (the copy ended before a report); ";
  const bool done = answer.boxes == QStringList{Msg(37)};
  bool whole = false;
  if (QFileInfo::exists(clip)) {
    TFFDecoder d;
    whole = d.LoadFile(clip.toStdString()) && d.VideoStreamCount() > 0 && d.FileStreamInfo().Duration > 6000000;
  }
  if (done && !whole) fault += "the export was told done, but no whole clip is under its name; ";
  if (!done) {
    // Told as failed, with the cause that holds.
    const char* cause = Is("source renamed") || Is("source deleted") ? "is no longer under its name"
                        : Is("target folder gone")                    ? std::strerror(ENOENT)
                                                                      : std::strerror(EROFS);
    if (answer.boxes.size() != 1 || !answer.boxes[0].contains(cause))
      fault += std::string("the failure is not told as \"") + cause + "\": boxes" + Quoted(answer.boxes) + "; ";
    if (QFileInfo::exists(clip)) fault += "a failed export left a clip under its name; ";
  }
  if (srcAt) {
    const std::string srcChanged = TFolderState(Q(src)).ChangedSince(*srcAt);
    if (!srcChanged.empty()) fault += "the source folder changed: " + srcChanged;
  }
  // Only the clip, once done; a working file the read-only folder keeps
  // only where the journal names it for the next start to remove.
  std::vector<std::string> allowed;
  if (done) allowed.push_back("clip.mp4");
  const std::string journal = ReadAll(dir.file("unlocked.lst"));
  const TFolderState outAfter(Q(out));
  for (const auto& [name, digest] : outAfter.Files())
    if (readOnly && journal.find("work " + out + "/" + name + "\n") != std::string::npos) allowed.push_back(name);
  if (const std::string outChanged = outAfter.ChangedSince(outBefore, allowed); !outChanged.empty()) {
    fault += "the clip's folder changed: " + outChanged;
  }
  fault += answer.offScreen;
  JudgeIntentRow(GetParam(), fault);
  Close(f);
}

// A full folder at either moment, a read-only or missing one before the
// act: ClipExport's tests (ADiskThatFillsUp..., AFailedReplace...,
// AFolderTheClipCannotGoTo...).
INSTANTIATE_TEST_SUITE_P(
    Export, ExportRows,
    ::testing::Values(TIntentRow{"export", "source renamed", "before the act"},
                      TIntentRow{"export", "source deleted", "before the act"},
                      TIntentRow{"export", "source renamed", "during its copy"},
                      TIntentRow{"export", "source deleted", "during its copy"},
                      TIntentRow{"export", "target folder read-only", "during its copy"},
                      TIntentRow{"export", "target folder gone", "during its copy"}),
    apptest::IntentRowParamName);

// ---------------------------------------------------------------------------
// The unlock at an open: the listed recording, unlocked as it was listed,
// is renamed, deleted or replaced by another locked recording before the
// double-click.

class UnlockAtOpenRows : public IntentActs {};

TEST_P(UnlockAtOpenRows, OnlyTheListedRecordingChangesAndTheUserIsToldItNoLongerOpens) {
  const std::string file = LockedRecording();
  auto f = Open();
  f->wmdropfiles({Q(file)});
  std::string fault;
  if (f->ui.VideoFileList->ImageCount() != 1) fault += "the recording was not listed; ";
  const std::string replacement = ChangeRecording(file, true);
  const TFolderState at(Q(dir.file("rec")));
  TRowAnswer answer;
  f->ui.VideoFileList->SetSelectedImage(0);
  f->VideoFileListDblClick();
  if (!WaitFor([&] { return !answer.boxes.isEmpty() && apptest::BoxInFront() == nullptr; }))
    fault += "nothing was said; ";
  const char* told = Is("replaced by another file") ? "holds another file" : "is no longer under its name";
  if (answer.boxes.size() != 1 || !answer.boxes[0].contains(Q(file)) || !answer.boxes[0].contains(told))
    fault += std::string("not told that it ") + told + ": boxes" + Quoted(answer.boxes) + "; ";
  Close(f);
  fault += LetGoFaults(file, at, replacement) + answer.offScreen;
  JudgeIntentRow(GetParam(), fault);
}

INSTANTIATE_TEST_SUITE_P(
    UnlockAtOpen, UnlockAtOpenRows,
    ::testing::Values(TIntentRow{"unlock at open", "renamed", "between listing and the double-click"},
                      TIntentRow{"unlock at open", "deleted", "between listing and the double-click"},
                      TIntentRow{"unlock at open", "replaced by another file", "between listing and the double-click"}),
    apptest::IntentRowParamName);

// ---------------------------------------------------------------------------
// The lock at a close: the recording plays unlocked, another program
// renames, deletes or replaces it (by a plain recording), then the window
// closes.

class LockAtCloseRows : public IntentActs {};

TEST_P(LockAtCloseRows, TheRecordingIsLockedAgainWhereItIsAndNoOtherFileIsTouched) {
  const std::string file = LockedRecording();
  auto f = OpenPlaying(file);
  std::string fault;
  if (FileLockState(Q(file)) != TLockState::Plain) fault += "the recording does not play unlocked; ";
  const std::string replacement = ChangeRecording(file, false);
  const TFolderState at(Q(dir.file("rec")));
  TRowAnswer answer;
  // The program holds the recording open: it knows where it went.
  Close(f);
  fault += LetGoFaults(file, at, replacement) + answer.offScreen;
  JudgeIntentRow(GetParam(), fault);
}

INSTANTIATE_TEST_SUITE_P(
    LockAtClose, LockAtCloseRows,
    ::testing::Values(TIntentRow{"lock at close", "renamed", "while it plays"},
                      TIntentRow{"lock at close", "deleted", "while it plays"},
                      TIntentRow{"lock at close", "replaced by another file", "while it plays"}),
    apptest::IntentRowParamName);

}  // namespace
