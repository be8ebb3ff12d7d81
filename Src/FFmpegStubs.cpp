// Placeholder bodies for job routines whose real versions live in the files
// of their concern. Whoever brings a real version deletes its body here.
#include "FFmpeg.h"

namespace {
int NotBuilt(TCustomFFmpegOpt* AJob, const char* AWhat) {
  SetLastOptionErrMsg(std::string(AWhat) + " is not available");
  DefaultLogger()->Log(AJob, llError, "%s is not available", AWhat);
  return AVERROR(ENOSYS);
}
}  // namespace

// --- audio preview
void TCustomFFmpeg::WaveEndRun() {}
void TCustomFFmpeg::WavePause() {}
void TCustomFFmpeg::WaveResume() {}

// --- hooks and preview window
void TCustomFFmpeg::ResetPreview() {
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
int TCustomFFmpeg::opt_VideoHookBitsPixel(void*, const char*, const char*) {
  return NotBuilt(this, "VideoHookBitsPixel");
}
