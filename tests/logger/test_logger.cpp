// The engine's logger against the real avutil (bound by the loader) and real
// log files in a temporary folder. The test's main thread is the engine's
// main thread and is pumped wherever a test waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestMain.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "MainThread.h"
#include "Wait.h"

namespace fs = std::filesystem;

namespace {

// Lets a test wait until another thread waits for the main thread.
class TCountingMainThread : public platform::PlainMainThread {
public:
  void RunInMainThread(const std::function<void()>& f) override {
    {
      std::lock_guard<std::mutex> lk(FCountLock);
      ++FCallers;
    }
    FCountCond.notify_all();
    PlainMainThread::RunInMainThread([&] {
      f();
      std::lock_guard<std::mutex> lk(FCountLock);
      ++FServed;
    });
  }
  // Serves the main thread until ACount calls have run since the last reset.
  void ServeCalls(int ACount) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(FCountLock);
        if (FServed >= ACount) return;
      }
      WaitAndProcess(5);
    }
  }
  // True once a call has arrived since the last wait (bounded only to stop a hang).
  bool WaitForCaller(int ms) {
    std::unique_lock<std::mutex> lk(FCountLock);
    if (!FCountCond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return FCallers > 0; })) return false;
    FCallers = 0;
    return true;
  }
  void ResetCallers() {
    std::lock_guard<std::mutex> lk(FCountLock);
    FCallers = 0;
    FServed = 0;
  }

private:
  std::mutex FCountLock;
  std::condition_variable FCountCond;
  int FCallers = 0;
  int FServed = 0;
};

TCountingMainThread* MainThreadService = nullptr;

std::string Hex8(unsigned v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.8X", v);
  return b;
}

std::string PtrText(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return b;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// "hh:nn:ss.zzz [TID]* " or "[TID] ", then the rest of the line.
const std::regex LineHead(R"(^\d{2}:\d{2}:\d{2}\.\d{3} \[([0-9A-F]{8,})\](\*?) )");

struct TLine {
  TObject* Sender;
  int ThreadID;
  TLogLevel Level;
  std::string Text;

  std::string Rest() const {  // the line after time and thread
    std::smatch m;
    return std::regex_search(Text, m, LineHead) ? m.suffix().str() : "<bad head> " + Text;
  }
  bool OnMainThread() const {
    std::smatch m;
    return std::regex_search(Text, m, LineHead) && m[2] == "*";
  }
};

// Runs steps on a thread of its own, one at a time; the caller waits and keeps
// the main thread served meanwhile.
class TStepThread {
public:
  TStepThread() : FThread([this] { Run(); }) { Do([this] { FTid = ::gettid(); }); }
  ~TStepThread() {
    {
      std::lock_guard<std::mutex> lk(FLock);
      FStop = true;
    }
    FCond.notify_all();
    FThread.join();
  }
  void Do(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lk(FLock);
      FStep = std::move(f);
      FDone = false;
    }
    FCond.notify_all();
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(FLock);
        if (FDone) return;
      }
      MainThreadService->WaitAndProcess(2);
    }
  }
  pid_t Tid() const { return FTid; }

private:
  void Run() {
    std::unique_lock<std::mutex> lk(FLock);
    for (;;) {
      FCond.wait(lk, [this] { return FStop || FStep; });
      if (FStop) return;
      auto step = std::move(FStep);
      FStep = nullptr;
      lk.unlock();
      step();
      lk.lock();
      FDone = true;
    }
  }
  std::mutex FLock;
  std::condition_variable FCond;
  std::function<void()> FStep;
  bool FDone = true;
  bool FStop = false;
  pid_t FTid = 0;
  std::thread FThread;
};

class TNamedComponent : public TFFBaseComponent {
public:
  TNamedComponent(std::string AClass, std::string AName) : FClass(std::move(AClass)) { SetName(AName); }
  std::string ClassName() const override { return FClass; }

private:
  std::string FClass;
};

class TPlainObject : public TObject {
public:
  std::string ClassName() const override { return "TPlainObject"; }
};

// Stands for a transcoding job: it logs as itself, the line names its encoder.
class TJob : public TObject {
public:
  explicit TJob(const TComponent* AParent) : FParent(AParent) {}
  std::string ClassName() const override { return "TFFmpeg"; }
  const TComponent* LogParent() const override { return FParent; }

private:
  const TComponent* FParent;
};

