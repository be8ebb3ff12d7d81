// Whether the X display the window layer needs can be reached.
#pragma once
#include <string>

namespace platform {

// True when Qt will run on a platform other than X11 (set through
// QT_QPA_PLATFORM), or when the display named by DISPLAY accepts a
// connection. Otherwise false, with the reason in why.
bool DisplayAvailable(std::string& why);

}  // namespace platform
