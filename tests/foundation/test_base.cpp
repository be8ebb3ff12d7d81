// The base component and the engine's services.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FFBaseComponent.h"
#include "MainThread.h"
#include "MyUtils.h"

namespace {

// Installs a plain main-thread service bound to the test's thread.
class FoundationMainThread : public ::testing::Test {
protected:
  void SetUp() override {
    // The service in place before the test is kept so that TearDown can put it back, and later
    // tests again see the service that was installed before.
    FPrevious = &platform::MainThread();
    platform::SetMainThread(&FService);
  }
  void TearDown() override {
    // The second test switches synchronisation off; turning it back on here keeps that from
    // reaching later tests, even when an expectation failed first.
    MainThreadSyncEnabled = true;
    platform::SetMainThread(FPrevious);
  }
  // Serves the main thread's requests until the worker is done.
  void PumpUntil(const std::atomic<bool>& done) {
    // The loop stops as soon as the worker sets done, and after at most 1000 rounds of
    // WaitAndProcess otherwise.
    for (int i = 0; i < 1000 && !done; ++i) FService.WaitAndProcess(10);
  }
  platform::PlainMainThread FService;
  platform::IMainThread* FPrevious = nullptr;
};

} // namespace

TEST_F(FoundationMainThread, CallFromAnotherThreadRunsOnTheMainThread) {
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::string error;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The worker blocks here until the pump on the test's thread runs the lambda, so ranOn is
    // written on the main thread before CallInMainThread returns.
    CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
    try {
      // An exception thrown on the main thread is expected to reach the waiting worker with its
      // message intact.
      CallInMainThread([] { throw std::runtime_error("raised on the main thread"); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    // done is set only after both calls returned, so PumpUntil keeps serving until the second
    // request has been handled.
    done = true;
  });
  // Without this pump the worker's calls would wait for a main thread that never serves them.
  PumpUntil(done);
  worker.join();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_EQ(error, "raised on the main thread");
}

TEST_F(FoundationMainThread, CallRunsAtOnceOnTheMainThreadOrWhileSyncIsOff) {
  std::thread::id ranOn;
  // Called on the main thread itself, the lambda runs at once without any pump.
  CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // Nobody pumps: with the switch off the call must not wait for the main thread.
  MainThreadSyncEnabled = false;
  std::thread::id workerId;
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    // With sync off the call runs directly on the worker; if it waited for the main thread
    // instead, join below would block because nothing pumps.
    CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
  });
  worker.join();
  EXPECT_EQ(ranOn, workerId);
}

// The engine's start-up registered the flag with the platform's terminate procedures.
TEST(FoundationServices, TerminateProceduresRaiseAppTerminating) {
  ASSERT_FALSE(AppTerminating);
  platform::RunTerminateProcs();
  EXPECT_TRUE(AppTerminating);
  // Reset so that code run later in the same process does not see the application as terminating.
  AppTerminating = false;
}

