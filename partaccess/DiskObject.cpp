#include "partaccess/DiskObject.h"

namespace kw::tessivar {

disk_record* FileTestAvailability(int32_t, const char*, int32_t, const part_arch*, uint32_t) { return nullptr; }
int File_Read(int32_t, disk_record*, uint32_t, void*, uint64_t) { return -1; }
int File_Write(int32_t, disk_record*, uint32_t, const void*, uint64_t) { return -1; }
int File_NoWrite(int32_t, disk_record*, uint32_t, const void*, uint64_t) { return -1; }
int File_Sync(int32_t, disk_record*) { return -1; }
void File_Clean(int32_t, disk_record*) {}
const char* File_DiskDescription(disk_record* disk) { return disk->description_txt; }
const char* File_DiskDescriptionShort(disk_record* disk) { return disk->description_short_txt; }
void free_disk(int32_t, disk_record* disk) { delete disk; }
void update_disk_car_fields(int32_t, disk_record*) {}
std::string DiskModelText(const std::string&, const std::string&) { return {}; }
char* size_units_text(uint64_t, char* buffer) {
  buffer[0] = 0;
  return buffer;
}
std::string size_units_text(uint64_t) { return {}; }
void log_partition(int32_t, const disk_record*, const partition_record*) {}

}  // namespace kw::tessivar
