#include "FFLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include "FFLoad.h"
#include "MyUtils.h"

const char* const LogLevelNames[llTrace + 1] = {"Quiet", "Panic",   "Fatal", "Error", "Warning",
                                                "Info",  "Verbose", "Debug", "Trace"};

TLogLevel AVLevelToLogLevel(int ALevel) {
  int n = ALevel / 8 + 1;
  if (n < llQuiet) n = llQuiet;
  if (n > llTrace) n = llTrace;
  return TLogLevel(n);
}

namespace {

using TClock = std::chrono::system_clock;

enum TLogType { ltAVLog, ltLogger };

constexpr int LogMsgSize = 2048;
constexpr int ReporterInfoSize = 256;
constexpr int LogQueueSize = 128;

// One record, moved whole between the rings. Texts below 2048 bytes live in
// the record itself, longer ones in ExtraMsg.
struct TLogItem {
  TClock::time_point LogTime{};
  TLogType LogType = ltAVLog;
  const void* Reporter = nullptr;  // an FFmpeg object (ltAVLog) or a TObject (ltLogger)
  pid_t ThreadID = 0;
  bool MainThread = false;  // made on the main thread
  TLogLevel LogLevel = llQuiet;
  int Repeats = 0;
  std::unique_ptr<char[]> ExtraMsg;
  int ExtraSize = 0;
  char LogMsg[LogMsgSize];
  char ReporterInfo[ReporterInfoSize];

  TLogItem() { Clear(); }
  TLogItem(TLogItem&&) = default;
  TLogItem& operator=(TLogItem&&) = default;

  char* Text() { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  const char* Text() const { return ExtraMsg ? ExtraMsg.get() : LogMsg; }
  int TextSize() const { return ExtraMsg ? ExtraSize : LogMsgSize; }
  bool Empty() const { return ThreadID == 0; }

  void Clear() {
    LogTime = {};
    LogType = ltAVLog;
    Reporter = nullptr;
    ThreadID = 0;
    MainThread = false;
    LogLevel = llQuiet;
    Repeats = 0;
    ExtraMsg.reset();
    ExtraSize = 0;
    std::memset(LogMsg, 0, sizeof LogMsg);
    std::memset(ReporterInfo, 0, sizeof ReporterInfo);
  }

  // A copy with its own heap text.
  void CopyFrom(const TLogItem& s) {
    LogTime = s.LogTime;
    LogType = s.LogType;
    Reporter = s.Reporter;
    ThreadID = s.ThreadID;
    MainThread = s.MainThread;
    LogLevel = s.LogLevel;
    Repeats = s.Repeats;
    ExtraSize = s.ExtraSize;
    if (s.ExtraMsg) {
      ExtraMsg.reset(new char[s.ExtraSize]);
      std::memcpy(ExtraMsg.get(), s.ExtraMsg.get(), s.ExtraSize);
    } else {
      ExtraMsg.reset();
    }
    std::memcpy(LogMsg, s.LogMsg, sizeof LogMsg);
    std::memcpy(ReporterInfo, s.ReporterInfo, sizeof ReporterInfo);
  }
};

std::unique_ptr<char[]> ZeroedBlock(int ASize) {
  std::unique_ptr<char[]> p(new char[ASize]);
  std::memset(p.get(), 0, ASize);
  return p;
}

// ---- process-wide state -------------------------------------------------
// Locks and rings are made once and never destroyed, so an FFmpeg callback
// that arrives late (libraries still loaded after shut-down) finds them valid.

std::recursive_mutex& AVLogLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::recursive_mutex& LogSettingsLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

// Raised by the unit's shut-down; the FFmpeg callback tests it first.
std::atomic<bool> gClosed{false};

// Settings (process-wide; LogFile under LogSettingsLock).
std::atomic<bool> gActive{true};
std::atomic<int> gAVLevel{LogLevelToAVLevel(llInfo)};
std::string gLogFile;
std::atomic<bool> gLogToFile{false};
std::atomic<int> gLogFlags{AV_LOG_SKIP_REPEATED | AV_LOG_PRINT_LEVEL};
std::atomic<bool> gSynchronous{false};
// Nothing can be delivered: Log and the callback drop everything. Kept for the
// one instance; process-wide so that no caller reads a replaced object.
std::atomic<bool> gSkip{true};
// The one instance has somewhere to put a line (OnLog, or the media log
// file), active or not: the log thread takes records only then.
std::atomic<bool> gHasOutput{false};

// Changed under LogSettingsLock; read without it only to skip taking the lock.
std::atomic<TFFLogger*> LoggerInstance{nullptr};

// The last finished FFmpeg record, for collapsing repeats (under AVLogLock).
TLogItem& LastLogItem() {
  static auto* item = new TLogItem;
  return *item;
}

std::mutex gHookLock;
TShowLogErrorHook gShowLogErrorHook;

// ---- the media log file ---------------------------------------------------
// Only the formatting threads write; a setter closes the file when the name or
// the switch changes. Taken after LogSettingsLock, never before it.
std::mutex gFileLock;
int gFileFd = -1;
std::string gFileOpenName;  // the name gFileFd was opened for

void CloseLogFileLocked() {
  if (gFileFd >= 0) ::close(gFileFd);
  gFileFd = -1;
  gFileOpenName.clear();
}

void CloseLogFile() {
  std::lock_guard<std::mutex> lk(gFileLock);
  CloseLogFileLocked();
}

// ---- rings --------------------------------------------------------------

class TLogQueue {
public:
  TLogQueue() = default;

