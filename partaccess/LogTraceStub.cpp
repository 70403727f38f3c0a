/*
 * Supplies a LogPrintf that ignores its arguments and writes nothing.
 */
#include "partaccess/LogTrace.h"

namespace kw::tessivar {

void LogPrintf(int32_t, const char*, ...) {}

}  // namespace kw::tessivar
