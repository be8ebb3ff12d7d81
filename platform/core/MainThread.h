// Reaching the main thread from the engine. The engine only knows this
// interface; the application installs the Qt implementation, engine tests a
// plain one.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class IMainThread {
public:
  virtual ~IMainThread() = default;
  virtual bool IsMainThread() const = 0;
  // Runs f on the main thread and waits; an exception thrown by f is
  // rethrown in the caller. Must not be called on the main thread.
  virtual void RunInMainThread(const std::function<void()>& f) = 0;
  // Serves every pending request of the main thread (its event queue).
  virtual void ProcessPending() = 0;
};

// The installed service; a PlainMainThread bound to the first caller's thread
// when nothing was installed.
IMainThread& MainThread();
void SetMainThread(IMainThread* service);

// Procedures run when the application is asked to terminate, before its main
// loop ends (the Qt service runs them when the loop is about to quit; a main
// window may run them itself once it has closed in order).
void AddTerminateProc(void (*proc)());
void RunTerminateProcs();

// Without an event loop: requests queue up until the main thread calls
// ProcessPending (or waits in one of the engine's pumping loops).
class PlainMainThread : public IMainThread {
public:
  PlainMainThread();
  bool IsMainThread() const override;
  void RunInMainThread(const std::function<void()>& f) override;
  void ProcessPending() override;
  // Waits up to ms for a request and serves what arrived.
  void WaitAndProcess(int ms);

private:
  struct Request;
  std::thread::id FMainId;
  std::mutex FLock;
  std::condition_variable FArrived;
  std::deque<Request*> FQueue;
};

} // namespace platform
