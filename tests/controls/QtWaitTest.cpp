// The event-loop waits of the widget tests: one that runs out fails the GoogleTest test it is in (QtTest's
// own QTRY_ macros report to a log a GoogleTest program never reads, so their failures pass), and one whose
// condition comes true while the loop turns goes on at once.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QTimer>

#include "tests/common/QtWait.h"

namespace {

void CompareNeverMet() {
  const int Never = 0;
  KW_TRY_EQ(Never, 1, 50);
}

void VerifyNeverMet() {
  const bool Never = false;
  KW_TRY_VERIFY(Never, 50);
}

TEST(QtWait, AWaitThatRunsOutFailsTheTest) {
  EXPECT_FATAL_FAILURE(CompareNeverMet(), "Never");
  EXPECT_FATAL_FAILURE(VerifyNeverMet(), "Never");
}

TEST(QtWait, AConditionTheLoopMakesTrueEndsTheWait) {
  int Set = 0;
  bool Fired = false;
  QTimer::singleShot(0, [&] { Set = 1; });
  QTimer::singleShot(0, [&] { Fired = true; });
  KW_TRY_EQ(Set, 1, 20000);
  KW_TRY_VERIFY(Fired, 20000);
}

}  // namespace
