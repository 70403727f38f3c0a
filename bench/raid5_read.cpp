// Reading a RAID 5 volume of four members with one member missing (so every stripe row that held data on
// it is rebuilt from the other three) through TDrives::ReadSectors, beside a plain read of one member
// image through the same path and a plain read loop of that file. The three reads alternate over several
// rounds (page cache warm); min and median of each, and of the RAID 5 / member ratio per round.
//   bench_raid5_read [volume size in MiB, default 1024] [scratch folder, default /tmp] [rounds, default 5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/BenchRounds.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/filesystems/KWLDM.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

constexpr Cardinal kBlockSectors = 2048;  // the scan reads 1 MiB at a time
constexpr int kMembers = 4;
constexpr Int64 kStripe = 128;  // 64 KiB, as dynamic disks make it

double Seconds(std::chrono::steady_clock::time_point Since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Since).count();
}

// Member contents do not matter for the speed; random data keeps the XOR honest.
void MakeMember(const fs::path& Path, uint64_t Size, uint64_t Seed) {
  if (fs::exists(Path) && fs::file_size(Path) == Size) return;
  FILE* f = fopen(Path.c_str(), "wb");
  if (!f) {
    perror("create member");
    exit(1);
  }
  std::mt19937_64 gen(Seed);
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t done = 0; done < Size; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&chunk[i], &v, 8);
    }
    fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), Size - done), f);
  }
  fclose(f);
}

// Seconds to read the device from start to end.
double ReadDevice(TDrives& Drives, int Index, uint64_t Sectors) {
  std::vector<uint8_t> buf(size_t(kBlockSectors) * 512);
  const auto t = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < Sectors; s += kBlockSectors)
    if (!Drives.ReadSectors(Index, Cardinal(s), Cardinal(std::min<uint64_t>(kBlockSectors, Sectors - s)), buf.data(),
                            nullptr)) {
      fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(s));
      exit(1);
    }
  return Seconds(t);
}

// Seconds to read the file from start to end.
double PlainLoop(const fs::path& Path) {
  int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(size_t(kBlockSectors) * 512);
  const auto t = std::chrono::steady_clock::now();
  uint64_t total = 0;
  ssize_t r;
  while ((r = read(fd, buf.data(), buf.size())) > 0) total += uint64_t(r);
  const double s = Seconds(t);
  close(fd);
  if (total != uint64_t(fs::file_size(Path))) fprintf(stderr, "short read of %s\n", Path.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") / "kw-bench-raid5";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  fs::create_directories(dir);
  const uint64_t rowSectors = uint64_t(kStripe) * (kMembers - 1);
  const uint64_t volumeSectors = (mib * 2048 + rowSectors - 1) / rowSectors * rowSectors;
  const uint64_t memberSectors = volumeSectors / (kMembers - 1);

  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  {
    TDrives drives;
    std::vector<int> index;
    // Member 2 is missing: only three files exist.
    for (int m = 0; m < kMembers; ++m) {
      if (m == 2) {
        index.push_back(-1);
        continue;
      }
      const fs::path p = dir / ("member" + std::to_string(m) + ".img");
      MakeMember(p, memberSectors * 512, uint64_t(m) + 1);
      TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(p.string()), false);
      std::string err;
      if (!img->Open(err)) {
        fprintf(stderr, "open %s: %s\n", p.c_str(), err.c_str());
        return 1;
      }
      drives.CreateIndex(false);
      index.push_back(img->FInternalIndex);
    }
    auto* groups = new TST_UserGroups(&drives);
    auto* group = new TST_LDMGroup(groups);
    auto* vol = new TST_LDMVolume(group);
    vol->Data.Size = Int64(volumeSectors);
    auto* comp = new TST_LDMComponent(vol);
    comp->Data.ComponentType = COMPONENT_TYPE_RAID5_BKDYN;
    comp->Data.StripeSize = kStripe;
    for (int m = 0; m < kMembers; ++m) {
      auto* p = new TSL_LDMPartition(comp);
      p->Data.Start = 0;
      p->DiskLogicalStart = 0;
      p->Data.Size = Int64(memberSectors);
      p->DiskAssigned = index[size_t(m)] >= 0;
      p->DiskNo = std::max(0, index[size_t(m)]);
    }
    drives.CreateIndex(false);

    // Warm the page cache so both figures measure the engine, not the disk.
    for (int m = 0; m < kMembers; ++m)
      if (m != 2) PlainLoop(dir / ("member" + std::to_string(m) + ".img"));
    kwbench::TSamples plain, member, raid, ratio;
    for (int r = 0; r < rounds; ++r) {
      plain.Add(PlainLoop(dir / "member0.img"));
      const double m = ReadDevice(drives, index[0], memberSectors);
      const double v = ReadDevice(drives, vol->InternalIndex, volumeSectors);
      member.Add(m);
      raid.Add(v);
      // Throughput ratio: (volume bytes / volume time) / (member bytes / member time).
      ratio.Add((double(volumeSectors) / v) / (double(memberSectors) / m));
    }
    printf("volume %llu MiB, %d members, one missing, 64 KiB stripes, %u-sector reads, %d rounds\n",
           static_cast<unsigned long long>(volumeSectors / 2048), kMembers, kBlockSectors, rounds);
    kwbench::PrintTimes("plain read loop of one member file", plain, double(memberSectors) * 512 / 1e6, "MB/s");
    kwbench::PrintTimes("one member image through TDrives", member, double(memberSectors) * 512 / 1e6, "MB/s");
    kwbench::PrintTimes("degraded RAID 5 through TDrives", raid, double(volumeSectors) * 512 / 1e6, "MB/s");
    kwbench::PrintRatio("ratio RAID 5 / member (MB/s)", ratio);
    printf("  (target: ratio at least 0.5)\n");
    // Why the target is a ceiling: per byte delivered, a member read is one kernel copy; a degraded row whose
    // missing column holds data copies three stripes and XORs two into the third to give that column.
    printf("  (bound: a degraded read moves about twice the memory a member read does per byte delivered, so 0.5 is\n"
           "   the ceiling of this path on a memory-bound machine, reached only when the member read is not memory-bound)\n");
  }
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return 0;
}
