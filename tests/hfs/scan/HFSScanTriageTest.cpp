// The scan asks the HFS adapter only about the sectors the reading threads marked for it, and passes it the
// others in runs: on real HFS and HFS+ disks, and on a disk of both amid dense data with loose catalog records,
// it finds what the scan that offers every sector to the adapter finds, byte for byte of the saved result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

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
  RegisterKWDrivesInterface();
  RegisterKWRawDiskImages();
  struct TLeave {
    ~TLeave() {
      UnregisterKWRawDiskImages();
      UnregisterKWDrivesInterface();
    }
  } leave;
  enum TWay { wFile, wDevice, wVolume };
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
      switch (c.Way) {
        case wFile:
          R.Scan(sectors, c.Bps, {1}, "image", 0xF8, false, stream, false, false, progress, {}, adapters, 0, 0xFFFFFFFF);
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
