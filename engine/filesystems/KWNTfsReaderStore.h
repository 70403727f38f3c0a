// The readers of the MFT records a volume's MFT walk parsed, by device sector, kept for the tree build: it takes
// them instead of reading and parsing every record a second time.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/filesystems/KWNTfs.h"

namespace kw {

class TNTFSReaderStore {
public:
  // Room for Count readers ahead of a walk, so the list does not move as it grows.
  void Reserve(size_t Count) { FItems.reserve(Count); }
  void Keep(TSector Sector, std::unique_ptr<TNTFSFileReader> Reader);
  // The reader kept for the record at Sector, handed over; null when none was kept (or it was taken).
  std::unique_ptr<TNTFSFileReader> Take(TSector Sector);
  void Clear();
  bool Empty() const { return FLeft == 0; }

private:
  // In walk order until the first Take sorts them by sector; a taken slot keeps its sector and holds null.
  std::vector<std::pair<TSector, std::unique_ptr<TNTFSFileReader>>> FItems;
  size_t FLeft = 0;
  bool FSorted = true;
};

}  // namespace kw