void CallAVLogCallback(void* avcl, int level, const char* fmt, ...) {
  va_list vl;
  va_start(vl, fmt);
  AVLogCallback(avcl, level, fmt, vl);
  va_end(vl);
}

class LoggerTest : public testing::Test {
protected:
  void SetUp() override {
    static int counter = 0;
    Dir = fs::temp_directory_path() / ("logger_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    fs::create_directories(Dir);
    Logger = std::make_unique<TFFLogger>();
    Attach();
    SetShowLogErrorHook([this](const std::string& t) {
      std::lock_guard<std::mutex> lk(Lock);
      Errors.push_back(t);
    });
  }

  void TearDown() override {
    Logger->SetActive(true);
    Logger->SetSynchronous(false);
    Logger->SetTriggerEventInMainThread(true);
    Logger->SetLogFlags(3);
    Logger->SetLogLevel(llInfo);
    Attach();
    Flush();
    Logger->SetLogToFile(false);
    Logger->SetLogFile("");
    Logger.reset();
    SetShowLogErrorHook(nullptr);
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  void Attach() {
    Logger->SetName("Log1");
    Logger->SetOnLog([this](TObject* s, int tid, TLogLevel l, const std::string& m) {
      std::lock_guard<std::mutex> lk(Lock);
      Lines.push_back({s, tid, l, m});
    });
  }

  bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
    return testsupport::ServeUntil(
        [&] {
          std::lock_guard<std::mutex> lk(Lock);
          return pred();
        },
        ms);
  }

  // Everything queued before the marker has been delivered once it arrives.
  void Flush() {
    Logger->Log(nullptr, llQuiet, "--flush--");
    ASSERT_TRUE(WaitUntil([&] { return !Lines.empty() && Lines.back().Text.find("--flush--") != std::string::npos; }));
    std::lock_guard<std::mutex> lk(Lock);
    Lines.pop_back();
  }

  std::vector<TLine> TakeLines() {
    std::lock_guard<std::mutex> lk(Lock);
    std::vector<TLine> r;
    r.swap(Lines);
    return r;
  }

  std::vector<std::string> TakeRests() {
    std::vector<std::string> r;
    for (const TLine& l : TakeLines()) r.push_back(l.Rest());
    return r;
  }

  fs::path Dir;
  std::unique_ptr<TFFLogger> Logger;
  std::mutex Lock;
  std::vector<TLine> Lines;
  std::vector<std::string> Errors;
};

TEST_F(LoggerTest, LevelsMapToFFmpegLevels) {
  const struct {
    TLogLevel Level;
    int AVLevel;
    const char* Name;
  } levels[] = {{llQuiet, AV_LOG_QUIET, "Quiet"},     {llPanic, AV_LOG_PANIC, "Panic"},
                {llFatal, AV_LOG_FATAL, "Fatal"},     {llError, AV_LOG_ERROR, "Error"},
                {llWarning, AV_LOG_WARNING, "Warning"}, {llInfo, AV_LOG_INFO, "Info"},
                {llVerbose, AV_LOG_VERBOSE, "Verbose"}, {llDebug, AV_LOG_DEBUG, "Debug"},
                {llTrace, AV_LOG_TRACE, "Trace"}};
  for (const auto& c : levels) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LogLevelToAVLevel(c.Level), c.AVLevel);
    EXPECT_EQ(AVLevelToLogLevel(c.AVLevel), c.Level);
    EXPECT_STREQ(LogLevelNames[c.Level], c.Name);
    Logger->SetLogLevel(c.Level);
    EXPECT_EQ(Logger->LogLevel(), c.Level);
    EXPECT_EQ(dyn::av_log_get_level(), c.AVLevel);  // handed on to FFmpeg
  }

  const struct {
    int AVLevel;
    TLogLevel Level;
  } back[] = {{-100, llQuiet}, {-8, llQuiet}, {-7, llPanic}, {7, llPanic},
              {20, llError},   {31, llWarning}, {56, llTrace}, {1000, llTrace}};
  for (const auto& c : back) EXPECT_EQ(AVLevelToLogLevel(c.AVLevel), c.Level) << c.AVLevel;

  const struct {
    const char* Arg;
    TLogLevel Level;
  } opts[] = {{"Warning", llWarning}, {"QUIET", llQuiet}, {"trace", llTrace}, {"20", llError}, {"-8", llQuiet}};
  for (const auto& c : opts) {
    Logger->OptLogLevel(c.Arg);
    EXPECT_EQ(Logger->LogLevel(), c.Level) << c.Arg;
  }
  EXPECT_THROW(Logger->OptLogLevel("loud"), std::invalid_argument);
  EXPECT_THROW(Logger->OptLogLevel("12abc"), std::invalid_argument);
}

