// NTFS structure lists over real $UpCase sectors, $LogFile restart pages and index buffers of volumes
// made by mkntfs and filled through ntfs-3g, each field checked against where istat and fsstat place them.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanResult.h"
#include "filesystems/FATTestSupport.h"
#include "filesystems/NtfsFixture.h"
#include "filesystems/NtfsRecordBuilder.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// A failing tool is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then goes on with whatever output came.
std::string ToolOut(const std::string& Command) {
  int status = 0;
  std::string out = ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

// The clusters istat lists under the first attribute line starting with Type, and that line.
std::vector<uint64_t> AttributeClusters(const std::string& Istat, const std::string& Type, std::string* Head = nullptr,
                                        bool Needed = true) {
  std::vector<uint64_t> clusters;
  std::istringstream in(Istat);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Type: ", 0) == 0) {
      // The next "Type: " line ends the wanted attribute, so a later attribute of the same type
      // adds nothing to the list.
      if (inside) break;
      // Type is matched as a prefix: "$DATA" takes the first data attribute whatever its id, while
      // "$DATA (128-" also pins the start of what follows the name.
      inside = line.rfind("Type: " + Type, 0) == 0;
      if (inside && Head) *Head = line;
      continue;
    }
    if (!inside) continue;
    std::istringstream nums(line);
    // Extraction stops at the first word that is not a number, so a line of plain text adds no
    // clusters.
    for (uint64_t c; nums >> c;) clusters.push_back(c);
  }
  // With Needed false an empty result is legitimate, as for a folder whose index fits in its own
  // record.
  EXPECT_TRUE(!Needed || !clusters.empty()) << Type << " in\n" << Istat;
  return clusters;
}

// The number after the first place Name occurs. stoull skips leading blanks and stops at the first
// non-digit, so "Size of Index Records: 4096 bytes" gives 4096. It throws when no digits follow,
// so Name has to run up to the value itself.
uint64_t Number(const std::string& Text, const std::string& Name) {
  const size_t p = Text.find(Name);
  if (p == std::string::npos) {
    ADD_FAILURE() << "no " << Name << " in\n" << Text;
    return 0;
  }
  return std::stoull(Text.substr(p + Name.size()));
}

std::vector<Byte> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// Saves, loads and saves again: the same class and the same bytes.
void ExpectRoundTrip(const TSR_Nodes& List) {
  const auto bytes = SaveTree(List);
  TMemoryStream in(bytes);
  auto loaded = TStaticReader(in).Read();
  // ASSERT leaves only this helper, not the calling test; it is here because the next lines
  // dereference the loaded tree.
  ASSERT_TRUE(loaded);
  // Class descriptors are compared by address, so a different class with equal contents would
  // still fail.
  EXPECT_EQ(&loaded->GetStaticClass(), &List.GetStaticClass());
  EXPECT_EQ(SaveTree(*loaded), bytes);
}

// The returned node is only a handle into Doc, so the caller owns the document and must keep it
// alive while reading the node. When the root element is not named after the list's class the node
// is null, and its children then read as empty.
pugi::xml_node ReportXml(const TSR_Nodes& List, pugi::xml_document& Doc) {
  TStaticReport r;
  List.WriteReport(r);
  std::string text;
  for (const auto& l : r.Strings()) text += l + "\n";
  EXPECT_TRUE(Doc.load_string(text.c_str())) << text;
  return Doc.child(List.GetStaticClass().ClassName);
}

// Both writers store the low byte first, the order NTFS uses on disk, and neither checks that the
// vector is long enough.
void Put16(std::vector<Byte>& B, size_t At, Word V) { B[At] = Byte(V), B[At + 1] = Byte(V >> 8); }
void Put32(std::vector<Byte>& B, size_t At, Cardinal V) {
  for (int k = 0; k < 4; ++k) B[At + size_t(k)] = Byte(V >> (8 * k));
}

// An index buffer of 4096 bytes whose entries name Parents, each entry EntryLength bytes, then the
// last-entry marker; IndexLength 0 means the length the entries take.
std::vector<Byte> IndexBuffer(const std::vector<Cardinal>& Parents, Word EntryLength = 90, Cardinal IndexLength = 0,
                              Cardinal AllocSize = 4096 - 24) {
  // The 200 extra zero bytes lie behind the 4096 that the header describes, which are the 24 bytes
  // before the node header plus the default AllocSize of 4072.
  std::vector<Byte> b(4096 + 200, 0);
  std::memcpy(b.data(), "INDX", 4);
  Put32(b, 0x10, 3);     // vcn
  Put32(b, 0x18, 0x28);  // entries offset from 24
  // The entries offset and the two lengths at 0x1C and 0x20 count from byte 24, not from the start
  // of the buffer, so the first entry lies at 24 + 40 = 64.
  size_t e = 24 + 0x28;
  for (Cardinal p : Parents) {
    Put16(b, e + 8, EntryLength);
    // In a folder index the key follows 16 bytes of entry header and begins with the parent
    // folder's reference. Only its low 32 bits are written; the upper part of the record number
    // and the sequence stay zero.
    Put32(b, e + 16, p);
    e += EntryLength;
  }
  // The closing entry is just a 16-byte header without a key; flag 0x02 at its byte 12 marks it as
  // the last.
  Put16(b, e + 8, 16);
  b[e + 12] = 0x02;
  e += 16;
  // Four entries of 90 bytes give 40 + 360 + 16 = 416. An explicit IndexLength replaces that sum
  // without moving the entries, so a test can state a length that cuts them off.
  Put32(b, 0x1C, IndexLength ? IndexLength : Cardinal(e - 24));
  Put32(b, 0x20, AllocSize);
  return b;
}

}  // namespace

