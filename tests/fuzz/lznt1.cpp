// LZNT1 decompression over arbitrary input: must never read outside the input or write outside the output.
// Beside a hand-made unit, the seeds are compression units that ntfs-3g wrote (512-byte clusters, 8 KiB units).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/filesystems/KWNTfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A unit's compressed form is never longer than the unit plus its sixteen chunk headers.
  if (size < 2 || size > 2 + 65536 + 32) return 0;
  // The first two bytes choose the output size (up to a 64 KiB unit).
  const int l = 1 + ((data[0] | (data[1] << 8)) & 0xFFFF);
  std::vector<uint8_t> in(data + 2, data + size);
  std::vector<uint8_t> out(static_cast<size_t>(l));
  kw::NTFS_decompress(in.data(), out.data(), int(in.size()), l);
  return 0;
}
