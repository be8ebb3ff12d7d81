// The preview window of a running transcoding job: made on the first painted
// frame, painted on the main thread, and closed by the user for the rest of
// the run.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "PreviewWindow.h"

namespace platform { class TBitmap; }

class TPreviewer {
public:
  TPreviewer();
  // Frees the window on the main thread.
  ~TPreviewer();
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Paints on the main thread and waits; False once the window was closed
  // (or when there is no window service).
  bool PaintFrame(platform::TBitmap* ABitmap, int AFrameNumber, int64_t APTS);
  bool Closed() const { return FClosed->load(); }

private:
  void Paint();  // main thread

  std::unique_ptr<platform::IPreviewWindow> FForm;
  // Shared with the window's close handler, which runs on the main thread.
  std::shared_ptr<std::atomic<bool>> FClosed;
  platform::TBitmap* FBitmap = nullptr;
  int FFrameNumber = 0;
  int64_t FPTS = 0;
};
