// The transcoder's preview window, as the engine sees it: a small window that
// shows one bitmap under a caption. The application installs the toolkit's
// window; without one there is no preview window.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace platform {

class TBitmap;

class IPreviewWindow {
public:
  virtual ~IPreviewWindow() = default;
  // Draws the bitmap at the top left corner under the caption; the first
  // call sizes the window to the bitmap and shows it. Main thread only.
  virtual void Paint(TBitmap& ABitmap, const std::string& ACaption) = 0;
};

// AOnClose runs on the main thread when the user closes the window (which
// then hides); the window is freed by its owner.
using TPreviewWindowFactory = std::function<std::unique_ptr<IPreviewWindow>(std::function<void()> AOnClose)>;

void SetPreviewWindowFactory(TPreviewWindowFactory AFactory);
// A new window, or null when no factory is installed. Main thread only.
std::unique_ptr<IPreviewWindow> CreatePreviewWindow(std::function<void()> AOnClose);

} // namespace platform
