// The C interface of libtessivar.so: the 33 exported functions and the records that cross it.
// Callers own every record; the library writes into them and into caller-supplied text buffers.
// Texts are 8-bit and NUL-terminated; a text result goes into the caller's buffer and its capacity,
// always the last two arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#define TESSIVAR_EXPORT extern "C" __attribute__((visibility("default")))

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
static_assert(offsetof(TPartitionRawInfo, oStartPos) == 1 && offsetof(TPartitionRawInfo, iType) == 4 &&
              offsetof(TPartitionRawInfo, oEndPos) == 5 && offsetof(TPartitionRawInfo, iStartOffset) == 8 &&
              offsetof(TPartitionRawInfo, iLength) == 12);

struct TPartitionTable {
  TPartitionRawInfo PartitionItem[4];
};
static_assert(sizeof(TPartitionTable) == 64);

// A partition the search finds past what an MBR entry addresses (a start or a length of 2^32 sectors or
// more, on disks over 2 TiB) keeps its 16 bytes but is told apart by a boot flag of 0x01, which no MBR
// entry carries (0x00 or 0x80). Its start and length fields keep the low 32 bits and the two CHS triples,
// which mean nothing past 8 GiB, keep the next 24 bits of each: such an entry is shown with its own start,
// never read as a wrong one, and never compiled into an MBR.
constexpr uint8_t kEntryBeyondMbr = 0x01;
constexpr uint64_t kEntryWideLimit = (1ull << 56) - 1;  // 32 EiB of 512-byte sectors

inline bool EntryBeyondMbr(const TPartitionRawInfo& e) { return e.IsActive == kEntryBeyondMbr; }
inline uint64_t EntryHigh24(const uint8_t b[3]) { return uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16; }
inline uint64_t EntryStart(const TPartitionRawInfo& e) {
  return EntryBeyondMbr(e) ? uint64_t(e.iStartOffset) | EntryHigh24(e.oStartPos) << 32 : e.iStartOffset;
}
inline uint64_t EntryLength(const TPartitionRawInfo& e) {
  return EntryBeyondMbr(e) ? uint64_t(e.iLength) | EntryHigh24(e.oEndPos) << 32 : e.iLength;
}
// Turns an entry into the wide form for start and length (each at most kEntryWideLimit).
inline void SetEntryWide(TPartitionRawInfo& e, uint64_t iStart, uint64_t iLength) {
  e.IsActive = kEntryBeyondMbr;
  e.iStartOffset = uint32_t(iStart & 0xFFFFFFFFu);
  e.iLength = uint32_t(iLength & 0xFFFFFFFFu);
  for (int i = 0; i < 3; ++i) {
    e.oStartPos[i] = uint8_t(iStart >> (32 + 8 * i));
    e.oEndPos[i] = uint8_t(iLength >> (32 + 8 * i));
  }
}

