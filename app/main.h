// The main window: file list with thumbnails, the video area, the map pane,
// settings, languages, the daily log and the file lock.
#pragma once
#include <QByteArrayList>
#include <QFileDialog>
#include <QHash>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <set>

#include "FFBaseComponent.h"
#include "FileLocks.h"
#include "FormMainUi.h"
#include "global.h"
#include "userfiles.h"

class TFFDecoder;
class TFFLogger;
class TFFEncoder;
namespace platform {
class TApplication;
class TStringList;
class TVideoPanel;
}

class TFormMain : public QWidget {
  Q_OBJECT
public:
  // appFolder: the application folder; empty for the executable's folder.
  explicit TFormMain(const QString& appFolder = QString(), QWidget* parent = nullptr);
  ~TFormMain() override;

  forms::TFormMainUi ui;

  // Life cycle.
  void FormCreate();
  void FormActivate();
  void FormClose();
  void InitParam();
  void SetWinStatus();
  void SaveWinStatus();
  void FormResize();
  void FormAlignPosition();
  void sSplitter3Resize();

  // Languages and settings.
  void SetLanguage();
  void btnSetupClick();
  void SaveSettings();

  // Map pane.
  void LoadMapPage();
  void btnShowMapClick();
  void WebBrowser1DocumentComplete();

  // Daily log: the handler of message 1162, and the senders' entry, which
  // writes only when the setting Debug is on.
  void WSSaveToDaily(const QString& text);
  void SaveToDailyAt(const QString& text, const QDateTime& now);
  void LogDaily(const QString& text);

  // File list.
  void btnOpenClick();
  // Dropped files: the names that are text, and the bytes of those that
  // are not (refused, and named with the files that could not be listed).
  void wmdropfiles(const QStringList& names, const QByteArrayList& notText = {});
  // True when the file is listed (or was already); otherwise reason, when
  // given, receives why not.
  bool AddVideoFile(const QString& name, QString* reason = nullptr);
  static void GetFileInfo(const QString& fullName, QString& devId, QString& userId, QString& date, QString& time);
  void ClearVideoFileList();
  void ItemDeleClick();
  FileInfoRec* ItemRec(int index) const;
  static QString FileSizeToStr(int64_t n);
  static QString DurationToStr(int64_t d);
  static QString DurationToStr1(int64_t d);
  static QString DurationToStr2(int64_t d);
  // A typed time in microseconds; -1 (and *ok false) when the text is no time.
  static int64_t Str2Duration(const QString& text, bool* ok = nullptr);


  // The user's files of this run: the journal, the start's settle, the watch
  // of earlier writes.
  TUserFiles& UserFiles() { return *FUserFiles; }

  // Non-visual components.
  TFFDecoder* FFDecoder1 = nullptr;
  TFFLogger* FFLogger1 = nullptr;
  QFileDialog* OpenDialog1 = nullptr;
  QTimer* TimerPosition = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* TimerScreenControl = nullptr;

  bool WinChanged() const { return bWinChange; }

  // Metadata panel.
  void GetMetaData(const QString& fileName);
  bool SetMetaData(const QString& fileName);
  void btnSaveMetaClick();
  void star1Click(QObject* sender);
  void cbTitleEnter();
  void cbTitleExit();
  void cbTitleKeyPress(QChar key);
  int Rating() const;
  // Lets the user's changes of the fields go: they show the tags of the
  // recording opened last.
  void LetMetaEditsGo();
  // What the tag fields stand for. One owner: only the moves below change
  // it, and the line beside the save button is computed from it alone.
  struct TMetaFields {
    // A write under way is the window's own wait (MetaToolWriting).
    enum class TState { None, Reading, Read, ReadFailed };
    enum TField : unsigned { Title = 1, Comment = 2, Rating = 4 };
    TState State = TState::None;
    QString For;          // the recording whose tags the fields stand for (empty: none yet)
    QString Opened;       // the recording last opened in the main cell
    TRecordingState Key;  // For as it was when its tags were read
    TTagValues Base;      // what the read gave (Read), or what For held at the last save's look
    QString Failure;      // why the read failed (ReadFailed)
    unsigned Edited = 0;  // the fields the user changed since (TField)
    int Edits = 0;        // counts the user's changes
    bool Filling = false; // the program itself fills the fields
    bool Changed() const { return Edited != 0; }
    // The recording typed tags are for: the one read, else the one opened.
    const QString& TypedFor() const { return For.isEmpty() ? Opened : For; }
  };
  // The typed tags as the texts name them: category, comment and stars.
  QString TypedTagsText() const;
  bool MetaToolBusy() const { return FMetaToolBusy; }
  bool MetaToolWriting() const { return FMetaWriting; }
  // Whether a cell still shows its picture of before a write.
  bool HoldsStills() const { return std::count(FStillShown.begin(), FStillShown.end(), 1) > 0; }
  // The text the window shows while a write runs; empty otherwise.
  QString MetaStateText() const;
  // How long a read of the metadata tool may run before it counts as
  // failed. A write is never cut off: it rewrites the video in place.
  int MetaToolTimeoutMs = 30000;