TEST(FoundationHelpers, FormatFileSize) {
  const struct {
    int64_t Size;
    const char* Expected;
  } cases[] = {
      {0, "0 Byte"},
      {1024, "1024 Byte"},
      {1025, "1.00 KB"},
      {1048576, "1024.00 KB"},
      {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"},
      {1073741825, "1.00 GB"},
      {5368709120, "5.00 GB"},
      {-1, "-1 Byte"},
      {-5000000000, "-5000000000 Byte"},
  };
  // A unit is used only above 1024 of the next smaller one: 1024 stays "1024 Byte", 1025 becomes
  // 1025/1024, shown as "1.00 KB"; negative sizes stay plain bytes.
  for (const auto& c : cases) EXPECT_EQ(FormatFileSize(c.Size), c.Expected) << c.Size;

  // Only the separator changes: 1610612736 is 1.5 times 1073741824, giving "1,50 GB", and a byte
  // count has no fraction to change.
  SetUserDecimalSeparator(',');
  EXPECT_EQ(FormatFileSize(1025), "1,00 KB");
  EXPECT_EQ(FormatFileSize(1610612736), "1,50 GB");
  EXPECT_EQ(FormatFileSize(1000), "1000 Byte");
  // Restored so that later tests format with a point again.
  SetUserDecimalSeparator('.');
}

TEST(FoundationHelpers, SplitFirst) {
  const struct {
    const char* Text;
    const char* Separator;
    bool Remove;
    const char* Result;
    const char* Rest;
  } cases[] = {
      {"key=value", "=", true, "key", "value"},
      {"key=value", "=", false, "key", "key=value"},
      {"a==b", "==", true, "a", "b"},
      {"=value", "=", true, "", "value"},
      {"a=b=c", "=", true, "a", "b=c"},
      {"no separator", "=", true, "no separator", ""},
      {"no separator", "=", false, "no separator", "no separator"},
      {"", "=", true, "", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.Text;
    // The part before the first separator is returned; with Remove set the text keeps what follows
    // the separator, otherwise it is left as it was, and without any separator it becomes empty.
    EXPECT_EQ(SplitFirst(text, c.Separator, c.Remove), c.Result) << c.Text;
    EXPECT_EQ(text, c.Rest) << c.Text;
  }
}

namespace {

// Counts from the measuring pass, plus the arguments read back from the filled buffer.
struct TSplit {
  int NumArgs = 0, NumChars = 0;
  std::vector<std::string> Args;
};

// Both passes, with guard bytes around the buffers the second pass writes.
TSplit SplitChecked(const std::string& cmd) {
  TSplit r;
  // With null buffers the call only measures: NumArgs counts the arguments plus one final slot,
  // NumChars the bytes of all arguments with their terminators.
  SplitCommandLine(cmd.c_str(), nullptr, nullptr, r.NumArgs, r.NumChars);
  EXPECT_GE(r.NumArgs, 1);
  EXPECT_GE(r.NumChars, 0);
  const int guard = 16;
  // Each buffer gets 16 extra entries filled with a marker; any changed marker means the second
  // pass wrote past the size the first pass reported.
  std::vector<char*> argv(r.NumArgs + guard, reinterpret_cast<char*>(1));
  std::vector<char> args(r.NumChars + guard, '\x5a');
  // Starting at -1 shows whether the second pass sets both counts itself.
  int numargs = -1, numchars = -1;
  SplitCommandLine(cmd.c_str(), argv.data(), args.data(), numargs, numchars);
  EXPECT_EQ(numargs, r.NumArgs);
  EXPECT_EQ(numchars, r.NumChars);
  for (int i = r.NumArgs; i < r.NumArgs + guard; ++i) EXPECT_EQ(argv[i], reinterpret_cast<char*>(1));
  for (int i = r.NumChars; i < r.NumChars + guard; ++i) EXPECT_EQ(args[i], '\x5a');
  // The arguments lie end to end in the buffer and fill it exactly.
  const char* pos = args.data();
  // The last argv slot holds no argument, so it is left out here and checked separately at the
  // end.
  for (int i = 0; i + 1 < r.NumArgs; ++i) {
    EXPECT_EQ(argv[i], pos);
    if (argv[i] != pos) break;
    // strnlen is bounded by the buffer's end so that a missing terminator cannot reach the guard
    // bytes; the next check requires the terminator inside the buffer.
    size_t len = strnlen(pos, args.data() + r.NumChars - pos);
    EXPECT_LT(pos + len, args.data() + r.NumChars);
    r.Args.emplace_back(pos, len);
    pos += len + 1;
  }
  // After the last argument pos must land exactly on the buffer's end, so there are no gaps and no
  // unused bytes.
  EXPECT_EQ(pos, args.data() + r.NumChars);
  EXPECT_STREQ(argv[r.NumArgs - 1], "");
  return r;
}

} // namespace

TEST(FoundationHelpers, SplitCommandLine) {
  using V = std::vector<std::string>;
  const struct {
    const char* CmdLine;
    V Args;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"-i in.mp4 -y", {"-i", "in.mp4", "-y"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      // Backslashes stay unless a quote follows.
      {"C:\\dir\\file", {"C:\\dir\\file"}},
      {"a\\\\b", {"a\\\\b"}},
      {"end\\", {"end\\"}},
      // 2n backslashes before a quote: n backslashes and a delimiter.
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\\\\\\\\\"x y\"", {"\\\\x y"}},
      // 2n + 1: n backslashes and a literal quote.
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b c", {"a\\\"b", "c"}},
      {"\\\"", {"\""}},
      // An unclosed quote takes the rest, blanks included.
      {"x \"rest  of\tit", {"x", "rest  of\tit"}},
      // A doubled quote inside a quoted stretch: literal only at the very end.
      {"\"a\"\"", {"a\""}},
      {"\"a\"\"b\" c", {"ab", "c"}},
      {"\"a\"\"\"", {"a"}},
      {"\"a\"\" b\"", {"a b"}},
      // Multi-byte characters pass through whole.
      {"caf\xc3\xa9 \"\xe4\xb8\xad \xe6\x96\x87\"", {"caf\xc3\xa9", "\xe4\xb8\xad \xe6\x96\x87"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.CmdLine);
    TSplit r = SplitChecked(c.CmdLine);
    EXPECT_EQ(r.Args, c.Args);
    // NumArgs is always one more than the argument count, for the final slot.
    EXPECT_EQ(r.NumArgs, int(c.Args.size()) + 1);
    // The string overload must give the same arguments as the two-pass buffer form.
    EXPECT_EQ(SplitCommandLine(std::string(c.CmdLine)), c.Args);
  }
  // Blanks alone give no arguments: only the final slot and no bytes.
  TSplit blank = SplitChecked("   ");
  EXPECT_EQ(blank.NumArgs, 1);
  EXPECT_EQ(blank.NumChars, 0);
}

// Random option strings: the two passes agree and nothing is written
// outside the buffers the first pass asked for.
TEST(FoundationHelpers, SplitCommandLineRandomInput) {
  // Quotes and backslashes are listed twice so they come up more often; the other bytes mix
  // letters, blanks and non-ASCII values.
  const char alphabet[] = {'a', 'b', ' ', '\t', '"', '"', '\\', '\\', '\xc3', '\xa9', '\x01', '\xff'};
  // A fixed seed gives the same 20000 strings on every run, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  for (int i = 0; i < 20000; ++i) {
    std::string cmd(rng() % 24, ' ');
    for (char& ch : cmd) ch = alphabet[rng() % sizeof(alphabet)];
    SCOPED_TRACE(testing::PrintToString(cmd));
    SplitChecked(cmd);
    // Stopping at the first failure keeps one bad case from repeating thousands of traced
    // failures.
    if (testing::Test::HasFailure()) break;
  }
}

