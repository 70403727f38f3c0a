// Disk copies on a hostile carrier: the header is checked and the copy read around its edges (the copied
// range, the sector kept compressed in the header, the zeros around it) without reading outside anything.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/devices/KWDiskCopy.h"

using namespace kw;

namespace {

class TMemoryDrives : public TDrives {
public:
  std::vector<uint8_t> Disk;
  bool ReadSectors_Physical(Integer, TSector FirstSector, Cardinal Count, void* Buffer) override {
    const uint64_t from = uint64_t(FirstSector) * 512, n = uint64_t(Count) * 512;
    if (from + n > Disk.size()) return false;
    std::memcpy(Buffer, Disk.data() + from, n);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskCopy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > (1u << 20)) return 0;
  TMemoryDrives d;
  d.Disk.assign(Data, Data + Size);
  d.Disk.resize(std::max<size_t>(512, (Size + 511) / 512 * 512), 0);
  auto* drives = new TST_PhysicalDrives(&d);
  auto* drive = new TST_PhysicalDrive(drives);
  drive->NTInterface = "memory";
  drive->SectCnt = Int64(d.Disk.size() / 512);
  d.CreateIndex(false);

  TST_DiskCopy copy;
  if (!copy.Initialize(&d, 0)) return 0;
  TDiskCopyHeader h;
  std::memcpy(&h, d.Disk.data(), sizeof h);
  std::vector<uint8_t> buf(8 * 512);
  const Int64 total = copy.SectorsCount(), start = copy.DataStartSector(), count = copy.DataSectorsCount();
  const Int64 kept = h.CompressedSector >= 0 ? h.CompressedSector : 0;  // below count when accepted
  // Windows of up to eight sectors across every edge of the copy, some reaching past the disk's end.
  for (Int64 at : {Int64(0), start - 3, start, start + kept - 3, start + kept,
                   start + count - 3, total - 8, total - 1, total})
    for (Cardinal n : {Cardinal(1), Cardinal(8)})
      if (at >= 0 && at <= INT64_MAX - 8) (void)copy.ReadSectors(at, n, buf.data(), nullptr);

  // The stored form reads back and reads nothing until its carrier is found again.
  TMemoryStream m;
  copy.SaveToStream(m);
  m.SetPosition(0);
  TST_DiskCopy back;
  back.LoadFromStream(m, [](const TStaticClass& C) { return C.Version; });
  if (back.ReadSectors(start, 1, buf.data(), nullptr)) __builtin_trap();
  return 0;
}
