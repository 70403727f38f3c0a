/*
 * Follows an X3F photo from its header sector through the later ones until the section directory
 * has been read. CheckBuffer starts a file on a signature hit, passes each new sector to
 * WalkSector and records accepted sectors as runs. The parse state is kept in members, so a
 * directory may cross sector borders. DropFile turns that state into a reported item, and Finalize
 * does so for a file still open when the scan ends.
 */
#include "engine/carving/RX3F.h"

namespace kw {

namespace {

constexpr Word Any = 0x100;
// "FOVb", a minor version below 256, major version 1 or 2.
const Word sFOVb1[8] = {0x46, 0x4F, 0x56, 0x62, Any, 0x00, 0x01, 0x00};
const Word sFOVb2[8] = {0x46, 0x4F, 0x56, 0x62, Any, 0x00, 0x02, 0x00};
// In file order these are the bytes 53 45 43 64, "SECd".
constexpr Cardinal SECd = 0x64434553;
// Ends the search for a file whose directory never completes, and keeps the sector index stored in
// a run within 32 bits.
constexpr Int64 MaxFollowed = Int64(1) << 32;

Cardinal LE32(const Byte* P) {
  return Cardinal(P[0]) | (Cardinal(P[1]) << 8) | (Cardinal(P[2]) << 16) | (Cardinal(P[3]) << 24);
}

}  // namespace

const TRawFileCheckerClass TX3FPhotosChecker::Class{"TX3FPhotosChecker", &TRawFileChecker::Class};

TRawFileSignature2 TX3FPhotosChecker::GetSignature2(Integer Index) {
  if (Index == 0) return {sFOVb1, 8};
  if (Index == 1) return {sFOVb2, 8};
  return {nullptr, 0};
}

void TX3FPhotosChecker::Prepare() {
  FInProgress = false;
  FLastSector = -1;
  FRunList.clear();
  FReportedRunList.clear();
}

// The item points into FReportedRunList, so the runs are copied there first; FRunList can then
// serve the next file without disturbing the reported one.
bool TX3FPhotosChecker::DropFile(TRawItem& Item) {
  if (!FInProgress) return false;
  Item.Beginning = FStartSector;
  if (FFileSize > 0) {
    Item.Kind = rikRunListAndLength;
    Item.FileSize = FFileSize;
    FReportedRunList = FRunList;
    Item.RunsCount = Integer(FReportedRunList.size());
    Item.RunList = FReportedRunList.data();
  } else {
    Item.Kind = rikBeginningOnly;
    Item.FileSize = 0;
    Item.RunsCount = 0;
    Item.RunList = nullptr;
  }
  FRunList.clear();
  FInProgress = false;
  return true;
}

bool TX3FPhotosChecker::WalkSector(const TCheckerInData& InData, TCheckerOutData& OutData, bool& DirectoryComplete) {
  const Cardinal BPS = InData.BytesPerSector;
  const Byte* Data = InData.Buffer;
  // Returning false stops CheckBuffer from touching FRunList, which DropFile has just emptied.
  const auto Report = [&] {
    OutData.ItemRecognized = DropFile(OutData.Item);
    return false;
  };
  Cardinal P = 0;
  if (FDirState == dsSearch) {
    for (; P + 4 <= BPS; P += 4)
      if (LE32(Data + P) == SECd) break;
    if (P + 4 > BPS) return true;
    FDirectory = FBytesSeen + P;
    FDirState = dsVersion;
    P += 4;
  }
  // Sixteen bytes cover the mark, version, count and end pointer, and each entry adds twelve: a
  // directory at 10000 with 3 entries ends the file at 10052.
  const auto DirectorySize = [&] { return FDirectory + 12 * Int64(FEntries) + 16; };
  for (; P + 4 <= BPS; P += 4) {
    const Cardinal V = LE32(Data + P);
    switch (FDirState) {
      case dsVersion:
        if ((V & 0xFFFF) != 0) return Report();
        FDirState = dsCount;
        break;
      case dsCount:
        FEntries = Integer(V);
        // Counts above the signed range turn negative in the cast, so both tests are needed.
        // FFileSize is still 0 here, so only the beginning is reported.
        if (FEntries < 0 || FEntries > 100) return Report();
        FEntriesLeft = FEntries;
        FDirState = FEntries == 0 ? dsEndPointer : dsEntryOffset;
        break;
      case dsEntryOffset:
        FEntryOffset = V;
        // Section data must lie before the directory. A bad entry ends the walk, but the entry
        // count is already known and still gives a size.
        if (FEntryOffset > FDirectory) {
          FFileSize = DirectorySize();
          return Report();
        }
        FDirState = dsEntryLength;
        break;
      case dsEntryLength:
        if (FEntryOffset + Int64(V) > FDirectory) {
          FFileSize = DirectorySize();
          return Report();
        }
        FDirState = dsEntryType;
        break;
      case dsEntryType:
        FDirState = --FEntriesLeft == 0 ? dsEndPointer : dsEntryOffset;
        break;
      default:  // the end pointer, the file's last four bytes
        FFileSize = DirectorySize();
        if (Int64(V) != FDirectory) return Report();
        // Returning true lets CheckBuffer add this last sector to the runs before it drops the
        // file.
        DirectoryComplete = true;
        return true;
    }
  }
  return true;
}

void TX3FPhotosChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  const bool WholeSector = BPS >= 4 && BPS <= 0x7FFFFFFF && InData.Buffer && InData.BufferSize > 0 &&
                           Cardinal(InData.BufferSize) >= BPS;
  if (First) {
    OutData.ItemRecognized = DropFile(OutData.Item);
    OutData.SectorRecognized = true;
    FInProgress = true;
    FStartSector = InData.Sector;
    FBytesSeen = BPS;
    FFileSize = 0;
    FDirState = dsSearch;
    FRunList.assign(1, TRawItemRunListRecord{0, InData.Sector, 1});
  } else if (FInProgress && Int64(InData.Sector) != FLastSector) {
    if (!WholeSector) {
      OutData.ItemRecognized = DropFile(OutData.Item);
    } else {
      bool DirectoryComplete = false;
      if (WalkSector(InData, OutData, DirectoryComplete)) {
        TRawItemRunListRecord& Last = FRunList.back();
        // A run at sector 100 with count 3 grows to 4 when sector 103 follows; any other sector
        // opens a new run.
        if (Int64(Last.Sector) + Last.Count == Int64(InData.Sector))
          ++Last.Count;
        else
          FRunList.push_back({Cardinal(FBytesSeen / BPS), InData.Sector, 1});
        FBytesSeen += BPS;
        if (DirectoryComplete || FBytesSeen >= MaxFollowed) OutData.ItemRecognized = DropFile(OutData.Item);
      }
    }
  }
  OutData.WantNextSector = FInProgress;
  if (FInProgress) FLastSector = InData.Sector;
}

bool TX3FPhotosChecker::Finalize(TRawItem& Item) {
  if (DropFile(Item)) return true;
  FRunList.clear();
  FReportedRunList.clear();
  return false;
}

void RegisterRX3F() { RegisterRawFileChecker(std::make_unique<TX3FPhotosChecker>()); }

}  // namespace kw
