// The ISO media and JPEG 2000 codestream checkers: carving with the parsers, sub types from the brands
// and names from the iTunes metadata.
#include <algorithm>
#include <stdexcept>

#include "engine/carving/KWRawRecoveryCheckers.h"
#include "engine/carving/RISOMedia.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

using namespace rawcheck;

namespace {

// One file type as shown to the user and saved. ExtList holds its extensions between dots, so one
// string can list several, as the last row of the table does.
struct TISOFileTypeRow {
  const char* Category;
  const char* Description;
  const char* ExtList;
  const char* CommonExt;
  Cardinal MacOSCreator;
  Cardinal MacOSFileType;
};

// Indexed by TISOMediaFileType, so the rows must stay in the order of that enum. The last row,
// ftypGeneral, also supplies the checker's own category, description and extensions.
const TISOFileTypeRow sISOFileTypes[12] = {
    {CatName_MediaFiles, "3GPP Media Files", ".3GP.", ".3gp", 0, 0},
    {CatName_MediaFiles, "3GPP2 Media Files", ".3G2.", ".3g2", 0, 0},
    {CatName_MediaFiles, "MPEG 4 Files", ".MP4.", ".mp4", 0, 0},
    {CatName_Pictures, "JPEG 2000 Images (JP2)", ".JP2.", ".jp2", 0, 0},
    {CatName_MediaFiles, "Motion JPEG 2000", ".MJ2.", ".mj2", 0, 0},
    {CatName_MediaFiles, "iTunes Audio", ".M4A.", ".m4a", 0, 0},
    {CatName_MediaFiles, "iTunes Audio Books", ".M4B.", ".m4b", 0, 0},
    {CatName_MediaFiles, "iTunes Protected Audio", ".M4P.", ".m4p", 0, 0},
    {CatName_MediaFiles, "iTunes Video", ".M4V.", ".m4v", 0, 0},
    {CatName_MediaFiles, "Mobile QuickTime (.MQV)", ".MQV.", ".mqv", 0, 0},
    {CatName_MediaFiles, "QuickTime Movies", ".MOV.", ".mov", 0, 0},
    {CatName_MediaFiles, "ISO Media Files", ".3GP.3G2.MP4.JP2.MJ2.M4A.M4B.M4P.M4V.MQV.MOV.MP4V.", ".mp4", 0, 0},
};

// Any index outside 0 to 10 gives the general row. That includes the -1 DetermineSubType returns
// for a file without a known brand, so callers can pass its result straight on.
const TISOFileTypeRow& Row(Integer Index) { return sISOFileTypes[Index >= 0 && Index <= 10 ? Index : 11]; }

// One above the largest byte value, so it can't be mistaken for a byte to match. This is why the
// masks are arrays of Word and not of Byte.
constexpr Word Any = 0x100;
// A size pattern, then the box type.
const Word sMasks[9][8] = {
    {Any, Any, Any, Any, 'm', 'o', 'o', 'v'}, {Any, Any, Any, Any, 'm', 'd', 'a', 't'},
    {0x00, Any, Any, Any, 'f', 'r', 'e', 'e'}, {0x00, Any, Any, Any, 'j', 'u', 'n', 'k'},
    {Any, Any, Any, Any, 'p', 'n', 'o', 't'},  {0x00, Any, Any, Any, 's', 'k', 'i', 'p'},
    {0x00, Any, Any, Any, 'w', 'i', 'd', 'e'}, {Any, Any, Any, Any, 'f', 't', 'y', 'p'},
    {Any, Any, Any, Any, 'j', 'P', ' ', ' '},
};

const Byte sJ2K[] = {0xFF, 0x4F, 0xFF, 0x51};

// Reads four bytes without a check, so the caller must know they are there. Each byte is widened
// before the shift, which keeps a first byte of 0x80 or more out of the sign bit of an int.
Cardinal BE32(const Byte* P) {
  return (Cardinal(P[0]) << 24) | (Cardinal(P[1]) << 16) | (Cardinal(P[2]) << 8) | Cardinal(P[3]);
}

// Tab, line feed, carriage return and printable ASCII. Zero and bytes from 0x80 up don't count, so
// a box size below 16 MB, whose first byte is zero, already shows that a sector isn't plain text.
bool IsTextByte(Byte B) { return B == 0x09 || B == 0x0A || B == 0x0D || (B >= 0x20 && B <= 0x7E); }

// Strict UTF-8: any ill-formed sequence gives an empty text.
std::u16string DecodeUtf8(const std::string& S) {
  bool Complete;
  std::u16string R = Utf8PrefixToWide(reinterpret_cast<const Byte*>(S.data()), S.size(), Complete);
  return Complete ? R : std::u16string();
}

}  // namespace

