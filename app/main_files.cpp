// The file list: adding, probing, thumbnails, file facts and the texts of
// sizes and durations.
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "Bitmap.h"
#include "BitmapImage.h"
#include "FFDecode.h"
#include "FFLog.h"
#include "ThumbList.h"
#include "main.h"
#include "main_private.h"

using mainwin::RefusedLine;
using mainwin::S;


namespace {

// Why a file cannot be rewritten in place (to unlock it).
QString WriteRefusal(const QByteArray& path) {
  int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemReason(errno);
  ::close(fd);
  // Writable, yet a read-only file is never rewritten.
  return SystemReason(EACCES);
}

// The files of name's folder whose names are not text but read as name: a
// name chosen from a list of decoded names cannot be told from them.
QByteArrayList LossyTwins(const QString& name) {
  QByteArrayList twins;
  if (!name.contains(QChar::ReplacementCharacter)) return twins;
  QStringList names;
  QByteArrayList notText;
  ListFolderFiles(QFileInfo(name).absolutePath() + QLatin1Char('/'), QByteArray(), names, notText);
  for (const QByteArray& path : notText)
    if (QFile::decodeName(path) == QFileInfo(name).absoluteFilePath()) twins << path;
  return twins;
}

QString Pad2(int64_t v) { return v >= 0 && v < 10 ? QStringLiteral("0%1").arg(v) : QString::number(v); }

}  // namespace

FileInfoRec* TFormMain::ItemRec(int index) const {
  return static_cast<FileInfoRec*>(ui.VideoFileList->UserPointer(index));
}

// Lets the item's file go (locked again when it arrived locked) and frees
// its record; the item stays.
void TFormMain::ReleaseRec(int index) {
  FileInfoRec* rec = ItemRec(index);
  if (!rec) return;
  if (bAutoLock && rec->bIsLocked) TUserFiles::Locks().EncVideoFile(rec->FileName);
  ui.VideoFileList->SetUserPointer(index, nullptr);
  delete rec;
}

void TFormMain::btnOpenClick() {
  if (AskBeforeWork(*OpenDialog1) != QDialog::Accepted) return;
  QStringList names, refused;
  for (const QString& name : OpenDialog1->selectedFiles()) {
    const QByteArrayList twins = LossyTwins(name);
    if (twins.isEmpty()) {
      names << name;
      continue;
    }
    for (const QByteArray& twin : twins) refused << RefusedLine(ShownName(twin), Msg(82));
    if (QFileInfo::exists(name)) refused << RefusedLine(EscapeControls(name), Msg(83));
  }
  {
    // The players' end reports of the files let go count for nothing.
    FStateDetached = true;
    auto attach = qScopeGuard([this] { FStateDetached = false; });
    for (CellRec& cell : Cells) mainwin::PlayerStop(cell);
    ClearVideoFileList();
    refused += AddFiles(names);
    if (ui.VideoFileList->ImageCount() > 0) ui.VideoFileList->SetSelectedImage(0);
  }
  ShowFilesRefused(Msg(77), refused);
  VideoFileListDblClick();
}

void TFormMain::wmdropfiles(const QStringList& names, const QByteArrayList& notText) {
  QStringList refused;
  for (const QByteArray& path : notText) refused << RefusedLine(ShownName(path), Msg(82));
  refused += AddFiles(names);
  ShowFilesRefused(Msg(77), refused);
}

// Adds files in order; a failure that is an error (no decoder libraries)
// is shown once and ends the batch.
QStringList TFormMain::AddFiles(const QStringList& names) {
  QStringList refused;
  for (const QString& name : names) {
    // A window that closed meanwhile (a signal during the dialog) takes no file.
    if (FClosed) break;
    try {
      QString reason;
      if (!AddVideoFile(name, &reason)) refused << RefusedLine(EscapeControls(name), reason);
    } catch (const std::exception& e) {
      platform::TApplication::ShowError(QString::fromUtf8(e.what()));
      break;
    }
  }
  return refused;
}

