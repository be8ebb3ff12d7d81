// The main window under a real display: settings, languages, the file list
// by the open dialog and by drops, the lock while listed, the daily log, the
// map page and a screenshot.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QGuiApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <map>
#include <thread>
#include <xcb/xcb.h>

#include "AppTestUtil.h"
#include "CpuLoad.h"
#include "WindowFixture.h"
#include "XInput.h"
#include "Application.h"
#include "MainThread.h"
#include "FFLoad.h"
#include "FFPlay.h"
#include "IniFile.h"
#include "ThumbList.h"
#include "WebBrowser.h"
#include "gps.h"
#include "main.h"
#include "FFLog.h"
#include "settings.h"

using apptest::Q;
using apptest::ReadAll;
using apptest::WaitFor;
using apptest::WriteAll;

namespace {

class AppWindow : public apptest::WindowTest {
protected:
  static void Drop(QWidget* w, const QStringList& files) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (auto& f : files) urls << QUrl::fromLocalFile(f);
    mime->setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    delete mime;
  }

  // Starts the built program from the test's folder (its application
  // folder there).
  void StartProgram(QProcess& program, bool readOnly = false) {
    QString exe = Q(dir.file("talvex"));
    if (!QFile::exists(exe)) {
      ASSERT_TRUE(QFile::copy(QStringLiteral(TALVEX_BIN_DIR "/talvex"), exe));
      QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    }
    program.setWorkingDirectory(Q(dir.path()));
    if (readOnly) {
      // On a read-only mount of its own, which also the superuser cannot write.
      const QString d = Q(dir.path());
      program.start(QStringLiteral("unshare"),
                    {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                     QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && exec \"$1\""), d,
                     exe});
    } else {
      program.start(exe, {});
    }
    ASSERT_TRUE(program.waitForStarted());
  }

  static void EndsOnATerminationSignal(QProcess& program) {
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
  }

  // Asks the window to close, as a window manager's close button does.
  static void CloseWindow(const QString& id) { apptest::Input().CloseRequest(id.toUInt(nullptr, 16)); }

  // Every file below the application folder with its size and time (the
  // test's home folder is no part of it).
  std::string Listing() const {
    QStringList out;
    QDirIterator it(Q(dir.path()), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFileInfo fi(it.next());
      if (fi.filePath().startsWith(home)) continue;
      out << fi.filePath() + " " + QString::number(fi.size()) + " " +
                 QString::number(fi.lastModified().toMSecsSinceEpoch());
    }
    out.sort();
    return out.join('\n').toStdString();
  }
};

}  // namespace

TEST_F(AppWindow, StartsWithTheDefaultSettingsAndWritesOnlyWhatChanged) {
  // No settings file at all, then a damaged one: the same defaults.
  for (const std::string& content : {std::string(), std::string("\xff\xfe\x01garbage[[[=\n=\x00\n", 18)}) {
    if (!content.empty()) WriteAll(Ini(), content);
    auto f = Open();
    EXPECT_EQ(f->windowTitle(), "Talvex Multiple Channel Player V2.1");
    EXPECT_EQ(f->width(), 1350);
    EXPECT_EQ(f->height(), 700);
    EXPECT_EQ(f->ui.plLeft->width(), 1100);
    EXPECT_EQ(f->ui.plPlayList->width(), 350);
    EXPECT_EQ(f->ui.plPlayListBot->height(), 250);
    EXPECT_EQ(MapType, 0);
    EXPECT_EQ(LanguageIndex, 1);
    EXPECT_TRUE(bDebug);
    EXPECT_TRUE(bShowMap);
    EXPECT_EQ(SnapPath, home + "/doc/");
    EXPECT_TRUE(QDir(home + "/doc").exists());
    EXPECT_EQ(f->ui.cbChannel->currentIndex(), 1);  // stored default 2 is outside the list
    EXPECT_EQ(f->ui.btnOpen->toolTip(), "Open video files");  // English texts
    EXPECT_FALSE(f->WinChanged());
    Close(f);
    // Nothing changed: nothing written.
    EXPECT_EQ(ReadAll(Ini()), content);
  }
}

// A snapshot folder longer than the system can name, in all or in one of
// its folder names: the default folder, logged once, nothing made of it.
TEST_F(AppWindow, ASnapPathTooLongForTheSystemIsRefused) {
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "a/";
  struct {
    const char* name;
    std::string snap;
  } cases[] = {{"100 KB", dir.file("") + deep}, {"long folder name", dir.file(std::string(300, 'b'))}};
  for (auto& c : cases) {
    WriteAll(Ini(), "[Settings]\r\nSnapPath=" + c.snap + "\r\n");
    const size_t from = DailyLog().size();
    auto f = Open();
    EXPECT_EQ(SnapPath, home + "/doc/") << c.name;
    Close(f);
    std::string log = DailyLog().substr(from);
    size_t at = log.find(" Settings SnapPath of ");
    EXPECT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(log.find(" Settings SnapPath of ", at + 1), std::string::npos) << c.name;
    EXPECT_LT(log.size(), 4096u) << c.name;  // the value itself is not logged
    EXPECT_FALSE(QFileInfo::exists(Q(dir.file("a")))) << c.name;
    EXPECT_FALSE(QFileInfo::exists(Q(c.snap))) << c.name;
  }
}

