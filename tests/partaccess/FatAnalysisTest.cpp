// The FAT table search, the cluster and root-directory analysis and the boot-sector rebuild on their own:
// hand-laid sectors where a case needs one exact layout, mkfs.fat volumes where a real root is needed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FatImages.h"
#include "PaTestUtil.h"
#include "partaccess/DiskObject.h"
#include "partaccess/FatBootSector.h"
#include "partaccess/FatDirAnalysis.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/FatTableSearch.h"
#include "partaccess/PcPartition.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::tessivar;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A partition laid out sector by sector in memory, then opened from a file as the job opens its drive.
class TLaidOut {
 public:
  explicit TLaidOut(uint64_t sectors) : FBytes(sectors * 512, 0) {}
  uint8_t* Sector(uint64_t s) { return FBytes.data() + s * 512; }
  uint8_t* Entry(uint64_t s, uint32_t i) { return Sector(s) + 32 * i; }
  // A directory entry: name of 11 bytes, attribute, cluster.
  void Dir(uint64_t s, uint32_t i, const char* name, uint8_t attr, uint32_t cluster) {
    uint8_t* e = Entry(s, i);
    memcpy(e, name, 11);
    e[11] = attr;
    Put16(e + 20, cluster >> 16);
    Put16(e + 26, cluster & 0xFFFF);
  }
  disk_record* Open() {
    FPath = FTmp.Path() / "laid.img";
    kwtest::WriteFile(FPath, FBytes);
    FDisk = FileTestAvailability(0, FPath.c_str(), 0, &i386_arch, kFatRecoveryAccessMode);
    FPartition.part_offset = 0;
    FPartition.part_size = FBytes.size();
    return FDisk;
  }
  const partition_record* Partition() const { return &FPartition; }
  ~TLaidOut() { free_disk(0, FDisk); }

 private:
  std::vector<uint8_t> FBytes;
  patest::TempDir FTmp;
  fs::path FPath;
  disk_record* FDisk = nullptr;
  partition_record FPartition;
};

TEST(FatTableSearch, MediaMarkersAndChains) {
  uint8_t s[512] = {0xF8, 0xFF, 0xFF, 0xFF};
  uint32_t index = 99;
  EXPECT_EQ(Fat_TestFatSector(s, 0, 1, 0, &index, 512), 16u);
  EXPECT_EQ(index, 0u);
  // The FAT12 media vote is recorded first and wins the tie.
  EXPECT_EQ(Fat_TestFatSector(s, 1, 1, 0, &index, 512), 12u);
  // Sector 3 of a FAT16 whose chains run on from cluster to cluster.
  uint8_t chain[512] = {};
  for (uint32_t k = 0; k < 256; ++k) Put16(chain + 2 * k, 3 * 256 + k + 1);
  EXPECT_EQ(Fat_TestFatSector(chain, 0, 1, 1, &index, 512), 16u);
  EXPECT_EQ(index, 3u);
  // A value of 1 anywhere rules out FAT16 chain votes.
  Put16(chain + 100, 1);
  EXPECT_EQ(Fat_TestFatSector(chain, 0, 1, 0, &index, 512), 0u);
  EXPECT_EQ(Fat_TypeFromClusterCount(4084), kFat12);
  EXPECT_EQ(Fat_TypeFromClusterCount(4085), kFat16);
  EXPECT_EQ(Fat_TypeFromClusterCount(65525), kFat32);
}

// A sector laid out to vote for a different table start with every entry: the vote table keeps its
// bound and drops the rest.
TEST(FatTableSearch, VoteTableIsBounded) {
  uint8_t s[512] = {};
  for (uint32_t k = 1; k < 255; ++k) Put16(s + 2 * k, 257 * k + 1);
  std::vector<fat_vote> votes;
  Fat_CollectVotes(s, 1, 1, 1, 512, 512, votes);
  EXPECT_GE(votes.size(), 254u);
  EXPECT_LE(votes.size(), 512u);
  Fat_CollectVotes(s, 1, 1, 1, 512, 100, votes);
  EXPECT_EQ(votes.size(), 100u);
  uint32_t index = 0;
  EXPECT_EQ(Fat_TestFatSector(s, 1, 1, 1, &index, 512), 0u);
}