// Called once per brand, feeding each result back in, so a type can only be refined. From
// ftypGeneral, "mp42" gives MP4 and a following "M4A " gives iTunes audio; in the reverse order
// "M4A " comes first and "mp42" no longer changes it.
TISOMediaFileType ApplyISOBrand(TISOMediaFileType Type, Cardinal Brand) {
  switch (Type) {
    case ftyp3GPP:
      return Brand == FourCC("3g2a") ? ftyp3GPP2 : ftyp3GPP;
    // The iTunes types form a ladder: audio, audio book, protected audio, video. Each case falls
    // through to the steps above it, so a brand can move the type up but not down: after "M4P ", a
    // later "M4B " leaves it protected audio.
    case ftypM4A:
      if (Brand == FourCC("M4B ")) return ftypM4B;
      [[fallthrough]];
    case ftypM4B:
      if (Brand == FourCC("M4P ")) return ftypM4P;
      [[fallthrough]];
    case ftypM4P:
      return Brand == FourCC("M4V ") ? ftypM4V : Type;
    case ftypQT:
      return Brand == FourCC("mqt ") ? ftypMQT : ftypQT;
    // MP4 is looked up like the general type because it is the least specific result: a later,
    // more specific brand may still replace it. An unknown brand leaves the type as it was.
    case ftypMP4:
    case ftypGeneral: {
      struct TBrand {
        Cardinal Code;
        TISOMediaFileType Type;
      };
      static const TBrand Brands[] = {
          {FourCC("mj2s"), ftypMJPEG2000}, {FourCC("mjp2"), ftypMJPEG2000}, {FourCC("qt  "), ftypQT},
          {FourCC("3g2a"), ftyp3GPP2},     {FourCC("M4A "), ftypM4A},       {FourCC("M4B "), ftypM4B},
          {FourCC("M4P "), ftypM4P},       {FourCC("M4V "), ftypM4V},       {FourCC("mqt "), ftypMQT},
          {FourCC("jp2 "), ftypJPEG2000},  {FourCC("jpm "), ftypJPEG2000},  {FourCC("jpx "), ftypJPEG2000},
          {FourCC("3gp4"), ftyp3GPP},      {FourCC("3gp5"), ftyp3GPP},      {FourCC("3gp6"), ftyp3GPP},
          {FourCC("3ge6"), ftyp3GPP},      {FourCC("3ge7"), ftyp3GPP},      {FourCC("3gg6"), ftyp3GPP},
          {FourCC("3gr6"), ftyp3GPP},      {FourCC("3gs6"), ftyp3GPP},      {FourCC("3gs7"), ftyp3GPP},
          {FourCC("mp21"), ftypMP4},       {FourCC("mp41"), ftypMP4},       {FourCC("mp42"), ftypMP4},
          {FourCC("mp71"), ftypMP4},
      };
      for (const TBrand& B : Brands)
        if (B.Code == Brand) return B.Type;
      return Type;
    }
    default:  // 3GPP2, JPEG 2000, Motion JPEG 2000, iTunes video and mobile QuickTime stay as they are
      return Type;
  }
}

// ---------------------------------------------------------------------------------------------------
// TISOMediaChecker
// ---------------------------------------------------------------------------------------------------

const TRawFileCheckerClass TISOMediaChecker::Class{"TISOMediaChecker", &TRawFileChecker::Class};

TISOMediaChecker::TISOMediaChecker() { std::fill(std::begin(FSelected), std::end(FSelected), true); }
TISOMediaChecker::~TISOMediaChecker() = default;

TRawFileSignature2 TISOMediaChecker::GetSignature2(Integer Index) {
  if (Index < 0 || Index > 8) throw std::out_of_range("ISO media signature index out of range");
  return {sMasks[Index], 8};
}

