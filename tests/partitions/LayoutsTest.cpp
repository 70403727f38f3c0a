// Layout scoring on hand-made candidate lists: the analysis limit, overlaps, layers and adapters.
#include <gtest/gtest.h>

#include <set>

#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// NTFS candidates from boot sectors: (start, sectors, files weight).
TNTFSPossiblePartitions NTFSCandidates(const std::vector<std::tuple<Cardinal, Cardinal, Cardinal>>& List) {
  TNTFSPossiblePartitions out;
  for (const auto& [start, sectors, files] : List) {
    auto c = std::make_unique<TNTFSPossiblePartition>();
    c->Flags = NTFS_PRT_FROM_FIRST_BOOT;
    // The zero cluster, the boot record's sector and the boot sector are all the same start, so
    // the sources of a candidate's position agree; likewise both cluster sizes are 8.
    c->ZC = start;
    c->SPC = 8;
    c->Boot.Sector = start;
    c->BootSector = start;
    c->Boot.SectPerCluster = 8;
    c->Boot.TotalSectors = sectors;
    c->FilesWeight = files;
    out.push_back(std::move(c));
  }
  return out;
}

// The distinct layouts that were scored, one bit per candidate at its bitmap index: 3 is the
// layout holding candidates 0 and 1. Empty when there are no criterions.
std::set<Cardinal> Bitmaps(const TPartitions& P) {
  std::set<Cardinal> out;
  if (auto* c = P.Criterions())
    for (Integer i = 0; i < c->CriterionsCount(); ++i) out.insert(c->Criterions(i).Bitmap);
  return out;
}

// A file system the analysis does not know, with fixed candidates.
class TTestAdapter : public TCustomPartitionsAdapter {
public:
  struct TCandidate {
    Cardinal Start, Sectors;
    double DWeight;
    // The analysis writes these three through the setters and the tests read them back from Items;
    // -2 shows that no bitmap index has been given yet.
    Cardinal Visible = 0, Flags = 0;
    Integer BitmapIndex = -2;
  };
  TTestAdapter(TPartitions& Owner, std::vector<TCandidate> C) : TCustomPartitionsAdapter(Owner), Items(std::move(C)) {}
  Integer GetPartitionsCount() override { return Integer(Items.size()); }
  double GetMaxDWeight() override {
    double m = 0;
    for (const auto& c : Items) m = std::max(m, c.DWeight);
    return m;
  }
  double GetDWeight(Integer I) override { return Items[size_t(I)].DWeight; }
  Cardinal GetVisibleWeight(Integer I) override { return Items[size_t(I)].Visible; }
  void SetVisibleWeight(Integer I, Cardinal V) override { Items[size_t(I)].Visible = V; }
  TSector GetZeroCluster(Integer I) override { return Items[size_t(I)].Start; }
  Cardinal GetFlags(Integer I) override { return Items[size_t(I)].Flags; }
  void SetFlags(Integer I, Cardinal V) override { Items[size_t(I)].Flags = V; }
  Cardinal AdapterId() const override { return 77; }
  // Nothing to search for: the candidates are fixed at construction.
  void SearchPartitions(TScanResult&, bool&, const TEngineProgress&) override {}
  // Adds the candidate to the score K and returns its start, or returns -1 with K untouched when
  // its end passes Bound by more than 63 sectors. With Bound 400000, the candidate of 300000
  // sectors at 350000 ends at 650000, beyond 400063, and is refused.
  Int64 CalcCriterion(TCriterionsRecord& K, Integer I, Integer Group, Int64 Bound) override {
    const auto& c = Items[size_t(I)];
    if (Int64(c.Start) + c.Sectors > Bound + 63) return -1;
    K.E += 1;
    K.D += Group;
    K.C += c.DWeight;
    return c.Start;
  }
  void SetPrtBitmapIndex(Integer I, Integer V) override { Items[size_t(I)].BitmapIndex = V; }
  // The node carries the flags, visible weight and bitmap index the setters stored, so they must
  // be set before this runs. It is built under Owner and not deleted here.
  void CreatePartitionNode(TStaticRoot& Owner, Integer I, Integer Number) override {
    auto* node = new TSR_NTFSPartition(&Owner);
    node->InitValues(Number, Items[size_t(I)].Flags | PRT_PARAMS_LOCKED | PRT_SELECTED_BY_TECH, {},
                     Items[size_t(I)].Start, Items[size_t(I)].Sectors, Items[size_t(I)].Visible, Items[size_t(I)].BitmapIndex);
  }
  bool InitializePrtFromQuickScan(TStaticRoot&, TScanResult&) override { return false; }
  std::vector<TCandidate> Items;
};

}  // namespace