TEST_F(LoggerTest, LevelFilterAndNothingQueuedWithoutOutput) {
  Logger->SetLogLevel(llError);
  for (int l = llQuiet; l <= llTrace; ++l) {
    Logger->Log(nullptr, TLogLevel(l), "level %d", l);
    dyn::av_log(nullptr, LogLevelToAVLevel(TLogLevel(l)), "av level %d\n", l);
  }
  // inactive, or active with neither OnLog nor a file: dropped, not queued
  Logger->SetActive(false);
  Logger->Log(nullptr, llError, "while inactive");
  Logger->SetActive(true);
  Logger->SetOnLog(nullptr);
  Logger->Log(nullptr, llError, "without output");
  dyn::av_log(nullptr, AV_LOG_ERROR, "av without output\n");
  Attach();
  Flush();
  std::vector<std::string> expected;
  for (int l = llQuiet; l <= llError; ++l) {
    std::string name = std::string("[") + LogLevelNames[l] + "] ";
    expected.push_back(name + "level " + std::to_string(l));
    expected.push_back(name + "av level " + std::to_string(l));
  }
  EXPECT_EQ(TakeRests(), expected);
}

// Records the log thread has not taken wait in the ring while the logger has
// no output, and go out once it has one again; the one it had already taken
// goes to the handler there is when it reaches the main thread (none here).
TEST_F(LoggerTest, QueuedRecordsWaitWhileThereIsNoOutput) {
  MainThreadService->ResetCallers();
  for (const char* m : {"taken", "kept 1", "kept 2"}) Logger->Log(nullptr, llError, "%s", m);
  ASSERT_TRUE(MainThreadService->WaitForCaller(60000));  // "taken" waits for the main thread
  Logger->SetOnLog(nullptr);
  MainThreadService->ServeCalls(1);  // delivers "taken" to no handler
  Logger->SetActive(false);
  Logger->SetActive(true);  // still no output
  Attach();
  Flush();
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{"[Error] kept 1", "[Error] kept 2"}));
}

TEST_F(LoggerTest, LineFormatNamesThreadReporterAndLevel) {
  fs::path file = Dir / "media.txt";
  Logger->SetLogFile(file.string());
  Logger->SetLogToFile(true);

  TNamedComponent player("TFFPlayer", "");
  TNamedComponent encoder("TFFEncoder", "FFEncoder1");
  TNamedComponent decoder("TFFDecoder", "FFDecoder1");
  TPlainObject plain;
  TJob job(&encoder);
  TJob orphan(nullptr);
  const struct {
    const TObject* Sender;
    std::string Prefix;
  } senders[] = {{Logger.get(), "[TFFLogger.Log1] "}, {&player, "[TFFPlayer.] "},
                 {&job, "[TFFEncoder.FFEncoder1] "},   {&orphan, "[TFFmpeg] "},
                 {&plain, "[TPlainObject] "},          {nullptr, ""}};
  for (size_t i = 0; i < std::size(senders); ++i) Logger->Log(senders[i].Sender, llError, "message %zu", i);
  Logger->Log(nullptr, llWarning, "%s", "a\nb\r\nc\rd");  // every line break becomes CR LF
  Logger->Log(nullptr, llWarning, std::string(3000, 'z'));  // beyond the record's own text
  TStepThread worker;
  worker.Do([&] { Logger->Log(&decoder, llWarning, "from %s", "worker"); });
  Flush();
  std::vector<TLine> lines = TakeLines();
  Logger->SetLogFlags(1);  // read when a line is formatted
  Logger->Log(nullptr, llError, "no level name");
  Flush();
  lines.push_back(TakeLines().at(0));

  ASSERT_EQ(lines.size(), std::size(senders) + 4);
  for (size_t i = 0; i < std::size(senders); ++i) {
    SCOPED_TRACE(senders[i].Prefix);
    EXPECT_TRUE(std::regex_search(lines[i].Text, LineHead)) << lines[i].Text;
    EXPECT_TRUE(lines[i].OnMainThread());
    EXPECT_EQ(lines[i].Rest(), senders[i].Prefix + "[Error] message " + std::to_string(i));
    EXPECT_EQ(lines[i].Sender, senders[i].Sender);
    EXPECT_EQ(lines[i].ThreadID, ::gettid());
    EXPECT_EQ(lines[i].Level, llError);
  }
  size_t n = std::size(senders);
  EXPECT_EQ(lines[n].Rest(), "[Warning] a\r\nb\r\nc\r\nd");
  EXPECT_EQ(lines[n + 1].Rest(), "[Warning] " + std::string(3000, 'z'));
  const TLine& w = lines[n + 2];
  EXPECT_FALSE(w.OnMainThread());
  EXPECT_EQ(w.Text.substr(13), "[" + Hex8(worker.Tid()) + "] [TFFDecoder.FFDecoder1] [Warning] from worker");
  EXPECT_EQ(w.ThreadID, worker.Tid());
  EXPECT_EQ(lines[n + 3].Rest(), "no level name");

  // the file holds the same lines, each ended by CR LF (and the flush markers)
  std::string expected;
  for (const TLine& l : lines) expected += l.Text + "\r\n";
  std::string content = ReadFile(file), written;
  for (size_t p = 0, e; (e = content.find("--flush--\r\n", p)) != std::string::npos; p = e + 11) {
    size_t start = content.rfind("\r\n", e);
    start = start == std::string::npos ? 0 : start + 2;
    written += content.substr(p, start - p);
  }
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(Errors.empty());
}

