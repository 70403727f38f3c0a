#include "modulebase/KWWorkerBridge.h"

#include <QCoreApplication>
#include <QEvent>

#include "controls/KWNotice.h"
#include "modulebase/ExceptDlg.h"

namespace kw::drisket {

void OpenWindowModal(QDialog* Dialog, std::function<void(int Result)> Done) {
  Dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(Dialog, &QDialog::finished, Dialog, [Done = std::move(Done)](int Result) {
    if (Done) Done(Result);
  });
  OpenModal(Dialog);
}

namespace {

// One wait of a worker: answered once, and whether the GUI thread is inside its call right now.
struct TPending {
  bool Done = false;
  bool Running = false;
};

// Qt's event queue runs a call on the GUI thread after everything its poster did, but orders the two under
// locks of its own that the thread sanitizer cannot see (Qt is not built with it): every hand-over would look
// like a race. This lock shows the order: held while a call is posted, taken first thing when it runs, and
// before the bridge drops the calls it never ran.
std::mutex& HandOverLock() {
  static std::mutex Lock;
  return Lock;
}

template <class F>
void PostToGui(QObject* Receiver, F Call) {
  std::lock_guard<std::mutex> Posting(HandOverLock());
  QMetaObject::invokeMethod(
      Receiver,
      [Call = std::move(Call)]() mutable {
        { std::lock_guard<std::mutex> Posted(HandOverLock()); }
        Call();
      },
      Qt::QueuedConnection);
}

}  // namespace

TKWWorkerBridge::TKWWorkerBridge(QObject* Parent)
    : QObject(Parent), FGui(std::this_thread::get_id()), FState(std::make_shared<TState>()) {}

TKWWorkerBridge::~TKWWorkerBridge() {
  { std::lock_guard<std::mutex> Dropping(HandOverLock()); }
  if (std::this_thread::get_id() == FGui) EndQuestions();
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    FState->BridgeGone = true;
    FState->Stopping = true;
    ++FState->Stops;
    ++FState->Generation;
    FState->Pauses = 0;
    ++FState->PauseEpoch;
  }
  FState->Changed.notify_all();
}

bool TKWWorkerBridge::IsMainThread() const { return OnGuiThread(); }

bool TKWWorkerBridge::OnGuiThread() const { return std::this_thread::get_id() == FGui; }

void TKWWorkerBridge::Synchronize(const std::function<void()>& Call) {
  if (OnGuiThread()) {
    Call();
    return;
  }
  std::exception_ptr Failure;
  // Call lives on this worker's stack: the wait ends only once the GUI thread is out of it.
  AwaitGuarded(
      [&Call, &Failure](std::function<void(std::function<void()>)> Finish) {
        std::exception_ptr Thrown;
        try {
          Call();
        } catch (...) {
          Thrown = std::current_exception();
        }
        // Moved, not copied: the worker's is then the last reference, and the worker frees what it read. The
        // count of a copy is kept in the C++ library's compiled code, where the thread sanitizer sees no order.
        Finish([&Failure, Thrown = std::move(Thrown)]() mutable { Failure = std::move(Thrown); });
      },
      true, true);
  if (Failure) std::rethrow_exception(Failure);
}

void TKWWorkerBridge::Post(std::function<void()> Call) { Deliver(std::move(Call), false); }

void TKWWorkerBridge::ProcessPending() {
  // Only this bridge's own calls, never the window's other events.
  if (OnGuiThread()) QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  AnswerWaits();
}

void TKWWorkerBridge::AnswerWaits() {
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    ++FState->Stops;
  }
  FState->Changed.notify_all();
}

void TKWWorkerBridge::BeginStop() {
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    ++FState->Ending;
    ++FState->Stops;
  }
  FState->Changed.notify_all();
}

void TKWWorkerBridge::EndStop() {
  std::lock_guard<std::mutex> L(FState->Lock);
  if (FState->Ending > 0) --FState->Ending;
}

void TKWWorkerBridge::Deliver(std::function<void()> Call, bool Wait) {
  if (Wait) {
    Await([Call = std::move(Call)](std::function<void(std::function<void()>)> Finish) {
      Call();
      Finish([] {});
    });
    return;
  }
  WaitWhilePaused();
  Queue(std::move(Call));
}

