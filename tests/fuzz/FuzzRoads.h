// The roads a damaged file takes through the engine in the fuzz run. Each
// runs in a child process of its own: it returns normally whatever the file
// holds; a crash, a sanitizer report, an escaped exception or a hang fails it.
// A road is one file, road_NAME.cpp, that registers itself:
//   static const TRoadRegistration Road{"NAME", DecoderLibraries, RunNameRoad};
// The build makes the test fuzz.NAME from the file's name.
// A road that registers a text maker takes a mutated text instead of a
// damaged file: the parent makes the text of input AIndex (with the road's
// libraries loaded) and writes it as the input file; the generated files lie
// beside it.
#pragma once
#include <string>
#include <vector>

#include "FFLoad.h"
#include "MediaDamage.h"

namespace fuzzmedia {

struct TRoad {
  std::string Name;
  TLibraries Libraries;  // loaded before the road runs
  void (*Run)(const std::string& AFile);
  std::string (*MakeText)(int AIndex, TRandom& ARandom) = nullptr;
};

const std::vector<TRoad>& Roads();

struct TRoadRegistration {
  TRoadRegistration(const char* AName, TLibraries ALibraries, void (*ARun)(const std::string&),
                    std::string (*AMakeText)(int, TRandom&) = nullptr);
};

} // namespace fuzzmedia
