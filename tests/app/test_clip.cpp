// Clip export from the export button with the file open in the main cell:
// typed ranges, ranges against the end of the recording, clips that hold
// nothing, the name written and a file already there, folders the clip
// cannot go to, a disk that fills up while the clip is written, and a close
// during an export.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Application.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "ThumbList.h"
#include "WindowFixture.h"
#include "XInput.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::TModalAnswer;
using apptest::TSmallDisk;
using apptest::WaitFor;

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

class ClipExport : public apptest::WindowTest {
protected:
  // The window with a 2 s recording (25 pictures a second, no sound) open in
  // its main cell.
  std::unique_ptr<TFormMain> OpenWithRecording(const fixtures::VideoSpec& spec) {
    auto f = Open();
    source = dir.file(fixtures::RecorderName("DEV01", "U1", "20200101000000", "src"));
    fixtures::WriteVideo(source, spec);
    f->wmdropfiles({Q(source)});
    EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
    f->ui.VideoFileList->SetSelectedImage(0);
    f->VideoFileListDblClick();
    EXPECT_TRUE(WaitFor([&] { return !Cells.empty() && Cells[0].VideoStatus == 1; }, 60000));
    return f;
  }

  // Runs the export button on the range; the dialog, when it comes, names
  // the clip and chooses the lock. Returns the boxes shown.
  QStringList Export(TFormMain& f, const char* from, const char* to, const QString& clip, bool lock,
                     bool* dialogShown = nullptr) {
    TModalAnswer answer;
    bool shown = false;
    answer.onDialog = [&](TFormExport* d) {
      shown = true;
      d->edSaveFile->setText(clip);
      (lock ? d->rbEncrypt : d->rbNoEncrypt)->setChecked(true);
      d->btnOK->click();
    };
    f.ui.edFrom->setText(from);
    f.ui.edTo->setText(to);
    f.ui.btnClip->click();
    Answered();
    if (dialogShown) *dialogShown = shown;
    EXPECT_TRUE(f.ui.btnClip->isEnabled());
    return answer.boxes;
  }

  // The boxes only report: the export is over before they are answered.
  static void Answered() { EXPECT_TRUE(WaitFor([] { return apptest::BoxInFront() == nullptr; })); }

  static int64_t ClipDuration(const QString& clip, bool* picture) {
    TFFDecoder d;
    *picture = false;
    if (!d.LoadFile(clip.toStdString())) return -1;
    *picture = d.VideoStreamCount() > 0;
    return d.FileStreamInfo().Duration;
  }

  std::string source;
};

TEST_F(ClipExport, RangesAgainstTheEndOfTheRecording) {
  fixtures::VideoSpec spec = apptest::SmallVideo(2);
  spec.seconds = 2.0;
  spec.gop = 5;  // a copied clip starts at a key picture
  auto f = OpenWithRecording(spec);
  enum Outcome { Done, Refused, Failed };
  struct {
    const char *name, *from, *to;
    Outcome outcome;
    int64_t minUs, maxUs;  // the clip's duration when done
  } cases[] = {
      {"inside", "00:00.200", "00:01.000", Done, 700000, 900000},
      {"crossing the end", "00:01.500", "00:05.000", Done, 300000, 600000},
      {"at the end", "00:02.000", "00:03.000", Refused, 0, 0},
      {"past the end", "01:05.500", "01:10.000", Refused, 0, 0},
      // Starts inside, after the last picture: the clip would hold nothing.
      {"empty", "00:01.990", "00:02.500", Failed, 0, 0},
  };
  for (auto& c : cases) {
    QString clip = Q(dir.file(std::string("clip-") + c.name + ".mp4"));
    bool dialog = false;
    QStringList boxes = Export(*f, c.from, c.to, clip, true, &dialog);
    ASSERT_EQ(boxes.size(), 1) << c.name;
    switch (c.outcome) {
      case Done: {
        EXPECT_EQ(boxes[0], Msg(37)) << c.name;
        EXPECT_EQ(FileLockState(clip), TLockState::Locked) << c.name;
        bool wasLocked = false;
        TUserFiles::Locks().DecVideoFile(clip, wasLocked);
        bool picture = false;
        int64_t d = ClipDuration(clip, &picture);
        EXPECT_TRUE(picture) << c.name;
        EXPECT_GE(d, c.minUs) << c.name;
        EXPECT_LE(d, c.maxUs) << c.name;
        break;
      }
      case Refused:
        // Before the dialog, so before the encoder: nothing is written.
        EXPECT_EQ(boxes[0], Msg(71)) << c.name;
        EXPECT_FALSE(dialog) << c.name;
        EXPECT_FALSE(QFileInfo::exists(clip)) << c.name;
        break;
      case Failed:
        EXPECT_TRUE(dialog) << c.name;
        EXPECT_EQ(boxes[0], "The export failed: The clip holds no picture and no sound.") << c.name;
        EXPECT_FALSE(QFileInfo::exists(clip)) << c.name;
        break;
    }
  }
  // The refusal is worded in every language.
  for (int i = 0; i < 3; ++i) {
    std::string lang = ReadAll(dir.file("Language" + std::to_string(i) + ".ini"));
    EXPECT_NE(lang.find("\r\ninfo71="), std::string::npos) << i;
  }
  Close(f);
}

