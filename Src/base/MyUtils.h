// Engine services: main-thread delivery, the terminating flag, text, file and
// command-line helpers, and the C library wrappers with the engine's contract.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// When false, CallInMainThread runs every call in the calling thread.
extern std::atomic<bool> MainThreadSyncEnabled;
// Raised when the application begins to terminate.
extern std::atomic<bool> AppTerminating;

// Runs AMethod on the main thread and waits (exceptions reach the caller);
// runs it at once on the main thread or while MainThreadSyncEnabled is off.
void CallInMainThread(const std::function<void()>& AMethod);
bool IsMainThread();
// Serves every request pending for the main thread. Called by the waits of
// the components on the main thread.
void PumpMessages();
// Waits until AWait reports that what it waits for holds. AWait waits at
// most AMs milliseconds, or as long as it takes when AMs is negative; on the
// main thread the slices are short and the calls pending there are served
// between them, so a call the awaited work makes into it can complete.
void WaitServingMainThread(const std::function<bool(int AMs)>& AWait);
bool SetTerminatingFlag();
// Registers SetTerminatingFlag with the platform's terminate procedures.
void MyUtilsUnitStartup();

int64_t GetFileSizeByName(const std::string& AFileName);
std::string FormatFileSize(int64_t ASize);
std::string SplitFirst(std::string& AText, const std::string& ASeparator, bool ARemove);
// Splits like the C runtime splits a command line. Call once with argv and
// args null to learn numargs (one more than the arguments) and numchars, then
// with argv of numargs slots and args of numchars bytes.
void SplitCommandLine(const char* ACmdLine, char** argv, char* args, int& numargs, int& numchars);
// Convenience over the two passes.
std::vector<std::string> SplitCommandLine(const std::string& ACmdLine);

// The decimal separator of the user's locale; the application sets it, the
// process itself formats numbers with ".".
char UserDecimalSeparator();
void SetUserDecimalSeparator(char c);

// printf-style formatting into a std::string (never truncates).
std::string FormatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* fmt, va_list args);

// The runtime-library contract the engine's formatting relies on: -1 when the
// text does not fit (and the buffer holds the cut, terminated text), "%p" as
// 16 upper-case hex digits without a prefix.
int my_vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int my_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A 32-bit strtol that saturates at the 32-bit limits.
int32_t my_strtol(const char* s, char** end, int base);
