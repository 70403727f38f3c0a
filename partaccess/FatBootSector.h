// FAT boot-sector rebuild: the geometry found on the volume becomes a boot sector in memory, keeping
// what the old sector still holds (jump, OEM name, boot code, serial number, label).
#pragma once

#include <cstdint>

namespace kw::tessivar {

struct disk_record;
struct partition_record;

// Builds the boot sector (and for FAT32 the FSInfo and third sector) into *rebuilt, with the first three
// sectors as read in *original; both are 3 x sector size bytes (*size) and always allocated, to be freed
// with FreeFatBootBuffer. 1 when built, 0 for a kind other than FAT12, FAT16 or FAT32.
int CreateFatBootSectorEx(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t reserved,
                          uint32_t root_entries, uint32_t root_cluster, uint32_t sectors_per_cluster,
                          uint32_t fat_length, uint32_t kind, uint32_t fats, uint8_t** original, uint8_t** rebuilt,
                          uint32_t* size);
void FreeFatBootBuffer(uint8_t* buffer);

// Copies the default boot sector over the first 512 bytes.
int Fat_DefaultBootSector(uint8_t* sector);

// 1 when the label holds a byte below 0x20, at or above 0x80, or one of * / : < > ? \ | "
int Fat_LabelHasBadChar(const uint8_t* text, uint32_t length);

}  // namespace kw::tessivar