  // AWrite: the record is finished and waits for the log thread.
  void Push(TLogItem&& AItem, bool AWrite);
  bool Pop(TLogItem& AItem);
  // Takes out the oldest record of AThreadID.
  bool ExtractByThread(TLogItem& AItem, pid_t AThreadID);
  void Clear();
  // Waits up to ATimeout for the event while AReady holds; true when both
  // do. A change of AReady's inputs is announced by Wake.
  bool WaitEvent(std::chrono::milliseconds ATimeout, bool (*AReady)());
  void Wake();

private:
  static int NextIndex(int I) { return (I + 1) % LogQueueSize; }
  void Delete(int AIndex);

  std::array<TLogItem, LogQueueSize> FList;
  std::mutex FLock;
  std::condition_variable FEventCond;
  bool FEvent = false;  // manual reset: set by a push, reset by a pop that empties the ring
  int FHeader = 0;      // the oldest record
  int FTailer = 0;      // the next free slot
};

TLogQueue& LogQueue() {
  static auto* q = new TLogQueue;
  return *q;
}

TLogQueue& PartialLogQueue() {
  static auto* q = new TLogQueue;
  return *q;
}

void StartLogThread();

void TLogQueue::Push(TLogItem&& AItem, bool AWrite) {
  if (AWrite) StartLogThread();
  std::lock_guard<std::mutex> lk(FLock);
  int slot = FTailer;
  FTailer = NextIndex(FTailer);
  if (FTailer == FHeader) {  // full: the oldest record is dropped
    FList[FHeader].Clear();
    FHeader = NextIndex(FHeader);
  }
  FList[slot] = std::move(AItem);
  AItem.Clear();
  FEvent = true;
  FEventCond.notify_all();
}

bool TLogQueue::Pop(TLogItem& AItem) {
  std::lock_guard<std::mutex> lk(FLock);
  bool r = false;
  if (FHeader != FTailer) {
    AItem = std::move(FList[FHeader]);
    FList[FHeader].Clear();
    FHeader = NextIndex(FHeader);
    r = true;
  }
  if (FHeader == FTailer) FEvent = false;
  return r;
}

bool TLogQueue::ExtractByThread(TLogItem& AItem, pid_t AThreadID) {
  std::lock_guard<std::mutex> lk(FLock);
  for (int i = FHeader; i != FTailer; i = NextIndex(i)) {
    if (FList[i].ThreadID == AThreadID) {
      AItem = std::move(FList[i]);
      Delete(i);
      return true;
    }
  }
  return false;
}

void TLogQueue::Delete(int AIndex) {
  FList[AIndex].Clear();
  if (AIndex == FHeader) {
    FHeader = NextIndex(FHeader);
  } else if (NextIndex(AIndex) == FTailer) {
    FTailer = AIndex;
  } else {
    // close the gap: later records move one slot towards the head
    int i = AIndex;
    while (NextIndex(i) != FTailer) {
      FList[i] = std::move(FList[NextIndex(i)]);
      i = NextIndex(i);
    }
    FList[i].Clear();
    FTailer = i;
  }
}

void TLogQueue::Clear() {
  std::lock_guard<std::mutex> lk(FLock);
  for (TLogItem& item : FList) item.Clear();
  FHeader = FTailer = 0;
  FEvent = true;
  FEventCond.notify_all();
}

bool TLogQueue::WaitEvent(std::chrono::milliseconds ATimeout, bool (*AReady)()) {
  std::unique_lock<std::mutex> lk(FLock);
  return FEventCond.wait_for(lk, ATimeout, [this, AReady] { return FEvent && AReady(); });
}

void TLogQueue::Wake() {
  { std::lock_guard<std::mutex> lk(FLock); }
  FEventCond.notify_all();
}

// ---- records ------------------------------------------------------------

void AppendReporter(char* ABuf, int ASize, const char* AFormat, const char* AName, const void* APtr) {
  int len = int(std::strlen(ABuf));
  if (len >= ASize - 1) return;
  my_snprintf(ABuf + len, ASize - len, AFormat, AName, APtr);  // a cut text stays terminated
}

const char* AVItemName(void* obj, const AVClass* cls) {
  const char* n = cls->item_name ? cls->item_name(obj) : nullptr;
  if (!n) n = cls->class_name;
  return n ? n : "";
}

// The context prefix, at most 255 bytes.
void BuildReporterInfo(TLogItem& AItem) {
  char* buf = AItem.ReporterInfo;
  buf[0] = 0;
  if (!AItem.Reporter) return;
  if (AItem.LogType == ltAVLog) {
    void* obj = const_cast<void*>(AItem.Reporter);
    const AVClass* cls = *static_cast<const AVClass* const*>(obj);
    if (!cls) return;
    if (cls->parent_log_context_offset) {
      void* parent = *reinterpret_cast<void**>(static_cast<uint8_t*>(obj) + cls->parent_log_context_offset);
      if (parent) {
        const AVClass* pcls = *static_cast<const AVClass* const*>(parent);
        if (pcls) AppendReporter(buf, ReporterInfoSize, "[%s @ %p] ", AVItemName(parent, pcls), parent);
      }
    }
    AppendReporter(buf, ReporterInfoSize, "[%s @ %p] ", AVItemName(obj, cls), obj);
    return;
  }
  const TObject* sender = static_cast<const TObject*>(AItem.Reporter);
  const TComponent* comp = sender->LogParent();
  if (!comp) comp = dynamic_cast<const TComponent*>(sender);
  if (comp)
    my_snprintf(buf, ReporterInfoSize, "[%s.%s] ", comp->ClassName().c_str(), comp->Name().c_str());
  else
    my_snprintf(buf, ReporterInfoSize, "[%s] ", sender->ClassName().c_str());
}

void InitLogItem(TLogItem& AItem, TLogType ALogType, const void* AReporter, TLogLevel ALogLevel) {
  AItem.Clear();
  AItem.LogType = ALogType;
  AItem.Reporter = AReporter;
  AItem.ThreadID = ::gettid();
  AItem.MainThread = IsMainThread();
  AItem.LogLevel = ALogLevel;
  AItem.LogTime = TClock::now();
  AItem.Repeats = 0;
  BuildReporterInfo(AItem);
}

// ---- formatting and delivery ----------------------------------------------

std::string FormatLogLine(const TLogItem& AItem) {
  std::string line;
  line.reserve(64 + std::strlen(AItem.ReporterInfo) + std::strlen(AItem.Text()));
  char head[64];
  std::time_t t = TClock::to_time_t(AItem.LogTime);
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(AItem.LogTime.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::snprintf(head, sizeof head, "%.2d:%.2d:%.2d.%.3d ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  line += head;
  std::snprintf(head, sizeof head, AItem.MainThread ? "[%.8X]* " : "[%.8X] ", unsigned(AItem.ThreadID));
  line += head;
  line += AItem.ReporterInfo;
  if (gLogFlags.load() & AV_LOG_PRINT_LEVEL) {
    line += '[';
    line += LogLevelNames[AItem.LogLevel];
    line += "] ";
  }
  // every line break (LF, CR or CR LF) becomes CR LF
  for (const char* p = AItem.Text(); *p; ++p) {
    if (*p == '\r') {
      line += "\r\n";
      if (p[1] == '\n') ++p;
    } else if (*p == '\n') {
      line += "\r\n";
    } else {
      line += *p;
    }
  }
  if (AItem.Repeats > 1) {
    std::snprintf(head, sizeof head, " (repeated %d times)", AItem.Repeats);
    line += head;
  }
  return line;
}

// Appends the line to the media log file. A failure turns file output off,
// closes the file and returns the error text (shown once by the caller).
bool WriteToFile(const std::string& AFileName, const std::string& ALine, std::string& AError) {
  std::lock_guard<std::mutex> lk(gFileLock);
  if (!gLogToFile.load()) return true;  // turned off meanwhile (e.g. by a failure in another thread)
  if (gFileFd >= 0 && gFileOpenName != AFileName) CloseLogFileLocked();
  if (gFileFd < 0) {
    int fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      AError = "Cannot open the log file \"" + AFileName + "\": " + std::strerror(errno);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // others may read it, nobody else may write it
      AError = "Cannot open the log file \"" + AFileName + "\": it is in use by another process";
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      gLogToFile.store(false);
      return false;
    }
    gFileFd = fd;
    gFileOpenName = AFileName;
  }
  std::string data = ALine + "\r\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(gFileFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      AError = "Cannot write the log file \"" + AFileName + "\": " + std::strerror(n < 0 ? errno : EIO);
      CloseLogFileLocked();
      gLogToFile.store(false);
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  return true;
}

} // namespace

// Lets the unit's helpers reach the logger's private parts.
struct TLoggerAccess {
  static void UpdateSkip(TFFLogger* l) { l->UpdateSkip(); }
  static TLogEvent OnLogOf(TFFLogger* l) { return l->FOnLog; }
  static bool AutoCreated(TFFLogger* l) { return l->FAutoCreated; }
};

namespace {

// Where a record's OnLog goes, decided when the record is taken for output.
enum class TOnLogRoute { None, Here, MainThread };

TOnLogRoute CurrentOnLogRoute() {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  TFFLogger* logger = LoggerInstance.load();
  if (!logger || !TLoggerAccess::OnLogOf(logger)) return TOnLogRoute::None;
  return logger->TriggerEventInMainThread() ? TOnLogRoute::MainThread : TOnLogRoute::Here;
}

void DeliverOnLog(const TLogItem& AItem, const std::string& ALine, TOnLogRoute ARoute) {
  if (ARoute == TOnLogRoute::None) return;
  // The handler is looked up again where it runs: the logger may have been
  // replaced while this call waited for the main thread.
  auto deliver = [&] {
    TLogEvent handler;
    TObject* sender;
    {
      std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
      TFFLogger* logger = LoggerInstance.load();
      if (!logger) return;
      handler = TLoggerAccess::OnLogOf(logger);
      sender = AItem.LogType == ltLogger ? const_cast<TObject*>(static_cast<const TObject*>(AItem.Reporter))
                                         : static_cast<TObject*>(logger);
    }
    if (handler) handler(sender, int(AItem.ThreadID), AItem.LogLevel, ALine);
  };
  if (ARoute == TOnLogRoute::MainThread)
    CallInMainThread(deliver);
  else
    deliver();
}

// Formats one record into the engine log line, writes it to the media log
// file and hands it to OnLog. Runs with no lock of the logger held.
void FormatAndDispatch(const TLogItem& AItem, TOnLogRoute ARoute = CurrentOnLogRoute()) {
  std::string line = FormatLogLine(AItem);
  if (gLogToFile.load()) {
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
      name = gLogFile;
    }
    std::string error;
    if (!name.empty() && !WriteToFile(name, line, error)) {
      {
        std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
        if (TFFLogger* logger = LoggerInstance.load()) TLoggerAccess::UpdateSkip(logger);
      }
      ShowLogError(error);
    }
  }
  try {
    DeliverOnLog(AItem, line, ARoute);
  } catch (const std::exception& e) {
    ShowLogError(e.what());
  } catch (...) {
    ShowLogError("Unknown error in the OnLog handler");
  }
}

// Records finished while a lock was held, formatted after it is released
// (synchronous mode).
struct TSyncRecords {
  TLogItem Items[2];
  int Count = 0;
  void Dispatch() {
    for (int i = 0; i < Count; ++i) FormatAndDispatch(Items[i]);
  }
};

// Hands a finished record on: to the log thread, or to ASync for formatting
// in this thread once the caller's locks are released.
void Emit(TLogItem&& AItem, TSyncRecords* ASync) {
  if (ASync) {
    ASync->Items[ASync->Count++] = std::move(AItem);
    AItem.Clear();
  } else {
    LogQueue().Push(std::move(AItem), true);
  }
}

// ---- the log thread -------------------------------------------------------

struct TLogThreadState {
  std::mutex Lock;
  std::thread Thread;
  bool Running = false;               // a thread was started and not yet joined
  std::atomic<bool> Terminated{false};  // asked to end
  std::atomic<bool> Finished{false};    // its body has returned
};

TLogThreadState& LogThreadInstance() {
  static auto* s = new TLogThreadState;
  return *s;
}

// Records wait in the ring while there is no logger or it has no output:
// they are delivered once an output is back (by a new logger too), never
// dropped for want of one. The test and the pop are one step under
// LogSettingsLock, so an output removed and set again in between is never
// seen missing.
bool OutputReady() { return gHasOutput.load(); }

bool PopForOutput(TLogItem& AItem, TOnLogRoute& ARoute) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (!OutputReady() || !LogQueue().Pop(AItem)) return false;
  ARoute = CurrentOnLogRoute();
  return true;
}

void LogThreadExecute() {
  TLogThreadState& st = LogThreadInstance();
  TLogItem item;
  while (!st.Terminated.load()) {
    try {
      TOnLogRoute route;
      if (PopForOutput(item, route)) {
        FormatAndDispatch(item, route);
        item.Clear();
      }
    } catch (const std::exception& e) {
      ShowLogError(e.what());
    } catch (...) {
      ShowLogError("Unknown error in the log thread");
    }
    while (!st.Terminated.load() && !LogQueue().WaitEvent(std::chrono::milliseconds(10), OutputReady)) {
    }
  }
  st.Finished.store(true);
}

void StartLogThread() {
  // Closed first: the shut-down holds st.Lock while it serves the main thread,
  // and an OnLog handler run there may log.
  if (gClosed.load()) return;
  TLogThreadState& st = LogThreadInstance();
  std::lock_guard<std::mutex> lk(st.Lock);
  if (st.Running || gClosed.load()) return;
  st.Terminated.store(false);
  st.Finished.store(false);
  st.Thread = std::thread(LogThreadExecute);
  st.Running = true;
}

void StopLogThread() {
  TLogThreadState& st = LogThreadInstance();
  std::lock_guard<std::mutex> lk(st.Lock);
  if (!st.Running) return;
  st.Terminated.store(true);
  // The thread may be waiting for the main thread to deliver OnLog: keep
  // serving it until the thread has ended.
  while (!st.Finished.load()) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  st.Thread.join();
  st.Running = false;
}

} // namespace

