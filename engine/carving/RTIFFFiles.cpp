/*
 * Finds the type and length of TIFF-based files, camera raw formats among them, by walking their
 * directories. Parse checks the header, then works through a queue: ParseIFD reads one directory,
 * whose entries may queue further ones and set shared facts such as maker, model and file type. A
 * directory read to its end can raise FMaxFileSize to the farthest byte it refers to, and
 * FinalChecks settles type and size once the queue is done. TTIFFChecker runs this on a
 * candidate's first sector to build an item, or on a whole stream to name its subtype.
 */
#include "engine/carving/RTIFFFiles.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RJPG.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// DetermineSubType returns a type's numeric value and the SubType functions use it as a row number
// here, so the rows must stay in the order of TTIFFFileType.
const TTIFFFileTypeInfo sTIFFFileTypes[19] = {
    {CatName_Photos, "Adobe Digital Negatives (DNG)", ".DNG.", ".dng"},
    {CatName_Photos, "Nikon RAW Photos (NEF)", ".NEF.", ".nef"},
    {CatName_Photos, "Sony RAW Photos (ARW)", ".ARW.", ".arw"},
    {CatName_Photos, "Sony RAW Photos (SRW)", ".SRW.", ".srw"},
    {CatName_Photos, "Sony RAW Photos (SR2)", ".SR2.", ".sr2"},
    {CatName_Photos, "Canon RAW Photos (CR2)", ".CR2.", ".cr2"},
    {CatName_Photos, "Olympus RAW Photos (ORF)", ".ORF.", ".orf"},
    {CatName_Photos, "Kodak RAW Photos (DCR)", ".DCR.", ".dcr"},
    {CatName_Photos, "Kodak RAW Photos (K25)", ".K25.", ".k25"},
    {CatName_Photos, "Kodak RAW Photos (KDC)", ".KDC.", ".kdc"},
    {CatName_Photos, "Pentax RAW Photos (PEF)", ".PEF.", ".pef"},
    {CatName_Photos, "Mamiya RAW Photos (MEF)", ".MEF.", ".mef"},
    {CatName_Photos, "Epson RAW Photos (ERF)", ".ERF.", ".erf"},
    {CatName_Photos, "Hasselblad RAW Photos (3FR)", ".3FR.", ".3fr"},
    {CatName_Photos, "Panasonic RAW Photos (RAW)", ".RAW.", ".raw"},
    {CatName_Photos, "Leica RAW Photos (RAW)", ".RAW.", ".raw"},
    {CatName_Photos, "TIFF Photos", ".TIF.TIFF.", ".tif"},
    {CatName_Pictures, "TIFF Images", ".TIF.TIFF.DNG.NEF.ARW.SRW.SR2.CR2.ORF.DCR.K25.KDC.PEF.MEF.ERF.3FR.RAW.", ".tif"},
    {"", "", "", ""},
};

namespace {

// CheckHeader tells formats apart by position in this table: 2 to 5 become tiffORF, 6 and 7
// tiffPanasonicRAW. A new or moved signature therefore means adjusting the index ranges there and
// in GetSignature.
const Byte sTIFFSignatures[8][4] = {
    {'M', 'M', 0x00, 0x2A}, {'I', 'I', 0x2A, 0x00}, {'I', 'I', 'R', 'O'}, {'I', 'I', 'R', 'S'},
    {'M', 'M', 'O', 'R'},   {'M', 'M', 'S', 'R'},   {'I', 'I', 'U', 0x00}, {'M', 'M', 0x00, 0x55},
};

// Element sizes of entry types 1 to 18.
const Byte sEntrySizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};

enum : Word {
  TIFFT_IMAGE_WIDTH = 0x100, TIFFT_IMAGE_HEIGHT = 0x101, TIFFT_BITS_PER_SAMPLE = 0x102, TIFFT_COMPRESSION = 0x103,
  TIFFT_MAKE = 0x10F, TIFFT_MODEL = 0x110, TIFFT_STRIP_OFFSETS = 0x111, TIFFT_STRIP_BYTE_COUNTS = 0x117,
  TIFFT_TILE_OFFSETS = 0x144, TIFFT_TILE_BYTE_COUNTS = 0x145, TIFFT_SUB_IFDS = 0x14A, TIFFT_JPEG_OFFSET = 0x201,
  TIFFT_JPEG_LENGTH = 0x202, TIFFT_KODAK_IFD = 0x8290, TIFFT_EXIF_IFD = 0x8769, TIFFT_EXIF_GPS_IFD = 0x8825,
  TIFFT_TIFFEP_VERSION = 0x9216, TIFFT_EXIF_MAKERNOTE = 0x927C, TIFFT_SONY_MINOLTA_IFD = 0xB028,
  TIFFT_DNG_VERSION = 0xC612, TIFFT_DNG_ORIGINAL_FILENAME = 0xC68B,
  TIFFT_CANON_JPEG_FILE_SIZE = 0x0E, TIFFT_CANON_JPEG_THM_OFFSET = 0x80, TIFFT_CANON_RAW_DATA_OFFSET = 0x81,
  TIFFT_CANON_PREVIEW_IMAGE_OFFSET = 0x82, TIFFT_CR2_ORIGINAL_DATA_OFFSET = 0x83,
  TIFFT_CANON_PREVIEW_IMAGE_IFD = 0xB6, TIFFT_CANON_VRD_OFFSET = 0xD0, TIFFT_CANON_IFD_COLOR_BALANCE = 0x4001,
  TIFFT_CANON_IFD_COLOR_INFO = 0x4003, TIFFT_SONY_MINOLTA_CompressedSize = 0x40,
};
constexpr Cardinal COMPRESSION_SONY_ARW = 0x7FFF;
const Word TIFFT_CANON_IFDS[] = {1, 2, 4, 5, 10, 13, 15, 18, 29, 36, 37, 38, 144, 145, 146, 147, 150, 153, 160, 169, 176, 177, 224};

