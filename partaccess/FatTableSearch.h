// FAT table search: every early sector of a partition that looks like a sector of a FAT12, FAT16 or
// FAT32 table votes for where its table starts; the votes give the FAT kind, the reserved sectors and
// the length of one FAT.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace kw::tessivar {

struct disk_record;
struct partition_record;

// FAT kind codes.
constexpr uint32_t kFatNone = 0;
constexpr uint32_t kFat12 = 7;
constexpr uint32_t kFat16 = 8;
constexpr uint32_t kFat32 = 9;

// One vote of a sector test: the sector's index inside its table, how often it was voted, kind bits.
struct fat_vote {
  uint32_t index;
  uint32_t count;
  uint32_t bits;
};

// One candidate table start, in sectors from the partition start.
struct fat_candidate {
  uint32_t start;
  uint32_t count;
  uint32_t bits;
};

// The votes of one sector; votes for new entries beyond capacity are dropped (a crafted sector makes far
// more distinct votes than a real FAT sector). Answers whether a media marker was seen.
bool Fat_CollectVotes(const uint8_t* sector, int p12, int p16, int p32, uint32_t ss, size_t capacity,
                      std::vector<fat_vote>& votes);

// Kind bits 12, 16 or 32 when the sector looks like a FAT sector, with its index inside the table; else 0.
uint32_t Fat_TestFatSector(const uint8_t* sector, int p12, int p16, int p32, uint32_t* index, uint32_t ss);

// Fills table (count in/out, capacity) with the candidates of the sectors from 1 up to limit (bytes).
// stop, text may be null.
int Fat_FindType(int32_t depth, disk_record* disk, const partition_record* partition, uint64_t limit, int p12,
                 int p16, int p32, int32_t verbose, uint32_t* count, fat_candidate* table, uint32_t capacity,
                 const uint32_t* stop, char* text, uint32_t text_size);

// FAT kind from the candidates; sets the reserved sectors and the FAT length.
uint32_t Fat_FindFatPositions(int32_t depth, disk_record* disk, uint32_t* reserved, uint32_t* fat_length,
                              const partition_record* partition, uint64_t limit, int p12, int p16, int p32,
                              int32_t verbose, uint32_t* fats, const uint32_t* stop, char* text,
                              uint32_t text_size);

// 0 when the two FAT copies agree over their first min(fat_length, 1000) sectors, 1 otherwise.
int comp_FAT(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t fat_length,
             uint32_t reserved);

uint32_t Fat_TypeFromClusterCount(uint64_t clusters);

// Whether *stop asks the routine to end (stop may be null), or the job that runs on this thread is
// asked to end by the library itself.
bool FatStopRequested(const uint32_t* stop);
void SetFatThreadStop(const std::atomic<bool>* stop);

}  // namespace kw::tessivar