// The clip's disk fills up while the clip is written: a small file system
// of its own where this process may mount one, and always a file-size limit
// (SIGXFSZ ignored, so the write fails with EFBIG) as the same failure of a
// write part-way through.
TEST_F(ClipExport, ADiskThatFillsUpIsNamedAndThePartialClipRemoved) {
  fixtures::VideoSpec spec = apptest::SmallVideo(3);
  spec.seconds = 3.0;
  spec.audio = true;
  auto f = OpenWithRecording(spec);
  ASSERT_GT(QFileInfo(Q(source)).size(), 64 * 1024);
  struct {
    const char* name;
    bool smallDisk;
    const char* cause;
  } cases[] = {{"full disk", true, "No space left on device"}, {"file-size limit", false, "File too large"}};
  for (auto& c : cases) {
    std::string folder = dir.file(c.name);
    QDir().mkpath(Q(folder));
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    if (c.smallDisk) {
      if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0) {
        std::cout << "[ SKIPPED  ] " << c.name << ": no file system of our own (" << std::strerror(errno) << ")\n";
        continue;
      }
    } else {
      struct rlimit small = old;
      small.rlim_cur = 16 * 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    QString clip = Q(folder + "/clip.mp4");
    bool dialog = false;
    QStringList boxes = Export(*f, "00:00.000", "00:03.000", clip, true, &dialog);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    QStringList left = QDir(Q(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (c.smallDisk) ::umount2(folder.c_str(), MNT_DETACH);
    EXPECT_TRUE(dialog) << c.name;
    ASSERT_EQ(boxes.size(), 1) << c.name;
    EXPECT_TRUE(boxes[0].startsWith("The export failed: ")) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].contains(c.cause)) << boxes[0].toStdString();
    EXPECT_TRUE(left.isEmpty()) << c.name << ": " << left.join(' ').toStdString();
  }
  Close(f);
}