TEST_F(AppWindow, StoredLayoutIsAppliedAndSavedAtClose) {
  WriteAll(Ini(),
           "[Settings]\r\nMap=1\r\nLanguage=1046\r\nSnapPath=" + dir.file("snaps") +
               "\r\nDebug=0\r\n[WinStatus]\r\ntop=40\r\nleft=30\r\nwidth=1200\r\nheight=650\r\nplLeft=900\r\n"
               "plPlayList=300\r\nplPlayListBot=200\r\nShowMap=1\r\nChannel=0\r\n");
  auto f = Open();
  EXPECT_EQ(MapType, 1);
  EXPECT_EQ(LanguageIndex, 2);
  EXPECT_FALSE(bDebug);
  EXPECT_EQ(SnapPath, Q(dir.file("snaps/")));  // gets its "/"
  EXPECT_EQ(f->width(), 1200);
  EXPECT_EQ(f->ui.plLeft->width(), 900);
  EXPECT_EQ(f->ui.plPlayList->width(), 300);
  EXPECT_EQ(f->ui.plPlayListBot->height(), 200);
  EXPECT_EQ(f->ui.cbChannel->currentIndex(), 0);
  EXPECT_EQ(f->ui.btnOpen->toolTip(), QString::fromUtf8("Abrir arquivos de vídeo"));

  f->resize(1250, 660);
  ASSERT_TRUE(WaitFor([&] { return f->WinChanged(); }));
  // The map button hides the pane and narrows the window to its left
  // column; pressed again, the pane comes back at its width.
  const int left = f->ui.plLeft->width(), map = f->ui.plRight->width();
  const int handle = f->ui.sSplitter1->handleWidth();
  ASSERT_GT(map, 10);
  f->ui.btnShowMap->click();
  EXPECT_FALSE(bShowMap);
  EXPECT_FALSE(f->ui.plRight->isVisible());
  WaitFor([] { return false; }, 100);
  EXPECT_EQ(f->ui.plLeft->width(), left);
  const int narrow = f->width();
  f->ui.btnShowMap->click();
  EXPECT_TRUE(bShowMap);
  EXPECT_EQ(f->width(), narrow + map + handle);
  EXPECT_TRUE(WaitFor([&] { return f->ui.plRight->width() == map && f->ui.plLeft->width() == left; }));
  f->ui.btnShowMap->click();
  EXPECT_TRUE(WaitFor([&] { return f->ui.plLeft->width() == left; }));
  Close(f);

  platform::TIniFile ini(Ini());
  EXPECT_EQ(ini.ReadInteger("WinStatus", "width", 0), left + 4);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "height", 0), 660);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "plLeft", 0), left);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "plPlayList", 0), 300);
  EXPECT_EQ(ini.ReadInteger("WinStatus", "plPlayListBot", 0), 200);
  EXPECT_EQ(ini.ReadString("WinStatus", "ShowMap", ""), "0");
  EXPECT_EQ(ini.ReadInteger("WinStatus", "plRight", 0), map);  // the hidden pane's width
  EXPECT_EQ(ini.ReadInteger("WinStatus", "Channel", -5), 0);
  EXPECT_FALSE(ini.ValueExists("Settings", "LockKey"));  // read, never written
  // Debug off: neither log was started.
  EXPECT_FALSE(QDir(Q(dir.file("log"))).exists());

  // The stored ShowMap=0 hides the pane at the next start; the button shows
  // it again at the width it had.
  f = Open();
  EXPECT_FALSE(f->ui.plRight->isVisible());
  int width = f->width();
  f->btnShowMapClick();
  EXPECT_TRUE(bShowMap);
  EXPECT_TRUE(f->ui.plRight->isVisible());
  EXPECT_EQ(f->width(), width + map + handle);
  EXPECT_TRUE(WaitFor([&] { return f->ui.plRight->width() == map; }));
  Close(f);
}

TEST_F(AppWindow, BadNumbersInTheSettingsGetTheirDefaultOrNearestSaneValue) {
  // Each row: settings an old or hand-edited file may hold. The window
  // starts on the desktop with a map page and a grid, and plays a file.
  struct Row {
    std::string lines;
    int map;       // map type used
    int language;  // language index used
  } rows[] = {
      {"[Settings]\r\nMap=5\r\n", 0, 1},
      {"[Settings]\r\nMap=2\r\n[WinStatus]\r\nShowMap=0\r\n", 0, 1},
      {"[Settings]\r\nMap=-1\r\nLanguage=-1\r\n", 0, 1},
      {"[Settings]\r\nMap=x1\r\nLanguage=99999999999\r\n", 0, 1},
      {"[Settings]\r\nMap=1\r\nLanguage=2052x\r\nDebug=-3\r\n", 1, 1},
      {"[WinStatus]\r\ntop=-2000000000\r\nleft=2147483647\r\nwidth=2000000000\r\nheight=99999999\r\n"
       "plLeft=2147483647\r\nplPlayList=-5\r\nplPlayListBot=999999999\r\nChannel=-7\r\n", 0, 1},
      {"[WinStatus]\r\ntop=30000\r\nleft=-30000\r\nwidth=-1\r\nheight=0\r\nplLeft=-2147483648\r\n"
       "plPlayList=99999999999\r\nplPlayListBot=-1\r\nChannel=2147483647\r\nShowMap=abc\r\n", 0, 1},
      {"[WinStatus]\r\ntop=x\r\nleft=1e9\r\nwidth=0x7FFFFFFF\r\nheight=$FFFFFFFF\r\nplLeft=\r\nChannel=one\r\n",
       0, 1},
  };
  std::string video = dir.file("D_20200101000000_d.mp4");
  fixtures::WriteVideo(video, apptest::SmallVideo(4));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines);
    WriteAll(Ini(), row.lines);
    auto f = Open();
    EXPECT_EQ(MapType, row.map);
    EXPECT_EQ(LanguageIndex, row.language);
    EXPECT_TRUE(f->ui.WebBrowser1->url().toLocalFile().endsWith(row.map ? "google.html" : "baidu.html"));
    QRect desk = f->screen()->availableVirtualGeometry();
    EXPECT_TRUE(desk.contains(f->frameGeometry())) << f->frameGeometry().x() << "," << f->frameGeometry().y();
    EXPECT_GE(f->width(), 50);
    EXPECT_GE(f->ui.plPlayList->width(), 10);
    EXPECT_LE(f->ui.plLeft->width(), f->width());
    EXPECT_LE(f->ui.plPlayListBot->height(), f->height());
    EXPECT_GE(f->ui.cbChannel->currentIndex(), 0);
    EXPECT_FALSE(Cells.empty());
    // A file opens and plays, with the pane shown or hidden.
    f->wmdropfiles({Q(video)});
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 1);
    f->ui.VideoFileList->SetSelectedImage(0);
    f->VideoFileListDblClick();
    EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1; }, 60000));
    Close(f);
  }
  // The ignored map types are in the program's log, each once.
  std::string log = DailyLog();
  for (const char* value : {"Map=5 ", "Map=2 ", "Map=-1 "}) {
    size_t at = log.find(value);
    EXPECT_NE(at, std::string::npos) << value;
    EXPECT_EQ(log.find(value, at + 1), std::string::npos) << value;
  }
}

