#include "partaccess/DiskList.h"

#include "partaccess/DiskObject.h"

namespace kw::tessivar {

disk_list_node* OpenDriveEx(int32_t, disk_list_node* list, const char*, int32_t, const part_arch*, uint32_t) {
  return list;
}
disk_list_node* insert_new_disk(int32_t, disk_list_node* list, disk_record*) { return list; }
int delete_list_disk(int32_t, disk_list_node*) { return 0; }
disk_record* cache_create(disk_record*, uint32_t) { return nullptr; }

}  // namespace kw::tessivar