// A close while a clip is exported, by a termination signal or by the
// window's own close, stops the export: the working file goes, the locked
// source is locked again and the program closes. Meanwhile the window
// repaints. The close does not wait for a re-encode's encoder to give up the
// pictures it holds (its look-ahead is seconds of work): the working file,
// kept under a second name, holds fewer pictures than the encoder was
// handed.
TEST_F(ClipExport, ACloseDuringAnExportStopsItAndTheProgramCloses) {
  static_cast<platform::TApplication*>(qApp)->OnTerminationSignal([](int) {
    if (FormMain) FormMain->close();
  });
  const struct {
    const char* kind;
    const char* source;  // the recording's codec
    bool h265;           // the dialog's choice
    bool signal;         // else the window's close
  } cases[] = {
      {"copy", "h264", false, false},
      {"re-encode to H.265", "h264", true, true},
      {"re-encode to H.264", "hevc", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    if (fixtures::EncoderFor(c.source).empty() || fixtures::EncoderFor(c.h265 ? "hevc" : "h264").empty()) {
      std::cout << c.kind << ": no encoder for it, left out\n";
      continue;
    }
    const bool reencode = c.h265 || std::string(c.source) != "h264";
    fixtures::VideoSpec spec = apptest::SmallVideo(5);
    spec.codec = c.source;
    spec.seconds = 30;
    source = dir.file(fixtures::RecorderName("DEV01", "U1", "20200101000000", c.source));
    fixtures::WriteVideo(source, spec);
    LockKey = DefaultLockKey;
    ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(source)));
    const std::string locked = ReadAll(source);
    auto f = Open();
    f->wmdropfiles({Q(source)});
    f->ui.VideoFileList->SetSelectedImage(0);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return !Cells.empty() && Cells[0].VideoStatus == 1; }, 60000));
    const QString clip = Q(dir.file("clip.mp4"));
    QFile::remove(clip);  // what a case that failed left
    const std::string caught = dir.file("caught.mp4");
    auto working = [&] {
      return QDir(Q(dir.path())).entryList({".talvex-clip-*"}, QDir::Files | QDir::Hidden);
    };
    TModalAnswer answer;
    bool dialogGone = false, painted = false, closed = false, kept = false;
    answer.onDialog = [&](TFormExport* d) {
      d->edSaveFile->setText(clip);
      (c.h265 ? d->rbH265 : d->rbH264)->setChecked(true);
      d->rbEncrypt->setChecked(true);
      d->btnOK->click();
      dialogGone = true;
    };
    apptest::TOnEvent paints(QEvent::Paint, [&](QWidget* w) {
      if (dialogGone && w->window() == f.get()) painted = true;
    });
    // Pictures handed to the encoder (copied, for a copy), from its reports
    // (the last comes at the run's end). The close comes from a report, on
    // the window's thread, once five are through (a copy is over in
    // moments), and for a re-encode once the window has painted meanwhile.
    int handed = 0;
    f->Encoder()->SetProgressInterval(0);
    f->Encoder()->OnProgress = [&](TObject*, PProgressInfo info) {
      handed = std::max(handed, info->FrameNumber);
      if (closed || handed < 5 || (reencode && !painted) || working().isEmpty()) return;
      kept = ::link((dir.path() + "/" + working().first().toStdString()).c_str(), caught.c_str()) == 0;
      closed = true;
      if (c.signal)
        ::raise(SIGTERM);
      else
        f->close();
    };
    f->ui.edFrom->setText("00:01.000");
    f->ui.edTo->setText("00:29.000");
    f->ui.btnClip->click();
    EXPECT_TRUE(closed) << "the window served no events during the export, or it ended first";
    EXPECT_TRUE(WaitFor([&] { return !f->isVisible(); }, 60000));
    EXPECT_TRUE(answer.boxes.isEmpty()) << answer.boxes.join('\n').toStdString();
    EXPECT_TRUE(working().isEmpty()) << working().join(' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(clip));
    if (reencode) {
      EXPECT_TRUE(kept);
      EXPECT_LT(fixtures::VideoPacketCount(caught), handed) << "the pictures the encoder held were encoded for the close";
    }
    f.reset();
    bCellsCreated = false;
    EXPECT_TRUE(ReadAll(source) == locked);
    std::remove(caught.c_str());
  }
}

TEST(ClipName, KeepsTheSourcesExtensionAndOnlyThat) {
  struct {
    const char *typed, *source, *name;
  } cases[] = {
      {"clip", "/v/x.mp4", "clip.mp4"},
      {"clip.avi", "/v/x.mp4", "clip.mp4"},
      {"victim.mov", "/v/x.mp4", "victim.mp4"},
      {"clip.MP4", "/v/x.mp4", "clip.MP4"},  // the same extension, as typed
      {"/o/a.b/clip", "/v/x.mp4", "/o/a.b/clip.mp4"},
      // A blank is no part of an extension, on either side.
      {"clip", "/v/x.mp4 ", "clip.mp4"},
      {"clip.mp4 ", "/v/x.mp4", "clip.mp4"},
      // A source without an extension leaves the typed name alone.
      {"clip.mov", "/v/x", "clip.mov"},
      {"clip.mov", "/v.d/x", "clip.mov"},
  };
  for (auto& c : cases) EXPECT_EQ(TFormExport::ClipName(c.typed, c.source), c.name) << c.typed << " / " << c.source;
}

TEST_F(ClipExport, ATypedTextThatIsNoTimeIsNamedByItsField) {
  auto f = OpenWithRecording(apptest::SmallVideo(2));
  struct {
    const char *from, *to;
    int field;  // the label of the field named; 0: a time, the dialog comes
  } cases[] = {
      {"abc", "00:01", 14}, {"00:00", "1:2:3:4", 15}, {"-0:01", "00:01", 14},
      {"00:00", "00:01,5", 15}, {"00:00", "00:01", 0},  // minutes:seconds is a time
  };
  for (auto& c : cases) {
    TModalAnswer answer;
    bool dialog = false;
    answer.onDialog = [&](TFormExport* d) {
      dialog = true;
      d->btnCancel->click();
    };
    f->ui.edFrom->setText(c.from);
    f->ui.edTo->setText(c.to);
    f->ui.btnClip->click();
    Answered();
    EXPECT_EQ(dialog, c.field == 0) << c.from << " " << c.to;
    if (c.field == 0) {
      EXPECT_TRUE(answer.boxes.isEmpty()) << answer.boxes.join(' ').toStdString();
    } else {
      EXPECT_EQ(answer.boxes, QStringList{Msg(72).arg(Msg(c.field), c.field == 14 ? c.from : c.to)}) << c.from;
    }
  }
  EXPECT_TRUE(Msg(72).contains("%2"));
  Close(f);
}

