// The dialogs the code opens with open() (it never waits in a loop of its own), answered by the tests as a
// user would: through the box or the dialog on screen, found as it opens.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

namespace kwtest {

// The newest visible dialog of type T below Parent; nullptr without one.
template <class T>
T* OpenDialog(const QObject* Parent) {
  const QList<T*> All = Parent->findChildren<T*>();
  for (auto It = All.rbegin(); It != All.rend(); ++It)
    if ((*It)->isVisible()) return *It;
  return nullptr;
}

// While it lives, answers every message box the moment it opens: Reply picks the button, clicked once the
// event loop turns (NoButton leaves the box to the test); a box still waiting for its click when this goes
// is clicked then, so that none outlives the test that meant to answer it. Texts has what each box said as
// it opened, so a test may check it right after the call that opened the box; Answered counts the boxes
// clicked.
class TBoxAnswers : public QObject {
public:
  using TReply = std::function<QMessageBox::StandardButton(const QMessageBox& Box)>;

  explicit TBoxAnswers(TReply Reply) : FReply(std::move(Reply)) { qApp->installEventFilter(this); }
  // Every box answered with Button (a box without it with its escape button).
  explicit TBoxAnswers(QMessageBox::StandardButton Button)
      : TBoxAnswers([Button](const QMessageBox&) { return Button; }) {}
  ~TBoxAnswers() override {
    qApp->removeEventFilter(this);
    for (const auto& [Open, Button] : std::exchange(FPending, {}))
      if (Open && Open->isVisible()) Click(Open, Button);
  }

  QStringList Texts;
  int Answered = 0;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* Box = Event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(Watched) : nullptr;
    if (!Box) return false;
    Texts << Box->text();
    const QMessageBox::StandardButton Button = FReply ? FReply(*Box) : QMessageBox::NoButton;
    if (Button == QMessageBox::NoButton) return false;
    QPointer<QMessageBox> Open(Box);
    FPending.emplace_back(Open, Button);
    QTimer::singleShot(0, this, [this, Open, Button] {
      std::erase_if(FPending, [&](const auto& P) { return P.first == Open; });
      if (Open) Click(Open, Button);
    });
    return false;
  }

private:
  void Click(QMessageBox* Box, QMessageBox::StandardButton Button) {
    QAbstractButton* B = Box->button(Button);
    if (!B) B = Box->escapeButton();
    if (!B) return;
    ++Answered;
    QTest::mouseClick(B, Qt::LeftButton);
  }

  TReply FReply;
  std::vector<std::pair<QPointer<QMessageBox>, QMessageBox::StandardButton>> FPending;
};

// While it lives, hands every dialog of type T to Answer once the event loop turns after it opened; Answer
// closes it as the user would (its buttons). Answered counts the dialogs handed over.
template <class T>
class TDialogAnswers : public QObject {
public:
  explicit TDialogAnswers(std::function<void(T& Dialog)> Answer) : FAnswer(std::move(Answer)) {
    qApp->installEventFilter(this);
  }
  ~TDialogAnswers() override { qApp->removeEventFilter(this); }

  int Answered = 0;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    auto* Dialog = Event->type() == QEvent::Show ? qobject_cast<T*>(Watched) : nullptr;
    if (!Dialog) return false;
    QTimer::singleShot(0, this, [this, Open = QPointer<T>(Dialog)] {
      if (!Open || !Open->isVisible()) return;
      ++Answered;
      FAnswer(*Open);
    });
    return false;
  }

private:
  std::function<void(T&)> FAnswer;
};

}  // namespace kwtest
