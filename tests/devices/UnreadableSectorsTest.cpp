// The memory of unreadable runs: merging, answers kept, retries forgotten, media kept apart.
#include <gtest/gtest.h>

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
