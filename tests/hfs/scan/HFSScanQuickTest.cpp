// The quick scan of an HFS+ volume: the space its catalog and extents files and its files hold, against the
// byte runs fiwalk reads; the quick-scan record against fsstat; a volume wrapped in an HFS master directory
// block, whose blocks count from the embedded volume's start; progress and cancelling.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>

#include "tests/hfs/HFSFixtures.h"
#include "tests/hfs/scan/HFSScanPeers.h"
#include "tests/hfs/scan/HFSScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

fs::path Sample(const std::string& Archive, const std::string& Member, const std::string& Name) {
  return UnpackedSample(fs::path(KW_TESTDATA_DIR) / "hfs" / Archive, Member, fs::path(KW_FIXTURE_DIR) / "hfs", Name);
}

bool Covered(const TRunList& Used, uint64_t First, uint64_t End) {  // sectors [First, End)
  for (const auto& r : Used)
    if (r.LCN <= First && First < UInt64(r.LCN) + r.Size) {
      if (UInt64(r.LCN) + r.Size >= End) return true;
      First = UInt64(r.LCN) + r.Size;
    }
  return First >= End;
}

struct TQuick {
  bool Result = false;
  TRunList Used;
  std::vector<TRunList> Events;
  std::vector<std::pair<Int64, Int64>> Progress;  // position, total of code 70
  std::unique_ptr<TScanResult> R;
  THFSScanFSAdapter* A = nullptr;
  std::unique_ptr<THFSScanFSAdapter> Own;
};

// The adapter's quick scan of the image from its sector 0; CancelAt stops it at that progress position.
TQuick QuickScan(const fs::path& Image, Int64 CancelAt = -1) {
  RegisterHFSScanClasses();
  TQuick q;
  q.R = std::make_unique<TScanResult>();
  q.Own = std::make_unique<THFSScanFSAdapter>(*q.R);
  q.A = q.Own.get();
  q.A->CreateScanResultSubnodes();
  TFileStream64 stream(Image.string(), fmOpenRead | fmShareDenyNone);
  std::vector<Byte> buffer(256 * 512);
  bool cancel = false;
  TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string&, bool& Cancel) {
    EXPECT_EQ(Code, EP_QUICK_SCAN_HFS_FILES);
    q.Progress.push_back({Position, Total});
    if (CancelAt >= 0 && Position >= CancelAt) Cancel = true;
  };
  TOnGotRunListEvent onRuns = [&](TFileRunListType Kind, Cardinal Value, const TRunList& Runs) {
    EXPECT_EQ(Kind, frltAdapterFile);
    EXPECT_EQ(Value, HFS_ADAPTER_ID);
    q.Events.push_back(Runs);
  };
  q.Result = q.A->FileSystemScan(stream, Int64(fs::file_size(Image) / 512), 512, buffer.data(), Integer(buffer.size()),
                                 progress, onRuns, &cancel, q.Used);
  return q;
}

// Wraps a bare HFS+ volume (4096-byte blocks) in an HFS master directory block whose allocation blocks begin
// at sector 16; the embedded volume starts at its block 3, sector 40.
std::vector<uint8_t> Wrapped(const fs::path& Volume, uint32_t& EmbeddedStart) {
  const std::vector<uint8_t> vol = ReadFile(Volume);
  const uint32_t blocks = uint32_t(vol.size() / 4096);
  std::vector<uint8_t> image(40 * 512, 0);
  image.insert(image.end(), vol.begin(), vol.end());
  image.resize(image.size() + 64 * 512, 0);
  uint8_t* m = image.data() + 1024;
  auto be16 = [](uint8_t* P, uint32_t V) { P[0] = uint8_t(V >> 8), P[1] = uint8_t(V); };
  auto be32 = [](uint8_t* P, uint32_t V) {
    for (int i = 0; i < 4; ++i) P[i] = uint8_t(V >> (24 - 8 * i));
  };
  m[0] = 'B', m[1] = 'D';
  be32(m + 2, 3000000000u);  // drCrDate
  be16(m + 14, 3);           // drVBMSt
  be16(m + 18, uint16_t(blocks + 4));
  be32(m + 20, 4096);  // drAlBlkSiz
  be16(m + 28, 16);    // drAlBlSt
  m[36] = 7;
  std::memcpy(m + 37, "Wrapper", 7);
  m[0x7C] = 'H', m[0x7D] = '+';
  be16(m + 0x7E, 3);
  be16(m + 0x80, uint16_t(blocks));
  EmbeddedStart = 16 + 8 * 3;
  return image;
}

}  // namespace

