// While a handler of the window waits (players stopping as the grid
// changes, a box that reports), nothing meets state it has half changed:
// the grid stays whole, the clock stands, and a close request closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "CpuLoad.h"
#include "ExportSettings.h"
#include "FFEncode.h"
#include "HoldFixture.h"
#include "IniFile.h"
#include "PlayFixture.h"
#include "gps.h"
#include "ThumbList.h"
#include "XInput.h"
#include "settings.h"

using apptest::Q;
using apptest::WaitFor;

namespace {

class Waits : public apptest::Playing {
protected:
  // Whether every cell's panel is a live child of the video area.
  static bool GridWhole(TFormMain* f) {
    const QList<QWidget*> live = f->ui.ScrollBox1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (const CellRec& c : Cells)
      if (!c.plBack || !live.contains(c.plBack)) return false;
    return true;
  }

  // The centre of a list item on the screen.
  static QPoint ItemAt(TFormMain* f, int item) {
    QListWidget* list = f->ui.VideoFileList;
    QRect r = list->visualItemRect(list->item(item));
    return list->viewport()->mapToGlobal(r.center());
  }

  static QPoint Centre(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

  // Drops files on the file list as a file manager does; returns once the
  // window has taken the drop.
  static void DropOn(TFormMain* f, const std::vector<std::string>& files) {
    apptest::XdndDrop drop(uint32_t(f->winId()), Centre(f->ui.VideoFileList), files);
    EXPECT_TRUE(WaitFor([&] { return drop.Finished(); }, kCap));
  }

  static std::vector<std::string> Listed(TFormMain* f) {
    std::vector<std::string> names;
    for (int i = 0; i < f->ui.VideoFileList->ImageCount(); ++i) names.push_back(f->ItemRec(i)->FileName.toStdString());
    return names;
  }

  // Gives the modal window in front the keys (nothing does without a window
  // manager) and presses keysym there, once it has them; for a timer.
  static bool PressInModal(apptest::Input& input, uint32_t held, uint32_t keysym) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return false;
    if (input.Focus() != uint32_t(modal->winId())) {
      modal->activateWindow();
      return false;
    }
    if (held)
      input.Chord(held, keysym);
    else
      input.Press(keysym);
    return true;
  }
};

// The players stop as the channel box changes the grid, and their stops
// serve the window's events: a layout and a tick of the clock come in
// then. Neither may find a cell whose panel is gone, and the line stands.
TEST_F(Waits, AChannelChangeWhilePlayingKeepsTheGridWholeForAResizeAndTheClockStill) {
  auto f = ShownWithChannel(40, 50);
  ASSERT_TRUE(f->PlayOn());
  bool inChange = false, torn = false, lineMoved = false;
  int served = 0, bar = -1;
  QString label;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (!inChange) return;
    ++served;
    if (f->ui.TrackBar1->value() != bar || f->ui.lbCur->text() != label) lineMoved = true;
    if (!GridWhole(f.get())) {
      torn = true;  // a resize now would lay out a panel that is gone
      return;
    }
    f->resize(f->width() + (served % 2 ? 1 : -1), f->height());
  });
  probe.start(0);
  for (int index : {0, 1, 0, 1}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(WaitFor([&] { return GridWhole(f.get()) && Cells[0].VideoStatus == 1 && !P(0)->Paused(); }, kCap));
    bar = f->ui.TrackBar1->value();
    label = f->ui.lbCur->text();
    inChange = true;
    f->ui.cbChannel->setCurrentIndex(index);
    inChange = false;
    ASSERT_EQ(Cells.size(), index == 0 ? 1u : 2u);
  }
  probe.stop();
  EXPECT_GT(served, 0) << "the change served no events: nothing was tried inside it";
  EXPECT_FALSE(torn);
  EXPECT_FALSE(lineMoved);
  // And the line goes on afterwards.
  const int at = f->ui.TrackBar1->value();
  EXPECT_TRUE(WaitFor([&] { return f->ui.TrackBar1->value() >= at + 2; }, kCap));
  Close(f);
}

