// JPEG pictures: a parser that follows a JPEG stream's markers block by block to settle its length, and
// the checkers of plain JFIF pictures and of camera photos carrying EXIF.
#pragma once

#include <memory>
#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------
// The segment parser: counts bytes, decodes nothing, keeps nothing of the data
// ---------------------------------------------------------------------------------------------------

enum TJPEGParserState : Byte {
  jpsNone = 0,               // finished
  jpsStart = 1,              // the start offset is still to skip
  jpsSeek = 2,               // skipping segment data, then expecting 0xFF
  jpsNextByteMarker = 3,     // the byte after 0xFF
  jpsNextByteLengthHi = 4,
  jpsNextByteLengthLow = 5,
  jpsScan = 6,               // entropy-coded data
  jpsScanMarker = 7,         // the previous block ended with 0xFF inside scan data
};

class TJPEGParser {
public:
  // FileSector is kept for the caller; StartOffset bytes at the head of the data are not part of the JPEG.
  TJPEGParser(Cardinal FileSector, Integer StartOffset);
  virtual ~TJPEGParser() = default;

  // Consumes one block of any length; nothing once the parse has ended.
  void ProcessData(const void* Data, Int64 Count);
  // Ends the parse; FileOk tells whether it ended at the end-of-image marker.
  virtual void Drop(bool FileOk);

  TJPEGParserState State() const { return FCurState; }
  Int64 CurFileSize() const { return FCurFileSize; }
  // The size up to the last point where the structure was still sound.
  Int64 LastOkSize() const { return FLastOkSize; }
  Cardinal FileSector() const { return FFileSector; }
  bool Dropped() const { return FDropped; }
  bool FileOk() const { return FFileOk; }

private:
  Cardinal FFileSector;
  Int64 FCurFileSize = 0;
  Int64 FLastOkSize = 0;
  Cardinal FBytesToSkip = 0;
  TJPEGParserState FCurState = jpsStart;
  Integer FStartOffset;
  bool FDropped = false;
  bool FFileOk = false;
};

// ---------------------------------------------------------------------------------------------------
// The checkers
// ---------------------------------------------------------------------------------------------------

enum TPhotoMarkerType : Byte {
  pmtExif = 0,  // an APP1 segment starting with "Exif"
  pmtTiff = 1,  // an APP0 segment whose data starts with "II" or "MM"
};

inline constexpr Int64 MAX_JPEG_FILE_SIZE = 0x7FFFFFFF;

// The offset of a TIFF header in the application segments at the head of a JPEG, or -1.
Integer FindPhotoMarker(const Byte* Buffer, Integer Count, TPhotoMarkerType& Type);

// Plain JFIF pictures, followed from the start of image to its end sector by sector.
class TJPEGChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 1; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Pictures; }
  std::string Description() override { return "JPEG images"; }
  std::string ExtList() override { return ".JPG.JPEG.JPE."; }
  std::string CommonExt() override { return ".jpg"; }
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;
  // Whether a file starting in this sector is this checker's, and where its TIFF block lies.
  virtual bool CheckSubType(const TCheckerInData& InData, bool& IsExif, Integer& ExifDataOffset);

private:
  // Reports the file in progress; with a stream, an EXIF photo's TIFF block may lengthen it.
  bool DropItem(TStream64* Stream, TRawItem& Item);

  std::unique_ptr<TJPEGParser> FParser;
  Cardinal FBytesPerSector = 512;
  bool FIsExif = false;
  Integer FExifDataOffset = 0;
  std::vector<TRawItemRunListRecord> FCurRunList;
  std::vector<TRawItemRunListRecord> FRunList;
  Cardinal FLastSector = 0;
  Int64 FCurOffset = 0;
};

// Camera photos: EXIF (or a bare TIFF block) in an application segment.
class TEXIFChecker : public TJPEGChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  Integer GetSignaturesCount() override { return 2; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Photos; }
  std::string Description() override { return "Digital photos (EXIF JPEG)"; }
  bool CheckSubType(const TCheckerInData& InData, bool& IsExif, Integer& ExifDataOffset) override;
};

// Start-up: registers the JPEG checker, then the EXIF checker. The registry frees them at its shut-down.
void RegisterRJPG();

}  // namespace kw
