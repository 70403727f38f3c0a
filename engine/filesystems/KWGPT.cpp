/*
 * Judges whether a GPT header and its entries are plausible for a disk of a given sector count, by
 * comparing signature, sizes and sector numbers, with no checksum computed. The span overload
 * copies the raw bytes into a header and hands it to the struct overload, which stops at the first
 * failing test and reports it through Why.
 */
#include "engine/filesystems/KWGPT.h"

#include <cstring>

#include "engine/filesystems/KWCheckReason.h"

namespace kw {

bool IsGPTHeaderValid(const TGPTHeader& H, Int64 D, Cardinal SectorSize, const char** Why) {
  const TCheckReason r(Why);
  if (std::memcmp(H.ghSignature, GPTHeaderSignature, 8) != 0) return r.Fail("no EFI PART signature");
  if (!(H.ghPrimaryLBA > 0 && H.ghPrimaryLBA < D)) return r.Fail("header sector beyond the disk");
  if (H.ghHeaderSize != GPTHeaderSize) return r.Fail("header size is not 92");
  if (!(H.ghBackupLBA > 0 && H.ghBackupLBA < D)) return r.Fail("backup header beyond the disk");
  if (!(H.ghPartitionEntryLBA > 0 && H.ghPartitionEntryLBA < D)) return r.Fail("entry array beyond the disk");
  if (!(H.ghPartitionEntriesCnt > 0 && Int64(H.ghPartitionEntriesCnt) < D)) return r.Fail("entry count");
  if (H.ghPartitionEntrySize != GPTPartitionEntrySize) return r.Fail("entry size is not 128");
  // A sector size below 128 falls back to 4 entries per sector. With 128 entries, 512-byte sectors
  // give 32 array sectors, so the first usable sector must be at least 34; 4096-byte sectors give
  // 4, so at least 6.
  const Int64 perSector = SectorSize >= GPTPartitionEntrySize ? SectorSize / GPTPartitionEntrySize : 4;
  const Int64 arraySectors = (Int64(H.ghPartitionEntriesCnt) + perSector - 1) / perSector;
  if (H.ghFirstUsableLBA < arraySectors + 2) return r.Fail("entry array reaches into the usable area");
  if (H.ghFirstUsableLBA >= D) return r.Fail("first usable sector beyond the disk");
  if (H.ghFirstUsableLBA >= H.ghLastUsableLBA) return r.Fail("no usable area");
  if (H.ghLastUsableLBA >= D) return r.Fail("last usable sector beyond the disk");
  return r.Pass();
}

bool IsGPTHeaderValid(std::span<const Byte> Sector, Int64 DiskSize, Cardinal SectorSize, const char** Why) {
  if (Sector.size() < sizeof(TGPTHeader)) return TCheckReason(Why).Fail("sector shorter than a GPT header");
  TGPTHeader h;
  std::memcpy(&h, Sector.data(), sizeof h);
  return IsGPTHeaderValid(h, DiskSize, SectorSize, Why);
}

bool IsGPTEntryValid(const TGPTPartitionEntry& E, Int64 D) {
  // An all-zero entry fails, since its start is not below its end.
  return E.peStartLBA < D && E.peEndLBA < D && E.peStartLBA < E.peEndLBA && E.peStartLBA > 2 && E.peEndLBA > 2;
}

}  // namespace kw