// A close request as a window manager sends it closes the window in every
// state, each time, after two files were dropped from a file manager, with
// every core busy: idle, after the Delete question was answered from the
// keyboard, after the settings dialog was cancelled, with a box that only
// reports standing (refused files, a missing range, the end of an export),
// and during an export, which it stops. A request sent to the settings or
// export dialog or to a report box closes that window.
TEST_F(Waits, EveryCloseRequestClosesTheWindow) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  const std::string a = Recording(dir.path(), RecName({"M", 0, 10}), 10, false);
  const std::string b = Recording(dir.path(), RecName({"M", 20, 10}), 10, false);
  const std::string bad = dir.file("bad.mp4");
  apptest::WriteAll(bad, "no video");
  const QString clip = Q(dir.file("clip.mp4"));
  auto working = [&] { return QDir(Q(dir.path())).entryList({".talvex-clip-*"}, QDir::Files | QDir::Hidden); };
  bool closeSent = false;
  TFormMain* f = nullptr;
  auto closeRequest = [&] {
    closeSent = true;
    input.CloseRequest(uint32_t(f->winId()));
  };
  // Opens the listed file at index in the main cell.
  auto open = [&](int index) {
    f->ui.VideoFileList->SetSelectedImage(index);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1; }, kCap));
  };
  // Clicks the export button over the range; the dialog names the clip. During the export, once its working clip is there, duringRun
  // runs.
  auto exportRange = [&](const char* from, const char* to, const std::function<void()>& duringRun) {
    f->ui.edFrom->setText(from);
    f->ui.edTo->setText(to);
    bool ran = false;
    QTimer dialog;
    QObject::connect(&dialog, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<TFormExport*>(QApplication::activeModalWidget()); d && d->isVisible()) {
        d->edSaveFile->setText(clip);
        d->rbH264->setChecked(true);
        d->btnOK->click();
      } else if (!ran && duringRun && !working().isEmpty()) {
        ran = true;
        duringRun();
      }
    });
    dialog.start(10);
    f->ui.btnClip->click();
  };
  const struct {
    const char* state;
    std::function<void()> bring;
    bool loaded = true;  // every core busy meanwhile
  } cases[] = {
      {"idle", [] {}},
      {"after Delete answered with Alt+Y",
       [&] {
         QTimer keys;
         int step = 0;
         QObject::connect(&keys, &QTimer::timeout, [&] {
           if (step == 0 && f->ui.PopupMenu1->isVisible()) {
             step = 1;
             input.Press(0xff54);  // Down
             input.Press(0xff0d);  // Return
           } else if (step == 1 && qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) &&
                      PressInModal(input, 0xffe9, 'y')) {  // Alt+Y
             step = 2;
           }
         });
         keys.start(10);
         input.MoveTo(ItemAt(f, 1));
         input.Click();
         input.RightClick();
         ASSERT_TRUE(WaitFor([&] { return f->ui.VideoFileList->ImageCount() == 1; }, kCap)) << step;
         ASSERT_TRUE(WaitFor([&] { return QApplication::activeModalWidget() == nullptr; }, kCap));
       }},
      {"after the settings dialog was cancelled",
       [&] {
         bool shown = false;
         QTimer keys;
         QObject::connect(&keys, &QTimer::timeout, [&] {
           if (!shown && FormSettings && PressInModal(input, 0, 0xff1b)) shown = true;  // Esc
         });
         keys.start(10);
         input.Click(Centre(f->ui.btnSetup).x(), Centre(f->ui.btnSetup).y());
         ASSERT_TRUE(WaitFor([&] { return shown && !FormSettings; }, kCap));
       }},
      {"with the refused files standing",
       [&] {
         DropOn(f, {bad});
         ASSERT_TRUE(WaitFor([] { return apptest::BoxInFront() != nullptr; }));
         EXPECT_TRUE(apptest::BoxInFront()->text().startsWith(Msg(77)));
       }},
      {"with the missing range standing",
       [&] {
         input.Click(Centre(f->ui.btnClip).x(), Centre(f->ui.btnClip).y());
         ASSERT_TRUE(WaitFor([] { return apptest::BoxInFront() != nullptr; }));
         EXPECT_EQ(apptest::BoxInFront()->text(), Msg(35));
       }},
      {"with the end of an export standing",
       [&] {
         open(0);
         exportRange("00:01.000", "00:02.000", nullptr);
         ASSERT_TRUE(WaitFor([] { return apptest::BoxInFront() != nullptr; }));
         EXPECT_EQ(apptest::BoxInFront()->text(), Msg(37));
       }},
      {"after the settings dialog took a close request",
       [&] {
         bool sent = false;
         QTimer asks;
         QObject::connect(&asks, &QTimer::timeout, [&] {
           if (!sent && FormSettings && FormSettings->isVisible()) {
             sent = true;
             input.CloseRequest(uint32_t(FormSettings->winId()));
           }
         });
         asks.start(10);
         input.Click(Centre(f->ui.btnSetup).x(), Centre(f->ui.btnSetup).y());
         ASSERT_TRUE(WaitFor([&] { return sent && !FormSettings; }, kCap));
       }},
      {"after the export dialog took a close request",
       [&] {
         open(0);
         f->ui.edFrom->setText("00:01.000");
         f->ui.edTo->setText("00:02.000");
         bool sent = false;
         QTimer asks;
         QObject::connect(&asks, &QTimer::timeout, [&] {
           auto* d = qobject_cast<TFormExport*>(QApplication::activeModalWidget());
           if (!sent && d && d->isVisible()) {
             sent = true;
             input.CloseRequest(uint32_t(d->winId()));
           }
         });
         asks.start(10);
         f->ui.btnClip->click();
         ASSERT_TRUE(WaitFor([&] { return sent && QApplication::activeModalWidget() == nullptr; }, kCap));
         EXPECT_TRUE(working().isEmpty());
         EXPECT_FALSE(QFile::exists(clip));
       }},
      {"after a report box took a close request",
       [&] {
         DropOn(f, {bad});
         QPointer<QMessageBox> box;
         ASSERT_TRUE(WaitFor([&] { return (box = apptest::BoxInFront()) && box->isVisible(); }, kCap));
         input.CloseRequest(uint32_t(box->winId()));
         ASSERT_TRUE(WaitFor([&] { return !box || !box->isVisible(); }, kCap));
       }},
      {"during an export",
       [&] {
         open(0);
         // The run starts its task only once the window has handled the
         // close request.
         std::atomic<bool> closeSeen{false};
         apptest::TOnEvent seen(QEvent::Close, [&](QWidget* w) {
           if (w == f) QTimer::singleShot(0, [&] { closeSeen = true; });
         });
         f->Encoder()->OnStart = [&](TObject*, int) {
           while (!closeSeen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         };
         exportRange("00:01.000", "00:09.000", closeRequest);
         f->Encoder()->OnStart = nullptr;
         EXPECT_TRUE(closeSent) << "the window served no events during the export";
         EXPECT_FALSE(QFile::exists(clip)) << "the export ran to its end";
       }},
  };
  for (const auto& c : cases)
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(c.state) + ", round " + std::to_string(round));
      std::optional<fixtures::TCpuLoad> load;
      if (c.loaded) load.emplace(1.5);
      auto window = OpenWithCells(0);
      f = window.get();
      DropOn(f, {a, b});
      ASSERT_EQ(Listed(f), (std::vector<std::string>{a, b}));
      closeSent = false;
      c.bring();
      if (!closeSent) closeRequest();
      // Closed, and let go of its cells and files.
      EXPECT_TRUE(WaitFor([&] { return !f->isVisible() && Cells.empty(); }, kCap));
      EXPECT_TRUE(working().isEmpty());
      // Answered the boxes that stood.
      while (QMessageBox* box = apptest::BoxInFront()) box->setProperty("answered", true);
      window.reset();
      bCellsCreated = false;
      QFile::remove(clip);
    }
}

