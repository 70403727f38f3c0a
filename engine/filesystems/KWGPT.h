// GUID partition table header and entries: plausibility tests for the partition-map enumeration.
#pragma once

#include <cstdint>
#include <span>

#include "engine/foundation/KWTypes.h"

namespace kw {

inline constexpr char GPTHeaderSignature[9] = "EFI PART";
inline constexpr Cardinal GPTHeaderRevision_1 = 0x10000;
inline constexpr Cardinal GPTHeaderSize = 92;
inline constexpr Cardinal GPTPartitionEntrySize = 128;

#pragma pack(push, 1)
struct TGPTHeader {
  char ghSignature[8];
  Cardinal ghRevision;
  Cardinal ghHeaderSize;
  Cardinal ghChecksum;
  Cardinal ghReserved;
  Int64 ghPrimaryLBA;
  Int64 ghBackupLBA;
  Int64 ghFirstUsableLBA;
  Int64 ghLastUsableLBA;
  TGUID ghDiskGUID;
  Int64 ghPartitionEntryLBA;
  Cardinal ghPartitionEntriesCnt;
  Cardinal ghPartitionEntrySize;
  Cardinal ghPartitionEntriesCRC32;
};
struct TGPTPartitionEntry {
  TGUID peType;
  TGUID peUID;
  Int64 peStartLBA;
  Int64 peEndLBA;  // inclusive
  UInt64 peAttributes;
  char16_t peName[36];
};
#pragma pack(pop)
static_assert(sizeof(TGPTHeader) == 92);
static_assert(sizeof(TGPTPartitionEntry) == 128);

// DiskSize is the device's sector count. The entry array must fit before the first usable sector; it
// is measured in sectors of SectorSize, so that 4096-byte-sector disks (array of 4 sectors) pass too. Why,
// when given, receives a short text naming the check that failed (null when the header passed).
bool IsGPTHeaderValid(const TGPTHeader& Header, Int64 DiskSize, Cardinal SectorSize = 512,
                      const char** Why = nullptr);
// The same for a header sector as read (at least the 92 bytes of a header).
bool IsGPTHeaderValid(std::span<const Byte> Sector, Int64 DiskSize, Cardinal SectorSize = 512,
                      const char** Why = nullptr);
bool IsGPTEntryValid(const TGPTPartitionEntry& Entry, Int64 DiskSize);

}  // namespace kw
