#include "partaccess/BootRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "partaccess/datapreventer.h"
#include "partaccess/PartitionSearch.h"
#include "partaccess/LogTrace.h"

namespace kw::tessivar {

namespace {

constexpr uint32_t kTableOffset = 446;
constexpr uint32_t kSignatureOffset = 440;  // disk signature (4 bytes) and 2 reserved bytes
constexpr uint32_t kMaxTemplateSize = 1u << 20;  // boot code spans a few sectors; refuse anything huge

std::vector<uint8_t> g_oTemplate;
std::vector<uint8_t> g_oBootRecord;
std::vector<uint8_t> g_oImage;
std::vector<TPartitionRawInfo> g_oFoundList;

bool ReadFileBytes(const std::string& sPath, std::vector<uint8_t>& oOut, uint64_t iMaxSize, bool& bTooBig) {
  const TFileRead r = ReadRegularFile(sPath, iMaxSize, oOut);
  bTooBig = r == TFileRead::TooBig;
  return r == TFileRead::Ok;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void ResetBootRecordState() {
  g_oTemplate.clear();
  g_oBootRecord.clear();
  g_oImage.clear();
}

bool LoadBootTemplate(const std::string& sPath, std::string& sMessage) {
  std::vector<uint8_t> oBytes;
  bool bTooBig = false;
  if (!ReadFileBytes(sPath, oBytes, kMaxTemplateSize, bTooBig)) {
    sMessage = bTooBig ? "Wrong boot template: the file is too large" : "Can't read the boot template";
    return false;
  }
  // A partial sector would be written without being saved first, and the table needs 512 bytes.
  if (oBytes.size() < 512 || oBytes.size() % 512 != 0) {
    sMessage = "Wrong boot template: its size must be a whole number of 512-byte sectors";
    return false;
  }
  g_oTemplate = std::move(oBytes);
  return true;
}

uint32_t BootTemplateSize() { return uint32_t(g_oTemplate.size()); }

bool ReadBootRecordFrom(ISectorDrive& oDrive, std::string& sMessage) {
  g_oBootRecord.clear();
  const uint64_t iSectors = g_oTemplate.size() / 512;
  std::vector<uint8_t> oRead(g_oTemplate.size());
  if (iSectors && (iSectors > oDrive.SizeInSectors() || !oDrive.ReadSectors(0, iSectors, oRead.data()))) {
    sMessage = "Can't read an original Boot Record.";
    return false;
  }
  g_oBootRecord = std::move(oRead);
  return true;
}

bool CompileBootImage(int32_t iType, std::string* pWhy) {
  g_oImage = g_oTemplate;
  if (g_oImage.size() < 512) return false;
  if (iType != 1 && iType != 2) return false;
  if (g_oBootRecord.size() < 512) return false;
  if (iType == 2) {
    // A partition past an MBR's reach has no entry that would address it: a table holding it would
    // point at other sectors.
    for (const TPartitionRawInfo& e : FoundPartitionsTable().PartitionItem) {
      if (!EntryBeyondMbr(e)) continue;
      g_oImage.clear();
      if (pWhy) {
        char oText[200];
        std::snprintf(oText, sizeof oText,
                      "The partition found at sector %llu lies beyond the 2 TiB an MBR can address. The MBR "
                      "cannot be compiled.",
                      static_cast<unsigned long long>(EntryStart(e)));
        *pWhy = oText;
      }
      return false;
    }
  }
  if (iType == 1)
    std::memcpy(g_oImage.data() + kTableOffset, g_oBootRecord.data() + kTableOffset, 64);
  else
    std::memcpy(g_oImage.data() + kTableOffset, &FoundPartitionsTable(), 64);
  // The disk signature stays the drive's: systems find their boot disk by it, and one template
  // written to two disks would give both the same.
  std::memcpy(g_oImage.data() + kSignatureOffset, g_oBootRecord.data() + kSignatureOffset, 6);
  return true;
}

bool LoadBackupImage(const std::string& sPath, std::string& sMessage) {
  std::vector<uint8_t> oBytes;
  bool bTooBig = false;
  if (!ReadFileBytes(sPath, oBytes, kMaxUndoFileBytes, bTooBig)) {
    sMessage = bTooBig ? "The content of Backup file is wrong" : "Can't open the Backup file";
    return false;
  }
  const TUndoCheck r = CheckUndoFile(oBytes.data(), oBytes.size());
  if (r != kUndoGood) {
    sMessage = r == kUndoNotUndo ? "The content of Backup file is wrong" : UndoCheckText(r);
    return false;
  }
  TUndoHeader h;
  std::memcpy(&h, oBytes.data(), sizeof(h));
  // The image is written at sector 0: a backup of any other region would land in the wrong place.
  if (h.iStartSector != 0) {
    sMessage = "The Backup file doesn't hold the first sectors of a drive";
    return false;
  }
  if (oBytes.size() - 512 > kMaxTemplateSize) {
    sMessage = "The content of Backup file is wrong";
    return false;
  }
  g_oImage.assign(oBytes.begin() + 512, oBytes.end());
  g_oTemplate = g_oImage;
  sMessage = "Done";
  return true;
}

const std::vector<uint8_t>& BootImage() { return g_oImage; }

bool WriteBootImage(ISectorDrive& oDrive, int32_t iDriveId, std::string& sMessage) {
  if (g_oImage.empty() || g_oImage.size() % 512 != 0) {
    sMessage = "Write Error. The MBR Cannot be updated.";
    return false;
  }
  const uint64_t iSectors = g_oImage.size() / 512;
  const TVerifiedBackup& b = LastVerifiedBackup();
  if (!b.bValid || b.iDriveId != iDriveId || b.iStartSector != 0 || b.iSectorsCnt < iSectors) {
    sMessage = "No verified backup of the Boot Record. The MBR isn't updated.";
    return false;
  }
  // The undo file as it is at the write, not as it was when saved: it may be gone or changed since.
  std::vector<uint8_t> oUndo;
  std::string sWhy;
  if (!ReadBackVerifiedBackup(oUndo, sWhy)) {
    sMessage = "The backup of the Boot Record cannot be read back (" + sWhy + "). The MBR isn't updated.";
    return false;
  }
  TUndoHeader h;
  std::memcpy(&h, oUndo.data(), sizeof(h));
  if (h.iStartSector != 0 || h.iSectorsCnt < iSectors || !UndoFileFitsDrive(oUndo.data(), oDrive, sWhy)) {
    sMessage = "The backup of the Boot Record no longer holds this drive's first sectors. The MBR isn't updated.";
    return false;
  }
  // The disk must still hold what the undo file holds, or the undo would not bring it back. A disk that
  // already holds the image (the same write repeated) needs no write.
  std::vector<uint8_t> oNow(size_t(iSectors) * 512);
  if (iSectors > oDrive.SizeInSectors() || !oDrive.ReadSectors(0, iSectors, oNow.data())) {
    sMessage = "Can't read an original Boot Record.";
    return false;
  }
  if (oNow == g_oImage) return true;
  if (std::memcmp(oNow.data(), oUndo.data() + 512, oNow.size()) != 0) {
    sMessage = "The Boot Record changed since its backup. The MBR isn't updated.";
    return false;
  }
  if (!oDrive.WriteSectors(0, iSectors, g_oImage.data())) {
    sMessage = "Write Error. The MBR Cannot be updated.";
    return false;
  }
  LogPrintf(1, "MBR written: %llu sector(s), undo file %s \r\n", static_cast<unsigned long long>(iSectors),
            b.sFile.c_str());
  return true;
}

bool ListPartitions(ISectorDrive& oDrive, TPartitionsList& oList) {
  g_oFoundList.clear();
  std::memset(&oList, 0, sizeof(oList));
  uint64_t iTable = 0;        // sector of the table being read
  uint64_t iExtStart = 0;     // first sector of the extended partition (0 while reading the MBR)
  std::set<uint64_t> oSeen;   // table sectors already read: a chain that loops back ends there
  uint32_t k = 0;
  std::vector<uint8_t> oSector(512);
  const uint64_t iSize = oDrive.SizeInSectors();
  for (;;) {
    if (iTable >= iSize || !oSeen.insert(iTable).second) break;
    if (!oDrive.ReadSectors(iTable, 1, oSector.data())) break;
    bool bNext = false;
    uint64_t iNextTable = 0;
    for (int e = 0; e < 4; ++e) {
      const uint8_t* p = oSector.data() + kTableOffset + 16 * e;
      const uint8_t iType = p[4];
      const uint32_t iFirst = Le32(p + 8), iCount = Le32(p + 12);
      if (iType == 0 && iFirst == 0 && iCount == 0) continue;
      if (iType == 5) {
        // In the MBR the link is absolute; in a logical table it is relative to the extended partition.
        iNextTable = iTable == 0 && iExtStart == 0 ? iFirst : iExtStart + iFirst;
        bNext = true;
        continue;
      }
      // Logical partitions are relative to their own table sector.
      const uint64_t iAbs = uint64_t(iTable) + iFirst;
      if (k >= 32 || iAbs > UINT32_MAX) continue;
      oList.iIsDataValid[k] = 1;
      oList.iPartititionType[k] = iType;
      oList.iStartOffset[k] = uint32_t(iAbs);
      oList.iPartitionLength[k] = iCount;
      TPartitionRawInfo oRaw;
      std::memcpy(&oRaw, p, 16);
      oRaw.iStartOffset = uint32_t(iAbs);
      g_oFoundList.push_back(oRaw);
      ++k;
    }
    if (!bNext || k >= 31) break;
    if (iExtStart == 0) iExtStart = iNextTable;
    iTable = iNextTable;
  }
  return true;
}

const std::vector<TPartitionRawInfo>& FoundPartitionsList() { return g_oFoundList; }

}  // namespace kw::tessivar