// How a close request reaches the main window: as a window manager sends it
// (none runs), or through openbox, by its close action (as a task bar asks
// it) or by a click on the close button in the window's title bar.
enum class TCloseBy { Request, ManagerAction, TitleBarButton };

class CloseDuringAQuestion : public Waits, public ::testing::WithParamInterface<TCloseBy> {
protected:
  // The close button of the frame openbox gave window: the rightmost square
  // button shown in the frame's title bar; its centre on the screen, or
  // (-1, -1) while the window is not framed.
  static QPoint CloseButton(xcb_connection_t* c, uint32_t window) {
    auto tree = [c](uint32_t w) {
      std::vector<uint32_t> children;
      uint32_t parent = 0;
      if (xcb_query_tree_reply_t* t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)) {
        parent = t->parent;
        const xcb_window_t* k = xcb_query_tree_children(t);
        children.assign(k, k + xcb_query_tree_children_length(t));
        free(t);
      }
      return std::make_pair(parent, children);
    };
    auto geometry = [c](uint32_t w) {
      QRect r;
      if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)) {
        r = QRect(g->x, g->y, g->width, g->height);
        free(g);
      }
      return r;
    };
    auto shown = [c](uint32_t w) {
      xcb_get_window_attributes_reply_t* a =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      free(a);
      return viewable;
    };
    const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t frame = tree(window).first;
    if (!frame || frame == root) return QPoint(-1, -1);
    const QRect client = geometry(window);
    for (uint32_t bar : tree(frame).second) {
      const QRect b = geometry(bar);
      if (bar == window || !shown(bar) || b.bottom() >= client.top() || b.height() < 8) continue;
      uint32_t button = 0;
      int right = -1;
      for (uint32_t k : tree(bar).second) {
        const QRect g = geometry(k);
        if (shown(k) && g.width() == g.height() && g.width() >= 8 && g.x() > right) {
          right = g.x();
          button = k;
        }
      }
      if (!button) continue;
      xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, button, root, 0, 0), nullptr);
      if (!t) continue;
      const QRect g = geometry(button);
      const QPoint centre(t->dst_x + g.width() / 2, t->dst_y + g.height() / 2);
      free(t);
      return centre;
    }
    return QPoint(-1, -1);
  }

  // Asks the window manager to close window, as a task bar does.
  static void ManagerClose(xcb_connection_t* c, uint32_t window) {
    const char* name = "_NET_CLOSE_WINDOW";
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    ASSERT_TRUE(r);
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = r->atom;
    free(r);
    e.data.data32[0] = XCB_CURRENT_TIME;
    e.data.data32[1] = 2;  // from a pager or task bar
    const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(c);
  }
};

