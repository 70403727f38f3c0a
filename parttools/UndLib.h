// The outside file-system library of the optical-disc client: its records and the procedure variables
// it would be bound through. Nothing loads it, so every variable stays empty and the engine that asks
// for them never lists a drive.
#pragma once

#include <cstdint>

namespace kw::morrowcap {

struct Boot_Record {
  uint8_t Data[512];
};
struct FAT_Info {
  uint8_t Data[48];
};
struct NTFS_Info {
  uint8_t Data[40];
};
using Char_1024 = char[1024];

// A drive as the library describes it; zeroed before the library fills it.
struct Drive_Info {
  uint32_t iDriveId;
  Boot_Record oBootRecord;
  uint8_t iFsType;
  uint8_t Spare[3];
  Char_1024 oName;
  Char_1024 oLabel;
  FAT_Info oFat;
  NTFS_Info oNtfs;
  Drive_Info* pNext;
  int32_t bNetworkDrive;
  uint32_t iNetworkConnectionId;
  uint32_t iNetworkDriveId;
  int32_t bIsScanDone;
};
// 2676 bytes with 32-bit pointers; the pointer takes its native size here.
static_assert(sizeof(Drive_Info) == 2672 + sizeof(void*));

#pragma pack(push, 1)
// One found file or folder; the DOS time and date words as the disc stores them.
struct File_Info {
  int64_t lId;
  int64_t lParentId;
  bool bDeleted;
  bool bIsDirectory;
  bool bDataIsValid;
  bool bVirtualFolder;
  const char16_t* pName;
  const char16_t* pExt;
  uint8_t iAttributes;
  uint16_t iCreationTime, iCreationDate, iLastAccessDate, iLastAccessTime, iLastWriteTime, iLastWriteDate;
  uint32_t iFirstCluster;
  int64_t iFileSize;
  int64_t iFilesCnt;
};
#pragma pack(pop)
// 61 bytes with 32-bit pointers.
static_assert(sizeof(File_Info) == 53 + 2 * sizeof(void*));

// The library's functions (C calling convention). Boolean answers are 32-bit, nonzero for true.
using TFsStop = int32_t (*)(Drive_Info* Drive);
using TFsGetFsItemsCnt = int64_t (*)(Drive_Info* Drive);
using TFsGetFsItemInfo = int32_t (*)(Drive_Info* Drive, int64_t Item, File_Info* Info);
using TFsPauseScan = int32_t (*)(Drive_Info* Drive);
using TFsResumeScan = int32_t (*)(Drive_Info* Drive);
using TCdfsGetCdDrivesCnt = uint32_t (*)();
using TCdfsGetCdDriveInfo = int32_t (*)(uint32_t Index, Drive_Info* Drive);
using TCdFsGetKnownBlocksCnt = int64_t (*)(Drive_Info* Drive);
using TCdFsGetKnownBlockType = int32_t (*)(Drive_Info* Drive, int64_t Block, Char_1024* TypeName);

extern void* FsLibHandle;
extern TFsStop FsStop;
extern TFsGetFsItemsCnt FsGetFsItemsCnt;
extern TFsGetFsItemInfo FsGetFsItemInfo;
extern TFsPauseScan FsPauseScan;
extern TFsResumeScan FsResumeScan;
extern TCdfsGetCdDrivesCnt CdfsGetCdDrivesCnt;
extern TCdfsGetCdDriveInfo CdfsGetCdDriveInfo;
extern TCdFsGetKnownBlocksCnt CdFsGetKnownBlocksCnt;
extern TCdFsGetKnownBlockType CdFsGetKnownBlockType;

// Free the library when a handle is set and clear the handle.
void UnLoadFsAdapterLib();
void UnLoadDividedeLibs();

}  // namespace kw::morrowcap
