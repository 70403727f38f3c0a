// HFS partitions: the candidates the adapter makes of real scans (weights of the master directory block
// pair and the volume header pair), an HFS and an HFS+ volume in one Apple map found and built, the
// layout criterion, and the partition node's payload, sizes and valid items.
#include <gtest/gtest.h>

#include "tests/hfs/HFSFixtures.h"
#include "tests/hfs/files/HFSTreeTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

fs::path ClassicTwoMDBVolume() { return ClassicHfsVolume(); }

// A disk with an Apple map holding the xorriso HFS+ volume and the hfsutils classic volume.
fs::path MixedMapDisk() {
  const fs::path plus = HfsPlusXorrisoVolume(), classic = ClassicHfsVolume();
  if (plus.empty() || classic.empty()) return {};
  return HfsRecipeImage("apm-hfsplus-and-hfs.img",
                        {"python3 " + Quote(std::string(KW_SOURCE_DIR) + "/tests/hfs/partitions/make_apm.py") + " @IMG " +
                         Quote(plus.string()) + " " + Quote(classic.string())});
}

TEST(HFSPartitions, SourcesAndWeightsOfRealScans) {
  RegisterHFSTreeClasses();
  struct TCase {
    const char* Name;
    std::function<fs::path()> Image;
    THFSPartitionType Type;
    Cardinal Flags;
    double Weight;
  };
  const TCase cases[] = {
      {"MDB and its alternate", ClassicTwoMDBVolume, ptHFS, HFS_PRT_FROM_MDB | HFS_PRT_HAS_TWO_MDB, 37},
      {"both volume headers", HfsPlusXorrisoVolume, ptHFSPlus, HFS_PRT_FROM_FIRST_VH | HFS_PRT_FROM_SECOND_VH, 45},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path image = c.Image();
    KW_REQUIRE_BUILT(image);
    THFSScan scan = ScanHFSImage(image);
    TPartitions owner;
    THFSPartitionsAdapter a(owner);
    THFSTempPartitions found;
    if (c.Type == ptHFS) a.GetFromMDB(*scan.R, found);
    else a.GetFromVH(*scan.R, found);
    ASSERT_EQ(found.size(), 1u);
    THFSTempPartition& p = *found[0];
    EXPECT_EQ(p.fsType, c.Type);
    EXPECT_EQ(p.flags, c.Flags);
    EXPECT_EQ(p.startSector, 0u);
    a.WeighAndSize(p, scan.R->DiskSectors());
    EXPECT_DOUBLE_EQ(p.DWeight, c.Weight);
    // The whole search finds the same volume, whatever else it adds.
    bool cancel = false;
    a.SearchPartitions(*scan.R, cancel, {});
    ASSERT_GE(a.GetPartitionsCount(), 1);
    EXPECT_EQ(a.GetZeroCluster(0), p.zeroLCN);
    EXPECT_EQ(a.GetFlags(0) & c.Flags, c.Flags);
  }
}

TEST(HFSPartitions, CriterionOfALayout) {
  RegisterHFSTreeClasses();
  TPartitions owner;
  THFSPartitionsAdapter a(owner);
  THFSTempPartitions list;
  auto p = std::make_unique<THFSTempPartition>();
  p->fsType = ptHFS;
  p->startSector = 1000;
  p->zeroLCN = 1010;
  p->sectorsPerCluster = 1;
  p->filesMatch = 4;
  p->DWeight = 7;
  list.push_back(std::move(p));
  a.MergePartitions({&list});
  TCriterionsRecord k;
  EXPECT_EQ(a.CalcCriterion(k, 0, 0, 500), -1);
  // An HFS volume is judged with at most 65535 blocks: the rest of the room is a gap.
  EXPECT_EQ(a.CalcCriterion(k, 0, 3, 100000), 1000);
  EXPECT_DOUBLE_EQ(k.A, double(100000 - 1000 - (65535 + 10)));
  EXPECT_DOUBLE_EQ(k.B, 2);
  EXPECT_DOUBLE_EQ(k.C, 7);
  EXPECT_DOUBLE_EQ(k.D, 3);
  EXPECT_DOUBLE_EQ(k.E, 1);
  EXPECT_DOUBLE_EQ(k.F, 0.5);
  EXPECT_DOUBLE_EQ(k.J, 4);
}

