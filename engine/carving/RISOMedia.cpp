// The box parser of ISO base media files and the JPEG 2000 codestream parser.
#include "engine/carving/RISOMedia.h"

#include <algorithm>

namespace kw {

// ---------------------------------------------------------------------------------------------------
// Box types
// ---------------------------------------------------------------------------------------------------

namespace {

// Box types with four bytes of version and flags after their header, whose children follow them.
const char* const KnownParentVersionedAtoms[] = {
    "ipro", "stsd", "drms", "drmi", "alac", "mp4a", "mp4s", "mp4v", "avc1", "avcp", "text", "jpeg", "tx3g", "rtp ",
    "enca", "encv", "enct", "encs", "samr", "sawb", "sawp", "s263", "sevc", "sqcp", "ssmv", "tmcd", "meta"};
// Versioned box types without children.
const char* const KnownChildVersionedAtoms[] = {
    "pdin", "mfhd", "tfhd", "trun", "tfra", "mfro", "mvhd", "iods", "drm ", "tkhd", "clef", "prof",
    "enof", "mdhd", "hdlr", "vmhd", "smhd", "hmhd", "nmhd", "gmhd", "url ", "urn ", "dref", "stts",
    "ctts", "stsz", "stz2", "stsc", "stco", "co64", "stss", "stsh", "stdp", "padb", "sdtp", "sbgp",
    "sbgp", "stps", "elst", "mehd", "trex", "subs", "xml ", "bxml", "iloc", "pitm", "infe", "iinf",
    "imif", "schm", "skcr", "key ", "iKMS", "iSFM", "ipmc", "srpp", "yrrc", "mean", "name", "data"};
// The counts catch a slip in the lists: two literals without a comma between them would silently
// merge into one.
static_assert(std::size(KnownParentVersionedAtoms) == 27 && std::size(KnownChildVersionedAtoms) == 60);
// Containers without version; any type not in the leaf set is taken for a container anyway, so this
// list documents the known ones and is not consulted.
[[maybe_unused]] const char* const KnownParentNonVersionedAtoms[] = {
    "moov", "moof", "traf", "mfra", "trak", "tref", "mdia", "tapt", "minf", "dinf", "stbl", "edts", "udta",
    "mvex", "sinf", "hnti", "hinf", "ilst", "----", "(..)", "schi", "srtp", "gnre", "cprt", "stik"};
static_assert(std::size(KnownParentNonVersionedAtoms) == 25);
// Box types without version and without children.
const char* const KnownChildNonVersionedAtoms[] = {
    "ftyp", "mdat", "free", "skip", "uuid", "frma", "user", "iviv", "righ", "name", "priv", "iSLT", "IKEY",
    "hint", "dpnd", "ipir", "mpod", "sync", "chap", "tims", "tsro", "snro", "rtp ", "sdp ", "name", "trpy",
    "nump", "tpyl", "totl", "npck", "maxr", "dmed", "dimm", "drep", "tmin", "tmax", "pmax", "dmax", "payt",
    "tpay", "alac", "avcC", "damr", "d263", "dawp", "devc", "dqcp", "dsmv", "bitr", "btrt", "m4ds", "ftab",
    "titl", "auth", "perf", "dscp", "albm", "rtng", "clsf", "kywd", "loci", "ID32", "esds", "jP  ", "jp2c"};
static_assert(std::size(KnownChildNonVersionedAtoms) == 65);

// The first character becomes the highest byte, as in BE32, so "moov" is 0x6D6F6F76 both here and
// when read from a file.
Cardinal CodeOf(const char* Text) {
  return (Cardinal(Byte(Text[0])) << 24) | (Cardinal(Byte(Text[1])) << 16) | (Cardinal(Byte(Text[2])) << 8) |
         Cardinal(Byte(Text[3]));
}

// A set of box types, built on first use and only read afterwards.
class TBoxTypeSet {
public:
  // Taking the arrays by reference keeps their lengths, so the lists need no end mark.
  template <size_t N, size_t M>
  TBoxTypeSet(const char* const (&A)[N], const char* const (&B)[M]) {
    for (const char* T : A) FCodes.push_back(CodeOf(T));
    for (const char* T : B) FCodes.push_back(CodeOf(T));
    // Has searches by halving, which needs sorted codes. Repeated entries, such as "sbgp" or
    // "name", are then neighbours and can be dropped.
    std::sort(FCodes.begin(), FCodes.end());
    FCodes.erase(std::unique(FCodes.begin(), FCodes.end()), FCodes.end());
  }
  bool Has(Cardinal Code) const { return std::binary_search(FCodes.begin(), FCodes.end(), Code); }

private:
  std::vector<Cardinal> FCodes;
};

bool IsVersioned(Cardinal Type) {
  static const TBoxTypeSet Set(KnownParentVersionedAtoms, KnownChildVersionedAtoms);
  return Set.Has(Type);
}

// A type in neither leaf list counts as a container, so unknown boxes are searched for children.
// "alac" and "rtp " are in a versioned list and in a leaf list: their version field is read, then
// their data is skipped.
bool IsLeaf(Cardinal Type) {
  static const TBoxTypeSet Set(KnownChildVersionedAtoms, KnownChildNonVersionedAtoms);
  return Set.Has(Type);
}

// The first byte may also be 0xA9, which begins the types of some metadata boxes. Zero bytes fail,
// so padding is not taken for a box header.
bool PlausibleBoxType(Cardinal Type) {
  const Byte B0 = Byte(Type >> 24);
  if (!((B0 >= 0x20 && B0 <= 0x7F) || B0 == 0xA9)) return false;
  for (const int Shift : {16, 8, 0}) {
    const Byte B = Byte(Type >> Shift);
    if (B < 0x20 || B > 0x7E) return false;
  }
  return true;
}

Cardinal BE32(const Byte* P) {
  return (Cardinal(P[0]) << 24) | (Cardinal(P[1]) << 16) | (Cardinal(P[2]) << 8) | Cardinal(P[3]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TJPEG2000Parser
// ---------------------------------------------------------------------------------------------------

TJPEG2000Parser::TJPEG2000Parser(Cardinal FileSector, Integer StartOffset, Cardinal BytesPerSector)
    : FFileSector(FileSector), FLastSector(FileSector), FStartOffset(StartOffset), FBytesPerSector(BytesPerSector) {}

// Ends the parse. The size reported is the last position known to be good, not the one where the
// fault was met.
void TJPEG2000Parser::Drop(bool FileOk) {
  FCurState = j2psDone;
  FFileOk = FileOk;
  FFileSize = FLastOkSize;
}

// FTileSize is what remains of the open tile-part. A segment that would overrun it is refused
// before the unsigned subtraction can wrap.
bool TJPEG2000Parser::CountInTile(UInt64 Bytes) {
  if (Bytes > FTileSize) return false;
  FTileSize -= Cardinal(Bytes);
  return true;
}

// Handles the byte after an FF. Accept counts that byte in FCurFileSize and the caller moves its
// own position on a true result; after a refusal neither moves, so the two stay in step.
bool TJPEG2000Parser::ProcessMarker(Byte Code) {
  const auto Accept = [&](TJPEG2000ParserState Next) {
    ++FCurFileSize;
    ++FMarkers;
    FLastOkSize = FCurFileSize;
    FCurState = Next;
    return true;
  };
  const auto Refuse = [&] {
    Drop(false);
    return false;
  };
  switch (Code) {
    case 0x00:
    case 0xFF:
      return Refuse();
    case 0x4F:  // start of codestream
      // The start mark is valid as the first marker only, since a second one would belong to
      // another codestream.
      return FMarkers != 0 ? Refuse() : Accept(j2psSeek);
    case 0x90:  // start of tile-part
      return FTileOpen ? Refuse() : Accept(j2psTileMarkerLengthHi);
    case 0x93:  // start of data: the rest of the tile-part follows
      // The marker's own 2 bytes belong to the tile-part. With a tile-part of 100 bytes and a
      // segment length of 10, 88 remain after the segment and 86 bytes of data are skipped.
      if (!FTileOpen || !CountInTile(2)) return Refuse();
      Accept(j2psSeek);
      FBytesToSkip = FTileSize;
      FTileSize = 0;
      FTileOpen = false;
      return true;
    case 0xD9:  // end of codestream
      // Accept comes first so that the end marker is part of FLastOkSize when Drop copies it. An
      // end inside an open tile-part marks the stream as bad.
      Accept(j2psDone);
      Drop(!FTileOpen);
      return true;
    default:
      return Accept(j2psMarkerLengthHi);
  }
}

// Returns how many bytes of this sector were used, counted from the start offset in the first one.
// The state is kept between calls, so a marker or length may be split across sectors; a gap in the
// sector numbers ends the parse.
Cardinal TJPEG2000Parser::ProcessSector(Cardinal Sector, const Byte* Data) {
  if (FCurState == j2psDone) return 0;
  if (FFed && Sector != FLastSector + 1) {
    Drop(false);
    return 0;
  }
  FFed = true;
  FLastSector = Sector;
  const Cardinal N = FBytesPerSector;
  Cardinal P = 0;
  if (FCurState == j2psStart) {
    // An offset equal to the sector size is allowed: the loop then does nothing and parsing begins
    // with the next sector.
    if (FStartOffset < 0 || Cardinal(FStartOffset) > N) {
      Drop(false);
      return 0;
    }
    P = Cardinal(FStartOffset);
    FCurState = j2psSeek;
  }
  const Cardinal From = P;
  const auto Consume = [&] {
    ++P;
    ++FCurFileSize;
  };
  while (P < N && FCurState != j2psDone) {
    // Pending data is passed over before the next byte is looked at. What exceeds this sector
    // stays in FBytesToSkip for the next call.
    if (FCurState == j2psSeek && FBytesToSkip > 0) {
      const UInt64 Step = std::min<UInt64>(FBytesToSkip, N - P);
      P += Cardinal(Step);
      FCurFileSize += Int64(Step);
      FBytesToSkip -= Step;
      continue;
    }
    const Byte B = Data[P];
    switch (FCurState) {
      case j2psSeek:
        if (B != 0xFF) {
          Drop(false);
          break;
        }
        // What came before this FF is complete, so it becomes the size to fall back on if the
        // marker proves bad.
        FLastOkSize = FCurFileSize;
        Consume();
        FCurState = j2psMarker;
        break;
      case j2psMarker:
        if (ProcessMarker(B)) ++P;
        break;
      case j2psMarkerLengthHi:
      case j2psTileMarkerLengthHi:
        FValue = Cardinal(B) << 8;
        Consume();
        FCurState = FCurState == j2psMarkerLengthHi ? j2psMarkerLengthLow : j2psTileMarkerLengthLow;
        break;
      case j2psMarkerLengthLow: {
        const Cardinal Length = FValue | B;
        Consume();
        // The length counts its own 2 bytes but not the marker's, hence the lower bound of 2 and
        // the extra 2 taken from the tile-part.
        if (Length < 2 || (FTileOpen && !CountInTile(2 + UInt64(Length)))) {
          Drop(false);
          break;
        }
        FBytesToSkip = Length - 2;
        FCurState = j2psSeek;
        break;
      }
      case j2psTileMarkerLengthLow:
        FSegmentLength = Word(FValue | B);
        Consume();
        // Ten bytes hold the length itself, the tile number, the 4-byte tile-part size and two
        // more bytes.
        if (FSegmentLength < 10) {
          Drop(false);
          break;
        }
        FCurState = j2psTileNHigh;
        break;
      case j2psTile:
      case j2psTileNHigh:
        Consume();
        FCurState = j2psTileNLow;
        break;
      case j2psTileNLow:
        Consume();
        FValue = 0;
        FCurState = j2psTileSizeHH;
        break;
      case j2psTileSizeHH:
      case j2psTileSizeHL:
      case j2psTileSizeLH:
        FValue = (FValue << 8) | B;
        Consume();
        // The step relies on the four size states being declared in a row, from HH to LL.
        FCurState = TJPEG2000ParserState(FCurState + 1);
        break;
      case j2psTileSizeLL: {
        const Cardinal Psot = (FValue << 8) | B;
        Consume();
        // The tile-part counts from its SOT marker: the marker, then the segment.
        if (Psot < 14 || UInt64(Psot) < 2 + UInt64(FSegmentLength)) {
          Drop(false);
          break;
        }
        FTileSize = Psot - 2 - FSegmentLength;
        FTileOpen = true;
        // Eight of the segment's bytes have been read: length, tile number and size. A segment of
        // 10 leaves 2 to skip.
        FBytesToSkip = FSegmentLength - 8u;
        FCurState = j2psSeek;
        break;
      }
      default:
        Drop(false);
        break;
    }
  }
  return P - From;
}

// ---------------------------------------------------------------------------------------------------
// TISOFileParser
// ---------------------------------------------------------------------------------------------------

TISOFileParser::TISOFileParser(Cardinal StartSector, Int64 MaxProcessedSize, Cardinal BytesPerSector)
    : FStartSector(StartSector), FLastOkSector(StartSector), FLastSector(StartSector), FBytesPerSector(BytesPerSector) {
  // The root level spans the whole allowed size and stays on the stack to the end;
  // MoveToParentContext does not remove it.
  NewContext(StartSector, 0, MaxProcessedSize);
}

TISOFileParser::~TISOFileParser() = default;

// A derived class returns true to stop the parse; this default lets it go on.
bool TISOFileParser::BoxData(Cardinal, Cardinal, Int64, Int64) { return false; }

void TISOFileParser::NewContext(Cardinal Sector, Cardinal Offset, Int64 MaxProcessedSize) {
  // A level that starts at a sector's end starts at the next sector.
  if (Offset >= FBytesPerSector) {
    // With 512-byte sectors, offset 512 in sector 7 becomes offset 0 in sector 8.
    Sector += Offset / FBytesPerSector;
    Offset %= FBytesPerSector;
  }
  TParserContext C;
  C.StartSector = Sector;
  C.StartOffset = Offset;
  C.MaxProcessedSize = MaxProcessedSize;
  FLevels.push_back(C);
}

// Closes the current level and any parents that are finished with it. A level's bytes are counted
// in that level alone while it is open, so they are added to the parent here. The loop stops at a
// parent that has room left and a box of known size, whose remaining data is then skipped; closing
// the root ends the parse.
void TISOFileParser::MoveToParentContext() {
  for (;;) {
    if (FLevels.size() <= 1) {
      FState = psDone;
      return;
    }
    const Int64 Closed = FLevels.back().ProcessedSize;
    FLevels.pop_back();
    TParserContext& Parent = Context();
    Parent.ProcessedSize += Closed;
    if (Parent.RemDataSize != 0) Parent.RemDataSize = std::max<Int64>(0, Parent.RemDataSize - Closed);
    BoxDone();  // the box whose data the closed level was
    if (Parent.ProcessedSize < Parent.MaxProcessedSize && Parent.BoxDataSize >= 0) {
      FState = psBoxData;
      return;
    }
  }
}

// Stops early by closing the levels one after another, so BoxDone is still called on the way out.
// FLastOkSize keeps its last value.
void TISOFileParser::Drop() {
  FSubParser.reset();
  while (FState != psDone) MoveToParentContext();
}

// Works out the file's size as if the box just opened were complete, going from the innermost
// level outwards. If a child has 8 bytes processed and 20 to come, S is 28; a parent with 8
// processed and 100 to come covers that, so S becomes 108.
void TISOFileParser::UpdateFileSize() {
  Int64 S = 0;
  for (auto It = FLevels.rbegin(); It != FLevels.rend(); ++It) {
    if (S < It->RemDataSize) S = It->ProcessedSize + It->RemDataSize;
    else S += It->ProcessedSize;
  }
  FLastOkSize = S;
  FLastOkSector = FLastSector;
}

// Meant for use between NextSector calls: a box whose data ended exactly with the sector is still
// in the data state then, with nothing remaining. Open-ended boxes carry a size of -1 and do not
// count.
bool TISOFileParser::NextBoxAtStartOfNextSector() const {
  if (FState != psBoxData && FState != psSubParser) return false;
  return Context().BoxDataSize >= 0 && Context().RemDataSize == 0;
}

Cardinal TISOFileParser::CanSkipSectors() const {
  if (FState != psBoxData || FBytesPerSector == 0) return 0;
  const TParserContext& C = Context();
  // Both the box and its level set a limit. With 1300 bytes left and 512-byte sectors, 2 can be
  // skipped and 276 bytes wait in the next one.
  const Int64 Left = std::min(C.RemDataSize, C.MaxProcessedSize - C.ProcessedSize);
  if (Left <= 0) return 0;
  return Cardinal(std::min<Int64>(Left / FBytesPerSector, 0xFFFFFFFF));
}

// Call this between sectors, when the last one has been used up. The caller must go on exactly
// this many sectors further, because FLastSector moves too and NextSector accepts only its
// successor.
Cardinal TISOFileParser::SkipSectors() {
  const Cardinal Count = CanSkipSectors();
  if (Count == 0) return 0;
  const Int64 Bytes = Int64(Count) * FBytesPerSector;
  TParserContext& C = Context();
  C.ProcessedSize += Bytes;
  C.RemDataSize -= Bytes;
  FLastSector += Count;
  return Count;
}

// Header parts follow one another in RawBox without a reset: 8 bytes of size and type, 8 more for
// a 64-bit size, then 4 of version. The version is therefore complete at byte 12, or at 20 after a
// 64-bit size.
void TISOFileParser::GatherHeaderByte(Byte Value) {
  TParserContext& C = Context();
  C.RawBox[C.psBytes++] = Value;
  ++C.ProcessedSize;
  if (FState == psBox && C.psBytes == 8) return HeaderComplete();
  if (FState == psBoxSize64 && C.psBytes == 16) {
    const UInt64 Large = (UInt64(BE32(C.RawBox + 8)) << 32) | BE32(C.RawBox + 12);
    C.Box.largeSize = Int64(Large);
    // ProcessedSize already includes the 16 header bytes, so what is left of the level is compared
    // with the size less 16. A size of 116 means 100 bytes of data.
    const UInt64 Room = C.ProcessedSize <= C.MaxProcessedSize ? UInt64(C.MaxProcessedSize - C.ProcessedSize) : 0;
    if (Large <= 15 || Large - 16 > Room) {
      FState = psBoxError;
      return;
    }
    C.BoxDataSize = Int64(Large - 16);
  } else if (FState == psBoxVersion && C.psBytes == (C.Box.size == 1 ? 20 : 12)) {
    C.Box.version = BE32(C.RawBox + C.psBytes - 4);
    // The version field is part of the box's data and is taken off. An open-ended box keeps its
    // -1.
    if (C.BoxDataSize >= 4) C.BoxDataSize -= 4;
    FState = psBoxDataStart;
    return;
  } else {
    return;
  }
  // A 64-bit size was read.
  if (IsVersioned(C.Box.btype)) {
    if (C.BoxDataSize < 4) FState = psBoxError;
    else FState = psBoxVersion;
  } else {
    FState = psBoxDataStart;
  }
}

// Chooses the next state from the size field: 1 announces a 64-bit size, 0 means up to the end of
// the level, and 2 to 7 cannot even hold the header. An error closes just this level, so the rest
// of the parent box is skipped and its siblings are still read.
void TISOFileParser::HeaderComplete() {
  TParserContext& C = Context();
  C.Box.size = BE32(C.RawBox);
  C.Box.btype = BE32(C.RawBox + 4);
  C.Box.largeSize = 0;
  C.Box.version = 0;
  const bool Versioned = IsVersioned(C.Box.btype);
  if (!PlausibleBoxType(C.Box.btype) || C.ProcessedSize > C.MaxProcessedSize) {
    FState = psBoxError;
  } else if (C.Box.size == 1) {
    // The level must hold the 8 bytes of the large size and go on past them.
    FState = C.ProcessedSize + 8 >= C.MaxProcessedSize ? psBoxError : psBoxSize64;
  } else if (C.Box.size == 0) {
    C.BoxDataSize = -1;
    FState = Versioned ? psBoxVersion : psBoxDataStart;
  } else if (C.Box.size < 8) {
    // ProcessedSize counts the 8 header bytes already, so they are taken off once before the box
    // is held against the level's limit.
    FState = psBoxError;
  } else if (C.ProcessedSize + Int64(C.Box.size) - 8 > C.MaxProcessedSize) {
    FState = psBoxError;
  } else {
    C.BoxDataSize = Int64(C.Box.size) - 8;
    if (Versioned) FState = C.BoxDataSize < 4 ? psBoxError : psBoxVersion;
    else FState = psBoxDataStart;
  }
}

void TISOFileParser::StartBoxData(Cardinal Sector, Cardinal Offset) {
  TParserContext& C = Context();
  // This must be set before UpdateFileSize, which counts the box's coming data through it.
  C.RemDataSize = C.BoxDataSize > 0 ? C.BoxDataSize : 0;
  ++C.BoxesCount;
  UpdateFileSize();
  // The data's absolute position is the level's start in bytes plus what has been processed in it,
  // this box's header included.
  const Int64 Position = Int64(C.StartSector) * FBytesPerSector + C.StartOffset + C.ProcessedSize;
  if (BoxData(C.Box.btype, C.Box.version, C.BoxDataSize, Position)) {
    Drop();
    return;
  }
  Int64 D = C.BoxDataSize;
  if (D < 0) {
    // Only an open-ended codestream box needs the sub-parser, since its length can be learned
    // solely from its contents.
    if (InvokeSubParsers() && C.Box.btype == FourCC("jp2c")) {
      if (Offset >= FBytesPerSector) {
        Sector += 1;
        Offset = 0;
      }
      FSubParser = std::make_unique<TJPEG2000Parser>(Sector, Integer(Offset), FBytesPerSector);
      FState = psSubParser;
      return;
    }
    // To the end of the level.
    D = C.MaxProcessedSize - C.ProcessedSize;
    C.RemDataSize = std::max<Int64>(D, 0);
    if (D <= 0) {
      BoxDone();
      MoveToParentContext();
      return;
    }
  }
  if (D > 0) {
    // Data shorter than 8 bytes cannot hold a box header, so it is skipped even in a container.
    if (D < 8 || IsLeaf(C.Box.btype)) {
      FState = psBoxData;
    } else {
      // The child level starts where the data does and may not pass its end. This level's counters
      // stand still until the child is closed.
      NewContext(Sector, Offset, D);
      FState = psBox;
    }
  } else {
    FState = psBox;
    C.psBytes = 0;
    BoxDone();
  }
}

// Hands the sector to the codestream parser. While that is still running the sector is used up;
// once it ends, Offset stops behind its last byte and the box gets its size from the codestream.
void TISOFileParser::RunSubParser(Cardinal Sector, const Byte* Data, Cardinal& Offset) {
  const Cardinal Consumed = FSubParser->ProcessSector(Sector, Data);
  Context().ProcessedSize += Consumed;
  if (!FSubParser->Dropped()) {
    Offset = FBytesPerSector;
    return;
  }
  Offset += Consumed;
  // A codestream that broke off leaves the box without a size: the file is incomplete.
  Context().BoxDataSize = FSubParser->FileOk() ? FSubParser->FileOkSize() : 0;
  FSubParser.reset();
  UpdateFileSize();
  BoxDone();
  MoveToParentContext();
}

// Runs the state machine over one sector. True asks for the next sector, false means the parse is
// over. A sector that does not follow the last one, allowing for skipped ones, ends it as well.
bool TISOFileParser::NextSector(Cardinal Sector, const Byte* Data) {
  if (FState == psDone) return false;
  if (FFed && Sector != FLastSector + 1) {
    Drop();
    return false;
  }
  FFed = true;
  FLastSector = Sector;
  const Cardinal N = FBytesPerSector;
  Cardinal P = 0;
  for (;;) {
    switch (FState) {
      case psDone:
        return false;
      case psStart:
        FState = psBox;
        continue;
      case psBoxError:
        // No input is needed to leave a damaged level, so this happens even at the sector's end.
        MoveToParentContext();
        continue;
      case psBox:
      case psBoxSize64:
      case psBoxVersion:
        if (P >= N) return true;
        // A level whose boxes fill it ends before another header.
        if (FState == psBox && Context().psBytes == 0 && Context().ProcessedSize >= Context().MaxProcessedSize) {
          MoveToParentContext();
          continue;
        }
        GatherHeaderByte(Data[P++]);
        continue;
      case psBoxDataStart:
        if (P >= N) return true;
        StartBoxData(Sector, P);
        continue;
      case psBoxData: {
        TParserContext& C = Context();
        // This is tested before the end of the sector: a 1024-byte file in 512-byte sectors is
        // then finished in its second call and asks for no third.
        if (C.ProcessedSize >= C.MaxProcessedSize) {
          MoveToParentContext();
          continue;
        }
        // Returning here leaves a used-up box in the data state, which NextBoxAtStartOfNextSector
        // depends on.
        if (P >= N) return true;
        if (C.RemDataSize > 0) {
          const Int64 Step = std::min<Int64>(C.RemDataSize, N - P);
          P += Cardinal(Step);
          C.ProcessedSize += Step;
          C.RemDataSize -= Step;
          continue;
        }
        // The data is used up but the level has room, so another header follows in the same level.
        FState = psBox;
        C.psBytes = 0;
        BoxDone();
        continue;
      }
      case psSubParser:
        if (P >= N) return true;
        RunSubParser(Sector, Data, P);
        continue;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// TISOFileStreamParser
// ---------------------------------------------------------------------------------------------------

TISOFileStreamParser::TISOFileStreamParser(TStream64& Stream, TOnBoxData OnBoxData)
    : TISOFileParser(0, std::max<Int64>(Stream.GetSize(), 0), 512), FOnBoxData(std::move(OnBoxData)), FStream(Stream) {}

void TISOFileStreamParser::Parse() {
  const Int64 Size = FStream.GetSize();
  if (Size <= 0) return;
  // Rounded up: 1000 bytes make 2 blocks, the second with 488 bytes of the file and zeros behind
  // them.
  const Int64 Blocks = (Size + 511) / 512;
  Byte Block[512];
  Cardinal Sector = 0;
  for (Int64 B = 0; B < Blocks;) {
    // The seek is repeated for each block because skipping jumps over data.
    FStream.Seek64(B * 512, soFromBeginning);
    std::fill(std::begin(Block), std::end(Block), Byte(0));
    const Int64 Want = std::min<Int64>(512, Size - B * 512);
    if (FStream.Read64(Block, Want) != Want) return;
    if (!NextSector(Sector, Block)) return;
    ++B;
    ++Sector;
    // Large data such as media samples is passed over without being read. The block index and the
    // sector number must move together, or NextSector would see a gap.
    const Cardinal Skipped = SkipSectors();
    B += Skipped;
    Sector += Skipped;
  }
}

bool TISOFileStreamParser::BoxData(Cardinal Type, Cardinal Version, Int64 DataSize, Int64 DataPosition) {
  auto Box = std::make_unique<TBoxData>();
  Box->btype = Type;
  Box->bversion = Version;
  Box->dataOffset = DataPosition;
  Box->dataSize = DataSize;
  // The box on top of the path is the parent, so it is taken before the new one is pushed. The
  // path owns the boxes; the pointer to a parent is valid while that parent is on the path.
  Box->Parent = FPath.empty() ? nullptr : FPath.back().get();
  FPath.push_back(std::move(Box));
  bool Stop = false;
  if (Type != 0 && FOnBoxData) {
    // The callback may read from the stream, so its position is put back afterwards. Setting Stop
    // makes the base class drop the parse.
    const Int64 Position = FStream.GetPosition();
    FOnBoxData(FStream, *FPath.back(), Stop);
    FStream.Seek64(Position, soFromBeginning);
  }
  return Stop;
}

void TISOFileStreamParser::BoxDone() {
  // BoxDone can be called with nothing left on the path, hence the test.
  if (!FPath.empty()) FPath.pop_back();
}

}  // namespace kw
