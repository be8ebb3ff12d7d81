// The engine's logger: one process-wide TFFLogger, FFmpeg's log capture, the
// log rings and the one log thread that formats, writes and delivers lines.
#pragma once
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>

#include "FFBaseComponent.h"

// Level n stands for FFmpeg's level (n - 1) * 8.
enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };
extern const char* const LogLevelNames[llTrace + 1];

// FFmpeg level -> TLogLevel: divided by 8 (truncated toward zero), plus 1,
// clamped to llQuiet..llTrace.
TLogLevel AVLevelToLogLevel(int ALevel);
constexpr int LogLevelToAVLevel(TLogLevel ALevel) { return (int(ALevel) - 1) * 8; }

// Sender is the reporter for records of Log and the logger for FFmpeg's.
using TLogEvent = std::function<void(TObject* Sender, int AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg)>;

class TFFLogger : public TFFBaseComponent {
public:
  // Fails with "Allow creating only one instance of TFFLogger." while another
  // (not automatically created) logger exists; an automatic one is replaced.
  explicit TFFLogger(TComponent* AOwner = nullptr);
  ~TFFLogger() override;
  std::string ClassName() const override { return "TFFLogger"; }

  // Queues ALogMsg as it stands (never read as a format).
  void Log(const TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  // printf-style; pass outside text through "%s", never as AFormat.
  void Log(const TObject* Sender, TLogLevel ALogLevel, const char* AFormat, ...)
      __attribute__((format(printf, 4, 5)));

  // FFmpeg level name ("quiet".."trace", any case) or a decimal number;
  // throws std::invalid_argument for anything else.
  void OptLogLevel(const std::string& arg);
  // Empties the open media log file, or deletes the named one when closed.
  void ClearLogFile();
  // Installs the FFmpeg log callback and hands FFmpeg the flags and level;
  // avutil must be bound.
  void InstallAVLogCallback();

  // Settings; all but TriggerEventInMainThread and OnLog are process-wide and
  // outlive the logger object.
  bool Active() const;
  void SetActive(bool Value);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);
  bool LogToFile() const;
  void SetLogToFile(bool Value);
  // Bit 1: FFmpeg's repeated lines are collapsed; bit 2: level names printed.
  int LogFlags() const;
  void SetLogFlags(int Value);
  // Format, write and deliver in the logging thread instead of the log thread.
  bool Synchronous() const;
  void SetSynchronous(bool Value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread.store(Value); }
  TLogEvent OnLog() const;
  void SetOnLog(const TLogEvent& Value);

private:
  friend TFFLogger* DefaultLogger();
  friend struct TLoggerAccess;
  void UpdateSkip();

  bool FAutoCreated = false;
  std::atomic<bool> FTriggerEventInMainThread{true};
  TLogEvent FOnLog;
};

// The process-wide logger, created without owner on first use.
TFFLogger* DefaultLogger();

// FFmpeg's log callback: joins partial lines per thread, cleans control bytes,
// collapses repeats and queues finished lines.
void AVLogCallback(void* avcl, int level, const char* fmt, va_list vl);

// Called by the loader after each successful load of avutil.
void FFLogInstallAVLogCallback();
void FFLogUnitStartup();
// Ends the log thread, drops unwritten records and turns late FFmpeg
// callbacks away.
void FFLogUnitShutdown();

// Shows a logger error (file output failed, OnLog raised). The hook must not
// block: it may run on the log thread or any logging thread. Without a hook
// the text goes to stderr.
using TShowLogErrorHook = std::function<void(const std::string& AText)>;
void SetShowLogErrorHook(const TShowLogErrorHook& AHook);
void ShowLogError(const std::string& AText);

// The media log file of a day: AAppPath + "log/yyyymm/yyyymmddMpeg.txt";
// the folders are created (a failure shows later, when the logger writes).
std::string MediaLogFileName(const std::string& AAppPath, std::time_t ADate = std::time(nullptr));
