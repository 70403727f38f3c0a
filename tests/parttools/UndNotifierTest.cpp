// The notifier's end: a call its thread has handed to the main thread is still delivered, once, and the
// main thread waits on what the thread reports instead of pumping its dispatcher in a sleep loop.
#include <gtest/gtest.h>

#include <vector>

#include "parttools/UndData.h"
#include "tests/common/TestDispatcher.h"

using namespace kw::morrowcap;

namespace {

using kwtest::TCountingDispatcher;

TEST(UndNotifier, TerminateDeliversTheHandedCallWithoutPumping) {
  TCountingDispatcher Dispatcher;
  int Ran = 0;
  {
    TUndNotifier Notifier(Dispatcher);
    Notifier.Notify([&] { ++Ran; });
    Dispatcher.WaitHanded(1);
    // Queued behind the handed one: dropped by the end.
    Notifier.Notify([&] { Ran += 100; });
    Notifier.Terminate();
    EXPECT_EQ(Ran, 1);
    EXPECT_EQ(Dispatcher.Pumped.load(), 0);
  }
  // What the dispatcher still holds for the ended notifier does nothing.
  Dispatcher.ProcessPending();
  EXPECT_EQ(Ran, 1);
}

TEST(UndNotifier, CallsArriveInOrderAndTerminateFromACallReturns) {
  TCountingDispatcher Dispatcher;
  std::vector<int> Seen;
  TUndNotifier Notifier(Dispatcher);
  for (int I = 0; I < 5; ++I) Notifier.Notify([&, I] { Seen.push_back(I); });
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return Seen.size() == 5; }, 20000));
  EXPECT_EQ(Seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // A listener that ends the notifier from inside its own call: the call's thread waits for it, so the
  // end cannot wait for the thread here; it ends once the call has returned.
  bool Returned = false;
  Notifier.Notify([&] {
    Notifier.Terminate();
    Returned = true;
  });
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return Returned; }, 20000));
}

}  // namespace
