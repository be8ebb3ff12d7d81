// Program start: the application object, the engine, the main window and
// the message loop; then everything in reverse order.
#include <QLocale>
#include <clocale>

#include "Application.h"
#include "EngineUnits.h"
#include "FFLog.h"
#include "MyUtils.h"
#include "Progrs.h"
#include "QtMainThread.h"
#include "main.h"

int main(int argc, char** argv) {
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  // FFmpeg and printf read numbers with "."; the user's separators come from QLocale.
  std::setlocale(LC_NUMERIC, "C");
  SetUserDecimalSeparator(QLocale::system().decimalPoint().at(0).toLatin1());

  platform::TQtMainThread mainThread;
  platform::SetMainThread(&mainThread);
  EngineStartup();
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
  EngineShutdown();
  platform::SetMainThread(nullptr);
  return rc;
}
