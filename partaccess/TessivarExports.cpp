// The 33 exports. Each runs in the library's frame: no exception leaves it, a caught one is
// reported on standard error and gives the export's failure result.
#include "partaccess/TessivarExports.h"

#include "partaccess/BootRecord.h"
#include "partaccess/DriveAccess.h"
#include "partaccess/DriveEnum.h"
#include "partaccess/FatRecovery.h"
#include "partaccess/FtpTransfer.h"
#include "partaccess/LogTrace.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/Profile.h"
#include "partaccess/SectorDrive.h"
#include "partaccess/datapreventer.h"
#include "partaccess/ini.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

using namespace kw::tessivar;

namespace {

std::atomic<bool> g_initialised{false};

void EnsureInitialised() {
  if (!g_initialised.load()) Init(0);
}

// The anonymous FTP login's password and the FTP time-outs come from the profile, with the library's
// defaults when unset (a time-out that is no positive number counts as unset).
void LoadFtpDefaultPassword() {
  char value[256] = {};
  if (ProfileGetText("FtpDefaultPassword", value, sizeof value) && value[0])
    SetDefaultFtpPassword(value);
  else
    SetDefaultFtpPassword(kDefaultFtpPassword);
  TFtpTimeouts t;
  const std::pair<const char*, long*> keys[] = {
      {"FtpLowSpeedLimit", &t.iLowSpeedBytes}, {"FtpLowSpeedTime", &t.iLowSpeedTime}, {"FtpTimeout", &t.iTotalTime}};
  for (const auto& [key, field] : keys) {
    char number[32] = {};
    ProfileGetText(key, number, sizeof number);
    const long v = std::strtol(number, nullptr, 10);
    if (v > 0) *field = v;
  }
  SetFtpTimeouts(t);
}

// A folder URL as the trace may show it: a password inside it ("ftp://user:password@host/") becomes "***".
std::string UrlForTrace(const char* pUrl) {
  std::string s = pUrl ? pUrl : "";
  const size_t iScheme = s.find("://");
  const size_t iFrom = iScheme == std::string::npos ? 0 : iScheme + 3;
  const size_t iAt = s.find('@', iFrom);
  const size_t iSlash = s.find('/', iFrom);
  if (iAt == std::string::npos || (iSlash != std::string::npos && iSlash < iAt)) return s;
  const size_t iColon = s.find(':', iFrom);
  if (iColon == std::string::npos || iColon > iAt) return s;
  return s.substr(0, iColon + 1) + "***" + s.substr(iAt);
}

// A row's drive for an export that answers with a message: a refusal or a bad id says why, any other
// failure gives the usual text.
std::unique_ptr<ISectorDrive> OpenDriveOrSay(int32_t iDriveId, bool bWrite, char* pMsg, int32_t iMsgSize) {
  std::string why;
  bool refused = false;
  std::unique_ptr<ISectorDrive> drive = OpenRowDrive(iDriveId, bWrite, why, &refused);
  if (!drive)
    PutText(pMsg, iMsgSize, refused || !DriveRow(iDriveId) ? why.c_str() : "Can't get an access to the physical drive.");
  return drive;
}

// How long TerminateScan waits for the search to end, and the unload for every search.
constexpr unsigned kTerminateWaitMs = 4000;

// Once a search thread exists the library stays mapped until the process ends: a search that does not
// end within the unload's wait goes on running its code after a dlclose.
void KeepLibraryLoaded() {
  static std::once_flag s_oOnce;
  std::call_once(s_oOnce, [] {
    Dl_info oInfo{};
    if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &oInfo) && oInfo.dli_fname)
      dlopen(oInfo.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace

// Library load and unload: the one place where the library's module state is set up and torn down.
// Tracing is optional: when its file cannot be made safely it stays off.
__attribute__((constructor)) static void RegisterTessivar() { (void)OpenTraceLog(); }

__attribute__((destructor)) static void UnregisterTessivar() {
  const bool bSearchesEnded = StopAllSearches(kTerminateWaitMs);
  const bool bAllEnded = StopFatRecovery(kTerminateWaitMs) && bSearchesEnded;
  ClearDriveTable();
  // A search still running may write to the trace: its descriptor stays open until the process ends.
  if (bAllEnded) CloseTraceLog();
}

int32_t Init(int32_t iDepth) {
  static ExceptionInfo info{"Init", __LINE__};
  return RunFramed(info, 0, [&] {
    CallTracer scope(&iDepth, "Init");
    AllignBuffer(iDepth);
    if (!Initialize(iDepth)) return 0;
    g_initialised.store(true);
    return 1;
  });
}

int32_t GetDriveInfo(int32_t iDriveId, TDriveInfo* pInfo) {
  static ExceptionInfo info{"GetDriveInfo", __LINE__};
  return RunFramed(info, 0, [&] {
    int32_t iCurrLogLevel = 1;
    CallTracer scope(&iCurrLogLevel, "GetDriveInfo");
    if (!g_initialised.load()) {
      LogPrintf(iCurrLogLevel, "The List isn't inited \r\n");
      Init(0);
    }
    const tag_localdriveinfo* row = DriveRow(iDriveId);
    if (!row) {
      LogPrintf(iCurrLogLevel, "Bad Drive Id \r\n");
      return 0;
    }
    if (!pInfo) return 0;
    pInfo->oNameLong[0] = '\0';
    pInfo->oNameShort[0] = '\0';
    if (row->oExtName[0]) {
      PutText(pInfo->oNameShort, sizeof pInfo->oNameShort, row->oExtName);
      PutText(pInfo->oNameLong, sizeof pInfo->oNameLong, row->oDriveKey);
    } else {
      PutTextF(pInfo->oNameShort, sizeof pInfo->oNameShort, "Physical drive %d", iDriveId);
      PutText(pInfo->oNameLong, sizeof pInfo->oNameLong, "Key: Drive: Unknown Serial: Unknown FW: Unknown");
    }
    FormatSizeText(&row->iLength, pInfo->iDriveLength, sizeof pInfo->iDriveLength);
    pInfo->iDriveType = row->iObjectType;
    return 1;
  });
}

int32_t GetPartitionContent(TScanThreadParams* p) {
  static ExceptionInfo info{"GetPartitionContent", __LINE__};
  return RunFramed(info, 0, [&] {
    if (!p) return 0;
    if (p->iPartitionType == 1) {
      alignas(16) uint8_t sector[kSectorSize];
      if (!ReadHddSector(int32_t(p->iDriveId), 0, sector, p->oNotifyMsg, 255)) return 0;
      memcpy(&p->oPartitionInfo, sector + 446, sizeof p->oPartitionInfo);
      return 1;
    }
    if (p->iPartitionType == 2) {
      memcpy(&p->oPartitionInfo, &kw::tessivar::FoundPartitionsTable(), sizeof p->oPartitionInfo);
      return 1;
    }
    PutText(p->oNotifyMsg, sizeof p->oNotifyMsg, "Bad parameters");
    return 0;
  });
}

int32_t IsDriveSystemDrive(int32_t iDriveId) {
  static ExceptionInfo info{"IsDriveSystemDrive", __LINE__};
  // When the answer cannot be worked out, the drive counts as in use: the caller then warns.
  return RunFramed(info, 1, [&] {
    LogPrintf(0, "%s: DriveId: %d \r\n", "IsDriveSystemDrive", iDriveId);
    const tag_localdriveinfo* row = DriveRow(iDriveId);
    if (!row || row->oSysName[0] == '\0') return 0;
    return DiskInUse(EnumRoots{}, row->oSysName) ? 1 : 0;
  });
}

int32_t BuildBootRecord(uint32_t, uint32_t) {
  static ExceptionInfo info{"BuildBootRecord", __LINE__};
  return RunFramed(info, 0, [&] {
    EnsureInitialised();
    return 1;
  });
}

int32_t WriteMasterBootRecord(int32_t iDriveId) {
  static ExceptionInfo info{"WriteMasterBootRecord", __LINE__};
  return RunFramed(info, 0, [&] {
    EnsureInitialised();
    // Writes nothing; answers whether the id lies below the row count.
    return int64_t(iDriveId) < int64_t(DriveCount()) ? 1 : 0;
  });
}

int32_t GetSupportedBootType(int32_t iId, char* pBuf, int32_t iBufSize) {
  static ExceptionInfo info{"GetSupportedBootType", __LINE__};
  return RunFramed(info, 0, [&] {
    if (pBuf && iBufSize > 0) memset(pBuf, 0, size_t(iBufSize));
    return iId < 1024 ? 1 : 0;
  });
}

int32_t GetScanInfo(TScanThreadParams*) { return 1; }

int32_t StartScan(TScanThreadParams* p) {
  static ExceptionInfo info{"StartScan", __LINE__};
  return RunFramed(info, 0, [&] {
    if (!p) return 0;
    // A drive that does not open is reported by the job itself ("General Error").
    std::string why;
    std::unique_ptr<ISectorDrive> drive = OpenRowDrive(int32_t(p->iDriveId), false, why);
    if (!drive) LogPrintf(0, "StartScan: %s \r\n", why.c_str());
    KeepLibraryLoaded();
    if (!StartSearchThread(p, std::move(drive), TSearchOptions{})) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 1;
  });
}

int32_t TerminateScan(TScanThreadParams* p) {
  static ExceptionInfo info{"TerminateScan", __LINE__};
  return RunFramed(info, 0, [&] {
    if (!p) return 0;
    // No thread is killed: the job is asked to stop and given a bounded time; 0 when it still runs.
    return StopSearchThread(p, kTerminateWaitMs) ? 1 : 0;
  });
}

int32_t GetPartitionsList(int32_t iDriveId, TPartitionsList* pList) {
  static ExceptionInfo info{"GetPartitionsList", __LINE__};
  return RunFramed(info, 0, [&] {
    int32_t iCurrLogLevel = 0;
    CallTracer scope(&iCurrLogLevel, "GetPartitionsList");
    if (!pList) return 0;
    memset(pList, 0, sizeof *pList);
    std::string why;
    std::unique_ptr<ISectorDrive> drive = OpenRowDrive(iDriveId, false, why);
    if (!drive) {
      LogPrintf(iCurrLogLevel, "%s \r\n", why.c_str());
      return 0;
    }
    return ListPartitions(*drive, *pList) ? 1 : 0;
  });
}

int32_t WriteMbr(int32_t iDriveId, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"WriteMbr", __LINE__};
  return RunFramed(info, 0, [&] {
    LogPrintf(0, "%s: DriveId: %d \r\n", "WriteMbr", iDriveId);
    std::unique_ptr<ISectorDrive> drive = OpenDriveOrSay(iDriveId, true, pMsg, iMsgSize);
    if (!drive) return 0;
    std::string message;
    if (!WriteBootImage(*drive, iDriveId, message)) {
      PutText(pMsg, iMsgSize, message.c_str());
      return 0;
    }
    return 1;
  });
}

int32_t CompileMbr(int32_t iCompilationType, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"CompileMbr", __LINE__};
  return RunFramed(info, 0, [&] {
    LogPrintf(0, "%s: %d \r\n", "CompileMbr", iCompilationType);
    std::string why;
    if (CompileBootImage(iCompilationType, &why)) return 1;
    if (!why.empty()) PutText(pMsg, iMsgSize, why.c_str());
    return 0;
  });
}

int32_t ReadBootRecord(int32_t iDriveId, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"ReadBootRecord", __LINE__};
  return RunFramed(info, 0, [&] {
    LogPrintf(0, "%s: Drive ID: %d \r\n", "ReadBootRecord", iDriveId);
    std::unique_ptr<ISectorDrive> drive = OpenDriveOrSay(iDriveId, false, pMsg, iMsgSize);
    if (!drive) return 0;
    std::string message;
    if (!ReadBootRecordFrom(*drive, message)) {
      PutText(pMsg, iMsgSize, message.c_str());
      return 0;
    }
    return 1;
  });
}

