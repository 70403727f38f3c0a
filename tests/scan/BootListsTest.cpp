// Partition-table and boot-record lists over real sectors made by sfdisk, mkfs.fat and mkntfs, each field
// checked against what mmls and fsstat read from the same image.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"
#include "engine/filesystems/KWNTfs.h"
#include "filesystems/FATTestSupport.h"
#include "filesystems/NtfsRecordBuilder.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Sector is counted in units of Size, so the same number means another offset on a 4096-byte
// image. A short read leaves the rest of the buffer zero and marks the test as failed, but the
// caller still goes on with the full-size buffer.
std::vector<Byte> ReadSector(const std::string& Path, uint64_t Sector, size_t Size) {
  std::vector<Byte> b(Size, 0);
  std::ifstream f(Path, std::ios::binary);
  f.seekg(std::streamoff(Sector * Size));
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(Size));
  EXPECT_EQ(f.gcount(), std::streamsize(Size)) << Path;
  return b;
}

// A tool that fails marks the test as failed without stopping it; the output is returned all the
// same, and the parsing that follows may then report further failures.
std::string ToolOut(const std::string& Command) {
  int status = 0;
  std::string out = ShellOut(Command, &status);
  EXPECT_EQ(status, 0) << Command << "\n" << out;
  return out;
}

// "Name: value" of fsstat, or "* Name: a - b" ranges.
std::string Field(const std::string& Text, const std::string& Name) {
  // The first line that matches wins. The name has to be the first thing after leading asterisks
  // and spaces, so "Sector Range" does not match a line "Total Sector Range: ...", while "FAT 0"
  // is found in "* FAT 0: 1 - 32" and gives "1 - 32".
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) {
    const size_t p = line.find(Name + ": ");
    if (p != std::string::npos && line.find_first_not_of("* ") == p) return line.substr(p + Name.size() + 2);
  }
  // A missing field gives an empty string. Callers that convert it with std::stoull then end the
  // test with an exception.
  ADD_FAILURE() << "no " << Name << " in\n" << Text;
  return {};
}

// Both ends are inclusive, as the tool prints them; callers add 1 to get a count or a total. If
// the text is no range, the check fails and the ends that were not parsed stay 0.
std::pair<uint64_t, uint64_t> Range(const std::string& Text, const std::string& Name) {
  unsigned long long a = 0, b = 0;
  EXPECT_EQ(std::sscanf(Field(Text, Name).c_str(), "%llu - %llu", &a, &b), 2) << Name;
  return {a, b};
}

// Little-endian: the low byte comes first, as in the boot sector fields this is used for.
Word Get16(const std::vector<Byte>& S, size_t Offset) { return Word(S[Offset] | S[Offset + 1] << 8); }

// Base 0 lets the prefix decide, so a "0x..." volume ID and a decimal size both parse. Hex printed
// without a prefix, like the NTFS serial number, must not go through here.
uint64_t Number(const std::string& Text, const std::string& Name) { return std::stoull(Field(Text, Name), nullptr, 0); }

std::string ReportText(const TStaticReport& R) {
  std::string text;
  for (const auto& l : R.Strings()) text += l + "\n";
  return text;
}

std::vector<Byte> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

// Saves, loads and saves again: the same bytes and the same records.
template <class TList, class TRecord>
void ExpectRoundTrip(TList& List) {
  // TRecord must be the type that TList really stores, because the records are compared as raw
  // memory of that size.
  const auto bytes = SaveTree(List);
  TMemoryStream in(bytes);
  auto loaded = TStaticReader(in).Read();
  auto* copy = dynamic_cast<TList*>(loaded.get());
  // The cast gives null when the reader made another class than TList. The assertion leaves only
  // this helper; the calling test goes on.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(SaveTree(*copy), bytes);
  TScanResultFindItem a, b;
  void* p = ScanResultFindFirstItem(&List, a);
  void* q = ScanResultFindFirstItem(copy, b);
  // Both lists are walked in step and the loop ends as soon as either runs out. The two null
  // checks after it catch a copy with fewer or more records.
  for (; p && q; p = ScanResultFindNextItem(a), q = ScanResultFindNextItem(b))
    EXPECT_EQ(std::memcmp(p, q, sizeof(TRecord)), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(q, nullptr);
}

}  // namespace

