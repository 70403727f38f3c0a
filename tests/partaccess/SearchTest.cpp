// The partition search on images whose partition table was zeroed after sfdisk and the mkfs tools
// filled them; sfdisk's own layout and TestDisk's search are the oracles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "RecoveryImages.h"
#include "partaccess/PartitionSearch.h"

using namespace kw::tessivar;

namespace {

// Primary FAT12, FAT16 and FAT32, and an extended partition holding NTFS and ext2 (2048-aligned).
pa2::fs::path LayoutA() {
  return pa2::Disk("layoutA", 215040,
                   "label: dos\nstart=2048, size=8192, type=1\nstart=10240, size=65536, type=e\n"
                   "start=75776, size=53248, type=5\nstart=77824, size=32768, type=7\n"
                   "start=112640, size=16384, type=83\nstart=131072, size=81920, type=c\n",
                   {{"fat12", 2048, 8192}, {"fat16", 10240, 65536}, {"ntfs", 77824, 32768},
                    {"ext2", 112640, 16384}, {"fat32", 131072, 81920}});
}

// NTFS, ext2 and FAT16 as primaries.
pa2::fs::path LayoutB() {
  return pa2::Disk("layoutB", 120000,
                   "label: dos\nstart=2048, size=32768, type=7\nstart=34816, size=16384, type=83\n"
                   "start=51200, size=65536, type=e\n",
                   {{"ntfs", 2048, 32768}, {"ext2", 34816, 16384}, {"fat16", 51200, 65536}});
}

struct TResult {
  TScanThreadParams oRecord{};
  std::vector<TPartitionRawInfo> oHits;
};

TResult Search(ISectorDrive* pDrive, int32_t iPrecision) {
  TResult r;
  r.oRecord.iPrecigionType = uint32_t(iPrecision);
  TSearchOptions o;
  o.iStagePauseMs = 0;
  o.pAllHits = &r.oHits;
  RunPartitionSearch(&r.oRecord, pDrive, o);
  return r;
}

uint8_t ExpectedType(unsigned iSfdiskType) { return iSfdiskType == 5 ? 0x0F : uint8_t(iSfdiskType); }

// Every sfdisk entry outside the extended partition is a hit at its start with its type and size.
void ExpectSfdiskLayout(const std::vector<pa2::TSfdiskEntry>& oTable, const std::vector<TPartitionRawInfo>& oHits) {
  std::vector<pa2::TSfdiskEntry> oExpected;
  for (const auto& e : oTable) {
    bool bInsideExtended = false;
    for (const auto& x : oTable)
      if (x.iType == 5 && e.iType != 5 && e.iStart > x.iStart && e.iStart < x.iStart + x.iSize) bInsideExtended = true;
    if (!bInsideExtended) oExpected.push_back(e);
  }
  std::sort(oExpected.begin(), oExpected.end(), [](auto& a, auto& b) { return a.iStart < b.iStart; });
  ASSERT_EQ(oHits.size(), oExpected.size());
  for (size_t i = 0; i < oHits.size(); ++i) {
    SCOPED_TRACE("hit " + std::to_string(i));
    EXPECT_EQ(oHits[i].iStartOffset, oExpected[i].iStart);
    EXPECT_EQ(oHits[i].iType, ExpectedType(oExpected[i].iType));
    EXPECT_EQ(oHits[i].iLength, oExpected[i].iSize);
  }
}

}  // namespace

TEST(PartitionSearch, PositionsFollowThePrecision) {
  TSearchPositions p1(16065 * 3, 254, 63);
  p1.InitTheSearchList(0, 1);
  std::vector<uint64_t> seen;
  while (p1.PickNextSearchPosition()) seen.push_back(p1.Current());
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 63, 126, 16065, 16128, 16191, 32130, 32193, 32256}));

  TSearchPositions p2(16065, 254, 63);
  p2.InitTheSearchList(0, 2);
  seen.clear();
  while (p2.PickNextSearchPosition()) seen.push_back(p2.Current());
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 6, 63, 69, 126, 132}));

  // Precision 3 adds every 2048th sector; sector 0, shared by two positions, comes once.
  TSearchPositions p3(6000, 254, 63);
  p3.InitTheSearchList(0, 3);
  seen.clear();
  while (p3.PickNextSearchPosition()) seen.push_back(p3.Current());
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 6, 63, 69, 126, 132, 2048, 4096}));

  TSearchPositions p0(6000, 254, 63);
  p0.InitTheSearchList(0, 0);
  EXPECT_FALSE(p0.PickNextSearchPosition());
}

