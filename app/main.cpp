#include "main.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScopeGuard>
#include <QSplitterHandle>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "Bitmap.h"
#include "BitmapImage.h"
#include "DropTarget.h"
#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFLog.h"
#include "Images.h"
#include "IniFile.h"
#include "StringList.h"
#include "TextFile.h"
#include "ThumbList.h"
#include "WebBrowser.h"
#include "gps.h"
#include "settings.h"

TFormMain* FormMain = nullptr;
QString AppPath;
QString ExportFileName;
int CellCount = 0, CellCols = 0, CellRows = 0;
bool bCellsCreated = false;
int SelectedCell = -1;
bool bInPlayAll = false;

namespace {

const char* const kSettings = "Settings";
const char* const kWinStatus = "WinStatus";

std::string S(const QString& s) { return s.toStdString(); }

platform::TIniFile Settings() { return platform::TIniFile(S(IniFileName)); }

// Who holds each file this process unlocked: a file is locked again only
// when its last user lets it go. Keyed by device and inode, so two names of
// one file share their entry.
struct TUnlockEntry {
  int Users = 0;
};
std::map<std::pair<dev_t, ino_t>, TUnlockEntry>& UnlockRegistry() {
  static std::map<std::pair<dev_t, ino_t>, TUnlockEntry> registry;
  return registry;
}

bool FileKey(const QString& fileName, std::pair<dev_t, ino_t>& key) {
  struct stat st{};
  if (::stat(fileName.toUtf8().constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

void ReportLockFailure(const QString& fileName) {
  std::fprintf(stderr, "talvex: cannot rewrite the header of %s\n", fileName.toUtf8().constData());
}

// Decimal 32-bit integer of Str2Duration's parts: 0 when empty, not a
// number or out of range, so the sum never overflows.
int64_t PartValue(const QString& s) {
  bool ok = false;
  int v = s.trimmed().toInt(&ok, 10);
  return ok ? v : 0;
}

QString Pad2(int64_t v) { return v >= 0 && v < 10 ? QStringLiteral("0%1").arg(v) : QString::number(v); }

}  // namespace

TFormMain::TFormMain(const QString& appFolder, QWidget* parent) : QWidget(parent), FAppFolder(appFolder) {
  ui.setupUi(this);
  FormCreate();
}

TFormMain::~TFormMain() {
  if (!FClosed) FormClose();
  delete FFDecoder1;
  delete FFLogger1;
  if (FormMain == this) FormMain = nullptr;
}

void TFormMain::FormCreate() {
  // Components owned by the window.
  FFDecoder1 = new TFFDecoder();
  FFDecoder1->SetName("FFDecoder1");
  FFLogger1 = new TFFLogger();
  FFLogger1->SetName("FFLogger1");
  FFLogger1->SetActive(false);
  FFLogger1->SetLogLevel(llError);
  FFLogger1->SetLogToFile(true);
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::ExistingFiles);
  OpenDialog1->setNameFilters({QStringLiteral("Video files (*.MPG *.AVI *.DAT *.MPV *.M1V *.M2V *.RM *.RMVB *.WMV "
                                              "*.ASF *.MP4 *.MOV *.VOB *.MKV *.M2T *.TP *.TS *.MXF *.MTS *.flv "
                                              "*.hlv *.f4v)"),
                               QStringLiteral("All files (*)")});
  TimerPosition = new QTimer(this);
  TimerPosition->setInterval(1000);
  TimerPosition->setTimerType(Qt::PreciseTimer);
  Timer1 = new QTimer(this);
  Timer1->setInterval(30);
  TimerScreenControl = new QTimer(this);
  TimerScreenControl->setInterval(2000);

  connect(ui.btnOpen, &QToolButton::clicked, this, &TFormMain::btnOpenClick);
  connect(ui.btnSetup, &QToolButton::clicked, this, &TFormMain::btnSetupClick);
  connect(ui.btnShowMap, &QToolButton::clicked, this, &TFormMain::btnShowMapClick);
  connect(ui.ItemDele, &QAction::triggered, this, &TFormMain::ItemDeleClick);
  connect(ui.VideoFileList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { ui.PopupMenu1->popup(ui.VideoFileList->viewport()->mapToGlobal(p)); });
  connect(ui.WebBrowser1, &platform::TWebBrowser::DocumentComplete, this, &TFormMain::WebBrowser1DocumentComplete);
  connect(ui.sSplitter1, &QSplitter::splitterMoved, this, &TFormMain::sSplitter3Resize);
  connect(ui.sSplitter3, &QSplitter::splitterMoved, this, &TFormMain::sSplitter3Resize);
  connect(ui.sSplitter2, &QSplitter::splitterMoved, this, &TFormMain::FormAlignPosition);

  // 1. Application folder and settings file.
  QString folder = FAppFolder.isEmpty() ? QCoreApplication::applicationDirPath() : FAppFolder;
  AppPath = QDir::cleanPath(folder);
  if (!AppPath.endsWith(QLatin1Char('/'))) AppPath += QLatin1Char('/');
  IniFileName = AppPath + QStringLiteral("ZidIzavez10.ini");
  // 2.
  delete VideoStatusLock;
  VideoStatusLock = new QRecursiveMutex;
  // 3.
  BuildFormatSettings();
  // 4.
  InitParam();
  SetWinStatus();
  SetLanguage();
  // 5.
  bWinChange = false;
  bLoop = false;
  bFullScreenControlSet = false;
  bUserPosChanged = false;
  // 6. The media log of the start-up day.
  if (bDebug) {
    FFLogger1->SetLogFile(MediaLogFileName(S(AppPath)));
    FFLogger1->SetActive(true);
  }
  // 7.
  TFFBaseComponent::DisableFPUExceptions();
  // 8.
  if (!FFDecoder1->AVLibLoaded() && !FFDecoder1->LoadAVLib(S(AppPath + QStringLiteral("LibAV"))))
    QMessageBox::critical(this, windowTitle(), QStringLiteral("Can not load AV lib."), QMessageBox::Ok);
  // 9.
  LoadMapPage();
  // 10.
  nRewindFrame = 0;
  // 11.
  FCategories = std::make_unique<platform::TStringList>();
  QString categoryFile = AppPath + QStringLiteral("Category.txt");
  if (platform::FileExists(S(categoryFile)) && FCategories->LoadFromFile(S(categoryFile))) {
    for (auto& item : FCategories->Items) ui.cbTitle->addItem(QString::fromStdString(item));
    ui.cbTitle->setCurrentIndex(-1);
  }
  // 12.
  new platform::TDropTarget(this, [this](const QStringList& names) { wmdropfiles(names); });
}

void TFormMain::InitParam() {
  platform::TIniFile ini = Settings();
  MapType = ini.ReadInteger(kSettings, "Map", 0);
  int localeId = ini.ReadInteger(kSettings, "Language", 1033);
  QString home = QDir::homePath() + QLatin1Char('/');
  QString snap = QString::fromStdString(ini.ReadString(kSettings, "SnapPath", "c:\\doc\\"));
  // A folder on a Windows drive stands for the same place in the home folder.
  if (snap.size() >= 3 && snap[0].isLetter() && snap[1] == QLatin1Char(':') && snap[2] == QLatin1Char('\\'))
    snap = home + snap.mid(3).replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (snap.trimmed().isEmpty()) snap = home + QStringLiteral("doc/");
  if (!snap.endsWith(QLatin1Char('/'))) snap += QLatin1Char('/');
  SnapPath = snap;
  bDebug = ini.ReadBool(kSettings, "Debug", true);
  LanguageIndex = LocaleIdToLanguageIndex(localeId);
  LockKey = DefaultLockKey;
  ParseLockKey(ini.ReadString(kSettings, "LockKey", ""), LockKey);
  if (!platform::DirectoryExists(S(SnapPath))) platform::ForceDirectories(S(SnapPath));
}

void TFormMain::SetWinStatus() {
  platform::TIniFile ini = Settings();
  int top = ini.ReadInteger(kWinStatus, "top", 10);
  int left = ini.ReadInteger(kWinStatus, "left", 10);
  int width = ini.ReadInteger(kWinStatus, "width", 1350);
  int height = ini.ReadInteger(kWinStatus, "height", 700);
  // Like Windows, keep the window within what the desktop can hold: a
  // damaged value must not ask the display for a window of gigabytes, nor
  // for a position outside its coordinates.
  QRect desk = screen() ? screen()->availableVirtualGeometry() : QRect();
  int maxWidth = std::max(desk.width(), 1350), maxHeight = std::max(desk.height(), 700);
  move(std::clamp(left, -30000, 30000), std::clamp(top, -30000, 30000));
  resize(std::clamp(width, 50, maxWidth), std::clamp(height, 50, maxHeight));
  FPanelSizes[0] = ini.ReadInteger(kWinStatus, "plLeft", 1100);
  FPanelSizes[1] = ini.ReadInteger(kWinStatus, "plPlayList", 350);
  FPanelSizes[2] = ini.ReadInteger(kWinStatus, "plPlayListBot", 250);
  bShowMap = ini.ReadBool(kWinStatus, "ShowMap", true);
  int channel = ini.ReadInteger(kWinStatus, "Channel", 2);
  // An index outside the list selects the second item (two cells).
  ui.cbChannel->setCurrentIndex(channel >= 0 && channel < ui.cbChannel->count() ? channel : 1);
  for (QLabel* l : {ui.lbLonVal, ui.lbLatVal, ui.lbAltVal, ui.lbDirVal, ui.lbSpeedVal}) l->clear();
  ui.plRight->setVisible(bShowMap);
  ApplyPanelSizes();
}

// The stored widths and height, within what the window leaves them.
void TFormMain::ApplyPanelSizes() {
  if (layout()) layout()->activate();
  int handle1 = ui.sSplitter1->handleWidth();
  int total1 = ui.sSplitter1->width();
  int plLeft = std::clamp(FPanelSizes[0], 10, std::max(10, total1 - (ui.plRight->isVisible() ? handle1 + 10 : 0)));
  if (ui.plRight->isVisible()) ui.sSplitter1->setSizes({plLeft, std::max(0, total1 - handle1 - plLeft)});
  int handle3 = ui.sSplitter3->handleWidth();
  int total3 = ui.plRight->isVisible() ? plLeft : total1;
  int plList = std::clamp(FPanelSizes[1], 10, std::max(10, total3 - handle3 - 10));
  ui.sSplitter3->setSizes({plList, std::max(0, total3 - handle3 - plList)});
  int handle2 = ui.sSplitter2->handleWidth();
  int total2 = ui.sSplitter2->height();
  int bot = std::clamp(FPanelSizes[2], 10, std::max(10, total2 - handle2 - 10));
  ui.sSplitter2->setSizes({std::max(0, total2 - handle2 - bot), bot});
}

void TFormMain::SaveWinStatus() {
  if (!bWinChange) return;
  platform::TIniFile ini = Settings();
  QRect frame = frameGeometry();
  ini.WriteInteger(kWinStatus, "top", frame.top());
  ini.WriteInteger(kWinStatus, "left", frame.left());
  ini.WriteInteger(kWinStatus, "width", width());
  ini.WriteInteger(kWinStatus, "height", height());
  ini.WriteInteger(kWinStatus, "plLeft", ui.plLeft->width());
  ini.WriteInteger(kWinStatus, "plPlayList", ui.plPlayList->width());
  ini.WriteInteger(kWinStatus, "plPlayListBot", ui.plPlayListBot->height());
  ini.WriteBool(kWinStatus, "ShowMap", bShowMap);
  ini.WriteInteger(kWinStatus, "Channel", ui.cbChannel->currentIndex());
}

void TFormMain::FormActivate() {
  if (bCellsCreated) return;
  CrtCell();
  bCellsCreated = true;
}

// The cell grid and its players come with the player cells.
void TFormMain::CrtCell() {}

void TFormMain::FormClose() {
  if (FClosed) return;
  FClosed = true;
  // 1.
  TimerPosition->stop();
  // 2. and 3. (channel folders, cells) come with the channel lists and cells.
  // 4. Listed files are let go; the items stay.
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i) ReleaseRec(i);
  // 5.
  SaveWinStatus();
  // 6.
  if (ui.cbTitle->count() > 0) {
    FCategories->Items.clear();
    for (int i = 0; i < ui.cbTitle->count(); ++i) FCategories->Items.push_back(S(ui.cbTitle->itemText(i)));
    FCategories->SaveToFile(S(AppPath + QStringLiteral("Category.txt")));
  }
  // 7.
  delete VideoStatusLock;
  VideoStatusLock = nullptr;
}

void TFormMain::closeEvent(QCloseEvent* e) {
  FormClose();
  QWidget::closeEvent(e);
}

void TFormMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!FShown) {
    FShown = true;
    ApplyPanelSizes();
    // Without a window manager no activation arrives: the first show counts.
    QTimer::singleShot(0, this, [this] {
      FormActivate();
      activateWindow();
    });
  }
}