TEST_F(AppWindow, FilesDroppedAnywhereOnTheWindowReachTheFileList) {
  std::string file = dir.file("D_20200101000000_d.mp4");
  fixtures::WriteVideo(file, apptest::SmallVideo(12));
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "typeof ShowMarker").toString() == "function"; }));
  // Qt hands a drop to the widget under the cursor or its first ancestor
  // that takes drops: for every part of the window that is the window, so
  // no text field takes the name and the map page is not replaced by the file.
  auto target = [&](QWidget* over) {
    QWidget* w = f->childAt(over->mapTo(f.get(), over->rect().center()));
    while (w && !w->isWindow() && !w->acceptDrops()) w = w->parentWidget();
    return w;
  };
  for (QWidget* over : {static_cast<QWidget*>(f->ui.VideoFileList), static_cast<QWidget*>(f->ui.memComment),
                        static_cast<QWidget*>(f->ui.cbTitle), static_cast<QWidget*>(f->ui.edFrom),
                        static_cast<QWidget*>(f->ui.edTo), static_cast<QWidget*>(web), f->ui.ScrollBox1})
    EXPECT_EQ(target(over), f.get()) << over->objectName().toStdString();
  Drop(target(web), {Q(file)});
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  EXPECT_EQ(Eval(web, "document.title").toString(), "Baidu Map");
  Close(f);
}

TEST_F(AppWindow, LanguageFilesAndSettingsDialog) {
  // Missing or damaged: the English texts.
  for (const std::string& bytes : {std::string(), std::string("\xff\xfe\x00[client", 10), std::string("[client]\r\n")}) {
    QFile::remove(Q(dir.file("Language1.ini")));
    if (!bytes.empty()) WriteAll(dir.file("Language1.ini"), bytes);
    auto f = Open();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(f->ui.btnOpen->toolTip(), "Open video files");
    Close(f);
  }
  // A short file and one with extra keys: what it gives, else English.
  WriteAll(dir.file("Language1.ini"), "[client]\r\ninfo0=Open!\r\ninfo2=Back\r\nother=x\r\n");
  auto f = Open();
  EXPECT_EQ(Msg(0), "Open!");
  EXPECT_EQ(Msg(1), "Go to the start");
  EXPECT_EQ(Msg(2), "Back");
  EXPECT_EQ(f->ui.btnBack->toolTip(), "Back");
  EXPECT_EQ(f->ui.lbChannel->text(), "Channels:");  // index 66 is missing: English

  // The dialog: same choices write nothing; a new language, map and folder are saved.
  auto runDialog = [&](const std::function<void(TFormSettings*)>& edit, bool ok) {
    QTimer::singleShot(0, [&, edit, ok] {
      WaitFor([] { return FormSettings && FormSettings->isVisible(); });
      ASSERT_TRUE(FormSettings);
      edit(FormSettings);
      ok ? FormSettings->accept() : FormSettings->reject();
    });
    f->btnSetupClick();
  };
  runDialog(
      [](TFormSettings* d) {
        EXPECT_EQ(d->ui.cbMap->count(), 2);
        EXPECT_EQ(d->ui.cbMap->currentIndex(), 0);
        EXPECT_EQ(d->ui.cbLanguage->currentText(), "English");
        EXPECT_EQ(d->windowTitle(), "Setup");  // the name the README gives it
        d->grab().save(QDir::current().filePath("app-settings.png"));
      },
      true);
  EXPECT_FALSE(QFile::exists(Q(Ini())));
  runDialog([](TFormSettings* d) { d->ui.cbLanguage->setCurrentIndex(0); }, false);  // cancelled
  EXPECT_FALSE(QFile::exists(Q(Ini())));
  QString snaps = Q(dir.file("shots"));
  runDialog(
      [&](TFormSettings* d) {
        d->ui.cbLanguage->setCurrentIndex(0);
        d->ui.cbMap->setCurrentIndex(1);
        d->ui.edFolder->setText(snaps);
      },
      true);
  EXPECT_EQ(LanguageIndex, 0);
  EXPECT_EQ(f->ui.btnOpen->toolTip(), QString::fromUtf8("打开视频文件"));
  EXPECT_EQ(SnapPath, snaps + "/");
  EXPECT_TRUE(QDir(snaps).exists());
  EXPECT_EQ(ReadAll(Ini()), "[Settings]\r\nMap=1\r\nLanguage=2052\r\nSnapPath=" + snaps.toStdString() + "/\r\n");
  // Typing the stored folder again without its "/" is no change.
  std::string before = ReadAll(Ini());
  runDialog([&](TFormSettings* d) { d->ui.edFolder->setText(snaps); }, true);
  EXPECT_EQ(ReadAll(Ini()), before);
  Close(f);
}

