// Deltas from MFT and catalog runs, the layout models fed by them, and whole synthetic sets of every layout
// found back with their disk order and offsets.
#include <gtest/gtest.h>

#include "partitions/RAIDTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

TEST(RAIDDeltas, RoundUpToPowerOfTwo) {
  struct {
    Cardinal In, Out;
  } cases[] = {{100, 128}, {128, 128}, {1, 1}, {0, 0}, {3, 4}, {129, 256}, {0x40000001u, 0x80000000u}};
  for (auto c : cases) EXPECT_EQ(RoundUpToPowerOf2(c.In), c.Out) << c.In;
}

// Runs of one member, listed from the lowest sector; the reconstruction keeps them highest first.
void SetRuns(TRAIDReconstruction& R, const std::vector<TMFTBlock>& Runs) {
  R.Clear();
  R.FDrives.assign(1, {{0}, 1 << 20});
  R.FMFTFileRecords.assign(1, nullptr);
  R.FMFTBlocks.assign(1, nullptr);
  R.FHFSFileRecords.assign(1, nullptr);
  R.FHFSIndexRecords.assign(1, nullptr);
  R.FHFSBlocks.assign(1, nullptr);
  R.FDeltas.assign(1, nullptr);
  for (const auto& b : Runs) {
    auto* x = new TMFTBlock(b);
    x->Next = R.FMFTBlocks[0];
    R.FMFTBlocks[0] = x;
  }
}

std::vector<TNTFSDelta*> DeltasOf(TRAIDReconstruction& R) {
  Integer k = 0;
  EXPECT_TRUE(R.GetNTFSDeltas(k, 0.01));
  std::vector<TNTFSDelta*> r;
  for (TDelta* d = R.FDeltas[0]; d; d = d->Next()) r.push_back(dynamic_cast<TNTFSDelta*>(d));
  return r;
}

TEST(RAIDDeltas, MFTRunPairs) {
  struct {
    const char* Name;
    TMFTBlock Low, High;
    Cardinal E, dA, dB;
  } cases[] = {
      {"two units apart by three", {2, 0, 1000, 63, 1126, 2, 2, true, nullptr}, {2, 192, 1128, 255, 1254, 2, 2, true, nullptr}, 128, 3, 1},
      {"higher run not above", {2, 192, 1000, 255, 1126, 2, 2, true, nullptr}, {2, 0, 1128, 63, 1254, 2, 2, true, nullptr}, 128, 0, 0},
      {"peak over a parity row", {2, 64, 0, 127, 126, 2, 2, true, nullptr}, {2, 320, 256, 383, 382, 2, 2, true, nullptr}, 128, 4, 2},
      {"a run shorter than its unit", {2, 0, 0, 49, 98, 2, 2, true, nullptr}, {2, 192, 128, 255, 254, 2, 2, true, nullptr}, 128, 3, 1},
      {"no unit fits: halved, no delta", {2, 0, 0, 63, 126, 2, 2, true, nullptr}, {2, 192, 200, 255, 326, 2, 2, true, nullptr}, 64, 0, 0},
  };
  for (const auto& c : cases) {
    TRAIDReconstruction r;
    SetRuns(r, {c.Low, c.High});
    auto d = DeltasOf(r);
    ASSERT_EQ(d.size(), 1u) << c.Name;
    EXPECT_EQ(d[0]->StripeSize(), c.E) << c.Name;
    EXPECT_EQ(d[0]->dA(), c.dA) << c.Name;
    EXPECT_EQ(d[0]->dB(), c.dB) << c.Name;
    EXPECT_EQ(d[0]->FirstFileID, c.Low.FirstNo) << c.Name;
    EXPECT_EQ(d[0]->FirstSector(), c.Low.FirstSector) << c.Name;
  }
}

// Three disks of a forward dynamic set: one member holds two units of consecutive records in adjacent rows,
// seen as one run. It is split in two deltas that reach the models in ascending order: first (1, 1), then
// the peak (5, 2).
TEST(RAIDDeltas, SplitMFTRunStaysAscending) {
  TRAIDReconstruction r;
  SetRuns(r, {{2, 192, 64, 319, 318, 2, 2, true, nullptr}, {2, 576, 448, 639, 574, 2, 2, true, nullptr}});
  auto d = DeltasOf(r);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]->dA(), 1u);
  EXPECT_EQ(d[0]->dB(), 1u);
  EXPECT_EQ(d[0]->FirstSector(), 64u);
  EXPECT_EQ(d[0]->LastFileID, 255u);
  EXPECT_FALSE(d[0]->LastValid);
  EXPECT_EQ(d[1]->dA(), 5u);
  EXPECT_EQ(d[1]->dB(), 2u);
  EXPECT_EQ(d[1]->FirstSector(), 192u);
  EXPECT_EQ(d[1]->FirstFileID, 256u);
  EXPECT_EQ(d[0]->StripeSize(), 128u);
  EXPECT_LT(d[0]->FirstSector(), d[1]->FirstSector());
}