// $UpCase sectors at their places in the table. (mkntfs and ntfs-3g leave $LogFile without restart
// pages, so the page cases are built by hand below.)
TEST(NTFSLists, UpCaseSectorsAsIstatPlacesThem) {
  KW_REQUIRE_TOOLS("mkntfs", "istat", "fsstat");
  struct Case {
    Cardinal B, Cluster;
  };
  for (const Case c : {Case{512, 4096}, Case{4096, 4096}, Case{512, 1024}}) {
    SCOPED_TRACE(std::to_string(c.B) + "/" + std::to_string(c.Cluster));
    const std::string img = Fixture("scan-ntfs", "truncate -s 40M \"$OUT\" && mkntfs -q -F -f -s " +
                                                      std::to_string(c.B) + " -c " + std::to_string(c.Cluster) +
                                                      " \"$OUT\"");
    // The 256 sectors of 512 bytes of $UpCase, in table order.
    const auto upcase = AttributeClusters(ToolOut("istat " + Quote(img) + " 10"), "$DATA");
    TSR_UpCaseTables tables;
    std::vector<std::pair<Cardinal, Word>> expected;
    // A step of 37 samples seven sectors, 0 to 222, which fall at differing offsets inside their
    // clusters.
    for (size_t k = 0; k < 256; k += 37) {
      // Table offset to disk offset through the cluster list. For k = 37 the offset is 18944: with
      // 4096-byte clusters that is byte 2560 of the fifth listed cluster, with 1024-byte clusters
      // byte 512 of the nineteenth.
      const uint64_t byte = upcase[k * 512 / c.Cluster] * c.Cluster + k * 512 % c.Cluster;
      const auto sector = ReadFileAt(img, byte, 512);
      // Sectors are numbered in units of 512 even on the volume made with 4096-byte sectors; the
      // expected numbers below use the same unit.
      tables.Add(byte / 512, 512, sector.data());
      expected.push_back({Cardinal(byte / 512), Word(k)});
    }
    TScanResultFindItem fi;
    size_t i = 0;
    for (void* p = ScanResultFindFirstItem(&tables, fi); p; p = ScanResultFindNextItem(fi), ++i) {
      const auto& r = *static_cast<TUpCaseSector*>(p);
      // The unary plus hands EXPECT_EQ a temporary copy instead of a reference to the field inside
      // the stored record; the macro takes its arguments by reference.
      EXPECT_EQ(+r.Sector, expected[i].first);
      EXPECT_EQ(+r.Table, expected[i].second);
    }
    ExpectRoundTrip(tables);

  }
}

// Index buffers of folders with many entries vote for the folder istat names.
TEST(NTFSLists, IndexBuffersVoteForTheirFolder) {
  KW_REQUIRE_TOOLS("istat", "fls");
  for (const auto& cfg : {ntfstest::kNtfsConfigs[0], ntfstest::kNtfsConfigs[3]}) {
    SCOPED_TRACE(ntfstest::NtfsConfigName(cfg));
    const auto img = ntfstest::MakeNtfsImage(cfg.ss, cfg.cs, cfg.start, cfg.mib);
    KW_REQUIRE_BUILT(img.path);
    const std::string fs = ToolOut("fsstat " + img.Tsk());
    const uint64_t indexSize = Number(fs, "Size of Index Records: ");
    TSR_INDXRecords list;
    std::vector<TINDXPointer> expected;
    // Record 5 is the root folder. The 0 is a placeholder that the loop replaces with the record
    // number of the folder Fill, found by name, and the ASSERT below catches a volume without it.
    for (Cardinal folder : {5u, Cardinal(0)}) {
      if (folder == 0)
        for (const auto& e : ntfstest::Fls(img))
          if (e.path == "Fill") folder = e.Inode();
      ASSERT_NE(folder, 0u);
      // A folder whose entries fit in its record has no index buffer.
      const auto clusters = AttributeClusters(ToolOut("istat " + img.Tsk() + " " + std::to_string(folder)),
                                              "$INDEX_ALLOCATION", nullptr, false);
      if (clusters.empty()) continue;
      // Only the buffer at the first listed cluster is taken, the one that starts the index
      // allocation, and for that reason the expected vcn is 0.
      const uint64_t byte = img.VolumeOffset() + clusters[0] * cfg.cs;
      auto buffer = ReadFileAt(img.path, byte, indexSize);
      ASSERT_TRUE(IsINDXRecordValid(buffer.data(), buffer.size(), 1 << 20));
      // The buffer goes in as it lies on disk, without applying its update sequence, unlike the
      // FILE records in the later tests.
      list.Add(byte / cfg.ss, cfg.ss, buffer.data());
      expected.push_back({Cardinal(byte / cfg.ss), Cardinal(indexSize), folder, 0});
    }
    ASSERT_FALSE(expected.empty()) << "neither the root nor Fill has an index buffer";
    TScanResultFindItem fi;
    size_t i = 0;
    for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
      const auto& r = *static_cast<TINDXPointer*>(p);
      EXPECT_EQ(+r.Sector, +expected[i].Sector);
      EXPECT_EQ(+r.Size, +expected[i].Size);
      EXPECT_EQ(+r.Prior, +expected[i].Prior);
      EXPECT_EQ(+r.vcn, +expected[i].vcn);
    }
    pugi::xml_document doc;
    auto top = ReportXml(list, doc);
    EXPECT_EQ(top.child("IndexRecord").child("prior").text().as_uint(), +expected[0].Prior);
    ExpectRoundTrip(list);
  }
}

