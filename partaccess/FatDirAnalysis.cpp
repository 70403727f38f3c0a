/*
 * Works out the layout of a FAT volume from what its directories and its FAT still hold: cluster
 * size and start of the data area, root entry count, free clusters and the FAT32 root cluster. The
 * directory searches rest on two tests, the "." and ".." entries that open a subdirectory and the
 * verdict of Fat_DirEntryKind on a single entry. Sector numbers count from the start of the
 * partition, and part_offset is added just before a read. No state is kept between calls, so the
 * caller hands values such as the reserved sectors and FAT length to the functions that need them.
 */
#include "partaccess/FatDirAnalysis.h"

#include <cstring>

#include "partaccess/DiskObject.h"
#include "partaccess/FatTableSearch.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PcPartition.h"

namespace kw::tessivar {

namespace {

// Ten starts give at most 45 pairs to compare, and the scan of the volume can end early.
constexpr uint32_t kMaxDirStarts = 10;
constexpr uint32_t kDirScanSectors = 200;
// Twenty parts of 13 units hold 260, enough for the 255 characters a long name may have.
constexpr uint32_t kMaxLongNameParts = 20;
constexpr uint32_t kMaxPredecessors = 10;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The top byte is made unsigned before the shift, since as an int a value of 0x80 or more would be
// moved into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

uint32_t Ss(const disk_record* disk) { return disk->sector_size ? disk->sector_size : 512; }
uint64_t PartSectors(const disk_record* disk, const partition_record* partition) {
  return partition->part_size / Ss(disk);
}

// The high half of the number is at offset 20, the low half at 26.
uint32_t EntryCluster(const uint8_t* e) { return (uint32_t(Le16(e + 20)) << 16) | Le16(e + 26); }

bool IsDotEntry(const uint8_t* e) { return memcmp(e, ".          ", 11) == 0; }
bool IsDotDotEntry(const uint8_t* e) { return memcmp(e, "..         ", 11) == 0; }

// 0x05 is let through because it stands for a real first byte of 0xE5, which would otherwise mark
// the entry as deleted. Lower case is refused because short names are stored in upper case.
bool BadNameByte(uint8_t c) {
  if ((c >= 0x01 && c <= 0x04) || (c >= 0x06 && c <= 0x1F)) return true;
  if (c >= 0x3A && c <= 0x3F) return true;
  if (c >= 'a' && c <= 'z') return true;
  switch (c) {
    case '"': case '*': case '+': case ',': case '.': case '/': case '[': case '\\': case ']': case '|':
      return true;
    default:
      return false;
  }
}

// Days since 1970-01-01. The year is taken to begin in March, which puts the leap day last and
// lets one formula give the day of the year. For 1980-01-01: y = 1979, era 4, yoe 379, doy 306,
// doe 138732, and 584388 + 138732 - 719468 = 3652.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The date packs years since 1980, month and day into 7, 4 and 5 bits; the time counts seconds in
// twos. Month 0 is taken as January and day 0 as the day before the first, so a date of 0 gives
// 1979-12-31. No time zone is applied.
int64_t FatTime(uint16_t date, uint16_t time) {
  const unsigned month = (date >> 5) & 15, day = date & 31;
  const int64_t days = DaysFromCivil(1980 + (date >> 9), month ? month : 1, day ? day : 1) + (day ? 0 : -1);
  return days * 86400 + int64_t(time >> 11) * 3600 + int64_t((time >> 5) & 63) * 60 + int64_t(time & 31) * 2;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256. Each long-name entry
// carries this value, which ties it to the short entry that follows.
uint8_t ShortNameChecksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

std::string ShortName(const uint8_t* e) {
  std::string name;
  for (int i = 0; i < 8 && e[i] != ' '; ++i) name += char(e[i]);
  if (e[8] != ' ') {
    name += '.';
    for (int i = 8; i < 11 && e[i] != ' '; ++i) name += char(e[i]);
  }
  return name;
}

}  // namespace

// Returns 0 for a free, all-zero entry, 1 for a plausible one (deleted and long-name entries
// included) and 2 for bytes that are no directory entry. The long-name test comes first because
// such an entry has an ordinal and text where the name rules would look.
int Fat_DirEntryKind(const uint8_t* e, uint32_t index) {
  if ((e[11] & 0x3F) == 0x0F) return 1;
  if (e[0] == 0) {
    // A zero first byte counts as free only when the other 31 bytes are zero too; otherwise
    // ordinary data would often pass for the end of a directory.
    for (int i = 1; i < 32; ++i)
      if (e[i] != 0) return 2;
    return 0;
  }
  if (e[0] == 0x20) return 2;
  if (e[0] == 0xE5) return 1;
  // A volume label may hold characters that are not allowed in file names, so it skips the name
  // test, but only among the first ten entries.
  if (index < 10 && (e[11] & 0x08)) return 1;
  for (int i = 0; i < 11; ++i)
    if (BadNameByte(e[i])) return 2;
  return 1;
}

int Fat_FindSectorsPerCluster(int32_t depth, disk_record* disk, const partition_record* partition, int32_t,
                              uint32_t* sectors_per_cluster, uint64_t* data_start, const uint32_t* stop,
                              char* text, uint32_t text_size) {
  const uint32_t ss = Ss(disk);
  const uint64_t size = partition->part_size;
  // The smallest FAT area a volume of this size can have is passed over.
  uint64_t skip = 0;
  // Assumes the largest cluster (128 sectors), the smallest FAT entry (1.5 bytes) and two FATs.
  // For 1 GiB with 512-byte sectors: 2097120 / 128 = 16383 clusters, 24574.5 bytes, just under 48
  // sectors per FAT, so 95 sectors are skipped.
  if (size > uint64_t(32) * ss) skip = uint64_t(double((size - uint64_t(32) * ss) / ss / 128) * 1.5 / ss * 2);
  LogPrintf(depth, "find_sectors_per_cluster skip_sectors=%lu (skip_offset=%lu)\n", (unsigned long)skip,
            (unsigned long)(skip * ss));
  const uint64_t sectors = PartSectors(disk, partition);
  std::vector<fat_dir_start> pairs;
  std::vector<uint8_t> buffer(ss);
  for (uint64_t s = skip; s < sectors && pairs.size() < kMaxDirStarts; ++s) {
    const uint64_t offset = s * ss;
    if (offset % (1024 * 1024) == 0 && text)
      PutTextF(text, text_size, "Pass 1 from 2, [%llu from %llu]...", static_cast<unsigned long long>(offset / 512),
               static_cast<unsigned long long>(size / 512));
    if (FatStopRequested(stop)) break;
    if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + offset) != 0) continue;
    if (!IsDotEntry(buffer.data()) || !IsDotDotEntry(buffer.data() + 32)) continue;
    // The "." entry names the directory's own cluster, so each hit ties a sector to a cluster
    // number. Two such ties are enough to compute the cluster size and the place of cluster 2.
    pairs.push_back({s, EntryCluster(buffer.data())});
    LogPrintf(depth, "sector %lu, cluster %lu\n", (unsigned long)s, (unsigned long)pairs.back().cluster);
  }
  return find_sectors_per_cluster_aux(depth, pairs.data(), uint32_t(pairs.size()), sectors_per_cluster, data_start,
                                      sectors);
}

