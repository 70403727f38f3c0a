// What the saving page tests share: a dispatcher that runs the client's events at once, and an answer to
// the next message box the page opens, given from the event loop while the box waits.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

#include "net/KWMainThread.h"

namespace kwsaving {

class TInlineDispatcher : public kw::TMainThreadDispatcher {
public:
  void Synchronize(const std::function<void()>& Call) override { Call(); }
  void Post(std::function<void()> Call) override { Call(); }
  void ProcessPending() override {}
  bool IsMainThread() const override { return true; }
};

struct TAnswer {
  TAnswer(QMessageBox::StandardButton Button, std::function<void()> WhileOpen = {}) {
    QTimer::singleShot(0, [=, this] { Answer(Button, WhileOpen); });
  }
  void Answer(QMessageBox::StandardButton Button, const std::function<void()>& WhileOpen) {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box) {
      QTimer::singleShot(5, [=, this] { Answer(Button, WhileOpen); });
      return;
    }
    Asked = true;
    Text = Box->text();
    Title = Box->windowTitle();
    Buttons = Box->standardButtons();
    Icon = Box->icon();
    if (WhileOpen) WhileOpen();
    QTest::mouseClick(Box->button(Button), Qt::LeftButton);
    Answered = true;
  }
  // The question opens without a loop of its own: its answer comes once the test's loop turns.
  void Wait() {
    (void)QTest::qWaitFor([this] { return Answered; }, 10000);
  }
  bool Asked = false, Answered = false;
  QString Text, Title;
  QMessageBox::StandardButtons Buttons;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

}  // namespace kwsaving
