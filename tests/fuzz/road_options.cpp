// Mutated option texts through the transcoder, on a sound file: the window's
// clip texts (stream copy and re-encode) and its GPS text, each with rows of
// the option table put in with hostile values, and values replaced by
// hostile ones, more rows put in, tokens dropped, stream specifiers added,
// quotes and backslashes put in. Rows for inputs only go into the input's
// option text.
// A refused text or a failed task is fine here; a crash, a sanitizer report
// (leaks included) or a hang is not.
// The input file holds the input's option text on its first line, then the
// output's.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FFEncode.h"
#include "FuzzRoads.h"

namespace fuzzmedia {
namespace {

const char* const BaseTexts[] = {
    " -ss 0.200 -t 0.500 -acodec copy  -vcodec copy -y ",
    " -ss 0.200 -t 0.500 -acodec copy  -vcodec h264 -y ",
    " -ss 0.000 -t 0.400 -acodec copy  -vcodec hevc -y ",
    " -an -vn -bsf:s mov2textsub -scodec copy -f rawvideo -y ",
};

const char* const HostileValues[] = {
    "x", "-1", "0", "-2147483648", "2147483647", "99999999999999999999", "1e309", "nan", "-0.5", "",
    "\"\"", "a:b:c", ":", ",", "1,2,3", "%s%n%p", "copy", "none", "all", "0x7fffffff", "$ff", "+",
    "v:0", "s", "-y", "\\", "rawvideo", "h264", "mov2textsub", "00:00:00.500", "1:2:3:4",
};
// For rows that read a number.
const char* const HostileNumbers[] = {"-1", "-2147483648", "2147483647", "99999999999999999999", "x", "0"};

const char* const Specifiers[] = {":v", ":a", ":s", ":d", ":0", ":v:0", ":a:9", ":x", ":p:1", ":m:title", ":"};

// Rows left out: they set process-wide limits (max_alloc, cpuflags), pace the
// run to the clock (re) or repeat the input without end (stream_loop).
bool Skipped(const std::string& AName) {
  return AName == "max_alloc" || AName == "cpuflags" || AName == "re" || AName == "stream_loop";
}

struct TRow {
  std::string Name;
  int Flags;
};

const std::vector<TRow>& Rows() {
  static const std::vector<TRow> rows = [] {
    std::vector<TRow> r;
    TFFmpeg job;
    job.InitOptionDef();
    for (const TOptionDef* d = job.FOptionDef; d->name; ++d)
      if (!Skipped(d->name)) r.push_back({d->name, d->flags});
    return r;
  }();
  return rows;
}

template <class T, size_t N> const T& Pick(const T (&AItems)[N], TRandom& ARandom) { return AItems[ARandom.Below(N)]; }

std::vector<std::string> Words(const std::string& AText) {
  std::istringstream s(AText);
  std::vector<std::string> w;
  for (std::string t; s >> t;) w.push_back(t);
  return w;
}

// The row with a value of its kind, or alone when it takes none.
std::vector<std::string> RowWords(const TRow& ARow, TRandom& ARandom) {
  std::vector<std::string> w{"-" + ARow.Name};
  if (ARow.Flags & HAS_ARG)
    w.push_back(ARow.Flags & (OPT_INT | OPT_INT64 | OPT_BOOL) && ARandom.Below(2) ? Pick(HostileNumbers, ARandom)
                                                                                   : Pick(HostileValues, ARandom));
  return w;
}

std::string Joined(const std::vector<std::string>& AWords) {
  std::string text = " ";
  for (const std::string& t : AWords) text += t + " ";
  return text;
}

// Input AIndex puts in two rows of the table, AIndex and half the table
// further (so a run of half as many inputs as rows tries each once): a row
// for inputs only into the input's text, any other into the output's. The
// output's text is a base text with up to two more changes.
std::string MakeOptionText(int AIndex, TRandom& AInputRandom) {
  // The inputs' generators start one step apart: one of its own, from a
  // drawn number, so neighbouring inputs do not repeat each other's picks.
  TRandom ARandom(AInputRandom.Next());
  std::vector<std::string> in, out = Words(Pick(BaseTexts, ARandom));
  const int steps = int(ARandom.Below(3));
  for (int k = 0; k < steps; k++) {
    const size_t at = out.empty() ? 0 : size_t(ARandom.Below(out.size()));
    switch (ARandom.Below(5)) {
      case 0:  // a value replaced
        for (size_t i = at; i < out.size(); i++)
          if (out[i][0] != '-') {
            out[i] = Pick(HostileValues, ARandom);
            break;
          }
        break;
      case 1: {  // another row of the table
        const std::vector<std::string> add = RowWords(Rows()[ARandom.Below(Rows().size())], ARandom);
        out.insert(out.begin() + std::ptrdiff_t(std::min(at, out.size())), add.begin(), add.end());
        break;
      }
      case 2:  // a token dropped
        if (!out.empty()) out.erase(out.begin() + std::ptrdiff_t(at));
        break;
      case 3:  // a stream specifier on an option
        for (size_t i = at; i < out.size(); i++)
          if (out[i][0] == '-') {
            out[i] += Pick(Specifiers, ARandom);
            break;
          }
        break;
      default:  // a quote or a backslash inside a token
        if (!out.empty()) out[at].insert(size_t(ARandom.Below(out[at].size() + 1)), ARandom.Below(2) ? "\"" : "\\");
        break;
    }
  }
  const size_t n = Rows().size();
  for (const size_t r : {size_t(AIndex) % n, (size_t(AIndex) + (n + 1) / 2) % n}) {
    const TRow& row = Rows()[r];
    const std::vector<std::string> add = RowWords(row, ARandom);
    std::vector<std::string>& to = (row.Flags & OPT_INPUT) && !(row.Flags & OPT_OUTPUT) ? in : out;
    to.insert(to.begin() + std::ptrdiff_t(ARandom.Below(to.size() + 1)), add.begin(), add.end());
  }
  return Joined(in) + "\n" + Joined(out);
}

void RunOptionText(const std::string& AFile) {
  std::ifstream f(AFile, std::ios::binary);
  std::string input;
  std::getline(f, input);
  const std::string output((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The sound file: picture, sound and a GPS text track.
  const std::filesystem::path dir = std::filesystem::path(AFile).parent_path();
  const std::string source = (dir / "base_rot.mov").string();
  const std::string out = AFile + ".out.mp4";

  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  enc.OnTerminate = [](TObject*, const TTerminateInfo&) {};
  enc.OnProgress = [](TObject*, PProgressInfo) {};
  const int task = enc.AddTask(source, input, "");
  if (task < 0) return;
  if (enc.SetOutput(task, out, output, "") < 0) return;
  enc.Start(-1);
  std::error_code ec;
  std::filesystem::remove(out, ec);
}

const TRoadRegistration Road{"options", EncoderLibraries, RunOptionText, MakeOptionText};

} // namespace
} // namespace fuzzmedia