TEST_F(LoggerTest, FileOutputAppendsAndClears) {
  fs::path file = Dir / "media.txt";
  { std::ofstream(file, std::ios::binary) << "earlier run\r\n"; }
  Logger->SetLogFile(file.string());
  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llError, "appended");
  Flush();
  std::string content = ReadFile(file);
  EXPECT_EQ(content.rfind("earlier run\r\n", 0), 0u);
  EXPECT_NE(content.find("[Error] appended\r\n"), std::string::npos);

  Logger->ClearLogFile();  // open: emptied, writing goes on from its start
  EXPECT_EQ(fs::file_size(file), 0u);
  Logger->Log(nullptr, llError, "after clear");
  Flush();
  content = ReadFile(file);
  EXPECT_EQ(content.find("appended"), std::string::npos);
  EXPECT_NE(content.find("[Error] after clear\r\n"), std::string::npos);

  Logger->SetLogToFile(false);  // closed: the file is deleted
  Logger->ClearLogFile();
  EXPECT_FALSE(fs::exists(file));
  TakeLines();
}

TEST_F(LoggerTest, FileThatCannotBeWrittenTurnsFileOutputOff) {
  const struct {
    const char* Case;
    std::string Path;
  } cases[] = {{"write fails", "/dev/full"}, {"open fails", Dir.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    Errors.clear();
    Logger->SetLogFile(c.Path);
    Logger->SetLogToFile(true);
    for (int i = 0; i < 3; ++i) Logger->Log(nullptr, llError, "bad file %d", i);
    Flush();
    EXPECT_FALSE(Logger->LogToFile());
    ASSERT_EQ(Errors.size(), 1u);  // shown once, not per line
    EXPECT_NE(Errors[0].find(c.Path), std::string::npos) << Errors[0];
    EXPECT_EQ(TakeRests(), (std::vector<std::string>{"[Error] bad file 0", "[Error] bad file 1", "[Error] bad file 2"}));
  }
  // and the next good file works
  fs::path good = Dir / "good.txt";
  Logger->SetLogFile(good.string());
  Logger->SetLogToFile(true);
  Logger->Log(nullptr, llError, "good again");
  Flush();
  EXPECT_NE(ReadFile(good).find("good again\r\n"), std::string::npos);
  TakeLines();
}

struct TAVStep {
  int Thread;  // 0: the main thread, 1: a worker
  std::string Text;
  int Level = AV_LOG_ERROR;
};

TEST_F(LoggerTest, FFmpegLinesAreJoinedCleanedAndCollapsed) {
  const std::string longText(5000, 'y');
  const struct {
    const char* Case;
    std::vector<TAVStep> Steps;
    std::vector<std::pair<int, std::string>> Expected;  // thread, text
  } cases[] = {
      {"pieces of one line", {{0, "part one "}, {0, ""}, {0, "and two\n"}}, {{0, "part one and two"}}},
      {"threads stay apart",
       {{1, "A1 "}, {0, "M1 "}, {1, "A2\n"}, {0, "M2\n"}},
       {{1, "A1 A2"}, {0, "M1 M2"}}},
      {"split at the last line feed", {{0, "x1\nx2\nx3"}, {0, " end\n"}}, {{0, "x1\r\nx2"}, {0, "x3 end"}}},
      {"control bytes", {{0, "esc\x1b bell\x07 tab\t ok\n"}}, {{0, "esc? bell? tab\t ok"}}},
      {"three repeats",
       {{0, "rep\n"}, {0, "rep\n"}, {0, "rep\n"}, {0, "after rep\n"}},
       {{0, "rep"}, {0, "rep (repeated 2 times)"}, {0, "after rep"}}},
      {"two repeats", {{0, "twice\n"}, {0, "twice\n"}, {0, "after twice\n"}},
       {{0, "twice"}, {0, "twice"}, {0, "after twice"}}},
      {"same text, other thread", {{0, "same\n"}, {1, "same\n"}, {0, "end same\n"}},
       {{0, "same"}, {1, "same"}, {0, "end same"}}},
      {"above the level", {{0, "hidden\n", AV_LOG_DEBUG}, {0, "shown\n"}}, {{0, "shown"}}},
      {"long text", {{0, longText + "\n"}}, {{0, longText}}},
  };
  TStepThread worker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    for (const TAVStep& s : c.Steps) {
      auto call = [&] { dyn::av_log(nullptr, s.Level, "%s", s.Text.c_str()); };
      if (s.Thread == 0)
        call();
      else
        worker.Do(call);
    }
    Flush();
    std::vector<TLine> lines = TakeLines();
    ASSERT_EQ(lines.size(), c.Expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].Rest(), "[Error] " + c.Expected[i].second);
      EXPECT_EQ(lines[i].ThreadID, c.Expected[i].first == 0 ? ::gettid() : worker.Tid());
      EXPECT_EQ(lines[i].Sender, Logger.get());
    }
  }

  // flags 0: no level names and no collapsing
  Logger->SetLogFlags(0);
  for (int i = 0; i < 3; ++i) dyn::av_log(nullptr, AV_LOG_ERROR, "uncollapsed\n");
  Flush();
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{"uncollapsed", "uncollapsed", "uncollapsed"}));
}

