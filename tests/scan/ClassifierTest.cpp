// The sector classifier on real sectors of images made by real tools, and the run trees of the quick scans.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanSectorTriage.h"
#include "scan/QuickScanTestSupport.h"

namespace {

using namespace kw;
using namespace scantest;

TRunList FreeSpaceOfRuns(const TRunList& Used, Cardinal Size) {
  TSectorRunList Free;
  FreeSpaceRunList(ClusterRunsToSectors(Used, 0, 0), Size, Free);
  TRunList out;
  for (const TSectorRun& r : Free) out.push_back({Cardinal(r.First), Cardinal(r.Count)});
  return out;
}

std::vector<Byte> ReadAt(TStream64& S, Int64 Sector, Cardinal Count) {
  std::vector<Byte> b(size_t(Count) * 512, 0);
  S.Seek64(Sector * 512, soFromBeginning);
  S.Read64(b.data(), Int64(b.size()));
  return b;
}

// A classifier over a whole image, as a scan of it sets one up.
struct TClassifier {
  explicit TClassifier(const std::string& Image) : Disk(Image, 0, -1) {
    TScanResultTestAccess::Begin(R, 512, Cardinal(Disk.GetSize() / 512));
  }
  TRecognitionContextData Context(std::vector<Byte>& Data, Integer Sectors, bool WithStream = true) {
    TRecognitionContextData c;
    c.pData = Data.data();
    c.DataSizeInSectors = Sectors;
    c.DiskStream = WithStream ? &Disk : nullptr;
    c.DiskStreamSectorsCnt = R.DiskSectors();
    c.FATBeginning = FATBeginning;
    c.IgnoreRAWRecovery = true;
    return c;
  }
  bool Recognize(Cardinal Sector, std::vector<Byte>& Data, Integer Sectors, bool WithStream = true,
                 const TScanResult::TUniformSkip* Skip = nullptr) {
    TRecognitionContextData c = Context(Data, Sectors, WithStream);
    return R.RecognizeSector(Sector, c, Skip);
  }
  Cardinal FATBeginning = 0xFFFFF8;
  TFileWindowStream Disk;
  TScanResult R;
};

Integer Count(TSR_Nodes* List) { return List ? List->GetTotalItemsCount() : 0; }

// A sector of one byte value, of every value, lands where it lands without the shortcut for such sectors: also
// the start of a FAT whose media byte makes it all 0xFF.
TEST(Classifier, SectorsOfOneByteValueAreClassifiedAsWithoutTheShortcut) {
  for (const Cardinal fatStart : {0xFFFFF8u, 0xFFFFFFu}) {
    SCOPED_TRACE(fatStart);
    TClassifier plain(ScanImage("disk")), quick(ScanImage("disk"));
    plain.FATBeginning = quick.FATBeginning = fatStart;
    std::vector<Byte> probe(512);
    const TScanResult::TUniformSkip skip = quick.R.UniformSectorsToSkip(quick.Context(probe, 1));
    EXPECT_TRUE(skip[0]) << "zeros are no structure";
    EXPECT_EQ(skip[0xFF], fatStart != 0xFFFFFFu);
    for (Cardinal v = 0; v < 256; ++v) {
      std::vector<Byte> a(512, Byte(v)), b(512, Byte(v));
      EXPECT_EQ(plain.Recognize(v, a, 1), quick.Recognize(v, b, 1, true, &skip)) << v;
    }
    EXPECT_EQ(Count(plain.R.FATTables()), fatStart == 0xFFFFFFu ? 1 : 0);
    EXPECT_EQ(Count(quick.R.FATTables()), Count(plain.R.FATTables()));
    EXPECT_EQ(Count(quick.R.FATFolders()), Count(plain.R.FATFolders()));
    EXPECT_EQ(Count(quick.R.FATFoldersMeat()), Count(plain.R.FATFoldersMeat()));
    EXPECT_EQ(Count(quick.R.AttrDefParts()), Count(plain.R.AttrDefParts()));
    EXPECT_EQ(Count(quick.R.UpCaseTables()), Count(plain.R.UpCaseTables()));
  }
}

// A sector is one byte value only when no byte anywhere differs: a sector taken for uniform skips every
// structure test.
TEST(SectorTriage, OneDifferentByteAnywhereMakesASectorNotUniform) {
  for (const Cardinal size : {512u, 520u, 2048u, 4096u})
    for (const Byte value : {Byte(0), Byte(0xF6), Byte(0xFF)}) {
      std::vector<Byte> s(size, value);
      EXPECT_TRUE(UniformSector(s.data(), size)) << size << " " << int(value);
      for (const Cardinal at : {1u, 7u, 8u, 15u, 16u, 127u, 128u, 255u, 256u, 300u, 511u, size - 9, size - 1}) {
        s[at] = Byte(value ^ 0x10);
        EXPECT_FALSE(UniformSector(s.data(), size)) << size << " " << int(value) << " at " << at;
        s[at] = value;
      }
    }
}

TEST(Classifier, APartitionTableWinsOverABootSectorItAlsoPasses) {
  TClassifier c(ScanImage("disk"));
  // The FAT16 boot sector with the disk's partition entries written into its boot code, met at sector 0.
  auto sector = ReadAt(c.Disk, kFAT16.Start, 1);
  const auto mbr = ReadAt(c.Disk, 0, 1);
  std::copy(mbr.begin() + 446, mbr.begin() + 510, sector.begin() + 446);
  ASSERT_TRUE(IsFAT16BootSectorValid(sector.data(), 512, c.R.DiskSectors()));
  ASSERT_TRUE(IsPartitionTableValid(sector.data(), 0, c.R.DiskSectors()));
  EXPECT_TRUE(c.Recognize(0, sector, 1));
  EXPECT_EQ(Count(c.R.PartitionTables()), 1);
  EXPECT_EQ(c.R.CounterPartitionTables(), 1);
  EXPECT_EQ(Count(c.R.FAT16BootRecords()), 0);
  EXPECT_EQ(c.R.CounterFATBootRecords(), 0);
}

TEST(Classifier, AFATStartIsRecordedAndLeftToTheAdapters) {
  TClassifier c(ScanImage("disk"));
  const Cardinal fat = kFAT16.Start + GetLE16(ReadAt(c.Disk, kFAT16.Start, 1).data(), 14);
  auto sector = ReadAt(c.Disk, fat, 1);
  EXPECT_FALSE(c.Recognize(fat, sector, 1));
  ASSERT_EQ(Count(c.R.FATTables()), 1);
  TScanResultFindItem fi;
  ScanResultFindFirstItem(c.R.FATTables(), fi);
  EXPECT_EQ(ScanResultFindItemSector(fi), fat);
  EXPECT_EQ(Count(c.R.FATFolders()) + Count(c.R.FATFoldersMeat()), 0);
  EXPECT_EQ(c.R.CounterFATFolders() + c.R.CounterFATFolderParts() + c.R.CounterFATFiles(), 0);
}

TEST(Classifier, ARecordPastTheBufferIsReadFromTheDevice) {
  // Root sectors 252..259 of this FAT16 volume hold a 4096-byte MFT record.
  const std::string image = ScanImage("fatrec");
  struct TCase {
    const char* Name;
    Integer InBuffer;  // sectors of the record in the buffer
    bool Stream;
    bool Recognised;
  } cases[] = {{"whole record in the buffer", 8, true, true},
               {"three sectors in the buffer", 3, true, true},
               {"three sectors and no stream", 3, false, false}};
  for (const auto& k : cases) {
    TClassifier c(image);
    const auto boot = ReadAt(c.Disk, 0, 1);
    const Cardinal at = GetLE16(boot.data(), 14) + boot[16] * GetLE16(boot.data(), 22) + 252;
    auto data = ReadAt(c.Disk, at, Cardinal(k.InBuffer));
    EXPECT_EQ(c.Recognize(at, data, k.InBuffer, k.Stream), k.Recognised) << k.Name;
    EXPECT_EQ(c.R.CounterNTFSFileRecords(), k.Recognised ? 1 : 0) << k.Name;
    EXPECT_EQ(Count(c.R.NTFSSysFiles()), k.Recognised ? 1 : 0) << k.Name << ": the record of $MFT";
  }
}

TEST(Classifier, ExtensionRecordsOfTheFirstRecordsAreKeptNowhere) {
  // Records 15 and 16 of this volume extend $MFT (base record 0); the MFT starts at cluster 32.
  const std::string image = ScanImage("ntfsfrag");
  for (Cardinal base : {0u, 23u, 24u, 100u}) {
    TClassifier c(image);
    const Cardinal sector = 32 + 2 * 15;
    auto data = ReadAt(c.Disk, sector, 2);
    ASSERT_EQ(GetLE16(data.data(), 0x26), 1) << "an extension record";
    SetLE32(data.data(), 0x20, base);
    EXPECT_TRUE(c.Recognize(sector, data, 2)) << base;
    EXPECT_EQ(c.R.CounterNTFSFileRecords(), 1);
    EXPECT_EQ(Count(c.R.NTFSExtendedRecords()), base > 23 ? 1 : 0) << base;
    EXPECT_EQ(Count(c.R.NTFSFiles()) + Count(c.R.NTFSSysFiles()) + Count(c.R.NTFSFolders()), 0) << base;
    EXPECT_EQ(c.R.CounterNTFSFiles(), 0);
  }
}

TEST(Classifier, CancelWhileALongRecordIsReadAnswersFalseAtOnce) {
  TClassifier c(ScanImage("fatrec"));
  const auto boot = ReadAt(c.Disk, 0, 1);
  const Cardinal at = GetLE16(boot.data(), 14) + boot[16] * GetLE16(boot.data(), 22) + 252;
  auto data = ReadAt(c.Disk, at, 3);
  TScanResultTestAccess::SetCancel(c.R, true);
  EXPECT_FALSE(c.Recognize(at, data, 3));
  EXPECT_EQ(c.R.CounterNTFSFileRecords(), 0);
}

// ---- Run trees and free space ----

TEST(RunTrees, TouchingRunsJoinAndTheFreeSpaceIsTheirComplement) {
  struct TCase {
    const char* Name;
    TRunList Inserted;
    TRunList Used;
    TRunList Free;  // of a 40-sector device
  } cases[] = {
      {"touching runs join", {{10, 5}, {15, 3}}, {{10, 8}}, {{0, 10}, {18, 22}}},
      {"a gap of one sector", {{10, 5}, {16, 3}}, {{10, 5}, {16, 3}}, {{0, 10}, {15, 1}, {19, 21}}},
      {"one start keeps the longer run", {{10, 3}, {10, 7}, {10, 2}}, {{10, 7}}, {{0, 10}, {17, 23}}},
      {"overlaps fold", {{5, 10}, {8, 2}, {12, 8}}, {{5, 15}}, {{0, 5}, {20, 20}}},
      {"start 0 is no run", {{0, 4}, {30, 10}}, {{30, 10}}, {{0, 30}}},
      {"runs past the device", {{35, 20}}, {{35, 20}}, {{0, 35}}},
  };
  for (const auto& k : cases) {
    TAVLTree tree;
    AddRunListToTree(tree, k.Inserted);
    TRunList used;
    tree.Iterate(&used, IterateRunListAVLTree);
    EXPECT_EQ(used, k.Used) << k.Name;
    EXPECT_EQ(FreeSpaceOfRuns(used, 40), k.Free) << k.Name;
  }
  TAVLTree tree;
  AddRunListToTree(tree, {{10, 5}, {100, 1}});
  EXPECT_TRUE(IsSectorInRunTree(tree, 14));
  EXPECT_FALSE(IsSectorInRunTree(tree, 15));
  EXPECT_TRUE(IsSectorInRunTree(tree, 100));
  EXPECT_FALSE(IsSectorInRunTree(tree, 9));
  EXPECT_EQ(FreeSpaceOfRuns({}, 7), (TRunList{{0, 7}}));
  EXPECT_EQ(FreeSpaceOfRuns({{0, 7}}, 7), TRunList{});
}

// The MFT walk gathers its used runs in a list and folds them once at its end: what comes back is what the run
// tree gives for the same runs, inserted in any order.
TEST(RunTrees, GatheredRunsFoldAsTheRunTreeDoes) {
  const TRunList cases[] = {
      {{10, 5}, {15, 3}},
      {{10, 5}, {16, 3}},
      {{10, 3}, {10, 7}, {10, 2}},
      {{5, 10}, {8, 2}, {12, 8}},
      {{0, 4}, {30, 10}},
      {{30, 10}, {0, 4}, {20, 10}, {41, 1}, {40, 1}},
      // A run whose end passes 2^32, alone and overlapped by a shorter one of the same start.
      {{0xFFFFFFF0u, 0x20}},
      {{0xFFFFFFF0u, 0x8}, {0xFFFFFFF0u, 0x20}, {0xFFFFFFF8u, 0x4}},
      {{0xFFFFFF00u, 0x10}, {0xFFFFFF08u, 0x200}},
      {},
  };
  for (const TRunList& inserted : cases) {
    TAVLTree tree;
    AddRunListToTree(tree, inserted);
    TRunList expected;
    tree.Iterate(&expected, IterateRunListAVLTree);
    for (const bool reversed : {false, true}) {
      TRunList order = inserted;
      if (reversed) std::reverse(order.begin(), order.end());
      TUsedRunsGather gather;
      // One list at a time, as the walk hands each stream's runs.
      for (const TRunListRecord& r : order) gather.Add(TRunList{r});
      EXPECT_EQ(gather.Take(), expected) << ::testing::PrintToString(inserted) << (reversed ? " reversed" : "");
      EXPECT_EQ(gather.Take(), TRunList{}) << "taken once";
    }
  }
}

TEST(RunTrees, ClusterRunsPast32BitSectorsReachTheMapWhole) {
  TScanResult r;
  TScanResultTestAccess::Begin(r, 512, 1000);
  TScanResultTestAccess::SetNTFSGeometry(r, 7);
  std::vector<std::pair<Cardinal, TRunList>> map;
  TScanResultTestAccess::SetMapEvent(
      r, [&](TFileRunListType, Cardinal Shift, const TRunList& Runs) { map.emplace_back(Shift, Runs); });
  TNTFSFileReader reader;
  // Cluster 0x2000000 of 128 sectors is sector 2^32; the map takes clusters, so it and those around it stay.
  const TRunList runs = {{0x100, 2}, {0x2000000, 1}, {0x1FFFFFF, 1}};
  reader.InitFromData(0, NTFS_FILE_INUSE, 0, runs, 4 * 65536);
  TUsedRunsGather used;
  r.QuickScan_OnNTFSFile(used, reader);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0], std::make_pair(Cardinal(7), runs));
  // The used space is kept in clusters, every run of it, and reaches the sectors past 2^32 whole.
  const TRunList joined = used.Take();
  EXPECT_EQ(joined, (TRunList{{0x100, 2}, {0x1FFFFFF, 2}}));
  EXPECT_EQ(ClusterRunsToSectors(joined, 7, 0), (TSectorRunList{{0x100 << 7, 256}, {0xFFFFFF80u, 256}}));
}

}  // namespace
