// Lists of disk objects and the sector cache that wraps a disk object.
#pragma once

#include <cstdint>

namespace kw::tessivar {

struct disk_record;
struct part_arch;

struct disk_list_node {
  disk_record* disk = nullptr;
  disk_list_node* prev = nullptr;
  disk_list_node* next = nullptr;
};

// Opens device as a disk object and appends it; the list unchanged when it cannot be opened.
disk_list_node* OpenDriveEx(int32_t depth, disk_list_node* list, const char* device, int32_t verbose,
                            const part_arch* arch, uint32_t mode);
// Appends disk; a disk whose device path is already listed is released and the list stays as it was.
disk_list_node* insert_new_disk(int32_t depth, disk_list_node* list, disk_record* disk);
// Releases every listed disk and node; 1 when any of them was written to.
int delete_list_disk(int32_t depth, disk_list_node* list);

// Read-ahead sizes of a cache.
constexpr uint32_t kCacheSmallReadAhead = 4;  // 8 KiB
constexpr uint32_t kCacheLargeReadAhead = 8;  // 32 KiB

// A caching disk object over disk; it owns disk from then on and releases it in its clean operation.
disk_record* cache_create(disk_record* disk, uint32_t flags);

}  // namespace kw::tessivar