int32_t FatRecoverBootRecord(TFatRecoveryThreadState* p) {
  static ExceptionInfo info{"FatRecoverBootRecord", __LINE__};
  return RunFramed(info, 0, [&] {
    int32_t iCurrLogLevel = 0;
    CallTracer scope(&iCurrLogLevel, "FatRecoverBootRecord");
    EnsureInitialised();
    KeepLibraryLoaded();
    return FatRecoverBootRecordStart(p);
  });
}

int32_t SelectBootId(int32_t iOsId, int32_t iBootId, int32_t* pStartSector, int32_t* pSectorsCnt, char* pMsg,
                     int32_t iMsgSize) {
  static ExceptionInfo info{"SelectBootId", __LINE__};
  return RunFramed(info, 0, [&] {
    LogPrintf(0, "%s: iOsId: %d, iBootId: %d \r\n", "SelectBootId", iOsId, iBootId);
    char os[128] = {}, boot[128] = {};
    if (!SupportedOsName(iOsId, os, sizeof os)) {
      PutText(pMsg, iMsgSize, "Wrong Operating System");
      return 0;
    }
    if (!BootblockName(iOsId, iBootId, boot, sizeof boot)) {
      PutText(pMsg, iMsgSize, "Wrong boot type");
      return 0;
    }
    const std::string file = kw::CIni(GetIniFileName()).ReadString(os, boot, "");
    if (file.empty()) {
      PutText(pMsg, iMsgSize, "Wrong boot template");
      return 0;
    }
    std::string message;
    if (!LoadBootTemplate(GetTemplateFolderName() + file, message)) {
      PutText(pMsg, iMsgSize, message.c_str());
      return 0;
    }
    if (pStartSector) *pStartSector = 0;
    if (pSectorsCnt) *pSectorsCnt = int32_t(BootTemplateSize() / 512);
    return 1;
  });
}

