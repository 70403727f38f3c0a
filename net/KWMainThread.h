// How the job reaches the main thread: a call that runs there while the caller waits, and a call queued
// for later. The user interface implements it over its event loop; the tests over a loop of their own.
#pragma once

#include <functional>

namespace kw {

class TMainThreadDispatcher {
public:
  virtual ~TMainThreadDispatcher() = default;
  // Runs Call on the main thread and returns when it has returned; on the main thread it runs at once.
  virtual void Synchronize(const std::function<void()>& Call) = 0;
  // Queues Call for the main thread and returns at once.
  virtual void Post(std::function<void()> Call) = 0;
  // Called on the main thread while it waits for a job thread to end, so that the calls that thread is
  // blocked in can finish.
  virtual void ProcessPending() = 0;
  virtual bool IsMainThread() const = 0;
};

}  // namespace kw