// The vote: most often named parent, first seen among equals, ended by the marker, a short entry, the
// stated index length or the buffer's own size.
TEST(NTFSLists, IndexVoteCases) {
  struct Case {
    const char* What;
    std::vector<Byte> Buffer;
    Cardinal Prior;
  };
  auto longLength = IndexBuffer({9, 9, 9});
  Put32(longLength, 0x1C, 0x7FFFFFF0);  // stated far past the buffer
  // The stated size is 150 bytes. After the first entry 20 remain, enough for the closing marker
  // but not for another entry of 90, so the two votes for 6 are never counted and 4 wins.
  auto tinyAlloc = IndexBuffer({4, 6, 6}, 90, 0, 0x28 + 90 + 20);  // room for one entry only
  // In "5 7 7 5" both parents have two votes and 5 was seen first; in "7 5 5" the count beats the
  // order. Entries of 81 bytes are one short of the 16-byte header plus the 66 fixed bytes of a
  // file name, so they give no vote and the result is 0.
  const Case cases[] = {
      {"5 7 7 5", IndexBuffer({5, 7, 7, 5}), 5},
      {"7 5 5", IndexBuffer({7, 5, 5}), 5},
      {"marker first", IndexBuffer({}), 0},
      {"short entry", IndexBuffer({8, 8}, 81), 0},
      {"index length cuts", IndexBuffer({4, 6, 6}, 90, 0x28 + 90 + 10), 4},
      {"allocated size cuts", tinyAlloc, 4},
      {"stated length beyond the buffer", longLength, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSL_INDXArray leaf;
    leaf.Add(10, 512, c.Buffer.data());
    EXPECT_EQ(+leaf.Item(0).Prior, c.Prior);
    // The vcn comes from the buffer header, so it must be 3 even when no entry votes.
    EXPECT_EQ(+leaf.Item(0).vcn, 3u);
  }
}

// Page spans and log sizes on both sector sizes.
TEST(NTFSLists, LogPageCases) {
  struct Case {
    const char* Magic;
    Word UsaCount;
    Cardinal B;
    uint64_t FileSize;
    Byte SectorsCnt;
    Cardinal AllocSize;
  };
  // An update sequence count of 9 is one check value plus eight 512-byte strides, so a page is
  // 4096 bytes: 8 sectors of 512 or 1 of 4096. AllocSize is the log size in sectors rounded up:
  // 1000 bytes take 2 sectors of 512, and 4194305 bytes take 1025 of 4096. RCRD pages state no log
  // size and give 0 whatever the bytes there hold.
  const Case cases[] = {
      {"RSTR", 9, 512, 4194304, 8, 8192}, {"RSTR", 9, 512, 1000, 8, 2},   {"RCRD", 9, 512, 4194304, 8, 0},
      {"RCRD", 9, 4096, 0, 1, 0},         {"RSTR", 9, 4096, 4194305, 1, 1025},
  };
  for (const auto& c : cases) {
    // Only 512 bytes exist even in the cases with 4096-byte sectors, so Add has to find what it
    // needs within them.
    std::vector<Byte> s(512, 0);
    std::memcpy(s.data(), c.Magic, 4);
    Put16(s, 6, c.UsaCount);
    // The word at 0x18 places the restart area at 0x30, and the log's file size lies 0x18 into
    // that area, at byte 0x48. Only its low 32 bits are written.
    Put16(s, 0x18, 0x30);
    Put32(s, 0x30 + 0x18, Cardinal(c.FileSize));
    TSL_LogRecordsArray leaf;
    leaf.Add(1, c.B, s.data());
    EXPECT_EQ(+leaf.Item(0).SectorsCnt, c.SectorsCnt) << c.Magic << c.B;
    EXPECT_EQ(+leaf.Item(0).AllocSize, c.AllocSize) << c.Magic << c.B << " " << c.FileSize;
  }
}

// Leaf payloads: the packed records after the count.
TEST(NTFSLists, PayloadsAreTheRecords) {
  TSL_INDXArray leaf;
  leaf.Add(0x01020304, 512, IndexBuffer({7}).data());
  TMemoryStream out;
  leaf.SaveToStream(out);
  // The count 1 as a 16-bit number, then four 32-bit numbers, low byte first: sector 0x01020304,
  // size 4096, parent 7 and vcn 3. That makes 18 bytes with no padding.
  const std::vector<Byte> expected = {1, 0, 4, 3, 2, 1, 0, 0x10, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(out.Data(), expected);
  TSL_LogRecordsArray log;
  std::vector<Byte> s(512, 0);
  std::memcpy(s.data(), "RSTR", 4);
  Put16(s, 6, 9);
  Put16(s, 0x18, 0x30);
  Put32(s, 0x48, 1000);
  log.Add(5, 512, s.data());
  TMemoryStream logOut;
  log.SaveToStream(logOut);
  // Here the record is 9 bytes: sector 5 in four bytes, the page span 8 in a single byte, and the
  // log size of 2 sectors in four more.
  EXPECT_EQ(logOut.Data(), (std::vector<Byte>{1, 0, 5, 0, 0, 0, 8, 2, 0, 0, 0}));
}

namespace {

// Applies the update sequence of a FILE record in place.
void ApplyFixups(std::vector<Byte>& R) {
  const size_t usa = size_t(R[4] | R[5] << 8), count = size_t(R[6] | R[7] << 8);
  // Entry 0 of the array is the check value itself, so the saved bytes start at 1. A 1024-byte
  // record has a count of 3, and bytes 510-511 and 1022-1023 are put back. The stride is 512
  // whatever the sector size, and the size test keeps a count too large for the record from
  // writing past its end.
  for (size_t i = 1; i < count && i * 512 <= R.size(); ++i) {
    R[i * 512 - 2] = R[usa + 2 * i];
    R[i * 512 - 1] = R[usa + 2 * i + 1];
  }
}

// One number per cluster, so a run list compares equal to istat's listing however the clusters are
// split into runs.
std::vector<uint64_t> RunClusters(const TRunList& Runs) {
  std::vector<uint64_t> c;
  for (const auto& r : Runs)
    for (Cardinal k = 0; k < r.Size; ++k) c.push_back(uint64_t(r.LCN) + k);
  return c;
}

}  // namespace

// Folder records carry their own number and their index allocation as istat lists it.
TEST(NTFSLists, FolderRecordsAsIstatReadsThem) {
  KW_REQUIRE_TOOLS("istat", "fls", "fsstat");
  for (const auto& cfg : {ntfstest::kNtfsConfigs[0], ntfstest::kNtfsConfigs[3]}) {
    SCOPED_TRACE(ntfstest::NtfsConfigName(cfg));
    const auto img = ntfstest::MakeNtfsImage(cfg.ss, cfg.cs, cfg.start, cfg.mib);
    KW_REQUIRE_BUILT(img.path);
    const uint64_t recordSize = Number(ToolOut("fsstat " + img.Tsk()), "Size of MFT Entries: ");
    const auto mft = AttributeClusters(ToolOut("istat " + img.Tsk() + " 0"), "$DATA");
    // The root's record is put in by hand; the other folders come from the fls listing, without
    // the deleted ones.
    std::vector<Cardinal> folders = {5};
    for (const auto& e : ntfstest::Fls(img))
      if (e.type == "d/d" && !e.deleted) folders.push_back(e.Inode());
    ASSERT_GE(folders.size(), 4u);
    TSR_NTFSFolders list;
    std::vector<std::vector<uint64_t>> indexClusters;
    for (Cardinal n : folders) {
      const uint64_t at = n * recordSize;
      // The record's offset within $MFT goes through the cluster list because the table may be
      // fragmented. With 1024-byte records and 4096-byte clusters, record 5 starts at 5120: second
      // listed cluster, byte 1024.
      const uint64_t byte = img.VolumeOffset() + mft[at / cfg.cs] * cfg.cs + at % cfg.cs;
      auto record = ReadFileAt(img.path, byte, recordSize);
      // On disk the last two bytes of each 512-byte stride hold the check value; without putting
      // the saved bytes back, fields that cross those places would be read wrongly.
      ApplyFixups(record);
      list.Add(byte / cfg.ss, cfg.ss, record.data());
      indexClusters.push_back(AttributeClusters(ToolOut("istat " + img.Tsk() + " " + std::to_string(n)),
                                                "$INDEX_ALLOCATION", nullptr, false));
    }
    TScanResultFindItem fi;
    size_t i = 0;
    bool withIndex = false, withoutIndex = false;
    for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
      const auto& f = *static_cast<TNTFSFolder*>(p);
      EXPECT_EQ(f.Self_number, folders[i]);
      // A folder's record need not yield a cluster size, so 0 is accepted; any other value must be
      // the true number of sectors per cluster.
      EXPECT_TRUE(f.ClustSize == 0 || f.ClustSize == cfg.cs / cfg.ss) << f.ClustSize;
      EXPECT_EQ(RunClusters(f.INDX_buffers), indexClusters[i]) << folders[i];
      (indexClusters[i].empty() ? withoutIndex : withIndex) = true;
    }
    // Shows that the volume really had folders of both kinds; otherwise the comparisons above
    // could pass without testing one of them.
    EXPECT_TRUE(withIndex && withoutIndex);
    pugi::xml_document doc;
    auto top = ReportXml(list, doc);
    i = 0;
    for (auto f : top.children("NTFSFolder")) {
      EXPECT_EQ(f.child("mft_no").text().as_uint(), folders[i]);
      // The indx element must be missing, not merely empty, for a folder without index allocation.
      EXPECT_EQ(bool(f.child("indx")), !indexClusters[i].empty());
      std::vector<uint64_t> reported;
      for (auto run : f.child("indx").children("run"))
        for (uint64_t k = 0; k < run.child("size").text().as_ullong(); ++k)
          reported.push_back(run.child("lcn").text().as_ullong() + k);
      EXPECT_EQ(reported, indexClusters[i]);
      ++i;
    }
    ExpectRoundTrip(list);
  }
}

// System-file records of a filled volume as istat reads them; names from the disk are escaped in the report.
TEST(NTFSLists, SystemFileRecordsAsIstatReadsThem) {
  KW_REQUIRE_TOOLS("istat", "fsstat");
  const auto cfg = ntfstest::kNtfsConfigs[0];
  const auto img = ntfstest::MakeNtfsImage(cfg.ss, cfg.cs, cfg.start, cfg.mib);
  KW_REQUIRE_BUILT(img.path);
  const uint64_t recordSize = Number(ToolOut("fsstat " + img.Tsk()), "Size of MFT Entries: ");
  const auto mft = AttributeClusters(ToolOut("istat " + img.Tsk() + " 0"), "$DATA");
  const auto whole = ReadFileAt(img.path, 0, std::filesystem::file_size(img.path));
  TMemoryStream disk(whole);
  // Reads record N through the $MFT cluster list, applies its fixups and gives its byte position
  // in the image back through Byte_, from which the callers work out the sector number.
  auto recordAt = [&](Cardinal N, uint64_t& Byte_) {
    const uint64_t at = N * recordSize;
    Byte_ = img.VolumeOffset() + mft[at / cfg.cs] * cfg.cs + at % cfg.cs;
    auto r = ReadFileAt(img.path, Byte_, recordSize);
    ApplyFixups(r);
    return r;
  };
  TSR_NTFSSysFiles list;
  struct Expected {
    Cardinal N;
    std::string Name;
    uint64_t Sequence;
    std::vector<uint64_t> DataClusters;
  };
  std::vector<Expected> expected;
  for (Cardinal n : {0u, 2u, 6u, 8u, 10u}) {
    const std::string ist = ToolOut("istat " + img.Tsk() + " " + std::to_string(n));
    const size_t p = ist.find("Name: ");
    const std::string name = ist.substr(p + 6, ist.find('\n', p) - p - 6);
    std::vector<uint64_t> clusters;
    // Record 8 is $BadClus, whose bad-cluster map is a named stream; its list stays empty, which
    // skips the cluster comparison below.
    if (n != 8) clusters = AttributeClusters(ist, "$DATA (128-");
    expected.push_back({n, name, Number(ist, "Sequence: "), clusters});
    uint64_t byte = 0;
    const auto record = recordAt(n, byte);
    // The null third member means there is no cancel flag.
    TNTFSSysFileAddRecord add{&disk, record.data(), nullptr};
    list.Add(byte / cfg.ss, cfg.ss, &add);
  }
  TScanResultFindItem fi;
  size_t i = 0;
  for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
    const auto& f = *static_cast<TNTFSSysFile*>(p);
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(f.Self_number, expected[i].N);
    EXPECT_EQ(f.FileName, expected[i].Name);
    EXPECT_EQ(f.SequenceNumber, expected[i].Sequence);
    EXPECT_EQ(f.SectPerFile, recordSize / cfg.ss);
    const bool dataSized = expected[i].N == 6 || expected[i].N == 8;
    if (!dataSized) EXPECT_EQ(f.ClustSize, cfg.cs / cfg.ss);
    if (!expected[i].DataClusters.empty()) {
      std::vector<uint64_t> got;
      for (const auto& d : f.DataStreams)
        if (d.Name.empty() && !d.Resident()) {
          const auto c = RunClusters(d.RunList);
          got.insert(got.end(), c.begin(), c.end());
        }
      // istat shows clusters past the initialized size as 0; the reader keeps the allocated run.
      auto want = expected[i].DataClusters;
      // Must stop the test on a difference, since the loop below indexes both vectors with the
      // same k.
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k)
        if (want[k] != 0) EXPECT_EQ(got[k], want[k]) << k;
    }
  }
  // The loop checks only the items it meets; this line catches records that the list dropped.
  EXPECT_EQ(i, expected.size());
  ExpectRoundTrip(list);

  // A record whose name holds markup and control characters still yields a report that parses back.
  uint64_t byte = 0;
  auto boot = recordAt(7, byte);
  // Both names are five UTF-16 units, 10 bytes, so the new one can overwrite the old in place
  // while the name length and the attribute sizes around it stay right.
  const std::u16string from = u"$Boot", to = u"<&\"\x01'";
  const auto* f16 = reinterpret_cast<const Byte*>(from.data());
  auto at = std::search(boot.begin(), boot.end(), f16, f16 + 10);
  ASSERT_NE(at, boot.end());
  std::memcpy(&*at, to.data(), 10);
  TNTFSSysFileAddRecord add{&disk, boot.data(), nullptr};
  TSR_NTFSSysFiles crafted;
  crafted.Add(byte / cfg.ss, cfg.ss, &add);
  pugi::xml_document doc;
  auto top = ReportXml(crafted, doc);
  const std::string name = top.child("NTFSSysFile").child("name").text().get();
  // The parser has undone the escaping here, so finding the plain characters proves that they were
  // escaped once and not lost.
  EXPECT_NE(name.find("<&\""), std::string::npos) << name;
  TStaticReport raw;
  crafted.WriteReport(raw);
  // XML 1.0 does not allow the character U+0001 at all, so it may not appear raw in any line of
  // the report.
  for (const auto& l : raw.Strings()) EXPECT_EQ(l.find('\x01'), std::string::npos) << "written raw: " << l;
  EXPECT_EQ(top.child("NTFSSysFile").child("mft_no").text().as_uint(), 7u);
  ExpectRoundTrip(crafted);
}

