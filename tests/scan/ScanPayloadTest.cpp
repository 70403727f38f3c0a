// The scan result in the session stream (every stored version) and in the XML report.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/foundation/KWUtils.h"
#include "tests/scan/ScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// Given to each scan in these tests so that the recording adapter runs and its OnSector hook can
// fill the result's lists.
const TScanAdapterClasses kAdapters = {&TRecordingAdapter::Info};

// A payload of the given stored version, field by field as it lies in the stream.
std::vector<uint8_t> Payload(int Version) {
  TBytes b;
  b.U8(1).U32(0);                   // root: completed flag, content id
  b.U32(123456).U32(777);           // sectors, last sector
  // The id is stored as a 32-bit length, here 3, followed by that many bytes.
  b.U32(3).U8(0x10).U8(0x20).U8(0x30);  // item id
  // Gives 11, 22 up to 99. No two counters share a value, so a loader that swaps two of them fails
  // the checks in EveryVersionLoads.
  for (uint32_t c = 1; c <= 9; ++c) b.U32(c * 11);  // the nine counters of the first layout
  // Neighbouring flags differ, so reading them one byte off, or swapping two adjacent ones, turns
  // a check around.
  b.U8(1).U8(0).U8(1).U8(0);        // check date, check time, volume scan, whole
  b.U8(0xF0);                       // media byte
  b.Raw("0123456789ABCDEF");        // scan id
  // The blocks add up: a version 3 payload also holds what versions 1 and 2 brought. A new stored
  // field belongs in a block of its own at the end, or the older layouts built here would change.
  if (Version >= 1) {
    b.Str("Old disk");
    b.U8(1);                        // quick scan done
    b.U32(qsfsFAT16);
    // Writes 100 to 700. The load test reads the first value back as fatSecondCluster and the
    // seventh as fatRootOffset, which pins both ends of the array.
    for (uint32_t v = 1; v <= 7; ++v) b.U32(v * 100);
  }
  if (Version >= 2) b.U32(5).U32(6);  // deleted-file counters
  if (Version >= 3) b.U32(4096);
  return b.Data();
}

// Writes the result together with its child nodes, whereas SaveToStream, as used in
// EveryVersionLoads, gives the bytes of the result's own payload.
std::vector<uint8_t> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

std::string ReportText(const TScanResult& R) {
  TStaticReport report;
  R.WriteReport(report);
  std::string text;
  for (const auto& line : report.Strings()) text += line + "\n";
  return text;
}

}  // namespace

