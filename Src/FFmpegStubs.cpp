// Placeholder bodies for job routines whose real versions live in the files
// of their concern. Whoever brings a real version deletes its body here.
#include <cstring>

#include "FFmpeg.h"
#include "TextFile.h"

namespace {
int NotBuilt(TCustomFFmpegOpt* AJob, const char* AWhat) {
  SetLastOptionErrMsg(std::string(AWhat) + " is not available");
  DefaultLogger()->Log(AJob, llError, "%s is not available", AWhat);
  return AVERROR(ENOSYS);
}
}  // namespace

// --- transcode set-up and loop
bool TCustomFFmpeg::InitTranscode() {
  if (FTranscodeInitialized) return true;
  FTranscodeInitialized = true;
  FLastErrMsg = "transcode_init() is not available";
  return false;
}
void TCustomFFmpeg::transcode() {}
void TCustomFFmpeg::FinishTranscode() { FTranscodeCleanuped = true; }

// --- packet output and clean-up
void TCustomFFmpeg::ffmpeg_cleanup() {}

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

// --- output streams
uint8_t* TCustomFFmpegOpt::read_file(const char* filename) {
  std::string bytes;
  if (!filename || !platform::ReadFileBytes(filename, bytes)) {
    DefaultLogger()->Log(this, llError, "Error opening file %s.", filename ? filename : "");
    return nullptr;
  }
  auto* buf = static_cast<uint8_t*>(dyn::av_malloc(bytes.size() + 1));
  if (!buf) return nullptr;
  std::memcpy(buf, bytes.data(), bytes.size());
  buf[bytes.size()] = 0;
  return buf;
}