// Each pair of directory starts proposes a cluster size and a data start, and the proposal with
// the most support wins. Cluster 5 at sector 1024 and cluster 9 at 1056 give 32 / 4 = 8 sectors
// per cluster and a start of 1024 - 3 * 8 = 1000. The pairs must come in rising sector order, as
// the differences are unsigned. On 0 the outputs are left untouched.
int find_sectors_per_cluster_aux(int32_t depth, const fat_dir_start* pairs, uint32_t count,
                                 uint32_t* sectors_per_cluster, uint64_t* data_start, uint64_t partition_sectors) {
  if (count < 2) return 0;
  LogPrintf(depth, "find_sectors_per_cluster_aux\n");
  struct candidate {
    uint32_t spc;
    uint64_t start;
    uint32_t count;
    uint32_t first_pair;
  };
  std::vector<candidate> candidates;
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = i + 1; j < count; ++j) {
      // Cluster numbers must rise along with the sectors; this also keeps the divisor below from
      // being zero.
      if (pairs[j].cluster <= pairs[i].cluster) continue;
      const uint64_t spc = (pairs[j].sector - pairs[i].sector) / (pairs[j].cluster - pairs[i].cluster);
      if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) continue;
      // Cluster 2 must lie behind the partition's first sector.
      if (pairs[i].cluster < 2 || pairs[i].sector <= uint64_t(pairs[i].cluster - 2) * spc) continue;
      const uint64_t start = pairs[i].sector - uint64_t(pairs[i].cluster - 2) * spc;
      bool known = false;
      for (auto& c : candidates)
        if (c.spc == spc && c.start == start) {
          // Only pairs with the same first directory add to the count, so it grows by one per
          // agreeing directory and not with every combination of them.
          if (c.first_pair == i) ++c.count;
          known = true;
          break;
        }
      if (!known) candidates.push_back({uint32_t(spc), start, 1, i});
    }
  const candidate* best = nullptr;
  for (const auto& c : candidates) {
    const uint64_t data = partition_sectors > c.start ? partition_sectors - c.start : 0;
    // The FAT type goes to the log only; the choice depends on the count alone, and on a tie the
    // earlier candidate stays.
    const uint32_t kind = Fat_TypeFromClusterCount(data / c.spc);
    LogPrintf(depth, "sectors_per_cluster=%u offset=%lu nbr=%u %s", c.spc, (unsigned long)c.start, c.count,
              kind == kFat12 ? "FAT : 12\n" : kind == kFat16 ? "FAT : 16\n" : "FAT : 32\n");
    if (!best || c.count > best->count) best = &c;
  }
  if (!best) return 0;
  LogPrintf(depth, "Selected: sectors_per_cluster=%u offset=%lu nbr=%u\n", best->spc, (unsigned long)best->start,
            best->count);
  *sectors_per_cluster = best->spc;
  *data_start = best->start;
  return 1;
}

