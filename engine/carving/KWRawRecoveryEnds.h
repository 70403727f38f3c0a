// Where a carved file ends when its format says so: PNG chunks walked to IEND, GIF blocks to the trailer,
// ZIP archives to the end of their end-of-central-directory record, Photoshop images to the end of their
// image data, RTF documents to the brace that closes them, gzip and bzip2 files decompressed to the end of
// their last member or stream, and the follower that keeps the last %%EOF line of a document before the next
// file starts. Reads go through the look-ahead first and through the device behind it.
#pragma once

#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

// The bytes of a file that starts at the examined sector: from the look-ahead while it lasts, then from
// the device, never past the device's end.
class TFileBytes {
public:
  explicit TFileBytes(const TCheckerInData& Data);
  // Up to Count bytes at Offset from the file's start; answers how many P points at (0: none readable).
  size_t Get(UInt64 Offset, size_t Count, const Byte*& P);
  // Exactly Count bytes at Offset copied to To.
  [[nodiscard]] bool Read(UInt64 Offset, void* To, size_t Count);
  // Bytes from the file's start to the device's end.
  UInt64 Limit() const { return FLimit; }

private:
  const TCheckerInData& FData;
  UInt64 FLimit = 0;
  std::vector<Byte> FBlock;  // device bytes from FBlockAt
  UInt64 FBlockAt = 0;
};

// The size of the PNG stream that starts the examined sector: its chunks walked by their lengths to the end
// of IEND's CRC; 0 when a chunk runs past what can be read or its type is no four letters.
UInt64 PNGFileSize(const TCheckerInData& Data);

// The size of the GIF stream that starts the examined sector: its blocks walked to the trailer; 0 when a
// block runs past what can be read or is of no known kind.
UInt64 GIFFileSize(const TCheckerInData& Data);

// The size of the ZIP archive that starts the examined sector, to the end of its end-of-central-directory
// record's comment; 0 when no record agrees with the directory before it.
UInt64 ZIPFileSize(const TCheckerInData& Data);

// The size of the Photoshop image that starts the examined sector: its header, the colour mode data, image
// resources and layer and mask sections by their lengths, then the image data, raw or RLE-compressed (its
// rows' byte counts summed); 0 for other compressions, a header out of range or an end past the device.
UInt64 PSDFileSize(const TCheckerInData& Data);

// The size of the RTF document that starts the examined sector: to the brace that closes its first group
// (escaped braces and \bin runs skipped), with a line end right behind it; 0 when a byte that no RTF text
// holds comes first or the group stays open too long.
UInt64 RTFFileSize(const TCheckerInData& Data);

// The size of the gzip file that starts the examined sector: its members decompressed one after the other
// (zlib checks each one's CRC and length), as long as another member's header follows right behind the last;
// 0 when the first member breaks, runs past what can be read, or reads or decompresses to more than a limit.
UInt64 GZIPFileSize(const TCheckerInData& Data);

// The size of the bzip2 file that starts the examined sector: its streams decompressed one after the other
// (libbz2 checks the blocks' CRCs) while another stream's header follows right behind; 0 as for gzip.
UInt64 BZIP2FileSize(const TCheckerInData& Data);

// The end of a document followed sector by sector: the end of the last %%EOF line (with its line end) met
// so far.
class TEndLine {
public:
  // Starts over at a header sector.
  void Begin();
  // Takes the next sector of the file (the look-ahead behind it only to finish a line across its end).
  void Take(const TCheckerInData& Data);
  // Bytes of the file offered so far, and where its last %%EOF line ends (0: none yet).
  UInt64 Offered() const { return FOffered; }
  UInt64 End() const { return FEnd; }

private:
  UInt64 FOffered = 0;
  UInt64 FEnd = 0;
  Byte FLastByte = '\n';  // the byte before the sector: the file's start counts as a line start
};

}  // namespace kw
