// Damaged media through the engine's roads. The fixture generator makes a
// few small files, each input is one of them damaged from a fixed seed
// (MediaDamage), and each runs in a child process of its own with a time-out,
// so a crash, a sanitizer report, an escaped exception or a hang is caught
// and the rest still runs.
//   fuzz_media --road NAME [--seed N] [--first I] [--count N] [--jobs N]
//              [--timeout S] [--only I] [--keep DIR] [--verbose 1]
// Inputs first .. first+count-1 run; each input is made from the seed and its
// index alone, so a run split into ranges runs the same inputs as one run.
// A failure names its input's index; "--only I" with the same seed makes and
// runs that input again, and the damaged file is kept in DIR (default
// ./fuzz-failures).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EngineUnits.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FixtureGen.h"
#include "FuzzRoads.h"
#include "MediaDamage.h"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;
using namespace fuzzmedia;

namespace {

std::string ReadBytes(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& APath, const std::string& ABytes) {
  std::ofstream f(APath, std::ios::binary);
  f << ABytes;
}

std::vector<TRoad>& RoadList() {
  static std::vector<TRoad> roads;
  return roads;
}

const TRoad* FindRoad(const std::string& AName) {
  for (const TRoad& r : Roads())
    if (AName == r.Name) return &r;
  return nullptr;
}

} // namespace

const std::vector<TRoad>& fuzzmedia::Roads() { return RoadList(); }

fuzzmedia::TRoadRegistration::TRoadRegistration(const char* AName, TLibraries ALibraries,
                                                void (*ARun)(const std::string&),
                                                std::string (*AMakeText)(int, TRandom&)) {
  RoadList().push_back({AName, ALibraries, ARun, AMakeText});
}

namespace {

// ---- the child: one file through one road -----------------------------------

int RunChild(const std::string& ARoad, const std::string& AFile) {
  const TRoad* road = FindRoad(ARoad);
  if (!road) {
    std::fprintf(stderr, "unknown road %s\n", ARoad.c_str());
    return 2;
  }
  EngineStartup();
  if (!LibraryLoader->Load(road->Libraries)) {
    std::fprintf(stderr, "cannot load the libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
    return 2;
  }
  // The log takes what FFmpeg says about the damage, on the log thread.
  TFFLogger* logger = DefaultLogger();
  logger->SetTriggerEventInMainThread(false);
  logger->SetOnLog([](TObject*, int, TLogLevel, const std::string&) {});
  logger->SetActive(true);
  int result = 0;
  try {
    road->Run(AFile);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    result = 3;
  }
  EngineShutdown();
  return result;
}

// ---- the parent ------------------------------------------------------------

struct TOptions {
  std::string Road;
  uint64_t Seed = 1;
  int First = 0;
  int Count = 100;
  int Jobs = 4;
  int TimeoutSeconds = 120;  // only stops a hang; a file takes about a second
  int Only = -1;
  std::string Keep = "fuzz-failures";
  bool Verbose = false;  // names every input, not only the failed ones
};

struct TBase {
  std::string Name;
  std::string Path;
};

// Small files of every container the recorders write, with sound, rotation
// and a text track among them.
std::vector<TBase> MakeBases(const fixtures::TempDir& ADir) {
  std::vector<TBase> bases;
  auto video = [&](const std::string& name, const std::string& codec, const std::string& container,
                   auto&& tune) {
    if (fixtures::EncoderFor(codec).empty()) return;
    fixtures::VideoSpec spec;
    spec.codec = codec;
    spec.container = container;
    spec.width = 160;
    spec.height = 120;
    spec.seconds = 1.0;
    spec.gop = 10;
    tune(spec);
    const std::string path = ADir.file("base_" + name);
    fixtures::WriteVideo(path, spec);
    bases.push_back({name, path});
  };
  video("av.mp4", "h264", "mp4", [](fixtures::VideoSpec& s) {
    s.bframes = 2;
    s.audio = true;
  });
  video("rot.mov", "h264", "mov", [](fixtures::VideoSpec& s) {
    s.rotation = 90;
    s.audio = true;
    s.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0)};
  });
  video("hevc.mp4", "hevc", "mp4", [](fixtures::VideoSpec& s) { s.seconds = 0.6; });
  video("mpeg4.avi", "mpeg4", "avi", [](fixtures::VideoSpec& s) { s.audio = true; });
  video("av.mkv", "h264", "mkv", [](fixtures::VideoSpec& s) {
    s.audio = true;
    s.gpsSentences = {fixtures::VideoGpsItem(22.5, 114.0)};
  });
  video("av.ts", "h264", "ts", [](fixtures::VideoSpec& s) { s.audio = true; });
  const std::string wav = ADir.file("base_tone.wav");
  fixtures::WriteWav(wav, 22050, 1, 1.0);
  bases.push_back({"tone.wav", wav});
  return bases;
}