void TFormMain::ShowFilesRefused(const QString& header, const QStringList& lines) {
  if (lines.isEmpty()) return;
  // Not waited for: a drop returns to its source at once, a hand-over
  // between recordings goes on, and the window takes drops, double clicks
  // and a close while the box stands.
  ShowReport(QMessageBox::Warning, header + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n')));
}

bool TFormMain::AddVideoFile(const QString& name, QString* reason) {
  auto refuse = [reason](const QString& why) {
    if (reason) *reason = why;
    return false;
  };
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i)
    if (FileInfoRec* r = ItemRec(i); r && r->FileName == name) return true;
  LogDaily(name + QStringLiteral(" file add"));
  // Only a regular file is opened: a pipe or a device would block the probe
  // for good.
  const QByteArray path = QFile::encodeName(name);
  struct stat st{};
  auto cannotRead = [&] {
    const int err = errno;
    return refuse(Msg(79).arg(SystemReason(err)));
  };
  if (::stat(path.constData(), &st) != 0) return cannotRead();
  if (!S_ISREG(st.st_mode)) return refuse(Msg(81));
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return cannotRead();
  ::close(fd);
  bool wasLocked = false;
  QString held;
  if (bAutoLock) TUserFiles::Locks().DecVideoFile(name, wasLocked, &held);
  auto relock = qScopeGuard([&] {
    if (wasLocked) TUserFiles::Locks().EncVideoFile(name);
  });
  if (bAutoLock && !wasLocked && FileLockState(name) == TLockState::Locked)
    return refuse(Msg(80).arg(held.isEmpty() ? WriteRefusal(path) : held));
  if (!FFDecoder1->LoadFile(S(name))) return refuse(Msg(78));
  auto rec = std::make_unique<FileInfoRec>();
  rec->FileName = name;
  rec->Duration = FFDecoder1->FileStreamInfo().Duration;
  rec->FileSize = FFDecoder1->FileSize();
  rec->bHasSubTitle = false;
  rec->bFlayed = false;
  rec->bIsLocked = wasLocked;
  // The last video stream wins.
  for (int i = 0; i < FFDecoder1->StreamCount(); ++i) {
    if (FFDecoder1->IsVideoStream(i)) {
      TVideoStreamInfo info = FFDecoder1->GetVideoStreamInfos(i);
      rec->imgw = info.Width;
      rec->imgh = info.Height;
      rec->vcodec = QString::fromStdString(info.CodecName);
    } else if (FFDecoder1->IsSubtitleStream(i)) {
      rec->bHasSubTitle = true;
    }
  }
  LogDaily(name + QStringLiteral(" GPS subtitle=") + (rec->bHasSubTitle ? QLatin1Char('1') : QLatin1Char('0')));
  try {
    FFDecoder1->Seek(0, 0);
    FFDecoder1->Decode(-1);
  } catch (...) {
  }
  TBitmap bitmap;
  bool picture = false;
  try {
    picture = FFDecoder1->CopyToBitmap(&bitmap) && !bitmap.Empty();
  } catch (...) {
  }
  if (!picture) return refuse(Msg(78));
  int item = ui.VideoFileList->AppendImage();
  try {
    double scale = std::max(bitmap.Width() / 300.0, bitmap.Height() / 300.0);
    if (scale > 0) {
      int w = std::max(1, int(std::nearbyint(bitmap.Width() / scale)));
      int h = std::max(1, int(std::nearbyint(bitmap.Height() / scale)));
      QImage thumb;
      bitmap.Canvas().Lock();
      {
        auto unlock = qScopeGuard([&] { bitmap.Canvas().Unlock(); });
        thumb = platform::ToQImage(bitmap)
                    .scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .convertToFormat(QImage::Format_RGB888);
      }
      ui.VideoFileList->SetImage(item, thumb);
      QString devId, userId, date, time;
      GetFileInfo(name, devId, userId, date, time);
      ui.VideoFileList->SetTopText(item, devId);
      ui.VideoFileList->SetInfoText(item, Msg(67) + QLatin1Char(' ') + date + QStringLiteral("  ") + Msg(68) +
                                              QLatin1Char(' ') + time);
      ui.VideoFileList->SetBottomText(item, Msg(69) + QLatin1Char(' ') + userId + QStringLiteral("  ") + Msg(70) +
                                                QLatin1Char(' ') + FileSizeToStr(rec->FileSize) +
                                                QStringLiteral(", ") + DurationToStr(rec->Duration));
    }
  } catch (...) {
  }
  LogDaily(name + QStringLiteral(" add thumbnail to file list"));
  // The item owns the record (and the file's unlocked state) from here.
  ui.VideoFileList->SetUserPointer(item, rec.release());
  relock.dismiss();
  return true;
}