// Walks backwards from start, which has to be the last sector of the root directory. Free entries
// are passed over until a used one turns up; after that, the first entry that is not plausible
// lies before the root. With start 500, 512-byte sectors and a root in sectors 469 to 500, sector
// 468 ends the walk at i = 32, giving 32 * 16 = 512 entries.
uint32_t Fat_FindDirEntries(int32_t depth, disk_record* disk, const partition_record* partition, uint64_t start,
                            const uint32_t* stop) {
  const uint32_t ss = Ss(disk), per = ss / 32;
  std::vector<uint8_t> buffer(ss);
  bool found = false;
  // The bound i <= start keeps start - i from wrapping below the first sector of the partition.
  for (uint64_t i = 0; i < kDirScanSectors && i <= start; ++i) {
    if (FatStopRequested(stop)) return 0;
    const uint64_t sector = start - i;
    if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + sector * ss) != 0) {
      LogPrintf(depth, "dir_entries: read error, dir_entries>=%u (%u sectors)\n", uint32_t(i * per), uint32_t(i));
      // An unreadable sector still counts towards the result, because that is computed from i.
      continue;
    }
    for (int32_t e = int32_t(per) - 1; e >= 1; --e) {
      const int kind = Fat_DirEntryKind(buffer.data() + 32 * e, uint32_t(e));
      LogPrintf(depth, "find_dir_entries sector=%llu entry=%d dir_entry_found=%d\n",
                static_cast<unsigned long long>(sector), e, found ? 1 : 0);
      if (!found) {
        if (kind == 2) return 0;
        if (kind == 1) found = true;
      } else if (kind != 1) {
        // The i sectors passed before this one are the root directory.
        return uint32_t(i * per);
      }
    }
  }
  return 0;
}