void TFormMain::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TFormMain::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The first layout of a window is no change of it.
  if (FShown && e->oldSize().isValid() && e->oldSize() != e->size()) FormResize();
}

void TFormMain::FormResize() {
  bWinChange = true;
  if ((windowState() & Qt::WindowMaximized) && ui.plRight->isVisible() && ui.plRight->width() < 100) {
    QList<int> sizes = ui.sSplitter1->sizes();
    int total = sizes.value(0) + sizes.value(1);
    ui.sSplitter1->setSizes({std::max(0, total - 100), 100});
  }
}

void TFormMain::sSplitter3Resize() { bWinChange = true; }

void TFormMain::FormAlignPosition() { bWinChange = true; }

// ---------------------------------------------------------------------------
// Languages and settings

void TFormMain::SetLanguage() {
  QString file = AppPath + QStringLiteral("Language%1.ini").arg(LanguageIndex);
  if (platform::FileExists(S(file))) {
    platform::TIniFile ini(S(file));
    auto values = ini.ReadSectionValues("client");
    if (!values.empty()) {
      std::map<std::string, std::string> byKey;
      for (auto& kv : values) {
        std::string k = kv.first;
        for (char& c : k) c = char(std::tolower((unsigned char)c));
        byKey.emplace(k, kv.second);
      }
      Messages.assign(values.size(), QString());
      for (size_t i = 0; i < values.size(); ++i) {
        auto it = byKey.find("info" + std::to_string(i));
        if (it != byKey.end()) Messages[i] = QString::fromStdString(it->second);
      }
    }
  }
  ui.btnOpen->setToolTip(Msg(0));
  ui.btnBegin->setToolTip(Msg(1));
  ui.btnBack->setToolTip(Msg(2));
  ui.btnPlay->setToolTip(Msg(3));
  ui.btnNextStep->setToolTip(Msg(4));
  ui.btnPrevStep->setToolTip(Msg(44));
  ui.btnForward->setToolTip(Msg(6));
  ui.btnEnd->setToolTip(Msg(7));
  ui.btnRecyle->setToolTip(Msg(48));
  ui.btnSetup->setToolTip(Msg(12));
  ui.btnShowMap->setToolTip(Msg(13));
  ui.lbChannel->setText(Msg(66));
  ui.lbFrom->setText(Msg(14));
  ui.btnGotoFrom->setToolTip(Msg(16));
  ui.lbTo->setText(Msg(15));
  ui.btnGotoTo->setToolTip(Msg(17));
  ui.btnClip->setText(Msg(18));
  ui.btnClip->setToolTip(Msg(18));
  ui.lbLon->setText(Msg(25));
  ui.lbLat->setText(Msg(26));
  ui.lbAlt->setText(Msg(27));
  ui.lbTmp->setText(Msg(28));
  ui.lbDir->setText(Msg(29));
  ui.lbSpeed->setText(Msg(30));
  ui.VideoFileList->setToolTip(Msg(34));
  ui.ItemDele->setText(Msg(33));
  ui.lbRating->setText(Msg(45));
  ui.lbTitle->setText(Msg(39));
  ui.lbComment->setText(Msg(40));
  ui.btnSaveMeta->setToolTip(Msg(41));
  ui.btnBeginFull->setToolTip(Msg(1));
  ui.btnBackFull->setToolTip(Msg(2));
  ui.btnPlayFull->setToolTip(Msg(3));
  ui.btnNextStepFull->setToolTip(Msg(4));
  ui.btnPrevStepFull->setToolTip(Msg(44));
  ui.btnForwardFull->setToolTip(Msg(6));
  ui.btnEndFull->setToolTip(Msg(7));
}

