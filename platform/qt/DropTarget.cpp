#include "DropTarget.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace platform {

TDropTarget::TDropTarget(QWidget* window, std::function<void(const QByteArrayList&)> onDrop)
    : QObject(window), FWindow(window), FOnDrop(std::move(onDrop)) {
  window->setAcceptDrops(true);
  // Qt hands a drag to the widget under it that takes drops: the window
  // itself, or a child that takes them by default and would keep the
  // files (a text field inserts their names, a native window's container
  // passes them to a window that ignores them).
  QCoreApplication::instance()->installEventFilter(this);
}

QByteArrayList TDropTarget::FileNames(const QMimeData* data) {
  QByteArrayList names;
  if (!data || !data->hasUrls()) return names;
  for (const QUrl& u : data->urls()) {
    if (!u.isLocalFile() || u.toLocalFile().isEmpty()) continue;
    // The path's own bytes: a decoded path turns bytes that are not UTF-8
    // into U+FFFD and so names another file.
    if (u.host().isEmpty())
      names << QByteArray::fromPercentEncoding(u.path(QUrl::FullyEncoded).toLatin1());
    else
      names << QFile::encodeName(u.toLocalFile());
  }
  return names;
}

bool TDropTarget::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != FWindow) return false;
  switch (type) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (!FileNames(e->mimeData()).isEmpty()) {
        e->acceptProposedAction();
        return true;
      }
      break;
    }
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      QByteArrayList names = FileNames(e->mimeData());
      if (!names.isEmpty()) {
        e->acceptProposedAction();
        FOnDrop(names);
        return true;
      }
      break;
    }
    default:
      break;
  }
  return false;
}

}  // namespace platform
