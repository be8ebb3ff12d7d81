// The play clock and the transport: opening a listed file, one common time
// line for every cell, speeds, rewind, steps, loop and what follows the
// end of the main file.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScopeGuard>

#include "Images.h"
#include "ThumbList.h"
#include "VideoPanel.h"
#include "gps.h"
#include "main.h"
#include "main_private.h"

using namespace mainwin;

namespace {

const QColor kPlayedBlue(0xA6, 0xCA, 0xF0);

// Milliseconds on a clock that only goes forward.
int64_t NowMs() {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  return clock.elapsed();
}

// How long a seek waits for a cell whose own seek does not end: a cap
// against a hang only.
constexpr int64_t kWaitCapMs = 5000;
// How long the cells that start together wait for a cell whose picture does
// not come. A failed open ends the wait at once; this only stops a hang, and
// is long enough for a slow or busy machine to open a file.
constexpr int64_t kStartCapMs = 20000;
// How long a cell sought in step whose picture does not change is taken to
// have landed on the picture it showed: long enough for a busy machine to
// show a decoded picture.
constexpr int64_t kSameKeyMs = 250;

// After a write faster than 2X, the cells the clock lands next play on after
// that landing, together (the window plays one file at a time).
bool PlayAfterLanding = false;

// The picture the main cell still shows while it moves on to another
// recording (microseconds), -1 none: what the window names meanwhile.
int64_t LeftPictureAt = -1;


}  // namespace

void mainwin::KeepStill(std::vector<char>& shown, int64_t& since, size_t cells, size_t i) {
  if (shown.size() < cells) shown.resize(cells, 0);
  shown[i] = 1;
  since = NowMs();
}

void TFormMain::SetPlayOn(bool on) {
  FPlayOn = on;
  QIcon icon = forms::MainImage(on ? forms::imgPause : forms::imgPlay);
  ui.btnPlay->setIcon(icon);
  ui.btnPlayFull->setIcon(icon);
}

void TFormMain::SetSpeedLabels(const QString& text) {
  ui.lbPlaySpeed->setText(text);
  ui.lbPlaySpeedFull->setText(text);
}

void TFormMain::VideoFileListDblClick() { OpenSelected(false); }

// handOver: the main file ended and the file after it follows; the cells
// already stand at their recordings' ends.
void TFormMain::OpenSelected(bool handOver) {
  int sel = ui.VideoFileList->SelectedImage();
  if (ui.VideoFileList->ImageCount() == 0 || sel < 0) return;
  // The file asked for opens once the tool has rewritten the one playing.
  if (FHold.on) {
    FHold.openAsked = true;
    return;
  }
  FileInfoRec* rec = ItemRec(sel);
  // Reading the tags serves events meanwhile: an end of file arriving then
  // does not open a second file inside this one.
  if (!rec || FOpening) return;
  FOpening = true;
  // The clock of the file being left must not act on its end while this one
  // opens (reading the tags serves events).
  const bool clockWasOn = TimerPosition->isActive();
  bool opened = false;
  TimerPosition->stop();
  Timer1->stop();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  auto restore = qScopeGuard([this, &opened, clockWasOn] {
    QApplication::restoreOverrideCursor();
    FOpening = false;
    // Left early: the file that was playing keeps its clock.
    if (!opened && clockWasOn && !FClosed) TimerPosition->start();
    // The new file ended while its track or tags were read: acted on now.
    if (FEndWhileOpening && opened && !FClosed) Timer1->start();
    FEndWhileOpening = false;
  });
  // A new file: its end has not been acted on yet.
  ++FOpenGeneration;
  for (CellRec& cell : Cells) PlayerSetSpeed(cell, 1, false);
  QString fileName = rec->FileName;
  // The cells start first; the GPS track and the tags (the extraction of
  // the text track, the metadata tool) follow while the new pictures
  // already show, in that order. Until then the marker does not follow the
  // old file's track.
  ClearTrack();
  PlayAfterLanding = false;
  // Opened by the user, every cell stands where it is until it shows its
  // next recording: the main cell playing on while the channel cells keep
  // their last pictures would leave them apart.
  // A landing under way ends in every cell first: a cell whose new picture is
  // still held stays on the one it shows, so none shows the landing's moment
  // alone while the new file opens.
  if (!handOver) StayOnShownPictures();
  if (!handOver) PauseAll();
  // The channel players let go of their files now and open the next ones
  // (each cell keeps its last picture until it shows its next one,
  // KeepStills): opened by the user, below; at a hand-over, at the clock's
  // tick.
  for (size_t i = 1; i < Cells.size(); ++i) {
    const QImage still = PlayerLastPicture(Cells[i]);
    if (still.isNull() || Cells[i].plVideo->LogoShown()) continue;
    ShowStill(Cells[i], still);
    KeepStill(FStillShown, FStillSince, Cells.size(), i);
    WakeCellTimer();
  }
  GetPlayFiles(rec->FileName, rec->Duration);
  sCurVideoCodec = rec->vcodec;
  // The main cell shows the recording being left until it has its new
  // picture: the bar and its label name that one's moment meanwhile.
  if (!FLineAfter.on && !Cells.empty() && PlayerHasPicture(Cells[0])) {
    LeftPictureAt = PlayerShownPTS(Cells[0]);
    FLineAfter = TLineAfter();
    FLineAfter.on = true;
    FHandOverSince = NowMs();
    WakeCellTimer();
  }
  SetBarPosition(0);
  SetPlayOn(true);
  TimerPosition->start();
  opened = true;
  // Opened by the user, the cells open now, at the line's start, before the
  // track and the tags are read: that read keeps the clock's ticks for its
  // end. At a hand-over the clock's first tick, which opens the cells there,
  // comes now rather than a tick later (a whole second at 1X, a quarter at
  // 4X), while both cells stand on their last pictures.
  if (!handOver) PlayAll(LinePos());
  if (handOver || TimerPosition->interval() >= 500) TimerPositionTimer();
  LoadTrackOf(fileName, rec->bHasSubTitle);
  if (FClosed || ItemRec(sel) != rec) return;
  GetMetaData(fileName);
  // The window may have closed, or the list changed, while the tool ran.
  if (FClosed || ItemRec(sel) != rec) return;
  rec->bFlayed = true;
  ui.VideoFileList->SetItemBackground(sel, kPlayedBlue);
}

void TFormMain::SetBarPosition(int pos) {
  if (FLineAfter.on) {
    FLineAfter.at = std::max(0, std::min(pos, LineMax()));
    return;
  }
  QSignalBlocker block(ui.TrackBar1);
  ui.TrackBar1->setValue(pos);
}

int TFormMain::LinePos() const { return FLineAfter.on ? FLineAfter.at : ui.TrackBar1->value(); }

int TFormMain::LineMax() const {
  return FLineAfter.on && FLineAfter.max >= 0 ? FLineAfter.max : ui.TrackBar1->maximum();
}

