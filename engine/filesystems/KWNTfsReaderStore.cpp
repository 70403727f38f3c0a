// The MFT walk's readers kept for the tree build.
#include "engine/filesystems/KWNTfsReaderStore.h"

#include <algorithm>

namespace kw {

void TNTFSReaderStore::Keep(TSector Sector, std::unique_ptr<TNTFSFileReader> Reader) {
  if (!Reader) return;
  if (!FItems.empty() && Sector < FItems.back().first) FSorted = false;
  FItems.emplace_back(Sector, std::move(Reader));
  ++FLeft;
}

std::unique_ptr<TNTFSFileReader> TNTFSReaderStore::Take(TSector Sector) {
  if (FLeft == 0) return nullptr;
  if (!FSorted) {
    // A fragmented MFT is walked in its own order; a sector appears once, as the walk folds overlapping runs.
    std::stable_sort(FItems.begin(), FItems.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    FSorted = true;
  }
  auto It = std::lower_bound(FItems.begin(), FItems.end(), Sector,
                             [](const auto& Item, TSector S) { return Item.first < S; });
  for (; It != FItems.end() && It->first == Sector; ++It)
    if (It->second) {
      --FLeft;
      return std::move(It->second);
    }
  return nullptr;
}

void TNTFSReaderStore::Clear() {
  FItems.clear();
  FItems.shrink_to_fit();
  FLeft = 0;
  FSorted = true;
}

}  // namespace kw
