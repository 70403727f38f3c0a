// The volume scan: a scan adapter claims the volume at sector 0 and hands back its used space, and the sector
// scan examines the free space only; the space collector; FAT32 recognised by its backup boot sector.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/devices/DevicesTestSupport.h"
#include "tests/scan/ScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

const TScanAdapterClasses kAdapters = {&TRecordingAdapter::Info};

std::vector<uint8_t> PatternSector(Cardinal S) {
  std::vector<uint8_t> v(512);
  for (size_t i = 0; i < 512; ++i) v[i] = PatternByte(uint64_t(S) * 512 + i, 512);
  return v;
}

Cardinal TextSector(const std::u16string& Text) {
  return Text.size() == 2 ? Cardinal(Text[0]) | Cardinal(Text[1]) << 16 : 0xFFFFFFFFu;
}

TRunList Collect(const std::vector<TRunList>& Lists) {
  TSpaceCollector c;
  for (const auto& l : Lists) c.AddRunList(l);
  TRunList out;
  c.GetSpace(out);
  return out;
}

}  // namespace

// The free space around the adapter's used runs is examined sector by sector, in device order; the look-ahead
// runs on across the gaps; progress 48 names the sector before the next one to examine.
TEST(VolumeScan, AdapterClaimsTheVolumeAndTheFreeSpaceIsScanned) {
  struct Case {
    const char* Name;
    TRunList Used;
    bool ScanSucceeds, CancelInQuickScan;
    bool Result, Whole;
    TRunList Free;                    // what the sector scan examines
    std::vector<Cardinal> Texts;      // after each block
    std::vector<Int64> Positions;
  };
  const Case cases[] = {
      {"gaps", {{0, 8}, {264, 100}}, true, false, true, true, {{8, 256}, {364, 636}}, {363, 619, 999}, {256, 512, 892}},
      {"touching runs", {{10, 5}, {15, 3}, {500, 500}}, true, false, true, true, {{0, 10}, {18, 482}}, {263, 499}, {256, 492}},
      {"one sector gap", {{0, 15}, {16, 984}}, true, false, true, true, {{15, 1}}, {15}, {1}},
      {"all used", {{0, 1000}}, true, false, true, true, {}, {}, {}},
      {"nothing used", {}, true, false, true, true, {{0, 1000}}, {255, 511, 767, 999}, {256, 512, 768, 1000}},
      {"quick scan fails", {{0, 8}}, false, false, false, false, {}, {}, {}},
      {"cancelled in its quick scan", {{0, 8}}, true, true, true, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder& rec = ResetRecorder();
    rec.Claims = true;
    rec.Used = c.Used;
    rec.ScanSucceeds = c.ScanSucceeds;
    rec.CancelInQuickScan = c.CancelInQuickScan;
    TPatternStream device(1000, 512);
    TScanResult r;
    std::vector<TReport> reports;
    TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string& Text, bool&) {
      reports.push_back({Code, Total, Position, Text});
    };
    EXPECT_EQ(r.QuickScan(1000, 512, {9}, "volume", 0xF8, device, true, false, progress, nullptr, {}, kAdapters),
              c.Result);
    EXPECT_TRUE(r.DoneQuickScan());
    EXPECT_EQ(r.QuickScanInfo().FileSystem, qsfsAdapter);
    EXPECT_NE(r.FindDirectChild<TSL_AdapterQuickScanInfo>(), nullptr);
    EXPECT_EQ(r.WholeDiskScanned(), c.Whole);
    EXPECT_TRUE(r.VolumeScan());
    EXPECT_TRUE(r.NeedToCheckDateOfFileDescriptors());
    EXPECT_FALSE(r.NeedToCheckTimeOfFileDescriptors());
    EXPECT_EQ(rec.SectorsCntSeen, 1000);
    EXPECT_EQ(rec.BufferSizeSeen, 256 * 512);

    std::vector<Cardinal> expected;  // device sectors of the free space, in order
    for (const auto& run : c.Free)
      for (Cardinal s = run.LCN; s < run.LCN + run.Size; ++s) expected.push_back(s);
    ASSERT_EQ(rec.Seen.size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p) {
      const TSeenSector& seen = rec.Seen[p];
      ASSERT_EQ(seen.Sector, expected[p]);
      ASSERT_EQ(seen.DiskStreamSector, expected[p]);
      ASSERT_EQ(seen.First, PatternSector(expected[p]));
      ASSERT_GE(size_t(seen.DataSizeInSectors), std::min<size_t>(129, expected.size() - p));
      ASSERT_EQ(seen.Last, PatternSector(expected[p + size_t(seen.DataSizeInSectors) - 1])) << "position " << p;
    }

    std::vector<Cardinal> texts;
    std::vector<Int64> positions;
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].Code, EP_QUICK_SCAN_FREE_SPACE);
      EXPECT_EQ(reports[i].Total, Int64(expected.size()));
      if (i == 0) {
        EXPECT_TRUE(reports[i].Text.empty());
        EXPECT_EQ(reports[i].Position, 0);
        continue;
      }
      texts.push_back(TextSector(reports[i].Text));
      positions.push_back(reports[i].Position);
    }
    EXPECT_EQ(texts, c.Texts);
    EXPECT_EQ(positions, c.Positions);
  }
}