void TFormMain::SetLineMax(int max) {
  if (FLineAfter.on) {
    FLineAfter.max = max;
    return;
  }
  QSignalBlocker block(ui.TrackBar1);
  ui.TrackBar1->setMaximum(max);
}

// The bar and its label name the line's second again.
void TFormMain::ShowLine() {
  if (!FLineAfter.on) return;
  const TLineAfter line = FLineAfter;
  FLineAfter = TLineAfter();
  if (line.max >= 0) SetLineMax(line.max);
  SetBarPosition(line.at);
  lbCurShow();
}

void TFormMain::TimerPositionTimer() {
  if (FHold.on) return;
  int pos = LinePos();
  if (nRewindFrame < 0) {
    if (pos > 0) SetBarPosition(pos - 1);
    PlayAll(LinePos());
  } else {
    const int interval = TimerPosition->interval();
    // At 1X and 2X the cells play; faster, the clock moves them by seeking.
    const bool seeking = interval != 1000 && interval != 500;
    // The line waits while the main cell waits for the others to start and,
    // where the clock moves the cells by seeking, while the main cell opens
    // the file the line now stands in (the loop's reopen too): the file being
    // left would have it run on past where that file's data ended.
    if (seeking ? CellOpening(0) && FMainOpenGeneration == FOpenGeneration : CellStarting(0)) return;
    // Nor does it land the cells moving on to their next recordings before
    // they have shown them together (HandOver).
    if (seeking && !FHandOver.empty()) return;
    // A main file cut short ends where its data ends, not at the bar's end.
    if (seeking && MainDataEnded()) {
      TimerPosition->stop();
      EndAction(FOpenGeneration);
      TimerPosition->start();
      lbCurShow();
      return;
    }
    // Where the clock moves the cells by seeking, the line waits for a cell
    // still on its way to the last second, so none is left a tick behind.
    if (seeking && CellsLanding()) return;
    // Nor does it go on past the main cell's own seek, however long it
    // takes: its player learns that the file was cut short only when it
    // reads there, and the line ran on past the data meanwhile.
    if (seeking && Cells[0].VideoStatus == 1 && CellSeeking(0)) return;
    // The main cell may have just shown the recording the line entered: the
    // window names it before the move below seeks the cell on, which the
    // hand-over's own check would wait out, however long it takes.
    if (FLineAfter.on) HandOver();
    // Where the cells play between the ticks (4X, 8X), a tick that came late
    // (the window's thread held up) or after a landing finds them played on
    // past the line's next second: the line goes on to the first whole
    // second not before any cell's picture, taking no cell back. Faster, the
    // cells stand paused on the line's second and nothing is read.
    const bool cellsPlay = seeking && FwdSpeed <= 8;
    SetBarPosition(std::min(std::max(pos + 1, cellsPlay ? FurthestPictureSecond() : -1), LineMax()));
    if (!seeking) {
      PlayAll(-1);
      BringBackChannels();
    } else {
      PlayAll(LinePos());
      if (PlayAfterLanding) {
        PlayAfterLanding = false;
        for (TLanding& land : FLand)
          if (land.at >= 0) land.resume = true;
      }
      if (LinePos() >= LineMax()) {
        TimerPosition->stop();
        EndAction(FOpenGeneration);
        TimerPosition->start();
      }
    }
  }
  lbCurShow();
}

// The moment of the picture the main cell shows: while it moves on to
// another recording, the one it still shows of the recording before.
int64_t TFormMain::MainPlayPosition() const {
  if (Cells.empty()) return -1;
  if (FLineAfter.on && LeftPictureAt >= 0) return LeftPictureAt;
  return PlayerPTS(Cells[0]);
}

void TFormMain::lbCurShow() { ui.lbCur->setText(SecondsToMMSS(ui.TrackBar1->value())); }

void TFormMain::Timer1Timer() {
  Timer1->stop();
  // A file that ends while its own opening still reads its track or tags
  // is followed once the opening is done.
  if (FOpening && FTimer1Generation == FOpenGeneration) {
    FEndWhileOpening = true;
    return;
  }
  EndAction(FTimer1Generation);
}

// What follows the end of the main file: the same file again in loop mode,
// else the next listed file (after the last, the first). generation names
// the opening that ended: two end triggers for one opening act once, and a
// trigger of an opening that has been replaced acts not at all.
void TFormMain::EndAction(int generation) {
  if (FOpening || FReopening || generation != FOpenGeneration || FEndActedGeneration == generation) return;
  if (FHold.on) {
    FHold.endGeneration = generation;
    return;
  }
  FEndActedGeneration = generation;
  // A main file cut short: should it no longer open, the line ends on its
  // last picture (FFPlayerOpenFailed).
  if (!Cells.empty() && PlayerDataCut(Cells[0])) {
    FCutEnd.file = PlayerFileName(Cells[0]);
    FCutEnd.still = PlayerLastPicture(Cells[0]);
    const int64_t shown = PlayerShownPTS(Cells[0]);
    FCutEnd.bar = shown >= 0 ? int(shown / 1000000) : LinePos();
  }
  if (bLoop) {
    if (Cells.empty()) return;
    ++FOpenGeneration;
    // Every cell starts its recording of the line's start again, together,
    // as at a hand-over: a channel cell left on its last picture would stay
    // there while the main cell plays on.
    for (CellRec& cell : Cells) cell.nPlayListIndex = -1;
    // The old file, still ending while the player lets go of it, must not
    // count as the end of the file opened again.
    FReopening = true;
    PlayAll(0);
    FReopening = false;
    return;
  }
  int count = ui.VideoFileList->ImageCount();
  if (count == 0) return;
  int next = ui.VideoFileList->SelectedImage() + 1;
  if (next >= count || next < 0) next = 0;
  ui.VideoFileList->SetSelectedImage(next);
  OpenSelected(true);
}

