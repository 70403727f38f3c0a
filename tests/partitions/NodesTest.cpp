// Partition nodes: the geometry calculation at its thresholds, the edits the partitions page makes,
// published properties by name and the stored payloads.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Two payloads compare every stored field of a node at once, so the tests can tell that an edit
// changed nothing or that a loaded copy equals its source.
std::vector<Byte> Payload(const TStaticLeaf& Node) {
  TMemoryStream s;
  Node.SaveToStream(s);
  return s.Data();
}

// With two FATs and 512-byte sectors the data area begins at Sector + Reserved + 2 * SectorsPerFAT
// + RootEntries * 32 / 512. For FATBoot(100, 1, 2, 512, ...) that is 100 + 1 + 4 + 32 = 137, the
// value callers pass to AddFAT as SC.
TFATBootRecord FATBoot(Cardinal Sector, Word Reserved, Cardinal SectorsPerFAT, Cardinal RootEntries,
                       Cardinal SectorsCnt, Byte SPC = 1) {
  TFATBootRecord b{};
  b.Sector = Sector;
  b.SectPerCluster = SPC;
  b.ReservedSectors = Reserved;
  b.Root = 0x80000000u | RootEntries;
  b.SectorsPerFAT = SectorsPerFAT;
  b.NofFAT = 2;
  b.SectorsCnt = SectorsCnt;
  b.SerialNumber = 0x1234ABCD;
  return b;
}

// SC is the first sector of the data area and is not derived from Boot, so the caller must keep
// the two consistent. An empty Boot stands for a candidate without a boot record.
TSR_FATPartition* AddFAT(TAnalysisBench& B, Cardinal Flags, const TFATBootRecord& Boot, Cardinal SC, Cardinal SPC = 1) {
  TFATPossiblePartition r;
  r.Flags = Flags;
  r.Boot = Boot;
  r.BootSector = Boot.Sector;
  r.SC = SC;
  r.SPC = SPC;
  r.VisibleWeight = 5;
  auto* node = B.Add<TSR_FATPartition>();
  node->InitializeFromPossiblePartition(r, B.List->ChildrensCount());
  return node;
}

// ZC serves both as the sector of cluster 0 and as the boot sector. SPC is narrowed to a Byte for
// the boot record, so it must stay below 256.
TSR_NTFSPartition* AddNTFS(TAnalysisBench& B, Cardinal Flags, Cardinal ZC, Cardinal SPC, Int64 TotalSectors = 0) {
  TNTFSPossiblePartition r;
  r.Flags = Flags;
  r.ZC = ZC;
  r.SPC = SPC;
  r.Boot.Sector = ZC;
  r.BootSector = ZC;
  r.Boot.SectPerCluster = Byte(SPC);
  r.Boot.TotalSectors = TotalSectors;
  auto* node = B.Add<TSR_NTFSPartition>();
  node->InitializeFromPossiblePartition(r, B.List->ChildrensCount());
  return node;
}

}  // namespace

