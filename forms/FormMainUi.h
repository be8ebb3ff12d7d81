// Layout of the main window: its regions from left to right, the list
// column with the metadata panel, the video area with its control panel, the
// map pane, and the pop-up menu of the list. Built in code; sizes that the
// settings file stores are applied by the window afterwards.
#pragma once
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QToolButton>
#include <QWidget>

namespace platform {
class TThumbList;
class TWebBrowser;
}

namespace forms {

// A picture label that reports clicks (the rating stars).
class TImageLabel : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
  int ImageIndex = 0;
signals:
  void Clicked();
protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

struct TFormMainUi {
  void setupUi(QWidget* form);

  // Regions.
  QSplitter* sSplitter1;  // left column | map pane
  QWidget* plLeft;
  QSplitter* sSplitter3;  // list column | video area
  QWidget* plPlayList;
  QSplitter* sSplitter2;  // file list above the metadata panel
  platform::TThumbList* VideoFileList;
  QWidget* plPlayListBot;
  QWidget* plVideo;
  QWidget* ScrollBox1;  // the cell grid
  QWidget* plVideoControl;
  QWidget* plFullScreenControl;
  QWidget* plRight;
  platform::TWebBrowser* WebBrowser1;

  // Metadata panel.
  TImageLabel* star[5];
  QLabel* lbRating;
  QLabel* lbTitle;
  QComboBox* cbTitle;
  QLabel* lbComment;
  QPlainTextEdit* memComment;
  QToolButton* btnSaveMeta;
  QToolButton* btnSetup;
  QToolButton* btnShowMap;

  // GPS values (kept hidden) and the speed meter.
  QLabel *lbLon, *lbLat, *lbAlt, *lbTmp, *lbDir, *lbSpeed;
  QLabel *lbLonVal, *lbLatVal, *lbAltVal, *lbDirVal, *lbSpeedVal;
  QProgressBar* km;

  // Video control panel.
  QSlider* TrackBar1;
  QToolButton *btnOpen, *btnBegin, *btnBack, *btnPrevStep, *btnPlay, *btnNextStep, *btnForward, *btnEnd, *btnRecyle;
  QLabel *lbPlaySpeed, *lbCur, *lbDuration;
  QLabel* lbFrom;
  QLineEdit* edFrom;
  QToolButton* btnGotoFrom;
  QLabel* lbTo;
  QLineEdit* edTo;
  QToolButton* btnGotoTo;
  QPushButton* btnClip;
  QLabel* lbChannel;
  QComboBox* cbChannel;

  // Full-screen control panel.
  QToolButton *btnBeginFull, *btnBackFull, *btnPrevStepFull, *btnPlayFull, *btnNextStepFull, *btnForwardFull,
      *btnEndFull;
  QLabel* lbPlaySpeedFull;

  // Pop-up menu of the file list.
  QMenu* PopupMenu1;
  QAction* ItemDele;
};

}  // namespace forms