struct TInput {
  int Index;
  std::string Base;
  std::string What;
  std::string File;
  std::string Log;
};

TInput MakeInput(const TOptions& AOpt, const TRoad& ARoad, const std::vector<TBase>& ABases,
                 const fixtures::TempDir& ADir, int AIndex) {
  TRandom random(AOpt.Seed * 1000003u + uint64_t(AIndex));
  TInput in;
  in.Index = AIndex;
  if (ARoad.MakeText) {
    in.Base = "text";
    in.What = ARoad.MakeText(AIndex, random);
    in.File = ADir.file(std::to_string(AIndex) + "_text.txt");
    WriteBytes(in.File, in.What);
  } else {
    const TBase& base = ABases[size_t(AIndex) % ABases.size()];
    std::string bytes = ReadBytes(base.Path);
    in.Base = base.Name;
    in.What = Damage(bytes, random);
    in.File = ADir.file(std::to_string(AIndex) + "_" + base.Name);
    WriteBytes(in.File, bytes);
  }
  in.Log = in.File + ".log";
  return in;
}

pid_t Spawn(const std::string& ASelf, const std::string& ARoad, const TInput& AIn) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Files an input names without a folder land in the run's folder.
  if (::chdir(fs::path(AIn.File).parent_path().c_str()) != 0) std::_Exit(126);
  const int fd = ::open(AIn.Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  const char* argv[] = {ASelf.c_str(), "--child", ARoad.c_str(), AIn.File.c_str(), nullptr};
  ::execv(ASelf.c_str(), const_cast<char* const*>(argv));
  std::_Exit(127);
}

