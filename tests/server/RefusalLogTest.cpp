// The server's lines about refusals, on a clock the test moves: one line a kind in each interval, the count
// of the rest once the interval is over, kinds apart, and what is still open when the server stops.
#include "server/KWRefusalLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kw::server;

TEST(RefusalLog, OneLineAKindInEachIntervalWithTheCountOfTheRest) {
  int64_t Now = 0;
  std::vector<std::string> Lines;
  TRefusalLog L([&](const std::string& S) { Lines.push_back(S); }, 10000, [&] { return Now; });
  auto User = [&](int Uid) {
    L.Note("refused # connection(s) of user " + std::to_string(Uid), "refused a connection of user " + std::to_string(Uid));
  };
  const struct {
    int64_t At;
    int Refusals;  // of user 1001, then a look at the counts
    std::vector<std::string> Want;  // the lines written since the step before
  } Steps[] = {
      {0, 1, {"refused a connection of user 1001"}},
      {1, 4710, {}},
      {9999, 1, {}},
      {10000, 0, {"refused 4711 connection(s) of user 1001 in the last 10 s"}},
      {15000, 3, {}},
      {19999, 0, {}},
      {20000, 1, {"refused 4 connection(s) of user 1001 in the last 10 s"}},
      {30000, 0, {}},  // a quiet interval: the kind starts afresh
      {45000, 1, {"refused a connection of user 1001"}},
  };
  for (const auto& S : Steps) {
    SCOPED_TRACE(S.At);
    Now = S.At;
    Lines.clear();
    for (int i = 0; i < S.Refusals; ++i) User(1001);
    L.Flush();
    EXPECT_EQ(Lines, S.Want);
  }
  // Kinds apart; what is open when the server stops is written then.
  Lines.clear();
  Now = 46000;
  User(1001);
  User(1002);
  User(1002);
  L.Note("closed # connection(s) that did not sign in within 5 s", "closed a connection that did not sign in within 5 s");
  Now = 48500;
  L.Flush(true);
  EXPECT_EQ(Lines, (std::vector<std::string>{"refused a connection of user 1002",
                                             "closed a connection that did not sign in within 5 s",
                                             "refused 1 connection(s) of user 1001 in the last 4 s",
                                             "refused 1 connection(s) of user 1002 in the last 3 s"}));
}