TEST(PartitionSearch, FindsEveryPartitionSfdiskPlacedAfterTheTableIsZeroed) {
  for (const auto& oSource : {LayoutA(), LayoutB()}) {
    SCOPED_TRACE(oSource.string());
    const auto oTable = pa2::SfdiskEntries(oSource);
    ASSERT_GE(oTable.size(), 3u);
    const auto img = pa2::CopyOf(oSource, "zeroed.img");
    pa2::ZeroSectorZero(img);
    ASSERT_TRUE(pa2::SfdiskEntries(img).empty());
    pa2::TFileDrive d(img);
    TResult r = Search(&d, 3);
    EXPECT_EQ(r.oRecord.iErrorCode, 0u);
    EXPECT_EQ(r.oRecord.bIsThreadActive, 0u);
    EXPECT_EQ(r.oRecord.iCurrPos, 0u);
    EXPECT_EQ(r.oRecord.iMaxPos, d.SizeInSectors());
    EXPECT_EQ(r.oRecord.iFoundItems, r.oHits.size());
    EXPECT_STREQ(r.oRecord.oNotifyMsg, ("Found " + std::to_string(r.oHits.size()) + " partitions.").c_str());
    ExpectSfdiskLayout(oTable, r.oHits);
    // The record and the module table hold the first four hits.
    for (size_t i = 0; i < std::min<size_t>(4, r.oHits.size()); ++i) {
      EXPECT_EQ(0, std::memcmp(&r.oRecord.oPartitionInfo.PartitionItem[i], &r.oHits[i], 16));
      EXPECT_EQ(0, std::memcmp(&FoundPartitionsTable().PartitionItem[i], &r.oHits[i], 16));
    }
  }
}

TEST(PartitionSearch, AgreesWithTestDisk) {
  KW_REQUIRE_TOOLS("testdisk");
  const auto img = pa2::CopyOf(LayoutA(), "testdisk.img");
  pa2::ZeroSectorZero(img);
  const auto dir = pa2::ScratchDir() / "testdisk";
  pa2::fs::create_directories(dir);
  pa2::fs::remove(dir / "testdisk.log");
  ASSERT_EQ(pa2::Sh("cd '" + dir.string() + "' && testdisk /log /cmd '" + img.string() +
                    "' partition_i386,analyze,search >/dev/null 2>&1"),
            0);
  std::ifstream log(dir / "testdisk.log");
  std::string line;
  bool bList = false;
  struct TFound { uint64_t iStart, iSize; bool bLogical; };
  std::vector<TFound> oTestDisk;
  // The table TestDisk proposes: " 1 P FAT12   c h s   c h s   size"; CHS on 255 heads, 63 sectors.
  const std::regex row(R"(^\s*\d+\s+([*PLE])\s+.*?\s(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+(\d+)(\s|$))");
  while (std::getline(log, line)) {
    if (line.find("interface_write()") != std::string::npos) bList = true;
    std::smatch m;
    if (line.find("search_part()") != std::string::npos) oTestDisk.clear();  // keep the list after the search
    if (bList && std::regex_search(line, m, row) && m[1] != "E")
      oTestDisk.push_back({(std::stoull(m[2]) * 255 + std::stoull(m[3])) * 63 + std::stoull(m[4]) - 1,
                           std::stoull(m[5]), m[1] == "L"});
  }
  ASSERT_EQ(oTestDisk.size(), 5u) << "TestDisk should see the five file systems";
  pa2::TFileDrive d(img);
  TResult r = Search(&d, 3);
  // Each file system TestDisk finds is one of our hits, or lies inside an extended partition we found.
  for (const auto& t : oTestDisk) {
    bool bMatched = false;
    for (const auto& h : r.oHits) {
      if (h.iType != 0x0F && h.iStartOffset == t.iStart)
        bMatched = h.iLength == t.iSize;
      if (h.iType == 0x0F && t.iStart > h.iStartOffset && t.iStart + t.iSize <= uint64_t(h.iStartOffset) + h.iLength)
        bMatched = true;
      if (bMatched) break;
    }
    EXPECT_TRUE(bMatched) << "TestDisk found " << t.iStart << "+" << t.iSize;
  }
  // And each of our hits that is not an extended partition is one TestDisk found.
  for (const auto& h : r.oHits) {
    if (h.iType == 0x0F) continue;
    bool bSeen = false;
    for (const auto& t : oTestDisk) bSeen = bSeen || t.iStart == h.iStartOffset;
    EXPECT_TRUE(bSeen) << "our hit at " << h.iStartOffset;
  }
}