TEST_F(AppWindow, ListsFilesByDropAndOpenDialogWithTheirFacts) {
  QString a = Q(dir.file(fixtures::RecorderName("DEV01", "U17", "20200131235959", "x")));
  QString b = Q(dir.file(fixtures::RecorderName("CAM2", "", "20200201080000", "y")));
  QString c = Q(dir.file("plain name.mp4"));
  fixtures::WriteVideo(a.toStdString(), apptest::SmallVideo(1));
  fixtures::WriteVideo(b.toStdString(), apptest::SmallVideo(2));
  fixtures::WriteVideo(c.toStdString(), apptest::SmallVideo(3));
  auto f = Open();
  auto* list = f->ui.VideoFileList;

  Drop(f.get(), {a, b});
  ASSERT_EQ(list->ImageCount(), 2);
  Drop(f.get(), {a});  // listed already
  EXPECT_EQ(list->ImageCount(), 2);
  EXPECT_EQ(Cells[0].VideoStatus, 0);  // a drop plays nothing

  FileInfoRec* rec = f->ItemRec(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->FileName, a);
  EXPECT_EQ(rec->imgw, 320);
  EXPECT_EQ(rec->imgh, 240);
  EXPECT_NEAR(double(rec->Duration), 1e6, 1e5);
  EXPECT_EQ(rec->FileSize, QFileInfo(a).size());
  EXPECT_FALSE(rec->bHasSubTitle);
  EXPECT_FALSE(rec->bIsLocked);
  EXPECT_FALSE(rec->vcodec.isEmpty());
  EXPECT_EQ(list->Image(0).size(), QSize(300, 225));
  QString date = QLocale::system().toString(QDate(2020, 1, 31), QLocale::system().dateFormat(QLocale::ShortFormat));
  EXPECT_EQ(list->TopText(0), "DEV01");
  EXPECT_EQ(list->InfoText(0), "Date " + date + "  Time 11:59 PM");
  EXPECT_EQ(list->BottomText(0), "User U17  Size " + TFormMain::FileSizeToStr(rec->FileSize) + ", 00:01");
  EXPECT_EQ(list->TopText(1), "CAM2");
  EXPECT_TRUE(list->BottomText(1).startsWith("User   Size "));

  // The daily log: three lines per listed file, in order.
  QStringList lines = Q(DailyLog()).split("\r\n", Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 6);
  QRegularExpression stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
  for (auto& l : lines) EXPECT_TRUE(stamp.match(l).hasMatch()) << l.toStdString();
  EXPECT_TRUE(lines[0].endsWith(a + " file add"));
  EXPECT_TRUE(lines[1].endsWith(a + " GPS subtitle=0"));
  EXPECT_TRUE(lines[2].endsWith(a + " add thumbnail to file list"));
  // The media log of the day is named for the engine.
  QDate today = QDate::currentDate();
  EXPECT_EQ(Q(f->FFLogger1->LogFile()), Q(dir.file("log/")) + today.toString("yyyyMM") + "/" +
                                            today.toString("yyyyMMdd") + "Mpeg.txt");
  EXPECT_TRUE(f->FFLogger1->Active());

  // The open dialog replaces the list.
  QTimer::singleShot(0, [&] {
    WaitFor([&] { return f->OpenDialog1->isVisible(); });
    f->OpenDialog1->setDirectory(Q(dir.path()));
    auto* edit = f->OpenDialog1->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(edit);
    edit->setText("\"" + QFileInfo(c).fileName() + "\" \"" + QFileInfo(b).fileName() + "\"");
    static_cast<QDialog*>(f->OpenDialog1)->accept();
  });
  f->btnOpenClick();
  ASSERT_EQ(list->ImageCount(), 2);
  EXPECT_EQ(f->ItemRec(0)->FileName, c);
  EXPECT_EQ(f->ItemRec(1)->FileName, b);
  EXPECT_EQ(list->SelectedImage(), 0);
  // The first of them plays at once.
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1; }));
  ASSERT_TRUE(Cells[0].Player);
  EXPECT_EQ(Q(Cells[0].Player->FileName()), c);
  EXPECT_EQ(list->TopText(0), "");  // no name facts, labels still there
  EXPECT_TRUE(list->InfoText(0).startsWith("Date "));

  // A cancelled dialog changes nothing.
  QTimer::singleShot(0, [&] {
    WaitFor([&] { return f->OpenDialog1->isVisible(); });
    f->OpenDialog1->reject();
  });
  f->btnOpenClick();
  EXPECT_EQ(list->ImageCount(), 2);

  // The screenshot of a filled window.
  auto* web = f->ui.WebBrowser1;
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "typeof ShowMarker").toString() == "function"; }));
  MapShowLine(web, "114.1,22.5;114.15,22.55;114.2,22.52");
  MapShowMarker(web, "114.15", "22.55");
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "window.mapState.marker !== null").toBool(); }));
  WaitFor([] { return false; }, 300);
  QImage shot = f->grab().toImage();
  EXPECT_EQ(shot.size(), f->size());
  shot.save(QDir::current().filePath("app-window.png"));
  Close(f);
}

