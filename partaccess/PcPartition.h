// PC (MBR) partition table layer: partition records, decoding of one 16-byte entry with its CHS/LBA
// checks, offset/CHS conversions and the scheme descriptor of the PC table.
#pragma once

#include <cstdint>

namespace kw::tessivar {

struct disk_record;
struct part_arch;

// Partition status.
enum : uint32_t {
  STATUS_DELETED = 0,
  STATUS_PRIM = 1,
  STATUS_PRIM_BOOT = 2,
  STATUS_LOG = 3,
  STATUS_EXT = 4,
  STATUS_EXT_IN_EXT = 5,
};
constexpr uint32_t kKindExtended = 6;   // kind of an extended partition found in a table
constexpr uint32_t kNoOrder = 255;

// Decoding errors of i386_entry2partition (first one wins).
enum : uint32_t {
  BAD_NOERR = 0,
  BAD_SS = 1,   // starting sector
  BAD_ES = 2,   // ending sector
  BAD_SH = 3,   // starting head
  BAD_EH = 4,   // ending head
  BAD_EBS = 5,  // end before start
  BAD_RS = 6,   // relative sector
  BAD_SC = 7,   // starting cylinder
  BAD_EC = 8,   // ending cylinder
  BAD_SCOUNT = 9,
};

struct partition_record {
  uint64_t part_offset = 0;  // first byte on the disk
  uint64_t part_size = 0;    // bytes
  uint64_t sort_key = 0;     // third sort key of a sorted list
  uint32_t part_type_i386 = 0;
  uint32_t other_types[3] = {255, 8, 0};
  uint8_t identifiers[2][16] = {};
  uint32_t kind = 0;
  uint32_t status = STATUS_DELETED;
  uint32_t order = kNoOrder;
  uint32_t errcode = BAD_NOERR;
  char fsname[80] = {};
  char partname[80] = {};
  char info[80] = {};
  const part_arch* arch = nullptr;
};

struct part_list_node {
  partition_record* part = nullptr;
  part_list_node* prev = nullptr;
  part_list_node* next = nullptr;
  int32_t to_be_removed = 0;
};

// One raw PC partition entry (16 bytes, as stored at 446 + 16 x slot of sector 0).
struct pc_partition_entry {
  uint8_t boot_ind;
  uint8_t head;
  uint8_t sector;    // bits 0-5 sector, bits 6-7 cylinder bits 8-9
  uint8_t cyl;
  uint8_t sys_ind;
  uint8_t end_head;
  uint8_t end_sector;
  uint8_t end_cyl;
  uint8_t start_sect[4];  // little-endian
  uint8_t nr_sects[4];
};
static_assert(sizeof(pc_partition_entry) == 16);

struct chs_t {
  uint32_t cylinder = 0, head = 0, sector = 0;
};

// Scheme descriptor. Operations that nothing reaches are left empty.
struct part_arch {
  const char* part_name;
  const char* part_name_option;
  const char* msg_part_type;
  int (*check_part)(int32_t depth, disk_record* disk, int32_t verbose, partition_record* partition,
                    int32_t saveheader);
  uint32_t (*get_part_type)(const partition_record* partition);
  int (*set_part_type)(partition_record* partition, uint32_t type);
  const char* (*get_partition_typename)(const partition_record* partition);
  int (*is_part_known)(const partition_record* partition);
};

extern const part_arch i386_arch;

bool is_extended_type(uint32_t type);

partition_record* alloc_partition(const part_arch* arch);
void reset_partition_record(partition_record* partition, const part_arch* arch);

// Decodes one entry into partition (which is reset first); always 0. Problems become the error code.
int i386_entry2partition(int32_t depth, disk_record* disk, uint64_t base_offset, partition_record* partition,
                         const pc_partition_entry* entry, uint32_t status, uint32_t order, int32_t verbose,
                         int32_t saveheader);
const char* errmsg_i386_entry2partition(uint32_t errcode);
int check_part_i386(int32_t depth, disk_record* disk, int32_t verbose, partition_record* partition,
                    int32_t saveheader);

// Offsets in bytes and CHS by the disk's geometry.
void offset_to_chs(const disk_record* disk, uint64_t offset, chs_t* chs);
uint32_t chs_sector_of_offset(const disk_record* disk, uint64_t offset);
uint32_t chs_head_of_offset(const disk_record* disk, uint64_t offset);
uint32_t chs_cylinder_of_offset(const disk_record* disk, uint64_t offset);
uint64_t offset_of_chs(const disk_record* disk, const chs_t* chs);
uint64_t lba_of_chs(const disk_record* disk, uint32_t c, uint32_t h, uint32_t s);

// Start and length fields of an entry.
uint32_t entry_start_sector(const pc_partition_entry* entry);
uint32_t entry_sector_count(const pc_partition_entry* entry);

// One display line of a partition (at most 199 characters); options bit 0 order, bit 1 status letter.
void aff_part_aux(char* line, uint32_t options, const disk_record* disk, const partition_record* partition);

}  // namespace kw::tessivar