namespace {

// A device in memory that notes the sectors it is asked for and can raise a cancel flag on its first read.
class TWatchedDisk : public TMemoryStream {
public:
  TWatchedDisk(std::vector<Byte> Data, Cardinal B, bool* CancelOnRead = nullptr)
      : TMemoryStream(std::move(Data)), FB(B), FCancel(CancelOnRead) {}
  Int64 Read64(void* Buffer, Int64 Count) override {
    const Int64 at = GetPosition();
    EXPECT_LE(at + Count, GetSize()) << "read past the device end";
    // Only a repeat directly after a read of the same sector is folded, so coming back to a sector
    // after reading another one shows up as an extra entry.
    if (Sectors.empty() || Sectors.back() != Cardinal(at / FB)) Sectors.push_back(Cardinal(at / FB));
    // The flag is up before the data is returned, so code that checks it after its first read
    // already sees the cancel.
    if (FCancel) *FCancel = true;
    return TMemoryStream::Read64(Buffer, Count);
  }
  std::vector<Cardinal> Sectors;  // first sectors of the reads, in order, repeats in a row once

private:
  Cardinal FB;
  // Not owned; it points to the caller's flag, which has to outlive the disk.
  bool* FCancel;
};

// The (type, record) pairs of istat's attribute list.
std::vector<std::pair<Cardinal, Cardinal>> IstatAttrList(const std::string& Istat) {
  std::vector<std::pair<Cardinal, Cardinal>> out;
  std::istringstream in(Istat);
  for (std::string line; std::getline(in, line);) {
    unsigned type = 0, id = 0, entry = 0;
    // Only lines that give all three numbers count. The attribute lines of the form "Type: $DATA
    // (128-1)" fail at the first number and are skipped; the attribute id is parsed but dropped.
    if (std::sscanf(line.c_str(), "Type: %u-%u MFT Entry: %u", &type, &id, &entry) == 3) out.push_back({type, entry});
  }
  return out;
}

}  // namespace