void TFormMain::PlayAll(int nPlayPos) {
  // Where the line is put during a write (Begin, End, the bar) every cell
  // goes once the write has ended.
  if (FHold.on) {
    if (nPlayPos >= 0) FHold.lineAt = nPlayPos;
    return;
  }
  if (bInPlayAll) return;
  bInPlayAll = true;
  auto done = qScopeGuard([this] {
    bInPlayAll = false;
    // A cell sought in step alone has no other cell to wait for.
    if (std::count_if(FLand.begin(), FLand.end(), [](const TLanding& land) { return land.held; }) == 1)
      for (size_t i = 0; i < FLand.size(); ++i) LetGoHeld(i);
  });
  for (size_t c = 0; c < Cells.size(); ++c) {
    CellRec& cell = Cells[c];
    if (cell.PlayListNum == 0) {
      DrawNoVideoLogo(cell.plVideo);
      continue;
    }
    int64_t pos = nPlayPos == -1 ? LinePos() : nPlayPos;
    for (int j = 0; j < cell.PlayListNum && j < PlayListSize; ++j) {
      const PlayRec& entry = cell.PlayList[size_t(j)];
      if (!(entry.PlayPos <= pos && pos < entry.PlayPos + entry.PlayTime)) continue;
      int64_t diff = pos - entry.PlayPos;
      if (j != cell.nPlayListIndex) {
        if (entry.bHasFile) {
          cell.SeekSnd = nPlayPos == -1 ? entry.FilePos : entry.FilePos + diff;
          {
            QMutexLocker lock(VideoStatusLock);
            cell.VideoStatus = 0;
          }
          cell.ReopenAt = -1;
          if (QFileInfo(entry.DestFile).isFile()) {
            // A cell that keeps its last picture shows it until the new file
            // draws its own over it.
            if (c < FStillShown.size() && FStillShown[c])
              cell.plVideo->ShowHostOverLogo();
            else
              cell.plVideo->ShowLogo(QPixmap());
            OpenCellFile(cell, entry.DestFile, true);
          } else {
            // Renamed or deleted since it was listed: said, not skipped.
            TellUnread(entry.DestFile);
          }
        } else {
          ForgetCellWork(c);
          if (!PlayerStopped(cell)) PlayerStop(cell);
          DrawNoVideoLogo(cell.plVideo);
        }
        cell.nPlayListIndex = j;
      } else if (entry.bHasFile) {
        if (nPlayPos != -1 && cell.VideoStatus == 1 && diff >= 0)
          SeekCellInStep(cell, (entry.FilePos + diff) * 1000000);
      } else {
        ForgetCellWork(c);
        if (!PlayerStopped(cell)) PlayerStop(cell);
        DrawNoVideoLogo(cell.plVideo);
      }
    }
  }
}

// Whether the cell's loaded entry is a recording.
static bool LoadedFile(const CellRec& cell) {
  return cell.PlayListNum > 0 && cell.nPlayListIndex >= 0 && cell.nPlayListIndex < cell.PlayListNum &&
         cell.PlayList[size_t(cell.nPlayListIndex)].bHasFile;
}

// The moment on the line (microseconds) of the picture the cell shows of the
// recording it has loaded; -1 where it shows none.
int64_t TFormMain::ShownOnLine(size_t i) const {
  const CellRec& cell = Cells[i];
  const int64_t shown = PlayerShownPTS(cell);
  if (cell.VideoStatus != 1 || shown < 0 || !LoadedFile(cell)) return -1;
  const PlayRec& entry = cell.PlayList[size_t(cell.nPlayListIndex)];
  return shown - (entry.FilePos - entry.PlayPos) * 1000000;
}

// The first whole second of the line not before any cell's picture; -1
// while the main cell still shows the recording it leaves.
int TFormMain::FurthestPictureSecond() const {
  if (Cells.empty() || FLineAfter.on) return -1;
  int64_t furthest = -1;
  for (size_t i = 0; i < Cells.size(); ++i)
    if (!CellSeeking(i)) furthest = std::max(furthest, ShownOnLine(i));
  // A picture within a millisecond past a whole second stands on it.
  return furthest < 1000 ? -1 : int((furthest - 1000 + 999999) / 1000000);
}

// The main file's moment mainAt (microseconds) in the recording a channel
// cell has loaded; false when that recording does not cover it.
static bool ChannelMoment(const CellRec& cell, int64_t mainAt, int64_t& want) {
  if (!LoadedFile(cell)) return false;
  const PlayRec& entry = cell.PlayList[size_t(cell.nPlayListIndex)];
  want = mainAt + (entry.FilePos - entry.PlayPos) * 1000000;
  return want >= entry.FilePos * 1000000 && want < (entry.FilePos + entry.PlayTime) * 1000000;
}

void TFormMain::PauseAll(bool keepSteps) {
  if (Cells.empty()) return;
  KeepLandedPaused();
  for (size_t i = 0; i < Cells.size(); ++i)
    if ((i == 0 || LoadedFile(Cells[i])) && !(keepSteps && PlayerStepping(Cells[i]))) PlayerPause(Cells[i]);
}

void TFormMain::ResumeAll() {
  // Play asked for during a write starts once it has ended.
  if (Cells.empty() || FHold.on) return;
  KeepLandedPaused();
  // Cells still waiting for their first picture start with each other.
  if (!CellStarting(0)) PlayerResume(Cells[0]);
  for (size_t i = 1; i < Cells.size(); ++i)
    if (LoadedFile(Cells[i]) && PlayerPaused(Cells[i]) && !CellStarting(i)) PlayerResume(Cells[i]);
}

// Faster than 2X the main cell opens a new file at the clock's next tick,
// and any open takes a while: until the new file has opened, the player
// still holds or reports the file being left, whose end is not the end of
// the one the line now stands in.
bool TFormMain::MainCellHasTheOpening() const { return FMainOpenedGeneration == FOpenGeneration; }

bool TFormMain::CellStarting(size_t cell) const {
  return std::find(FStarting.begin(), FStarting.end(), int(cell)) != FStarting.end();
}

void TFormMain::btnPlayClick() {
  if (!FPlayOn) {
    TimerPosition->setInterval(1000);
    TimerPosition->start();
    nRewindFrame = 0;
    FwdSpeed = 1;
    for (CellRec& cell : Cells)
      if (!PlayerSpeedIsOne(cell)) PlayerSetSpeed(cell, 1, false);
    ResumeAll();
    SetPlayOn(true);
    if (ui.lbPlaySpeed->text() != QLatin1String("1X")) SetSpeedLabels(QStringLiteral("1X"));
  } else {
    TimerPosition->stop();
    PauseAll();
    ChannelsToMainPicture();
    SetPlayOn(false);
  }
}

// At 1X and 2X every cell keeps time on its own, and a channel cell that
// strays is brought back only at the clock's next tick (BringBackChannels):
// paused, each channel cell is put on the main cell's moment at once. One
// still seeking then (a seek of its own, or the clock's bringing it back)
// goes there once that seek has ended: the seek's picture would leave it
// apart (CellTimerTick).
void TFormMain::ChannelsToMainPicture() {
  FToMain.assign(Cells.size(), 1);
  FToMainSince = NowMs();
  if (ChannelsToMainShown()) WakeCellTimer();
}

// Each channel cell marked in FToMain goes to the moment of the main cell's
// picture once it no longer seeks; true while one still waits.
bool TFormMain::ChannelsToMainShown() {
  const bool mainReady = Cells.size() >= 2 && Cells[0].VideoStatus == 1 && !CellStarting(0) && !CellSeeking(0);
  const int64_t mainAt = mainReady ? PlayerShownPTS(Cells[0]) : -1;
  bool waits = false;
  for (size_t i = 1; mainAt >= 0 && i < FToMain.size() && i < Cells.size(); ++i) {
    if (!FToMain[i]) continue;
    if (Cells[i].VideoStatus == 1 && !CellStarting(i) && CellSeeking(i)) {
      waits = true;
      continue;
    }
    FToMain[i] = 0;
    ChannelToMoment(i, mainAt);
  }
  if (!waits) FToMain.clear();
  return waits;
}

