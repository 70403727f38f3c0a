// The crash report of a failure on the GUI thread opens without a loop of its own: the handler returns at
// once with the report on screen, a second failure meanwhile gets the plain box the same way, and the
// report counts as showing until it has gone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <stdexcept>

#include "modulebase/ExceptDlg.h"

namespace {

using namespace kw::drisket;

constexpr int Timeout = 20000;

template <class T>
T* Shown() {
  for (QWidget* W : QApplication::topLevelWidgets())
    if (auto* D = qobject_cast<T*>(W); D && D->isVisible()) return D;
  return nullptr;
}

TEST(ExceptionReport, OpensWithoutANestedLoopAndASecondFailureToo) {
  // Runs only when an event loop turns: inside the handler only if it ran one of its own, which it then
  // ends, so that a report that waits in a loop fails here instead of hanging.
  bool LoopTurned = false, InHandler = true;
  QTimer::singleShot(0, [&] {
    LoopTurned = true;
    if (!InHandler) return;
    if (auto* R = Shown<TExceptionDialog>()) R->reject();
  });
  ShowExceptionReport(std::make_exception_ptr(std::runtime_error("the page failed")));
  InHandler = false;
  EXPECT_FALSE(LoopTurned);
  EXPECT_TRUE(ExceptionShowing());
  QPointer<TExceptionDialog> Report = Shown<TExceptionDialog>();
  ASSERT_TRUE(Report);
  // The application's: window-modal over no window would block nothing.
  EXPECT_EQ(Report->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(Report->TextLabel->toPlainText(), "the page failed.");

  ShowExceptionReport(std::make_exception_ptr(std::runtime_error("and again")));
  EXPECT_FALSE(LoopTurned);
  QPointer<QMessageBox> Plain = Shown<QMessageBox>();
  ASSERT_TRUE(Plain);
  EXPECT_EQ(Plain->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(Plain->text(), "and again.");
  EXPECT_EQ(Shown<TExceptionDialog>(), Report.data());

  Plain->accept();
  QTRY_VERIFY_WITH_TIMEOUT(!Plain, Timeout);
  EXPECT_TRUE(ExceptionShowing());
  QTRY_VERIFY_WITH_TIMEOUT(Report->OkBtn->isEnabled(), Timeout);
  QTest::mouseClick(Report->OkBtn, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(!Report, Timeout);
  EXPECT_FALSE(ExceptionShowing());
  EXPECT_TRUE(LoopTurned);
}

}  // namespace
