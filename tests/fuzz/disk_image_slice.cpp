// Damaged slice files must be refused or read without crashing, whatever their header and index say.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/devices/KWDiskImages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The slice lives in memory, made once: every input replaces its bytes, and the readers open it by name.
  static const int fd = memfd_create("kw-fuzz-slice", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // A header, an index and a few compressed blocks; more only slows every run.
  if (fd < 0 || Size > (256u << 10)) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, Data, Size, 0) != ssize_t(Size)) return 0;
  try {
    kw::TDiskImageReaderHelper slice(path);
    std::vector<uint8_t> buf(size_t(slice.BytesPerSector()) * 8);
    // Four blocks of the largest size: block and index-group changes without inflating a whole image.
    const uint64_t end = slice.StartSector() + std::min<uint64_t>(slice.SectorsCount(), 1024);
    for (uint64_t s = slice.StartSector(); s < end; s += 8)
      (void)slice.ReadSectors(buf.data(), s, kw::Cardinal(std::min<uint64_t>(8, end - s)));
    kw::TDiskImageReader image({path}, true);
    (void)image.ReadSectors(buf.data(), image.StartSector(), 1);
  } catch (const kw::Exception&) {
  }
  return 0;
}
