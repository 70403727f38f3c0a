// The triage of a scan's sectors: from a sector's bytes alone, whether the classifier's structure tests may
// find anything in it, whether a carving signature may start there, and whether it holds one byte value
// throughout. It reads only the bytes it is given and changes nothing, so the reading threads run it over
// each chunk they read while the scan thread classifies the chunks before; the scan thread then looks
// closely only at the sectors it marked.
#pragma once

#include <bitset>
#include <cstddef>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

// Marks of one sector.
enum : Byte {
  stStructure = 1,  // a boot sector, table, record, folder or FAT start may be there: every structure test
  stFileStart = 2,  // a carving signature may match there
  stUniform = 4,    // one byte value throughout, and none that a structure test accepts
  stAdapter = 8,    // a scan adapter may recognise the sector or keep something of it
  stFollowed = 16,  // a checker that wants every sector may start a file there
};
// What the scan thread must look at in a sector: without these marks the sector is only passed over.
inline constexpr Byte stExamined = stStructure | stFileStart | stAdapter | stFollowed;

// Sectors of one chunk for a scan adapter's triage: Count sectors at Data, of which Readable bytes from Data on
// are readable now (at least the Count sectors). Offered[i] is what the scan offers from sector i on, in
// sectors (the adapter's Context.DataSizeInSectors); what lies past Readable is not known yet. Marks[i] holds
// the sector's marks so far.
struct TAdapterTriageChunk {
  const Byte* Data;
  Cardinal Count;
  Cardinal BytesPerSector;
  size_t Readable;
  const Cardinal* Offered;
  Byte* Marks;
};
// An adapter's triage adds stAdapter to every sector of the chunk its RecognizeSector may recognise or keep
// anything of, from the sector's bytes alone; it changes nothing else and may run on any thread.
using TAdapterSectorTriage = void (*)(const TAdapterTriageChunk& Chunk);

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
  // The scan adapters' triages; with EveryAdapterSector (an adapter without one) every sector is marked for
  // the adapters.
  std::vector<TAdapterSectorTriage> AdapterTriages;
  bool EveryAdapterSector = false;

  // The marks of the sector at Data but those of the checkers that want every sector, which TriageSectors adds
  // for a group of sectors at once: Available bytes from it on are what the scan offers (its look-ahead), the
  // first Held of them are readable now. A signature whose place lies past Held marks the sector.
  Byte Triage(const Byte* Data, size_t Available, size_t Held) const;
  // The structure tests' first look: false only when none of them accepts the sector.
  bool StructurePossible(const Byte* Data) const;
  // The marks of Count sectors at Data with the adapters' marks, Readable and Offered as a chunk of the
  // adapters' triage has them; and each sector's first place for the checker that wants every sector
  // (TRawFileIdentifier::MarkFollowed), PLACE_UNKNOWN without one.
  void TriageSectors(const Byte* Data, Cardinal Count, size_t Readable, const Cardinal* Offered, Byte* Marks,
                     SmallInt* Places) const;
};

}  // namespace kw
