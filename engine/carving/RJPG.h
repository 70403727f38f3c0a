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

}  // namespace kw
