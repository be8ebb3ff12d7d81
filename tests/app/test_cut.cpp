// A recording cut short while it plays (a copy still being written, a full
// disk, a card pulled): play ends where the data ends, the repeat rule
// follows, and the user is told once that the file could not be read to its
// end. The time line never runs back nor past the data while it plays.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "PlayFixture.h"

using apptest::Q;
using apptest::Rec;
using apptest::WaitFor;

namespace {

class Cut : public apptest::Playing {
protected:
  // A 20 s main recording of 5 pictures a second.
  std::string MainRecording(const std::string& folder, int start, bool indexFirst) {
    QDir().mkpath(Q(folder));
    fixtures::VideoSpec spec = apptest::SmallVideo(start);
    spec.width = 160;
    spec.height = 120;
    // Pictures of a camera's weight, many a second: the player reads a
    // second or so ahead, well short of where the cut comes.
    spec.fps = spec.gop = 25;
    spec.noise = 24;
    spec.seconds = 20;
    spec.indexFirst = indexFirst;
    const std::string file = folder + "/" + RecName({"M", start, 20});
    fixtures::WriteVideo(file, spec);
    return file;
  }
};

// What the window shows while a case runs: the message boxes (closed as they
// come) and the time line of each opening of the cut file.
struct TWatch {
  QStringList boxes;
  int opens = 0;        // of the cut file
  int maxBar = -1;      // while the cut file plays
  int backJumps = 0;    // the line ran back within one opening
  int last = -1;
  bool channelPlayed = false;  // the channel cell had its recording open
  // Where the line stood when the player found the cut, the latest of the
  // openings (each opening of the cut file reads to the cut anew).
  int cutSeenBar = -1;
  bool cutSeen = false;  // in this opening
  QTimer poll;
};

struct TCutCase {
  const char* speed;
  bool indexFirst;  // a truncated copy keeps its index
  bool loop;
};

TEST_F(Cut, ARecordingCutWhilePlayingEndsWhereItsDataEndsAndSaysSoOnce) {
  int n = 0;
  for (const TCutCase& c : {TCutCase{"1X", true, false}, TCutCase{"8X", true, true}, TCutCase{"1X", false, true},
                            TCutCase{"8X", false, false}}) {
    SCOPED_TRACE(std::string(c.speed) + (c.indexFirst ? " index first" : " index last") + (c.loop ? " loop" : ""));
    const std::string sub = dir.file("case" + std::to_string(n++));
    const std::string cut = MainRecording(sub, 0, c.indexFirst);
    const std::string next = MainRecording(sub, 100, c.indexFirst);
    const std::string channel = Recording(sub + "/ch", RecName({"A", 0, 20}), 20, false);
    const int64_t keep = int64_t(std::filesystem::file_size(cut) / 4);
    const double dataEnd = fixtures::VideoSecondsBefore(cut, keep);
    ASSERT_GT(dataEnd, 2.0);

    auto f = OpenWithCells(1, sub + "/ch");
    if (c.loop != bLoop) f->ui.btnRecyle->click();
    OpenListed(f.get(), {Q(cut), Q(next)}, 0);
    while (f->ui.lbPlaySpeed->text() != c.speed) f->ui.btnForward->click();

    TWatch w;
    auto forward = P(0)->OnFileOpen;
    P(0)->OnFileOpen = [&](TObject* s, int64_t d, int wd, int h, int& sw, int& sh) {
      forward(s, d, wd, h, sw, sh);
      if (FileOf(0) == Q(cut)) ++w.opens, w.last = -1, w.cutSeen = false;
    };
    w.poll.setInterval(5);
    QObject::connect(&w.poll, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
          w.boxes << box->text();
          box->done(QMessageBox::Ok);
        }
      if (FileOf(1) == Q(channel) && Cells[1].VideoStatus == 1) w.channelPlayed = true;
      if (!w.cutSeen && FileOf(0) == Q(cut) && P(0)->DataCut()) {
        w.cutSeen = true;
        w.cutSeenBar = std::max(w.cutSeenBar, f->ui.TrackBar1->value());
      }
      // Another file is selected: the line goes on with that one.
      if (f->ui.VideoFileList->SelectedImage() != 0) w.last = -1;
      // The loop's reopen of the cut file counts: the line waits for it.
      if (f->ui.VideoFileList->SelectedImage() != 0 || FileOf(0) != Q(cut) || Cells[0].VideoStatus == 2 ||
          !f->PlayOn())
        return;
      const int bar = f->ui.TrackBar1->value();
      if (bar < w.last) ++w.backJumps;
      w.last = bar;
      w.maxBar = std::max(w.maxBar, bar);
    });
    w.poll.start();