// Walks forwards from the root's first sector: used entries, then the free tail, then the first
// entry that is not free, which is taken as the start of the data area. If the free tail begins in
// sector 3 and sector 32 is the first to hold data again, the result is 32 * 16 = 512 with
// 512-byte sectors. Returns 0 when the pattern does not show within the sectors scanned.
uint32_t Fat_AnalyseDirEntries1(int32_t depth, disk_record* disk, const partition_record* partition,
                                uint64_t root_start, const uint32_t* stop) {
  const uint32_t ss = Ss(disk), per = ss / 32;
  std::vector<uint8_t> buffer(ss);
  bool inFree = false;
  uint64_t noted = 0;
  for (uint64_t i = 0; i < kDirScanSectors; ++i) {
    if (FatStopRequested(stop)) return 0;
    if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + (root_start + i) * ss) != 0) {
      LogPrintf(depth, "dir_entries: read error, dir_entries>=%u (%u sectors)\n", uint32_t(i * per), uint32_t(i));
      continue;
    }
    for (uint32_t e = 0; e < per; ++e) {
      const int kind = Fat_DirEntryKind(buffer.data() + 32 * e, e);
      if (!inFree) {
        if (kind != 0) continue;
        if (i == 0 && e == 0) return 0;
        noted = i;
        inFree = true;
        LogPrintf(depth, "dir_entries 0->1 %d\n", int32_t(e));
      } else if (kind != 0) {
        // Data again in the very sector where the free entries began cannot be the end of the
        // root, which is a whole number of sectors.
        if (i == noted) return 0;
        LogPrintf(depth, "dir_entries 1->2 %d\n", int32_t(e));
        return uint32_t(i * per);
      }
    }
  }
  return 0;
}

// Tries root sizes one sector at a time and keeps the one that puts a known subdirectory where its
// cluster number says. With base 409, n = 512 gives a data start of 441, and cluster 5 at 8
// sectors per cluster should then be at 441 + 3 * 8 = 465. Without a directory to test or a match,
// the incoming count (4096 for 0) comes back; 0 means the root could not be read.
uint32_t Fat_AnalyseDirEntries2(int32_t depth, disk_record* disk, const partition_record* partition,
                                uint32_t reserved, uint32_t fat_length, uint32_t entries, uint32_t kind,
                                uint32_t fats, const uint32_t* stop) {
  const uint32_t ss = Ss(disk), per = ss / 32;
  if (entries == 0) entries = 4096;
  const uint64_t base = uint64_t(reserved) + uint64_t(fats) * fat_length;
  const uint32_t rootSectors = (entries + per - 1) / per;
  std::vector<uint8_t> root(size_t(rootSectors) * ss);
  if (disk->pread(depth, disk, uint32_t(root.size()), root.data(), partition->part_offset + base * ss) != 0) {
    LogPrintf(depth, "FAT 1x can't read root directory\n");
    return 0;
  }
  const std::vector<fat_file_entry> list = Fat_ParseDirBlock(root.data(), uint32_t(root.size()), uint32_t(root.size()),
                                                             kParseCluster16);
  const fat_file_entry* dir = nullptr;
  // The first directory in the list is enough. Deleted ones are not in it, since kParseDeleted is
  // not passed; their clusters may have been reused.
  for (const auto& f : list)
    if (f.mode & 0x4000) {
      dir = &f;
      break;
    }
  if (!dir) {
    LogPrintf(depth, "No directory found\n");
    return entries;
  }
  LogPrintf(depth, "Directory %s used inode=%lu\n", dir->name.c_str(), (unsigned long)dir->cluster);
  if (dir->cluster < 2) return entries;
  const uint64_t sectors = PartSectors(disk, partition);
  std::vector<uint8_t> buffer(ss);
  for (uint32_t n = per; n <= entries && !FatStopRequested(stop); n += per) {
    const uint64_t dataStart = base + (n + per - 1) / per;
    // A larger root leaves a smaller data area, so the cluster size is worked out anew for each n.
    const uint32_t spc = calcul_sectors_per_cluster(depth, kind, sectors > dataStart ? sectors - dataStart : 0,
                                                    fat_length, ss);
    LogPrintf(depth, "dir_entries %u, sectors_per_cluster %u\n", n, spc);
    const uint64_t at = dataStart + uint64_t(dir->cluster - 2) * spc;
    if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + at * ss) != 0) continue;
    if (!IsDotEntry(buffer.data()) || !IsDotDotEntry(buffer.data() + 32)) continue;
    const uint32_t dot = EntryCluster(buffer.data()), dotdot = EntryCluster(buffer.data() + 32);
    LogPrintf(depth, "Cluster %lu, directory .. found link to %lu\n", (unsigned long)dot, (unsigned long)dotdot);
    // A ".." of 0 means that the parent is the root, as it must be for an entry read from the root
    // itself.
    if (dotdot == 0 && dot == dir->cluster) return n;
  }
  return entries;
}

