#include "shell/KWHostQuestion.h"

#include <QApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kw::shell::detail {

namespace {

struct TQuestion {
  QWidget* Over = nullptr;  // compared only; touched on the GUI thread while the question is open
  bool Done = false;
  bool Answered = false;
  QPointer<QDialog> Dialog;
};

struct TQuestions {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::shared_ptr<TQuestion>> Open;
  std::vector<QWidget*> Refused;
};

// Never destroyed: a worker may still wait on it while the program's statics go.
TQuestions& Questions() {
  static auto* Q = new TQuestions;
  return *Q;
}

bool OnGuiThread() { return !qApp || QThread::currentThread() == qApp->thread(); }

// Ends Q (answered or not) under the lock; false when it had ended already.
bool EndLocked(TQuestions& All, const std::shared_ptr<TQuestion>& Q, bool Answered) {
  if (Q->Done) return false;
  Q->Done = true;
  Q->Answered = Answered;
  std::erase(All.Open, Q);
  return true;
}

void End(const std::shared_ptr<TQuestion>& Q) {
  auto& All = Questions();
  {
    std::lock_guard<std::mutex> L(All.Lock);
    if (!EndLocked(All, Q, false)) return;
  }
  All.Changed.notify_all();
}

}  // namespace

bool AwaitQuestion(QWidget* Over, std::function<QDialog*(QWidget* Parent, TQuestionFinish Finish)> Open) {
  // The GUI thread cannot wait for a dialog of its own loop without a nested one: no answer.
  if (OnGuiThread()) return false;
  auto& All = Questions();
  auto Q = std::make_shared<TQuestion>();
  Q->Over = Over;
  {
    std::lock_guard<std::mutex> L(All.Lock);
    if (std::ranges::find(All.Refused, Over) != All.Refused.end()) return false;
    All.Open.push_back(Q);
  }
  QMetaObject::invokeMethod(
      qApp,
      [Q, Open = std::move(Open)] {
        auto& All = Questions();
        {
          // Ended before it was shown: Over may be gone already.
          std::lock_guard<std::mutex> L(All.Lock);
          if (Q->Done) return;
        }
        TQuestionFinish Finish = [Q](std::function<void()> Set) {
          auto& All = Questions();
          {
            std::lock_guard<std::mutex> L(All.Lock);
            if (Q->Done) return;
            Set();
            EndLocked(All, Q, true);
          }
          All.Changed.notify_all();
        };
        QDialog* Dialog = nullptr;
        try {
          Dialog = Open(Q->Over ? Q->Over : QApplication::activeWindow(), Finish);
        } catch (...) {
        }
        if (!Dialog) {
          End(Q);
          return;
        }
        Q->Dialog = Dialog;
        Dialog->setAttribute(Qt::WA_DeleteOnClose);
        Dialog->setWindowModality(Dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
        // Whatever ends the dialog without an answer (its parent going, say) answers the worker.
        QObject::connect(Dialog, &QDialog::finished, Dialog, [Q] { End(Q); });
        QObject::connect(Dialog, &QObject::destroyed, qApp, [Q] { End(Q); });
        Dialog->open();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> L(All.Lock);
  All.Changed.wait(L, [&] { return Q->Done; });
  return Q->Answered;
}

}  // namespace kw::shell::detail

namespace kw::shell {

void EndQuestions(QWidget* Over, bool Refuse) {
  auto& All = detail::Questions();
  std::vector<std::shared_ptr<detail::TQuestion>> Ended;
  {
    std::lock_guard<std::mutex> L(All.Lock);
    for (const auto& Q : All.Open)
      if (!Over || Q->Over == Over) Ended.push_back(Q);
    for (const auto& Q : Ended) detail::EndLocked(All, Q, false);
    if (Refuse && Over && std::ranges::find(All.Refused, Over) == All.Refused.end()) All.Refused.push_back(Over);
  }
  All.Changed.notify_all();
  // Closed once the worker has its answer: the dialog's own finish finds the question ended.
  for (const auto& Q : Ended)
    if (Q->Dialog) Q->Dialog->done(QDialog::Rejected);
}

void AcceptQuestions(QWidget* Over) {
  auto& All = detail::Questions();
  std::lock_guard<std::mutex> L(All.Lock);
  std::erase(All.Refused, Over);
}

}  // namespace kw::shell