TEST(FatTableSearch, OneFatAndDifferingFat32Copies) {
  {
    // A lone FAT16 table at sector 9 is taken for the second copy behind one reserved sector.
    TLaidOut d(400);
    const uint8_t media[4] = {0xF8, 0xFF, 0xFF, 0xFF};
    memcpy(d.Sector(9), media, 4);
    disk_record* disk = d.Open();
    ASSERT_NE(disk, nullptr);
    uint32_t reserved = 0, length = 0, fats = 2;
    EXPECT_EQ(Fat_FindFatPositions(0, disk, &reserved, &length, d.Partition(), 300 * 512, 0, 1, 0, 0, &fats,
                                   nullptr, nullptr, 0),
              kFat16);
    EXPECT_EQ(reserved, 1u);
    EXPECT_EQ(length, 8u);
  }
  {
    // FAT32 copies at 36 and 46 are compared (the reserved count is neither 32 nor 33); a difference
    // clears both values.
    TLaidOut d(400);
    const uint8_t media[8] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    memcpy(d.Sector(36), media, 8);
    memcpy(d.Sector(46), media, 8);
    disk_record* disk = d.Open();
    uint32_t reserved = 0, length = 0, fats = 2;
    EXPECT_EQ(Fat_FindFatPositions(0, disk, &reserved, &length, d.Partition(), 300 * 512, 0, 0, 1, 0, &fats,
                                   nullptr, nullptr, 0),
              kFat32);
    EXPECT_EQ(reserved, 36u);
    EXPECT_EQ(length, 10u);
    TLaidOut e(400);
    memcpy(e.Sector(36), media, 8);
    memcpy(e.Sector(46), media, 8);
    e.Sector(40)[0] = 0x12;
    disk = e.Open();
    Fat_FindFatPositions(0, disk, &reserved, &length, e.Partition(), 300 * 512, 0, 0, 1, 0, &fats, nullptr, nullptr, 0);
    EXPECT_EQ(reserved, 0u);
    EXPECT_EQ(length, 0u);
  }
}

// The FAT32 search limit of a 600 GiB partition passes 4 GiB instead of wrapping.
TEST(FatRecoveryLimits, SearchLimitIn64Bits) {
  const uint64_t size = 600ull << 30;
  EXPECT_EQ(FatSearchLimit(size, 512, true), 64 * 512 + size / 512 * 4);
  EXPECT_GT(FatSearchLimit(size, 512, true), 1ull << 32);
  // Without FAT32: two bytes per cluster of the smallest cluster size that keeps 65,536 clusters.
  EXPECT_EQ(FatSearchLimit(100000 * 512ull, 512, false), 64 * 512 + 100000 / 2 * 2 / 512 * 512);
}

TEST(FatDirAnalysis, SectorsPerClusterFromDirectoryStarts) {
  uint32_t spc = 0;
  uint64_t start = 0;
  const fat_dir_start pairs[] = {{1000, 10}, {1064, 18}};
  ASSERT_EQ(find_sectors_per_cluster_aux(0, pairs, 2, &spc, &start, 100000), 1);
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(start, 936u);
  // Cluster 2 would lie at or before sector 0.
  const fat_dir_start early[] = {{64, 10}, {128, 18}};
  EXPECT_EQ(find_sectors_per_cluster_aux(0, early, 2, &spc, &start, 100000), 0);
  const fat_dir_start same[] = {{1000, 10}, {1064, 10}};
  EXPECT_EQ(find_sectors_per_cluster_aux(0, same, 2, &spc, &start, 100000), 0);
  EXPECT_EQ(find_sectors_per_cluster_aux(0, pairs, 1, &spc, &start, 100000), 0);
}

TEST(FatDirAnalysis, RootSizeFromAFreeEntryAndALeftover) {
  TLaidOut d(300);
  const uint64_t root = 100;
  for (uint64_t s = root; s < root + 3; ++s)
    for (uint32_t i = 0; i < 16; ++i) d.Dir(s, i, "FILE    TXT", 0x20, 5);
  d.Dir(root + 3, 0, "LAST    TXT", 0x20, 6);
  d.Dir(root + 9, 0, "LEFTOVERTXT", 0x20, 7);
  disk_record* disk = d.Open();
  EXPECT_EQ(Fat_AnalyseDirEntries1(0, disk, d.Partition(), root, nullptr), 144u);
  // A stop request ends the scan with nothing.
  const uint32_t stop = 1;
  EXPECT_EQ(Fat_AnalyseDirEntries1(0, disk, d.Partition(), root, &stop), 0u);
}

