// Disk objects: one opened device or image file with its size, geometry and six operations called
// through the record, so that a caching disk can stand in for a plain one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::tessivar {

struct part_arch;
struct partition_record;
struct disk_record;

// Access mode bits.
constexpr uint32_t kDiskReadWrite = 2;         // a write is wanted: the device is opened read/write
constexpr uint32_t kDiskNeedsAlignment = 0x4000;  // the device needs sector-aligned buffers

using disk_text_op = const char* (*)(disk_record* disk);
using disk_read_op = int (*)(int32_t depth, disk_record* disk, uint32_t count, void* buffer, uint64_t offset);
using disk_write_op = int (*)(int32_t depth, disk_record* disk, uint32_t count, const void* buffer, uint64_t offset);
using disk_sync_op = int (*)(int32_t depth, disk_record* disk);
using disk_clean_op = void (*)(int32_t depth, disk_record* disk);

// One opened device. Reads and writes take a byte count and a byte offset and answer 0 or -1.
struct disk_record {
  uint64_t disk_size = 0;          // size the library works with, in bytes
  uint32_t last_cylinder = 0;      // cylinder count - 1
  uint32_t last_head = 0;          // head count - 1
  uint32_t sectors_per_track = 0;
  uint32_t write_used = 0;         // set by every write attempt
  uint32_t autodetect = 0;         // geometry taken from a boot sector
  uint32_t access_mode = 0;
  uint32_t sector_size = 0;
  std::string device;              // path the object was opened on
  std::string model;               // vendor and product, empty when unknown
  char description_txt[128] = {};
  char description_short_txt[128] = {};
  disk_text_op description = nullptr;
  disk_text_op description_short = nullptr;
  disk_read_op pread = nullptr;
  disk_write_op pwrite = nullptr;
  disk_sync_op sync = nullptr;
  disk_clean_op clean = nullptr;
  const part_arch* arch = nullptr;  // partition-table scheme the disk is read with
  void* data = nullptr;             // private data of the kind of object
  uint64_t disk_real_size = 0;      // size the system reports, in bytes
  uint64_t offset = 0;              // added to every read and write position
  std::vector<uint8_t> rbuffer;     // bounce buffers of unaligned reads and writes
  std::vector<uint8_t> wbuffer;
  // Reads that came up short and were completed with zeros; callers that must tell missing data from
  // zeros compare this count before and after a read.
  uint64_t short_reads = 0;
};

// Private data of a disk object over a file descriptor.
struct file_disk_data {
  int fd = -1;
  uint32_t granted = 1;  // 3 read/write, 1 read-only
};

// Opens a device or image file as a disk object: read/write when mode has kDiskReadWrite (no read-only
// retry when that fails), read-only otherwise. Null when it cannot be opened or has no size.
disk_record* FileTestAvailability(int32_t depth, const char* device, int32_t verbose, const part_arch* arch,
                                  uint32_t mode);

// Operations of the disk objects made by FileTestAvailability.
int File_Read(int32_t depth, disk_record* disk, uint32_t count, void* buffer, uint64_t offset);
int File_Write(int32_t depth, disk_record* disk, uint32_t count, const void* buffer, uint64_t offset);
int File_NoWrite(int32_t depth, disk_record* disk, uint32_t count, const void* buffer, uint64_t offset);
int File_Sync(int32_t depth, disk_record* disk);
void File_Clean(int32_t depth, disk_record* disk);
const char* File_DiskDescription(disk_record* disk);
const char* File_DiskDescriptionShort(disk_record* disk);

// Runs the object's clean operation and frees the record.
void free_disk(int32_t depth, disk_record* disk);

// Fixes the cylinder count (or the size, from CHS) so that geometry and size agree; disk_size := real size.
void update_disk_car_fields(int32_t depth, disk_record* disk);

// Model text from the vendor and product identification: each without trailing blanks, joined by one
// blank (no blank when the vendor is all blanks); empty when both are missing.
std::string DiskModelText(const std::string& vendor, const std::string& product);

// "%u B", "%u KB / %u KiB", ... "%u TB / %u TiB" for a size in bytes; answers buffer (at least 40 bytes).
char* size_units_text(uint64_t size, char* buffer);
std::string size_units_text(uint64_t size);

// One trace line for a partition of the disk.
void log_partition(int32_t depth, const disk_record* disk, const partition_record* partition);

}  // namespace kw::tessivar
