/*
 * Builds the main window's widget tree in code and stores each widget in a TFormMainUi member, so
 * the window code can reach it by field. setupUi nests three splitters: the left column against
 * the map pane, the list column against the video area, and the file list above the metadata
 * panel. It then fills each region with labels, buttons and edits whose object names match their
 * member names. Small helpers name each widget, make flat icon buttons from MainImage and paint
 * solid backgrounds. The GPS labels, the speed meter, the previous-step buttons and the
 * full-screen panel are created but hidden, and setupUi must run before any member is read, since
 * the pointers are uninitialised until then.
 */
#include "FormMainUi.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "Images.h"
#include "ThumbList.h"
#include "WebBrowser.h"

namespace forms {

// Emits Clicked only for a left-button release inside the label, so a press that is dragged off
// the label before release does not count; the base handler still runs for every release.
void TImageLabel::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit Clicked();
  QLabel::mouseReleaseEvent(e);
}

namespace {

// Sets the object name and returns the same pointer with its own type, so creation, naming and
// assignment fit in one expression.
template <class T>
T* Named(T* w, const char* name) {
  w->setObjectName(QLatin1String(name));
  return w;
}

// Creates an auto-raised tool button showing the picture MainImage draws for image; the 24 by 24
// icon size matches the canvas MainImage paints on, so the icon is not scaled.
QToolButton* Button(QWidget* parent, const char* name, int image) {
  auto* b = Named(new QToolButton(parent), name);
  b->setIcon(MainImage(image));
  b->setIconSize(QSize(24, 24));
  b->setAutoRaise(true);
  return b;
}

// Sets the window colour role to c; setAutoFillBackground is needed because a plain child QWidget
// does not paint its background otherwise.
void Paint(QWidget* w, const QColor& c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, c);
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

}  // namespace

