// The records that cross the library's C interface.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Filled by GetDriveInfo.
struct TDriveInfo {
  char oNameShort[256];    // display name of the drive
  char oNameLong[256];     // identification text
  char iDriveLength[256];  // size text, e.g. "1.5 MB"
  uint32_t iDriveType;     // 1 physical drive, 2 logical drive, 3 partition
};
static_assert(sizeof(TDriveInfo) == 772);
static_assert(offsetof(TDriveInfo, iDriveType) == 768);

// Filled by GetPartitionsList: 32 slots in four parallel arrays.
struct TPartitionsList {
  uint8_t iIsDataValid[32];
  uint8_t iPartititionType[32];
  uint32_t iStartOffset[32];
  uint32_t iPartitionLength[32];
};
static_assert(sizeof(TPartitionsList) == 320);
static_assert(offsetof(TPartitionsList, iStartOffset) == 64);
static_assert(offsetof(TPartitionsList, iPartitionLength) == 192);

// One 16-byte PC partition entry.
struct TPartitionRawInfo {
  uint8_t IsActive;
  uint8_t oStartPos[3];  // packed CHS
  uint8_t iType;
  uint8_t oEndPos[3];    // packed CHS
  uint32_t iStartOffset; // first sector
  uint32_t iLength;      // sector count
};
static_assert(sizeof(TPartitionRawInfo) == 16);

struct TPartitionTable {
  TPartitionRawInfo PartitionItem[4];
};
static_assert(sizeof(TPartitionTable) == 64);

// Job record of the partition search. The thread handle takes the native pointer size, so every
// field after it sits 4 bytes later than in a 32-bit build: 368 bytes in all on x86-64.
struct TScanThreadParams {
  uint32_t iDriveId;
  uint32_t iPartitionId;
  uint32_t bRequestForStop;
  uint32_t bIsThreadActive;
  void* hThread;
  uint32_t iCurrPos;
  uint32_t iMaxPos;
  uint32_t iFoundItems;
  uint32_t iPrecigionType;
  TPartitionTable oPartitionInfo;
  char oNotifyMsg[256];
  uint32_t iErrorCode;
  uint32_t iPartitionType;
};
static_assert(sizeof(void*) == 8, "the record layouts below are pinned for 64-bit builds");
static_assert(offsetof(TScanThreadParams, hThread) == 16);
static_assert(offsetof(TScanThreadParams, iCurrPos) == 24);
static_assert(offsetof(TScanThreadParams, oPartitionInfo) == 40);
static_assert(offsetof(TScanThreadParams, oNotifyMsg) == 104);
static_assert(offsetof(TScanThreadParams, iErrorCode) == 360);
static_assert(sizeof(TScanThreadParams) == 368);

#pragma pack(pop)