// Evidence at the edges of what makes a volume: the data area's distance from the device start (by media
// byte), the least FAT cluster count and the least NTFS volume size.
TEST(PartitionNodes, CalcParametersThresholds) {
  // FAT numbers its clusters from 2, so an accepted volume of 354 data clusters reports 356, while
  // the refused one keeps the bare 353. The distance cases that fail are turned down before any
  // cluster is counted and expect 0.
  struct Case {
    const char* What;
    Byte Media;
    Cardinal SPF, RootEntries, DataSectors;
    bool Ok;
    Cardinal TotalClusters;
  } cases[] = {
      {"353 clusters", 0xF8, 2, 512, 353, false, 353},
      {"354 clusters", 0xF8, 2, 512, 354, true, 356},
      {"data area at 6, removable", 0xF0, 1, 48, 400, false, 0},
      {"data area at 6, fixed", 0xF8, 1, 48, 400, false, 0},
      {"data area at 15, fixed", 0xF8, 3, 128, 400, false, 0},
      {"data area at 15, removable", 0xF0, 3, 128, 400, true, 402},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TAnalysisBench b(100000, c.Media);
    // The expected count also picks the place. The two cluster cases start at sector 100, which
    // puts their data area at 137, well away from the device start. The distance cases start at 0,
    // so that sc is itself the distance under test. A new fixed-disk case expecting 0 clusters
    // would land at 0 too.
    const Cardinal start = c.Media == 0xF8 && c.TotalClusters > 0 ? 100 : 0;
    // For the cases at 15 this gives 0 + 1 + 2 * 3 + 128 * 32 / 512 = 15, and for those at 6 it
    // gives 0 + 1 + 2 + 3 = 6.
    const Cardinal sc = start + 1 + 2 * c.SPF + c.RootEntries * 32 / 512;
    auto* node = AddFAT(b, FAT_PRT_FROM_BOOT16, FATBoot(start, 1, c.SPF, c.RootEntries, sc - start + c.DataSectors), sc);
    // The bound goes in as the device end and comes back as the start of an accepted volume; a
    // refused candidate must leave it untouched.
    Int64 bound = 100000;
    EXPECT_EQ(node->CalcParameters(&b.Partitions, bound, true), c.Ok);
    EXPECT_EQ(node->TotalClusters(), c.TotalClusters);
    if (c.Ok) {
      EXPECT_EQ(bound, start);
      EXPECT_EQ(node->VolumeStart(), start);
      EXPECT_EQ(node->FirstFat(), start + 1) << "placed from the boot record";
      EXPECT_EQ(node->SecondFat(), start + 1 + c.SPF);
      // The boot flag alone does not make it a FAT 16: 356 clusters are far below the 4085 at
      // which FAT16 begins.
      EXPECT_EQ(node->GetFileSystemStr(), "FAT 12");
    } else {
      EXPECT_EQ(bound, 100000);
    }
  }
  // With one sector per cluster the boot record's total is the volume size itself, so the two
  // values stand on either side of the least size accepted.
  for (const auto& [sectors, ok] : {std::pair{13671, false}, std::pair{13672, true}}) {
    TAnalysisBench b(100000);
    auto* node = AddNTFS(b, NTFS_PRT_FROM_FIRST_BOOT, 2048, 1, sectors);
    Int64 bound = 100000;
    EXPECT_EQ(node->CalcParameters(&b.Partitions, bound, true), ok) << sectors;
    if (ok) EXPECT_EQ(node->VolumeSize(), 13672u);
  }
}

TEST(PartitionNodes, LockedAndUnselectedNodes) {
  TAnalysisBench b(100000);
  auto* fat = AddFAT(b, FAT_PRT_FROM_BOOT16, FATBoot(100, 1, 2, 512, 10000), 137);
  auto* ntfs = AddNTFS(b, NTFS_PRT_FROM_FIRST_BOOT, 2048, 8, 50000);
  Int64 bound = 90000;
  EXPECT_FALSE(fat->CalcParameters(&b.Partitions, bound, false)) << "neither selected nor forced";
  EXPECT_FALSE(fat->CalcParameters(nullptr, bound, true));
  // InitValues replaces the flags and sets the volume start to 777 without any calculation, so the
  // next call can only take the bound from the stored start.
  fat->InitValues(1, PRT_PARAMS_LOCKED, TPartitionTable{}, 777, 0, 1, 0);
  ntfs->SetParamsLocked(true);
  EXPECT_TRUE(fat->CalcParameters(&b.Partitions, bound, false));
  EXPECT_EQ(bound, 777);
  EXPECT_EQ(fat->TotalClusters(), 0u) << "never computed";
  EXPECT_TRUE(ntfs->CalcParameters(&b.Partitions, bound, false));
  // The bound rises from 777 to 2048: a locked node assigns its own start and does not take the
  // lower of the two.
  EXPECT_EQ(bound, 2048);
}