// Threads print their lines in pieces at the same time: each line arrives whole
// and in order (the unfinished lines of the threads come and go in any order).
TEST_F(LoggerTest, FFmpegPiecesFromManyThreadsStayWhole) {
  const int Threads = 8, PerThread = 12;  // fewer finished lines than the ring holds
  std::vector<std::thread> threads;
  std::vector<pid_t> tids(Threads);
  std::atomic<int> ready{0};
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      tids[t] = ::gettid();
      ++ready;
      while (ready < Threads) std::this_thread::yield();
      for (int i = 0; i < PerThread; ++i) {
        dyn::av_log(nullptr, AV_LOG_ERROR, "t%d ", t);
        std::this_thread::yield();
        dyn::av_log(nullptr, AV_LOG_ERROR, "l%d", i);
        std::this_thread::yield();
        dyn::av_log(nullptr, AV_LOG_ERROR, " end\n");
      }
    });
  for (auto& th : threads) th.join();
  Flush();
  std::map<pid_t, int> thread;
  for (int t = 0; t < Threads; ++t) thread[tids[t]] = t;
  std::vector<int> next(Threads, 0);
  std::vector<TLine> lines = TakeLines();
  EXPECT_EQ(lines.size(), size_t(Threads * PerThread));
  for (const TLine& l : lines) {
    ASSERT_EQ(thread.count(l.ThreadID), 1u) << l.Text;
    int t = thread[l.ThreadID];
    EXPECT_EQ(l.Rest(), "[Error] t" + std::to_string(t) + " l" + std::to_string(next[t]++) + " end");
  }
}

// A piece that cannot be formatted at any size (a lone surrogate) is dropped;
// the thread's line goes on.
TEST_F(LoggerTest, FFmpegPieceThatCannotBeFormattedIsDropped) {
  dyn::av_log(nullptr, AV_LOG_ERROR, "kept ");
  dyn::av_log(nullptr, AV_LOG_ERROR, "%lc dropped\n", wint_t(0xD800));
  dyn::av_log(nullptr, AV_LOG_ERROR, "line\n");
  Flush();
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{"[Error] kept line"}));
}