  // Cells and channel play lists.
  void GetVideoNum();
  void CrtCell();
  void ResizeCell();
  void DestroyCell();
  void cbChannelChange();
  void plVideoClick(QObject* sender);
  void cbRotateChange(QObject* sender);
  void SndBtnClick(QObject* sender);
  static void DrawNoVideoLogo(platform::TVideoPanel* panel);
  void GetPlayFiles(const QString& sCurPlayFile, int64_t CurFileDuration);
  int64_t GetVideoFileDuration(const QString& fileName);
  // Durations the channel scans learned, by name, kept while the file is the
  // same (device, inode, size and modification time as after the probe).
  struct TKnownDuration {
    TRecordingState file;
    int64_t duration = 0;
  };
  QHash<QString, TKnownDuration> FKnownDurations;
  void btnSeleFolderClick(QObject* sender);
  void edEditFolderChange();
  void SetSubChannelFolder();
  void SaveSubChannelFolder();
  // The players' events of every cell, each with the open it belongs to.
  void FFPlayerFileOpen(uint64_t open, int64_t duration);
  void FFPlayerOpenFailed(uint64_t open);
  void FFPlayerState(uint64_t open);
  // The cell whose control or panel is sender; -1 for none.
  int CellOf(const QObject* sender) const;
  // The cell whose player's open is open; -1 once that open has ended.
  int CellOfPlayer(uint64_t open) const;
  QRect CellRect(int index) const;

  // Play clock and transport.
  void VideoFileListDblClick();
  void OpenSelected(bool handOver);
  void TimerPositionTimer();
  void Timer1Timer();
  void PlayAll(int nPlayPos);
  // keepSteps: a cell whose step is still on its way goes on to its picture.
  void PauseAll(bool keepSteps = false);
  void ResumeAll();
  void btnPlayClick();
  void btnForwardClick();
  void btnBackClick();
  void btnBeginClick();
  void btnEndClick();
  void btnNextStepClick();
  void btnPrevStepClick();
  void btnRecyleClick();
  void TrackBar1UserChanged();
  bool PlayOn() const { return FPlayOn; }
  // Whether a cell's file that opens now stays paused: play off, or a speed
  // that the clock moves by seeking.
  // While a write holds the line, too.
  bool CellsOpenPaused() const { return !FPlayOn || FwdSpeed > 2 || FHold.on; }

  // Full screen and snapshots.
  void btnFullScrnClick(QObject* sender);
  void FormKeyPress(QChar key);
  void plPlayerMouseMove();
  void TimerScreenControlTimer();
  void PicBtnClick(QObject* sender);
  bool FullScreen() const;

  // GPS track and map (main_gps.cpp). LoadTrackOf is the opening of a
  // listed file as far as its track goes; GpsClockTick is the play clock's
  // share: the marker follows the main player's position.
  void LoadTrackOf(const QString& fileName, bool hasSubTitle);
  void OpenGPS(const QString& SourFile);
  bool GetGPSFromVideo(const QString& sFileName);
  void LoadGPSFromVideo2();
  void SetMapView();
  void ShowLineAll();
  void ShowMark(int64_t lnTime);
  void ShowMarkAt(int64_t pts);  // microseconds, -1 while closed
  void GpsClockTick();
  // A tick of the play clock: the line moves, then the marker follows.
  void ClockTick();
  int CurGpsPoint() const { return nCurPos; }
  // The main cell's player's position in microseconds, -1 while closed.
  int64_t MainPlayPosition() const;