TEST_F(AppWindow, LockedFilesStayUnlockedWhileListedAndLockAgainWhenLetGo) {
  LockKey = DefaultLockKey;
  std::string plainA = dir.file("A_20200101000000_a.mp4"), plainB = dir.file("B_20200101000000_b.mp4");
  fixtures::WriteVideo(plainA, apptest::SmallVideo(4));
  fixtures::WriteVideo(plainB, apptest::SmallVideo(5));
  std::string origA = ReadAll(plainA), origB = ReadAll(plainB);
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(plainA)));  // a recording that arrives locked
  std::string lockedA = ReadAll(plainA);
  ASSERT_NE(lockedA, origA);

  auto f = Open();
  Drop(f.get(), {Q(plainA), Q(plainB)});
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  EXPECT_TRUE(f->ItemRec(0)->bIsLocked);
  EXPECT_FALSE(f->ItemRec(1)->bIsLocked);
  EXPECT_EQ(ReadAll(plainA), origA);  // unlocked while listed
  EXPECT_EQ(ReadAll(plainB), origB);

  // Deleting the item locks it again; answering No keeps everything.
  f->ui.VideoFileList->SetSelectedImage(0);
  auto answer = [&](QMessageBox::StandardButton button) {
    QTimer::singleShot(0, [button] {
      WaitFor([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->button(button)->click();
    });
    f->ItemDeleClick();
  };
  answer(QMessageBox::No);
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  EXPECT_EQ(ReadAll(plainA), origA);
  answer(QMessageBox::Yes);
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  EXPECT_EQ(ReadAll(plainA), lockedA);
  EXPECT_EQ(ReadAll(plainB), origB);

  // Listed again, then the window closes: locked again, the plain one untouched.
  Drop(f.get(), {Q(plainA)});
  EXPECT_EQ(ReadAll(plainA), origA);
  Close(f);
  EXPECT_EQ(ReadAll(plainA), lockedA);
  EXPECT_EQ(ReadAll(plainB), origB);
}

TEST_F(AppWindow, TerminationSignalClosesTheWindowInOrder) {
  std::string file = LockedVideo("S_20200101000000_s.mp4", 6);
  std::string locked = ReadAll(file);
  auto* app = static_cast<platform::TApplication*>(QCoreApplication::instance());
  TFormMain* current = nullptr;
  app->OnTerminationSignal([&](int) {
    if (current) current->close();
  });
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    auto f = Open();
    current = f.get();
    Drop(f.get(), {Q(file)});
    ASSERT_NE(ReadAll(file), locked);
    f->resize(1300, 690);
    ::raise(sig);
    ASSERT_TRUE(WaitFor([&] { return !f->isVisible(); })) << sig;
    EXPECT_EQ(ReadAll(file), locked) << sig;
    EXPECT_EQ(platform::TIniFile(Ini()).ReadInteger("WinStatus", "width", 0), 1300);
    current = nullptr;
    f.reset();
    bCellsCreated = false;
  }
}

// A termination signal read only once the window is gone (the engine's end
// still serves events, as when it came while a close waited on the window's
// thread) reaches no window: the handler goes with the window, and later
// signals act as they did before the program set it.
TEST_F(AppWindow, ATerminationSignalAfterTheWindowIsGoneReachesNoWindow) {
  auto* app = static_cast<platform::TApplication*>(QCoreApplication::instance());
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  // The window closes once shown; the signal comes as the loop ends, after
  // its last turn.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (FormMain && FormMain->isVisible() && bCellsCreated) FormMain->close();
  });
  poll.start(10);
  bool raised = false;
  auto end = QObject::connect(app, &QCoreApplication::aboutToQuit, [&] {
    if (!raised) ::raise(SIGTERM);
    raised = true;
  });
  const int rc = RunMainWindow(*app, Q(dir.path()));
  QObject::disconnect(end);
  poll.stop();
  bCellsCreated = false;
  EXPECT_EQ(rc, 0);
  ASSERT_TRUE(raised);
  EXPECT_EQ(FormMain, nullptr);
  // The signal's turn comes now, as the engine stops its threads.
  platform::MainThread().ProcessPending();
  QCoreApplication::processEvents();
  struct sigaction after{};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "the window's handler outlived the window";
}