TEST(RAIDDeltas, OffsetCandidatesOfAnMFTRun) {
  TNTFSDelta cut(3, 1, 128, 0, 127);
  cut.RecordSize = 2;
  cut.LastFixups = 1;  // the unit ends inside the last record
  cut.LastValid = false;
  EXPECT_EQ(cut.OffsetsCount(), 1);
  EXPECT_EQ(cut.Offset(0), 128u);
  EXPECT_EQ(cut.OffsetWeight(0), 2u);
  TNTFSDelta whole(3, 1, 128, 0, 126);
  whole.RecordSize = 2;
  whole.LastFixups = 2;
  whole.LastTrustLevel = 2;
  whole.LastValid = true;
  EXPECT_EQ(whole.OffsetsCount(), 2);
  EXPECT_EQ(whole.Offset(1), 128u);
  EXPECT_EQ(whole.OffsetWeight(1), 3u);
  EXPECT_EQ(whole.OffsetWeight(0), 1u);
  // Another member's run of the same unit length combines at the same unit end.
  TNTFSDelta other(3, 1, 128, 512, 638);
  EXPECT_TRUE(whole.ValidOffsetsCombination(1, other, 1));
  EXPECT_FALSE(whole.ValidOffsetsCombination(1, other, 0));
  THFSDelta hfs(3, 1, 128, 0, 120);
  EXPECT_FALSE(whole.ValidOffsetsCombination(1, hfs, 0));
  EXPECT_LT(whole.Cmp_ByLogicalIndex(hfs), 0);
}