// Bounds the work on damaged files: directories that point back at each other would otherwise be
// queued for ever.
constexpr Integer MaxDirectories = 256;
constexpr Integer ReadCacheSize = 0x8000;

// Model is matched as a prefix of the camera's model text, so NIKON D2 also covers NIKON D200. The
// first match in the table wins.
struct TModelType {
  const char* Model;
  TTIFFFileType Type;
};
const TModelType ModelToFileType[] = {
    {"E5700", tiffNEF}, {"E8400", tiffNEF}, {"NIKON D1", tiffNEF}, {"NIKON D2", tiffNEF}, {"NIKON D3", tiffNEF},
    {"NIKON D4", tiffNEF}, {"NIKON D5", tiffNEF}, {"NIKON D7", tiffNEF}, {"NIKON D8", tiffNEF},
    {"DSLR-A100", tiffARW}, {"DSLR-A700", tiffARW}, {"DSC-R1", tiffSR2}, {"KODAK DC25", tiffK25},
    {"Kodak Digital Science DC50", tiffKDC}, {"Kodak DC120", tiffKDC}, {"KODAK P880", tiffKDC},
    {"DCS760", tiffDCR}, {"DCS Pro SLR/n", tiffDCR}, {"FinePixS2Pro", tiffGeneric}, {"PENTAX K10D", tiffPEF},
    {"PENTAX K100D", tiffPEF}, {"PENTAX *ist D", tiffPEF}, {"MAMIYA ZD", tiffMEF}, {"R-D1", tiffERF},
    {"Hasselblad 500", tiff3FR}, {"Hasselblad H3D", tiff3FR},
};
static_assert(std::size(ModelToFileType) == 26);

const char* const KnownMakers[] = {
    "Asahi Optical", "Canon", "CASIO", "Eastman Kodak", "EASTMAN KODAK", "Kodak", "FUJIFILM", "General Imaging Co.",
    "Hasselblad", "Hewlett-Packard", "Konica Corporation", "KONICA MINOLTA", "Konica Minolta", "KYOCERA", "LEICA",
    "Leica", "Mamiya-OP", "minolta", "Minolta", "MINOLTA", "NIKON", "OLYMPUS", "Panasonic", "PENTAX Corporation",
    "Phase One", "Polaroid", "RICOH", "Samsung", "SAMSUNG", "SEIKO", "SIGMA", "SONY", "Toshiba", "TOSHIBA",
};
static_assert(std::size(KnownMakers) == 34);

bool StartsWith(const std::string& S, const char* Prefix) { return S.compare(0, std::strlen(Prefix), Prefix) == 0; }

Word GetW(const Byte* P, bool LE) { return LE ? Word(P[0] | (P[1] << 8)) : Word((P[0] << 8) | P[1]); }
Cardinal GetL(const Byte* P, bool LE) {
  return LE ? Cardinal(GetW(P, true)) | (Cardinal(GetW(P + 2, true)) << 16)
            : (Cardinal(GetW(P, false)) << 16) | Cardinal(GetW(P + 2, false));
}

}  // namespace

// One directory entry as read, with its value field's raw bytes for values kept inside the entry.
struct TTIFFParser::TEntry {
  TTIFFDirEntry D;
  // Kept in file order, because ReadEntry may rearrange the bytes for ValueOffset while inline
  // arrays and strings need the original ones.
  Byte Raw[4];
  UInt64 Total;  // Count x element size
  // True means little-endian, as GetW and GetL take it.
  bool NBO;
  bool IsWord() const { return (D.EntryType == 3 || D.EntryType == 8) && D.Count == 1; }
  bool IsDWord() const { return (D.EntryType == 4 || D.EntryType == 9 || D.EntryType == 13) && D.Count == 1; }
  // A word or double-word value.
  bool Value(Cardinal& V) const {
    // For a word, the mask works in both byte orders because ReadEntry puts an inline value's
    // first word in the low half. V is left alone when the entry is neither kind.
    if (IsDWord()) V = D.ValueOffset;
    else if (IsWord()) V = D.ValueOffset & 0xFFFF;
    else return false;
    return true;
  }
};

// What one directory gathers before it contributes its end.
struct TTIFFParser::TDirState {
  // Farthest end found so far; J and L below are the start and length of an embedded image, and B
  // the bits per sample of an ORF.
  Int64 E = 0;
  Int64 J = 0, L = 0;
  std::vector<Cardinal> Offsets, Sizes;
  Cardinal B = 0;
};

TTIFFParser::TTIFFParser(TStream64& Stream, Int64 StartOffset, Int64 RealStartOffset)
    : FStream(Stream), FStartOffset(StartOffset), FRealStartOffset(RealStartOffset),
      FStartOffsetsAreTheSame(StartOffset == RealStartOffset) {}

TTIFFParser::~TTIFFParser() = default;

bool TTIFFParser::ReadAt(Int64 Position, void* Buffer, Int64 Count) {
  if (Position < 0 || Count < 0) return false;
  return FBS->Seek64(Position, soFromBeginning) == Position && FBS->Read64(Buffer, Count) == Count;
}

