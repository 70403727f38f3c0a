// The layout search at its limits: fourteen candidates that all fit one below the other, so every subset
// of up to ten of them is a layout, scored three times over. Prints the time of one analysis.
#include <cstdio>
#include <memory>

#include "BenchRounds.h"
#include "engine/partitions/KWPartitions.h"

namespace kw {
// Times the layout search alone, on candidates built in memory instead of taken from a scan. A
// scan result is filled in by hand through the access class below and shared by all rounds. Each
// round then takes a new partitions object, lets it run its normal search first, builds seven NTFS
// and seven FAT32 candidates, and puts only the combination step under the clock.
class TScanResultTestAccess {
public:
  static void Prepare(TScanResult& R, Cardinal DiskSectors) {
    R.CreateScanLists();
    R.FDiskSectors = DiskSectors;
    R.FBytesPerSector = 512;
    R.FMediaByte = 0xF8;
  }
};
}  // namespace kw

using namespace kw;

int main() {
  RegisterKWBaseClasses();
  RegisterKWScanResult();
  RegisterKWPartitions();
  constexpr Cardinal Disk = 16'000'000;
  TScanResult scan;
  TScanResultTestAccess::Prepare(scan, Disk);
  kwbench::TSamples seconds;
  Integer layouts = 0, nodes = 0;
  for (int round = 0; round < 7; ++round) {
    TPartitions partitions;
    TPartitionsOptions options;
    options.ForceRAWRecovery = true;  // only the device facts
    partitions.SearchPartitions(&scan, options, nullptr, nullptr, {});
    TNTFSPossiblePartitions ntfs;
    TFATPossiblePartitions fat;
    for (Cardinal i = 0; i < 7; ++i) {
      auto c = std::make_unique<TNTFSPossiblePartition>();
      c->Flags = NTFS_PRT_FROM_FIRST_BOOT | NTFS_PRT_FROM_LAST_BOOT;
      // Starts are 1,000,000 sectors apart and volumes 900,000 long, so neighbours never overlap:
      // the last NTFS one covers 6,002,048 to 6,902,047, below the first FAT start at 8,000,000.
      c->ZC = 2048 + i * 1'000'000;
      c->SPC = 8;
      c->Boot.Sector = static_cast<Cardinal>(c->ZC);
      c->BootSector = c->ZC;
      c->Boot.SectPerCluster = 8;
      c->Boot.TotalSectors = 900'000;
      c->FilesWeight = i;
      ntfs.push_back(std::move(c));
      auto f = std::make_unique<TFATPossiblePartition>();
      f->Flags = FAT_PRT_FROM_BOOT32 | FAT_PRT_FROM_BOOT32_COPY;
      // The last one starts at 14,000,000 and ends before 14,900,000, inside the 16,000,000-sector
      // disk.
      f->Boot.Sector = 8'000'000 + i * 1'000'000;
      f->BootSector = f->Boot.Sector;
      f->Boot.SectPerCluster = 8;
      f->Boot.ReservedSectors = 32;
      f->Boot.NofFAT = 2;
      // 900 sectors hold 115,200 four-byte entries, enough for the 112,271 clusters that follow
      // the tables.
      f->Boot.SectorsPerFAT = 900;
      f->Boot.SectorsCnt = 900'000;
      f->SPC = 8;
      // First data sector, after the reserved sectors and both FATs (2 * 900): 8,001,832 for i =
      // 0.
      f->SC = f->Boot.Sector + 32 + 1800;
      f->FoldersWeight = i;
      fat.push_back(std::move(f));
    }
    TPartitionsAdapterArray adapters;
    const auto t0 = kwbench::Clock::now();
    partitions.SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, &scan, nullptr, nullptr, {});
    seconds.Add(kwbench::SecondsSince(t0));
    // Overwritten each round, so the printed counts are those of the last one.
    layouts = partitions.Criterions() ? partitions.Criterions()->CriterionsCount() : 0;
    nodes = partitions.PartitionsList() ? partitions.PartitionsList()->ChildrensCount() : 0;
  }
  std::printf("layout search, 14 candidates, up to 10 per layout: %d layouts in pass 1, %d nodes\n", layouts, nodes);
  std::printf("one analysis: min %.3f s, median %.3f s, max %.3f s over %zu rounds (target: under 1 s)\n",
              seconds.Min(), seconds.Median(), seconds.Max(), seconds.Count());
  return 0;
}
