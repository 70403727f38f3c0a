// Enumeration of a machine with 32 drives, each an image file whose MBR leads an extended chain of 60
// logical partitions holding FAT12 volumes: drive discovery, the chain walk, file-system recognition and
// labels of 1,920 volumes. Target: well under one second per run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/foundation/KWBaseClasses.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {

// Times EnumDrives on a simulated machine, so the result does not depend on the host's own disks.
// One partitioned image is built with mkfs.fat, then a temporary folder is filled with sysfs-style
// entries for the drives, whose device nodes are symlinks to that single image. TMachine holds
// this tree and the options that point the enumerator at it; the benchmark builds it once, outside
// the timed loop. Each iteration enumerates into a new TDrives and counts the simple volumes, and
// a wrong final count turns the run into an error.
constexpr int kDrives = 32;
constexpr int kLogicals = 60;
// Within a slot the volume starts at sector 1,024 and takes 960 sectors, so it ends at 1,984,
// before the next boot record at 2,048.
constexpr uint32_t kSlot = 2048;  // sectors per logical: boot record, gap, volume
constexpr uint32_t kVolume = 960;

// Copies in host byte order, which matches the on-disk table on a little-endian machine.
void Put32(std::vector<uint8_t>& D, size_t At, uint32_t V) { std::memcpy(D.data() + At, &V, 4); }

// Fills slot K of the partition table in the given sector. The sector is read first and written
// back whole, so adding entry 1 keeps entry 0. Entries are 16 bytes from offset 446: for K = 1 the
// type lands at 466, the relative start at 470 and the count at 474. The CHS fields are left as
// they were.
void Entry(std::fstream& F, uint64_t Sector, int K, uint8_t Type, uint32_t Rel, uint32_t Count) {
  std::vector<uint8_t> s(512, 0);
  F.seekg(std::streamoff(Sector * 512));
  F.read(reinterpret_cast<char*>(s.data()), 512);
  F.clear();
  s[446 + 16 * K + 4] = Type;
  Put32(s, 446 + 16 * K + 8, Rel);
  Put32(s, 446 + 16 * K + 12, Count);
  s[510] = 0x55;
  s[511] = 0xAA;
  F.seekp(std::streamoff(Sector * 512));
  F.write(reinterpret_cast<const char*>(s.data()), 512);
}

// One disk image (sparse): the FAT12 volume mkfs.fat makes is copied into every logical partition.
fs::path MakeDisk(const fs::path& Dir) {
  return kwtest::CachedFixture(Dir, "sixty.img",
                               "fat12 " + std::to_string(kVolume) + " x" + std::to_string(kLogicals) + " slot " +
                                   std::to_string(kSlot),
                               [](const fs::path& Work, const fs::path& Out, std::string&) {
    const fs::path vol = Work / "vol.img";
    if (kwtest::Shell("truncate -s " + std::to_string(kVolume * 512) + " " + kwtest::Quote(vol.string()) +
                      " && mkfs.fat -F 12 -n BENCH " + kwtest::Quote(vol.string()) + " >/dev/null 2>&1") != 0)
      return false;
    // Only the first 16 sectors of the volume are copied into each slot; the rest stays a hole
    // that reads as zeros.
    std::vector<uint8_t> head(16 * 512);
    std::ifstream(vol, std::ios::binary).read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    const uint64_t total = 2048 + uint64_t(kLogicals) * kSlot;
    { std::ofstream(Out, std::ios::binary).flush(); }
    fs::resize_file(Out, total * 512);
    // Opening with in and out together keeps the content but needs an existing file, hence the
    // creation and resize beforehand.
    std::fstream f(Out, std::ios::binary | std::ios::in | std::ios::out);
    const uint32_t extStart = 2048;
    Entry(f, 0, 0, 0x05, extStart, uint32_t(total - extStart));
    for (int i = 0; i < kLogicals; ++i) {
      const uint64_t ebr = extStart + uint64_t(i) * kSlot;
      Entry(f, ebr, 0, 0x01, 1024, kVolume);
      // The volume's start counts from its own boot record, but the link counts from the start of
      // the extended partition. For i = 0 the link is 2,048, giving sector 4,096, where the second
      // boot record lies. The last record gets no link, which ends the chain.
      if (i + 1 < kLogicals) Entry(f, ebr, 1, 0x05, uint32_t(uint64_t(i + 1) * kSlot), kSlot);
      f.seekp(std::streamoff((ebr + 1024) * 512));
      f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    }
    return static_cast<bool>(f);
  });
}

struct TMachine {
  TEnumOptions Options;
  bool Ok = false;
  TMachine() {
    const fs::path root = fs::temp_directory_path() / ("kw-bench-enum-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "dev");
    const fs::path img = MakeDisk(root);
    if (img.empty()) return;
    for (int d = 0; d < kDrives; ++d) {
      // Two letters cover all the drives: d = 0 gives sdaa, d = 25 sdaz and d = 31 sdbf.
      const std::string name = "sd" + std::string(1, char('a' + d / 26)) + std::string(1, char('a' + d % 26));
      const fs::path b = root / "sys" / "block" / name;
      fs::create_directories(b / "queue");
      fs::create_directories(b / "device");
      std::ofstream(b / "dev") << "8:" << d * 16 << "\n";
      // The size is in 512-byte sectors: 2,048 + 60 * 2,048 = 124,928.
      std::ofstream(b / "size") << fs::file_size(img) / 512 << "\n";
      std::ofstream(b / "queue" / "logical_block_size") << "512\n";
      std::ofstream(b / "device" / "model") << "Bench Disk\n";
      fs::create_symlink(img, root / "dev" / name);
    }
    Options.Roots.SysRoot = (root / "sys").string();
    Options.Roots.DevRoot = (root / "dev").string();
    Options.Roots.UdevDataRoot = (root / "udev").string();
    Options.Roots.HardwareQueries = false;
    // The udev and mountinfo paths also lie under the temporary root, so the host's own mounts
    // stay out of the measurement.
    Options.MountInfo = (root / "mountinfo").string();
    Root = root;
    Ok = true;
  }
  ~TMachine() {
    if (!Root.empty()) fs::remove_all(Root);
  }
  fs::path Root;
};

void BM_EnumerateThirtyTwoDrives(benchmark::State& S) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the disk is then built only once.
  static TMachine m;
  if (!m.Ok) {
    S.SkipWithError("mkfs.fat is needed for the bench disk");
    return;
  }
  size_t volumes = 0;
  for (auto _ : S) {
    TDrives d;
    EnumDrives(d, m.Options);
    // Reset in each iteration, so the check after the loop sees one enumeration's count, 32 * 60 =
    // 1,920, and not a running sum.
    volumes = 0;
    for (int i = 0; i < d.GetCount(); ++i) volumes += d.GetItemType(i) == INDEX_SIMPLE;
  }
  S.counters["volumes"] = double(volumes);
  if (volumes != size_t(kDrives) * kLogicals) S.SkipWithError("wrong number of volumes");
}
BENCHMARK(BM_EnumerateThirtyTwoDrives)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The classes must be registered before any benchmark creates a TDrives; they are unregistered
  // in reverse order after the last run.
  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  UnregisterKWRawDiskImages();
  UnregisterKWDiskImages();
  UnregisterKWDrivesInterface();
  UnregisterKWBaseClasses();
  return 0;
}