bool TTIFFParser::MakeIs(const char* Prefix) const { return StartsWith(FMake, Prefix); }
bool TTIFFParser::IsCanon() const { return MakeIs("Canon") || MakeIs("CANON"); }
bool TTIFFParser::IsMinolta() const {
  return MakeIs("KONICA MINOLTA") || MakeIs("Konica Minolta") || MakeIs("Minolta");
}

void TTIFFParser::Parse() {
  const Int64 Kept = FStream.GetPosition();
  FBS = std::make_unique<TBufferedReadStream64>(FStream, ReadCacheSize);
  Cardinal FirstIFD = 0;
  bool LE = true;
  if (CheckHeader(FirstIFD, LE)) {
    // Directories are taken first in, first out. The main directory is thus read before the Exif
    // one it queues, and FMake is known by the time ParseMakerNote tests it.
    Enqueue(FirstIFD, ttIFD, 0, LE);
    while (!FIFDS.empty() && FParsed < MaxDirectories) {
      const TIFDOffset D = FIFDS.front();
      FIFDS.pop_front();
      ++FParsed;
      ParseIFD(D);
    }
    FinalChecks();
  }
  FIFDS.clear();
  FBS.reset();
  FStream.Seek64(Kept, soFromBeginning);
}

bool TTIFFParser::CheckHeader(Cardinal& FirstIFD, bool& LittleEndian) {
  Byte H[10];
  if (!ReadAt(FStartOffset, H, sizeof H)) return false;
  int Sig = -1;
  for (int I = 0; I < 8 && Sig < 0; ++I)
    if (std::memcmp(H, sTIFFSignatures[I], 4) == 0) Sig = I;
  if (Sig < 0) return false;
  LittleEndian = H[0] == 'I';
  FirstIFD = GetL(H + 4, LittleEndian);
  // The header itself takes 8 bytes, so a directory cannot begin earlier. FFileType is set only
  // after this test, and a rejected header leaves it as it was.
  if (FirstIFD < 8 || FirstIFD % 2 != 0) return false;
  FFileType = tiffGeneric;
  if (Sig >= 2 && Sig <= 5) {
    FFileType = tiffORF;
    // Picks the letter that varies: IIRO and MMOR give O, IIRS and MMSR give S, on which
    // FinalChecks bases the padding of the size.
    FORFHdrChar = char(H[0] == 'I' ? H[3] : H[2]);
  } else if (Sig >= 6) {
    FFileType = tiffPanasonicRAW;
  } else if (H[8] == 'C' && H[9] == 'R') {
    FFileType = tiffCR2;
  }
  return true;
}

void TTIFFParser::Enqueue(Cardinal Offset, TIFDType Type, Integer Index, bool NBO) {
  // Directories past the parse limit would never be read.
  if (FParsed + Integer(FIFDS.size()) >= MaxDirectories) return;
  FIFDS.push_back({Offset, Type, Index, NBO});
}

bool TTIFFParser::ReadEntry(Int64 Position, bool NBO, TEntry& E) {
  Byte B[12];
  if (!ReadAt(Position, B, sizeof B)) return false;
  E.NBO = NBO;
  E.D.EntryTag = GetW(B, NBO);
  E.D.EntryType = GetW(B + 2, NBO);
  E.D.Count = GetL(B + 4, NBO);
  std::memcpy(E.Raw, B + 8, 4);
  // A type outside the table ends the reading of the whole directory, as ParseIFD returns on
  // false. Types 14 and 15 pass with an element size of 0 and so a Total of 0.
  if (E.D.EntryType < 1 || E.D.EntryType > 18) return false;
  const Cardinal Size = sEntrySizes[E.D.EntryType];
  E.Total = UInt64(E.D.Count) * Size;
  if (E.Total >= 0xFFFFFFFFull) return false;
  // Big-endian values kept in the entry are aligned so that the first element lands in the low
  // bits: a word stored as 00 08 00 00 becomes 8, where reading four bytes at once would give
  // 0x00080000. Offsets and double words are read whole.
  if (NBO)
    E.D.ValueOffset = GetL(B + 8, true);
  else if (Size == 2 && E.Total <= 4)
    E.D.ValueOffset = Cardinal(GetW(B + 8, false)) | (Cardinal(GetW(B + 10, false)) << 16);
  else if (Size == 4 || E.Total > 4)
    E.D.ValueOffset = GetL(B + 8, false);
  else
    E.D.ValueOffset = GetL(B + 8, true);
  return true;
}

bool TTIFFParser::ReadValuesArray(const TEntry& E, std::vector<Cardinal>& Values) {
  const Word T = E.D.EntryType;
  if ((T != 3 && T != 4) || E.D.Count < 1 || E.D.Count > 0x8000) return false;
  const Cardinal Size = sEntrySizes[T];
  std::vector<Byte> Data(E.Total);
  if (E.Total <= 4)
    std::memcpy(Data.data(), E.Raw, size_t(E.Total));
  else if (!ReadAt(FStartOffset + E.D.ValueOffset, Data.data(), Int64(E.Total)))
    return false;
  Values.resize(E.D.Count);
  for (Cardinal I = 0; I < E.D.Count; ++I)
    Values[I] = Size == 2 ? GetW(Data.data() + 2 * I, E.NBO) : GetL(Data.data() + 4 * I, E.NBO);
  return true;
}