// Bare HFS+ volumes of xorriso and of macOS (one journaled): every file's runs fiwalk reads, and those of
// the catalog and extents files, lie in the used space; nothing of it lies outside the volume; the record
// holds what fsstat reads.
TEST(HFSQuickScan, UsedSpaceOfHFSPlusVolumes) {
  KW_REQUIRE_TOOLS("fiwalk", "fsstat");
  const fs::path images[] = {HfsPlusXorrisoVolume(),
                             Sample("dfvfs-hfsplus.raw.xz", "", "dfvfs-hfsplus.raw"),
                             Sample("nps-2009-hfsjtest1.gen1.zip", "image.gen1.dmg", "nps-hfsjtest1.img")};
  for (const fs::path& image : images) {
    KW_REQUIRE_BUILT(image);
    SCOPED_TRACE(image.filename().string());
    const uint64_t sectors = fs::file_size(image) / 512;
    const uint32_t blockSize = std::stoul(FsstatValue(image, 0, "Allocation Block Size"));
    const uint32_t spc = blockSize / 512;
    TQuick q = QuickScan(image);
    ASSERT_TRUE(q.Result);
    ASSERT_FALSE(q.Used.empty());
    for (size_t i = 1; i < q.Used.size(); ++i) ASSERT_GT(q.Used[i].LCN, q.Used[i - 1].LCN + q.Used[i - 1].Size);
    EXPECT_LE(UInt64(q.Used.back().LCN) + q.Used.back().Size, sectors);
    for (const auto& [name, runs] : FiwalkRuns(image.string())) {
      if (name == "$AllocationFile" || name == "$AttributesFile" || name == "$StartupFile" || name == "$BadBlockFile")
        continue;  // not read by the quick scan: the sector scan examines them
      for (const TByteRun& r : runs) {
        const uint64_t first = r.Offset / 512, end = (r.Offset + r.Length + blockSize - 1) / blockSize * spc;
        EXPECT_TRUE(Covered(q.Used, first, end)) << name << " at " << first;
      }
    }
    // The event carries the same runs the used space merges.
    TSpaceCollector collector;
    for (const auto& e : q.Events) collector.AddRunList(e);
    TRunList merged;
    collector.GetSpace(merged);
    EXPECT_EQ(merged, q.Used);

    auto* info = q.R->FindDirectChild<TSL_HFSQuickScanInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->HFSPlus);
    EXPECT_FALSE(info->HasWrapper);
    EXPECT_EQ(info->ZeroLCN, 0u);
    EXPECT_EQ(info->SPC, spc);
    const std::string range = FsstatValue(image, 0, "Block Range");
    EXPECT_EQ(info->TotalClusters, std::stoul(range.substr(range.find('-') + 1)) + 1);
    pugi::xml_document doc;
    const std::string text = ReportText(*info);
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    std::string created = FsstatValue(image, 0, "Creation Date");
    created.erase(created.find(" (UTC)"));
    EXPECT_EQ(std::string(doc.child("TSL_HFSQuickScanInfo").child_value("CrDate")), created);
    EXPECT_FALSE(doc.select_node("//HFSPlusVolumeHeader").node().empty());

    // Progress: first 0 of 10, then one report per sector of the two files.
    ASSERT_GE(q.Progress.size(), 2u);
    EXPECT_EQ(q.Progress.front(), (std::pair<Int64, Int64>{0, 10}));
    EXPECT_EQ(q.Progress.back().first, q.Progress.back().second);
  }
}