TEST(PartitionTableList, SfdiskChainAsMmlsReadsIt) {
  KW_REQUIRE_TOOLS("sfdisk", "mmls");
  // One primary partition of type 83 and an extended one that holds three logical partitions. Each
  // logical partition has a table of its own, linked in a chain, so four tables are expected.
  const std::string img = Fixture(
      "scan-mbr-chain", "truncate -s 64M \"$OUT\" && printf 'start=2048, size=20000, type=83\\n"
                        "start=22528, type=5\\nstart=24576, size=10000, type=7\\nstart=36864, size=8000, type=b\\n"
                        "start=50000, size=3000, type=6\\n' | sfdisk -q \"$OUT\"");
  // mmls: "Table (#n)" rows give the sectors of the tables, "n:m" slots the partitions of table n.
  std::map<int, Cardinal> tables;
  // Keyed by table number. A pair is the first sector and the sector after the last one, which is
  // how the list stores partitions, so the inclusive end printed by mmls gets 1 added.
  std::map<int, std::set<std::pair<Cardinal, Cardinal>>> expected;
  std::istringstream in(ToolOut("mmls " + Quote(img)));
  for (std::string line; std::getline(in, line);) {
    unsigned long long start = 0, end = 0;
    int table = 0, entry = 0;
    char slot[32] = {};
    // Headings lack the row number and the two sector numbers and are skipped. Of the rows that
    // parse, those that are neither a table nor an "n:m" slot, such as unallocated space, are
    // dropped by the two tests below.
    if (std::sscanf(line.c_str(), "%*d: %31s %llu %llu", slot, &start, &end) != 3) continue;
    const size_t t = line.find("Table (#");
    if (t != std::string::npos)
      tables[std::atoi(line.c_str() + t + 8)] = Cardinal(start);
    else if (std::sscanf(slot, "%d:%d", &table, &entry) == 2)
      expected[table].insert({Cardinal(start), Cardinal(end + 1)});
  }
  ASSERT_EQ(tables.size(), 4u) << "the primary table and three extended ones";

  TSR_PartitionTables list;
  // The map hands the tables over in the order of their numbers. The walk below relies on this
  // when it pairs record i with the i-th table.
  for (const auto& [n, sector] : tables) list.Add(sector, 512, ReadSector(img, sector, 512).data());
  ASSERT_EQ(list.GetTotalItemsCount(), 4);
  TScanResultFindItem fi;
  Integer i = 0;
  for (void* p = ScanResultFindFirstItem(&list, fi); p; p = ScanResultFindNextItem(fi), ++i) {
    const auto& pt = *static_cast<TPartitionTable*>(p);
    const int n = std::next(tables.begin(), i)->first;
    SCOPED_TRACE(n);
    // The unary plus passes a plain value to the check instead of a reference into the record; the
    // other field checks in these tests do the same.
    EXPECT_EQ(+pt.Sector, tables[n]);
    std::set<std::pair<Cardinal, Cardinal>> got;
    // A record has four fixed slots, like the table on disk. Slots with equal start and end carry
    // no partition and are kept out of the set.
    const std::pair<Cardinal, Cardinal> entries[] = {{pt.S1, pt.E1}, {pt.S2, pt.E2}, {pt.S3, pt.E3}, {pt.S4, pt.E4}};
    for (const auto& e : entries) {
      if (e.first != e.second) got.insert(e);
      else EXPECT_EQ(e.first, pt.Sector) << "links and empty entries sit on the table itself";
    }
    // Compared as sets, so the slot a partition sits in does not matter, only its bounds.
    EXPECT_EQ(got, expected[n]);
  }

  // The report lists only real entries; the XML reads back.
  TStaticReport r;
  list.WriteReport(r);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(ReportText(r).c_str()));
  auto top = doc.child("TSR_PartitionTables");
  EXPECT_STREQ(top.attribute("name").value(), "Partition Tables");
  size_t partitions = 0, reported = 0;
  // Four partitions over the whole chain: the primary one and three logical ones. The report must
  // contain that many and no element for a link or an empty slot.
  for (const auto& [n, set] : expected) partitions += set.size();
  for (auto t : top.children("PartitionTable"))
    for (auto p : t.children("partition")) {
      ++reported;
      EXPECT_LT(p.child("start").text().as_uint(), p.child("end").text().as_uint());
    }
  EXPECT_EQ(reported, partitions);
  ExpectRoundTrip<TSR_PartitionTables, TPartitionTable>(list);
}

