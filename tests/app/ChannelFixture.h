// Recordings of a main channel and of other channels, named by the
// recorder's convention around a main recording that starts 2020-01-31
// 12:00:00, in a window with two cells.
#pragma once
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <cmath>
#include <ostream>

#include "FFPlay.h"
#include "IniFile.h"
#include "PictureOnScreen.h"
#include "ThumbList.h"
#include "VideoPanel.h"
#include "WindowFixture.h"

namespace apptest {

// A recording of a channel: its name, start (seconds after the main
// recording's 12:00:00 start, may be negative) and length in seconds.
struct Rec {
  std::string device;
  int start;
  int seconds;
  std::string ext = ".mp4";
};

// An expected entry: time line start, the recording (index into the case's
// recordings, -1 for a gap), offset into it, length on the line.
struct Entry {
  int playPos;
  int rec;
  int filePos;
  int playTime;
};

inline std::string Stamp(int offset) {
  QDateTime t(QDate(2020, 1, 31), QTime(12, 0, 0), Qt::UTC);
  return t.addSecs(offset).toString("yyyyMMddHHmmss").toStdString();
}

class Channels : public WindowTest {
protected:
  // Main recordings of 20 s; channel recordings of whole seconds.
  static constexpr int64_t kMainDuration = 20000000;

  // fps pictures a second, a key picture every second, numbered from
  // firstNumber on.
  std::string Recording(const std::string& folder, const std::string& name, int seconds, bool locked, int fps = 5,
                        int firstNumber = 0) {
    QDir().mkpath(Q(folder));
    fixtures::VideoSpec spec = apptest::SmallVideo();
    spec.width = 160;
    spec.height = 120;
    spec.fps = fps;
    spec.gop = fps;
    spec.seconds = seconds;
    spec.firstNumber = firstNumber;
    std::string file = folder + "/" + name;
    fixtures::WriteVideo(file, spec);
    if (locked) {
      EXPECT_TRUE(TUserFiles::Locks().XorFile(Q(file)));
    }
    return file;
  }

  std::string RecName(const Rec& r) { return r.device + "_U1" + Stamp(r.start) + "_c" + r.ext; }

  std::unique_ptr<TFormMain> OpenWithCells(int channelIndex, const std::string& folder1 = "") {
    platform::TIniFile ini(Ini());
    ini.WriteInteger("WinStatus", "Channel", channelIndex);
    if (!folder1.empty()) ini.WriteString("SubChannelFolder", "Path1", folder1);
    return Open();
  }

  // Lists the files and opens the one at index; waits until the main cell
  // has it open.
  void OpenListed(TFormMain* f, const QStringList& files, int index) {
    f->wmdropfiles(files);
    ASSERT_EQ(f->ui.VideoFileList->ImageCount(), files.size());
    f->ui.VideoFileList->SetSelectedImage(index);
    f->VideoFileListDblClick();
    ASSERT_TRUE(WaitFor([&] { return Cells[0].VideoStatus == 1 && Cells[0].Player && Cells[0].Player->FileName() == files[index].toStdString(); }, 60000));
  }

  static void MoveBar(TFormMain* f, int pos) {
    f->ui.TrackBar1->setValue(pos);
    f->TrackBar1UserChanged();
  }

  // The picture number a cell shows on the screen (read from the screen
  // itself, as a user sees it), for recordings of the given picture size;
  // -1 when no picture of ours is there.
  static int ShownNumber(size_t cell, QSize picture = QSize(160, 120)) { return ShownNumbers(picture)[cell]; }

  // The same for every cell, from one grab of the screen: one moment.
  static std::vector<int> ShownNumbers(QSize picture = QSize(160, 120)) {
    QRect area;
    for (const CellRec& c : Cells) area |= QRect(c.plVideo->Host()->mapToGlobal(QPoint(0, 0)), c.plVideo->Host()->size());
    QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    std::vector<int> out;
    for (const CellRec& c : Cells) {
      QWidget* host = c.plVideo->Host();
      if (shot.isNull() || c.plVideo->LogoShown() || !host->isVisible()) {
        out.push_back(-1);
        continue;
      }
      QRect r(host->mapToGlobal(QPoint(0, 0)) - area.topLeft(), host->size());
      out.push_back(fixtures::ShownPictureNumber(shot, r, picture));
    }
    return out;
  }

  // Clicks the cell's snapshot button: the picture number in the file it
  // wrote, or -1 when it wrote none.
  static int SnapshotNumber(size_t cell) {
    QDir snaps(SnapPath);
    auto jpegs = [&] { return snaps.entryList({"*.jpg"}, QDir::Files, QDir::Name); };
    // Two snapshots in one millisecond would share a name.
    QString stamp = QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz");
    WaitFor([&] { return QDateTime::currentDateTime().toString("yyyyMMddHHmmsszzz") != stamp; });
    QStringList before = jpegs();
    Cells[cell].btnPic->click();
    for (const QString& name : jpegs()) {
      if (before.contains(name)) continue;
      QImage shot(SnapPath + name);
      return fixtures::ReadPictureNumber([&](int x, int y) { return qGray(shot.pixel(x, y)); }, 0, 0, shot.width(),
                                         shot.height());
    }
    return -1;
  }

  static std::vector<Entry> ListOf(const CellRec& cell, const std::vector<std::string>& files) {
    std::vector<Entry> out;
    for (int j = 0; j < cell.PlayListNum; ++j) {
      const PlayRec& p = cell.PlayList[size_t(j)];
      int rec = -1;
      for (size_t k = 0; k < files.size(); ++k)
        if (p.bHasFile && p.DestFile == Q(files[k])) rec = int(k);
      if (p.bHasFile && rec < 0) rec = 99;  // a file the case does not know
      out.push_back({int(p.PlayPos), rec, int(p.FilePos), int(p.PlayTime)});
    }
    return out;
  }
};

inline bool operator==(const Entry& a, const Entry& b) {
  return a.playPos == b.playPos && a.rec == b.rec && a.filePos == b.filePos && a.playTime == b.playTime;
}
inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << e.playPos << "," << e.rec << "," << e.filePos << "," << e.playTime << "}";
}

}  // namespace apptest