// A volume wrapped in an HFS master directory block: its blocks count from the embedded volume's start, so
// the used space is the bare volume's moved by that start, and the record shows the wrapper.
TEST(HFSQuickScan, WrappedVolumeCountsFromTheEmbeddedStart) {
  const fs::path bare = Sample("dfvfs-hfsplus.raw.xz", "", "dfvfs-hfsplus.raw");
  KW_REQUIRE_BUILT(bare);
  uint32_t start = 0;
  const fs::path wrapped = fs::path(KW_FIXTURE_DIR) / "hfs" / ("wrapped-" + std::to_string(getpid()) + ".img");
  ASSERT_TRUE(WriteFile(wrapped, Wrapped(bare, start)));
  struct TRemove {
    fs::path P;
    ~TRemove() { fs::remove(P); }
  } remove{wrapped};

  const TQuick plain = QuickScan(bare);
  const TQuick q = QuickScan(wrapped);
  ASSERT_TRUE(plain.Result);
  ASSERT_TRUE(q.Result);
  TRunList moved = plain.Used;
  for (auto& r : moved) r.LCN += start;
  EXPECT_EQ(q.Used, moved);
  auto* info = q.R->FindDirectChild<TSL_HFSQuickScanInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->HasWrapper);
  EXPECT_TRUE(info->HFSPlus);
  EXPECT_EQ(info->ZeroLCN, start);
  EXPECT_EQ(info->FirstVH.Sector, start + 2);
  pugi::xml_document doc;
  const std::string text = ReportText(*info);
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  EXPECT_STREQ(doc.select_node("//WrapperMDB/HFSMDB/EmbeddedSig").node().child_value(), "2B48");
  EXPECT_STREQ(doc.select_node("//WrapperMDB/HFSMDB/EmbeddedC").node().child_value(), "3");

  // The partition answer names the embedded volume and reads its root folder's name from the catalog.
  std::u16string label, fsName;
  TFileStream64 stream(wrapped.string(), fmOpenRead | fmShareDenyNone);
  EXPECT_TRUE(THFSScanFSAdapter::IsYourPartition(stream, 512, 0, Cardinal(fs::file_size(wrapped) / 512), true, label,
                                                 fsName));
  EXPECT_EQ(fsName, u"HFS+");
  EXPECT_EQ(label, u"hfsplus_test") << "fsstat's volume name";

  // The sector scan finds the wrapper's block and the embedded volume's header.
  THFSScan s = ScanHFSImage(wrapped);
  const auto mdbs = ListItems<THFSMDBRecord>(s.R->FindDirectChild<TSR_HFSMDBs>());
  ASSERT_EQ(mdbs.size(), 1u);
  EXPECT_EQ(mdbs[0].EmbedSigWord, 0x2B48);
  EXPECT_EQ(ListSectors<TSR_HFSPlusVHs>(*s.R).front(), start + 2);
}

// Through the volume scan: the quick scan reads the catalog and extents files, the sector scan the space left.
TEST(HFSQuickScan, VolumeScanExaminesOnlyTheFreeSpace) {
  const fs::path image = Sample("dfvfs-hfsplus.raw.xz", "", "dfvfs-hfsplus.raw");
  KW_REQUIRE_BUILT(image);
  THFSScan s = ScanHFSImage(image, 512, true);
  EXPECT_TRUE(s.QuickScanResult);
  EXPECT_TRUE(s.R->WholeDiskScanned());
  EXPECT_TRUE(s.R->DoneQuickScan());
  EXPECT_EQ(s.R->QuickScanInfo().FileSystem, qsfsAdapter);
  // The quick scan took the catalog's nodes and the free-space scan the rest: each once, as the full scan has
  // them.
  const THFSScan full = ScanHFSImage(image);
  EXPECT_EQ(ListSectors<TSR_HFSPlusBTCatalogNodes>(*s.R), ListSectors<TSR_HFSPlusBTCatalogNodes>(*full.R));
  EXPECT_EQ(ListSectors<TSR_HFSBTHeaderNodes>(*s.R), ListSectors<TSR_HFSBTHeaderNodes>(*full.R));
  EXPECT_EQ(ListSectors<TSR_HFSPlusVHs>(*s.R), ListSectors<TSR_HFSPlusVHs>(*full.R));
  EXPECT_NE(s.R->FindDirectChild<TSL_HFSQuickScanInfo>(), nullptr);
}

// Cancelled half-way: the volume was found, the used space is not produced, and the adapter leaves its quick
// scan.
TEST(HFSQuickScan, CancelStopsAtOnce) {
  const fs::path image = Sample("dfvfs-hfsplus.raw.xz", "", "dfvfs-hfsplus.raw");
  KW_REQUIRE_BUILT(image);
  const TQuick whole = QuickScan(image);
  ASSERT_GT(whole.Progress.size(), 4u);
  const TQuick q = QuickScan(image, 3);
  EXPECT_TRUE(q.Result);
  EXPECT_TRUE(q.Used.empty());
  EXPECT_EQ(q.Progress.back().first, 3);

  // A stream holding no HFS volume: no record is left.
  const fs::path none = fs::path(KW_FIXTURE_DIR) / "hfs" / ("zeros-" + std::to_string(getpid()) + ".img");
  ASSERT_TRUE(WriteFile(none, std::vector<uint8_t>(64 * 512, 0)));
  const TQuick z = QuickScan(none);
  fs::remove(none);
  EXPECT_FALSE(z.Result);
  EXPECT_EQ(z.R->FindDirectChild<TSL_HFSQuickScanInfo>(), nullptr);
}
