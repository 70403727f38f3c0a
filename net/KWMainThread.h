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
  // Runs the calls queued for the main thread so far.
  virtual void ProcessPending() = 0;
  virtual bool IsMainThread() const = 0;
  // Whether Synchronize runs a worker's call on the worker's own thread (the window's job adapter, which
  // turns it into queued signals there): nothing the worker raises then waits for the main thread.
  virtual bool RunsOnWorker() const { return false; }
  // A worker is being ended, from BeginStop to EndStop: what it waits for now and every question it raises
  // meanwhile is answered at once with its cancel, so that whoever ends it waits on its end alone. Where the
  // worker's calls run on the main thread, whoever ends it runs them (net/KWWorkerCalls) and nothing is due.
  virtual void BeginStop() {}
  virtual void EndStop() {}
};

}  // namespace kw
