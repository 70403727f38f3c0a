/*
 * Locates the copies of a FAT by scanning a partition sector by sector. Files are often stored in
 * consecutive clusters, so an entry tends to hold its own number plus one, and that reveals which
 * sector of the table it lies in. The entries of a sector vote for such an index, and the winning
 * index turns the sector's position into a table start. Starts backed by many sectors become
 * candidates, from which the reserved count and FAT length are derived. A per-thread stop flag can
 * end the scan besides the caller's.
 */
#include "partaccess/FatTableSearch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "partaccess/DiskObject.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"

namespace kw::tessivar {

namespace {

constexpr uint32_t kCandidateCapacity = 1024;
// Comparing two copies stops after this many sectors, to bound the reading on large FATs.
constexpr uint32_t kFatCompareLimit = 1000;
constexpr uint32_t kFatCompareBlock = 8;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The top byte is widened before the shift, since shifting it as a signed int could run into the
// sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The values a FAT's first byte can have as media descriptor.
bool MediaByte(uint8_t b) { return b == 0xF0 || b >= 0xF8; }

// Votes are kept per index and entry width. When the list is full a new pair is dropped, while
// known pairs still gain votes.
void Vote(std::vector<fat_vote>& votes, size_t capacity, uint32_t index, uint32_t bits) {
  for (auto& v : votes)
    if (v.index == index && v.bits == bits) {
      ++v.count;
      return;
    }
  if (votes.size() < capacity) votes.push_back({index, 1, bits});
}

// Whether a nonzero entry that is no end marker occurs twice: chains never share a successor. An open
// hash table twice the entry count keeps this linear.
template <class T>
bool HasRepeatedLink(const std::vector<T>& entries, T endMask) {
  // The size is a power of two, so a mask replaces the modulo, and at least twice the entry count,
  // so probing meets an empty slot. 256 entries give 512 slots.
  size_t slots = 16;
  while (slots < 2 * entries.size()) slots *= 2;
  thread_local std::vector<uint32_t> table;
  // Zero marks an empty slot, which works because zero entries are skipped below.
  table.assign(slots, 0);
  for (T e : entries) {
    if (e == 0 || (e & endMask) == endMask) continue;
    size_t h = (uint32_t(e) * 2654435761u) & (slots - 1);
    while (table[h] != 0) {
      if (table[h] == uint32_t(e)) return true;
      h = (h + 1) & (slots - 1);
    }
    table[h] = uint32_t(e);
  }
  return false;
}

// Walks the 12-bit entries of one sector for one alignment. p is the byte where an entry starts,
// high tells whether it starts in the upper half of that byte, k is its number relative to the
// sector, and extra corrects for the entry cut by the sector's start.
void Fat12Pass(const uint8_t* s, uint32_t ss, uint32_t p, bool high, uint32_t k, uint32_t extra, size_t capacity,
               std::vector<fat_vote>& votes) {
  const uint32_t unit = 2 * ss;
  // An entry spans two bytes, so the last byte cannot start one; the first test keeps ss - 1 from
  // wrapping.
  while (ss >= 1 && p < ss - 1) {
    const uint32_t v = high ? uint32_t((s[p] >> 4) | (s[p + 1] << 4)) & 0xFFF : uint32_t(s[p] | ((s[p + 1] & 0x0F) << 8));
    if (v != 0 && (v & 0xFF8) != 0xFF8) {
      // Counts in half bytes, 3 per entry and 1024 per 512-byte sector. In the table's second
      // sector the entry at byte 1 is number 342; holding 343, with k and extra 1, it gives (343 -
      // 1 - 1) * 3 + 1 = 1024, so index 1.
      const uint32_t t = (v - k - 1) * 3 + extra;
      if (t % unit == 0) Vote(votes, capacity, t / unit, 12);
    }
    // A low entry ends in the middle of the next byte, a high one at the end of it.
    p += high ? 2 : 1;
    high = !high;
    ++k;
  }
}

}  // namespace

namespace {
// One flag per thread, so a job's stop does not reach scans running on other threads.
thread_local const std::atomic<bool>* t_pThreadStop = nullptr;
}  // namespace

void SetFatThreadStop(const std::atomic<bool>* stop) { t_pThreadStop = stop; }

bool FatStopRequested(const uint32_t* stop) {
  if (t_pThreadStop && t_pThreadStop->load(std::memory_order_acquire)) return true;
  return stop != nullptr && std::atomic_ref<uint32_t>(const_cast<uint32_t&>(*stop)).load(std::memory_order_acquire) != 0;
}

// Fills votes and returns whether the sector starts like the first sector of a FAT. Each allowed
// width is tried independently on the same bytes.
bool Fat_CollectVotes(const uint8_t* s, int p12, int p16, int p32, uint32_t ss, size_t capacity,
                      std::vector<fat_vote>& votes) {
  votes.clear();
  bool media = false;
  // The signature tests below read up to s[6].
  if (ss < 8) return false;
  if (p12) {
    // A 512-byte sector holds 1024 half bytes, one more than a multiple of 3, so the alignment of
    // the entries shifts from sector to sector. The three passes cover the three cases.
    Fat12Pass(s, ss, 0, false, 0, 0, capacity, votes);
    Fat12Pass(s, ss, 1, false, 1, 1, capacity, votes);
    Fat12Pass(s, ss, 0, true, 1, 2, capacity, votes);
    if (MediaByte(s[0]) && s[1] == 0xFF) {
      Vote(votes, capacity, 0, 12);
      media = true;
    }
  }
  if (p16) {
    const uint32_t n = ss / 2;
    thread_local std::vector<uint16_t> e;
    e.resize(n);
    // Cluster numbers start at 2, so an entry of 1 is no valid link and rules out the votes of the
    // whole sector.
    bool one = false;
    for (uint32_t k = 0; k < n; ++k) {
      e[k] = Le16(s + 2 * k);
      one = one || e[k] == 1;
    }
    // The repeat check sorts the sector: only sectors with a possible vote need it.
    bool votes16 = false;
    for (uint32_t k = 0; k < n && !votes16 && !one; ++k)
      votes16 = e[k] != 0 && (e[k] & 0xFFF8) != 0xFFF8 && (uint32_t(e[k]) - k - 1) % n == 0;
    if (votes16 && !HasRepeatedLink<uint16_t>(e, 0xFFF8)) {
      for (uint32_t k = 0; k < n; ++k) {
        if (e[k] == 0 || (e[k] & 0xFFF8) == 0xFFF8) continue;
        // With 256 entries per sector, entry 10 holding 779 gives 779 - 10 - 1 = 768 = 3 * 256, a
        // vote for index 3. A link pointing backwards wraps to a huge number.
        const uint32_t t = uint32_t(e[k]) - k - 1;
        if (t % n == 0) Vote(votes, capacity, t / n, 16);
      }
    }
    if (MediaByte(s[0]) && s[1] == 0xFF && s[2] == 0xFF && (s[3] & 0xF7) == 0xF7) {
      Vote(votes, capacity, 0, 16);
      media = true;
    }
  }
  if (p32) {
    const uint32_t n = ss / 4;
    thread_local std::vector<uint32_t> e;
    e.resize(n);
    bool one = false;
    for (uint32_t k = 0; k < n; ++k) {
      // Only the low 28 bits of a FAT32 entry are the cluster number; the upper four are reserved.
      e[k] = Le32(s + 4 * k) & 0x0FFFFFFF;
      one = one || e[k] == 1;
    }
    bool votes32 = false;
    for (uint32_t k = 0; k < n && !votes32 && !one; ++k)
      votes32 = e[k] != 0 && (e[k] & 0x0FFFFFF8) != 0x0FFFFFF8 && (e[k] - k - 1) % n == 0;
    if (votes32 && !HasRepeatedLink<uint32_t>(e, 0x0FFFFFF8)) {
      for (uint32_t k = 0; k < n; ++k) {
        if (e[k] == 0 || (e[k] & 0x0FFFFFF8) == 0x0FFFFFF8) continue;
        const uint32_t t = e[k] - k - 1;
        if (t % n == 0) Vote(votes, capacity, t / n, 32);
      }
    }
    if (MediaByte(s[0]) && s[1] == 0xFF && s[2] == 0xFF && (s[3] == 0x0F || s[3] == 0xFF) && s[4] == 0xFF &&
        s[5] == 0xFF && s[6] == 0xFF) {
      Vote(votes, capacity, 0, 32);
      media = true;
    }
  }
  return media;
}

uint32_t Fat_TestFatSector(const uint8_t* sector, int p12, int p16, int p32, uint32_t* index, uint32_t ss) {
  // The table has room for as many votes as the sector has bytes.
  thread_local std::vector<fat_vote> votes;
  const bool media = Fat_CollectVotes(sector, p12, p16, p32, ss, ss, votes);
  if (votes.empty()) return 0;
  const fat_vote* best = &votes[0];
  // On equal counts the earlier vote stays, and FAT12 votes are entered before FAT16 and FAT32
  // ones.
  for (const auto& v : votes)
    if (v.count > best->count) best = &v;
  // Without the signature of a first sector at least 11 agreeing entries are needed, which keeps
  // chance hits in ordinary data out.
  if (best->count <= 10 && !media) return 0;
  if (index) *index = best->index;
  return best->bits;
}

int Fat_FindType(int32_t depth, disk_record* disk, const partition_record* partition, uint64_t limit, int p12,
                 int p16, int p32, int32_t verbose, uint32_t* count, fat_candidate* table, uint32_t capacity,
                 const uint32_t* stop, char* text, uint32_t text_size) {
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  LogPrintf(depth, "Fat_FindType (max_offset=%lu, p_fat12=%d, p_fat16=%d, p_fat32=%d, dump_ind=%d)\n",
            (unsigned long)(limit / ss), p12, p16, p32, verbose);
  std::vector<uint8_t> sector(ss);
  // Starts at the second sector, since the first is the place of the boot sector.
  for (uint64_t offset = ss; offset < limit; offset += ss) {
    if (offset % (1024 * 1024) == 0 && text)
      PutTextF(text, text_size, "Progress: %llu from %llu...", static_cast<unsigned long long>(offset / 512),
               static_cast<unsigned long long>(limit / 512));
    // A stop leaves the candidates found so far in the table and still returns 0, so the caller
    // has to test for the stop itself.
    if (FatStopRequested(stop)) break;
    // An unreadable sector is skipped; it only costs its table one vote.
    if (disk->pread(depth, disk, ss, sector.data(), partition->part_offset + offset) != 0) continue;
    uint32_t index = 0;
    const uint32_t bits = Fat_TestFatSector(sector.data(), p12, p16, p32, &index, ss);
    const uint64_t s = offset / ss;
    // An index greater than the sector's own number would put the table's start before the
    // partition.
    if (bits == 0 || index > s) continue;
    // Sector 40 with index 8 gives start 32. The sectors of one copy agree on the start, so count
    // grows with the number of recognised sectors.
    const uint32_t start = uint32_t(s - index);
    LogPrintf(depth, "fat_find_fat_start FAT%u at %lu\n", bits,
              (unsigned long)(partition->part_offset / ss + start));
    uint32_t i = 0;
    while (i < *count && !(table[i].start == start && table[i].bits == bits)) ++i;
    if (i < *count) {
      ++table[i].count;
    } else if (*count < capacity) {
      table[(*count)++] = {start, 1, bits};
    } else if (capacity > 0) {
      // A full table gives up its weakest candidate, the last one among equals, so a late FAT can
      // still enter.
      uint32_t weakest = 0;
      for (uint32_t j = 0; j < capacity; ++j)
        if (table[j].count <= table[weakest].count) weakest = j;
      table[weakest] = {start, 1, bits};
    }
  }
  if (text) PutText(text, text_size, "Done");
  return 0;
}

uint32_t Fat_FindFatPositions(int32_t depth, disk_record* disk, uint32_t* reserved, uint32_t* fat_length,
                              const partition_record* partition, uint64_t limit, int p12, int p16, int p32,
                              int32_t verbose, uint32_t* fats, const uint32_t* stop, char* text,
                              uint32_t text_size) {
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  LogPrintf(depth, "Fat_FindFatPositions\n");
  std::vector<fat_candidate> table(kCandidateCapacity);
  uint32_t n = 0;
  Fat_FindType(depth, disk, partition, limit, p12, p16, p32, verbose, &n, table.data(), kCandidateCapacity, stop,
               text, text_size);
  for (uint32_t i = 0; i < n; ++i) {
    chs_t chs;
    offset_to_chs(disk, partition->part_offset + uint64_t(table[i].start) * ss, &chs);
    LogPrintf(depth, "FAT%u at %lu(%u/%u/%u), nbr=%u\n", table[i].bits, (unsigned long)table[i].start, chs.cylinder,
              chs.head, chs.sector, table[i].count);
  }
  if (n == 0) {
    *fat_length = 0;
    return kFatNone;
  }
  uint32_t best = 0;
  // Candidates stand in the order found unless replaced. Past the first three, only one starting
  // at sector 33 or earlier can win, which keeps stray tables deep in the data from being chosen.
  for (uint32_t i = 1; i < n; ++i)
    if ((i < 3 || table[i].start <= 33) && table[i].count > table[best].count) best = i;
  const uint32_t bits = table[best].bits;
  const uint32_t kind = bits == 12 ? kFat12 : bits == 16 ? kFat16 : bits == 32 ? kFat32 : kFatNone;

  int32_t first = -1, second = -1;
  // Takes the earliest candidate of the winning width with at least half the best count, rounded
  // up: for 245 votes, 123 are enough. This finds the first copy even if the second one scored
  // higher.
  for (uint32_t i = 0; i < n && first < 0; ++i)
    if (table[i].bits == bits && table[i].count >= (table[best].count + 1) / 2) first = int32_t(i);
  if (first >= 0) {
    // The second copy must reach half the count of the first; failing that, the next loop accepts
    // a later candidate of the same width.
    for (uint32_t i = uint32_t(first) + 1; i < n && second < 0; ++i)
      if (table[i].bits == bits && table[i].count >= (table[first].count + 1) / 2) second = int32_t(i);
    for (uint32_t i = uint32_t(first) + 1; i < n && second < 0; ++i)
      if (table[i].bits == bits) second = int32_t(i);
  }
  if (kind < kFat12 || kind > kFat32 || first < 0) {
    LogPrintf(depth, "fat_find_info: severe error\n");
    return kFatNone;
  }
  const uint32_t firstStart = table[first].start;
  if (second < 0) {
    // The length cannot be told from one FAT32 copy, so it is set to 0, and reserved is written
    // only for the usual starts 32 and 33.
    if (kind == kFat32) {
      if (firstStart == 32 || firstStart == 33) *reserved = firstStart;
      *fat_length = 0;
    } else {
      // A lone FAT12/16 table is taken for the second copy behind one reserved sector.
      *reserved = 1;
      *fat_length = firstStart > 1 ? firstStart - 1 : 0;
    }
  } else {
    *reserved = firstStart;
    *fat_length = table[second].start - firstStart;
    // An unusual reserved count is believed only if the two copies really match. Otherwise both
    // results become 0, which makes the recovery job turn to the directories.
    if (kind == kFat32 && *reserved != 32 && *reserved != 33 &&
        comp_FAT(depth, disk, partition, *fat_length, *reserved) != 0) {
      *reserved = 0;
      *fat_length = 0;
    }
  }
  LogPrintf(depth, "first_fat %lu, second_fat %lu\n", (unsigned long)firstStart,
            (unsigned long)(second >= 0 ? table[second].start : table[0].start));
  LogPrintf(depth, "Reserved: %d, FAT Length: %d, FATS Cnt: %d \r\n", int32_t(*reserved), int32_t(*fat_length),
            fats ? int32_t(*fats) : 0);
  return kind;
}

// Returns 0 when the compared sectors are equal and 1 when they differ or cannot be read. The
// second copy is expected directly behind the first.
int comp_FAT(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t fat_length,
             uint32_t reserved) {
  const uint32_t ss = disk->sector_size ? disk->sector_size : 512;
  const uint32_t total = std::min(fat_length, kFatCompareLimit);
  std::vector<uint8_t> a(size_t(kFatCompareBlock) * ss), b(size_t(kFatCompareBlock) * ss);
  const uint64_t first = partition->part_offset + uint64_t(reserved) * ss;
  const uint64_t second = first + uint64_t(fat_length) * ss;
  for (uint32_t at = 0; at < total; at += kFatCompareBlock) {
    // The last block may be shorter: 246 sectors are read as 30 blocks of 8 and one of 6.
    const uint32_t n = std::min(kFatCompareBlock, total - at);
    if (disk->pread(depth, disk, n * ss, a.data(), first + uint64_t(at) * ss) != 0) {
      LogPrintf(depth, "comp_FAT: can't read FAT1\n");
      return 1;
    }
    if (disk->pread(depth, disk, n * ss, b.data(), second + uint64_t(at) * ss) != 0) {
      LogPrintf(depth, "comp_FAT: can't read FAT2\n");
      return 1;
    }
    if (memcmp(a.data(), b.data(), size_t(n) * ss) != 0) {
      LogPrintf(depth, "FAT differs, FAT sectors=%lu-%lu/%lu\n", (unsigned long)at, (unsigned long)(at + n),
                (unsigned long)fat_length);
      return 1;
    }
  }
  return 0;
}

// The cluster count alone decides the type: 4084 is still FAT12, 4085 is FAT16, and FAT32 begins
// at 65525.
uint32_t Fat_TypeFromClusterCount(uint64_t clusters) {
  if (clusters < 4085) return kFat12;
  if (clusters < 65525) return kFat16;
  return kFat32;
}

}  // namespace kw::tessivar
