// The engine job's way to the window. The job's events run where the job raises them and become queued
// signals of this object, which lives on the GUI thread; a question of the job opens its dialog there
// without a nested event loop while the job waits on the adapter's own condition variable for the answer.
// The GUI thread never waits for the job: stopping a job answers what it waits for first.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "engine/scan/KWScanResult.h"
#include "modulebase/KWWorkerBridge.h"
#include "net/KWMainThread.h"

namespace kw::drisket {

// The positions the engine leaves unnamed: none yet, and the files page's own step.
inline constexpr TKWJobPosition jpNone = TKWJobPosition(0);
inline constexpr TKWJobPosition jpFilesPageStep = TKWJobPosition(16);

class TKWJobAdapter : public QObject, public TMainThreadDispatcher {
  Q_OBJECT

public:
  // Made on the GUI thread.
  explicit TKWJobAdapter(QObject* Parent = nullptr);
  ~TKWJobAdapter() override;

  // The client's events become the signals below (its questions are bound by the window through Ask).
  void Bind(TKWClient& Client);
  // Stops the client's job and waits for its thread: its open questions are answered first and the pages
  // let go of its engine (engineNotAvailable), what the job waits for is answered with its cancel, and the
  // events it raised on its way out are dropped.
  void StopJob();

  // Opens Dialog window-modal (see OpenWindowModal) as a question of the running job: when the job ends, is
  // stopped or the adapter goes, it is answered with Unanswered and closed, so that what its answer holds
  // (the job-state lock, say) goes with the job and its answer never reaches the next job.
  void OpenQuestion(QDialog* Dialog, int Unanswered, std::function<void(int Result)> Done);
  // Answers the job's open questions with their Unanswered results (on the GUI thread).
  void EndQuestions();

  // Runs Open on the GUI thread and waits (on a job thread) until it hands back the answer; Cancelled when
  // the job is stopped first. On the GUI thread itself (a read of a page) Open must answer at once.
  template <class T>
  T Ask(T Cancelled, std::function<void(std::function<void(T)>)> Open) {
    auto Answer = std::make_shared<T>(Cancelled);
    Await([Open = std::move(Open), Answer](std::function<void(std::function<void()>)> Finish) {
      Open([Answer, Finish](T Given) { Finish([Answer, Given] { *Answer = Given; }); });
    });
    std::lock_guard<std::mutex> L(FLock);
    return *Answer;
  }
  // Queues Call for the GUI thread, dropped when the job it came from has been stopped; with Wait the job
  // goes on only once it has run there.
  void Deliver(std::function<void()> Call, bool Wait);

  // The job's events run on the job's thread, where the bound handlers turn them into signals.
  void Synchronize(const std::function<void()>& Call) override;
  void Post(std::function<void()> Call) override;
  // Answers everything the job waits for (it is being stopped).
  void ProcessPending() override;
  // No job event runs on the GUI thread, so no caller there is ever inside one.
  bool IsMainThread() const override { return false; }

  // From a slot of a signal the job waits for: the job goes on only once the returned function has been
  // called (a dialog answered later), not when the slot returns.
  std::function<void()> Defer();

  // How long the job has waited for the window so far (pages built, answers given).
  double WaitedSeconds() const { return double(FWaitedNs.load(std::memory_order_relaxed)) / 1e9; }

signals:
  void positionChanged(kw::TKWJobPosition Position);
  void progress(int32_t Step, int64_t Max, int64_t Position, const QString& Comment);
  void engineAvailable(kw::TKWJobPosition Position, kw::TEngine* Engine);
  void engineNotAvailable(kw::TKWJobPosition Position);
  void sessionStarted();
  void needConnection();
  // What the scan found where, throttled by the job; nobody waits for it.
  void scanMap(kw::TFileRunListType Kind, kw::Cardinal Value, const kw::TRunList& RunList);
  // An error the job reports, and the position it was at; the job waits until it has been shown.
  void failed(int32_t ErrorCode, kw::TKWJobPosition At);
  // An exception ended the job: its thread's name and stack (taken on that thread), the position it was at.
  // The job waits until it has been shown (see Defer).
  void crashed(const QString& Thread, std::exception_ptr E, const QStringList& Stack, kw::TKWJobPosition At);
  // The job's thread ends: done, cancelled, failed or stopped by the window (then never delivered).
  void finished();

private:
  // Runs Run on the GUI thread; the job waits until Run's Finish is called (its setter runs under the
  // adapter's lock, first call only) or the job is stopped.
  void Await(std::function<void(std::function<void(std::function<void()>)>)> Run);

  // Emits on the GUI thread; with Wait the job goes on once the listeners are done (see Defer).
  void Raise(std::function<void()> Emit, bool Wait);

  std::thread::id FGui;
  // The running wait's end while its signal is emitted, and whether a listener took it.
  std::function<void(std::function<void()>)> FFinish;
  bool FDeferred = false;
  TKWClient* FClient = nullptr;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStopping = false;
  // Counts the stops: a wait ends when the count moves, even if the stop is over before the job looks.
  uint64_t FStops = 0;
  // Which job's events are delivered; a stopped job's are not.
  std::atomic<uint64_t> FGeneration{0};
  std::atomic<int64_t> FWaitedNs{0};
  // The job's open questions and the answer each gets when the job ends first.
  std::vector<std::pair<QPointer<QDialog>, int>> FQuestions;
};

}  // namespace kw::drisket
