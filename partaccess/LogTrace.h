// Trace log.
#pragma once

#include <cstdint>

namespace kw::tessivar {

void LogPrintf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kw::tessivar