// FAT16 with 204 sectors of 512 bytes has 52224 entries, 52223 after the decrement. For 417185
// data sectors, 4 per cluster reach only 208892 while 8 reach 417784, so the result is 8.
uint32_t calcul_sectors_per_cluster(int32_t depth, uint32_t kind, uint64_t data_sectors, uint32_t fat_length,
                                    uint32_t ss) {
  uint64_t entries;
  switch (kind) {
    case kFat12: entries = uint64_t(fat_length) * ss * 2 / 3; break;
    case kFat16: entries = uint64_t(fat_length) * ss / 2; break;
    case kFat32: entries = uint64_t(fat_length) * ss / 4; break;
    default:
      LogPrintf(depth, "calcul_sectors_per_cluster: severe error\n");
      return 0;
  }
  // With no entries the decrement would wrap, and with one the loop would multiply by zero up to
  // its limit.
  if (entries <= 1) return 0;
  --entries;
  // The smallest cluster size with which the FAT addresses the whole data area.
  uint64_t spc = 1;
  while (spc * entries < data_sectors && spc < (uint64_t(1) << 31)) spc *= 2;
  return uint32_t(spc);
}

// Turns raw directory bytes into a list, joining long names with the short entry behind them. The
// parts of a long name come last part first, so the highest ordinal, marked with 0x40, fixes the
// length and the others count down to 1. A part out of order or with another checksum drops the
// long name, and the short one is used.
std::vector<fat_file_entry> Fat_ParseDirBlock(const uint8_t* buffer, uint32_t length, uint32_t, uint32_t flags) {
  std::vector<fat_file_entry> list;
  const uint32_t mask = (flags & kParseCluster12) ? 0xFFF : (flags & kParseCluster16) ? 0xFFFF : 0x0FFFFFFF;
  std::vector<uint16_t> longName;
  uint32_t nextOrdinal = 0;  // ordinal the next long-name entry must carry; 0 when the long name is complete
  bool haveLong = false;
  uint8_t checksum = 0;
  for (uint32_t off = 0; off + 32 <= length; off += 32) {
    const uint8_t* e = buffer + off;
    if (e[11] == 0x0F) {
      const uint32_t ordinal = e[0];
      auto take = [&](uint32_t part) {
        // Byte offsets of the 13 two-byte characters, which are split around the attribute,
        // checksum and cluster fields.
        static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int u = 0; u < 13; ++u) longName[(part - 1) * 13 + u] = Le16(e + kUnits[u]);
      };
      if (ordinal & 0x40) {
        // 0x43 opens a name of 3 parts, 39 units. Bit 7 is kept on purpose of the range test: a
        // deleted part starts with 0xE5, which gives 165 and is refused.
        const uint32_t parts = ordinal & 0xBF;
        haveLong = parts >= 1 && parts <= kMaxLongNameParts;
        if (haveLong) {
          longName.assign(parts * 13, 0);
          checksum = e[13];
          take(parts);
          nextOrdinal = parts - 1;
        }
      } else if (haveLong && nextOrdinal != 0 && ordinal == nextOrdinal && e[13] == checksum) {
        take(ordinal);
        --nextOrdinal;
      } else {
        haveLong = false;
      }
      continue;
    }
    // A zero first byte marks the end of the directory; whatever follows is leftover data.
    if (e[0] == 0) break;
    const bool regular = e[0] != 0xE5 && !(e[11] & 0x08);
    fat_file_entry f;
    if (haveLong && nextOrdinal == 0 && regular && ShortNameChecksum(e) == checksum) {
      for (uint16_t u : longName) {
        if (u == 0) break;
        f.name += char(u & 0xFF);
      }
    } else {
      f.name = ShortName(e);
    }
    // Cleared before the skips below, so that a long name cannot pass from a deleted entry or a
    // volume label to the next file.
    haveLong = false;
    const bool deleted = e[0] == 0xE5;
    if ((deleted && !(flags & kParseDeleted)) || (e[11] & 0x08)) continue;
    f.cluster = uint16_t(EntryCluster(e) & mask);
    // Unix-style mode bits: 0x4000 directory, 0x8000 regular file, with permissions 0555 when
    // read-only and 0755 otherwise. A read-only directory gets 0x416D.
    f.mode = uint16_t(((e[11] & 0x10) ? 0x4000 : 0x8000) | ((e[11] & 0x01) ? 0x16D : 0x1ED));
    f.size = Le32(e + 28);
    f.mtime = f.atime = f.ctime = FatTime(Le16(e + 24), Le16(e + 22));
    f.deleted = deleted ? 1 : 0;
    list.push_back(std::move(f));
  }
  return list;
}

