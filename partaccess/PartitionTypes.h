// Names of the PC partition type byte.
#pragma once

#include <cstdint>

namespace kw::tessivar {

// The name of a type byte, or null when the byte has none.
const char* lookup_i386_type_name(uint32_t type);

}  // namespace kw::tessivar
