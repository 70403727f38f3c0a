// The triage of a scan's sectors: from a sector's bytes alone, whether the classifier's structure tests may
// find anything in it, whether a carving signature may start there, and whether it holds one byte value
// throughout. It reads only the bytes it is given and changes nothing, so the reading threads run it over
// each chunk they read while the scan thread classifies the chunks before; the scan thread then looks
// closely only at the sectors it marked.
#pragma once

#include <bitset>
#include <cstddef>

#include "engine/carving/KWRawRecovery.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// Marks of one sector.
enum : Byte {
  stStructure = 1,  // a boot sector, table, record, folder or FAT start may be there: every structure test
  stFileStart = 2,  // a carving signature may match there
  stUniform = 4,    // one byte value throughout, and none that a structure test accepts
};

// True when every byte of the sector (at least 8 bytes) is the first one.
bool UniformSector(const Byte* Data, Cardinal Size);

// Sectors from the one at Data on whose bytes the classifier may change in place when it looks at it (an
// MFT record's or an index buffer's fix-ups): their marks, made before, are stale then. At least 1.
Cardinal SectorsChangedInPlace(const Byte* Data, Cardinal BytesPerSector);

struct TSectorTriage {
  Cardinal BytesPerSector = 0;  // 512 at least
  Cardinal FATBeginning = 0;
  // Byte values whose uniform sectors no structure test accepts.
  std::bitset<256> UniformSkip;
  // The scan's identifier; none when the scan carves nothing.
  const TRawFileIdentifier* Identifier = nullptr;

  // The marks of the sector at Data: Available bytes from it on are what the scan offers (its look-ahead),
  // the first Held of them are readable now. A signature whose place lies past Held marks the sector.
  Byte Triage(const Byte* Data, size_t Available, size_t Held) const;
  // The structure tests' first look: false only when none of them accepts the sector.
  bool StructurePossible(const Byte* Data) const;
};

}  // namespace kw
