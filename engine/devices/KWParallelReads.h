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
  [[nodiscard]] virtual bool ReadSectors(TSector First, Cardinal Count, void* Buffer) = 0;
  // The sectors a ReadSectors of this thread asks for next, to be read ahead meanwhile where the reader can.
  virtual void Expect(TSector First, Cardinal Count) {
    (void)First;
    (void)Count;
  }
};

// The reader of device Index when its sectors lie one after another in one file or node that opens: a plain
// dump, a drive's node, a volume on either. Null when they need the tree's read path (volume sets, realigned
// sectors, images that decode, disk copies, a node that does not open).
std::unique_ptr<TParallelSectorReader> OpenParallelReader(TDrives& Drives, Integer Index);

// The reader of the sectors of Map's runs (in Device's sectors of BytesPerSector bytes) one after another, as a run-list stream
// orders them: position p is the p-th sector of the runs. Null when Device is.
std::unique_ptr<TParallelSectorReader> OpenRunListParallelReader(std::unique_ptr<TParallelSectorReader> Device,
                                                                 TSectorRunList Map, Cardinal BytesPerSector);

}  // namespace kw
