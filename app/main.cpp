#include "main.h"

#include <QCloseEvent>
#include <QDir>
#include <QLayout>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QWindow>
#include <QScopeGuard>
#include <QSplitterHandle>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "Application.h"
#include "DropTarget.h"
#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFLog.h"
#include "StringList.h"
#include "TextFile.h"
#include "ThumbList.h"
#include "WebBrowser.h"
#include "gps.h"
#include "lock_private.h"
#include "Progrs.h"
#include "main_private.h"
#include "settings.h"

using mainwin::S;
using mainwin::Settings;

TFormMain* FormMain = nullptr;
QString AppPath;

int RunMainWindow(platform::TApplication& app, const QString& appFolder) {
  int rc;
  {
    // Caught from before the start settles what the last run left (a
    // logout meanwhile), and handled once the window is up.
    bool caught = false;
    app.OnTerminationSignal([&caught](int) { caught = true; });
    TFormMain form(appFolder);
    FormMain = &form;
    TFormProg prog;
    FormProg = &prog;
    // A signal read after the window is gone (the engine's end still serves
    // events) must not reach it.
    app.OnTerminationSignal([&form](int) { form.CloseRequested(); }, &form);
    form.show();
    app.TakeCaughtSignal();
    if (caught && form.isVisible()) form.CloseRequested();
    // Closed before the loop runs: it ends once what was posted meanwhile
    // (the start's reports, to stderr now) has run.
    if (!form.isVisible()) QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    rc = app.exec();
    FormProg = nullptr;
  }
  return rc;
}
QString ExportFileName;
int CellCount = 0, CellCols = 0, CellRows = 0;
bool bCellsCreated = false;
int SelectedCell = -1;
bool bInPlayAll = false;
int FullScreenSaved[5] = {};


namespace {

const char* const kSettings = "Settings";
const char* const kWinStatus = "WinStatus";

// A snapshot folder the system can name: the whole snapshot name within
// PATH_MAX, each folder name within NAME_MAX.
bool SnapPathFits(const QString& folder) {
  const QByteArray bytes = QFile::encodeName(folder);
  const qsizetype snapName = qsizetype(sizeof("yyyymmddhhnnsszzz.jpg"));  // with the closing zero
  if (bytes.size() + snapName > PATH_MAX) return false;
  for (const QByteArray& part : bytes.split('/'))
    if (part.size() > NAME_MAX) return false;
  return true;
}

// Writes the category list when the user added categories to it (those of
// categories, the list as the window has it, that were not read at the
// start) that it lacks, in its own encoding and line ends. A file read whole
// is written as the window's list; one that reading does not give back byte
// for byte (a damaged one) keeps every byte, the new categories after them.
// Categories the list's encoding cannot hold go to leftOut, not into the
// list: the reader takes an 8-bit list for Windows-1252 by a guess, so
// rewriting it as UTF-8 could change the meaning of its bytes for good.
// Empty when done or nothing was to be added, else why not.
QString SaveCategories(const QString& file, const QStringList& categories, const std::vector<std::string>& read,
                       QStringList& leftOut) {
  std::string bytes;
  if (platform::FileExists(S(file)) && !platform::ReadFileBytes(S(file), bytes)) return SystemReason(errno);
  const platform::DecodedText held = platform::DecodeText(bytes);
  platform::TStringList present;
  present.SetText(held.Text);
  const size_t end = held.Text.find_first_of("\r\n");
  const std::string lineEnd = end != std::string::npos && held.Text[end] == '\n' ? "\n" : "\r\n";
  auto lines = [&](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + lineEnd;
    return text;
  };
  auto has = [](const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
  };
  std::vector<std::string> added, whole;
  for (const QString& category : categories) {
    if (!platform::Holds(S(category), held.Encoding)) {
      leftOut << category;
      continue;
    }
    whole.push_back(S(category));
    if (!has(read, whole.back()) && !has(present.Items, whole.back())) added.push_back(whole.back());
  }
  if (added.empty()) return {};
  for (const std::string& item : present.Items)
    if (!has(whole, item)) whole.push_back(item);
  const bool endsInLine = held.Text.empty() || held.Text.back() == '\n' || held.Text.back() == '\r';
  std::string rebuilt = lines(present.Items);
  if (!endsInLine) rebuilt.resize(rebuilt.size() - lineEnd.size());
  const bool readWhole = platform::EncodeText(rebuilt, held.Encoding) == bytes;
  std::string out;
  if (readWhole) {
    out = platform::EncodeText(lines(whole), held.Encoding);
  } else {
    const size_t mark = platform::ByteOrderMarkSize(held.Encoding);
    if (mark == 2 && bytes.size() % 2 != 0) return QStringLiteral("it ends within a character");
    out = bytes + platform::EncodeText((endsInLine ? "" : lineEnd) + lines(added), held.Encoding).substr(mark);
  }
  if (!platform::WriteFileBytes(S(file), out)) return SystemReason(errno);
  return {};
}

}  // namespace