// Each stored version loads field by field; what it lacks takes its default.
TEST(ScanResultPayload, EveryVersionLoads) {
  for (int version = 0; version <= 3; ++version) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::vector<uint8_t> bytes = Payload(version);
    TMemoryStream s(bytes);
    TScanResult r;
    // The loader asks for the stored version class by class. Only the scan result's own class gets
    // the version under test; any other class is answered with 0.
    r.LoadFromStream(s, [&](const TStaticClass& C) -> Word { return &C == &TScanResult::Class ? Word(version) : 0; });
    // Catches a loader that reads a field the version does not have, or leaves one behind. Version
    // 2, for example, must stop right after the two deleted-file counters.
    EXPECT_EQ(s.GetPosition(), Int64(bytes.size())) << "the whole payload and no more";
    EXPECT_EQ(r.DiskSectors(), 123456u);
    EXPECT_EQ(r.LastSector(), 777u);
    EXPECT_EQ(r.DiskId(), (TItemID{0x10, 0x20, 0x30}));
    EXPECT_EQ(r.CounterPartitionTables(), 11);
    EXPECT_EQ(r.CounterFATBootRecords(), 22);
    EXPECT_EQ(r.CounterFATFolders(), 33);
    EXPECT_EQ(r.CounterFATFolderParts(), 44);
    EXPECT_EQ(r.CounterFATFiles(), 55);
    EXPECT_EQ(r.CounterNTFSFileRecords(), 66);
    EXPECT_EQ(r.CounterNTFSBootRecords(), 77);
    EXPECT_EQ(r.CounterNTFSFiles(), 88);
    EXPECT_EQ(r.CounterFileSignatures(), 99);
    EXPECT_TRUE(r.NeedToCheckDateOfFileDescriptors());
    EXPECT_FALSE(r.NeedToCheckTimeOfFileDescriptors());
    EXPECT_TRUE(r.VolumeScan());
    EXPECT_FALSE(r.WholeDiskScanned());
    EXPECT_EQ(r.MediaByte(), 0xF0);
    // Compared as raw memory: the 16 bytes must land in the id in stream order, with no conversion
    // of its parts.
    EXPECT_EQ(std::memcmp(&r.ScanId(), "0123456789ABCDEF", 16), 0);
    EXPECT_EQ(r.DiskFriendlyName(), version >= 1 ? "Old disk" : "");
    EXPECT_EQ(r.DoneQuickScan(), version >= 1);
    TQSFileSystemInfo q = r.QuickScanInfo();
    // Version 0 holds no quick-scan record, so the file system must come out as qsfsNTFS and the
    // values as 0.
    EXPECT_EQ(q.FileSystem, version >= 1 ? qsfsFAT16 : qsfsNTFS);
    EXPECT_EQ(q.fatSecondCluster(), version >= 1 ? 100u : 0u);
    EXPECT_EQ(q.fatRootOffset(), version >= 1 ? 700u : 0u);
    EXPECT_EQ(r.CounterFATDelFiles(), version >= 2 ? 5 : 0);
    EXPECT_EQ(r.CounterNTFSDelFiles(), version >= 2 ? 6 : 0);
    EXPECT_EQ(r.BytesPerSector(), version >= 3 ? 4096u : 512u);
    // Only the version 3 payload has every field, and saving takes no version, so only here can
    // the saved bytes equal the loaded ones.
    if (version == 3) {
      TMemoryStream out;
      r.SaveToStream(out);
      EXPECT_EQ(out.Data(), bytes);
    }
  }
  // A payload cut short is a read error.
  std::vector<uint8_t> cut = Payload(3);
  // Leaves three of the last field's four bytes, so everything before the sector size still loads
  // and the error has to come from the final read.
  cut.pop_back();
  TMemoryStream s(cut);
  TScanResult r;
  EXPECT_THROW(r.LoadFromStream(s, [](const TStaticClass&) -> Word { return 3; }), EStreamError);
}

// A scanned result goes through the session stream and comes back byte for byte, lists re-bound.
TEST(ScanResultPayload, TreeRoundTripIsByteIdentical) {
  TRecorder& rec = ResetRecorder();
  rec.KeepBytes = false;
  rec.Claims = true;
  // Leaves sectors 16 to 899 and 1000 to 2999 free, 2884 in all, and the hook below runs for those
  // only.
  rec.Used = {{0, 16}, {900, 100}};
  rec.OnSector = [](TScanResult& Owner, TSector Sector, const uint8_t*) {
    // Adds 294 sectors from the first free run and 666 from the second, 960 together.
    if (Sector % 3 == 0) Owner.FATTables()->Add(Sector, 512, nullptr);
    if (Sector % 500 == 1) Owner.NTFSFiles()->Add(Sector, 512, nullptr);
    return false;
  };
  TPatternStream device(3000, 512);
  TScanResult r;
  ASSERT_TRUE(r.QuickScan(3000, 512, {4, 5}, "Round trip", 0xF8, device, true, false, nullptr, nullptr, {}, kAdapters));
  ASSERT_NE(r.FATTables(), nullptr);
  const std::vector<uint8_t> first = SaveTree(r);

  TMemoryStream s(first);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(s).Read();
  // Read hands back the base type, so the cast also proves that the stored class was restored. The
  // pointer is owned by loaded and must not outlive it.
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SaveTree(*back), first);
  ASSERT_NE(back->FATTables(), nullptr);
  EXPECT_EQ(back->FATTables()->GetTotalItemsCount(), r.FATTables()->GetTotalItemsCount());
  ASSERT_NE(back->NTFSFiles(), nullptr);
  EXPECT_EQ(back->NTFSFiles()->GetTotalItemsCount(), 5);  // 501 ... 2501; sector 1 is used space
  // Nothing was added to this list, so the scan freed it; loading must leave the field null and
  // not bring back an empty list.
  EXPECT_EQ(back->FSInfo(), nullptr);
  EXPECT_NE(back->RawFiles(), nullptr);
  EXPECT_NE(back->FindDirectChild<TSL_AdapterQuickScanInfo>(), nullptr);
  EXPECT_EQ(back->DiskFriendlyName(), "Round trip");
  EXPECT_EQ(back->ScanId(), r.ScanId());
  EXPECT_EQ(back->QuickScanInfo().FileSystem, qsfsAdapter);
  EXPECT_TRUE(back->WholeDiskScanned());
  EXPECT_EQ(ReportText(*back), ReportText(r));
}