TEST(RAIDLayouts, StartingDeltas) {
  struct {
    Cardinal dA, dB;
    Cardinal N[6];  // per layout in the tree's order: 0, bk, fw, bk dynamic, fw dynamic, delayed
  } cases[] = {
      {5, 2, {0, 4, 3, 5, 3, 0}}, {6, 2, {0, 4, 4, 6, 0, 0}}, {2, 2, {0, 0, 0, 0, 2, 0}},
      {4, 1, {4, 0, 0, 0, 0, 0}}, {17, 1, {0, 0, 0, 0, 0, 0}}, {8, 3, {0, 0, 0, 0, 0, 4}},
      {9, 3, {0, 0, 0, 0, 0, 4}}, {1, 1, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    for (size_t l = 0; l < 6; ++l) {
      Cardinal n = 99;
      const bool yours = RAIDCycleClasses()[l]->IsYours(c.dA, c.dB, n);
      EXPECT_EQ(n, c.N[l]) << "(" << c.dA << ", " << c.dB << ") layout " << l;
      EXPECT_EQ(yours, c.N[l] != 0);
    }
}

// Feeds a model a member's deltas; answers the cycles it completed and the disk number it found.
struct TFed {
  Cardinal Cycles;
  Integer Disk;
  size_t Accepted;
};
TFed Feed(TRAIDType T, const std::vector<std::pair<Cardinal, Cardinal>>& Deltas, Cardinal S) {
  std::unique_ptr<TRAIDCycle> m;
  Cardinal first = 0;
  size_t accepted = 0;
  for (auto [a, b] : Deltas) {
    if (!m) {
      m.reset(RAIDCycleClassOf(T)->Create(a, b, S, first));
    } else if (!m->NextBlock(a, b, first)) {
      break;
    }
    ++accepted;
    // The next run starts one unit later, or past the parity rows after a peak.
    first += S * (b == 1 ? 1 : b);
  }
  return {m->FCyclesCount, m->RAIDDiskIndex(), accepted};
}

TEST(RAIDLayouts, ModelsOverMemberPatterns) {
  using V = std::vector<std::pair<Cardinal, Cardinal>>;
  struct {
    const char* Name;
    TRAIDType T;
    V Deltas;
    Cardinal Cycles;
    Integer Disk;
    size_t Accepted = 0;  // deltas taken before the model refused one; 0: all
  } cases[] = {
      {"raid0 of 4", rtRAID0, V(8, {4, 1}), 2, -1},
      {"bk N4 disk 1", rtRAID5_bk, {{5, 2}, {4, 1}, {3, 1}, {5, 2}, {4, 1}, {3, 1}, {5, 2}}, 2, 1},
      {"bk N4 disk 2", rtRAID5_bk, {{5, 2}, {3, 1}, {4, 1}, {5, 2}, {3, 1}, {4, 1}}, 2, 2},
      {"bk N4 disk 0", rtRAID5_bk, {{6, 2}, {3, 1}, {3, 1}, {6, 2}, {3, 1}, {3, 1}}, 2, -1},
      {"fw N4 disk 1", rtRAID5_fw, {{7, 2}, {3, 1}, {2, 1}, {7, 2}, {3, 1}, {2, 1}}, 2, 1},
      {"fw N4 disk 2", rtRAID5_fw, {{7, 2}, {2, 1}, {3, 1}, {7, 2}, {2, 1}, {3, 1}}, 2, 2},
      {"bk dynamic N4", rtRAID5_bk_dynamic, {{4, 2}, {4, 1}, {4, 1}, {4, 2}, {4, 1}, {4, 1}}, 2, -1},
      {"fw dynamic N4", rtRAID5_fw_dynamic, {{8, 2}, {2, 1}, {2, 1}, {8, 2}, {2, 1}, {2, 1}}, 2, -1},
      {"delayed D2 N4 disk 2", rtRAID5_HP, {{8, 3}, {3, 1}, {3, 1}, {3, 1}, {4, 1}, {3, 1}, {8, 3}}, 1, 2},
      {"delayed D2 N4: the point after two regulars", rtRAID5_HP, {{8, 3}, {3, 1}, {3, 1}, {4, 1}}, 0, 1, 3},
      {"bk: a broken pattern ends the model", rtRAID5_bk, {{5, 2}, {4, 1}, {4, 1}, {5, 2}}, 0, 1, 2},
  };
  for (const auto& c : cases) {
    const TFed f = Feed(c.T, c.Deltas, 64);
    EXPECT_EQ(f.Cycles, c.Cycles) << c.Name;
    if (c.Accepted == 0) EXPECT_EQ(f.Disk, c.Disk) << c.Name;
    EXPECT_EQ(f.Accepted, c.Accepted ? c.Accepted : c.Deltas.size()) << c.Name;
  }
}

TEST(RAIDLayouts, PeakMustSkipTheParityRows) {
  std::unique_ptr<TRAIDCycle> m(RAIDCycleClassOf(rtRAID5_bk)->Create(5, 2, 64, 0));
  EXPECT_FALSE(m->NextBlock(4, 1, 64));  // right after the peak: two units later, not one
  std::unique_ptr<TRAIDCycle> h(RAIDCycleClassOf(rtRAID5_HP)->Create(8, 3, 64, 0));
  EXPECT_FALSE(h->NextBlock(3, 1, 128));
  EXPECT_TRUE(h->NextBlock(3, 1, 192));  // D + 1 = 3 units later
}

// Whole sets of every layout and 3 to 5 disks, members given in a shuffled order, found back from their MFT
// runs alone.
TEST(RAIDConfigurations, SyntheticSetsOfEveryLayout) {
  struct {
    TRAIDType T;
    int N;
    uint32_t S;
    int D;
    std::vector<uint32_t> Offsets;
  } cases[] = {
      {rtRAID0, 3, 64, 1, {0, 0, 0}},
      {rtRAID0, 4, 32, 1, {16, 16, 16, 16}},
      {rtRAID5_bk, 3, 64, 1, {0, 0, 0}},
      {rtRAID5_bk, 4, 128, 1, {34, 34, 34, 34}},
      {rtRAID5_bk, 5, 32, 1, {0, 0, 0, 0, 0}},
      {rtRAID5_fw, 4, 64, 1, {0, 0, 0, 0}},
      {rtRAID5_fw, 5, 64, 1, {8, 8, 8, 8, 8}},
      {rtRAID5_bk_dynamic, 3, 32, 1, {0, 0, 0}},
      {rtRAID5_bk_dynamic, 4, 64, 1, {0, 0, 0, 0}},
      {rtRAID5_bk_dynamic, 5, 128, 1, {2, 2, 2, 2, 2}},
      {rtRAID5_fw_dynamic, 3, 64, 1, {0, 0, 0}},
      {rtRAID5_fw_dynamic, 4, 32, 1, {0, 0, 0, 0}},
      {rtRAID5_fw_dynamic, 5, 64, 1, {24, 24, 24, 24, 24}},
      {rtRAID5_HP, 4, 32, 2, {0, 0, 0, 0}},
      {rtRAID5_HP, 3, 64, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LayoutName(c.T)) + " N=" + std::to_string(c.N) + " S=" + std::to_string(c.S));
    TSyntheticSet set{c.T, c.N, c.S, c.D, c.Offsets, {}};
    for (int j = 0; j < c.N; ++j) set.MemberOfDisk.push_back((j * (c.N - 1) + 1) % c.N);  // shuffled
    TRAIDReconstruction r;
    const int64_t units = int64_t(c.N) * c.N * c.D * 4;
    FillSyntheticMFT(r, set, 3, 3 + units);
    ASSERT_TRUE(r.FindConfigurations(nullptr));
    ExpectFirstResultIs(r, set);
  }
}

// One member alone cannot be linked to another: its results place it alone, at the positions its pattern
// allows.
TEST(RAIDConfigurations, SingleMemberGivesSingleDiskResults) {
  TSyntheticSet set{rtRAID5_bk, 4, 64, 1, {0, 0, 0, 0}, {0, 1, 2, 3}};
  TRAIDReconstruction r;
  FillSyntheticMFT(r, set, 3, 3 + 64);
  for (size_t d = 1; d < 4; ++d) FreeRecordList(r.FMFTBlocks[d]);
  r.FDrives.resize(1);
  r.FMFTBlocks.resize(1);
  r.FMFTFileRecords.resize(1);
  r.FHFSFileRecords.resize(1);
  r.FHFSIndexRecords.resize(1);
  r.FHFSBlocks.resize(1);
  r.FDeltas.resize(1);
  r.FMaxDrivesCnt = 1;
  ASSERT_TRUE(r.FindConfigurations(nullptr));
  ASSERT_GT(r.GetConfigsCount(), 0);
  bool sawTheLayout = false;
  for (Integer i = 0; i < r.GetConfigsCount(); ++i) {
    const auto& c = *r.GetConfig(i);
    int present = 0;
    for (const auto& d : c.Disks) present += d.DiskIndex >= 0;
    EXPECT_EQ(present, 1) << Describe(c);
    sawTheLayout = sawTheLayout || (c.RaidType == rtRAID5_bk && c.Disks.size() == 4 && c.Disks[0].DiskIndex == 0);
  }
  EXPECT_TRUE(sawTheLayout);
}

}  // namespace

