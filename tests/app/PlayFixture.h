// Listed files played with real players in the channel fixture's window,
// read through the players' own state.
#pragma once
#include <cmath>

#include "ChannelFixture.h"
#include "FFPlay.h"
#include "ThumbList.h"

namespace apptest {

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
};

}  // namespace apptest
