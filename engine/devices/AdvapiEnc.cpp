/*
 * Always answers false, so callers never find raw import available.
 */
#include "engine/devices/AdvapiEnc.h"

namespace kw {

bool IsEncryptedFileRawApiLoaded() { return false; }

}  // namespace kw
