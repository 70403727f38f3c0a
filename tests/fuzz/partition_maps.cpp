// Partition-map walks and file-system recognition over arbitrary disk contents: MBR and extended chains,
// Apple partition maps, GPT, NTFS/FAT/HFS labels. The input is the disk (zero-padded to whole sectors); an
// input one byte past whole 512-byte sectors ends with a byte that picks a larger sector size.
#include <cstring>
#include <vector>

#include "engine/devices/KWDrivesEnum.h"
#include "engine/foundation/KWBaseClasses.h"

using namespace kw;

namespace {

// The disk's bytes, kept between inputs so that each input only overwrites them instead of paying for
// fresh pages.
std::vector<uint8_t>& DiskBytes() {
  static std::vector<uint8_t> disk;
  return disk;
}

class TMemoryDrives : public TDrives {
public:
  std::vector<uint8_t>& Disk = DiskBytes();
  Cardinal SectorSize = 512;
  bool ReadSectors_Physical(Integer, TSector FirstSector, Cardinal Count, void* Buffer) override {
    const uint64_t from = uint64_t(FirstSector) * SectorSize, n = uint64_t(Count) * SectorSize;
    if (from + n > Disk.size()) return false;
    std::memcpy(Buffer, Disk.data() + from, n);
    return true;
  }
};

bool Registered = [] {
  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The walks look at the first 64 KiB and at the disk's end; a longer disk only makes every run slower.
  if (Size > 65536 + 1) return 0;
  TMemoryDrives d;
  if (Size % 512 == 1) d.SectorSize = 512u << (Data[--Size] % 4);
  const size_t ss = d.SectorSize;
  // Room for the structures the walks look for far into the disk.
  d.Disk.assign(std::max<size_t>(64 * 1024, (Size + ss - 1) / ss * ss), 0);
  if (Size > 0) std::memcpy(d.Disk.data(), Data, Size);
  auto* drives = new TST_PhysicalDrives(&d);
  auto* drive = new TST_PhysicalDrive(drives);
  drive->NTInterface = "memory";
  drive->SectorSize = drive->DeviceSectorSize = Integer(ss);
  drive->SectCnt = Int64(d.Disk.size() / ss);
  d.CreateIndex(false);
  auto* volumes = new TST_SimpleVolumes(&d);
  d.EnumLogStart();
  (void)ReadPartitionTables(d, 0, volumes);
  GetApplePartitionMapVolumes(d, 0, volumes);
  GetGPTVolumes(d, 0, volumes);
  std::string label;
  TryExtractVolumeLabel(d, 0, 0, label);
  AddLostVolume(d, 0, 2, {}, nullptr);
  d.EnumLogDone();
  return 0;
}