// Where a FAT candidate's FATs lie when nothing on the disk says.
TEST(PartitionNodes, FATPlacesWithoutFoundFATs) {
  {
    // A diskette with no boot record: both FATs end a root folder (14 sectors) before the data area.
    TAnalysisBench b(2880, 0xF0);
    // The estimate works backwards from the data area at 33. About 2849 FAT12 entries of 1.5 bytes
    // need 9 sectors, so the second FAT lies at 33 - 14 - 9 = 10 and the first at 10 - 9 = 1,
    // right behind the boot sector.
    b.Partitions.SetCalcEstimatedFATPlaces(true);
    auto* node = AddFAT(b, 0, TFATBootRecord{}, 33);
    Int64 bound = 2880;
    ASSERT_TRUE(node->CalcParameters(&b.Partitions, bound, true));
    EXPECT_EQ(node->VolumeStart(), 0u);
    EXPECT_EQ(node->FatSize(), 9u);
    EXPECT_EQ(node->SecondFat(), 33u - 14 - 9);
    EXPECT_EQ(node->FirstFat(), 1u);
    EXPECT_FALSE(node->GetFoundFAT1());
    // The same node is computed again with the estimate off, which must clear the places found by
    // the first pass. The bound is reset because that pass moved it to 0.
    b.Partitions.SetCalcEstimatedFATPlaces(false);
    bound = 2880;
    ASSERT_TRUE(node->CalcParameters(&b.Partitions, bound, true));
    EXPECT_EQ(node->FirstFat(), 0u);
    EXPECT_FALSE(node->GetUseFirstFAT()) << "no FAT to use";
  }
  {
    // A FAT32 volume known only from its backup boot sector six sectors in.
    TAnalysisBench b(1000000);
    // The record's own sector is 2054, so the volume starts at 2048 and its FATs at 2048 + 32 =
    // 2080 and 3080. The data area follows at 4080, which is why 6 is taken off the SC argument.
    const TFATBootRecord copy = FATBoot(2054, 32, 1000, 0, 200000);
    auto* node = AddFAT(b, FAT_PRT_FROM_BOOT32_COPY, copy, 2054 + 32 + 2000 - 6);
    Int64 bound = 1000000;
    ASSERT_TRUE(node->CalcParameters(&b.Partitions, bound, true));
    EXPECT_EQ(node->VolumeStart(), 2048u);
    EXPECT_EQ(node->FirstFat(), 2080u);
    EXPECT_EQ(node->SecondFat(), 3080u);
    EXPECT_EQ(node->GetFileSystemStr(), "FAT 32");
    // The boot record's 200000 sectors would leave 197968 clusters, but 1000 FAT sectors of 128
    // four-byte entries cover only 128000.
    EXPECT_EQ(node->TotalClusters(), 1000u * 128) << "no more clusters than the FAT has entries";
  }
}

