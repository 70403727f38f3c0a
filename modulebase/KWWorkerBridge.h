// A worker thread's one way to the window. Its events become calls queued for the GUI thread; a question
// opens its dialog there with open() while the worker waits on the bridge's own condition variable for the
// answer. The GUI thread never waits on a worker: a pause is the bridge's state (the worker stops at its
// next event), and a stop answers what the worker waits for before it joins, for a bounded time only. What
// a stopped worker raises, before its stop or after it (woken from a read that hung), never reaches the window.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/KWMainThread.h"

namespace kw::drisket {

// Opens Dialog window-modal without a nested event loop; Done gets its result once it closes, and the
// dialog goes then.
void OpenWindowModal(QDialog* Dialog, std::function<void(int Result)> Done);

class TKWWorkerBridge : public QObject, public TMainThreadDispatcher {
  Q_OBJECT

public:
  // How long a stop waits for the worker before the window goes on without it.
  static constexpr std::chrono::milliseconds DefaultStopBound{3000};

  // Made on the GUI thread.
  explicit TKWWorkerBridge(QObject* Parent = nullptr);
  // Answers the open questions and everything a worker waits for; never waits for a worker itself.
  ~TKWWorkerBridge() override;

  // Runs Call on the GUI thread while the worker waits on the bridge (at once on the GUI thread); an
  // exception of Call comes back to the worker. Dropped when the worker is stopped first.
  void Synchronize(const std::function<void()>& Call) override;
  // Queues Call for the GUI thread; dropped when the worker it came from has been stopped (see Queue).
  void Post(std::function<void()> Call) override;
  // Called while a worker is being ended: on the GUI thread the calls queued so far run, then everything a
  // worker still waits for is answered (a question with its cancel).
  void ProcessPending() override;
  // Answers everything a worker waits for right now, from any thread: its calls are dropped.
  void AnswerWaits();
  // From BeginStop to EndStop (any thread) a worker's waits and questions are answered at once: whoever
  // ends the worker waits on its end alone. Counted, so that it nests in Stop.
  void BeginStop() override;
  void EndStop() override;
  bool IsMainThread() const override;

  // Runs Open on the GUI thread and waits (on a worker) until it hands back the answer; Cancelled when the
  // worker is stopped first. On the GUI thread itself Open must answer at once. A question passes a pause.
  template <class T>
  T Ask(T Cancelled, std::function<void(std::function<void(T)>)> Open) {
    auto Answer = std::make_shared<T>(Cancelled);
    auto State = FState;
    // Open may hold what lives on the worker's stack: the wait outlasts it even through a stop.
    AwaitGuarded(
        [Open = std::move(Open), Answer](std::function<void(std::function<void()>)> Finish) {
          Open([Answer, Finish](T Given) { Finish([Answer, Given] { *Answer = Given; }); });
        },
        true, false);
    std::lock_guard<std::mutex> L(State->Lock);
    return *Answer;
  }
  // Queues Call for the GUI thread, dropped when the worker it came from has been stopped; with Wait the
  // worker goes on only once it has run there.
  void Deliver(std::function<void()> Call, bool Wait);
  // Runs Emit (a signal's emission) on the GUI thread; with Wait the worker goes on once the listeners are
  // done, or once the function a listener took with Defer has been called. ThroughPause: an event that
  // tells the worker's failure or end, which a paused worker must still be able to tell.
  void Raise(std::function<void()> Emit, bool Wait, bool ThroughPause = false);
  // From a listener of an event the worker waits for: the worker goes on only once the returned function
  // has been called (a dialog answered later), not when the listener returns.
  std::function<void()> Defer();

  // Opens Dialog window-modal (see OpenWindowModal) as a question of the worker: when the worker ends, is
  // stopped or the bridge goes, it is answered with Unanswered and closed, so that its answer never reaches
  // the next worker.
  void OpenQuestion(QDialog* Dialog, int Unanswered, std::function<void(int Result)> Done);
  // Answers the open questions with their Unanswered results (on the GUI thread).
  void EndQuestions();

  // Pauses the worker until the last copy of the result goes (a question keeps it while open): the worker
  // waits at its next event. A stop lifts every pause.
  std::shared_ptr<void> Pause();
  bool Paused() const;
  // The worker's side of a pause: returns once no pause holds it or it is being stopped. Does nothing on
  // the GUI thread.
  void WaitWhilePaused();