TEST(PartitionTableList, TableAtSector63WithAnExtendedLink) {
  std::vector<Byte> s(512, 0);
  // Fills slot k of the four 16-byte entries that start at 0x1BE: type at +4, first sector at +8,
  // sector count at +12. The numbers are copied in host order, so a little-endian machine is
  // assumed.
  auto entry = [&](int k, Byte type, Cardinal start, Cardinal count) {
    Byte* e = s.data() + 0x1BE + 16 * k;
    e[4] = type;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
  };
  entry(0, 0x07, 63, 1000);
  // Type 0x0F is a link to an extended partition. Its start 2000 and count 5000 must not show up
  // in the record.
  entry(1, 0x0F, 2000, 5000);
  s[510] = 0x55;
  s[511] = 0xAA;
  TSR_PartitionTables list;
  list.Add(63, 512, s.data());
  TScanResultFindItem fi;
  const auto& pt = *static_cast<TPartitionTable*>(ScanResultFindFirstItem(&list, fi));
  // Starts are relative to the table's own sector: 63 + 63 = 126, and the end is 126 + 1000 =
  // 1126, one past the last sector.
  EXPECT_EQ(+pt.S1, 126u);
  EXPECT_EQ(+pt.E1, 1126u);
  // The link gives an empty range at the table's sector 63, and so do the two unused slots checked
  // below.
  EXPECT_EQ(+pt.S2, 63u);
  EXPECT_EQ(+pt.E2, 63u);
  EXPECT_EQ(+pt.S3, 63u);
  EXPECT_EQ(+pt.E4, 63u);
  TStaticReport r;
  WriteReport_PartitionTable(r, pt);
  // One partition element for four slots: the report leaves out ranges whose start equals their
  // end.
  EXPECT_EQ(r.Strings(), (std::vector<std::string>{"<?xml version=\"1.0\"?>", "<PartitionTable>", "<sector>63</sector>",
                                                   "<partition>", "<start>126</start>", "<end>1126</end>",
                                                   "</partition>", "</PartitionTable>"}));
}

// Boot sectors of every FAT kind, 512- and 4096-byte sectors, with the fields fsstat reads.
TEST(FATBootRecordList, MkfsFatBootSectorsAsFsstatReadsThem) {
  KW_REQUIRE_TOOLS("mkfs.fat", "fsstat");
  struct Case {
    const char* Options;
    uint64_t Bytes;
    Cardinal B;
  } cases[] = {
      {"-F 12 -s 1", 1440 * 1024, 512},  {"-F 12 -s 4", 16u << 20, 4096},   {"-F 16 -s 4", 32u << 20, 512},
      {"-F 16 -s 1", 128u << 20, 4096},  {"-F 32 -s 8", 300u << 20, 512},   {"-F 32 -s 1", 600u << 20, 4096},
      {"-F 16 -s 64 -r 1024", 1u << 30, 512},
  };
  // The lists live across the loop, because the counts and round trips after it need the records
  // of all the cases together.
  TSR_FAT12BootRecords fat12;
  TSR_FAT16BootRecords fat16;
  TSR_FAT32BootRecords fat32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    const std::string img = Fixture("scan-fat", "truncate -s " + std::to_string(c.Bytes) + " \"$OUT\" && mkfs.fat " +
                                                    c.Options + " -S " + std::to_string(c.B) + " \"$OUT\"");
    const std::string fs = ToolOut("fsstat " + Quote(img));
    // The kind named by fsstat picks the list, so a case lands where the tool puts it and not
    // where the mkfs options suggest.
    const std::string type = Field(fs, "File System Type");
    TSR_FATBootRecords& list = type == "FAT32" ? static_cast<TSR_FATBootRecords&>(fat32)
                               : type == "FAT16" ? static_cast<TSR_FATBootRecords&>(fat16)
                                                 : static_cast<TSR_FATBootRecords&>(fat12);
    // Each case is added as sector 0. Records with the same sector number are kept side by side,
    // as the totals of 2, 3 and 2 after the loop show.
    list.Add(0, c.B, ReadSector(img, 0, c.B).data());
    TScanResultFindItem fi;
    // The search runs from the end because the record just added is the last one; from the front
    // it would find the first case again.
    const auto& br = *static_cast<TFATBootRecord*>(ScanResultFindFirstItem_FromEnd(&list, fi));
    const Cardinal spc = Cardinal(Number(fs, "Cluster Size") / Number(fs, "Sector Size"));
    EXPECT_EQ(Number(fs, "Sector Size"), c.B);
    EXPECT_EQ(+br.SectPerCluster, spc);
    // The reserved area starts at sector 0, so its inclusive last sector plus 1 is its length.
    EXPECT_EQ(+br.ReservedSectors, Range(fs, "Reserved").second + 1);
    const auto fat0 = Range(fs, "FAT 0");
    EXPECT_EQ(+br.SectorsPerFAT, fat0.second - fat0.first + 1);
    EXPECT_EQ(+br.NofFAT, 2);
    // Called for its own check alone: it fails the test if the tool lists no second FAT, which
    // backs the count of 2 above.
    Range(fs, "FAT 1");
    EXPECT_EQ(+br.SectorsCnt, Range(fs, "Total Range").second + 1);
    EXPECT_EQ(+br.SerialNumber, Number(fs, "Volume ID"));
    const auto root = Range(fs, "Root Directory");
    if (type == "FAT32") {
      // Clusters are numbered from 2, so a root directory at the very start of the cluster area
      // gives 0 / spc + 2 = 2.
      EXPECT_EQ(+br.Root, (root.first - Range(fs, "Cluster Area").first) / spc + 2);
    } else {
      // FAT12 and FAT16 have no root cluster. The top bit marks the field as a count of root
      // entries instead, and the lower 31 bits hold that count.
      EXPECT_EQ(+br.Root & 0x80000000u, 0x80000000u);
      // A directory entry is 32 bytes: 32 root sectors of 512 bytes give 32 × 512 / 32 = 512
      // entries.
      EXPECT_EQ(+br.Root & 0x7FFFFFFFu, (root.second - root.first + 1) * c.B / 32);
    }
  }
  EXPECT_EQ(fat12.GetTotalItemsCount(), 2);
  EXPECT_EQ(fat16.GetTotalItemsCount(), 3);
  EXPECT_EQ(fat32.GetTotalItemsCount(), 2);

  // Reports: the root field follows the list's kind.
  for (TSR_FATBootRecords* list : {static_cast<TSR_FATBootRecords*>(&fat16), static_cast<TSR_FATBootRecords*>(&fat32)}) {
    TStaticReport r;
    list->WriteReport(r);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ReportText(r).c_str()));
    auto top = doc.first_child();
    // The root element carries the list's class name, so a reader of the report can tell the FAT
    // kind from it.
    EXPECT_STREQ(top.name(), list->GetStaticClass().ClassName);
    for (auto br : top.children("BootRecord")) {
      // A boot record has exactly one of the two elements: the root cluster for FAT32, the entry
      // count for the other kinds.
      EXPECT_EQ(bool(br.child("root_cluster")), list->IsFAT32());
      EXPECT_EQ(bool(br.child("root_entries")), !list->IsFAT32());
      // The serial is eight characters long whatever its value, so leading zeros have to be kept.
      EXPECT_EQ(std::strlen(br.child("serial").text().get()), 8u);
    }
  }
  ExpectRoundTrip<TSR_FAT12BootRecords, TFATBootRecord>(fat12);
  ExpectRoundTrip<TSR_FAT32BootRecords, TFATBootRecord>(fat32);
}

