// Runs a program with an argument vector (never through a shell), standard
// input on the null device, and collects its standard output (and its
// standard error with it when asked, else that goes to the null device).
#pragma once
#include <atomic>
#include <string>
#include <vector>

namespace platform {

struct TProcessResult {
  bool Started = false;   // the program could be started
  bool TimedOut = false;  // killed after the time-out
  bool Stopped = false;   // killed as asked to stop
  int ExitCode = -1;      // -1 when it did not end normally
  int Signal = 0;         // the signal that ended it, when one did
  std::string Output;     // all of its standard output (UTF-8 as the program wrote it)
};

// argv[0] is the program's path. The program runs in a process group of its
// own. With a time-out (timeoutMs > 0), the program and every process it
// started are ended when it strikes, and whatever it left running after its
// own end is ended too; timeoutMs <= 0 waits for ever and ends nothing.
// ownerOnly: the files the program makes are its owner's alone (a umask of
// 077 in the program), whatever modes it asks for. stop, when given and
// raised, ends the program and every process it started, as a time-out does.
TProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, bool withErrors = false,
                          bool ownerOnly = false, const std::atomic<bool>* stop = nullptr);

}  // namespace platform
