// The pictures of the windows, drawn by the program itself. Indexes and
// names are the ones the window code refers to.
#pragma once
#include <QIcon>
#include <QPixmap>

namespace forms {

// Button pictures of the main window.
enum TMainImage {
  imgOpen = 0, imgBegin = 1, imgBack = 2, imgPrevStep = 3, imgPlay = 4, imgNextStep = 5,
  imgPause = 6, imgForward = 7, imgEnd = 8, imgSetup = 9, imgMap = 10, imgSave = 11,
  imgGoto = 12, imgLoopOn = 26 /* "Play" */, imgLoopOff = 27 /* "Loop" */
};
QIcon MainImage(int index);

// Font icons: 42 empty star, 45 filled star.
constexpr int StarEmpty = 42;
constexpr int StarFilled = 45;
QPixmap FontIcon(int index);

// Map icons: 0 the Baidu page, 1 the Google page.
QIcon MapIcon(int index);

// Named pictures: "snd1", "snd0", "pic", "fullscreen0", "folder" (buttons),
// "pngimg0" (48 px) and "pngimg1" (72 px), the no-video logo.
QPixmap NamedImage(const QString& name);

}  // namespace forms