struct TTestContext {
  const AVClass* Class;
  TTestContext* Parent;
};

TEST_F(LoggerTest, FFmpegContextPrefixNamesParentFirst) {
  AVClass parentClass{};
  parentClass.class_name = "TestParent";
  parentClass.item_name = dyn::av_default_item_name;
  parentClass.version = LIBAVUTIL_VERSION_INT;
  AVClass childClass{};
  childClass.class_name = "TestChild";  // no item_name: the class name stands in
  childClass.version = LIBAVUTIL_VERSION_INT;
  childClass.parent_log_context_offset = offsetof(TTestContext, Parent);
  TTestContext parent{&parentClass, nullptr};
  TTestContext child{&childClass, &parent};
  TTestContext orphan{&childClass, nullptr};

  dyn::av_log(&child, AV_LOG_ERROR, "child line\n");
  dyn::av_log(&orphan, AV_LOG_ERROR, "orphan line\n");
  dyn::av_log(&parent, AV_LOG_ERROR, "parent line\n");
  Flush();
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{
                             "[TestParent @ " + PtrText(&parent) + "] [TestChild @ " + PtrText(&child) +
                                 "] [Error] child line",
                             "[TestChild @ " + PtrText(&orphan) + "] [Error] orphan line",
                             "[TestParent @ " + PtrText(&parent) + "] [Error] parent line"}));
}

TEST_F(LoggerTest, BurstFromThreadsKeepsOrderAndDropsOnlyTheOldest) {
  fs::path file = Dir / "burst.txt";
  Logger->SetLogFile(file.string());
  Logger->SetLogToFile(true);
  // The main thread serves no OnLog while the threads log. The ring keeps the
  // newest 127 records; the log thread may have taken one more, older one,
  // which it holds until the main thread serves it. When it took that one
  // depends on the scheduler, so the test allows either.
  const int Threads = 4, PerThread = 100;
  std::vector<std::thread> threads;
  std::vector<pid_t> tids(Threads);
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      tids[t] = ::gettid();
      for (int i = 0; i < PerThread; ++i) {
        if (i % 2)
          Logger->Log(nullptr, llError, "burst %d %d", t, i);
        else
          dyn::av_log(nullptr, AV_LOG_ERROR, "burst %d %d\n", t, i);
      }
    });
  for (auto& th : threads) th.join();
  Logger->Log(nullptr, llError, "burst end");
  ASSERT_TRUE(WaitUntil([&] { return !Lines.empty() && Lines.back().Rest() == "[Error] burst end"; }));

  std::vector<TLine> lines = TakeLines();
  ASSERT_TRUE(lines.size() == 127u || lines.size() == 128u) << lines.size();
  const size_t held = lines.size() - 127;  // delivered first
  struct TRecord {
    int Thread, Index;
  };
  std::vector<TRecord> records;
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    TRecord r{-1, -1};
    ASSERT_EQ(std::sscanf(lines[k].Rest().c_str(), "[Error] burst %d %d", &r.Thread, &r.Index), 2) << lines[k].Text;
    ASSERT_TRUE(r.Thread >= 0 && r.Thread < Threads && r.Index >= 0 && r.Index < PerThread) << lines[k].Text;
    EXPECT_EQ(lines[k].ThreadID, tids[r.Thread]);
    records.push_back(r);
  }
  // What the ring kept is, for every thread, the end of what that thread
  // logged, whole and in order: only the oldest records were dropped.
  std::vector<int> next(Threads, -1);
  for (size_t k = held; k < records.size(); ++k) {
    const TRecord& r = records[k];
    if (next[r.Thread] >= 0) {
      EXPECT_EQ(r.Index, next[r.Thread]) << "thread " << r.Thread;
    }
    next[r.Thread] = r.Index + 1;
  }
  for (int t = 0; t < Threads; ++t) {
    if (next[t] >= 0) {
      EXPECT_EQ(next[t], PerThread) << "thread " << t;
    }
  }
  // A record the log thread held is older than every kept one of its thread.
  if (held) {
    const TRecord& h = records[0];
    for (size_t k = 1; k < records.size(); ++k) {
      if (records[k].Thread == h.Thread) {
        EXPECT_LT(h.Index, records[k].Index);
      }
    }
  }
  // the file got the same records
  std::string content = ReadFile(file);
  size_t fileLines = 0;
  for (size_t p = content.find("\r\n"); p != std::string::npos; p = content.find("\r\n", p + 2)) ++fileLines;
  EXPECT_EQ(fileLines, lines.size());
}