// Counts the zero entries of the first FAT. Data clusters are numbered from 2, so the last one is
// clusters + 1. With 512-byte sectors a sector holds 128 entries, and cluster 300 is entry 44 of
// FAT sector 2. With no free cluster both results are 0; after a read error both are 0xFFFFFFFF.
int Fat32_FreeInfo(int32_t depth, disk_record* disk, const partition_record* partition, uint32_t reserved,
                   uint32_t clusters, uint32_t* first_free, uint32_t* free_count, const uint32_t* stop, char* text,
                   uint32_t text_size) {
  const uint32_t ss = Ss(disk), per = ss / 4;
  std::vector<uint8_t> buffer(ss);
  uint32_t firstFree = 0, freeCount = 0;
  uint64_t loaded = UINT64_MAX;
  const uint64_t end = uint64_t(clusters) + 2;
  for (uint64_t c = 2; c < end; ++c) {
    const uint64_t sector = c / per;
    if (sector != loaded) {
      // Polled once per FAT sector. A stop still returns 0 with the figures counted so far, so the
      // caller has to check the stop flag itself.
      if (FatStopRequested(stop)) break;
      if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + (reserved + sector) * ss) != 0) {
        LogPrintf(depth, "fat32_free_info read error\n");
        *first_free = 0xFFFFFFFF;
        *free_count = 0xFFFFFFFF;
        return 1;
      }
      loaded = sector;
    }
    // Only the low 28 bits of a FAT32 entry hold the cluster number; the top four are reserved and
    // must not make a free entry look used.
    if ((Le32(buffer.data() + 4 * (c % per)) & 0x0FFFFFFF) == 0) {
      if (freeCount++ == 0) firstFree = uint32_t(c);
    }
    if (text && (c & 10) == 0) PutTextF(text, text_size, "Analyzing the FAT table [%d from %d]", int32_t(c), int32_t(clusters));
  }
  if (text) PutTextF(text, text_size, "Analyzing the FAT table [%d from %d]", int32_t(clusters), int32_t(clusters));
  *first_free = firstFree;
  *free_count = freeCount;
  LogPrintf(depth, "next_free %u, free_count %u\n", firstFree, freeCount);
  return 0;
}

