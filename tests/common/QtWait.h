// Waits of the widget tests on what the code reports: the GUI thread's events run (QTest::qWaitFor) until
// the condition holds, and a wait that runs out fails the GoogleTest test with the condition's text.
// QtTest's QTRY_ macros report to QtTest's log instead, which a GoogleTest program never reads.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

// Until Cond holds, at most TimeoutMs; else a fatal failure (the test function returns).
#define KW_TRY_VERIFY(Cond, TimeoutMs) \
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(Cond); }, TimeoutMs)) << "waited for: " #Cond

// Until Actual equals Expected, at most TimeoutMs; else a fatal failure that shows both.
#define KW_TRY_EQ(Actual, Expected, TimeoutMs)                                  \
  do {                                                                          \
    (void)QTest::qWaitFor([&] { return (Actual) == (Expected); }, TimeoutMs);         \
    ASSERT_EQ(Actual, Expected) << "waited " << (TimeoutMs) << " ms";           \
  } while (false)