TEST_F(LoggerTest, SynchronousDeliversBeforeReturning) {
  fs::path file = Dir / "sync.txt";
  Logger->SetLogFile(file.string());
  Logger->SetLogToFile(true);
  Logger->SetSynchronous(true);
  Logger->SetOnLog([this](TObject* s, int tid, TLogLevel l, const std::string& m) {
    {
      std::lock_guard<std::mutex> lk(Lock);
      Lines.push_back({s, tid, l, m});
    }
    if (m.find("outer") != std::string::npos) Logger->Log(nullptr, llError, "inner");  // logs from its handler
  });

  // on the main thread: written and delivered before the call returns, no pumping
  Logger->Log(nullptr, llError, "sync log");
  dyn::av_log(nullptr, AV_LOG_ERROR, "sync av\n");
  Logger->Log(nullptr, llError, "outer");
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{"[Error] sync log", "[Error] sync av", "[Error] outer",
                                                   "[Error] inner"}));
  EXPECT_NE(ReadFile(file).find("[Error] inner\r\n"), std::string::npos);

  // A worker waits for the main thread to run the handler; its call holds no
  // logger lock meanwhile, so the main thread can still log.
  std::atomic<bool> returned{false};
  bool deliveredFirst = false;
  MainThreadService->ResetCallers();
  std::thread worker([&] {
    dyn::av_log(nullptr, AV_LOG_ERROR, "sync worker\n");
    {
      std::lock_guard<std::mutex> lk(Lock);
      for (const TLine& l : Lines) deliveredFirst |= l.Text.find("sync worker") != std::string::npos;
    }
    returned = true;
  });
  EXPECT_TRUE(MainThreadService->WaitForCaller(60000));  // the worker waits for the main thread
  EXPECT_FALSE(returned);
  dyn::av_log(nullptr, AV_LOG_ERROR, "main while worker waits\n");
  Logger->Log(nullptr, llError, "main log while worker waits");
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(deliveredFirst);
  std::vector<std::string> rests = TakeRests();
  EXPECT_EQ(rests.size(), 3u);
  EXPECT_EQ(rests.back(), "[Error] sync worker");
  Attach();
}

TEST_F(LoggerTest, OnlyOneLoggerAtATime) {
  try {
    TFFLogger second;
    ADD_FAILURE() << "a second logger was created";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogger.");
  }
  EXPECT_EQ(DefaultLogger(), Logger.get());

  Logger->SetLogFlags(1);  // process-wide: outlives the object
  Logger.reset();
  TFFLogger* automatic = DefaultLogger();
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(DefaultLogger(), automatic);
  EXPECT_EQ(automatic->LogFlags(), 1);
  Logger = std::make_unique<TFFLogger>();  // replaces the automatic one
  EXPECT_EQ(DefaultLogger(), Logger.get());
}

TEST_F(LoggerTest, LateCallbacksAfterShutdownAreTurnedAway) {
  FFLogUnitShutdown();
  dyn::av_log(nullptr, AV_LOG_ERROR, "late through FFmpeg\n");
  CallAVLogCallback(nullptr, AV_LOG_ERROR, "late callback already under way\n");
  FFLogUnitStartup();
  FFLogInstallAVLogCallback();
  dyn::av_log(nullptr, AV_LOG_ERROR, "after restart\n");
  Flush();
  EXPECT_EQ(TakeRests(), (std::vector<std::string>{"[Error] after restart"}));
}

TEST(LoggerFiles, MediaLogFileNameMakesTheMonthFolder) {
  fs::path dir = fs::temp_directory_path() / ("logger_name_" + std::to_string(::getpid()));
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::string name = MediaLogFileName(dir.string() + "/", std::mktime(&tm));
  EXPECT_EQ(name, dir.string() + "/log/202603/20260305Mpeg.txt");
  EXPECT_TRUE(fs::is_directory(dir / "log" / "202603"));
  fs::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  TCountingMainThread mainThread;
  MainThreadService = &mainThread;
  platform::SetMainThread(&mainThread);
  const int r = testsupport::RunEngineTests(TLibraries{avUtil, myUtil}, "logger");
  platform::SetMainThread(nullptr);
  return r;
}