int32_t LoadBackupFile(const char* pPath, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"LoadBackupFile", __LINE__};
  return RunFramed(info, 0, [&] {
    LogPrintf(0, "%s: %s \r\n", "LoadBackupFile", pPath ? pPath : "");
    std::string message;
    const bool ok = pPath && LoadBackupImage(pPath, message);
    PutText(pMsg, iMsgSize, pPath ? message.c_str() : "Can't open the Backup file");
    return ok ? 1 : 0;
  });
}

int32_t SaveBackupFile(int32_t iDriveId, uint64_t iStartSector, uint64_t iSectorsCnt, const char* pPathToFiles,
                       const char* pNotifyMsg, int32_t iBackupType, const char* pFtpUserName,
                       const char* pFtpUserPasswd, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"SaveBackupFile", __LINE__};
  return RunFramed(info, 0, [&] {
    // The password never goes into the trace.
    LogPrintf(0,
              "%s: iDriveId: %d, iStartSector: %llu, iSectorsCnt: %llu, pPathToFiles: %s, pNotifyMsg: %s, "
              "iBackupType: %d, pFtpUserName: %s, pFtpUserPasswd: %s \r\n",
              "SaveBackupFile", iDriveId, static_cast<unsigned long long>(iStartSector),
              static_cast<unsigned long long>(iSectorsCnt),
              UrlForTrace(pPathToFiles).c_str(), pNotifyMsg ? pNotifyMsg : "", iBackupType,
              pFtpUserName ? pFtpUserName : "", "***");
    ForgetVerifiedBackup();
    std::unique_ptr<ISectorDrive> drive = OpenDriveOrSay(iDriveId, false, pMsg, iMsgSize);
    if (!drive) return 0;
    LoadFtpDefaultPassword();
    std::string message;
    const int ok = SaveBackupToPlace(*drive, iDriveId, iStartSector, iSectorsCnt, pPathToFiles, pNotifyMsg,
                                     iBackupType, pFtpUserName, pFtpUserPasswd, message);
    if (!ok) PutText(pMsg, iMsgSize, message.c_str());
    return ok;
  });
}

