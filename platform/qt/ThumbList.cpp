/*
 * A QListWidget whose items keep a picture, three texts, a background and an opaque pointer in
 * custom data roles. TThumbDelegate paints each item: a fill, the picture scaled into a fixed box
 * at the left, and the texts stacked in TextRect. Items are added empty and then filled by index.
 * A set with an index out of range is ignored, and a get returns a default value.
 */
#include "ThumbList.h"

#include <QPainter>
#include <QStyledItemDelegate>

namespace platform {

namespace {

enum Role { TopRole = Qt::UserRole + 1, InfoRole, BottomRole, PointerRole, ImageRole, BackRole };

class TThumbDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex&) const override {
    // Height 128 is the 120-pixel box plus a 1-pixel inset and 3 pixels of padding above and
    // below. The width is 340 while the view's width is unknown.
    return QSize(opt.rect.width() > 0 ? opt.rect.width() : 340, TThumbList::ThumbHeight + 8);
  }

  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& idx) const override {
    p->save();
    QRect r = opt.rect.adjusted(1, 1, -1, -1);
    bool selected = opt.state & QStyle::State_Selected;
    QVariant back = idx.data(BackRole);
    // The selection colour overrides the item's own background; an item without one is white.
    QColor fill = selected ? QColor(0x87, 0xCE, 0xEB) : (back.isValid() ? back.value<QColor>() : QColor(Qt::white));
    p->fillRect(r, fill);
    if (selected) {
      p->setPen(QPen(Qt::red, 2));
      p->drawRect(r.adjusted(1, 1, -1, -1));
    }
    QRect box(r.left() + 3, r.top() + 3, TThumbList::ThumbWidth, TThumbList::ThumbHeight);
    QImage img = idx.data(ImageRole).value<QImage>();
    if (!img.isNull()) {
      // Example: a 300x300 image in the 150x120 box becomes 120x120, offset 15 pixels from the
      // left edge.
      QSize s = img.size().scaled(box.size(), Qt::KeepAspectRatio);
      QRect dst(box.left() + (box.width() - s.width()) / 2, box.top() + (box.height() - s.height()) / 2,
                s.width(), s.height());
      p->drawImage(dst, img);
    }
    // Each text takes its own lines below the one before, an empty one a
    // line too, and nothing is drawn outside the item's row.
    p->setClipRect(r);
    QRect text = TThumbList::TextRect(opt.rect);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
    auto block = [&](const QFont& font, const QColor& pen, const QString& s) {
      QFontMetrics fm(font);
      // A text too wide for the column breaks first between its label
      // pairs (two blanks), so a label stays with its value.
      QString shown = s;
      // A text wider than the column has every double blank turned into a line break before word
      // wrapping.
      if (fm.horizontalAdvance(s) > text.width()) shown.replace(QStringLiteral("  "), QStringLiteral("\n"));
      p->setFont(font);
      p->setPen(pen);
      p->drawText(text, flags, shown);
      int h = shown.isEmpty() ? 0 : fm.boundingRect(text, flags, shown).height();
      // An empty text still advances by one line height, and each block leaves a 4-pixel gap.
      text.setTop(text.top() + std::max(h, fm.height()) + 4);
    };
    block(TThumbList::TopFont(), Qt::red, idx.data(TopRole).toString());
    block(TThumbList::FactFont(), Qt::black, idx.data(InfoRole).toString());
    block(TThumbList::FactFont(), Qt::black, idx.data(BottomRole).toString());
    p->restore();
  }
};

}  // namespace

TThumbList::TThumbList(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new TThumbDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUniformItemSizes(true);
  setAcceptDrops(false);
  setDragEnabled(false);
}

QRect TThumbList::TextRect(const QRect& item) {
  QRect r = item.adjusted(1, 1, -1, -1);
  int boxRight = r.left() + 3 + ThumbWidth - 1;
  // Example: for an item at x 0 and width 340, r spans x 1 to 338 and boxRight is 153. The text
  // then starts at x 159 with width 177, ending at x 335.
  return QRect(boxRight + 6, r.top() + 3, r.right() - boxRight - 8, r.height() - 6);
}

QFont TThumbList::TopFont() {
  QFont top(QStringLiteral("Arial"));
  top.setPixelSize(15);
  top.setBold(true);
  return top;
}

QFont TThumbList::FactFont() {
  QFont small(QStringLiteral("Arial"));
  small.setPixelSize(13);
  return small;
}

int TThumbList::AppendImage() {
  auto* it = new QListWidgetItem(this);
  // Matches the delegate's 128-pixel height, as uniform item sizes assume.
  it->setSizeHint(QSize(0, ThumbHeight + 8));
  return count() - 1;
}

void TThumbList::DeleteImage(int index) {
  // takeItem detaches the item and hands ownership back, so the delete frees it.
  if (index >= 0 && index < count()) delete takeItem(index);
}

void TThumbList::Clear() { clear(); }

#define THUMB_ACCESSORS(Name, Type, RoleName, Conv)                       \
  void TThumbList::Set##Name(int index, const Type& v) {                 \
    if (auto* it = item(index)) it->setData(RoleName, QVariant::fromValue(v)); \
  }                                                                       \
  Type TThumbList::Name(int index) const {                                \
    auto* it = item(index);                                               \
    return it ? it->data(RoleName).Conv : Type();                         \
  }

THUMB_ACCESSORS(Image, QImage, ImageRole, value<QImage>())
THUMB_ACCESSORS(TopText, QString, TopRole, toString())
THUMB_ACCESSORS(InfoText, QString, InfoRole, toString())
THUMB_ACCESSORS(BottomText, QString, BottomRole, toString())
#undef THUMB_ACCESSORS

void TThumbList::SetUserPointer(int index, void* p) {
  // The pointer is stored as an integer, and the list never frees what it points to.
  if (auto* it = item(index)) it->setData(PointerRole, QVariant::fromValue(reinterpret_cast<quintptr>(p)));
}

void* TThumbList::UserPointer(int index) const {
  auto* it = item(index);
  return it ? reinterpret_cast<void*>(it->data(PointerRole).value<quintptr>()) : nullptr;
}

void TThumbList::SetItemBackground(int index, const QColor& c) {
  if (auto* it = item(index)) it->setData(BackRole, c);
}

int TThumbList::SelectedImage() const {
  auto sel = selectedItems();
  return sel.isEmpty() ? -1 : row(sel.first());
}

void TThumbList::SetSelectedImage(int index) {
  // An index out of range clears the selection instead of moving it.
  if (index >= 0 && index < count()) setCurrentRow(index);
  else clearSelection();
}

}  // namespace platform