  // Clip export (main_clip.cpp).
  void btnGotoFromClick();
  void btnGotoToClick();
  void btnClipClick();
  void ClipFile(const QString& sourFile, const QString& destFile, int64_t start, int64_t end, const QString& codec);
  // The output options of a clip of [start, end) (microseconds).
  static QString ClipOptions(int64_t start, int64_t end, const QString& codec, const QString& curVideoCodec);
  // Refuses (with its box) a clip that would overwrite its source or cannot
  // be written; true when refused.
  bool ClipTargetRefused(const QString& sourFile, const QString& destFile);
  // The encoder's end notifications (task index -1: the end of all tasks);
  // cause: the job's own error text, such as a write error.
  void ClipTerminated(int taskIndex, bool finished, bool exception, const QString& message,
                      const QString& cause = QString());
  // The clip holds a picture or a sound track.
  bool ClipHoldsMedia(const QString& fileName);
  void RemoveCreatedClip();
  QString PlaceClip();
  static QString NamedAsChosen(const QString& text, const QString& working, const QString& chosen, bool about);
  QFileDialog* SaveDialog();
  QFileDialog* SaveDialog1 = nullptr;
  // The encoder of clip exports and GPS extractions; made on first use.
  TFFEncoder* Encoder();
  std::shared_ptr<TFFEncoder> FFEncoder1;

private:
  friend class TClipTestAccess;
  bool FClipFinished = false;
  QString FClipError;
  QString FClipFile;  // the file the running export writes, renamed to FClipDest once whole
  QString FClipDest;
  // The encoder's end notifications of an export that runs on a worker.
  struct TClipEnd {
    int taskIndex;
    bool finished, exception;
    QString message, cause;
  };
  std::mutex FClipEndsLock;
  std::vector<TClipEnd> FClipEnds;

public:

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

public:
  // What a handler of the window waits for while the window serves its
  // events: a player's stop or open, the cell grid being rebuilt, the
  // metadata tool reading or writing, an export. While one runs, what may
  // run meanwhile is decided here and nowhere else: the clocks of the line
  // do not tick, a close waits for the wait's end, and each action of the
  // user runs, or waits for the end (the newest of its kind), as the table
  // in main_work.cpp says.
  // Restoring: an earlier run's whole result is copied into its recording.
  // Asking: a modal dialog or box stands (AskBeforeWork); a close answers it
  // "no", and what it was asked for does not run.
  // Holding: another program holds a recording this window is to change.
  enum class TWait { Player, Grid, Reading, Writing, Exporting, Restoring, Asking, Holding };
  enum class TAct { OpenFiles, OpenListed, Drop, Delete, Channel, Folder, Export, Save, Transport, Setup, Report };
  // The wait lasts as long as the object.
  class TWaitScope {
  public:
    TWaitScope(TFormMain* form, TWait wait);
    ~TWaitScope();
    TWaitScope(const TWaitScope&) = delete;
    TWaitScope& operator=(const TWaitScope&) = delete;

  private:
    TFormMain* FForm;
  };
  bool Waiting() const { return !FWaits.empty(); }
  // Shows a modal dialog or box whose answer a handler needs before it goes
  // on (a picker, the settings, Delete's question, the question before work
  // that makes or replaces a file), within a wait: a close meanwhile answers
  // it "no" (QMessageBox::No for a box, else QDialog::Rejected), and the
  // window closes once the handler has returned.
  int AskBeforeWork(QDialog& dialog);
  bool WaitingFor(TWait wait) const;
  // Runs run now when the waits under way allow act, else once they end.
  void Ask(TAct act, const std::function<void()>& run);
  // A box that only reports: shown without waiting for it, so that it holds
  // neither the line nor the window's input; one asked for while the window
  // waits comes after the wait's end. Once a close is asked for, the window
  // shows none: the text goes to stderr and the daily log instead.
  void ShowReport(QMessageBox::Icon icon, const QString& text);
  // Waits for the hold of the recording name that another program has,
  // in the calling thread (take), shown in a box that names the file: the
  // user's "Stop waiting", a close, a termination signal or the limit ends
  // it (ECANCELED). On the window's thread the window serves its events
  // meanwhile (the wait Holding).
  int WaitForHold(const QString& name, const std::function<int(platform::TLockWait&)>& take);
  // A close asked for by a termination signal (a logout, a shutdown): kept
  // for the end of the waits under way, as closeEvent keeps it, else the
  // window closes. It never waits for another program's hold: every such
  // wait ends, and none begins.
  void CloseRequested();
  // How long a wait for another program's hold lasts at most.
  static constexpr int kHoldWaitLimitMs = 60000;

private:
  void KeepClose();
  void EndHoldWaits();
  // What a report says when the window will not show it.
  void TellUnshown(const QString& text);
  void TellKeptReports();
  void StartHoldWait(const std::shared_ptr<platform::TLockWait>& wait, const QString& name);
  void EndHoldWait(const std::shared_ptr<platform::TLockWait>& wait);
  // A close during the tool's write: the box that lets the user stop it.
  void StartToolWait();
  // The waits for another program's hold under way, with their boxes.
  std::vector<std::pair<std::shared_ptr<platform::TLockWait>, QPointer<QMessageBox>>> FHoldWaits;
  // A close ended a wait for a hold: no later one waits.
  bool FHoldWaitsEnded = false;
  bool Allows(TAct act) const;
  bool TimersServed() const;
  // Connects a timer of the window to its handler through the waits: a tick
  // due while they do not allow it comes once they end.
  void ServeTimer(QTimer* timer, void (TFormMain::*handler)());
  void EndWait();
  void RunAsked();
  std::vector<TWait> FWaits;
  std::vector<std::pair<TAct, std::function<void()>>> FAsked;
  std::vector<std::pair<QTimer*, void (TFormMain::*)()>> FDueTimers;
  bool FCloseAsked = false;
  bool FResizeDue = false;