// No adapter claims a volume without a known boot sector: the volume scan declines and leaves the quick-scan
// record as it was; through the device tree that asks for a full scan.
TEST(VolumeScan, UnclaimedVolumeNeedsAFullScan) {
  TRecorder& rec = ResetRecorder();
  rec.Claims = true;
  TPatternStream device(400, 512);
  TScanResult r;
  ASSERT_TRUE(r.QuickScan(400, 512, {9}, "claimed", 0xF8, device, true, true, nullptr, nullptr, {}, kAdapters));
  ASSERT_EQ(r.QuickScanInfo().FileSystem, qsfsAdapter);

  ResetRecorder();
  TFaultyDrives drives;
  const int index = drives.AddDrive(400, 512, 512);
  bool cancelled = true;
  EXPECT_EQ(r.QuickScanDrive(drives, drives.GetItemIdByIndex(index), true, true, nullptr, nullptr, cancelled, {},
                             kAdapters),
            qsdrNeedFullScan);
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(r.DoneQuickScan());
  EXPECT_EQ(r.QuickScanInfo().FileSystem, qsfsAdapter);
  EXPECT_FALSE(r.WholeDiskScanned());
  EXPECT_TRUE(rec.Seen.empty());
  EXPECT_EQ(r.GetChildrensCount(), 1) << "only the raw files node stays";
  EXPECT_NE(r.RawFiles(), nullptr);
  EXPECT_EQ(r.QuickScanDrive(drives, TItemID{0x7F}, true, true, nullptr, nullptr, cancelled, {}, kAdapters),
            qsdrDriveNotFound);
}