void TKWWorkerBridge::Queue(std::function<void()> Call) {
  uint64_t Generation = 0;
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    // A stopped worker that has not ended yet (woken from a read that hung, say) reaches nothing: its
    // window may have gone with its stop.
    if (FState->Stopping && !OnGuiThread()) return;
    Generation = FState->Generation;
  }
  PostToGui(this, [this, Generation, Call = std::move(Call)] {
    {
      std::lock_guard<std::mutex> L(FState->Lock);
      if (Generation != FState->Generation) return;
    }
    try {
      Call();
    } catch (...) {
      ShowExceptionReport(std::current_exception());
    }
  });
}

void TKWWorkerBridge::Raise(std::function<void()> Emit, bool Wait, bool ThroughPause) {
  if (!Wait) {
    if (!ThroughPause) WaitWhilePaused();
    Queue(std::move(Emit));
    return;
  }
  AwaitGuarded([this, Emit = std::move(Emit)](std::function<void(std::function<void()>)> Finish) {
    auto Outer = std::exchange(FFinish, Finish);
    const bool OuterDeferred = std::exchange(FDeferred, false);
    Emit();
    const bool Deferred = FDeferred;
    FFinish = std::move(Outer);
    FDeferred = OuterDeferred;
    if (!Deferred) Finish([] {});
  }, false, !ThroughPause);
}

std::function<void()> TKWWorkerBridge::Defer() {
  if (!FFinish) return [] {};
  FDeferred = true;
  return [Finish = FFinish] { Finish([] {}); };
}

void TKWWorkerBridge::OpenQuestion(QDialog* Dialog, int Unanswered, std::function<void(int)> Done) {
  std::erase_if(FQuestions, [](const auto& Q) { return !Q.first; });
  FQuestions.emplace_back(Dialog, Unanswered);
  OpenWindowModal(Dialog, std::move(Done));
}

void TKWWorkerBridge::EndQuestions() {
  auto Open = std::exchange(FQuestions, {});
  for (auto& [Dialog, Unanswered] : Open)
    if (Dialog && Dialog->isVisible()) Dialog->done(Unanswered);
}

std::shared_ptr<void> TKWWorkerBridge::Pause() {
  auto State = FState;
  uint64_t Epoch = 0;
  {
    std::lock_guard<std::mutex> L(State->Lock);
    ++State->Pauses;
    Epoch = State->PauseEpoch;
  }
  return std::shared_ptr<void>(State.get(), [State, Epoch](void*) {
    {
      std::lock_guard<std::mutex> L(State->Lock);
      if (Epoch != State->PauseEpoch || State->Pauses == 0) return;
      --State->Pauses;
    }
    State->Changed.notify_all();
  });
}

bool TKWWorkerBridge::Paused() const {
  std::lock_guard<std::mutex> L(FState->Lock);
  return FState->Pauses > 0;
}

void TKWWorkerBridge::WaitWhilePaused() {
  if (OnGuiThread()) return;
  auto State = FState;
  std::unique_lock<std::mutex> L(State->Lock);
  const uint64_t Stops = State->Stops;
  State->Changed.wait(L, [&] {
    return State->Pauses == 0 || State->Stopping || State->Ending > 0 || State->Stops != Stops;
  });
}