  // Stops the worker: answers its open questions, emits released() (the pages let go of what it owned),
  // lifts the pauses, answers what it waits for, then runs Join (which ends and joins the worker) on a
  // thread of its own and waits for it at most Bound. Returns whether the worker has ended. If it has not
  // (stuck in a system call), stuck() tells the window, which goes on; ended() follows if it ever ends, and
  // Join's captures, which must keep what it uses alive, go then.
  bool Stop(std::function<void()> Join, std::chrono::milliseconds Bound = DefaultStopBound);
  // Whether a stopped worker has not ended yet.
  bool Stuck() const;
  // Runs Free on the GUI thread once the stuck worker has ended (at once when none is): what the worker
  // still uses (this bridge, say) goes then. Never runs when the application has gone first.
  void FreeWhenEnded(std::function<void()> Free);

  // How long workers have waited for the window so far (pages built, answers given).
  double WaitedSeconds() const;

signals:
  // What the worker owned is gone: its pages must not use it any more.
  void released();
  // A stop gave up waiting: the worker is stuck (a read that does not return, say).
  void stuck();
  // A stuck worker has ended after all.
  void ended();

protected:
  // Runs Run on the GUI thread; the worker waits until Run's Finish is called (its setter runs under the
  // bridge's lock, first call only) or the worker is stopped.
  void Await(std::function<void(std::function<void(std::function<void()>)>)> Run);
  std::thread::id GuiThread() const { return FGui; }
  // On the thread the bridge was made on, whatever a user's IsMainThread says.
  bool OnGuiThread() const;

private:
  // Guarded: the wait goes on, even through a stop, while the GUI thread is inside Run (whose captures may
  // live on the worker's stack). Pausable: the worker first waits while the bridge is paused.
  void AwaitGuarded(std::function<void(std::function<void(std::function<void()>)>)> Run, bool Guarded,
                    bool Pausable);
  // Queues Call for the GUI thread. Dropped when the worker it came from has been stopped: queued before
  // the stop, or made by the worker after it while the stop has not joined it (a worker stuck past its stop
  // finds nothing of the window when it wakes).
  void Queue(std::function<void()> Call);

  // What workers touch: it outlives the bridge while a stuck worker or a question's pause still holds it.
  struct TState {
    mutable std::mutex Lock;
    std::condition_variable Changed;
    bool Stopping = false;
    // BeginStop's not yet ended.
    int Ending = 0;
    // Counts the stops: a wait ends when the count moves, even if the stop is over before the worker looks.
    uint64_t Stops = 0;
    // Which worker's events are delivered; a stopped worker's are not.
    uint64_t Generation = 0;
    int Pauses = 0;
    // Pauses taken before a stop do not count after it.
    uint64_t PauseEpoch = 0;
    bool Joined = true;
    bool BridgeGone = false;
    std::function<void()> FreeAfterJoin;
    int64_t WaitedNs = 0;
  };

  std::thread::id FGui;
  std::shared_ptr<TState> FState;
  // The running wait's end while its signal is emitted, and whether a listener took it.
  std::function<void(std::function<void()>)> FFinish;
  bool FDeferred = false;
  std::vector<std::pair<QPointer<QDialog>, int>> FQuestions;
};

// Asks one question at a time on a thread of its own (a host's question that waits there for the user)
// and hands the answer to the main thread through Dispatcher's queue: the main thread never waits for the
// user. Whoever owns it answers an open question before it goes; it then joins the thread, and an answer
// still queued is dropped.
class TKWQuestionThread {
public:
  explicit TKWQuestionThread(TMainThreadDispatcher& Dispatcher)
      : FDispatcher(Dispatcher), FAlive(std::make_shared<bool>(true)) {}
  ~TKWQuestionThread() {
    *FAlive = false;
    if (FThread.joinable()) FThread.join();
  }
  TKWQuestionThread(const TKWQuestionThread&) = delete;
  TKWQuestionThread& operator=(const TKWQuestionThread&) = delete;

  // On the main thread: Question runs on the thread (Failed when it throws), Then gets its answer on the
  // main thread later. One question at a time: the previous one has handed its answer over.
  template <class T>
  void Ask(T Failed, std::function<T()> Question, std::function<void(T)> Then) {
    // The previous thread has queued its answer and is ending.
    if (FThread.joinable()) FThread.join();
    FThread = std::thread([this, Alive = FAlive, Failed = std::move(Failed), Question = std::move(Question),
                           Then = std::move(Then)]() mutable {
      T Answer = std::move(Failed);
      try {
        Answer = Question();
      } catch (...) {
      }
      FDispatcher.Post([Alive, Answer = std::move(Answer), Then = std::move(Then)] {
        if (*Alive) Then(Answer);
      });
    });
  }

private:
  TMainThreadDispatcher& FDispatcher;
  // Read and cleared on the main thread only.
  std::shared_ptr<bool> FAlive;
  std::thread FThread;
};

}  // namespace kw::drisket
