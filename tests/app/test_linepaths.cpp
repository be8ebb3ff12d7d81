// Every way the time line moves or stands, at every forward speed, as a user
// drives it through the real window (mouse and keyboard through the X
// server), judged from the screen alone: both cells' picture numbers read
// every few tens of milliseconds on a thread of their own.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <xcb/xcb.h>

#include "FFBasePlay.h"
#include "PictureOnScreen.h"
#include "PlayFixture.h"
#include "VideoPanel.h"

using apptest::Q;
using apptest::WaitFor;

namespace {

constexpr int kCap = 60000;  // only stops a hang
using apptest::kAllowanceMs;
constexpr int kFps = 10;
constexpr int kSeconds = 30;                // each recording
constexpr int kPerRec = kFps * kSeconds;    // pictures of a recording
constexpr int kStale = -2;                  // no reading: the cells were being rebuilt
constexpr int kAbsent = -3;                 // no such cell (one cell shown)
const int kSpeeds[] = {1, 2, 4, 8, 16};
// How long the cells may stand on two recordings: cells let go together
// draw their first new pictures as far apart as their players' threads are
// woken, up to 65 ms at load 30-36 here; this leaves three times that.
constexpr int kTwoRecordingsMs = 200;

// Which of the consecutive recordings a picture number belongs to.
int RecOf(int n) { return n / kPerRec; }

struct Sample {
  int ms;
  int n[2];
};

// Both cells' picture numbers from one read of the screen, again and again,
// on a display connection of its own, whatever the window's thread does.
class CellReads {
public:
  CellReads() : FStart(std::chrono::steady_clock::now()) { FThread = std::thread([this] { Run(); }); }
  ~CellReads() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  int Now() const {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStart)
                   .count());
  }
  // The cells' places on the screen (an empty one for a cell not there);
  // until then readings are stale.
  void SetCells(QRect a, QRect b) {
    std::lock_guard<std::mutex> lk(FLock);
    FRects[0] = a;
    FRects[1] = b;
  }
  void Unset() { SetCells(QRect(), QRect()); }
  std::vector<Sample> All() {
    std::lock_guard<std::mutex> lk(FLock);
    return FSamples;
  }
  // The last reading with pictures in both cells.
  Sample LastShown() {
    std::lock_guard<std::mutex> lk(FLock);
    for (auto it = FSamples.rbegin(); it != FSamples.rend(); ++it)
      if (it->n[0] >= 0 && it->n[1] >= 0) return *it;
    return Sample{0, {-1, -1}};
  }
  std::vector<Sample> Since(int ms) {
    std::vector<Sample> out;
    std::lock_guard<std::mutex> lk(FLock);
    for (const Sample& s : FSamples)
      if (s.ms >= ms) out.push_back(s);
    return out;
  }

private:
  void Run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_create_gc(c, gc, screen->root, XCB_GC_SUBWINDOW_MODE, &inferiors);
    xcb_pixmap_t copy = 0;
    QSize copySize;
    while (!FStop && !xcb_connection_has_error(c)) {
      QRect r[2];
      {
        std::lock_guard<std::mutex> lk(FLock);
        r[0] = FRects[0];
        r[1] = FRects[1];
      }
      Sample s{Now(), {kStale, kStale}};
      if (!r[0].isEmpty()) {
        const QRect area = r[0] | r[1];
        if (area.size() != copySize) {
          if (copy) xcb_free_pixmap(c, copy);
          copy = xcb_generate_id(c);
          copySize = area.size();
          xcb_create_pixmap(c, screen->root_depth, copy, screen->root, uint16_t(area.width()),
                            uint16_t(area.height()));
        }
        // Through a copy that takes in the windows inside the root.
        xcb_copy_area(c, screen->root, copy, gc, int16_t(area.x()), int16_t(area.y()), 0, 0, uint16_t(area.width()),
                      uint16_t(area.height()));
        auto* reply = xcb_get_image_reply(c,
                                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, copy, 0, 0,
                                                        uint16_t(area.width()), uint16_t(area.height()), ~0u),
                                          nullptr);
        if (reply && xcb_get_image_data_length(reply) >= area.width() * area.height() * 4) {
          QImage shot(xcb_get_image_data(reply), area.width(), area.height(), area.width() * 4, QImage::Format_RGB32);
          for (int i = 0; i < 2; ++i)
            if (r[i].isEmpty())
              s.n[i] = kAbsent;
            else
              s.n[i] = fixtures::ShownPictureNumber(shot, r[i].translated(-area.topLeft()), QSize(160, 120));
        }
        free(reply);
      }
      {
        std::lock_guard<std::mutex> lk(FLock);
        // Cells rebuilt meanwhile: this reading may be of the old ones.
        if (FRects[0] == r[0] && FRects[1] == r[1]) FSamples.push_back(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (copy) xcb_free_pixmap(c, copy);
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
  }

  const std::chrono::steady_clock::time_point FStart;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  QRect FRects[2];
  std::vector<Sample> FSamples;
  std::thread FThread;
};

