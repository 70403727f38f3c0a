// The tools module's binding of libtessivar.so: the library is loaded at run time from the module's own
// folder and its entries are kept in procedure variables that the tool pages call. Also the module's table
// of drives, its one partition-search record and two helpers over partition type bytes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "partaccess/TessivarExports.h"

namespace kw::tessivar {
struct TMftScanThreadParams;
}

namespace kw {

// The library's entry types, taken from its own declarations so both sides agree.
using TRecoveryLibInit = decltype(&::Init);
using TGetDriveInfo = decltype(&::GetDriveInfo);
using TGetBootTypes = decltype(&::GetSupportedBootType);
using TBuildBootRecord = decltype(&::BuildBootRecord);
using TWriteBootRecord = decltype(&::WriteMasterBootRecord);
using TGetSupportedOsNames = decltype(&::GetSupportedOsName);
using TGetBootBlocksList = decltype(&::GetBootblockNameName);
using TSelectBootId = decltype(&::SelectBootId);
using TReadBootRecord = decltype(&::ReadBootRecord);
using TCompileMbr = decltype(&::CompileMbr);
using TWriteMbr = decltype(&::WriteMbr);
using TStartScan = decltype(&::StartScan);
using TGetScanInfo = decltype(&::GetScanInfo);
using TTerminateScanProcess = decltype(&::TerminateScan);
using TGetPartitionInfo = decltype(&::GetPartitionContent);
using TLoadBackupFile = decltype(&::LoadBackupFile);
using TIsDriveSystemDrive = decltype(&::IsDriveSystemDrive);
using TGetPartitionsList = decltype(&::GetPartitionsList);
using TMftRecoveryScan = int32_t (*)(kw::tessivar::TMftScanThreadParams*);
using TGetBackupType = decltype(&::GetBackupType);
using TSetBackupType = decltype(&::SetBackupType);
using TGetBackupLocalFolder = decltype(&::GetBackupLocalFolder);
using TSetBackupLocalFolder = decltype(&::SetBackupLocalFolder);
using TGetBackupFtpFolder = decltype(&::GetBackupFtpFolder);
using TSetBackupFtpFolder = decltype(&::SetBackupFtpFolder);
using TGetFtpUserName = decltype(&::GetFtpUserName);
using TSetFtpUserName = decltype(&::SetFtpUserName);
using TGetFtpUserPassword = decltype(&::GetFtpUserPassword);
using TSetFtpUserPassword = decltype(&::SetFtpUserPassword);
using TSaveBackup = decltype(&::SaveBackupFile);
using TGetUndoFileName = decltype(&::GetUndoFileName);
using TGetUndoFileInfo = decltype(&::GetUndoFileInfo);
using TAplyUndoFile = decltype(&::AplyUndoFile);
using TFatRecoverBootRecord = decltype(&::FatRecoverBootRecord);

// One row of the module's drive table; a row whose oNameShort is empty holds no drive.
struct TDriveInfoLocal {
  uint32_t iId = 0;
  std::string oNameShort;
  std::string oNameLong;
  std::string oDriveLength;
  uint32_t iDriveType = 0;
};
using DrivesList = TDriveInfoLocal[32];

// The file name of the library beside the module.
inline constexpr const char* kRecoveryLibraryName = "libtessivar.so";

class TLibRecovery {
 public:
  // Loads the library beside this module, binds its entries and fills the drive table. False, after
  // the failure has been reported through g_ReportRecoveryLibraryFailure, when the library cannot be
  // loaded or a checked entry is missing; no entry is bound then.
  [[nodiscard]] static bool LoadRecoveryLibrary();
  // The same from a given folder: the module's own one above, a test's folder of stand-in libraries.
  [[nodiscard]] static bool LoadRecoveryLibraryFrom(const std::filesystem::path& folder);
  // The folder of the module (shared object or program) this code is linked into.
  static std::filesystem::path ModuleFolder();
};

// Shows the binding failure text to the user: a modal message box with an OK button unless replaced.
extern std::function<void(const std::string& text)> g_ReportRecoveryLibraryFailure;
// The text of the last binding failure ("" after a successful binding).
extern std::string g_RecoveryLibraryError;

extern void* g_RecoveryLibHandle;
extern DrivesList g_oLocalDrivesList;
extern TScanThreadParams g_oScanParam;

extern TRecoveryLibInit g_RecoveryLibraryInit;
extern TGetDriveInfo g_GetDriveInfo;
extern TGetBootTypes g_GetSupportedBootTypes;
extern TBuildBootRecord g_BuildBootRecord;
extern TWriteBootRecord g_WriteBootRecord;
extern TGetSupportedOsNames g_GetOsName;
extern TGetBootBlocksList g_GetBootName;
extern TSelectBootId g_SelectBootType;
extern TReadBootRecord g_ReadBootRecord;
extern TCompileMbr g_CompileMbr;
extern TWriteMbr g_WriteMbr;
extern TStartScan g_oStartScan;
extern TGetScanInfo g_oGetScanInfo;
extern TTerminateScanProcess g_oTerminateScan;
extern TGetPartitionInfo g_oGetPartitionInfo;
extern TLoadBackupFile g_LoadBackupFile;
extern TIsDriveSystemDrive g_IsDriveSystemDrive;
extern TGetPartitionsList g_oGetPartitionsList;
extern TMftRecoveryScan g_oStartMftScan;
extern TGetBackupType g_oGetBackupType;
extern TSetBackupType g_oSetBackupType;
extern TGetBackupLocalFolder g_oGetLocalBackupPos;
extern TSetBackupLocalFolder g_oSetLocalBackupPos;
extern TGetBackupFtpFolder g_oGetFtpBackupPos;
extern TSetBackupFtpFolder g_oSetFtpBackupPos;
extern TGetFtpUserName g_oGetFtpUserName;
extern TSetFtpUserName g_oSetFtpUserName;
extern TGetFtpUserPassword g_oGetFtpUserPasswd;
extern TSetFtpUserPassword g_oSetFtpUserPasswd;
extern TSaveBackup g_SaveBackup;
extern TGetUndoFileName g_GetUndoFileName;
extern TGetUndoFileInfo g_oGetUndoFileInfo;
extern TAplyUndoFile g_oApplyUndoFile;
extern TFatRecoverBootRecord g_pFatRecoverBootRecord;

// Display name of a partition type byte; " Unknown" for a type not in the table.
std::string PartitionIdToString(uint32_t iPartitionId);
// True for the FAT family of partition type bytes (not the extended containers).
bool IsPartiotionFat(uint32_t iPartitionId);

}  // namespace kw