bool TKWWorkerBridge::Stop(std::function<void()> Join, std::chrono::milliseconds Bound) {
  if (OnGuiThread()) {
    // What the worker owned goes before it does: a question's answer or a page's read would reach a worker
    // that is no more.
    EndQuestions();
    emit released();
  }
  auto State = FState;
  bool Again = false;
  {
    std::lock_guard<std::mutex> L(State->Lock);
    State->Stopping = true;
    ++State->Stops;
    ++State->Generation;
    State->Pauses = 0;
    ++State->PauseEpoch;
    Again = !State->Joined;
    State->Joined = false;
  }
  State->Changed.notify_all();
  if (Again) {
    // A stop before this one still waits for the worker: wait with it.
    std::unique_lock<std::mutex> L(State->Lock);
    return State->Changed.wait_for(L, Bound, [&] { return State->Joined; });
  }
  auto Failure = std::make_shared<std::exception_ptr>();
  auto Reported = std::make_shared<bool>(false);
  std::thread Joiner([this, State, Failure, Reported, Join = std::move(Join)]() mutable {
    try {
      if (Join) Join();
    } catch (...) {
      *Failure = std::current_exception();
    }
    Join = nullptr;  // what the worker used goes with it
    {
      std::lock_guard<std::mutex> L(State->Lock);
      State->Joined = true;
      State->Stopping = false;
      // Told as stuck: the window hears of the end, and what waited for it goes now. The bridge removes
      // the calls queued for it when it goes, so this one never runs on a bridge that is gone.
      if (*Reported && !State->BridgeGone)
        PostToGui(this, [this, State, Failure] {
          std::function<void()> Free;
          {
            std::lock_guard<std::mutex> L(State->Lock);
            Free = std::move(State->FreeAfterJoin);
          }
          if (*Failure) ShowExceptionReport(*Failure);
          emit ended();
          if (Free) Free();
        });
    }
    State->Changed.notify_all();
  });
  bool Ended = false;
  {
    std::unique_lock<std::mutex> L(State->Lock);
    Ended = State->Changed.wait_for(L, Bound, [&] { return State->Joined; });
    if (!Ended) *Reported = true;
  }
  if (!Ended) {
    Joiner.detach();
    emit stuck();
    return false;
  }
  Joiner.join();
  if (*Failure) ShowExceptionReport(*Failure);
  return true;
}

bool TKWWorkerBridge::Stuck() const {
  std::lock_guard<std::mutex> L(FState->Lock);
  return !FState->Joined;
}

void TKWWorkerBridge::FreeWhenEnded(std::function<void()> Free) {
  {
    std::lock_guard<std::mutex> L(FState->Lock);
    if (!FState->Joined) {
      FState->FreeAfterJoin = std::move(Free);
      return;
    }
  }
  if (Free) Free();
}

double TKWWorkerBridge::WaitedSeconds() const {
  std::lock_guard<std::mutex> L(FState->Lock);
  return double(FState->WaitedNs) / 1e9;
}

void TKWWorkerBridge::Await(std::function<void(std::function<void(std::function<void()>)>)> Run) {
  AwaitGuarded(std::move(Run), false, true);
}

void TKWWorkerBridge::AwaitGuarded(std::function<void(std::function<void(std::function<void()>)>)> Run,
                                   bool Guarded, bool Pausable) {
  auto State = FState;
  auto Pending = std::make_shared<TPending>();
  auto Finish = [State, Pending](std::function<void()> Set) {
    {
      std::lock_guard<std::mutex> L(State->Lock);
      if (Pending->Done) return;
      Set();
      Pending->Done = true;
    }
    State->Changed.notify_all();
  };
  if (OnGuiThread()) {
    // A read on the GUI thread (a page's) cannot wait for the loop it runs in: Run answers at once.
    Run(Finish);
    return;
  }
  if (Pausable) WaitWhilePaused();
  uint64_t Stops = 0;
  {
    std::lock_guard<std::mutex> L(State->Lock);
    if (State->Stopping || State->Ending > 0) return;
    Stops = State->Stops;
  }
  const auto Start = std::chrono::steady_clock::now();
  Queue(
      [State, Pending, Run = std::move(Run), Finish] {
        {
          std::lock_guard<std::mutex> L(State->Lock);
          if (Pending->Done) return;  // the worker has stopped waiting
          Pending->Running = true;
        }
        try {
          Run(Finish);
        } catch (...) {
          std::lock_guard<std::mutex> L(State->Lock);
          Pending->Running = false;
          throw;
        }
        {
          std::lock_guard<std::mutex> L(State->Lock);
          Pending->Running = false;
        }
        State->Changed.notify_all();
      });
  std::unique_lock<std::mutex> L(State->Lock);
  State->Changed.wait(L, [&] { return Pending->Done || (State->Stops != Stops && !(Guarded && Pending->Running)); });
  Pending->Done = true;  // a late answer is dropped
  State->WaitedNs +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace kw::drisket
