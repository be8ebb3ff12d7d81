/*
 * Routes each durable step through an optional hook: a test's own, set by SetDurableStepHook, or
 * one built from TALVEX_STEPS when the first step asks for it. The hook and whether it has been
 * decided are shared under one mutex. Setting a hook also marks it decided, so TALVEX_STEPS is not
 * read after that. DurableStep hands the step to the hook and puts a nonzero result in errno;
 * DurableStepOn first names the descriptor through /proc/self/fd.
 */
#include "steps.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex gStepsLock;
std::function<int(const char*, const std::string&)> gHook;
// True once gHook is decided, even as null, so the environment is read at most once.
bool gEnvRead = false;

std::string ReadFile(const std::string& name) {
  std::string text;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

void WriteFile(const std::string& name, const std::string& text, int flags) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// TALVEX_STEPS as a hook: counts the steps, and stops at the one asked.
std::function<int(const char*, const std::string&)> HookOfEnvironment() {
  const char* value = std::getenv("TALVEX_STEPS");
  if (!value || !*value) return nullptr;
  std::string folder = value;
  long stopAt = 0;
  // The last colon splits, so "/tmp/a:b:3" gives folder "/tmp/a:b" and stop at 3; with no colon
  // stopAt stays 0, and a count of 1 or more never reaches it.
  if (const size_t colon = folder.rfind(':'); colon != std::string::npos) {
    stopAt = std::atol(folder.c_str() + colon + 1);
    folder.resize(colon);
  }
  auto count = std::make_shared<long>(0);
  return [folder, stopAt, count](const char* what, const std::string& path) {
    const std::string line = std::string(what) + ' ' + path;
    WriteFile(folder + "/steps", line + '\n', O_APPEND);
    if (++*count != stopAt) return 0;
    WriteFile(folder + "/stopped", line, O_TRUNC);
    // Ten minutes at most: a test that is gone leaves no process behind.
    const std::string go = folder + "/go";
    // 120000 waits of 5 ms each come to 600 seconds.
    for (int i = 0; i < 120000 && ::access(go.c_str(), F_OK) != 0; ++i) ::usleep(5000);
    // If go never appears, or its text is no number, this returns 0 and the step is taken.
    return std::atoi(ReadFile(go).c_str());
  };
}

}  // namespace

void SetDurableStepHook(std::function<int(const char*, const std::string&)> hook) {
  std::lock_guard<std::mutex> hold(gStepsLock);
  gHook = std::move(hook);
  gEnvRead = true;
}

namespace {

std::function<int(const char*, const std::string&)> Hook() {
  std::lock_guard<std::mutex> hold(gStepsLock);
  if (!gEnvRead) {
    gHook = HookOfEnvironment();
    gEnvRead = true;
  }
  // A copy is returned, so the hook runs outside the mutex.
  return gHook;
}

}  // namespace

bool DurableStepsWatched() { return bool(Hook()); }

int DurableStep(const char* what, const char* path) {
  const std::function<int(const char*, const std::string&)> hook = Hook();
  if (!hook) return 0;
  const int err = hook(what, path ? path : "");
  if (err) errno = err;
  return err;
}

int DurableStepOn(const char* what, int fd) {
  {
    std::lock_guard<std::mutex> hold(gStepsLock);
    // Skips the readlink once no hook is known to exist.
    if (gEnvRead && !gHook) return 0;
  }
  char name[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
  // readlink does not end the name with a zero byte; when it fails, the name is empty.
  name[n > 0 ? n : 0] = '\0';
  return DurableStep(what, name);
}