// ---- TFFLogger --------------------------------------------------------------

TFFLogger::TFFLogger(TComponent* AOwner) : TFFBaseComponent(AOwner) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  FAutoCreated = false;
  if (LoggerInstance && LoggerInstance.load()->FAutoCreated) delete LoggerInstance.load();  // clears LoggerInstance
  if (LoggerInstance) throw std::runtime_error("Allow creating only one instance of TFFLogger.");
  FTriggerEventInMainThread.store(true);
  LoggerInstance = this;
  UpdateSkip();
}

TFFLogger::~TFFLogger() {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  FOnLog = nullptr;
  if (LoggerInstance == this) {
    LoggerInstance = nullptr;
    gSkip.store(true);
    gHasOutput.store(false);
  }
  CloseLogFile();
}

TFFLogger* DefaultLogger() {
  if (TFFLogger* l = LoggerInstance.load()) return l;
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (!LoggerInstance) {
    auto* l = new TFFLogger(nullptr);
    l->FAutoCreated = true;
  }
  return LoggerInstance;
}

void TFFLogger::UpdateSkip() {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (LoggerInstance != this) return;
  const bool output = FOnLog || (gLogToFile.load() && !gLogFile.empty());
  gSkip.store(!(gActive.load() && output));
  if (!gHasOutput.exchange(output) && output) LogQueue().Wake();  // records kept meanwhile go out now
}

