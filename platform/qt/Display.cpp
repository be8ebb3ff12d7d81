#include "Display.h"

#include <cstdlib>
#include <dlfcn.h>

namespace platform {

bool DisplayAvailable(std::string& why) {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa && std::string(qpa).rfind("xcb", 0) != 0) return true;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    why = "no X display (DISPLAY is not set)";
    return false;
  }
  // Ask the display itself, through the same library Qt's X11 layer uses,
  // so an unreachable display is reported instead of aborting inside Qt.
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!xcb) return true;  // Qt reports it in its own words
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  bool ok = true;
  if (connect && hasError && disconnect) {
    void* c = connect(display, nullptr);
    ok = c && hasError(c) == 0;
    if (c) disconnect(c);
  }
  dlclose(xcb);
  if (!ok) why = std::string("cannot open the X display ") + display;
  return ok;
}

}  // namespace platform