// A close request to the main window while a modal question or dialog
// stands answers it "no", as a termination signal does, and the window
// closes: nothing that was asked runs. The question before an export
// replaces a file, the box said before an export when the journal cannot be
// written, Delete's question, the settings dialog.
TEST_P(CloseDuringAQuestion, AnswersItNoAndTheWindowCloses) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  const TCloseBy by = GetParam();
  QProcess wm;
  auto stopWm = qScopeGuard([&] {
    wm.terminate();
    if (!wm.waitForFinished(10000)) wm.kill();
    wm.waitForFinished();
  });
  if (by != TCloseBy::Request) {
    wm.setProcessChannelMode(QProcess::ForwardedChannels);
    wm.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(wm.waitForStarted()) << "openbox is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(WaitFor([&] { return input.WindowManagerRunning(); }, kCap));
  }
  xcb_connection_t* x = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
  LockKey = DefaultLockKey;
  const std::string main = Recording(dir.path(), RecName({"M", 0, 4}), 4, true);
  const std::string other = Recording(dir.path(), RecName({"M", 10, 4}), 4, false);
  const std::string locked = apptest::ReadAll(main);
  const std::string clip = dir.file("out/clip.mp4");
  QDir().mkpath(Q(dir.file("out")));
  const std::string journalNew = dir.file("unlocked.lst.new");
  auto working = [&] { return QDir(Q(dir.file("out"))).entryList({".talvex-*"}, QDir::Files | QDir::Hidden); };
  TFormMain* f = nullptr;
  // Names the clip in the export dialog, once.
  auto nameClip = [&] {
    auto* d = qobject_cast<TFormExport*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible() || d->edSaveFile->text() == Q(clip)) return false;
    d->edSaveFile->setText(Q(clip));
    d->rbNoEncrypt->setChecked(true);
    d->btnOK->click();
    return true;
  };
  auto exportRange = [&] {
    f->ui.edFrom->setText("00:00.000");
    f->ui.edTo->setText("00:01.000");
    f->ui.btnClip->click();
  };
  const struct {
    const char* question;
    std::function<void()> before;  // what the case needs once the recording is open
    std::function<void()> ask;     // brings the question up; returns once it is gone
    std::function<bool(QWidget*)> standing;  // the modal window is the case's question
    std::function<void()> nothingRan;
  } cases[] = {
      {"the question before an export replaces a file", [&] { apptest::WriteAll(clip, "an older clip"); },
       exportRange,
       [&](QWidget* w) {
         nameClip();
         auto* box = qobject_cast<QMessageBox*>(w);
         return box && box->text() == Msg(73).arg(Q(clip));
       },
       [&] {
         EXPECT_EQ(apptest::ReadAll(clip), "an older clip");
         EXPECT_EQ(working(), QStringList());
       }},
      {"the journal's box before an export",
       [&] { apptest::FailNextJournalWrite(); }, exportRange,
       [&](QWidget* w) {
         nameClip();
         auto* box = qobject_cast<QMessageBox*>(w);
         return box && box->text().contains("stays behind");
       },
       [&] {
         EXPECT_FALSE(QFileInfo::exists(Q(clip)));
         EXPECT_EQ(working(), QStringList());
       }},
      {"Delete's question", [] {},
       [&] {
         f->ui.VideoFileList->SetSelectedImage(1);
         f->ui.ItemDele->trigger();
       },
       [&](QWidget* w) {
         auto* box = qobject_cast<QMessageBox*>(w);
         return box && box->text() == Msg(38);
       },
       [&] { EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 2); }},
      {"the settings dialog", [] {}, [&] { f->ui.btnSetup->click(); },
       [&](QWidget* w) {
         if (!FormSettings || w != FormSettings) return false;
         FormSettings->ui.cbLanguage->setCurrentIndex(LanguageIndex == 2 ? 1 : 2);
         return true;
       },
       [&] { EXPECT_FALSE(platform::TIniFile(Ini()).ValueExists("Settings", "Language")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    ::unlink(clip.c_str());
    auto restore = qScopeGuard([&] { ::unlink(journalNew.c_str()); });
    auto window = OpenWithCells(0);
    f = window.get();
    OpenListed(f, {Q(main), Q(other)}, 0);
    ASSERT_NE(apptest::ReadAll(main), locked);
    c.before();
    const uint32_t id = uint32_t(f->winId());
    if (by == TCloseBy::TitleBarButton) {
      ASSERT_TRUE(WaitFor([&] { return CloseButton(x, id).x() >= 0; }, kCap)) << "the window is not framed";
    }
    bool sent = false, dropped = false;
    QElapsedTimer since;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || !modal->isVisible()) return;
      if (!sent) {
        if (!c.standing(modal)) return;
        sent = true;
        since.start();
        if (by == TCloseBy::Request)
          input.CloseRequest(id);
        else if (by == TCloseBy::ManagerAction)
          ManagerClose(x, id);
        else
          input.Click(CloseButton(x, id).x(), CloseButton(x, id).y());
        return;
      }
      // The cap only stops a hang: a request that was dropped leaves the
      // question standing for good.
      if (since.elapsed() > kCap / 2 && qobject_cast<QDialog*>(modal)) {
        dropped = true;
        qobject_cast<QDialog*>(modal)->reject();
      }
    });
    poll.start(10);
    c.ask();
    poll.stop();
    ASSERT_TRUE(sent) << "the question did not come";
    EXPECT_FALSE(dropped) << "the close request was dropped";
    c.nothingRan();
    EXPECT_TRUE(WaitFor([&] { return !f->isVisible() && Cells.empty(); }, kCap)) << "the window stays";
    EXPECT_EQ(apptest::ReadAll(main), locked);
    c.nothingRan();
    while (QMessageBox* box = apptest::BoxInFront()) box->setProperty("answered", true);
    window.reset();
    bCellsCreated = false;
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, CloseDuringAQuestion,
                         ::testing::Values(TCloseBy::Request, TCloseBy::ManagerAction, TCloseBy::TitleBarButton),
                         [](const ::testing::TestParamInfo<TCloseBy>& p) {
                           return std::string(p.param == TCloseBy::Request         ? "WithoutAWindowManager"
                                              : p.param == TCloseBy::ManagerAction ? "ByOpenboxsCloseAction"
                                                                                   : "ByTheTitleBarsCloseButton");
                         });

// A box that only reports leaves the window's input alone: a double click
// opens the listed file while it stands.
TEST_F(Waits, AReportingBoxHoldsNothing) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  std::string a = Recording(dir.path(), RecName({"M", 0, 10}), 10, false);
  std::string bad = dir.file("bad.mp4");
  apptest::WriteAll(bad, "no video");
  auto f = OpenWithCells(1);
  DropOn(f.get(), {a, bad});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = apptest::BoxInFront()) != nullptr && box->isVisible(); }, kCap));
  EXPECT_TRUE(box->text().startsWith(Msg(77)));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  input.MoveTo(ItemAt(f.get(), 0));
  input.DoubleClick();
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && FileOf(0) == Q(a); }, kCap));
  EXPECT_TRUE(box->isVisible());
  Close(f);
}