// Built from a real FAT16 boot sector with changes: the 32-bit total and the root-sector count quirk.
TEST(FATBootRecordList, BootSectorEdges) {
  KW_REQUIRE_TOOLS("mkfs.fat");
  const std::string img = Fixture("scan-fat", "truncate -s 16777216 \"$OUT\" && mkfs.fat -F 16 -s 4 -S 512 \"$OUT\"");
  // Each block below edits its own copy of this sector, so the changes of one do not reach the
  // other.
  const std::vector<Byte> real = ReadSector(img, 0, 512);
  {
    // 16-bit total zero: the 32-bit one counts, for the kind and for SectorsCnt.
    auto s = real;
    const Word total16 = Get16(s, 0x13);
    // 16 MiB are at most 32,768 sectors of 512 bytes, which fit the 16-bit field. If it were
    // already zero, the change below would prove nothing.
    ASSERT_NE(total16, 0);
    s[0x13] = s[0x14] = 0;
    // The same total moves from the 16-bit field at 0x13 to the 32-bit one at 0x20, so the record
    // must show the number it would have had before.
    const Cardinal total32 = total16;
    std::memcpy(s.data() + 0x20, &total32, 4);
    TSR_FAT16BootRecords list;
    list.Add(7, 512, s.data());
    TScanResultFindItem fi;
    const auto& br = *static_cast<TFATBootRecord*>(ScanResultFindFirstItem(&list, fi));
    // The sector number is the one passed to Add; nothing in the boot sector supplies it.
    EXPECT_EQ(+br.Sector, 7u);
    EXPECT_EQ(+br.SectorsCnt, total32);
    EXPECT_EQ(+br.Root, 0x80000000u | 512u);
    TStaticReport r;
    list.WriteReport(r);
    EXPECT_NE(std::find(r.Strings().begin(), r.Strings().end(), "<root_entries>512</root_entries>"),
              r.Strings().end());
  }
  {
    // 512 root entries fill 32 sectors and count 33: a volume one cluster past the FAT16 limit by the
    // rounded-up count stays FAT16 here.
    auto s = real;
    const Cardinal reserved = Get16(s, 0x0E), fat = Get16(s, 0x16);
    const Cardinal spc = s[0x0D];
    ASSERT_EQ(Get16(s, 0x11), 512);
    // With 4 sectors a cluster, 65525 × 4 = 262,100. Taking off the reserved sectors, both FATs
    // and 32 root sectors leaves exactly that, 65,525 clusters, one too many for FAT16. Taking off
    // 33 leaves 262,099, which is 65,524 whole clusters and still FAT16.
    const Cardinal total = reserved + 2 * fat + 33 + 65525 * spc - 1;  // 65,525 clusters by 32 root sectors
    // The total is above 65,535, so it has to go into the 32-bit field, and the 16-bit one must be
    // zero for it to count.
    s[0x13] = s[0x14] = 0;
    std::memcpy(s.data() + 0x20, &total, 4);
    TSR_FAT16BootRecords list;
    list.Add(0, 512, s.data());
    TScanResultFindItem fi;
    // The top bit in Root shows that the volume was taken as FAT16: the field holds the 512 root
    // entries and not a cluster number.
    EXPECT_EQ(+static_cast<TFATBootRecord*>(ScanResultFindFirstItem(&list, fi))->Root, 0x80000000u | 512u);
  }
}