TEST_F(AppWindow, BadFilesAreRefusedWithoutChangingThem) {
  std::string good = dir.file("G_20200101000000_g.mp4");
  fixtures::WriteVideo(good, apptest::SmallVideo(7));
  std::vector<std::string> files = {good};
  auto add = [&](const std::string& name, const std::string& bytes) {
    files.push_back(dir.file(name));
    WriteAll(files.back(), bytes);
  };
  std::string goodBytes = ReadAll(good);
  add("text.mp4", "this is not a video\n");
  add("empty.mp4", "");
  add("zeros.mp4", std::string(5000, '\0'));
  add("head.mp4", goodBytes.substr(0, 300));
  // A locked recording cut short: unlocked for the probe, locked again when it fails.
  add("lockedhead.mp4", goodBytes.substr(0, 3000));
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(files.back())));
  fixtures::WriteTruncated(dir.file("truncated.mp4"), good, 0.4);
  files.push_back(dir.file("truncated.mp4"));
  fixtures::WriteDamaged(dir.file("damaged.mp4"), good);
  files.push_back(dir.file("damaged.mp4"));
  // Other containers are listed but never scrambled.
  fixtures::VideoSpec avi = apptest::SmallVideo(8);
  avi.codec = "mpeg4";
  avi.container = "avi";
  fixtures::WriteVideo(dir.file("clip.avi"), avi);
  files.push_back(dir.file("clip.avi"));
  fixtures::VideoSpec mkv = avi;
  mkv.container = "mkv";
  fixtures::WriteVideo(dir.file("clip.mkv"), mkv);
  files.push_back(dir.file("clip.mkv"));
  fixtures::VideoSpec ts = avi;
  ts.container = "ts";
  fixtures::WriteVideo(dir.file("clip.ts"), ts);
  files.push_back(dir.file("clip.ts"));
  // Odd names: blanks, quotes, a leading dash, non-Latin letters, a very long name.
  for (std::string name : {std::string("-a \"quoted\" 'name' $x;.mp4"), std::string("\xe8\xa7\x86\xe9\xa2\x91_20200101000000_\xc3\xa9.mp4"),
                           std::string(240, 'L') + ".mp4"}) {
    std::string path = dir.file(name);
    fixtures::WriteVideo(path, apptest::SmallVideo(9));
    files.push_back(path);
  }
  fixtures::VideoSpec sound = apptest::SmallVideo(10);
  sound.video = false;
  sound.audio = true;
  fixtures::WriteVideo(dir.file("sound.mp4"), sound);
  files.push_back(dir.file("sound.mp4"));
  files.push_back(dir.file("does-not-exist.mp4"));
  files.push_back(dir.path());  // a folder
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp4").c_str(), 0644), 0);  // nobody writes to it
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("gone.mp4").c_str(), dir.file("dangling.mp4").c_str()), 0);
  // A locked recording on a read-only mount of its own, where this process may make one.
  const std::string ro = dir.file("ro");
  QDir().mkpath(Q(ro));
  fixtures::WriteVideo(ro + "/locked.mp4", apptest::SmallVideo(11));
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(ro + "/locked.mp4")));
  const bool readOnly = ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if (readOnly) files.push_back(ro + "/locked.mp4");
  else std::cout << "[ SKIPPED  ] a locked file on a read-only mount: " << std::strerror(errno) << "\n";
  auto unmount = qScopeGuard([&] { ::umount2(ro.c_str(), MNT_DETACH); });

  std::map<std::string, std::string> before;
  for (auto& p : files) before[p] = ReadAll(p);
  auto f = Open();
  QStringList names;
  for (auto& p : files) names << Q(p);
  for (const char* special : {"pipe.mp4", "zero.mp4", "dangling.mp4"}) names << Q(dir.file(special));
  auto box = AnswerNextBox();
  Drop(f.get(), names);
  // One box names every file that could not be listed, with its reason.
  ASSERT_TRUE(WaitFor([&] { return box->Shown; }));
  const QString noFile = Msg(79).arg(QString::fromUtf8(std::strerror(ENOENT)));
  std::vector<std::pair<std::string, QString>> refusedWhy = {
      {"text.mp4", Msg(78)},          {"empty.mp4", Msg(78)},      {"zeros.mp4", Msg(78)},
      {"head.mp4", Msg(78)},          {"lockedhead.mp4", Msg(78)}, {"truncated.mp4", Msg(78)},
      {"sound.mp4", Msg(78)},         {"pipe.mp4", Msg(81)},       {"zero.mp4", Msg(81)},
      {"does-not-exist.mp4", noFile}, {"dangling.mp4", noFile},    {"", Msg(81)}};
  if (readOnly) refusedWhy.push_back({"ro/locked.mp4", Msg(80).arg(QString::fromUtf8(std::strerror(EROFS)))});
  EXPECT_TRUE(box->Text.startsWith(Msg(77))) << box->Text.toStdString();
  for (const auto& [name, why] : refusedWhy) {
    const QString line = Q(name.empty() ? dir.path() : dir.file(name)) + QStringLiteral(": ") + why;
    EXPECT_TRUE(box->Text.split('\n').contains(line)) << line.toStdString() << "\nin\n" << box->Text.toStdString();
  }
  QStringList listed;
  for (int i = 0; i < f->ui.VideoFileList->ImageCount(); ++i) listed << QFileInfo(f->ItemRec(i)->FileName).fileName();
  EXPECT_TRUE(listed.contains("G_20200101000000_g.mp4"));
  EXPECT_TRUE(listed.contains("clip.avi"));
  EXPECT_TRUE(listed.contains("clip.mkv"));
  EXPECT_TRUE(listed.contains("clip.ts"));
  EXPECT_TRUE(listed.contains(QString::fromStdString(std::string(240, 'L') + ".mp4")));
  EXPECT_TRUE(listed.contains("-a \"quoted\" 'name' $x;.mp4"));
  for (const auto& [name, why] : refusedWhy) EXPECT_FALSE(listed.contains(QFileInfo(Q(name)).fileName())) << name;
  for (auto& p : files) EXPECT_EQ(ReadAll(p), before[p]) << p;
  Close(f);
  for (auto& p : files) EXPECT_EQ(ReadAll(p), before[p]) << p;
}

TEST_F(AppWindow, DailyLogFollowsTheDayAndTheDebugSetting) {
  auto f = Open();
  // One millisecond either side of a month's end.
  QDateTime last(QDate(2026, 1, 31), QTime(23, 59, 59, 999));
  f->SaveToDailyAt("before midnight", last);
  f->SaveToDailyAt("after midnight", last.addMSecs(1));
  f->SaveToDailyAt(QString::fromUtf8("ünïcode 视频"), last.addMSecs(1));
  EXPECT_EQ(ReadAll(dir.file("log/202601/20260131.txt")), "2026-01-31 23:59:59.999 before midnight\r\n");
  EXPECT_EQ(ReadAll(dir.file("log/202602/20260201.txt")),
            "2026-02-01 00:00:00.000 after midnight\r\n2026-02-01 00:00:00.000 \xc3\xbcn\xc3\xaf" "code \xe8\xa7\x86\xe9\xa2\x91\r\n");
  Close(f);

  // Debug off: adding a file writes no line and makes no log folder.
  QDir(Q(dir.file("log"))).removeRecursively();
  WriteAll(Ini(), "[Settings]\r\nDebug=0\r\n");
  std::string file = dir.file("N_20200101000000_n.mp4");
  fixtures::WriteVideo(file, apptest::SmallVideo(10));
  f = Open();
  Drop(f.get(), {Q(file)});
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
  EXPECT_FALSE(f->FFLogger1->Active());
  Close(f);
  EXPECT_FALSE(QDir(Q(dir.file("log"))).exists());
}

