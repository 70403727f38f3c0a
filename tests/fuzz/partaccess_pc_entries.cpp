// Hostile partition entries and geometries for the entry decoder and the display line, and hostile
// answers of optical drives for the reply parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "partaccess/DiskObject.h"
#include "partaccess/OpticalDrive.h"
#include "partaccess/PcPartition.h"

using namespace kw::tessivar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  disk_record disk;
  uint32_t g[4];
  std::memcpy(g, data, sizeof g);
  disk.last_cylinder = g[0];
  disk.last_head = g[1] & 0xFF;
  disk.sectors_per_track = g[2] & 0x3F;
  disk.sector_size = g[3] & 0xFFFF;
  pc_partition_entry entry;
  std::memcpy(&entry, data + 16, sizeof entry);
  partition_record p;
  i386_entry2partition(0, &disk, 0, &p, &entry, data[0] % 6, data[1], 0, 0);
  char line[200];
  aff_part_aux(line, data[2] & 3, &disk, &p);
  log_partition(0, &disk, &p);

  // Answers exactly as long as the input, so that any read past them is caught.
  std::vector<uint8_t> answer(data + 32, data + size);
  ParseCapabilitiesPage(answer.data(), uint32_t(answer.size()));
  uint32_t blocks = 0;
  (void)ParseFormatCapacities(answer.data(), uint32_t(answer.size()), &blocks);
  if (answer.size() >= kRawBlockSize) {
    uint8_t out[2048];
    RawBlockUserData(answer.data(), out);
  }
  return 0;
}
