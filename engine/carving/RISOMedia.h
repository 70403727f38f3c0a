// ISO base media files (MP4, 3GPP, QuickTime, iTunes audio and video, Motion JPEG 2000, JP2) and raw
// JPEG 2000 codestreams, carved by following their box structure and codestream markers as the sectors
// arrive, without looking back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"

namespace kw {

// A four-character code as the big-endian value of its four bytes in file order.
constexpr Cardinal FourCC(const char (&Text)[5]) {
  return (Cardinal(Byte(Text[0])) << 24) | (Cardinal(Byte(Text[1])) << 16) | (Cardinal(Byte(Text[2])) << 8) |
         Cardinal(Byte(Text[3]));
}

// ---------------------------------------------------------------------------------------------------
// JPEG 2000 codestream parser
// ---------------------------------------------------------------------------------------------------

enum TJPEG2000ParserState : Byte {
  j2psStart = 0,
  j2psSeek = 1,
  j2psMarker = 2,
  j2psMarkerLengthHi = 3,
  j2psMarkerLengthLow = 4,
  j2psTileMarkerLengthHi = 5,
  j2psTileMarkerLengthLow = 6,
  j2psTile = 7,
  j2psTileNHigh = 8,
  j2psTileNLow = 9,
  j2psTileSizeHH = 10,
  j2psTileSizeHL = 11,
  j2psTileSizeLH = 12,
  j2psTileSizeLL = 13,
  j2psDone = 14,
};

// Follows the markers and tile-part lengths of one codestream, sector by sector; keeps no data.
class TJPEG2000Parser {
public:
  // The codestream starts StartOffset bytes into FileSector.
  TJPEG2000Parser(Cardinal FileSector, Integer StartOffset, Cardinal BytesPerSector);
  virtual ~TJPEG2000Parser() = default;

  // Feeds one whole sector; the bytes of it that belong to the codestream, at most a sector.
  Cardinal ProcessSector(Cardinal Sector, const Byte* Data);
  virtual void Drop(bool FileOk);

  bool Dropped() const { return FCurState == j2psDone; }
  bool FileOk() const { return FFileOk; }
  Cardinal FileStartSector() const { return FFileSector; }
  Int64 FileOkSize() const { return FFileSize; }
  Cardinal BytesPerSector() const { return FBytesPerSector; }

private:
  // False when the code ended the parse unconsumed.
  bool ProcessMarker(Byte Code);
  // Bytes of the open tile-part's header; false when they exceed what is left of it.
  bool CountInTile(UInt64 Bytes);

  bool FFileOk = false;
  Int64 FFileSize = 0;
  Cardinal FFileSector;
  Cardinal FLastSector;
  bool FFed = false;
  Int64 FCurFileSize = 0;
  Int64 FLastOkSize = 0;
  UInt64 FBytesToSkip = 0;
  TJPEG2000ParserState FCurState = j2psStart;
  Integer FStartOffset;
  Cardinal FTileSize = 0;  // bytes of the open tile-part still unaccounted for
  Cardinal FBytesPerSector;
  bool FTileOpen = false;
  Integer FMarkers = 0;   // markers accepted so far
  Cardinal FValue = 0;    // the field being gathered
  Word FSegmentLength = 0;
};

// ---------------------------------------------------------------------------------------------------
// Box parser
// ---------------------------------------------------------------------------------------------------

enum TParserState : Byte {
  psStart = 0,
  psBox = 1,
  psBoxSize64 = 2,
  psBoxVersion = 3,
  psBoxError = 4,
  psBoxDataStart = 5,
  psBoxData = 6,
  psSubParser = 7,
  psDone = 8,
};

// The header of the box being gathered.
struct TBoxRecord {
  Cardinal size = 0;
  Cardinal btype = 0;
  Int64 largeSize = 0;
  Cardinal version = 0;  // version and flags of a versioned box
};

// One open container level.
struct TParserContext {
  Cardinal StartSector = 0;  // where this level's data starts
  Cardinal StartOffset = 0;
  Int64 ProcessedSize = 0;    // bytes consumed at this level
  Int64 BoxDataSize = 0;      // data of the current box; -1 = to the end of this level
  Int64 RemDataSize = 0;      // data of the current box still to pass over
  Int64 MaxProcessedSize = 0; // size of this level's data
  Integer psBytes = 0;        // header bytes gathered
  Integer BoxesCount = 0;
  TBoxRecord Box;
  Byte RawBox[20] = {};
};

// What a box callback sees.
struct TBoxData {
  Cardinal btype = 0;
  Cardinal bversion = 0;
  Int64 dataOffset = 0;  // stream position of the box data
  Int64 dataSize = 0;
  const TBoxData* Parent = nullptr;
};

// Follows the box structure of one file, byte by byte as sectors arrive, one context per open level.
class TISOFileParser {
public:
  TISOFileParser(Cardinal StartSector, Int64 MaxProcessedSize, Cardinal BytesPerSector);
  virtual ~TISOFileParser();

  // Feeds one whole sector; false once the parse is done. A sector that does not follow the last one
  // fed ends the parse.
  bool NextSector(Cardinal Sector, const Byte* Data);
  // Closes every open level.
  void Drop();
  // Whole sectors inside the box data still to pass over, and passing over them as if fed.
  Cardinal CanSkipSectors() const;
  Cardinal SkipSectors();

