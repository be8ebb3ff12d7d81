// The engine's main-thread service on Qt's event loop: a request from a
// worker runs as a queued call on the GUI thread while the worker waits.
#pragma once
#include <QObject>

#include "MainThread.h"

namespace platform {

class TQtMainThread : public QObject, public IMainThread {
  Q_OBJECT
public:
  // Must be made on the GUI thread after the application object.
  TQtMainThread();
  bool IsMainThread() const override;
  void RunInMainThread(const std::function<void()>& f) override;
  void ProcessPending() override;
};

}  // namespace platform
