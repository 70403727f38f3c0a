// Each candidate source alone on hand-filled lists: FAT folders, carved files against directory entries
// and MFT records, the vote lists and their winners, the FAT pair and boot-copy geometry.
#include <gtest/gtest.h>

#include "engine/partitions/KWPartitionsInternal.h"
#include "engine/scan/KWScanRawFiles.h"
#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kw::partitions_detail;
using namespace kwtest;

namespace {

struct TKey {
  TSector SC;
  Cardinal SPC, Weight;
  bool operator==(const TKey&) const = default;
};

std::vector<TKey> FATKeys(const TFATPossiblePartitions& L, bool Files) {
  std::vector<TKey> out;
  for (const auto& c : L) out.push_back({c->SC, c->SPC, Files ? c->FilesWeight : c->FoldersWeight});
  return out;
}

}  // namespace

TEST(FATFolderCandidates, PairsOfFoldersVoteForOneLine) {
  struct TCase {
    const char* Name;
    Cardinal DiskSectors;
    std::vector<TFATFolder> Folders;
    std::vector<TKey> Expected;
  };
  const TCase cases[] = {
      {"eight sectors per cluster", 100000, {{1000, 3}, {1064, 11}}, {{992, 8, 1}}},
      {"a third folder on the line", 100000, {{1000, 3}, {1064, 11}, {1128, 19}}, {{992, 8, 2}}},
      {"60 sectors is no multiple of 8 clusters", 100000, {{1000, 3}, {1060, 11}}, {}},
      {"three sectors per cluster", 100000, {{1000, 3}, {1024, 11}}, {}},
      {"256 sectors per cluster", 100000, {{1000, 3}, {3048, 11}}, {}},
      {"cluster 0 before sector 0", 100000, {{10, 100}, {18, 101}}, {}},
      {"cluster 0 past the device end", 900, {{1000, 3}, {1064, 11}}, {}},
      {"clusters going down", 100000, {{1000, 11}, {1064, 3}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnalysisBench bench(c.DiskSectors);
    for (const auto& f : c.Folders) {
      Byte sector[512] = {};
      sector[0] = '.';
      std::memset(sector + 1, ' ', 10);
      sector[11] = 0x10;
      sector[26] = Byte(f.Cluster);
      sector[27] = Byte(f.Cluster >> 8);
      bench.Scan.FATFolders()->Add(f.Sector, 512, sector);
    }
    TFATPossiblePartitions result;
    bench.Partitions.GetFromFATFolders(bench.Scan.FATFolders(), c.DiskSectors, result, {});
    EXPECT_EQ(FATKeys(result, false), c.Expected);
    for (const auto& r : result) EXPECT_EQ(r->Flags, FAT_PRT_FROM_FOLDERS);
  }
}

TEST(FATFolderCandidates, OnlyTheSixteenBestSurvive) {
  TAnalysisBench bench(10000000);
  // Twenty lines; line i gets i + 1 votes.
  Cardinal sector = 1000;
  std::vector<TFATFolder> folders;
  for (Cardinal line = 0; line < 20; ++line) {
    for (Cardinal v = 0; v <= line + 1; ++v) folders.push_back({sector + 8 * v, 3 + v});
    sector += 100000;
  }
  for (const auto& f : folders) {
    Byte s[512] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x10};
    s[26] = Byte(f.Cluster);
    bench.Scan.FATFolders()->Add(f.Sector, 512, s);
  }
  TFATPossiblePartitions result;
  bench.Partitions.GetFromFATFolders(bench.Scan.FATFolders(), 10000000, result, {});
  ASSERT_EQ(result.size(), 16u);
  for (size_t i = 1; i < result.size(); ++i) EXPECT_LT(result[i - 1]->SC, result[i]->SC) << "sorted again";
  for (const auto& r : result) EXPECT_GE(r->FoldersWeight, 5u) << "the four weakest lines are gone";
}

TEST(VoteLists, MergeAddsEqualPlacementsAndDropsWeakOnes) {
  struct TCase {
    const char* Name;
    TPartitionsPoll Pool;
    Integer Floor;
    TTempPartitions Expected;
  };
  auto same = [](const TTempPartitions& A, const TTempPartitions& B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
      if (A[i].ZeroLCN != B[i].ZeroLCN || A[i].SectPerClust != B[i].SectPerClust || A[i].Weight != B[i].Weight)
        return false;
    return true;
  };
  const TCase cases[] = {
      {"two votes add up", {{{3, 100, 1}}, {{3, 100, 1}}}, 1, {{3, 100, 2}}},
      {"distinct entries at floor 1", {{{3, 100, 1}}, {{3, 200, 1}}}, 1, {{3, 100, 1}, {3, 200, 1}}},
      {"a weak entry is overwritten by the next", {{{3, 100, 1}, {3, 300, 2}}, {{3, 200, 1}}}, 2, {{3, 300, 2}}},
      {"the last entry stays however weak", {{{3, 100, 2}}, {{3, 200, 1}}}, 2, {{3, 100, 2}, {3, 200, 1}}},
      {"same sector, other cluster size", {{{2, 100, 1}}, {{3, 100, 1}}}, 1, {{2, 100, 1}, {3, 100, 1}}},
      {"empty lists take no part", {{}, {{3, 100, 1}}, {}}, 1, {{3, 100, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPartitionsPoll pool = c.Pool;
    MergeVoteLists(pool, c.Floor);
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_TRUE(same(pool.front(), c.Expected));
  }
}

TEST(VoteLists, WinnersSilenceTheirNeighbours) {
  struct TCase {
    const char* Name;
    TTempPartitions Votes;
    std::vector<TSector> Winners;  // ZeroLCN in winning order
  };
  const TCase cases[] = {
      {"four clusters apart: only the heavier", {{8, 1000, 5}, {8, 1032, 3}}, {1000}},
      {"a thousand clusters apart: both", {{8, 1000, 5}, {8, 9000, 3}}, {1000, 9000}},
      {"not a whole number of clusters apart: both", {{8, 1000, 5}, {8, 1004, 3}}, {1000, 1004}},
      {"another cluster size: both", {{8, 1000, 5}, {4, 1032, 3}}, {1000, 1032}},
      {"the first of equal weights wins", {{8, 1000, 3}, {8, 99000, 3}}, {1000, 99000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempPartitions votes = c.Votes;
    std::vector<TSector> got;
    for (const auto& w : SelectBestVotes(votes)) got.push_back(w.ZeroLCN);
    EXPECT_EQ(got, c.Winners);
  }
  TTempPartitions many;
  for (Cardinal i = 0; i < 13; ++i) many.push_back({1, 100000 * i, Integer(20 - i)});
  EXPECT_EQ(SelectBestVotes(many).size(), 12u) << "thirteen distinct keys, at most twelve winners";
}

// A FAT volume with cluster 2 at sector 1000 and 4 sectors per cluster; files at irregular clusters, a
// directory entry for each, and carved files of the type that no entry names.
TEST(FATFileCandidates, GapsOfFilesAndEntriesFindTheDataArea) {
  TRawFilesVoteType t;
  t.ForAnalysis = t.HasSignatures = t.HasFATClusters = true;
  t.FATClusters = {10, 13, 20, 31, 50, 77, 81, 120};
  for (Cardinal c : t.FATClusters) t.FileSectors.push_back(992 + 4 * c);
  for (Cardinal noise : {1401u, 2003u, 3337u}) t.FileSectors.push_back(noise);
  std::sort(t.FileSectors.begin(), t.FileSectors.end());
  TAnalysisBench bench(100000);
  TFATPossiblePartitions result;
  bench.Partitions.FATGetFromFiles({t}, false, result, {});
  ASSERT_FALSE(result.empty());
  ASSERT_LE(result.size(), 12u);
  const auto best = std::max_element(result.begin(), result.end(),
                                     [](const auto& a, const auto& b) { return a->FilesWeight < b->FilesWeight; });
  EXPECT_EQ((*best)->SC, 1000u);
  EXPECT_EQ((*best)->SPC, 4u);
  EXPECT_EQ((*best)->FilesWeight, Cardinal(result.size())) << "the first winner carries the number of winners";
  for (const auto& r : result) EXPECT_EQ(r->Flags, FAT_PRT_FROM_FILES);

  // The carved files that start where the entries point count for the right placement only.
  TFATPossiblePartitions candidates;
  for (Cardinal sc : {1000u, 1004u}) {
    candidates.push_back(std::make_unique<TFATPossiblePartition>());
    candidates.back()->SC = sc;
    candidates.back()->SPC = 4;
  }
  bench.Partitions.DoProcessFATClustersAndFiles(candidates, {t}, {});
  EXPECT_EQ(candidates[0]->FilesWeight, 8u);
  EXPECT_EQ(candidates[1]->FilesWeight, 0u);

  t.ForAnalysis = false;
  bench.Partitions.FATGetFromFiles({t}, false, result, {});
  EXPECT_TRUE(result.empty()) << "a type left out of the analysis casts no vote";
}

// An NTFS volume at sector 2048 with 8 sectors per cluster: MFT records of files whose data starts at
// known clusters, and carved files of the type at those places.
TEST(NTFSFileCandidates, MFTRecordsAndCarvedFilesPlaceTheVolume) {
  TRawFilesVoteType t;
  t.ForAnalysis = t.HasSignatures = t.HasNTFSFiles = true;
  const Cardinal mftSector = 2048 + 4 * 8 * 64;
  for (Cardinal lcn : {700u, 900u, 1301u, 2222u}) {
    t.NTFSFiles.push_back({mftSector + lcn % 50 * 2, 8, lcn});
    t.FileSectors.push_back(2048 + lcn * 8);
  }
  t.NTFSFiles.push_back({mftSector, 8, 0xFFFFFFFF});  // resident data: no vote
  TAnalysisBench bench(1000000);
  TNTFSPossiblePartitions result;
  bench.Partitions.GetFromFiles({t}, result, {});
  ASSERT_FALSE(result.empty());
  const auto best = std::max_element(result.begin(), result.end(),
                                     [](const auto& a, const auto& b) { return a->FilesWeight < b->FilesWeight; });
  EXPECT_EQ((*best)->ZC, 2048u);
  EXPECT_EQ((*best)->SPC, 8u);
  EXPECT_EQ((*best)->FilesWeight, 4u);

  TNTFSPossiblePartitions candidates;
  for (Cardinal zc : {2048u, 2056u}) {
    candidates.push_back(std::make_unique<TNTFSPossiblePartition>());
    candidates.back()->ZC = zc;
    candidates.back()->SPC = 8;
  }
  bench.Partitions.DoProcessNTFSFiles(candidates, {t}, {}, 1000000);
  EXPECT_EQ(candidates[0]->FilesWeight, 4u);
  EXPECT_EQ(candidates[1]->FilesWeight, 0u);
}

// The FAT geometry of candidates without a boot sector, and of one known from its FAT32 backup alone.
TEST(FATGeometry, PairsOfFATSectorsAndTheBootCopy) {
  TAnalysisBench bench(1000000);
  for (Cardinal s : {5000u, 5160u}) bench.Scan.FATTables()->Add(s, 512, nullptr);
  bench.Partitions.UpdatePointers();
  struct TCase {
    const char* Name;
    Cardinal SC;
    bool Pair;
  };
  // 160 sectors apart: a FAT16 pair when the root folder of at most 32 sectors follows the second copy.
  for (const TCase& c : {TCase{"root folder of 32 sectors", 5000 + 2 * 160 + 32, true},
                         TCase{"root folder of 33 sectors", 5000 + 2 * 160 + 33, false},
                         TCase{"no root folder", 5000 + 2 * 160, false}}) {
    SCOPED_TRACE(c.Name);
    TFATPossiblePartitions f1, merged;
    f1.push_back(std::make_unique<TFATPossiblePartition>());
    f1.back()->Flags = FAT_PRT_FROM_FOLDERS;
    f1.back()->SC = c.SC;
    f1.back()->SPC = 4;
    bench.Partitions.MergeFATPartitions({&f1}, merged, {}, 0xF8, {}, nullptr, bench.Scan.FATTables());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0]->FAT1 == 5000 && merged[0]->FAT2 == 5160, c.Pair);
    EXPECT_EQ(merged[0]->MaxClustersFromFATs, c.Pair ? 40958u : 0u);
  }
  // FAT32 copies that end exactly at SC pair; one sector short of it they do not.
  TAnalysisBench fat32(4000000);
  for (Cardinal s : {10000u, 11000u}) fat32.Scan.FATTables()->Add(s, 512, nullptr);
  for (Cardinal sc : {12000u, 12001u}) {
    TFATPossiblePartitions f1, merged;
    f1.push_back(std::make_unique<TFATPossiblePartition>());
    f1.back()->SC = sc;
    f1.back()->SPC = 8;
    fat32.Partitions.MergeFATPartitions({&f1}, merged, {}, 0xF8, {}, nullptr, fat32.Scan.FATTables());
    EXPECT_EQ(merged[0]->FAT1 == 10000 && merged[0]->FAT2 == 11000, sc == 12000) << sc;
  }
  // Known from the backup boot sector at 2054 only: the volume starts six sectors earlier.
  TFATPossiblePartition copy;
  copy.Flags = FAT_PRT_FROM_BOOT32_COPY;
  copy.Boot.Sector = copy.BootSector = 2054;
  copy.Boot.SectorsCnt = 200000;
  copy.SC = 5000;
  copy.SPC = 8;
  EXPECT_EQ(bench.Partitions.InitVolumeSizeFATandFATTables(copy, 1000000, nullptr, false, 1000000), 2048);
  EXPECT_EQ(copy.VolumeSize, 200000u);
}

// The entries of a pair's FAT bound the clusters, and so does its type: a FAT16 of 256 sectors holds 65,536
// entries, but a FAT16 volume has at most 65,524 clusters (more would make it a FAT32 and move its start).
TEST(FATGeometry, PairsCountNoMoreClustersThanTheirFATTypeAllows) {
  struct TCase {
    Cardinal Distance, MaxClusters;
  };
  for (const TCase& c : {TCase{12, 4084}, TCase{11, 3752}, TCase{160, 40958}, TCase{256, 65524}}) {
    SCOPED_TRACE(c.Distance);
    TAnalysisBench bench(1000000);
    for (Cardinal s : {5000u, 5000u + c.Distance}) bench.Scan.FATTables()->Add(s, 512, nullptr);
    bench.Partitions.UpdatePointers();
    TFATPossiblePartitions f1, merged;
    f1.push_back(std::make_unique<TFATPossiblePartition>());
    f1.back()->SC = 5000 + 2 * c.Distance + 32;
    f1.back()->SPC = 4;
    bench.Partitions.MergeFATPartitions({&f1}, merged, {}, 0xF8, {}, nullptr, bench.Scan.FATTables());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0]->FAT2, 5000 + c.Distance);
    EXPECT_EQ(merged[0]->MaxClustersFromFATs, c.MaxClusters);
  }
}

// A table entry that ends before the data area of a FAT12 candidate confirms nothing, whatever the media.
TEST(FATGeometry, TableEntriesConfirmOnlyTheCandidatesInside) {
  TAnalysisBench bench(4000000);
  TPartitionTable table{};
  table.S1 = 63;
  table.E1 = 63 + 16000;
  struct TCase {
    const char* Name;
    Byte Media;
    Cardinal SC;
    bool Confirmed;
  };
  // FAT12 with 8 sectors per cluster: 16000 sectors hold 1993 clusters, 2 × 6 FAT sectors and the rest.
  // The candidate far past the entry is one whose wrapped data area would pass the size test.
  for (const TCase& c : {TCase{"inside, fixed disk", 0xF8, 100, true}, TCase{"inside, other media", 0xF0, 100, false},
                         TCase{"far past the entry's end", 0xF8, 3143502, false}}) {
    SCOPED_TRACE(c.Name);
    TFATPossiblePartition cand;
    cand.SC = c.SC;
    cand.SPC = 8;
    EXPECT_EQ(bench.Partitions.ProcessOnePartitionWithPTRecord(nullptr, table.S1, c.Media, cand, table, table.E1),
              c.Confirmed);
    EXPECT_EQ((cand.Flags & PRT_HAVE_PART_TAB) != 0, c.Confirmed);
  }
}

// The vote source read from a scan's raw files node: one type's found files and directory-entry clusters,
// the FAT volume of the file search above found through it; a type that is not for analysis casts no vote.
TEST(FATFileCandidates, RawFilesNodeOfTheScan) {
  for (bool forAnalysis : {true, false}) {
    SCOPED_TRACE(forAnalysis ? "for analysis" : "not for analysis");
    TSR_RawFiles node;
    auto* type = new TSR_RawFileType(&node);
    std::vector<Byte> payload = {1, 0, 0, 0, 0};  // the TStaticRoot payload, then the type's
    for (const std::string s : {"Pictures", ".PIC.", ".pic"}) {
      for (int i = 0; i < 4; ++i) payload.push_back(Byte(s.size() >> (8 * i)));
      payload.insert(payload.end(), s.begin(), s.end());
    }
    payload.insert(payload.end(), {1, Byte(forAnalysis), 1});
    TMemoryStream in(payload);
    type->LoadFromStream(in, [](const TStaticClass&) { return Word(2); });
    auto* files = new TSR_RawFilesList(type);
    auto* clusters = new TSR_RawFileFATClusters(type);
    for (Cardinal c : {10u, 13u, 20u, 31u, 50u, 77u, 81u, 120u}) {
      const TRawItem item{rikBeginningOnly, 992 + 4 * c, 0, 0, nullptr};
      files->Add(0, 512, &item);
      clusters->Add(c, 512, nullptr);
    }
    const TRawFilesVotes votes = GetRawFilesVotes(&node);
    ASSERT_EQ(votes.size(), 1u);
    EXPECT_EQ(votes[0].ForAnalysis, forAnalysis);
    EXPECT_EQ(votes[0].FileSectors.size(), 8u);
    EXPECT_EQ(votes[0].FATClusters, (std::vector<TSector>{10, 13, 20, 31, 50, 77, 81, 120}));
    TAnalysisBench bench(100000);
    TFATPossiblePartitions result;
    bench.Partitions.FATGetFromFiles(votes, false, result, {});
    const bool found = std::any_of(result.begin(), result.end(), [](const auto& c) { return c->SC == 1000 && c->SPC == 4; });
    EXPECT_EQ(found, forAnalysis);
  }
}