TEST(HFSPartitions, HFSAndHFSPlusInOneMapAreFoundAndBuilt) {
  const fs::path disk = MixedMapDisk();
  KW_REQUIRE_BUILT(disk);
  THFSTreeBuild b(disk, 512, [](TSR_HFSPartition&) { return true; });
  std::map<THFSPartitionType, TSR_HFSPartition*> byType;
  for (auto* p : b.HFSPartitions()) byType[p->FSType()] = p;
  ASSERT_EQ(byType.size(), 2u);
  EXPECT_TRUE(HasValidItem(byType[ptHFSPlus]->GetValidItems(), viPrtRecord));
  EXPECT_EQ(byType[ptHFSPlus]->PartitionRecord().PrtName, "Vol1");
  EXPECT_EQ(byType[ptHFSPlus]->VolumeStart(), 64u);
  b.Extract();
  ASSERT_EQ(b.Volumes().size(), 2u);
  for (TSR_HFSVolume* v : b.Volumes()) {
    auto tree = b.Tree(*v, nullptr, v->FSType() == ptHFS);
    if (v->FSType() == ptHFSPlus) {
      for (const TFlsFile& f : FlsBody(disk.string(), v->VolumeStart())) EXPECT_TRUE(tree.count(f.Path)) << f.Path;
    } else {
      EXPECT_EQ(tree.at("Docs/f7.txt").Data, "file 7\n");
    }
  }
}

// Hand-made lists: a wrapper's master directory block moves the HFS+ candidate at its embedded start to the
// wrapper's start; two journal start records that agree make one candidate with both hits.
TEST(HFSPartitions, WrapperAndJournalEvidence) {
  RegisterHFSTreeClasses();
  TScanResult scan;
  THFSMasterDirectoryBlock m{};
  m.drSigWord = kHFSSigWord;
  m.drCrDate = 1000;
  m.drNmAlBlks = 5000;
  m.drAlBlkSiz = 512;
  m.drAlBlSt = 4;
  m.drExFields.drEmbedSigWord = kHFSPlusSigWord;
  m.drExFields.drEmbedExtent = {10, 4000};
  ToIntelByteOrder(m);  // to the disk's byte order
  (new TSR_HFSMDBs(&scan))->Add(100, 512, &m);
  TPartitions owner;
  THFSPartitionsAdapter a(owner);
  THFSTempPartitions found;
  a.GetFromMDB(scan, found);
  EXPECT_TRUE(found.empty()) << "a wrapper is no HFS volume of its own";
  auto plus = std::make_unique<THFSTempPartition>();
  plus->fsType = ptHFSPlus;
  plus->flags = HFS_PRT_FROM_FIRST_VH;
  plus->startSector = plus->zeroLCN = 100 + 4 + 10 - 2;
  plus->sectorsPerCluster = 8;
  found.push_back(std::move(plus));
  a.MergePartitions({&found});
  a.FindHFSWrappers(scan);
  ASSERT_EQ(a.GetPartitionsCount(), 1);
  const THFSTempPartition& p = *a.Partitions()[0];
  EXPECT_EQ(p.flags, HFS_PRT_FROM_FIRST_VH | HFS_PRT_HAS_HFS_WRAPPER);
  EXPECT_EQ(p.startSector, 98u);
  EXPECT_EQ(p.zeroLCN, 112u);
  ASSERT_TRUE(p.wrapperMDB);
  a.WeighAndSize(*a.Partitions()[0], 100000);
  EXPECT_EQ(p.volumeSize_WrapperMDB, 4000u);
  EXPECT_DOUBLE_EQ(p.DWeight, 1 + 12 + 10);

  auto* headers = new TSR_HFSPlusJournalHeaders(&scan);
  headers->Add(1000 + 8 * 10, 512, nullptr);
  auto* starts = new TSR_HFSPlusJournalClusters(&scan);
  for (Cardinal sector : {5000u, 6000u}) {
    TRAWFileHFSFileRecord r{sector, 8, 10, 20};
    starts->Add(sector, 512, &r);
  }
  THFSTempPartitions journal;
  a.GetFromJournal(scan, journal);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]->startSector, 1000u);
  EXPECT_EQ(journal[0]->journalCount, 2u);
  a.WeighAndSize(*journal[0], 100000);
  EXPECT_NEAR(journal[0]->DWeight, (1 + 12) * 1.4, 1e-9);
}

