// Damaged slice files must be refused or read without crashing, whatever their header and index say.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/devices/KWDiskImages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static const std::string path = "/tmp/kw-fuzz-slice-" + std::to_string(getpid()) + ".kwv";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(Data, 1, Size, f);
  fclose(f);
  try {
    kw::TDiskImageReaderHelper slice(path);
    std::vector<uint8_t> buf(size_t(slice.BytesPerSector()) * 8);
    const uint64_t end = slice.StartSector() + std::min<uint64_t>(slice.SectorsCount(), 4096);
    for (uint64_t s = slice.StartSector(); s < end; s += 8)
      slice.ReadSectors(buf.data(), s, kw::Cardinal(std::min<uint64_t>(8, end - s)));
    kw::TDiskImageReader image({path}, true);
    image.ReadSectors(buf.data(), image.StartSector(), 1);
  } catch (const kw::Exception&) {
  }
  return 0;
}