// Job record of the partition search. The thread handle takes the native pointer size, so every
// field after it sits 4 bytes later than in a 32-bit build: 368 bytes in all on x86-64.
// Aligned although packed: the search thread and the caller share its 32-bit fields as atomics.
struct alignas(8) TScanThreadParams {
  uint32_t iDriveId;
  uint32_t iPartitionId;
  uint32_t bRequestForStop;
  uint32_t bIsThreadActive;
  void* hThread;
  // The searched sector and the drive's size, both shifted right as far as a drive of more than 2^32
  // sectors needs: their ratio is the progress.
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

// Job record of the FAT boot-record recovery. The two buffer pointers take the native size:
// 572 bytes in all on x86-64.
struct TFatRecoveryThreadState {
  uint32_t iDriveId;
  uint32_t iPartitionId;
  uint32_t iRequestForStop;
  uint32_t iIsThreadActive;
  uint32_t iRecoveryDone;  // 0 running, 100 built, 101 failed, 102 cancelled
  char oMsgStep1[128];
  uint32_t iStep1Color;
  char oMsgStep2[128];
  uint32_t iStep2Color;
  char oMsgStep3[128];
  uint32_t iStep3Color;
  char oMsgStep4[128];
  uint32_t iStep4Color;
  uint32_t iFsType;
  uint8_t* pOrgBootContent;
  uint8_t* pNewBootContent;
  uint32_t iAllocSize;
};
static_assert(offsetof(TFatRecoveryThreadState, oMsgStep1) == 20);
static_assert(offsetof(TFatRecoveryThreadState, iStep4Color) == 544);
static_assert(offsetof(TFatRecoveryThreadState, pOrgBootContent) == 552);
static_assert(offsetof(TFatRecoveryThreadState, pNewBootContent) == 560);
static_assert(sizeof(TFatRecoveryThreadState) == 572);

#pragma pack(pop)

TESSIVAR_EXPORT int32_t Init(int32_t iDepth);
TESSIVAR_EXPORT int32_t StartScan(TScanThreadParams* p);
TESSIVAR_EXPORT int32_t TerminateScan(TScanThreadParams* p);
TESSIVAR_EXPORT int32_t GetScanInfo(TScanThreadParams* p);
TESSIVAR_EXPORT int32_t GetPartitionsList(int32_t iDriveId, TPartitionsList* pList);
TESSIVAR_EXPORT int32_t GetPartitionContent(TScanThreadParams* p);
TESSIVAR_EXPORT int32_t GetDriveInfo(int32_t iDriveId, TDriveInfo* pInfo);
TESSIVAR_EXPORT int32_t IsDriveSystemDrive(int32_t iDriveId);
TESSIVAR_EXPORT int32_t WriteMbr(int32_t iDriveId, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t WriteMasterBootRecord(int32_t iDriveId);
TESSIVAR_EXPORT int32_t CompileMbr(int32_t iCompilationType, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t BuildBootRecord(uint32_t iUnused1, uint32_t iUnused2);
TESSIVAR_EXPORT int32_t ReadBootRecord(int32_t iDriveId, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t FatRecoverBootRecord(TFatRecoveryThreadState* p);
TESSIVAR_EXPORT int32_t SelectBootId(int32_t iOsId, int32_t iBootId, int32_t* pStartSector,
                                     int32_t* pSectorsCnt, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t GetSupportedBootType(int32_t iId, char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t GetSupportedOsName(int32_t iOsId, char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t GetBootblockNameName(int32_t iOsId, int32_t iBootId, char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t SaveBackupFile(int32_t iDriveId, uint64_t iStartSector, uint64_t iSectorsCnt,
                                       const char* pPathToFiles, const char* pNotifyMsg, int32_t iBackupType,
                                       const char* pFtpUserName, const char* pFtpUserPasswd, char* pMsg,
                                       int32_t iMsgSize);
TESSIVAR_EXPORT int32_t LoadBackupFile(const char* pPath, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t AplyUndoFile(int32_t iType, const char* pFolder, const char* pUser, const char* pPassword,
                                     uint32_t iIndex, int32_t iDriveId, char* pMsg, int32_t iMsgSize);
TESSIVAR_EXPORT int32_t GetUndoFileInfo(uint32_t iIndex, char* pNotify, int32_t iNotifySize, char* pDate,
                                        int32_t iDateSize, char* pDrive, int32_t iDriveSize, char* pStart,
                                        int32_t iStartSize, char* pCount, int32_t iCountSize, char* pMsg,
                                        int32_t iMsgSize);
TESSIVAR_EXPORT int32_t GetUndoFileName(int32_t iSourceKind, const char* pFolder, const char* pUser,
                                        const char* pPassword, uint32_t iIndex, char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t GetBackupType(int32_t* pType);
TESSIVAR_EXPORT int32_t SetBackupType(int32_t iType);
TESSIVAR_EXPORT int32_t GetBackupLocalFolder(char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t SetBackupLocalFolder(const char* pValue);
TESSIVAR_EXPORT int32_t GetBackupFtpFolder(char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t SetBackupFtpFolder(const char* pValue);
TESSIVAR_EXPORT int32_t GetFtpUserName(char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t SetFtpUserName(const char* pValue);
TESSIVAR_EXPORT int32_t GetFtpUserPassword(char* pBuf, int32_t iBufSize);
TESSIVAR_EXPORT int32_t SetFtpUserPassword(const char* pValue);
