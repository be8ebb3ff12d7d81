// Helpers shared by the files that implement the main window.
#pragma once
#include <QEventLoop>
#include <QImage>
#include <QString>
#include <functional>
#include <string>

#include "IniFile.h"
#include "global.h"

namespace mainwin {

inline std::string S(const QString& s) { return s.toStdString(); }

// A line of the box that names the files refused: the name as shown, then why.
inline QString RefusedLine(const QString& shownName, const QString& reason) {
  return shownName + QStringLiteral(": ") + reason;
}

// Whether both names reach one file (device and inode).
bool SameFile(const QString& a, const QString& b);

// Runs work on a worker thread while the window serves its events; returns
// once the work has ended. The caller's wait (TFormMain::TWaitScope) says
// what runs meanwhile.
void RunServingEvents(const std::function<void()>& work);

// The settings file of the application folder.
inline platform::TIniFile Settings() { return platform::TIniFile(S(IniFileName)); }

}  // namespace mainwin


// What the window asks of a cell's player. A cell without a player (its
// libraries could not be loaded) ignores every request.
namespace mainwin {

void PlayerOpen(CellRec& cell, const QString& fileName, bool paused);
void PlayerSeek(CellRec& cell, int64_t us);
void PlayerSeekToPicture(CellRec& cell, int64_t us);  // that picture itself, not the key picture before it
void PlayerPause(CellRec& cell);
void PlayerResume(CellRec& cell);
void PlayerStop(CellRec& cell);  // waits for the stop
void PlayerStep(CellRec& cell);
void PlayerSetSpeed(CellRec& cell, int factor, bool externalClock);
bool PlayerSpeedIsOne(const CellRec& cell);
void PlayerSetMute(CellRec& cell, bool mute);
bool PlayerMute(const CellRec& cell);
bool PlayerPaused(const CellRec& cell);
bool PlayerStepping(const CellRec& cell);  // a step's picture is still to come
bool PlayerPlaying(const CellRec& cell);   // psPlay or psResume, not paused
bool PlayerStopped(const CellRec& cell);   // psStop
bool PlayerShowing(const CellRec& cell);   // psPlay, psPause, psResume or psStep
QString PlayerFileName(const CellRec& cell);
int64_t PlayerPTS(const CellRec& cell);    // microseconds, -1 when none
bool PlayerSeeking(const CellRec& cell);
bool PlayerDataCut(const CellRec& cell);  // its file was cut short before its data
void PlayerHoldPictures(CellRec& cell, bool hold);  // the picture on screen stays until let go
bool PlayerHeldPictureReady(const CellRec& cell);  // the newest seek's picture waits to be shown
bool PlayerHasPicture(const CellRec& cell);  // a picture of its file is shown
int64_t PlayerShownPTS(const CellRec& cell);  // microseconds of the picture on screen, -1 when none
int64_t PlayerFrameDuration(const CellRec& cell);  // microseconds; 40000 when unknown
// The picture on screen; null when none. With pts, also its moment (-1 when
// unknown), read with it in one go.
QImage PlayerPicture(CellRec& cell, int64_t* pts = nullptr);
QImage PlayerLastPicture(CellRec& cell);  // the same, also once its file has ended
// The first picture of the cell's newest seek while none of it is shown yet.
QImage PlayerSoughtPicture(CellRec& cell, int64_t* pts);
// Shows picture in the cell in place of its player's, fitted as the player
// fits it, until the logo is taken away.
void ShowStill(CellRec& cell, const QImage& picture);
// The cell i of cells shows its still (its picture of before) until its
// player has its new one (TFormMain::KeepStills): marks it in shown and
// times it in since.
void KeepStill(std::vector<char>& shown, int64_t& since, size_t cells, size_t i);

}  // namespace mainwin
