// A worker's calls on the main thread, handed through the dispatcher, that the main thread can also run
// itself while it waits for the worker to end: whoever ends a worker waits on what the worker reports
// (a call handed, its end) and never polls or pumps the window's other events.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "net/KWMainThread.h"

namespace kw {

class TWorkerCalls {
public:
  explicit TWorkerCalls(TMainThreadDispatcher& Dispatcher);
  TWorkerCalls(const TWorkerCalls&) = delete;
  TWorkerCalls& operator=(const TWorkerCalls&) = delete;

  // From the worker: runs Call on the main thread and returns once it has run there, once only, through
  // the dispatcher or the one who waits for the end; an exception of Call comes back here. At once on the
  // main thread.
  void Synchronize(const std::function<void()>& Call);
  // From the worker, last: it hands no more calls.
  void End();
  // On the main thread: runs the calls the worker hands until the worker has ended. False at once when
  // called from inside one of them (the worker waits for that call, so it cannot end first).
  [[nodiscard]] bool RunUntilEnded();
  // Off the main thread: waits for the end while the dispatcher runs the calls.
  void WaitEnded();

private:
  struct TCall {
    const std::function<void()>* Call = nullptr;
    std::exception_ptr Failure;
    bool Taken = false, Done = false;
  };
  struct TState {
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<std::shared_ptr<TCall>> Handed;
    int Running = 0;
    bool Ended = false;
  };
  static void Run(TState& State, const std::shared_ptr<TCall>& Call);

  TMainThreadDispatcher& FDispatcher;
  // The dispatcher's queued runs hold it: one may come after the worker has gone.
  std::shared_ptr<TState> FState;
};

}  // namespace kw
