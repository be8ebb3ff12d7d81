// Accepts files dropped anywhere on a window: the local file names of a
// drop, in order and as their bytes (a name need not be text), go to the
// handler, whichever part of the window Qt hands the drop to (also one
// that takes drops of its own: a text field, a native window's container).
// Filters the application's events.
#pragma once
#include <QObject>
#include <QByteArrayList>
#include <functional>

class QMimeData;

namespace platform {

class TDropTarget : public QObject {
  Q_OBJECT
public:
  TDropTarget(QWidget* window, std::function<void(const QByteArrayList&)> onDrop);
  static QByteArrayList FileNames(const QMimeData* data);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QWidget* FWindow;
  std::function<void(const QByteArrayList&)> FOnDrop;
};

}  // namespace platform