void TFormMain::GetFileInfo(const QString& fullName, QString& devId, QString& userId, QString& date, QString& time) {
  devId.clear();
  userId.clear();
  date.clear();
  time.clear();
  QString name = QFileInfo(fullName).fileName();
  int first = name.indexOf(QLatin1Char('_'));
  if (first < 0) return;
  devId = name.left(first);
  QString rest = name.mid(first + 1);
  int second = rest.indexOf(QLatin1Char('_'));
  if (second < 0) return;
  QString middle = rest.left(second);
  if (middle.size() < 14) return;
  userId = middle.left(middle.size() - 14);
  QDateTime stamp;
  if (!IsDateTime(middle.right(14), stamp)) return;
  date = FmtLocale.Locale.toString(stamp.date(), FmtLocale.ShortDateFormat);
  time = QLocale::c().toString(stamp.time(), QStringLiteral("hh:mm AP"));
}

void TFormMain::ClearVideoFileList() {
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i) ReleaseRec(i);
  ui.VideoFileList->Clear();
}

void TFormMain::ItemDeleClick() {
  int sel = ui.VideoFileList->SelectedImage();
  if (ui.VideoFileList->ImageCount() == 0 || sel < 0) return;
  QMessageBox ask(QMessageBox::Question, windowTitle(), Msg(38), QMessageBox::Yes | QMessageBox::No, this);
  if (AskBeforeWork(ask) != QMessageBox::Yes) return;
  for (CellRec& cell : Cells) mainwin::PlayerStop(cell);
  // Nothing opens again after a write under way.
  FHold.cells.clear();
  ReleaseRec(sel);
  ui.VideoFileList->DeleteImage(sel);
}

QString TFormMain::FileSizeToStr(int64_t n) {
  auto fmt = [](double x, const char* unit) {
    QString s = QString::number(x, 'f', 1);
    s.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
    return s.trimmed() + QLatin1String(unit);
  };
  if (n < 1024) return QString::number(n);
  double x = double(n) / 1024;
  if (x < 1024) return fmt(x, "KB");
  x = double(n) / 1024 / 1024;
  if (x < 1024) return fmt(x, "MB");
  return fmt(x / 1024, "GB");
}

QString TFormMain::DurationToStr(int64_t d) {
  int64_t m = d / 60000000;
  int64_t s = d / 1000000 - m * 60;
  return Pad2(m) + QLatin1Char(':') + Pad2(s);
}

QString TFormMain::DurationToStr1(int64_t d) {
  int64_t ms = (d / 1000) % 1000;
  QString msText = QString::number(ms);
  if (ms >= 0) msText = msText.rightJustified(3, QLatin1Char('0'));
  return DurationToStr(d) + QLatin1Char('.') + msText;
}

QString TFormMain::DurationToStr2(int64_t d) {
  int64_t ms = (d / 1000) % 1000;
  QString msText = QString::number(ms);
  if (ms >= 0) msText = msText.rightJustified(3, QLatin1Char('0'));
  return QString::number(d / 1000000) + QLatin1Char('.') + msText;
}

int64_t TFormMain::Str2Duration(const QString& text, bool* ok) {
  if (ok) *ok = false;
  // [[hours:]minutes:]seconds[.milliseconds]; every part plain digits (an
  // empty part is 0), so letters, signs and extra colons are no time.
  QStringList parts = text.trimmed().split(QLatin1Char(':'));
  if (parts.size() > 3) return -1;
  QString seconds = parts.takeLast(), millis;
  int point = seconds.indexOf(QLatin1Char('.'));
  if (point >= 0) {
    millis = seconds.mid(point + 1);
    seconds = seconds.left(point);
  }
  int64_t value[4] = {0, 0, 0, 0};  // hours, minutes, seconds, milliseconds
  QStringList all = QStringList(2 - parts.size(), QString()) + parts + QStringList{seconds, millis};
  for (int i = 0; i < 4; ++i) {
    const QString& p = all[i];
    if (p.size() > 9) return -1;  // far beyond any recording; the sum never overflows
    for (QChar c : p)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    value[i] = p.isEmpty() ? 0 : p.toLongLong();
  }
  if (ok) *ok = true;
  return ((value[0] * 60 + value[1]) * 60 + value[2]) * 1000000 + value[3] * 1000;
}

