// The configuration search on small hand-built offset and link sets: chains, ranking, the normal form of
// each layout and the removal of configurations contained in better ones.
#include <gtest/gtest.h>

#include "partitions/RAIDTestSupport.h"

using namespace kw;

namespace {

std::vector<TConfigEntry> Entries(std::initializer_list<std::pair<int, int64_t>> L) {
  std::vector<TConfigEntry> r;
  for (auto [d, o] : L) r.push_back({d, o});
  return r;
}

std::string Show(const TConfigRecord& C) {
  std::string s;
  for (const auto& e : C.Cfg) s += " " + std::to_string(e.Disk) + "@" + std::to_string(e.Offset);
  return s;
}

std::vector<std::string> All(const TOffsetsAVLTree& T) {
  std::vector<std::string> r;
  for (TConfigRecord* c = T.Configs(); c; c = c->Next) r.push_back(Show(*c));
  return r;
}

TEST(RAIDSearch, RAID0ChainOfThreeMembers) {
  TOffsetsAVLTree t(rtRAID0, 3, 64, 64);
  t.AddLink(0, 7, 0, 3, 1, 8, 0, 3, 0);
  t.AddLink(1, 8, 0, 2, 2, 9, 0, 2, 0);
  t.UnrollOffsets();
  t.FindConfigs();
  ASSERT_GE(t.ConfigsCount(), 1);
  EXPECT_EQ(Show(*t.Configs()), " 7@0 8@0 9@0");
  EXPECT_EQ(t.Configs()->DisksCount, 3);
  EXPECT_EQ(t.Configs()->Weight, (6 + 4) * 64);  // both links' weights, times the cycle
  EXPECT_EQ(t.Configs()->LinksCount, 2u);
  EXPECT_EQ(t.ConfigsCount(), 1) << "the shorter chains are contained in the whole one";
}

TEST(RAIDSearch, LinkedOffsetsGiveNoSingleMemberConfiguration) {
  TOffsetsAVLTree t(rtRAID5_bk, 3, 64, 192);
  t.AddLink(0, 1, 0, 1, 2, 2, 0, 1, 0);
  t.AddOffset(1, 3, 64, 5);  // a member without links
  t.UnrollOffsets();
  t.FindConfigs();
  const auto all = All(t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], " 1@0 -1@0 2@0");
  EXPECT_EQ(all[1], " -1@0 3@64 -1@0");
}

TEST(RAIDSearch, ChainStartsAreLiftedToTheirOwnOffsets) {
  // Member 5's data starts 100 sectors after member 4's, but member 5 is only known at phase 160: the
  // start of member 4 is lifted so that member 5 lands on 160.
  TOffsetsAVLTree t(rtRAID5_bk_dynamic, 3, 128, 384);
  t.AddLink(0, 4, 10, 1, 1, 5, 160, 1, 100);
  t.UnrollOffsets();
  t.FindConfigs();
  ASSERT_GE(t.ConfigsCount(), 1);
  EXPECT_EQ(Show(*t.Configs()), " 4@60 5@160 -1@0");
}

TEST(RAIDSearch, FullListKeepsTheBest) {
  TOffsetsAVLTree t(rtRAID0, 2, 64, 64);  // keeps 4
  t.FCurConfig.assign(2, {});
  std::vector<std::unique_ptr<TOffsetNode>> nodes;
  auto add = [&](int Disk, Int64 Weight, int Members) {
    nodes.push_back(std::make_unique<TOffsetNode>());
    nodes.back()->Disk = Disk;
    t.FCurConfig[0].Offset = nodes.back().get();
    t.AddCurConfig(Weight, 0, Members);
  };
  add(1, 10, 2);
  add(2, 20, 2);
  add(3, 5, 1);
  add(4, 7, 1);
  EXPECT_EQ(All(t), (std::vector<std::string>{" 2@0 -1@0", " 1@0 -1@0", " 4@0 -1@0", " 3@0 -1@0"}));
  add(5, 100, 0);  // fewer members than the worst kept: dropped
  EXPECT_EQ(t.ConfigsCount(), 4);
  EXPECT_EQ(All(t).back(), " 3@0 -1@0");
  add(6, 5, 1);  // as many members and the same weight as the worst: goes in front of it, the worst leaves
  EXPECT_EQ(All(t), (std::vector<std::string>{" 2@0 -1@0", " 1@0 -1@0", " 4@0 -1@0", " 6@0 -1@0"}));
}