TEST_F(AppWindow, MapPageTakesTheBridgeCalls) {
  auto f = Open();
  auto* web = f->ui.WebBrowser1;
  // Calls before any page is there are lost, not fatal.
  MapClearAll(web);
  MapShowMarker(web, "1", "2");
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "typeof ShowLineAllCords").toString() == "function"; }));
  EXPECT_EQ(Eval(web, "document.title").toString(), "Baidu Map");
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "document.body.style.margin").toString() == "0px"; }));
  EXPECT_EQ(Eval(web, "document.body.style.borderStyle").toString(), "none");

  MapSetView(web, "-46.7", "-23.6", "-46.5", "-23.4");
  MapShowLine(web, "114.1,22.5;114.2,22.6");
  MapShowMarker(web, "114.011429711", "22.503461998");
  auto state = [&] {
    return QJsonDocument::fromJson(Eval(web, "JSON.stringify(window.mapState)").toString().toUtf8()).object();
  };
  QJsonObject s = state();
  EXPECT_EQ(QJsonDocument(s["view"].toArray()).toJson(QJsonDocument::Compact), "[-46.7,-23.6,-46.5,-23.4]");
  EXPECT_EQ(QJsonDocument(s["line"].toArray()).toJson(QJsonDocument::Compact), "[[114.1,22.5],[114.2,22.6]]");
  EXPECT_EQ(QJsonDocument(s["marker"].toArray()).toJson(QJsonDocument::Compact), "[114.011429711,22.503461998]");
  web->ExecScript("NoSuchFunction(1)", "JavaScript");  // swallowed
  MapClearAll(web);
  s = state();
  EXPECT_TRUE(s["line"].toArray().isEmpty());
  EXPECT_TRUE(s["marker"].isNull());

  // Another map loads its own page; a map type without a page loads none.
  MapType = 1;
  f->LoadMapPage();
  ASSERT_TRUE(WaitFor([&] { return Eval(web, "document.title").toString() == "Google Map"; }));
  MapType = 5;
  f->LoadMapPage();
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(Eval(web, "document.title").toString(), "Google Map");
  EXPECT_TRUE(MapPageFile(AppPath, 5).isEmpty());
  Close(f);
}

TEST_F(AppWindow, CategoryListIsLoadedAndSavedBack) {
  // An empty file stays as it is: an empty list writes nothing.
  WriteAll(dir.file("Category.txt"), "");
  auto f = Open();
  EXPECT_EQ(f->ui.cbTitle->count(), 0);
  Close(f);
  EXPECT_EQ(ReadAll(dir.file("Category.txt")), "");
  // A list with a byte-order mark: read in its encoding, not written when
  // unchanged; a category added is written in its encoding and line ends.
  WriteAll(dir.file("Category.txt"), "\xef\xbb\xbfParking\nTraffic");
  f = Open();
  ASSERT_EQ(f->ui.cbTitle->count(), 2);
  EXPECT_EQ(f->ui.cbTitle->itemText(1), "Traffic");
  Close(f);
  EXPECT_EQ(ReadAll(dir.file("Category.txt")), "\xef\xbb\xbfParking\nTraffic");
  f = Open();
  f->cbTitleEnter();
  f->ui.cbTitle->setEditText("Bus lane");
  f->cbTitleExit();
  Close(f);
  EXPECT_EQ(ReadAll(dir.file("Category.txt")), "\xef\xbb\xbf" "Bus lane\nParking\nTraffic\n");
}

TEST_F(AppWindow, WithoutDecoderLibrariesNoFileIsTouched) {
  std::string file = LockedVideo("L_20200101000000_l.mp4", 11);
  std::string locked = ReadAll(file);
  LibraryLoader->SetLibraryName(avFormat, "libavformat-missing.so.59");
  auto restore = qScopeGuard([] { LibraryLoader->SetLibraryName(avFormat, ""); });
  // Start-up goes on beside the box, which holds nothing; so does the grid,
  // with one box for each cell's player.
  QStringList shown;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = apptest::BoxInFront(); box && box->isVisible()) {
      shown << box->text();
      box->setProperty("answered", true);
      box->button(QMessageBox::Ok)->click();
    }
  });
  answer.start(10);
  auto f = Open();
  EXPECT_TRUE(WaitFor([&] { return shown.size() >= 1 + int(Cells.size()); }));
  answer.stop();
  EXPECT_EQ(shown, QStringList(1 + int(Cells.size()), "Can not load AV lib."));
  Drop(f.get(), {Q(file), Q(file + "x")});
  EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 0);
  EXPECT_EQ(ReadAll(file), locked);  // unlocked for the probe, locked again at once
  bool errorShown = false;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().contains("not loaded")) {
      errorShown = true;
      box->close();
    }
  EXPECT_TRUE(errorShown);
  Close(f);
  EXPECT_EQ(ReadAll(file), locked);
}

TEST_F(AppWindow, ProgramStartsAndEndsInOrderOnATerminationSignal) {
  QProcess program;
  StartProgram(program);
  auto kill = qScopeGuard([&] { program.kill(); program.waitForFinished(); });
  ASSERT_TRUE(WaitFor([&] { return !WindowOf(program.processId()).isEmpty(); }, 60000));
  EndsOnATerminationSignal(program);
  EXPECT_TRUE(QDir(Q(dir.file("log"))).exists());  // Debug on by default: the media log's folder
  EXPECT_FALSE(QFile::exists(Q(Ini())));           // nothing changed, nothing written
}