// The report parses as XML whatever the device is called; the name reads back as it was.
TEST(ScanResultReport, ParsesWithAHostileDiskName) {
  struct Case {
    std::string Name;
    // False where the name holds numeric character references: the report must still parse, but
    // the name read back is not compared.
    bool ExactBack;
  };
  const Case cases[] = {
      {"<script>alert('x')</script> & \"quoted\"", true},
      {"]]> <!-- --> <?pi?> &amp &lt", true},
      {"Диск ü\tend", true},
      {"&#x41;&#xZZ; &#0; &#65", false},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder& rec = ResetRecorder();
    rec.KeepBytes = false;
    rec.OnSector = [](TScanResult& Owner, TSector Sector, const uint8_t*) {
      // Hits 0, 10 up to 290, which is the total of 30 checked at the end.
      if (Sector % 10 == 0) Owner.FATTables()->Add(Sector, 512, nullptr);
      return false;
    };
    TPatternStream device(300, 512);
    TScanResult r;
    // Date check off and time check on, the reverse of the round trip test, so swapped options
    // would show. The end sector lies past the device, so the scan stops at 300 and counts as
    // whole.
    r.Scan(300, 512, {0xAB, 0x01}, c.Name, 0xF0, true, device, false, true, nullptr, {}, kAdapters, 0, 0xFFFFFFFF);

    const std::string text = ReportText(r);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(text.c_str());
    ASSERT_TRUE(parsed) << parsed.description() << "\n" << text;
    const pugi::xml_node root = doc.child("ScanResult");
    ASSERT_TRUE(root);
    EXPECT_EQ(std::string(root.child_value("ScanId")), GUIDToText(r.ScanId()));
    EXPECT_STREQ(root.child("options").child_value("CheckDateOfFileDescriptors"), "false");
    EXPECT_STREQ(root.child("options").child_value("CheckTimeOfFileDescriptors"), "true");
    const pugi::xml_node info = root.child("diskInfo");
    EXPECT_STREQ(info.child_value("volumeScan"), "true");
    EXPECT_STREQ(info.child_value("quickScan"), "false");
    EXPECT_STREQ(info.child_value("wholeDiskScanned"), "true");
    EXPECT_STREQ(info.child_value("sectorsCount"), "300");
    EXPECT_STREQ(info.child_value("lastScannedSector"), "300");
    EXPECT_STREQ(info.child_value("mediaByte"), "F0");
    EXPECT_EQ(std::string(info.child_value("diskID")), ItemIdToStr(TItemID{0xAB, 0x01}));
    if (c.ExactBack) EXPECT_EQ(std::string(info.child_value("diskName")), c.Name);
    // Scan was called, not QuickScan, so the report must leave this element out altogether.
    EXPECT_FALSE(root.child("quickScanInfo"));
    std::vector<std::string> tags;
    for (const pugi::xml_node counter : root.child("counters").children()) tags.push_back(counter.name());
    // Comparing the whole list fails on a missing, extra or reordered tag. The report puts each
    // deleted-file counter next to its file counter, while the stream keeps both in the later
    // version 2 block.
    EXPECT_EQ(tags, (std::vector<std::string>{"PartitionTables", "FATBootRecords", "FATFolders", "FATFolderParts",
                                              "FATFiles", "FATDelFiles", "NTFSFileRecords", "NTFSBootRecords",
                                              "NTFSFiles", "NTFSDelFiles", "FileSignatures"}));
    // The children follow the counters: the one list left, then the raw files node.
    EXPECT_STREQ(root.child("TSR_FATTables").child_value("total"), "30");
  }
}
