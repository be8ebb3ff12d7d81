// Accepts files dropped on a window: the local file names of a drop, in
// order, go to the handler. Installed as an event filter on the window.
#pragma once
#include <QObject>
#include <QStringList>
#include <functional>

class QMimeData;

namespace platform {

class TDropTarget : public QObject {
  Q_OBJECT
public:
  TDropTarget(QWidget* window, std::function<void(const QStringList&)> onDrop);
  static QStringList FileNames(const QMimeData* data);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  std::function<void(const QStringList&)> FOnDrop;
};

}  // namespace platform
