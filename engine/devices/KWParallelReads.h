// Reads of one device that several threads make at once, each standing alone: positional reads of the file or
// node the device's sectors lie in, with no lock, no shared position and no error kept between reads.
#pragma once

#include <memory>

#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

class TDrives;

class TParallelSectorReader {
public:
  virtual ~TParallelSectorReader() = default;
  // Count sectors (of the device's sector size) from First into Buffer; false when not all of them could be
  // read. A failed read asks no one and leaves no error behind: the caller reads those sectors again through
  // the device tree's locked path, which asks about them.
  [[nodiscard]] virtual bool ReadSectors(Cardinal First, Cardinal Count, void* Buffer) = 0;

  // Readers of a plain file or node may also map Count sectors from First into memory (once), so that they are
  // read where the system keeps them rather than copied: where sector First lies, the others after it; null when
  // this reader cannot (sectors off the pages' bounds, no room, or a reader that only copies) or should not (the
  // system's cache holds them in small pages, which take longer to map than to copy).
  virtual Byte* MapSectors(Cardinal First, Cardinal Count);
  // Makes Count mapped sectors from First readable: their pages read in; or, where the device could not deliver
  // them, zeroed private memory put in their place (Replaced), which the caller fills by reading the sectors.
  // False when neither could be done (a range not on the pages' bounds, or no memory).
  [[nodiscard]] virtual bool BringSectors(Cardinal First, Cardinal Count, bool& Replaced);
  // Hands back the memory of Count mapped sectors from First, which no one reads any more.
  virtual void DropSectors(Cardinal First, Cardinal Count);
};

// The reader of device Index when its sectors lie one after another in one file or node that opens: a plain
// dump, a drive's node, a volume on either. Null when they need the tree's read path (volume sets, realigned
// sectors, images that decode, disk copies, a node that does not open).
std::unique_ptr<TParallelSectorReader> OpenParallelReader(TDrives& Drives, Integer Index);

// The reader of the sectors of Map's runs (in Device's sectors of BytesPerSector bytes) one after another, as a run-list stream
// orders them: position p is the p-th sector of the runs. Null when Device is.
std::unique_ptr<TParallelSectorReader> OpenRunListParallelReader(std::unique_ptr<TParallelSectorReader> Device,
                                                                 TRunList Map, Cardinal BytesPerSector);

}  // namespace kw
