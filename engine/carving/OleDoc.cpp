/*
 * Recognizes OLE compound documents in raw sectors and works out their size and kind. A valid
 * header gives the checker an upper estimate of the size and the place of the root directory
 * entry; when that entry turns up there, a reader opened over the device refines the size from the
 * allocation table. The reader builds its table stream first, because the chains of the directory
 * and of the small-block storage are followed through it. The kind comes from the root entry's
 * class identifier, and for Word and Excel also from the first bytes of their main stream. A
 * nonzero FLastFileSize means that a file is in progress.
 */
#include "engine/carving/OleDoc.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_set>

namespace kw {

// The structures are filled by copying raw bytes over them, so padding or a reordered field would
// shift what is read without an error; these checks stop the build instead.
static_assert(offsetof(TOleDocFileHeader, BigBlockSize_log2) == 30 && offsetof(TOleDocFileHeader, BlocksCount) == 44 &&
              offsetof(TOleDocFileHeader, XBlocksBlocksCount) == 72 &&
              offsetof(TOleDocFileHeader, BlockAllocationTable) == 76);
static_assert(offsetof(TOleDocProperty, NameSize) == 64 && offsetof(TOleDocProperty, GUID) == 80 &&
              offsetof(TOleDocProperty, StreamStartBlock) == 116 && offsetof(TOleDocProperty, Unknown) == 124);

namespace {

const Byte OleDocMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
const Byte OleDocMagicBeta[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0};
// The name as UTF-16 with the low byte first. Its first two bytes, 0x52 and 0x00, are what
// CheckBuffer tests to tell a root entry from a header.
const Byte RootEntrySign[20] = {'R', 0, 'o', 0, 'o', 0, 't', 0, ' ', 0, 'E', 0, 'n', 0, 't', 0, 'r', 0, 'y', 0};

// Copied rather than cast, since the bytes may lie at an address that does not suit the
// structure's alignment. P must have the whole structure's size readable.
TOleDocFileHeader ToHeader(const void* P) {
  TOleDocFileHeader H;
  std::memcpy(&H, P, sizeof H);
  return H;
}

TOleDocProperty ToProperty(const void* P) {
  TOleDocProperty E;
  std::memcpy(&E, P, sizeof E);
  return E;
}

// Name characters before the first zero, at most 32.
size_t NameLength(const TOleDocProperty& E) {
  size_t N = 0;
  while (N < 32 && E.Name[N] != 0) ++N;
  return N;
}

// Compares the whole name with its case: "Book" does not match "Workbook" or "BOOK".
bool NameIs(const TOleDocProperty& E, const char* Text) {
  const size_t N = NameLength(E);
  if (N != std::strlen(Text)) return false;
  for (size_t I = 0; I < N; ++I)
    if (E.Name[I] != char16_t(Byte(Text[I]))) return false;
  return true;
}

// A class identifier in its stored byte order.
struct TGUIDBytes {
  Byte B[16];
};
// The first three parts are stored low byte first and the last eight bytes as written, so
// 0x00020906 becomes 06 09 02 00.
constexpr TGUIDBytes G(Cardinal D1, Word D2, Word D3, Byte A, Byte B, Byte C, Byte D, Byte E, Byte F, Byte H,
                       Byte I) {
  return {{Byte(D1), Byte(D1 >> 8), Byte(D1 >> 16), Byte(D1 >> 24), Byte(D2), Byte(D2 >> 8), Byte(D3),
           Byte(D3 >> 8), A, B, C, D, E, F, H, I}};
}
// {xxxxxxxx-0000-0000-C000-000000000046}
constexpr TGUIDBytes OLE(Cardinal D1) { return G(D1, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46); }
// The same with bytes 8-9 reading 00 C0.
constexpr TGUIDBytes OLE2(Cardinal D1) { return G(D1, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0x46); }

struct TGUIDsIndex {
  TGUIDBytes GUID;
  Cardinal Value;
};

// SuggestFileType picks entry 24 by its position to tell PowerPoint add-ins from presentations, so
// a new row belongs behind it, or that index must move too.
constexpr TGUIDsIndex GUIDsTable[34] = {
    {G(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), RE_NULL},
    {OLE(0x00020900), RE_MSWORD},
    {OLE(0x00020905), RE_MSWORD},
    {OLE(0x00020906), RE_MSWORD},
    {OLE(0x00020810), RE_MSEXCEL},
    {OLE(0x00020811), RE_MSEXCEL},
    {OLE(0x00020812), RE_MSEXCEL},
    {OLE(0x00020820), RE_MSEXCEL},
    {OLE(0x00020821), RE_MSEXCEL},
    {OLE(0x00024500), RE_MSEXCEL},
    {OLE2(0x00020810), RE_MSEXCEL},
    {OLE2(0x00020811), RE_MSEXCEL},
    {OLE2(0x00020812), RE_MSEXCEL},
    {OLE2(0x00020820), RE_MSEXCEL},
    {OLE2(0x00020821), RE_MSEXCEL},
    {OLE2(0x00024500), RE_MSEXCEL},
    {G(0x64818D10, 0x4F9B, 0x11CF, 0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8), RE_MSPOWERPOINT},
    {G(0xEA7BAE70, 0xFB3B, 0x11CD, 0xA9, 0x03, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0xA3), RE_MSPOWERPOINT},
    {OLE(0x00030004), RE_MSPOWERPOINT},
    {G(0x64818D11, 0x4F9B, 0x11CF, 0x86, 0xEA, 0x00, 0xAA, 0x00, 0xB9, 0x29, 0xE8), RE_MSPOWERPOINT},
    {G(0xEA7BAE71, 0xFB3B, 0x11CD, 0xA9, 0x03, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0xA3), RE_MSPOWERPOINT},
    {OLE(0x00030005), RE_MSPOWERPOINT},
    {OLE(0x00044851), RE_MSPOWERPOINT},
    {OLE(0x000498C4), RE_MSPOWERPOINT},
    {G(0x817246F0, 0x720A, 0x11CF, 0x87, 0x18, 0x00, 0xAA, 0x00, 0x60, 0x26, 0x3B), RE_MSPOWERPOINT},
    {G(0x59850400, 0x6664, 0x101B, 0xB2, 0x1C, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B), RE_MSBINDER},
    {OLE(0x00020803), RE_MSGRAPH},
    {OLE(0x000C1084), RE_IS},
    {OLE(0x000C1080), RE_IS},
    {OLE(0x000C1086), RE_IS},
    {OLE(0x000C1082), RE_IS},
    {G(0x597CAA70, 0x72AA, 0x11CF, 0x83, 0x1E, 0x52, 0x41, 0x53, 0x48, 0x00, 0x00), RE_FLASHPROJECT},
    {OLE(0x00020D0B), RE_MSMSG},
    {OLE(0x0006F046), RE_OUTLOOK_TEMPLATE},
};

bool SameBytes(const Byte* A, const TGUIDBytes& B) { return std::memcmp(A, B.B, 16) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Header and directory entry tests
// ---------------------------------------------------------------------------------------------------

bool IsOleDocHeaderValid(const void* Header, Cardinal SectorsCount, Cardinal BytesPerSector) {
  if (!Header || BytesPerSector == 0) return false;
  const TOleDocFileHeader H = ToHeader(Header);
  if (std::memcmp(H.Magic, OleDocMagic, 8) != 0) return false;
  const Word Shift = H.BigBlockSize_log2, MiniShift = H.SmallBlockSize_log2;
  // Blocks are 512 or 4096 bytes. Small blocks may not be larger, or the shifts by Shift -
  // MiniShift below would be negative.
  if ((Shift != 9 && Shift != 12) || Shift < MiniShift) return false;
  // How many blocks the allocation table can describe: its entries take four bytes, so a 512-byte
  // table block holds 128 and two of them give 256.
  const UInt64 E = UInt64(H.BlocksCount) << (Shift - 2);
  // Block numbers stay below the range of special marks, and the reader can keep the same product
  // in 32 bits as FMaxBlocks.
  if (E >= 0xFFFFFFF0) return false;
  // A block must have an entry in the table and start no further than the device reaches. With
  // Shift 12 and 512-byte sectors, block 10 is compared as sector 80.
  const auto BlockFits = [&](Cardinal Block) {
    return Block < E && (UInt64(Block) << Shift) / BytesPerSector <= SectorsCount;
  };
  if (H.SBlocksFirstBlock != OLEDOC_END_OF_CHAIN && !BlockFits(H.SBlocksFirstBlock)) return false;
  if (H.XBlocksFirstBlock != OLEDOC_END_OF_CHAIN && !BlockFits(H.XBlocksFirstBlock)) return false;
  // The directory gets no exemption for an end-of-chain mark: without a directory there is no root
  // entry to find.
  if (!BlockFits(H.PropertyFirstBlock)) return false;
  if (H.SBlocksBlocksCount > (E << (Shift - MiniShift)) || H.XBlocksBlocksCount > H.BlocksCount) return false;
  // The end-of-chain mark passed the tests above; together with a nonzero count it fails here,
  // because a chain that has blocks needs a real first one.
  if (H.SBlocksBlocksCount > 0 && H.SBlocksFirstBlock >= E) return false;
  if (H.XBlocksBlocksCount > 0 && H.XBlocksFirstBlock >= E) return false;
  return (UInt64(H.SBlocksBlocksCount) >> (Shift - MiniShift)) + H.XBlocksBlocksCount <= H.BlocksCount;
}

// Sorts the 128 bytes at Entry into a kind by plausibility alone; nothing it points to is read.
// The limits come from the caller: the checker passes the device's sectors, the reader passes the
// blocks its table can describe with a unit of 512.
TOleDocPropertyKind GetOleDocPropertyKind(const void* Entry, UInt64 SectorsCount, Cardinal BytesPerSector,
                                          bool CheckRootName) {
  const auto* P = static_cast<const Byte*>(Entry);
  const TOleDocProperty E = ToProperty(Entry);
  // The limit in units of 512 bytes, whatever the sector size: 1000 sectors of 4096 bytes give
  // 8000.
  const UInt64 U = SectorsCount * BytesPerSector / 512;
  const auto AllZero = [&](size_t From, size_t To) {
    return std::all_of(P + From, P + To, [](Byte B) { return B == 0; });
  };
  const auto LinkOrNull = [](Cardinal V) { return V == 0 || V == OLEDOC_PROPERTY_NULL; };
  // Four 128-byte entries fit in 512 bytes, so entry 41 lies in unit 10 of the directory, and that
  // unit must not exceed the limit.
  const auto LinkFits = [&](Cardinal V) { return V == OLEDOC_PROPERTY_NULL || (V >> 2) <= U; };

  if (E.PropertyType == OLEDOC_PROPERTY_TYPE_EMPTY) {
    // The zero ranges skip bytes 68 to 79, where the three links are: an unused entry may hold
    // either zero or the null mark in them.
    if (AllZero(0, 68) && LinkOrNull(E.PrevProperty) && LinkOrNull(E.NextProperty) &&
        LinkOrNull(E.ChildProperty) && AllZero(80, 128))
      return odpkEmpty;
    return odpkInvalid;
  }
  if (E.PropertyType >= 16 || E.NodeColor >= 2) return odpkInvalid;
  if (E.StreamSize > 0) {
    if ((E.StreamSize >> 9) > U) return odpkInvalid;
    // Streams under 4096 bytes are numbered in small blocks, taken as 64 bytes and thus eight to a
    // unit: start block 80 is compared as unit 10.
    if ((E.StreamSize < 4096 ? E.StreamStartBlock >> 3 : E.StreamStartBlock) > U) return odpkInvalid;
  } else if (E.StreamStartBlock != OLEDOC_END_OF_CHAIN) {
    return odpkInvalid;
  }
  const size_t N = NameLength(E);
  // NameSize counts bytes and includes the closing zero: "Root Entry" has ten characters and needs
  // 22. Without CheckRootName a size that leaves the zero out, here 20, is accepted as well.
  if (E.NameSize == 0 || (E.NameSize != (N + 1) * 2 && (CheckRootName || E.NameSize != N * 2))) return odpkInvalid;
  if (!LinkFits(E.NextProperty) || !LinkFits(E.PrevProperty)) return odpkInvalid;
  if (E.PropertyType == OLEDOC_PROPERTY_TYPE_DIR) {
    if (E.StreamSize != 0 || E.StreamStartBlock != 0 || !LinkFits(E.ChildProperty)) return odpkInvalid;
  } else if (E.PropertyType == OLEDOC_PROPERTY_TYPE_FILE || E.PropertyType == OLEDOC_PROPERTY_TYPE_LOCKBYTES) {
    if (E.ChildProperty != OLEDOC_PROPERTY_NULL) return odpkInvalid;
  }
  switch (E.PropertyType) {
    case OLEDOC_PROPERTY_TYPE_DIR: return odpkNodeDir;
    case OLEDOC_PROPERTY_TYPE_FILE: return odpkNodeFile;
    case OLEDOC_PROPERTY_TYPE_LOCKBYTES: return odpkLockBytes;
    case OLEDOC_PROPERTY_TYPE_PROPERTY: return odpkProperty;
    case OLEDOC_PROPERTY_TYPE_ROOT:
      // The checker insists on the name because it judges arbitrary sectors; the reader already
      // knows where the entry is and does without it.
      return (!CheckRootName || NameIs(E, "Root Entry")) ? odpkRootEntry : odpkInvalid;
    default: return odpkUnknown;
  }
}

// An identifier that is not in the table gives an empty list, which leaves SuggestFileType at
// odftUnknown.
std::vector<Cardinal> FindRootEntryFamilies(const Byte* GUID) {
  std::vector<Cardinal> R;
  for (const TGUIDsIndex& I : GUIDsTable)
    if (SameBytes(GUID, I.GUID)) R.push_back(I.Value);
  return R;
}

// ---------------------------------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------------------------------

// Runs of whole sectors of the document seen as one stream; sector N starts at byte (N + 1) shl Shift.
class TOleDocReader::TRunStream : public TStream64 {
public:
  // The runs, pairs of first sector and sector count, are copied; the document is only referenced
  // and has to outlive this stream.
  TRunStream(TStream64& Document, Word Shift, const TRuns& Runs, Int64 Size)
      : FDocument(Document), FShift(Shift), FRuns(Runs), FSize(Size) {}

  // Reads across run borders, one part per run, and answers the bytes really read. The count is
  // short when the size, the runs or the document end early, so callers compare it with what they
  // asked for.
  Int64 Read64(void* Buffer, Int64 Count) override {
    Int64 Done = 0;
    auto* To = static_cast<Byte*>(Buffer);
    while (Count > 0 && FPosition < FSize) {
      // The run that holds the position.
      UInt64 Skip = UInt64(FPosition);
      size_t R = 0;
      // With 512-byte sectors and the runs {5, 2} and {9, 1}, position 1100 passes the first run's
      // 1024 bytes and leaves Skip at 76; the read then starts at (9 + 1) * 512 + 76 = 5196.
      for (; R < FRuns.size(); ++R) {
        const UInt64 RunBytes = UInt64(FRuns[R][1]) << FShift;
        if (Skip < RunBytes) break;
        Skip -= RunBytes;
      }
      if (R == FRuns.size()) break;
      const UInt64 RunBytes = UInt64(FRuns[R][1]) << FShift;
      const Int64 Part = Int64(std::min<UInt64>({RunBytes - Skip, UInt64(Count), UInt64(FSize - FPosition)}));
      const Int64 From = Int64(((UInt64(FRuns[R][0]) + 1) << FShift) + Skip);
      // The seek is repeated for every part because the other streams of the reader move the
      // position of the same document.
      if (FDocument.Seek64(From, soFromBeginning) != From) break;
      const Int64 Got = FDocument.Read64(To, Part);
      if (Got <= 0) break;
      To += Got;
      Done += Got;
      Count -= Got;
      FPosition += Got;
      if (Got < Part) break;
    }
    return Done;
  }
  Int64 Write64(const void*, Int64) override { return 0; }
  Int64 Seek64(Int64 Offset, Word Origin) override {
    const Int64 Base = Origin == soFromBeginning ? 0 : (Origin == soFromCurrent ? FPosition : FSize);
    const Int64 To = Base + Offset;
    // A refused seek leaves the position as it was. Seeking to the very end is allowed, and a read
    // there gives 0 bytes.
    if (To < 0 || To > FSize) return -1;
    FPosition = To;
    return FPosition;
  }
  Int64 Size() const { return FSize; }

private:
  TStream64& FDocument;
  Word FShift;
  TRuns FRuns;
  Int64 FSize;
  Int64 FPosition = 0;
};

// Reads and tests the header, then builds the streams. An exception while the header is read only
// marks it invalid, but one thrown while the streams are built reaches the caller.
TOleDocReader::TOleDocReader(bool OwnStream, TStream64* Stream) : FOwnStream(OwnStream), FDocument(Stream) {
  Byte Raw[512];
  try {
    if (!FDocument || FDocument->Seek64(0, soFromBeginning) != 0 || FDocument->Read64(Raw, 512) != 512) return;
    FHeader = ToHeader(Raw);
    const Int64 Size = FDocument->GetSize();
    // The header test takes a count of sectors, hence the size divided by 512.
    FGotValidHeader = Size >= 0 && IsOleDocHeaderValid(Raw, Cardinal(UInt64(Size) >> 9), 512);
  } catch (const std::exception&) {
    FGotValidHeader = false;
  }
  if (!FGotValidHeader) return;
  FBlockSize = 1 << FHeader.BigBlockSize_log2;
  FSBlockSize = 1 << FHeader.SmallBlockSize_log2;
  FMaxBlocks = FHeader.BlocksCount << (FHeader.BigBlockSize_log2 - 2);
  FBlockBuffer.resize(size_t(FBlockSize));
  // The order matters: the directory's chain is followed through the table stream, and the
  // small-block storage starts where the directory's first entry says.
  CreateBATStream();
  CreatePropertyStream();
  CreateSBATStreams();
}

TOleDocReader::~TOleDocReader() {
  // The streams refer to the document, so they go before it may be deleted. It is deleted only
  // when the reader was told to own it.
  FBATStream.reset();
  FSBATStream.reset();
  FSBATStorage.reset();
  FPropertiesStream.reset();
  if (FOwnStream) delete FDocument;
}

Int64 TOleDocReader::BATStreamSize() const { return FBATStream ? FBATStream->Size() : 0; }
Int64 TOleDocReader::PropertiesStreamSize() const { return FPropertiesStream ? FPropertiesStream->Size() : 0; }
Int64 TOleDocReader::SBATStorageSize() const { return FSBATStorage ? FSBATStorage->Size() : 0; }

// Block 0 starts behind the header, which takes up one block of its own, hence the + 1.
// FBlockBuffer is shared: the next load replaces what IsAllocationBlockValid and CreateBATStream
// look at.
bool TOleDocReader::LoadBlock(Cardinal Block) {
  const Int64 From = Int64((UInt64(Block) + 1) << FHeader.BigBlockSize_log2);
  return FDocument->Seek64(From, soFromBeginning) == From &&
         FDocument->Read64(FBlockBuffer.data(), FBlockSize) == FBlockSize;
}

// Only the first 128 entries are looked at, whatever the sector size: no entry may point past the table,
// and no two chains may continue into the same sector.
bool TOleDocReader::IsAllocationBlockValid() const {
  const UInt64 Limit = UInt64(FMaxBlocks) + 1;
  Cardinal Entries[128];
  std::memcpy(Entries, FBlockBuffer.data(), sizeof Entries);
  for (const Cardinal V : Entries)
    if (V > Limit && V < 0xFFFFFFF0) return false;
  // Sorting a copy brings equal entries together and moves the special marks to the end. The first
  // value above Limit therefore closes the test with success, since marks may repeat: 5, 7, 7
  // fails, while 5, 7 and two end marks pass.
  std::sort(std::begin(Entries), std::end(Entries));
  for (size_t I = 1; I < 128; ++I) {
    if (Entries[I] > Limit) return true;
    if (Entries[I] == Entries[I - 1]) return false;
  }
  return true;
}

// Follows a chain through the allocation table and joins neighbouring blocks into runs. First is
// taken without a test and is in the result even when ByteLimit is 0. With the links 3 to 4, 4 to
// 5, 5 to 9 and an end mark at 9, the result is {3, 3}, {9, 1}.
TOleDocReader::TRuns TOleDocReader::GetRunList(Cardinal First, UInt64 ByteLimit) {
  TRuns Runs{{First, 1}};
  UInt64 Counted = UInt64(FBlockSize);
  // A chain that comes back to a sector it passed loops for ever: it ends there.
  std::unordered_set<Cardinal> Seen{First};
  Cardinal Current = First;
  // Whole blocks are counted, so a limit of 1000 bytes with 512-byte blocks takes two.
  while (Counted < ByteLimit && FBATStream) {
    const Int64 At = Int64(Current) * 4;
    if (FBATStream->Seek64(At, soFromBeginning) != At) break;
    Byte Raw[4];
    if (FBATStream->Read64(Raw, 4) != 4) break;
    const Cardinal Next = Cardinal(Raw[0]) | (Cardinal(Raw[1]) << 8) | (Cardinal(Raw[2]) << 16) | (Cardinal(Raw[3]) << 24);
    // End and free marks are above FMaxBlocks, so this one comparison ends the chain at them and
    // at damaged links alike.
    if (Next >= FMaxBlocks || !Seen.insert(Next).second) break;
    if (UInt64(Runs.back()[0]) + Runs.back()[1] == Next)
      ++Runs.back()[1];
    else
      Runs.push_back({Next, 1});
    Counted += UInt64(FBlockSize);
    Current = Next;
  }
  return Runs;
}

// Collects the blocks that hold the allocation table, first from the 109 places in the header,
// then from the chain of extension blocks. Their order has to be kept, because the entry of block
// N is read at byte N * 4 of the resulting stream.
void TOleDocReader::CreateBATStream() {
  TRuns Runs;
  const auto Append = [&](Cardinal Block) {
    if (!Runs.empty() && UInt64(Runs.back()[0]) + Runs.back()[1] == Block)
      ++Runs.back()[1];
    else
      Runs.push_back({Block, 1});
  };
  if (LoadBlock(FHeader.BlockAllocationTable[0]) && IsAllocationBlockValid()) {
    Append(FHeader.BlockAllocationTable[0]);
    bool Complete = true;
    for (size_t I = 1; I < 109; ++I) {
      const Cardinal Block = FHeader.BlockAllocationTable[I];
      if (Block == OLEDOC_FREE_BLOCK) break;
      if (!LoadBlock(Block) || !IsAllocationBlockValid()) {
        // Leaving out a bad block and going on would shift the entries of all later ones, so the
        // table is cut here and the extension blocks are not used either.
        Complete = false;
        break;
      }
      Append(Block);
    }
    if (Complete && FHeader.XBlocksBlocksCount > 0) {
      Cardinal Block = FHeader.XBlocksFirstBlock;
      const size_t PerBlock = size_t(FBlockSize) / 4;
      // The header's count bounds the loop, so extension blocks that link in a circle cannot hold
      // it for ever.
      for (Cardinal N = 0; N < FHeader.XBlocksBlocksCount; ++N) {
        if (!LoadBlock(Block) || !IsAllocationBlockValid()) break;
        const auto Entry = [&](size_t I) {
          Cardinal V;
          std::memcpy(&V, FBlockBuffer.data() + I * 4, 4);
          return V;
        };
        // The last entry is not a table block but the number of the next extension block: a
        // 512-byte block gives 127 table blocks and one link. Both are read from FBlockBuffer, so
        // the link has to be taken before the next load.
        for (size_t I = 0; I + 1 < PerBlock; ++I)
          if (Entry(I) < FMaxBlocks) Append(Entry(I));
        Block = Entry(PerBlock - 1);
        if (Block >= FMaxBlocks) break;
      }
    }
  }
  UInt64 Count = 0;
  for (const auto& R : Runs) Count += R[1];
  // When the first table block was not valid, this stream is empty and GetRunList stops after the
  // first block of a chain.
  FBATStream = std::make_unique<TRunStream>(*FDocument, FHeader.BigBlockSize_log2, Runs,
                                            Int64(Count << FHeader.BigBlockSize_log2));
}

// The directory entry does not tell its own length here, so the limit is all the blocks the table
// can describe, and the chain's end normally comes first.
void TOleDocReader::CreatePropertyStream() {
  const TRuns Runs = GetRunList(FHeader.PropertyFirstBlock, UInt64(FMaxBlocks) * UInt64(FBlockSize));
  UInt64 Count = 0;
  for (const auto& R : Runs) Count += R[1];
  FPropertiesStream = std::make_unique<TRunStream>(*FDocument, FHeader.BigBlockSize_log2, Runs,
                                                   Int64(Count << FHeader.BigBlockSize_log2));
}

void TOleDocReader::CreateSBATStreams() {
  // Leaves FSBATStorage null, which ReadPropertyFirstBlock takes to mean that no small stream can
  // be read.
  if (FHeader.SBlocksBlocksCount == 0) return;
  const UInt64 Limit = UInt64(FMaxBlocks) * UInt64(FBlockSize);
  TRuns Runs = GetRunList(FHeader.SBlocksFirstBlock, Limit);
  UInt64 Count = 0;
  for (const auto& R : Runs) Count += R[1];
  FSBATStream = std::make_unique<TRunStream>(*FDocument, FHeader.BigBlockSize_log2, Runs,
                                             Int64(Count << FHeader.BigBlockSize_log2));
  Byte Raw[OLEDOC_PROPERTY_SIZE];
  Int64 StorageSize = 0;
  Runs.clear();
  if (FPropertiesStream->Seek64(0, soFromBeginning) == 0 &&
      FPropertiesStream->Read64(Raw, OLEDOC_PROPERTY_SIZE) == OLEDOC_PROPERTY_SIZE &&
      GetOleDocPropertyKind(Raw, FMaxBlocks, 512, false) == odpkRootEntry) {
    const TOleDocProperty Root = ToProperty(Raw);
    // The root entry's own stream is the storage that the small blocks are cut from.
    Runs = GetRunList(Root.StreamStartBlock, Root.StreamSize);
    Count = 0;
    for (const auto& R : Runs) Count += R[1];
    // The smaller of chain and declared size: a broken chain must not promise bytes it lacks, and
    // the unused rest of the last block does not count.
    StorageSize = Int64(std::min<UInt64>(Count << FHeader.BigBlockSize_log2, Root.StreamSize));
  }
  // Built even when the root entry was refused; it then has no runs and size 0, and reads from it
  // give nothing.
  FSBATStorage = std::make_unique<TRunStream>(*FDocument, FHeader.BigBlockSize_log2, Runs, StorageSize);
}

// Reads the 128 bytes of entry Index, without testing them. Past the directory's end it throws
// EReadError, and the endless loops of WordKind and ExcelKind depend on that to finish.
TOleDocProperty TOleDocReader::GetProperty(Cardinal Index) {
  Byte Raw[OLEDOC_PROPERTY_SIZE];
  const Int64 At = Int64(Index) * OLEDOC_PROPERTY_SIZE;
  if (!FGotValidHeader || !FPropertiesStream || FPropertiesStream->Seek64(At, soFromBeginning) != At ||
      FPropertiesStream->Read64(Raw, OLEDOC_PROPERTY_SIZE) != OLEDOC_PROPERTY_SIZE)
    throw EReadError("Stream read error");
  return ToProperty(Raw);
}

// Reads from the start of an entry's stream and stays inside its first block, so no chain is
// followed. Answers the bytes read, 0 on failure; a caller gets at most one small block of a small
// stream, however much it asks for.
Integer TOleDocReader::ReadPropertyFirstBlock(const TOleDocProperty& Entry, void* Buffer, Integer Count) {
  if (!FGotValidHeader || Count <= 0) return 0;
  TStream64* From;
  Int64 At;
  Int64 Want;
  // Streams below the header's threshold lie in small blocks. The root's stream lies in whole
  // blocks whatever its size, since it is the storage itself.
  if (Entry.StreamSize >= FHeader.BigFileSize || Entry.PropertyType == OLEDOC_PROPERTY_TYPE_ROOT) {
    From = FDocument;
    At = Int64((UInt64(Entry.StreamStartBlock) + 1) << FHeader.BigBlockSize_log2);
    Want = std::min<Int64>({Int64(Count), Int64(Entry.StreamSize), Int64(FBlockSize)});
  } else {
    if (!FSBATStorage) return 0;
    From = FSBATStorage.get();
    // No + 1 here, because the storage stream has no header in front: with 64-byte small blocks,
    // block 5 starts at byte 320.
    At = Int64(UInt64(Entry.StreamStartBlock) << FHeader.SmallBlockSize_log2);
    Want = std::min<Int64>({Int64(Count), Int64(Entry.StreamSize), Int64(FSBlockSize)});
  }
  if (Want <= 0 || From->Seek64(At, soFromBeginning) != At) return 0;
  const Int64 Got = From->Read64(Buffer, Want);
  return Got > 0 ? Integer(Got) : 0;
}

// Looks for the main stream from entry 1 on, entry 0 being the root. When none can be read or
// recognized, the answer is a plain document, as the class identifier already said Word.
TOleDocFileType TOleDocReader::WordKind() {
  try {
    for (Cardinal I = 1;; ++I) {
      const TOleDocProperty E = GetProperty(I);
      if (E.Name[0] != u'W' || !NameIs(E, "WordDocument")) continue;
      Byte Head[12];
      if (ReadPropertyFirstBlock(E, Head, 12) != 12) continue;
      // The second byte is the high half of the stream's leading identifier word; bit 0 of byte 10
      // marks a template.
      if (Head[1] == 0xA5 || Head[1] == 0xA6) return (Head[10] & 1) ? odftMSWord_Dot : odftMSWord_Doc;
    }
  } catch (const EReadError&) {
  }
  return odftMSWord_Doc;
}

TOleDocFileType TOleDocReader::ExcelKind() {
  try {
    for (Cardinal I = 1;; ++I) {
      const TOleDocProperty E = GetProperty(I);
      if ((E.Name[0] != u'B' && E.Name[0] != u'W') || (!NameIs(E, "Book") && !NameIs(E, "Workbook"))) continue;
      Byte Head[512];
      const Integer Got = ReadPropertyFirstBlock(E, Head, 512);
      // The stream has to open with a beginning-of-file record of type 0x0809. Six bytes are its
      // type, its length and the type of the record that follows when it is empty.
      if (Got < 6 || (Head[0] | (Head[1] << 8)) != 0x0809) continue;
      const Integer L = Head[2] | (Head[3] << 8);
      // The record after the first tells the kind. Its type is at 4 + L, so a length of 16 puts it
      // in bytes 20 and 21; the bound keeps index 5 + L inside the bytes read, at most 63 when Got
      // is 64.
      if (L <= Got - 6) {
        const Word Next = Word(Head[4 + L] | (Head[5 + L] << 8));
        if (Next == 0x0060) return odftMSExcel_Xlt;
        if (Next == 0x0087) return odftMSExcel_Xla;
      }
      return odftMSExcel_Xls;
    }
  } catch (const EReadError&) {
  }
  return odftMSExcel_Xls;
}

TOleDocFileType TOleDocReader::SuggestFileType() {
  if (!FGotValidHeader) return odftUnknown;
  TOleDocProperty Root;
  try {
    Root = GetProperty(0);
  } catch (const EReadError&) {
    return odftUnknown;
  }
  if (Root.PropertyType != OLEDOC_PROPERTY_TYPE_ROOT) return odftUnknown;
  TOleDocFileType Result = odftUnknown;
  for (const Cardinal Family : FindRootEntryFamilies(Root.GUID)) {
    switch (Family) {
      case RE_MSWORD: Result = WordKind(); break;
      case RE_MSEXCEL: Result = ExcelKind(); break;
      case RE_MSPOWERPOINT:
        // Entry 24 is the one PowerPoint identifier that stands for add-ins.
        Result = SameBytes(Root.GUID, GUIDsTable[24].GUID) ? odftMSPowerPoint_Ppa : odftMSPowerPoint_Ppt;
        break;
      case RE_MSMSG: Result = odftMAPIMessage_Msg; break;
      case RE_OUTLOOK_TEMPLATE: Result = odftOutlookTemplate_Oft; break;
      case RE_MSBINDER: Result = odftMSBinder_Obd; break;
      case RE_MSGRAPH: Result = odftMSGraph_Gra; break;
      case RE_FLASHPROJECT: Result = odftFlashProjectFla; break;
      case RE_IS:
        if (SameBytes(Root.GUID, OLE(0x000C1084)) || SameBytes(Root.GUID, OLE(0x000C1080)))
          Result = odftInstallShield_Msi;
        else if (SameBytes(Root.GUID, OLE(0x000C1086)))
          Result = odftInstallShield_Msp;
        else if (SameBytes(Root.GUID, OLE(0x000C1082)))
          Result = odftInstallShield_Mst;
        break;
      default: break;
    }
    if (Result != odftUnknown) break;
  }
  return Result;
}

// Starts from the header block plus every block the table can describe and takes off the free
// entries at the table's end. One 512-byte table block gives 129 * 512 = 66048 bytes; if its last
// 28 entries are free, 51712 remain. Free entries in front of a used one still count, since their
// blocks lie inside the file.
Int64 TOleDocReader::SuggestFileSize() {
  if (!FGotValidHeader) return 0;
  Int64 Size = (Int64(FMaxBlocks) + 1) * FBlockSize;
  const Int64 TableSize = BATStreamSize();
  if (TableSize >= FBlockSize) {
    Int64 Index = TableSize / 4 - 1;
    // At most the entries of one table block and one more are looked at, which bounds the reads.
    for (Integer N = 0; N < FBlockSize / 4 + 1 && Index >= 0; ++N, --Index) {
      Byte Raw[4];
      if (FBATStream->Seek64(Index * 4, soFromBeginning) != Index * 4 || FBATStream->Read64(Raw, 4) != 4) break;
      // The AND of the four bytes is 0xFF only if each of them is, which is the mark of a free
      // block.
      if ((Raw[0] & Raw[1] & Raw[2] & Raw[3]) != 0xFF) break;
      Size -= FBlockSize;
    }
  }
  return Size;
}

// ---------------------------------------------------------------------------------------------------
// The checker
// ---------------------------------------------------------------------------------------------------

namespace {

struct TSubType {
  const char* Description;
  const char* CommonExt;
  const char* Category;
};
const TSubType SubTypes[16] = {
    {"MS Word Documents", ".doc", CatName_Documents},
    {"MS Word Templates", ".dot", CatName_Documents},
    {"MS Excel Documents", ".xls", CatName_Documents},
    {"MS Excel Templates", ".xlt", CatName_Documents},
    {"MS Excel Add-in files", ".xla", CatName_Documents},
    {"MS PowerPoint Presentations", ".ppt", CatName_Documents},
    {"MS PowerPoint Add-in files", ".ppa", CatName_Documents},
    {"MS Outlook Messages", ".msg", CatName_EmailsAndABooks},
    {"MS Outlook Templates", ".oft", CatName_EmailsAndABooks},
    {"MS Binder files", ".obd", CatName_Documents},
    {"MS Graph Charts", ".gra", CatName_Documents},
    {"Flash Movie Authoring files", ".fla", ""},
    {"InstallShield databases", ".msi", ""},
    {"InstallShield transforms", ".mst", ""},
    {"InstallShield patches", ".msp", ""},
    {"Unknown", "Unknown", ""},
};

// Row 15 answers for any index outside 0 to 14, among them the -1 that DetermineSubType gives for
// an unknown kind.
const TSubType& SubTypeOf(Integer Index) { return SubTypes[Index >= 0 && Index < 15 ? Index : 15]; }

}  // namespace

const TRawFileCheckerClass TOleDocChecker::Class{"TOleDocChecker", &TRawFileChecker::Class};

TRawFileSignature TOleDocChecker::GetSignature(Integer Index) {
  switch (Index) {
    case 0: return {OleDocMagic, Integer(sizeof OleDocMagic)};
    // The root entry's name is a signature of its own so that the identifier hands its sector to
    // CheckBuffer when the entry starts that sector.
    case 1: return {OleDocMagicBeta, Integer(sizeof OleDocMagicBeta)};
    case 2: return {RootEntrySign, Integer(sizeof RootEntrySign)};
    default: return {nullptr, 0};
  }
}

std::string TOleDocChecker::ExtList() {
  // The dots at both ends are needed: the identifier starts reading behind the first one and takes
  // an extension only when the next dot closes it.
  return ".DOC.WRI.RTF.WIZ.DOT.XLS.XLT.XLA.XLW.XLK.PPT.POT.PPA.PPS.PWZ.MSM.MSI.MSP.MST.ILG.OBD.OBT.MSG.OFT.GRA.FLA."
         "OPT.STG.TMP.MSC.DB.DAT.HM3.$$$.SIG.CFG.VCE.MNL.VBD.SUO.LIC.SST.SRS.CAG.MDZ.ADP.PRF.";
}

std::string TOleDocChecker::SubTypeDescription(Integer Index) { return SubTypeOf(Index).Description; }
std::string TOleDocChecker::SubTypeCommonExt(Integer Index) { return SubTypeOf(Index).CommonExt; }
std::string TOleDocChecker::SubTypeCategory(Integer Index) { return SubTypeOf(Index).Category; }

bool TOleDocChecker::SubTypeGetSelectedForRecovery(Integer Index) {
  return FSelected[Index >= 0 && Index < 16 ? size_t(Index) : 15];
}

void TOleDocChecker::SubTypeSetSelectedForRecovery(Integer Index, bool Value) {
  FSelected[Index >= 0 && Index < 16 ? size_t(Index) : 15] = Value;
}

Integer TOleDocChecker::DetermineSubType(TStream64& Stream, std::u16string* NameHolder) {
  if (NameHolder) NameHolder->clear();
  try {
    // The reader does not own the stream, so the caller keeps it, though its position has moved.
    TOleDocReader Reader(false, &Stream);
    const TOleDocFileType Type = Reader.SuggestFileType();
    return Type == odftUnknown ? -1 : Integer(Type);
  } catch (const std::exception&) {
    return -1;
  }
}

// Reports the file with the size on record, as when no root entry settled it, and ends its
// progress by clearing FLastFileSize.
void TOleDocChecker::ReportInProgress(TRawItem& Item) {
  Item.Kind = rikBeginningAndLength;
  Item.Beginning = FLastFileStartSector;
  Item.FileSize = FLastFileSize;
  Item.RunsCount = 0;
  Item.RunList = nullptr;
  FLastFileSize = 0;
}

// The root directory entry of the file in progress is where its header said: the size comes from the
// allocation table, read through the device.
void TOleDocChecker::SettleAtRoot(const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  std::unique_ptr<TOleDocReader> Reader;
  Int64 Size = 0;
  if (InData.DiskStream) {
    try {
      const UInt64 Sectors = (UInt64(FLastFileSize) + BPS - 1) / BPS;
      // The file as one contiguous run of the device.
      class TSpan : public TStream64 {
      public:
        // Shows the device from the file's first sector as if the file stood alone, so the reader
        // can count from byte 0. Reads stop at the given size; a seek beyond it succeeds, and the
        // read after it gives 0 bytes.
        TSpan(TStream64& Disk, Int64 Start, Int64 Size) : FDisk(Disk), FStart(Start), FSize(Size) {}
        Int64 Read64(void* Buffer, Int64 Count) override {
          if (Count <= 0 || FPosition >= FSize) return 0;
          const Int64 Part = std::min(Count, FSize - FPosition);
          if (FDisk.Seek64(FStart + FPosition, soFromBeginning) != FStart + FPosition) return 0;
          const Int64 Got = FDisk.Read64(Buffer, Part);
          if (Got > 0) FPosition += Got;
          return Got > 0 ? Got : 0;
        }
        Int64 Write64(const void*, Int64) override { return 0; }
        Int64 Seek64(Int64 Offset, Word Origin) override {
          const Int64 To = (Origin == soFromBeginning ? 0 : (Origin == soFromCurrent ? FPosition : FSize)) + Offset;
          if (To < 0) return -1;
          FPosition = To;
          return To;
        }

      private:
        TStream64& FDisk;
        Int64 FStart, FSize, FPosition = 0;
      };
      // The read cache fills whole blocks, so the span must not run past the device's end.
      const UInt64 Start = UInt64(FLastFileStartSector) * BPS;
      const UInt64 Device = UInt64(std::max<Int64>(InData.DiskSectorsCount, 0)) * BPS;
      const UInt64 Length = std::min<UInt64>({Sectors * BPS, UInt64(FLastFileSize), Device > Start ? Device - Start : 0});
      TSpan Span(*InData.DiskStream, Int64(Start), Int64(Length));
      TBufferedReadStream64 Buffered(Span, 65536);
      Reader = std::make_unique<TOleDocReader>(false, &Buffered);
      Size = Reader->SuggestFileSize();
      // The reader points at Buffered, which ends with this block while Reader lives outside it,
      // so it is let go here.
      Reader.reset();
    } catch (const std::exception&) {
      Reader.reset();
      Size = -1;
    }
  } else {
    Size = -1;
  }
  TRawItem& Item = OutData.Item;
  if (Size >= 0) {
    // Taken when the root entry lies inside the size; compared in bytes, since a device sector may hold
    // several of the document's sectors.
    // The run holds the whole document when its size is known: the sectors after the root entry are its own.
    Cardinal Sectors = FLastFileRootSector - FLastFileStartSector + 1;
    // With 4096-byte sectors and a root entry 512 bytes into the third sector, the size must
    // exceed 2 * 4096 + 512 = 8704. Otherwise the header's estimate stays and the run ends with
    // the root's sector.
    if (UInt64(Size) > UInt64(FLastFileRootSector - FLastFileStartSector) * BPS + FLastFileRootOffset) {
      FLastFileSize = Size;
      Sectors = Cardinal(std::max<UInt64>(Sectors, (UInt64(Size) + BPS - 1) / BPS));
    }
    FTempRunList = {0, FLastFileStartSector, Sectors};
    Item.Kind = rikRunListAndLength;
    Item.Beginning = FLastFileStartSector;
    Item.FileSize = FLastFileSize;
    Item.RunsCount = 1;
    // Points at a member, so the run holds only until the next file is settled; the identifier
    // copies it when it queues the item.
    Item.RunList = &FTempRunList;
    // Cleared only after Item.FileSize has taken the value; from here on no file is in progress.
    FLastFileSize = 0;
  } else {
    ReportInProgress(Item);
  }
  OutData.ItemRecognized = true;
  OutData.SectorRecognized = true;
}

// First is true on a signature hit and false for a sector the checker asked to follow. A header
// starts a file, and the root entry at the expected place settles it, reached by its own signature
// when it starts a sector and by following when it lies inside one.
void TOleDocChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  OutData.WantNextSector = false;
  const Cardinal BPS = InData.BytesPerSector;
  if (!InData.Buffer || BPS == 0 || InData.BufferSize < 2) return;
  const Byte* P = InData.Buffer;
  const UInt64 Available = UInt64(InData.BufferSize);
  const Cardinal Sector = InData.Sector;

  // On devices whose sectors hold several of the document's, the root entry may lie inside a sector: the
  // checker follows the sectors until that one.
  if (!First) {
    if (FLastFileSize > 0 && FLastFileRootOffset != 0 && Sector <= FLastFileRootSector) {
      if (Sector < FLastFileRootSector) {
        // The identifier drops a waiting checker that does not ask again, so the request is
        // renewed for each sector before the root's.
        OutData.WantNextSector = true;
      } else if (FLastFileRootOffset + UInt64(OLEDOC_PROPERTY_SIZE) <= Available &&
                 GetOleDocPropertyKind(P + FLastFileRootOffset, Cardinal(InData.DiskSectorsCount), BPS, true) ==
                     odpkRootEntry) {
        SettleAtRoot(InData, OutData);
      }
    }
    return;
  }

  if (P[0] == 0x52 && P[1] == 0x00) {
    // A root entry counts only in the exact sector the header named; one that belongs to another
    // document is passed over.
    if (Available >= UInt64(OLEDOC_PROPERTY_SIZE) && FLastFileSize > 0 && FLastFileRootOffset == 0 &&
        Sector == FLastFileRootSector &&
        GetOleDocPropertyKind(P, Cardinal(InData.DiskSectorsCount), BPS, true) == odpkRootEntry)
      SettleAtRoot(InData, OutData);
  } else if (Available >= 512 && IsOleDocHeaderValid(P, Cardinal(InData.DiskSectorsCount), BPS)) {
    // A new header while a file is in progress means its root entry was not met; it is reported
    // with its estimate before the fields below are overwritten.
    if (FLastFileSize > 0) {
      ReportInProgress(OutData.Item);
      OutData.ItemRecognized = true;
    }
    OutData.SectorRecognized = true;
    const TOleDocFileHeader H = ToHeader(P);
    const Word Shift = H.BigBlockSize_log2;
    const UInt64 MaxBlocks = UInt64(H.BlocksCount) << (Shift - 2);
    // Counted from the file's start. Directory block 20 with 512-byte blocks lies at 21 * 512 =
    // 10752: sector 21, offset 0, on a device with 512-byte sectors, but sector 2, offset 2560,
    // with 4096-byte ones.
    const UInt64 RootByte = (UInt64(H.PropertyFirstBlock) + 1) << Shift;
    FLastFileStartSector = Sector;
    // The most the allocation table can describe, with the header block; SettleAtRoot may lower
    // it.
    FLastFileSize = Int64((MaxBlocks + 1) << Shift);
    FLastFileRootSector = Cardinal(Sector + RootByte / BPS);
    FLastFileRootOffset = Cardinal(RootByte % BPS);
  }
  // A signature hit takes the checker off the sectors it follows; it asks again while the root is ahead.
  if (FLastFileSize > 0 && FLastFileRootOffset != 0 && Sector < FLastFileRootSector) OutData.WantNextSector = true;
}

// Hands out the file still in progress when the scan ends. Reporting clears it, so a second call
// answers false, which lets the identifier go on to the next checker.
bool TOleDocChecker::Finalize(TRawItem& Item) {
  if (FLastFileSize <= 0) return false;
  ReportInProgress(Item);
  return true;
}

void RegisterOleDoc() { RegisterRawFileChecker(std::make_unique<TOleDocChecker>()); }

}  // namespace kw