TEST(NTFSBootRecordList, MkntfsBootSectorsAsFsstatReadsThem) {
  KW_REQUIRE_TOOLS("mkntfs", "fsstat");
  struct Case {
    Cardinal B;
    Cardinal Cluster;
  } cases[] = {{512, 4096}, {512, 1024}, {4096, 4096}, {4096, 65536}};
  TSR_NTFSBootRecords list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cluster);
    const std::string img =
        Fixture("scan-ntfs", "truncate -s 40M \"$OUT\" && mkntfs -q -F -f -s " + std::to_string(c.B) + " -c " +
                                 std::to_string(c.Cluster) + " \"$OUT\"");
    const std::string fs = ToolOut("fsstat " + Quote(img));
    // The boot sector is read from sector 0 but added as sector 100, which shows that the record
    // keeps the caller's number.
    list.Add(100, c.B, ReadSector(img, 0, c.B).data());
    TScanResultFindItem fi;
    const auto& br = *static_cast<TNTFSBootRecord_*>(ScanResultFindFirstItem_FromEnd(&list, fi));
    EXPECT_EQ(+br.Sector, 100u);
    EXPECT_EQ(+br.SectPerCluster, Number(fs, "Cluster Size") / Number(fs, "Sector Size"));
    EXPECT_EQ(Number(fs, "Sector Size"), c.B);
    // The tool prints an inclusive range from 0, so 1 is added to get the total. The casts make
    // both sides unsigned 64-bit numbers.
    EXPECT_EQ(UInt64(+br.TotalSectors), Range(fs, "Total Sector Range").second + 1);
    EXPECT_EQ(UInt64(+br.MFT_LCN), Number(fs, "First Cluster of MFT"));
    EXPECT_EQ(UInt64(+br.MFTMirr_LCN), Number(fs, "First Cluster of MFT Mirror"));
    // Printed in hex without a prefix, so the base has to be given.
    EXPECT_EQ(UInt64(+br.SerialNumber), std::stoull(Field(fs, "Volume Serial Number"), nullptr, 16));
    // Sizes below a cluster are stored as a negative power of two in the low byte.
    auto sizeCode = [&](uint64_t Size) {
      // A size of at least one cluster is stored as a number of clusters: 4096-byte index records
      // with 1024-byte clusters give 4.
      if (Size >= c.Cluster) return Cardinal(Size / c.Cluster);
      int log = 0;
      while ((1ull << log) < Size) ++log;
      // For a 1024-byte record in 4096-byte clusters the loop stops at 10, and -10 cut to a byte
      // is 0xF6. Without the cast to Byte the value would be 0xFFFFFFF6 and not match the stored
      // field.
      return Cardinal(Byte(-log));
    };
    // The conversion stops at the first character that is no digit, so a unit printed after the
    // number does no harm.
    EXPECT_EQ(+br.ClustPerFileRec, sizeCode(std::stoull(Field(fs, "Size of MFT Entries"))));
    EXPECT_EQ(+br.ClustPerIndxBlock, sizeCode(std::stoull(Field(fs, "Size of Index Records"))));

    TStaticReport r;
    WriteReport_NTFSBootRecord(r, br);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(ReportText(r).c_str()));
    auto x = doc.child("BootRecord");
    EXPECT_EQ(std::string(x.child("serial").text().get()), Field(fs, "Volume Serial Number"));
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", br.ClustPerFileRec);
    EXPECT_STREQ(x.child("clust_per_file_rec").text().get(), hex);
    if (c.Cluster == 4096 && c.B == 512) {
      // A fixed value for the usual layout, so that a mistake shared by sizeCode and the list
      // would still show.
      EXPECT_STREQ(hex, "F6");
    }
  }
  ExpectRoundTrip<TSR_NTFSBootRecords, TNTFSBootRecord_>(list);
}

