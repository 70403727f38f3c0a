#include "modulebase/KWQtMainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <chrono>
#include <exception>

#include "modulebase/ExceptDlg.h"

namespace kw::drisket {

TQtMainThreadDispatcher::TQtMainThreadDispatcher(QObject* Parent)
    : QObject(Parent), FMain(std::this_thread::get_id()) {}

// Calls still queued are dropped with the object; Qt wakes a thread blocked on one of them.
TQtMainThreadDispatcher::~TQtMainThreadDispatcher() = default;

void TQtMainThreadDispatcher::Synchronize(const std::function<void()>& Call) {
  if (IsMainThread()) {
    Call();
    return;
  }
  const auto Start = std::chrono::steady_clock::now();
  std::exception_ptr Failure;
  bool Ran = false;
  QMetaObject::invokeMethod(
      this,
      [&] {
        Ran = true;
        try {
          Call();
        } catch (...) {
          Failure = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  FWaitedNs.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start).count(),
      std::memory_order_relaxed);
  if (Failure) std::rethrow_exception(Failure);
  (void)Ran;
}

void TQtMainThreadDispatcher::Post(std::function<void()> Call) {
  QMetaObject::invokeMethod(
      this,
      [this, Call = std::move(Call)] {
        try {
          Call();
        } catch (...) {
          Report(std::current_exception());
        }
      },
      Qt::QueuedConnection);
}

void TQtMainThreadDispatcher::ProcessPending() {
  if (!IsMainThread()) return;
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool TQtMainThreadDispatcher::IsMainThread() const { return std::this_thread::get_id() == FMain; }

void TQtMainThreadDispatcher::Report(std::exception_ptr E) {
  if (OnException) {
    OnException(E);
    return;
  }
  ShowExceptionReport(E);
}

}  // namespace kw::drisket