// Files dropped from a file manager anywhere on the window are listed, in
// order: over the list, over either cell while it plays, over a cell's
// folder field (which keeps its text), over the map.
TEST_F(Waits, FilesDroppedAnywhereOnTheWindowAreListed) {
  platform::TIniFile(Ini()).WriteInteger("Settings", "Map", 0);
  auto f = ShownWithChannel(20, 20);
  ASSERT_TRUE(f->ui.plRight->isVisible());
  ASSERT_TRUE(Cells[1].edFolder->isVisible());
  const std::string folder = Cells[1].edFolder->text().toStdString();
  ASSERT_TRUE(f->PlayOn());
  const struct {
    const char* over;
    QWidget* area;
  } areas[] = {{"the list", f->ui.VideoFileList},
               {"the main cell", Cells[0].plVideo},
               {"the channel cell", Cells[1].plVideo},
               {"the channel cell's folder", Cells[1].edFolder},
               {"the map", f->ui.WebBrowser1}};
  std::vector<std::string> listed = Listed(f.get());
  int n = 0;
  for (const auto& a : areas) {
    SCOPED_TRACE(a.over);
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i, ++n) files.push_back(Recording(dir.file("dropped"), RecName({"D", 100 + n, 3}), 3, false));
    apptest::XdndDrop drop(Centre(a.area), files);
    ASSERT_TRUE(WaitFor([&] { return drop.Finished(); }, kCap));
    EXPECT_TRUE(drop.Accepted()) << "refused";
    if (!drop.Accepted()) continue;
    listed.insert(listed.end(), files.begin(), files.end());
    EXPECT_TRUE(WaitFor([&] { return Listed(f.get()).size() == listed.size(); }, kCap));
    EXPECT_EQ(Listed(f.get()), listed);
    listed = Listed(f.get());
  }
  EXPECT_EQ(Cells[1].edFolder->text().toStdString(), folder);
  Close(f);
}

// The real metadata tool, whose reads or writes, once the test gates them,
// start only when the test opens the gate: what the test does meanwhile
// happens while the window waits for the tool.
class GatedTool : public Waits {
protected:
  void SetUp() override {
    Waits::SetUp();
    if (QStandardPaths::findExecutable("exiftool").isEmpty()) GTEST_SKIP() << "exiftool missing";
    gate = dir.file("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string d = dir.path();
    apptest::WriteAll(dir.file("LibAV/tool"),
                      "#!/bin/sh\ncase \" $* \" in *\" -o \"*) kind=writing ;; *) kind=reading ;; "
                      "esac\nif [ -e '" + d + "/gate-'$kind ]; then\n  : > '" + d + "/'$kind\n  read line < '" + gate +
                          "'\nfi\nexec exiftool \"$@\"\n");
    ::chmod(dir.file("LibAV/tool").c_str(), 0755);
  }

  // From now on the tool's reads (or writes) wait for the gate.
  void Gate(const std::string& kind) { apptest::WriteAll(dir.file("gate-" + kind), ""); }
  // The tool waits at the gate with a read (or write).
  bool AtGate(const std::string& kind) { return QFile::exists(Q(dir.file(kind))); }
  void Passed(const std::string& kind) { ::unlink(dir.file(kind).c_str()); }

  // Lets the waiting read go on; false while the tool is not waiting yet.
  bool OpenGate() { return apptest::OpenGate(gate); }

  // A recording with its category, comment and rating, written by the tool.
  std::string Tagged(const std::string& device) {
    const std::string file = Recording(dir.path(), RecName({device, 0, 20}), 20, false);
    QStringList lines;
    EXPECT_TRUE(RunAndCapture({QStandardPaths::findExecutable("exiftool"), "-Title=file category", "-SubTitle=file comment", "-Rating=3",
                               "-overwrite_original", Q(file)},
                              lines));
    return file;
  }

  std::string gate;
};

// What the user does while the tags of the opening file are read is kept
// for the read's end: both files dropped meanwhile are listed, in order;
// Pause then Play leaves the line playing; the field typed into keeps what
// was typed, the others get the file's tags.
TEST_F(GatedTool, InputDuringATagReadIsKept) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  const std::string main = Tagged("M");
  const std::string c = Recording(dir.path(), RecName({"C", 30, 5}), 5, false);
  const std::string d = Recording(dir.path(), RecName({"D", 40, 5}), 5, false);
  auto f = OpenWithCells(0);
  Gate("reading");
  for (bool inComment : {true, false}) {
    SCOPED_TRACE(inComment ? "typed into the comment" : "typed into the category");
    f->ClearVideoFileList();
    f->wmdropfiles({Q(main)});
    f->ui.VideoFileList->SetSelectedImage(0);
    QWidget* typedInto = inComment ? static_cast<QWidget*>(f->ui.memComment) : f->ui.cbTitle;
    std::unique_ptr<apptest::XdndDrop> drop;
    int step = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (!f->MetaToolBusy() || !AtGate("reading")) return;
      if (step == 0) {
        drop = std::make_unique<apptest::XdndDrop>(uint32_t(f->winId()), Centre(f->ui.VideoFileList),
                                                   std::vector<std::string>{c});
        step = 1;
      } else if (step == 1 && drop->Finished()) {
        drop = std::make_unique<apptest::XdndDrop>(uint32_t(f->winId()), Centre(f->ui.VideoFileList),
                                                   std::vector<std::string>{d});
        step = 2;
      } else if (step == 2 && drop->Finished()) {
        input.Click(Centre(f->ui.btnPlay).x(), Centre(f->ui.btnPlay).y());  // Pause
        step = 3;
      } else if (step == 3) {
        input.Click(Centre(f->ui.btnPlay).x(), Centre(f->ui.btnPlay).y());  // Play
        input.Click(Centre(typedInto).x(), Centre(typedInto).y());
        step = 4;
      } else if (step == 4 && typedInto->hasFocus()) {
        for (char k : std::string("typed")) input.Press(uint32_t(k));
        step = 5;
      } else if (step == 5) {
        step = 6;
        EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
      }
    });
    probe.start(10);
    f->VideoFileListDblClick();
    probe.stop();
    ASSERT_EQ(step, 6);
    Passed("reading");
    EXPECT_TRUE(WaitFor([&] { return Listed(f.get()).size() == 3; }, kCap));
    EXPECT_EQ(Listed(f.get()), (std::vector<std::string>{main, c, d}));
    EXPECT_TRUE(f->PlayOn());
    EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && !P(0)->Paused(); }, kCap));
    EXPECT_EQ(f->ui.memComment->toPlainText(), inComment ? "typed" : "file comment");
    EXPECT_EQ(f->ui.cbTitle->currentText(), inComment ? "file category" : "typed");
    EXPECT_EQ(f->Rating(), 3);
    f->ui.btnPlay->setFocus();
    // Typed tags stay until saved or let go: let go, with the read ungated,
    // so that the next round reads the file's tags anew.
    ::unlink(dir.file("gate-reading").c_str());
    f->LetMetaEditsGo();
    Gate("reading");
  }
  Close(f);
}

