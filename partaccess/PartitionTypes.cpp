#include "partaccess/PartitionTypes.h"

namespace kw::tessivar {

const char* lookup_i386_type_name(uint32_t) { return nullptr; }

}  // namespace kw::tessivar
