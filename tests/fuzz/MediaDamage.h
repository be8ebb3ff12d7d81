// Damaged copies of media files for the fuzz runs: bit flips, truncations,
// zeroed ranges, and in MP4/MOV edited box sizes, time fields and sample
// tables. Everything follows from a seed, so a damaged file is made again
// from its seed alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzmedia {

// A small generator with a fixed sequence on every platform.
class TRandom {
public:
  explicit TRandom(uint64_t ASeed) : FState(ASeed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next();
  // 0 .. AMax - 1 (AMax > 0).
  uint64_t Below(uint64_t AMax) { return Next() % AMax; }

private:
  uint64_t FState;
};

// One box of an MP4/MOV file: where it starts, its header's length and the
// size it claims (the whole box, header included).
struct TBox {
  std::string Type;
  size_t Offset = 0;
  size_t HeaderSize = 8;
  uint64_t Size = 0;
};

// The boxes of the file, containers opened (moov, trak, mdia, minf, stbl,
// edts, dinf, udta, moof, traf, mvex); empty when it is no MP4/MOV.
std::vector<TBox> ParseBoxes(const std::string& ABytes);

// Damages ABytes with one to three operations chosen by ARandom; the result
// describes what was done (for the failure report).
std::string Damage(std::string& ABytes, TRandom& ARandom);

} // namespace fuzzmedia
