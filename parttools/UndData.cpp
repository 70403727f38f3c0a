/*
 * Runs queued calls one at a time on the main thread: Notify fills the queue, Run drains it on its
 * own thread, and Terminate ends that loop.
 */
#include "parttools/UndData.h"

namespace kw::morrowcap {

// FThread is declared last, so Run starts with the lock, event and queue already built.
TUndNotifier::TUndNotifier(TMainThreadDispatcher& Dispatcher) : FDispatcher(Dispatcher), FCalls(Dispatcher), FThread([this] { Run(); }) {}

TUndNotifier::~TUndNotifier() { Terminate(); }

void TUndNotifier::Notify(std::function<void()> Call) {
  {
    std::lock_guard<std::mutex> L(FLock);
    if (FTerminated) return;
    FNotifyQueue.push_back(std::move(Call));
  }
  FEvent.notify_one();
}

void TUndNotifier::Run() {
  for (;;) {
    std::function<void()> Call;
    {
      std::unique_lock<std::mutex> L(FLock);
      FEvent.wait(L, [this] { return FTerminated || !FNotifyQueue.empty(); });
      if (FTerminated) break;
      Call = std::move(FNotifyQueue.front());
      FNotifyQueue.pop_front();
    }
    // Called outside FLock, so Call may itself use Notify; an empty function would throw
    // bad_function_call.
    if (Call) FCalls.Synchronize(Call);
  }
  FCalls.End();
}

void TUndNotifier::Terminate() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FTerminated = true;
    FNotifyQueue.clear();
  }
  FEvent.notify_one();
  // After an earlier join there is nothing left to wait for.
  if (!FThread.joinable()) return;
  // The thread may wait for a call on the main thread: that call runs here meanwhile.
  if (FDispatcher.IsMainThread() && !FCalls.RunUntilEnded()) return;
  FThread.join();
}

}  // namespace kw::morrowcap
