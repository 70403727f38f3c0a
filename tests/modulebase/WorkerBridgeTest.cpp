// The bridge between a worker thread and the window: questions open with open() and answer the worker that
// asked them only; a pause stops the worker at its next event; a stop answers what the worker waits for,
// tells the pages, and never leaves the window waiting for a worker stuck in a system call.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modulebase/KWWorkerBridge.h"

namespace {

using namespace kw::drisket;
using namespace std::chrono_literals;

constexpr int Timeout = 20000;

// A worker's question, opened over Window as the worker's own; Kept keeps its answer function.
int AskOver(TKWWorkerBridge& Bridge, QWidget* Window, QPointer<QDialog>& Open,
            std::function<void(int)>* Kept = nullptr) {
  return Bridge.Ask<int>(-1, [&Bridge, Window, &Open, Kept](std::function<void(int)> Answer) {
    if (Kept) *Kept = Answer;
    auto* D = new QDialog(Window);
    Open = D;
    // Unanswered (-1) is the worker's cancel, as a stop gives it.
    Bridge.OpenQuestion(D, -1, [Answer](int Result) { Answer(Result < 0 ? -1 : Result == QDialog::Accepted); });
  });
}

TEST(WorkerBridge, ADialogOpensModalOverItsWindowOrTheWholeApplicationAndAnswersOnce) {
  QWidget Window;
  Window.show();
  for (QWidget* Parent : {&Window, static_cast<QWidget*>(nullptr)}) {
    QPointer<QDialog> Dialog = new QDialog(Parent);
    std::vector<int> Answers;
    OpenWindowModal(Dialog, [&](int Result) { Answers.push_back(Result); });
    ASSERT_TRUE(Dialog->isVisible());
    // Without a window, window-modal would block nothing.
    EXPECT_EQ(Dialog->windowModality(), Parent ? Qt::WindowModal : Qt::ApplicationModal);
    Dialog->accept();
    QTRY_VERIFY(!Dialog);
    EXPECT_EQ(Answers, std::vector<int>{QDialog::Accepted});
  }
}

TEST(WorkerBridge, AQuestionIsAnsweredByTheWindowOrByTheStop) {
  // (how it ends, what the worker gets)
  enum TEnd { Accept, Reject, Stop };
  const std::pair<TEnd, int> Rows[] = {{Accept, 1}, {Reject, 0}, {Stop, -1}};
  for (const auto& [End, Expected] : Rows) {
    SCOPED_TRACE(int(End));
    TKWWorkerBridge Bridge;
    QWidget Window;
    Window.show();
    QPointer<QDialog> Open;
    std::atomic<int> Got{-2};
    std::thread Worker([&] { Got = AskOver(Bridge, &Window, Open); });
    QTRY_VERIFY_WITH_TIMEOUT(Open && Open->isVisible(), Timeout);
    EXPECT_EQ(Open->windowModality(), Qt::WindowModal);
    EXPECT_EQ(Got.load(), -2);
    QSignalSpy Released(&Bridge, &TKWWorkerBridge::released);
    if (End == Accept) Open->accept();
    if (End == Reject) Open->reject();
    if (End == Stop) {
      EXPECT_TRUE(Bridge.Stop([&] { Worker.join(); }));
      EXPECT_EQ(Released.count(), 1);
      QTRY_VERIFY_WITH_TIMEOUT(!Open, Timeout);
    } else {
      Worker.join();
    }
    EXPECT_EQ(Got.load(), Expected);
  }
}

TEST(WorkerBridge, AnEventRunsOnTheWindowsThreadAndItsExceptionComesBackToTheWorker) {
  TKWWorkerBridge Bridge;
  const auto Gui = std::this_thread::get_id();
  std::atomic<bool> RanOnGui{false};
  // The worker's text is read only after the join; until then the window's thread watches a flag.
  std::string Caught;
  std::atomic<bool> Finished{false};
  std::thread Worker([&] {
    Bridge.Synchronize([&] { RanOnGui = std::this_thread::get_id() == Gui; });
    try {
      Bridge.Synchronize([] { throw std::runtime_error("the page refused"); });
    } catch (const std::runtime_error& E) {
      Caught = E.what();
    }
    Finished = true;
  });
  QTRY_VERIFY_WITH_TIMEOUT(Finished.load(), Timeout);
  Worker.join();
  EXPECT_TRUE(RanOnGui.load());
  EXPECT_EQ(Caught, "the page refused");
}

// A form that owns the bridge and the worker, and stops it when it goes.
class TWorkerForm : public QWidget {
public:
  TWorkerForm() : Bridge(std::make_unique<TKWWorkerBridge>()) {}
  ~TWorkerForm() override {
    Bridge->Stop([this] {
      if (Worker.joinable()) Worker.join();
    });
  }
  std::unique_ptr<TKWWorkerBridge> Bridge;
  std::thread Worker;
};

TEST(WorkerBridge, AFormClosedWhileAQuestionIsOpenEndsWithoutAHang) {
  auto* Form = new TWorkerForm;
  Form->setAttribute(Qt::WA_DeleteOnClose);
  Form->show();
  QPointer<QDialog> Open;
  std::atomic<int> Got{-2};
  std::atomic<bool> DoneAfterClose{false};
  Form->Worker = std::thread([&, B = Form->Bridge.get(), W = static_cast<QWidget*>(Form)] {
    Got = B->Ask<int>(-1, [&, B, W](std::function<void(int)> Answer) {
      auto* D = new QDialog(W);
      Open = D;
      B->OpenQuestion(D, -1, [Answer, &DoneAfterClose](int Result) {
        DoneAfterClose = Result != -1;
        Answer(Result);
      });
    });
  });
  QTRY_VERIFY_WITH_TIMEOUT(Open && Open->isVisible(), Timeout);
  QPointer<QWidget> Alive(Form);
  Form->close();
  QTRY_VERIFY_WITH_TIMEOUT(!Alive, Timeout);
  EXPECT_FALSE(Open);
  EXPECT_EQ(Got.load(), -1);
  EXPECT_FALSE(DoneAfterClose.load());
}

TEST(WorkerBridge, APauseHoldsTheWorkerAtItsNextEventAndAStopLiftsIt) {
  TKWWorkerBridge Bridge;
  QWidget Page;
  Page.show();
  // The page asks Cancel? and pauses the worker while the user decides.
  auto* Box = new QDialog(&Page);
  QPointer<QDialog> Open(Box);
  int Answer = -2;
  auto Pause = Bridge.Pause();
  Bridge.OpenQuestion(Box, QDialog::Rejected, [&Answer, Keep = std::move(Pause)](int Result) { Answer = Result; });
  EXPECT_TRUE(Bridge.Paused());
  std::atomic<int> Events{0};
  std::atomic<bool> Started{false}, Stopping{false};
  std::thread Worker([&] {
    Started = true;
    while (!Stopping) {
      Bridge.Post([] {});
      ++Events;
    }
  });
  QTRY_VERIFY_WITH_TIMEOUT(Started.load(), Timeout);
  QTest::qWait(0);
  EXPECT_EQ(Events.load(), 0);
  // Stopping answers the question, which lets go of its pause, and ends the worker.
  QSignalSpy Released(&Bridge, &TKWWorkerBridge::released);
  EXPECT_TRUE(Bridge.Stop([&] {
    Stopping = true;
    Worker.join();
  }));
  EXPECT_EQ(Released.count(), 1);
  EXPECT_EQ(Answer, int(QDialog::Rejected));
  EXPECT_FALSE(Bridge.Paused());
  QTRY_VERIFY_WITH_TIMEOUT(!Open, Timeout);
}

TEST(WorkerBridge, APauseLetsGoWhenItsLastCopyGoes) {
  TKWWorkerBridge Bridge;
  auto Pause = Bridge.Pause();
  auto Copy = Pause;
  std::atomic<bool> Passed{false};
  std::thread Worker([&] {
    Bridge.Post([] {});
    Passed = true;
  });
  Pause.reset();
  EXPECT_TRUE(Bridge.Paused());
  Copy.reset();
  QTRY_VERIFY_WITH_TIMEOUT(Passed.load(), Timeout);
  Worker.join();
  EXPECT_FALSE(Bridge.Paused());
}

// A paused worker that fails still tells it, and so does one that asks a question; its other events wait.
TEST(WorkerBridge, TheWorkersEndAndItsQuestionsPassAPause) {
  TKWWorkerBridge Bridge;
  auto Pause = Bridge.Pause();
  std::atomic<int> Step{0};
  bool Failed = false;
  std::thread Worker([&] {
    const int Answer = Bridge.Ask<int>(-1, [](std::function<void(int)> Give) { Give(7); });
    Step = Answer == 7 ? 1 : -1;
    Bridge.Raise([&] { Failed = true; }, true, true);
    Step = 2;
    Bridge.Raise([] {}, true);
    Step = 3;
  });
  QTRY_COMPARE_WITH_TIMEOUT(Step.load(), 2, Timeout);
  EXPECT_TRUE(Failed);
  QTest::qWait(0);
  EXPECT_EQ(Step.load(), 2);
  Pause.reset();
  QTRY_COMPARE_WITH_TIMEOUT(Step.load(), 3, Timeout);
  Worker.join();
}

TEST(WorkerBridge, AQuestionLeftFromAStoppedWorkerNeverAnswersTheNext) {
  TKWWorkerBridge Bridge;
  QWidget Window;
  Window.show();
  QPointer<QDialog> Open;
  std::function<void(int)> Stale;
  std::atomic<int> First{-2};
  std::thread One([&] { First = AskOver(Bridge, &Window, Open, &Stale); });
  QTRY_VERIFY_WITH_TIMEOUT(Open && Open->isVisible(), Timeout);
  ASSERT_TRUE(Bridge.Stop([&] { One.join(); }));
  EXPECT_EQ(First.load(), -1);
  // The next worker asks; the old answer arrives late and is dropped, the new one counts.
  QPointer<QDialog> Next;
  std::atomic<int> Second{-2};
  std::thread Two([&] { Second = AskOver(Bridge, &Window, Next); });
  QTRY_VERIFY_WITH_TIMEOUT(Next && Next->isVisible(), Timeout);
  Stale(1);
  QTest::qWait(0);
  EXPECT_EQ(Second.load(), -2);
  Next->reject();
  Two.join();
  EXPECT_EQ(Second.load(), 0);
}

// From the start of a worker's end to its close, what the worker raises never waits for the window, whose
// loop does not turn meanwhile: a question gets its cancel and opens nothing, a waited event passes a pause
// unrun. Afterwards the next worker's question waits for the window again.
TEST(WorkerBridge, WhatAWorkerRaisesWhileItIsEndedIsAnsweredAtOnce) {
  TKWWorkerBridge Bridge;
  QWidget Window;
  Window.show();
  QPointer<QDialog> Open;
  bool Ran = false;
  const std::pair<const char*, std::function<int()>> Rows[] = {
      {"a question", [&] { return AskOver(Bridge, &Window, Open); }},
      {"a waited event under a pause", [&] {
         Bridge.Raise([&] { Ran = true; }, true);
         return -1;
       }},
  };
  auto Pause = Bridge.Pause();
  Bridge.BeginStop();
  for (const auto& [What, Raise] : Rows) {
    SCOPED_TRACE(What);
    auto Raised = std::async(std::launch::async, Raise);
    const bool AtOnce = Raised.wait_for(std::chrono::milliseconds(Timeout)) == std::future_status::ready;
    if (!AtOnce) Bridge.AnswerWaits();
    EXPECT_TRUE(AtOnce);
    EXPECT_EQ(Raised.get(), -1);
  }
  Bridge.EndStop();
  Pause.reset();
  QTest::qWait(0);
  EXPECT_FALSE(Open) << "no dialog for a question already answered";
  EXPECT_FALSE(Ran);
  std::atomic<int> Got{-2};
  std::thread Next([&] { Got = AskOver(Bridge, &Window, Open); });
  QTRY_VERIFY_WITH_TIMEOUT(Open && Open->isVisible(), Timeout);
  EXPECT_EQ(Got.load(), -2);
  Open->accept();
  Next.join();
  EXPECT_EQ(Got.load(), 1);
}

// A window whose worker reads a FIFO nobody writes: closing it stops the worker for a short bound only.
class TStuckWindow : public QWidget {
public:
  explicit TStuckWindow(std::string Fifo) : FFifo(std::move(Fifo)) {
    FWorker = std::thread([this] {
      const int Fd = ::open(FFifo.c_str(), O_RDONLY);  // blocks until a writer comes
      if (Fd >= 0) {
        char C;
        while (::read(Fd, &C, 1) < 0 && errno == EINTR) {}
        ::close(Fd);
      }
      Done = true;
    });
  }
  TKWWorkerBridge Bridge;
  std::thread FWorker;
  std::atomic<bool> Done{false};
  std::string FFifo;

protected:
  void closeEvent(QCloseEvent* E) override {
    Bridge.Stop([this] { FWorker.join(); }, 100ms);
    E->accept();
  }
};

TEST(WorkerBridge, AWorkerStuckInAReadLetsTheWindowCloseAndSaysSo) {
  const auto Dir = std::filesystem::temp_directory_path() / ("kw-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  const std::string Fifo = (Dir / "nobody-writes").string();
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  {
    TStuckWindow Window(Fifo);
    Window.show();
    QSignalSpy Stuck(&Window.Bridge, &TKWWorkerBridge::stuck);
    QSignalSpy Ended(&Window.Bridge, &TKWWorkerBridge::ended);
    EXPECT_TRUE(Window.close());
    EXPECT_FALSE(Window.isVisible());
    EXPECT_EQ(Stuck.count(), 1);
    EXPECT_TRUE(Window.Bridge.Stuck());
    bool Freed = false;
    Window.Bridge.FreeWhenEnded([&] { Freed = true; });
    EXPECT_FALSE(Freed);
    // The device answers at last: the worker ends, the window hears of it and frees what waited.
    const int W = ::open(Fifo.c_str(), O_WRONLY);
    ASSERT_GE(W, 0);
    ASSERT_EQ(::write(W, "x", 1), 1);
    ::close(W);
    QTRY_COMPARE_WITH_TIMEOUT(Ended.count(), 1, Timeout);
    EXPECT_TRUE(Window.Done.load());
    EXPECT_TRUE(Freed);
    EXPECT_FALSE(Window.Bridge.Stuck());
  }
  std::filesystem::remove_all(Dir);
}

// A worker stuck past its stop wakes later: nothing it raises then reaches the window (whose page has gone
// by now), whatever way it raises it, and it waits for nothing. The next worker's events come through again.
TEST(WorkerBridge, AStuckWorkerWokenAfterItsStopReachesNothingOfTheWindow) {
  TKWWorkerBridge Bridge;
  std::mutex Lock;
  std::condition_variable Woken;
  bool Wake = false;
  std::atomic<int> Reached{0};
  std::atomic<bool> Asked{false}, Returned{false};
  std::thread Worker([&] {
    {
      std::unique_lock<std::mutex> L(Lock);  // a read that does not return
      Woken.wait(L, [&] { return Wake; });
    }
    Bridge.Post([&] { ++Reached; });
    Bridge.Deliver([&] { ++Reached; }, false);
    Bridge.Raise([&] { ++Reached; }, false);
    Bridge.Raise([&] { ++Reached; }, false, true);
    Bridge.Raise([&] { ++Reached; }, true);
    Bridge.Deliver([&] { ++Reached; }, true);
    Bridge.Synchronize([&] { ++Reached; });
    const int Answer = Bridge.Ask<int>(-1, [&](std::function<void(int)> Give) {
      Asked = true;
      Give(1);
    });
    Returned = Answer == -1;
  });
  QSignalSpy Ended(&Bridge, &TKWWorkerBridge::ended);
  EXPECT_FALSE(Bridge.Stop([&] { Worker.join(); }, 50ms));
  {
    std::lock_guard<std::mutex> L(Lock);
    Wake = true;
  }
  Woken.notify_all();
  QTRY_COMPARE_WITH_TIMEOUT(Ended.count(), 1, Timeout);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(Reached.load(), 0);
  EXPECT_FALSE(Asked.load());
  EXPECT_TRUE(Returned.load());
  // Joined at last: the bridge serves the next worker.
  std::thread Next([&] { Bridge.Post([&] { ++Reached; }); });
  Next.join();
  QTRY_COMPARE_WITH_TIMEOUT(Reached.load(), 1, Timeout);
}

}  // namespace
