// How a module asks the shell's questions in the tests: on a thread of its own, while the test's thread
// handles the dialog's events; and a step run on the next modal dialog once it is open.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "shell/KWHostQuestion.h"

namespace kwtest {

// Runs Call on a worker thread and handles this thread's events until it returns; a question still open
// after the wait is answered unanswered, so that a failure never hangs the test.
template <class F>
auto OnWorker(F Call) {
  using R = std::invoke_result_t<F>;
  std::atomic<bool> Done{false};
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> Result{};
  std::thread T([&] {
    if constexpr (std::is_void_v<R>)
      Call();
    else
      Result.emplace(Call());
    Done = true;
  });
  const bool Answered = QTest::qWaitFor([&] { return Done.load(); }, 30000);
  if (!Answered) kw::shell::EndQuestions(nullptr);
  T.join();
  EXPECT_TRUE(Answered) << "the question was never answered";
  if constexpr (!std::is_void_v<R>) return *Result;
}

// Runs Step on the GUI thread once a modal dialog is open and shown.
inline void WhenModal(std::function<void(QWidget*)> Step) {
  auto* Poll = new QTimer(qApp);
  Poll->setInterval(2);
  QObject::connect(Poll, &QTimer::timeout, Poll, [Poll, Step = std::move(Step)] {
    QWidget* W = QApplication::activeModalWidget();
    if (!W || !W->isVisible()) return;
    Poll->stop();
    Poll->deleteLater();
    Step(W);
  });
  Poll->start();
}

}  // namespace kwtest
