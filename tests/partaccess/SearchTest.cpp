// The partition search on images whose partition table was zeroed after sfdisk and the mkfs tools
// filled them; sfdisk's own layout, mmls and gpart's guess (on a disk small enough for it) are the oracles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <regex>
#include <set>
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

// FAT12 and FAT16 as primaries on a disk of a few MB: gpart reads every sector.
pa2::fs::path LayoutSmall() {
  return pa2::Disk("layoutSmall", 32768, "label: dos\nstart=2048, size=8192, type=1\nstart=10240, size=20480, type=e\n",
                   {{"fat12", 2048, 8192}, {"fat16", 10240, 20480}});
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
  // Precisions 1 and 2: heads 0 to 2 of every cylinder, and every 1 MiB boundary.
  auto withMiBs = [](std::set<uint64_t> s, uint64_t iSize) {
    for (uint64_t m = 2048; m < iSize; m += 2048) s.insert(m);
    return std::vector<uint64_t>(s.begin(), s.end());
  };
  TSearchPositions p1(16065 * 3, 254, 63);
  p1.InitTheSearchList(0, 1);
  std::vector<uint64_t> seen;
  while (p1.PickNextSearchPosition()) seen.push_back(p1.Current());
  EXPECT_EQ(seen, withMiBs({0, 63, 126, 16065, 16128, 16191, 32130, 32193, 32256}, 16065 * 3));

  TSearchPositions p2(16065, 254, 63);
  p2.InitTheSearchList(0, 2);
  seen.clear();
  while (p2.PickNextSearchPosition()) seen.push_back(p2.Current());
  EXPECT_EQ(seen, withMiBs({0, 6, 63, 69, 126, 132}, 16065));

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

// sfdisk's default layout puts every partition on a 1 MiB boundary, none on a cylinder: every precision
// finds them all.
TEST(PartitionSearch, FindsSfdiskDefaultLayoutAtEveryPrecision) {
  const auto oSource = pa2::Disk("layoutDefault", 120000,
                                 "label: dos\nsize=32768, type=7\nsize=16384, type=83\nsize=65536, type=e\n",
                                 {{"ntfs", 2048, 32768}, {"ext2", 34816, 16384}, {"fat16", 51200, 65536}});
  const auto oTable = pa2::SfdiskEntries(oSource);
  ASSERT_EQ(oTable.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(oTable[i].iStart, (std::vector<uint64_t>{2048, 34816, 51200})[i]);
  const auto img = pa2::CopyOf(oSource, "default-zeroed.img");
  pa2::ZeroSectorZero(img);
  for (const int32_t iPrecision : {1, 2, 3}) {
    SCOPED_TRACE("precision " + std::to_string(iPrecision));
    pa2::TFileDrive d(img);
    TResult r = Search(&d, iPrecision);
    EXPECT_EQ(r.oRecord.iErrorCode, 0u);
    ExpectSfdiskLayout(oTable, r.oHits);
  }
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

// gpart guesses the zeroed table on its own: each primary it guesses is one of our hits, start and size,
// and our hits are sfdisk's layout.
TEST(PartitionSearch, AgreesWithGpartOnASmallDisk) {
  KW_REQUIRE_TOOLS("gpart");
  const auto oSource = LayoutSmall();
  const auto oTable = pa2::SfdiskEntries(oSource);
  const auto img = pa2::CopyOf(oSource, "gpart.img");
  pa2::ZeroSectorZero(img);
  const std::string sGuess = pa2::ShOut("gpart " + kwtest::Quote(img.string()) + " 2>&1");
  std::printf("gpart on the zeroed disk:\n%s", sGuess.c_str());
  // "   size: 4mb #s(8192) s(2048-10239)"; unused rows have no sectors.
  struct TGuess { uint64_t iStart, iSize; };
  std::vector<TGuess> oGuessed;
  const std::regex row(R"(#s\((\d+)\) s\((\d+)-\d+\))");
  for (auto it = std::sregex_iterator(sGuess.begin(), sGuess.end(), row); it != std::sregex_iterator(); ++it)
    if (std::stoull((*it)[1]) > 0) oGuessed.push_back({std::stoull((*it)[2]), std::stoull((*it)[1])});
  ASSERT_EQ(oGuessed.size(), 2u) << "gpart should guess both file systems";
  pa2::TFileDrive d(img);
  TResult r = Search(&d, 3);
  ExpectSfdiskLayout(oTable, r.oHits);
  for (const auto& g : oGuessed) {
    const bool bMatched = std::any_of(r.oHits.begin(), r.oHits.end(), [&](const TPartitionRawInfo& h) {
      return h.iStartOffset == g.iStart && h.iLength == g.iSize;
    });
    EXPECT_TRUE(bMatched) << "gpart guessed " << g.iStart << "+" << g.iSize;
  }
}

TEST(PartitionSearch, DfttExtendedChainWithItsTableZeroed) {
  const std::string sZip = std::string(KW_TESTDATA_DIR) + "/dftt/1-extend-part.zip";
  KW_REQUIRE(kwtest::MissingSample(sZip));
  KW_REQUIRE_TOOLS("mmls");
  const auto cached = kwtest::UnpackedSample(sZip, "1-extend-part/ext-part-test-2.dd",
                                             pa2::FixtureDir() / "1-extend-part", "ext-part-test-2.dd");
  ASSERT_FALSE(cached.empty());
  // The Sleuth Kit's reading of the intact table: the allocated partitions (slots "n:n"), start and length.
  std::vector<std::pair<uint64_t, uint64_t>> oMmls;
  {
    std::istringstream in(pa2::ShOut("mmls -t dos '" + cached.string() + "'"));
    const std::regex row(R"(^\d+:\s+\d+:\d+\s+(\d+)\s+\d+\s+(\d+)\s)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, row)) oMmls.push_back({std::stoull(m[1]), std::stoull(m[2])});
  }
  ASSERT_EQ(oMmls.size(), 6u) << "mmls should list the six FAT16 partitions";
  const auto img = pa2::CopyOf(cached, "dftt1.dd");
  pa2::ZeroSectorZero(img);
  // The image was made on a 16-head, 63-sector geometry; its partitions sit on those cylinders.
  pa2::TFileDrive d(img, 15, 63);
  TResult r = Search(&d, 1);
  EXPECT_EQ(r.oRecord.iErrorCode, 0u);
  EXPECT_EQ(r.oRecord.iFoundItems, r.oHits.size());
  // Every file-system hit is a partition of mmls, start and length alike. Extended hits are tables of
  // the chain: the first logical table holds two partitions and a link, so it is no extended boot record
  // to the test and its partitions are found one by one; a later table of the chain is one, and its hit
  // covers the partitions after it.
  size_t iExtended = 0;
  for (const auto& h : r.oHits) {
    if (h.iType == 0x0F) {
      ++iExtended;
      continue;
    }
    EXPECT_EQ(h.iType, 0x0E);
    const std::pair<uint64_t, uint64_t> oHit{h.iStartOffset, h.iLength};
    EXPECT_NE(std::find(oMmls.begin(), oMmls.end(), oHit), oMmls.end()) << h.iStartOffset << "+" << h.iLength;
  }
  EXPECT_EQ(iExtended, 1u);
  // Every partition of mmls is a hit or lies inside an extended hit.
  for (const auto& [iStart, iLength] : oMmls) {
    bool bCovered = false;
    for (const auto& h : r.oHits)
      bCovered = bCovered || (h.iType != 0x0F && h.iStartOffset == iStart) ||
                 (h.iType == 0x0F && iStart > h.iStartOffset &&
                  iStart + iLength <= uint64_t(h.iStartOffset) + h.iLength);
    EXPECT_TRUE(bCovered) << iStart;
  }
}

namespace {

// A drive in memory whose sectors a test places by hand; the others read as zeros.
class TMemDrive : public ISectorDrive {
 public:
  explicit TMemDrive(uint64_t n) : m_iSize(n) {}
  std::string DriveText() const override { return "Memory, [1 MB]"; }
  uint64_t SizeInSectors() const override { return m_iSize; }
  bool ReadSectors(uint64_t s, uint64_t n, uint8_t* out) override {
    m_oReads.push_back(s);
    if (m_iSlowMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_iSlowMs));
    if (s + n > SizeInSectors() || (m_iBadSector >= s && m_iBadSector < s + n)) return false;
    std::memset(out, 0, n * 512);
    for (uint64_t i = 0; i < n; ++i)
      if (auto it = m_oSectors.find(s + i); it != m_oSectors.end()) std::memcpy(out + i * 512, it->second.data(), 512);
    return true;
  }
  bool WriteSectors(uint64_t, uint64_t, const uint8_t*) override { return false; }
  void Put(uint64_t iSector, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i * 512 < b.size(); ++i) {
      auto& sector = m_oSectors[iSector + i];
      sector.assign(512, 0);
      std::memcpy(sector.data(), b.data() + i * 512, std::min<size_t>(512, b.size() - i * 512));
    }
  }
  uint64_t m_iSize;
  std::map<uint64_t, std::vector<uint8_t>> m_oSectors;
  uint64_t m_iBadSector = UINT64_MAX;
  int m_iSlowMs = 0;
  std::vector<uint64_t> m_oReads;  // first sector of every read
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
  // A search that found this partition again and again would never end: it is given ten seconds, then
  // stopped through its record so that the test ends either way.
  TMemDrive d(16065 * 2);
  d.Put(16065, NtfsBootSector(16065ull * 50));
  TResult r;
  r.oRecord.iPrecigionType = 1;
  std::promise<void> oDone;
  std::thread t([&] {
    TSearchOptions o;
    o.iStagePauseMs = 0;
    o.pAllHits = &r.oHits;
    RunPartitionSearch(&r.oRecord, &d, o);
    oDone.set_value();
  });
  const bool bEnded = oDone.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!bEnded) StoreField(r.oRecord.bRequestForStop, 1);
  t.join();
  ASSERT_TRUE(bEnded) << "the search did not end; hits so far: " << r.oHits.size();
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
  EXPECT_EQ(z.m_oReads, std::vector<uint64_t>{0});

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

TEST(PartitionSearch, StageCodesOfEveryPositionDoNotPause) {
  // Three cylinders at precision 1: nine positions and the 1 MiB boundaries; a hit at cylinder 1 skips
  // the rest of that cylinder.
  TMemDrive d(16065 * 3);
  d.Put(16065, NtfsBootSector(16065 - 1));
  TScanThreadParams p{};
  p.iPrecigionType = 1;
  std::vector<TSearchStage> stages;
  TSearchOptions o;
  o.iStagePauseMs = 1;
  o.pStages = &stages;
  RunPartitionSearch(&p, &d, o);
  ASSERT_STREQ(p.oNotifyMsg, "Found 1 partition.");
  std::vector<uint32_t> codes;
  for (const auto& s : stages) {
    codes.push_back(s.iCode);
    const bool bPerPosition = s.iCode == 105 || (s.iCode >= 108 && s.iCode <= 110);
    EXPECT_EQ(s.bPaused, !bPerPosition && s.iCode != 101) << s.iCode;
  }
  // The codes themselves stay: start, per position (105, 108, then 109 for a hit or 110), end.
  std::vector<uint32_t> expected = {100, 101, 102, 103, 104};
  // Sector 0 is where the walk starts and its first position as well.
  const std::set<uint64_t> oVisited(d.m_oReads.begin(), d.m_oReads.end());
  std::set<uint64_t> oWant = {0, 63, 126, 16065, 32130, 32193, 32256};
  for (uint64_t m = 2048; m < 16065 * 3; m += 2048)
    if (m < 16065 || m >= 16065 * 2) oWant.insert(m);
  EXPECT_EQ(oVisited, oWant);
  for (uint64_t iSector : d.m_oReads)
    expected.insert(expected.end(), {105, 108, uint32_t(iSector == 16065 ? 109 : 110)});
  expected.insert(expected.end(), {111, 112, 114, 116});
  EXPECT_EQ(codes, expected);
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

TEST(PartitionSearch, UnloadStopsEveryJobWithinItsWaitAndFreesNothingStillInUse) {
  // A job that sees the stop at its next position: ended and freed, the caller's record left alone but
  // for the job's own fields.
  auto quick = std::make_unique<TMemDrive>(16065 * 200);
  quick->m_iSlowMs = 5;
  TScanThreadParams a{};
  a.iPrecigionType = 1;
  TSearchOptions o;
  o.iStagePauseMs = 0;
  ASSERT_TRUE(StartSearchThread(&a, std::move(quick), o));
  // A job stuck in a read for two seconds: the unload does not wait for it.
  auto stuck = std::make_unique<TMemDrive>(16065 * 200);
  stuck->m_iSlowMs = 2000;
  TScanThreadParams b{};
  b.iPrecigionType = 1;
  ASSERT_TRUE(StartSearchThread(&b, std::move(stuck), o));
  for (int i = 0; i < 500 && (LoadField(a.iCurrPos) == 0 || LoadField(b.bIsThreadActive) != 105); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(StopAllSearches(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(LoadField(a.bIsThreadActive), 0u);
  EXPECT_STREQ(a.oNotifyMsg, "Stopped");
  EXPECT_EQ(a.bRequestForStop, 0u);
  // The stuck job goes on with its drive and ends at its next position; nothing it used was freed
  // (AddressSanitizer watches).
  for (int i = 0; i < 400 && LoadField(b.bIsThreadActive) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LoadField(b.bIsThreadActive), 0u);
  EXPECT_STREQ(b.oNotifyMsg, "Stopped");
  EXPECT_TRUE(StopAllSearches(0));
}
