// The HFS adapter in a full scan of a disk of more than 2^32 sectors: an Apple-partitioned HFS+ disk placed past
// sector 2^32 gives every list the sectors the same disk gives alone, each moved by where it lies, and the
// session stream keeps them.
#include <gtest/gtest.h>

#include <map>

#include "engine/hfs/scan/KWHFSScanResult.h"
#include "hfs/scan/HFSScanTestSupport.h"
#include "scan/LargeDiskTestSupport.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Every list of a scan result by class name, with its sectors.
std::map<std::string, std::vector<TSector>> AllLists(TScanResult& R) {
  std::map<std::string, std::vector<TSector>> out;
  for (Integer i = 0; i < R.GetChildrensCount(); ++i)
    if (auto* list = dynamic_cast<TSR_Nodes*>(R.GetChildren(i))) {
      auto& sectors = out[list->GetStaticClass().ClassName];
      TScanResultFindItem fi;
      for (void* p = ScanResultFindFirstItem(list, fi); p; p = ScanResultFindNextItem(fi))
        sectors.push_back(ScanResultFindItemSector(fi));
    }
  return out;
}

}  // namespace

TEST(HFSScanLargeDisk, HFSPlusDiskPast2To32AtItsOwnSectors) {
  KW_REQUIRE_TOOLS("xorriso");
  const fs::path image = XorrisoHFSPlusDisk(2048);
  KW_REQUIRE_BUILT(image);
  RegisterHFSScanClasses();
  const std::vector<uint8_t> bytes = ReadFile(image);
  const TSector sectors = bytes.size() / 512, start = kPast32 + 4096;
  const TScanAdapterClasses adapters = {&THFSScanFSAdapter::Info};

  // The same disk of the same size, once at its start and once past 2^32.
  auto scanAt = [&](TSector At, TScanResult& R) {
    TPlantedDrives drives;
    drives.AddDisk(kLargeDiskSectors);
    drives.Plant(At, bytes);
    TDiskStream stream(&drives, 0);
    R.Scan(Int64(kLargeDiskSectors), 512, {1}, "disk", 0xF8, false, stream, false, false, nullptr, {}, adapters, At,
           At + sectors);
  };
  TScanResult near, far;
  scanAt(0, near);
  scanAt(start, far);
  std::map<std::string, std::vector<TSector>> expected = AllLists(near);
  ASSERT_FALSE(expected["TSR_HFSPlusVHs"].empty());
  ASSERT_FALSE(expected["TSR_HFSPlusBTCatalogNodes"].empty());
  for (auto& [name, list] : expected)
    for (TSector& v : list) v += start;
  EXPECT_EQ(AllLists(far), expected);

  TMemoryStream out;
  TStaticWriter(out).Write(far);
  TMemoryStream in(out.Data());
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* back = dynamic_cast<TScanResult*>(loaded.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(AllLists(*back), expected);
  EXPECT_EQ(ReportText(*back), ReportText(far));
}
