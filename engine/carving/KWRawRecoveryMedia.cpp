// The built-in checkers of the chunked and object-based formats: RIFF forms, AIFF, metafiles, Flash and
// Windows Media.
#include <cstring>

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

using namespace rawcheck;

namespace {

// A RIFF file of the form type Form (or one accepted by the test): size = chunk size + 8.
template <class TFormTest>
void CheckRIFF(const TCheckerInData& InData, TCheckerOutData& OutData, TFormTest FormTest) {
  // The form type lies behind the id and the length field, so twelve bytes must be readable before
  // the test may look at bytes 8 to 11.
  if (!Has(InData, 0, 12) || !FormTest(InData.Buffer + 8)) return;
  // The length field leaves out the eight bytes of the id and of itself: a value of 36 makes a
  // file of 44 bytes. The sum is widened first, since in 32 bits a value near the top would wrap
  // to a tiny size.
  const UInt64 Size = UInt64(L(InData, 4)) + 8;
  if (FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

bool FormIs(const Byte* Form, const char* Text) { return std::memcmp(Form, Text, 4) == 0; }

}  // namespace

void TAVIChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckRIFF(InData, OutData, [](const Byte* F) { return FormIs(F, "AVI "); });
}

void TWAVEChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckRIFF(InData, OutData, [](const Byte* F) { return FormIs(F, "WAVE"); });
}

void TCDRChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckRIFF(InData, OutData, [](const Byte* F) {
    // The fourth byte may run from '5' to 'Z', so "CDR9" and "CDRA" pass and "CDR4" does not; the
    // lower-case spelling is taken with an 8 alone.
    return FormIs(F, "cdr8") || (std::memcmp(F, "CDR", 3) == 0 && F[3] >= 0x35 && F[3] <= 0x5A);
  });
}

void TCMXChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckRIFF(InData, OutData, [](const Byte* F) { return FormIs(F, "CMX1"); });
}

void TWMFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 32)) return;
  // The placeable header's checksum: the XOR of its first ten words.
  Word Sum = 0;
  // The word at offset 4 is missing from this list because the next test demands that it be zero,
  // and a zero word leaves an XOR unchanged.
  for (const UInt64 Offset : {0, 2, 6, 8, 10, 12, 14, 16, 18}) Sum ^= W(InData, Offset);
  if (W(InData, 20) != Sum || W(InData, 4) != 0 || W(InData, 26) != 0x0300) return;
  const Cardinal Words = L(InData, 28);
  if (Words >= 0x7FFFFD00) return;
  // The count at offset 28 is in 16-bit words and leaves out the 22 bytes of the placeable header:
  // 100 words make 222 bytes.
  const UInt64 Size = 2 * UInt64(Words) + 22;
  if (FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

void TEMFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 0x34) || !BytesAre(InData, 0x28, " EMF", 4)) return;
  const Cardinal Size = L(InData, 0x30);
  // The file's length must exceed the length of its first record, the header, which stands at
  // offset 4.
  if (Size > L(InData, 4) && Size < 0xFFFFFD00 && FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

void TSWFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 8)) return;
  const Byte Version = InData.Buffer[3];
  const Cardinal Size = L(InData, 4);
  if (Version >= 1 && Version <= 20 && Size >= 1 && Size <= 0x7FFFFFFE && FitsDevice(InData, Size))
    ReportLength(InData, OutData, Size);
}

void TAIFFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  if (!Has(InData, 0, 12)) return;
  if (!FormIs(InData.Buffer + 8, "AIFF") && !FormIs(InData.Buffer + 8, "AIFC")) return;
  const Cardinal B = LBE(InData, 4);
  // Keeps the sum below within 32 bits, although it is formed in 64.
  if (B >= 0xFFFFFCF0) return;
  const UInt64 Size = UInt64(B) + 8;
  if (FitsDevice(InData, Size)) ReportLength(InData, OutData, Size);
}

// ---------------------------------------------------------------------------------------------------
// Windows Media: a walk over the objects of the header object
// ---------------------------------------------------------------------------------------------------