// Returns the parent's cluster from "..", where 0 stands for the root. 1 reports failure and
// cannot be mistaken for a parent, as cluster numbers start at 2. The position is a byte offset on
// the disk, not within the partition.
uint32_t get_subdirectory(int32_t depth, disk_record* disk, uint64_t position, uint32_t expected_cluster) {
  uint8_t buffer[512];
  if (disk->pread(depth, disk, sizeof buffer, buffer, position) != 0) {
    LogPrintf(depth, "fat_dir, get_subdirectory(), can't read directory\n");
    return 1;
  }
  if (!IsDotEntry(buffer) || EntryCluster(buffer) != expected_cluster || !IsDotDotEntry(buffer + 32)) return 1;
  return EntryCluster(buffer + 32);
}

// FAT chains only point forwards, so the predecessor is found by searching the FAT for the entry
// that holds this number: if entry 7 holds 12, the result for 12 is 7. 0 means the start of a
// chain or a read error. Each call may read the whole FAT.
uint32_t Fat32_GetPrevCluster(int32_t depth, disk_record* disk, const partition_record* partition,
                              uint32_t reserved, uint32_t cluster, uint32_t clusters) {
  const uint32_t ss = Ss(disk), per = ss / 4;
  std::vector<uint8_t> buffer(ss);
  uint64_t loaded = UINT64_MAX;
  for (uint64_t c = 2; c < uint64_t(clusters) + 2; ++c) {
    const uint64_t sector = c / per;
    if (sector != loaded) {
      if (disk->pread(depth, disk, ss, buffer.data(), partition->part_offset + (reserved + sector) * ss) != 0) {
        LogPrintf(depth, "fat32_get_prev_cluster error\n");
        return 0;
      }
      loaded = sector;
    }
    if ((Le32(buffer.data() + 4 * (c % per)) & 0x0FFFFFFF) == cluster) return uint32_t(c);
  }
  return 0;
}

namespace {

// Whether every entry of a cluster is a plausible directory entry.
bool AllPlausible(const std::vector<uint8_t>& cluster, uint32_t per) {
  // Free entries fail here too: a cluster that has a successor in the chain must be full, as a
  // free entry would end the directory.
  for (uint32_t i = 0; i * 32 < cluster.size(); ++i)
    if (Fat_DirEntryKind(cluster.data() + 32 * i, i % per) != 1) return false;
  return true;
}

}  // namespace

