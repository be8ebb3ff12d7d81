/*
 * Produces a damaged copy of a media file from a TRandom, so the same seed and input bytes always
 * give the same damage and the same description. Damage runs one to three operations. Before each
 * one it parses the current bytes into boxes with ParseBoxes and ParseRange, then CollectFields
 * gathers the time fields and sample-table fields of the known box types. Each operation is either
 * a raw byte change (flip bits, zero a range, truncate) or, when boxes exist, an edited box size
 * or a field set to an odd value. The steps' descriptions are joined into the failure report.
 */
#include "MediaDamage.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace fuzzmedia {

uint64_t TRandom::Next() {
  // splitmix64
  uint64_t z = (FState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// Reads a big-endian number: bytes 00 00 01 00 with width 4 give 256. The caller must keep at +
// width within b.
uint64_t ReadBE(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}

// Only the low width bytes of v are written. With width 4, the value 0x100000002 is stored as 00
// 00 00 02.
void WriteBE(std::string& b, size_t at, int width, uint64_t v) {
  for (int i = width - 1; i >= 0; --i) {
    b[at + i] = char(v & 0xFF);
    v >>= 8;
  }
}

bool IsContainer(const std::string& t) {
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                   "dinf", "udta", "moof", "traf", "mvex"};
  return containers.count(t) > 0;
}

// Appends the sibling boxes of [from, to) in file order, each parent before its children. Parsing
// stops at the first bad header, and the boxes already found are kept. At depth 8 no further level
// is opened.
void ParseRange(const std::string& b, size_t from, size_t to, int depth, std::vector<TBox>& out) {
  size_t at = from;
  while (at + 8 <= to && depth < 8) {
    TBox box;
    box.Offset = at;
    box.Size = ReadBE(b, at, 4);
    box.Type = b.substr(at + 4, 4);
    for (char c : box.Type)
      if (c < 32 || c > 126) return;  // not a box: stop here
    // A size of 1 means a 64-bit size follows the type. A size of 0 means the box runs to the end
    // of the range.
    if (box.Size == 1) {
      if (at + 16 > to) return;
      box.Size = ReadBE(b, at + 8, 8);
      box.HeaderSize = 16;
    } else if (box.Size == 0) {
      box.Size = to - at;
    }
    // Every kept box therefore lies inside its range. Its size is at least 8, so at always moves
    // forward.
    if (box.Size < box.HeaderSize || box.Size > to - at) return;
    out.push_back(box);
    if (IsContainer(box.Type)) ParseRange(b, at + box.HeaderSize, at + box.Size, depth + 1, out);
    at += box.Size;
  }
}

// A field of a box the damage may set: where it is and how wide.
struct TField {
  size_t Offset;
  int Width;
  std::string What;
};

// Time fields (time scales, durations, edit lists, sample times) and sample
// tables (entry counts, sizes, chunk offsets) of the parsed boxes.
void CollectFields(const std::string& b, const std::vector<TBox>& boxes, std::vector<TField>& times,
                   std::vector<TField>& tables) {
  for (const TBox& box : boxes) {
    const size_t p = box.Offset + box.HeaderSize;  // version and flags
    const size_t end = box.Offset + box.Size;
    if (p + 4 > end) continue;
    const int version = uint8_t(b[p]);
    const size_t d = p + 4;  // after version and flags
    auto add = [&](std::vector<TField>& to, size_t at, int width, const char* what) {
      // Only fields that lie wholly inside the box are kept, so SetField never writes past the
      // box's end.
      if (at + width <= end) to.push_back({at, width, box.Type + "." + what});
    };
    // Entries of a table: count at d (after ASkip bytes), then AEntry bytes each.
    auto entries = [&](std::vector<TField>& to, size_t skip, size_t entry, int fieldAt, int width, const char* what) {
      // Entry i's field sits at first + i*entry + fieldAt, and at most 64 entries are taken
      // whatever the count says. For stts with delta at 4, entry 2 gives d+4+16+4 = d+24. Types
      // that call this twice add their entry_count twice.
      const size_t first = d + skip + 4;
      if (first > end) return;
      add(tables, d + skip, 4, "entry_count");
      const uint64_t n = ReadBE(b, d + skip, 4);
      for (uint64_t i = 0; i < n && i < 64; ++i) add(to, first + i * entry + fieldAt, width, what);
    };
    if (box.Type == "mvhd" || box.Type == "mdhd") {
      // Version 1 widens the creation and modification times to 8 bytes each. That moves timescale
      // from d+8 to d+16 and makes duration 8 bytes wide at d+20.
      add(times, d + (version ? 16 : 8), 4, "timescale");
      add(times, d + (version ? 20 : 12), version ? 8 : 4, "duration");
    } else if (box.Type == "tkhd") {
      add(times, d + (version ? 24 : 16), version ? 8 : 4, "duration");
    } else if (box.Type == "elst") {
      // An elst entry holds segment_duration, media_time and a 4-byte rate: 4+4+4 = 12 bytes, or
      // 8+8+4 = 20 bytes in version 1.
      const size_t entry = version ? 20 : 12;
      entries(times, 0, entry, 0, version ? 8 : 4, "segment_duration");
      entries(times, 0, entry, version ? 8 : 4, version ? 8 : 4, "media_time");
    } else if (box.Type == "stts") {
      entries(times, 0, 8, 0, 4, "sample_count");
      entries(times, 0, 8, 4, 4, "sample_delta");
    } else if (box.Type == "ctts") {
      entries(times, 0, 8, 4, 4, "sample_offset");
    } else if (box.Type == "stsz") {
      // stsz holds a 4-byte sample_size before its count, hence the skip of 4.
      add(tables, d, 4, "sample_size");
      entries(tables, 4, 4, 0, 4, "entry_size");
    } else if (box.Type == "stco") {
      entries(tables, 0, 4, 0, 4, "chunk_offset");
    } else if (box.Type == "co64") {
      entries(tables, 0, 8, 0, 8, "chunk_offset");
    } else if (box.Type == "stsc") {
      entries(tables, 0, 12, 0, 4, "first_chunk");
      entries(tables, 0, 12, 4, 4, "samples_per_chunk");
    } else if (box.Type == "stss") {
      entries(tables, 0, 4, 0, 4, "sync_sample");
    }
  }
}

// Chooses evenly between one up, one down, a random value of the field's width, or a boundary
// value. For width 4, one up from 0xFFFFFFFF is written as 0 because WriteBE drops the high bits.
uint64_t OddValue(TRandom& r, int width, uint64_t old) {
  static const uint64_t values32[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE};
  static const uint64_t values64[] = {0, 1, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  switch (r.Below(4)) {
    case 0: return old + 1;
    case 1: return old ? old - 1 : 0xFFFFFFFF;
    case 2: return width == 8 ? r.Next() : r.Next() & 0xFFFFFFFF;
    default:
      return width == 8 ? values64[r.Below(std::size(values64))] : values32[r.Below(std::size(values32))];
  }
}

std::string Hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "0x%llx", (unsigned long long)v);
  return s;
}