void TFFLogger::Log(const TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg) {
  if (gSkip.load() || LogLevelToAVLevel(ALogLevel) > gAVLevel.load()) return;
  TLogItem item;
  {
    std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
    InitLogItem(item, ltLogger, Sender, ALogLevel);
    int len = int(ALogMsg.size());
    if (len >= LogMsgSize) {
      item.ExtraSize = ((len + 1) / 16) * 16 + 16;
      item.ExtraMsg = ZeroedBlock(item.ExtraSize);
    }
    std::memcpy(item.Text(), ALogMsg.data(), len);
    if (!gSynchronous.load()) {
      LogQueue().Push(std::move(item), true);
      return;
    }
  }
  FormatAndDispatch(item);
}

void TFFLogger::Log(const TObject* Sender, TLogLevel ALogLevel, const char* AFormat, ...) {
  if (gSkip.load() || LogLevelToAVLevel(ALogLevel) > gAVLevel.load()) return;
  va_list ap;
  va_start(ap, AFormat);
  std::string msg = FormatTextV(AFormat, ap);
  va_end(ap);
  Log(Sender, ALogLevel, msg);
}

void TFFLogger::OptLogLevel(const std::string& arg) {
  static const struct {
    const char* Name;
    int Level;
  } names[] = {{"quiet", AV_LOG_QUIET},   {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
               {"error", AV_LOG_ERROR},   {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
               {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE}};
  for (const auto& n : names) {
    if (strcasecmp(arg.c_str(), n.Name) == 0) {
      SetLogLevel(AVLevelToLogLevel(n.Level));
      return;
    }
  }
  size_t pos = 0;
  int level;
  try {
    level = std::stoi(arg, &pos, 10);
  } catch (const std::exception&) {
    pos = 0;
  }
  if (pos == 0 || pos != arg.size()) throw std::invalid_argument("'" + arg + "' is not a valid integer value");
  SetLogLevel(AVLevelToLogLevel(level));
}

void TFFLogger::ClearLogFile() {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  std::lock_guard<std::mutex> flk(gFileLock);
  if (gFileFd >= 0) {
    if (::ftruncate(gFileFd, 0) != 0) {
      // nothing to report to: the next write shows a real failure
    }
  } else if (!gLogFile.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(gLogFile, ec)) std::filesystem::remove(gLogFile, ec);
  }
}

void TFFLogger::InstallAVLogCallback() {
  if (!dyn::av_log_set_callback || !dyn::av_log_set_level)
    throw std::logic_error("InstallAVLogCallback: avutil is not bound");
  dyn::av_log_set_callback(AVLogCallback);
  if (dyn::av_log_set_flags) dyn::av_log_set_flags(gLogFlags.load());
  dyn::av_log_set_level(gAVLevel.load());
}

bool TFFLogger::Active() const { return gActive.load(); }

void TFFLogger::SetActive(bool Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  gActive.store(Value);
  UpdateSkip();
}

TLogLevel TFFLogger::LogLevel() const { return AVLevelToLogLevel(gAVLevel.load()); }

void TFFLogger::SetLogLevel(TLogLevel Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  int level = LogLevelToAVLevel(Value);
  if (level == gAVLevel.load()) return;
  gAVLevel.store(level);
  if (dyn::av_log_set_level) dyn::av_log_set_level(level);
}

std::string TFFLogger::LogFile() const {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  return gLogFile;
}

void TFFLogger::SetLogFile(const std::string& Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (Value == gLogFile) return;
  gLogFile = Value;
  CloseLogFile();
  UpdateSkip();
}

bool TFFLogger::LogToFile() const { return gLogToFile.load(); }

void TFFLogger::SetLogToFile(bool Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (Value == gLogToFile.load()) return;
  gLogToFile.store(Value);
  CloseLogFile();
  UpdateSkip();
}

int TFFLogger::LogFlags() const { return gLogFlags.load(); }

void TFFLogger::SetLogFlags(int Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  if (Value == gLogFlags.load()) return;
  gLogFlags.store(Value);
  if (dyn::av_log_set_flags) dyn::av_log_set_flags(Value);
}

bool TFFLogger::Synchronous() const { return gSynchronous.load(); }

void TFFLogger::SetSynchronous(bool Value) { gSynchronous.store(Value); }

TLogEvent TFFLogger::OnLog() const {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  return FOnLog;
}

void TFFLogger::SetOnLog(const TLogEvent& Value) {
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  FOnLog = Value;
  UpdateSkip();
}

// ---- FFmpeg's log callback ---------------------------------------------------

namespace {

// Appends the formatted message at the end of the record's text, moving it to
// a heap block (4096 bytes, then 2048 more each time) until it fits.
void AppendFormatted(TLogItem& AItem, const char* fmt, va_list vl) {
  int len = int(std::strlen(AItem.Text()));
  for (bool sized = false;;) {
    va_list ap;
    va_copy(ap, vl);
    int n = my_vsnprintf(AItem.Text() + len, size_t(AItem.TextSize() - len - 1), fmt, ap);
    va_end(ap);
    if (n >= 0) return;
    int newSize = AItem.ExtraMsg ? AItem.ExtraSize + 2048 : 4096;
    if (!sized) {
      // Jump close to the size needed at once (the C library writes "%p"
      // shorter; the loop makes up the rest).
      sized = true;
      va_copy(ap, vl);
      int need = std::vsnprintf(nullptr, 0, fmt, ap);
      va_end(ap);
      if (need < 0) {
        // Cannot be formatted at any size (a wide character outside the
        // locale): the piece is dropped instead of growing for ever.
        AItem.Text()[len] = 0;
        return;
      }
      while (newSize < len + need + 1) newSize += 2048;
    }
    std::unique_ptr<char[]> block = ZeroedBlock(newSize);
    std::memcpy(block.get(), AItem.Text(), len);
    if (!AItem.ExtraMsg) std::memset(AItem.LogMsg, 0, sizeof AItem.LogMsg);
    AItem.ExtraMsg = std::move(block);
    AItem.ExtraSize = newSize;
  }
}

void AVLogCallbackBody(void* avcl, int level, const char* fmt, va_list vl) {
  std::optional<TSyncRecords> syncRecords;
  if (gSynchronous.load()) syncRecords.emplace();
  TSyncRecords* sync = syncRecords ? &*syncRecords : nullptr;
  {
    std::lock_guard<std::recursive_mutex> lk(AVLogLock());
    if (gClosed.load()) return;
    DefaultLogger();
    if (gSkip.load()) return;

    pid_t tid = ::gettid();
    TLogItem item;
    if (!PartialLogQueue().ExtractByThread(item, tid)) InitLogItem(item, ltAVLog, avcl, AVLevelToLogLevel(level));

    bool emptyArg = false;
    if (fmt && std::strcmp(fmt, "%s") == 0) {
      va_list ap;
      va_copy(ap, vl);
      const char* s = va_arg(ap, const char*);
      va_end(ap);
      emptyArg = !s || !*s;
    }
    if (fmt && !emptyArg) AppendFormatted(item, fmt, vl);

    char* text = item.Text();
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
      if (*p < 8 || (*p >= 14 && *p < 32)) *p = '?';

    char* lf = std::strrchr(text, '\n');
    if (!lf) {
      PartialLogQueue().Push(std::move(item), false);  // waits for the rest of the line
      return;
    }
    *lf = 0;
    char* rest = lf + 1;
    int restLen = int(std::strlen(rest));
    if (restLen > 0) {
      TLogItem partial;
      InitLogItem(partial, ltAVLog, avcl, AVLevelToLogLevel(level));
      if (restLen >= LogMsgSize) {
        partial.ExtraSize = (restLen / 2048 + 1) * 2048;
        partial.ExtraMsg = ZeroedBlock(partial.ExtraSize);
      }
      std::memcpy(partial.Text(), rest, restLen);
      PartialLogQueue().Push(std::move(partial), false);
      std::memset(rest, 0, restLen);
    }

    TLogItem& last = LastLogItem();
    bool collapse = gLogFlags.load() & AV_LOG_SKIP_REPEATED;
    if (collapse && item.ThreadID == last.ThreadID && item.Reporter == last.Reporter &&
        std::strcmp(item.Text(), last.Text()) == 0) {
      ++last.Repeats;
      last.LogTime = TClock::now();
      return;
    }
    if (last.Repeats > 0) {
      Emit(std::move(last), sync);
      last.Clear();
    }
    if (collapse) last.CopyFrom(item);
    Emit(std::move(item), sync);
  }
  if (sync) sync->Dispatch();
}

} // namespace

void AVLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  if (level >= 0) level &= 0xff;  // upper bits may carry a colour
  if (gClosed.load() || level > gAVLevel.load()) return;
  try {
    AVLogCallbackBody(avcl, level, fmt, vl);
  } catch (...) {
    // nothing may leave FFmpeg's callback
  }
}

