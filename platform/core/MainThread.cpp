/*
 * Gives access to a process-wide IMainThread and keeps a list of procedures to run on terminate.
 * PlainMainThread passes work to the main thread as pointers to Request objects that live on the
 * callers' stacks. RunInMainThread queues one and blocks until ProcessPending, run on the main
 * thread, calls it and marks it done under FLock.
 */
#include "MainThread.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace platform {

namespace {
std::atomic<IMainThread*> gService{nullptr};
}

IMainThread& MainThread() {
  IMainThread* s = gService.load();
  if (!s) {
    static PlainMainThread fallback;
    IMainThread* expected = nullptr;
    // If another thread installed a service in the meantime, the exchange fails and that service
    // is used.
    gService.compare_exchange_strong(expected, &fallback);
    s = gService.load();
  }
  return *s;
}

void SetMainThread(IMainThread* service) { gService.store(service); }

namespace {
std::mutex gTerminateLock;
std::vector<void (*)()> gTerminateProcs;
}  // namespace

void AddTerminateProc(void (*proc)()) {
  std::lock_guard<std::mutex> lk(gTerminateLock);
  if (std::find(gTerminateProcs.begin(), gTerminateProcs.end(), proc) == gTerminateProcs.end())
    gTerminateProcs.push_back(proc);
}

void RunTerminateProcs() {
  std::vector<void (*)()> procs;
  {
    std::lock_guard<std::mutex> lk(gTerminateLock);
    // The list is copied, so a procedure may call AddTerminateProc without deadlock; anything
    // added during this run is not run in this pass.
    procs = gTerminateProcs;
  }
  for (auto proc : procs) proc();
}

struct PlainMainThread::Request {
  const std::function<void()>* Func;
  std::exception_ptr Error;
  bool Done = false;
  std::condition_variable DoneCond;
};

PlainMainThread::PlainMainThread() : FMainId(std::this_thread::get_id()) {}

bool PlainMainThread::IsMainThread() const { return std::this_thread::get_id() == FMainId; }

void PlainMainThread::RunInMainThread(const std::function<void()>& f) {
  Request r;
  r.Func = &f;
  std::unique_lock<std::mutex> lk(FLock);
  FQueue.push_back(&r);
  FArrived.notify_all();
  r.DoneCond.wait(lk, [&] { return r.Done; });
  if (r.Error) std::rethrow_exception(r.Error);
}

void PlainMainThread::ProcessPending() {
  std::unique_lock<std::mutex> lk(FLock);
  while (!FQueue.empty()) {
    Request* r = FQueue.front();
    FQueue.pop_front();
    // The lock is released while f runs, so f may queue further requests without deadlock.
    lk.unlock();
    try {
      (*r->Func)();
    } catch (...) {
      r->Error = std::current_exception();
    }
    lk.lock();
    // Done is set under the lock, so the waiting caller cannot return and destroy r before the
    // notify.
    r->Done = true;
    r->DoneCond.notify_all();
  }
}

void PlainMainThread::WaitAndProcess(int ms) {
  {
    std::unique_lock<std::mutex> lk(FLock);
    FArrived.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !FQueue.empty(); });
  }
  ProcessPending();
}

} // namespace platform
