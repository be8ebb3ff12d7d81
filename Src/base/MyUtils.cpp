/*
 * Holds the engine's shared services. Calls are delivered to the main thread through
 * platform::MainThread, and a process-wide terminating flag is set from the platform's terminate
 * procedures. It also reads and formats file sizes using the user's decimal separator, and splits
 * text and command lines. The printf-style helpers format into std::string. The my_ wrappers call
 * the C library functions bound in dyn when present, else the process's own, and give them a fixed
 * contract.
 */
#include "MyUtils.h"

#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "FFLoad.h"
#include "MainThread.h"

std::atomic<bool> MainThreadSyncEnabled{true};
std::atomic<bool> AppTerminating{false};

namespace {
// Read at each formatting call, so a change takes effect at once on any thread.
std::atomic<char> gDecimalSeparator{'.'};
}

bool IsMainThread() { return platform::MainThread().IsMainThread(); }

void CallInMainThread(const std::function<void()>& AMethod) {
  platform::IMainThread& mt = platform::MainThread();
  // Runs the call inline when syncing is off or when already on the main thread.
  if (MainThreadSyncEnabled.load() && !mt.IsMainThread())
    mt.RunInMainThread(AMethod);
  else
    AMethod();
}

void PumpMessages() {
  platform::IMainThread& mt = platform::MainThread();
  // On other threads this does nothing.
  if (mt.IsMainThread()) mt.ProcessPending();
}

// Off the main thread, one unbounded wait. On the main thread, 10 ms slices with pending calls
// served between them, so awaited work that calls CallInMainThread cannot deadlock.
void WaitServingMainThread(const std::function<bool(int AMs)>& AWait) {
  if (!IsMainThread()) {
    AWait(-1);
    return;
  }
  while (!AWait(10)) PumpMessages();
}

// Always returns true.
bool SetTerminatingFlag() {
  AppTerminating.store(true);
  return true;
}

void MyUtilsUnitStartup() {
  platform::AddTerminateProc([] { SetTerminatingFlag(); });
}

int64_t GetFileSizeByName(const std::string& AFileName) {
  if (AFileName.empty()) return -1;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(AFileName, ec);
  if (ec) return -1;
  struct stat st;
  // Returns -1 for a missing name, a failed stat or a non-regular file such as a directory.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

static std::string FormatWithSeparator(const char* fmt, double v) {
  std::string s = FormatText(fmt, v);
  char sep = gDecimalSeparator.load();
  if (sep != '.')
    for (char& c : s)
      if (c == '.') c = sep;
  return s;
}

std::string FormatFileSize(int64_t ASize) {
  // The tests are strict. 1024 gives "1024 Byte", 1536 gives "1.50 KB" and 1048576 gives "1024.00
  // KB".
  if (ASize > 1073741824) return FormatWithSeparator("%.2f GB", double(ASize) / 1073741824);
  if (ASize > 1048576) return FormatWithSeparator("%.2f MB", double(ASize) / 1048576);
  if (ASize > 1024) return FormatWithSeparator("%.2f KB", double(ASize) / 1024);
  return FormatText("%" PRId64 " Byte", ASize);
}

std::string SplitFirst(std::string& AText, const std::string& ASeparator, bool ARemove) {
  // An empty separator counts as not found. The whole text is returned and, with ARemove, cleared.
  // For example, "a,b" with "," returns "a" and leaves "b".
  auto p = ASeparator.empty() ? std::string::npos : AText.find(ASeparator);
  if (p == std::string::npos) {
    std::string r = AText;
    if (ARemove) AText.clear();
    return r;
  }
  std::string r = AText.substr(0, p);
  if (ARemove) AText.erase(0, p + ASeparator.size());
  return r;
}

void SplitCommandLine(const char* ACmdLine, char** argv, char* args, int& numargs, int& numchars) {
  numargs = 0;
  numchars = 0;
  // A null command line is treated as empty.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ACmdLine ? ACmdLine : "");
  auto copy = [&](char c) {
    if (args) *args++ = c;
    ++numchars;
  };
  bool quoted = false;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == 0) break;
    // Each argv slot points where its argument starts in args.
    if (argv) *argv++ = args;
    ++numargs;
    for (;;) {
      bool copyChar = true;
      unsigned n = 0;
      while (*p == '\\') {
        ++p;
        ++n;
      }
      // Backslashes before a quote are halved. An even count makes the quote toggle quoting and
      // disappear. An odd count copies it literally: three backslashes and a quote give one
      // backslash and a quote. Backslashes not before a quote are copied as they are.
      if (*p == '"') {
        if (n % 2 == 0) {
          // A doubled quote inside a quoted stretch at the very end of the
          // text gives a literal quote.
          if (quoted && p[1] == '"' && p[2] == 0)
            ++p;
          else
            copyChar = false;
          quoted = !quoted;
        }
        n /= 2;
      }
      while (n--) copy('\\');
      // A blank inside quotes is copied, and only an unquoted blank ends the argument.
      if (*p == 0 || (!quoted && (*p == ' ' || *p == '\t'))) break;
      // UTF-8 here: no byte of a multi-byte character is a blank, tab,
      // quote or backslash, so no lead-byte pairing is needed.
      if (copyChar) copy(char(*p));
      ++p;
    }
    // The terminator is counted in numchars.
    copy(0);
  }
  // The final slot holds an empty string, which is why numargs counts one extra.
  if (argv) *argv = const_cast<char*>("");
  ++numargs;
}