TEST(PartitionSearch, DfttExtendedChainWithItsTableZeroed) {
  const std::string sZip = std::string(KW_TESTDATA_DIR) + "/dftt/1-extend-part.zip";
  KW_REQUIRE(kwtest::MissingSample(sZip));
  const auto cached = kwtest::UnpackedSample(sZip, "1-extend-part/ext-part-test-2.dd",
                                             pa2::FixtureDir() / "1-extend-part", "ext-part-test-2.dd");
  ASSERT_FALSE(cached.empty());
  const auto oTable = pa2::SfdiskEntries(cached);
  ASSERT_EQ(oTable.size(), 6u);  // three primaries, the extended partition, two logical tables
  const auto img = pa2::CopyOf(cached, "dftt1.dd");
  pa2::ZeroSectorZero(img);
  // The image was made on a 16-head, 63-sector geometry; its partitions sit on those cylinders.
  pa2::TFileDrive d(img, 15, 63);
  TResult r = Search(&d, 1);
  EXPECT_EQ(r.oRecord.iErrorCode, 0u);
  // The six FAT16 partitions (mmls): 63, 52416, 104832, 157311, 209727 and 262143. The first logical
  // table holds two partitions and a link, so it is no extended boot record to the test and its two
  // partitions are found one by one. At 209664 the image keeps an older table of the chain; it is a
  // valid extended boot record, and its hit spans the rest of the chain.
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const auto& h : r.oHits) got.push_back({h.iStartOffset, h.iLength});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{
                     {63, 52353}, {52416, 52416}, {104832, 52416}, {157311, 52353}, {209664, 155232}}));
  ASSERT_EQ(r.oHits.size(), 5u);
  EXPECT_EQ(r.oHits[4].iType, 0x0F);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.oHits[i].iType, 0x0E);
  for (uint32_t iStart : {63u, 52416u, 104832u, 157311u, 209727u, 262143u}) {
    bool bCovered = false;
    for (const auto& h : r.oHits)
      bCovered = bCovered || h.iStartOffset == iStart ||
                 (h.iType == 0x0F && iStart > h.iStartOffset && iStart < uint64_t(h.iStartOffset) + h.iLength);
    EXPECT_TRUE(bCovered) << iStart;
  }
  EXPECT_EQ(r.oRecord.iFoundItems, 5u);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "Found 5 partitions.");
}

namespace {

// A drive in memory whose sectors a test places by hand.
class TMemDrive : public ISectorDrive {
 public:
  explicit TMemDrive(uint64_t n) : m_oBytes(n * 512, 0) {}
  std::string DriveText() const override { return "Memory, [1 MB]"; }
  uint64_t SizeInSectors() const override { return m_oBytes.size() / 512; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    if (m_iSlowMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_iSlowMs));
    if (s + n > SizeInSectors() || (m_iBadSector >= s && m_iBadSector < s + n)) return false;
    std::memcpy(out, m_oBytes.data() + s * 512, n * 512);
    return true;
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }
  void Put(uint64_t iSector, const std::vector<uint8_t>& b) { std::memcpy(m_oBytes.data() + iSector * 512, b.data(), b.size()); }
  std::vector<uint8_t> m_oBytes;
  uint64_t m_iBadSector = UINT64_MAX;
  int m_iSlowMs = 0;
};

std::vector<uint8_t> NtfsBootSector(uint64_t iTotal) {
  auto b = pa2::ReadAt(pa2::Volume("ntfs", 32768, 2048), 0, 512);
  std::memcpy(b.data() + 40, &iTotal, 8);
  return b;
}

}  // namespace