std::string Tail(const std::string& APath, size_t ALines) {
  std::istringstream s(ReadBytes(APath));
  std::vector<std::string> lines;
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  std::string out;
  for (size_t i = lines.size() > ALines ? lines.size() - ALines : 0; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
  return out;
}

int RunParent(const TOptions& AOpt) {
  const TRoad* road = FindRoad(AOpt.Road);
  if (!road) {
    std::fprintf(stderr, "unknown road '%s'\n", AOpt.Road.c_str());
    return 2;
  }
  if (road->MakeText) {
    EngineStartup();
    if (!LibraryLoader->Load(road->Libraries)) {
      std::fprintf(stderr, "cannot load the libraries: %s\n", LibraryLoader->LastErrMsg().c_str());
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  av_log_set_level(AV_LOG_ERROR);  // the generator's encoders talk at length
  fixtures::TempDir dir("fuzz_" + AOpt.Road);
  const std::vector<TBase> bases = MakeBases(dir);

  std::vector<int> indexes;
  if (AOpt.Only >= 0)
    indexes.push_back(AOpt.Only);
  else
    for (int i = AOpt.First; i < AOpt.First + AOpt.Count; ++i) indexes.push_back(i);

  struct TRunning {
    TInput In;
    std::chrono::steady_clock::time_point Started, Deadline;
    bool Killed = false;
  };
  // How long each input took, to find the ones that make the run long.
  std::vector<std::pair<double, int>> took;
  std::map<pid_t, TRunning> running;
  size_t next = 0;
  int failed = 0;
  auto fail = [&](const TInput& in, const std::string& how) {
    ++failed;
    std::error_code ec;
    fs::create_directories(AOpt.Keep, ec);
    const std::string kept = (fs::path(AOpt.Keep) / fs::path(in.File).filename()).string();
    fs::copy_file(in.File, kept, fs::copy_options::overwrite_existing, ec);
    std::printf("FAILED input %d (%s: %s): %s; kept as %s; again: --road %s --seed %llu --only %d\n%s", in.Index,
                in.Base.c_str(), in.What.c_str(), how.c_str(), kept.c_str(), AOpt.Road.c_str(),
                (unsigned long long)AOpt.Seed, in.Index, Tail(in.Log, 40).c_str());
  };
  while (next < indexes.size() || !running.empty()) {
    while (next < indexes.size() && int(running.size()) < AOpt.Jobs) {
      TInput in = MakeInput(AOpt, *road, bases, dir, indexes[next++]);
      if (AOpt.Verbose) std::printf("input %d (%s: %s)\n", in.Index, in.Base.c_str(), in.What.c_str());
      const pid_t pid = Spawn(self, AOpt.Road, in);
      if (pid < 0) throw std::runtime_error("fork failed");
      const auto now = std::chrono::steady_clock::now();
      running[pid] = {in, now, now + std::chrono::seconds(AOpt.TimeoutSeconds)};
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      auto it = running.find(pid);
      if (it == running.end()) continue;
      const TInput in = it->second.In;
      const bool killed = it->second.Killed;
      took.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.Started).count(),
                        in.Index);
      running.erase(it);
      if (killed) {
        // reported when it was killed
      } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::error_code ec;
        fs::remove(in.File, ec);
      } else if (WIFEXITED(status)) {
        fail(in, "exit code " + std::to_string(WEXITSTATUS(status)));
      } else if (WIFSIGNALED(status)) {
        fail(in, std::string("signal ") + strsignal(WTERMSIG(status)));
      }
      continue;
    }
    // A hang is the only thing told by time, with a cap far beyond a normal run.
    const auto now = std::chrono::steady_clock::now();
    for (auto& [p, r] : running) {
      if (!r.Killed && now > r.Deadline) {
        ::kill(p, SIGKILL);
        r.Killed = true;
        fail(r.In, "no end within " + std::to_string(AOpt.TimeoutSeconds) + " s (killed)");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the children
  }
  std::sort(took.rbegin(), took.rend());
  std::printf("slowest inputs:");
  for (size_t i = 0; i < took.size() && i < 3; ++i) std::printf(" %d (%.1f s)", took[i].second, took[i].first);
  std::printf("\n");
  const std::string range = indexes.empty() ? std::string()
                                            : " (inputs " + std::to_string(indexes.front()) + "-" +
                                                  std::to_string(indexes.back()) + ")";
  if (road->MakeText)
    std::printf("%s road: %zu mutated texts%s, seed %llu: %d failed\n", AOpt.Road.c_str(), indexes.size(),
                range.c_str(), (unsigned long long)AOpt.Seed, failed);
  else
    std::printf("%s road: %zu damaged inputs%s from %zu files, seed %llu: %d failed\n", AOpt.Road.c_str(),
                indexes.size(), range.c_str(), bases.size(), (unsigned long long)AOpt.Seed, failed);
  return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv[2], argv[3]);
  TOptions opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--road") opt.Road = v;
    else if (k == "--seed") opt.Seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--first") opt.First = std::max(0, std::atoi(v.c_str()));
    else if (k == "--count") opt.Count = std::atoi(v.c_str());
    else if (k == "--jobs") opt.Jobs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--timeout") opt.TimeoutSeconds = std::atoi(v.c_str());
    else if (k == "--only") opt.Only = std::atoi(v.c_str());
    else if (k == "--keep") opt.Keep = v;
    else if (k == "--verbose") opt.Verbose = v != "0";
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  try {
    return RunParent(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz run failed: %s\n", e.what());
    return 2;
  }
}
