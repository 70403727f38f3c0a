// The memory of an area's sectors that were never read: untried parts are unreadable like the rest of the area,
// become tried once read and failed, and Retry hands the whole area to one reader, once.
#include <gtest/gtest.h>

#include "engine/devices/KWUnreadableSectors.h"

using namespace kw;

namespace {
using TRuns = std::vector<TUnreadableRun>;
using TRanges = std::vector<std::pair<UInt64, UInt64>>;
}  // namespace

TEST(UntriedSectors, UntriedPartsAreOfTheirAreaUntilReadAndRetryHandsTheAreaOnce) {
  TUnreadableSectors m;
  const TMediumKey disk{1, 0, 7}, other{1, 0, 8};
  // An area as the reads leave it: tried blocks at its edges and a probe inside, the rest untried.
  m.Add(disk, 0, 512);
  EXPECT_FALSE(m.AddUntried(disk, 512, 4096));
  m.Add(disk, 4096, 4608);
  EXPECT_FALSE(m.AddUntried(disk, 4608, 8192));
  m.Add(disk, 8192, 8704);
  EXPECT_EQ(m.Runs(disk, 0, 1 << 20), (TRuns{{0, 8704, false}}));
  EXPECT_EQ(m.UntriedBytes(disk, 0, 1 << 20), 3584u + 3584u);
  EXPECT_EQ(m.UntriedBytes(disk, 1024, 5120), 3072u + 512u);
  EXPECT_EQ(m.Area(disk, 6000), (TUnreadableRun{0, 8704, false}));
  EXPECT_EQ(m.Area(disk, 8704), TUnreadableRun{});
  EXPECT_EQ(m.UntriedBytes(other, 0, 1 << 20), 0u);

  // A block of it read and failed is tried now; marking tried blocks untried changes nothing.
  m.Add(disk, 1024, 1536);
  EXPECT_FALSE(m.AddUntried(disk, 0, 2048));
  EXPECT_EQ(m.UntriedBytes(disk, 0, 1 << 20), 7168u - 512u);

  // The answer for the area holds for its untried part, and for an untried run that continues it.
  m.SetAnswered(disk, 0, 512);
  EXPECT_TRUE(m.Runs(disk, 6000, 6100)[0].Answered);
  EXPECT_TRUE(m.AddUntried(disk, 8704, 9216));
  EXPECT_EQ(m.UntriedBytes(disk, 0, 1 << 20), 7168u);

  // Retry: the area is forgotten, and the first reader of any part of it is handed all of it, once.
  m.Scrape(disk, 0, 9216);
  EXPECT_TRUE(m.Runs(disk, 0, 1 << 20).empty());
  EXPECT_EQ(m.UntriedBytes(disk, 0, 1 << 20), 0u);
  EXPECT_TRUE(m.TakeScrapes(disk, 9216, 20000).empty());
  EXPECT_EQ(m.TakeScrapes(disk, 4096, 4608), (TRanges{{0, 9216}}));
  EXPECT_TRUE(m.TakeScrapes(disk, 0, 9216).empty());

  // Forgotten sectors are not untried any more.
  m.AddUntried(disk, 0, 4096);
  m.Forget(disk, 1024, 2048);
  EXPECT_EQ(m.UntriedBytes(disk, 0, 1 << 20), 3072u);
  EXPECT_EQ(m.Runs(disk, 0, 1 << 20), (TRuns{{0, 1024, false}, {2048, 4096, false}}));
}
