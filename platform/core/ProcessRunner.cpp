#include "ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

void Reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Ends the program and every process it started: they share its group, and
// the group lives on while any of them (or the unreaped program) does.
void EndGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

constexpr int kStopLookMs = 50;

// In the child only calls a multi-threaded process may make after a fork.
int SpawnOwnerOnly(pid_t& pid, const char* path, char* const* args, int out, bool withErrors) {
  int told[2];
  if (pipe2(told, O_CLOEXEC) != 0) return errno;
  pid = fork();
  if (pid < 0) {
    const int err = errno;
    ::close(told[0]);
    ::close(told[1]);
    return err;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(withErrors ? out : null, 2);
    ::umask(077);
    ::execve(path, args, environ);
    const int err = errno;
    ssize_t ignored = ::write(told[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(told[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(told[0], &err, sizeof err)) < 0 && errno == EINTR) {}
  ::close(told[0]);
  if (got != ssize_t(sizeof err)) return 0;
  int status = 0;
  Reap(pid, status);
  return err;
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& argv, int timeoutMs, bool withErrors, bool ownerOnly,
                          const std::atomic<bool>* stop) {
  TProcessResult r;
  if (argv.empty() || argv[0].empty()) return r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withErrors)
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own: its children can be ended with it, and a signal to
  // our terminal's group (Ctrl-C) never cuts it off half-way.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // A spawn cannot set the program's umask, and the process's own is not
  // to change under its other threads: a fork that does only what a spawn
  // would, and says why an exec failed.
  int rc = ownerOnly ? SpawnOwnerOnly(pid, argv[0].c_str(), args.data(), fds[1], withErrors)
                     : posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  r.Started = true;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    int wait = -1;
    if (timeoutMs > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        r.TimedOut = true;
        break;
      }
      wait = int(left);
    }
    // A stop is looked for between short waits.
    if (stop) {
      if (*stop) {
        r.Stopped = true;
        break;
      }
      wait = wait < 0 ? kStopLookMs : std::min(wait, kStopLookMs);
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;  // every writer has closed the pipe
    r.Output.append(buf, size_t(got));
  }
  ::close(fds[0]);

  int status = 0;
  if (r.TimedOut || r.Stopped) {
    EndGroup(pid);
    Reap(pid, status);
    return r;
  }
  // Output closed: the program has ended or is about to; a program that
  // keeps running with its output closed still gets the rest of the
  // time-out. It is seen ended without being reaped, so its group still
  // names only its own processes when the rest of them are ended.
  for (;;) {
    siginfo_t info{};
    int w = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (timeoutMs > 0 || stop ? WNOHANG : 0));
    if (w == 0 && info.si_pid == pid) break;
    if (w < 0 && errno != EINTR) return r;
    if (stop && *stop) {
      r.Stopped = true;
      EndGroup(pid);
      Reap(pid, status);
      return r;
    }
    if (stop && timeoutMs <= 0) usleep(kStopLookMs * 1000);
    if (timeoutMs > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        r.TimedOut = true;
        EndGroup(pid);
        Reap(pid, status);
        return r;
      }
      usleep(10000);
    }
  }
  // A run with a time-out leaves none of its processes behind.
  if (timeoutMs > 0) EndGroup(pid);
  Reap(pid, status);
  if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.Signal = WTERMSIG(status);
  return r;
}

}  // namespace platform
