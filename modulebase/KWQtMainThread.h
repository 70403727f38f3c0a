// The engine's way to the GUI thread, over Qt's event loop: a call the job waits for is a blocking queued
// call to an object living on the GUI thread, a post is a plain queued call. While the GUI thread itself
// waits for a job thread to end, it delivers only these calls, so the window's own events never run
// re-entrantly inside the wait.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "net/KWMainThread.h"

namespace kw::drisket {

class TQtMainThreadDispatcher : public QObject, public TMainThreadDispatcher {
  Q_OBJECT

public:
  // Made on the GUI thread; its calls run on the thread it was made on.
  explicit TQtMainThreadDispatcher(QObject* Parent = nullptr);
  ~TQtMainThreadDispatcher() override;

  // An exception of Call comes back to the waiting thread.
  void Synchronize(const std::function<void()>& Call) override;
  // An exception of a posted call goes to the exception handler (the crash report), never into Qt.
  void Post(std::function<void()> Call) override;
  void ProcessPending() override;
  bool IsMainThread() const override;

  // Where a posted call's exception goes; by default the module's crash report.
  std::function<void(std::exception_ptr)> OnException;

  // How long other threads have waited in Synchronize so far, queueing and the call together: what the
  // window cost the job.
  double WaitedSeconds() const { return double(FWaitedNs.load(std::memory_order_relaxed)) / 1e9; }

private:
  void Report(std::exception_ptr E);
  std::thread::id FMain;
  std::atomic<int64_t> FWaitedNs{0};
};

}  // namespace kw::drisket