// Puts every open channel cell that stands still on the main file's moment
// mainAt (microseconds).
void TFormMain::ChannelsToMoment(int64_t mainAt) {
  for (size_t i = 1; i < Cells.size(); ++i) ChannelToMoment(i, mainAt);
}

void TFormMain::ChannelToMoment(size_t i, int64_t mainAt) {
  CellRec& cell = Cells[i];
  int64_t want = 0;
  if (cell.VideoStatus != 1 || CellStarting(i) || CellSeeking(i) || !ChannelMoment(cell, mainAt, want)) return;
  const int64_t shown = PlayerShownPTS(cell);
  if (shown >= 0 && std::llabs(shown - want) <= PlayerFrameDuration(cell) / 2) return;
  PlayerSeekToPicture(cell, want);
}

bool TFormMain::MainHasFile() const { return !Cells.empty() && !PlayerFileName(Cells[0]).trimmed().isEmpty(); }

void TFormMain::btnForwardClick() {
  if (!MainHasFile()) return;
  FwdSpeed *= 2;
  if (FwdSpeed > 32) FwdSpeed = 1;
  SetSpeedLabels(QString::number(FwdSpeed) + QLatin1Char('X'));
  nRewindFrame = 0;
  if (FwdSpeed > 8) {
    PauseAll();
  } else {
    // Cells still landing play on from there together (EndLanding): resumed
    // now, each would play on from its own picture as its seek ends, and one
    // whose seek is slow would stand while the others ran on alone.
    PlayAfterLanding = false;
    for (size_t i = 0; i < Cells.size(); ++i) {
      CellRec& cell = Cells[i];
      if (i < FLand.size() && FLand[i].at >= 0)
        FLand[i].resume = true;
      else if (!FHold.on) {
        // One still opening would be paused by its open's report.
        if (cell.VideoStatus == 0) cell.PlayWhenOpen = true;
        if (PlayerPaused(cell)) PlayerResume(cell);
      }
      PlayerSetSpeed(cell, FwdSpeed, true);
    }
  }
  if (!TimerPosition->isActive()) TimerPosition->start();
  for (CellRec& cell : Cells) {
    if (FwdSpeed == 1 && PlayerMute(cell)) PlayerSetMute(cell, false);
    if (FwdSpeed != 1 && !PlayerMute(cell)) PlayerSetMute(cell, true);
  }
  TimerPosition->setInterval(1000 / FwdSpeed);
}

void TFormMain::btnBackClick() {
  if (!MainHasFile()) return;
  RewSpeed = (RewSpeed == 0 || RewSpeed >= 32) ? 1 : RewSpeed * 2;
  SetSpeedLabels(QLatin1Char('-') + QString::number(RewSpeed) + QLatin1Char('X'));
  nRewindFrame = -1;
  KeepLandedPaused();
  for (CellRec& cell : Cells)
    if (!PlayerPaused(cell)) PlayerPause(cell);
  if (!TimerPosition->isActive()) TimerPosition->start();
  for (CellRec& cell : Cells) PlayerSetMute(cell, true);
  TimerPosition->setInterval(1000 / RewSpeed);
}

void TFormMain::btnBeginClick() {
  ShowLine();
  TimerPosition->stop();
  PauseAll();
  SetPlayOn(false);
  SetBarPosition(0);
  lbCurShow();
  SeekMainUnopened(0);
  PlayAll(0);
}

void TFormMain::btnEndClick() {
  ShowLine();
  TimerPosition->stop();
  PauseAll();
  SetPlayOn(false);
  SetBarPosition(int(nDuration));
  lbCurShow();
  SeekMainUnopened(FDuration);
  // A file shorter than a second ends at its start, not at "the bar".
  PlayAll(int(std::max<int64_t>(0, nDuration - 1)));
}

// An open main cell lands with the others (PlayAll), its new picture shown
// together with theirs: sought on its own it would show the new moment
// alone. One whose file is still opening goes there once open.
void TFormMain::SeekMainUnopened(int64_t us) {
  if (!Cells.empty() && Cells[0].VideoStatus != 1) SeekCell(Cells[0], us);
}

void TFormMain::btnNextStepClick() {
  TimerPosition->stop();
  // Paused, a cell would drop the step still on its way (pressed faster
  // than a busy machine shows pictures): this press adds one to it instead.
  PauseAll(true);
  // The cells stand after the step: the next Play press plays, as after
  // Begin and End.
  SetPlayOn(false);
  // During a write every cell steps once the cells that let go of the file
  // have it again, from the moment they reopen at.
  if (FHold.on) {
    ++FHold.steps;
    return;
  }
  // Pressed while the cells play (or run apart under load), they first
  // stand on one moment, as a Pause leaves them; with a step still on its
  // way they already do, and the step is not taken back.
  if (!StepsOnTheirWay()) ChannelsToMainPicture();
  StepEveryCell();
}

bool TFormMain::StepsOnTheirWay() const {
  for (size_t i = 0; i < Cells.size(); ++i)
    if (PlayerStepping(Cells[i]) || (i < FPendingStep.size() && FPendingStep[i] > 0)) return true;
  return false;
}

void TFormMain::StepEveryCell() {
  if (FPendingStep.size() < Cells.size()) {
    FPendingStep.resize(Cells.size(), 0);
    FStepSince.resize(Cells.size(), 0);
  }
  // A cell still seeking (a channel cell put on the main cell's moment by
  // the pause) steps once that seek has shown its picture: stepped now, the
  // seek's picture would come after the step's and undo it. A cell whose
  // file is still opening steps once the open is in: what the open does
  // then (pause, seek to the line's moment) would take the step back.
  for (size_t i = 0; i < Cells.size(); ++i) {
    if (!CellSeeking(i) && !CellOpening(i) && FPendingStep[i] == 0) {
      PlayerStep(Cells[i]);
      continue;
    }
    if (FPendingStep[i]++ == 0) FStepSince[i] = NowMs();
    WakeCellTimer();
  }
}

void TFormMain::btnPrevStepClick() {
  TimerPosition->stop();
  PauseAll();
}

void TFormMain::btnRecyleClick() {
  bLoop = !bLoop;
  ui.btnRecyle->setIcon(forms::MainImage(bLoop ? forms::imgLoopOn : forms::imgLoopOff));
}

void TFormMain::TrackBar1UserChanged() {
  if (bUserPosChanged) return;
  bUserPosChanged = true;
  auto done = qScopeGuard([this] { bUserPosChanged = false; });
  // Where the user put the bar, the line goes.
  const int asked = ui.TrackBar1->value();
  ShowLine();
  SetBarPosition(std::min(asked, ui.TrackBar1->maximum()));
  TimerPosition->stop();
  PlayAll(ui.TrackBar1->value());
  lbCurShow();
  if (FPlayOn) TimerPosition->start();
}

