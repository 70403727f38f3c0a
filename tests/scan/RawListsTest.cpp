// MFT records of raw-file matches over a filled NTFS volume, checked against istat, and the quick-scan record.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sstream>

#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanResult.h"
#include "devices/DevicesTestSupport.h"
#include "filesystems/NtfsFixture.h"
#include "tests/common/Require.h"

using namespace kw;

namespace {

std::string Out(const std::string& Command) {
  int status = 0;
  std::string out = kwtest::ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

// The first cluster istat lists under the unnamed $DATA attribute, or all ones when it is resident.
Cardinal FirstDataCluster(const std::string& Istat) {
  std::istringstream in(Istat);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos) {
      // Resident content sits inside the file record and has no cluster. The value returned equals
      // the 4294967295 expected in the report further down.
      if (line.find("Non-Resident") == std::string::npos) return 0xFFFFFFFFu;
      // Cluster numbers begin on the line after the attribute header. stoul stops at the first
      // non-digit, so a row of 1234 1235 1236 yields 1234.
      std::getline(in, line);
      return Cardinal(std::stoul(line));
    }
  ADD_FAILURE() << "no unnamed $DATA in\n" << Istat;
  return 0;
}

std::vector<Byte> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

std::string ReportText(const TStaticReport& R) {
  std::string text;
  for (const auto& l : R.Strings()) text += l + "\n";
  return text;
}

}  // namespace

TEST(RawFileNTFSList, FirstClusterAsIstatReadsIt) {
  KW_REQUIRE_TOOLS("istat", "fls", "fsstat");
  const auto cfg = ntfstest::kNtfsConfigs[0];
  const auto img = ntfstest::MakeNtfsImage(cfg.ss, cfg.cs, cfg.start, cfg.mib);
  KW_REQUIRE_BUILT(img.path);
  const std::string fs = Out("fsstat " + img.Tsk());
  // The 21 is the length of the searched label, so parsing starts at the number itself.
  const uint64_t recordSize = std::stoull(fs.substr(fs.find("Size of MFT Entries: ") + 21));
  // Entry 0 describes the MFT itself, so the clusters of its $DATA attribute show where the file
  // records lie, even when the table is fragmented.
  std::istringstream mftIstat(Out("istat " + img.Tsk() + " 0"));
  std::vector<uint64_t> mft;
  bool inData = false;
  for (std::string line; std::getline(mftIstat, line);) {
    // A Type line opens an attribute. Rows are collected only after the $DATA header, and the next
    // Type line ends the loop, so clusters of other attributes stay out of the map.
    if (line.rfind("Type: ", 0) == 0) {
      if (inData) break;
      inData = line.rfind("Type: $DATA", 0) == 0;
      continue;
    }
    std::istringstream nums(line);
    // mft[n] becomes the volume cluster that holds cluster n of the table, counted from 0. Rows
    // without leading numbers add nothing.
    for (uint64_t c; inData && nums >> c;) mft.push_back(c);
  }
  TSR_RawFileNTFSFiles list;
  std::vector<std::pair<Cardinal, Cardinal>> expected;  // sector, first cluster
  for (const auto& e : ntfstest::Fls(img)) {
    if (e.type != "r/r" || e.deleted || e.addr.find("-128-") == std::string::npos) continue;
    if (e.path != "big.bin" && e.path != "small.txt" && e.path != "ads.txt" && e.path != "frag.bin") continue;
    // Turns an inode number into an image byte offset through the cluster map. With 1024-byte
    // records and 4096-byte clusters, inode 66 starts at 67584 in the table, which is 2048 bytes
    // into mft[16]. The read below takes recordSize bytes in one piece, so a record must not cross
    // into a cluster stored elsewhere.
    const uint64_t at = e.Inode() * recordSize;
    const uint64_t byte = img.VolumeOffset() + mft[at / cfg.cs] * cfg.cs + at % cfg.cs;
    auto record = kwtest::ReadFileAt(img.path, byte, recordSize);
    // Little-endian words at offsets 4 and 6 give the place and length of the update sequence
    // array.
    const size_t usa = size_t(record[4] | record[5] << 8), count = size_t(record[6] | record[7] << 8);
    // Puts back the real last two bytes of each 512-byte block, which NTFS replaces on disk with a
    // check value. Entry 0 is that check value, so the loop starts at 1; a count of 3 repairs
    // bytes 510, 511, 1022 and 1023.
    for (size_t i = 1; i < count; ++i) {
      record[i * 512 - 2] = record[usa + 2 * i];
      record[i * 512 - 1] = record[usa + 2 * i + 1];
    }
    TNTFSFileReader reader;
    reader.InitFromValidNTFSFileRecord(Cardinal(byte / cfg.ss), cfg.ss, record.data(), record.size(), nullptr, false,
                                       false);
    list.Add(byte / cfg.ss, cfg.ss, &reader);
    // Pushed in the same order as list.Add, because the checks below pair the walk with expected
    // by index.
    expected.push_back({Cardinal(byte / cfg.ss), FirstDataCluster(Out("istat " + img.Tsk() + " " + e.addr))});
  }
  ASSERT_EQ(expected.size(), 4u);
  TScanResultFindItem fi;
  size_t i = 0;
  for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
    const auto& r = *static_cast<TRAWFileNTFSFileRecord*>(p);
    EXPECT_EQ(+r.Sector, expected[i].first);
    EXPECT_EQ(+r.FirstLCN, expected[i].second);
    EXPECT_TRUE(r.ClustSize == 0 || r.ClustSize == cfg.cs / cfg.ss);
  }
  // The report reads back, an absent cluster as 4294967295; the payload round trips.
  TStaticReport report;
  list.WriteReport(report);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(ReportText(report).c_str()));
  i = 0;
  for (auto r : doc.child("TSR_RawFileNTFSFiles").children("NTFileRec"))
    EXPECT_EQ(r.child("first_lcn").text().as_uint(), expected[i++].second);
  EXPECT_EQ(i, expected.size());
  const auto bytes = SaveTree(list);
  TMemoryStream in(bytes);
  auto loaded = TStaticReader(in).Read();
  ASSERT_TRUE(dynamic_cast<TSR_RawFileNTFSFiles*>(loaded.get()));
  EXPECT_EQ(SaveTree(*loaded), bytes);
}