std::vector<std::string> SplitCommandLine(const std::string& ACmdLine) {
  int numargs = 0, numchars = 0;
  SplitCommandLine(ACmdLine.c_str(), nullptr, nullptr, numargs, numchars);
  std::vector<char*> argv(numargs);
  std::vector<char> args(numchars + 1);
  SplitCommandLine(ACmdLine.c_str(), argv.data(), args.data(), numargs, numchars);
  std::vector<std::string> out;
  // Skips that final empty slot.
  for (int i = 0; i + 1 < numargs; ++i) out.emplace_back(argv[i]);
  return out;
}

char UserDecimalSeparator() { return gDecimalSeparator.load(); }
// A NUL falls back to '.'.
void SetUserDecimalSeparator(char c) { gDecimalSeparator.store(c ? c : '.'); }

std::string FormatTextV(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measures on a copy, because the va_list cannot be reused once consumed.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // One extra byte for vsnprintf's terminator, which the resize drops.
  std::string s(size_t(n) + 1, '\0');
  va_copy(copy, args);
  std::vsnprintf(s.data(), s.size(), fmt, copy);
  va_end(copy);
  s.resize(size_t(n));
  return s;
}

std::string FormatText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatTextV(fmt, ap);
  va_end(ap);
  return s;
}

// "%p" becomes 16 upper-case hex digits; a pointer and a uintptr_t travel
// alike through the x86-64 variadic convention.
static std::string RuntimeFormat(const char* fmt) {
  std::string out;
  for (const char* p = fmt; *p; ++p) {
    // Keeping "%%" as a pair stops "%%p" from being taken as a pointer conversion. Only a bare
    // "%p" is rewritten, so "%8p" passes unchanged.
    if (*p == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (*p == '%' && p[1] == 'p') {
      out += "%016" PRIXPTR;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

int my_vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  // Read once: another thread may unbind the C library meanwhile.
  auto vsn = std::atomic_ref(dyn::vsnprintf).load(std::memory_order_relaxed);
  // Falls back to the process's own vsnprintf.
  if (!vsn) vsn = &::vsnprintf;
  std::string f = RuntimeFormat(fmt);
  va_list copy;
  va_copy(copy, args);
  int n = vsn(buf, size, f.c_str(), copy);
  va_end(copy);
  // Returns -1 on error or truncation. For example, with size 5 and the text "hello", n is 5 and
  // the buffer holds "hell".
  if (n < 0 || size_t(n) >= size) return -1;
  return n;
}

int my_snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = my_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int32_t my_strtol(const char* s, char** end, int base) {
  auto stl = std::atomic_ref(dyn::strtoll).load(std::memory_order_relaxed);
  if (!stl) stl = &::strtoll;
  long long v = stl(s, end, base);
  // Clamps to the 32-bit limits, so "3000000000" gives INT32_MAX.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}