// The tool rewrites the file in place, where a player that reads on would
// take the old file's index to the new bytes: the cells that play it let
// go of it meanwhile.
void TFormMain::HoldLineForWrite(const QString& fileName) {
  FHold = TWriteHold();
  FHold.on = true;
  FHold.bar = LinePos();
  // A write begun while the cells land ends that landing in every cell: a
  // cell whose new picture is still held stays on the one it shows, so none
  // shows the new moment alone while the write stands. Every cell goes
  // there once the write has ended.
  if (StayOnShownPictures()) FHold.lineAt = FHold.bar;
  PauseAll();
  for (size_t i = 0; i < Cells.size(); ++i) {
    CellRec& cell = Cells[i];
    const QString file = PlayerFileName(cell);
    if (file.isEmpty() || PlayerStopped(cell) || !SameFile(file, fileName)) continue;
    // Its picture stays meanwhile, and the cell reopens at that picture: both
    // from one read, since a picture on its way may still come after the pause.
    int64_t stillAt = -1;
    QImage still = PlayerPicture(cell, &stillAt);
    // A landing let go shows its pictures as each player draws them: one not
    // drawn yet is taken from its queue, so the cell stands on the landing's
    // moment with the cells that drew theirs.
    if (i < FLand.size() && FLand[i].at >= 0 && !FLand[i].held) {
      int64_t soughtAt = -1;
      const QImage sought = PlayerSoughtPicture(cell, &soughtAt);
      if (!sought.isNull() && soughtAt >= 0) {
        still = sought;
        stillAt = soughtAt;
      }
    }
    // A cell still reopening after the last write goes to where it was bound.
    int64_t at = cell.ReopenAt >= 0 ? cell.ReopenAt : stillAt;
    if (at < 0) at = PlayerShownPTS(cell);
    if (at < 0) at = PlayerPTS(cell);
    if (at < 0) at = cell.SeekSnd * 1000000;
    FHold.cells.push_back({i, file, at});
    if (!still.isNull()) ShowStill(cell, still);
    ForgetCellWork(i);
    {
      QMutexLocker lock(VideoStatusLock);
      cell.VideoStatus = 0;
    }
    PlayerStop(cell);
  }
}

void TFormMain::ReleaseLineAfterWrite() {
  if (!FHold.on) return;
  const TWriteHold hold = FHold;
  FHold = TWriteHold();
  if (FClosed || FCloseAsked || Cells.empty()) return;
  // What the user or the end asked for meanwhile comes in the line's place.
  if (hold.openAsked) {
    VideoFileListDblClick();
    return;
  }
  if (hold.endGeneration >= 0) {
    EndAction(hold.endGeneration);
    return;
  }
  // Every cell goes to the second the line was put at; at the line's end,
  // to its last second, the last one an entry covers (past it the main file
  // has no picture to show).
  const int bar = LinePos();
  const bool moved = bar != hold.bar || hold.lineAt >= 0;
  const int lineAt = int(std::min<int64_t>(hold.lineAt >= 0 ? hold.lineAt : bar, std::max<int64_t>(0, nDuration - 1)));
  // The channel cells that kept their file stand where the hold paused them,
  // often a picture or more past the main cell's (each pause takes hold on
  // its own, and a slower main file's picture stands for a longer while):
  // cells that play on go on from the furthest picture a cell stood at, so
  // that no cell steps back when they start together.
  int64_t furthest = -1;
  for (size_t i = 1; i < Cells.size(); ++i) furthest = std::max(furthest, ShownOnLine(i));
  const bool playsOn = TimerPosition->isActive() && FPlayOn && nRewindFrame >= 0 && !CellsOpenPaused();
  for (const TWriteHold::TCell& held : hold.cells) {
    if (held.index >= Cells.size()) continue;
    CellRec& cell = Cells[held.index];
    int64_t at = held.at;
    if (!moved && held.index == 0 && playsOn && furthest >= 0 && LoadedFile(cell)) {
      const PlayRec& entry = cell.PlayList[size_t(cell.nPlayListIndex)];
      at = std::max(at, furthest + (entry.FilePos - entry.PlayPos) * 1000000);
    } else if (moved && held.index == 0) {
      at = int64_t(lineAt) * 1000000;
    } else if (moved) {
      const int j = cell.nPlayListIndex;
      if (j < 0 || j >= cell.PlayListNum) continue;
      const PlayRec& entry = cell.PlayList[size_t(j)];
      if (!(entry.PlayPos <= lineAt && lineAt < entry.PlayPos + entry.PlayTime)) {
        // The line has left this entry: PlayAll opens what covers it now.
        cell.nPlayListIndex = -1;
        continue;
      }
      at = (entry.FilePos + lineAt - entry.PlayPos) * 1000000;
    }
    cell.ReopenAt = at;
    if (held.index == 0) FReopenBar = bar;
    UnlockLockedAgain(held.index, held.file);
    // The picture it stood at stays until the file read anew shows its own:
    // in the host window, shown again before the player draws its first
    // picture there (drawn while hidden, it would be lost).
    if (cell.plVideo->LogoShown()) {
      KeepStill(FStillShown, FStillSince, Cells.size(), held.index);
      cell.plVideo->ShowHostOverLogo();
    }
    // Gone to the line's moment, it lands there with the cells sought to it.
    OpenCellFile(cell, held.file, false, moved ? at : -1);
  }
  if (std::count(FStillShown.begin(), FStillShown.end(), 1) > 0) WakeCellTimer();
  if (moved) PlayAll(lineAt);
  // Pause or a frame button pressed meanwhile stopped the line: no cell
  // starts, and every cell takes each step asked, from where it stands now.
  if (!TimerPosition->isActive()) {
    // The channel cells that kept their file stand where the hold paused
    // them, which may be a picture or two off the main cell's: they go to
    // the moment the main cell reopens at. (Playing on, they stand until
    // the main cell shows that moment and are never pulled back.)
    auto main = std::find_if(hold.cells.begin(), hold.cells.end(), [](const auto& c) { return c.index == 0; });
    if (!moved && main != hold.cells.end()) ChannelsToMoment(main->at);
    FStarting.clear();
    FStartReady.clear();
    for (int k = 0; k < hold.steps; ++k) StepEveryCell();
    return;
  }
  if (!FPlayOn || nRewindFrame < 0) return;
  if (CellsOpenPaused()) {
    // Faster than 2X no cell plays on before the main cell has reopened:
    // the clock's tick waits for it, then lands every cell on the line's
    // next second together, as a move of the bar does, and the cells that
    // play at this speed play on from there in one go.
    PlayAfterLanding = FwdSpeed <= 8;
    // Cells that play run ahead of a line that waits for their landings:
    // the line goes on from the furthest picture a cell stood at, so that
    // no cell steps back at that landing.
    auto main = std::find_if(hold.cells.begin(), hold.cells.end(), [](const auto& c) { return c.index == 0; });
    if (moved || main == hold.cells.end()) return;
    FReopenBar = int(std::clamp<int64_t>(std::max(main->at, furthest) / 1000000, 0, LineMax()));
    return;
  }
  // The cells that kept their file wait, paused, for the ones that open it
  // again: the line stands until every cell shows its picture at the held
  // second, then all go on together (StartTogether).
  for (size_t i = 0; i < Cells.size(); ++i) {
    if (CellStarting(i) || Cells[i].VideoStatus != 1 || !PlayerPaused(Cells[i])) continue;
    if (i > 0 && !LoadedFile(Cells[i])) continue;
    if (FStarting.empty()) FStartSince = NowMs();
    FStarting.push_back(int(i));
    FStartReady.push_back(0);
  }
  if (!FStarting.empty()) WakeCellTimer();
}