  void SetupMetaPanel();
  bool MetaEventFilter(QObject* watched, QEvent* event);
  void SetRating(int n);
  QString MetaToolPath() const;
  bool RunMetaTool(const QStringList& args, QStringList& lines, int& exitCode, bool write, int* signal = nullptr);
  // A close while a write runs waits for its end; true when deferred.
  void SetPlayOn(bool on);
  void SetSpeedLabels(const QString& text);
  void SetBarPosition(int pos);  // the line's second
  void lbCurShow();
  void EndAction(int generation);
  // At the speeds that seek: the main file was cut short and the line has
  // reached where its data ends.
  bool MainDataEnded();
  // Tells the user, once for the file as it is now, that it could not be
  // read to its end.
  void TellUnread(const QString& file);
  bool MainHasFile() const;
  void CreateCellPlayer(CellRec& cell);
  // Hands a player's event, with the open it belongs to, to the window.
  static void RouteEvent(TFormMain* form, const std::atomic<uint64_t>& open,
                         const std::function<void(uint64_t)>& handle);
  void FreeCellPlayer(CellRec& cell);
  // Stops a channel cell's player, waiting, when its loaded entry is a file.
  void StopChannelPlayer(CellRec& cell);
  void ReleaseChannelFiles();
  // The file open in the main cell; empty when none.
  QString MainPlayFileName() const;
  // While the tool rewrites fileName the whole line stands: the clock does
  // not move it, every cell is paused, and the cells that play that file let
  // go of it. Afterwards they read the file anew from where they stood, and
  // the line goes on as play now says.
  void HoldLineForWrite(const QString& fileName);
  void ReleaseLineAfterWrite();

  void ApplyPanelSizes();
  // The files that could not be listed, each as "name: reason".
  QStringList AddFiles(const QStringList& names);
  // One box, without waiting for it: header, then a line a file.
  void ShowFilesRefused(const QString& header, const QStringList& lines);
  QSet<QByteArray> FChannelFilesNamed;  // channel files refused and named once
  void ReleaseRec(int index);

  int64_t FDuration = 0;
  int64_t nDuration = 0;
  int nCurPos = -1;
  bool bWinChange = false;
  bool bClipVideo = false;
  bool bFullScreenControlSet = false;
  bool bFolderChg = false;
  bool bUserPosChanged = false;
  int nRewindFrame = 0;
  int nCurEncrypt = 0;
  QString sPre;
  QString sCurVideoCodec;

  QString FAppFolder;
  bool FShown = false;
  bool FClosed = false;
  // What the user files tell: the window's boxes, its waits and daily log.
  class TTeller : public TUserFilesTeller {
  public:
    explicit TTeller(TFormMain& form) : FForm(form) {}
    void Log(const QString& text) override { FForm.LogDaily(text); }
    void Box(TSeverity severity, const QString& text) override;
    void AskBeforeWork(const QString& text) override;
    bool Waiting() const override { return FForm.Waiting(); }
    bool WaitingForWrite() const override { return FForm.WaitingFor(TWait::Writing); }
    bool Closing() const override { return FForm.FCloseAsked || FForm.FClosed; }
    bool Closed() const override { return FForm.FClosed; }
    void Restoring(const std::function<void()>& work) override;
    void ServingEvents(const std::function<void()>& work) override;
    void CopyProgress(const QString& name, int64_t done, int64_t size) override;