std::string TISOMediaChecker::Category() { return Row(11).Category; }
std::string TISOMediaChecker::Description() { return Row(11).Description; }
std::string TISOMediaChecker::ExtList() { return Row(11).ExtList; }
std::string TISOMediaChecker::CommonExt() { return Row(11).CommonExt; }
std::string TISOMediaChecker::SubTypeDescription(Integer Index) { return Row(Index).Description; }
std::string TISOMediaChecker::SubTypeCommonExt(Integer Index) { return Row(Index).CommonExt; }
std::string TISOMediaChecker::SubTypeCategory(Integer Index) { return Row(Index).Category; }
Cardinal TISOMediaChecker::SubTypeMacOSCreator(Integer Index) { return Row(Index).MacOSCreator; }
Cardinal TISOMediaChecker::SubTypeMacOSFileType(Integer Index) { return Row(Index).MacOSFileType; }
// Uses the same mapping as Row: every index outside 0 to 10 shares the last flag, so the general
// type can be selected or cleared by passing -1 or 11.
bool TISOMediaChecker::SubTypeGetSelectedForRecovery(Integer Index) {
  return FSelected[Index >= 0 && Index <= 10 ? Index : 11];
}
void TISOMediaChecker::SubTypeSetSelectedForRecovery(Integer Index, bool Value) {
  FSelected[Index >= 0 && Index <= 10 ? Index : 11] = Value;
}

// Discards a running parse and a waiting result without reporting either, so nothing from an
// earlier scan gets into the next.
void TISOMediaChecker::Prepare() {
  FParser.reset();
  FPending_GotFile = false;
}

// Turns the waiting result into an item and clears the flag, so it is reported once. RunList
// points at a member of this checker, so the item's run is valid only until the next DropPending.
// An incomplete file gets a size of 0 and keeps its run.
void TISOMediaChecker::DropPending(TRawItem& Item) {
  Item.Kind = rikRunListAndLength;
  Item.Beginning = FPending_StartSector;
  Item.FileSize = FPending_Incomplete ? 0 : FPending_FileSize;
  // A complete file's boxes account for every byte of it: the run holds the whole file, also when the
  // parser stepped over the media data at its end without reading it (the index at the front).
  UInt64 Sectors = FPending_LastOkSector - FPending_StartSector + 1;
  // With 512-byte sectors, a start at 100 and a last good sector of 103, the sectors seen are 4; a
  // complete size of 5000 bytes needs 10, so the run is 10 sectors long.
  if (!FPending_Incomplete && FPending_FileSize > 0 && FPending_BytesPerSector > 0)
    Sectors = std::max<UInt64>(Sectors, (UInt64(FPending_FileSize) + FPending_BytesPerSector - 1) / FPending_BytesPerSector);
  FRunListRecord = {0, FPending_StartSector, Cardinal(std::min<UInt64>(Sectors, 0xFFFFFFFF))};
  Item.RunsCount = 1;
  Item.RunList = &FRunListRecord;
  FPending_GotFile = false;
}

// Needs a running parser and always frees it. Out holds one item, so an older waiting result goes
// out first and this parse's result then waits for the next CheckBuffer or Finalize call.
void TISOMediaChecker::DropParser(TCheckerOutData& Out) {
  if (!Out.ItemRecognized && FPending_GotFile) {
    DropPending(Out.Item);
    Out.ItemRecognized = true;
  }
  // Must come before the results are read: BoxesCount and Incomplete look at the innermost open
  // level, and closing the levels makes that the top one.
  if (!FParser->Done()) FParser->Drop();
  // Two boxes at the top are too little evidence of a file.
  if (FParser->BoxesCount() > 2) {
    FPending_GotFile = true;
    FPending_Incomplete = FParser->Incomplete();
    FPending_StartSector = FParser->FileStartSector();
    FPending_LastOkSector = FParser->LastOkSector();
    FPending_FileSize = FParser->LastOkSize();
    if (!Out.ItemRecognized) {
      DropPending(Out.Item);
      Out.ItemRecognized = true;
    }
  }
  FParser.reset();
}

