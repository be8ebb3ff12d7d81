// Records, globals and helpers shared by the application's units.
#pragma once
#include <QDateTime>
#include <QLocale>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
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

// Entry index of the message table; empty for an index the table lacks.
QString Msg(int index);

// Language setting (a Windows locale id) and LanguageIndex.
int LocaleIdToLanguageIndex(int localeId);
int LanguageIndexToLocaleId(int index);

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
  Foreign,  // anything else: never transformed
  Missing   // cannot be opened or read
};
TLockState FileLockState(const QString& fileName);

// Runs a program (argument vector, no shell) and appends its output lines;
// false when it could not be run to its end within the time-out. exitCode,
// when given, receives the program's exit status (-1 when it did not end
// normally).
bool RunAndCapture(const QStringList& argv, QStringList& lines, int timeoutMs = 60000, int* exitCode = nullptr);

namespace platform { class IMainThread; }
// The process-wide set-up every run of the application's units needs, on the
// main thread right after the QApplication exists: numbers formatted with "."
// (the user's separator goes to the engine explicitly), the engine's
// main-thread service, and the engine's units. EngineStop undoes it.
void EngineStart(platform::IMainThread* mainThread);
void EngineStop();
