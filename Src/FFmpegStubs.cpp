// Placeholder bodies for job routines whose real versions live in the files
// of their concern. Whoever brings a real version deletes its body here.
#include "FFmpeg.h"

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

// --- audio preview
void TCustomFFmpeg::WaveEndRun() {}
void TCustomFFmpeg::WavePause() {}
void TCustomFFmpeg::WaveResume() {}

// --- hooks and preview window
void TCustomFFmpeg::ResetPreview() {
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