void TFormMain::btnSetupClick() {
  TFormSettings dlg(this);
  FormSettings = &dlg;
  auto done = qScopeGuard([] { FormSettings = nullptr; });
  if (dlg.exec() != QDialog::Accepted) return;
  bool changed = false;
  if (dlg.ui.cbMap->currentIndex() != MapType) {
    changed = true;
    MapType = dlg.ui.cbMap->currentIndex();
    LoadMapPage();
  }
  if (dlg.ui.cbLanguage->currentIndex() != LanguageIndex) {
    changed = true;
    LanguageIndex = dlg.ui.cbLanguage->currentIndex();
    SetLanguage();
  }
  QString s = dlg.ui.edFolder->text();
  if (!s.endsWith(QLatin1Char('/'))) s += QLatin1Char('/');
  if (s != SnapPath) {
    changed = true;
    SnapPath = s;
    if (!platform::DirectoryExists(S(SnapPath))) platform::ForceDirectories(S(SnapPath));
  }
  if (changed) SaveSettings();
}

void TFormMain::SaveSettings() {
  platform::TIniFile ini = Settings();
  ini.WriteInteger(kSettings, "Map", MapType);
  ini.WriteInteger(kSettings, "Language", LanguageIndexToLocaleId(LanguageIndex));
  ini.WriteString(kSettings, "SnapPath", S(SnapPath));
}

