// Records, globals and helpers shared by the application's units.
#pragma once
#include <QDateTime>
#include <QLocale>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Date and number formats. Date and time patterns are Qt patterns.
struct TFormatSettings {
  QString ShortDateFormat;
  QString LongDateFormat;
  QString ShortTimeFormat;
  QString LongTimeFormat;
  QChar DateSeparator;
  QChar TimeSeparator;
  int TwoDigitYearCenturyWindow = 70;
  QChar ThousandSeparator;  // QChar() for none
  QChar DecimalSeparator;
  QLocale Locale;           // names of months and days
};

// dt written with pattern in the settings' locale.
QString FormatDateTime(const QString& pattern, const QDateTime& dt, const TFormatSettings& fs);

// One listed file.
struct FileInfoRec {
  QString FileName;
  int64_t Duration = -1;  // microseconds, -1 when the file gives none
  int64_t FileSize = 0;
  int imgw = 0;
  int imgh = 0;
  bool bHasSubTitle = false;
  bool bFlayed = false;
  bool bIsLocked = false;
  QString vcodec;
};

// One entry of a cell's play list, on the common time line in whole seconds.
struct PlayRec {
  int64_t PlayPos = 0;    // start on the time line
  QString DestFile;       // empty for a gap
  int64_t FilePos = 0;    // offset into DestFile where the entry begins
  int64_t FileTime = 0;   // duration of DestFile; 0 for a gap
  int64_t PlayTime = 0;   // length on the time line
  bool bHasFile = false;
  bool bIsLocked = false; // unlocked for playing; locked again when let go
};
constexpr int PlayListSize = 11;

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QWidget;
class TFFPlayer;
namespace platform { class TVideoPanel; }

// One cell of the grid: its panels and controls, its player and its play
// list. The controls and the player belong to the main window.
struct CellRec {
  QWidget* plBack = nullptr;
  platform::TVideoPanel* plVideo = nullptr;
  QWidget* plBar = nullptr;
  QLabel* lbNum = nullptr;
  QLabel* lbPolName = nullptr;
  QLabel* lbRotate = nullptr;
  QToolButton* btnSnd = nullptr;
  QToolButton* btnPic = nullptr;
  QToolButton* btnFullScrn = nullptr;
  QComboBox* cbRotate = nullptr;
  QLineEdit* edFolder = nullptr;
  QToolButton* btnSeleFolder = nullptr;
  TFFPlayer* Player = nullptr;
  // The open of its player that the player's events belong to now; 0 while
  // none does (stopping, or between two opens). Read by the player's threads.
  std::shared_ptr<std::atomic<uint64_t>> PlayerOpen;
  uint8_t VideoStatus = 0;  // 0 not open or opening, 1 open, 2 failed; under VideoStatusLock
  std::array<PlayRec, PlayListSize> PlayList;
  int PlayListNum = 0;
  int nPlayListIndex = -1;
  int64_t SeekSnd = 0;
  int64_t ReopenAt = -1;  // microseconds: its file opens again to go on from there
  // A speed press that set the cells playing came while its file opened.
  bool PlayWhenOpen = false;
};
extern std::vector<CellRec> Cells;

// Whether a 14-character text yyyymmddhhnnss is a valid moment; dt (as
// UTC, so no clock change shifts it) receives it. Never throws.
bool IsDateTime(const QString& text, QDateTime& dt);
// The recording's start when the name (without folder) follows the
// convention device_user+stamp_rest: exactly two "_", a middle part of at
// least 14 characters ending in a valid stamp.
bool RecordingStart(const QString& fileName, QDateTime& start);

// Builds one channel's play list for a main recording starting at S and
// lasting D microseconds, from candidates in their sorted order. duration
// probes a candidate (microseconds, -1 when it gives none) and is asked
// only for names that qualify, and only while the list has room. Returns
// the number of entries.
int BuildChannelPlayList(const QDateTime& S, int64_t D, const QStringList& names,
                         const std::function<int64_t(const QString&)>& duration,
                         std::array<PlayRec, PlayListSize>& list);

extern bool bDebug;
extern QRecursiveMutex* VideoStatusLock;
extern TFormatSettings FmtFixed;
extern TFormatSettings FmtLocale;
extern int MapType;
extern int LanguageIndex;
extern QString SnapPath;
extern bool bShowMap;
extern bool bLoop;
extern std::vector<QString> Messages;

