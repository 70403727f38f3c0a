// The questions a module needs answered at once: asked on the module's worker, they open window-modal on
// the GUI thread without an event loop of their own; on the GUI thread they answer their cancel at once;
// a container on its way out, or a parent that goes, answers the waiting worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/KWHostQuestion.h"
#include "shell/UfmConnection.h"
#include "shell/UfmLogin.h"
#include "shell/UfmProxyLoginDlg.h"
#include "shell/UfmSaveErrorDlg.h"
#include "tests/shell/WorkerQuestions.h"

using namespace kw;
using namespace kw::shell;

namespace {

// Each question as a module asks it: the answer as an int, and the click that gives a real answer.
struct TQuestionCase {
  const char* Name;
  std::function<int(QWidget* Over)> Ask;
  std::function<void(QWidget* Dialog)> Answer;
  int Answered;
  int Cancelled;
};

std::vector<TQuestionCase> Cases() {
  return {
      {"save error",
       [](QWidget* Over) {
         std::u16string Name = u"a.txt";
         return int(TfmSaveErrorDlg::Execute("Error", "Cannot save file.", "/target", Name, false, false, 0, 0, 63,
                                             Over));
       },
       [](QWidget* D) { qobject_cast<TfmSaveErrorDlg*>(D)->SkipButton->click(); }, int(TOnErrorAction::eaSkip),
       int(TOnErrorAction::eaAbort)},
      {"sign-in",
       [](QWidget* Over) {
         TConnectionProperties P;
         P.UserEmail = "user@example.org";
         P.UserPassword = "secret-password";
         return int(TfmLogin::Execute(P, Over));
       },
       [](QWidget* D) {
         auto* L = qobject_cast<TfmLogin*>(D);
         L->SubscriberLoginButton->click();
         L->SignInButton->click();
       },
       1, 0},
      {"proxy sign-in",
       [](QWidget* Over) {
         std::string User, Pwd;
         bool Remember = false;
         return int(TfmProxyLoginDlg::Execute("proxy.example.org", "realm", User, Pwd, Remember, Over));
       },
       [](QWidget* D) { qobject_cast<TfmProxyLoginDlg*>(D)->OkButton->click(); }, 1, 0},
      {"connection progress", [](QWidget* Over) { return ShowConnectionDialog(Over); },
       [](QWidget*) { CloseConnectionDialog(mrOk); }, mrOk, mrCancel},
  };
}

QWidget* OpenDialog() {
  QWidget* W = QApplication::activeModalWidget();
  return W && W->isVisible() ? W : nullptr;
}

// A worker's question, asked in the background; Answer() once it has returned.
struct TWorkerQuestion {
  std::atomic<bool> Done{false};
  int Answer = -1;
  std::thread Thread;
  TWorkerQuestion(std::function<int(QWidget*)> Ask, QWidget* Over)
      : Thread([this, Ask = std::move(Ask), Over] {
          Answer = Ask(Over);
          Done = true;
        }) {}
  ~TWorkerQuestion() {
    if (!Done) EndQuestions(nullptr);
    Thread.join();
  }
};

TEST(HostQuestions, AWorkersQuestionOpensWindowModalWithoutALoopOfItsOwn) {
  QWidget Window;
  Window.show();
  for (const TQuestionCase& C : Cases()) {
    SCOPED_TRACE(C.Name);
    TWorkerQuestion Q(C.Ask, &Window);
    QTRY_VERIFY(OpenDialog());
    QWidget* D = OpenDialog();
    // The dialog is up while the GUI thread runs only the test's own loop: no exec() of its own.
    EXPECT_EQ(QThread::currentThread()->loopLevel(), 0);
    EXPECT_EQ(D->windowModality(), Qt::WindowModal);
    EXPECT_EQ(D->parentWidget(), &Window);
    EXPECT_FALSE(Q.Done);
    C.Answer(D);
    QTRY_VERIFY(Q.Done.load());
    EXPECT_EQ(Q.Answer, C.Answered);
    QTRY_VERIFY(!OpenDialog());
  }
}

TEST(HostQuestions, OnTheGuiThreadTheyAnswerTheirCancelAtOnce) {
  for (const TQuestionCase& C : Cases()) {
    SCOPED_TRACE(C.Name);
    // A question run in a loop of its own meets this inside it, and ends it.
    auto Opened = std::make_shared<bool>(false);
    auto Fired = std::make_shared<bool>(false);
    QTimer::singleShot(0, qApp, [Opened, Fired] {
      *Fired = true;
      if (QWidget* D = OpenDialog()) {
        *Opened = true;
        D->close();
      }
    });
    EXPECT_EQ(C.Ask(nullptr), C.Cancelled);
    QTRY_VERIFY(*Fired);
    EXPECT_FALSE(*Opened);
  }
}

TEST(HostQuestions, AContainerOnItsWayOutOrAParentThatGoesAnswersTheWorker) {
  const TQuestionCase C = Cases().front();
  auto Container = std::make_unique<QWidget>();
  Container->show();
  {
    // Ended over its container: answered with its cancel, and the dialog goes.
    TWorkerQuestion Q(C.Ask, Container.get());
    QTRY_VERIFY(OpenDialog());
    QPointer<QWidget> D = OpenDialog();
    EndQuestions(Container.get(), true);
    QTRY_VERIFY(Q.Done.load());
    EXPECT_EQ(Q.Answer, C.Cancelled);
    QTRY_VERIFY(!D);
  }
  {
    // Refused while the module stops: answered at once, nothing opens.
    TWorkerQuestion Q(C.Ask, Container.get());
    QTRY_VERIFY(Q.Done.load());
    EXPECT_EQ(Q.Answer, C.Cancelled);
    EXPECT_EQ(OpenDialog(), nullptr);
  }
  AcceptQuestions(Container.get());
  {
    // The container goes while the question is open: the worker gets its cancel, nothing freed is used.
    TWorkerQuestion Q(C.Ask, Container.get());
    QTRY_VERIFY(OpenDialog());
    Container.reset();
    QTRY_VERIFY(Q.Done.load());
    EXPECT_EQ(Q.Answer, C.Cancelled);
  }
}

}  // namespace