// ---------------------------------------------------------------------------
// Map pane

void TFormMain::LoadMapPage() {
  QString page = MapPageFile(AppPath, MapType);
  if (!page.isEmpty()) ui.WebBrowser1->Navigate(page);
}

void TFormMain::WebBrowser1DocumentComplete() {
  if (ui.WebBrowser1->Busy()) return;
  ui.WebBrowser1->ExecScript(QStringLiteral("try { document.body.scroll = 'no'; document.body.style.border = 'none'; "
                                            "document.body.style.margin = '0px'; } catch (e) {}"),
                             QStringLiteral("JavaScript"));
}

void TFormMain::btnShowMapClick() {
  QSplitterHandle* handle = ui.sSplitter1->handle(1);
  int handleWidth = ui.sSplitter1->handleWidth();
  if (ui.plRight->isVisible()) {
    // The window shrinks to its left column.
    int leftEdge = ui.sSplitter1->x() + (handle ? handle->x() : ui.plLeft->width());
    int plLeft = ui.plLeft->width();
    ui.plRight->hide();
    resize(leftEdge + layout()->contentsMargins().right(), height());
    FPanelSizes[0] = plLeft;
    bShowMap = false;
  } else {
    int plLeft = ui.plLeft->width();
    int plRight = ui.plRight->width();
    ui.plRight->show();
    resize(width() + plRight + handleWidth, height());
    ui.sSplitter1->setSizes({plLeft, plRight});
    bShowMap = true;
  }
  bWinChange = true;
}

