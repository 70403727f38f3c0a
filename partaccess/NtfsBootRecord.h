// NTFS boot-record rebuild: finds the $MFT record of a damaged NTFS partition (or its mirror copy),
// derives cluster size, record size and the MFT and MFT-mirror clusters, and builds a boot sector from
// them. No export starts it; the tools module declares the job record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kw::tessivar {

class ISectorDrive;

#pragma pack(push, 1)
// The job record. The thread handle takes the native pointer size, so every field after it sits 4 bytes
// later than in a 32-bit build: 329 bytes on x86-64.
struct TMftScanThreadParams {
  uint32_t iDriveId;
  uint32_t iPartitionId;
  uint32_t iStartOffset;      // first sector of the partition
  uint32_t iPartitionLength;  // sectors
  uint8_t iUserRequestForStop;
  char oNotifyMsg[256];
  uint32_t iScanResult;
  uint32_t iClusterSize;
  uint32_t iMftRecordSize;
  int64_t iMftLcn;
  int64_t iMftMirrorLcn;
  uint32_t iSectorsPerCluster;
  void* hThread;
  uint32_t iIsThreadActive;
  uint32_t iErrorCode;  // 1 drive not opened, 3 partition too small
  uint32_t iCurrPos;
  uint32_t iMaxPos;
};
#pragma pack(pop)
static_assert(offsetof(TMftScanThreadParams, oNotifyMsg) == 17);
static_assert(offsetof(TMftScanThreadParams, iMftLcn) == 285);
static_assert(offsetof(TMftScanThreadParams, hThread) == 305);
static_assert(offsetof(TMftScanThreadParams, iIsThreadActive) == 313);
static_assert(sizeof(TMftScanThreadParams) == 329);

// FindMftInfo results.
constexpr int kMftFound = 0;
constexpr int kMftStopped = 1;
constexpr int kMftInconsistent = 2;
constexpr int kMftNotFound = 3;
constexpr int kMftException = 4;

// Scans the sectors first..last (from the partition start) for the $MFT record.
int FindMftInfo(int32_t depth, TMftScanThreadParams* job, ISectorDrive* drive, uint8_t* work, uint64_t first,
                uint64_t last, uint32_t* sectors_per_cluster, uint64_t* mft_lcn, uint64_t* mirror_lcn,
                uint32_t* record_size);

// Looks up one attribute of a FILE record of size bytes: 0 not found, 1 found (a $FILE_NAME equal to name,
// or type 0x60), 2 bad record or a different name, for type 0x90 its value field offset, for a
// non-resident $DATA the cluster of its first run (*value).
int NtfsGetAttr(int32_t depth, const uint8_t* record, uint32_t size, uint32_t type, const char* name,
                int64_t* value);

// The boot sector from the found values; false without a cluster size, or for a partition that starts past
// what the 32-bit hidden-sectors field holds.
bool BuildNtfsBootSector(uint8_t* sector, uint32_t cluster_size, uint32_t sectors_per_track, uint32_t heads,
                         uint64_t partition_start, uint64_t partition_sectors, uint64_t mft_lcn, uint64_t mirror_lcn,
                         uint32_t record_size, uint32_t index_size);

// The fast then the precision scan; on success the job's fields and sector (512 bytes) are filled.
bool RebuildNtfsBootSector(int32_t depth, TMftScanThreadParams* job, ISectorDrive* drive, uint8_t* sector);

// The thread procedure on the drive table's drive iDriveId: 1 when the MFT information was found.
uint32_t NtfsBootRecordRecoveryThread(TMftScanThreadParams* job);
// The same on an opened drive (null: the drive could not be opened).
uint32_t NtfsBootRecordRecoveryProcess(TMftScanThreadParams* job, ISectorDrive* drive);

}  // namespace kw::tessivar