namespace {

// {8CABDCA1-A947-11CF-8EE4-00C00C205365}
const Byte FilePropertiesGUID[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// {B7DC0791-A9B7-11CF-8EE6-00C00C205365}
const Byte StreamPropertiesGUID[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                       0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// {F8699E40-5B4D-11CF-A8FD-00805F5C442B}
const Byte AudioMediaGUID[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
// {BC19EFC0-5B4D-11CF-A8FD-00805F5C442B}
const Byte VideoMediaGUID[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

// Any asks for a file size alone; Audio also wants each stream object to be audio; Video allows
// audio beside video but wants at least one video stream.
enum class TASFKind { Any, Audio, Video };

// Walks the objects inside the header object by their lengths, within the look-ahead only. The
// file properties object gives the size and the stream properties objects decide the kind, so
// Audio and Video have to reach the last object while Any may leave at the first size found.
void CheckASF(TASFKind Kind, bool CompareHeaderId, const TCheckerInData& InData, TCheckerOutData& OutData) {
  constexpr UInt64 HeaderObjectSize = 30;
  if (!Has(InData, 0, HeaderObjectSize)) return;
  if (CompareHeaderId && !BytesAre(InData, 0, ASFHeaderObjectGUID, 16)) return;
  const UInt64 HeaderSize = Q(InData, 16);
  const Cardinal Objects = L(InData, 24);
  if (HeaderSize <= HeaderObjectSize || Objects == 0) return;

  const UInt64 End = UInt64(InData.BufferSize);
  UInt64 Offset = HeaderObjectSize;
  Cardinal Walked = 0;
  bool SizeFound = false, VideoSeen = false, Stopped = false;
  UInt64 FileSize = 0;
  while (Walked < Objects && Offset < End) {
    const UInt64 Left = End - Offset;
    // An object opens with a 16-byte id and an 8-byte length; with fewer bytes left there is no
    // length to read.
    if (Left < 24) {
      Stopped = true;
      break;
    }
    const UInt64 ObjectSize = Q(InData, Offset + 16);
    // A zero length would keep the walk on one spot. An object that reaches the end of the buffer
    // also stops it, before its id is looked at, so Offset stays below End and cannot overflow.
    if (ObjectSize == 0 || ObjectSize >= Left) {
      Stopped = true;
      break;
    }
    if (BytesAre(InData, Offset, FilePropertiesGUID, 16) && Has(InData, Offset, 48)) {
      FileSize = Q(InData, Offset + 40);
      SizeFound = true;
      // Leaves with Walked still short of Objects, which is why the completeness test below spares
      // this kind.
      if (Kind == TASFKind::Any) break;
    } else if (BytesAre(InData, Offset, StreamPropertiesGUID, 16) && Has(InData, Offset, 40)) {
      const bool Audio = BytesAre(InData, Offset + 24, AudioMediaGUID, 16);
      const bool Video = BytesAre(InData, Offset + 24, VideoMediaGUID, 16);
      if (Kind == TASFKind::Audio && !Audio) {
        Stopped = true;
        break;
      }
      if (Kind == TASFKind::Video) {
        if (Video) VideoSeen = true;
        else if (!Audio) {
          Stopped = true;
          break;
        }
      }
    }
    Offset += ObjectSize;
    ++Walked;
  }
  // The signed comparison turns away zero and also sizes with the top bit set.
  if (!SizeFound || Int64(FileSize) <= 0 || !FitsDevice(InData, FileSize)) return;
  // A stream of another type may hide in the part not walked, so an incomplete walk proves neither
  // kind.
  if (Kind != TASFKind::Any && (Stopped || Walked < Objects)) return;
  if (Kind == TASFKind::Video && !VideoSeen) return;
  ReportLength(InData, OutData, FileSize);
}

}  // namespace

void TASFChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckASF(TASFKind::Any, true, InData, OutData);
}

void TWMAChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckASF(TASFKind::Audio, true, InData, OutData);
}

void TWMVChecker::CheckBuffer(bool, const TCheckerInData& InData, TCheckerOutData& OutData) {
  CheckASF(TASFKind::Video, false, InData, OutData);
}

}  // namespace kw
