// RAID reconstruction of a 4-member RAID 5 (left-symmetric, 64 KiB stripes) of 1 GiB members holding an
// ntfs-3g filled NTFS volume: the time of each stage (scan of the members' beginnings, probing, deltas,
// configuration search) and the result found. The members are sparse files made once in the scratch folder.
//   bench_raid_reconstruct [scratch folder, default /tmp/kw-bench-raid] [member MiB, default 1024]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUnits.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWRAIDReconstruction.h"
#include "engine/scan/KWScanResult.h"

using namespace kw;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMembers = 4;
// In sectors; also the unit of kLead and of the offsets in the result.
constexpr int64_t kChunk = 128;
constexpr int64_t kLead = 34;  // puts a row boundary inside the second probe's window

double Since(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

// Goes through the shell, so redirections in Command work; callers take any result but 0 as
// failure.
int Run(const std::string& Command) {
  std::printf("$ %s\n", Command.c_str());
  return std::system(Command.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : "/tmp/kw-bench-raid";
  const int64_t memberMiB = argc > 2 ? std::atoll(argv[2]) : 1024;
  // The fixture scripts are looked up in the source tree by the path this file had when it was
  // compiled, so that tree must still be there at run time.
  const fs::path source = fs::path(__FILE__).parent_path().parent_path();
  fs::create_directories(dir);
  const fs::path volume = dir / "ntfs.img";
  if (!fs::exists(volume) &&
      Run((source / "tests/fixtures/make_raid_ntfs.sh").string() + " " + volume.string() + " 64 7000 >/dev/null") != 0)
    return 1;
  std::vector<uint8_t> v(fs::file_size(volume));
  std::ifstream(volume, std::ios::binary).read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
  // Byte 48 of an NTFS boot sector holds the MFT's first cluster and byte 13 the sectors per
  // cluster: cluster 4 with 8 sectors each gives sector 32.
  int64_t lcn = 0;
  std::memcpy(&lcn, v.data() + 48, 8);
  const int64_t mftStart = lcn * v[13];
  // Counts in steps of two sectors, one 1024-byte record, up to the first place without the FILE
  // signature, so it covers only the unbroken first part of the MFT.
  int64_t mftSectors = 0;
  while (std::memcmp(v.data() + (mftStart + mftSectors) * 512, "FILE", 4) == 0) mftSectors += 2;
  // Solved so that place + mftStart + half the MFT is data sector 96384: 2 * 16065 + 32 - 34 =
  // 32128, which is exactly 251 stripes of 128, times the three data columns. The middle of the
  // MFT thus falls on a row boundary, at most 7 sectors off after the rounding to 8.
  int64_t place = (2 * 16065 + 32 - kLead) * (kMembers - 1) - mftStart - mftSectors / 2;
  place -= place % 8;
  // Whole rows only: (1024 * 2048 - 34) / 128 gives 16383.
  const int64_t rows = (memberMiB * 2048 - kLead) / kChunk;
  // The names carry only the member size, and only the last member is looked for below. After a
  // change to kChunk, kLead or the placement, the old files must be deleted or they are used
  // again.
  const std::string prefix = (dir / ("m" + std::to_string(memberMiB) + "-")).string();
  if (!fs::exists(prefix + "3.img") &&
      Run("/usr/bin/python3 " + (source / "tests/fixtures/raid_members.py").string() + " " + volume.string() + " " +
          std::to_string(place) + " left-symmetric 4 " + std::to_string(kChunk) + " " + std::to_string(kLead) + " " +
          std::to_string(rows) + " " + prefix) != 0)
    return 1;

  kwbench::RegisterBenchUnits(kwbench::TBenchUnits::Partitions);
  RegisterKWHFSScanResult();
  RegisterKWRAIDReconstruction();
  {
    // The inner block destroys the drives before the classes are unregistered below.
    TDrives drives;
    for (int i = 0; i < kMembers; ++i) {
      TST_DiskImage* img = drives.AddDiskImage(TRawDiskImageReader::DeviceNameFor(prefix + std::to_string(i) + ".img"), false);
      std::string err;
      if (!img->Open(err)) {
        std::fprintf(stderr, "cannot open member %d: %s\n", i, err.c_str());
        return 1;
      }
    }
    drives.CreateIndex(false);
    std::vector<Integer> idx;
    for (Integer i = 0; i < drives.GetCount(); ++i)
      if (drives.GetItemType(i) == INDEX_DISK_IMAGE) idx.push_back(i);
    auto* r = dynamic_cast<TRAIDReconstruction*>(drives.GetRAIDReconstruction());

    const auto t0 = Clock::now();
    // -1 means not reached yet, so each callback keeps only the first time its mark is seen.
    double beginnings = -1, deltas = -1;
    auto scanProgress = [&](Integer Code, Int64, Int64, const std::u16string&, bool&) {
      if (Code == 71 && beginnings < 0) beginnings = Since(t0);
    };
    const bool scanned = r->ScanDrives(drives, idx, kMembers, scanProgress);
    const double scan = Since(t0);
    const auto t1 = Clock::now();
    auto findProgress = [&](Integer, Int64, Int64 Pos, const std::u16string&, bool&) {
      if (Pos >= 95500000 && deltas < 0) deltas = Since(t1);
    };
    const bool found = r->FindConfigurations(findProgress);
    const double find = Since(t1);
    // If the mark was never reported, the whole search counts as deltas and the configuration
    // search prints as 0.
    if (deltas < 0) deltas = find;

    // Each element heads a chain linked by Next; a null head adds nothing.
    int64_t records = 0;
    for (auto* h : r->FMFTFileRecords)
      for (auto* x = h; x; x = x->Next) ++records;
    std::printf("members: %d x %lld MiB, RAID 5 left-symmetric, stripe %lld sectors, data offset %lld\n", kMembers,
                (long long)memberMiB, (long long)kChunk, (long long)kLead);
    std::printf("scan of the beginnings: %8.2f s\n", beginnings);
    std::printf("probing:                %8.2f s  (%lld MFT records)\n", scan - beginnings, (long long)records);
    std::printf("runs and deltas:        %8.3f s\n", deltas);
    std::printf("configuration search:   %8.3f s\n", find - deltas);
    std::printf("total:                  %8.2f s  (target: under 60 s)\n", scan + find);
    // The times are printed before this test, so a failed run still shows them.
    if (!scanned || !found || r->GetConfigsCount() == 0) {
      std::printf("no configuration found\n");
      return 1;
    }
    const TRAIDConfiguration& c = *r->GetConfig(0);
    std::printf("first result: type %d, stripe %u sectors, disks", int(c.RaidType), c.SectorsPerStripe);
    for (const auto& d : c.Disks) std::printf(" %d@%lld", d.DiskIndex, (long long)d.Offset);
    // Only the first configuration is judged, and of the disk order only the two ends. A wrong set
    // is reported in the output alone; the exit code stays 0.
    const bool right = c.RaidType == rtRAID5_bk_dynamic && c.SectorsPerStripe == kChunk && c.Disks.size() == 4 &&
                       c.Disks[0].DiskIndex == 0 && c.Disks[3].DiskIndex == 3 && c.Disks[0].Offset == kLead;
    std::printf(" -> %s\n", right ? "the set" : "NOT the set");
  }
  // The two units registered last go first.
  UnregisterKWRAIDReconstruction();
  UnregisterKWHFSScanResult();
  UnregisterKWPartitions();
  UnregisterKWScanResult();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return 0;
}
