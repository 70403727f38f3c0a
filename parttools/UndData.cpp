#include "parttools/UndData.h"

#include <chrono>

namespace kw::morrowcap {

TUndNotifier::TUndNotifier(TMainThreadDispatcher& Dispatcher) : FDispatcher(Dispatcher), FThread([this] { Run(); }) {}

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
    if (Call) FDispatcher.Synchronize(Call);
  }
  std::lock_guard<std::mutex> L(FLock);
  FDone = true;
}

void TUndNotifier::Terminate() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FTerminated = true;
    FNotifyQueue.clear();
  }
  FEvent.notify_one();
  if (!FThread.joinable()) return;
  // The thread may be inside a call that waits for the main thread: this thread lets it run meanwhile.
  if (FDispatcher.IsMainThread()) {
    for (;;) {
      {
        std::lock_guard<std::mutex> L(FLock);
        if (FDone) break;
      }
      FDispatcher.ProcessPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  FThread.join();
}

}  // namespace kw::morrowcap
