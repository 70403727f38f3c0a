/*
 * Binds the partition library at run time: the shared object is opened from the module's own
 * folder, its entries are looked up by name, and the addresses are stored in global procedure
 * variables. A load goes through path building, dlopen, lookup of the names, the check of the
 * required ones, binding and then the drive table, which is filled through a pointer just bound. A
 * failure at any checked step ends in one routine that nulls the pointers, empties the table, and
 * records and reports the text. The variables therefore hold usable addresses only after a load
 * has returned true. Two plain lookups over partition type numbers stand apart from this state.
 */
#include "parttools/RecoveryLibrary.h"

#include <dlfcn.h>

#include <QMessageBox>
#include <QString>

#include <cstring>
#include <system_error>

#include "controls/KWNotice.h"

namespace kw {

namespace {

void ShowFailureBox(const std::string& text) {
  ShowNotice(nullptr, QMessageBox::Critical, QString(), QString::fromStdString(text));
}

// Only the address matters: dladdr maps it back to the binary that contains this code. Internal
// linkage keeps that address from being resolved to a same-named function in another module.
void AnchorOfThisModule() {}

}  // namespace

// Replaceable at run time; an empty function suppresses the report, since Fail tests it before the
// call, while the text is still stored.
std::function<void(const std::string& text)> g_ReportRecoveryLibraryFailure = ShowFailureBox;
std::string g_RecoveryLibraryError;

// Keeps the library mapped. The procedure variables below point into it, so closing the handle
// while they are set would leave them dangling.
void* g_RecoveryLibHandle = nullptr;
DrivesList g_oLocalDrivesList;
TScanThreadParams g_oScanParam{};

TRecoveryLibInit g_RecoveryLibraryInit = nullptr;
TGetDriveInfo g_GetDriveInfo = nullptr;
TGetBootTypes g_GetSupportedBootTypes = nullptr;
TBuildBootRecord g_BuildBootRecord = nullptr;
TWriteBootRecord g_WriteBootRecord = nullptr;
TGetSupportedOsNames g_GetOsName = nullptr;
TGetBootBlocksList g_GetBootName = nullptr;
TSelectBootId g_SelectBootType = nullptr;
TReadBootRecord g_ReadBootRecord = nullptr;
TCompileMbr g_CompileMbr = nullptr;
TWriteMbr g_WriteMbr = nullptr;
TStartScan g_oStartScan = nullptr;
TGetScanInfo g_oGetScanInfo = nullptr;
TTerminateScanProcess g_oTerminateScan = nullptr;
TGetPartitionInfo g_oGetPartitionInfo = nullptr;
TLoadBackupFile g_LoadBackupFile = nullptr;
TIsDriveSystemDrive g_IsDriveSystemDrive = nullptr;
TGetPartitionsList g_oGetPartitionsList = nullptr;
TMftRecoveryScan g_oStartMftScan = nullptr;
TGetBackupType g_oGetBackupType = nullptr;
TSetBackupType g_oSetBackupType = nullptr;
TGetBackupLocalFolder g_oGetLocalBackupPos = nullptr;
TSetBackupLocalFolder g_oSetLocalBackupPos = nullptr;
TGetBackupFtpFolder g_oGetFtpBackupPos = nullptr;
TSetBackupFtpFolder g_oSetFtpBackupPos = nullptr;
TGetFtpUserName g_oGetFtpUserName = nullptr;
TSetFtpUserName g_oSetFtpUserName = nullptr;
TGetFtpUserPassword g_oGetFtpUserPasswd = nullptr;
TSetFtpUserPassword g_oSetFtpUserPasswd = nullptr;
TSaveBackup g_SaveBackup = nullptr;
TGetUndoFileName g_GetUndoFileName = nullptr;
TGetUndoFileInfo g_oGetUndoFileInfo = nullptr;
TAplyUndoFile g_oApplyUndoFile = nullptr;
TFatRecoverBootRecord g_pFatRecoverBootRecord = nullptr;

namespace {

// The names in the order they are looked up.
constexpr const char* kNames[34] = {
    "Init", "GetDriveInfo", "GetSupportedBootType", "BuildBootRecord", "WriteMasterBootRecord",
    "GetSupportedOsName", "GetBootblockNameName", "SelectBootId", "ReadBootRecord", "CompileMbr", "WriteMbr",
    "StartScan", "GetScanInfo", "TerminateScan", "GetPartitionContent", "LoadBackupFile", "IsDriveSystemDrive",
    "GetPartitionsList", "BuildNtfsBootBlock", "GetBackupType", "SetBackupType", "GetBackupLocalFolder",
    "SetBackupLocalFolder", "GetBackupFtpFolder", "SetBackupFtpFolder", "GetFtpUserName", "SetFtpUserName",
    "GetFtpUserPassword", "SetFtpUserPassword", "SaveBackupFile", "GetUndoFileName", "GetUndoFileInfo",
    "AplyUndoFile", "FatRecoverBootRecord"};

// The entries that must be present, in the order they are checked ("SelectBootId" and
// "BuildNtfsBootBlock" are not: the first is checked where it is called, the second is never exported).
constexpr const char* kChecked[32] = {
    "AplyUndoFile", "FatRecoverBootRecord", "GetUndoFileName", "GetUndoFileInfo", "IsDriveSystemDrive",
    "SaveBackupFile", "Init", "LoadBackupFile", "GetDriveInfo", "GetSupportedBootType", "BuildBootRecord",
    "WriteMasterBootRecord", "GetSupportedOsName", "GetBootblockNameName", "GetBackupType", "SetBackupType",
    "GetBackupLocalFolder", "SetBackupLocalFolder", "GetBackupFtpFolder", "SetBackupFtpFolder",
    "GetFtpUserName", "SetFtpUserName", "GetFtpUserPassword", "SetFtpUserPassword", "ReadBootRecord",
    "GetPartitionsList", "CompileMbr", "WriteMbr", "StartScan", "GetScanInfo", "TerminateScan",
    "GetPartitionContent"};

// Position of a name in kNames, by exact comparison: "Init" gives 0, "AplyUndoFile" gives 32. The
// loader uses the result as an array index without testing for -1, so every string in kChecked
// must also stand in kNames with the same spelling.
int NameIndex(const char* name) {
  for (int i = 0; i < 34; ++i)
    if (std::strcmp(kNames[i], name) == 0) return i;
  return -1;
}

// T is deduced from the variable, so the address takes on that variable's function type. Nothing
// compares it with the real entry; only the slot number ties the two together.
template <class T>
void Bind(T& variable, void* address) {
  variable = reinterpret_cast<T>(address);
}

// Slot i must receive the address of kNames[i]: "ReadBootRecord" is name 8, so a[8] goes to
// g_ReadBootRecord. Inserting or moving a name means renumbering here, or a call would reach
// another function with the wrong signature. The array reference makes the compiler reject a table
// of any other length.
void BindAll(void* const (&a)[34]) {
  Bind(g_RecoveryLibraryInit, a[0]);
  Bind(g_GetDriveInfo, a[1]);
  Bind(g_GetSupportedBootTypes, a[2]);
  Bind(g_BuildBootRecord, a[3]);
  Bind(g_WriteBootRecord, a[4]);
  Bind(g_GetOsName, a[5]);
  Bind(g_GetBootName, a[6]);
  Bind(g_SelectBootType, a[7]);
  Bind(g_ReadBootRecord, a[8]);
  Bind(g_CompileMbr, a[9]);
  Bind(g_WriteMbr, a[10]);
  Bind(g_oStartScan, a[11]);
  Bind(g_oGetScanInfo, a[12]);
  Bind(g_oTerminateScan, a[13]);
  Bind(g_oGetPartitionInfo, a[14]);
  Bind(g_LoadBackupFile, a[15]);
  Bind(g_IsDriveSystemDrive, a[16]);
  Bind(g_oGetPartitionsList, a[17]);
  Bind(g_oStartMftScan, a[18]);
  Bind(g_oGetBackupType, a[19]);
  Bind(g_oSetBackupType, a[20]);
  Bind(g_oGetLocalBackupPos, a[21]);
  Bind(g_oSetLocalBackupPos, a[22]);
  Bind(g_oGetFtpBackupPos, a[23]);
  Bind(g_oSetFtpBackupPos, a[24]);
  Bind(g_oGetFtpUserName, a[25]);
  Bind(g_oSetFtpUserName, a[26]);
  Bind(g_oGetFtpUserPasswd, a[27]);
  Bind(g_oSetFtpUserPasswd, a[28]);
  Bind(g_SaveBackup, a[29]);
  Bind(g_GetUndoFileName, a[30]);
  Bind(g_oGetUndoFileInfo, a[31]);
  Bind(g_oApplyUndoFile, a[32]);
  Bind(g_pFatRecoverBootRecord, a[33]);
}

// Empty rows still carry their own index in iId; the empty oNameShort is what marks them as having
// no drive.
void ClearDrivesList() {
  for (uint32_t i = 0; i < 32; ++i) g_oLocalDrivesList[i] = TDriveInfoLocal{i, {}, {}, {}, 0};
}

// A text field of the library's record: up to its first NUL, never past its end.
std::string FieldText(const char (&field)[256]) { return std::string(field, strnlen(field, sizeof field)); }

// State is reset before the reporter runs, because a modal box keeps processing events and other
// code could otherwise see old pointers or drives. Returns false so that a caller can return its
// result directly.
bool Fail(const std::string& text) {
  void* const none[34] = {};
  BindAll(none);
  ClearDrivesList();
  g_RecoveryLibraryError = text;
  if (g_ReportRecoveryLibraryFailure) g_ReportRecoveryLibraryFailure(text);
  return false;
}

}  // namespace

std::filesystem::path TLibRecovery::ModuleFolder() {
  std::error_code ec;
  Dl_info info{};
  std::filesystem::path file;
  // Only an absolute name from dladdr is accepted, as a relative one would depend on the current
  // folder.
  if (dladdr(reinterpret_cast<void*>(&AnchorOfThisModule), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/')
    file = info.dli_fname;
  else  // linked into the program itself, which the loader may name relative to the start-up folder
    file = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path folder = file.parent_path();
  // Resolves symbolic links, so the library is sought beside the real binary rather than beside a
  // link to it. If that fails, the unresolved folder is used.
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder : real;
}

bool TLibRecovery::LoadRecoveryLibrary() { return LoadRecoveryLibraryFrom(ModuleFolder()); }

bool TLibRecovery::LoadRecoveryLibraryFrom(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kRecoveryLibraryName;
  g_RecoveryLibraryError.clear();
  // The path always has a slash, so the loader never searches its own folder list for the name.
  g_RecoveryLibHandle = path.is_absolute() ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!g_RecoveryLibHandle) {
    // A relative path skips dlopen, so dlerror may have nothing to tell and return null; the
    // message then uses its own reason.
    const char* why = dlerror();
    return Fail("Cannot load the partition access library \"" + path.string() + "\": " +
                (why ? why : "the path is not absolute"));
  }

  void* addresses[34];
  // Addresses are gathered locally first, so a missing entry is found before any global is set
  // from this library.
  for (int i = 0; i < 34; ++i) addresses[i] = dlsym(g_RecoveryLibHandle, kNames[i]);
  for (const char* name : kChecked)
    if (!addresses[NameIndex(name)])
      return Fail("The partition access library \"" + path.string() + "\" has no entry \"" + name + "\".");
  // Slots 7 and 18 are not among the checked names, so g_SelectBootType and g_oStartMftScan can be
  // null even after success; test them before calling.
  BindAll(addresses);

  ClearDrivesList();
  for (uint32_t i = 0; i < 32; ++i) {
    TDriveInfo info;
    // Zeroing first makes any text field the library leaves untouched read as an empty string.
    std::memset(&info, 0, sizeof info);
    // A nonzero result means the record was filled. On zero the row stays as cleared: if drive 2
    // is refused, row 2 keeps iId 2 and empty names.
    if (g_GetDriveInfo(int32_t(i), &info) != 0) {
      TDriveInfoLocal& row = g_oLocalDrivesList[i];
      row.oNameShort = FieldText(info.oNameShort);
      row.oNameLong = FieldText(info.oNameLong);
      row.oDriveLength = FieldText(info.iDriveLength);
      row.iDriveType = info.iDriveType;
    }
  }
  return true;
}

// Cases are decimal, so 131 is type 0x83. The hidden variants lie 16 above their plain type: 7 is
// NTFS, 23 its hidden form.
std::string PartitionIdToString(uint32_t iPartitionId) {
  switch (iPartitionId) {
    case 0: return "Freespace";
    case 1: return "FAT12";
    case 4: return "FAT16 Less than 32 MB";
    case 5: return "Extended";
    case 6: return "FAT16 More than 32 MB";
    case 7: return "NTFS, HPFS";
    case 10: return "IBM Boot Manager";
    case 11: return "FAT32";
    case 12: return "FAT32 Extended";
    case 14: return "FAT16 Extended";
    case 15: return "Extended X";
    case 17: return "Hidden FAT12";
    case 20: return "Hidden FAT16 Less than 32 MB";
    case 22: return "Hidden FAT16 More than 32 MB";
    case 23: return "Hidden IFS (NTFS, HPFS)";
    case 27: return "Hidden FAT32";
    case 28: return "Hidden FAT32X";
    case 30: return "Hidden FAT16X";
    case 60: return "Power Quest Partition";
    case 100: return "Novell Netware 286";
    case 101: return "Novell Netware 4.1";
    case 102: return "Novell Netware 386";
    case 129: return "Linux/Minix";
    case 130: return "Linux Swap";
    case 131: return "Linux EXT2FS";
    case 132: return "OS/2 Partition";
    case 134: return "NT FAT volume set";
    case 135: return "NT IFS volume set";
    case 147: return "Linux Hidden EXT2FS";
    case 165: return "FreeBSD";
    case 166: return "OpenBSD";
    case 169: return "NetBSD";
    case 198: return "Disabled NT FAT volume set";
    case 199: return "Disabled NT IFS volume set";
    default: return " Unknown";
  }
}

// Hidden variants count as FAT, but the volume sets 134 and 198 do not, although their display
// names contain "FAT".
bool IsPartiotionFat(uint32_t iPartitionId) {
  switch (iPartitionId) {
    case 1: case 4: case 6: case 11: case 12: case 14: case 17: case 20: case 22: case 27: case 28: case 30:
      return true;
    default:
      return false;
  }
}

}  // namespace kw