std::string SetField(std::string& b, const TField& f, TRandom& r) {
  const uint64_t old = ReadBE(b, f.Offset, f.Width);
  const uint64_t v = OddValue(r, f.Width, old);
  WriteBE(b, f.Offset, f.Width, v);
  return f.What + "@" + std::to_string(f.Offset) + "=" + Hex(v);
}

std::string FlipBits(std::string& b, TRandom& r) {
  const int n = 1 + int(r.Below(16));
  // Flips 1 to 16 random bits. The same bit can be hit twice, which undoes it. Damage only calls
  // this with non-empty bytes, so Below gets a size above 0.
  for (int i = 0; i < n; ++i) b[r.Below(b.size())] ^= char(1u << r.Below(8));
  return "flip " + std::to_string(n) + " bits";
}

std::string Truncate(std::string& b, TRandom& r) {
  // Keeps 0 to size-1 bytes, so the file always gets shorter. If it becomes empty, Damage's loop
  // ends.
  b.resize(r.Below(b.size()));
  return "truncate to " + std::to_string(b.size());
}

std::string ZeroRange(std::string& b, TRandom& r) {
  const size_t at = r.Below(b.size());
  // The length is clipped at the end of the buffer: up to 64 bytes half the time, up to 4096
  // otherwise.
  const size_t len = std::min<size_t>(b.size() - at, 1 + r.Below(r.Below(2) ? 64 : 4096));
  std::memset(&b[at], 0, len);
  return "zero " + std::to_string(len) + "@" + std::to_string(at);
}

