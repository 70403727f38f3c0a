// The scan asks the HFS adapter only about the sectors the reading threads marked for it, and passes it the
// others in runs: on real HFS and HFS+ disks, and on a disk of both amid dense data with loose catalog records,
// it finds what the scan that offers every sector to the adapter finds, byte for byte of the saved result,
// whether several reading threads or one read the disk, and across the edges of what each thread reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "engine/devices/KWRawDiskImages.h"
#include "tests/devices/DevicesTestSupport.h"
#include "tests/hfs/HFSFixtures.h"
#include "tests/hfs/scan/HFSScanTestSupport.h"
#include "tests/scan/QuickScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

// The HFS disks of the other tests one after another amid random bytes (make_mixed_disk.py tells the layout).
fs::path MixedHFSDisk() {
  const fs::path apm = ApmHfsPlusAndHfsDisk(), plus = HfsPlusXorrisoVolume(), classic = ClassicHFSVolume();
  if (apm.empty() || plus.empty() || classic.empty()) return {};
  return HfsRecipeImage("mixed-hfs-dense.img",
                        {"python3 " + Quote(std::string(KW_SOURCE_DIR) + "/tests/hfs/scan/make_mixed_disk.py") +
                         " @IMG " + Quote(apm.string()) + " " + Quote(plus.string()) + " " + Quote(classic.string())});
}

// The items of every list of the scan result, a line each: the list's class, then each item's sector.
std::vector<std::string> ListedSectors(TScanResult& R) {
  std::vector<std::string> out;
  for (Integer i = 0; i < R.GetChildrensCount(); ++i)
    if (auto* list = dynamic_cast<TSR_Nodes*>(R.GetChildren(i))) {
      std::string line = list->GetStaticClass().ClassName;
      TScanResultFindItem fi;
      for (void* p = ScanResultFindFirstItem(list, fi); p; p = ScanResultFindNextItem(fi))
        line += " " + std::to_string(ScanResultFindItemSector(fi));
      out.push_back(line);
    }
  return out;
}

}  // namespace

TEST(HFSScanTriage, TriagedScanFindsWhatTheExhaustiveScanFinds) {
  KW_REQUIRE_TOOLS("xorriso", "mmls", "hformat", "hcopy", "hdel", "hmkdir");
  const fs::path mixed = MixedHFSDisk();
  KW_REQUIRE_BUILT(mixed);
  RegisterHFSScanClasses();
  const kwtest::TRawImagesRegistered registered;
  enum TWay { wFile, wOneReader, wDevice, wVolume };
  const struct {
    const char* Name;
    fs::path Image;
    Cardinal Bps;
    TWay Way;
    bool LooseRecords;  // catalog records outside nodes are found
  } cases[] = {
      {"xorriso HFS+ disk", XorrisoHFSPlusDisk(2048), 512, wFile, false},
      {"xorriso HFS+ disk in 2048-byte sectors", XorrisoHFSPlusDisk(2048), 2048, wFile, false},
      {"hfsutils HFS volume", ClassicHFSVolume(), 512, wFile, false},
      {"HFS+ and HFS in one map", ApmHfsPlusAndHfsDisk(), 512, wFile, false},
      {"bare HFS+ volume, its free space", HfsPlusXorrisoVolume(), 512, wVolume, false},
      {"mixed disk", mixed, 512, wFile, true},
      {"mixed disk in 4096-byte sectors", mixed, 4096, wFile, true},
      {"mixed disk through one reader", mixed, 512, wOneReader, true},
      {"mixed disk through the device tree", mixed, 512, wDevice, true},
  };
  const TScanAdapterClasses adapters = {&THFSScanFSAdapter::Info};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_FALSE(c.Image.empty());
    TDrives drives;
    const int index = c.Way == wDevice ? OpenImage(drives, TRawDiskImageReader::DeviceNameFor(c.Image.string())) : -1;
    if (c.Way == wDevice) ASSERT_GE(index, 0);
    // The adapter's counters as the scan's last block ends (the adapter goes with the scan).
    using TCounters = std::array<Integer, 5>;
    auto scan = [&](TScanResult& R, bool Exhaustive, TCounters& Counters) {
      TScanResultTestAccess::SetExhaustiveScan(R, Exhaustive);
      const TEngineProgress progress = [&](Integer, Int64, Int64, const std::u16string&, bool&) {
        for (Integer k = 0; k < 5; ++k) Counters[size_t(k)] = R.GetCounterAdapter(HFS_ADAPTER_ID, k);
      };
      TFileStream64 stream(c.Image.string(), fmOpenRead | fmShareDenyNone);
      const Int64 sectors = Int64(fs::file_size(c.Image) / c.Bps);
      bool cancelled = false;
      TOneReaderFileStream oneReader(c.Image.string());
      switch (c.Way) {
        case wFile:
        case wOneReader:
          R.Scan(sectors, c.Bps, {1}, "image", 0xF8, false,
                 c.Way == wFile ? static_cast<TStream64&>(stream) : oneReader, false, false, progress, {}, adapters, 0,
                 0xFFFFFFFF);
          break;
        case wDevice:
          ASSERT_TRUE(R.ScanDrive(drives, drives.GetItemIdByIndex(index), false, false, progress, cancelled, {}, adapters));
          break;
        case wVolume:
          ASSERT_TRUE(R.QuickScan(sectors, c.Bps, {1}, "image", 0xF8, stream, false, false, progress, nullptr, {}, adapters));
          break;
      }
      ASSERT_TRUE(R.WholeDiskScanned());
    };
    TScanResult triaged, exhaustive;
    TCounters counted{}, counter{};
    scan(triaged, false, counted);
    scan(exhaustive, true, counter);
    const std::vector<std::string> found = ListedSectors(triaged);
    EXPECT_EQ(found, ListedSectors(exhaustive));
    EXPECT_EQ(counted, counter);
    for (Integer k = 0; k < SCAN_COUNTERS_COUNT; ++k)
      EXPECT_EQ(triaged.GetCounter(TScanCounter(k)), exhaustive.GetCounter(TScanCounter(k))) << "counter " << k;
    EXPECT_TRUE(SavedWithoutId(triaged) == SavedWithoutId(exhaustive));
    // What the disks hold is found at all: nodes, and where descriptors were cleared, loose records.
    EXPECT_GT(counted[hfsCntBTreeNodes], 0);
    EXPECT_GT(counted[hfsCntFiles], 0);
    auto* loose = triaged.FindDirectChild<TSR_HFSPlusBTCatalogRecords>();
    EXPECT_EQ(loose && loose->GetTotalItemsCount() > 10, c.LooseRecords);
  }
}