bool TTIFFParser::ReadString(const TEntry& E, std::string& S) {
  // Count equals the byte length because the callers admit just the one-byte types 1 and 2. The
  // text ends at the first zero byte or after Count bytes, so it needs no terminator.
  if (E.D.Count >= 256) return false;
  char Text[256];
  if (E.D.Count <= 4)
    std::memcpy(Text, E.Raw, 4);
  else if (!ReadAt(FStartOffset + E.D.ValueOffset, Text, E.D.Count))
    return false;
  S.assign(Text, std::find(Text, Text + E.D.Count, '\0'));
  return true;
}

bool TTIFFParser::EnqueueIFDs(const TEntry& E, TIFDType Type, bool NBO) {
  if (E.D.Count == 0 || sEntrySizes[E.D.EntryType] != 4) return false;
  if (E.D.Count == 1) {
    // Kept for FinalChecks, where this offset plus FARWCompressedSize gives the end of Sony raw
    // data.
    FARWDataOffset = E.D.ValueOffset;
    Enqueue(E.D.ValueOffset, Type, 0, NBO);
    return true;
  }
  // Only the offsets that can still be parsed are read; the answer stays that of reading them all.
  const Int64 Size = FBS->GetSize();
  const Int64 At = FStartOffset + E.D.ValueOffset;
  const Int64 Readable = std::clamp<Int64>((Size - At) / 4, 0, E.D.Count);
  // With 250 directories parsed and 3 waiting, 256 - 250 - 3 leaves room for 3 more offsets.
  const Int64 Room = std::max<Int64>(0, MaxDirectories - FParsed - Integer(FIFDS.size()));
  const Int64 Take = std::min(Readable, Room);
  std::vector<Byte> Data(size_t(Take) * 4);
  if (Take > 0 && !ReadAt(At, Data.data(), Take * 4)) return false;
  for (Int64 I = 0; I < Take; ++I) Enqueue(GetL(Data.data() + 4 * I, NBO), Type, 0, NBO);
  // An array running past the end of the stream makes the answer false, and ParseIFD then abandons
  // the directory that held it.
  return Readable == E.D.Count;
}

// Recognises the note by its leading text and queues the directory behind it; the number added to
// M skips the note's own header. For CR2 files and for Canon or Minolta as maker, an unrecognised
// note is taken to start with its directory at M itself. OLYMPUS has to be tested before OLYMP,
// which is its prefix.
void TTIFFParser::ParseMakerNote(Cardinal M, bool NBO) {
  Byte H[10];
  if (!ReadAt(FStartOffset + M, H, sizeof H)) return;
  if (std::memcmp(H, "SONY", 4) == 0) {
    Enqueue(M + 12, ttSonyMakerNote, 0, NBO);
  } else if (std::memcmp(H, "OLYMPUS", 7) == 0) {
    // This kind of note states its byte order in bytes 8 and 9, overriding the file's; without II
    // or MM there the file's order stays. Index 1 tells ParseIFD that offsets count from the note.
    bool Order = NBO;
    if (H[8] == 'I' && H[9] == 'I') Order = true;
    if (H[8] == 'M' && H[9] == 'M') Order = false;
    Enqueue(M + 12, ttOlympusMakerNote, 1, Order);
  } else if (std::memcmp(H, "OLYMP", 5) == 0) {
    Enqueue(M + 8, ttOlympusMakerNote, 0, NBO);
  } else if (std::memcmp(H, "EPSON", 5) == 0) {
    Enqueue(M + 8, ttEpsonMakerNote, 0, NBO);
  } else if (std::memcmp(H, "STMN01", 6) == 0) {
    Byte P[8], J[4];
    if (!ReadAt(FStartOffset + Int64(M) + 8, P, sizeof P)) return;
    // A is the offset and B the length of a preview, used only if a JPEG start is really found at
    // A. The sum replaces FMaxFileSize, though directories finished later can still raise it.
    const Cardinal A = GetL(P, NBO), B = GetL(P + 4, NBO);
    static const Byte PreviewStart[4] = {0xFF, 0xD8, 0xFF, 0xDB};
    if (B > 1024 && A > 0 && A < 0x07FFFFFF && ReadAt(FRealStartOffset + A, J, 4) && std::memcmp(J, PreviewStart, 4) == 0)
      FMaxFileSize = Int64(A) + B;
  } else if (FFileType == tiffCR2 || IsCanon() || IsMinolta()) {
    Enqueue(M, ttMakerNoteIFD, 0, NBO);
  }
}

// Measures a JPEG by feeding it to TJPEGParser in 512-byte blocks until the parser drops it, the
// stream ends or the limit is reached: 32 MB for Large, else 512 KB. A short last block is padded
// with zeros. Size is set even when the result is false.
bool TTIFFParser::ParseJPEG(Int64 Position, bool Large, Int64& Size) {
  TJPEGParser Parser(0, 0);
  const Integer Blocks = Large ? 0x10000 : 1024;
  Byte Block[512];
  for (Integer I = 0; I < Blocks && !Parser.Dropped(); ++I) {
    const Int64 At = Position + Int64(I) * 512;
    if (FBS->Seek64(At, soFromBeginning) != At) break;
    const Int64 Got = FBS->Read64(Block, sizeof Block);
    if (Got <= 0) break;
    std::memset(Block + Got, 0, size_t(Int64(sizeof Block) - Got));
    Parser.ProcessData(Block, sizeof Block);
  }
  Size = Parser.LastOkSize();
  return Parser.FileOk();
}

void TTIFFParser::CheckForCanonOptionalData(Int64 X) {
  Int64 S = 0;
  if (FindCanonOptionalData(*FBS, S, FStartOffset + X)) FMaxFileSize = std::max(FMaxFileSize, X + S);
}