TEST(FoundationBase, ComponentDefaults) {
  TFFBaseComponent c;
  EXPECT_FALSE(c.Version().empty());
  EXPECT_EQ(c.ReadTimeout(), 30000);
  EXPECT_EQ(c.WriteTimeout(), 30000);
  c.SetReadTimeout(5000);
  c.SetWriteTimeout(7000);
  EXPECT_EQ(c.ReadTimeout(), 5000);
  EXPECT_EQ(c.WriteTimeout(), 7000);
}

// The switch counts; only the last restore brings back the mask found at start.
TEST(FoundationBase, FPUExceptionMaskCounts) {
  // In the SSE control register bits 7 to 12 (0x1F80) are the exception masks, and 0x0100 is the
  // denormal mask.
  const unsigned all = 0x1F80, denormal = 0x0100;
  const unsigned original = _mm_getcsr();
  // With the denormal mask cleared the saved mask cannot already be all-masked, so Disable's
  // effect can be seen.
  _mm_setcsr(original & ~denormal);
  FFBaseComponentUnitStartup();
  const unsigned saved = _mm_getcsr() & all;
  ASSERT_NE(saved, all);

  // An unmatched restore must not push the count below zero, so the next Disable counts from one.
  TFFBaseComponent::RestoreFPUExceptions();  // unmatched: ignored
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(_mm_getcsr() & all, all);
  TFFBaseComponent::DisableFPUExceptions();
  // Two disables and one restore leave the count at one, so all exceptions stay masked.
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(_mm_getcsr() & all, all);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(_mm_getcsr() & all, saved);
  // A second unmatched restore, again ignored, so the next Disable starts from zero.
  TFFBaseComponent::RestoreFPUExceptions();
  TFFBaseComponent::DisableFPUExceptions();  // counts from zero again
  EXPECT_EQ(_mm_getcsr() & all, all);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_EQ(_mm_getcsr() & all, saved);

  // The original register is put back and startup runs again, so the mask it keeps matches the
  // process's own.
  _mm_setcsr(original);
  FFBaseComponentUnitStartup();
}

TEST(FoundationBase, SeekFlagsToAVSeekFlags) {
  const struct {
    TSeekFlags Flags;
    int Expected;
  } cases[] = {
      {0, 0},
      {SeekFlag(sfBackward), AVSEEK_FLAG_BACKWARD},
      {SeekFlag(sfByte), AVSEEK_FLAG_BYTE},
      {SeekFlag(sfAny), AVSEEK_FLAG_ANY},
      {SeekFlag(sfFrame), AVSEEK_FLAG_FRAME},
      {SeekFlag(sfBackward) | SeekFlag(sfAny), 5},
      {SeekFlag(sfBackward) | SeekFlag(sfByte) | SeekFlag(sfAny) | SeekFlag(sfFrame), 15},
  };
  for (const auto& c : cases) EXPECT_EQ(SeekFlagsToAVSeekFlags(c.Flags), c.Expected) << c.Flags;
}