int32_t AplyUndoFile(int32_t, const char*, const char*, const char*, uint32_t iIndex, int32_t iDriveId, char* pMsg,
                     int32_t iMsgSize) {
  static ExceptionInfo info{"AplyUndoFile", __LINE__};
  return RunFramed(info, 0, [&] {
    int32_t iCurrLogLevel = 0;
    CallTracer scope(&iCurrLogLevel, "AplyUndoFile");
    // The file is loaded and checked before the drive is opened for writing.
    std::vector<uint8_t> bytes;
    std::string message;
    LoadFtpDefaultPassword();
    if (!LoadListedUndoFile(iIndex, bytes, message)) {
      PutText(pMsg, iMsgSize, message.c_str());
      return 0;
    }
    std::string why;
    std::unique_ptr<ISectorDrive> drive = OpenRowDrive(iDriveId, true, why);
    if (!drive) LogPrintf(iCurrLogLevel, "%s \r\n", why.c_str());
    const int ok = ApplyUndoFile(iIndex, drive.get(), message);
    PutText(pMsg, iMsgSize, message.c_str());
    return ok;
  });
}

int32_t GetUndoFileInfo(uint32_t iIndex, char* pNotify, int32_t iNotifySize, char* pDate, int32_t iDateSize,
                        char* pDrive, int32_t iDriveSize, char* pStart, int32_t iStartSize, char* pCount,
                        int32_t iCountSize, char* pMsg, int32_t iMsgSize) {
  static ExceptionInfo info{"GetUndoFileInfo", __LINE__};
  return RunFramed(info, 0, [&] {
    TUndoInfo undo;
    std::string message;
    LoadFtpDefaultPassword();
    if (!DescribeUndoFile(iIndex, undo, message)) {
      PutText(pMsg, iMsgSize, message.c_str());
      return 0;
    }
    PutText(pNotify, iNotifySize, undo.sNotify.c_str());
    PutText(pDate, iDateSize, undo.sDate.c_str());
    PutText(pDrive, iDriveSize, undo.sDriveText.c_str());
    PutText(pStart, iStartSize, undo.sStart.c_str());
    PutText(pCount, iCountSize, undo.sCount.c_str());
    return 1;
  });
}