// Raises E to the end of the last strip or tile. False means the two lists do not fit together,
// and ParseIFD then drops the directory's extent.
bool TTIFFParser::MaxFileSizeFromOffsetsAndSizes(std::vector<Cardinal>& Offsets, std::vector<Cardinal>& Sizes,
                                                 Int64& E) {
  if (Offsets.empty() && Sizes.empty()) return true;
  if (Offsets.size() != Sizes.size()) {
    if (!Offsets.empty() || Sizes.size() != 1) return false;
    // Sony cameras that store the raw data after a directory giving only its size.
    if (StartsWith(FModel, "DSC-F828")) {
      FFileType = tiffSRW;
      FMaxFileSize = Int64(Sizes[0]) + 862144;
      return true;
    }
    if (StartsWith(FModel, "DSC-V3")) {
      FFileType = tiffSRW;
      FMaxFileSize = Int64(Sizes[0]) + 787392;
      return true;
    }
    return false;
  }
  std::vector<std::pair<Cardinal, Cardinal>> Blocks(Offsets.size());
  for (size_t I = 0; I < Offsets.size(); ++I) Blocks[I] = {Offsets[I], Sizes[I]};
  // Sorting by offset lets each block be compared with its neighbour alone. (1000, 4000) and
  // (5000, 3000) pass, since the first ends exactly where the second starts, and give an end of
  // 8000; an overlap fails.
  std::sort(Blocks.begin(), Blocks.end());
  for (size_t I = 0; I < Blocks.size(); ++I) {
    const UInt64 End = UInt64(Blocks[I].first) + Blocks[I].second;
    if (End >= 0xFFFFFFFFull) return false;
    if (I + 1 < Blocks.size() && End > Blocks[I + 1].first) return false;
  }
  E = std::max<Int64>(E, Int64(Blocks.back().first) + Blocks.back().second);
  return true;
}

bool TTIFFParser::ParseMainEntry(const TIFDOffset& D, const TEntry& E, TDirState& S) {
  // True for the first main directory alone, because chained ones get a higher index. It keeps
  // later pages and sub directories from queuing Exif or sub directories of their own. A false
  // result from any entry makes ParseIFD abandon the directory.
  const bool FirstMain = D.IFDType == ttIFD && D.IFDIndex == 0;
  Cardinal V = 0;
  switch (E.D.EntryTag) {
    case TIFFT_IMAGE_WIDTH:
    case TIFFT_IMAGE_HEIGHT:
      if (!E.Value(V)) return false;
      (E.D.EntryTag == TIFFT_IMAGE_WIDTH ? FMaxWidth : FMaxHeight) =
          std::max(E.D.EntryTag == TIFFT_IMAGE_WIDTH ? FMaxWidth : FMaxHeight, V);
      break;
    case TIFFT_BITS_PER_SAMPLE:
      if (FFileType == tiffORF && FirstMain && E.D.Count == 1 && E.Value(V)) S.B = V;
      break;
    case TIFFT_COMPRESSION:
      if (E.Value(V) && V == COMPRESSION_SONY_ARW) FFileType = tiffARW;
      break;
    case TIFFT_MAKE:
      if (E.D.EntryType != 2 || !ReadString(E, FMake)) return false;
      break;
    case TIFFT_MODEL:
      if (E.D.EntryType != 2 || !ReadString(E, FModel)) return false;
      break;
    case TIFFT_STRIP_OFFSETS:
    case TIFFT_TILE_OFFSETS:
      if (!ReadValuesArray(E, S.Offsets)) return false;
      break;
    case TIFFT_STRIP_BYTE_COUNTS:
    case TIFFT_TILE_BYTE_COUNTS:
      if (!ReadValuesArray(E, S.Sizes)) return false;
      break;
    case TIFFT_SUB_IFDS:
      if (!FirstMain) break;
      if (!EnqueueIFDs(E, ttSubIFD, D.NBO)) return false;
      FHasSubIFDs = true;
      break;
    case TIFFT_JPEG_OFFSET:
    case TIFFT_JPEG_LENGTH:
      if (!E.Value(V)) return false;
      (E.D.EntryTag == TIFFT_JPEG_OFFSET ? S.J : S.L) = V;
      break;
    case TIFFT_KODAK_IFD:
      if (FFileType == tiffGeneric && FirstMain && E.IsDWord()) Enqueue(E.D.ValueOffset, ttKodakIFD, 0, D.NBO);
      break;
    case TIFFT_EXIF_IFD:
      if (!FirstMain) break;
      if (!E.IsDWord()) return false;
      Enqueue(E.D.ValueOffset, ttExifIFD, 0, D.NBO);
      break;
    case TIFFT_EXIF_GPS_IFD:
      if (E.IsDWord()) Enqueue(E.D.ValueOffset, ttGPSIFD, 0, D.NBO);
      break;
    case TIFFT_TIFFEP_VERSION:
      if (FirstMain && E.D.Count == 4 && (E.D.EntryType == 1 || E.D.EntryType == 2)) FHasTIFFEPVersion = true;
      break;
    case TIFFT_DNG_VERSION:
      // Only a type that is still generic gives way, so a CR2, ORF or ARW recognised earlier
      // stays.
      if (FirstMain && FFileType == tiffGeneric && E.D.Count == 4 && E.D.EntryType == 1) FFileType = tiffDNG;
      break;
    // Relies on the version entry having been read already; TIFF sorts entries by tag, and 0xC612
    // comes before 0xC68B. An unreadable name is not an error.
    case TIFFT_DNG_ORIGINAL_FILENAME:
      // Written as bytes or as text.
      if (FirstMain && FFileType == tiffDNG && (E.D.EntryType == 1 || E.D.EntryType == 2) &&
          !ReadString(E, FDNGFileName))
        FDNGFileName.clear();
      break;
    default:
      break;
  }
  return true;
}

