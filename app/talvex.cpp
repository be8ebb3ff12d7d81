// Program start: the application object, the engine, the main window and
// the message loop; then everything in reverse order.
#include <QMessageBox>
#include <cstdio>
#include <filesystem>

#include "Application.h"
#include "Display.h"
#include "FolderLock.h"
#include "FFLog.h"
#include "QtMainThread.h"
#include "global.h"
#include "main.h"

namespace {

// The executable's folder, as the window finds it.
std::string ProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // Two instances would share the settings, the category list and "sub.txt",
  // and each keep its own record of the files it unlocked.
  platform::TFolderLock folderLock;
  const std::string folder = ProgramFolder();
  const bool alone = folderLock.Acquire(folder);
  const std::string running = "The program already runs from this folder: " + folder;
  if (!alone) std::fprintf(stderr, "talvex: %s\n", running.c_str());
  // The window and the players draw on an X display; without one Qt would
  // abort with a core dump.
  std::string why;
  if (!platform::DisplayAvailable(why)) {
    if (alone)
      std::fprintf(stderr, "talvex: %s; run it in an X session, or headless as: xvfb-run -a %s\n", why.c_str(),
                   argc > 0 ? argv[0] : "talvex");
    return alone ? 2 : 3;
  }
  platform::TApplication::PrepareEnvironment();
  platform::TApplication app(argc, argv);
  if (!alone) {
    QMessageBox::critical(nullptr, QStringLiteral("Talvex Multiple Channel Player V2.1"),
                          QString::fromStdString(running), QMessageBox::Ok);
    return 3;
  }
  platform::TQtMainThread mainThread;
  EngineStart(&mainThread);
  InstallLogErrorBox();

  const int rc = RunMainWindow(app);
  SetShowLogErrorHook(nullptr);
  EngineStop();
  return rc;
}