// ---- the unit -------------------------------------------------------------

namespace {
void NoLogCallback(void*, int, const char*, va_list) {}
} // namespace

void FFLogInstallAVLogCallback() { DefaultLogger()->InstallAVLogCallback(); }

void FFLogUnitStartup() {
  AVLogLock();
  LogSettingsLock();
  {
    std::lock_guard<std::recursive_mutex> lk(AVLogLock());
    LastLogItem().Clear();
  }
  gClosed.store(false);
}

void FFLogUnitShutdown() {
  // Late callbacks (libraries kept loaded for a player still opening) are
  // turned away: first by FFmpeg itself, then by the closed flag, which the
  // callback tests again under AVLogLock.
  if (dyn::av_log_set_callback) dyn::av_log_set_callback(NoLogCallback);
  gClosed.store(true);
  // Every logging thread that may have seen the log thread's lock free
  // before the flag was raised leaves its lock first: the log thread, kept
  // alive below, takes LogSettingsLock to deliver.
  { std::lock_guard<std::recursive_mutex> lk(AVLogLock()); }
  { std::lock_guard<std::recursive_mutex> lk(LogSettingsLock()); }
  StopLogThread();
  {
    std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
    TFFLogger* logger = LoggerInstance.load();
    if (logger && TLoggerAccess::AutoCreated(logger)) delete logger;
  }
  LogQueue().Clear();
  PartialLogQueue().Clear();
  {
    std::lock_guard<std::recursive_mutex> lk(AVLogLock());
    LastLogItem().Clear();
  }
  std::lock_guard<std::recursive_mutex> lk(LogSettingsLock());
  gLogFile.clear();
  CloseLogFile();
}

// ---- helpers ----------------------------------------------------------------

void SetShowLogErrorHook(const TShowLogErrorHook& AHook) {
  std::lock_guard<std::mutex> lk(gHookLock);
  gShowLogErrorHook = AHook;
}

void ShowLogError(const std::string& AText) {
  TShowLogErrorHook hook;
  {
    std::lock_guard<std::mutex> lk(gHookLock);
    hook = gShowLogErrorHook;
  }
  if (hook) {
    try {
      hook(AText);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", AText.c_str());
}

std::string MediaLogFileName(const std::string& AAppPath, std::time_t ADate) {
  std::tm tm{};
  localtime_r(&ADate, &tm);
  char month[32], day[32];
  std::strftime(month, sizeof month, "%Y%m", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  std::string folder = AAppPath + "log/" + month + "/";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder + day + "Mpeg.txt";
}