// Catalog leaf nodes whose descriptor lies in the last sectors of one reading thread's chunk and whose records
// lie in the next, and loose record pairs whose second record or key length lies in the next chunk, amid
// random bytes: each thread marks only the chunk it read, and the scan still finds every one, read by several
// threads (chunks of 512 KiB) or by one (1 MiB), as the exhaustive scan does.
TEST(HFSScanTriage, FindsAcrossTheEdgesOfTheReadersChunks) {
  RegisterHFSScanClasses();
  constexpr Cardinal kChunk = 1024, kSectors = 24 * kChunk;
  std::mt19937 random(65);
  std::vector<uint8_t> disk(size_t(kSectors) * 512);
  for (auto& b : disk) b = uint8_t(random());
  std::vector<uint8_t> pair = ThreadRecord();
  const std::vector<uint8_t> second = ThreadRecord();
  pair.insert(pair.end(), second.begin(), second.end());
  std::vector<Cardinal> nodes, records;
  for (Cardinal k = 1; k < kSectors / kChunk; ++k) {
    const Cardinal edge = k * kChunk;
    if (k % 2) {
      const Cardinal at = edge - 1 - k / 2 % 4;
      PutNode(disk.data() + size_t(at) * 512, 4096, 0xFF, 1, {ThreadRecord(), ThreadRecord()});
      nodes.push_back(at);
    } else {
      // The second record starts in the next chunk; at 506 the key's name length does.
      const size_t offset = k % 4 ? 490 : 506;
      std::copy(pair.begin(), pair.end(), disk.begin() + Int64(size_t(edge - 1) * 512 + offset));
      records.push_back(edge - 1);
    }
  }
  const fs::path image = ScratchDir() / "edges.img";
  ASSERT_TRUE(WriteFile(image, disk));
  const TScanAdapterClasses adapters = {&THFSScanFSAdapter::Info};
  auto scan = [&](TScanResult& R, bool OneReader, bool Exhaustive) {
    TScanResultTestAccess::SetExhaustiveScan(R, Exhaustive);
    TFileStream64 file(image.string(), fmOpenRead | fmShareDenyNone);
    TOneReaderFileStream one(image.string());
    R.Scan(kSectors, 512, {1}, "edges", 0xF8, false, OneReader ? static_cast<TStream64&>(one) : file, false, false,
           nullptr, {}, adapters, 0, 0xFFFFFFFF);
    ASSERT_TRUE(R.WholeDiskScanned());
  };
  TScanResult exhaustive;
  scan(exhaustive, false, true);
  for (const bool oneReader : {false, true}) {
    SCOPED_TRACE(oneReader ? "one reading thread" : "several reading threads");
    TScanResult triaged;
    scan(triaged, oneReader, false);
    auto sectors = [](TSR_Nodes* List) {
      std::vector<Cardinal> out;
      for (const THFSBTreeNodeRecord& r : ListItems<THFSBTreeNodeRecord>(List)) out.push_back(Cardinal(r.Sector));
      return out;
    };
    const std::vector<Cardinal> foundNodes = sectors(triaged.FindDirectChild<TSR_HFSPlusBTCatalogNodes>());
    const std::vector<Cardinal> foundRecords = sectors(triaged.FindDirectChild<TSR_HFSPlusBTCatalogRecords>());
    for (const Cardinal s : nodes)
      EXPECT_NE(std::find(foundNodes.begin(), foundNodes.end(), s), foundNodes.end()) << "node at " << s;
    for (const Cardinal s : records)
      EXPECT_NE(std::find(foundRecords.begin(), foundRecords.end(), s), foundRecords.end()) << "records at " << s;
    EXPECT_EQ(ListedSectors(triaged), ListedSectors(exhaustive));
    EXPECT_TRUE(SavedWithoutId(triaged) == SavedWithoutId(exhaustive));
  }
}
