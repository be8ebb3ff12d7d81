// The thumbnail list of the main window: one item per file with a picture,
// a top text, an info text, a bottom text and a user pointer the owner
// keeps its record in.
#pragma once
#include <QImage>
#include <QListWidget>

namespace platform {

class TThumbList : public QListWidget {
  Q_OBJECT
public:
  explicit TThumbList(QWidget* parent = nullptr);

  int ImageCount() const { return count(); }
  int AppendImage();  // empty item at the end; its index
  void DeleteImage(int index);
  void Clear();

  void SetImage(int index, const QImage& image);
  QImage Image(int index) const;
  void SetTopText(int index, const QString& text);
  QString TopText(int index) const;
  void SetInfoText(int index, const QString& text);
  QString InfoText(int index) const;
  void SetBottomText(int index, const QString& text);
  QString BottomText(int index) const;
  void SetUserPointer(int index, void* p);
  void* UserPointer(int index) const;
  void SetItemBackground(int index, const QColor& c);

  int SelectedImage() const;  // -1 when none
  void SetSelectedImage(int index);

  // Where an item of that rectangle draws its texts, and their fonts: the
  // top text's and the facts' (info and bottom texts).
  static QRect TextRect(const QRect& item);
  static QFont TopFont();
  static QFont FactFont();

  // Size of the box the picture is drawn into.
  static constexpr int ThumbWidth = 150;
  static constexpr int ThumbHeight = 120;
};

}  // namespace platform
