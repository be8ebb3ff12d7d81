// The main window's clip export: the range fields, the export dialog and
// the export of the marked range of the main file by the encoder.
#include <QApplication>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <QMessageBox>
#include <QScopeGuard>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "ExportSettings.h"
#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "main.h"
#include "lock_private.h"
#include "main_private.h"

using mainwin::S;
using mainwin::SameFile;

bool mainwin::SameFile(const QString& a, const QString& b) {
  struct stat sa{}, sb{};
  return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QFileDialog* TFormMain::SaveDialog() {
  if (!SaveDialog1) {
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setOption(QFileDialog::DontUseNativeDialog);
    // The export asks itself, about the name it writes (the extension may
    // still change), so the picker does not ask a first time.
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setNameFilter(QStringLiteral("All files (*)"));
  }
  return SaveDialog1;
}

QString TFormMain::ClipOptions(int64_t start, int64_t end, const QString& codec, const QString& curVideoCodec) {
  QString s = QStringLiteral(" -ss ") + DurationToStr2(start) + QStringLiteral(" -t ") + DurationToStr2(end - start) +
              QStringLiteral(" -acodec copy  ");
  if (curVideoCodec.toLower().contains(codec))
    s += QStringLiteral("-vcodec copy");
  else
    s += QStringLiteral("-vcodec ") + codec;
  return s + QStringLiteral(" -y ");
}

void TFormMain::btnGotoFromClick() { ui.edFrom->setText(DurationToStr1(MainPlayPosition())); }

void TFormMain::btnGotoToClick() { ui.edTo->setText(DurationToStr1(MainPlayPosition())); }

void TFormMain::btnClipClick() {
  if (ui.edFrom->text().trimmed().isEmpty() || ui.edTo->text().trimmed().isEmpty()) {
    ShowReport(QMessageBox::Critical, Msg(35));
    return;
  }
  // A text that is no time is named, never taken as 0.
  int64_t range[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    QLineEdit* field = i == 0 ? ui.edFrom : ui.edTo;
    bool ok = false;
    range[i] = Str2Duration(field->text(), &ok);
    if (!ok) {
      ShowReport(QMessageBox::Critical, Msg(72).arg(Msg(14 + i), field->text().trimmed()));
      field->setFocus();
      return;
    }
  }
  int64_t start = range[0], end = range[1];
  if (end - start <= 0) {
    ShowReport(QMessageBox::Critical, Msg(36));
    return;
  }
  // A range that starts at or after the end of the recording has nothing
  // to cut; a recording that gives no duration is left to the export.
  QString source = MainPlayFileName();
  if (!source.isEmpty()) {
    int64_t duration = GetVideoFileDuration(source);
    if (duration > 0 && start >= duration) {
      ShowReport(QMessageBox::Critical, Msg(71));
      return;
    }
  }
  TFormExport dlg(SaveDialog(), this);
  FormExport = &dlg;
  auto done = qScopeGuard([] { FormExport = nullptr; });
  dlg.SourceFile = source;
  if (sCurVideoCodec.toLower().contains(QStringLiteral("hevc"))) dlg.rbH265->setChecked(true);
  if (AskBeforeWork(dlg) != QDialog::Accepted) return;
  if (dlg.edSaveFile->text().trimmed().isEmpty()) {
    ShowReport(QMessageBox::Critical, Msg(60));
    return;
  }
  ui.btnClip->setEnabled(false);
  auto enable = qScopeGuard([this] { ui.btnClip->setEnabled(true); });
  // The dialog accepts only the name it shows, the one written.
  ExportFileName = dlg.edSaveFile->text();
  nCurEncrypt = dlg.rbEncrypt->isChecked() ? 1 : 0;
  ClipFile(source, ExportFileName, start, end, dlg.ChosenCodec());
}

// The refusals that keep every file as it is: no source, the source itself
// as the clip (any name of it), a name that is not a file, a folder the clip
// cannot be written to.
bool TFormMain::ClipTargetRefused(const QString& sourFile, const QString& destFile) {
  QString reason;
  QFileInfo dest(destFile);
  QFileInfo folder(dest.absolutePath());
  const int sourceErr = sourFile.isEmpty() ? 0 : lockwork::LookError(lockwork::NameBytes(sourFile));
  if (Unreachable(sourceErr)) {
    // Its card (or share) does not answer: nothing is known of it.
    reason = Msg(124).arg(sourFile);
  } else if (!sourFile.isEmpty() && !QFileInfo::exists(sourFile)) {
    // Renamed or deleted by another program since it was opened.
    reason = QStringLiteral("%1 is no longer under its name: another program renamed or deleted it. No clip was "
                            "written.")
                 .arg(sourFile);
  } else if (sourFile.isEmpty() || !QFileInfo(sourFile).isFile()) {
    reason = QStringLiteral("No file is open to export from.");
  } else if (SameFile(sourFile, destFile)) {
    reason = QStringLiteral("The clip cannot be written over its source file %1.").arg(sourFile);
  } else if (dest.exists() && !dest.isFile()) {
    // A folder, a device or a pipe is never overwritten by a clip.
    reason = QStringLiteral("%1 is not a file.").arg(destFile);
  } else {
    // No such folder, not a folder, a read-only file system, no permission:
    // the system's own words.
    int err = 0;
    if (!folder.exists())
      err = ENOENT;
    else if (!folder.isDir())
      err = ENOTDIR;
    else if (::access(QFile::encodeName(folder.absoluteFilePath()).constData(), W_OK | X_OK) != 0)
      err = errno;
    if (err != 0) reason = Msg(75).arg(folder.absoluteFilePath(), SystemReason(err));
  }
  if (reason.isEmpty()) return false;
  ShowReport(QMessageBox::Critical, reason);
  return true;
}

void TFormMain::ClipTerminated(int taskIndex, bool finished, bool exception, const QString& message,
                               const QString& cause) {
  if (!bClipVideo) return;
  if (taskIndex >= 0) {
    // The task's own end: kept for the end of all tasks. A failed run's
    // message is a general one ("At least one output file failed to be
    // written trailer"); the job's error names the cause (a full disk).
    FClipFinished = finished && !exception;
    FClipError = message;
    if (!FClipFinished && !cause.isEmpty() && !message.contains(cause))
      FClipError = message.isEmpty() ? cause : message + QStringLiteral("\n") + cause;
    return;
  }
  // A close stops the export. The stop may reach the run too late (asked
  // before the run had begun, it is lost; a copy may be over before it is
  // asked again), yet the clip of a stopped export is never placed.
  const bool kept = FClipFinished && !FCloseAsked;
  QString reason;
  const QString folder = QFileInfo(FClipDest).absolutePath();
  if (!kept)
    reason = FClipError.isEmpty() ? QStringLiteral("The export did not finish.") : FClipError;
  else if (!QFileInfo::exists(FClipFile))
    // Another program took the folder, or the clip, away while it was written.
    reason = QFileInfo::exists(folder) ? QStringLiteral("another program removed the clip while it was written")
                                       : Msg(75).arg(folder, SystemReason(ENOENT));
  else if (!ClipHoldsMedia(FClipFile))
    reason = QStringLiteral("The clip holds no picture and no sound.");
  else
    reason = PlaceClip();
  reason = NamedAsChosen(reason, FClipFile, FClipDest, !kept);
  if (FCloseAsked) {
    // A close stopped the export: nothing holds the exit up.
    RemoveCreatedClip();
    std::fprintf(stderr, "talvex: The export failed: %s\n", reason.toUtf8().constData());
  } else if (reason.isEmpty()) {
    ShowReport(QMessageBox::Information, Msg(37));
  } else {
    RemoveCreatedClip();
    ShowReport(QMessageBox::Critical, QStringLiteral("The export failed: %1").arg(reason));
  }
  FClipFinished = false;
  FClipError.clear();
}

// The finished clip, locked when chosen, takes its name only now: a file of
// that name stays whole until then. Flushed before it is renamed, and the
// folder after: once the end is reported, a power loss leaves neither a
// short clip under the name nor the file it replaced gone. Empty when
// placed, else the cause.
QString TFormMain::PlaceClip() {
  // A clip that cannot be locked as chosen is not placed plain: nothing
  // would lock it later.
  errno = 0;
  if (nCurEncrypt == 1 && FileLockState(FClipFile) == TLockState::Plain &&
      !TUserFiles::Locks().XorPath(lockwork::NameBytes(FClipFile), nullptr, TLockState::Plain)) {
    const int err = errno;
    return QStringLiteral("%1: it could not be locked: %2")
        .arg(FClipDest, lockwork::HeldElsewhereOrWaitEnded(err) ? QStringLiteral("another program holds it")
                        : err                                    ? SystemReason(err)
                                                                 : QStringLiteral("it cannot be written"));
  }
  QString why = TUserFiles::PlaceWorkingFile(FClipFile, FClipDest);
  if (!why.isEmpty()) return QStringLiteral("%1: %2").arg(FClipDest, why);
  FClipFile.clear();
  return QString();
}

// The export writes into a file of its own beside the clip's name; what a
// failed export wrote there is of no use.
void TFormMain::RemoveCreatedClip() {
  if (!FClipFile.isEmpty()) TUserFiles::RemoveWorkingFile(FClipFile);
  FClipFile.clear();
}

// The user knows the clip by the name chosen, never by the working name.
// The encoder's own reasons are about the file it writes: named so.
QString TFormMain::NamedAsChosen(const QString& text, const QString& working, const QString& chosen, bool about) {
  QString named = text;
  if (!working.isEmpty()) {
    named.replace(working, chosen);
    named.replace(QFileInfo(working).fileName(), QFileInfo(chosen).fileName());
  }
  if (about && !named.isEmpty() && !named.contains(chosen)) named = chosen + QStringLiteral(": ") + named;
  return named;
}

// A clip with neither a picture nor a sound track, or without a duration,
// holds nothing to watch (a range past the last picture gives such a file).
bool TFormMain::ClipHoldsMedia(const QString& fileName) {
  if (!FFDecoder1->LoadFile(S(fileName))) return false;
  bool media = (FFDecoder1->VideoStreamCount() > 0 || FFDecoder1->AudioStreamCount() > 0) &&
               FFDecoder1->FileStreamInfo().Duration > 0;
  FFDecoder1->CloseFile();
  return media;
}

TFFEncoder* TFormMain::Encoder() {
  if (!FFEncoder1) {
    FFEncoder1 = std::make_shared<TFFEncoder>();
    FFEncoder1->SetName("FFEncoder1");
    FFEncoder1->OnTerminate = [this](TObject*, const TTerminateInfo& info) {
      TClipEnd end{info.TaskIndex, info.Finished, info.Exception, QString::fromStdString(info.ExceptionMsg),
                   QString::fromStdString(info.ErrorMsg)};
      if (QThread::currentThread() == thread()) {
        ClipTerminated(end.taskIndex, end.finished, end.exception, end.message, end.cause);
        return;
      }
      // An export runs on a worker: its ends are acted on once it is back.
      std::lock_guard<std::mutex> lock(FClipEndsLock);
      if (bClipVideo) FClipEnds.push_back(end);
    };
  }
  return FFEncoder1.get();
}

void TFormMain::ClipFile(const QString& sourFile, const QString& destFile, int64_t start, int64_t end,
                         const QString& codec) {
  if (ClipTargetRefused(sourFile, destFile)) return;
  // An existing file is replaced only when the user says so.
  struct stat st{};
  if (::lstat(QFile::encodeName(destFile).constData(), &st) == 0) {
    QMessageBox ask(QMessageBox::Question, windowTitle(), Msg(73).arg(QFileInfo(destFile).absoluteFilePath()),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setDefaultButton(QMessageBox::No);
    if (AskBeforeWork(ask) != QMessageBox::Yes) return;
  }
  RemoveCreatedClip();
  FClipDest = destFile;
  QString folder = QFileInfo(destFile).absolutePath();
  QString ext = QFileInfo(destFile).suffix();
  if (!ext.isEmpty()) ext.prepend(QLatin1Char('.'));
  int err = 0;
  FClipFile = TUserFiles::CreateWorkingFile(folder, QStringLiteral("clip"), ext, err);
  if (FClipFile.isEmpty()) {
    ShowReport(QMessageBox::Critical, Msg(75).arg(folder, SystemReason(err)));
    return;
  }
  // A close while the user read why a kill would leave the working file
  // behind: no export runs with no window.
  if (FCloseAsked || FClosed) {
    RemoveCreatedClip();
    return;
  }
  TFFEncoder* enc = Encoder();
  auto failed = [&, working = FClipFile](const QString& why) {
    const QString named = NamedAsChosen(why, working, destFile, false);
    if (FCloseAsked) {
      std::fprintf(stderr, "talvex: The export failed: %s\n", named.toUtf8().constData());
      return;
    }
    ShowReport(QMessageBox::Critical, QStringLiteral("The export failed: %1").arg(named));
  };
  if (!enc->AVLibLoaded() && !enc->LoadAVLib((AppPath + QStringLiteral("LibAV")).toStdString())) {
    RemoveCreatedClip();
    failed(QString::fromStdString(enc->LastErrMsg()));
    return;
  }
  bClipVideo = true;
  TFFBaseComponent::DisableFPUExceptions();
  try {
    enc->ClearTasks();
    TInputOptions io;
    io.Init();
    io.FileName = sourFile.toStdString();
    TOutputOptions oo;
    oo.Init();
    oo.FileName = FClipFile.toStdString();
    oo.Options = ClipOptions(start, end, codec, sCurVideoCodec).toStdString();
    int task = enc->AddTask(io.FileName, &io);
    if (task < 0) {
      RemoveCreatedClip();
      failed(QString::fromStdString(enc->LastErrMsg()));
      return;
    }
    if (enc->SetOutput(task, oo.FileName, &oo) < 0) {
      enc->RemoveTask(task);
      RemoveCreatedClip();
      failed(QString::fromStdString(enc->LastErrMsg()));
      return;
    }
    FClipFinished = false;
    FClipError.clear();
    {
      std::lock_guard<std::mutex> lock(FClipEndsLock);
      FClipEnds.clear();
    }
    // The task runs on a worker to its end, or until a close stops it; the
    // window meanwhile only paints and takes a close (TWait::Exporting).
    QString error;
    {
      TWaitScope wait(this, TWait::Exporting);
      QApplication::setOverrideCursor(Qt::WaitCursor);
      auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
      std::shared_ptr<TFFEncoder> keep = FFEncoder1;
      mainwin::RunServingEvents([keep, &error] {
        TFFBaseComponent::DisableFPUExceptions();
        try {
          keep->Start(-1);
        } catch (const std::exception& e) {
          error = QString::fromUtf8(e.what());
        } catch (...) {
          error = QStringLiteral("The export did not finish.");
        }
      });
    }
    std::vector<TClipEnd> ends;
    {
      std::lock_guard<std::mutex> lock(FClipEndsLock);
      ends.swap(FClipEnds);
    }
    if (!error.isEmpty()) {
      RemoveCreatedClip();
      failed(error);
      return;
    }
    for (const TClipEnd& end : ends) ClipTerminated(end.taskIndex, end.finished, end.exception, end.message, end.cause);
    RemoveCreatedClip();  // left only when no end notification came
  } catch (const std::exception& e) {
    RemoveCreatedClip();
    failed(QString::fromUtf8(e.what()));
  }
}