TEST(RAIDSearch, NormalForms) {
  struct {
    const char* Name;
    TRAIDType T;
    int N;
    Cardinal S, Cycle;
    std::vector<TConfigEntry> In, Out;
    int Members;
  } cases[] = {
      {"bk single member at 0 past one unit moves last", rtRAID5_bk, 4, 64, 256, Entries({{2, 100}, {-1, 0}, {-1, 0}, {-1, 0}}),
       Entries({{-1, 0}, {-1, 0}, {-1, 0}, {2, 36}}), 1},
      {"bk single last member wrapping moves first", rtRAID5_bk, 4, 64, 256, Entries({{-1, 0}, {-1, 0}, {-1, 0}, {2, 200}}),
       Entries({{2, 8}, {-1, 0}, {-1, 0}, {-1, 0}}), 1},
      {"fw mirror rule", rtRAID5_fw, 4, 64, 256, Entries({{-1, 0}, {-1, 0}, {-1, 0}, {3, 70}}),
       Entries({{3, 6}, {-1, 0}, {-1, 0}, {-1, 0}}), 1},
      {"delayed moves by S times D", rtRAID5_HP, 3, 32, 192, Entries({{1, 70}, {-1, 0}, {-1, 0}}),
       Entries({{-1, 0}, {-1, 0}, {1, 6}}), 1},
      {"bk dynamic rotates left while all are past a unit", rtRAID5_bk_dynamic, 3, 64, 192,
       Entries({{1, 70}, {2, 130}, {0, 64}}), Entries({{2, 66}, {0, 0}, {1, 6}}), 3},
      {"fw dynamic rotates right", rtRAID5_fw_dynamic, 3, 64, 192, Entries({{1, 70}, {2, 130}, {0, 64}}),
       Entries({{0, 0}, {1, 6}, {2, 66}}), 3},
      {"raid0 a member one unit on comes first", rtRAID0, 3, 64, 64, Entries({{1, 0}, {2, 0}, {0, 64}}),
       Entries({{0, 0}, {1, 0}, {2, 0}}), 3},
      {"raid0 trailing empty positions move to the front", rtRAID0, 3, 64, 64, Entries({{1, 0}, {-1, 0}, {-1, 0}}),
       Entries({{-1, 0}, {-1, 0}, {1, 0}}), 1},
  };
  for (const auto& c : cases) {
    TOffsetsAVLTree t(c.T, c.N, c.S, c.Cycle);
    std::vector<std::unique_ptr<TOffsetNode>> nodes;
    t.FCurConfig.assign(size_t(c.N), {});
    for (int i = 0; i < c.N; ++i)
      if (c.In[size_t(i)].Disk >= 0) {
        nodes.push_back(std::make_unique<TOffsetNode>());
        nodes.back()->Disk = c.In[size_t(i)].Disk;
        nodes.back()->Offset = Cardinal(c.In[size_t(i)].Offset);
        t.FCurConfig[size_t(i)].Offset = nodes.back().get();
      }
    // Links carry the differences between the starts, so that the configuration stands as given.
    std::vector<std::unique_ptr<TLinkNode>> links;
    for (int i = 0; i < c.N; ++i) {
      if (!t.FCurConfig[size_t(i)].Offset) continue;
      for (int j = i + 1; j < c.N; ++j)
        if (t.FCurConfig[size_t(j)].Offset) {
          links.push_back(std::make_unique<TLinkNode>());
          links.back()->DeltaOffset = c.In[size_t(j)].Offset - c.In[size_t(i)].Offset;
          t.FCurConfig[size_t(i)].Link = links.back().get();
          break;
        }
    }
    t.AddCurConfig(1, 0, c.Members);
    t.NormalizeConfigs();
    TConfigRecord want;
    want.Cfg = c.Out;
    EXPECT_EQ(Show(*t.Configs()), Show(want)) << c.Name;
  }
}

TEST(RAIDSearch, SubConfigurations) {
  TOffsetsAVLTree r5(rtRAID5_bk, 3, 64, 192);
  TConfigRecord x, y;
  x.Cfg = Entries({{1, 0}, {2, 10}, {3, 20}});
  x.DisksCount = 3;
  y.Cfg = Entries({{-1, 0}, {2, 10}, {3, 20}});
  y.DisksCount = 2;
  EXPECT_TRUE(r5.IsSubConfig(x, y));
  y.Cfg[2].Offset = 21;
  EXPECT_FALSE(r5.IsSubConfig(x, y));
  // RAID 0 also matches a better configuration shifted by some positions.
  TOffsetsAVLTree r0(rtRAID0, 3, 64, 64);
  y.Cfg = Entries({{2, 10}, {3, 20}, {-1, 0}});
  EXPECT_TRUE(r0.IsSubConfig(x, y));
  EXPECT_FALSE(r5.IsSubConfig(x, y));
}

}  // namespace