  private:
    TFormMain& FForm;
  };
  TTeller FTeller{*this};
  std::unique_ptr<TUserFiles> FUserFiles;
  bool FDailyErrorShown = false;
  int FPanelSizes[3] = {1100, 350, 250};
  // The map pane's width while it is hidden (and its last one, kept in the
  // settings), so it comes back as it was.
  int FMapWidth = 0;
  bool FMetaToolBusy = false;
  bool FMetaWriting = false;
  QLabel* FMetaState = nullptr;
  QLabel* FMetaLetGo = nullptr;  // beside it: lets typed tags kept for another recording go
  TMetaFields FMeta;
  void MetaFieldsEdited(unsigned fields);
  bool ReadTags(const QString& toolFile, TTagValues& tags, QString& why);
  void FillUneditedFields(const TTagValues& tags);
  // At a close: typed tags not saved are named where the user finds them.
  void TellTypedTagsDropped(const char* how);
  void AskAboutTypedTags();
  void AnsweredTypedTags(int answer);
  QPointer<QMessageBox> FTypedTagsBox;
  // Why the close asks nothing (a termination signal, say); null: it asks.
  const char* FCloseUnasked = nullptr;
  void ShowMetaOwner();
  bool CellHasFile(const QString& fileName) const;
  // Raised, the tool's write is ended: the user stopped waiting for it at a close.
  std::atomic<bool> FMetaStop{false};
  // The box a close during the tool's write shows, and the recording it names.
  QPointer<QMessageBox> FMetaWaitBox;
  // The box that shows how far an earlier save's copy into its recording came.
  QPointer<QProgressDialog> FCopyBox;
  void ShowCopyProgress(const QString& name, int64_t done, int64_t size);
  QString FMetaFile;
  int FFullCell = -1;  // the cell shown full screen
  QPointer<QWidget> FFocusBeforeFull;  // the control that had the keys when full screen began
  bool FPlayOn = false;  // the play button shows pause
  bool FStateDetached = false;
  bool FOpening = false;  // a listed file is being opened  // the players' state reports are not handled
  int FOpenGeneration = 0;       // counts files opened in the main cell
  int FKeepLineOf = -1;  // the opening whose main-cell open leaves the line where it stands
  int FEndActedGeneration = -1;  // the opening whose end was acted on
  int FTimer1Generation = 0;     // the opening whose end started Timer1
  bool FEndWhileOpening = false;  // the file being opened ended before its opening was done
  bool FReopening = false;  // the main file is being opened again after its end
  int FMainOpenGeneration = -1;  // the opening whose file the main cell was last given
  int FMainOpenedGeneration = -1;  // the opening whose file the main cell last opened
  QStringList FUnreadTold;       // files (name and size) told unread
  std::unique_ptr<platform::TStringList> FCategories;

