// Recognisers that decide whether a searched position is the first sector of a partition.
#pragma once

#include <cstdint>

#include "partaccess/TessivarExports.h"

namespace kw::tessivar {

using tag_partition_info_raw = ::TPartitionRawInfo;  // the 16-byte PC partition entry
using ::TPartitionRawInfo;

// What the recognisers need of an opened drive: geometry for CHS, size, sector size and the position.
struct TSignatureDrive {
  uint64_t iSizeInSectors = 0;
  uint64_t iCurrentSector = 0;  // the searched position
  uint64_t iLastHead = 254;
  uint64_t iSectorsPerTrack = 63;
  uint32_t iBytesPerSector = 512;
};

constexpr uint32_t kSearchBufferSize = 2048;  // four sectors read at every position

// CHS triple of a sector, packed as in a partition entry (1023/254/63 beyond the CHS range).
void PackChs(const TSignatureDrive& oDrive, uint64_t iSector, uint8_t oOut[3]);

// Each test examines the 2048-byte buffer read at oDrive.iCurrentSector. On acceptance it fills
// oHit (in the wide form when the start or the length needs more than 32 bits) and returns true; a refusal writes its reason to the trace log and, when ppReason is given,
// stores the reason text there (nullptr after an acceptance or a silent refusal).
bool FindPartitionFat(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                      int32_t iDepth, const char** ppReason = nullptr);
bool FindPartitionNtfs(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                       int32_t iDepth, const char** ppReason = nullptr);
bool FindPartitionExt2fs(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                         int32_t iDepth, const char** ppReason = nullptr);
bool FindPartitionBsd(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                      int32_t iDepth, const char** ppReason = nullptr);
bool FindExtendedPartition(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                           int32_t iDepth, const char** ppReason = nullptr);

// FAT, NTFS, ext2 and BSD in this order; the first acceptance wins.
[[nodiscard]] bool GetPartitionInfo(const TSignatureDrive& oDrive, const uint8_t* pBuf, tag_partition_info_raw& oHit,
                      int32_t iDepth);

bool IsEntryEmpty(const uint8_t* pEntry);
bool IsExtEntryValid(const uint8_t* pEntry, uint64_t iDriveSectors);

}  // namespace kw::tessivar
