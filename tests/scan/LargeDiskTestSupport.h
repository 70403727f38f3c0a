// A disk of more than 2^32 sectors that costs nothing: zeros everywhere but the volumes planted in it, made by
// real tools as small images and placed at sectors of the tests' choosing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/devices/KWDrivesInterface.h"
#include "filesystems/FATTestSupport.h"
#include "tests/common/Files.h"

namespace kwtest {

// 3 TiB of 512-byte sectors.
inline constexpr kw::TSector kLargeDiskSectors = 0x180000000ull;
// The first sector past the 32-bit numbers.
inline constexpr kw::TSector kPast32 = 0x100000000ull;

class TPlantedDrives : public kw::TDrives {
public:
  struct TPlant {
    kw::TSector Start;
    std::vector<uint8_t> Bytes;
  };
  std::vector<TPlant> Plants;

  // The one physical drive; its index is 0.
  void AddDisk(kw::TSector Sectors) {
    auto* d = new kw::TST_PhysicalDrive(new kw::TST_PhysicalDrives(this));
    d->Name = "Large test disk";
    d->SectCnt = kw::Int64(Sectors);
    FSectors = Sectors;
    CreateIndex(false);
  }
  // Bytes from sector Start on, padded with zeros to whole sectors.
  void Plant(kw::TSector Start, std::vector<uint8_t> Bytes) {
    Bytes.resize((Bytes.size() + 511) / 512 * 512, 0);
    Plants.push_back({Start, std::move(Bytes)});
  }

  bool ReadSectors_Physical(kw::Integer, kw::TSector First, kw::Cardinal Count, void* Buffer) override {
    if (First >= FSectors || FSectors - First < Count) return false;
    auto* out = static_cast<uint8_t*>(Buffer);
    std::memset(out, 0, size_t(Count) * 512);
    const kw::TSector end = First + Count;
    for (const TPlant& p : Plants) {
      const kw::TSector pEnd = p.Start + p.Bytes.size() / 512;
      const kw::TSector from = std::max(First, p.Start), to = std::min(end, pEnd);
      if (from < to)
        std::memcpy(out + size_t(from - First) * 512, p.Bytes.data() + size_t(from - p.Start) * 512,
                    size_t(to - from) * 512);
    }
    return true;
  }

private:
  kw::TSector FSectors = 0;
};

// The small volumes the large disk holds, made by mkntfs and mkfs.fat (cached).
inline std::string SmallNTFSImage() {
  return Fixture("large-disk-ntfs", "truncate -s 8M \"$OUT\" && mkntfs -q -F -f -s 512 -c 4096 -L far \"$OUT\"");
}
inline std::string SmallFAT32Image() {
  return Fixture("large-disk-fat32", "mkfs.fat -C -F 32 -s 1 -n FAR \"$OUT\" 40000");
}

}  // namespace kwtest