  // Cells in step (main_clock.cpp). Every cell's file opens paused; the cells
  // that are to play (FStarting) start together once each shows its first
  // picture. A seek asked of a cell that is still seeking waits in
  // FPendingSeek (microseconds, -1 none) and replaces any older one, so the
  // newest target wins. Where the clock seeks the cells (from 4X up, a bar
  // move), each cell lands on the line's second (FLand): its player holds the
  // new picture until every cell has its own, they are let go together, and
  // the cells that were playing wait paused until every one shows its new
  // picture, then play on together. A step asked of a cell that is seeking
  // or whose file is still opening waits in FPendingStep for that seek's
  // picture or that open. FCellTimer serves them all while any waits.
  // handOver: a file the line entered (PlayAll).
  // landAt: the cell lands there with the cells sought in step
  // (LandReopened), microseconds; -1 not.
  void OpenCellFile(CellRec& cell, const QString& file, bool handOver = false, int64_t landAt = -1);
  void LandReopened(size_t cell, int64_t us);
  void StayOnShownPicture(size_t cell);
  bool StayOnShownPictures();
  void SeekMainUnopened(int64_t us);
  void SeekCell(CellRec& cell, int64_t us);
  void SeekCellInStep(CellRec& cell, int64_t us);
  void ForgetCellWork(size_t cell);
  void WakeCellTimer();
  void CellTimerTick();
  bool CellStarting(size_t cell) const;
  bool MainCellHasTheOpening() const;
  bool CellSeeking(size_t cell) const;
  bool CellOpening(size_t cell) const;
  bool StepWaits(size_t cell) const;
  void StepEveryCell();
  bool StepsOnTheirWay() const;
  void ChannelsToMoment(int64_t mainAt);
  void ChannelToMoment(size_t cell, int64_t mainAt);
  void UnlockLockedAgain(size_t cell, const QString& file);
  bool CellLanded(size_t cell);
  bool CellsLanding();
  int64_t ShownOnLine(size_t i) const;
  int FurthestPictureSecond() const;
  void EndLanding();
  void StartTogether();
  void BringBackChannels();
  void ChannelsToMainPicture();
  bool ChannelsToMainShown();
  std::vector<char> FToMain;  // channel cells seeking at a Pause, to go to the main cell's moment
  int64_t FToMainSince = 0;   // when that Pause came
  std::vector<int> FStarting;
  std::vector<char> FStartReady;
  std::vector<int64_t> FPendingSeek;
  std::vector<int64_t> FPendingSince;
  std::vector<int> FPendingStep;       // steps asked while the cell was seeking
  std::vector<int64_t> FStepSince;
  struct TLanding {
    int64_t at = -1;         // where the cell was sought, microseconds; -1 not landing
    int64_t from = -1;       // the picture it showed then
    int64_t doneSince = -1;  // since when its player has ended the seek, -1 not yet
    bool resume = false;     // paused for the landing: plays on after it
    bool shown = false;      // the new picture is on screen
    bool held = false;       // its player holds the new picture until every cell has its own
    bool holding = false;    // the hold is on in its player (from its seek on)
    int64_t openSince = -1;  // since when it waits for its file to open (LandReopened)
  };
  std::vector<TLanding> FLand;
  bool AnyLanding() const;
  void ShowHeldTogether();
  bool NextPictureReady(size_t cell) const;
  // A held cell whose file is still opening, waited for up to the start's cap.
  bool HeldCellOpening(size_t cell) const;
  void IssueSeek(size_t cell, int64_t us);
  void LetGoHeld(size_t cell);
  void KeepLandedPaused();
  // The line held for a write of the metadata tool (HoldLineForWrite).
  struct TWriteHold {
    bool on = false;
    int bar = 0;                 // the line's second when it stopped
    struct TCell {
      size_t index;
      QString file;
      int64_t at;                // where it stood, microseconds
    };
    // The cells that let go of the file; emptied when the cells or the
    // listed file go away meanwhile.
    std::vector<TCell> cells;
    int lineAt = -1;             // the second the line was put at meanwhile, -1 none
    bool openAsked = false;      // a listed file was asked for meanwhile
    int endGeneration = -1;      // the end of this opening came meanwhile
    int steps = 0;               // "Next frame" pressed meanwhile
  } FHold;
  int FReopenBar = -1;  // the main cell reopens at this second of the line
  // The last picture of a main file cut short and the line's second there,
  // kept as its end is acted on, for when the file no longer opens.
  struct TCutEnd {
    QString file;
    QImage still;
    int bar = -1;
  } FCutEnd;
  // The cells open the recordings the line entered: until each has its
  // picture ready, every one of them holds its own (per cell; empty when none
  // waits), and until the main cell shows its own, the bar and its label stay
  // on the recording before while the line goes on in FLineAfter.
  std::vector<char> FHandOver;
  int64_t FHandOverSince = 0;
  struct TLineAfter {
    bool on = false;
    int at = 0;
    int max = -1;  // the bar's maximum once shown; -1: as it is
  } FLineAfter;
  bool HandOver();
  int LinePos() const;
  int LineMax() const;
  void SetLineMax(int max);
  void ShowLine();
  std::vector<char> FStillShown;  // the cell shows its picture of before a write
  int64_t FStillSince = 0;
  bool KeepStills();
  int64_t FStartSince = 0;
  int64_t FSeekHeldSince = -1;  // since when the line waits for a seeking cell
  QTimer* FCellTimer = nullptr;
};

// The engine logger's errors (its file cannot be written) go to a message
// box titled "Information" that never blocks the logging thread.
void InstallLogErrorBox();

// The window from the program's start to its end, in the application
// folder appFolder (empty: the executable's): the window and its progress
// dialog, a termination signal closing the window for as long as it lives,
// and the message loop, whose result it returns.
int RunMainWindow(platform::TApplication& app, const QString& appFolder = QString());

extern TFormMain* FormMain;
extern QString AppPath;
extern QString ExportFileName;
extern int CellCount, CellCols, CellRows;
extern bool bCellsCreated;
extern int SelectedCell;
extern bool bInPlayAll;
// Saved on entering full screen: the window's width, height, top and left
// and the width of plLeft.
extern int FullScreenSaved[5];
