// Ends of PNG, GIF, ZIP, Photoshop, RTF and PDF files read from their own structures, and of gzip and bzip2
// files from their decompressors, through the look-ahead and the device.
#include "engine/carving/KWRawRecoveryEnds.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace kw {

namespace {

// Device reads come in blocks at least this large, so that walks over small structures read few times.
constexpr size_t kDeviceBlock = 4096;
// The walks give up past this many steps: the file then keeps today's open end.
constexpr Cardinal kMaxSteps = 1 << 20;
// How far an archive whose entries do not state their sizes is searched for its end record.
constexpr UInt64 kZIPSearch = UInt64(64) << 20;
constexpr size_t kSearchBlock = 65536;
// How far an RTF document is followed for the brace that closes it.
constexpr UInt64 kRTFSearch = UInt64(64) << 20;
// A compressed file is read this far and decompressed to at most this much (into a scratch buffer that is
// dropped) before its end is left open: carved bytes may be made to decompress for ever.
constexpr UInt64 kPackedSearch = UInt64(64) << 20;
constexpr UInt64 kUnpackedLimit = UInt64(256) << 20;
constexpr size_t kScratch = 65536;

constexpr Cardinal kZIPLocal = 0x04034B50;
constexpr Cardinal kZIPCentral = 0x02014B50;
constexpr Cardinal kZIPEnd = 0x06054B50;
constexpr Cardinal kZIPEnd64 = 0x06064B50;
constexpr Cardinal kZIPLocator64 = 0x07064B50;

Word LE16(const Byte* P) { return Word(P[0] | (P[1] << 8)); }
Cardinal LE32(const Byte* P) { return Cardinal(LE16(P)) | (Cardinal(LE16(P + 2)) << 16); }
UInt64 LE64(const Byte* P) { return UInt64(LE32(P)) | (UInt64(LE32(P + 4)) << 32); }
Word BE16(const Byte* P) { return Word((P[0] << 8) | P[1]); }
Cardinal BE32(const Byte* P) {
  return (Cardinal(P[0]) << 24) | (Cardinal(P[1]) << 16) | (Cardinal(P[2]) << 8) | Cardinal(P[3]);
}
bool IsLetter(Byte C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

}  // namespace

// ---- The file's bytes ----------------------------------------------------------------------------------

TFileBytes::TFileBytes(const TCheckerInData& Data) : FData(Data) {
  const UInt64 BPS = Data.BytesPerSector;
  const UInt64 Device = UInt64(std::max<Int64>(Data.DiskSectorsCount, 0)) * BPS;
  const UInt64 Start = UInt64(Data.Sector) * BPS;
  FLimit = Device > Start ? Device - Start : 0;
  const UInt64 Ahead = Data.Buffer ? UInt64(std::max<Integer>(Data.BufferSize, 0)) : 0;
  if (!Data.DiskStream) FLimit = std::min(FLimit, Ahead);
}

size_t TFileBytes::Get(UInt64 Offset, size_t Count, const Byte*& P) {
  if (Offset >= FLimit || Count == 0) return 0;
  Count = size_t(std::min<UInt64>(Count, FLimit - Offset));
  const UInt64 Ahead = FData.Buffer ? UInt64(std::max<Integer>(FData.BufferSize, 0)) : 0;
  if (Offset < Ahead && (Offset + Count <= Ahead || !FData.DiskStream)) {
    P = FData.Buffer + Offset;
    return size_t(std::min<UInt64>(Count, Ahead - Offset));
  }
  if (Offset < FBlockAt || Offset + Count > FBlockAt + FBlock.size()) {
    const UInt64 Want = std::min<UInt64>(std::max(Count, kDeviceBlock), FLimit - Offset);
    FBlock.resize(size_t(Want));
    FBlockAt = Offset;
    const Int64 At = Int64(UInt64(FData.Sector) * FData.BytesPerSector + Offset);
    Int64 Got = 0;
    try {
      if (FData.DiskStream->Seek64(At, soFromBeginning) == At) Got = FData.DiskStream->Read64(FBlock.data(), Int64(Want));
    } catch (const std::exception&) {
      Got = 0;
    }
    FBlock.resize(size_t(std::max<Int64>(Got, 0)));
  }
  if (Offset - FBlockAt >= FBlock.size()) return 0;
  P = FBlock.data() + (Offset - FBlockAt);
  return std::min<size_t>(Count, FBlock.size() - size_t(Offset - FBlockAt));
}

bool TFileBytes::Read(UInt64 Offset, void* To, size_t Count) {
  const Byte* P = nullptr;
  if (Get(Offset, Count, P) != Count) return false;
  std::memcpy(To, P, Count);
  return true;
}

// ---- PNG -----------------------------------------------------------------------------------------------

UInt64 PNGFileSize(const TCheckerInData& Data) {
  TFileBytes File(Data);
  UInt64 At = 8;  // behind the signature
  for (Cardinal Step = 0; Step < kMaxSteps; ++Step) {
    Byte Head[8];
    if (!File.Read(At, Head, sizeof Head)) return 0;
    const Cardinal Length = BE32(Head);
    if (Length > 0x7FFFFFFF) return 0;
    if (!IsLetter(Head[4]) || !IsLetter(Head[5]) || !IsLetter(Head[6]) || !IsLetter(Head[7])) return 0;
    At += 12 + UInt64(Length);  // length, type, data, CRC
    if (std::memcmp(Head + 4, "IEND", 4) == 0) return At <= File.Limit() ? At : 0;
  }
  return 0;
}

// ---- GIF -----------------------------------------------------------------------------------------------

namespace {

// Behind a run of data sub-blocks (each a length byte and its bytes, a zero length ending them); 0 when they
// run past what can be read.
UInt64 SkipSubBlocks(TFileBytes& File, UInt64 At) {
  for (Cardinal Step = 0; Step < kMaxSteps; ++Step) {
    Byte Size = 0;
    if (!File.Read(At, &Size, 1)) return 0;
    At += 1 + UInt64(Size);
    if (Size == 0) return At;
  }
  return 0;
}

}  // namespace

UInt64 GIFFileSize(const TCheckerInData& Data) {
  TFileBytes File(Data);
  Byte Screen[13];
  if (!File.Read(0, Screen, sizeof Screen)) return 0;
  UInt64 At = sizeof Screen + ((Screen[10] & 0x80) != 0 ? 3 * (UInt64(2) << (Screen[10] & 7)) : 0);
  for (Cardinal Step = 0; Step < kMaxSteps && At != 0; ++Step) {
    Byte Block[10];
    if (!File.Read(At, Block, 1)) return 0;
    if (Block[0] == 0x3B) return At + 1;  // the trailer
    if (Block[0] == 0x21) {
      At = SkipSubBlocks(File, At + 2);  // behind the introducer and the label
    } else if (Block[0] == 0x2C) {
      if (!File.Read(At, Block, sizeof Block)) return 0;
      // The descriptor, its local colour table, the LZW code size, then the image data.
      At += sizeof Block + ((Block[9] & 0x80) != 0 ? 3 * (UInt64(2) << (Block[9] & 7)) : 0) + 1;
      At = SkipSubBlocks(File, At);
    } else {
      return 0;
    }
  }
  return 0;
}

// ---- ZIP -----------------------------------------------------------------------------------------------

namespace {

// The end record at At held against the central directory it names (through the ZIP64 locator and record
// when a locator precedes it): the archive's size to the end of its comment, or 0.
UInt64 ZIPEndAt(TFileBytes& File, UInt64 At) {
  Byte End[22];
  if (!File.Read(At, End, sizeof End) || LE32(End) != kZIPEnd) return 0;
  UInt64 DirSize = LE32(End + 12);
  UInt64 DirAt = LE32(End + 16);
  UInt64 DirEnd = At;
  Byte Locator[20];
  if (At >= 20 && File.Read(At - 20, Locator, sizeof Locator) && LE32(Locator) == kZIPLocator64) {
    const UInt64 RecordAt = LE64(Locator + 8);
    Byte Record[56];
    if (RecordAt >= At - 20 || !File.Read(RecordAt, Record, sizeof Record) || LE32(Record) != kZIPEnd64 ||
        RecordAt + 12 + LE64(Record + 4) != At - 20)
      return 0;
    DirSize = LE64(Record + 40);
    DirAt = LE64(Record + 48);
    DirEnd = RecordAt;
  }
  if (DirAt > DirEnd || DirEnd - DirAt != DirSize) return 0;
  Byte Central[4];
  if (DirSize > 0 && (!File.Read(DirAt, Central, sizeof Central) || LE32(Central) != kZIPCentral)) return 0;
  const UInt64 Size = At + sizeof End + LE16(End + 20);
  return Size <= File.Limit() ? Size : 0;
}

// The first end record from From on, within the search window, that agrees with its directory.
UInt64 SearchZIPEnd(TFileBytes& File, UInt64 From) {
  const UInt64 Stop = std::min(File.Limit(), From + kZIPSearch);
  std::vector<UInt64> Candidates;
  for (UInt64 At = From; At < Stop;) {
    const Byte* P = nullptr;
    const size_t Got = File.Get(At, size_t(std::min<UInt64>(kSearchBlock, Stop - At)), P);
    if (Got < 4) return 0;
    Candidates.clear();
    // The candidates are checked after the block is searched: the checks may read another block.
    for (const Byte* Q = P; (Q = static_cast<const Byte*>(std::memchr(Q, 'P', size_t(P + Got - 3 - Q)))) != nullptr;
         ++Q)
      if (Q[1] == 'K' && Q[2] == 5 && Q[3] == 6) Candidates.push_back(At + UInt64(Q - P));
    for (const UInt64 C : Candidates)
      if (const UInt64 Size = ZIPEndAt(File, C)) return Size;
    At += Got - 3;
  }
  return 0;
}

// The compressed size from a local header's ZIP64 extra field, which holds both sizes; 0 without one.
UInt64 ZIP64PackedSize(TFileBytes& File, UInt64 ExtraAt, UInt64 ExtraSize) {
  for (UInt64 At = ExtraAt; At + 4 <= ExtraAt + ExtraSize;) {
    Byte Field[20];
    if (!File.Read(At, Field, 4)) return 0;
    const Word Size = LE16(Field + 2);
    if (LE16(Field) == 1) return Size >= 16 && File.Read(At + 4, Field + 4, 16) ? LE64(Field + 12) : 0;
    At += 4 + UInt64(Size);
  }
  return 0;
}

}  // namespace

UInt64 ZIPFileSize(const TCheckerInData& Data) {
  TFileBytes File(Data);
  UInt64 At = 0;
  Byte Head[46];
  Cardinal Step = 0;
  // Local headers, each skipped with its data; an entry whose sizes follow its data has the end searched.
  for (; Step < kMaxSteps && File.Read(At, Head, 30) && LE32(Head) == kZIPLocal; ++Step) {
    const UInt64 Extra = LE16(Head + 28);
    const UInt64 ExtraAt = At + 30 + LE16(Head + 26);
    UInt64 Packed = LE32(Head + 18);
    if ((LE16(Head + 6) & 0x08) != 0) return SearchZIPEnd(File, At);
    if (Packed == 0xFFFFFFFF && (Packed = ZIP64PackedSize(File, ExtraAt, Extra)) == 0) return SearchZIPEnd(File, At);
    At = ExtraAt + Extra + Packed;
  }
  // The central directory, then the ZIP64 record and locator where present, then the end record.
  const UInt64 Directory = At;
  for (; Step < kMaxSteps && File.Read(At, Head, 46) && LE32(Head) == kZIPCentral; ++Step)
    At += 46 + UInt64(LE16(Head + 28)) + LE16(Head + 30) + LE16(Head + 32);
  if (File.Read(At, Head, 12) && LE32(Head) == kZIPEnd64) At += 12 + LE64(Head + 4) + 20;
  if (const UInt64 Size = ZIPEndAt(File, At)) return Size;
  return Step < kMaxSteps ? SearchZIPEnd(File, Directory) : 0;
}

// ---- Photoshop -----------------------------------------------------------------------------------------

UInt64 PSDFileSize(const TCheckerInData& Data) {
  TFileBytes File(Data);
  Byte Head[26];
  if (!File.Read(0, Head, sizeof Head)) return 0;
  const UInt64 Channels = BE16(Head + 12), Rows = BE32(Head + 14), Columns = BE32(Head + 18);
  const Word Depth = BE16(Head + 22);
  // The ranges a version 1 file may hold; anything else is no header to size a file by.
  if (Channels < 1 || Channels > 56 || Rows < 1 || Rows > 30000 || Columns < 1 || Columns > 30000) return 0;
  if (Depth != 1 && Depth != 8 && Depth != 16 && Depth != 32) return 0;
  UInt64 At = sizeof Head;
  // The colour mode data, the image resources, the layer and mask information: each a length and its bytes.
  for (int Section = 0; Section < 3; ++Section) {
    Byte Length[4];
    if (!File.Read(At, Length, sizeof Length)) return 0;
    At += sizeof Length + UInt64(BE32(Length));
  }
  Byte Compression[2];
  if (!File.Read(At, Compression, sizeof Compression)) return 0;
  At += sizeof Compression;
  const UInt64 Lines = Channels * Rows;  // the rows of every channel, one after the other
  if (BE16(Compression) == 0) {
    At += Lines * ((Columns * Depth + 7) / 8);
  } else if (BE16(Compression) == 1) {
    // The byte counts of all the rows, then the rows.
    UInt64 Packed = 0;
    for (UInt64 Line = 0; Line < Lines;) {
      const Byte* P = nullptr;
      const size_t Got = File.Get(At + 2 * Line, size_t(std::min<UInt64>(Lines - Line, kSearchBlock / 2) * 2), P) / 2;
      if (Got == 0) return 0;
      for (size_t I = 0; I < Got; ++I) Packed += BE16(P + 2 * I);
      Line += Got;
    }
    At += 2 * Lines + Packed;
  } else {
    return 0;  // ZIP-compressed data states no size
  }
  return At <= File.Limit() ? At : 0;
}

// ---- RTF -----------------------------------------------------------------------------------------------

namespace {

// Bytes RTF text may hold: no control codes but tab and the line ends.
bool IsRTFByte(Byte C) { return C >= 0x20 ? C != 0x7F : (C == '\t' || C == '\n' || C == '\r'); }
bool IsDigit(Byte C) { return C >= '0' && C <= '9'; }

// Behind the line end (CR LF, LF or CR) at At, if one is there.
UInt64 BehindLineEnd(TFileBytes& File, UInt64 At) {
  Byte End[2] = {0, 0};
  const Byte* P = nullptr;
  const size_t Got = File.Get(At, sizeof End, P);
  if (Got > 0) std::memcpy(End, P, Got);
  if (Got > 0 && End[0] == '\r') return At + (Got > 1 && End[1] == '\n' ? 2 : 1);
  return At + (Got > 0 && End[0] == '\n' ? 1 : 0);
}

}  // namespace

UInt64 RTFFileSize(const TCheckerInData& Data) {
  TFileBytes File(Data);
  const UInt64 Stop = std::min(File.Limit(), kRTFSearch);
  enum { sText, sEscape, sWord, sParameter } State = sText;
  UInt64 Depth = 0;
  Cardinal WordLength = 0;
  bool Bin = false;  // the control word is \bin: its parameter counts the binary bytes behind it
  UInt64 Parameter = 0;
  for (UInt64 At = 0; At < Stop;) {
    const Byte* P = nullptr;
    const size_t Got = File.Get(At, size_t(std::min<UInt64>(kSearchBlock, Stop - At)), P);
    if (Got == 0) return 0;
    UInt64 Next = At + Got;
    for (size_t I = 0; I < Got; ++I) {
      const Byte C = P[I];
      if (State == sWord) {
        if (IsLetter(C)) {
          Bin = Bin && ((WordLength == 1 && C == 'i') || (WordLength == 2 && C == 'n'));
          ++WordLength;
          continue;
        }
        Bin = Bin && WordLength == 3 && C != '-';
        if (IsDigit(C) || C == '-') {
          State = sParameter;
          Parameter = C == '-' ? 0 : UInt64(C - '0');
          continue;
        }
        State = sText;  // the delimiter is text of its own
      } else if (State == sParameter) {
        if (IsDigit(C)) {
          if (Parameter <= kRTFSearch) Parameter = Parameter * 10 + UInt64(C - '0');
          continue;
        }
        State = sText;
        if (Bin) {
          // The binary bytes start behind the blank that ends the control word, or at the byte that ends it.
          Next = At + I + (C == ' ' ? 1 : 0) + Parameter;
          break;
        }
      } else if (State == sEscape) {
        // A letter starts a control word; any other byte is a symbol, escaped braces and backslashes too.
        if (!IsRTFByte(C)) return 0;
        State = IsLetter(C) ? sWord : sText;
        WordLength = 1;
        Bin = C == 'b';
        continue;
      }
      if (!IsRTFByte(C)) return 0;
      if (C == '\\') State = sEscape;
      else if (C == '{') ++Depth;
      else if (C == '}' && --Depth == 0) return BehindLineEnd(File, At + I + 1);
    }
    At = Next;
  }
  return 0;
}

// ---- gzip and bzip2 -------------------------------------------------------------------------------------

namespace {

// What the decompression of one file may still read and write.
struct TUnpackBudget {
  UInt64 Packed = kPackedSearch;
  UInt64 Unpacked = kUnpackedLimit;
  bool Spent = false;  // a limit was reached: the file's end is unknown
};

// One zlib or libbz2 stream over the file's bytes: Init before use, End after; Step answers 1 at the stream's
// end, 0 while it wants more, -1 on bad data. Both keep what they do not consume in AvailIn.
class TGZIPMember {
public:
  bool Init() { return inflateInit2(&Z, 16 + MAX_WBITS) == Z_OK; }
  void End() { inflateEnd(&Z); }
  void In(const Byte* P, size_t Count) {
    Z.next_in = const_cast<Byte*>(P);
    Z.avail_in = uInt(Count);
  }
  size_t AvailIn() const { return Z.avail_in; }
  int Step(Byte* Out, size_t Count, size_t& Left) {
    Z.next_out = Out;
    Z.avail_out = uInt(Count);
    const int Rc = inflate(&Z, Z_NO_FLUSH);
    Left = Z.avail_out;
    if (Rc == Z_STREAM_END) return 1;
    return Rc == Z_OK || (Rc == Z_BUF_ERROR && Z.avail_in == 0) ? 0 : -1;
  }

private:
  z_stream Z{};
};

class TBZIP2Stream {
public:
  bool Init() { return BZ2_bzDecompressInit(&S, 0, 0) == BZ_OK; }
  void End() { BZ2_bzDecompressEnd(&S); }
  void In(const Byte* P, size_t Count) {
    S.next_in = reinterpret_cast<char*>(const_cast<Byte*>(P));
    S.avail_in = unsigned(Count);
  }
  size_t AvailIn() const { return S.avail_in; }
  int Step(Byte* Out, size_t Count, size_t& Left) {
    S.next_out = reinterpret_cast<char*>(Out);
    S.avail_out = unsigned(Count);
    const int Rc = BZ2_bzDecompress(&S);
    Left = S.avail_out;
    return Rc == BZ_STREAM_END ? 1 : (Rc == BZ_OK ? 0 : -1);
  }

private:
  bz_stream S{};
};

// Behind the stream that starts at At, or 0 when it breaks, the bytes run out, or the budget does (Spent).
template <class TStreamT>
UInt64 StreamEnd(TFileBytes& File, UInt64 At, TUnpackBudget& Budget, std::vector<Byte>& Scratch) {
  TStreamT Stream;
  if (!Stream.Init()) return 0;
  UInt64 Result = 0;
  for (UInt64 Pos = At; Result == 0;) {
    if (Pos - At >= Budget.Packed) {
      Budget.Spent = true;
      break;
    }
    const Byte* P = nullptr;
    const size_t Got = File.Get(Pos, size_t(std::min<UInt64>(kSearchBlock, Budget.Packed - (Pos - At))), P);
    if (Got == 0) break;
    Stream.In(P, Got);
    int Rc = 0;
    size_t Left = 0;
    // A full scratch buffer may leave output behind even when the input is used up.
    do {
      const size_t Before = Stream.AvailIn();
      Rc = Stream.Step(Scratch.data(), Scratch.size(), Left);
      const UInt64 Made = Scratch.size() - Left;
      if (Rc == 0 && Made == 0 && Stream.AvailIn() == Before && Before > 0) Rc = -1;  // no progress
      if (Made > Budget.Unpacked) {
        Budget.Spent = true;
        Rc = -1;
      } else {
        Budget.Unpacked -= Made;
      }
    } while (Rc == 0 && (Stream.AvailIn() > 0 || Left == 0));
    Pos += Got - Stream.AvailIn();
    if (Rc < 0) break;
    if (Rc > 0) Result = Pos;
  }
  Budget.Packed -= std::min(Budget.Packed, (Result ? Result : At) - At);
  Stream.End();
  return Result;
}

bool IsGZIPHeader(TFileBytes& File, UInt64 At) {
  Byte H[4];
  return File.Read(At, H, sizeof H) && H[0] == 0x1F && H[1] == 0x8B && H[2] == 8 && (H[3] & 0xE0) == 0;
}

// "BZh", the block size, then the magic of a block or of the stream's end.
bool IsBZIP2Header(TFileBytes& File, UInt64 At) {
  static const Byte Block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const Byte Last[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  Byte H[10];
  return File.Read(At, H, sizeof H) && H[0] == 'B' && H[1] == 'Z' && H[2] == 'h' && H[3] >= '1' && H[3] <= '9' &&
         (std::memcmp(H + 4, Block, 6) == 0 || std::memcmp(H + 4, Last, 6) == 0);
}

// The first stream, then every whole stream that follows right behind the one before.
template <class TStreamT>
UInt64 StreamsEnd(const TCheckerInData& Data, bool (*IsHeader)(TFileBytes&, UInt64)) {
  TFileBytes File(Data);
  TUnpackBudget Budget;
  std::vector<Byte> Scratch(kScratch);
  UInt64 End = StreamEnd<TStreamT>(File, 0, Budget, Scratch);
  for (Cardinal Step = 0; End != 0 && Step < kMaxSteps && IsHeader(File, End); ++Step) {
    const UInt64 Next = StreamEnd<TStreamT>(File, End, Budget, Scratch);
    if (Next == 0) break;
    End = Next;
  }
  if (Budget.Spent) return 0;
  return End <= File.Limit() ? End : 0;
}

}  // namespace

UInt64 GZIPFileSize(const TCheckerInData& Data) { return StreamsEnd<TGZIPMember>(Data, IsGZIPHeader); }

UInt64 BZIP2FileSize(const TCheckerInData& Data) { return StreamsEnd<TBZIP2Stream>(Data, IsBZIP2Header); }

// ---- Documents ending at a %%EOF line ------------------------------------------------------------------

void TEndLine::Begin() {
  FOffered = 0;
  FEnd = 0;
  FLastByte = '\n';
}

void TEndLine::Take(const TCheckerInData& Data) {
  const size_t Available = Data.Buffer ? size_t(std::max<Integer>(Data.BufferSize, 0)) : 0;
  const size_t Sector = std::min<size_t>(Data.BytesPerSector, Available);
  const Byte* B = Data.Buffer;
  // Marks that begin in this sector; a line end may lie in the look-ahead.
  for (const Byte* P = B; Sector > 0 && (P = static_cast<const Byte*>(std::memchr(P, '%', size_t(B + Sector - P))));
       ++P) {
    const size_t At = size_t(P - B);
    const Byte Before = At > 0 ? B[At - 1] : FLastByte;
    if ((Before != '\n' && Before != '\r') || At + 5 > Available || std::memcmp(P, "%%EOF", 5) != 0) continue;
    size_t End = At + 5;
    if (End < Available && B[End] == '\r') ++End;
    if (End < Available && B[End] == '\n') ++End;
    FEnd = FOffered + End;
  }
  if (Sector > 0) FLastByte = B[Sector - 1];
  FOffered += Data.BytesPerSector;
}

}  // namespace kw
