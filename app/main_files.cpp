// The file list: adding, probing, thumbnails, file facts and the texts of
// sizes and durations.
#include <QFileInfo>
#include <QMessageBox>
#include <QScopeGuard>
#include <cmath>

#include "Application.h"
#include "Bitmap.h"
#include "BitmapImage.h"
#include "FFDecode.h"
#include "FFLog.h"
#include "ThumbList.h"
#include "main.h"
#include "main_private.h"

using mainwin::S;


namespace {

// Decimal 32-bit integer of Str2Duration's parts: 0 when empty, not a
// number or out of range, so the sum never overflows.
int64_t PartValue(const QString& s) {
  bool ok = false;
  int v = s.trimmed().toInt(&ok, 10);
  return ok ? v : 0;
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
  if (bAutoLock && rec->bIsLocked) EncVideoFile(rec->FileName);
  ui.VideoFileList->SetUserPointer(index, nullptr);
  delete rec;
}

void TFormMain::btnOpenClick() {
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  QStringList names = OpenDialog1->selectedFiles();
  {
    // The players' end reports of the files let go count for nothing.
    FStateDetached = true;
    auto attach = qScopeGuard([this] { FStateDetached = false; });
    for (CellRec& cell : Cells) mainwin::PlayerStop(cell);
    ClearVideoFileList();
    AddFiles(names);
    if (ui.VideoFileList->ImageCount() > 0) ui.VideoFileList->SetSelectedImage(0);
  }
  VideoFileListDblClick();
}

void TFormMain::wmdropfiles(const QStringList& names) { AddFiles(names); }

// Adds files in order; a failure that is an error (no decoder libraries)
// is shown once and ends the batch.
void TFormMain::AddFiles(const QStringList& names) {
  for (const QString& name : names) {
    // A window that closed meanwhile (a signal during the dialog) takes no file.
    if (FClosed) return;
    try {
      AddVideoFile(name);
    } catch (const std::exception& e) {
      platform::TApplication::ShowError(QString::fromUtf8(e.what()));
      return;
    }
  }
}

void TFormMain::AddVideoFile(const QString& name) {
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i)
    if (FileInfoRec* r = ItemRec(i); r && r->FileName == name) return;
  LogDaily(name + QStringLiteral(" file add"));
  // A pipe or a device would block the probe for good: only files are read.
  QFileInfo info(name);
  if (info.exists() && !info.isFile()) return;
  bool wasLocked = false;
  if (bAutoLock) DecVideoFile(name, wasLocked);
  auto relock = qScopeGuard([&] {
    if (wasLocked) EncVideoFile(name);
  });
  if (!FFDecoder1->LoadFile(S(name))) return;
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
  if (!picture) return;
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
  if (QMessageBox::question(this, windowTitle(), Msg(38), QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  for (CellRec& cell : Cells) mainwin::PlayerStop(cell);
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

int64_t TFormMain::Str2Duration(const QString& text) {
  QString minutes, rest, seconds, millis;
  int colon = text.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    minutes = text.left(colon);
    rest = text.mid(colon + 1);
  } else {
    rest = text;
  }
  int point = rest.indexOf(QLatin1Char('.'));
  if (point >= 0) {
    seconds = rest.left(point);
    millis = rest.mid(point + 1);
  }
  return PartValue(minutes) * 60000000 + PartValue(seconds) * 1000000 + PartValue(millis) * 1000;
}

