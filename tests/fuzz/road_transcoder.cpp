// A damaged file through the transcoder as the clip export runs it: copied
// clips, and on every fifth input a re-encode of the picture.
// Each task runs in the calling thread; a refused file or a failed task is
// fine here, a crash or a hang is not.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FFEncode.h"
#include "FuzzRoads.h"

namespace fuzzmedia {
namespace {

void RunTask(const std::string& AFile, const std::string& AOutput, const std::string& AOptions) {
  TFFEncoder enc;
  enc.SetTriggerEventInMainThread(false);
  enc.OnTerminate = [](TObject*, const TTerminateInfo&) {};
  enc.OnProgress = [](TObject*, PProgressInfo) {};
  const int task = enc.AddTask(AFile);
  if (task < 0) return;
  if (enc.SetOutput(task, AOutput, AOptions, "") < 0) return;
  enc.Start(-1);
  std::error_code ec;
  std::filesystem::remove(AOutput, ec);
}

void RunTranscoderRoad(const std::string& AFile) {
  const std::filesystem::path in(AFile);
  std::string ext = in.extension().string();
  if (ext.empty()) ext = ".mp4";
  const std::string out = AFile + ".out" + ext;
  RunTask(AFile, out, " -ss 1.000 -t 2.000 -acodec copy  -vcodec copy -y ");
  // The generated files are about a second long: a clip inside them as well.
  RunTask(AFile, out, " -ss 0.200 -t 0.500 -acodec copy  -vcodec copy -y ");
  // Inputs are named by their index first.
  if (std::atoi(in.filename().c_str()) % 5 == 0) RunTask(AFile, out, " -t 1.000 -vcodec h264 -y ");
}

const TRoadRegistration Road{"transcoder", EncoderLibraries, RunTranscoderRoad};

} // namespace
} // namespace fuzzmedia