void TTIFFParser::ParseMakerNoteEntry(const TIFDOffset& D, const TEntry& E, TDirState& S) {
  if (!E.IsDWord()) return;
  const Cardinal V = E.D.ValueOffset;
  const Int64 Shift = FStartOffset - FRealStartOffset;
  const Word Tag = E.D.EntryTag;
  if (IsCanon()) {
    switch (Tag) {
      case TIFFT_CANON_JPEG_FILE_SIZE:
        if (!FStartOffsetsAreTheSame) S.E = std::max<Int64>(S.E, V);
        break;
      case TIFFT_CANON_JPEG_THM_OFFSET:
        if (!FStartOffsetsAreTheSame && Int64(V) + 0x28800 > S.E && StartsWith(FModel, "Canon "))
          S.E = Int64(V) + 0x28800;
        break;
      case TIFFT_CANON_RAW_DATA_OFFSET:
      case TIFFT_CANON_PREVIEW_IMAGE_OFFSET: {
        Int64 Size = 0;
        // Rounds the JPEG's end up to a multiple of 16: an offset of 1000 and a size of 500 give
        // 1504.
        if (FFileType != tiffCR2 && ParseJPEG(FStartOffset + V, Tag == TIFFT_CANON_RAW_DATA_OFFSET, Size))
          S.E = (Int64(V) + Size + 15) / 16 * 16;
        break;
      }
      case TIFFT_CR2_ORIGINAL_DATA_OFFSET:
        if (V < 0xFFFF0000u) S.E = std::max<Int64>(S.E, Int64(V) + 160);
        break;
      case TIFFT_CANON_PREVIEW_IMAGE_IFD:
        Enqueue(V, ttCanonPreviewImageInfoIFD, 0, D.NBO);
        break;
      case TIFFT_CANON_VRD_OFFSET:
        CheckForCanonOptionalData(V);
        break;
      default:
        // These directories have no case of their own in ParseIFD; they are queued so that the
        // space their values take counts towards the size.
        if (Tag == TIFFT_CANON_IFD_COLOR_BALANCE || Tag == TIFFT_CANON_IFD_COLOR_INFO ||
            std::find(std::begin(TIFFT_CANON_IFDS), std::end(TIFFT_CANON_IFDS), Tag) != std::end(TIFFT_CANON_IFDS))
          Enqueue(V, ttCanonIFDs, 0, D.NBO);
        break;
    }
  } else if (IsMinolta()) {
    if (Tag == 0x88) S.J = Int64(V) + Shift;
    if (Tag == 0x89) S.L = V;
  }
}