// The settings dialog and Delete's question, asked while the tool writes
// the tags, come once the write has ended: the line is released and the
// save reported before either stands.
TEST_F(GatedTool, ADialogAskedDuringATagWriteComesAfterIt) {
  apptest::Input input;
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  const std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(main)}, 0);
  Gate("writing");
  for (bool settings : {true, false}) {
    SCOPED_TRACE(settings ? "the settings dialog" : "Delete's question");
    f->ui.cbTitle->setEditText(settings ? "by settings" : "by delete");
    bool asked = false, shown = false, heldWrite = true, reported = false;
    int step = 0;
    auto ask = settings ? QObject::connect(f->ui.btnSetup, &QToolButton::clicked, [&] { asked = true; })
                        : QObject::connect(f->ui.ItemDele, &QAction::triggered, [&] { asked = true; });
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal && modal->isVisible()) {
        if (!shown) {
          shown = true;
          heldWrite = f->MetaToolWriting() || f->MetaStateText().startsWith(Msg(85));
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b != modal && b->isVisible() && b->text().startsWith(Msg(42)))
              reported = true;
        }
        PressInModal(input, settings ? 0 : 0xffe9, settings ? 0xff1b : 'n');  // Esc; Alt+N
        return;
      }
      if (step == 0 && f->MetaToolWriting() && AtGate("writing")) {
        step = 1;
        if (settings) {
          input.Click(Centre(f->ui.btnSetup).x(), Centre(f->ui.btnSetup).y());
        } else {
          input.MoveTo(ItemAt(f.get(), 0));
          input.RightClick();
        }
      } else if (step == 1 && !settings && f->ui.PopupMenu1->isVisible()) {
        step = 2;
        input.Press(0xff54);  // Down
        input.Press(0xff0d);  // Return
      } else if (step >= 1 && asked && step < 3) {
        step = 3;
        EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
      }
    });
    probe.start(10);
    f->ui.btnSaveMeta->click();
    EXPECT_TRUE(WaitFor([&] { return shown && !QApplication::activeModalWidget(); }, kCap));
    probe.stop();
    QObject::disconnect(ask);
    Passed("writing");
    EXPECT_FALSE(heldWrite) << "the dialog stood while the write had not ended";
    EXPECT_TRUE(reported);
    EXPECT_EQ(f->ui.VideoFileList->ImageCount(), 1);
    while (QMessageBox* box = apptest::BoxInFront()) {
      box->setProperty("answered", true);
      box->close();
    }
  }
  Close(f);
}

// "Go to the end" pressed while the tool writes is carried out for every
// cell: once the write has ended the line stands at its end, paused, the
// main cell on its last second and the channel cell on the line's last
// second, which its second recording (starting inside the main one) covers.
TEST_F(GatedTool, GoToTheEndDuringATagWriteTakesEveryCellThere) {
  const std::string first = Recording(dir.file("ch"), RecName({"A", -2, 10}), 10, false);
  const std::string second = Recording(dir.file("ch"), RecName({"A", 10, 30}), 30, false);
  const std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(1, dir.file("ch"));
  OpenListed(f.get(), {Q(main)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && f->ui.TrackBar1->value() >= 1; }, kCap));
  ASSERT_EQ(FileOf(1), Q(first));
  f->ui.memComment->setPlainText(QStringLiteral("seen at the end"));
  Gate("writing");
  bool pressed = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (pressed || !f->MetaToolWriting() || !AtGate("writing")) return;
    pressed = true;
    f->ui.btnEnd->click();
    EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
  });
  probe.start(10);
  auto saved = AnswerNextBox();
  f->ui.btnSaveMeta->click();
  probe.stop();
  ASSERT_TRUE(pressed);
  EXPECT_TRUE(WaitFor([&] { return saved->Shown; }, kCap));
  EXPECT_TRUE(saved->Text.startsWith(Msg(42) + "\n")) << saved->Text.toStdString();
  const int end = f->ui.TrackBar1->maximum();
  ASSERT_GE(end, 19);
  // The line's last second lies 9 s into the second recording.
  const double channelAt = end - 1 - 10;
  EXPECT_TRUE(WaitFor([&] {
    return Cells[0].VideoStatus == 1 && Cells[1].VideoStatus == 1 && !P(0)->Seeking() && !P(1)->Seeking() &&
           FileOf(1) == Q(second) && P(0)->CurrentPTS() >= int64_t(end - 1) * 1000000 && At(1, channelAt);
  }, kCap)) << "bar " << f->ui.TrackBar1->value() << "; main at " << P(0)->CurrentPTS() << " showing "
            << [] { int64_t s = -1; P(0)->ShownPicture(s); return s; }() << " state " << int(P(0)->PlayState())
            << " status " << int(Cells[0].VideoStatus) << " file " << FileOf(0).toStdString() << "; channel "
            << FileOf(1).toStdString() << " at " << P(1)->CurrentPTS() << "; screen " << ShownNumbers()[0] << " "
            << ShownNumbers()[1];
  EXPECT_EQ(f->ui.TrackBar1->value(), end);
  EXPECT_FALSE(f->PlayOn());
  EXPECT_TRUE(P(0)->Paused());
  EXPECT_TRUE(P(1)->Paused());
  Close(f);
}