int32_t GetUndoFileName(int32_t iSourceKind, const char* pFolder, const char* pUser, const char* pPassword,
                        uint32_t iIndex, char* pBuf, int32_t iBufSize) {
  static ExceptionInfo info{"GetUndoFileName", __LINE__};
  return RunFramed(info, 0, [&] {
    if (iIndex == 0) {
      LoadFtpDefaultPassword();
      InitUndoFilesList(iSourceKind, pFolder, pUser, pPassword);
    }
    const auto& names = UndoFileNames();
    if (iIndex >= names.size()) return 0;
    // The name and its terminator must fit.
    if (!pBuf || iBufSize <= 0 || names[iIndex].size() + 1 > size_t(iBufSize)) return 0;
    PutText(pBuf, iBufSize, names[iIndex].c_str());
    return 1;
  });
}

int32_t GetBackupType(int32_t* pType) {
  static ExceptionInfo info{"GetBackupType", __LINE__};
  return RunFramed(info, 0, [&] { return ProfileGetBackupType(pType) ? 1 : 0; });
}

int32_t SetBackupType(int32_t iType) {
  static ExceptionInfo info{"SetBackupType", __LINE__};
  return RunFramed(info, 0, [&] { return ProfileSetBackupType(iType) ? 1 : 0; });
}

#define KW_PROFILE_TEXT(Getter, Setter, Key)                                        \
  int32_t Getter(char* pBuf, int32_t iBufSize) {                                    \
    static ExceptionInfo info{#Getter, __LINE__};                                   \
    return RunFramed(info, 0, [&] { return ProfileGetText(Key, pBuf, iBufSize) ? 1 : 0; }); \
  }                                                                                 \
  int32_t Setter(const char* pValue) {                                              \
    static ExceptionInfo info{#Setter, __LINE__};                                   \
    return RunFramed(info, 0, [&] { return ProfileSetText(Key, pValue) ? 1 : 0; }); \
  }

KW_PROFILE_TEXT(GetBackupLocalFolder, SetBackupLocalFolder, "BackupLocalFolder")
KW_PROFILE_TEXT(GetBackupFtpFolder, SetBackupFtpFolder, "BackupFtpFolder")
KW_PROFILE_TEXT(GetFtpUserName, SetFtpUserName, "FtpUser")
KW_PROFILE_TEXT(GetFtpUserPassword, SetFtpUserPassword, "FtpPassword")

int32_t GetSupportedOsName(int32_t iOsId, char* pBuf, int32_t iBufSize) {
  static ExceptionInfo info{"GetSupportedOsName", __LINE__};
  return RunFramed(info, 0, [&] { return SupportedOsName(iOsId, pBuf, iBufSize) ? 1 : 0; });
}

int32_t GetBootblockNameName(int32_t iOsId, int32_t iBootId, char* pBuf, int32_t iBufSize) {
  static ExceptionInfo info{"GetBootblockNameName", __LINE__};
  return RunFramed(info, 0, [&] { return BootblockName(iOsId, iBootId, pBuf, iBufSize) ? 1 : 0; });
}