// Decides whether a signature hit starts a new file, feeds the sector to the running parser, then
// reports at most one item. A hit may end one parse and the new one may end in the same sector;
// the second result then waits for the next call.
void TISOMediaChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  const bool WholeSector = BPS > 0 && Has(InData, 0, BPS);
  if (First && WholeSector && BPS >= 8) {
    const Cardinal Z = BE32(InData.Buffer);
    bool AllText = true;
    for (Cardinal I = 0; I < std::min<Cardinal>(32, BPS) && AllText; ++I) AllText = IsTextByte(InData.Buffer[I]);
    // The masks leave many size bytes open, so text such as "the moov" matches one. A hit counts
    // only if its box size is at least a header of 8 bytes, or 1 for a 64-bit size, and starts no
    // box larger than the disk, and the first 32 bytes aren't all text.
    const bool Accepted = Int64(Z / BPS) < InData.DiskSectorsCount && (Z >= 8 || Z == 1) && !AllText &&
                          Int64(InData.Sector) < InData.DiskSectorsCount;
    if (Accepted) {
      if (FParser) {
        const Cardinal Type = BE32(InData.Buffer + 4);
        // A box that continues the running file at a sector boundary is left to it.
        if (!FParser->NextBoxAtStartOfNextSector() || Type == FourCC("ftyp") || Type == FourCC("jP  "))
          DropParser(OutData);
      }
      // Still set when the hit was left to the running file. A new parser is limited to the bytes
      // from this sector to the end of the disk, a positive number because the sector was checked
      // above.
      if (!FParser) {
        FParser = std::make_unique<TISOFileParser>(InData.Sector, (InData.DiskSectorsCount - InData.Sector) * BPS, BPS);
        FPending_BytesPerSector = BPS;
      }
    }
  }
  // Also runs for the sector that has just started a parser, so its first box is read in this
  // call. A partial sector can't be fed and ends the parse.
  if (FParser) {
    if (WholeSector) OutData.WantNextSector = FParser->NextSector(InData.Sector, InData.Buffer);
    else FParser->Drop();
    if (FParser->Done()) {
      OutData.WantNextSector = false;
      DropParser(OutData);
    }
  }
  if (!OutData.ItemRecognized && FPending_GotFile) {
    DropPending(OutData.Item);
    OutData.ItemRecognized = true;
  }
}

// Gives out what is left at the end of a scan: a waiting result first, otherwise the running
// parse. False means there was nothing, or that the parse had too few boxes to report.
bool TISOMediaChecker::Finalize(TRawItem& Item) {
  if (FPending_GotFile) {
    DropPending(Item);
    return true;
  }
  if (!FParser) return false;
  TCheckerOutData Out{};
  DropParser(Out);
  if (!Out.ItemRecognized) return false;
  // Copying is enough although Out is local, since its run list points at the checker's own
  // record.
  Item = Out.Item;
  return true;
}

// Brands set the type first; the metadata read for the name may then refine it, so the name is
// looked up even when NameHolder is null.
Integer TISOMediaChecker::DetermineSubType(TStream64& Stream, std::u16string* NameHolder) {
  if (NameHolder) NameHolder->clear();
  Byte Head[512];
  Stream.Seek64(0, soFromBeginning);
  const Int64 Read = std::max<Int64>(Stream.Read64(Head, sizeof Head), 0);
  // A file that starts with neither a signature box nor a brand box stays QuickTime.
  TISOMediaFileType Type = ftypQT;
  // Brands are read only inside the first box and only from bytes actually read, as the rest of
  // Head is uninitialised.
  const UInt64 N = Read >= 4 ? std::min<UInt64>(BE32(Head), UInt64(Read)) : UInt64(Read);
  if (N >= 12) {
    const Cardinal First = BE32(Head + 4);
    if (First == FourCC("jP  ")) {
      Type = ftypJPEG2000;
    } else if (First == FourCC("ftyp")) {
      Type = ApplyISOBrand(ftypGeneral, BE32(Head + 8));
      // Offset 12 holds the minor version, which isn't a brand, so the compatible brands start at
      // 16. A box of 24 bytes gives those at 16 and 20.
      for (UInt64 At = 16; At + 4 <= N; At += 4) Type = ApplyISOBrand(Type, BE32(Head + At));
    }
  }
  const std::u16string Name = GetFileName(Stream, Type);
  if (NameHolder) *NameHolder = Name;
  return Type == ftypGeneral ? -1 : Type;
}

