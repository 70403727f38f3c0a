/*
 * Turns a FAT geometry supplied by the caller into boot-sector bytes in memory; nothing is written
 * to the disk here. CreateFatBootSectorEx reads the old sectors, puts the default sector in place
 * of one without signature or jump, then overwrites the fields common to all kinds before those of
 * FAT12/16 or FAT32. That order matters because the two layouts give the bytes from offset 36 on
 * different meanings. Put16 and Put32 store little-endian whatever the host's byte order.
 */
#include "partaccess/FatBootSector.h"

#include <algorithm>
#include <cstring>

#include "partaccess/DiskObject.h"
#include "partaccess/FatTableSearch.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"

namespace kw::tessivar {

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool HasJump(const uint8_t* b) { return (b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9; }

// The 29 bytes go in at offset 62 and so end exactly where the message starts, at 91; a change of
// length has to move the message too.
constexpr uint8_t kBootCode[29] = {14, 31, 190, 91, 124, 172, 34, 192, 116, 11, 86, 180, 14, 187, 7,
                                   0,  205, 16, 94,  235, 240, 50, 228, 205, 22, 205, 25, 235, 254};
constexpr char kBootMessage[] =
    "This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... \r\n";
static_assert(sizeof(kBootMessage) == 101);

}  // namespace

// The geometry here is only a filler: CreateFatBootSectorEx overwrites it when it succeeds, while
// the OEM name and, for FAT12/16, the serial number, label and boot code stay.
int Fat_DefaultBootSector(uint8_t* b) {
  memset(b, 0, 512);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  memcpy(b + 3, "mkdosfs", 8);
  Put16(b + 11, 512);
  b[13] = 8;
  Put16(b + 14, 1);
  b[16] = 2;
  Put16(b + 17, 512);
  Put16(b + 19, 0);
  b[21] = 0xF8;
  Put16(b + 22, 204);
  Put16(b + 24, 63);
  Put16(b + 26, 255);
  Put32(b + 28, 0);
  Put32(b + 32, 417626);
  b[36] = 0;
  b[37] = 0;
  b[38] = 0x29;
  const uint8_t serial[4] = {0xF8, 0x3F, 0x7C, 0x3E};
  memcpy(b + 39, serial, 4);
  memcpy(b + 43, "VORNDALE   ", 11);
  memcpy(b + 54, "FAT16   ", 8);
  memcpy(b + 62, kBootCode, sizeof kBootCode);
  memcpy(b + 91, kBootMessage, sizeof kBootMessage);
  b[510] = 0x55;
  b[511] = 0xAA;
  return 0;
}

// A zero byte ends the text before strchr sees it; strchr would otherwise match its own terminator
// and report a bad character.
int Fat_LabelHasBadChar(const uint8_t* text, uint32_t length) {
  for (uint32_t i = 0; i < length && text[i] != 0; ++i) {
    const uint8_t c = text[i];
    if (c < 0x20 || c >= 0x80) return 1;
    if (strchr("*/:<>?\\|\"", c) != nullptr) return 1;
  }
  return 0;
}

void FreeFatBootBuffer(uint8_t* buffer) { delete[] buffer; }

int CreateFatBootSectorEx(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t reserved,
                          uint32_t root_entries, uint32_t root_cluster, uint32_t spc, uint32_t fat_length,
                          uint32_t kind, uint32_t fats, uint8_t** original, uint8_t** rebuilt, uint32_t* size) {
  LogPrintf(depth, "%s; %d; Reserved=%d, DirEnrties: %d, Root Cluster: %d, SectorsPerCluster: %d, FAT Length: %d, FATs Cnt: %d \r\n",
            "CreateFatBootSectorEx", int32_t(kind), int32_t(reserved), int32_t(root_entries), int32_t(root_cluster),
            int32_t(spc), int32_t(fat_length), int32_t(fats));
  // The layout below is that of 512-byte sectors; larger sectors keep the rest as read.
  const uint32_t ss = std::max<uint32_t>(disk->sector_size ? disk->sector_size : 512, 512);
  const uint32_t bytes = 3 * ss;
  *original = new uint8_t[bytes]();
  *rebuilt = new uint8_t[bytes]();
  *size = bytes;
  // A failed read leaves zeros, which fail the signature test below and so lead to the default
  // sector.
  if (disk->pread(depth, disk, bytes, *original, partition->part_offset) != 0) memset(*original, 0, bytes);
  memcpy(*rebuilt, *original, bytes);
  uint8_t* b = *rebuilt;
  if (b[510] != 0x55 || b[511] != 0xAA || !HasJump(b)) Fat_DefaultBootSector(b);

  Put16(b + 11, ss);
  b[16] = uint8_t(fats);
  b[21] = 0xF8;
  Put16(b + 24, disk->sectors_per_track);
  Put16(b + 26, disk->last_head + 1);
  b[510] = 0x55;
  b[511] = 0xAA;
  if (!HasJump(b)) {
    b[0] = 0xEB;
    b[2] = 0x90;
  }
  // The hidden-sectors field is 32-bit: a partition starting past it gets no boot sector, as mkfs.fat
  // refuses one.
  const uint64_t hidden = partition->status == STATUS_LOG ? disk->sectors_per_track : partition->part_offset / ss;
  // With 512-byte sectors the limit is reached by a start at 2 TiB. Both buffers are already
  // allocated at this point, so the caller frees them after a 0 as well.
  if (hidden > UINT32_MAX) {
    LogPrintf(depth, "CreateFatBootSectorEx: the partition starts at sector %llu, past a boot sector's reach\r\n",
              static_cast<unsigned long long>(hidden));
    return 0;
  }
  Put32(b + 28, uint32_t(hidden));
  b[13] = uint8_t(spc);
  Put16(b + 14, reserved);

  // The size the FAT can address, at most the partition. Worked out in 64 bits: 32 bits wrap for large
  // FATs and would give a small wrong size.
  const uint64_t r = reserved, f = uint64_t(fats) * fat_length, n = spc;
  // The first two FAT entries stand for no cluster, hence the - 2. FAT16 with 512-byte sectors, 1
  // reserved, two FATs of 204, 512 root entries and 8 sectors per cluster: 1 + 408 + 32 + (256 *
  // 204 - 2) * 8 = 418217.
  uint64_t total = 0;
  switch (kind) {
    case kFat12: total = r + f + uint64_t(root_entries) * 32 / ss + (uint64_t(fat_length) * ss * 2 / 3 - 2) * n; break;
    case kFat16: total = r + f + uint64_t(root_entries) * 32 / ss + (uint64_t(ss) / 2 * fat_length - 2) * n; break;
    case kFat32: total = r + f + (uint64_t(ss) / 4 * fat_length - 2) * n; break;
    default:
      return 0;
  }
  total = std::min<uint64_t>({total, partition->part_size / ss, UINT32_MAX});
  // Only one of the two size fields is in use; the other must be zero, so that a reader knows
  // which one counts.
  if (total <= 65535) {
    Put16(b + 19, uint32_t(total));
    Put32(b + 32, 0);
  } else {
    Put16(b + 19, 0);
    Put32(b + 32, uint32_t(total));
  }

  if (kind == kFat12 || kind == kFat16) {
    if (b[36] < 0x80 || b[36] > 0x88) b[36] = 0x80;
    b[37] = 0;
    b[38] = 0x29;
    if (memcmp(b + 82, "FAT32", 5) == 0) memset(b + 82, ' ', 8);
    memcpy(b + 54, kind == kFat12 ? "FAT12   " : "FAT16   ", 8);
    Put16(b + 22, fat_length);
    Put16(b + 17, root_entries);
    if (Fat_LabelHasBadChar(b + 43, 11)) b[43] = 0;
  } else {
    // Zero in the 16-bit FAT length and root entry count is what tells a reader to use the FAT32
    // fields.
    Put16(b + 22, 0);
    Put16(b + 17, 0);
    Put32(b + 36, fat_length);
    Put16(b + 40, 0);
    Put16(b + 42, 0);
    Put32(b + 44, root_cluster);
    Put16(b + 48, 1);
    Put16(b + 50, 6);
    memset(b + 52, 0, 12);
    if (b[64] < 0x80 || b[64] > 0x87) b[64] = 0x80;
    b[65] = 0;
    b[66] = 0x29;
    if (memcmp(b + 54, "FAT12", 5) == 0 || memcmp(b + 54, "FAT16", 5) == 0) memset(b + 54, ' ', 8);
    memcpy(b + 82, "FAT32   ", 8);
    b[508] = 0;
    b[509] = 0;
    uint8_t* info = b + ss;
    uint8_t* third = b + 2 * ss;
    memset(info, 0, 2 * ss);
    memcpy(info, "RRaA", 4);
    memcpy(info + 484, "rrAa", 4);
    // All ones mean that the free count and the next free cluster are unknown, so stale figures
    // are not taken over.
    Put32(info + 488, 0xFFFFFFFF);
    Put32(info + 492, 0xFFFFFFFF);
    const uint8_t tail[4] = {0, 0, 0x55, 0xAA};
    memcpy(info + 508, tail, 4);
    memcpy(third + 508, tail, 4);
    if (Fat_LabelHasBadChar(b + 71, 11)) b[71] = 0;
  }
  return 1;
}

}  // namespace kw::tessivar