// S gathers the directory's extent, which reaches FMaxFileSize only at the bottom. An early return
// therefore drops it, while directories already queued and facts such as FFileType or FMake stay.
void TTIFFParser::ParseIFD(const TIFDOffset& D) {
  const Int64 O = D.IFDOffset;
  Byte CountBytes[2];
  if (!ReadAt(FStartOffset + O, CountBytes, 2)) return;
  const Int64 N = GetW(CountBytes, D.NBO);
  if (N >= 1024) return;
  // Offsets in the file count from the TIFF header at FStartOffset. Adding Shift makes them count
  // from FRealStartOffset; it is 0 when the two agree, as in both uses by TTIFFChecker.
  const Int64 Shift = FStartOffset - FRealStartOffset;
  TDirState S;
  // Two bytes of count, 12 per entry and 4 for the next offset: 10 entries at offset 8 end at 8 +
  // 120 + 6 = 134.
  S.E = O + 12 * N + 6;
  for (Int64 K = 0; K < N; ++K) {
    TEntry E;
    if (!ReadEntry(FStartOffset + O + 2 + 12 * K, D.NBO, E)) return;
    const Word Tag = E.D.EntryTag;
    Cardinal V = 0;
    switch (D.IFDType) {
      case ttIFD:
      case ttSubIFD:
        if (!ParseMainEntry(D, E, S)) return;
        break;
      case ttExifIFD:
        if (Tag == TIFFT_EXIF_MAKERNOTE && E.Total > 4) ParseMakerNote(E.D.ValueOffset, D.NBO);
        break;
      case ttSonyMakerNote:
        if (Tag == TIFFT_SONY_MINOLTA_IFD && E.IsDWord()) Enqueue(E.D.ValueOffset, ttMinoltaIFD, 0, D.NBO);
        break;
      case ttMinoltaIFD:
        if (Tag == TIFFT_SONY_MINOLTA_CompressedSize && E.IsDWord() && E.D.ValueOffset > 0 &&
            E.D.ValueOffset < 0x0FFFFFFF)
          FARWCompressedSize = E.D.ValueOffset;
        if (Tag == 0x88 && E.Value(V)) S.J = Int64(V) + Shift;
        if (Tag == 0x89 && E.Value(V)) S.L = V;
        break;
      case ttOlympusMakerNote:
        // IFDIndex serves as the note's variant here: 0 has offsets from the TIFF header, 1 from
        // the note, and 2 is the nested directory giving the embedded image's start and length.
        if (D.IFDIndex == 0 && Tag == 0x2020 && E.Total > 4) {
          FOlympusLevel2BaseOffset = Shift;
          Enqueue(E.D.ValueOffset, ttOlympusMakerNote, 2, D.NBO);
        } else if (D.IFDIndex == 1 && Tag == 0x2020 && E.D.EntryType == 13 && E.D.Count == 1) {
          FOlympusLevel2BaseOffset = O;
          // O lies 12 bytes into the note, so subtracting 12 counts from its start: a note at 1000
          // with O = 1012 and a value of 500 leads to 1500.
          Enqueue(Cardinal(O + E.D.ValueOffset - 12), ttOlympusMakerNote, 2, D.NBO);
        } else if (D.IFDIndex == 2 && E.IsDWord()) {
          if (Tag == 0x101) S.J = Int64(E.D.ValueOffset) + FOlympusLevel2BaseOffset;
          if (Tag == 0x102) S.L = E.D.ValueOffset;
        }
        break;
      case ttMakerNoteIFD:
        ParseMakerNoteEntry(D, E, S);
        break;
      case ttCanonPreviewImageInfoIFD:
        if (E.IsDWord() && Tag == 0x02) S.L = E.D.ValueOffset;
        if (E.IsDWord() && Tag == 0x05) S.J = Int64(E.D.ValueOffset) + Shift;
        break;
      default:
        break;
    }
    if (E.Total > 0xFFFF0000ull) return;
    // Values of up to 4 bytes sit in the entry, which S.E covers from the start. For larger ones,
    // an offset of 2000 and a total of 600 push the end to 2600 when Shift is 0.
    if (E.Total > 4 && (D.IFDType != ttMinoltaIFD || FStartOffsetsAreTheSame))
      S.E = std::max<Int64>(S.E, Int64(E.D.ValueOffset) + Int64(E.Total) + Shift);
  }
  if (!MaxFileSizeFromOffsetsAndSizes(S.Offsets, S.Sizes, S.E)) return;
  // An ORF of odd height gets one row more: 3000 pixels at 12 bits add 4500 bytes.
  if (FFileType == tiffORF && D.IFDType == ttIFD && D.IFDIndex == 0 && FMaxHeight % 2 == 1 && S.B > 0)
    S.E += (Int64(FMaxWidth) * S.B + 7) / 8;
  // A start without a length, or the reverse, makes the directory's extent unusable, so S.E = 0
  // keeps it out of the maximum below.
  if (S.J != 0 || S.L != 0) {
    if (S.J != 0 && S.L != 0 && S.J + S.L < 0xFFFFFFFFll)
      S.E = std::max(S.E, S.J + S.L);
    else
      S.E = 0;
  }
  // For these types the entries are followed by the offset of another directory, 0 at the end of
  // the chain. The raised index is what makes FirstMain false for the followers.
  if (D.IFDType == ttIFD || D.IFDType == ttExifIFD || D.IFDType == ttSubIFD) {
    Byte Next[4];
    if (!ReadAt(FStartOffset + O + 2 + 12 * N, Next, 4))
      S.E = 0;
    else if (const Cardinal NextOffset = GetL(Next, D.NBO); NextOffset != 0)
      Enqueue(NextOffset, D.IFDType, D.IFDIndex + 1, D.NBO);
  }
  FMaxFileSize = std::max(FMaxFileSize, S.E);
  if (D.IFDType == ttKodakIFD) FHasKodakIFD = true;
}

// Runs after the queue, when maker, model and flags have been gathered from the directories read.
// In the generic case the tests go from specific evidence to the bare maker name, and each later
// one applies only while the type is still generic.
void TTIFFParser::FinalChecks() {
  const auto ARWSize = [&] {
    if (FARWDataOffset != 0 && FARWCompressedSize != 0)
      FMaxFileSize = std::max(FMaxFileSize, Int64(FARWDataOffset) + FARWCompressedSize);
  };
  switch (FFileType) {
    case tiffARW:
      ARWSize();
      break;
    case tiffCR2:
      CheckForCanonOptionalData(FMaxFileSize);
      break;
    case tiffORF:
      if (FModel == "SP550UZ") {
        FMaxFileSize = 10721280;
        Int64 Size = 0;
        if (ParseJPEG(FStartOffset + 10721280, false, Size)) FMaxFileSize += Size;
      } else if (FORFHdrChar == 'S') {
        // Moves up to the next multiple of 2048: 10000 becomes 10240, and an exact 10240 becomes
        // 12288.
        FMaxFileSize = FMaxFileSize + 2048 - FMaxFileSize % 2048;
      }
      break;
    case tiffPanasonicRAW:
      if (MakeIs("LEICA") || MakeIs("Leica")) FFileType = tiffLeicaRAW;
      break;
    case tiffGeneric:
      if (MakeIs("SONY") && FARWDataOffset != 0 && FARWCompressedSize != 0) {
        FFileType = tiffARW;
        ARWSize();
      }
      // The model text alone is not enough, since an ordinary TIFF made from a photo may carry it
      // too; a TIFF/EP version or sub directories must be present as well.
      if (FFileType == tiffGeneric && (FHasTIFFEPVersion || FHasSubIFDs))
        for (const TModelType& M : ModelToFileType)
          if (StartsWith(FModel, M.Model)) {
            FFileType = M.Type;
            break;
          }
      if (FFileType == tiffGeneric) {
        if (FHasTIFFEPVersion && FHasSubIFDs && MakeIs("NIKON")) FFileType = tiffNEF;
        else if (FHasTIFFEPVersion && FHasSubIFDs && MakeIs("PENTAX")) FFileType = tiffPEF;
        else if (FHasTIFFEPVersion && FHasSubIFDs && MakeIs("Mamiya")) FFileType = tiffMEF;
        else if (FHasTIFFEPVersion && FHasSubIFDs && MakeIs("Hasselblad")) FFileType = tiff3FR;
        else if (FHasKodakIFD) FFileType = tiffDCR;
      }
      if (FFileType == tiffGeneric) {
        if (MakeIs("OLYMPUS OPTICAL CO.,LTD") && StartsWith(FModel, "E-20,E-20N,E-20P"))
          FMaxFileSize = (FMaxFileSize + 0xFFFF) / 0x10000 * 0x10000;
        for (const char* Maker : KnownMakers)
          if (MakeIs(Maker)) {
            FFileType = tiffGenericPhoto;
            break;
          }
      }
      break;
    default:
      break;
  }
  // Comes after the switch because the type may change there, and only these two types get an odd
  // length padded by one byte.
  if ((FFileType == tiffDNG || FFileType == tiffGeneric) && FMaxFileSize % 2 == 1) ++FMaxFileSize;
}

