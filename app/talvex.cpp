// Program start: the application object, the engine, the main window and
// the message loop; then everything in reverse order.
#include <cstdio>

#include "Application.h"
#include "Display.h"
#include "FFLog.h"
#include "Progrs.h"
#include "QtMainThread.h"
#include "global.h"
#include "main.h"

int main(int argc, char** argv) {
  // The window and the players draw on an X display; without one Qt would
  // abort with a core dump.
  std::string why;
  if (!platform::DisplayAvailable(why)) {
    std::fprintf(stderr, "talvex: %s; run it in an X session, or headless as: xvfb-run -a %s\n", why.c_str(),
                 argc > 0 ? argv[0] : "talvex");
    return 2;
  }
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  InstallLogErrorBox();

  int rc;
  {
    TFormMain form;
    FormMain = &form;
    TFormProg prog;
    FormProg = &prog;
    app.OnTerminationSignal([&form](int) { form.close(); });
    form.show();
    rc = app.exec();
    FormProg = nullptr;
  }
  SetShowLogErrorHook(nullptr);
  EngineStop();
  return rc;
}
