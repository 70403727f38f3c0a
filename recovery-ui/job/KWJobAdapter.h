// The engine job's way to the window, over the workers' bridge. The job's events run where the job raises
// them and become queued signals of this object, which lives on the GUI thread; its questions open their
// dialogs there without a nested event loop while the job waits on the bridge for the answer. The GUI
// thread never waits for the job: stopping a job answers what it waits for first.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>

#include "engine/jobs/KWClient.h"
#include "engine/scan/KWScanResult.h"
#include "modulebase/KWWorkerBridge.h"

namespace kw::drisket {

// The positions the engine leaves unnamed: none yet, and the files page's own step.
inline constexpr TKWJobPosition jpNone = TKWJobPosition(0);
inline constexpr TKWJobPosition jpFilesPageStep = TKWJobPosition(16);

class TKWJobAdapter : public TKWWorkerBridge {
  Q_OBJECT

public:
  // Made on the GUI thread.
  explicit TKWJobAdapter(QObject* Parent = nullptr);
  ~TKWJobAdapter() override;

  // The client's events become the signals below (its questions are bound by the window through Ask).
  void Bind(TKWClient& Client);
  // Stops the client's job (see Stop): its open questions are answered first and the pages let go of its
  // engine (engineNotAvailable), what the job waits for is answered with its cancel, and the events it
  // raised on its way out are dropped. False when the job's thread has not ended within the bound (stuck):
  // the client and this adapter must then stay until ended() (see FreeWhenEnded).
  bool StopJob();

  // The job's events run on the job's thread, where the bound handlers turn them into signals; a pause
  // holds the job at the next of them, save those that tell its failure or end.
  void Synchronize(const std::function<void()>& Call) override;
  // No job event runs on the GUI thread, so no caller there is ever inside one.
  bool IsMainThread() const override { return false; }
  // The job's events run on its own thread: a stop waits on the job's end alone (see BeginStop).
  bool RunsOnWorker() const override { return true; }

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
  TKWClient* FClient = nullptr;
};

}  // namespace kw::drisket
