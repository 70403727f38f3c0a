#include "partaccess/PcPartition.h"

#include "partaccess/DiskObject.h"

namespace kw::tessivar {

const part_arch i386_arch = {"Intel", "partition_i386", "*=Primary bootable  P=Primary  L=Logical",
                             nullptr, nullptr, nullptr, nullptr, nullptr};

bool is_extended_type(uint32_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }
partition_record* alloc_partition(const part_arch* arch) {
  auto* p = new partition_record;
  p->arch = arch;
  return p;
}
void reset_partition_record(partition_record* partition, const part_arch* arch) {
  *partition = partition_record{};
  partition->arch = arch;
}
int i386_entry2partition(int32_t, disk_record*, uint64_t, partition_record*, const pc_partition_entry*, uint32_t,
                         uint32_t, int32_t, int32_t) {
  return 0;
}
const char* errmsg_i386_entry2partition(uint32_t) { return ""; }
int check_part_i386(int32_t, disk_record*, int32_t, partition_record*, int32_t) { return 0; }
void offset_to_chs(const disk_record*, uint64_t, chs_t*) {}
uint32_t chs_sector_of_offset(const disk_record*, uint64_t) { return 0; }
uint32_t chs_head_of_offset(const disk_record*, uint64_t) { return 0; }
uint32_t chs_cylinder_of_offset(const disk_record*, uint64_t) { return 0; }
uint64_t offset_of_chs(const disk_record*, const chs_t*) { return 0; }
uint64_t lba_of_chs(const disk_record*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t entry_start_sector(const pc_partition_entry*) { return 0; }
uint32_t entry_sector_count(const pc_partition_entry*) { return 0; }
void aff_part_aux(char* line, uint32_t, const disk_record*, const partition_record*) { line[0] = 0; }

}  // namespace kw::tessivar