// Twenty candidates: the fourteen strongest form the layouts; the rest still become nodes, outside every
// layout.
TEST(PartitionLayouts, OnlyTheFourteenStrongestTakePart) {
  TAnalysisBench b(4000000);
  std::vector<std::tuple<Cardinal, Cardinal, Cardinal>> list;
  // Starts 150000 apart leave gaps of 50000 sectors, and the last volume ends at 3050000, so
  // neither an overlap nor the disk's end keeps a candidate out. The weights 0 to 19 make the
  // ranking unambiguous.
  for (Cardinal i = 0; i < 20; ++i) list.emplace_back(100000 + i * 150000, 100000, i);
  auto ntfs = NTFSCandidates(list);
  TFATPossiblePartitions fat;
  TPartitionsAdapterArray adapters;
  b.Partitions.SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, &b.Scan, nullptr, nullptr, {});
  auto* nodes = b.Partitions.PartitionsList();
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->ChildrensCount(), 20);
  for (Integer i = 0; i < 20; ++i) {
    auto* n = dynamic_cast<TSR_NTFSPartition*>(nodes->GetPartitions(i));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->PartitionNumber(), i + 1);
    // Most credible first: the largest files weight is the last candidate.
    EXPECT_EQ(n->ZeroLCN(), 100000 + (19 - Cardinal(i)) * 150000);
    // A negative index marks a node outside the layouts. Node 13, of files weight 6, is the last
    // to have an index; node 14, of weight 5, has none.
    EXPECT_EQ(n->CriterionsBitmapIndex() >= 0, i < 14) << i;
    EXPECT_EQ((n->GetLayer() & LayerBit(plLayer1)) != 0, i < 10) << "at most ten volumes in a layout; " << i;
  }
  EXPECT_GT(b.Partitions.Criterions()->CriterionsCount(), 0);
}

TEST(PartitionLayouts, OverlapsAndLayers) {
  struct Case {
    const char* What;
    // The first volume ends at sector 300000, so the second starts at 299938 or at 299936, on
    // either side of the tolerated overlap. Size and weight are equal, leaving the start as the
    // only difference.
    Cardinal SecondStart;
    bool Together;
  } cases[] = {{"62 sectors of overlap are tolerated", 100000 + 200000 - 62, true},
               {"64 sectors of overlap are not", 100000 + 200000 - 64, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TAnalysisBench b(1000000);
    auto ntfs = NTFSCandidates({{100000, 200000, 5}, {c.SecondStart, 200000, 5}});
    TFATPossiblePartitions fat;
    TPartitionsAdapterArray adapters;
    b.Partitions.SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, &b.Scan, nullptr, nullptr, {});
    EXPECT_EQ(Bitmaps(b.Partitions).count(3) == 1, c.Together);
    // After layer 1 takes a candidate, no later layer takes it again.
    std::vector<TPartitionsLayer> layers;
    for (Integer i = 0; i < 2; ++i) layers.push_back(b.Partitions.PartitionsList()->GetPartitions(i)->GetLayer());
    // The mask keeps bits 1 to 3 of the layer set; a count of 0 would mean a candidate left out, 2
    // one taken twice.
    for (auto l : layers) EXPECT_EQ(__builtin_popcount(l & 0xE), 1) << int(l);
    // When the two cannot stand together, their equal weights favour neither, so which one gets
    // layer 1 is not checked.
    if (c.Together) EXPECT_EQ(layers, (std::vector<TPartitionsLayer>{LayerBit(plLayer1), LayerBit(plLayer1)}));
  }
  {
    // Candidates that fit nowhere: no layer, nodes all the same.
    TAnalysisBench b(1000000);
    // The volumes would end at 1100000 and 1150000, past the 1000000 sectors of the bench.
    auto ntfs = NTFSCandidates({{900000, 200000, 1}, {950000, 200000, 1}});
    TFATPossiblePartitions fat;
    TPartitionsAdapterArray adapters;
    b.Partitions.SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, &b.Scan, nullptr, nullptr, {});
    ASSERT_EQ(b.Partitions.PartitionsList()->ChildrensCount(), 2);
    for (Integer i = 0; i < 2; ++i) EXPECT_EQ(b.Partitions.PartitionsList()->GetPartitions(i)->GetLayer(), 0);
  }
}

TEST(PartitionLayouts, AdapterCandidatesTakePart) {
  TAnalysisBench b(1000000);
  // Ends at 300000, before both adapter volumes, so it conflicts with neither; those two share
  // sectors 400000 to 650000.
  auto ntfs = NTFSCandidates({{100000, 200000, 3}});
  TFATPossiblePartitions fat;
  TPartitionsAdapterArray adapters;
  adapters.push_back(std::make_unique<TTestAdapter>(
      b.Partitions, std::vector<TTestAdapter::TCandidate>{{400000, 300000, 1e9}, {350000, 300000, 1.0}}));
  // The array keeps ownership; this pointer serves to read what the analysis wrote into the
  // adapter.
  auto* a = static_cast<TTestAdapter*>(adapters[0].get());
  b.Partitions.SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, &b.Scan, nullptr, nullptr, {});
  // Visible weights are scaled, not copied: 1e9 reaches the maximum and 1.0 becomes 2.
  EXPECT_EQ(a->Items[0].Visible, MAX_VISIBLE_WEIGHT);
  EXPECT_EQ(a->Items[1].Visible, 2u);
  EXPECT_EQ(a->Items[0].BitmapIndex, 0) << "highest start first";
  EXPECT_EQ(a->Items[1].BitmapIndex, 1);
  // Bits 0 and 1 belong to the adapter's volumes here, as the indexes just checked show.
  EXPECT_FALSE(Bitmaps(b.Partitions).count(3)) << "the two adapter volumes overlap";
  EXPECT_FALSE((a->Items[0].Flags & PRT_LAYER1) && (a->Items[1].Flags & PRT_LAYER1));
  EXPECT_TRUE((a->Items[0].Flags | a->Items[1].Flags) & (PRT_LAYER1 | PRT_LAYER2)) << "marked through SetFlags";
  auto* list = b.Partitions.PartitionsList();
  // One NTFS node and two from the adapter: the overlap costs a volume its place in a layout, not
  // its node.
  ASSERT_EQ(list->ChildrensCount(), 3);
  EXPECT_EQ(list->GetPartitions(0)->VolumeStart(), 400000u) << "the adapter made the most credible node";
}