// $UpCase given two long hard links through ntfs-3g: the second name no longer fits its record, so the
// record gets a resident attribute list and the name goes to an extension record, which Add reads once.
TEST(NTFSSysFileList, RealAttributeListNamesTheExtensionRecord) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfs-3g", "istat", "mountpoint");
  // no_detach keeps ntfs-3g a child of the script, so the exit trap can unmount and wait for it to
  // finish writing the image. The loop gives the mount up to 200 times 0.05 s, about 10 seconds.
  // The second link uses 255 characters, the longest name NTFS allows.
  const std::string img = Fixture("sysfile-attrlist", R"SH(
truncate -s 16M "$OUT"
mkntfs -F -f -q -c 4096 "$OUT" >/dev/null 2>&1
mkdir mnt
ntfs-3g -o no_detach,show_sys_files "$OUT" mnt & pid=$!
trap 'umount mnt 2>/dev/null; wait $pid' EXIT
for _ in $(seq 200); do mountpoint -q mnt && break; sleep 0.05; done
mountpoint -q mnt
ln 'mnt/$UpCase' "mnt/$(printf 'u%.0s' $(seq 100))"
ln 'mnt/$UpCase' "mnt/$(printf 'v%.0s' $(seq 255))"
)SH");
  const std::string ist = ToolOut("istat -f ntfs " + Quote(img) + " 10");
  ASSERT_NE(ist.find("$ATTRIBUTE_LIST (32-"), std::string::npos) << ist;
  // A non-resident list would have to be read from the disk itself, and the check of the sectors
  // read below allows for the extension record alone.
  ASSERT_EQ(ist.find("$ATTRIBUTE_LIST (32-5)   Name: N/A   Non-Resident"), std::string::npos)
      << "ntfs-3g made the list non-resident\n" << ist;
  const auto list = IstatAttrList(ist);
  Cardinal extension = 0;
  for (const auto& [type, entry] : list)
    if (entry != 10) extension = entry;
  ASSERT_NE(extension, 0u) << ist;

  const std::string fs = ToolOut("fsstat -f ntfs " + Quote(img));
  const uint64_t recordSize = Number(fs, "Size of MFT Entries: ");
  const auto mft = AttributeClusters(ToolOut("istat -f ntfs " + Quote(img) + " 0"), "$DATA");
  // The volume starts at byte 0 of the image, so no volume offset is added. Record 10 is reached
  // from the first cluster alone, which relies on the start of $MFT being contiguous.
  const uint64_t byte = mft[0] * 4096 + 10 * recordSize;
  auto record = ReadFileAt(img, byte, recordSize);
  ApplyFixups(record);
  TWatchedDisk disk(ReadFileAt(img, 0, std::filesystem::file_size(img)), 512);
  TNTFSSysFileAddRecord add{&disk, record.data(), nullptr};
  TSR_NTFSSysFiles files;
  files.Add(byte / 512, 512, &add);

  // The extension record is expected at its distance in records from record 10: with 1024-byte
  // records, record 24 would lie 28 sectors further on. A single entry means one read, however
  // many attributes the list places there.
  EXPECT_EQ(disk.Sectors, (std::vector<Cardinal>{Cardinal((byte + (extension - 10) * recordSize) / 512)}));
  ASSERT_EQ(files.GetTotalItemsCount(), 1);
  TScanResultFindItem fi;
  const auto& f = *static_cast<TNTFSSysFile*>(ScanResultFindFirstItem(&files, fi));
  EXPECT_EQ(f.Self_number, 10u);
  EXPECT_EQ(f.SequenceNumber, Number(ist, "Sequence: "));
  EXPECT_EQ(f.ClustSize, 8u);
  std::vector<std::pair<Cardinal, Cardinal>> got;
  for (const auto& a : f.AttrList) got.push_back({a.AttrType, a.FileRef});
  // Order matters too: the entries must come out in the sequence istat prints them.
  EXPECT_EQ(got, list);
  std::vector<uint64_t> data;
  for (const auto& d : f.DataStreams)
    if (d.Name.empty() && !d.Resident()) data = RunClusters(d.RunList);
  EXPECT_EQ(data, AttributeClusters(ist, "$DATA (128-1)"));

  pugi::xml_document doc;
  auto x = ReportXml(files, doc).child("NTFSSysFile");
  std::vector<std::pair<Cardinal, Cardinal>> reported;
  for (auto a : x.child("attrlist").children("attr"))
    reported.push_back({a.child("attr_type").text().as_uint(), a.child("attr_rec").text().as_uint()});
  EXPECT_EQ(reported, list);
  ExpectRoundTrip(files);
}

