// Placeholder bodies for job routines whose real versions live in the files
// of their concern. Whoever brings a real version deletes its body here.
#include "FFmpeg.h"

// --- audio preview
void TCustomFFmpeg::WaveEndRun() {}
void TCustomFFmpeg::WavePause() {}
void TCustomFFmpeg::WaveResume() {}

// --- hooks and preview window
void TCustomFFmpeg::ResetPreview() {
  FOutputVideoHook.preview_last_time = 0;
  FOutputVideoHook.preview_cur_time = 0;
}
void TCustomFFmpeg::pre_process_video_frame(TInputStream* ist, AVFrame*) { ++ist->frame_number; }
void TCustomFFmpeg::CallOutputHooks(AVFrame*, AVCodecContext*, int, int64_t, bool& APictureInBitmap) {
  APictureInBitmap = false;
}
void TCustomFFmpeg::DoPostHooks(AVFrame*, AVCodecContext*, int, int64_t, bool&) {}

// --- audio preview feed
void TCustomFFmpeg::PreviewAudioFrame(AVFrame*, AVCodecContext*) {}
