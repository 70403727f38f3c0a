// Figures of the scan result lists: appending sectors in random order, the sort, lookups by sector,
// and the memory each stored sector takes.
#include <cstdio>
#include <random>
#include <vector>

#include "BenchRounds.h"
#include "engine/scan/KWScanResult.h"

using namespace kw;

using kwbench::Clock;
using kwbench::SecondsSince;

int main() {
  constexpr Integer Items = 10'000'000;
  constexpr Integer Lookups = 1'000'000;
  RegisterKWBaseClasses();
  RegisterKWScanResult();

  std::mt19937 rng(1);
  std::vector<Cardinal> sectors(Items);
  for (auto& s : sectors) s = rng();
  std::vector<Cardinal> probes(Lookups);
  for (auto& s : probes) s = rng();

  const kwbench::TMemory before = kwbench::MemoryNow();
  auto* list = new TSR_NTFSFiles;
  auto t0 = Clock::now();
  for (Cardinal s : sectors) list->Add(s, 512, nullptr);
  const double addSeconds = SecondsSince(t0);
  const kwbench::TMemory after = kwbench::MemoryNow();

  t0 = Clock::now();
  list->SortBySector();
  const double sortSeconds = SecondsSince(t0);

  t0 = Clock::now();
  UInt64 found = 0;
  for (Cardinal s : probes) {
    TScanResultFindItem fi;
    if (ScanResultFindFirstItemFromSector(list, s, fi)) found += ScanResultFindItemSector(fi) - s;
  }
  const double lookupSeconds = SecondsSince(t0);

  const double perItem = (double(after.Heap) - double(before.Heap)) / Items;
  std::printf("add     %12.0f items/s  (%d items)\n", Items / addSeconds, Items);
  std::printf("sort    %12.0f items/s\n", Items / sortSeconds);
  std::printf("lookup  %12.0f lookups/s  (%d lookups, checksum %llu)\n", Lookups / lookupSeconds, Lookups,
              static_cast<unsigned long long>(found));
  const Integer record = TSL_DiskPointersArray::ArrayClass.ItemRecordSize;
  if (kwbench::kHeapMeasured)
    std::printf("memory  %12.2f bytes per item (record %d bytes, overhead %.1f %%)\n", perItem, record,
                100.0 * (perItem - record) / record);
  else
    std::printf("memory  not measured: a sanitizer's allocator hides the heap count (record %d bytes)\n", record);
  delete list;
  UnregisterKWScanResult();
  UnregisterKWBaseClasses();
  return 0;
}
