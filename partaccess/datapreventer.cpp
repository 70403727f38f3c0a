/*
 * Saves a range of drive sectors as an undo file and later lists such files, describes them and
 * writes their sectors back. Saving builds header and data in one buffer, stores it in a local
 * folder or over FTP, reads it back and, when it matches, records it in g_oVerified. Restoring
 * starts with InitUndoFilesList, which fills g_oSource and g_oNames; loading, describing and
 * applying take an index into that list, so it must be built first, and a rebuild changes what an
 * index means. Bytes read for either purpose pass CheckUndoFile before they are used.
 */
#include "partaccess/datapreventer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "partaccess/LogTrace.h"
#include "platform/KWFileSafety.h"

namespace kw::tessivar {

// --- format -----------------------------------------------------------------------------------------

uint32_t Crc32(const void* pData, size_t n) {
  // Built once, on the first call. Entry i is what eight single-bit steps make of byte i, so the
  // loop below can take a whole byte at a time. For i = 128, seven shifts give 1 and the eighth
  // step gives 0xEDB88320.
  static const std::array<uint32_t, 256> s_oTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const uint8_t*>(pData);
  // Starting from all ones makes leading zero bytes change the result. With n = 0 the two
  // inversions cancel and the CRC is 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = s_oTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

// Cuts the text to iCap - 1 characters and ends it with a NUL; a null source gives an empty
// string. Bytes after the NUL keep their old content. iCap must be at least 1, or the subtraction
// wraps.
void CopyField(char* pDst, size_t iCap, const char* pSrc) {
  const size_t n = pSrc ? std::min(std::strlen(pSrc), iCap - 1) : 0;
  if (n) std::memcpy(pDst, pSrc, n);
  pDst[n] = 0;
}

}  // namespace

void WriteUndoHeader(uint64_t iStart, uint64_t iCount, const char* pNotify, const char* pDriveText,
                     const uint8_t* pData, int64_t iTime, uint8_t* pOut) {
  TUndoHeader h;
  // The filler and the tails behind the two texts stay spaces, so the header CRC covers no
  // undefined bytes.
  std::memset(&h, ' ', sizeof(h));
  std::memcpy(h.oMagic, kUndoMagic, sizeof(h.oMagic));
  CopyField(h.oNotifyMsg, sizeof(h.oNotifyMsg), pNotify);
  CopyField(h.oDriveText, sizeof(h.oDriveText), pDriveText);
  h.iCreationTime = iTime;
  h.iStartSector = iStart;
  h.iSectorsCnt = iCount;
  // Both fields must be 0 while the header CRC is computed, because CheckUndoFile zeroes both
  // before it recomputes. The data CRC is therefore stored after the header CRC is taken and isn't
  // covered by it.
  h.iHeaderCrc = 0;
  h.iDataCrc = 0;
  const uint32_t iDataCrc = Crc32(pData, size_t(iCount) * 512);
  const uint32_t iHeaderCrc = Crc32(&h, sizeof(h));
  h.iHeaderCrc = iHeaderCrc;
  h.iDataCrc = iDataCrc;
  std::memcpy(pOut, &h, sizeof(h));
}

TUndoCheck CheckUndoFile(const uint8_t* b, size_t n) {
  // 1024 bytes are the header and one sector, so a file without data is refused here. The length
  // test comes first because the compare and the copy below rely on it.
  if (n < 1024 || std::memcmp(b, kUndoMagic, sizeof(kUndoMagic)) != 0) return kUndoNotUndo;
  TUndoHeader h;
  // Works on a copy: the CRC fields can be zeroed without touching the caller's bytes, and b needs
  // no alignment.
  std::memcpy(&h, b, sizeof(h));
  // The count must describe exactly the bytes that follow the header.
  if ((n - 512) % 512 != 0 || h.iSectorsCnt != (n - 512) / 512) return kUndoWrongSize;
  const uint32_t iHeaderCrc = h.iHeaderCrc, iDataCrc = h.iDataCrc;
  h.iHeaderCrc = 0;
  h.iDataCrc = 0;
  if (Crc32(b + 512, n - 512) != iDataCrc || Crc32(&h, sizeof(h)) != iHeaderCrc) return kUndoModified;
  return kUndoGood;
}

// Needs at least 512 bytes at b. The length is bounded by the field, since matching CRCs don't
// prove that the text has a NUL.
std::string UndoDriveText(const uint8_t* b) {
  TUndoHeader h;
  std::memcpy(&h, b, sizeof(h));
  return std::string(h.oDriveText, strnlen(h.oDriveText, sizeof(h.oDriveText)));
}

namespace {

// "name, [size]" split at its last ", [".
void SplitDriveText(const std::string& s, std::string& sName, std::string& sSize) {
  // "Disk 1, [40 GB]" has 15 characters and i = 6, so the name is "Disk 1" and the size takes 15 -
  // 6 - 4 = 5 characters, "40 GB". Taking the last ", [" lets a name contain the same characters.
  // A text cut short of its "]" counts as a name without a size.
  const size_t i = s.rfind(", [");
  if (i == std::string::npos || s.empty() || s.back() != ']') {
    sName = s;
    sSize.clear();
    return;
  }
  sName = s.substr(0, i);
  sSize = s.substr(i + 3, s.size() - i - 4);
}

}  // namespace

bool UndoFileFitsDrive(const uint8_t* b, ISectorDrive& oDrive, std::string& sMessage) {
  const std::string sStored = UndoDriveText(b);
  // The header keeps at most 127 characters of the text.
  std::string sTarget = oDrive.DriveText();
  if (sTarget.size() > sizeof(TUndoHeader::oDriveText) - 1) sTarget.resize(sizeof(TUndoHeader::oDriveText) - 1);
  if (sStored == sTarget) return true;
  // The match is already decided on the whole text; the parts just choose which message to give.
  std::string sStoredName, sStoredSize, sName, sSize;
  SplitDriveText(sStored, sStoredName, sStoredSize);
  SplitDriveText(sTarget, sName, sSize);
  if (sStoredSize != sSize)
    sMessage = "The Undo file was made on a drive of another size (" + sStored + "). Nothing was written.";
  else
    sMessage = "The Undo file was made on another drive (" + sStored + "). Nothing was written.";
  return false;
}

const char* UndoCheckText(TUndoCheck r) {
  switch (r) {
    case kUndoGood: return "";
    case kUndoNotUndo: return "The file isn't a Kwyn Undo file. Cannot process it.";
    case kUndoWrongSize: return "The size of the Undo file doesn't match its header. Cannot process it.";
    case kUndoModified: return "The content of Undo file was modified";
  }
  return "";
}

bool MakeUndoName(char* pBuffer, size_t iCap) {
  if (iCap < 21) return false;
  // The generator is shared by all callers and changes with each draw, so draws are made under the
  // lock.
  static std::mutex s_oLock;
  static std::mt19937 s_oRandom(
      uint32_t(std::chrono::system_clock::now().time_since_epoch().count()) ^ uint32_t(getpid()));
  static const char kAlphabet[] = "abcdefgh2jk5mn78";
  const std::time_t t = std::time(nullptr);
  std::tm tmLocal{};
  localtime_r(&t, &tmLocal);
  char oStamp[64];
  std::strftime(oStamp, sizeof(oStamp), "(%Y %m %d) (%H %M %S) (", &tmLocal);
  std::string s = oStamp;
  {
    std::lock_guard<std::mutex> g(s_oLock);
    std::uniform_int_distribution<int> oPick(0, 15);
    // The alphabet has 16 characters, matching the range 0 to 15. Six draws give 16,777,216
    // endings, which keeps names made in the same second apart.
    for (int i = 0; i < 6; ++i) s += kAlphabet[oPick(s_oRandom)];
  }
  s += ").undo";
  // With a four-digit year the name has 25 + 6 + 6 = 37 characters and needs 38 bytes. A smaller
  // buffer is left unwritten.
  if (s.size() + 1 > iCap) return false;
  std::memcpy(pBuffer, s.c_str(), s.size() + 1);
  return true;
}

TFileRead ReadRegularFile(const std::string& sPath, uint64_t iMaxSize, std::vector<uint8_t>& oOut) {
  oOut.clear();
  // A FIFO or a device planted at the path is refused without waiting for a writer.
  std::string sWhy;
  const int fd = kw::OpenInputFile(sPath, false, sWhy);
  if (fd < 0) {
    struct stat st{};
    // The open has already failed; this looks at the path again just to choose the reason to
    // report.
    return stat(sPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? TFileRead::NotRegular : TFileRead::CannotOpen;
  }
  struct stat st{};
  // Type and size come from the open descriptor, so they belong to the file being read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return TFileRead::NotRegular;
  }
  // Tested before the buffer is allocated, so the limit also bounds the memory used.
  if (uint64_t(st.st_size) > iMaxSize) {
    close(fd);
    return TFileRead::TooBig;
  }
  oOut.assign(size_t(st.st_size), 0);
  size_t iDone = 0;
  while (iDone < oOut.size()) {
    // A read may return fewer bytes than asked, so the loop continues from iDone. A file that
    // shrank ends in 0 and becomes ReadError; bytes added after fstat are not read. An empty file
    // gives Ok with an empty buffer.
    const ssize_t k = read(fd, oOut.data() + iDone, oOut.size() - iDone);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    iDone += size_t(k);
  }
  close(fd);
  if (iDone != oOut.size()) {
    oOut.clear();
    return TFileRead::ReadError;
  }
  return TFileRead::Ok;
}

// --- module state -----------------------------------------------------------------------------------

namespace {

struct TUndoSource {
  int32_t iKind = 0;
  std::string sFolder;  // local folder with its separator
  TFtpLocation oFtp;
};

// Set together by InitUndoFilesList: the names have a meaning only with the folder or FTP location
// they were listed from.
TUndoSource g_oSource;
std::vector<std::string> g_oNames;
TVerifiedBackup g_oVerified;

// An empty string stays empty; adding a slash would turn it into the root folder.
std::string WithSeparator(const std::string& s) {
  if (s.empty() || s.back() == '/' || s.back() == '\\') return s;
  return s + "/";
}

bool ReadWholeFile(const std::string& sPath, std::vector<uint8_t>& oOut, std::string& sMessage) {
  switch (ReadRegularFile(sPath, kMaxUndoFileBytes, oOut)) {
    case TFileRead::Ok:
      return true;
    case TFileRead::CannotOpen:
    case TFileRead::NotRegular:  // refused at the open: a FIFO, a device, a folder
      sMessage = "Cannot open the Undo file";
      return false;
    case TFileRead::TooBig:
      sMessage = "Internal error. Cannot allocate resources";
      return false;
    case TFileRead::ReadError:
      break;
  }
  sMessage = "Cannot read the Undo file";
  return false;
}

// A new private file: never through a link planted at the path, never over an existing file.
bool WriteNewFile(const std::string& sPath, const std::vector<uint8_t>& oBytes, std::string& sMessage) {
  std::string sWhy;
  const int fd = kw::CreateOutputFile(sPath, kw::TCreateDisposition::CreateNew, kw::KW_MODE_PRIVATE, sWhy);
  if (fd < 0) {
    sMessage = "Cannot create the Undo File.";
    return false;
  }
  size_t iDone = 0;
  while (iDone < oBytes.size()) {
    const ssize_t k = write(fd, oBytes.data() + iDone, oBytes.size() - iDone);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    iDone += size_t(k);
  }
  // The fsync reports errors that appear when the data goes to storage, after write has accepted
  // it.
  const bool bOk = iDone == oBytes.size() && fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is released after a failed write
  // too, and its own error counts as a failure.
  if (close(fd) != 0 || !bOk) {
    unlink(sPath.c_str());  // an incomplete undo file must not be offered later
    sMessage = "Cannot write to the Undo File.";
    return false;
  }
  return true;
}

// lstat doesn't follow links, so a dangling link also counts as a used name.
bool LocalNameExists(const std::string& sPath) {
  struct stat st{};
  return lstat(sPath.c_str(), &st) == 0;
}

// A name not yet used at the target (up to 100 tries), as a full local path or a bare FTP name.
bool GenerateUndoFileName(int32_t iKind, const char* pTarget, const TFtpLocation* pFtp, std::string& sOut,
                          std::string& sMessage) {
  std::vector<std::string> oTaken;
  if (iKind == 2) {
    // The FTP folder is listed once, before the tries; a failed listing ends the call with the
    // message from FtpListUndoFiles.
    if (!pFtp || !FtpListUndoFiles(*pFtp, oTaken, sMessage)) return false;
  } else if (iKind != 1 || !pTarget) {
    sMessage = "Cannot create the Undo File.";
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    char oName[260];
    if (!MakeUndoName(oName, sizeof(oName))) break;
    if (iKind == 1) {
      const std::string sPath = WithSeparator(pTarget) + oName;
      if (!LocalNameExists(sPath)) {
        sOut = sPath;
        return true;
      }
    } else if (std::find(oTaken.begin(), oTaken.end(), oName) == oTaken.end()) {
      sOut = oName;
      return true;
    }
  }
  sMessage = "Cannot create the Undo File.";
  return false;
}

// An undo file read whole from a local path (kind 1) or over FTP (kind 2), and checked.
bool ReadCheckedUndoFile(int iKind, const std::string& sLocalPath, const TFtpLocation& oFtp,
                         const std::string& sFtpName, std::vector<uint8_t>& oBytes, std::string& sMessage) {
  // Any kind but 1 goes to FTP, so callers must make sure that it is 1 or 2. When the check fails,
  // oBytes still holds the refused content and must not be used.
  if (iKind == 1) {
    if (!ReadWholeFile(sLocalPath, oBytes, sMessage)) return false;
  } else if (!FtpDownloadFile(oFtp, sFtpName, oBytes, sMessage, kMaxUndoFileBytes)) {
    return false;
  }
  const TUndoCheck r = CheckUndoFile(oBytes.data(), oBytes.size());
  if (r != kUndoGood) {
    sMessage = UndoCheckText(r);
    return false;
  }
  return true;
}

}  // namespace

// The reference is to the live record: the next save or ForgetVerifiedBackup changes what it
// shows.
const TVerifiedBackup& LastVerifiedBackup() { return g_oVerified; }
void ForgetVerifiedBackup() { g_oVerified = TVerifiedBackup{}; }

bool ReadBackVerifiedBackup(std::vector<uint8_t>& oBytes, std::string& sMessage) {
  oBytes.clear();
  if (!g_oVerified.bValid) {
    sMessage = "No verified backup";
    return false;
  }
  // sFile is passed both as path and as FTP name; the kind decides which one is used.
  return ReadCheckedUndoFile(g_oVerified.iKind, g_oVerified.sFile, g_oVerified.oFtp, g_oVerified.sFile, oBytes,
                             sMessage);
}

int SaveBackupToPlace(ISectorDrive& oDrive, int32_t iDriveId, uint64_t iStart, uint64_t iCount, const char* pPath,
                      const char* pNotify, int32_t iBackupType, const char* pUser, const char* pPassword,
                      std::string& sMessage) {
  // Dropped before anything can fail, so an unsuccessful save can't leave an older backup looking
  // like the current one.
  ForgetVerifiedBackup();
  if (iBackupType != 1 && iBackupType != 2) {
    sMessage = "Cannot create the Undo File.";
    return 0;
  }
  // Sizes in 64 bits, and only what the drive holds and memory can keep.
  const uint64_t iDriveSize = oDrive.SizeInSectors();
  // iStart is tested before the subtraction, which then can't wrap. With 1000 sectors and a start
  // of 990, 10 remain and a count of 11 is refused. The limit on iCount also keeps the buffer size
  // below from overflowing.
  if (iCount == 0 || iCount > kMaxUndoSectors || iStart >= iDriveSize || iCount > iDriveSize - iStart) {
    sMessage = "Bad sector range. The Undo file cannot be created";
    return 0;
  }
  std::vector<uint8_t> oFile;
  try {
    // One sector more than the data, for the header: 8 sectors need 9 * 512 = 4608 bytes, with the
    // data from offset 512.
    oFile.resize(size_t(iCount + 1) * 512);
  } catch (const std::bad_alloc&) {
    sMessage = "System Error. Cannot continue.";
    return 0;
  }
  if (!oDrive.ReadSectors(iStart, iCount, oFile.data() + 512)) {
    sMessage = "Read Error. The Undo file cannot be created";
    return 0;
  }
  const std::string sDriveText = oDrive.DriveText();
  // Comes after the read because the data CRC is computed from the sectors.
  WriteUndoHeader(iStart, iCount, pNotify, sDriveText.c_str(), oFile.data() + 512, int64_t(std::time(nullptr)),
                  oFile.data());

  TFtpLocation oFtp;
  if (iBackupType == 2 && !SplitFtpUrl(pPath, pUser, pPassword, oFtp)) {
    sMessage = "Cannot connect to the FTP server";
    return 0;
  }
  std::string sName;
  // sName becomes a full path for type 1 and a bare name for type 2.
  if (!GenerateUndoFileName(iBackupType, pPath, &oFtp, sName, sMessage)) return 0;

  std::vector<uint8_t> oBack;
  if (iBackupType == 1) {
    if (!WriteNewFile(sName, oFile, sMessage)) return 0;
    if (!ReadWholeFile(sName, oBack, sMessage)) return 0;
  } else {
    if (!FtpUploadFile(oFtp, sName, oFile.data(), oFile.size(), sMessage)) return 0;
    if (!FtpDownloadFile(oFtp, sName, oBack, sMessage, kMaxUndoFileBytes)) {
      sMessage = "The Undo file cannot be read back from the FTP server";
      return 0;
    }
  }
  // Only a file that reads back byte for byte, with good CRCs, counts as a backup.
  if (oBack != oFile || CheckUndoFile(oBack.data(), oBack.size()) != kUndoGood) {
    sMessage = "The Undo file was not stored correctly";
    return 0;
  }
  // Reached after the last failure exit, so a valid record always describes a file that was
  // compared.
  g_oVerified.bValid = true;
  g_oVerified.iDriveId = iDriveId;
  g_oVerified.iStartSector = iStart;
  g_oVerified.iSectorsCnt = iCount;
  g_oVerified.iKind = iBackupType;
  g_oVerified.sFile = sName;
  g_oVerified.oFtp = oFtp;
  LogPrintf(1, "Undo file saved and verified: %s \r\n", sName.c_str());
  return 1;
}

void InitUndoFilesList(int32_t iKind, const char* pSource, const char* pUser, const char* pPassword) {
  // Cleared first, so a source that can't be opened leaves an empty list instead of the names of
  // the previous one. No error is reported to the caller.
  g_oSource = TUndoSource{};
  g_oSource.iKind = iKind;
  g_oNames.clear();
  if (iKind == 1) {
    g_oSource.sFolder = pSource ? pSource : "";
    if (g_oSource.sFolder.empty()) return;
    g_oSource.sFolder = WithSeparator(g_oSource.sFolder);
    DIR* d = opendir(g_oSource.sFolder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (fnmatch("*.undo", e->d_name, FNM_CASEFOLD) != 0) continue;
      struct stat st{};
      // stat follows links: a link to a file is listed, a broken one or one to a folder is not.
      if (stat((g_oSource.sFolder + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      g_oNames.push_back(e->d_name);
    }
    closedir(d);
    std::sort(g_oNames.begin(), g_oNames.end());  // by name, that is by creation time
  } else if (iKind == 2) {
    if (!SplitFtpUrl(pSource, pUser, pPassword, g_oSource.oFtp)) return;
    std::string sIgnored;
    FtpListUndoFiles(g_oSource.oFtp, g_oNames, sIgnored);
  }
}

const std::vector<std::string>& UndoFileNames() { return g_oNames; }

bool LoadListedUndoFile(uint32_t iIndex, std::vector<uint8_t>& oBytes, std::string& sMessage) {
  if (g_oSource.iKind != 1 && g_oSource.iKind != 2) {
    sMessage = "Internal Error. Cannot read the Undo File";
    return false;
  }
  // Also refuses every index while the list is empty.
  if (iIndex >= g_oNames.size()) {
    sMessage = "Internal Error. Cannot process Undo file";
    return false;
  }
  return ReadCheckedUndoFile(g_oSource.iKind, g_oSource.sFolder + g_oNames[iIndex], g_oSource.oFtp, g_oNames[iIndex],
                             oBytes, sMessage);
}

// Loads and checks the whole file, over FTP by a full download, though just the header is shown.
// oInfo is untouched on failure.
bool DescribeUndoFile(uint32_t iIndex, TUndoInfo& oInfo, std::string& sMessage) {
  std::vector<uint8_t> oBytes;
  if (!LoadListedUndoFile(iIndex, oBytes, sMessage)) return false;
  TUndoHeader h;
  std::memcpy(&h, oBytes.data(), sizeof(h));
  const std::time_t t = std::time_t(h.iCreationTime);
  std::tm tmUtc{};
  // The date is shown in UTC while the file name carries local time, so the two can differ by the
  // zone offset.
  gmtime_r(&t, &tmUtc);
  char oDate[128] = {};
  // The C locale keeps the month names English whatever locale the process uses. If it can't be
  // made, the date stays empty.
  if (locale_t c = newlocale(LC_TIME_MASK, "C", nullptr)) {
    strftime_l(oDate, sizeof(oDate), "%d %B %Y, %H:%M:%S", &tmUtc, c);
    freelocale(c);
  }
  oInfo.sDate = oDate;
  oInfo.sNotify.assign(h.oNotifyMsg, strnlen(h.oNotifyMsg, sizeof(h.oNotifyMsg)));
  oInfo.sDriveText.assign(h.oDriveText, strnlen(h.oDriveText, sizeof(h.oDriveText)));
  oInfo.sStart = std::to_string(h.iStartSector);
  oInfo.sCount = std::to_string(h.iSectorsCnt);
  return true;
}

int ApplyUndoFile(uint32_t iIndex, ISectorDrive* pDrive, std::string& sMessage) {
  std::vector<uint8_t> oBytes;
  // Every check precedes the single write below, so a refused file leaves the drive unchanged.
  if (!LoadListedUndoFile(iIndex, oBytes, sMessage)) return 0;
  if (!pDrive) {
    sMessage = "IInternal Error. Cannot process the UNDO file";
    return 0;
  }
  // One disk's sectors must never land on another: the drive the file names must be this one.
  if (!UndoFileFitsDrive(oBytes.data(), *pDrive, sMessage)) return 0;
  TUndoHeader h;
  std::memcpy(&h, oBytes.data(), sizeof(h));
  const uint64_t iSize = pDrive->SizeInSectors();
  // Written as a subtraction so that a huge start or count can't overflow: on 1000 sectors, a
  // start of 998 leaves 2 and a count of 3 is refused. CheckUndoFile has already matched the count
  // to the bytes in memory.
  if (h.iStartSector >= iSize || h.iSectorsCnt > iSize - h.iStartSector) {
    sMessage = "The Undo file doesn't fit the drive. Nothing was written.";
    return 0;
  }
  if (!pDrive->WriteSectors(h.iStartSector, h.iSectorsCnt, oBytes.data() + 512)) {
    sMessage = "The Undo operation isn't completed because of hardware error.";
    return 0;
  }
  sMessage = "The Undo operation is done.";
  return 1;
}

}  // namespace kw::tessivar