// Every widget is parented to form or one of its descendants, so Qt deletes them together with the
// form.
void TFormMainUi::setupUi(QWidget* form) {
  form->setObjectName(QStringLiteral("FormMain"));
  form->setWindowTitle(QStringLiteral("Talvex Multiple Channel Player V2.1"));
  form->resize(1180, 657);
  QFont font(QStringLiteral("Arial Narrow"));
  font.setPixelSize(14);
  form->setFont(font);

  // The outer layout holds only the top splitter, so the splitter fills the form less a 2-pixel
  // border.
  auto* outer = new QHBoxLayout(form);
  outer->setContentsMargins(2, 2, 2, 2);
  outer->setSpacing(0);

  sSplitter1 = Named(new QSplitter(Qt::Horizontal, form), "sSplitter1");
  sSplitter1->setHandleWidth(5);
  // With collapsing off, neither side can be dragged down to zero width and vanish; the same holds
  // for the other two splitters.
  sSplitter1->setChildrenCollapsible(false);
  outer->addWidget(sSplitter1);

  // Left column: list column and video area.
  plLeft = Named(new QWidget(sSplitter1), "plLeft");
  auto* leftLay = new QHBoxLayout(plLeft);
  leftLay->setContentsMargins(0, 0, 0, 0);
  sSplitter3 = Named(new QSplitter(Qt::Horizontal, plLeft), "sSplitter3");
  sSplitter3->setHandleWidth(5);
  sSplitter3->setChildrenCollapsible(false);
  leftLay->addWidget(sSplitter3);

  plPlayList = Named(new QWidget(sSplitter3), "plPlayList");
  auto* listLay = new QVBoxLayout(plPlayList);
  listLay->setContentsMargins(0, 0, 0, 0);
  sSplitter2 = Named(new QSplitter(Qt::Vertical, plPlayList), "sSplitter2");
  sSplitter2->setHandleWidth(5);
  sSplitter2->setChildrenCollapsible(false);
  listLay->addWidget(sSplitter2);
  VideoFileList = Named(new platform::TThumbList(sSplitter2), "VideoFileList");
  // With CustomContextMenu the list emits customContextMenuRequested rather than showing a menu of
  // its own.
  VideoFileList->setContextMenuPolicy(Qt::CustomContextMenu);

  plPlayListBot = Named(new QWidget(sSplitter2), "plPlayListBot");
  Paint(plPlayListBot, Qt::black);
  // The palette is read back after Paint, so the black window colour is kept while the text colour
  // turns white; a fresh palette would lose the black fill.
  QPalette white = plPlayListBot->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  plPlayListBot->setPalette(white);
  auto* bot = new QGridLayout(plPlayListBot);
  bot->setContentsMargins(6, 6, 6, 6);
  lbRating = Named(new QLabel(QStringLiteral("Rating"), plPlayListBot), "lbRating");
  bot->addWidget(lbRating, 0, 0);
  auto* stars = new QHBoxLayout;
  stars->setSpacing(2);
  // Five labels, indexed 0 to 4, are named star1 to star5; ImageIndex records which FontIcon
  // picture is shown and starts at StarEmpty to match the pixmap set beside it.
  for (int i = 0; i < 5; ++i) {
    star[i] = new TImageLabel(plPlayListBot);
    star[i]->setObjectName(QStringLiteral("star%1").arg(i + 1));
    star[i]->ImageIndex = StarEmpty;
    star[i]->setPixmap(FontIcon(StarEmpty));
    star[i]->setCursor(Qt::PointingHandCursor);
    stars->addWidget(star[i]);
  }
  // The stretch keeps the stars packed at the left end of their grid cell.
  stars->addStretch();
  bot->addLayout(stars, 0, 1);
  lbTitle = Named(new QLabel(QStringLiteral("Category"), plPlayListBot), "lbTitle");
  bot->addWidget(lbTitle, 1, 0);
  cbTitle = Named(new QComboBox(plPlayListBot), "cbTitle");
  // Editable with NoInsert: the user may type a new category, but pressing Enter does not add it
  // to the list, and the text is capped at 100 characters.
  cbTitle->setEditable(true);
  cbTitle->setInsertPolicy(QComboBox::NoInsert);
  cbTitle->lineEdit()->setMaxLength(100);
  bot->addWidget(cbTitle, 1, 1);
  lbComment = Named(new QLabel(QStringLiteral("Comment"), plPlayListBot), "lbComment");
  // AlignTop keeps the Comment label level with the first line of the multi-line edit instead of
  // centred on its height.
  bot->addWidget(lbComment, 2, 0, Qt::AlignTop);
  memComment = Named(new QPlainTextEdit(plPlayListBot), "memComment");
  // Tab moves through the window's controls; the comment holds no tabs.
  memComment->setTabChangesFocus(true);
  bot->addWidget(memComment, 2, 1);
  auto* buttons = new QHBoxLayout;
  btnSaveMeta = Button(plPlayListBot, "btnSaveMeta", imgSave);
  btnSetup = Button(plPlayListBot, "btnSetup", imgSetup);
  btnShowMap = Button(plPlayListBot, "btnShowMap", imgMap);
  buttons->addStretch();
  buttons->addWidget(btnSaveMeta);
  buttons->addWidget(btnSetup);
  buttons->addWidget(btnShowMap);
  // The button row spans both grid columns in row 3, and its leading stretch pushes the three
  // buttons to the right.
  bot->addLayout(buttons, 3, 0, 1, 2);
  // GPS values: kept hidden, yet filled while a track plays.
  lbLon = Named(new QLabel(plPlayListBot), "lbLon");
  lbLat = Named(new QLabel(plPlayListBot), "lbLat");
  lbAlt = Named(new QLabel(plPlayListBot), "lbAlt");
  lbTmp = Named(new QLabel(plPlayListBot), "lbTmp");
  lbDir = Named(new QLabel(plPlayListBot), "lbDir");
  lbSpeed = Named(new QLabel(plPlayListBot), "lbSpeed");
  lbLonVal = Named(new QLabel(plPlayListBot), "lbLonVal");
  lbLatVal = Named(new QLabel(plPlayListBot), "lbLatVal");
  lbAltVal = Named(new QLabel(plPlayListBot), "lbAltVal");
  lbDirVal = Named(new QLabel(plPlayListBot), "lbDirVal");
  lbSpeedVal = Named(new QLabel(plPlayListBot), "lbSpeedVal");
  km = Named(new QProgressBar(plPlayListBot), "km");
  // Values outside 0 to 200 passed to setValue leave a QProgressBar unchanged.
  km->setRange(0, 200);
  // The static_casts give the braced list a single element type, QWidget*, so the range-for can
  // deduce an initializer_list; the same pattern recurs below.
  for (QWidget* w : {static_cast<QWidget*>(lbLon), static_cast<QWidget*>(lbLat), static_cast<QWidget*>(lbAlt),
                     static_cast<QWidget*>(lbTmp), static_cast<QWidget*>(lbDir), static_cast<QWidget*>(lbSpeed),
                     static_cast<QWidget*>(lbLonVal), static_cast<QWidget*>(lbLatVal),
                     static_cast<QWidget*>(lbAltVal), static_cast<QWidget*>(lbDirVal),
                     static_cast<QWidget*>(lbSpeedVal), static_cast<QWidget*>(km)})
    w->hide();
  // When the column is resized, the extra height goes to the file list and the metadata panel
  // keeps its height.
  sSplitter2->setStretchFactor(0, 1);
  sSplitter2->setStretchFactor(1, 0);

  // Video area: the cell grid above the control panel.
  plVideo = Named(new QWidget(sSplitter3), "plVideo");
  auto* videoLay = new QVBoxLayout(plVideo);
  videoLay->setContentsMargins(0, 0, 0, 0);
  videoLay->setSpacing(0);
  ScrollBox1 = Named(new QWidget(plVideo), "ScrollBox1");
  Paint(ScrollBox1, Qt::black);
  // Stretch 1 gives all spare height to the black cell grid, while the control panel stays at its
  // fixed 120 pixels.
  videoLay->addWidget(ScrollBox1, 1);
  plVideoControl = Named(new QWidget(plVideo), "plVideoControl");
  plVideoControl->setFixedHeight(120);
  videoLay->addWidget(plVideoControl);
  auto* ctl = new QVBoxLayout(plVideoControl);
  ctl->setContentsMargins(6, 4, 6, 4);
  TrackBar1 = Named(new QSlider(Qt::Horizontal, plVideoControl), "TrackBar1");
  // A range of 0 to 0 leaves the slider with nowhere to move until a wider range is set.
  TrackBar1->setRange(0, 0);
  ctl->addWidget(TrackBar1);
  auto* row1 = new QHBoxLayout;
  btnOpen = Button(plVideoControl, "btnOpen", imgOpen);
  btnBegin = Button(plVideoControl, "btnBegin", imgBegin);
  btnBack = Button(plVideoControl, "btnBack", imgBack);
  btnPrevStep = Button(plVideoControl, "btnPrevStep", imgPrevStep);
  // The hidden button keeps its place in the row; showing it again puts it back between Back and
  // Play, since layouts skip hidden widgets.
  btnPrevStep->hide();
  btnPlay = Button(plVideoControl, "btnPlay", imgPlay);
  btnNextStep = Button(plVideoControl, "btnNextStep", imgNextStep);
  btnForward = Button(plVideoControl, "btnForward", imgForward);
  btnEnd = Button(plVideoControl, "btnEnd", imgEnd);
  // Starts with the loop-off picture; MainImage draws imgLoopOn with the same shape in red.
  btnRecyle = Button(plVideoControl, "btnRecyle", imgLoopOff);
  lbPlaySpeed = Named(new QLabel(QStringLiteral("1X"), plVideoControl), "lbPlaySpeed");
  lbCur = Named(new QLabel(QStringLiteral("00:00"), plVideoControl), "lbCur");
  lbDuration = Named(new QLabel(QStringLiteral("00:00"), plVideoControl), "lbDuration");
  // The list order is the left-to-right order of the controls on screen.
  for (QWidget* w : {static_cast<QWidget*>(btnOpen), static_cast<QWidget*>(btnBegin),
                     static_cast<QWidget*>(btnBack), static_cast<QWidget*>(btnPrevStep),
                     static_cast<QWidget*>(btnPlay), static_cast<QWidget*>(btnNextStep),
                     static_cast<QWidget*>(btnForward), static_cast<QWidget*>(btnEnd),
                     static_cast<QWidget*>(btnRecyle), static_cast<QWidget*>(lbPlaySpeed)})
    row1->addWidget(w);
  row1->addStretch();
  row1->addWidget(lbCur);
  // The separator label has no member, since nothing reads it.
  row1->addWidget(new QLabel(QStringLiteral("/"), plVideoControl));
  row1->addWidget(lbDuration);
  ctl->addLayout(row1);
  auto* row2 = new QHBoxLayout;
  lbFrom = Named(new QLabel(QStringLiteral("From"), plVideoControl), "lbFrom");
  edFrom = Named(new QLineEdit(plVideoControl), "edFrom");
  edFrom->setMaximumWidth(90);
  btnGotoFrom = Button(plVideoControl, "btnGotoFrom", imgGoto);
  lbTo = Named(new QLabel(QStringLiteral("To"), plVideoControl), "lbTo");
  edTo = Named(new QLineEdit(plVideoControl), "edTo");
  edTo->setMaximumWidth(90);
  btnGotoTo = Button(plVideoControl, "btnGotoTo", imgGoto);
  btnClip = Named(new QPushButton(QStringLiteral("Export"), plVideoControl), "btnClip");
  lbChannel = Named(new QLabel(QStringLiteral("Channel"), plVideoControl), "lbChannel");
  cbChannel = Named(new QComboBox(plVideoControl), "cbChannel");
  cbChannel->addItems({QStringLiteral("1"), QStringLiteral("2")});
  // Index 1 preselects the second entry, so the combo shows 2 at start.
  cbChannel->setCurrentIndex(1);
  for (QWidget* w : {static_cast<QWidget*>(lbFrom), static_cast<QWidget*>(edFrom),
                     static_cast<QWidget*>(btnGotoFrom), static_cast<QWidget*>(lbTo), static_cast<QWidget*>(edTo),
                     static_cast<QWidget*>(btnGotoTo), static_cast<QWidget*>(btnClip)})
    row2->addWidget(w);
  row2->addStretch();
  row2->addWidget(lbChannel);
  row2->addWidget(cbChannel);
  ctl->addLayout(row2);

  // Full-screen control panel, placed when full screen is entered.
  plFullScreenControl = Named(new QWidget(plVideo), "plFullScreenControl");
  plFullScreenControl->setFixedSize(212, 39);
  Paint(plFullScreenControl, QColor(0xA6, 0xCA, 0xF0));
  auto* full = new QHBoxLayout(plFullScreenControl);
  full->setContentsMargins(2, 2, 2, 2);
  full->setSpacing(0);
  btnBeginFull = Button(plFullScreenControl, "btnBeginFull", imgBegin);
  btnBackFull = Button(plFullScreenControl, "btnBackFull", imgBack);
  btnPrevStepFull = Button(plFullScreenControl, "btnPrevStepFull", imgPrevStep);
  btnPlayFull = Button(plFullScreenControl, "btnPlayFull", imgPlay);
  btnNextStepFull = Button(plFullScreenControl, "btnNextStepFull", imgNextStep);
  btnForwardFull = Button(plFullScreenControl, "btnForwardFull", imgForward);
  btnEndFull = Button(plFullScreenControl, "btnEndFull", imgEnd);
  lbPlaySpeedFull = Named(new QLabel(QStringLiteral("1X"), plFullScreenControl), "lbPlaySpeedFull");
  for (QWidget* w : {static_cast<QWidget*>(btnBeginFull), static_cast<QWidget*>(btnBackFull),
                     static_cast<QWidget*>(btnPrevStepFull), static_cast<QWidget*>(btnPlayFull),
                     static_cast<QWidget*>(btnNextStepFull), static_cast<QWidget*>(btnForwardFull),
                     static_cast<QWidget*>(btnEndFull), static_cast<QWidget*>(lbPlaySpeedFull)})
    full->addWidget(w);
  // Hiding this button on its own keeps it hidden even after the panel is shown.
  btnPrevStepFull->hide();
  plFullScreenControl->hide();

  // Map pane.
  plRight = Named(new QWidget(sSplitter1), "plRight");
  auto* rightLay = new QVBoxLayout(plRight);
  rightLay->setContentsMargins(0, 0, 0, 0);
  WebBrowser1 = Named(new platform::TWebBrowser(plRight), "WebBrowser1");
  rightLay->addWidget(WebBrowser1);
  // Extra width on a window resize goes to the map pane and to the video area, while the left
  // column and the list column keep their widths.
  sSplitter1->setStretchFactor(0, 0);
  sSplitter1->setStretchFactor(1, 1);
  sSplitter3->setStretchFactor(0, 0);
  sSplitter3->setStretchFactor(1, 1);

  // Files dropped anywhere on the window go to the file list: the text
  // fields take no drops of their own.
  for (QWidget* w : {static_cast<QWidget*>(cbTitle->lineEdit()), static_cast<QWidget*>(memComment),
                     memComment->viewport(), static_cast<QWidget*>(edFrom), static_cast<QWidget*>(edTo)})
    w->setAcceptDrops(false);

  // The menu is parented to form and starts empty except for Delete; ItemDele is kept as a member
  // so its triggered signal can be connected.
  PopupMenu1 = Named(new QMenu(form), "PopupMenu1");
  ItemDele = Named(PopupMenu1->addAction(QStringLiteral("Delete")), "ItemDele");
}

}  // namespace forms