TEST(PartitionNodes, EditsOfThePartitionsPage) {
  TAnalysisBench b(100000);
  auto* ntfs = AddNTFS(b, 0, 1000, 8);
  ntfs->SetUseMFT(true);
  ntfs->SetUseMFTasFilesFilter(true);
  EXPECT_FALSE(ntfs->GetUseMFT()) << "no $MFT record known";
  EXPECT_FALSE(ntfs->GetUseMFTasFilesFilter());

  // Total clusters: below 3 nothing; a value that does not compute leaves every field; one past the
  // device end takes the device end.
  const auto before = Payload(*ntfs);
  // 1000 clusters of 8 sectors make 8000 sectors, below the least NTFS volume size, so the
  // calculation fails and the old values must come back.
  for (Cardinal v : {1u, 2u, 1000u}) {
    ntfs->SetTotalClusters(v);
    EXPECT_EQ(Payload(*ntfs), before) << v;
  }
  ntfs->SetTotalClusters(5000);
  EXPECT_EQ(ntfs->TotalClusters(), 5000u);
  EXPECT_EQ(ntfs->VolumeSize(), 40000u);
  EXPECT_FALSE(ntfs->GetParamsLocked());
  ntfs->SetParamsLocked(true);
  // 20000 clusters would need 160000 sectors, but only 99000 lie between sector 1000 and the
  // device end, which gives 12375 clusters. The edit takes effect although the node is locked.
  ntfs->SetTotalClusters(20000);
  EXPECT_EQ(ntfs->TotalClusters(), 99000u / 8);
  EXPECT_TRUE(ntfs->GetParamsLocked()) << "the lock is kept";

  auto* fat = AddFAT(b, FAT_PRT_USE_FAT1, TFATBootRecord{}, 5000, 4);
  EXPECT_FALSE(fat->GetUseFirstFAT()) << "no first FAT";
  // 99999 is the last sector of the device. Setting the place is enough to make the FAT usable,
  // with no call to SetUseFirstFAT.
  fat->SetFirstFAT(99999);
  EXPECT_EQ(fat->FirstFat(), 99999u) << "a FAT of unknown size fits up to the device end";
  EXPECT_TRUE(fat->GetUseFirstFAT());
  TSR_FATPartition orphan;
  orphan.SetFirstFAT(10);
  EXPECT_EQ(orphan.FirstFat(), 0u) << "no analysis to check against";

  // The three values fit a logarithmic scale: halving the greatest weight costs 3.3333 points, and
  // a weight of 1 ranks exactly 0.
  TSR_FATPartition rank;
  rank.InitValues(1, 0, {}, 0, 0, MAX_VISIBLE_WEIGHT, 0);
  EXPECT_DOUBLE_EQ(rank.GetRank(), 100.0);
  rank.InitValues(1, 0, {}, 0, 0, MAX_VISIBLE_WEIGHT / 2, 0);
  EXPECT_NEAR(rank.GetRank(), 96.6667, 1e-4);
  rank.InitValues(1, 0, {}, 0, 0, 1, 0);
  EXPECT_EQ(rank.GetRank(), 0.0);
}

TEST(PartitionNodes, PropertiesByName) {
  TAnalysisBench b(100000);
  auto* fat = AddFAT(b, FAT_PRT_FROM_BOOT16 | FAT_PRT_FAT16 | FAT_PRT_FOUND_FAT2, FATBoot(100, 1, 2, 512, 10000), 137);
  auto* ntfs = AddNTFS(b, NTFS_PRT_FROM_FIRST_BOOT, 20000, 8, 50000);
  TPropertyValue v;
  // Lookup ignores case, so these spellings reach the names listed by PropertyNames. TotalClusters
  // reads 0 because the node is not selected and nothing has been computed yet.
  struct Case {
    TSR_Partition* Node;
    const char* Name;
    TPropertyValue Expected;
  } reads[] = {
      {fat, "filesystemstr", std::string("FAT 16")}, {fat, "FOUNDFAT2", true},   {fat, "FoundFat1", false},
      {fat, "useFirstFat", false},                   {fat, "TotalClusters", 0u}, {fat, "selected", false},
      {ntfs, "UseMFTasFilesFilter", false},          {ntfs, "paramslocked", false},
  };
  for (const auto& c : reads) {
    ASSERT_TRUE(c.Node->GetProperty(c.Name, v)) << c.Name;
    EXPECT_EQ(v, c.Expected) << c.Name;
  }
  EXPECT_FALSE(fat->GetProperty("UseMFT", v));
  EXPECT_FALSE(ntfs->GetProperty("FirstFat", v));
  EXPECT_FALSE(fat->SetProperty("FileSystemStr", std::string("FAT 32"))) << "read only";
  EXPECT_FALSE(fat->SetProperty("FoundFAT1", true)) << "read only";
  EXPECT_FALSE(fat->SetProperty("FirstFat", true)) << "wrong kind";
  EXPECT_TRUE(fat->SetProperty("firstfat", 120u));
  EXPECT_EQ(fat->FirstFat(), 120u);
  EXPECT_TRUE(ntfs->SetProperty("SELECTED", true));
  EXPECT_EQ(ntfs->VolumeSize(), 50000u) << "selecting computes";
  // True means that the name and the kind of value were accepted, not that the value was kept: the
  // recalculation returns to 50000 / 8 = 6250 clusters.
  EXPECT_TRUE(ntfs->SetProperty("TotalClusters", 4000u));
  EXPECT_EQ(ntfs->TotalClusters(), 50000u / 8) << "the boot record's size holds";

  std::vector<std::string> names;
  for (const auto& p : fat->PropertyNames()) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ParamsLocked", "Selected", "SelectedByTech", "UseFirstFAT", "UseSecondFAT",
                                             "FirstFat", "SecondFat", "TotalClusters", "FileSystemStr", "FoundFAT1",
                                             "FoundFAT2"}));

  // The analysis options: a changed size option recomputes the selected partitions.
  ASSERT_TRUE(b.Partitions.GetProperty("usebootrecords", v));
  EXPECT_EQ(v, TPropertyValue(true));
  // The volume starts at 20000, so running to the device end gives 100000 - 20000 = 80000 sectors.
  // The NTFS node is still selected from above, which is what makes it recompute.
  EXPECT_TRUE(b.Partitions.SetProperty("UseBootRecords", false));
  EXPECT_EQ(ntfs->VolumeSize(), 80000u) << "without the boot record the volume runs to the device end";
  EXPECT_FALSE(b.Partitions.SetProperty("DiskSectors", 5u));
  EXPECT_EQ(TPartitions::PropertyNames().size(), 10u);
}