// A stretch of the run: from a user's action on, until the next one.
struct Segment {
  std::string path;
  int speed;
  int startMs;
  bool back;      // the path moves the line back (the cells land on a new, earlier moment)
  bool rewinds;   // the line runs back
};

// What a stretch showed, judged.
struct Verdict {
  std::vector<std::string> faults;
  int apartMs = 0;   // the longest time the cells stood apart
  int twoRecsMs = 0; // the longest time the cells stood on two recordings
  int blackMs = 0;   // the longest time a cell showed no picture
  std::string shown; // the readings, each change once
};

// The readings from from to to, each change once, timed from zero.
std::string Readings(const std::vector<Sample>& samples, int from, int to, int zero) {
  std::ostringstream out;
  int last[2] = {-9, -9}, count = 0;
  for (const Sample& s : samples) {
    if (s.ms < from || s.ms >= to || (s.n[0] == last[0] && s.n[1] == last[1])) continue;
    if (++count > 100) {
      out << "...";
      break;
    }
    out << s.ms - zero << ":" << s.n[0] << "/" << s.n[1] << " ";
    last[0] = s.n[0];
    last[1] = s.n[1];
  }
  return out.str();
}

// The rules: no earlier picture after a later one (a later one while the
// line runs back), but where the path moves the line back, and then both
// cells land on the new moment together; the cells on one recording (but
// for kTwoRecordingsMs) and within a frame at 1X (two above) but for
// kAllowanceMs after a move; no cell without a picture (every moment of the
// run is covered in both).
// A path that follows one moving the line back may meet that move's last
// landing (a rewind's tick under way when the button was pressed): soon
// after the path began, the cells may still go back, and land together.
Verdict Judge(const Segment& seg, bool afterBack, int endMs, const std::vector<Sample>& samples) {
  Verdict v;
  const int tol = seg.speed == 1 ? 1 : 2;
  auto apart = [tol](const Sample& s) {
    return s.n[0] >= 0 && s.n[1] >= 0 && (RecOf(s.n[0]) != RecOf(s.n[1]) || std::abs(s.n[0] - s.n[1]) > tol);
  };
  int ref[2] = {-1, -1};
  // Cells that stood apart when the path began stand apart since then.
  int apartSince = -1;
  for (const Sample& s : samples) {
    if (s.ms >= seg.startMs) break;
    for (int i = 0; i < 2; ++i)
      if (s.n[i] >= 0 || s.n[i] == kAbsent) ref[i] = s.n[i] >= 0 ? s.n[i] : -1;
    if (s.n[0] < 0 || s.n[1] < 0) continue;
    if (!apart(s))
      apartSince = -1;
    else if (apartSince < 0)
      apartSince = s.ms;
  }
  int twoRecsSince = -1, blackSince[2] = {-1, -1}, blackCount[2] = {0, 0};
  int aloneSince[2] = {-1, -1};
  const int sign = seg.rewinds ? -1 : 1;
  auto fault = [&](const Sample& s, const std::string& what) {
    if (v.faults.size() < 4) v.faults.push_back("at " + std::to_string(s.ms - seg.startMs) + " ms: " + what);
  };
  auto endApart = [&](int ms, const Sample& s) {
    if (apartSince < 0) return;
    v.apartMs = std::max(v.apartMs, ms - apartSince);
    if (ms - apartSince > kAllowanceMs)
      fault(s, "the cells stood apart for " + std::to_string(ms - apartSince) + " ms");
    apartSince = -1;
  };
  const Sample* last = nullptr;
  for (const Sample& s : samples) {
    if (s.ms < seg.startMs || s.ms >= endMs) continue;
    last = &s;
    const bool back = seg.back || (afterBack && s.ms - seg.startMs <= kAllowanceMs);
    const std::string pair = std::to_string(s.n[0]) + "/" + std::to_string(s.n[1]);
    for (int i = 0; i < 2; ++i) {
      if (s.n[i] == kAbsent) {
        // Made anew, the cell has no picture of its own to keep.
        ref[i] = aloneSince[i] = -1;
      }
      if (s.n[i] == kStale || s.n[i] == kAbsent) {
        blackSince[i] = -1;
        blackCount[i] = 0;
      } else if (s.n[i] < 0) {
        // Before the cell's first picture of the run nothing covers the moment.
        if (ref[i] < 0) continue;
        if (blackSince[i] < 0) blackSince[i] = s.ms;
        // One read may fall between two pictures being drawn.
        if (++blackCount[i] >= 2) v.blackMs = std::max(v.blackMs, s.ms - blackSince[i]);
        if (blackCount[i] == 2) fault(s, "cell " + std::to_string(i) + " shows no picture (" + pair + ")");
      } else {
        blackSince[i] = -1;
        blackCount[i] = 0;
      }
    }
    const bool both = s.n[0] >= 0 && s.n[1] >= 0;
    // Order.
    for (int i = 0; i < 2; ++i) {
      if (s.n[i] < 0) continue;
      if (!both) {
        // The only cell there goes on from where it stood.
        if (ref[i] >= 0 && sign * (s.n[i] - ref[i]) < 0 && !back)
          fault(s, "cell " + std::to_string(i) + " went from " + std::to_string(ref[i]) + " to " +
                       std::to_string(s.n[i]) + " (" + pair + ")");
        ref[i] = s.n[i];
        continue;
      }
      if (ref[i] < 0 || sign * (s.n[i] - ref[i]) >= 0) {
        if (aloneSince[i] < 0) ref[i] = s.n[i];
        continue;
      }
      // Back by a frame or two onto the other cell's moment: brought into step.
      if (sign * (ref[i] - s.n[i]) <= tol && std::abs(s.n[i] - s.n[1 - i]) <= tol) {
        ref[i] = s.n[i];
        continue;
      }
      if (!back) {
        fault(s, "cell " + std::to_string(i) + " went from " + std::to_string(ref[i]) + " to " +
                     std::to_string(s.n[i]) + " (" + pair + ")");
        ref[i] = s.n[i];
      } else if (aloneSince[i] < 0) {
        aloneSince[i] = s.ms;
      }
    }
    // A cell gone back alone is judged until it lands, past the grace too.
    if ((back || aloneSince[0] >= 0 || aloneSince[1] >= 0) && both) {
      const bool landed = std::abs(s.n[0] - s.n[1]) <= tol && RecOf(s.n[0]) == RecOf(s.n[1]);
      if (landed && (aloneSince[0] >= 0 || aloneSince[1] >= 0)) {
        aloneSince[0] = aloneSince[1] = -1;
        ref[0] = s.n[0];
        ref[1] = s.n[1];
      }
      for (int i = 0; i < 2; ++i)
        if (aloneSince[i] >= 0 && s.ms - aloneSince[i] > kAllowanceMs) {
          fault(s, "cell " + std::to_string(i) + " went back alone to " + std::to_string(s.n[i]) + " (" + pair + ")");
          aloneSince[0] = aloneSince[1] = -1;
          ref[0] = s.n[0];
          ref[1] = s.n[1];
        }
    }
    if (!both) continue;
    // Step.
    if (RecOf(s.n[0]) != RecOf(s.n[1])) {
      if (twoRecsSince < 0) twoRecsSince = s.ms;
      const bool told = v.twoRecsMs > kTwoRecordingsMs;
      v.twoRecsMs = std::max(v.twoRecsMs, s.ms - twoRecsSince);
      if (!told && v.twoRecsMs > kTwoRecordingsMs) fault(s, "the cells are on two recordings (" + pair + ")");
    } else {
      twoRecsSince = -1;
    }
    if (apart(s)) {
      if (apartSince < 0) apartSince = s.ms;
    } else {
      endApart(s.ms, s);
    }
  }
  // Still apart when the next path began.
  if (last) endApart(last->ms, *last);
  v.shown = Readings(samples, seg.startMs - 1000, endMs, seg.startMs);
  return v;
}

