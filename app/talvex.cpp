// Program start: the application object, the engine, the main window and
// the message loop; then everything in reverse order.
#include "Application.h"
#include "FFLog.h"
#include "Progrs.h"
#include "QtMainThread.h"
#include "global.h"
#include "main.h"

int main(int argc, char** argv) {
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