TFormMain::TFormMain(const QString& appFolder, QWidget* parent) : QWidget(parent), FAppFolder(appFolder) {
  ui.setupUi(this);
  FormCreate();
}

TFormMain::~TFormMain() {
  if (!FClosed) FormClose();
  lockwork::StopShowingHoldWaits(this);
  delete FFDecoder1;
  delete FFLogger1;
  if (FormMain == this) FormMain = nullptr;
  FUserFiles.reset();
}

void TFormMain::FormCreate() {
  // A change of a recording that another program holds waits in view, and
  // ends.
  lockwork::ShowHoldWaitsWith(
      [this](const QString& name, const std::function<int(platform::TLockWait&)>& take) {
        return WaitForHold(name, take);
      },
      this);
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

  // The user's actions reach their handlers through the window's waits.
  auto asked = [this](TAct act, void (TFormMain::*handler)()) {
    return [this, act, handler] { Ask(act, [this, handler] { (this->*handler)(); }); };
  };
  connect(ui.btnOpen, &QToolButton::clicked, this, asked(TAct::OpenFiles, &TFormMain::btnOpenClick));
  connect(ui.btnSetup, &QToolButton::clicked, this, asked(TAct::Setup, &TFormMain::btnSetupClick));
  connect(ui.btnShowMap, &QToolButton::clicked, this, &TFormMain::btnShowMapClick);
  connect(ui.ItemDele, &QAction::triggered, this, asked(TAct::Delete, &TFormMain::ItemDeleClick));
  connect(ui.VideoFileList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { ui.PopupMenu1->popup(ui.VideoFileList->viewport()->mapToGlobal(p)); });
  connect(ui.WebBrowser1, &platform::TWebBrowser::DocumentComplete, this, &TFormMain::WebBrowser1DocumentComplete);
  connect(ui.sSplitter1, &QSplitter::splitterMoved, this, &TFormMain::sSplitter3Resize);
  connect(ui.sSplitter3, &QSplitter::splitterMoved, this, &TFormMain::sSplitter3Resize);
  connect(ui.sSplitter2, &QSplitter::splitterMoved, this, &TFormMain::FormAlignPosition);
  connect(ui.btnGotoFrom, &QToolButton::clicked, this, &TFormMain::btnGotoFromClick);
  connect(ui.btnGotoTo, &QToolButton::clicked, this, &TFormMain::btnGotoToClick);
  connect(ui.btnClip, &QPushButton::clicked, this, asked(TAct::Export, &TFormMain::btnClipClick));
  SetupMetaPanel();
  connect(ui.btnSaveMeta, &QToolButton::clicked, this, asked(TAct::Save, &TFormMain::btnSaveMetaClick));
  ServeTimer(TimerPosition, &TFormMain::ClockTick);
  ServeTimer(Timer1, &TFormMain::Timer1Timer);
  connect(TimerScreenControl, &QTimer::timeout, this, &TFormMain::TimerScreenControlTimer);
  connect(ui.VideoFileList, &QListWidget::itemDoubleClicked, this,
          asked(TAct::OpenListed, &TFormMain::VideoFileListDblClick));
  // Transport buttons and their full-screen twins share their handlers.
  for (auto [button, twin, handler] :
       std::initializer_list<std::tuple<QToolButton*, QToolButton*, void (TFormMain::*)()>>{
           {ui.btnPlay, ui.btnPlayFull, &TFormMain::btnPlayClick},
           {ui.btnForward, ui.btnForwardFull, &TFormMain::btnForwardClick},
           {ui.btnBack, ui.btnBackFull, &TFormMain::btnBackClick},
           {ui.btnBegin, ui.btnBeginFull, &TFormMain::btnBeginClick},
           {ui.btnEnd, ui.btnEndFull, &TFormMain::btnEndClick},
           {ui.btnNextStep, ui.btnNextStepFull, &TFormMain::btnNextStepClick},
           {ui.btnPrevStep, ui.btnPrevStepFull, &TFormMain::btnPrevStepClick}}) {
    connect(button, &QToolButton::clicked, this, asked(TAct::Transport, handler));
    connect(twin, &QToolButton::clicked, this, asked(TAct::Transport, handler));
  }
  connect(ui.btnRecyle, &QToolButton::clicked, this, asked(TAct::Transport, &TFormMain::btnRecyleClick));
  // Only the user's moves of the bar count; the clock sets it every tick.
  connect(ui.TrackBar1, &QSlider::actionTriggered, this, [this, moved = asked(TAct::Transport, &TFormMain::TrackBar1UserChanged)] {
    QTimer::singleShot(0, this, moved);
  });
  ui.ScrollBox1->installEventFilter(this);
  // Esc reaches the window whichever of its controls has the focus.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(esc, &QShortcut::activated, this, [this] { FormKeyPress(QChar(27)); });

  // Application folder and settings file.
  QString folder = FAppFolder.isEmpty() ? QCoreApplication::applicationDirPath() : FAppFolder;
  AppPath = QDir::cleanPath(folder);
  if (!AppPath.endsWith(QLatin1Char('/'))) AppPath += QLatin1Char('/');
  IniFileName = AppPath + QStringLiteral("ZidIzavez10.ini");
  delete VideoStatusLock;
  VideoStatusLock = new QRecursiveMutex;
  BuildFormatSettings();
  InitParam();
  FUserFiles = std::make_unique<TUserFiles>(FTeller);
  FUserFiles->Settle(AppPath);  // with the key just read, before any file is used
  SetWinStatus();
  SetLanguage();
  bWinChange = false;
  bLoop = false;
  bFullScreenControlSet = false;
  bUserPosChanged = false;
  // A folder the program cannot write to: said once, with its reason; the
  // logs then stay off (their own notices would only repeat it).
  std::string why;
  const bool writable = platform::FolderWritable(S(AppPath), why);
  if (!writable) {
    FDailyErrorShown = true;
    platform::TApplication::ShowInformation(
        QStringLiteral("The settings, the category list, the logs, the GPS track from the video and the journal of "
                       "unlocked recordings cannot be saved: "
                       "the application folder %1 cannot be written (%2).")
            .arg(AppPath, QString::fromStdString(why)));
  }
  // The media log of the start-up day.
  if (bDebug && writable) {
    FFLogger1->SetLogFile(MediaLogFileName(S(AppPath)));
    FFLogger1->SetActive(true);
  }
  TFFBaseComponent::DisableFPUExceptions();
  if (!FFDecoder1->AVLibLoaded() && !FFDecoder1->LoadAVLib(S(AppPath + QStringLiteral("LibAV"))))
    ShowReport(QMessageBox::Critical, QStringLiteral("Can not load AV lib."));
  LoadMapPage();
  nRewindFrame = 0;
  FCategories = std::make_unique<platform::TStringList>();
  QString categoryFile = AppPath + QStringLiteral("Category.txt");
  if (platform::FileExists(S(categoryFile)) && FCategories->LoadFromFile(S(categoryFile))) {
    for (auto& item : FCategories->Items) ui.cbTitle->addItem(QString::fromStdString(item));
    ui.cbTitle->setCurrentIndex(-1);
  }
  new platform::TDropTarget(this, [this](const QByteArrayList& paths) {
    QStringList names;
    QByteArrayList notText;
    for (const QByteArray& path : paths) {
      QString name;
      if (NameFromBytes(path, name))
        names << name;
      else
        notText << path;
    }
    Ask(TAct::Drop, [this, names, notText] { wmdropfiles(names, notText); });
  });
  connect(ui.cbChannel, &QComboBox::currentIndexChanged, this, asked(TAct::Channel, &TFormMain::cbChannelChange));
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
  bDebug = ini.ReadBool(kSettings, "Debug", true);
  if (!SnapPathFits(snap)) {
    // A damaged value would make thousands of folders, or none at all.
    QString fallback = home + QStringLiteral("doc/");
    LogDaily(QStringLiteral("Settings SnapPath of %1 bytes is longer than the system allows, %2 is used")
                 .arg(QFile::encodeName(snap).size())
                 .arg(fallback));
    snap = fallback;
  }
  SnapPath = snap;
  if (MapType != 0 && MapType != 1) {
    // An old or hand-edited file: without a page the map view breaks.
    LogDaily(QStringLiteral("Settings Map=%1 is no map type, map type 0 is used")
                 .arg(QString::fromStdString(ini.ReadString(kSettings, "Map", ""))));
    MapType = 0;
  }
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
  // A damaged value must not ask the display for a window of gigabytes, nor
  // put the window where the user cannot see it: the window stays on the
  // desktop, at the nearest place and size that fit.
  QRect desk = screen() ? screen()->availableVirtualGeometry() : QRect();
  // Smaller than its controls need, the layout would make it larger again.
  QSize least = minimumSizeHint().expandedTo(QSize(50, 50));
  if (desk.isValid()) {
    width = std::clamp(width, std::min(least.width(), desk.width()), desk.width());
    height = std::clamp(height, std::min(least.height(), desk.height()), desk.height());
    left = std::clamp(left, desk.left(), desk.left() + desk.width() - width);
    top = std::clamp(top, desk.top(), desk.top() + desk.height() - height);
  } else {
    width = std::clamp(width, least.width(), std::max(least.width(), 1350));
    height = std::clamp(height, least.height(), std::max(least.height(), 700));
    left = std::clamp(left, 0, 30000), top = std::clamp(top, 0, 30000);
  }
  move(left, top);
  resize(width, height);
  FPanelSizes[0] = ini.ReadInteger(kWinStatus, "plLeft", 1100);
  FPanelSizes[1] = ini.ReadInteger(kWinStatus, "plPlayList", 350);
  FPanelSizes[2] = ini.ReadInteger(kWinStatus, "plPlayListBot", 250);
  bShowMap = ini.ReadBool(kWinStatus, "ShowMap", true);
  // Without a stored one, the width the default layout gives the pane.
  FMapWidth = ini.ReadInteger(kWinStatus, "plRight", 0);
  if (FMapWidth <= 0 || FMapWidth > width) FMapWidth = std::max(100, 1350 - 4 - 1100 - ui.sSplitter1->handleWidth());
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
  ini.WriteInteger(kWinStatus, "plRight", ui.plRight->isVisible() ? ui.plRight->width() : FMapWidth);
  ini.WriteInteger(kWinStatus, "Channel", ui.cbChannel->currentIndex());
}