    ASSERT_TRUE(WaitFor([&] { return P(0)->CurrentPTS() > 1000000; }, kCap));
    const int barAtCut = f->ui.TrackBar1->value();
    // At 1X the line runs ahead of the picture by what the start took.
    const int lead = std::max(0, barAtCut - int(P(0)->CurrentPTS() / 1000000));
    std::filesystem::resize_file(cut, uintmax_t(keep));
    // Every open and seek from now on is slow, as on a busy machine: the
    // loop's reopen of the cut file and the next file's open take a second,
    // each seek longer than the line waits for a channel cell.
    PlayerThreadHook = [](const char* APoint) {
      if (std::string(APoint) == "opening") std::this_thread::sleep_for(std::chrono::seconds(1));
      if (std::string(APoint) == "seek made") std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    };
    struct TUnhook {
      ~TUnhook() { PlayerThreadHook = nullptr; }
    } unhook;
    const QString name = QFileInfo(Q(cut)).fileName();
    if (!c.loop) {
      // The next listed file follows.
      EXPECT_TRUE(WaitFor([&] { return FileOf(0) == Q(next) && Cells[0].VideoStatus == 1; }, kCap))
          << "bar " << f->ui.TrackBar1->value() << ", state " << P(0)->PlayState();
    } else if (c.indexFirst) {
      // The cut file plays again from its start, ends again and opens again.
      EXPECT_TRUE(WaitFor([&] { return w.opens >= 2; }, kCap));
    } else {
      // Without its index the file no longer opens: the line stops.
      EXPECT_TRUE(WaitFor([&] { return !f->PlayOn() && !f->TimerPosition->isActive(); }, kCap))
          << "bar " << f->ui.TrackBar1->value() << ", status " << Cells[0].VideoStatus;
    }
    WaitFor([&] { return false; }, 300);  // a second notice would come now
    EXPECT_EQ(w.boxes.size(), 1) << w.boxes.join(" | ").toStdString();
    if (!w.boxes.isEmpty()) {
      EXPECT_TRUE(w.boxes[0].contains(name)) << w.boxes[0].toStdString();
    }
    EXPECT_TRUE(w.channelPlayed);
    EXPECT_EQ(w.backJumps, 0);
    // What the player had read before the cut (a second or two ahead of the
    // line on a busy machine) still plays; past that, or past where the
    // player found the cut, one tick at most. At 1X the line moves by the
    // clock until the player finds the cut, which a busy machine does late,
    // and anew in each opening (the loop's too): where it found it is judged,
    // not when. At 8X the line waits for the main cell's seek, however long
    // it takes, so it never stands past the second the player reads the cut
    // at. However long the next opening takes, the line waits for it.
    const int found = std::string(c.speed) == "8X" ? -1 : w.cutSeenBar;
    EXPECT_LE(w.maxBar, std::max({int(std::ceil(dataEnd)) + lead, barAtCut + 2, found}) + 1)
        << "data end " << dataEnd << ", cut at " << barAtCut << ", line ahead by " << lead << ", cut found at "
        << w.cutSeenBar;
    w.poll.stop();
    // The speed outlives the window.
    while (f->ui.lbPlaySpeed->text() != "1X") f->ui.btnForward->click();
    Close(f);
  }
}

// A listed file alone, its index at its end, cut while it plays: the list
// wraps to it (or the loop opens it) again, where it no longer opens. The
// line ends where its data ended, showing its last picture.
TEST_F(Cut, ARecordingThatNoLongerOpensEndsOnItsLastPicture) {
  int n = 0;
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "wrap");
    const std::string sub = dir.file("alone" + std::to_string(n++));
    const std::string cut = MainRecording(sub, 0, false);
    const int64_t keep = int64_t(std::filesystem::file_size(cut) / 4);
    const double dataEnd = fixtures::VideoSecondsBefore(cut, keep);
    ASSERT_GT(dataEnd, 2.0);
    auto f = OpenWithCells(0);
    if (loop != bLoop) f->ui.btnRecyle->click();
    auto box = AnswerNextBox();
    OpenListed(f.get(), {Q(cut)}, 0);
    ASSERT_TRUE(WaitFor([&] { return P(0)->CurrentPTS() > 1000000; }, kCap));
    std::filesystem::resize_file(cut, uintmax_t(keep));
    ASSERT_TRUE(WaitFor([&] { return !f->PlayOn() && !f->TimerPosition->isActive(); }, kCap))
        << "bar " << f->ui.TrackBar1->value() << ", status " << int(Cells[0].VideoStatus);
    EXPECT_TRUE(box->Shown);
    // The picture in the cell: the last one before the cut (25 a second).
    QWidget* area = Cells[0].plVideo;
    const QPoint at = area->mapToGlobal(QPoint(0, 0));
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), area->width(), area->height()).toImage();
    const int shown = fixtures::ShownPictureNumber(shot, shot.rect(), QSize(160, 120));
    EXPECT_GE(shown, int((dataEnd - 1) * 25)) << "data end " << dataEnd;
    EXPECT_LE(shown, int(std::ceil(dataEnd * 25)));
    EXPECT_GE(f->ui.TrackBar1->value(), int(dataEnd) - 1) << "data end " << dataEnd;
    EXPECT_LE(f->ui.TrackBar1->value(), int(std::ceil(dataEnd)));
    EXPECT_EQ(f->ui.lbCur->text(), SecondsToMMSS(f->ui.TrackBar1->value()));
    Close(f);
  }
}

}  // namespace