// ---------------------------------------------------------------------------------------------------
// The checker
// ---------------------------------------------------------------------------------------------------

const TRawFileCheckerClass TTIFFChecker::Class{"TTIFFChecker", &TRawFileChecker::Class};

TTIFFChecker::TTIFFChecker() { std::fill(std::begin(FSelected), std::end(FSelected), true); }

TRawFileSignature TTIFFChecker::GetSignature(Integer Index) {
  if (Index < 0 || Index > 7) throw ERawFileCheckerError("TIFF signature index out of range");
  return {sTIFFSignatures[Index], 4};
}

namespace {
// Sends -1, which DetermineSubType gives for generic and corrupted files, to the generic row,
// along with any other number outside 0 to 16.
Integer SubTypeRow(Integer Index) { return Index >= 0 && Index <= 16 ? Index : Integer(tiffGeneric); }
}  // namespace

std::string TTIFFChecker::SubTypeDescription(Integer Index) { return sTIFFFileTypes[SubTypeRow(Index)].Description; }
std::string TTIFFChecker::SubTypeCommonExt(Integer Index) { return sTIFFFileTypes[SubTypeRow(Index)].CommonExt; }
std::string TTIFFChecker::SubTypeCategory(Integer Index) { return sTIFFFileTypes[SubTypeRow(Index)].Category; }
bool TTIFFChecker::SubTypeGetSelectedForRecovery(Integer Index) { return FSelected[SubTypeRow(Index)]; }
void TTIFFChecker::SubTypeSetSelectedForRecovery(Integer Index, bool Value) { FSelected[SubTypeRow(Index)] = Value; }

Integer TTIFFChecker::DetermineSubType(TStream64& Stream, std::u16string* NameHolder) {
  TTIFFParser Parser(Stream, 0, 0);
  Parser.Parse();
  // NameHolder is optional and is emptied first, so it ends up with text only for a DNG that
  // records its original name; photo.nef becomes photo.dng.
  if (NameHolder) NameHolder->clear();
  const TTIFFFileType T = Parser.FileType();
  if (T == tiffGeneric || T == tiffCorrupted) return -1;
  if (T == tiffDNG && NameHolder && !Parser.DNGFileName().empty()) {
    std::u16string Name;
    for (const char C : Parser.DNGFileName()) Name += AnsiCharToWide(Byte(C));
    *NameHolder = ChangeFileExtW(Name, u".dng");
  }
  return Integer(T);
}

void TTIFFChecker::CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) {
  // The parser reads DiskStream rather than the buffer, as directories may lie far beyond the
  // first sector. Nothing is carried over to later sectors, so those are ignored.
  if (!First || !InData.DiskStream || InData.BytesPerSector == 0) return;
  const Int64 Start = Int64(InData.Sector) * InData.BytesPerSector;
  TTIFFParser Parser(*InData.DiskStream, Start, Start);
  Parser.Parse();
  if (Parser.FileType() == tiffCorrupted) return;
  OutData.SectorRecognized = true;
  OutData.ItemRecognized = true;
  TRawItem& Item = OutData.Item;
  Item.Beginning = InData.Sector;
  Item.FileSize = Parser.MaxFileSize();
  Item.RunsCount = 0;
  Item.RunList = nullptr;
  if (Item.FileSize <= 0) {
    // Nothing sized it: the length is settled after the scan.
    Item.Kind = rikBeginningOnly;
    Item.FileSize = 0;
    return;
  }
  // Rounds up to whole sectors: 1000 bytes at 512 a sector need 2. If the run would reach past the
  // disk's end, the item carries only its start and length.
  const Int64 N = (Item.FileSize + InData.BytesPerSector - 1) / InData.BytesPerSector;
  if (Int64(InData.Sector) + N > InData.DiskSectorsCount) {
    Item.Kind = rikBeginningAndLength;
    return;
  }
  Item.Kind = rikRunListAndLength;
  // Item.RunList points at this member, so the record outlives the call but is overwritten by the
  // next file that gets a run.
  FRunListRecord = {0, InData.Sector, Cardinal(N)};
  Item.RunsCount = 1;
  Item.RunList = &FRunListRecord;
}

void RegisterRTIFFFiles() { RegisterRawFileChecker(std::make_unique<TTIFFChecker>()); }

}  // namespace kw
