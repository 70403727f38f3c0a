// The memory of unreadable runs: merging, answers kept, retries forgotten, media kept apart; cached reads kept apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/devices/KWUnreadableSectors.h"

using namespace kw;

namespace {
using TRuns = std::vector<TUnreadableRun>;
}  // namespace

TEST(UnreadableSectors, RunsMergeKeepTheirAnswersAndRetriedPartsAreForgotten) {
  TUnreadableSectors m;
  const TMediumKey disk{1, 0, 7}, again{1, 0, 8};
  m.Add(disk, 1024, 2048);
  m.Add(disk, 2048, 2560);  // touching: one area
  m.Add(disk, 512, 1536);   // overlapping from the left
  EXPECT_EQ(m.Runs(disk, 0, 1 << 20), (TRuns{{512, 2560, false}}));
  EXPECT_TRUE(m.IsFailing(disk));
  // The same node attached anew is another medium.
  EXPECT_FALSE(m.IsFailing(again));
  EXPECT_TRUE(m.Runs(again, 0, 1 << 20).empty());

  // An answer for part of an area holds for all of it; a query cuts the runs to its range.
  m.SetAnswered(disk, 1024, 1536);
  EXPECT_EQ(m.Runs(disk, 1200, 1700), (TRuns{{1200, 1700, true}}));
  // Found again, an area keeps its answer, and a run that continues it takes the answer; one apart does not.
  EXPECT_TRUE(m.Add(disk, 0, 4096));
  EXPECT_TRUE(m.Add(disk, 4096, 4608));
  EXPECT_FALSE(m.Add(disk, 5120, 5632));
  EXPECT_EQ(m.Runs(disk, 0, 1 << 20), (TRuns{{0, 4608, true}, {5120, 5632, false}}));
  EXPECT_TRUE(m.Runs(disk, 4608, 5120).empty());
  m.Forget(disk, 4096, 8192);
  m.Forget(disk, 512, 1024);
  EXPECT_EQ(m.Runs(disk, 0, 1 << 20), (TRuns{{0, 512, true}, {1024, 4096, true}}));
  // Forgotten runs leave the medium failing: its reads still go around the cache.
  m.Forget(disk, 0, 4096);
  EXPECT_TRUE(m.Runs(disk, 0, 1 << 20).empty());
  EXPECT_TRUE(m.IsFailing(disk));
}

// Cached reads of one medium's bytes go one at a time; a hint is dropped where a read or hint holds its bytes,
// and a reader waiting on a medium that fails meanwhile is let go, to read around the cache.
TEST(UnreadableSectors, ClaimsKeepReadersOfTheSameBytesApart) {
  TUnreadableSectors m;
  const TMediumKey disk{1, 2, 3}, other{1, 2, 4};
  ASSERT_TRUE(m.ClaimCached(disk, 0, 4096));
  EXPECT_FALSE(m.ClaimAhead(disk, 2048, 8192)) << "a hint over bytes being read";
  EXPECT_TRUE(m.ClaimAhead(disk, 4096, 8192));
  m.Unclaim(disk, 4096, 8192);
  EXPECT_FALSE(m.ClaimAhead(disk, 4096, 8192)) << "a hint given lately";
  EXPECT_TRUE(m.ClaimCached(other, 0, 4096)) << "another medium";

  std::atomic<int> step{0};
  std::thread waiter([&] {
    const bool claimed = m.ClaimCached(disk, 1024, 2048);
    step = claimed ? 2 : 3;
    if (claimed) m.Unclaim(disk, 1024, 2048);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(step.load(), 0) << "waits for the read that holds its bytes";
  m.Unclaim(disk, 0, 4096);
  waiter.join();
  EXPECT_EQ(step.load(), 2);

  ASSERT_TRUE(m.ClaimCached(disk, 0, 4096));
  step = 0;
  std::thread failing([&] { step = m.ClaimCached(disk, 0, 512) ? 2 : 3; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m.SetFailing(disk);
  failing.join();
  EXPECT_EQ(step.load(), 3) << "a failing medium is read around the cache";
  m.Unclaim(disk, 0, 4096);
  EXPECT_FALSE(m.ClaimCached(disk, 8192, 9000));
  EXPECT_FALSE(m.ClaimAhead(disk, 16384, 20000));
}