  bool Done() const { return FState == psDone; }
  Cardinal FileStartSector() const { return FStartSector; }
  Cardinal LastOkSector() const { return FLastOkSector; }
  Int64 LastOkSize() const { return FLastOkSize; }
  bool Incomplete() const { return Context().BoxDataSize == 0; }
  Integer BoxesCount() const { return Context().BoxesCount; }
  bool NextBoxAtStartOfNextSector() const;

protected:
  // Every box once its header is read; true stops the parse.
  virtual bool BoxData(Cardinal Type, Cardinal Version, Int64 DataSize, Int64 DataPosition);
  // A box whose BoxData was called has ended.
  virtual void BoxDone() {}
  virtual bool InvokeSubParsers() { return true; }

private:
  TParserContext& Context() { return FLevels.back(); }
  const TParserContext& Context() const { return FLevels.back(); }
  void NewContext(Cardinal Sector, Cardinal Offset, Int64 MaxProcessedSize);
  void MoveToParentContext();
  void UpdateFileSize();
  void GatherHeaderByte(Byte Value);
  void HeaderComplete();
  void StartBoxData(Cardinal Sector, Cardinal Offset);
  void RunSubParser(Cardinal Sector, const Byte* Data, Cardinal& Offset);

  Cardinal FStartSector;
  Int64 FLastOkSize = 0;
  Cardinal FLastOkSector;
  Cardinal FLastSector;
  bool FFed = false;
  std::vector<TParserContext> FLevels;  // the innermost last
  TParserState FState = psStart;
  std::unique_ptr<TJPEG2000Parser> FSubParser;
  Cardinal FBytesPerSector;
};

// Runs the box parser over a whole stream in 512-byte blocks and reports every box with its path.
class TISOFileStreamParser : public TISOFileParser {
public:
  using TOnBoxData = std::function<void(TStream64& Stream, const TBoxData& Box, bool& Stop)>;
  TISOFileStreamParser(TStream64& Stream, TOnBoxData OnBoxData);
  void Parse();

protected:
  bool BoxData(Cardinal Type, Cardinal Version, Int64 DataSize, Int64 DataPosition) override;
  void BoxDone() override;
  bool InvokeSubParsers() override { return false; }

private:
  TOnBoxData FOnBoxData;
  std::vector<std::unique_ptr<TBoxData>> FPath;  // the innermost last
  TStream64& FStream;
};

// ---------------------------------------------------------------------------------------------------
// Checkers
// ---------------------------------------------------------------------------------------------------

enum TISOMediaFileType : Integer {
  ftyp3GPP = 0,
  ftyp3GPP2 = 1,
  ftypMP4 = 2,
  ftypJPEG2000 = 3,
  ftypMJPEG2000 = 4,
  ftypM4A = 5,
  ftypM4B = 6,
  ftypM4P = 7,
  ftypM4V = 8,
  ftypMQT = 9,
  ftypQT = 10,
  ftypGeneral = 11,
};

// The type a brand gives a file whose type so far is Type.
TISOMediaFileType ApplyISOBrand(TISOMediaFileType Type, Cardinal Brand);

class TISOMediaChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  TISOMediaChecker();
  ~TISOMediaChecker() override;

  Integer GetSignaturesCount() override { return 0; }
  TRawFileSignature GetSignature(Integer) override { return {nullptr, 0}; }
  Integer GetSignaturesCount2() override { return 9; }
  TRawFileSignature2 GetSignature2(Integer Index) override;
  std::string Category() override;
  std::string Description() override;
  std::string ExtList() override;
  std::string CommonExt() override;
  Integer SubTypesCount() override { return 11; }
  std::string SubTypeDescription(Integer Index) override;
  std::string SubTypeCommonExt(Integer Index) override;
  std::string SubTypeCategory(Integer Index) override;
  Cardinal SubTypeMacOSCreator(Integer Index) override;
  Cardinal SubTypeMacOSFileType(Integer Index) override;
  bool SubTypeGetSelectedForRecovery(Integer Index) override;
  void SubTypeSetSelectedForRecovery(Integer Index, bool Value) override;
  Integer DetermineSubType(TStream64& Stream, std::u16string* NameHolder) override;
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

private:
  void DropParser(TCheckerOutData& Out);
  void DropPending(TRawItem& Item);
  // The name from the file's iTunes metadata; also notes protected media and audio books.
  std::u16string GetFileName(TStream64& Stream, TISOMediaFileType& Type);
  void OnBoxData(TStream64& Stream, const TBoxData& Box, bool& Stop);

  std::unique_ptr<TISOFileParser> FParser;
  bool FPending_GotFile = false;
  bool FPending_Incomplete = false;
  Cardinal FPending_StartSector = 0;
  Cardinal FPending_LastOkSector = 0;
  Int64 FPending_FileSize = 0;
  Cardinal FPending_BytesPerSector = 0;
  TRawItemRunListRecord FRunListRecord{};
  bool FSelected[12];
  std::string FArtist, FAlbum, FName;
  bool FProtectedMedia = false;
  bool FAudioBook = false;
  Integer FParseLevel = 0;
};

class TJPEG2000KChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }
  ~TJPEG2000KChecker() override;

  Integer GetSignaturesCount() override { return 1; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Category() override { return CatName_Pictures; }
  std::string Description() override { return "JPEG 2000 Images (J2K)"; }
  std::string ExtList() override { return ".J2K."; }
  std::string CommonExt() override { return ".j2k"; }
  void Prepare() override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

private:
  void DropParser(TCheckerOutData& Out);
  void DropPending(TRawItem& Item);

  std::unique_ptr<TJPEG2000Parser> FParser;
  bool FPending_GotFile = false;
  bool FPending_Incomplete = false;
  Cardinal FPending_StartSector = 0;
  Int64 FPending_FileSize = 0;
  Cardinal FPending_BytesPerSector = 0;
  TRawItemRunListRecord FRunListRecord{};
};

// Start-up: registers the ISO media checker, then the JPEG 2000 codestream checker.
void RegisterRISOMedia();

}  // namespace kw