// The quick scan's record of a volume becomes a node at once, with the list's own bits and the largest
// visible weight.
TEST(HFSPartitions, QuickScanRecordBecomesANode) {
  RegisterHFSTreeClasses();
  TScanResult scan;
  auto* info = new TSL_HFSQuickScanInfo(&scan);
  info->HFSPlus = true;
  info->ZeroLCN = 0;
  info->SPC = 8;
  info->TotalClusters = 5000;
  info->CreationDate = 123456;
  info->FirstVH.TotalClusters = 5000;
  TPartitions owner;
  THFSPartitionsAdapter a(owner);
  TSR_PartitionsList list;
  ASSERT_TRUE(a.InitializePrtFromQuickScan(list, scan));
  auto* node = dynamic_cast<TSR_HFSPartition*>(list.GetPartitions(0));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Flags(), HFS_PRT_QUICK_SCAN_FLAGS | HFS_PRT_FROM_FIRST_VH | HFS_PRT_FILES_FROM_BTREE_ONLY);
  EXPECT_EQ(node->VisibleWeight(), 1073741824u);
  EXPECT_EQ(node->VolumeSize(), 40000u);
  EXPECT_EQ(node->FirstVH().TotalClusters, 5000u);
  EXPECT_EQ(node->CreationDate(), 123456u);
  TScanResult empty;
  EXPECT_FALSE(a.InitializePrtFromQuickScan(list, empty));
}

// ---- The node ---------------------------------------------------------------------------------------------

// The classic volume's analysis: its HFS node, with the partitions root that owns it.
struct TClassicNode {
  std::unique_ptr<THFSTreeBuild> Build;
  TSR_HFSPartition* Node = nullptr;
};

TClassicNode ClassicNode() {
  TClassicNode n;
  const fs::path image = ClassicHfsVolume();
  if (image.empty()) return n;
  n.Build = std::make_unique<THFSTreeBuild>(image);
  if (!n.Build->HFSPartitions().empty()) n.Node = n.Build->HFSPartitions()[0];
  return n;
}

std::vector<Byte> Payload(const TSR_HFSPartition& P) {
  TMemoryStream s;
  P.SaveToStream(s);
  return s.Data();
}

TEST(HFSPartitions, NodeSavesAndLoadsEveryValueAndZeroRecords) {
  RegisterHFSTreeClasses();
  TClassicNode n = ClassicNode();
  KW_REQUIRE_BUILT(ClassicHfsVolume());
  ASSERT_TRUE(n.Node);
  const TSR_HFSPartition& p = *n.Node;
  EXPECT_EQ(p.GetFSTypeStr(), "HFS");
  EXPECT_TRUE(p.TakeFilesFromBTreeOnly());
  EXPECT_EQ(p.FirstMDB().VolumeLabel, "ClassicVol");
  const std::vector<Byte> bytes = Payload(p);
  TMemoryStream in(bytes);
  TSR_HFSPartition back;
  back.LoadFromStream(in, {});
  EXPECT_EQ(in.BytesLeft(), 0);
  EXPECT_EQ(Payload(back), bytes);
  EXPECT_EQ(back.FSType(), ptHFS);
  EXPECT_EQ(back.ZeroLCN(), p.ZeroLCN());
  EXPECT_EQ(back.TotalClusters(), p.TotalClusters());
  EXPECT_EQ(back.FirstMDB().CatalogFileSize, p.FirstMDB().CatalogFileSize);
  EXPECT_EQ(back.LastMDB().Sector, p.LastMDB().Sector);
  // Records the candidate never had are stored as zeros and come back so.
  EXPECT_EQ(back.FirstVH().Sector, 0u);
  EXPECT_EQ(back.FirstVH().TotalClusters, 0u);
  EXPECT_EQ(back.WrapperMDB().Sector, 0u);
  EXPECT_EQ(back.PartitionRecord().PrtName, "");
  // A stream that ends early is refused.
  TMemoryStream cut(std::vector<Byte>(bytes.begin(), bytes.end() - 3));
  TSR_HFSPartition partial;
  EXPECT_THROW(partial.LoadFromStream(cut, {}), EStreamError);
}