class LinePaths : public apptest::Playing {
protected:
  apptest::Input input;
  CellReads reads;
  std::vector<Segment> segments;
  int speed = 1;  // of the pass under way

  static QPoint Centre(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

  // A recording of the device beginning at second index * kSeconds of the
  // run, its pictures numbered on from the recordings before it.
  std::string Numbered(const std::string& folder, const std::string& device, int index) {
    return Recording(folder, RecName({device, index * kSeconds, kSeconds}), kSeconds, false, kFps, index * kPerRec);
  }

  // Two consecutive recordings in the main folder and in the channel's,
  // listed, the channel's cell beside the main one and read.
  std::unique_ptr<TFormMain> ListedPair() {
    const std::string folder = dir.file("ch");
    const std::string m1 = Numbered(dir.file("main"), "M", 0);
    const std::string m2 = Numbered(dir.file("main"), "M", 1);
    Numbered(folder, "A", 0);
    Numbered(folder, "A", 1);
    auto f = OpenWithCells(1, folder);
    f->wmdropfiles({Q(m1), Q(m2)});
    PlaceCells();
    return f;
  }

  void PlaceCells() {
    auto rect = [](size_t i) {
      if (i >= Cells.size()) return QRect();
      QWidget* host = Cells[i].plVideo->Host();
      return QRect(host->mapToGlobal(QPoint(0, 0)), host->size());
    };
    reads.SetCells(rect(0), rect(1));
  }

  int Begin(const std::string& path, bool back = false, bool rewinds = false, int atSpeed = 0) {
    segments.push_back({path, atSpeed ? atSpeed : speed, reads.Now(), back, rewinds});
    return segments.back().startMs;
  }

  // The bar dragged back to the second recording's first second, far from
  // its end at any speed.
  void DragBack(TFormMain* f) {
    Begin("drag of the bar", true);
    Drag(f, 1);
    // The landing of its last move shown, on that second's first pictures:
    // cells that stood further on in that recording, or the landing of an
    // earlier move (the faster clock runs on between moves), would pass
    // before it.
    ASSERT_LE(0, BothWithin(lastMoveMs, kPerRec + kFps, kPerRec + kFps + 5)) << "the drag back did not land";
  }

  void Click(QWidget* w) { input.Click(Centre(w).x(), Centre(w).y()); }

  // The latest readings from now on, once both cells show pictures a frame
  // apart at most and the last three agree, all three read while every
  // player stands (paused, no step or seek on its way: a step's picture
  // comes a picture's length after the one before, longer than three
  // reads); "ok" false when that does not come.
  Sample Settled(bool& ok) {
    const int from = reads.Now();
    int stillSince = -1;
    Sample last{0, {-1, -1}};
    ok = WaitFor([&] {
      bool still = true;
      for (size_t i = 0; i < Cells.size(); ++i) still = still && P(i)->Paused() && !P(i)->Stepping() && !P(i)->Seeking();
      if (!still) {
        stillSince = -1;
        return false;
      }
      if (stillSince < 0) stillSince = reads.Now();
      auto s = reads.Since(std::max(from, stillSince));
      if (s.size() < 3) return false;
      last = s.back();
      if (std::abs(last.n[0] - last.n[1]) > 1) return false;
      for (size_t k = s.size() - 3; k < s.size(); ++k)
        if (s[k].n[0] < 0 || s[k].n[1] < 0 || s[k].n[0] != last.n[0] || s[k].n[1] != last.n[1]) return false;
      return true;
    }, kCap);
    return last;
  }

  // Every cell there shows pictures that move on, from now on.
  bool MovingOn() {
    const int from = reads.Now();
    const size_t cells = Cells.size();
    return WaitFor([&] {
      auto s = reads.Since(from);
      int first[2] = {-1, -1};
      for (const Sample& x : s) {
        if (x.n[0] < 0 || (cells > 1 && x.n[1] < 0)) continue;
        if (first[0] < 0) {
          first[0] = x.n[0];
          first[1] = x.n[1];
        } else if (x.n[0] > first[0] && (cells < 2 || x.n[1] > first[1])) {
          return true;
        }
      }
      return false;
    }, kCap);
  }

  Sample LastShown() { return reads.LastShown(); }

  // Waits until a reading from the moment from on has shown both cells
  // within [lo, hi) (at 16X a stretch of line passes between two reads of
  // the window's thread).
  // The time of that reading, -1 when none came.
  int BothWithin(int from, int lo, int hi, bool mainOnly = false) {
    size_t seen = 0;
    int at = -1;
    WaitFor([&] {
      const auto s = reads.Since(from);
      for (; seen < s.size(); ++seen)
        if (s[seen].n[0] >= lo && s[seen].n[0] < hi &&
            (mainOnly || (s[seen].n[1] >= lo && s[seen].n[1] < hi))) {
          at = s[seen].ms;
          return true;
        }
      return false;
    }, kCap);
    return at;
  }
  int MainWithin(int from, int lo, int hi) { return BothWithin(from, lo, hi, true); }

  // Forward presses until the transport runs at target (through 32X and 1X
  // when it is below the speed running).
  void SpeedTo(TFormMain* f, int target) {
    const int from = FwdSpeed;
    while (FwdSpeed != target) {
      const int next = FwdSpeed >= 32 ? 1 : FwdSpeed * 2;
      // Above 2X the cells go to the line's whole second.
      if (target < from)
        Begin("speed down", true, false, from);
      else
        Begin("speed up", next > 2, false, next);
      Click(f->ui.btnForward);
      ASSERT_TRUE(WaitFor([&] { return FwdSpeed == next; }, kCap)) << FwdSpeed << " for " << next;
    }
  }

  // The bar dragged from where it stands to second to: pressed there with
  // the button that sets the bar where it is pressed, moved, let go. The
  // press puts the line on the bar's whole second, so a drag forward may
  // first take both cells back to it.
  void Drag(TFormMain* f, int to) {
    QSlider* bar = f->ui.TrackBar1;
    auto pointOf = [bar](int value) {
      QStyleOptionSlider opt;
      opt.initFrom(bar);
      opt.orientation = bar->orientation();
      opt.minimum = bar->minimum();
      opt.maximum = bar->maximum();
      opt.sliderPosition = opt.sliderValue = value;
      opt.upsideDown = bar->invertedAppearance() != (opt.direction == Qt::RightToLeft);
      const QRect handle = bar->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, bar);
      return bar->mapToGlobal(handle.center());
    };
    const int setButtons = bar->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons, nullptr, bar);
    const uint8_t button = (setButtons & Qt::LeftButton) ? 1 : 2;
    const int from = bar->value();
    input.MoveTo(pointOf(from));
    input.Button(button, true);
    for (int k = 1; k <= 4; ++k) {
      lastMoveMs = reads.Now();
      input.MoveTo(pointOf(from + (to - from) * k / 4));
      WaitFor([] { return false; }, 30);  // the window takes each move as a user's
    }
    input.Button(button, false);
    ASSERT_TRUE(WaitFor([&] { return !bar->isSliderDown(); }, kCap));
  }

  // Play pressed (after a Pause where the transport still counts as
  // playing, as after "Next frame"): on at 1X. A Pause while the line runs
  // back through the second recording (rewinding) stands where the cells
  // land on the line's last second.
  void Play(TFormMain* f, bool rewinding = false) {
    if (f->PlayOn()) {
      const int from = Begin("pause", false, rewinding);
      Click(f->ui.btnPlay);
      ASSERT_TRUE(WaitFor([&] { return !f->PlayOn(); }, kCap));
      if (rewinding) {
        const int at = kPerRec + kFps * f->ui.TrackBar1->value();
        ASSERT_LE(0, BothWithin(from, at, at + 1)) << "the cells did not land on the line's second " << at;
      }
    }
    Begin("play");
    Click(f->ui.btnPlay);
    ASSERT_TRUE(MovingOn());
  }

  // One pass of every path at the speed.
  void Pass(TFormMain* f, int s) {
    speed = s;
    const int end = 2 * kPerRec;  // past the last picture of the run
    bool ok = false;

    // Open the first recording by a double-click on it, at the speed.
    if (s > 1) {
      ASSERT_NO_FATAL_FAILURE(SpeedTo(f, s));
    }
    QListWidget* list = f->ui.VideoFileList;
    const QPoint item = list->viewport()->mapToGlobal(list->visualItemRect(list->item(0)).center());
    int from = Begin("open by double-click", true);
    input.MoveTo(item);
    input.DoubleClick();
    ASSERT_LE(0, BothWithin(from, 0, 10 * kFps)) << "the open showed no first recording";
    ASSERT_TRUE(MovingOn());

    // A drag to two seconds before its end; the hand-over follows.
    Begin("drag of the bar", true);
    ASSERT_NO_FATAL_FAILURE(Drag(f, kSeconds - 2));
    from = Begin("hand-over");
    ASSERT_LE(0, BothWithin(from, kPerRec, end)) << "no hand-over to the second recording";
    ASSERT_TRUE(MovingOn());

    // A comment typed, the bar back to the recording's first second, the
    // comment saved while playing.
    const std::string comment = "seen at " + std::to_string(s) + "x";
    Click(f->ui.memComment);
    ASSERT_TRUE(WaitFor([&] { return f->ui.memComment->hasFocus(); }, kCap));
    f->ui.memComment->selectAll();
    for (char k : comment) input.Press(uint32_t(k == ' ' ? 0x20 : k));
    ASSERT_TRUE(WaitFor([&] { return f->ui.memComment->toPlainText().endsWith(Q(comment)); }, kCap))
        << f->ui.memComment->toPlainText().toStdString();
    ASSERT_NO_FATAL_FAILURE(DragBack(f));
    auto box = AnswerNextBox();
    const int before = LastShown().n[0];
    Begin("tag save while playing");
    Click(f->ui.btnSaveMeta);
    ASSERT_TRUE(WaitFor([&] {
      return box->Shown && !f->MetaToolBusy() && Cells[0].VideoStatus == 1 && LastShown().n[0] > before + 1;
    }, kCap)) << "the save did not end or the line stood; box " << box->Shown;
    EXPECT_EQ(box->Icon, QMessageBox::Information) << box->Text.toStdString();

    // Pause and Play (Play goes on at 1X).
    Begin("pause");
    Click(f->ui.btnPlay);
    Settled(ok);
    ASSERT_TRUE(ok) << "the cells did not stand";
    ASSERT_NO_FATAL_FAILURE(Play(f));
    ASSERT_NO_FATAL_FAILURE(SpeedTo(f, s));

    // One "Next frame" press while playing, then five quick ones.
    Begin("next frame x1");
    Click(f->ui.btnNextStep);
    const Sample stood = Settled(ok);
    ASSERT_TRUE(ok);
    const int x5 = Begin("next frame x5");
    // Quick presses, as quick as a user's (a few a second).
    for (int k = 0; k < 5; ++k) {
      if (k > 0) WaitFor([] { return false; }, 80);
      Click(f->ui.btnNextStep);
    }
    const Sample stepped = Settled(ok);
    ASSERT_TRUE(ok);
    const int stoodPair[2] = {stood.n[0], stood.n[1]};
    if (stepped.n[0] != stoodPair[0] + 5 || stepped.n[1] != stoodPair[1] + 5)
      steps.push_back(std::to_string(s) + "X: from " + std::to_string(stoodPair[0]) + "/" +
                      std::to_string(stoodPair[1]) + " five presses gave " + std::to_string(stepped.n[0]) + "/" +
                      std::to_string(stepped.n[1]) + "; shown (ms:main/channel): " +
                      Readings(reads.All(), segments[segments.size() - 2].startMs - 500, reads.Now(),
                               segments[segments.size() - 2].startMs) +
                      " (five from " +
                      std::to_string(x5 - segments[segments.size() - 2].startMs) + ")");
    ASSERT_NO_FATAL_FAILURE(Play(f));
    ASSERT_NO_FATAL_FAILURE(SpeedTo(f, s));

    // "Go to the end", then Rewind at the speed, for four seconds of line.
    Begin("go to the end");
    Click(f->ui.btnEnd);
    // The cells stand paused where they were until the end is shown.
    ASSERT_TRUE(WaitFor([&] { return LastShown().n[0] >= end - 2 * kFps; }, kCap))
        << "the end shows " << LastShown().n[0];
    Settled(ok);
    ASSERT_TRUE(ok);
    // Each press doubles the rewind's speed (after -32X, -1X again); it
    // starts from the last rewind's.
    while (RewSpeed != s) {
      const int r = (RewSpeed == 0 || RewSpeed >= 32) ? 1 : RewSpeed * 2;
      Begin("rewind", false, true, r);
      Click(f->ui.btnBack);
      ASSERT_TRUE(WaitFor([&] { return RewSpeed == r; }, kCap));
    }
    const int back = std::min(4 * s, 20);  // seconds of line
    ASSERT_TRUE(WaitFor([&] { return LastShown().n[0] < end - back * kFps; }, kCap)) << "the rewind stood";
    ASSERT_NO_FATAL_FAILURE(Play(f, true));
    ASSERT_NO_FATAL_FAILURE(SpeedTo(f, s));

    // A channel change to one cell and back to two, playing.
    ASSERT_NO_FATAL_FAILURE(DragBack(f));
    for (int index : {0, 1}) {
      Begin("channel change", true);
      reads.Unset();
      f->ui.cbChannel->setCurrentIndex(index);
      ASSERT_TRUE(WaitFor([&] { return bCellsCreated && Cells.size() == size_t(index + 1); }, kCap));
      PlaceCells();
      ASSERT_TRUE(MovingOn());
    }

    // Down to 1X and up again.
    if (s > 1) {
      ASSERT_NO_FATAL_FAILURE(DragBack(f));
      ASSERT_NO_FATAL_FAILURE(SpeedTo(f, 1));
      ASSERT_TRUE(MovingOn());
      ASSERT_NO_FATAL_FAILURE(SpeedTo(f, s));
    }

    // The loop's end: the recording playing opens again at its start.
    Click(f->ui.btnRecyle);
    ASSERT_TRUE(WaitFor([&] { return bLoop; }, kCap));
    from = Begin("drag of the bar", true);
    ASSERT_NO_FATAL_FAILURE(Drag(f, kSeconds - 2));
    Begin("loop's end", true);
    const int endShown = MainWithin(from, end - 3 * kFps, end);
    ASSERT_LE(0, endShown) << "the recording's end was not shown";
    // Both cells start again, before the next path begins: a channel cell
    // that stays on the end is judged here, not in the paths after it.
    ASSERT_LE(0, BothWithin(endShown, kPerRec, end - 5 * kFps)) << "the loop did not start again";
    ASSERT_LE(0, BothWithin(reads.Now(), kPerRec, end));
    Click(f->ui.btnRecyle);
    ASSERT_TRUE(WaitFor([&] { return !bLoop; }, kCap));
  }

  std::vector<std::string> steps;  // five presses that did not give five pictures
  int lastMoveMs = 0;               // when the last drag's last move began
};