TEST(BootLists, PayloadIsTheRecordsFieldByField) {
  std::vector<Byte> s(512, 0);
  // 7 is odd, so any 256 neighbouring bytes all differ; a field copied from a nearby wrong offset
  // cannot pass by chance.
  for (size_t i = 0; i < s.size(); ++i) s[i] = Byte(i * 7 + 1);
  TSL_NTFSBootRecordsArray leaf;
  leaf.Add(0x01020304, 512, s.data());
  TMemoryStream out;
  leaf.SaveToStream(out);
  // The payload starts with the number of records in two bytes, low byte first. Then come the
  // sector number in four bytes and the sectors per cluster from offset 0x0D.
  std::vector<Byte> expected = {1, 0, 0x04, 0x03, 0x02, 0x01, s[0x0D]};
  // The 40 bytes from 0x28 up to, but not including, 0x50 follow as they stand in the sector. One
  // record is therefore 4 + 1 + 40 = 45 bytes, and the whole payload 47.
  expected.insert(expected.end(), s.begin() + 0x28, s.begin() + 0x50);
  EXPECT_EQ(out.Data(), expected);
  // A count beyond the bytes there is a read error.
  auto cut = expected;
  // The count still says one record, but only 46 bytes remain, so the last field cannot be read in
  // full.
  cut.pop_back();
  TMemoryStream in(cut);
  TSL_NTFSBootRecordsArray back;
  EXPECT_THROW(back.LoadFromStream(in, {}), EStreamError);
}

