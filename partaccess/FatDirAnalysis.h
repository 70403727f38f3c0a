// FAT cluster and root-directory analysis: sectors per cluster, data start, root-directory size and the
// FAT32 root cluster, found from the "." and ".." entries that directories leave on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kw::tessivar {

struct disk_record;
struct partition_record;

// One directory start found on disk.
struct fat_dir_start {
  uint64_t sector;   // from the partition start
  uint32_t cluster;  // named by its "." entry
};

// One listed directory entry.
struct fat_file_entry {
  std::string name;
  uint32_t status = 0;
  uint16_t cluster = 0;  // low 16 bits of the masked cluster number
  uint16_t mode = 0;     // 0x4000 directory or 0x8000 file, with 0x16D (read-only) or 0x1ED
  uint32_t size = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;  // seconds since 1970 from the entry's date and time
  uint32_t deleted = 0;
};

// Listing flags.
constexpr uint32_t kParseDeleted = 1;
constexpr uint32_t kParseCluster12 = 2;
constexpr uint32_t kParseCluster16 = 4;

// 0 free, 1 plausible entry, 2 not a directory entry.
int Fat_DirEntryKind(const uint8_t* entry, uint32_t index);

int Fat_FindSectorsPerCluster(int32_t depth, disk_record* disk, const partition_record* partition, int32_t verbose,
                              uint32_t* sectors_per_cluster, uint64_t* data_start, const uint32_t* stop,
                              char* text, uint32_t text_size);
int find_sectors_per_cluster_aux(int32_t depth, const fat_dir_start* pairs, uint32_t count,
                                 uint32_t* sectors_per_cluster, uint64_t* data_start, uint64_t partition_sectors);

// Root-directory entries counted backwards from start (the last root-directory sector): the sectors
// passed before an entry that is no directory entry, times the entries per sector; 0 when not found.
uint32_t Fat_FindDirEntries(int32_t depth, disk_record* disk, const partition_record* partition, uint64_t start,
                            const uint32_t* stop);
uint32_t Fat_AnalyseDirEntries1(int32_t depth, disk_record* disk, const partition_record* partition,
                                uint64_t root_start, const uint32_t* stop);
uint32_t Fat_AnalyseDirEntries2(int32_t depth, disk_record* disk, const partition_record* partition,
                                uint32_t reserved, uint32_t fat_length, uint32_t entries, uint32_t kind,
                                uint32_t fats, const uint32_t* stop);
uint32_t calcul_sectors_per_cluster(int32_t depth, uint32_t kind, uint64_t data_sectors, uint32_t fat_length,
                                    uint32_t ss);

std::vector<fat_file_entry> Fat_ParseDirBlock(const uint8_t* buffer, uint32_t length, uint32_t ignored,
                                              uint32_t flags);

int Fat32_FreeInfo(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t reserved,
                   uint32_t clusters, uint32_t* first_free, uint32_t* free_count, const uint32_t* stop, char* text,
                   uint32_t text_size);
uint32_t Fat32_FindRootCluster(int32_t depth, disk_record* disk, const partition_record* partition,
                               uint32_t sectors_per_cluster, uint32_t clusters, uint32_t reserved,
                               uint32_t fat_length, uint32_t first_free, uint32_t fats, const uint32_t* stop,
                               char* text, uint32_t text_size);
uint32_t get_subdirectory(int32_t depth, disk_record* disk, uint64_t position, uint32_t expected_cluster);
uint32_t Fat32_GetPrevCluster(int32_t depth, disk_record* disk, const partition_record* partition,
                              uint32_t reserved, uint32_t cluster, uint32_t clusters);

}  // namespace kw::tessivar
