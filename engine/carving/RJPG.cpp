// The JPEG and EXIF checkers.
#include "engine/carving/RJPG.h"

#include <algorithm>
#include <cstring>

#include "engine/carving/RTIFFFiles.h"

namespace kw {

namespace {
// TEXIFChecker looks for both openings, because a TIFF block can also sit in an APP0 segment.
const Byte sJPEGApp0[] = {0xFF, 0xD8, 0xFF, 0xE0};
const Byte sJPEGApp1[] = {0xFF, 0xD8, 0xFF, 0xE1};
}  // namespace

Integer FindPhotoMarker(const Byte* Buffer, Integer Count, TPhotoMarkerType& Type) {
  if (!Buffer || Count <= 9 || Buffer[0] != 0xFF || Buffer[1] != 0xD8) return -1;
  Int64 Pos = 2;
  // More than 7 bytes left means that Pos + 7 is readable, the last byte the "Exif" comparison
  // touches. It also ends the walk when a segment reaches past the buffer.
  while (Count - Pos > 7 && Buffer[Pos] == 0xFF) {
    const Byte M = Buffer[Pos + 1];
    const Byte* Data = Buffer + Pos + 4;
    if (M == 0xE0 && ((Data[0] == 'I' && Data[1] == 'I') || (Data[0] == 'M' && Data[1] == 'M'))) {
      Type = pmtTiff;
      return Integer(Pos + 4);
    }
    if (M == 0xE1 && std::memcmp(Data, "Exif", 4) == 0) {
      Type = pmtExif;
      // Skips the marker, the length and the six-byte Exif header: a segment at offset 2 gives 12.
      return Integer(Pos + 10);
    }
    // Other application segments are stepped over. An APP1 without "Exif" ends the search, as does
    // any marker outside that range.
    if (M != 0xE0 && (M < 0xE2 || M > 0xEF)) return -1;
    const Integer Length = (Buffer[Pos + 2] << 8) | Buffer[Pos + 3];
    if (Length < 2) return -1;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    Pos += 2 + Length;
  }
  return -1;
}

const TRawFileCheckerClass TJPEGChecker::Class{"TJPEGChecker", &TRawFileChecker::Class};
const TRawFileCheckerClass TEXIFChecker::Class{"TEXIFChecker", &TJPEGChecker::Class};

TRawFileSignature TJPEGChecker::GetSignature(Integer Index) {
  return Index == 0 ? TRawFileSignature{sJPEGApp0, 4} : TRawFileSignature{nullptr, 0};
}

TRawFileSignature TEXIFChecker::GetSignature(Integer Index) {
  if (Index == 0) return {sJPEGApp1, 4};
  if (Index == 1) return {sJPEGApp0, 4};
  return {nullptr, 0};
}

// Rejects whatever FindPhotoMarker accepts, so a picture with a photo marker is left to
// TEXIFChecker.
bool TJPEGChecker::CheckSubType(const TCheckerInData& InData, bool& IsExif, Integer& ExifDataOffset) {
  IsExif = false;
  ExifDataOffset = 0;
  TPhotoMarkerType Type;
  return InData.Buffer && InData.BufferSize >= 10 && std::memcmp(InData.Buffer + 6, "JFIF", 4) == 0 &&
         FindPhotoMarker(InData.Buffer, InData.BufferSize, Type) < 0;
}

bool TEXIFChecker::CheckSubType(const TCheckerInData& InData, bool& IsExif, Integer& ExifDataOffset) {
  TPhotoMarkerType Type = pmtExif;
  const Integer Offset = FindPhotoMarker(InData.Buffer, InData.BufferSize, Type);
  if (Offset < 0) return false;
  ExifDataOffset = Offset;
  IsExif = Type == pmtExif;
  return true;
}

void TJPEGChecker::Prepare() {
  FParser.reset();
  FCurRunList.clear();
}

bool TJPEGChecker::Finalize(TRawItem& Item) { return DropItem(nullptr, Item); }

// Returns false when no file is in progress. Finalize passes no stream, so the TIFF block is then
// not consulted.
bool TJPEGChecker::DropItem(TStream64* Stream, TRawItem& Item) {
  if (!FParser) return false;
  const Int64 BPS = FBytesPerSector;
  const Int64 LastOk = FParser->LastOkSize();
  const bool Ok = FParser->FileOk();
  Item.Beginning = FParser->FileSector();
  Item.RunsCount = 0;
  Item.RunList = nullptr;
  // A broken file with nothing sound beyond its first sector is reported by its beginning alone. A
  // longer broken one gets its runs but a size of 0.
  if (!Ok && LastOk <= BPS) {
    Item.Kind = rikBeginningOnly;
    Item.FileSize = 0;
  } else {
    Item.Kind = rikRunListAndLength;
    Item.FileSize = Ok ? LastOk : 0;
    if (Ok && Stream && FIsExif) {
      const Int64 Start = Int64(Item.Beginning) * BPS;
      TTIFFParser Parser(*Stream, Start + FExifDataOffset, Start);
      Parser.Parse();
      // Kodak cameras that leave the model empty point at data outside the file.
      if (!(Parser.Make() == "Kodak" && Parser.Model().empty()) && Parser.MaxFileSize() > LastOk)
        Item.FileSize = Parser.MaxFileSize();
    }
    // The runs are copied to a second member because Item.RunList points at them after FCurRunList
    // is cleared.
    FRunList.clear();
    Int64 Covered = 0;
    for (TRawItemRunListRecord R : FCurRunList) {
      const Int64 Bytes = Int64(R.Count) * BPS;
      if (Covered + Bytes >= LastOk) {
        // Cuts the run where the sound data ends, rounded up to a sector: 1300 bytes in 512-byte
        // sectors keep 3 of them.
        R.Count = Cardinal((LastOk - Covered + BPS - 1) / BPS);
        FRunList.push_back(R);
        Covered += Int64(R.Count) * BPS;
        break;
      }
      FRunList.push_back(R);
      Covered += Bytes;
    }
    // A size raised by the TIFF block is covered by stretching the last run, as if the rest
    // followed directly. From 1536 covered bytes to 5000, 7 sectors are added.
    if (Item.FileSize > Covered && !FRunList.empty())
      FRunList.back().Count += Cardinal((Item.FileSize - Covered + BPS - 1) / BPS);
    Item.RunsCount = Integer(FRunList.size());
    Item.RunList = FRunList.empty() ? nullptr : FRunList.data();
  }
  FCurRunList.clear();
  FParser.reset();
  return true;
}

void TJPEGChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (InData.BytesPerSector == 0 || !InData.Buffer || InData.BufferSize <= 0) {
    OutData.WantNextSector = FParser != nullptr;
    return;
  }
  FBytesPerSector = InData.BytesPerSector;
  // The buffer may reach past this sector. Only the sector's own bytes are parsed, since the
  // following ones come with their own calls and would be counted twice.
  const Int64 SectorLength = std::min<Int64>(InData.BytesPerSector, InData.BufferSize);
  bool IsExif = false;
  Integer Offset = 0;
  if (First && CheckSubType(InData, IsExif, Offset)) {
    // Must come before FIsExif and FExifDataOffset change, because DropItem still needs the old
    // file's values.
    if (FParser) OutData.ItemRecognized = DropItem(InData.DiskStream, OutData.Item);
    OutData.SectorRecognized = true;
    FIsExif = IsExif;
    FExifDataOffset = Offset;
    FParser = std::make_unique<TJPEGParser>(InData.Sector, 0);
    FParser->ProcessData(InData.Buffer, SectorLength);
    FLastSector = InData.Sector;
    FCurOffset = InData.BytesPerSector;
    FCurRunList.assign(1, TRawItemRunListRecord{0, InData.Sector, 1});
  }
  // FLastSector holds the sector where the file began, which the block above has already parsed.
  if (FParser && InData.Sector != FLastSector) {
    // A parser that ended in an earlier sector is reported when the next one arrives.
    if (FParser->Dropped()) {
      if (!OutData.ItemRecognized) OutData.ItemRecognized = DropItem(InData.DiskStream, OutData.Item);
    } else {
      FParser->ProcessData(InData.Buffer, SectorLength);
      TRawItemRunListRecord& Last = FCurRunList.back();
      // Sectors 100, 101 and 103 give two runs: two sectors from 100, then one from 103 at file
      // sector 2.
      if (Int64(Last.Sector) + Last.Count == Int64(InData.Sector))
        ++Last.Count;
      else
        FCurRunList.push_back({Cardinal(FCurOffset / InData.BytesPerSector), InData.Sector, 1});
      FCurOffset += InData.BytesPerSector;
      if (FCurOffset > MAX_JPEG_FILE_SIZE && !OutData.ItemRecognized)
        OutData.ItemRecognized = DropItem(InData.DiskStream, OutData.Item);
    }
  }
  OutData.WantNextSector = FParser != nullptr;
}

// Both checkers list the APP0 opening; their CheckSubType methods decide which of them takes a
// file.
void RegisterRJPG() {
  RegisterRawFileChecker(std::make_unique<TJPEGChecker>());
  RegisterRawFileChecker(std::make_unique<TEXIFChecker>());
}

}  // namespace kw