TEST(PartitionNodes, DefaultUseOptionsReachEveryNodeOfTheirKind) {
  TAnalysisBench b(100000);
  // The RAW node is held through an NTFS pointer because its class derives from it, so the NTFS
  // default has to reach it as well.
  TSR_NTFSPartition* nodes[2] = {b.Add<TSR_NTFSPartition>(), b.Add<TSR_RAWPartition>()};
  for (auto* n : nodes) {
    TNTFSPossiblePartition r;
    TNTFSSysFile mft;
    mft.Sector = 5000;
    mft.SectPerFile = 2;
    r.MFT = &mft;
    n->InitializeFromPossiblePartition(r, 1);
    EXPECT_TRUE(n->GetUseMFT());
    EXPECT_EQ(n->SectPerFile(), 2u);
  }
  auto* fat = b.Add<TSR_FATPartition>();
  fat->SetUseFirstFAT(true);
  b.Partitions.SetDefaultUseMFT(false);
  b.Partitions.SetDefaultUseFAT1(false);
  for (auto* n : nodes) EXPECT_FALSE(n->GetUseMFT()) << n->GetClassDescription();
  // The flag is read directly because GetUseFirstFAT answers false for a node without a first FAT,
  // whatever the option did.
  EXPECT_EQ(fat->Flags() & FAT_PRT_USE_FAT1, 0u);
}