// The root directories of real volumes: counted backwards from the last root sector, the whole root
// (512 entries for the standard size, 224 for a small one); confirmed by a first-level folder.
TEST(FatDirAnalysis, RootSizesOfMkfsVolumes) {
  struct TRoot {
    fatimg::TFatCase Case;
    uint32_t Entries;
  };
  const TRoot roots[] = {{{"fat16-s4", 100044, "-F 16 -s 4", 0x06, 4, 2}, 512},
                         {{"fat12-r224", 5040, "-F 12 -r 224 -s 2", 0x01, 4, 1}, 224}};
  for (const auto& r : roots) {
    const fs::path image = fatimg::FatDisk(r.Case);
    KW_REQUIRE_BUILT(image);
    fatimg::TOpenedPartition opened(image);
    ASSERT_NE(opened.Partition, nullptr);
    const std::vector<uint8_t> boot = kwtest::ReadFileAt(image, fatimg::kPartStart * 512, 512);
    const uint32_t reserved = fatimg::Field(boot.data(), 14, 2), length = fatimg::Field(boot.data(), 22, 2);
    const uint32_t kind = r.Case.PartType == 1 ? kFat12 : kFat16;
    const uint64_t dataStart = reserved + 2 * length + r.Entries / 16;
    EXPECT_EQ(Fat_FindDirEntries(0, opened.Disk, opened.Partition, dataStart - 1, nullptr), r.Entries) << r.Case.Name;
    EXPECT_EQ(Fat_AnalyseDirEntries1(0, opened.Disk, opened.Partition, reserved + 2 * length, nullptr), r.Entries)
        << r.Case.Name;
    EXPECT_EQ(Fat_AnalyseDirEntries2(0, opened.Disk, opened.Partition, reserved, length, 0, kind, 2, nullptr), r.Entries)
        << r.Case.Name;
  }
}

// FAT32 root candidates at cluster 2 with subdirectories whose ".." names the root (cluster 0) or not.
uint32_t RootWith(uint32_t subdirs, uint32_t confirmed) {
  constexpr uint32_t kReserved = 32, kFatLength = 1, kData = kReserved + 2 * kFatLength;
  TLaidOut d(kData + 60);
  for (uint32_t i = 0; i < subdirs; ++i) {
    char name[12];
    snprintf(name, sizeof name, "SUB%02u      ", i);
    const uint32_t cluster = 3 + i;
    d.Dir(kData, i, name, 0x10, cluster);
    d.Dir(kData + cluster - 2, 0, ".          ", 0x10, cluster);
    d.Dir(kData + cluster - 2, 1, "..         ", 0x10, i < confirmed ? 0 : 40);
  }
  disk_record* disk = d.Open();
  return Fat32_FindRootCluster(0, disk, d.Partition(), 1, 50, kReserved, kFatLength, 0, 2, nullptr, nullptr, 0);
}

TEST(FatDirAnalysis, Fat32RootNeedsMoreThanNinetyPercentConfirmedFolders) {
  EXPECT_EQ(RootWith(2, 2), 0u);
  EXPECT_EQ(RootWith(10, 9), 0u);
  EXPECT_EQ(RootWith(10, 10), 2u);
  EXPECT_EQ(RootWith(3, 3), 2u);
}

TEST(FatDirAnalysis, LongNameWithAWrongChecksumIsDropped) {
  uint8_t block[128] = {};
  const char shortName[] = "LONGFI~1TXT";
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(shortName[i]));
  const char* longName = "longfile.txt";
  auto lay = [&](uint8_t checksum) {
    memset(block, 0, sizeof block);
    uint8_t* l = block;
    l[0] = 0x41;
    l[11] = 0x0F;
    l[13] = checksum;
    static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int u = 0; u < 13; ++u) {
      const size_t n = strlen(longName);
      const uint16_t c = u < int(n) ? uint8_t(longName[u]) : u == int(n) ? 0 : 0xFFFF;
      Put16(l + kUnits[u], c);
    }
    memcpy(block + 32, shortName, 11);
    block[32 + 11] = 0x20;
    Put32(block + 32 + 28, 1234);
  };
  lay(sum);
  auto list = Fat_ParseDirBlock(block, sizeof block, sizeof block, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "longfile.txt");
  EXPECT_EQ(list[0].size, 1234u);
  EXPECT_EQ(list[0].mode, 0x8000 | 0x1ED);
  lay(uint8_t(sum + 1));
  list = Fat_ParseDirBlock(block, sizeof block, sizeof block, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "LONGFI~1.TXT");
}

