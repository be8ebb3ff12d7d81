// Recordings of a main channel and of other channels, named by the
// recorder's convention around a main recording that starts 2020-01-31
// 12:00:00, in a window with two cells.
#pragma once
#include <QDateTime>
#include <QDir>
#include <QLineEdit>
#include <ostream>

#include "IniFile.h"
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

  std::string Recording(const std::string& folder, const std::string& name, int seconds, bool locked) {
    QDir().mkpath(Q(folder));
    fixtures::VideoSpec spec = apptest::SmallVideo();
    spec.width = 160;
    spec.height = 120;
    spec.fps = 5;
    spec.gop = 5;
    spec.seconds = seconds;
    std::string file = folder + "/" + name;
    fixtures::WriteVideo(file, spec);
    if (locked) {
      EXPECT_TRUE(TFormMain::XorFile(Q(file)));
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