// ---------------------------------------------------------------------------
// Daily log

void TFormMain::LogDaily(const QString& text) {
  if (bDebug) WSSaveToDaily(text);
}

void TFormMain::WSSaveToDaily(const QString& text) { SaveToDailyAt(text, QDateTime::currentDateTime()); }

void TFormMain::SaveToDailyAt(const QString& text, const QDateTime& now) {
  QString folder = AppPath + QStringLiteral("log/") + FormatDateTime(QStringLiteral("yyyyMM"), now, FmtFixed) +
                   QLatin1Char('/');
  QString file = folder + FormatDateTime(QStringLiteral("yyyyMMdd"), now, FmtFixed) + QStringLiteral(".txt");
  QByteArray line =
      (FormatDateTime(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"), now, FmtFixed) + QLatin1Char(' ') + text).toUtf8() +
      "\r\n";
  bool ok = platform::ForceDirectories(S(folder));
  int err = errno;
  if (ok) {
    int fd = ::open(file.toUtf8().constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ok = fd >= 0;
    if (ok) {
      ok = ::write(fd, line.constData(), size_t(line.size())) == line.size();
      err = errno;
      ok = (::close(fd) == 0) && ok;
    } else {
      err = errno;
    }
  }
  if (!ok && !FDailyErrorShown) {
    // One box per run: the sender goes on either way.
    FDailyErrorShown = true;
    platform::TApplication::ShowError(QStringLiteral("Cannot write %1: %2").arg(file, QString::fromUtf8(strerror(err))));
  }
}

// ---------------------------------------------------------------------------
// File list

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
  // Stopping the cell players comes with the cells.
  ClearVideoFileList();
  AddFiles(names);
  if (ui.VideoFileList->ImageCount() > 0) ui.VideoFileList->SetSelectedImage(0);
  // Opening the first file comes with the play clock.
}

void TFormMain::wmdropfiles(const QStringList& names) { AddFiles(names); }

void InstallLogErrorBox() {
  SetShowLogErrorHook([](const std::string& text) {
    platform::TApplication::ShowInformation(QString::fromStdString(text));
  });
}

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
  // 1.
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i)
    if (FileInfoRec* r = ItemRec(i); r && r->FileName == name) return;
  // 2.
  LogDaily(name + QStringLiteral(" file add"));
  // A pipe or a device would block the probe for good: only files are read.
  QFileInfo info(name);
  if (info.exists() && !info.isFile()) return;
  // 3.
  bool wasLocked = false;
  if (bAutoLock) DecVideoFile(name, wasLocked);
  auto relock = qScopeGuard([&] {
    if (wasLocked) EncVideoFile(name);
  });
  // 4.
  if (!FFDecoder1->LoadFile(S(name))) return;
  // 5.
  auto rec = std::make_unique<FileInfoRec>();
  rec->FileName = name;
  rec->Duration = FFDecoder1->FileStreamInfo().Duration;
  rec->FileSize = FFDecoder1->FileSize();
  rec->bHasSubTitle = false;
  rec->bFlayed = false;
  rec->bIsLocked = wasLocked;
  // 6. The last video stream wins.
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
  // 7.
  LogDaily(name + QStringLiteral(" GPS subtitle=") + (rec->bHasSubTitle ? QLatin1Char('1') : QLatin1Char('0')));
  // 8.
  try {
    FFDecoder1->Seek(0, 0);
    FFDecoder1->Decode(-1);
  } catch (...) {
  }
  // 9.
  TBitmap bitmap;
  bool picture = false;
  try {
    picture = FFDecoder1->CopyToBitmap(&bitmap) && !bitmap.Empty();
  } catch (...) {
  }
  if (!picture) return;
  // 10.
  int item = ui.VideoFileList->AppendImage();
  // 11.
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
  // 12.
  LogDaily(name + QStringLiteral(" add thumbnail to file list"));
  // 13. The item owns the record (and the file's unlocked state) from here.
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
  QString stamp = middle.right(14);
  for (QChar c : stamp)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return;
  QDate d(stamp.mid(0, 4).toInt(), stamp.mid(4, 2).toInt(), stamp.mid(6, 2).toInt());
  QTime t(stamp.mid(8, 2).toInt(), stamp.mid(10, 2).toInt(), stamp.mid(12, 2).toInt());
  if (!d.isValid() || !t.isValid()) return;
  date = FmtLocale.Locale.toString(d, FmtLocale.ShortDateFormat);
  time = QLocale::c().toString(t, QStringLiteral("hh:mm AP"));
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
  // Stopping the cell players comes with the cells.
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

// ---------------------------------------------------------------------------
// File lock

bool TFormMain::XorFile(const QString& fileName) {
  int fd = ::open(fileName.toUtf8().constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A read-only file stays as it is, also for a user (root) whom the
  // permissions would not stop.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0) {
    ::close(fd);
    return false;
  }
  uint8_t orig[256], buf[256];
  ssize_t n;
  do {
    n = ::pread(fd, orig, sizeof orig, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ::close(fd);
    return n == 0;
  }
  for (ssize_t i = 0; i < n; ++i) buf[i] = orig[i] ^ LockKey[size_t(i % 8)];
  ssize_t w;
  do {
    w = ::pwrite(fd, buf, size_t(n), 0);
  } while (w < 0 && errno == EINTR);
  bool ok = w == n;
  if (!ok && w > 0) {
    // A short write: put the header back as it was.
    ssize_t ignored = ::pwrite(fd, orig, size_t(w), 0);
    (void)ignored;
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok) ReportLockFailure(fileName);
  return ok;
}

void TFormMain::EncVideoFile(const QString& fileName) {
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fileName, key)) return;
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    if (--it->second.Users > 0) return;
    registry.erase(it);
  }
  if (FileLockState(fileName) == TLockState::Plain) XorFile(fileName);
}

void TFormMain::DecVideoFile(const QString& fileName, bool& bIsLocked) {
  bIsLocked = false;
  std::pair<dev_t, ino_t> key;
  if (!FileKey(fileName, key)) return;
  auto& registry = UnlockRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) {
    // Already unlocked by another user: this one holds it too.
    ++it->second.Users;
    bIsLocked = true;
    return;
  }
  if (FileLockState(fileName) != TLockState::Locked) return;
  if (!XorFile(fileName)) return;
  registry[key].Users = 1;
  bIsLocked = true;
}