TEST(PartitionSearch, FiveHitsStoreFourAndOneHitSaysPartition) {
  TMemDrive d(16065 * 6);
  for (uint64_t c = 1; c <= 5; ++c) d.Put(c * 16065, NtfsBootSector(100 - 1));
  TResult r = Search(&d, 1);
  EXPECT_EQ(r.oRecord.iFoundItems, 5u);
  EXPECT_EQ(r.oHits.size(), 5u);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "Found 5 partitions.");
  EXPECT_EQ(r.oRecord.oPartitionInfo.PartitionItem[3].iStartOffset, 4u * 16065);

  TMemDrive one(16065 * 2);
  one.Put(16065, NtfsBootSector(99));
  r = Search(&one, 1);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "Found 1 partition.");
}

TEST(PartitionSearch, PartitionReachingPastTheLastPositionEndsTheSearch) {
  // Without the fix the search finds this partition again and again and never ends.
  TMemDrive d(16065 * 2);
  d.Put(16065, NtfsBootSector(16065ull * 50));
  TResult r;
  std::thread t([&] { r = Search(&d, 1); });
  const auto t0 = std::chrono::steady_clock::now();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(r.oHits.size(), 1u);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "Found 1 partition.");
}

TEST(PartitionSearch, ReadErrorIsReportedNotTakenForTheEnd) {
  TMemDrive d(16065 * 4);
  d.Put(16065, NtfsBootSector(99));
  d.m_iBadSector = 2 * 16065 + 1;
  TResult r = Search(&d, 1);
  EXPECT_EQ(r.oRecord.iErrorCode, kScanErrorRead);
  EXPECT_NE(std::string(r.oRecord.oNotifyMsg).find("Read Error at sector 32130"), std::string::npos)
      << r.oRecord.oNotifyMsg;
  EXPECT_EQ(r.oRecord.iFoundItems, 1u);
  // The last positions of a drive whose four sectors do not all exist are read, not errors.
  TMemDrive tail(16065 + 2);
  r = Search(&tail, 1);
  EXPECT_EQ(r.oRecord.iErrorCode, 0u);
}

TEST(PartitionSearch, OpenFailureAndStopRequest) {
  TResult r = Search(nullptr, 1);
  EXPECT_EQ(r.oRecord.iErrorCode, kScanErrorOpen);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "General Error: 0xA50062");

  // Precision 0 examines sector 0 only, which no test but BSD accepts.
  TMemDrive z(16065 * 2);
  z.Put(16065, NtfsBootSector(99));
  r = Search(&z, 0);
  EXPECT_STREQ(r.oRecord.oNotifyMsg, "Found 0 partitions.");
  EXPECT_EQ(z.m_iBadSector, UINT64_MAX);

  TMemDrive d(16065 * 4);
  d.Put(16065, NtfsBootSector(99));
  TResult s;
  s.oRecord.iPrecigionType = 1;
  s.oRecord.bRequestForStop = 1;
  TSearchOptions o;
  o.iStagePauseMs = 0;
  RunPartitionSearch(&s.oRecord, &d, o);
  EXPECT_STREQ(s.oRecord.oNotifyMsg, "Stopped");
  EXPECT_EQ(s.oRecord.iFoundItems, 0u);
}

TEST(PartitionSearch, ThreadStartsReportsAndStopsWithinItsWait) {
  auto d = std::make_unique<TMemDrive>(16065 * 200);
  d->Put(16065, NtfsBootSector(99));
  d->m_iSlowMs = 20;
  TScanThreadParams p{};
  p.iPrecigionType = 1;
  TSearchOptions o;
  o.iStagePauseMs = 250;
  ASSERT_TRUE(StartSearchThread(&p, std::move(d), o));
  EXPECT_GE(LoadField(p.bIsThreadActive), 50u);
  EXPECT_NE(p.hThread, nullptr);
  // Let it reach the positions, then stop it: the wait is bounded and the job ends with "Stopped".
  for (int i = 0; i < 400 && LoadField(p.bIsThreadActive) < 105; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopSearchThread(&p, 4000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
  EXPECT_EQ(LoadField(p.bIsThreadActive), 0u);
  EXPECT_EQ(p.bRequestForStop, 17u);
  EXPECT_STREQ(p.oNotifyMsg, "Stopped");
  StopAllSearches();
}