// The program ends on a close request as a window manager sends it, each
// time, on a machine with every core busy: started afresh each round, the
// request sent once its window shows, idle or once files dropped from a file
// manager are listed. A lost request leaves the program running, which is all
// that is judged. Each start on a busy machine takes many seconds: the
// rounds are few and the test has a time limit of its own
// (tests/app/CMakeLists.txt).
TEST_F(AppWindow, ProgramEndsOnACloseRequestUnderLoadAlsoAfterDrops) {
  const int rounds = 6;
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    files.push_back(dir.file("D_U12020010100000" + std::to_string(i) + "_d.mp4"));
    fixtures::WriteVideo(files.back(), apptest::SmallVideo(i));
  }
  auto listed = [&] {
    const std::string log = DailyLog();
    int n = 0;
    for (size_t at = 0; (at = log.find("add thumbnail to file list", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  apptest::Input x;
  if (!x.Ready()) GTEST_SKIP() << "no test extension on this display";
  fixtures::TCpuLoad load(1.5);
  int dropped = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool drop = round % 2 == 1;
    SCOPED_TRACE(std::to_string(round) + (drop ? " after drops" : " idle"));
    QProcess program;
    StartProgram(program);
    auto kill = qScopeGuard([&] { program.kill(); program.waitForFinished(); });
    QString id;
    ASSERT_TRUE(WaitFor([&] { return !(id = WindowOf(program.processId())).isEmpty(); }, 60000));
    const uint32_t window = id.toUInt(nullptr, 16);
    ASSERT_TRUE(WaitFor([&] { return x.ShownAt(window).x() >= 0; }, 60000));
    if (drop) {
      xcb_connection_t* c = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
      ASSERT_TRUE(g);
      // Over the file list, near the window's left edge.
      xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, window, g->root, 60, int16_t(g->height / 3)), nullptr);
      ASSERT_TRUE(t);
      const QPoint centre(t->dst_x, t->dst_y);
      free(g);
      free(t);
      apptest::XdndDrop xdnd(window, centre, files);
      ASSERT_TRUE(WaitFor([&] { return xdnd.Finished(); }, 60000));
      dropped += 2;
      ASSERT_TRUE(WaitFor([&] { return listed() == dropped; }, 60000)) << DailyLog();
    }
    x.CloseRequest(window);
    EXPECT_TRUE(program.waitForFinished(60000)) << "still running after the close request";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    if (program.state() != QProcess::NotRunning) break;
  }
}

TEST_F(AppWindow, OneInstancePerFolderAndAKilledOneDoesNotBlockTheNext) {
  QProcess first;
  StartProgram(first);
  auto killFirst = qScopeGuard([&] { first.kill(); first.waitForFinished(); });
  ASSERT_TRUE(WaitFor([&] { return !WindowOf(first.processId()).isEmpty(); }, 60000));
  const std::string before = Listing();

  // The second start says so in one line and in a box, and goes.
  QProcess second;
  StartProgram(second);
  auto killSecond = qScopeGuard([&] { second.kill(); second.waitForFinished(); });
  QString box;
  ASSERT_TRUE(WaitFor([&] { return !(box = WindowOf(second.processId())).isEmpty(); }, 60000));
  CloseWindow(box);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(second.exitCode(), 0);
  // One line of ours (Qt may add notices of its own).
  QByteArray err = second.readAllStandardError();
  QByteArrayList ours;
  for (const QByteArray& line : err.split('\n'))
    if (line.startsWith("talvex:")) ours << line;
  ASSERT_EQ(ours.size(), 1) << err.toStdString();
  EXPECT_EQ(ours[0], "talvex: The program already runs from this folder: " + QDir(Q(dir.path())).canonicalPath().toUtf8());
  EXPECT_EQ(Listing(), before);  // nothing written

  // A killed instance leaves nothing that blocks the next start.
  ::kill(pid_t(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(30000));
  QProcess third;
  StartProgram(third);
  auto killThird = qScopeGuard([&] { third.kill(); third.waitForFinished(); });
  ASSERT_TRUE(WaitFor([&] { return !WindowOf(third.processId()).isEmpty(); }, 60000));
  EndsOnATerminationSignal(third);
}

TEST_F(AppWindow, AReadOnlyApplicationFolderIsSaidOnceWithItsReason) {
  WriteAll(Ini(), "[Settings]\r\nMap=1\r\n");
  QProcess program;
  StartProgram(program, true);
  const std::string before = Listing();
  auto kill = qScopeGuard([&] { program.kill(); program.waitForFinished(); });
  ASSERT_TRUE(WaitFor([&] { return !WindowOf(program.processId()).isEmpty(); }, 60000))
      << program.readAllStandardError().toStdString();
  // One notice, shown in the window; no second one from the logs.
  QStringList notices;
  ASSERT_TRUE(WaitFor([&] { return !(notices = WindowsOf(program.processId(), "Information")).isEmpty(); }));
  WaitFor([] { return false; }, 2000);
  EXPECT_EQ(WindowsOf(program.processId(), "Information").size(), 1);
  EXPECT_TRUE(WindowsOf(program.processId(), "Talvex Multiple Channel Player V2.1").size() == 1);
  EndsOnATerminationSignal(program);
  EXPECT_EQ(Listing(), before);
}

TEST_F(AppWindow, ProgramWithoutADisplaySaysHowToRunItAndFails) {
  for (const char* display : {"", ":97"}) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (*display) {
      env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    } else {
      env.remove(QStringLiteral("DISPLAY"));
    }
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TALVEX_BIN_DIR "/talvex"), {});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << display;
    EXPECT_EQ(program.exitCode(), 2) << display;
    QByteArray err = program.readAllStandardError();
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("xvfb-run")) << err.toStdString();
  }
}

TEST_F(AppWindow, MetadataToolBesideTheProgramReachesExiftool) {
  QStringList lines;
  ASSERT_TRUE(RunAndCapture({QStringLiteral(TALVEX_BIN_DIR "/LibAV/tool"), QStringLiteral("-ver")}, lines));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+$").match(lines[0]).hasMatch()) << lines[0].toStdString();
}

TEST_F(AppWindow, LoggerErrorsShowAnInformationBoxWithoutBlocking) {
  InstallLogErrorBox();
  auto restore = qScopeGuard([] { SetShowLogErrorHook(nullptr); });
  std::thread logging([] { ShowLogError("cannot write the media log"); });
  logging.join();  // returned at once, no one clicked
  QMessageBox* shown = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->windowTitle() == "Information")
        shown = box;
    return shown != nullptr;
  }));
  EXPECT_EQ(shown->text(), "cannot write the media log");
  // The box does not keep the program running once its main window closed.
  EXPECT_FALSE(shown->testAttribute(Qt::WA_QuitOnClose));
  shown->close();
}
