// Figures of the scan result lists: appending sectors in random order, the sort, lookups by sector,
// and the memory each stored sector takes; then the same on a 3 TiB disk, whose sectors pass 2^32, added in
// the order a scan meets them (rising, a little shuffled as the records of a volume come).
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchRounds.h"
#include "engine/scan/KWScanResult.h"

using namespace kw;

using kwbench::Clock;
using kwbench::SecondsSince;

namespace {

void Run(const char* Title, const std::vector<TSector>& Sectors, const std::vector<TSector>& Probes) {
  const auto items = Integer(Sectors.size());
  const auto lookups = Integer(Probes.size());
  const kwbench::TMemory before = kwbench::MemoryNow();
  auto* list = new TSR_NTFSFiles;
  auto t0 = Clock::now();
  for (TSector s : Sectors) list->Add(s, 512, nullptr);
  const double addSeconds = SecondsSince(t0);
  const kwbench::TMemory after = kwbench::MemoryNow();

  t0 = Clock::now();
  list->SortBySector();
  const double sortSeconds = SecondsSince(t0);

  t0 = Clock::now();
  UInt64 found = 0;
  for (TSector s : Probes) {
    TScanResultFindItem fi;
    if (ScanResultFindFirstItemFromSector(list, s, fi)) found += ScanResultFindItemSector(fi) - s;
  }
  const double lookupSeconds = SecondsSince(t0);

  const double perItem = (double(after.Heap) - double(before.Heap)) / items;
  std::printf("%s\n", Title);
  std::printf("add     %12.0f items/s  (%d items)\n", items / addSeconds, items);
  std::printf("sort    %12.0f items/s\n", items / sortSeconds);
  std::printf("lookup  %12.0f lookups/s  (%d lookups, checksum %llu)\n", lookups / lookupSeconds, lookups,
              static_cast<unsigned long long>(found));
  const Integer record = TSL_DiskPointersArray::ArrayClass.ItemRecordSize;
  if (kwbench::kHeapMeasured)
    std::printf("memory  %12.2f bytes per item (record %d bytes, overhead %.1f %%)\n", perItem, record,
                100.0 * (perItem - record) / record);
  else
    std::printf("memory  not measured: a sanitizer's allocator hides the heap count (record %d bytes)\n", record);
  delete list;
}

}  // namespace

int main() {
  constexpr Integer Items = 10'000'000;
  constexpr Integer Lookups = 1'000'000;
  RegisterKWBaseClasses();
  RegisterKWScanResult();

  std::mt19937 rng(1);
  std::vector<TSector> sectors(Items);
  for (auto& s : sectors) s = rng();
  std::vector<TSector> probes(Lookups);
  for (auto& s : probes) s = rng();
  Run("sectors below 2^32, in random order", sectors, probes);

  constexpr TSector DiskSectors = 0x180000000ull;  // 3 TiB of 512-byte sectors
  std::mt19937_64 wide(2);
  for (auto& s : sectors) s = wide() % DiskSectors;
  std::sort(sectors.begin(), sectors.end());
  for (size_t i = 0; i + 4096 <= sectors.size(); i += 4096)
    std::shuffle(sectors.begin() + std::ptrdiff_t(i), sectors.begin() + std::ptrdiff_t(i + 4096), wide);
  for (auto& s : probes) s = wide() % DiskSectors;
  Run("sectors of a 3 TiB disk, in scan order", sectors, probes);

  UnregisterKWScanResult();
  UnregisterKWBaseClasses();
  return 0;
}
