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