// "Next frame" and "Previous frame" pressed while the tool writes are
// carried out for every cell: once the write has ended the line stands and
// every cell is paused on the line's one moment, the main cell's and the
// channel's pictures as far apart as the recordings' starts (2 s, 10
// pictures); after Next frame each cell stands on its step's picture.
TEST_F(GatedTool, AFrameButtonDuringATagWriteTakesEveryCell) {
  Recording(dir.file("ch"), RecName({"A", -2, 30}), 30, false);
  const std::string main = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(1, dir.file("ch"));
  OpenListed(f.get(), {Q(main)}, 0);
  Gate("writing");
  for (QToolButton* button : {f->ui.btnNextStep, f->ui.btnPrevStep}) {
    const bool next = button == f->ui.btnNextStep;
    SCOPED_TRACE(next ? "Next frame" : "Previous frame");
    // After a frame button the play button still reads "on": once to off.
    if (f->PlayOn() && !f->TimerPosition->isActive()) f->ui.btnPlay->click();
    if (!f->PlayOn()) f->ui.btnPlay->click();
    const int from = f->ui.TrackBar1->value();
    ASSERT_TRUE(WaitFor([&] {
      return Cells[1].VideoStatus == 1 && f->ui.TrackBar1->value() >= from + 1 && Showing(0) && Showing(1) &&
             !P(0)->Paused() && !P(1)->Paused();
    }, kCap));
    f->ui.memComment->setPlainText(QString::fromLatin1(next ? "stepped" : "stepped back"));
    bool pressed = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
      if (pressed || !f->MetaToolWriting() || !AtGate("writing")) return;
      pressed = true;
      button->click();
      EXPECT_TRUE(apptest::OpenGateWhenWaiting(gate));
    });
    probe.start(10);
    auto saved = AnswerNextBox();
    f->ui.btnSaveMeta->click();
    probe.stop();
    Passed("writing");
    ASSERT_TRUE(pressed);
    EXPECT_TRUE(WaitFor([&] { return saved->Shown; }, kCap));
    EXPECT_TRUE(saved->Text.startsWith(Msg(42) + "\n")) << saved->Text.toStdString();
    std::vector<int> n;
    auto atRest = [&](size_t i) {
      return Cells[i].VideoStatus == 1 && P(i)->Paused() && !P(i)->Seeking() && Showing(i) &&
             (!next || P(i)->PlayState() == psStep);
    };
    EXPECT_TRUE(WaitFor([&] {
      return atRest(0) && atRest(1) && (n = ShownNumbers())[0] >= 0 && n[1] == n[0] + 10;
    }, kCap)) << "states " << P(0)->PlayState() << " " << P(1)->PlayState() << ", paused " << P(0)->Paused() << " "
              << P(1)->Paused() << "; main " << (n = ShownNumbers())[0] << ", channel " << n[1];
    EXPECT_FALSE(f->TimerPosition->isActive());
  }
  Close(f);
}

// Another instance holds the recording unlocked (this one finds it plain)
// and locks it again while this one's tool writes, as its user closes it.
// The save says so; the recording is whole and locked, so the main cell
// takes it up again rather than tell it cut short, and lets it go locked.
TEST_F(GatedTool, ARecordingLockedAgainElsewhereDuringASaveIsPlayedOnAndNotToldCut) {
  const std::string file = Recording(dir.path(), RecName({"M", 0, 20}), 20, true);
  ASSERT_TRUE(TUserFiles::Locks().XorFile(Q(file)));  // unlocked by the other instance
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  ASSERT_TRUE(WaitFor([&] { return Showing(0); }, kCap));
  const std::string d = dir.path();
  apptest::WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\ncase \" $* \" in *\" -o \"*) ;; *) exec exiftool \"$@\" ;; "
                                            "esac\nexiftool \"$@\"\nstatus=$?\n: > '" + d + "/ended'\nwhile [ ! -e '" +
                                                d + "/go' ]; do sleep 0.02; done\nexit $status\n");
  f->ui.cbTitle->setEditText("Evening");
  QTimer other;
  QObject::connect(&other, &QTimer::timeout, [&] {
    if (!QFile::exists(Q(dir.file("ended"))) || QFile::exists(Q(dir.file("go")))) return;
    EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
    apptest::WriteAll(dir.file("go"), "");
  });
  other.start(5);
  auto release = qScopeGuard([&] { apptest::WriteAll(dir.file("go"), ""); });
  apptest::TModalAnswer answers;
  f->ui.btnSaveMeta->click();
  other.stop();
  ASSERT_TRUE(QFile::exists(Q(dir.file("go"))));
  EXPECT_TRUE(WaitFor([&] {
    return !answers.boxes.isEmpty() && Cells[0].VideoStatus == 1 && FileOf(0) == Q(file) && Showing(0);
  }, kCap)) << "status " << int(Cells[0].VideoStatus) << "; boxes: " << answers.boxes.join(" | ").toStdString();
  ASSERT_FALSE(answers.boxes.isEmpty());
  EXPECT_TRUE(answers.boxes[0].contains("another program locked " + Q(file) + " again")) << answers.boxes[0].toStdString();
  for (const QString& box : answers.boxes) EXPECT_FALSE(box.contains("could not be read")) << box.toStdString();
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Plain);
  Close(f);
  EXPECT_EQ(FileLockState(Q(file)), TLockState::Locked);
}

