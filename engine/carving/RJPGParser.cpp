// The JPEG segment parser.
#include <algorithm>
#include <cstring>

#include "engine/carving/RJPG.h"

namespace kw {

namespace {

// Bytes that may follow 0xFF inside entropy-coded data: a stuffed zero, the reserved 0x01 and the
// restart markers.
inline bool StaysInScan(Byte B) { return B == 0x00 || B == 0x01 || (B >= 0xD0 && B <= 0xD7); }

}  // namespace

TJPEGParser::TJPEGParser(Cardinal FileSector, Integer StartOffset)
    : FFileSector(FileSector), FStartOffset(std::max<Integer>(StartOffset, 0)) {}

void TJPEGParser::Drop(bool FileOk) {
  FCurState = jpsNone;
  FDropped = true;
  FFileOk = FileOk;
}

void TJPEGParser::ProcessData(const void* Data, Int64 Count) {
  const Byte* P = static_cast<const Byte*>(Data);
  if (!P) return;
  Int64 Left = Count;
  // Takes one byte into the JPEG.
  const auto Consume = [&] {
    ++P;
    --Left;
    ++FCurFileSize;
  };
  while (FCurState != jpsNone && Left > 0) {
    switch (FCurState) {
      case jpsStart: {
        // A start offset longer than the block carries on into the next one.
        const Int64 N = std::min<Int64>(FStartOffset, Left);
        P += N;
        Left -= N;
        FStartOffset -= Integer(N);
        if (FStartOffset == 0) {
          FCurState = jpsSeek;
          FBytesToSkip = 0;
        }
        break;
      }
      case jpsSeek:
        if (Int64(FBytesToSkip) < Left) {
          P += FBytesToSkip;
          Left -= FBytesToSkip;
          FCurFileSize += FBytesToSkip;
          FBytesToSkip = 0;
          if (*P != 0xFF) {
            Drop(false);
            return;
          }
          FLastOkSize = FCurFileSize;
          Consume();
          FCurState = jpsNextByteMarker;
        } else {
          FCurFileSize += Left;
          FBytesToSkip -= Cardinal(Left);
          Left = 0;
        }
        break;
      case jpsNextByteMarker: {
        const Byte M = *P;
        if (M == 0x00 || M == 0xFF) {
          Drop(false);  // fill bytes are not taken
          return;
        }
        if (M == 0xD8) {
          if (FCurFileSize != 1) {
            Drop(false);
            return;
          }
          Consume();
          FLastOkSize = FCurFileSize;
          FBytesToSkip = 0;
          FCurState = jpsSeek;
        } else if (M == 0xD9) {
          Consume();
          FLastOkSize = FCurFileSize;
          Drop(true);
          return;
        } else {
          Consume();
          FLastOkSize = FCurFileSize;
          FCurState = M == 0xDA ? jpsScan : jpsNextByteLengthHi;
        }
        break;
      }
      case jpsNextByteLengthHi:
        FBytesToSkip = *P;
        Consume();
        FCurState = jpsNextByteLengthLow;
        break;
      case jpsNextByteLengthLow:
        FBytesToSkip = FBytesToSkip * 256 + *P;
        Consume();
        FCurState = jpsSeek;
        if (FBytesToSkip < 2) {
          Drop(false);
          return;
        }
        FBytesToSkip -= 2;
        break;
      case jpsScan: {
        // Look for a 0xFF whose next byte ends the scan; the last byte of the block has no next byte here.
        const Byte* End = P + Left - 1;
        const Byte* Q = P;
        bool Ended = false;
        while (Q < End) {
          Q = static_cast<const Byte*>(std::memchr(Q, 0xFF, size_t(End - Q)));
          if (!Q) break;
          if (!StaysInScan(Q[1])) {
            Ended = true;
            break;
          }
          Q += 2;  // the byte after 0xFF belongs to the scan
        }
        if (Ended) {
          FCurFileSize += Q - P;
          Left -= Q - P;
          P = Q;
          FBytesToSkip = 0;
          FCurState = jpsSeek;
        } else {
          // A last byte taken after a 0xFF stays in the scan, so it is never 0xFF itself.
          const bool LastIsMarkerStart = *End == 0xFF;
          FCurFileSize += Left;
          P += Left;
          Left = 0;
          if (LastIsMarkerStart) FCurState = jpsScanMarker;
        }
        break;
      }
      case jpsScanMarker:
        // The same sizes as when the pair lies inside one block: a byte that stays in the scan moves
        // nothing, one that ends it makes the block-final 0xFF the latest marker.
        if (StaysInScan(*P)) {
          Consume();
          FCurState = jpsScan;
        } else {
          FLastOkSize = FCurFileSize - 1;
          FCurState = jpsNextByteMarker;
        }
        break;
      case jpsNone:
        break;
    }
  }
}

}  // namespace kw