TEST(FatDirAnalysis, EntryKinds) {
  uint8_t e[32] = {};
  EXPECT_EQ(Fat_DirEntryKind(e, 0), 0);
  memcpy(e, ".          ", 11);
  EXPECT_EQ(Fat_DirEntryKind(e, 0), 2);
  memcpy(e, "README  TXT", 11);
  EXPECT_EQ(Fat_DirEntryKind(e, 3), 1);
  e[2] = 'a';
  EXPECT_EQ(Fat_DirEntryKind(e, 3), 2);
  e[0] = 0xE5;
  EXPECT_EQ(Fat_DirEntryKind(e, 3), 1);
}

// The rebuild over sectors laid out for it: the old sector's parts that stay, the template, the totals.
struct TRebuilt {
  std::vector<uint8_t> Sectors;
  int Result = 0;
};

TRebuilt Rebuild(TLaidOut& d, uint32_t kind, uint32_t reserved, uint32_t rootEntries, uint32_t spc, uint32_t length) {
  disk_record* disk = d.Open();
  uint8_t* original = nullptr;
  uint8_t* rebuilt = nullptr;
  uint32_t size = 0;
  TRebuilt r;
  r.Result = CreateFatBootSectorEx(0, disk, d.Partition(), reserved, rootEntries, 2, spc, length, kind, 2, &original,
                                   &rebuilt, &size);
  r.Sectors.assign(rebuilt, rebuilt + size);
  FreeFatBootBuffer(original);
  FreeFatBootBuffer(rebuilt);
  return r;
}

TEST(FatBootSector, TemplateAndTotals) {
  {
    // An all-zero region: the template with the geometry.
    TLaidOut d(60000);
    const TRebuilt r = Rebuild(d, kFat16, 1, 512, 4, 60);
    ASSERT_EQ(r.Result, 1);
    const uint8_t* b = r.Sectors.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 3), 7), "mkdosfs");
    EXPECT_EQ(b[36], 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 43), 11), "VORNDALE   ");
    EXPECT_EQ(fatimg::Field(b, 39, 4), 0x3E7C3FF8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 91), 28), "This is not a bootable disk.");
    EXPECT_EQ(fatimg::Field(b, 19, 2), 60000u);  // the FAT addresses more: the partition's size
    EXPECT_EQ(fatimg::Field(b, 32, 4), 0u);
    EXPECT_EQ(fatimg::Field(b, 22, 2), 60u);
  }
  {
    TLaidOut d(70000);
    const TRebuilt r = Rebuild(d, kFat16, 1, 512, 4, 70);
    EXPECT_EQ(fatimg::Field(r.Sectors.data(), 19, 2), 0u);
    EXPECT_EQ(fatimg::Field(r.Sectors.data(), 32, 4), 70000u);
  }
  {
    TLaidOut d(100);
    EXPECT_EQ(Rebuild(d, kFatNone, 1, 512, 4, 70).Result, 0);
  }
}

TEST(FatBootSector, KeepsTheOldSectorsParts) {
  auto oldSector = [](TLaidOut& d, uint8_t drive) {
    uint8_t* b = d.Sector(0);
    Fat_DefaultBootSector(b);
    memcpy(b + 3, "MSWIN4.1", 8);
    memcpy(b + 43, "MY\xA0LABEL   ", 11);
    b[36] = drive;
    b[64] = drive;
  };
  {
    TLaidOut d(60000);
    oldSector(d, 0x88);
    const TRebuilt r = Rebuild(d, kFat16, 1, 512, 4, 60);
    const uint8_t* b = r.Sectors.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 3), 8), "MSWIN4.1");
    EXPECT_EQ(b[36], 0x88);
    EXPECT_EQ(b[43], 0);  // a label byte 0xA0
    EXPECT_EQ(b[44], 'Y');
  }
  {
    // FAT32 over an old FAT16 sector.
    TLaidOut d(600000);
    oldSector(d, 0x88);
    const TRebuilt r = Rebuild(d, kFat32, 32, 0, 1, 4600);
    const uint8_t* b = r.Sectors.data();
    // The old "FAT16   " at 54 is gone: the FAT32 fields 52 to 63 are cleared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 54), 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 82), 8), "FAT32   ");
    EXPECT_EQ(b[64], 0x80);
    EXPECT_EQ(fatimg::Field(b, 36, 4), 4600u);
    EXPECT_EQ(fatimg::Field(b, 44, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 512), 4), "RRaA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 512 + 484), 4), "rrAa");
    EXPECT_EQ(fatimg::Field(b, 512 + 488, 4), 0xFFFFFFFFu);
    EXPECT_EQ(fatimg::Field(b, 1024 + 510, 2), 0xAA55u);
  }
}

}  // namespace