// Another instance's copy into the recording is stopped half way (its
// process stopped, say), holding the recording, when this one saves: the
// tool never reads the half-copied recording, and the box says that another
// program is changing it, not that it is cut short.
TEST_F(GatedTool, ASaveWhileAnotherInstancesCopyHoldsTheRecordingSaysItIsBusy) {
  const std::string file = Recording(dir.path(), RecName({"M", 0, 20}), 20, false);
  auto f = OpenWithCells(0);
  OpenListed(f.get(), {Q(file)}, 0);
  const std::string go = dir.file("copy-go"), halfway = dir.file("halfway");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  apptest::THeldElsewhere copy(file, [&](int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || ::ftruncate(fd, st.st_size / 2) != 0) ::_exit(1);
    ::close(::open(halfway.c_str(), O_WRONLY | O_CREAT, 0600));
    char c = 0;
    const int in = ::open(go.c_str(), O_RDONLY);
    if (in < 0 || ::read(in, &c, 1) != 1) ::_exit(1);
  });
  ASSERT_TRUE(copy.Held());
  apptest::AwaitFile(halfway);
  f->ui.cbTitle->setEditText("Busy");
  auto box = AnswerNextBox();
  f->ui.btnSaveMeta->click();
  EXPECT_TRUE(WaitFor([&] { return box->Shown; }, kCap));
  EXPECT_EQ(box->Icon, QMessageBox::Critical);
  EXPECT_TRUE(box->Text.contains(Q(file) + " is being changed by another program")) << box->Text.toStdString();
  EXPECT_FALSE(box->Text.contains("Truncated")) << box->Text.toStdString();
  // The stopped copy goes on and ends.
  EXPECT_TRUE(apptest::OpenGateWhenWaiting(go));
  EXPECT_TRUE(copy.Wait());
  Close(f);
}

// Files opened through the open button while the opening of the file that
// loops at its end waits: the track drawn is the one of the file that
// plays, and that file's own extraction follows its listing.
TEST_F(Waits, TheTrackDrawnIsTheOneOfTheFileThatPlays) {
  platform::TIniFile(Ini()).WriteInteger("Settings", "Map", 0);
  const std::string first = GpsRecording(dir.path(), "A", 3, 2, 22.5), second = GpsRecording(dir.path(), "B", 3, 2, 30.5);
  auto f = OpenWithCells(0);
  ASSERT_TRUE(f->ui.plRight->isVisible());
  // The open dialog picks the second file whenever it comes.
  QTimer dialog;
  QObject::connect(&dialog, &QTimer::timeout, [&] {
    if (!f->OpenDialog1->isVisible()) return;
    f->OpenDialog1->setDirectory(Q(dir.path()));
    if (auto* edit = f->OpenDialog1->findChild<QLineEdit*>("fileNameEdit")) edit->setText(QFileInfo(Q(second)).fileName());
    static_cast<QDialog*>(f->OpenDialog1)->accept();
  });
  dialog.start(10);
  f->wmdropfiles({Q(first)});
  f->ui.VideoFileList->SetSelectedImage(0);
  // Each end of the only file opens it again; the open button is clicked
  // while one of those openings waits.
  bool inOpening = false, clicked = false, otherTrack = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // Once the list holds only the second file, the first's track is never
    // on the map.
    FileInfoRec* rec = f->ui.VideoFileList->ImageCount() == 1 ? f->ItemRec(0) : nullptr;
    if (rec && rec->FileName == Q(second) && GpsTrackCount > 0 && std::abs(GpsTrack[0].Lat - 22.5) < 0.01)
      otherTrack = true;
    if (!inOpening || clicked) return;
    clicked = true;
    f->ui.btnOpen->click();
  });
  probe.start(0);
  inOpening = true;
  f->VideoFileListDblClick();
  inOpening = false;
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && FileOf(0) == Q(second); }, kCap));
  EXPECT_TRUE(WaitFor([&] { return GpsTrackCount == 2 && std::abs(GpsTrack[0].Lat - 30.5) < 0.01; }, kCap))
      << GpsTrackCount << " " << GpsTrack[0].Lat;
  probe.stop();
  dialog.stop();
  EXPECT_FALSE(otherTrack);
  // The log names the second file's extraction after its listing, and no
  // extraction of the first after that.
  const std::string log = DailyLog();
  const size_t added = log.find(second + " file add");
  ASSERT_NE(added, std::string::npos);
  EXPECT_NE(log.find(second + " get GPS subtitle from video", added), std::string::npos) << log;
  EXPECT_EQ(log.find(first + " get GPS subtitle from video", added), std::string::npos) << log;
  Close(f);
}

}  // namespace
