// The main window's clip export: the range fields, the export dialog and
// the export of the marked range of the main file by the encoder.
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "ExportSettings.h"
#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFEncode.h"
#include "main.h"
#include "main_private.h"

using mainwin::S;
using mainwin::SameFile;

namespace {

// The name with its extension replaced (added when it has none).
QString ChangeFileExt(const QString& name, const QString& ext) {
  qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return (dot > slash ? name.left(dot) : name) + ext;
}

QString ExtOf(const QString& name) {
  qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > slash ? name.mid(dot) : QString();
}

}  // namespace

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
    QMessageBox::critical(this, windowTitle(), Msg(35));
    return;
  }
  int64_t start = Str2Duration(ui.edFrom->text());
  int64_t end = Str2Duration(ui.edTo->text());
  if (end - start <= 0) {
    QMessageBox::critical(this, windowTitle(), Msg(36));
    return;
  }
  // A range that starts at or after the end of the recording has nothing
  // to cut; a recording that gives no duration is left to the export.
  QString source = MainPlayFileName();
  if (!source.isEmpty()) {
    int64_t duration = GetVideoFileDuration(source);
    if (duration > 0 && start >= duration) {
      QMessageBox::critical(this, windowTitle(), Msg(71));
      return;
    }
  }
  TFormExport dlg(SaveDialog(), this);
  FormExport = &dlg;
  auto done = qScopeGuard([] { FormExport = nullptr; });
  if (sCurVideoCodec.toLower().contains(QStringLiteral("hevc"))) dlg.rbH265->setChecked(true);
  if (dlg.exec() != QDialog::Accepted) return;
  if (dlg.edSaveFile->text().trimmed().isEmpty()) {
    QMessageBox::critical(this, windowTitle(), Msg(60));
    return;
  }
  ui.btnClip->setEnabled(false);
  auto enable = qScopeGuard([this] { ui.btnClip->setEnabled(true); });
  ExportFileName = ChangeFileExt(dlg.edSaveFile->text(), ExtOf(source));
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
  if (sourFile.isEmpty() || !QFileInfo(sourFile).isFile()) {
    reason = QStringLiteral("No file is open to export from.");
  } else if (SameFile(sourFile, destFile)) {
    reason = QStringLiteral("The clip cannot be written over its source file %1.").arg(sourFile);
  } else if (dest.exists() && !dest.isFile()) {
    // A folder, a device or a pipe is never overwritten by a clip.
    reason = QStringLiteral("%1 is not a file.").arg(destFile);
  } else if (!folder.isDir() || ::access(QFile::encodeName(folder.absoluteFilePath()).constData(), W_OK | X_OK) != 0) {
    reason = QStringLiteral("The clip cannot be written to the folder %1.").arg(folder.absoluteFilePath());
  }
  if (reason.isEmpty()) return false;
  QMessageBox::critical(this, windowTitle(), reason);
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
  QString reason;
  if (!FClipFinished)
    reason = FClipError.isEmpty() ? QStringLiteral("The export did not finish.") : FClipError;
  else if (!ClipHoldsMedia(FClipFile))
    reason = QStringLiteral("The clip holds no picture and no sound.");
  if (reason.isEmpty()) {
    if (nCurEncrypt == 1) EncVideoFile(ExportFileName);
    QMessageBox::information(this, windowTitle(), Msg(37));
  } else {
    RemoveCreatedClip();
    QMessageBox::critical(this, windowTitle(), QStringLiteral("The export failed: %1").arg(reason));
  }
  FClipFinished = false;
  FClipCreated = false;
  FClipError.clear();
}

// What a failed export wrote is of no use; a file it did not create stays.
void TFormMain::RemoveCreatedClip() {
  struct stat st{};
  if (FClipCreated && ::lstat(QFile::encodeName(FClipFile).constData(), &st) == 0 && S_ISREG(st.st_mode))
    QFile::remove(FClipFile);
  FClipCreated = false;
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
      ClipTerminated(info.TaskIndex, info.Finished, info.Exception, QString::fromStdString(info.ExceptionMsg),
                     QString::fromStdString(info.ErrorMsg));
    };
  }
  return FFEncoder1.get();
}

void TFormMain::ClipFile(const QString& sourFile, const QString& destFile, int64_t start, int64_t end,
                         const QString& codec) {
  if (ClipTargetRefused(sourFile, destFile)) return;
  // Only a file that the export creates is removed when the export fails.
  struct stat st{};
  FClipFile = destFile;
  FClipCreated = ::lstat(QFile::encodeName(destFile).constData(), &st) != 0 && errno == ENOENT;
  TFFEncoder* enc = Encoder();
  auto failed = [&](const QString& why) {
    QMessageBox::critical(this, windowTitle(), QStringLiteral("The export failed: %1").arg(why));
  };
  if (!enc->AVLibLoaded() && !enc->LoadAVLib((AppPath + QStringLiteral("LibAV")).toStdString())) {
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
    oo.FileName = destFile.toStdString();
    oo.Options = ClipOptions(start, end, codec, sCurVideoCodec).toStdString();
    int task = enc->AddTask(io.FileName, &io);
    if (task < 0) {
      failed(QString::fromStdString(enc->LastErrMsg()));
      return;
    }
    if (enc->SetOutput(task, oo.FileName, &oo) < 0) {
      enc->RemoveTask(task);
      failed(QString::fromStdString(enc->LastErrMsg()));
      return;
    }
    FClipFinished = false;
    FClipError.clear();
    // Runs the task here; both end notifications arrive inside the call.
    enc->Start(-1);
  } catch (const std::exception& e) {
    RemoveCreatedClip();
    failed(QString::fromUtf8(e.what()));
  }
}
