// How file-system readers reach sectors: through a 64-bit stream over a device. The device layer's disk
// stream is one such stream; the readers know nothing more of devices.
#pragma once

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// Attempts per sector of the readers before a sector counts as bad.
inline constexpr Integer BAD_SECTOR_READ_REPEAT = 1;

// A stream over the sectors of one device. While a read runs, pCancel points at the caller's cancel flag,
// so a read-error question that the user answers with "abort" stops the caller too.
class TSectorStream : public TStream64 {
public:
  bool* pCancel = nullptr;
};

// Reads Count sectors from any 64-bit stream; sectors that cannot be read after BadSectReadRepeat attempts
// are zero-filled. False only when the read was cancelled; the sectors it did not reach are zeros then.
// On a TSectorStream, pCancel is handed to the stream for the read.
[[nodiscard]] bool ReadSectors(TStream64& DiskStream, Int64 Sector, Cardinal BytesPerSector, Cardinal Count, void* pBuffer,
                 Integer BadSectReadRepeat, bool* pCancel);

}  // namespace kw