namespace {

// An MFT at sector 0 of a device of 512-byte sectors, one 1024-byte record every two sectors. $MFT (record
// 0) lists its unnamed $DATA in three pieces: clusters 10-13 in its own record, 20-23 in record 3 and
// 30-33 in record Last.
struct TSplitMFT {
  // The device is 4096 records of 1024 bytes, so this record ends exactly at the device end and
  // cutting a single sector makes it incomplete.
  static constexpr Cardinal Last = 4095;
  std::vector<Byte> Device = std::vector<Byte>(size_t(Last + 1) * 1024, 0);
  std::vector<Byte> Base;  // record 0, fixups applied
  ntfstest::RecordBuilder Extension(Cardinal Vcn, Cardinal Lcn) {
    ntfstest::RecordBuilder e;
    e.seq = 3;
    e.baseRecord = 0;
    // The run list reads: 0x11 for one length byte and one offset byte, 4 clusters, the cluster
    // number, then 0 as the end. The offset byte is signed, so Lcn has to stay below 128. The
    // sizes are 0 because NTFS keeps them only in the piece that starts at VCN 0.
    e.NonResident(NTFS_ATTR_DATA, u"", Vcn, Vcn + 3, 0, 0, {0x11, 0x04, Byte(Lcn), 0});
    return e;
  }
  void Put(Cardinal N, std::vector<Byte> Record, Word BaseSequence = 1) {
    // Bytes 32 to 39 of a FILE record refer to its base record, the last two being the base's
    // sequence number. The default 1 matches the sequence of record 0 built below; another value
    // makes the extension belong to a different file.
    ntfstest::Put16(Record, 38, BaseSequence);
    std::copy(Record.begin(), Record.end(), Device.begin() + std::ptrdiff_t(N) * 1024);
  }
  // Record 3 is listed twice by default, so a reader that fetched it once per entry would show an
  // additional read.
  explicit TSplitMFT(const std::vector<Cardinal>& Listed = {0, 3, Last, 3}) {
    std::vector<Byte> list;
    auto entry = [&](Cardinal Type, Cardinal Record, uint64_t Vcn) {
      std::vector<Byte> e(32, 0);
      ntfstest::Put32(e, 0, Type);
      ntfstest::Put16(e, 4, 32);
      ntfstest::Put64(e, 8, Vcn);
      ntfstest::Put32(e, 16, Record);
      list.insert(list.end(), e.begin(), e.end());
    };
    entry(NTFS_ATTR_STANDARD_INFORMATION, 0, 0);
    entry(NTFS_ATTR_FILE_NAME, 0, 0);
    // Each piece covers four clusters, so the entries get VCNs 0, 4, 8 and 12; the last one points
    // past the 12 clusters the stream has.
    for (size_t i = 0; i < Listed.size(); ++i) entry(NTFS_ATTR_DATA, Listed[i], 4 * i);
    ntfstest::RecordBuilder b;
    b.seq = 1;
    b.Resident(NTFS_ATTR_STANDARD_INFORMATION, u"", ntfstest::RecordBuilder::StdInfo(1, 1, 1, 6))
        .Resident(NTFS_ATTR_ATTRIBUTE_LIST, u"", list)
        .Resident(NTFS_ATTR_FILE_NAME, u"", ntfstest::RecordBuilder::FileName(5, 5, 3, u"$MFT"))
        .NonResident(NTFS_ATTR_DATA, u"", 0, 3, 12 * 4096, 12 * 4096, {0x11, 0x04, 10, 0});
    Put(0, b.Build(), 0);
    // Add takes a record with its fixups applied, while the copy on the device keeps them
    // unapplied, as on a real disk.
    Base = b.Build();
    ApplyFixups(Base);
    Put(3, Extension(4, 20).Build());
    Put(Last, Extension(8, 30).Build());
  }
};

struct TSysFileRun {
  std::vector<Cardinal> ReadSectors;
  std::vector<uint64_t> Clusters;  // of the joined unnamed stream
  TNTFSSysFile Record;
};

TSysFileRun AddSysFile(TSplitMFT& M, size_t DeviceBytes, const bool* Cancel = nullptr, bool CancelOnRead = false) {
  bool flag = false;
  // Shortens the caller's device for good, so each run needs a fresh TSplitMFT.
  M.Device.resize(DeviceBytes);
  TWatchedDisk disk(M.Device, 512, CancelOnRead ? &flag : nullptr);
  // With CancelOnRead the disk and the list share one flag: the disk raises it and the merge has
  // to notice it.
  TNTFSSysFileAddRecord add{&disk, M.Base.data(), CancelOnRead ? &flag : Cancel};
  TSR_NTFSSysFiles list;
  list.Add(0, 512, &add);
  TSysFileRun out;
  out.ReadSectors = disk.Sectors;
  EXPECT_EQ(list.GetTotalItemsCount(), 1);
  TScanResultFindItem fi;
  // Copied out because the list that holds the item ends with this function.
  out.Record = *static_cast<TNTFSSysFile*>(ScanResultFindFirstItem(&list, fi));
  for (const auto& d : out.Record.DataStreams)
    if (d.Name.empty() && !d.Resident() && !(d.Flags & NTFS_DATA_STREAM_ATTRLIST)) {
      // Runs with LCN 0 stand for no clusters on disk and are left out, so a stream that lacks its
      // middle piece gives 10-13 and 30-33.
      for (const auto& r : d.RunList)
        for (Cardinal k = 0; r.LCN != 0 && k < r.Size; ++k) out.Clusters.push_back(uint64_t(r.LCN) + k);
    }
  pugi::xml_document doc;
  EXPECT_EQ(ReportXml(list, doc).child("NTFSSysFile").child("name").text().as_string(), std::string("$MFT"));
  ExpectRoundTrip(list);
  return out;
}

// Spells out the pieces of four clusters used by TSplitMFT: {10, 20} becomes 10-13 and 20-23.
std::vector<uint64_t> Clusters(std::initializer_list<uint64_t> Starts) {
  std::vector<uint64_t> c;
  for (uint64_t s : Starts)
    for (uint64_t k = 0; k < 4; ++k) c.push_back(s + k);
  return c;
}

}  // namespace

