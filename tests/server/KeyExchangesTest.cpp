// The key exchanges the server answers, on a clock the test moves: each peer's bucket and the common one,
// the last one in common for the waiting peer that has had the fewest, and the server's own figures.
#include "server/KWKeyExchanges.h"

#include <gtest/gtest.h>

#include "server/KWServer.h"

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

// As the server is set up: 32 at once for a peer and 16 a second after that, 64 at once and 64 a second in all.
TEST(KeyExchanges, TheServerAnswers16ASecondForAPeerAnd64InAll) {
  const TServerOptions O;
  TKeyExchangeBudget B(O.PeerKeyExchanges, O.KeyExchanges);
  auto Takes = [&](int64_t Id, int64_t Now) {
    int N = 0;
    while (B.Take({Id, 1}, Now)) ++N;
    return N;
  };
  EXPECT_EQ(Takes(1, 0), 32);
  EXPECT_EQ(Takes(1, 1000), 16) << "a second later";
  EXPECT_EQ(Takes(2, 1000), 32) << "another peer, from what is left in common";
  EXPECT_EQ(Takes(3, 1000), 16);
  EXPECT_EQ(Takes(4, 2000), 32) << "a second later, 64 in all";
  EXPECT_EQ(Takes(5, 2000), 32);
  EXPECT_EQ(Takes(6, 2000), 0);
}
