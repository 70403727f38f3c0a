// Undo and backup files: the sectors a write will replace, saved before the write, listed, described
// and written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "partaccess/FtpTransfer.h"
#include "partaccess/SectorDrive.h"

namespace kw::tessivar {

#pragma pack(push, 1)
struct TUndoHeader {
  char oMagic[23];         // "Kestrelwyn Undo File\r\n" and a NUL
  char oNotifyMsg[128];    // NUL-terminated
  int64_t iCreationTime;   // UTC seconds
  uint64_t iStartSector;
  uint64_t iSectorsCnt;
  char oDriveText[128];    // "%s, [%s]": name and size text
  uint32_t iHeaderCrc;     // both CRCs computed while both fields are 0
  uint32_t iDataCrc;
  char oFiller[201];       // spaces
};
#pragma pack(pop)
static_assert(sizeof(TUndoHeader) == 512, "undo header is one sector");
static_assert(offsetof(TUndoHeader, oNotifyMsg) == 23 && offsetof(TUndoHeader, iCreationTime) == 151 &&
                  offsetof(TUndoHeader, iStartSector) == 159 && offsetof(TUndoHeader, iSectorsCnt) == 167 &&
                  offsetof(TUndoHeader, oDriveText) == 175 && offsetof(TUndoHeader, iHeaderCrc) == 303 &&
                  offsetof(TUndoHeader, iDataCrc) == 307 && offsetof(TUndoHeader, oFiller) == 311,
              "undo header layout");

constexpr char kUndoMagic[] = "Kestrelwyn Undo File\r\n";  // 22 characters; the NUL is part of the magic
constexpr uint64_t kMaxUndoSectors = 1ull << 21;          // 1 GiB of data: the file is held in memory
constexpr uint64_t kMaxUndoFileBytes = (kMaxUndoSectors + 1) * 512;

// CRC-32 of ISO-HDLC (zlib, PKZIP).
uint32_t Crc32(const void* pData, size_t iLength);

// Builds the 512-byte header for iCount sectors of pData (time injected for tests).
void WriteUndoHeader(uint64_t iStart, uint64_t iCount, const char* pNotify, const char* pDriveText,
                     const uint8_t* pData, int64_t iTime, uint8_t* pHeaderOut);

enum TUndoCheck : int {
  kUndoGood = 0,
  kUndoNotUndo = 1,    // too short or no magic
  kUndoWrongSize = 2,  // the file does not hold the sectors its header counts
  kUndoModified = 3,   // a CRC does not match
};
// Checks magic, the length against the header's count and both CRCs. The CRCs find damage, not forgery:
// anyone can write a file with CRCs that match.
TUndoCheck CheckUndoFile(const uint8_t* pBytes, size_t iLength);
// The drive text stored in a checked file's header.
std::string UndoDriveText(const uint8_t* pBytes);
// Whether a checked file was made on the drive: its stored drive text (display name and size text) is the
// drive's. False with a message that says which of the two differs.
bool UndoFileFitsDrive(const uint8_t* pBytes, ISectorDrive& oDrive, std::string& sMessage);
const char* UndoCheckText(TUndoCheck iResult);

// A regular file read whole into memory, refused above iMaxSize bytes (undo, backup and template files).
enum class TFileRead { Ok, CannotOpen, NotRegular, TooBig, ReadError };
TFileRead ReadRegularFile(const std::string& sPath, uint64_t iMaxSize, std::vector<uint8_t>& oOut);

// "(%Y %m %d) (%H %M %S) (xxxxxx).undo" in local time; false when the buffer is below 21 bytes.
[[nodiscard]] bool MakeUndoName(char* pBuffer, size_t iCapacity);

// Where the last successful backup went and what it covered, after it was read back and compared. This
// says which file to check; a write reads the file itself again (ReadBackVerifiedBackup).
struct TVerifiedBackup {
  bool bValid = false;
  int32_t iDriveId = -1;
  uint64_t iStartSector = 0;
  uint64_t iSectorsCnt = 0;
  int32_t iKind = 0;   // 1 local folder, 2 FTP folder
  std::string sFile;   // the full local path, or the name in the FTP folder
  TFtpLocation oFtp;
};
const TVerifiedBackup& LastVerifiedBackup();
void ForgetVerifiedBackup();
// Reads the last backup's undo file again from where it was stored and checks it (magic, size, CRCs).
[[nodiscard]] bool ReadBackVerifiedBackup(std::vector<uint8_t>& oBytes, std::string& sMessage);

// Saves iCount sectors from iStart as a new undo file in a local folder (type 1) or an FTP folder (type 2),
// reads the stored file back and compares it. Returns 1, or 0 with a message.
int SaveBackupToPlace(ISectorDrive& oDrive, int32_t iDriveId, uint64_t iStart, uint64_t iCount, const char* pPath,
                      const char* pNotify, int32_t iBackupType, const char* pUser, const char* pPassword,
                      std::string& sMessage);

// The listing that GetUndoFileName index 0 rebuilds and the other undo functions read.
void InitUndoFilesList(int32_t iKind, const char* pSource, const char* pUser, const char* pPassword);
const std::vector<std::string>& UndoFileNames();
// Loads and checks the index-th listed file; false with a message.
[[nodiscard]] bool LoadListedUndoFile(uint32_t iIndex, std::vector<uint8_t>& oBytes, std::string& sMessage);

struct TUndoInfo {
  std::string sNotify, sDate, sDriveText, sStart, sCount;
};
bool DescribeUndoFile(uint32_t iIndex, TUndoInfo& oInfo, std::string& sMessage);
// Writes the index-th listed file's sectors back to the drive, only when the file was made on that drive
// (UndoFileFitsDrive) and its sectors lie on it; 1 or 0, with a message either way.
int ApplyUndoFile(uint32_t iIndex, ISectorDrive* pDrive, std::string& sMessage);

}  // namespace kw::tessivar
