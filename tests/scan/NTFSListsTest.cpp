// NTFS structure lists over real $UpCase sectors, $LogFile restart pages and index buffers of volumes
// made by mkntfs and filled through ntfs-3g, each field checked against where istat and fsstat place them.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "engine/filesystems/KWNTfs.h"
#include "engine/scan/KWScanResult.h"
#include "filesystems/FATTestSupport.h"
#include "filesystems/NtfsFixture.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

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
      if (inside) break;
      inside = line.rfind("Type: " + Type, 0) == 0;
      if (inside && Head) *Head = line;
      continue;
    }
    if (!inside) continue;
    std::istringstream nums(line);
    for (uint64_t c; nums >> c;) clusters.push_back(c);
  }
  EXPECT_TRUE(!Needed || !clusters.empty()) << Type << " in\n" << Istat;
  return clusters;
}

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
  ASSERT_TRUE(loaded);
  EXPECT_EQ(&loaded->GetStaticClass(), &List.GetStaticClass());
  EXPECT_EQ(SaveTree(*loaded), bytes);
}

pugi::xml_node ReportXml(const TSR_Nodes& List, pugi::xml_document& Doc) {
  TStaticReport r;
  List.WriteReport(r);
  std::string text;
  for (const auto& l : r.Strings()) text += l + "\n";
  EXPECT_TRUE(Doc.load_string(text.c_str())) << text;
  return Doc.child(List.GetStaticClass().ClassName);
}

void Put16(std::vector<Byte>& B, size_t At, Word V) { B[At] = Byte(V), B[At + 1] = Byte(V >> 8); }
void Put32(std::vector<Byte>& B, size_t At, Cardinal V) {
  for (int k = 0; k < 4; ++k) B[At + size_t(k)] = Byte(V >> (8 * k));
}