// ---------------------------------------------------------------------------
// Cells in step


// A cell's file always opens paused, so it shows its first picture before
// anything moves; when the cells play, it starts with the others that are
// opening (StartTogether).
void TFormMain::OpenCellFile(CellRec& cell, const QString& file, bool handOver, int64_t landAt) {
  const size_t i = size_t(&cell - Cells.data());
  ForgetCellWork(i);
  cell.PlayWhenOpen = false;
  if (landAt >= 0) LandReopened(i, landAt);
  if (i == 0) FMainOpenGeneration = FOpenGeneration;
  if (handOver && i == 0) {
    FHandOver.assign(Cells.size(), 0);
    FHandOverSince = NowMs();
    WakeCellTimer();
  }
  if (handOver && i < FHandOver.size()) {
    FHandOver[i] = 1;
    PlayerHoldPictures(cell, true);
  }
  PlayerOpen(cell, file, true);
  if (CellsOpenPaused()) return;
  if (FStarting.empty()) FStartSince = NowMs();
  FStarting.push_back(int(i));
  FStartReady.push_back(0);
  WakeCellTimer();
}

// A cell that opens its file at the moment the others are sought to lands
// with them: its pictures are held from its open on (the first one it shows
// is already the new moment's), and are let go with theirs.
void TFormMain::LandReopened(size_t i, int64_t us) {
  if (FLand.size() < Cells.size()) FLand.resize(Cells.size());
  TLanding& land = FLand[i];
  land = TLanding();
  land.at = us;
  land.held = land.holding = true;
  land.openSince = NowMs();
  PlayerHoldPictures(Cells[i], true);
  WakeCellTimer();
}

// The cell's landing is dropped: a picture it still holds is never shown.
// Sought back to the picture on screen while paused, its player drops the
// held one as stale once it carries that seek out, and shows none before.
void TFormMain::StayOnShownPicture(size_t i) {
  if (i >= FLand.size() || !FLand[i].held) return;
  CellRec& cell = Cells[i];
  if (i < FPendingSeek.size()) FPendingSeek[i] = -1;
  const int64_t shown = PlayerShownPTS(cell);
  if (cell.VideoStatus == 1 && shown >= 0) {
    PlayerPause(cell);
    PlayerSeekToPicture(cell, shown);
  }
  LetGoHeld(i);
  FLand[i] = TLanding();
}

// A landing whose pictures are still held ends in every cell, each staying
// on the picture it shows; true when there was one.
bool TFormMain::StayOnShownPictures() {
  if (std::none_of(FLand.begin(), FLand.end(), [](const TLanding& land) { return land.held; })) return false;
  for (size_t i = 0; i < FLand.size() && i < Cells.size(); ++i) StayOnShownPicture(i);
  return true;
}

// A seek asked while the cell's last one is still under way waits until
// that one has shown its picture, a newer target replacing an older one
// here, so a cell sought in step holds from its own seek on.
void TFormMain::SeekCell(CellRec& cell, int64_t us) {
  const size_t i = size_t(&cell - Cells.data());
  if (FPendingSeek.size() < Cells.size()) {
    FPendingSeek.resize(Cells.size(), -1);
    FPendingSince.resize(Cells.size(), 0);
  }
  // A cell that holds its picture seeks only until the others have theirs:
  // its player takes the newer target at once.
  if (!PlayerSeeking(cell) || (i < FLand.size() && FLand[i].holding)) {
    FPendingSeek[i] = -1;
    IssueSeek(i, us);
    return;
  }
  if (FPendingSeek[i] < 0) FPendingSince[i] = NowMs();
  FPendingSeek[i] = us;
  WakeCellTimer();
}

// A cell sought in step holds its pictures from its own seek on: a seek of
// its player still under way has to end first, by showing its picture. The
// landing's cap runs from the last seek asked: a busy machine's seek that
// had to wait for the one before is not a hang.
void TFormMain::IssueSeek(size_t i, int64_t us) {
  if (i < FLand.size() && FLand[i].held) {
    PlayerHoldPictures(Cells[i], true);
    FLand[i].holding = true;
    FSeekHeldSince = NowMs();
  }
  PlayerSeek(Cells[i], us);
}

// The cell lets go of its file (a gap, a new file, a new list): it neither
// waits to start nor has a seek waiting.
void TFormMain::ForgetCellWork(size_t cell) {
  for (size_t k = 0; k < FStarting.size(); ++k) {
    if (FStarting[k] != int(cell)) continue;
    FStarting.erase(FStarting.begin() + std::ptrdiff_t(k));
    FStartReady.erase(FStartReady.begin() + std::ptrdiff_t(k));
    break;
  }
  if (cell < FPendingSeek.size()) FPendingSeek[cell] = -1;
  if (cell < FPendingStep.size()) FPendingStep[cell] = 0;
  if (cell < FLand.size()) {
    LetGoHeld(cell);
    FLand[cell] = TLanding();
  }
  if (cell < FHandOver.size() && FHandOver[cell]) {
    PlayerHoldPictures(Cells[cell], false);
    FHandOver[cell] = 0;
  }
}

