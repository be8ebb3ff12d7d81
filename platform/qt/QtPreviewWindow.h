// The preview window on Qt: a stay-on-top tool window with only a close
// button, centred on the screen and dragged by any point of its picture.
#pragma once

namespace platform {

// Makes CreatePreviewWindow give Qt windows; call on the GUI thread once the
// application object exists.
void InstallQtPreviewWindow();

}  // namespace platform
