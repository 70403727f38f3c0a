// The job adapter: a question of the job opens its dialog window-modal while the GUI thread's loop goes on
// (no nested loop), the job gets the answer given there, and stopping the job answers a question still
// open with its cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <thread>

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

}  // namespace