// Each player would show the recording the line moved on to as soon as it
// has its picture, the cells apart by what each open and renderer took: the
// cells would stand on different recordings. Every cell moving on keeps its
// last picture until each has its next one ready to draw (or its open
// failed), and then all show theirs in one go, as the cells sought in step
// do; the cap only stops a hang. Let go, a cell's picture comes a moment
// later, later still on a busy machine: until every cell shows its own, the
// faster clock does not seek them on, which would leave a cell whose picture
// had not come yet on the recording before while the others show the next.
bool TFormMain::HandOver() {
  if (FHandOver.empty() && !FLineAfter.on) return false;
  const bool capped = NowMs() - FHandOverSince >= kStartCapMs;
  // Its picture is on screen once the seek that opened it there has ended.
  auto shows = [this](size_t i) {
    const CellRec& cell = Cells[i];
    return cell.VideoStatus == 2 || (cell.VideoStatus == 1 && !CellSeeking(i) && PlayerHasPicture(cell));
  };
  if (!FHandOver.empty()) {
    // 1: holds its picture; 2: let go, its picture on its way.
    bool ready = true, shown = true;
    for (size_t i = 0; i < FHandOver.size() && i < Cells.size(); ++i) {
      if (FHandOver[i] == 1 && Cells[i].VideoStatus != 2 && (Cells[i].VideoStatus != 1 || !NextPictureReady(i)))
        ready = false;
      if (FHandOver[i] && !shows(i)) shown = false;
    }
    ready = ready || capped;
    for (size_t i = 0; i < FHandOver.size() && i < Cells.size(); ++i) {
      if (FHandOver[i] != 1) continue;
      // A seek in step holds the cell's pictures itself from here on.
      const bool landing = i < FLand.size() && FLand[i].holding;
      if (!ready) {
        PlayerHoldPictures(Cells[i], true);
        continue;
      }
      if (!landing) PlayerHoldPictures(Cells[i], false);
      FHandOver[i] = 2;
    }
    if (ready && (shown || capped)) FHandOver.clear();
  }
  // The window names the line's second again once the main cell shows the
  // file the line entered; until then it may still show the one being left.
  if ((FMainOpenGeneration == FOpenGeneration && shows(0)) || capped) ShowLine();
  return !FHandOver.empty() || FLineAfter.on;
}

// The cells that play would each play on from its own landing, so one that
// lands late would stay behind for good: they wait paused until every
// sought cell shows its new picture (CellsLanding) and then play on in one
// go.
void TFormMain::SeekCellInStep(CellRec& cell, int64_t us) {
  const size_t i = size_t(&cell - Cells.data());
  if (FLand.size() < Cells.size()) FLand.resize(Cells.size());
  TLanding& land = FLand[i];
  if (!PlayerPaused(cell)) {
    PlayerPause(cell);
    land.resume = true;
  }
  land.at = us;
  land.from = PlayerShownPTS(cell);
  land.doneSince = -1;
  land.shown = false;
  // Each player would show its new picture as soon as it has decoded it, the
  // cells a few to some tens of milliseconds apart: the pictures wait until
  // every cell has its own (ShowHeldTogether).
  land.held = true;
  SeekCell(cell, us);
  WakeCellTimer();
}

// The held cells show their new pictures in one go once every one of them
// has its own decoded; a cell whose file is not open is not waited for,
// unless it opens to land with them (up to the start's cap).
// A player lets its pictures go by itself a second after it was last asked
// to hold them, against a window that no longer asks: while the others are
// still on their way the holding cells are asked again.
void TFormMain::ShowHeldTogether() {
  bool any = false, ready = true;
  for (size_t i = 0; i < FLand.size() && i < Cells.size(); ++i) {
    if (!FLand[i].held) continue;
    any = true;
    if ((Cells[i].VideoStatus == 1 && !NextPictureReady(i)) || HeldCellOpening(i)) ready = false;
  }
  if (!any) return;
  for (size_t i = 0; i < FLand.size() && i < Cells.size(); ++i) {
    if (!ready && FLand[i].holding)
      PlayerHoldPictures(Cells[i], true);
    else if (ready)
      LetGoHeld(i);
  }
}

// Whether the cell's picture held back is the one its last seek went to,
// decoded and ready to draw.
bool TFormMain::NextPictureReady(size_t i) const {
  const bool waits = i < FPendingSeek.size() && FPendingSeek[i] >= 0;
  return !waits && PlayerHeldPictureReady(Cells[i]);
}

bool TFormMain::HeldCellOpening(size_t i) const {
  return i < FLand.size() && FLand[i].held && FLand[i].openSince >= 0 && CellOpening(i) &&
         NowMs() - FLand[i].openSince < kStartCapMs;
}

void TFormMain::LetGoHeld(size_t i) {
  if (i >= FLand.size() || !FLand[i].held) return;
  if (FLand[i].holding && i < Cells.size()) PlayerHoldPictures(Cells[i], false);
  FLand[i].held = FLand[i].holding = false;
}

// Whether the cell shows the picture its last seek in step went to: its
// player has ended the seek and the picture on screen has moved there. A
// picture decoded but not yet shown would stay unshown under the next seek,
// and the cell would fall a tick behind for good. Where the picture it
// lands on is the one it shows already (its key picture lies more than a
// second back), its player having been done a while has to do.
bool TFormMain::CellLanded(size_t i) {
  if (i >= FLand.size() || FLand[i].at < 0 || FLand[i].shown) return true;
  TLanding& land = FLand[i];
  const CellRec& cell = Cells[i];
  if (cell.VideoStatus != 1) return !HeldCellOpening(i);
  // A picture held is not on screen, however long its seek has been done.
  if (CellSeeking(i) || land.held) return false;
  if (land.doneSince < 0) land.doneSince = NowMs();
  const int64_t shown = PlayerShownPTS(cell), half = PlayerFrameDuration(cell) / 2;
  // No picture to read (its place taken by one decoded but not shown yet):
  // the screen still shows the old one.
  land.shown = (shown >= 0 && (std::llabs(shown - land.from) > half || std::llabs(shown - land.at) <= half)) ||
               NowMs() - land.doneSince >= kSameKeyMs;
  return land.shown;
}

// Whether the cell's player seeks or a seek waits for it to end.
bool TFormMain::CellSeeking(size_t i) const {
  return PlayerSeeking(Cells[i]) || (i < FPendingSeek.size() && FPendingSeek[i] >= 0);
}

// The cell's file is being opened: its open has not been reported yet.
bool TFormMain::CellOpening(size_t i) const { return Cells[i].VideoStatus == 0 && LoadedFile(Cells[i]); }

// A step asked of the cell still waits for its seek or its open; the caps
// only stop a hang.
bool TFormMain::StepWaits(size_t i) const {
  const int64_t waited = NowMs() - FStepSince[i];
  return (CellSeeking(i) && waited < kWaitCapMs) || (CellOpening(i) && waited < kStartCapMs);
}

bool TFormMain::AnyLanding() const {
  return std::any_of(FLand.begin(), FLand.end(), [](const TLanding& land) { return land.at >= 0; });
}

// The transport's buttons say from now on which players play, and the
// cells show what they have.
void TFormMain::KeepLandedPaused() {
  PlayAfterLanding = false;
  for (size_t i = 0; i < FLand.size(); ++i) {
    FLand[i].resume = false;
    LetGoHeld(i);
  }
}

