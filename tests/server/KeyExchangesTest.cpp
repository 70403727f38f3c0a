// The key exchanges the server answers, on a clock the test moves: each peer's bucket and the common one,
// and the last one in common for the waiting peer that has had the fewest.
#include "server/KWKeyExchanges.h"

#include <gtest/gtest.h>

using namespace kw::server;

TEST(KeyExchanges, OnePeersFloodLeavesTheOthersTheirTurns) {
  TKeyExchangeBudget B({2, 2}, {3, 2});
  constexpr TPeer Flood{100, 1}, Owner{200, 1}, Third{-1, 0};
  EXPECT_TRUE(B.Take(Flood, 0));
  EXPECT_TRUE(B.Take(Flood, 0));
  EXPECT_FALSE(B.Take(Flood, 0)) << "its own bucket is empty";
  EXPECT_TRUE(B.Take(Owner, 0)) << "another peer has its own";
  EXPECT_FALSE(B.Take(Third, 0)) << "the common bucket is empty";
  B.Waiting(Owner, 1);
  B.Waiting(Flood, 1);
  EXPECT_FALSE(B.Take(Flood, 500)) << "the last one in common goes to the peer that had fewer";
  EXPECT_TRUE(B.Take(Owner, 500));
  B.Waiting(Owner, -1);
  EXPECT_FALSE(B.Take(Flood, 750));
  EXPECT_TRUE(B.Take(Flood, 1000));
}
