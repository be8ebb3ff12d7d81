// Listed files played with real players in the channel fixture's window,
// read through the players' own state.
#pragma once
#include <QStandardPaths>
#include <cmath>
#include <sys/stat.h>

#include "ChannelFixture.h"
#include "FFPlay.h"
#include "ThumbList.h"

namespace apptest {

// How long after a path that moves the line the cells may stand apart, or
// one of them alone on the new moment, read from the screen. A quiet machine
// needs 0.3 s; at load 30 cells that land together were seen up to 0.33 s
// apart, so this leaves three times that. Tests print what they measured.
constexpr int kAllowanceMs = 1000;

// The metadata tool of the program's folder: the real one.
inline bool RealMetaTool(const std::string& toolPath) {
  if (QStandardPaths::findExecutable("exiftool").isEmpty()) return false;
  WriteAll(toolPath, "#!/bin/sh\nexec exiftool \"$@\"\n");
  ::chmod(toolPath.c_str(), 0755);
  return true;
}

class Playing : public Channels {
protected:
  static constexpr int kCap = 60000;  // only stops a hang

  static TFFPlayer* P(size_t cell) { return Cells[cell].Player; }
  static QString FileOf(size_t cell) { return QString::fromStdString(P(cell)->FileName()); }

  // Whether the cell's player shows the picture at second s of its file
  // (within half a second: positions of paused players land on frames).
  static bool At(size_t cell, double s) {
    int64_t pts = P(cell)->CurrentPTS();
    return pts >= 0 && std::fabs(double(pts) / 1e6 - s) < 0.5;
  }

  // A picture has been put on screen (the position may come first).
  static bool Showing(size_t cell) {
    TBitmap* shown = nullptr;
    return P(cell)->CurrentFrame(shown) && shown && shown->Width() > 0;
  }

  // A recording of the device in folder, starting at the main recording's
  // start, with a GPS text track of one cue a second from lat on; 5 pictures
  // a second, a key picture every second.
  std::string GpsRecording(const std::string& folder, const std::string& device, int seconds, int cues, double lat) {
    fixtures::VideoSpec spec = apptest::SmallVideo();
    spec.width = 160;
    spec.height = 120;
    spec.fps = 5;
    spec.gop = 5;
    spec.seconds = seconds;
    for (int i = 0; i < cues; ++i) spec.gpsSentences.push_back(fixtures::VideoGpsItem(lat + i * 0.001, 114.0));
    std::string file = folder + "/" + RecName({device, 0, seconds});
    fixtures::WriteVideo(file, spec);
    return file;
  }

  // A main recording of mainSeconds and a channel recording that began 2 s
  // before it, opened in two cells, both showing a picture.
  std::unique_ptr<TFormMain> ShownWithChannel(int mainSeconds, int channelSeconds) {
    Recording(dir.file("ch"), RecName({"A", -2, channelSeconds}), channelSeconds, false);
    std::string main = Recording(dir.path(), RecName({"M", 0, mainSeconds}), mainSeconds, false);
    auto f = OpenWithCells(1, dir.file("ch"));
    OpenListed(f.get(), {Q(main)}, 0);
    EXPECT_TRUE(WaitFor([&] { return Cells[1].VideoStatus == 1 && Showing(0) && Showing(1); }, kCap));
    return f;
  }
};

}  // namespace apptest