extern QString IniFileName;
constexpr bool bAutoLock = true;
constexpr int CellGap = 1;
extern int FwdSpeed;
extern int RewSpeed;

// Entry index of the message table; the English text where the table
// gives none (empty for an index neither has).
QString Msg(int index);
// The English text of a message number; empty for a number it lacks.
constexpr int EnglishMsgCount = 125;
QString EnglishMsg(int index);

// Language setting (a Windows locale id) and LanguageIndex.
int LocaleIdToLanguageIndex(int localeId);
int LanguageIndexToLocaleId(int index);

// text with its control characters written as \xHH (\uHHHH for the Unicode
// line and paragraph separators), so that a name put into a line of a log
// can never end that line or start a forged one.
QString EscapeControls(const QString& text);

// A file name's bytes as text: false when they are not UTF-8 text that
// gives back the same bytes, for then the text would name another file (the
// one named by what a lossy decoding makes of the bytes).
bool NameFromBytes(const QByteArray& bytes, QString& name);
// A name's bytes shown to the user: text as it is (controls escaped as by
// EscapeControls), each byte that is not part of UTF-8 text as \xHH.
QString ShownName(const QByteArray& bytes);
// The files of a folder whose names end in ext (letter case ignored) and
// that are regular files or links to them, as full names; files whose names
// are not text go to notText by their bytes. The folder ends in "/".
void ListFolderFiles(const QString& folder, const QByteArray& ext, QStringList& names, QList<QByteArray>& notText);

// The system's words for an error number (errno).
QString SystemReason(int err);

// Flushes an open file or folder to the disk: 0, or the error (errno is
// set too). A file system that cannot flush at all says so, which is no
// failure: nothing more is to be had there. Any other error is one: what
// was written may not be on the disk.
int FlushError(int fd);

// Whole seconds as minutes ":" seconds, each at least two digits.
QString SecondsToMMSS(int64_t s);

// Builds FmtLocale and FmtFixed.
void BuildFormatSettings();

// The file lock's key (the setting LockKey) and the tests on a file's first
// bytes.
using TLockKey = std::array<uint8_t, 8>;
constexpr TLockKey DefaultLockKey = {0xD2, 0x47, 0x0E, 0x8C, 0x93, 0xF1, 0xA6, 0xB4};
extern TLockKey LockKey;
// 16 hexadecimal digits; false (key unchanged) otherwise.
bool ParseLockKey(const std::string& hex, TLockKey& key);

enum class TLockState {
  Plain,    // an ISO media file as recorded: may be locked
  Locked,   // the same locked with the key
  Foreign,     // anything else: never transformed
  Missing,     // cannot be opened or read
  Unreachable  // its card or share does not answer: it may be there all the same
};
TLockState FileLockState(const QString& fileName);
// An error that says nothing of the file, only that its card (pulled, its
// driver ended) or share (a server down) does not answer: only a name the
// folder says no file bears (ENOENT, ENOTDIR) is gone.
bool Unreachable(int err);

// Runs a program (argument vector, no shell) and appends its output lines;
// false when it could not be run to its end within the time-out (none when
// timeoutMs <= 0; see platform::RunProcess for what a time-out ends). exitCode,
// when given, receives the program's exit status (-1 when it did not end
// normally). withErrors: the program's error output is among the lines.
// ownerOnly: the files it makes are its owner's alone. signal, when given,
// receives the signal that ended it (0: none did). stop, when raised, ends
// it (false is returned).
bool RunAndCapture(const QStringList& argv, QStringList& lines, int timeoutMs = 60000, int* exitCode = nullptr,
                   bool withErrors = false, bool ownerOnly = false, int* signal = nullptr,
                   const std::atomic<bool>* stop = nullptr);

namespace platform { class IMainThread; }
// The process-wide set-up every run of the application's units needs, on the
// main thread right after the QApplication exists: numbers formatted with "."
// (the user's separator goes to the engine explicitly), the engine's
// main-thread service, and the engine's units. EngineStop undoes it.
void EngineStart(platform::IMainThread* mainThread);
void EngineStop();
