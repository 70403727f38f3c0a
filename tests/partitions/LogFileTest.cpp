// The $LogFile as a placement source, on hand-filled lists (a freshly made volume holds no log record pages):
// a $LogFile record of two runs out of order, restart pages and log record pages at the places an NTFS
// volume at sector 2048 with 8 sectors per cluster puts them, and restart pages found elsewhere.
#include <gtest/gtest.h>

#include "filesystems/NtfsRecordBuilder.h"
#include "tests/partitions/PartitionsTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

constexpr Cardinal kZC = 2048, kSPC = 8;
constexpr Cardinal kLogRecord = kZC + 4 * kSPC + 2 * 2;  // $MFT at cluster 4, record 2 of 1 KiB
constexpr Cardinal kMirrorRecord = kZC + 3000 * kSPC + 2 * 2;
constexpr uint64_t kLogBytes = 32 * 4096;
// In file order: 16 clusters at cluster 1000 (file sectors 0-127), 16 at cluster 500 (128-255).
constexpr Cardinal kFirstRestart = kZC + 1000 * kSPC, kSecondRestart = kFirstRestart + 8;
// Log record pages of 8 sectors: file sectors 128-143 in the second run, 32-63 in the first.
const std::vector<Cardinal> kPagesInBothRuns = {kZC + 4000, kZC + 4008, kZC + 8032, kZC + 8040, kZC + 8048, kZC + 8056};
const std::vector<Cardinal> kPagesInSecondRun = {kZC + 4000, kZC + 4008};

// The $LogFile record as the scan keeps it: fixups applied.
std::vector<Byte> LogFileRecord() {
  ntfstest::RecordBuilder b;
  b.selfNo = 2;
  b.Resident(0x10, u"", ntfstest::RecordBuilder::StdInfo(0, 0, 0, 6));
  b.Resident(0x30, u"", ntfstest::RecordBuilder::FileName(5, 5, 3, u"$LogFile"));
  b.NonResident(0x80, u"", 0, 31, kLogBytes, kLogBytes, {0x21, 0x10, 0xE8, 0x03, 0x21, 0x10, 0x0C, 0xFE, 0x00});
  std::vector<Byte> r = b.Build(1024);
  const uint16_t usa = ntfstest::Get16(r, 4);
  for (size_t i = 1; i <= 2; ++i) ntfstest::Put16(r, i * 512 - 2, ntfstest::Get16(r, usa + 2 * i));
  return r;
}

// The first sector of a 4 KiB log page; a restart page tells the size of its log file.
std::vector<Byte> LogPage(const char* Sign, uint64_t LogBytes) {
  std::vector<Byte> p(512, 0);
  std::memcpy(p.data(), Sign, 4);
  ntfstest::Put16(p, 4, 0x1E);
  ntfstest::Put16(p, 6, 9);
  if (std::string(Sign) == "RSTR") {
    ntfstest::Put16(p, 0x18, 0x30);
    ntfstest::Put64(p, 0x30 + 0x18, LogBytes);
  }
  return p;
}

struct TLists {
  std::vector<Cardinal> Restarts;
  std::vector<Cardinal> Pages = kPagesInBothRuns;
  uint64_t RestartLogBytes = kLogBytes;
  bool MirrorCopy = false;
};

void Fill(TAnalysisBench& Bench, const TLists& L) {
  const std::vector<Byte> record = LogFileRecord();
  const TNTFSSysFileAddRecord add{nullptr, record.data(), nullptr};
  Bench.Scan.NTFSSysFiles()->Add(kLogRecord, 512, &add);
  if (L.MirrorCopy) Bench.Scan.NTFSSysFiles()->Add(kMirrorRecord, 512, &add);
  for (Cardinal s : L.Restarts) Bench.Scan.RSTRRecords()->Add(s, 512, LogPage("RSTR", L.RestartLogBytes).data());
  for (Cardinal s : L.Pages) Bench.Scan.RCRDRecords()->Add(s, 512, LogPage("RCRD", 0).data());
}

const TNTFSSysFile* LogFileItem(TAnalysisBench& Bench) {
  TScanResultFindItem fi;
  return static_cast<const TNTFSSysFile*>(ScanResultFindFirstItem(Bench.Scan.NTFSSysFiles(), fi));
}

struct TPlacement {
  TSector ZC;
  Cardinal Flags, LogWeight;
  bool operator==(const TPlacement&) const = default;
};

void PrintTo(const TPlacement& P, std::ostream* Out) {
  *Out << "{" << P.ZC << ", flags " << std::hex << P.Flags << std::dec << ", weight " << P.LogWeight << "}";
}