// Tests each cluster in turn as a piece of the root directory, judged by its subdirectories: their
// ".." must be 0, which is true only for children of the root. The first cluster to pass is
// followed back to the head of its chain. Returns 0 when none qualifies or on a stop.
uint32_t Fat32_FindRootCluster(int32_t depth, disk_record* disk, const partition_record* partition,
                               uint32_t sectors_per_cluster, uint32_t clusters, uint32_t reserved,
                               uint32_t fat_length, uint32_t first_free, uint32_t fats, const uint32_t* stop,
                               char* text, uint32_t text_size) {
  if (sectors_per_cluster == 0) return 0;
  const uint32_t ss = Ss(disk), per = ss / 32;
  LogPrintf(depth,
            "fat32_find_root_cluster(sectors_per_cluster=%u,no_of_cluster=%lu,reserved=%u,fat_length=%u,"
            "first_free_cluster=%u)\n",
            sectors_per_cluster, (unsigned long)clusters, reserved, fat_length, first_free);
  const uint64_t dataStart = uint64_t(reserved) + uint64_t(fats) * fat_length;
  auto clusterOffset = [&](uint64_t c) {
    return partition->part_offset + (dataStart + (c - 2) * sectors_per_cluster) * ss;
  };
  const uint32_t bytes = sectors_per_cluster * ss;
  std::vector<uint8_t> buffer(bytes);
  const uint64_t end = uint64_t(clusters) + 2;
  for (uint64_t c = 2; c < end; ++c) {
    if (text) PutTextF(text, text_size, "Analyzing the Root directory [%d from %d]", int32_t(c), int32_t(end));
    if (FatStopRequested(stop)) return 0;
    if (disk->pread(depth, disk, bytes, buffer.data(), clusterOffset(c)) != 0) continue;
    LogPrintf(depth, "fat32_find_root_cluster test cluster=%lu\n", (unsigned long)c);
    const uint8_t* b = buffer.data();
    // A cluster that opens with "." belongs to a subdirectory and cannot start the root, which has
    // no such entry.
    if (IsDotEntry(b) && (b[11] & 0x10)) {
      if (IsDotDotEntry(b + 32) && (b[32 + 11] & 0x10) && EntryCluster(b + 32) == 0 && bytes >= 96 && b[64] != 0)
        LogPrintf(depth, "First-level directory found at cluster %lu\n", (unsigned long)c);
      continue;
    }
    // Two identical leading entries mean a fill pattern or an empty cluster, not a directory.
    if (bytes >= 64 && memcmp(b, b + 32, 32) == 0) continue;
    int state = 0;  // 0 used entries, 1 free entries, 2 no directory
    std::vector<uint32_t> subdirs;
    for (uint32_t i = 0; i * 32 < bytes && state != 2; ++i) {
      const uint8_t* e = b + 32 * i;
      const int kind = Fat_DirEntryKind(e, i % per);
      if (kind == 0) {
        state = 1;
      } else if (kind == 2 || state == 1) {
        state = 2;
      } else if (e[0] != 0xE5 && (e[11] & 0x3F) != 0x0F && (e[11] & 0x10)) {
        subdirs.push_back(EntryCluster(e));
      }
    }
    uint32_t confirmed = 0;
    if (state != 2)
      for (uint32_t sub : subdirs)
        if (sub >= 2 && sub <= end && get_subdirectory(depth, disk, clusterOffset(sub), sub) == 0) ++confirmed;
    // At least three subdirectories are needed. Up to ten of them, none may fail, as 9 > 0.9 * 10
    // is false; of eleven, one may.
    const bool found = state != 2 && subdirs.size() >= 3 && double(confirmed) > 0.9 * double(subdirs.size());
    LogPrintf(depth, "cluster %lu, etat=%d, found=%d,nb_subdir=%d,nb_subdir_ok=%d\n", (unsigned long)c, state,
              found ? 1 : 0, int32_t(subdirs.size()), int32_t(confirmed));
    if (!found) continue;
    // A later cluster of the root's chain qualifies as well: walk back to the first.
    uint32_t root = uint32_t(c);
    for (uint32_t steps = 1;; ++steps) {
      const uint32_t prev = Fat32_GetPrevCluster(depth, disk, partition, reserved, root, clusters);
      LogPrintf(depth, "prev cluster(%lu)=>%lu\n", (unsigned long)root, (unsigned long)prev);
      if (prev == 0) break;
      if (prev < 2 || prev >= end) {
        LogPrintf(depth, "bad cluster number\n");
        break;
      }
      if (disk->pread(depth, disk, bytes, buffer.data(), clusterOffset(prev)) != 0) {
        LogPrintf(depth, "cluster can't be read\n");
        break;
      }
      if (!AllPlausible(buffer, per)) {
        LogPrintf(depth, "cluster data is not a directory structure\n");
        break;
      }
      // Tested before root moves, so the walk goes back nine clusters at most; this also ends it
      // if the chain runs in a circle.
      if (steps == kMaxPredecessors) break;
      root = prev;
    }
    return root;
  }
  if (text) PutTextF(text, text_size, "Analyzing the Root directory [%d from %d]", 0, int32_t(end));
  return 0;
}

}  // namespace kw::tessivar
