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

// --- stream mapping and metadata options
int TCustomFFmpegOpt::opt_map(void*, const char*, const char*) { return NotBuilt(this, "map"); }
int TCustomFFmpegOpt::opt_map_channel(void*, const char*, const char*) { return NotBuilt(this, "map_channel"); }
int TCustomFFmpegOpt::opt_recording_timestamp(void*, const char*, const char*) {
  return NotBuilt(this, "timestamp");
}
int TCustomFFmpegOpt::opt_attach(void*, const char*, const char*) { return NotBuilt(this, "attach"); }
int TCustomFFmpegOpt::opt_streamid(void*, const char*, const char*) { return NotBuilt(this, "streamid"); }
int TCustomFFmpegOpt::opt_sdp_file(void*, const char*, const char*) { return NotBuilt(this, "sdp_file"); }
int TCustomFFmpegOpt::opt_init_hw_device(void*, const char*, const char*) {
  return NotBuilt(this, "init_hw_device");
}
int TCustomFFmpegOpt::opt_filter_hw_device(void*, const char*, const char*) {
  return NotBuilt(this, "filter_hw_device");
}
