// The job adapter: a question of the job opens its dialog window-modal while the GUI thread's loop goes on
// (no nested loop), the job gets the answer given there, and stopping the job answers a question still
// open with its cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/jobs/KWClient.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace {

using namespace kw;
using namespace kw::drisket;
using kwdrisket::WaitFor;

TEST(JobAdapter, AQuestionOpensWithoutANestedLoopAndStoppingAnswersIt) {
  TKWJobAdapter Adapter;
  QWidget Window;
  Window.show();
  QPointer<QDialog> Open;
  auto Ask = [&] {
    return Adapter.Ask<int>(-1, [&](std::function<void(int)> Answer) {
      Open = new QDialog(&Window);
      OpenWindowModal(Open, [Answer](int Result) { Answer(Result == QDialog::Accepted ? 1 : 0); });
    });
  };
  // (the GUI thread's answer, what the job gets): accepted, rejected, or stopped first.
  enum TEnd { Accept, Reject, Stop };
  const std::pair<TEnd, int> Rows[] = {{Accept, 1}, {Reject, 0}, {Stop, -1}};
  for (const auto& [End, Expected] : Rows) {
    SCOPED_TRACE(int(End));
    std::atomic<int> Got{-2};
    std::thread Job([&] { Got = Ask(); });
    // This loop turns while the dialog is open: nothing runs a loop of its own for it.
    ASSERT_TRUE(WaitFor([&] { return Open && Open->isVisible(); }, 20000));
    EXPECT_EQ(Open->windowModality(), Qt::WindowModal);
    EXPECT_EQ(Got.load(), -2);
    if (End == Accept) Open->accept();
    if (End == Reject) Open->reject();
    if (End == Stop) Adapter.StopJob();
    EXPECT_TRUE(WaitFor([&] { return Got.load() != -2; }, 20000));
    Job.join();
    EXPECT_EQ(Got.load(), Expected);
    delete Open;
  }
}

TEST(JobAdapter, AnExceptionThatEndsTheJobArrivesWithItsMessageThenFinished) {
  TKWJobAdapter Adapter;
  TKWClient Client(Adapter);
  Adapter.Bind(Client);
  Client.EnumOptions.DiscoverDrives = false;
  // An event of the job throws on the job's thread, as a failing step would.
  Client.OnSessionStarted = [](TKWClient*) { throw std::runtime_error("the device went away"); };
  std::vector<std::string> Heard;
  QObject::connect(&Adapter, &TKWJobAdapter::failed,
                   [&](int32_t Code, TKWJobPosition) { Heard.push_back("failed " + std::to_string(Code)); });
  QStringList Stack;
  QObject::connect(&Adapter, &TKWJobAdapter::crashed,
                   [&](const QString& Thread, std::exception_ptr E, const QStringList& Taken, TKWJobPosition) {
                     try {
                       std::rethrow_exception(E);
                     } catch (const std::exception& X) {
                       Heard.push_back("crashed in " + Thread.toStdString() + ": " + X.what());
                     }
                     Stack = Taken;
                   });
  QObject::connect(&Adapter, &TKWJobAdapter::finished, [&] { Heard.push_back("finished"); });
  ASSERT_TRUE(Client.StartSession((kwdrisket::ScratchFolder("job-exception") / "job.kwb").string()));
  ASSERT_TRUE(WaitFor([&] { return Heard.size() >= 2; }, 20000));
  EXPECT_EQ(Heard, (std::vector<std::string>{"crashed in recovery job: the device went away", "finished"}));
  EXPECT_FALSE(Stack.isEmpty());
  EXPECT_TRUE(WaitFor([&] { return !Client.HasJob(); }, 20000));
}

}  // namespace