namespace {

void SizeMembers(TRAIDReconstruction& R, size_t N) {
  R.Clear();
  R.FDrives.assign(N, {{0}, 1 << 20});
  R.FMFTFileRecords.assign(N, nullptr);
  R.FMFTBlocks.assign(N, nullptr);
  R.FHFSFileRecords.assign(N, nullptr);
  R.FHFSIndexRecords.assign(N, nullptr);
  R.FHFSBlocks.assign(N, nullptr);
  R.FDeltas.assign(N, nullptr);
}

THFSFileRecord* AddNode(TRAIDReconstruction& R, size_t Member, Cardinal Sector, Integer Level, const char16_t* Name,
                        Integer Sectors = 8) {
  auto* f = new THFSFileRecord;
  f->Sector = Sector;
  f->Valid = true;
  f->Level = Level;
  f->RecSize = Sectors;
  f->ParentID = 2;
  f->Name = Name;
  f->Next = R.FHFSFileRecords[Member];
  R.FHFSFileRecords[Member] = f;
  return f;
}

THFSIndexRecord* AddIndex(TRAIDReconstruction& R, size_t Member, Integer Level, const char16_t* Name, Cardinal Child,
                          THFSIndexRecord* Prev = nullptr) {
  auto* x = new THFSIndexRecord;
  x->ParentID = 2;
  x->Name = Name;
  x->Level = Level;
  x->TreeBlock = Child;
  x->PrevInChain = Prev;
  if (Prev) Prev->NextInChain = x;
  x->Next = R.FHFSIndexRecords[Member];
  R.FHFSIndexRecords[Member] = x;
  return x;
}

// Catalog nodes get their numbers from the index records that point to them: a leaf from the lowest level
// with its first key, an index node one level up; duplicates count once; keys compare case-insensitively.
TEST(RAIDDeltas, CatalogNodesNumberedThroughIndexRecords) {
  TRAIDReconstruction r;
  SizeMembers(r, 2);
  THFSFileRecord* a = AddNode(r, 0, 1000, 1, u"alpha");
  THFSFileRecord* c = AddNode(r, 0, 1008, 1, u"Charlie");
  THFSFileRecord* e = AddNode(r, 0, 1016, 1, u"echo");
  THFSFileRecord* idx = AddNode(r, 0, 1024, 2, u"ALPHA");
  THFSFileRecord* lost = AddNode(r, 0, 5000, 1, u"zulu");
  THFSIndexRecord* p = AddIndex(r, 0, 2, u"alpha", 5);
  p = AddIndex(r, 0, 2, u"charlie", 6, p);
  AddIndex(r, 0, 2, u"echo", 7, p);
  AddIndex(r, 0, 3, u"alpha", 8);
  AddIndex(r, 1, 2, u"charlie", 6);  // the same record seen again on another member
  Integer k = 0;
  ASSERT_TRUE(r.FindHFSTreeBlocks(k, 0.001));
  EXPECT_EQ(a->TreeBlock, 5u);
  EXPECT_EQ(c->TreeBlock, 6u);
  EXPECT_EQ(e->TreeBlock, 7u);
  EXPECT_EQ(idx->TreeBlock, 8u);
  EXPECT_EQ(lost->TreeBlock, 0u);
  ASSERT_NE(r.FHFSBlocks[0], nullptr);
  EXPECT_EQ(r.FHFSBlocks[0]->FirstBlock, a);
  EXPECT_EQ(r.FHFSBlocks[0]->LastBlock, idx);
  EXPECT_EQ(r.FHFSBlocks[0]->Next, nullptr);
  EXPECT_EQ(k, 2 + 2 + 2) << "collect and sort, then one step per member in each pass";
}

// Index records of one key whose levels are unknown stand in the order of their neighbours' keys.
TEST(RAIDDeltas, UnknownLevelsOrderedByNeighbours) {
  TRAIDReconstruction r;
  SizeMembers(r, 1);
  THFSFileRecord* leaf = AddNode(r, 0, 2000, 1, u"m");
  THFSFileRecord* index = AddNode(r, 0, 2008, 2, u"m");
  // The upper-level record of "m" is followed by "z" in its node, the lower-level one by "n".
  THFSIndexRecord* up = AddIndex(r, 0, 0, u"m", 41);
  AddIndex(r, 0, 0, u"z", 42, up);
  THFSIndexRecord* low = AddIndex(r, 0, 0, u"m", 40);
  AddIndex(r, 0, 0, u"n", 43, low);
  Integer k = 0;
  ASSERT_TRUE(r.FindHFSTreeBlocks(k, 0.001));
  EXPECT_EQ(leaf->TreeBlock, 40u);
  EXPECT_EQ(index->TreeBlock, 41u);
}

TEST(RAIDDeltas, CatalogRuns) {
  struct {
    const char* Name;
    Integer FirstNodeSectors;
    Cardinal SecondSector, SecondNumber;
    size_t Deltas;
    Cardinal dA, dB;
  } cases[] = {
      {"next run three units on, one unit further", 8, 1000 + 64, 5 + 3 * 8, 1, 3, 1},
      {"first node under 8 sectors", 4, 1000 + 64, 5 + 3 * 8, 0, 0, 0},
      {"numbers going down", 8, 1000 + 64, 4, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TRAIDReconstruction r;
    SizeMembers(r, 1);
    // A run of 8 nodes (one unit of 64 sectors) and the first node of the next run.
    std::vector<THFSFileRecord*> run;
    for (Cardinal i = 0; i < 8; ++i) {
      auto* f = AddNode(r, 0, 1000 + i * 8, 1, u"x", i == 0 ? c.FirstNodeSectors : 8);
      f->TreeBlock = 5 + i;
      run.push_back(f);
    }
    auto* next = AddNode(r, 0, c.SecondSector, 1, u"y");
    next->TreeBlock = c.SecondNumber;
    r.FHFSBlocks[0] = new THFSCatBlock{next, next, nullptr};
    r.FHFSBlocks[0] = new THFSCatBlock{run.front(), run.back(), r.FHFSBlocks[0]};
    Integer k = 0;
    ASSERT_TRUE(r.GetHFSDeltas(k, 0.001));
    size_t n = 0;
    for (TDelta* d = r.FDeltas[0]; d; d = d->Next(), ++n) {
      EXPECT_EQ(d->dA(), c.dA) << c.Name;
      EXPECT_EQ(d->dB(), c.dB) << c.Name;
      EXPECT_EQ(d->StripeSize(), 64u) << c.Name;
      EXPECT_EQ(d->Offset(0), 1000u + 64) << c.Name;
    }
    EXPECT_EQ(n, c.Deltas) << c.Name;
  }
}

}  // namespace