// Extension records named by the attribute list are read once each at their place in a contiguous MFT,
// only when whole on the device and only when they name this record and its sequence as their base.
TEST(NTFSSysFileList, ExtensionRecordsMergeIntoTheBaseRecord) {
  const size_t whole = size_t(TSplitMFT::Last + 1) * 1024;
  struct Case {
    const char* What;
    std::function<void(TSplitMFT&)> Change;
    size_t DeviceBytes;
    std::vector<Cardinal> Reads;
    std::vector<uint64_t> Clusters;
  };
  // Records are two sectors long, so record 4095 starts at sector 8190 and record 3 at sector 6.
  const Cardinal lastSector = TSplitMFT::Last * 2;
  // The cases differ in whether a bad extension is read at all. One cut by the device end or
  // numbered past it must cause no read, while one that is wiped, torn or names another base can
  // only be rejected after reading. In each of them the remaining good piece is still merged.
  const Case cases[] = {
      {"both merged, the last record of the device included", nullptr, whole, {6, lastSector}, Clusters({10, 20, 30})},
      {"last record cut by the device end", nullptr, whole - 512, {6}, Clusters({10, 20})},
      {"another file's sequence", [](TSplitMFT& M) { M.Put(3, M.Extension(4, 20).Build(), 2); }, whole,
       {6, lastSector}, Clusters({10, 30})},
      {"another base record",
       [](TSplitMFT& M) {
         auto e = M.Extension(4, 20);
         // Only the base record number is wrong here; Put still writes the matching sequence 1, so
         // the number has to be checked by itself.
         e.baseRecord = 7;
         M.Put(3, e.Build());
       },
       whole, {6, lastSector}, Clusters({10, 30})},
      {"not a record", [](TSplitMFT& M) { std::fill_n(M.Device.begin() + 3 * 1024, 1024, Byte(0)); }, whole,
       {6, lastSector}, Clusters({10, 30})},
      {"torn record", [](TSplitMFT& M) { M.Device[3 * 1024 + 1022] ^= 0xFF; }, whole, {6, lastSector},
       Clusters({10, 30})},
      {"record number far past the device", [](TSplitMFT& M) { M = TSplitMFT({0, 3, 0x7FFFFFFF}); }, whole, {6},
       Clusters({10, 20})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSplitMFT m;
    if (c.Change) c.Change(m);
    const auto run = AddSysFile(m, c.DeviceBytes);
    EXPECT_EQ(run.ReadSectors, c.Reads);
    EXPECT_EQ(run.Clusters, c.Clusters);
    EXPECT_EQ(run.Record.Self_number, 0u);
    EXPECT_EQ(run.Record.FileName, "$MFT");
    // A stream with a missing piece is marked damaged and gives no cluster-size estimate.
    EXPECT_EQ(run.Record.ClustSize, c.Clusters.size() == 12 ? 8u : 0u);
    // Two entries for standard information and name plus the listed data entries: 6 by default, 5
    // in the case that lists only three records.
    EXPECT_GE(run.Record.AttrList.size(), 5u);
  }
}

// The scan's cancel flag stops the merging: the record is still added, whole, with what its own record holds.
TEST(NTFSSysFileList, CancelStopsTheMergeNotTheRecord) {
  const size_t whole = size_t(TSplitMFT::Last + 1) * 1024;
  {
    SCOPED_TRACE("set before");
    TSplitMFT m;
    const bool cancel = true;
    const auto run = AddSysFile(m, whole, &cancel);
    EXPECT_TRUE(run.ReadSectors.empty());
    // Clusters 10-13 come from the base record itself, so they need no read.
    EXPECT_EQ(run.Clusters, Clusters({10}));
    // The attribute list is resident in the base record, so its six entries are there although no
    // extension was read.
    EXPECT_EQ(run.Record.AttrList.size(), 6u);
  }
  {
    SCOPED_TRACE("set while the first extension is read");
    TSplitMFT m;
    const auto run = AddSysFile(m, whole, nullptr, true);
    // The read of record 3 at sector 6 was already under way and completes, but its piece is not
    // merged and record 4095 is never asked for.
    EXPECT_EQ(run.ReadSectors, (std::vector<Cardinal>{6}));
    EXPECT_EQ(run.Clusters, Clusters({10}));
    EXPECT_EQ(run.Record.AttrList.size(), 6u);
  }
}