void TFormMain::FormActivate() {
  if (bCellsCreated) return;
  CrtCell();
  bCellsCreated = true;
}

void TFormMain::FormClose() {
  if (FClosed) return;
  FClosed = true;
  TellTypedTagsDropped(FCloseUnasked ? FCloseUnasked : "the window's end");
  TimerPosition->stop();
  Timer1->stop();
  if (FCellTimer) FCellTimer->stop();
  SaveSubChannelFolder();
  DestroyCell();
  // Listed files are let go; the items stay.
  for (int i = 0; i < ui.VideoFileList->ImageCount(); ++i) ReleaseRec(i);
  SaveWinStatus();
  QStringList categories;
  for (int i = 0; i < ui.cbTitle->count(); ++i) categories << ui.cbTitle->itemText(i);
  const QString categoryFile = AppPath + QStringLiteral("Category.txt");
  QStringList leftOut;
  if (const QString why = SaveCategories(categoryFile, categories, FCategories->Items, leftOut); !why.isEmpty())
    TellUnshown(QStringLiteral("The category list %1 could not be saved: %2").arg(categoryFile, why));
  if (!leftOut.isEmpty())
    ShowReport(QMessageBox::Warning,
               Msg(122).arg(categoryFile, QLatin1Char('"') + leftOut.join(QStringLiteral("\", \"")) + QLatin1Char('"')));
  delete VideoStatusLock;
  VideoStatusLock = nullptr;
}

void TFormMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!FShown) {
    FShown = true;
    if (windowHandle()) windowHandle()->installEventFilter(this);
    ApplyPanelSizes();
    // Without a window manager no activation arrives: the first show counts.
    QTimer::singleShot(0, this, [this] {
      FormActivate();
      activateWindow();
    });
  }
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  // Qt drops a close request that comes while the window's close runs; one
  // that comes while that close waits (for another program's hold) ends
  // the wait.
  if (watched == windowHandle() && event->type() == QEvent::Close && FClosed && Waiting()) {
    KeepClose();
    event->ignore();
    return true;
  }
  if (MetaEventFilter(watched, event)) return true;
  // Qt lays out the video area after the splitter has moved.
  if (watched == ui.ScrollBox1 && event->type() == QEvent::Resize && !Cells.empty()) ResizeCell();
  return QWidget::eventFilter(watched, event);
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
  if (!Cells.empty()) ResizeCell();
}

void TFormMain::sSplitter3Resize() {
  bWinChange = true;
  if (!Cells.empty()) ResizeCell();
}

void TFormMain::FormAlignPosition() { bWinChange = true; }

// ---------------------------------------------------------------------------
// Languages and settings

void TFormMain::SetLanguage() {
  // Each text the file does not give stays English (Msg), and the log says
  // which file failed and why.
  QString file = AppPath + QStringLiteral("Language%1.ini").arg(LanguageIndex);
  QString why;
  std::string bytes;
  if (!platform::FileExists(S(file)) || !platform::ReadFileBytes(S(file), bytes)) {
    struct stat st{};
    why = ::stat(file.toUtf8().constData(), &st) == 0 && !S_ISREG(st.st_mode) ? QStringLiteral("not a regular file")
                                                                              : SystemReason(errno);
  }
  std::vector<std::pair<std::string, std::string>> values;
  if (why.isEmpty()) {
    values = platform::TIniFile(S(file)).ReadSectionValues("client");
    if (values.empty()) why = QStringLiteral("it holds no texts under [client]");
  }
  Messages.clear();
  if (!why.isEmpty()) {
    LogDaily(QStringLiteral("The language file %1 could not be read (%2): the English texts are used").arg(file, why));
  } else {
    std::map<std::string, std::string> byKey;
    for (auto& kv : values) {
      std::string k = kv.first;
      for (char& c : k) c = char(std::tolower((unsigned char)c));
      byKey.emplace(k, kv.second);
    }
    Messages.assign(std::max(values.size(), size_t(EnglishMsgCount)), QString());
    QStringList lacking;
    for (size_t i = 0; i < Messages.size(); ++i) {
      auto it = byKey.find("info" + std::to_string(i));
      if (it != byKey.end()) Messages[i] = QString::fromStdString(it->second);
      if (Messages[i].isEmpty() && !EnglishMsg(int(i)).isEmpty()) lacking << QStringLiteral("info%1").arg(i);
    }
    if (!lacking.isEmpty())
      LogDaily(QStringLiteral("The language file %1 gives no text for %2 of its %3 messages (%4): the English ones "
                              "are used")
                   .arg(file)
                   .arg(lacking.size())
                   .arg(EnglishMsgCount)
                   .arg(lacking.join(QLatin1Char(' '))));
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
  if (AskBeforeWork(dlg) != QDialog::Accepted) return;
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
    FMapWidth = ui.plRight->width();  // a hidden pane has none
    ui.plRight->hide();
    resize(leftEdge + layout()->contentsMargins().right(), height());
    FPanelSizes[0] = plLeft;
    bShowMap = false;
  } else {
    int plLeft = ui.plLeft->width();
    ui.plRight->show();
    resize(width() + FMapWidth + handleWidth, height());
    if (layout()) layout()->activate();  // the splitter at its new width first
    ui.sSplitter1->setSizes({plLeft, FMapWidth});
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
      (FormatDateTime(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"), now, FmtFixed) + QLatin1Char(' ') +
       EscapeControls(text)).toUtf8() +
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
    platform::TApplication::ShowError(QStringLiteral("Cannot write %1: %2").arg(file, SystemReason(err)));
  }
}

void InstallLogErrorBox() {
  SetShowLogErrorHook([](const std::string& text) {
    platform::TApplication::ShowInformation(QString::fromStdString(text));
  });
}