TEST(QuickScanInfo, StreamAndReport) {
  struct Case {
    Byte Kind;
    const char* Name;  // nullptr: no line
    std::vector<const char*> Tags;
  };
  // Adapter has a name but no value tags, and the unlisted kind 9 yields neither, though its bytes
  // must still survive the stream.
  const Case cases[] = {
      {qsfsNTFS, "NTFS", {"ntfsZLCN", "ntfsSPC", "ntfsClusters"}},
      {qsfsFAT32, "FAT 32", {"fatSC", "fatSPC", "fatFF", "fatSF", "fatClusters", "fatFATSize", "fatRootCluster"}},
      {qsfsFAT16, "FAT 16", {"fatSC", "fatSPC", "fatFF", "fatSF", "fatClusters", "fatFATSize", "fatRootOffset"}},
      {qsfsFAT12, "FAT 12", {"fatSC", "fatSPC", "fatFF", "fatSF", "fatClusters", "fatFATSize", "fatRootOffset"}},
      {qsfsAdapter, "Adapter", {}},
      {9, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Kind));
    TQSFileSystemInfo q;
    q.FileSystem = TQSFileSystem(c.Kind);
    for (Cardinal k = 0; k < 7; ++k) q.Values[k] = 1000 * (k + 1);
    // Chosen for the last check: Values[4] of 65000 must be reported as 65002 clusters, two more
    // than stored.
    q.Values[4] = 65000;
    TMemoryStream out;
    StreamWrite_QSInfo(out, q);
    // The kind takes four bytes, then each value follows low byte first: 65000 becomes E8 FD 00
    // 00.
    std::vector<Byte> expected = {c.Kind, 0, 0, 0};
    for (Cardinal v : q.Values)
      for (int b = 0; b < 4; ++b) expected.push_back(Byte(v >> (8 * b)));
    EXPECT_EQ(out.Data(), expected);
    TMemoryStream in(expected);
    TQSFileSystemInfo back;
    StreamRead_QSInfo(in, back);
    EXPECT_EQ(back.FileSystem, q.FileSystem);
    EXPECT_TRUE(std::equal(std::begin(back.Values), std::end(back.Values), std::begin(q.Values)));
    TMemoryStream cut(std::vector<Byte>(expected.begin(), expected.end() - 1));
    EXPECT_THROW(StreamRead_QSInfo(cut, back), EStreamError);

    TStaticReport r;
    WriteReport_QSInfo(r, q);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ReportText(r).c_str()));
    auto top = doc.child("quickScanInfo");
    if (c.Name) EXPECT_STREQ(top.child("fileSystem").text().get(), c.Name);
    else EXPECT_FALSE(top.child("fileSystem"));
    std::vector<std::string> tags;
    for (auto n : top.children())
      if (std::string(n.name()) != "fileSystem") tags.push_back(n.name());
    EXPECT_EQ(tags, std::vector<std::string>(c.Tags.begin(), c.Tags.end()));
    if (c.Kind >= qsfsFAT32 && c.Kind <= qsfsFAT12) EXPECT_EQ(top.child("fatClusters").text().as_uint(), 65002u);
  }
}