// A stored list whose leaf is of another class would have its records moved by the wrong size.
TEST(BootLists, ALoadedListWithAForeignLeafIsRefused) {
  struct Case {
    const char* What;
    // Builds the tree by hand below the list. Passing a parent to a constructor attaches the new
    // node to it, which is why the cases do not delete what they create.
    std::function<void(TSR_Nodes&)> Build;
    bool Valid;
  };
  // The cases capture this buffer by reference, so it has to outlive the loop that runs them.
  std::vector<Byte> sector(512, 0);
  // A valid list holds leaves of its own class, either directly or one to an intermediate node. A
  // node may be empty, but it may not hold a second leaf or another node.
  const Case cases[] = {
      {"own leaf under a node", [&](TSR_Nodes& L) { L.Add(1, 512, sector.data()); }, true},
      {"own leaf directly", [&](TSR_Nodes& L) { new TSL_PartitionTablesArray(&L); }, true},
      {"empty node", [&](TSR_Nodes& L) { new TST_IntermediateNode(&L); }, true},
      {"sector leaf under a node",
       [&](TSR_Nodes& L) { (new TSL_DiskPointersArray(new TST_IntermediateNode(&L)))->Add(1, 512, nullptr); }, false},
      {"sector leaf directly", [&](TSR_Nodes& L) { new TSL_DiskPointersArray(&L); }, false},
      {"two leaves under a node",
       [&](TSR_Nodes& L) {
         auto* node = new TST_IntermediateNode(&L);
         new TSL_PartitionTablesArray(node);
         new TSL_PartitionTablesArray(node);
       },
       false},
      {"a node under a node", [&](TSR_Nodes& L) { new TST_IntermediateNode(new TST_IntermediateNode(&L)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TSR_PartitionTables list;
    c.Build(list);
    // Saving accepts any shape; the refusal has to come from the reader, the point where a stored
    // session enters the program.
    TMemoryStream in(SaveTree(list));
    if (c.Valid) {
      EXPECT_NO_THROW(TStaticReader(in).Read());
    } else {
      EXPECT_THROW(TStaticReader(in).Read(), Exception);
    }
  }
}

// Every registered list comes back from a session stream as its own class with the same bytes; the table
// names every list class the registry can create.
TEST(BootLists, EveryListClassRoundTrips) {
  std::vector<Byte> sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = Byte(i * 13 + 5);
  // The pattern would put 174 here, which is no valid number of sectors per cluster; 4 gives the
  // boot-record lists a usable value.
  sector[0x0D] = 4;
  // An index buffer naming folder 9, a folder record with an index allocation, a system file with a
  // resident attribute list and a fragmented $DATA, and that record's reader for the raw-file list.
  std::vector<Byte> indx(4096, 0);
  std::memcpy(indx.data(), "INDX", 4);
  // The buffer's own cluster number, which the report must show as vcn 2.
  ntfstest::Put32(indx, 0x10, 2);
  // Offsets in this header count from 0x18, that is byte 24, so the first entry lies at 24 + 0x28
  // = 64.
  ntfstest::Put32(indx, 0x18, 0x28);
  ntfstest::Put16(indx, 24 + 0x28 + 8, 90);
  // The key starts 16 bytes into the entry and begins with the parent folder's record number. The
  // report shows this 9 as "prior".
  ntfstest::Put32(indx, 24 + 0x28 + 16, 9);
  ntfstest::Put16(indx, 24 + 0x28 + 90 + 8, 16);
  // The flag 2 marks the last entry. It has no key and follows the first entry, which is 90 bytes
  // long.
  indx[24 + 0x28 + 90 + 12] = 2;
  // The bytes in use, from 0x18 to the end of the last entry: 40 + 90 + 16 = 146. The next field
  // gives the room there is, 4096 - 24.
  ntfstest::Put32(indx, 0x1C, 0x28 + 90 + 16);
  ntfstest::Put32(indx, 0x20, 4096 - 24);
  auto fixed = [](const ntfstest::RecordBuilder& B) {
    // Puts the two words saved in the fixup array, at 50 and 52, back at the ends of the two
    // 512-byte sectors, at 510 and 1022. The lists below take records in this restored form.
    auto r = B.Build();
    for (size_t i = 1; i <= 2; ++i) std::memcpy(&r[i * 512 - 2], &r[48 + 2 * i], 2);
    return r;
  };
  ntfstest::RecordBuilder folder;
  folder.selfNo = 40;
  // Record in use (1) and folder (2).
  folder.flags = 3;
  // In the run list each 0x11 is followed by one length byte and one offset byte, and offsets add
  // up: 2 clusters at 0x30 = 48, then 1 cluster at 48 + 0x10 = 64. These are the two lcn values
  // the report must show.
  folder.Resident(0x30, u"", ntfstest::RecordBuilder::FileName(5, 5, 1, u"Folder"))
      .NonResident(0xA0, u"$I30", 0, 2, 3 * 4096, 3 * 4096, {0x11, 0x02, 0x30, 0x11, 0x01, 0x10, 0});
  const auto folderRecord = fixed(folder);
  std::vector<Byte> attrList(32, 0);
  // A single 32-byte entry: type 0x80, its length, and at offset 16 the number of the record that
  // holds the attribute. That is record 6 itself, shown as attr_rec 6.
  ntfstest::Put32(attrList, 0, 0x80);
  ntfstest::Put16(attrList, 4, 32);
  ntfstest::Put32(attrList, 16, 6);
  ntfstest::RecordBuilder sys;
  sys.selfNo = 6;
  sys.seq = 6;
  // The unnamed data has 3 clusters at 64 and 3 at 64 + 16 = 80, and the stream "alt" has 1
  // cluster at 96. The expected texts further down rest on these numbers.
  sys.Resident(0x20, u"", attrList)
      .Resident(0x30, u"", ntfstest::RecordBuilder::FileName(5, 5, 3, u"$Bitmap"))
      .NonResident(0x80, u"", 0, 5, 6 * 4096, 5000, {0x11, 0x03, 0x40, 0x11, 0x03, 0x10, 0})
      .NonResident(0x80, u"alt", 0, 0, 4096, 100, {0x11, 0x01, 0x60, 0});
  const auto sysRecord = fixed(sys);
  TMemoryStream disk(std::vector<Byte>(1 << 20, 0));
  // Holds plain pointers to the disk and the record, so both must stay alive until the last list
  // has been filled.
  const TNTFSSysFileAddRecord sysAdd{&disk, sysRecord.data(), nullptr};
  TNTFSFileReader reader;
  reader.InitFromValidNTFSFileRecord(100, 512, sysRecord.data(), sysRecord.size(), nullptr, true, false);

  // File clusters 0 and 1 lie at 77, and file cluster 2 at 300. The item below gives the number of
  // runs and points at this array.
  TRawItemRunListRecord runs[] = {{0, 77, 2}, {2, 300, 1}};
  const TRawItem carved{rikRunListAndLength, 77, 1400, 2, runs};

  // Pairs each class with the argument its Add expects, null where the sector number is enough.
  // The pointer is untyped, so the compiler cannot notice a wrong pairing; a new entry must point
  // at the structure that class reads.
  const std::map<const TStaticClass*, const void*> lists = {
      {&TSR_FSInfo::Class, nullptr},         {&TSR_NTFSFiles::Class, nullptr},
      {&TSR_NTFSExtendedRecords::Class, nullptr}, {&TSR_FATTables::Class, nullptr},
      {&TSR_FATFoldersMeat::Class, nullptr}, {&TSR_AttrDefParts::Class, nullptr},
      {&TSR_RawFileFATClusters::Class, nullptr}, {&TSR_PartitionTables::Class, sector.data()},
      {&TSR_FAT12BootRecords::Class, sector.data()}, {&TSR_FAT16BootRecords::Class, sector.data()},
      {&TSR_FAT32BootRecords::Class, sector.data()}, {&TSR_NTFSBootRecords::Class, sector.data()},
      {&TSR_FATFolders::Class, sector.data()}, {&TSR_UpCaseTables::Class, sector.data()},
      {&TSR_RCRDRecords::Class, sector.data()}, {&TSR_RSTRRecords::Class, sector.data()},
      {&TSR_INDXRecords::Class, indx.data()},  {&TSR_NTFSFolders::Class, folderRecord.data()},
      {&TSR_NTFSSysFiles::Class, &sysAdd},     {&TSR_RawFileNTFSFiles::Class, &reader},
      {&TSR_RawFilesList::Class, &carved},     {&TSR_RawFileSignatures_Old::Class, &carved},
      {&TSR_RawFileSignatures_WithLength_Old::Class, &carved},
  };
  // Asks for each code from 1 to 999. A code without a class throws and is passed over. A new list
  // class in this range fails the check below until it gets an entry in the table above.
  for (Word code = 1; code < 1000; ++code) {
    const TStaticClass* cls = nullptr;
    try {
      cls = &FindStaticClass(code);
    } catch (const Exception&) {
      continue;
    }
    // A class without a factory cannot be created from a stream, so it needs no entry.
    if (cls->InheritsFrom(TSR_Nodes::Class) && cls->Factory) EXPECT_TRUE(lists.count(cls)) << cls->ClassName;
  }
  for (const auto& [cls, data] : lists) {
    SCOPED_TRACE(cls->ClassName);
    // The code written to a stream must be the class's own code, or the reader would create
    // another class.
    EXPECT_EQ(GetStoredClassCode(*cls), cls->Code);
    std::unique_ptr<TStaticLeaf> node(cls->Create(nullptr));
    auto* list = dynamic_cast<TSR_Nodes*>(node.get());
    ASSERT_NE(list, nullptr);
    // The sectors are given out of order on purpose, so the round trip does not depend on sorted
    // input.
    for (Cardinal s : {900u, 5u, 1200u}) list->Add(s, 512, data);
    const auto bytes = SaveTree(*list);
    TMemoryStream in(bytes);
    auto loaded = TStaticReader(in).Read();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(&loaded->GetStaticClass(), cls);
    // Equal bytes prove that saving and loading agree, not that the fields were filled correctly;
    // the report texts below cover that for the lists with more complex records.
    EXPECT_EQ(SaveTree(*loaded), bytes);
    // The loaded records hold what was built: the report of the copy shows it.
    static const std::map<std::string, std::vector<std::string>> shown = {
        {"TSR_INDXRecords", {"<prior>9</prior>", "<vcn>2</vcn>"}},
        {"TSR_NTFSFolders", {"<mft_no>40</mft_no>", "<lcn>48</lcn>", "<lcn>64</lcn>"}},
        {"TSR_NTFSSysFiles", {"<attr_rec>6</attr_rec>", "<name>alt</name>", "<lcn>80</lcn>", "<lcn>96</lcn>"}},
        {"TSR_RawFileNTFSFiles", {"<first_lcn>64</first_lcn>"}},
        {"TSR_RawFilesList", {"<file_size>1400</file_size>", "<lcn>77</lcn>", "<lcn>300</lcn>"}},
    };
    // Classes without an entry end here, checked by class and bytes alone.
    if (auto it = shown.find(cls->ClassName); it != shown.end()) {
      TStaticReport r;
      loaded->WriteReport(r);
      const std::string text = ReportText(r);
      // Each text is searched for separately, so neither the order nor the surrounding elements of
      // the report matter.
      for (const auto& part : it->second) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
  }
}
