// TIFF pictures and the camera raw photos built on TIFF. TIFF never states its length: the parser walks
// every directory it can reach (EXIF, GPS, sub-directories, several makers' notes) and takes the largest
// end of anything they point at, with maker- and model-specific corrections.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

#pragma pack(push, 1)
struct TTIFFHeader {
  Byte Signature[4];
  Cardinal IFDOffset;
};
struct TTIFFDirEntry {
  Word EntryTag;
  Word EntryType;
  Cardinal Count;
  Cardinal ValueOffset;  // the value itself when it fits in 4 bytes
};
#pragma pack(pop)
static_assert(sizeof(TTIFFHeader) == 8);
static_assert(sizeof(TTIFFDirEntry) == 12);

enum TIFDType : Byte {
  ttIFD = 0,
  ttExifIFD = 1,
  ttSubIFD = 2,
  ttSonyMakerNote = 3,
  ttMinoltaIFD = 4,
  ttOlympusMakerNote = 5,
  ttEpsonMakerNote = 6,
  ttGPSIFD = 7,
  ttMakerNoteIFD = 8,
  ttKodakIFD = 9,
  ttCanonIFDs = 10,
  ttCanonPreviewImageInfoIFD = 11,
};

// A directory waiting to be parsed; its offset is relative to the parser's start offset.
struct TIFDOffset {
  Cardinal IFDOffset;
  TIFDType IFDType;
  Integer IFDIndex;  // position in a chain, or the Olympus level
  bool NBO;          // little-endian
};

enum TTIFFFileType : Byte {
  tiffDNG, tiffNEF, tiffARW, tiffSRW, tiffSR2, tiffCR2, tiffORF, tiffDCR, tiffK25, tiffKDC, tiffPEF, tiffMEF,
  tiffERF, tiff3FR, tiffPanasonicRAW, tiffLeicaRAW, tiffGenericPhoto, tiffGeneric, tiffCorrupted,
};

struct TTIFFFileTypeInfo {
  const char* Category;
  const char* Description;
  const char* ExtList;
  const char* CommonExt;
};
// Indexed by TTIFFFileType; the index is the sub type.
extern const TTIFFFileTypeInfo sTIFFFileTypes[19];

class TTIFFParser {
public:
  // Directory offsets are relative to StartOffset; sizes to RealStartOffset, where the carved file starts.
  TTIFFParser(TStream64& Stream, Int64 StartOffset, Int64 RealStartOffset);
  ~TTIFFParser();
  TTIFFParser(const TTIFFParser&) = delete;
  TTIFFParser& operator=(const TTIFFParser&) = delete;

  // Walks the file; FileType stays tiffCorrupted without a valid header.
  void Parse();

  TTIFFFileType FileType() const { return FFileType; }
  const std::string& Make() const { return FMake; }
  const std::string& Model() const { return FModel; }
  const std::string& DNGFileName() const { return FDNGFileName; }
  Int64 MaxFileSize() const { return FMaxFileSize; }
  Cardinal MaxWidth() const { return FMaxWidth; }
  Cardinal MaxHeight() const { return FMaxHeight; }

private:
  struct TEntry;
  struct TDirState;

  [[nodiscard]] bool ReadAt(Int64 Position, void* Buffer, Int64 Count);
  bool CheckHeader(Cardinal& FirstIFD, bool& LittleEndian);
  void Enqueue(Cardinal Offset, TIFDType Type, Integer Index, bool NBO);
  void ParseIFD(const TIFDOffset& D);
  [[nodiscard]] bool ReadEntry(Int64 Position, bool NBO, TEntry& E);
  [[nodiscard]] bool ReadValuesArray(const TEntry& E, std::vector<Cardinal>& Values);
  [[nodiscard]] bool ReadString(const TEntry& E, std::string& S);
  bool EnqueueIFDs(const TEntry& E, TIFDType Type, bool NBO);
  void ParseMakerNote(Cardinal M, bool NBO);
  [[nodiscard]] bool ParseJPEG(Int64 Position, bool Large, Int64& Size);
  void CheckForCanonOptionalData(Int64 X);
  bool MaxFileSizeFromOffsetsAndSizes(std::vector<Cardinal>& Offsets, std::vector<Cardinal>& Sizes, Int64& E);
  // Interprets one entry by the directory's type; false drops the directory.
  [[nodiscard]] bool ParseMainEntry(const TIFDOffset& D, const TEntry& E, TDirState& S);
  void ParseMakerNoteEntry(const TIFDOffset& D, const TEntry& E, TDirState& S);
  void FinalChecks();
  bool MakeIs(const char* Prefix) const;
  bool IsCanon() const;
  bool IsMinolta() const;

  TStream64& FStream;
  std::unique_ptr<TStream64> FBS;
  Int64 FStartOffset;
  Int64 FRealStartOffset;
  std::deque<TIFDOffset> FIFDS;
  Integer FParsed = 0;
  char FORFHdrChar = 0;
  Cardinal FARWDataOffset = 0;
  Cardinal FARWCompressedSize = 0;
  bool FHasTIFFEPVersion = false;
  bool FHasSubIFDs = false;
  bool FHasKodakIFD = false;
  bool FStartOffsetsAreTheSame;
  Int64 FOlympusLevel2BaseOffset = 0;
  TTIFFFileType FFileType = tiffCorrupted;
  std::string FMake, FModel, FDNGFileName;
  Cardinal FMaxWidth = 0, FMaxHeight = 0;
  Int64 FMaxFileSize = 0;
};

class TTIFFChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  TTIFFChecker();
  Integer GetSignaturesCount() override { return 8; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return sTIFFFileTypes[tiffGeneric].Category; }
  std::string Description() override { return sTIFFFileTypes[tiffGeneric].Description; }
  std::string ExtList() override { return sTIFFFileTypes[tiffGeneric].ExtList; }
  std::string CommonExt() override { return sTIFFFileTypes[tiffGeneric].CommonExt; }
  Integer SubTypesCount() override { return 17; }
  std::string SubTypeDescription(Integer Index) override;
  std::string SubTypeCommonExt(Integer Index) override;
  std::string SubTypeCategory(Integer Index) override;
  bool SubTypeGetSelectedForRecovery(Integer Index) override;
  void SubTypeSetSelectedForRecovery(Integer Index, bool Value) override;
  // A DNG with its original raw file's name is named after it, with the extension .dng.
  Integer DetermineSubType(TStream64& Stream, std::u16string* NameHolder) override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;

private:
  TRawItemRunListRecord FRunListRecord{};
  bool FSelected[19];
};

// Start-up: registers the checker. The registry frees it at its own shut-down.
void RegisterRTIFFFiles();

}  // namespace kw