// An index buffer of 4096 bytes whose entries name Parents, each entry EntryLength bytes, then the
// last-entry marker; IndexLength 0 means the length the entries take.
std::vector<Byte> IndexBuffer(const std::vector<Cardinal>& Parents, Word EntryLength = 90, Cardinal IndexLength = 0,
                              Cardinal AllocSize = 4096 - 24) {
  std::vector<Byte> b(4096 + 200, 0);
  std::memcpy(b.data(), "INDX", 4);
  Put32(b, 0x10, 3);     // vcn
  Put32(b, 0x18, 0x28);  // entries offset from 24
  size_t e = 24 + 0x28;
  for (Cardinal p : Parents) {
    Put16(b, e + 8, EntryLength);
    Put32(b, e + 16, p);
    e += EntryLength;
  }
  Put16(b, e + 8, 16);
  b[e + 12] = 0x02;
  e += 16;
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
    for (size_t k = 0; k < 256; k += 37) {
      const uint64_t byte = upcase[k * 512 / c.Cluster] * c.Cluster + k * 512 % c.Cluster;
      const auto sector = ReadFileAt(img, byte, 512);
      tables.Add(byte / 512, 512, sector.data());
      expected.push_back({Cardinal(byte / 512), Word(k)});
    }
    TScanResultFindItem fi;
    size_t i = 0;
    for (void* p = ScanResultFindFirstItem(&tables, fi); p; p = ScanResultFindNextItem(fi), ++i) {
      const auto& r = *static_cast<TUpCaseSector*>(p);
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
    for (Cardinal folder : {5u, Cardinal(0)}) {
      if (folder == 0)
        for (const auto& e : ntfstest::Fls(img))
          if (e.path == "Fill") folder = e.Inode();
      ASSERT_NE(folder, 0u);
      // A folder whose entries fit in its record has no index buffer.
      const auto clusters = AttributeClusters(ToolOut("istat " + img.Tsk() + " " + std::to_string(folder)),
                                              "$INDEX_ALLOCATION", nullptr, false);
      if (clusters.empty()) continue;
      const uint64_t byte = img.VolumeOffset() + clusters[0] * cfg.cs;
      auto buffer = ReadFileAt(img.path, byte, indexSize);
      ASSERT_TRUE(IsINDXRecordValid(buffer.data(), buffer.size(), 1 << 20));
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
  auto tinyAlloc = IndexBuffer({4, 6, 6}, 90, 0, 0x28 + 90 + 20);  // room for one entry only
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
  const Case cases[] = {
      {"RSTR", 9, 512, 4194304, 8, 8192}, {"RSTR", 9, 512, 1000, 8, 2},   {"RCRD", 9, 512, 4194304, 8, 0},
      {"RCRD", 9, 4096, 0, 1, 0},         {"RSTR", 9, 4096, 4194305, 1, 1025},
  };
  for (const auto& c : cases) {
    std::vector<Byte> s(512, 0);
    std::memcpy(s.data(), c.Magic, 4);
    Put16(s, 6, c.UsaCount);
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
  EXPECT_EQ(logOut.Data(), (std::vector<Byte>{1, 0, 5, 0, 0, 0, 8, 2, 0, 0, 0}));
}

namespace {

// Applies the update sequence of a FILE record in place.
void ApplyFixups(std::vector<Byte>& R) {
  const size_t usa = size_t(R[4] | R[5] << 8), count = size_t(R[6] | R[7] << 8);
  for (size_t i = 1; i < count && i * 512 <= R.size(); ++i) {
    R[i * 512 - 2] = R[usa + 2 * i];
    R[i * 512 - 1] = R[usa + 2 * i + 1];
  }
}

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
    std::vector<Cardinal> folders = {5};
    for (const auto& e : ntfstest::Fls(img))
      if (e.type == "d/d" && !e.deleted) folders.push_back(e.Inode());
    ASSERT_GE(folders.size(), 4u);
    TSR_NTFSFolders list;
    std::vector<std::vector<uint64_t>> indexClusters;
    for (Cardinal n : folders) {
      const uint64_t at = n * recordSize;
      const uint64_t byte = img.VolumeOffset() + mft[at / cfg.cs] * cfg.cs + at % cfg.cs;
      auto record = ReadFileAt(img.path, byte, recordSize);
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
      EXPECT_TRUE(f.ClustSize == 0 || f.ClustSize == cfg.cs / cfg.ss) << f.ClustSize;
      EXPECT_EQ(RunClusters(f.INDX_buffers), indexClusters[i]) << folders[i];
      (indexClusters[i].empty() ? withoutIndex : withIndex) = true;
    }
    EXPECT_TRUE(withIndex && withoutIndex);
    pugi::xml_document doc;
    auto top = ReportXml(list, doc);
    i = 0;
    for (auto f : top.children("NTFSFolder")) {
      EXPECT_EQ(f.child("mft_no").text().as_uint(), folders[i]);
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
    if (n != 8) clusters = AttributeClusters(ist, "$DATA (128-");
    expected.push_back({n, name, Number(ist, "Sequence: "), clusters});
    uint64_t byte = 0;
    const auto record = recordAt(n, byte);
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
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k)
        if (want[k] != 0) EXPECT_EQ(got[k], want[k]) << k;
    }
  }
  EXPECT_EQ(i, expected.size());
  ExpectRoundTrip(list);

  // A record whose name holds markup and control characters still yields a report that parses back.
  uint64_t byte = 0;
  auto boot = recordAt(7, byte);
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
  EXPECT_NE(name.find("<&\""), std::string::npos) << name;
  TStaticReport raw;
  crafted.WriteReport(raw);
  for (const auto& l : raw.Strings()) EXPECT_EQ(l.find('\x01'), std::string::npos) << "written raw: " << l;
  EXPECT_EQ(top.child("NTFSSysFile").child("mft_no").text().as_uint(), 7u);
  ExpectRoundTrip(crafted);
}
