// The roads a damaged file takes through the engine in the fuzz run. Each
// runs in a child process of its own: it returns normally whatever the file
// holds; a crash, a sanitizer report, an escaped exception or a hang fails it.
#pragma once
#include <string>

#include "FFLoad.h"

namespace fuzzmedia {

struct TRoad {
  const char* Name;
  TLibraries Libraries;  // loaded before the road runs
  void (*Run)(const std::string& AFile);
};

// The decoder's file-list road: load, facts, seek, decode, bitmaps, audio.
void RunDecoderRoad(const std::string& AFile);

// Later roads (the player's, the transcoder's) join this table.
inline constexpr TRoad Roads[] = {
    {"decoder", DecoderLibraries, RunDecoderRoad},
};

} // namespace fuzzmedia