// victim.mp4 is there: typing victim.mov (the dialog shows the name the
// extension rule gives first) or victim.mp4 asks; No writes nothing, Yes
// replaces it with the clip.
TEST_F(ClipExport, AnExistingFileIsReplacedOnlyAfterYes) {
  fixtures::VideoSpec spec = apptest::SmallVideo(2);
  spec.seconds = 2.0;
  spec.gop = 5;
  auto f = OpenWithRecording(spec);
  std::string out = dir.file("out");
  QDir().mkpath(Q(out));
  std::string victim = out + "/victim.mp4";
  fixtures::WriteVideo(victim, apptest::SmallVideo(7));
  const std::string before = ReadAll(victim);
  struct {
    const char* typed;
    QMessageBox::StandardButton answer;
  } cases[] = {{"victim.mov", QMessageBox::No}, {"victim.mp4", QMessageBox::No}, {"victim.mov", QMessageBox::Yes}};
  for (auto& c : cases) {
    const bool renamed = QString(c.typed).endsWith(".mov");
    TModalAnswer answer;
    answer.questionAnswer = c.answer;
    QString shown;
    bool note = false;
    answer.onDialog = [&](TFormExport* d) {
      d->edSaveFile->setText(Q(out + "/" + c.typed));
      d->rbNoEncrypt->setChecked(true);
      d->btnOK->click();
      shown = d->edSaveFile->text();
      note = d->lbFinalName->isVisible();
      if (d->isVisible()) d->btnOK->click();
    };
    f->ui.edFrom->setText("00:00.200");
    f->ui.edTo->setText("00:01.000");
    f->ui.btnClip->click();
    Answered();
    EXPECT_EQ(shown, Q(victim)) << c.typed;
    EXPECT_EQ(note, renamed) << c.typed;
    ASSERT_GE(answer.boxes.size(), 1) << c.typed;
    EXPECT_EQ(answer.boxes[0], Msg(73).arg(Q(victim))) << c.typed;
    // Never a second file, nor a part left over.
    EXPECT_EQ(QDir(Q(out)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"victim.mp4"})
        << c.typed;
    if (c.answer == QMessageBox::No) {
      EXPECT_EQ(answer.boxes.size(), 1) << c.typed;
      EXPECT_TRUE(ReadAll(victim) == before) << c.typed;
    } else {
      EXPECT_EQ(answer.boxes, QStringList({Msg(73).arg(Q(victim)), Msg(37)}));
      bool picture = false;
      int64_t d = ClipDuration(Q(victim), &picture);
      EXPECT_TRUE(picture);
      EXPECT_GE(d, 700000);
      EXPECT_LE(d, 900000);
    }
  }
  Close(f);
}