// Whether an open cell is still seeking, has a seek waiting or has not yet
// landed where it was sought. The cap only stops a seek that never ends: on
// a busy machine a landing takes more than a second, and cells let go early
// show their new pictures apart. Once every cell has landed, the ones that
// were playing play on together.
bool TFormMain::CellsLanding() {
  ShowHeldTogether();
  bool landing = false;
  for (size_t i = 0; i < Cells.size(); ++i) {
    if (Cells[i].VideoStatus == 1 && CellSeeking(i))
      landing = true;
    if (!CellLanded(i)) landing = true;
  }
  if (!landing) {
    FSeekHeldSince = -1;
    EndLanding();
    return false;
  }
  // A cell that opens its file to land is waited for up to the start's cap,
  // and the seek's own cap runs from its open on.
  if (FSeekHeldSince < 0 || std::any_of(FLand.begin(), FLand.end(), [&](const TLanding& land) {
        return HeldCellOpening(size_t(&land - FLand.data()));
      }))
    FSeekHeldSince = NowMs();
  if (NowMs() - FSeekHeldSince < kWaitCapMs) return true;
  FSeekHeldSince = -1;
  EndLanding();
  return false;
}

void TFormMain::EndLanding() {
  for (size_t i = 0; i < FLand.size(); ++i) LetGoHeld(i);
  for (size_t i = 0; i < FLand.size() && i < Cells.size(); ++i) {
    if (FLand[i].resume && Cells[i].VideoStatus == 1) PlayerResume(Cells[i]);
    FLand[i] = TLanding();
  }
}

void TFormMain::WakeCellTimer() {
  if (!FCellTimer) {
    FCellTimer = new QTimer(this);
    FCellTimer->setInterval(10);
    ServeTimer(FCellTimer, &TFormMain::CellTimerTick);
  }
  if (!FCellTimer->isActive()) FCellTimer->start();
}

// A cell that reads its file anew after a write, or a channel cell moving on
// to its next recording, shows the picture it stood at until its player has
// the new one; true while one waits.
bool TFormMain::KeepStills() {
  bool any = false;
  for (size_t i = 0; i < FStillShown.size() && i < Cells.size(); ++i) {
    if (!FStillShown[i]) continue;
    const CellRec& cell = Cells[i];
    // No recording of its list covers the line (none, or a gap): the
    // no-video logo stands in its place.
    if (cell.PlayListNum == 0 || (cell.nPlayListIndex >= 0 && !LoadedFile(cell))) {
      FStillShown[i] = 0;
      continue;
    }
    const bool ready = cell.VideoStatus == 2 || NowMs() - FStillSince >= kStartCapMs ||
                       (cell.VideoStatus == 1 && !CellSeeking(i) && PlayerHasPicture(cell));
    if (!ready) {
      any = true;
      continue;
    }
    FStillShown[i] = 0;
    // A cell whose file no longer opens keeps what its failure put up (the
    // no-video logo, or the last picture of a file cut short).
    if (cell.VideoStatus == 2 && cell.plVideo->LogoShown()) continue;
    cell.plVideo->ShowLogo(QPixmap());
  }
  return any;
}

void TFormMain::CellTimerTick() {
  if (!FStarting.empty()) StartTogether();
  bool waiting = !FStarting.empty();
  waiting |= KeepStills();
  waiting |= HandOver();
  for (size_t i = 0; i < FPendingSeek.size() && i < Cells.size(); ++i) {
    if (FPendingSeek[i] < 0) continue;
    if (PlayerSeeking(Cells[i]) && NowMs() - FPendingSince[i] < kWaitCapMs) {
      waiting = true;
      continue;
    }
    int64_t us = FPendingSeek[i];
    FPendingSeek[i] = -1;
    IssueSeek(i, us);
  }
  for (size_t i = 0; i < FPendingStep.size() && i < Cells.size(); ++i) {
    if (FPendingStep[i] == 0) continue;
    if (StepWaits(i)) {
      waiting = true;
      continue;
    }
    for (; FPendingStep[i] > 0; --FPendingStep[i]) PlayerStep(Cells[i]);
  }
  // Play, a step or a seek of the main cell ends the wait of a channel cell
  // that was seeking at a Pause; the cap only stops a hang.
  if (!FToMain.empty()) {
    if (FPlayOn || StepsOnTheirWay() || NowMs() - FToMainSince >= kWaitCapMs)
      FToMain.clear();
    else
      waiting |= ChannelsToMainShown();
  }
  if (AnyLanding()) waiting |= CellsLanding();
  if (!waiting && FCellTimer) FCellTimer->stop();
}

// The cells that are to play start in one go once every one of them shows
// the picture it starts from; a cell whose open failed is not waited for.
// Past the cap nobody waits for the others: a cell starts as soon as its
// open is done, picture or not, so none is left paused for good.
void TFormMain::StartTogether() {
  if (CellsOpenPaused()) {
    // Play went off or the speed moved up meanwhile: the cells stay paused.
    FStarting.clear();
    FStartReady.clear();
    return;
  }
  const bool capped = NowMs() - FStartSince >= kStartCapMs;
  for (size_t k = 0; k < FStarting.size(); ++k) {
    const CellRec& cell = Cells[size_t(FStarting[k])];
    if (!FStartReady[k] && cell.VideoStatus == 1 &&
        (capped || (!PlayerSeeking(cell) && PlayerHasPicture(cell))))
      FStartReady[k] = 1;
    if (!FStartReady[k] && cell.VideoStatus != 2 && !capped) return;
  }
  std::vector<int> opening;
  for (size_t k = 0; k < FStarting.size(); ++k) {
    const size_t i = size_t(FStarting[k]);
    if (FStartReady[k])
      PlayerResume(Cells[i]);
    else if (Cells[i].VideoStatus != 2)
      opening.push_back(int(i));
  }
  FStarting = opening;
  FStartReady.assign(opening.size(), 0);
}

// At 1X and 2X the players keep time on their own: a channel cell that has
// come more than two pictures away from the main cell (a late start, a
// stall, a seek of its own) is sought back to the main cell's moment; the
// main cell is left as it is.
void TFormMain::BringBackChannels() {
  auto inStep = [this](const CellRec& cell) {
    const size_t i = size_t(&cell - Cells.data());
    if (CellStarting(i)) return false;
    return cell.VideoStatus == 1 && !PlayerPaused(cell) && !CellSeeking(i) && PlayerShowing(cell);
  };
  if (Cells.size() < 2 || !inStep(Cells[0])) return;
  const int64_t mainAt = PlayerPTS(Cells[0]);
  if (mainAt < 0) return;
  for (size_t i = 1; i < Cells.size(); ++i) {
    CellRec& cell = Cells[i];
    int64_t want = 0;
    if (!inStep(cell) || !ChannelMoment(cell, mainAt, want)) continue;
    const int64_t frame = std::max(PlayerFrameDuration(Cells[0]), PlayerFrameDuration(cell));
    if (std::llabs(PlayerPTS(cell) - want) > 2 * frame) SeekCell(cell, want);
  }
}