std::string BoxSize(std::string& b, const std::vector<TBox>& boxes, TRandom& r) {
  // Only reached when boxes is not empty. The write touches the 32-bit size word only, so on a
  // 16-byte header it replaces the marker 1.
  const TBox& box = boxes[r.Below(boxes.size())];
  static const uint64_t odd[] = {0, 1, 7, 8, 0xFFFFFFFF, 0x7FFFFFFF};
  uint64_t v;
  switch (r.Below(3)) {
    // For Size 100 this gives 85..99. For Size 8 it gives min(7, 16) = 7, so v falls in 1..7.
    case 0: v = box.Size - 1 - r.Below(std::min<uint64_t>(box.Size - 1, 16)); break;  // shorter
    case 1: v = box.Size + 1 + r.Below(4096); break;                                    // longer
    default: v = odd[r.Below(std::size(odd))]; break;
  }
  WriteBE(b, box.Offset, 4, v & 0xFFFFFFFF);
  return box.Type + ".size@" + std::to_string(box.Offset) + "=" + Hex(v & 0xFFFFFFFF);
}

} // namespace

std::vector<TBox> ParseBoxes(const std::string& ABytes) {
  std::vector<TBox> boxes;
  // Only bytes whose first box is ftyp are parsed. Any other file gets raw byte operations only.
  if (ABytes.size() >= 8 && ABytes.compare(4, 4, "ftyp") == 0) ParseRange(ABytes, 0, ABytes.size(), 0, boxes);
  return boxes;
}

std::string Damage(std::string& ABytes, TRandom& ARandom) {
  std::string what;
  const int ops = 1 + int(ARandom.Below(3));
  for (int i = 0; i < ops && !ABytes.empty(); ++i) {
    // Parsed again before each step, because the previous step may have moved or broken boxes.
    const std::vector<TBox> boxes = ParseBoxes(ABytes);
    std::vector<TField> times, tables;
    CollectFields(ABytes, boxes, times, tables);
    std::string step;
    // Without boxes only cases 0 to 2 can occur. With boxes, each of the six cases has a one in
    // six chance, and a field case falls back to FlipBits when it has no fields.
    switch (ARandom.Below(boxes.empty() ? 3 : 6)) {
      case 0: step = FlipBits(ABytes, ARandom); break;
      case 1: step = ZeroRange(ABytes, ARandom); break;
      case 2: step = Truncate(ABytes, ARandom); break;
      case 3: step = BoxSize(ABytes, boxes, ARandom); break;
      case 4:
        step = times.empty() ? FlipBits(ABytes, ARandom) : SetField(ABytes, times[ARandom.Below(times.size())], ARandom);
        break;
      default:
        step = tables.empty() ? FlipBits(ABytes, ARandom) : SetField(ABytes, tables[ARandom.Below(tables.size())], ARandom);
        break;
    }
    // Example result: "flip 3 bits, truncate to 120".
    what += (what.empty() ? "" : ", ") + step;
  }
  return what;
}

} // namespace fuzzmedia