// A name typed without the source's extension: the first OK shows the name
// written with its note and moves no button, so a second click of the
// pointer where it stands exports, without a window manager and under one.
TEST_F(ClipExport, TheNoteOfTheFirstOkMovesNoButtonAndTheSecondClickExports) {
  constexpr int kCap = 60000;  // only stops a hang: a busy machine delays the manager
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  fixtures::VideoSpec spec = apptest::SmallVideo(2);
  spec.gop = 5;
  for (bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
    apptest::TWindowManager wm;
    if (managed) ASSERT_TRUE(wm.Start(input, kCap));
    auto f = OpenWithRecording(spec);
    const QString clip = Q(dir.file(managed ? "managed" : "plain"));
    QPoint first, second;
    bool note = false, noteWhole = false, accepted = false;
    TModalAnswer answer;
    answer.onDialog = [&](TFormExport* d) {
      auto done = qScopeGuard([d] {
        if (d->isVisible()) d->reject();
      });
      d->edSaveFile->setText(clip);
      d->rbNoEncrypt->setChecked(true);
      // Clicked where the screen shows it: a window manager frames and
      // places the dialog after it is shown, and the window learns where.
      ASSERT_TRUE(WaitFor([&] {
        return input.ShownAt(uint32_t(d->winId())) == d->mapToGlobal(QPoint(0, 0));
      }, kCap)) << "the dialog is not shown where the window has it";
      first = d->btnOK->mapToGlobal(d->btnOK->rect().center());
      input.Click(first.x(), first.y());
      ASSERT_TRUE(WaitFor([&] { return d->lbFinalName->isVisible(); }, kCap));
      // The layout the note asked for is made before the next click comes.
      QCoreApplication::sendPostedEvents();
      note = d->edSaveFile->text() == clip + ".mp4";
      noteWhole = d->lbFinalName->heightForWidth(d->lbFinalName->width()) <= d->lbFinalName->height();
      second = d->btnOK->mapToGlobal(d->btnOK->rect().center());
      if (second != first) return;
      input.Click(first.x(), first.y());
      accepted = WaitFor([&] { return !d->isVisible(); }, kCap);
    };
    f->ui.edFrom->setText("00:00.200");
    f->ui.edTo->setText("00:01.000");
    f->ui.btnClip->click();
    Answered();
    EXPECT_TRUE(note) << "the name written is not shown";
    EXPECT_TRUE(noteWhole) << "the note is cut";
    EXPECT_EQ(second, first) << "OK moved";
    EXPECT_TRUE(accepted);
    EXPECT_EQ(answer.boxes, QStringList{Msg(37)});
    EXPECT_TRUE(QFileInfo::exists(clip + ".mp4"));
    Close(f);
  }
}

TEST_F(ClipExport, AFolderTheClipCannotGoToIsNamedWithItsCause) {
  auto f = OpenWithRecording(apptest::SmallVideo(2));
  std::string notFolder = dir.file("plain-file");
  apptest::WriteAll(notFolder, "x");
  TSmallDisk readOnly(dir.file("read-only"), "size=64k", true);
  struct {
    std::string folder;
    int cause;
  } cases[] = {{dir.file("none"), ENOENT}, {notFolder, ENOTDIR}, {dir.file("read-only"), EROFS}};
  for (auto& c : cases) {
    if (c.cause == EROFS && !readOnly.Mounted()) {
      std::cout << "[ SKIPPED  ] read-only: no file system of our own (" << readOnly.Why() << ")\n";
      continue;
    }
    QStringList boxes = Export(*f, "00:00.000", "00:00.500", Q(c.folder + "/clip.mp4"), false);
    EXPECT_EQ(boxes, QStringList{Msg(75).arg(Q(c.folder), QString::fromLocal8Bit(std::strerror(c.cause)))});
  }
  EXPECT_FALSE(QFileInfo::exists(Q(dir.file("none"))));
  EXPECT_EQ(ReadAll(notFolder), "x");
  Close(f);
}

// A replace that fails on a full disk: the message names the file the user
// chose, never the program's working file, and the old file stays whole.
TEST_F(ClipExport, AFailedReplaceNamesTheChosenFileAndKeepsIt) {
  fixtures::VideoSpec spec = apptest::SmallVideo(3);
  spec.seconds = 3.0;
  auto f = OpenWithRecording(spec);
  TSmallDisk disk(dir.file("small"), "size=256k");
  if (!disk.Mounted()) GTEST_SKIP() << "no file system of our own (" << disk.Why() << ")";
  const std::string victim = dir.file("small/victim.mp4");
  fixtures::WriteVideo(victim, apptest::SmallVideo(7));
  const std::string before = ReadAll(victim);
  ASSERT_TRUE(disk.Fill());
  TModalAnswer answer;
  answer.questionAnswer = QMessageBox::Yes;
  answer.onDialog = [&](TFormExport* d) {
    d->edSaveFile->setText(Q(victim));
    d->rbNoEncrypt->setChecked(true);
    d->btnOK->click();
  };
  f->ui.edFrom->setText("00:00.000");
  f->ui.edTo->setText("00:03.000");
  f->ui.btnClip->click();
  Answered();
  ASSERT_EQ(answer.boxes.size(), 2) << answer.boxes.join('\n').toStdString();
  const QString& box = answer.boxes[1];
  EXPECT_TRUE(box.contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << box.toStdString();
  EXPECT_FALSE(box.contains(".talvex-")) << box.toStdString();
  EXPECT_TRUE(box.contains(Q(victim))) << box.toStdString();
  EXPECT_TRUE(ReadAll(victim) == before);
  EXPECT_EQ(QDir(Q(dir.file("small"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({"filler", "victim.mp4"}));
  Close(f);
}

}  // namespace
