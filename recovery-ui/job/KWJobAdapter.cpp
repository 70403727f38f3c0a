#include "recovery-ui/job/KWJobAdapter.h"

#include <QPointer>

#include <chrono>
#include <exception>

#include "modulebase/ExceptDlg.h"
#include "recovery-ui/viewer/ViewerSource.h"

namespace kw::drisket {

TKWJobAdapter::TKWJobAdapter(QObject* Parent) : QObject(Parent), FGui(std::this_thread::get_id()) {}

TKWJobAdapter::~TKWJobAdapter() {
  if (std::this_thread::get_id() == FGui) EndQuestions();
  ProcessPending();
}

void TKWJobAdapter::Bind(TKWClient& Client) {
  FClient = &Client;
  Client.OnNewJobPosition = [this](TKWClient*, Integer P) {
    // The job goes on once the page of its position stands.
    Raise([this, P] { emit positionChanged(TKWJobPosition(P)); }, true);
  };
  Client.OnProgress = [this](TKWClient*, Integer Step, Int64 Max, Int64 Position, const std::u16string& Comment) {
    Raise([this, Step, Max, Position, Text = QString::fromStdU16String(Comment)] {
      emit progress(Step, Max, Position, Text);
    }, false);
  };
  Client.OnEngineAvalable = [this](TKWClient*, Integer P, TEngine* E) {
    Raise([this, P, E] { emit engineAvailable(TKWJobPosition(P), E); }, false);
  };
  Client.OnEngineIsNotAvalable = [this](TKWClient*, Integer P, TEngine*) {
    // The pages let go of the engine before the job changes it, and so do the viewers' reads of its devices
    // (a failing disk's read may outlive its window).
    Raise([this, P] { emit engineNotAvailable(TKWJobPosition(P)); }, true);
    RetireSourceReads();
  };
  Client.OnSessionStarted = [this](TKWClient*) { Raise([this] { emit sessionStarted(); }, false); };
  Client.OnSessionClosed = [this](TKWClient*) {
    RetireSourceReads();  // the engine goes with the job
    // Its questions go with it too, before anything of the next job can run.
    Raise([this] {
      EndQuestions();
      emit finished();
    }, false);
  };
  Client.OnNeedConnection = [this](TKWClient*) { Raise([this] { emit needConnection(); }, false); };
  Client.OnScanMap = [this](TFileRunListType Kind, Cardinal Value, const TRunList& RunList) {
    Raise([this, Kind, Value, RunList] { emit scanMap(Kind, Value, RunList); }, false);
  };
  Client.OnJobException = [this](TKWClient* S, std::exception_ptr E) {
    // The window shows the exception with its message, and the job's end brings a page back. The stack is
    // this thread's: the GUI thread's would say nothing about it.
    const auto At = TKWJobPosition(S->GetJobPosition());
    const QStringList Stack = CurrentStack();
    Raise([this, E, Stack, At] { emit crashed(QStringLiteral("recovery job"), E, Stack, At); }, true);
  };
  Client.OnError = [this](TKWClient* S, Integer Code) {
    const auto At = TKWJobPosition(S->GetJobPosition());
    Raise([this, Code, At] { emit failed(Code, At); }, true);
  };
}

void TKWJobAdapter::StopJob() {
  if (std::this_thread::get_id() == FGui) {
    // What the job owned goes before it does: a question's answer or a page's read would reach a job or an
    // engine that is no more.
    EndQuestions();
    emit engineNotAvailable(jpNone);
  }
  {
    std::lock_guard<std::mutex> L(FLock);
    FStopping = true;
    ++FStops;
  }
  FChanged.notify_all();
  try {
    if (FClient) FClient->StopThread();
  } catch (...) {
    ShowExceptionReport(std::current_exception());
  }
  // What the stopped job raised on its way out is not delivered.
  FGeneration.fetch_add(1);
  std::lock_guard<std::mutex> L(FLock);
  FStopping = false;
}

void TKWJobAdapter::OpenQuestion(QDialog* Dialog, int Unanswered, std::function<void(int)> Done) {
  std::erase_if(FQuestions, [](const auto& Q) { return !Q.first; });
  FQuestions.emplace_back(Dialog, Unanswered);
  OpenWindowModal(Dialog, std::move(Done));
}

void TKWJobAdapter::EndQuestions() {
  auto Open = std::exchange(FQuestions, {});
  for (auto& [Dialog, Unanswered] : Open)
    if (Dialog && Dialog->isVisible()) Dialog->done(Unanswered);
}

void TKWJobAdapter::Raise(std::function<void()> Emit, bool Wait) {
  if (!Wait) {
    Deliver(std::move(Emit), false);
    return;
  }
  Await([this, Emit = std::move(Emit)](std::function<void(std::function<void()>)> Finish) {
    FFinish = Finish;
    FDeferred = false;
    Emit();
    const bool Deferred = FDeferred;
    FFinish = nullptr;
    FDeferred = false;
    if (!Deferred) Finish([] {});
  });
}

std::function<void()> TKWJobAdapter::Defer() {
  if (!FFinish) return [] {};
  FDeferred = true;
  return [Finish = FFinish] { Finish([] {}); };
}

void TKWJobAdapter::Deliver(std::function<void()> Call, bool Wait) {
  if (Wait) {
    Await([Call = std::move(Call)](std::function<void(std::function<void()>)> Finish) {
      Call();
      Finish([] {});
    });
    return;
  }
  const uint64_t Generation = FGeneration.load();
  QMetaObject::invokeMethod(
      this,
      [this, Generation, Call = std::move(Call)] {
        if (Generation != FGeneration.load()) return;
        try {
          Call();
        } catch (...) {
          ShowExceptionReport(std::current_exception());
        }
      },
      Qt::QueuedConnection);
}

void TKWJobAdapter::Await(std::function<void(std::function<void(std::function<void()>)>)> Run) {
  struct TPending {
    bool Done = false;
  };
  auto Pending = std::make_shared<TPending>();
  auto Finish = [this, Pending](std::function<void()> Set) {
    {
      std::lock_guard<std::mutex> L(FLock);
      if (Pending->Done) return;
      Set();
      Pending->Done = true;
    }
    FChanged.notify_all();
  };
  if (std::this_thread::get_id() == FGui) {
    // A read on the GUI thread (a page's) cannot wait for the loop it runs in: Run answers at once.
    Run(Finish);
    return;
  }
  uint64_t Stops = 0;
  {
    std::lock_guard<std::mutex> L(FLock);
    if (FStopping) return;
    Stops = FStops;
  }
  const auto Start = std::chrono::steady_clock::now();
  Deliver([Run = std::move(Run), Finish] { Run(Finish); }, false);
  std::unique_lock<std::mutex> L(FLock);
  FChanged.wait(L, [&] { return Pending->Done || FStops != Stops; });
  Pending->Done = true;  // a late answer is dropped
  FWaitedNs.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start).count(),
      std::memory_order_relaxed);
}

void TKWJobAdapter::Synchronize(const std::function<void()>& Call) { Call(); }

void TKWJobAdapter::Post(std::function<void()> Call) { Deliver(std::move(Call), false); }

void TKWJobAdapter::ProcessPending() {
  {
    std::lock_guard<std::mutex> L(FLock);
    FStopping = true;
    ++FStops;
  }
  FChanged.notify_all();
}

}  // namespace kw::drisket
