/*
 * Finds where a carved CRW photo ends when its header tells no length. CheckBuffer is fed the
 * sectors from a header on, records them as runs, and past the minimal size looks in each sector
 * for the pointer that closes the root heap. CheckOptData then adds a trailer, and DropPending
 * turns the collected state into an item. That state lives in the members between calls, so
 * Prepare must come before the first sector and Finalize after the last. ExtractFileName works
 * apart from this, on a whole file, by walking its heap directories.
 */
#include "engine/carving/RCanonCRW.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KWUtils.h"

namespace kw {

namespace {

const Byte sCRWII[] = {'I', 'I', 0x1A, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
const Byte sCRWMM[] = {'M', 'M', 0, 0, 0, 0x1A, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
const char sOptionalData[] = "CANON OPTIONAL DATA";
constexpr size_t OptionalDataMarkLength = sizeof(sOptionalData) - 1;
static_assert(OptionalDataMarkLength == 19);

// No end is looked for in the first 640 KB: a heap-end pattern there is only a coincidence.
constexpr Int64 CRWMinimalSize = 0xA0000;
// Close to the 32-bit limit: when the search gets this far, CheckBuffer gives up and reports the
// file's beginning alone.
constexpr Int64 CRWGiveUpOffset = 0xFFFFFFE5;
constexpr Cardinal OptionalDataMaxLength = 0x100000;

constexpr Word TagImageProps = 0x300A;
constexpr Word TagFileName = 0x0816;

Cardinal ReadL(const Byte* P, bool LittleEndian) {
  return LittleEndian ? Cardinal(P[0]) | (Cardinal(P[1]) << 8) | (Cardinal(P[2]) << 16) | (Cardinal(P[3]) << 24)
                      : (Cardinal(P[0]) << 24) | (Cardinal(P[1]) << 16) | (Cardinal(P[2]) << 8) | Cardinal(P[3]);
}
Word ReadW(const Byte* P, bool LittleEndian) {
  return LittleEndian ? Word(P[0] | (P[1] << 8)) : Word((P[0] << 8) | P[1]);
}

// A failed seek or a short read gives false, so callers treat a cut file like one without the
// record. The stream's position moves; the public functions hold a TKeepPosition for that.
bool ReadAt(TStream64& Stream, Int64 Position, void* Buffer, Int64 Count) {
  if (Position < 0) return false;
  return Stream.Seek64(Position, soFromBeginning) == Position && Stream.Read64(Buffer, Count) == Count;
}

// Keeps a stream's position over a scope.
class TKeepPosition {
public:
  explicit TKeepPosition(TStream64& Stream) : FStream(Stream), FPosition(Stream.GetPosition()) {}
  ~TKeepPosition() { FStream.Seek64(FPosition, soFromBeginning); }

private:
  TStream64& FStream;
  Int64 FPosition;
};

// Walks one heap's directory for Wanted. In the root heap the image-properties record leads into its own
// heap; there the file-name record ends the walk.
std::u16string WalkHeap(TStream64& Stream, bool LE, Int64 Start, Int64 Length, bool Root) {
  // The heap's last four bytes point to its directory, so a shorter heap has none.
  if (Length < 4) return {};
  Byte Buf[4];
  if (!ReadAt(Stream, Start + Length - 4, Buf, 4)) return {};
  const Int64 D = ReadL(Buf, LE);
  if (D + 2 >= Length) return {};
  if (!ReadAt(Stream, Start + D, Buf, 2)) return {};
  const Int64 N = ReadW(Buf, LE);
  // The directory takes 2 bytes of count, 10 for each entry and 4 for the closing pointer: 3
  // entries need 36 bytes between D and the heap's end.
  if (N <= 0 || N >= 1024 || Length < D + 10 * N + 6) return {};
  for (Int64 I = 0; I < N; ++I) {
    Byte E[sizeof(TCRWTag)];
    if (!ReadAt(Stream, Start + D + 2 + 10 * I, E, sizeof E)) return {};
    const Word Tag = ReadW(E, LE);
    const Cardinal Size = ReadL(E + 2, LE);
    const Cardinal Offset = ReadL(E + 6, LE);
    // The nested call passes Root as false, which closes this branch, so the recursion goes one
    // level deep.
    if (Root && Tag == TagImageProps) return WalkHeap(Stream, LE, Start + Offset, Size, false);
    if (!Root && Tag == TagFileName) {
      // The limit keeps the name within Text. The name may lack a terminating zero, so the copy
      // loop stops at Size too.
      if (Size == 0 || Size >= 64) return {};
      char Text[64];
      if (!ReadAt(Stream, Start + Offset, Text, Size)) return {};
      std::u16string Name;
      for (Cardinal K = 0; K < Size && Text[K] != 0; ++K) Name += AnsiCharToWide(Byte(Text[K]));
      Name = TrimW(Name);
      return WideUpperCase(ExtractFileExtW(Name)) == u".CRW" ? Name : std::u16string();
    }
  }
  return {};
}

}  // namespace

bool FindCanonOptionalData(TStream64& Stream, Int64& Size, Int64 Position) {
  Size = 0;
  if (Position <= 0) return false;
  const TKeepPosition Keep(Stream);
  Byte Head[28];
  if (!ReadAt(Stream, Position, Head, sizeof Head) || std::memcmp(Head, sOptionalData, OptionalDataMarkLength) != 0)
    return false;
  // The trailer's length is read as big-endian whatever the byte order of the photo before it.
  const Cardinal L = ReadL(Head + 24, false);
  if (L > OptionalDataMaxLength) return false;
  Byte Foot[OptionalDataMarkLength];
  if (!ReadAt(Stream, Position + L + 28, Foot, sizeof Foot) || std::memcmp(Foot, sOptionalData, sizeof Foot) != 0)
    return false;
  // The size is 28 bytes of header, L of data and 64 of footer: L = 1000 gives 1092.
  Size = Int64(L) + 92;
  return true;
}

const TRawFileCheckerClass TCanonCRWChecker::Class{"TCanonCRWChecker", &TRawFileChecker::Class};

TRawFileSignature TCanonCRWChecker::GetSignature(Integer Index) {
  if (Index == 0) return {sCRWII, Integer(sizeof sCRWII)};
  if (Index == 1) return {sCRWMM, Integer(sizeof sCRWMM)};
  return {nullptr, 0};
}

void TCanonCRWChecker::Prepare() {
  FParsingFile = false;
  FLastSector = -1;
  FCurRunList.clear();
  FRunList.clear();
}

bool TCanonCRWChecker::Finalize(TRawItem& Item) {
  if (DropPending(Item)) return true;
  FCurRunList.clear();
  FRunList.clear();
  return false;
}

// Ends the current file, if there is one. With a known size the runs move to FRunList and the item
// points into that vector, so its list holds until the next such call, Prepare or an idle Finalize
// changes it. Without a size the item carries just the first sector.
bool TCanonCRWChecker::DropPending(TRawItem& Item) {
  if (!FParsingFile) return false;
  Item.Beginning = Cardinal(FStartSector);
  if (FFileSize > 0) {
    Item.Kind = rikRunListAndLength;
    Item.FileSize = FFileSize;
    FRunList = std::move(FCurRunList);
    Item.RunsCount = Integer(FRunList.size());
    Item.RunList = FRunList.data();
  } else {
    Item.Kind = rikBeginningOnly;
    Item.FileSize = 0;
    Item.RunsCount = 0;
    Item.RunList = nullptr;
  }
  FCurRunList.clear();
  FParsingFile = false;
  return true;
}

Int64 TCanonCRWChecker::SearchFileEnd(const Byte* Values, size_t Count, Int64 F) const {
  for (size_t I = 0; I < Count; ++I) {
    const Cardinal C = ReadL(Values + I, FNativeByteOrder);
    const Int64 P = F + Int64(I) + 4;
    const Int64 D = P - Int64(C);
    // With the root heap at offset 26 and N entries, the directory starts at 26 + C and P is 26 +
    // C + 2 + 10N + 4, so D is 32 + 10N. The range admits 2 to 8 entries; 3 entries give 62.
    if (D <= 50 || D >= 120 || D % 10 != 2) continue;
    // The dword before the pointer is the last entry's offset. Its record must start before the
    // directory and less than 64 KB from it.
    const Cardinal E = ReadL(Values + I - 4, FNativeByteOrder);
    if (E < C && C - E < 0x10000) return P;
  }
  return -1;
}

void TCanonCRWChecker::CheckOptData(const TCheckerInData& InData, Int64 Within) {
  const Int64 BPS = InData.BytesPerSector;
  Int64 Need = Within;
  Int64 S = 0;
  if (InData.DiskStream && FindCanonOptionalData(*InData.DiskStream, S, Int64(InData.Sector) * BPS + Within)) {
    FFileSize += S;
    Need = Within + S + 4;
  }
  // The sectors from this one that hold the file's last bytes.
  const Int64 N = (Need + BPS - 1) / BPS;
  // With 512-byte sectors, Within = 100 and S = 1092 the need is 1196 bytes, so N is 3 and the
  // last run grows by two sectors. Room stops it at the device's end, and the outer maximum keeps
  // it from shrinking.
  if (N > 1 && !FCurRunList.empty()) {
    TRawItemRunListRecord& Last = FCurRunList.back();
    const Int64 Room = InData.DiskSectorsCount - Int64(Last.Sector);
    Last.Count = Cardinal(std::max<Int64>(Last.Count, std::min<Int64>(Int64(Last.Count) + N - 1, Room)));
  }
}

void TCanonCRWChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Int64 BPS = InData.BytesPerSector;
  if (BPS == 0 || !InData.Buffer || InData.BufferSize <= 0) {
    OutData.WantNextSector = FParsingFile;
    return;
  }
  const Int64 SectorLength = std::min<Int64>(BPS, InData.BufferSize);
  if (First) {
    // A new header ends an unfinished file first, before that file's start sector and runs are
    // overwritten.
    OutData.ItemRecognized = DropPending(OutData.Item);
    OutData.SectorRecognized = true;
    FParsingFile = true;
    FStartSector = InData.Sector;
    FCurOffset = BPS;
    FFileSize = 0;
    FCurRunList.assign(1, TRawItemRunListRecord{0, InData.Sector, 1});
    FNativeByteOrder = InData.Buffer[0] == 'I';
  } else {
    // A sector handed in twice is ignored, since counting it again would shift FCurOffset.
    if (!FParsingFile || Int64(InData.Sector) == FLastSector) {
      OutData.WantNextSector = FParsingFile;
      return;
    }
    TRawItemRunListRecord& Last = FCurRunList.back();
    if (Int64(Last.Sector) + Last.Count == Int64(InData.Sector))
      ++Last.Count;
    else
      FCurRunList.push_back({Cardinal(FCurOffset / BPS), InData.Sector, 1});
    // The array joins the last 8 bytes of the previous sector with the first 7 of this one, so a
    // pointer across the border is seen whole.
    std::memset(FLastSectorData + 8, 0, 7);
    std::memcpy(FLastSectorData + 8, InData.Buffer, size_t(std::min<Int64>(7, SectorLength)));
    if (FCurOffset < CRWMinimalSize) {
      FCurOffset += BPS;
    } else {
      // Index 5 stands for file offset FCurOffset - 3, and the seven positions run to FCurOffset +
      // 3. The buffer search goes on from position 4, where the preceding dword lies in the buffer
      // too.
      Int64 P = SearchFileEnd(FLastSectorData + 5, 7, FCurOffset - 3);
      // Sector positions from 4 on whose dword lies in the buffer (it may reach into the look-ahead).
      const Int64 Last4 = std::min<Int64>(SectorLength, Int64(InData.BufferSize) - 3);
      if (P < 0 && Last4 > 4) P = SearchFileEnd(InData.Buffer + 4, size_t(Last4 - 4), FCurOffset + 4);
      if (P >= 0) {
        FFileSize = P;
        CheckOptData(InData, P - FCurOffset);
        OutData.ItemRecognized = DropPending(OutData.Item);
      } else {
        FCurOffset += BPS;
        if (FCurOffset >= CRWGiveUpOffset) OutData.ItemRecognized = DropPending(OutData.Item);
      }
    }
  }
  OutData.WantNextSector = FParsingFile;
  if (FParsingFile) {
    // The tail is right-aligned, with zeros in front when the sector is shorter than 8 bytes.
    std::memset(FLastSectorData, 0, 8);
    const Int64 Tail = std::min<Int64>(8, SectorLength);
    std::memcpy(FLastSectorData + 8 - Tail, InData.Buffer + SectorLength - Tail, size_t(Tail));
    FLastSector = InData.Sector;
  }
}

std::u16string TCanonCRWChecker::ExtractFileName(TStream64& Stream) {
  const Int64 Size = Stream.GetSize();
  if (Size < CRWMinimalSize) return {};
  const TKeepPosition Keep(Stream);
  Byte Head[14];
  if (!ReadAt(Stream, 0, Head, sizeof Head)) return {};
  bool LE;
  if (std::memcmp(Head, sCRWII, sizeof Head) == 0)
    LE = true;
  else if (std::memcmp(Head, sCRWMM, sizeof Head) == 0)
    LE = false;
  else
    return {};
  return WalkHeap(Stream, LE, 26, Size - 26, true);
}

void RegisterRCanonCRW() { RegisterRawFileChecker(std::make_unique<TCanonCRWChecker>()); }

}  // namespace kw
