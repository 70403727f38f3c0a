/*
 * Hands a worker's calls to the main thread by two routes, a task posted to the dispatcher and the
 * Handed queue, and lets whichever gets there first run the call. The worker blocks until Done is
 * set. One mutex and one condition variable in the shared state carry the handing over, the result
 * and the end.
 */
#include "net/KWWorkerCalls.h"

#include <algorithm>

namespace kw {

TWorkerCalls::TWorkerCalls(TMainThreadDispatcher& Dispatcher)
    : FDispatcher(Dispatcher), FState(std::make_shared<TState>()) {}

void TWorkerCalls::Synchronize(const std::function<void()>& Call) {
  if (FDispatcher.IsMainThread()) {
    Call();
    return;
  }
  auto C = std::make_shared<TCall>();
  // A bare pointer is enough: the caller's function outlives the wait, and a late run sees Taken
  // and returns before touching it.
  C->Call = &Call;
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    FState->Handed.push_back(C);
  }
  FState->Changed.notify_all();
  FDispatcher.Post([State = FState, C] { Run(*State, C); });
  std::unique_lock<std::mutex> L(FState->Lock);
  FState->Changed.wait(L, [&] { return C->Done; });
  if (C->Failure) std::rethrow_exception(C->Failure);
}

void TWorkerCalls::Run(TState& State, const std::shared_ptr<TCall>& C) {
  {
    std::lock_guard<std::mutex> L(State.Lock);
    if (C->Taken) return;  // the other way ran it first
    C->Taken = true;
    ++State.Running;
    std::erase(State.Handed, C);
  }
  std::exception_ptr Failure;
  try {
    (*C->Call)();
  } catch (...) {
    Failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> L(State.Lock);
    --State.Running;
    C->Failure = Failure;
    C->Done = true;
  }
  State.Changed.notify_all();
}

void TWorkerCalls::End() {
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    FState->Ended = true;
  }
  FState->Changed.notify_all();
}

bool TWorkerCalls::RunUntilEnded() {
  for (;;) {
    std::shared_ptr<TCall> C;
    {
      std::unique_lock<std::mutex> L(FState->Lock);
      // Run lowers the count before this loop comes round again, so a nonzero count means entry
      // from inside a call.
      if (FState->Running > 0) return false;
      FState->Changed.wait(L, [&] { return FState->Ended || !FState->Handed.empty(); });
      if (FState->Handed.empty()) return true;
      C = FState->Handed.front();
    }
    Run(*FState, C);
  }
}

void TWorkerCalls::WaitEnded() {
  std::unique_lock<std::mutex> L(FState->Lock);
  FState->Changed.wait(L, [&] { return FState->Ended; });
}

}  // namespace kw
