#include "engine/filesystems/KWGPT.h"

#include <cstring>

namespace kw {

bool IsGPTHeaderValid(const TGPTHeader& H, Int64 D, Cardinal SectorSize) {
  if (std::memcmp(H.ghSignature, GPTHeaderSignature, 8) != 0) return false;
  if (!(H.ghPrimaryLBA > 0 && H.ghPrimaryLBA < D)) return false;
  if (H.ghHeaderSize != GPTHeaderSize) return false;
  if (!(H.ghBackupLBA > 0 && H.ghBackupLBA < D)) return false;
  if (!(H.ghPartitionEntryLBA > 0 && H.ghPartitionEntryLBA < D)) return false;
  if (!(H.ghPartitionEntriesCnt > 0 && Int64(H.ghPartitionEntriesCnt) < D)) return false;
  if (H.ghPartitionEntrySize != GPTPartitionEntrySize) return false;
  const Int64 perSector = SectorSize >= GPTPartitionEntrySize ? SectorSize / GPTPartitionEntrySize : 4;
  const Int64 arraySectors = (Int64(H.ghPartitionEntriesCnt) + perSector - 1) / perSector;
  if (H.ghFirstUsableLBA < arraySectors + 2) return false;
  if (H.ghFirstUsableLBA >= D) return false;
  if (H.ghFirstUsableLBA >= H.ghLastUsableLBA) return false;
  return H.ghLastUsableLBA < D;
}

bool IsGPTEntryValid(const TGPTPartitionEntry& E, Int64 D) {
  return E.peStartLBA < D && E.peEndLBA < D && E.peStartLBA < E.peEndLBA && E.peStartLBA > 2 && E.peEndLBA > 2;
}

}  // namespace kw
