// The cell grid: one panel and one player per cell, its layout, and the
// channel play lists that tell each cell what to play.
#include <QApplication>
#include <QCollator>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QMutexLocker>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "BitmapImage.h"
#include "FFDecode.h"
#include "FFPlay.h"
#include "Images.h"
#include "ThumbList.h"
#include "VideoPanel.h"
#include "main.h"
#include "lock_private.h"
#include "main_private.h"

using mainwin::S;
using mainwin::Settings;

namespace {

const char* const kSubChannelFolder = "SubChannelFolder";
const QColor kCellGrey(0x80, 0x80, 0x80);
const QColor kCellRed(0xFF, 0x00, 0x00);
const QColor kBarBlue(0xA6, 0xCA, 0xF0);

void Paint(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, c);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

QToolButton* BarButton(QWidget* bar, const QString& image, const QString& hint) {
  auto* b = new QToolButton(bar);
  b->setAutoRaise(true);
  b->setFixedSize(17, 17);
  b->setIcon(QIcon(forms::NamedImage(image)));
  b->setIconSize(image == QLatin1String("fullscreen0") ? QSize(15, 15) : QSize(16, 16));
  b->setToolTip(hint);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QString PathKey(int cell) { return QStringLiteral("Path%1").arg(cell); }

}  // namespace

void TFormMain::GetVideoNum() {
  switch (ui.cbChannel->currentIndex()) {
    case 0: CellCount = 1, CellCols = 1, CellRows = 1; break;
    case 1: CellCount = 2, CellCols = 2, CellRows = 1; break;
    case 2: CellCount = 4, CellCols = 2, CellRows = 2; break;
    default: break;
  }
}

QRect TFormMain::CellRect(int index) const {
  int w = std::max(10, (ui.ScrollBox1->width() - (CellCols + 1) * CellGap) / std::max(1, CellCols));
  int h = std::max(30, (ui.ScrollBox1->height() - (CellRows + 1) * CellGap) / std::max(1, CellRows));
  int r = index / std::max(1, CellCols), c = index % std::max(1, CellCols);
  return QRect(c * (w + CellGap) + CellGap, r * (h + CellGap) + CellGap, w, h);
}

void TFormMain::CrtCell() {
  GetVideoNum();
  // No grid without rows and columns: the list offers one or two cells.
  if (CellCount <= 0 || CellCols <= 0 || CellRows <= 0) CellCount = 2, CellCols = 2, CellRows = 1;
  Cells.clear();
  Cells.resize(size_t(CellCount));
  for (int i = 0; i < CellCount; ++i) {
    CellRec& cell = Cells[size_t(i)];
    cell.plBack = new QWidget(ui.ScrollBox1);
    cell.plBack->setObjectName(QStringLiteral("plBack%1").arg(i));
    cell.plBack->setGeometry(CellRect(i));
    Paint(cell.plBack, kCellGrey);
    auto* back = new QVBoxLayout(cell.plBack);
    back->setContentsMargins(2, 2, 2, 2);
    back->setSpacing(0);

    cell.plVideo = new platform::TVideoPanel(cell.plBack);
    cell.plVideo->setObjectName(QStringLiteral("plVideo%1").arg(i));
    connect(cell.plVideo, &platform::TVideoPanel::Clicked, this, [this, v = cell.plVideo] { plVideoClick(v); });
    connect(cell.plVideo, &platform::TVideoPanel::DoubleClicked, this,
            [this, v = cell.plVideo] { btnFullScrnClick(v); });
    connect(cell.plVideo, &platform::TVideoPanel::MouseMoved, this, &TFormMain::plPlayerMouseMove);
    back->addWidget(cell.plVideo, 1);

    cell.plBar = new QWidget(cell.plBack);
    cell.plBar->setObjectName(QStringLiteral("plBar%1").arg(i));
    cell.plBar->setFixedHeight(30);
    Paint(cell.plBar, kBarBlue);
    back->addWidget(cell.plBar);
    auto* bar = new QHBoxLayout(cell.plBar);
    bar->setContentsMargins(5, 3, 5, 3);
    bar->setSpacing(3);

    cell.lbNum = new QLabel(cell.plBar);
    cell.lbNum->hide();
    cell.lbPolName = new QLabel(i == 0 ? Msg(62) : Msg(64), cell.plBar);
    bar->addWidget(cell.lbPolName);
    cell.edFolder = new QLineEdit(cell.plBar);
    cell.edFolder->setFixedWidth(100);
    QFont small = cell.edFolder->font();
    small.setPointSize(9);
    cell.edFolder->setFont(small);
    connect(cell.edFolder, &QLineEdit::textChanged, this, &TFormMain::edEditFolderChange);
    bar->addWidget(cell.edFolder);
    cell.btnSeleFolder = BarButton(cell.plBar, QStringLiteral("folder"), Msg(65));
    // Its dialog would hold a wait's end: it comes once the waits have ended.
    connect(cell.btnSeleFolder, &QToolButton::clicked, this, [this, b = QPointer<QToolButton>(cell.btnSeleFolder)] {
      Ask(TAct::Folder, [this, b] {
        if (b) btnSeleFolderClick(b);
      });
    });
    bar->addWidget(cell.btnSeleFolder);
    cell.edFolder->setVisible(i > 0);
    cell.btnSeleFolder->setVisible(i > 0);
    bar->addStretch(1);

    cell.btnSnd = BarButton(cell.plBar, QStringLiteral("snd1"), Msg(61));
    cell.btnSnd->setProperty("Tag", 1);
    connect(cell.btnSnd, &QToolButton::clicked, this, [this, b = cell.btnSnd] { SndBtnClick(b); });
    cell.btnPic = BarButton(cell.plBar, QStringLiteral("pic"), Msg(9));
    connect(cell.btnPic, &QToolButton::clicked, this, [this, b = cell.btnPic] { PicBtnClick(b); });
    cell.btnFullScrn = BarButton(cell.plBar, QStringLiteral("fullscreen0"), Msg(49));
    connect(cell.btnFullScrn, &QToolButton::clicked, this, [this, b = cell.btnFullScrn] { btnFullScrnClick(b); });
    cell.cbRotate = new QComboBox(cell.plBar);
    cell.cbRotate->addItems({QStringLiteral("0"), QStringLiteral("90"), QStringLiteral("-90")});
    cell.cbRotate->setCurrentIndex(0);
    cell.cbRotate->setFixedWidth(55);
    cell.cbRotate->setFont(small);
    connect(cell.cbRotate, &QComboBox::currentIndexChanged, this, [this, c = cell.cbRotate] { cbRotateChange(c); });
    cell.lbRotate = new QLabel(Msg(47), cell.plBar);
    cell.lbRotate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // From the right edge: sound, snapshot, full screen, rotation list, its label.
    for (QWidget* w : {static_cast<QWidget*>(cell.lbRotate), static_cast<QWidget*>(cell.cbRotate),
                       static_cast<QWidget*>(cell.btnFullScrn), static_cast<QWidget*>(cell.btnPic),
                       static_cast<QWidget*>(cell.btnSnd)})
      bar->addWidget(w);

    CreateCellPlayer(cell);
    cell.VideoStatus = 0;
    cell.PlayListNum = 0;
    cell.nPlayListIndex = -1;
    cell.SeekSnd = 0;
    cell.plBack->show();
  }
  SetSubChannelFolder();
  if (SelectedCell >= 0 && SelectedCell < int(Cells.size())) Paint(Cells[size_t(SelectedCell)].plBack, kCellRed);
}

void TFormMain::ResizeCell() {
  // The grid is laid out once it is whole again (a wait for another
  // program's hold may come while the cells are let go).
  if (WaitingFor(TWait::Grid) || WaitingFor(TWait::Holding)) {
    FResizeDue = true;
    return;
  }
  for (size_t i = 0; i < Cells.size(); ++i) {
    // The full-screen cell covers the whole video area.
    if (FFullCell >= 0)
      Cells[i].plBack->setGeometry(int(i) == FFullCell ? ui.ScrollBox1->rect() : CellRect(int(i)));
    else
      Cells[i].plBack->setGeometry(CellRect(int(i)));
  }
}

// The grid goes as a unit: every player stops and goes before any widget
// does, since stopping and freeing a player serve the window's events, which
// must find the grid whole; the clocks wait meanwhile (TWait::Grid).
void TFormMain::DestroyCell() {
  TWaitScope wait(this, TWait::Grid);
  for (CellRec& cell : Cells) {
    try {
      if (cell.Player) cell.PlayerOpen->store(0);
      if (cell.Player && (cell.VideoStatus == 1 || cell.VideoStatus == 2)) cell.Player->Stop(true);
    } catch (...) {
    }
  }
  for (CellRec& cell : Cells) {
    try {
      FreeCellPlayer(cell);
    } catch (...) {
    }
  }
  for (CellRec& cell : Cells) {
    delete cell.plBack;  // with every control of the cell
    cell.plBack = nullptr;
    cell.plVideo = nullptr;
  }
  if (bAutoLock) ReleaseChannelFiles();
  Cells.clear();
  FStarting.clear();
  FStartReady.clear();
  FPendingSeek.clear();
  FPendingStep.clear();
  FLand.clear();
  FHold.cells.clear();
  FStillShown.clear();
  FFullCell = -1;
}

// Lets go of the channel files the lists of cells 1 and up unlocked.
void TFormMain::ReleaseChannelFiles() {
  for (size_t i = 1; i < Cells.size(); ++i) {
    CellRec& cell = Cells[i];
    for (int j = 0; j < cell.PlayListNum; ++j) {
      PlayRec& entry = cell.PlayList[size_t(j)];
      if (entry.bIsLocked) TUserFiles::Locks().EncVideoFile(entry.DestFile);
      entry.bIsLocked = false;
    }
  }
}

void TFormMain::cbChannelChange() {
  if (!bCellsCreated) return;
  TWaitScope wait(this, TWait::Grid);
  bWinChange = true;
  // The new cells go on with the main file from where the line stands,
  // playing or paused as before.
  const QString mainFile = Cells.empty() || Cells[0].PlayListNum == 0 ? QString() : Cells[0].PlayList[0].DestFile;
  ShowLine();
  const int at = ui.TrackBar1->value();
  // Each cell in a place the new grid keeps shows the picture it showed
  // until its new player has its own, never black meanwhile.
  std::vector<QImage> stills;
  for (CellRec& cell : Cells) stills.push_back(cell.plVideo->LogoShown() ? QImage() : mainwin::PlayerLastPicture(cell));
  DestroyCell();
  CrtCell();
  // An open under way builds the new cells' lists itself.
  if (mainFile.isEmpty() || FOpening) return;
  FKeepLineOf = FOpenGeneration;
  GetPlayFiles(mainFile, FDuration);
  for (size_t i = 0; i < Cells.size() && i < stills.size(); ++i) {
    if (stills[i].isNull()) continue;
    // Fitted to the cell's size in the new grid.
    Cells[i].plBack->layout()->activate();
    mainwin::ShowStill(Cells[i], stills[i]);
    mainwin::KeepStill(FStillShown, FStillSince, Cells.size(), i);
    WakeCellTimer();
  }
  // At the end of the main file the line stands where no entry covers it:
  // the cells open on its last second, and the main file's end, which its
  // old player may have reported while it stopped, comes again.
  PlayAll(int(std::min<int64_t>(at, std::max<int64_t>(0, nDuration - 1))));
}

int TFormMain::CellOf(const QObject* sender) const {
  for (size_t i = 0; i < Cells.size(); ++i) {
    const CellRec& c = Cells[i];
    if (sender == c.plBack || sender == c.plVideo || sender == c.btnSnd || sender == c.btnPic ||
        sender == c.btnFullScrn || sender == c.cbRotate || sender == c.edFolder || sender == c.btnSeleFolder)
      return int(i);
  }
  return -1;
}

void TFormMain::plVideoClick(QObject* sender) {
  int i = CellOf(sender);
  if (i < 0 || i == SelectedCell) return;
  if (SelectedCell >= 0 && SelectedCell < int(Cells.size())) Paint(Cells[size_t(SelectedCell)].plBack, kCellGrey);
  Paint(Cells[size_t(i)].plBack, kCellRed);
  SelectedCell = i;
}

void TFormMain::DrawNoVideoLogo(platform::TVideoPanel* panel) {
  panel->ShowLogo(forms::NamedImage(panel->width() <= 200 ? QStringLiteral("pngimg0") : QStringLiteral("pngimg1")));
}

// ---------------------------------------------------------------------------
// Channel play lists

int64_t TFormMain::GetVideoFileDuration(const QString& fileName) {
  // Every change of the main file scans the whole channel folder: a file
  // probed before and not changed since is not opened (or unlocked) again.
  auto known = FKnownDurations.constFind(fileName);
  if (known != FKnownDurations.constEnd() && known->file.Unchanged(RecordingStateAt(fileName, false)))
    return known->duration;
  int64_t result = 0;
  bool wasLocked = false;
  if (bAutoLock) TUserFiles::Locks().DecVideoFile(fileName, wasLocked);
  // A pipe or a device would block the probe: only files are read.
  if (QFileInfo(fileName).isFile() && FFDecoder1->LoadFile(S(fileName))) {
    result = FFDecoder1->FileStreamInfo().Duration;
    FFDecoder1->CloseFile();
  }
  if (bAutoLock && wasLocked) TUserFiles::Locks().EncVideoFile(fileName);
  // As the file stands now, locked again.
  if (const TRecordingState now = RecordingStateAt(fileName, false); now.Size >= 0)
    FKnownDurations.insert(fileName, TKnownDuration{now, result});
  return result;
}

void TFormMain::GetPlayFiles(const QString& sCurPlayFile, int64_t CurFileDuration) {
  if (Cells.empty()) return;
  const int64_t Dsec = CurFileDuration / 1000000;
  CellRec& main = Cells[0];
  main.PlayList[0].PlayPos = 0;
  main.PlayList[0].DestFile = sCurPlayFile;
  main.PlayList[0].FilePos = 0;
  main.PlayList[0].FileTime = Dsec;
  main.PlayList[0].PlayTime = Dsec;
  main.PlayList[0].bHasFile = true;
  main.PlayListNum = 1;
  main.SeekSnd = 0;
  main.nPlayListIndex = -1;
  ForgetCellWork(0);
  if (Cells.size() == 1) return;

  // The players of the other channels let go of their files before those
  // are locked again.
  for (size_t i = 1; i < Cells.size(); ++i) StopChannelPlayer(Cells[i]);
  if (bAutoLock) ReleaseChannelFiles();
  for (size_t i = 1; i < Cells.size(); ++i) {
    ForgetCellWork(i);
    Cells[i].PlayListNum = 0;
    Cells[i].nPlayListIndex = -1;
    Cells[i].SeekSnd = 0;
  }

  QDateTime start;
  if (!RecordingStart(QFileInfo(sCurPlayFile).fileName(), start)) return;
  QCollator collator(QLocale::system());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  QStringList refused;
  for (size_t i = 1; i < Cells.size(); ++i) {
    CellRec& cell = Cells[i];
    // As it stands: a folder's name may end in a blank.
    QString folder = cell.edFolder->text();
    if (folder.trimmed().isEmpty()) continue;
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    if (!QFileInfo(folder).isDir()) continue;
    QStringList names;
    QByteArrayList notText;
    ListFolderFiles(folder, QByteArrayLiteral(".mp4"), names, notText);
    // A name that is not text is never played: as text it would name its
    // twin. Said once a run, not at every hand-over.
    for (const QByteArray& path : notText) {
      if (FChannelFilesNamed.contains(path)) continue;
      FChannelFilesNamed.insert(path);
      refused << mainwin::RefusedLine(ShownName(path), Msg(82));
      LogDaily(ShownName(path) + QStringLiteral(" not played: the name is not UTF-8"));
    }
    std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    cell.PlayListNum = BuildChannelPlayList(start, CurFileDuration, names,
                                            [this](const QString& name) { return GetVideoFileDuration(name); },
                                            cell.PlayList);
    if (!bAutoLock) continue;
    for (int j = 0; j < cell.PlayListNum; ++j) {
      PlayRec& entry = cell.PlayList[size_t(j)];
      if (entry.bHasFile) TUserFiles::Locks().DecVideoFile(entry.DestFile, entry.bIsLocked);
    }
  }
  ShowFilesRefused(Msg(84), refused);
}

void TFormMain::btnSeleFolderClick(QObject* sender) {
  int i = CellOf(sender);
  if (i < 0) return;
  // It opens at the folder in the field, else at the main recording's.
  QString start = Cells[size_t(i)].edFolder->text();
  if (!QFileInfo(start).isDir()) {
    const QString main = MainPlayFileName();
    start = main.isEmpty() ? QStringLiteral("/") : QFileInfo(main).absolutePath();
  }
  // Qt's own dialog, as everywhere: a native one would stop the window's
  // timers and main-thread calls while it stands.
  QFileDialog pick(this, Msg(65), start);
  pick.setFileMode(QFileDialog::Directory);
  pick.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
  if (AskBeforeWork(pick) != QDialog::Accepted || pick.selectedFiles().isEmpty()) return;
  const QString folder = pick.selectedFiles().constFirst();
  if (!folder.isEmpty() && i < int(Cells.size())) Cells[size_t(i)].edFolder->setText(folder);
}

void TFormMain::edEditFolderChange() { bFolderChg = true; }

void TFormMain::SetSubChannelFolder() {
  if (Cells.size() > 1) {
    platform::TIniFile ini = Settings();
    for (size_t i = 1; i < Cells.size(); ++i)
      Cells[i].edFolder->setText(
          QString::fromStdString(ini.ReadStringAsWritten(kSubChannelFolder, S(PathKey(int(i))), "")));
  }
  bFolderChg = false;
}

void TFormMain::SaveSubChannelFolder() {
  if (Cells.size() <= 1 || !bFolderChg) return;
  platform::TIniFile ini = Settings();
  for (size_t i = 1; i < Cells.size(); ++i)
    ini.WriteString(kSubChannelFolder, S(PathKey(int(i))), S(Cells[i].edFolder->text()));
}


// ---------------------------------------------------------------------------
// Cell players

void TFormMain::CreateCellPlayer(CellRec& cell) {
  auto* player = new TFFPlayer();
  player->SetName("FFPlayer" + std::to_string(&cell - Cells.data()));
  player->SetAudioVolume(128);
  player->SetReadTimeout(5000);
  player->SetMute(false);
  TFFBaseComponent::DisableFPUExceptions();
  auto open = std::make_shared<std::atomic<uint64_t>>(0);
  player->OnFileOpen = [this, open](TObject*, int64_t duration, int, int, int&, int&) {
    RouteEvent(this, *open, [this, duration](uint64_t id) { FFPlayerFileOpen(id, duration); });
  };
  player->OnOpenFailed = [this, open](TObject*) {
    RouteEvent(this, *open, [this](uint64_t id) { FFPlayerOpenFailed(id); });
  };
  player->OnState = [this, open](TObject*, TPlayState) {
    RouteEvent(this, *open, [this](uint64_t id) { FFPlayerState(id); });
  };
  cell.Player = player;
  cell.PlayerOpen = open;
  if (!player->AVLibLoaded() && !player->LoadAVLib(S(AppPath + QStringLiteral("LibAV"))))
    ShowReport(QMessageBox::Critical, QStringLiteral("Can not load AV lib."));
}

void TFormMain::FreeCellPlayer(CellRec& cell) {
  TFFPlayer* player = cell.Player;
  if (!player) return;
  cell.PlayerOpen->store(0);
  if (cell.VideoStatus == 1 || cell.VideoStatus == 2) player->Stop(true);
  // The handlers stay until the player is gone: an open still under way
  // may be running them on its own thread. With its open cleared they pass
  // nothing on.
  cell.Player = nullptr;
  delete player;
}

int TFormMain::CellOfPlayer(uint64_t open) const {
  if (open == 0) return -1;
  for (size_t i = 0; i < Cells.size(); ++i)
    if (Cells[i].Player && Cells[i].PlayerOpen->load() == open) return int(i);
  return -1;
}

// Player events arrive on the main thread, except while some player stops
// or opens with waiting: then they come on the player's own thread and are
// passed on to the main thread. Each carries the open it belongs to, read
// as the player raises it, never the player's address: by the time a passed
// event is served its player may have stopped, opened another file, or been
// freed with another player in its place.
void TFormMain::RouteEvent(TFormMain* form, const std::atomic<uint64_t>& open,
                           const std::function<void(uint64_t)>& handle) {
  const uint64_t id = open.load();
  if (id == 0) return;
  if (QThread::currentThread() == qApp->thread())
    handle(id);
  else
    QMetaObject::invokeMethod(form, [handle, id] { handle(id); }, Qt::QueuedConnection);
}

void TFormMain::FFPlayerFileOpen(uint64_t open, int64_t duration) {
  int i = CellOfPlayer(open);
  if (i < 0) return;
  CellRec& cell = Cells[size_t(i)];
  // Reopened after a write: on from the picture it showed.
  const int64_t reopenAt = cell.ReopenAt;
  cell.ReopenAt = -1;
  if (reopenAt >= 0)
    mainwin::PlayerSeekToPicture(cell, reopenAt);
  else if (cell.SeekSnd > 0)
    SeekCell(cell, cell.SeekSnd * 1000000);
  // Up to 8X a speed press made while the file opened sets it playing with
  // the others: the clock lands it with them at its next tick.
  const bool playNow = cell.PlayWhenOpen && FPlayOn && FwdSpeed <= 8 && nRewindFrame >= 0 && !FHold.on;
  cell.PlayWhenOpen = false;
  if (CellsOpenPaused() && !playNow) {
    cell.Player->Pause();
  } else {
    // Opened paused: it starts with the other cells opening (StartTogether).
    cell.Player->SetPlaybackSpeed(FwdSpeed);
    cell.Player->SetSyncType(stExternal);
    if (playNow && CellsOpenPaused()) cell.Player->Resume();
  }
  {
    QMutexLocker lock(VideoStatusLock);
    cell.VideoStatus = 1;
  }
  if (i != 0) return;
  FMainOpenedGeneration = FMainOpenGeneration;
  FCutEnd = TCutEnd();
  ui.lbDuration->setText(DurationToStr(duration));
  FDuration = duration;
  nDuration = duration / 1000000;
  SetLineMax(int(std::max<int64_t>(0, nDuration)));
  QSignalBlocker block(ui.TrackBar1);
  ui.TrackBar1->setPageStep(nDuration / 10 > 0 ? int(nDuration / 10) : 1);
  // No handle on a bar without a duration.
  ui.TrackBar1->setStyleSheet(duration > 0 ? QString() : QStringLiteral("QSlider::handle { width: 0px; }"));
  // The main file opened again in new cells: the line stays.
  if (FKeepLineOf == FOpenGeneration) {
    FKeepLineOf = -1;
    return;
  }
  SetBarPosition(reopenAt >= 0 && FReopenBar >= 0 ? FReopenBar : 0);
  FReopenBar = -1;
  if (reopenAt >= 0) lbCurShow();
}

// The file the cell's loaded entry names, else the one its player has.
static QString LoadedFileName(const CellRec& cell) {
  if (cell.nPlayListIndex >= 0 && cell.nPlayListIndex < cell.PlayListNum)
    return cell.PlayList[size_t(cell.nPlayListIndex)].DestFile;
  return mainwin::PlayerFileName(cell);
}

void TFormMain::FFPlayerOpenFailed(uint64_t open) {
  int i = CellOfPlayer(open);
  if (i < 0) return;
  CellRec& cell = Cells[size_t(i)];
  cell.VideoStatus = 2;
  if (i != 0 || FStateDetached) return;
  ShowLine();
  // Nothing of the main file plays (a file cut short no longer opens once
  // its index is gone): the line stops rather than run on over nothing.
  TimerPosition->stop();
  Timer1->stop();
  SetPlayOn(false);
  // The file whose data was cut short before, now without its index: the
  // line ends where its data ended, on its last picture.
  if (!FCutEnd.still.isNull() && FCutEnd.file == LoadedFileName(cell)) {
    mainwin::ShowStill(cell, FCutEnd.still);
    SetBarPosition(FCutEnd.bar);
    lbCurShow();
  } else {
    DrawNoVideoLogo(cell.plVideo);
  }
  TellUnread(LoadedFileName(cell));
}

bool TFormMain::MainDataEnded() {
  if (Cells.empty() || !Cells[0].Player || Cells[0].VideoStatus != 1 || !Cells[0].Player->DataCut()) return false;
  if (!MainCellHasTheOpening()) return false;
  if (int64_t(LinePos()) * 1000000 < Cells[0].Player->DataEnd()) return false;
  TellUnread(LoadedFileName(Cells[0]));
  return true;
}

// True where this window unlocked a recording under the name (a listed
// one, or one of a channel's list), which it holds unlocked as it was found.
static bool UnlockedHereUnder(const TFormMain& form, const QString& file) {
  for (int k = 0; k < form.ui.VideoFileList->ImageCount(); ++k)
    if (FileInfoRec* rec = form.ItemRec(k); rec && rec->FileName == file && rec->bIsLocked) return true;
  for (size_t i = 1; i < Cells.size(); ++i)
    for (int j = 0; j < Cells[i].PlayListNum; ++j)
      if (Cells[i].PlayList[size_t(j)].DestFile == file && Cells[i].PlayList[size_t(j)].bIsLocked) return true;
  return false;
}

void TFormMain::TellUnread(const QString& file) {
  if (file.isEmpty()) return;
  const QString key = file + QLatin1Char('\n') + QString::number(QFileInfo(file).size());
  if (FUnreadTold.contains(key)) return;
  FUnreadTold << key;
  // A card (or share) that does not answer says nothing of the file.
  if (const int err = lockwork::LookError(lockwork::NameBytes(file)); Unreachable(err)) {
    LogDaily(file + QStringLiteral(" not played: ") + lockwork::UnreachableWhy(err));
    ShowReport(QMessageBox::Warning, Msg(123).arg(file));
    return;
  }
  // Another program renamed or deleted it, or put another file in its place.
  struct stat st{};
  if (::stat(QFile::encodeName(file).constData(), &st) != 0) {
    LogDaily(file + QStringLiteral(" not played: no file bears its name"));
    ShowReport(QMessageBox::Warning,
               QStringLiteral("The file %1 is no longer under its name: another program renamed or deleted it.")
                   .arg(file));
    return;
  }
  if (UnlockedHereUnder(*this, file) && !TUserFiles::Locks().HeldUnlocked({st.st_dev, st.st_ino})) {
    LogDaily(file + QStringLiteral(" not played: another file bears its name"));
    ShowReport(QMessageBox::Warning, QStringLiteral("The file %1 now holds another file, which another program put "
                                                    "there: it is not played.")
                                         .arg(file));
    return;
  }
  // Locked (by another instance whose user let it go, say, or it could not
  // be unlocked here): the file is whole, not cut.
  if (FileLockState(file) == TLockState::Locked) {
    LogDaily(file + QStringLiteral(" not played: it is locked"));
    ShowReport(QMessageBox::Warning, QStringLiteral("The file %1 is locked and cannot be played while it is: another "
                                                    "program locked it again, or it could not be unlocked here.")
                                         .arg(file));
    return;
  }
  // Play goes on (the next file, the loop) while the message stands.
  ShowReport(QMessageBox::Warning, Msg(87).arg(file));
}

// The cell let go of the file for a tag write, and another instance, whose
// user let go of it meanwhile, locked it again: this window still uses it,
// so it unlocks it as one more user, noted where the cell's file is noted,
// and locks it again when it lets go.
void TFormMain::UnlockLockedAgain(size_t i, const QString& file) {
  if (!bAutoLock || i >= Cells.size() || FileLockState(file) != TLockState::Locked) return;
  bool* note = nullptr;
  if (i == 0) {
    for (int k = 0; k < ui.VideoFileList->ImageCount() && !note; ++k)
      if (FileInfoRec* rec = ItemRec(k); rec && rec->FileName == file && !rec->bIsLocked) note = &rec->bIsLocked;
  } else {
    CellRec& cell = Cells[i];
    const int j = cell.nPlayListIndex;
    if (j >= 0 && j < cell.PlayListNum && cell.PlayList[size_t(j)].DestFile == file &&
        !cell.PlayList[size_t(j)].bIsLocked)
      note = &cell.PlayList[size_t(j)].bIsLocked;
  }
  // Every note holds it already: what locked it is not ours to undo.
  if (note) TUserFiles::Locks().DecVideoFile(file, *note);
}

void TFormMain::FFPlayerState(uint64_t open) {
  const int i = CellOfPlayer(open);
  if (FStateDetached || i < 0) return;
  CellRec& cell = Cells[size_t(i)];
  if (cell.Player->PlayState() == psEnd && cell.Player->DataCut())
    TellUnread(LoadedFileName(cell));
  if (i != 0) return;
  if (Cells[0].Player->PlayState() == psEnd && MainCellHasTheOpening()) {
    FTimer1Generation = FOpenGeneration;
    Timer1->start();
  }
}

void TFormMain::cbRotateChange(QObject* sender) {
  int i = CellOf(sender);
  if (i < 0 || !Cells[size_t(i)].Player) return;
  static const char* const filters[] = {"", "transpose=1", "transpose=2"};
  CellRec& cell = Cells[size_t(i)];
  int index = cell.cbRotate->currentIndex();
  if (index < 0 || index >= 3) return;
  cell.Player->SetVideoFilters(filters[index]);
  // The pictures already decoded were turned the old way: decoded again from
  // where the cell stands, the one shown, the next steps and snapshots turn
  // at once, paused or playing.
  int64_t at = cell.Player->CurrentPTS();
  if (mainwin::PlayerShowing(cell) && at >= 0) cell.Player->Seek(at, 0, false);
}

void TFormMain::StopChannelPlayer(CellRec& cell) {
  if (cell.nPlayListIndex >= 0 && cell.nPlayListIndex < cell.PlayListNum &&
      cell.PlayList[size_t(cell.nPlayListIndex)].bHasFile)
    mainwin::PlayerStop(cell);
}

void TFormMain::SndBtnClick(QObject* sender) {
  int i = CellOf(sender);
  if (i < 0) return;
  CellRec& cell = Cells[size_t(i)];
  int t = (cell.btnSnd->property("Tag").toInt() + 1) % 2;
  mainwin::PlayerSetMute(cell, t == 0);
  cell.btnSnd->setIcon(QIcon(forms::NamedImage(QStringLiteral("snd%1").arg(t))));
  cell.btnSnd->setProperty("Tag", t);
}

QString TFormMain::MainPlayFileName() const { return Cells.empty() ? QString() : mainwin::PlayerFileName(Cells[0]); }

namespace mainwin {

// The window of the cell: it waits while the cell's player stops or opens.
static TFormMain* WindowOf(const CellRec& cell) {
  return cell.plBack ? qobject_cast<TFormMain*>(cell.plBack->window()) : nullptr;
}

// Counts the opens of every player: an open's events are told apart from
// those of any other open, of any player, by it.
static uint64_t LastOpen = 0;

void PlayerOpen(CellRec& cell, const QString& fileName, bool paused) {
  if (!cell.Player) return;
  TFormMain::TWaitScope wait(WindowOf(cell), TFormMain::TWait::Player);
  // What the open being left still reports while the player lets go of it
  // reaches no cell; the new open's events come after its start.
  cell.PlayerOpen->store(0);
  cell.Player->TryOpen(S(fileName), HWND_T(cell.plVideo->HostHandle()), paused);
  cell.PlayerOpen->store(++LastOpen);
}
void PlayerSeek(CellRec& cell, int64_t us) {
  if (cell.Player) cell.Player->Seek(us, 0, false);
}
void PlayerSeekToPicture(CellRec& cell, int64_t us) {
  if (cell.Player) cell.Player->SeekToPicture(us);
}
void PlayerPause(CellRec& cell) {
  if (cell.Player) cell.Player->Pause();
}
void PlayerResume(CellRec& cell) {
  if (cell.Player) cell.Player->Resume();
}
void PlayerStop(CellRec& cell) {
  if (!cell.Player) return;
  TFormMain::TWaitScope wait(WindowOf(cell), TFormMain::TWait::Player);
  cell.PlayerOpen->store(0);
  cell.Player->Stop(true);
}
void PlayerStep(CellRec& cell) {
  if (cell.Player) cell.Player->StepToNextFrame();
}
void PlayerSetSpeed(CellRec& cell, int factor, bool externalClock) {
  if (!cell.Player) return;
  cell.Player->SetPlaybackSpeed(factor);
  if (externalClock) cell.Player->SetSyncType(stExternal);
}
bool PlayerSpeedIsOne(const CellRec& cell) { return !cell.Player || cell.Player->PlaybackSpeed() == 1.0; }
void PlayerSetMute(CellRec& cell, bool mute) {
  if (cell.Player) cell.Player->SetMute(mute);
}
bool PlayerMute(const CellRec& cell) { return cell.Player && cell.Player->Mute(); }
bool PlayerPaused(const CellRec& cell) { return cell.Player && cell.Player->Paused(); }
bool PlayerStepping(const CellRec& cell) { return cell.Player && cell.Player->Stepping(); }
// A resumed file reports psResume, not psPlay, and still plays.
bool PlayerPlaying(const CellRec& cell) {
  if (!cell.Player || cell.Player->Paused()) return false;
  TPlayState s = cell.Player->PlayState();
  return s == psPlay || s == psResume;
}
bool PlayerStopped(const CellRec& cell) { return !cell.Player || cell.Player->PlayState() == psStop; }
bool PlayerShowing(const CellRec& cell) {
  if (!cell.Player) return false;
  TPlayState s = cell.Player->PlayState();
  return s == psPlay || s == psPause || s == psResume || s == psStep;
}
QString PlayerFileName(const CellRec& cell) {
  return cell.Player ? QString::fromStdString(cell.Player->FileName()) : QString();
}
int64_t PlayerPTS(const CellRec& cell) { return cell.Player ? cell.Player->CurrentPTS() : -1; }
bool PlayerSeeking(const CellRec& cell) { return cell.Player && cell.Player->Seeking(); }
bool PlayerDataCut(const CellRec& cell) { return cell.Player && cell.Player->DataCut(); }
void PlayerHoldPictures(CellRec& cell, bool hold) {
  if (cell.Player) cell.Player->HoldPictures(hold);
}
bool PlayerHeldPictureReady(const CellRec& cell) { return !cell.Player || cell.Player->HeldPictureReady(); }
bool PlayerHasPicture(const CellRec& cell) {
  int64_t pts;
  return cell.Player && cell.Player->ShownPicture(pts);
}
int64_t PlayerShownPTS(const CellRec& cell) {
  int64_t pts = -1;
  if (!cell.Player || !cell.Player->ShownPicture(pts) || pts == AV_NOPTS_VALUE) return -1;
  return pts;
}
int64_t PlayerFrameDuration(const CellRec& cell) {
  AVFormatContext* ic = cell.Player ? cell.Player->AVFormatContextPtr() : nullptr;
  int index = cell.Player ? cell.Player->VideoStreamIndex() : -1;
  if (!ic || index < 0 || unsigned(index) >= ic->nb_streams) return 40000;
  AVRational rate = ic->streams[index]->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = ic->streams[index]->r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return 40000;
  return int64_t(rate.den) * 1000000 / rate.num;
}

QImage PlayerPicture(CellRec& cell, int64_t* pts) {
  if (pts) *pts = -1;
  if (!PlayerShowing(cell)) return QImage();
  int64_t at = AV_NOPTS_VALUE;
  TBitmap& frame = cell.Player->CurrentFrame(at);
  if (frame.Width() <= 0) return QImage();
  if (pts && at != AV_NOPTS_VALUE) *pts = at;
  return platform::ToQImage(frame);
}

QImage PlayerSoughtPicture(CellRec& cell, int64_t* pts) {
  *pts = -1;
  TBitmap* picture = nullptr;
  int64_t at = AV_NOPTS_VALUE;
  if (!cell.Player || !cell.Player->SoughtPictureOnItsWay(picture, at) || !picture || picture->Width() <= 0)
    return QImage();
  if (at != AV_NOPTS_VALUE) *pts = at;
  return platform::ToQImage(*picture);
}

QImage PlayerLastPicture(CellRec& cell) {
  TBitmap* shown = nullptr;
  if (!cell.Player || !cell.Player->CurrentFrame(shown) || !shown || shown->Width() <= 0) return QImage();
  return platform::ToQImage(*shown);
}

void ShowStill(CellRec& cell, const QImage& picture) {
  cell.plVideo->ShowLogo(
      QPixmap::fromImage(picture.scaled(cell.plVideo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

}  // namespace mainwin