// A probe finds the run holding its value; equal starts are one node.
TEST(RunListSearch, ProbesAgainstRuns) {
  TAVLTree tree;
  // Pairs are start and length, so {100, 10} covers 100 to 109. They go in unsorted, and a lookup
  // must not depend on the order of insertion.
  for (auto [s, l] : {std::pair<Cardinal, Cardinal>{100, 10}, {200, 1}, {50, 20}, {1000, 500}})
    tree.Insert(new TRunListNode(s, l));
  auto* again = new TRunListNode(100, 99);
  auto* stored = static_cast<TRunListNode*>(tree.Insert(again));
  EXPECT_NE(stored, again) << "a second run at the same start finds the first";
  EXPECT_EQ(stored->Size, 10u);
  // The tree kept the earlier node and did not take this one, so it is still the caller's to free.
  delete again;
  struct Case {
    Cardinal Value;
    Cardinal Start;  // 0: none
  };
  // A run's end is exclusive: the one at 50 with length 20 holds 69 but not 70.
  const Case cases[] = {{100, 100}, {109, 100}, {110, 0}, {49, 0}, {69, 50}, {70, 0}, {200, 200}, {201, 0},
                        {1499, 1000}, {1500, 0}, {0, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    const auto* found = static_cast<const TRunListNode*>(tree.Find(TRunListSearchNode(c.Value)));
    EXPECT_EQ(found ? found->Value : 0u, c.Start) << c.Value;
  }
}

// Whole records through the device read path: an unreadable sector is tried again, then zeros, and the
// device reports it through its read-error hook.
TEST(ReadRecordSectors, FaultySectorsAreZeroedAndReported) {
  RegisterKWDrivesInterface();
  struct Case {
    const char* What;
    uint32_t SectorSize;
    Cardinal ByteCount;
    std::set<TSector> Bad;
    std::map<TSector, int> FailOnce;
    // Result length, which is ByteCount rounded up to whole sectors: 1024 bytes from a 4096-byte
    // sector give 4096.
    size_t Bytes;
  };
  // Reads start at sector 10, and 4096 bytes of 512-byte sectors reach sector 17, so the faulty 12
  // and 13 lie inside.
  const Case cases[] = {
      {"1024-byte record, 512-byte sectors", 512, 1024, {}, {}, 1024},
      {"1024-byte record, 4096-byte sectors", 4096, 1024, {}, {}, 4096},
      {"a sector that never reads", 512, 4096, {12}, {}, 4096},
      {"a sector that fails once", 512, 4096, {}, {{13, 1}}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    kwtest::TFaultyDrives drives;
    const int index = drives.AddDrive(64, c.SectorSize, c.SectorSize);
    drives.BadSectors = c.Bad;
    drives.FailTimes = c.FailOnce;
    std::vector<TSector> reported;
    drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                                   TOnReadSectorErrorAction& Action) {
      reported.push_back(Sector);
      Action = rseaIgnore;
    };
    TDiskStream disk(&drives, index);
    const auto got = ReadRecordSectors(disk, 10, c.SectorSize, c.ByteCount);
    ASSERT_EQ(got.size(), c.Bytes);
    auto want = drives.Expected(10, Cardinal(c.Bytes / c.SectorSize), c.SectorSize);
    // Sector 12 is two sectors into the buffer, so bytes 1024 to 1535 are expected as zeros.
    for (TSector s : c.Bad) std::fill_n(want.begin() + (s - 10) * c.SectorSize, c.SectorSize, 0);
    EXPECT_EQ(got, want);
    // Every failure reaches the hook; a sector that fails once is read on the retry.
    std::set<TSector> failed = c.Bad;
    for (const auto& [s, n] : c.FailOnce) failed.insert(s);
    // Compared as sets, so a sector reported on more than one attempt counts once.
    EXPECT_EQ(std::set<TSector>(reported.begin(), reported.end()), failed);
  }
  UnregisterKWDrivesInterface();
}
