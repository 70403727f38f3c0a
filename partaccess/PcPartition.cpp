/*
 * Turns raw 16-byte PC partition entries into partition records, checks their CHS fields against
 * their sector numbers, and formats a record as one line of text. Decoding resets the record,
 * attaches i386_arch, fills in offset, size and status, runs the checks and ends by calling
 * check_part through that descriptor. The display code gets type names through the record's
 * descriptor too, so it needs no knowledge of the scheme. Conversions take their geometry from the
 * disk record passed in.
 */
#include "partaccess/PcPartition.h"

#include <algorithm>
#include <cstdio>

#include "partaccess/DiskObject.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PartitionTypes.h"

namespace kw::tessivar {

namespace {

// last_head is the highest head number, not a count: 254 means 255 heads, and 0 still gives a
// divisor of one.
uint32_t Heads(const disk_record* disk) { return disk->last_head + 1; }
// Geometry values of an unset record would divide by zero; they count as one.
uint64_t Spt(const disk_record* disk) { return std::max<uint32_t>(disk->sectors_per_track, 1); }
uint64_t Bps(const disk_record* disk) { return std::max<uint32_t>(disk->sector_size, 1); }

// Read byte by byte, so neither alignment nor host byte order matters. The top byte is widened to
// unsigned first, because 0x80 or more shifted by 24 does not fit an int.
uint32_t GetLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

uint32_t StartSector(const pc_partition_entry* e) { return e->sector & 0x3F; }
uint32_t EndSector(const pc_partition_entry* e) { return e->end_sector & 0x3F; }
// Bits 6-7 of the sector byte move up to bits 8-9: cyl 0xFF with sector byte 0xC1 gives 0xFF |
// 0x300 = 1023, and sector 1.
uint32_t StartCylinder(const pc_partition_entry* e) { return e->cyl | ((e->sector & 0xC0u) << 2); }
uint32_t EndCylinder(const pc_partition_entry* e) { return e->end_cyl | ((e->end_sector & 0xC0u) << 2); }

// Whether the CHS fields of an entry describe the byte position pos: exactly below cylinder 1024, by
// cylinder 1023 or the true cylinder modulo 1024 above it.
bool ChsMatches(const disk_record* disk, uint64_t pos, uint32_t c, uint32_t h, uint32_t s) {
  chs_t at;
  offset_to_chs(disk, pos, &at);
  // Below cylinder 1024 the fields can hold the true address, so they are converted back to bytes
  // and must hit pos exactly.
  if (at.cylinder < 1024) {
    const chs_t entry{c, h, s};
    return offset_of_chs(disk, &entry) == pos;
  }
  // Head and sector are not compared here. For true cylinder 1500 both 1023 and 1500 - 1024 = 476
  // pass.
  return c == 1023 || c == at.cylinder % 1024;
}

uint32_t I386PartType(const partition_record* partition) { return partition->part_type_i386; }

int I386SetPartType(partition_record* partition, uint32_t type) {
  // Refuses with 1 and leaves the record untouched; 0 means the type was stored. Extended types
  // are refused because they mark a container, whose status and kind are set while decoding.
  if (type == 0 || type > 255 || is_extended_type(type)) return 1;
  partition->part_type_i386 = type;
  return 0;
}

const char* I386TypeName(const partition_record* partition) {
  return lookup_i386_type_name(partition->part_type_i386);
}

int I386TypeSet(const partition_record* partition) {
  return partition->part_type_i386 != 0 && partition->part_type_i386 != 255;
}

}  // namespace

// The initialisers are positional and must follow the field order of part_arch. The extern
// declaration in the header gives this const object external linkage.
const part_arch i386_arch = {"Intel",        "partition_i386",  "*=Primary bootable  P=Primary  L=Logical",
                             check_part_i386, I386PartType,     I386SetPartType,
                             I386TypeName,    I386TypeSet};

bool is_extended_type(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The caller owns the returned record, which comes from plain new.
partition_record* alloc_partition(const part_arch* arch) {
  auto* partition = new partition_record;
  reset_partition_record(partition, arch);
  return partition;
}

void reset_partition_record(partition_record* partition, const part_arch* arch) {
  *partition = partition_record{};
  // Must follow the assignment above, which puts every field back to its default and so clears
  // arch.
  partition->arch = arch;
}

uint32_t entry_start_sector(const pc_partition_entry* entry) { return GetLe32(entry->start_sect); }
uint32_t entry_sector_count(const pc_partition_entry* entry) { return GetLe32(entry->nr_sects); }

// Example with 255 heads, 63 sectors per track and 512-byte sectors: offset 1048576 is sector
// 2048, so sector 2048 % 63 + 1 = 33, head 32, cylinder 0. Bytes within a sector are dropped.
void offset_to_chs(const disk_record* disk, uint64_t offset, chs_t* chs) {
  const uint64_t sector = offset / Bps(disk);
  chs->sector = uint32_t(sector % Spt(disk) + 1);
  chs->head = uint32_t(sector / Spt(disk) % Heads(disk));
  // Kept modulo 2^32 on absurd offsets, which keeps it modulo 1024 as the CHS fields compare it.
  chs->cylinder = uint32_t((sector / Spt(disk) / Heads(disk)) & 0xFFFFFFFFu);
}

uint32_t chs_sector_of_offset(const disk_record* disk, uint64_t offset) {
  chs_t chs;
  offset_to_chs(disk, offset, &chs);
  return chs.sector;
}

uint32_t chs_head_of_offset(const disk_record* disk, uint64_t offset) {
  chs_t chs;
  offset_to_chs(disk, offset, &chs);
  return chs.head;
}

uint32_t chs_cylinder_of_offset(const disk_record* disk, uint64_t offset) {
  chs_t chs;
  offset_to_chs(disk, offset, &chs);
  return chs.cylinder;
}

uint64_t lba_of_chs(const disk_record* disk, uint32_t c, uint32_t h, uint32_t s) {
  // Inverse of offset_to_chs, in sectors: 0/32/33 gives (0 * 255 + 32) * 63 + 33 - 1 = 2048. The 1
  // comes off because s counts from one.
  return (uint64_t(c) * Heads(disk) + h) * Spt(disk) + s - 1;
}

uint64_t offset_of_chs(const disk_record* disk, const chs_t* chs) {
  return lba_of_chs(disk, chs->cylinder, chs->head, chs->sector) * Bps(disk);
}

int i386_entry2partition(int32_t depth, disk_record* disk, uint64_t base_offset, partition_record* partition,
                         const pc_partition_entry* entry, uint32_t status, uint32_t order, int32_t verbose,
                         int32_t saveheader) {
  reset_partition_record(partition, &i386_arch);
  partition->part_type_i386 = entry->sys_ind;
  // Widened before multiplying, since 8388608 sectors of 512 bytes already exceed 32 bits. The
  // start field counts from base_offset.
  partition->part_offset = uint64_t(entry_start_sector(entry)) * Bps(disk) + base_offset;
  partition->part_size = uint64_t(entry_sector_count(entry)) * Bps(disk);
  partition->order = order;
  // Only entries passed in as STATUS_PRIM are classified by type and boot flag; with another
  // status the caller's value stands and kind stays 0.
  if (status != STATUS_PRIM) {
    partition->status = status;
  } else if (is_extended_type(entry->sys_ind)) {
    partition->status = STATUS_EXT;
    partition->kind = kKindExtended;
  } else {
    partition->status = entry->boot_ind != 0 ? STATUS_PRIM_BOOT : STATUS_PRIM;
  }

  // Keeps the first code, so the order of the checks below decides which problem is reported when
  // an entry has several.
  auto setError = [&](uint32_t code) {
    if (partition->errcode == BAD_NOERR) partition->errcode = code;
  };
  if (StartSector(entry) == 0 || StartSector(entry) > disk->sectors_per_track) setError(BAD_SS);
  if (EndSector(entry) == 0 || EndSector(entry) > disk->sectors_per_track) setError(BAD_ES);
  if (entry->head > disk->last_head) setError(BAD_SH);
  if (StartCylinder(entry) > disk->last_cylinder) setError(BAD_SC);
  if (entry->end_head > disk->last_head) setError(BAD_EH);
  if (EndCylinder(entry) > disk->last_cylinder) setError(BAD_EC);

  if (!ChsMatches(disk, partition->part_offset, StartCylinder(entry), entry->head, StartSector(entry))) {
    // Logs both sector numbers, the entry's own start and the one its CHS fields give, even when
    // an earlier check has already set the error code.
    LogPrintf(depth, "BAD_RS LBA=%lu %lu\n", (unsigned long)(partition->part_offset / Bps(disk)),
              (unsigned long)lba_of_chs(disk, StartCylinder(entry), entry->head, StartSector(entry)));
    setError(BAD_RS);
  }
  // An empty entry has no last sector; its start stands in for it.
  const uint64_t last =
      partition->part_size >= Bps(disk) ? partition->part_offset + partition->part_size - Bps(disk) : partition->part_offset;
  // The end is inclusive: start 2048 with 2048 sectors ends at 4095, which is 0/65/1 with 255
  // heads and 63 sectors per track.
  if (!ChsMatches(disk, last, EndCylinder(entry), entry->end_head, EndSector(entry))) setError(BAD_SCOUNT);

  // The result is ignored; only what check_part writes to the record or the log can have an
  // effect.
  if (partition->arch != nullptr && partition->arch->check_part != nullptr)
    partition->arch->check_part(depth, disk, verbose, partition, saveheader);
  return 0;
}

const char* errmsg_i386_entry2partition(uint32_t errcode) {
  // The texts are literals that nobody frees. Those for real errors start with a newline, so they
  // can follow a partition line directly.
  switch (errcode) {
    case BAD_NOERR: return "";
    case BAD_SS: return "\nWarning: Bad starting sector (CHS and LBA don't match)";
    case BAD_ES: return "\nWarning: Bad ending sector (CHS and LBA don't match)";
    case BAD_SH: return "\nWarning: Bad starting head (CHS and LBA don't match)";
    case BAD_EH: return "\nWarning: Bad ending head (CHS and LBA don't match)";
    case BAD_EBS: return "\nPartition end < start !";
    case BAD_RS: return "\nBad relative sector.";
    case BAD_SC: return "\nWarning: Bad starting cylinder (CHS and LBA don't match)";
    case BAD_EC: return "\nWarning: Bad ending cylinder (CHS and LBA don't match)";
    case BAD_SCOUNT: return "\nBad sector count.";
    default: break;
  }
  LogPrintf(1, "errmsg_i386_entry2partition: unhandled error\n");
  return "";
}

int check_part_i386(int32_t depth, disk_record*, int32_t, partition_record* partition, int32_t) {
  // The answer depends on the type alone, and the disk is not read. Types in the second group give
  // 0 silently, unlisted ones also leave a log line.
  switch (partition->part_type_i386) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: case 0x11: case 0x14:
    case 0x16: case 0x1B: case 0x1C: case 0x1E: case 0x83: case 0xA5: case 0xAF: case 0xEB:
      return 1;
    case 0x05: case 0x07: case 0x0F: case 0x17: case 0x65: case 0x82: case 0x85: case 0x8E:
    case 0xA6: case 0xA9: case 0xBF: case 0xFD:
      return 0;
    default:
      LogPrintf(depth, "check_part_i386 %u type %02X: no test\n", partition->order, partition->part_type_i386);
      return 0;
  }
}

void aff_part_aux(char* line, uint32_t options, const disk_record* disk, const partition_record* partition) {
  // The caller's line must hold at least 200 bytes, terminator included.
  constexpr size_t kLine = 200;
  size_t n = 0;
  auto put = [&](const char* format, auto... args) {
    if (n >= kLine) return;
    const int w = snprintf(line + n, kLine - n, format, args...);
    // snprintf returns the length it wanted, not what it wrote, so n is capped at 199, the place
    // of the final NUL.
    if (w > 0) n = std::min(kLine - 1, n + size_t(w));
  };
  line[0] = '\0';
  const part_arch* arch = partition->arch;
  if (arch == nullptr) {
    LogPrintf(1, "BUG: No arch for a partition\n");
    arch = disk->arch;
  }
  if (options & 1) {
    if (partition->status == STATUS_EXT_IN_EXT || partition->order == kNoOrder)
      put("%s", "   ");
    else
      put("%2u ", partition->order);
  }
  if (options & 2) {
    // Indexed by status, so the letters must keep the order of the STATUS_ values: 2 is '*', 5 is
    // 'X'.
    static constexpr char kLetters[] = "DP*LEX";
    put("%c", partition->status < 6 ? kLetters[partition->status] : ' ');
  }
  const char* name = arch && arch->get_partition_typename ? arch->get_partition_typename(partition) : nullptr;
  if (name != nullptr)
    put(" %-20s ", name);
  else if (arch && arch->get_part_type)
    put(" Sys=%02X               ", arch->get_part_type(partition));
  else
    put("%s", " Unknown              ");
  chs_t start, end;
  offset_to_chs(disk, partition->part_offset, &start);
  const uint64_t last = partition->part_size >= Bps(disk) ? partition->part_offset + partition->part_size - Bps(disk)
                                                          : partition->part_offset;
  offset_to_chs(disk, last, &end);
  put("%5u %3u %2u %5u %3u %2u ", start.cylinder, start.head, start.sector, end.cylinder, end.head, end.sector);
  put("%10lu", (unsigned long)(partition->part_size / Bps(disk)));
  // The precision stops reading at 79 characters, one less than the field holds.
  if (partition->partname[0] != '\0') put(" [%.79s]", partition->partname);
  if (partition->fsname[0] != '\0') put(" [%.79s]", partition->fsname);
}

}  // namespace kw::tessivar