TEST(PartitionNodes, PayloadsRoundTrip) {
  TAnalysisBench b(100000);
  auto* fat = AddFAT(b, FAT_PRT_FROM_BOOT16 | PRT_LAYER2, FATBoot(100, 1, 2, 512, 10000), 137);
  fat->SetSelected(true);
  ASSERT_GT(fat->TotalClusters(), 0u);
  auto* ntfs = AddNTFS(b, NTFS_PRT_FROM_FIRST_BOOT, 20000, 8, 50000);
  ntfs->SetSelected(true);
  auto* raw = b.Add<TSR_RAWPartition>();
  raw->InitValues(3, PRT_RAW_PARTITION, {}, 0, 0, 9, -1);
  auto* crit = new TSL_LayerCriterions(&b.Partitions);
  // The last value of each entry is its bitmap, checked as 3 after loading; the seven before it
  // are the criteria.
  crit->Initialize({{0.5, 1, 0, 0.25, 1, 0, 1, 5}, {1, 0, 1, 1, 0.5, 1, 0, 3}});
  b.Partitions.UpdatePointers();

  const size_t rootPayload = Payload(TStaticRoot()).size();
  // These sizes pin the stored format: a field added to or dropped from a class changes them and
  // calls for a new version in the loader.
  EXPECT_EQ(Payload(*raw).size(), rootPayload + 60 + 101);
  EXPECT_EQ(Payload(*fat).size(), rootPayload + 60 + 60);
  EXPECT_EQ(Payload(*crit).size(), 4u + 2 * 60);

  TMemoryStream s;
  TStaticWriter(s).Write(b.Partitions);
  TMemoryStream in(s.Data());
  auto loaded = TStaticReader(in).Read();
  auto* copy = dynamic_cast<TPartitions*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  TMemoryStream again;
  TStaticWriter(again).Write(*copy);
  // Writing the loaded tree again and comparing bytes shows any stored field that loading lost or
  // altered, without naming each one.
  EXPECT_EQ(again.Data(), s.Data());
  ASSERT_NE(copy->PartitionsList(), nullptr);
  ASSERT_NE(copy->Criterions(), nullptr);
  EXPECT_EQ(copy->Criterions()->CriterionsCount(), 2);
  EXPECT_EQ(copy->Criterions()->Criterions(1).Bitmap, 3u);
  auto* fatCopy = dynamic_cast<TSR_FATPartition*>(copy->PartitionsList()->GetPartitions(0));
  ASSERT_NE(fatCopy, nullptr);
  EXPECT_EQ(Payload(*fatCopy), Payload(*fat));
  EXPECT_EQ(fatCopy->SectPerClustLog2(), 0u);
  EXPECT_NE(dynamic_cast<TSR_RAWPartition*>(copy->PartitionsList()->GetPartitions(2)), nullptr);
  EXPECT_EQ(copy->DiskSectors(), 100000u);
  EXPECT_EQ(copy->BytesPerSector(), 512u);

  // A FAT node stored before the FAT-derived cluster cap existed.
  TSR_FATPartition withCap;
  TFATPossiblePartition r;
  r.MaxClustersFromFATs = 4242;
  r.SPC = 16;
  withCap.InitializeFromPossiblePartition(r, 7);
  auto bytes = Payload(withCap);
  // The cap is the last field of the payload, so cutting its 4 bytes leaves what version 0 stored.
  // The loader must then give 0 for the cap and still consume every byte.
  bytes.resize(bytes.size() - 4);
  TMemoryStream v0(bytes);
  TSR_FATPartition old;
  old.LoadFromStream(v0, [](const TStaticClass&) { return Word(0); });
  EXPECT_EQ(old.MaxClustersFromFATs(), 0u);
  EXPECT_EQ(old.PartitionNumber(), 7);
  EXPECT_EQ(old.SectPerClustLog2(), 4u);
  EXPECT_EQ(v0.BytesLeft(), 0);

  // TPartitions stored at versions 0 and 1 of a device of 4096-byte sectors.
  TAnalysisBench b4(50000, 0xF8, 4096);
  const auto full = Payload(b4.Partitions);
  // Version 1 lacks only the final 4 bytes, the sector size. Version 0 also lacks the block before
  // it, which ends with the disk name and its length; with "test disk" that is 4 + 32 + 1 + 4 + 9
  // = 50 bytes.
  const size_t tail1 = 4, tail0 = 4 + 32 + 1 + 4 + b4.Partitions.DiskFriendlyName().size();
  for (Word version : {Word(0), Word(1)}) {
    auto p = full;
    p.resize(p.size() - (version == 0 ? tail0 : tail1));
    TMemoryStream st(p);
    TPartitions older;
    older.LoadFromStream(st, [&](const TStaticClass&) { return version; });
    EXPECT_EQ(st.BytesLeft(), 0) << version;
    // Neither version stored a sector size, so loading falls back to 512 even though this device
    // has 4096.
    EXPECT_EQ(older.BytesPerSector(), 512u);
    EXPECT_EQ(older.DiskSectors(), 50000u);
    EXPECT_EQ(older.DiskFriendlyName(), version == 0 ? "" : "test disk");
  }
}