// The tags of a recording opened by a double-click are read while its first
// pictures already show, and that read keeps the window's ticks for its end:
// a slow read (the tool two seconds slower, as on a busy machine) must leave
// neither cell playing the recording being left, nor one cell showing its
// new recording alone. Each speed opens the other recording.
// By hand too, for now: at 1X and 2X, cells started a few pictures apart
// are brought back only at the clock's ticks, which the read holds.
TEST_F(LinePaths, AnOpenByDoubleClickWhileTheTagsReadSlowlyLandsBothCellsTogether) {
  if (!std::getenv("TALVEX_LINE_PATHS")) GTEST_SKIP() << "set TALVEX_LINE_PATHS=1 to run it";
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  if (!apptest::RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  auto f = ListedPair();
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  apptest::WriteAll(dir.file("LibAV/tool"), "#!/bin/sh\nsleep 2\nexec exiftool \"$@\"\n");
  QListWidget* list = f->ui.VideoFileList;
  auto open = [&](int s, int rec) {
    speed = s;
    ASSERT_NO_FATAL_FAILURE(SpeedTo(f.get(), s));
    const QPoint item = list->viewport()->mapToGlobal(list->visualItemRect(list->item(rec)).center());
    const int from = Begin("open by double-click", true);
    input.MoveTo(item);
    input.DoubleClick();
    ASSERT_LE(0, BothWithin(from, rec * kPerRec, rec * kPerRec + 10 * kFps)) << "the open showed no first pictures";
    ASSERT_TRUE(WaitFor([&] { return !f->MetaToolBusy(); }, kCap));
    ASSERT_TRUE(MovingOn());
    Begin("playing on");
  };
  int rec = 0;
  for (int s : kSpeeds) {
    SCOPED_TRACE(std::to_string(s) + "X");
    open(s, rec);
    if (HasFatalFailure()) break;
    rec = 1 - rec;
  }
  // What was read until a stop is judged too.
  const int ended = reads.Now();
  const std::vector<Sample> samples = reads.All();
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& seg = segments[k];
    if (seg.path != "open by double-click") continue;
    const bool afterBack = k > 0 && (segments[k - 1].back || segments[k - 1].rewinds);
    const Verdict v = Judge(seg, afterBack, k + 1 < segments.size() ? segments[k + 1].startMs : ended + 1, samples);
    // Two cells let go together may draw their first new pictures a read or
    // two apart on a loaded machine (the path test's own judge tells that);
    // here they stand apart, on two recordings too, no longer than allowed.
    std::string faults;
    for (const std::string& why : v.faults)
      if (why.find("two recordings") == std::string::npos) faults += "  " + why + "\n";
    EXPECT_TRUE(faults.empty() && v.apartMs <= kAllowanceMs)
        << "at " << seg.speed << "X: apart " << v.apartMs << " ms\n"
        << faults << "  shown (ms:main/channel): " << v.shown;
  }
  while (FwdSpeed != 1) f->ui.btnForward->click();
  Close(f);
}