TEST(HFSPartitions, SetTotalClustersKeepsTheNodeWhenRefused) {
  RegisterHFSTreeClasses();
  TClassicNode n = ClassicNode();
  KW_REQUIRE_BUILT(ClassicHfsVolume());
  ASSERT_TRUE(n.Node);
  TSR_HFSPartition& p = *n.Node;
  const std::vector<Byte> before = Payload(p);
  const bool locked = p.GetParamsLocked();
  p.SetTotalClusters(2);  // below 3: nothing happens
  EXPECT_EQ(Payload(p), before);
  // A volume of fewer than 101 blocks is refused, and the node stays as it was.
  p.SetTotalClusters(50);
  EXPECT_EQ(Payload(p), before);
  EXPECT_EQ(p.GetParamsLocked(), locked);
  // HFS counts at most 65535 blocks; the device end caps the rest.
  p.SetTotalClusters(70000);
  EXPECT_LE(p.TotalClusters(), 65535u);
  EXPECT_GT(p.TotalClusters(), 100u);
  EXPECT_EQ(p.GetParamsLocked(), locked);
}

TEST(HFSPartitions, CalcParametersAndValidItems) {
  RegisterHFSTreeClasses();
  TClassicNode n = ClassicNode();
  KW_REQUIRE_BUILT(ClassicHfsVolume());
  ASSERT_TRUE(n.Node);
  TSR_PartitionsList* list = n.Build->Partitions().PartitionsList();
  ASSERT_TRUE(list);
  THFSTempPartition t;
  t.fsType = ptHFSPlus;
  t.flags = 0x185;
  t.startSector = 100;
  t.zeroLCN = 110;
  t.sectorsPerCluster = 4;
  auto* node = new TSR_HFSPartition(list);
  node->InitializeFromTempPrt(t, 9);
  EXPECT_TRUE(node->TakeFilesFromBTreeOnly());
  const THFSPrtValidItems items = node->GetValidItems();
  for (THFSPrtValidItem i : {viWrapperMDB, viPrtRecord, viFirstMDB, viFirstVH}) EXPECT_TRUE(HasValidItem(items, i));
  for (THFSPrtValidItem i : {viLastMDB, viLastVH}) EXPECT_FALSE(HasValidItem(items, i));
  struct TCase {
    Int64 NextStart;
    bool Accepted;
    Cardinal Clusters;
  };
  for (const TCase& c : {TCase{510, false, 0}, TCase{514, true, 101}, TCase{110, false, 0}}) {
    SCOPED_TRACE(c.NextStart);
    Int64 next = c.NextStart;
    EXPECT_EQ(node->CalcParameters(&n.Build->Partitions(), next, true), c.Accepted);
    EXPECT_EQ(node->TotalClusters(), c.Clusters);
    if (c.Accepted) EXPECT_EQ(next, 100);
  }
  Int64 next = 514;
  EXPECT_FALSE(node->CalcParameters(nullptr, next, true));
  node->SetParamsLocked(true);
  EXPECT_TRUE(node->CalcParameters(nullptr, next, false));
  EXPECT_EQ(next, 100);
}

}  // namespace