constexpr Cardinal kFirst = NTFS_PRT_FROM_FIRST_RSTR, kSecond = NTFS_PRT_FROM_SECOND_RSTR;

}  // namespace

// The weight is the log record sectors that the runs placed at the restart page cover, plus one when the
// second restart page lies where the first says.
TEST(LogFilePlacement, RestartPagesPlaceTheVolume) {
  struct TCase {
    const char* Name;
    TLists Lists;
    std::vector<TPlacement> Expected;
  };
  const TCase cases[] = {
      {"both restart pages", {{kFirstRestart, kSecondRestart}}, {{kZC, kFirst | kSecond, 48 + 1}}},
      {"the first restart page alone, also read as the second",
       {{kFirstRestart}},
       {{kZC - 8, kSecond, 48}, {kZC, kFirst, 48}}},
      {"the second restart page alone, read as the first and as the second",
       {{kSecondRestart}},
       {{kZC, kSecond, 8 + 32}, {kZC + 8, kFirst, 8 + 32}}},
      {"the mirror's copy of the record gives nothing more",
       {{kFirstRestart, kSecondRestart}, kPagesInBothRuns, kLogBytes, true},
       {{kZC, kFirst | kSecond, 48 + 1}}},
      {"restart pages of a log of another size", {{kFirstRestart, kSecondRestart}, kPagesInBothRuns, kLogBytes / 2}, {}},
      {"a restart page that would put the volume before sector 0", {{kFirstRestart - 5048}}, {}},
      // Read as the log's start, the stale pair puts the first run beyond the pages of the true second run;
      // those pages still count for the true pair that follows.
      {"a stale restart pair in front of the true one",
       {{kFirstRestart - 1048, kSecondRestart - 1048, kFirstRestart, kSecondRestart}, kPagesInSecondRun},
       {{kZC, kFirst | kSecond, 16 + 1}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnalysisBench bench(4000000);
    Fill(bench, c.Lists);
    TNTFSPossiblePartitions result;
    std::vector<Int64> positions;
    bench.Partitions.GetFromLogFile(bench.Scan.NTFSSysFiles(), bench.Scan.RCRDRecords(), result,
                                    bench.Scan.RSTRRecords(), [&](Integer, Int64, Int64 Position, const std::u16string&,
                                                                  bool&) { positions.push_back(Position); });
    std::vector<TPlacement> got;
    for (const auto& r : result) {
      got.push_back({r->ZC, r->Flags, r->LogWeight});
      EXPECT_EQ(r->SPC, kSPC);
      EXPECT_EQ(r->LogFile, LogFileItem(bench));
    }
    EXPECT_EQ(got, c.Expected);
    // One report per restart page and record, the first and the last.
    EXPECT_EQ(positions.size(), c.Lists.Restarts.size() + 2);
  }
}

// Candidates from other sources: each takes the log evidence of its own placement.
TEST(LogFilePlacement, MergedCandidatesCountTheirLogEvidence) {
  struct TCase {
    const char* Name;
    Cardinal ZC, SPC, LogWeightBefore;
    Cardinal LogWeight, Flags;
    bool LogFile;
  };
  const TCase cases[] = {
      {"the true placement", kZC, kSPC, 0, 48, kFirst | kSecond, true},
      {"one page later", kZC + 8, kSPC, 0, 8 + 32, kFirst, true},
      {"far off", kZC - 1024, kSPC, 0, 0, 0, false},
      {"another cluster size", kZC, kSPC / 2, 0, 16, 0, true},
      {"at or past the $LogFile record", kLogRecord + 4, kSPC, 0, 0, 0, false},
      {"heavier evidence already there", kZC, kSPC, 60, 60, kFirst | kSecond, false},
  };
  TAnalysisBench bench(4000000);
  Fill(bench, {{kFirstRestart, kSecondRestart}});
  TNTFSPossiblePartitions candidates;
  for (const TCase& c : cases) {
    candidates.push_back(std::make_unique<TNTFSPossiblePartition>());
    candidates.back()->ZC = c.ZC;
    candidates.back()->SPC = c.SPC;
    candidates.back()->LogWeight = c.LogWeightBefore;
  }
  bench.Partitions.DoProcessLogFiles(candidates, bench.Scan.NTFSSysFiles(), {}, bench.Scan.RSTRRecords(),
                                     bench.Scan.RCRDRecords());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(candidates[i]->LogWeight, cases[i].LogWeight);
    EXPECT_EQ(candidates[i]->Flags, cases[i].Flags);
    EXPECT_EQ(candidates[i]->LogFile, cases[i].LogFile ? LogFileItem(bench) : nullptr);
  }
}