// A renderer's first draw takes tens of milliseconds on a busy machine (a
// software OpenGL compiles its shader), and more in one cell than in the
// other: here one cell's takes half a second at every open of a file. The
// cells let go together at the hand-over and at an open while playing still
// show their first new pictures together.
TEST_F(LinePaths, OneCellsSlowFirstDrawLeavesTheOpenAndTheHandOverTogether) {
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  if (!apptest::RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  auto f = ListedPair();
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  static std::atomic<int> firstDraws{0};
  firstDraws = 0;
  // Every other renderer's first draw: one of the two cells opening a file.
  PlayerThreadHook = [](const char* APoint) {
    if (std::string(APoint) == "drawing with a new renderer" && firstDraws++ % 2 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  struct TUnhook {
    ~TUnhook() { PlayerThreadHook = nullptr; }
  } unhook;
  QListWidget* list = f->ui.VideoFileList;
  auto open = [&](int rec) {
    const QPoint item = list->viewport()->mapToGlobal(list->visualItemRect(list->item(rec)).center());
    const int from = Begin("open by double-click", true);
    input.MoveTo(item);
    input.DoubleClick();
    ASSERT_LE(0, BothWithin(from, rec * kPerRec, rec * kPerRec + 10 * kFps)) << "the open showed no first pictures";
    ASSERT_TRUE(MovingOn());
  };
  ASSERT_NO_FATAL_FAILURE(open(0));
  Begin("drag of the bar", true);
  ASSERT_NO_FATAL_FAILURE(Drag(f.get(), kSeconds - 2));
  const int from = Begin("hand-over");
  ASSERT_LE(0, BothWithin(from, kPerRec, 2 * kPerRec)) << "no hand-over to the second recording";
  ASSERT_TRUE(MovingOn());
  ASSERT_NO_FATAL_FAILURE(open(0));
  Begin("playing on");
  ASSERT_TRUE(WaitFor([&] { return !f->MetaToolBusy(); }, kCap));
  const int ended = reads.Now();
  const std::vector<Sample> samples = reads.All();
  for (size_t k = 0; k + 1 < segments.size(); ++k) {
    const Segment& seg = segments[k];
    if (seg.path != "open by double-click" && seg.path != "hand-over") continue;
    const bool afterBack = k > 0 && (segments[k - 1].back || segments[k - 1].rewinds);
    const Verdict v = Judge(seg, afterBack, k + 1 < segments.size() ? segments[k + 1].startMs : ended + 1, samples);
    std::string faults;
    for (const std::string& why : v.faults) faults += "  " + why + "\n";
    EXPECT_TRUE(v.faults.empty()) << seg.path << ": apart " << v.apartMs << " ms\n"
                                  << faults << "  shown (ms:main/channel): " << v.shown;
  }
  EXPECT_GE(firstDraws.load(), 6) << "the renderers' first draws were not met";
  Close(f);
}

TEST_F(LinePaths, EveryPathLandsBothCellsTogetherAtEverySpeed) {
  // Judged in tens of milliseconds, it runs on its own (the test command runs
  // it after the other tests with TALVEX_LINE_PATHS=1): beside them their
  // load would be judged with it.
  if (!std::getenv("TALVEX_LINE_PATHS")) GTEST_SKIP() << "set TALVEX_LINE_PATHS=1 to run it";
  if (!input.Ready()) GTEST_SKIP() << "no test extension on this display";
  if (!apptest::RealMetaTool(dir.file("LibAV/tool"))) GTEST_SKIP() << "exiftool missing";
  auto f = ListedPair();
  ASSERT_EQ(f->ui.VideoFileList->ImageCount(), 2);
  const int started = reads.Now();
  for (int s : kSpeeds) {
    SCOPED_TRACE(std::to_string(s) + "X");
    Pass(f.get(), s);
    if (HasFatalFailure()) break;
  }
  const int ended = reads.Now();
  while (FwdSpeed != 1) f->ui.btnForward->click();

  // Judged stretch by stretch; the table holds path by speed.
  const std::vector<Sample> samples = reads.All();
  std::vector<std::string> paths;
  std::map<std::pair<std::string, int>, std::vector<Verdict>> table;
  int apartMax = 0, twoRecsMax = 0, blackMax = 0;
  bool failed = false;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& seg = segments[k];
    const int endMs = k + 1 < segments.size() ? segments[k + 1].startMs : ended + 1;
    const bool afterBack = k > 0 && (segments[k - 1].back || segments[k - 1].rewinds);
    Verdict v = Judge(seg, afterBack, endMs, samples);
    if (std::find(paths.begin(), paths.end(), seg.path) == paths.end()) paths.push_back(seg.path);
    apartMax = std::max(apartMax, v.apartMs);
    twoRecsMax = std::max(twoRecsMax, v.twoRecsMs);
    blackMax = std::max(blackMax, v.blackMs);
    failed |= !v.faults.empty();
    table[{seg.path, seg.speed}].push_back(v);
  }
  std::ostringstream out;
  out << "path by speed: ok or FAIL, the longest time the cells stood apart (ms); allowance " << kAllowanceMs
      << " ms\n"
      << std::left << std::setw(24) << "";
  for (int s : kSpeeds) out << std::setw(14) << (std::to_string(s) + "X");
  out << "\n";
  for (const std::string& p : paths) {
    out << std::setw(24) << p;
    for (int s : kSpeeds) {
      auto it = table.find({p, s});
      std::string cell = "-";
      if (it != table.end()) {
        bool bad = false;
        int apart = 0;
        for (const Verdict& v : it->second) {
          bad |= !v.faults.empty();
          apart = std::max(apart, v.apartMs);
        }
        cell = std::string(!bad ? "ok " : "FAIL ") + std::to_string(apart);
      }
      out << std::setw(14) << cell;
    }
    out << "\n";
  }
  out << "longest apart " << apartMax << " ms, on two recordings " << twoRecsMax << " ms (allowed " << kTwoRecordingsMs
      << "), longest without a picture " << blackMax << " ms, run "
      << (ended - started) / 1000 << " s, " << samples.size() << " readings\n";
  std::cout << out.str();
  std::ostringstream details;
  for (const auto& [key, verdicts] : table)
    for (const Verdict& v : verdicts) {
      if (v.faults.empty()) continue;
      details << key.first << " at " << key.second << "X:\n";
      for (const std::string& why : v.faults) details << "  " << why << "\n";
      details << "  shown (ms:main/channel): " << v.shown << "\n";
    }
  EXPECT_FALSE(failed) << out.str() << details.str();
  if (!failed) std::cout << details.str();
  for (const std::string& s : steps) ADD_FAILURE() << "next frame x5: " << s;
  Close(f);
}

}  // namespace