void TISOMediaChecker::OnBoxData(TStream64& Stream, const TBoxData& Box, bool& Stop) {
  // Clamps a negative count to nothing and shortens the text to what was read, so callers must
  // check the length before using a byte.
  const auto ReadAt = [&](Int64 Position, Int64 Count) {
    std::string Text(size_t(std::max<Int64>(Count, 0)), '\0');
    Stream.Seek64(Position, soFromBeginning);
    const Int64 Got = Text.empty() ? 0 : Stream.Read64(Text.data(), Int64(Text.size()));
    Text.resize(size_t(std::max<Int64>(Got, 0)));
    return Text;
  };
  bool Handled = false;
  const Cardinal Parent = Box.Parent ? Box.Parent->btype : 0;
  if (Box.btype == FourCC("data") && Box.dataSize > 4) {
    std::string* Target = nullptr;
    // The literals are split after the escape because a hex escape takes in every hex digit that
    // follows, such as the "a" of "alb".
    if (Parent == FourCC("\xA9" "alb") || Parent == FourCC("tvnn")) Target = &FAlbum;
    else if (Parent == FourCC("\xA9" "art") || Parent == FourCC("\xA9" "ART") || Parent == FourCC("aART") ||
             Parent == FourCC("tvsh"))
      Target = &FArtist;
    else if (Parent == FourCC("\xA9" "nam") || Parent == FourCC("tven"))
      Target = &FName;
    // The low 24 bits of the version field are the value's type, where 1 is UTF-8 text. Four more
    // bytes precede the text. The first value found is kept, and the 4096 cap bounds the memory a
    // damaged size could ask for.
    if (Target && (Box.bversion & 0xFFFFFF) == 1) {
      Handled = true;
      if (Target->empty()) *Target = ReadAt(Box.dataOffset + 4, std::min<Int64>(Box.dataSize - 4, 4096));
    } else if (Parent == FourCC("stik")) {
      Handled = true;
      const std::string Kind = ReadAt(Box.dataOffset + 4, 1);
      if (Kind.size() == 1 && Byte(Kind[0]) == 2) FAudioBook = true;
    }
  } else if (Box.btype == FourCC("stsd") && Box.dataSize > 11) {
    Handled = true;
    // The eight bytes passed over are the entry count and the first entry's size; the entry's type
    // follows. Three letters are compared so that both "drms" and "drmi" match.
    if (ReadAt(Box.dataOffset + 8, 3) == "drm") FProtectedMedia = true;
  }
  // Stops the walk after five boxes of interest, which spares reading the rest of a large file. A
  // repeated text box counts too, though its value is ignored.
  if (Handled && ++FParseLevel >= 5) Stop = true;
}

// Walks the whole box tree with OnBoxData as callback, which fills the members cleared here. Type
// is settled before the name is built, because the name ends in that type's extension.
std::u16string TISOMediaChecker::GetFileName(TStream64& Stream, TISOMediaFileType& Type) {
  FArtist.clear();
  FAlbum.clear();
  FName.clear();
  FProtectedMedia = FAudioBook = false;
  FParseLevel = 0;
  TISOFileStreamParser Parser(Stream, [this](TStream64& S, const TBoxData& Box, bool& Stop) { OnBoxData(S, Box, Stop); });
  Parser.Parse();

  if (Type == ftypM4A && FAudioBook) Type = ftypM4B;
  // Tested after the audio book step, so a protected audio book ends up as protected audio.
  if ((Type == ftypM4A || Type == ftypM4B) && FProtectedMedia) Type = ftypM4P;

  const std::u16string Artist = DecodeUtf8(FArtist), Album = DecodeUtf8(FAlbum), Title = DecodeUtf8(FName);
  std::u16string Name;
  // The artist is joined to the title, or to the album if there is no title. Without an artist,
  // the album comes before the title. A lone field stands by itself.
  if (!Artist.empty()) {
    if (!Title.empty()) Name = Artist + u" - " + Title;
    else if (!Album.empty()) Name = Artist + u" - " + Album;
    else Name = Artist;
  } else if (!Album.empty()) {
    Name = Title.empty() ? Album : Album + u" - " + Title;
  } else {
    Name = Title;
  }
  // Cut before the extension is added, so a long title can't push it off. An empty name returns
  // early, or the result would be a bare extension.
  if (Name.size() > 200) Name.resize(200);
  if (Name.empty()) return Name;
  const std::string Ext = Row(Type).CommonExt;
  Name += std::u16string(Ext.begin(), Ext.end());
  MakeValidFileNameW(Name);
  return Name;
}

