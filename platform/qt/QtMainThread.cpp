/*
 * Implements the main-thread service on Qt's GUI thread, where this object lives. A call made on
 * that thread runs directly. A call from another thread is queued to the GUI thread, and the
 * caller is blocked until it finishes.
 */
#include "QtMainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <exception>

namespace platform {

TQtMainThread::TQtMainThread() {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    moveToThread(app->thread());
    // Whatever way the loop ends, the terminate procedures run before it does.
    connect(app, &QCoreApplication::aboutToQuit, this, [] { RunTerminateProcs(); }, Qt::DirectConnection);
  }
}

bool TQtMainThread::IsMainThread() const { return QThread::currentThread() == thread(); }

void TQtMainThread::RunInMainThread(const std::function<void()>& f) {
  if (IsMainThread()) {
    f();
    return;
  }
  // An exception thrown by f on the GUI thread is caught there. It is rethrown in the calling
  // thread once the blocking call returns.
  std::exception_ptr error;
  QMetaObject::invokeMethod(
      this,
      [&] {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
}

void TQtMainThread::ProcessPending() {
  if (!IsMainThread()) return;
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace platform