TEST(SpaceCollector, SortsAndMerges) {
  struct Case {
    const char* Name;
    std::vector<TRunList> Added;
    TRunList Expected;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one run of length 0 as it is", {{{7, 0}}}, {{7, 0}}},
      {"overlapping and touching", {{{100, 10}, {50, 50}}, {{110, 5}}}, {{50, 65}}},
      {"a gap of one keeps two", {{{0, 10}, {11, 5}}}, {{0, 10}, {11, 5}}},
      {"touching", {{{15, 3}}, {{10, 5}}}, {{10, 8}}},
      {"contained", {{{10, 100}, {20, 5}, {10, 3}}}, {{10, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Collect(c.Added), c.Expected);
  }
  // 8192 runs fill the first block, the 8193rd opens a second; none is lost or merged across the seam.
  for (Cardinal n : {8192u, 8193u, 3 * 8192u + 5}) {
    TRunList many;
    for (Cardinal i = n; i-- > 0;) many.push_back({i * 3, 2});
    const TRunList out = Collect({many});
    ASSERT_EQ(out.size(), n);
    for (Cardinal i = 0; i < n; ++i) ASSERT_EQ(out[i], (TRunListRecord{i * 3, 2}));
  }
}

TEST(VolumeScan, FreeSpaceAroundTheUsedRuns) {
  struct Case {
    TSectorRunList Used;
    TSector Size;
    TSectorRunList Free;
  };
  constexpr TSector G = 0x100000000ull;
  const Case cases[] = {
      {{}, 100, {{0, 100}}},
      {{{0, 100}}, 100, {}},
      {{{10, 5}, {16, 3}}, 20, {{0, 10}, {15, 1}, {19, 1}}},
      {{{10, 8}}, 18, {{0, 10}}},
      // Damaged input: unsorted, overlapping and past the end.
      {{{50, 10}, {10, 50}, {90, 0xFFFFFFF0u}}, 100, {{0, 10}, {60, 30}}},
      // A volume past 2^32 sectors: free runs below, across and past it, each at its whole sector.
      {{{8, G - 16}, {G + 8, 8}, {G + 100, 2 * G}}, 3 * G + 10, {{0, 8}, {G - 8, 16}, {G + 16, 84}}},
  };
  for (const Case& c : cases) {
    TSectorRunList free;
    FreeSpaceRunList(c.Used, c.Size, free);
    EXPECT_EQ(free, c.Free);
  }
}

// A FAT32 volume whose boot sector is gone is still known by the copy in its sector 6: the layout read from
// the copy is the one the intact volume gives.
TEST(VolumeScan, FAT32KnownByItsBackupBootSector) {
  KW_REQUIRE_TOOLS("mkfs.fat");
  std::string error;
  const fs::path image =
      CachedFixture(fs::path(KW_FIXTURE_DIR) / "scan", "fat32-backup.img", "mkfs.fat -F 32 -s 1 40000k v1",
                    [](const fs::path&, const fs::path& Out, std::string& Why) {
                      return ShellStep("mkfs.fat -C -F 32 -s 1 -n BACKUP " + Quote(Out.string()) + " 40000", Why);
                    },
                    &error);
  KW_REQUIRE_BUILT(image);
  std::vector<uint8_t> bytes = ReadFile(image);
  ASSERT_GT(bytes.size(), 512u * 8);
  const Int64 sectors = Int64(bytes.size() / 512);

  auto quickScan = [&](const std::vector<uint8_t>& Data, TScanResult& R) {
    TMemoryStream s(Data);
    ResetRecorder();
    R.QuickScan(sectors, 512, {5}, "fat32", 0xF8, s, true, true, nullptr, nullptr, {}, kAdapters);
  };
  TScanResult intact;
  quickScan(bytes, intact);
  ASSERT_TRUE(intact.DoneQuickScan());
  ASSERT_EQ(intact.QuickScanInfo().FileSystem, qsfsFAT32);

  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  TScanResult damaged;
  quickScan(bytes, damaged);
  ASSERT_TRUE(damaged.DoneQuickScan());
  TQSFileSystemInfo a = intact.QuickScanInfo(), b = damaged.QuickScanInfo();
  EXPECT_EQ(b.FileSystem, qsfsFAT32);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a.Values[i], b.Values[i]) << "value " << i;
  // What mkfs.fat wrote: 32 reserved sectors, two FATs, root folder at cluster 2.
  EXPECT_EQ(a.fatFirstFAT(), 32u);
  EXPECT_EQ(a.fatSecondFAT(), 32u + a.fatFATSize());
  EXPECT_EQ(a.fatSecondCluster(), 32u + 2 * a.fatFATSize());
  EXPECT_EQ(a.fat32RootCluster(), 2u);
  EXPECT_EQ(a.fatSPC(), 1u);
}