// ---------------------------------------------------------------------------------------------------
// TJPEG2000KChecker
// ---------------------------------------------------------------------------------------------------

const TRawFileCheckerClass TJPEG2000KChecker::Class{"TJPEG2000KChecker", &TRawFileChecker::Class};

TJPEG2000KChecker::~TJPEG2000KChecker() = default;

TRawFileSignature TJPEG2000KChecker::GetSignature(Integer Index) {
  if (Index != 0) return {nullptr, 0};
  return {sJ2K, Integer(sizeof sJ2K)};
}

void TJPEG2000KChecker::Prepare() {
  FParser.reset();
  FPending_GotFile = false;
}

// The run is the good size rounded up to whole sectors: 1025 bytes at 512 per sector give 3. An
// incomplete codestream reports a size of 0 but keeps that run.
void TJPEG2000KChecker::DropPending(TRawItem& Item) {
  Item.Kind = rikRunListAndLength;
  Item.Beginning = FPending_StartSector;
  Item.FileSize = FPending_Incomplete ? 0 : FPending_FileSize;
  const UInt64 Size = UInt64(std::max<Int64>(FPending_FileSize, 0));
  const UInt64 Sectors = FPending_BytesPerSector ? (Size + FPending_BytesPerSector - 1) / FPending_BytesPerSector : 0;
  FRunListRecord = {0, FPending_StartSector, Cardinal(std::min<UInt64>(Sectors, 0xFFFFFFFF))};
  Item.RunsCount = 1;
  Item.RunList = &FRunListRecord;
  FPending_GotFile = false;
}

// Works like the box checker's DropParser, except that there is no minimum of evidence: each ended
// parse yields an item.
void TJPEG2000KChecker::DropParser(TCheckerOutData& Out) {
  if (!Out.ItemRecognized && FPending_GotFile) {
    DropPending(Out.Item);
    Out.ItemRecognized = true;
  }
  if (!FParser->Dropped()) FParser->Drop(false);
  FPending_GotFile = true;
  FPending_Incomplete = !FParser->FileOk();
  FPending_StartSector = FParser->FileStartSector();
  FPending_FileSize = FParser->FileOkSize();
  FPending_BytesPerSector = FParser->BytesPerSector();
  if (!Out.ItemRecognized) {
    DropPending(Out.Item);
    Out.ItemRecognized = true;
  }
  FParser.reset();
}

void TJPEG2000KChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  const Cardinal BPS = InData.BytesPerSector;
  const bool WholeSector = BPS > 0 && Has(InData, 0, BPS);
  if (First && WholeSector) {
    // Each new signature ends the running codestream, as there is no test here for one file
    // continuing into the next.
    if (FParser) DropParser(OutData);
    FParser = std::make_unique<TJPEG2000Parser>(InData.Sector, 0, BPS);
  }
  if (FParser) {
    if (WholeSector) FParser->ProcessSector(InData.Sector, InData.Buffer);
    else FParser->Drop(false);
    // Read before DropParser, which frees the parser.
    OutData.WantNextSector = !FParser->Dropped();
    if (FParser->Dropped()) DropParser(OutData);
  }
  if (!OutData.ItemRecognized && FPending_GotFile) {
    DropPending(OutData.Item);
    OutData.ItemRecognized = true;
  }
}

bool TJPEG2000KChecker::Finalize(TRawItem& Item) {
  if (FPending_GotFile) {
    DropPending(Item);
    return true;
  }
  if (!FParser) return false;
  TCheckerOutData Out{};
  DropParser(Out);
  Item = Out.Item;
  return Out.ItemRecognized;
}

// The registry takes ownership of both checkers.
void RegisterRISOMedia() {
  RegisterRawFileChecker(std::make_unique<TISOMediaChecker>());
  RegisterRawFileChecker(std::make_unique<TJPEG2000KChecker>());
}

}  // namespace kw
