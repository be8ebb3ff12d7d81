#include "DropTarget.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace platform {

TDropTarget::TDropTarget(QWidget* window, std::function<void(const QByteArrayList&)> onDrop)
    : QObject(window), FOnDrop(std::move(onDrop)) {
  window->setAcceptDrops(true);
  window->installEventFilter(this);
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
  switch (event->type()) {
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
  return QObject::eventFilter(watched, event);
}

}  // namespace platform
