// A stand-in for libtessivar.so with a known drive table; each build leaves out the entry its STUB_WITHOUT_*
// definition names, so the binding's checks can be shown against a real shared object.
#include <cstring>

#include "partaccess/TessivarExports.h"

namespace {

// Copies at most 255 characters and fills the rest of those 255 bytes with zeros. The field's last
// byte is never written, so a text of 255 characters or more ends in a NUL only if the caller
// zeroed the struct first. The array reference makes a field of another size fail to compile.
void Put(char (&field)[256], const char* text) { std::strncpy(field, text, sizeof field - 1); }

}  // namespace

// Rows 0, 5 and 31 only; row 0's short name fills its field with no NUL at the end.
TESSIVAR_EXPORT int32_t GetDriveInfo(int32_t iDriveId, TDriveInfo* pInfo) {
  // A null pointer gives the same 0 as a drive that isn't in the table.
  if (!pInfo) return 0;
  switch (iDriveId) {
    case 0:
      // Put would leave the last byte alone, so memset is what fills all 256. A reader has to stop
      // at the field's size, since strlen would run past it.
      std::memset(pInfo->oNameShort, 'A', sizeof pInfo->oNameShort);
      Put(pInfo->oNameLong, "Key: Drive: Stub0");
      Put(pInfo->iDriveLength, "1.0 MB");
      pInfo->iDriveType = 1;
      return 1;
    case 5:
      Put(pInfo->oNameShort, "Physical drive 5");
      Put(pInfo->oNameLong, "Key: Drive: Stub5");
      Put(pInfo->iDriveLength, "5.0 MB");
      pInfo->iDriveType = 3;
      return 1;
    case 31:
      // This row leaves oNameLong unset, so the caller finds there whatever it held before the
      // call.
      Put(pInfo->oNameShort, "Last drive");
      Put(pInfo->iDriveLength, "31.0 MB");
      pInfo->iDriveType = 2;
      return 7;  // any nonzero result is success
    default:
      // Ids with no row, such as 1 or 32, leave the struct untouched.
      return 0;
  }
}

#ifndef STUB_WITHOUT_INIT
TESSIVAR_EXPORT int32_t Init(int32_t) { return 1; }
#endif
#ifndef STUB_WITHOUT_GETSCANINFO
TESSIVAR_EXPORT int32_t GetScanInfo(TScanThreadParams*) { return 1; }
#endif
#ifndef STUB_WITHOUT_SELECTBOOTID
// Success is reported without writing through the pointers, so the caller's values stay as they
// were.
TESSIVAR_EXPORT int32_t SelectBootId(int32_t, int32_t, int32_t*, int32_t*, char*, int32_t) { return 1; }
#endif

// Returns at once and starts no thread, so nothing changes the parameters later.
TESSIVAR_EXPORT int32_t StartScan(TScanThreadParams*) { return 1; }
TESSIVAR_EXPORT int32_t TerminateScan(TScanThreadParams*) { return 1; }
TESSIVAR_EXPORT int32_t GetPartitionsList(int32_t, TPartitionsList*) { return 1; }
TESSIVAR_EXPORT int32_t GetPartitionContent(TScanThreadParams*) { return 1; }
// Ids with no row also give 0: 7 answers just as 0 and 31 do.
TESSIVAR_EXPORT int32_t IsDriveSystemDrive(int32_t iDriveId) { return iDriveId == 5 ? 1 : 0; }
TESSIVAR_EXPORT int32_t WriteMbr(int32_t, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t WriteMasterBootRecord(int32_t) { return 1; }
TESSIVAR_EXPORT int32_t CompileMbr(int32_t, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t BuildBootRecord(uint32_t, uint32_t) { return 1; }
TESSIVAR_EXPORT int32_t ReadBootRecord(int32_t, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t FatRecoverBootRecord(TFatRecoveryThreadState*) { return 1; }
TESSIVAR_EXPORT int32_t GetSupportedBootType(int32_t, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t GetSupportedOsName(int32_t, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t GetBootblockNameName(int32_t, int32_t, char*, int32_t) { return 1; }
// No file is made and the output buffer stays as passed in.
TESSIVAR_EXPORT int32_t SaveBackupFile(int32_t, uint64_t, uint64_t, const char*, const char*, int32_t, const char*,
                                       const char*, char*, int32_t) {
  return 1;
}
TESSIVAR_EXPORT int32_t LoadBackupFile(const char*, char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t AplyUndoFile(int32_t, const char*, const char*, const char*, uint32_t, int32_t, char*,
                                     int32_t) {
  return 1;
}
TESSIVAR_EXPORT int32_t GetUndoFileInfo(uint32_t, char*, int32_t, char*, int32_t, char*, int32_t, char*, int32_t,
                                        char*, int32_t, char*, int32_t) {
  return 1;
}
TESSIVAR_EXPORT int32_t GetUndoFileName(int32_t, const char*, const char*, const char*, uint32_t, char*, int32_t) {
  return 1;
}
TESSIVAR_EXPORT int32_t GetBackupType(int32_t* pType) {
  // The answer is 2 whatever SetBackupType was given, because the stub keeps no state. Null is
  // accepted here and still returns 1, unlike in GetDriveInfo.
  if (pType) *pType = 2;
  return 1;
}
TESSIVAR_EXPORT int32_t SetBackupType(int32_t) { return 1; }
// The buffer isn't even terminated, so a caller that reads it as text must have initialized it.
TESSIVAR_EXPORT int32_t GetBackupLocalFolder(char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t SetBackupLocalFolder(const char*) { return 1; }
TESSIVAR_EXPORT int32_t GetBackupFtpFolder(char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t SetBackupFtpFolder(const char*) { return 1; }
TESSIVAR_EXPORT int32_t GetFtpUserName(char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t SetFtpUserName(const char*) { return 1; }
TESSIVAR_EXPORT int32_t GetFtpUserPassword(char*, int32_t) { return 1; }
TESSIVAR_EXPORT int32_t SetFtpUserPassword(const char*) { return 1; }
