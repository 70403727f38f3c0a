// Compound documents (OLE2 structured storage: Word, Excel and PowerPoint 97-2003 files, Outlook
// messages, installer databases): a plausibility test of the header, a small read-only reader, and the
// carving checker that settles a document's size from its allocation table.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/foundation/KWStreams64.h"

namespace kw {

// The fields of the 512-byte header that are read (little-endian).
struct TOleDocFileHeader {
  Byte Magic[8];
  Byte ClsId[16];
  Word MinorVersion;
  Word MajorVersion;
  Word ByteOrder;
  Word BigBlockSize_log2;
  Word SmallBlockSize_log2;
  Byte Reserved[10];
  Cardinal BlocksCount;
  Cardinal PropertyFirstBlock;
  Cardinal Signature;
  Cardinal BigFileSize;
  Cardinal SBlocksFirstBlock;
  Cardinal SBlocksBlocksCount;
  Cardinal XBlocksFirstBlock;
  Cardinal XBlocksBlocksCount;
  Cardinal BlockAllocationTable[109];
};
static_assert(sizeof(TOleDocFileHeader) == 512);

inline constexpr Integer OLEDOC_PROPERTY_SIZE = 128;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_EMPTY = 0;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_DIR = 1;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_FILE = 2;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_LOCKBYTES = 3;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_PROPERTY = 4;
inline constexpr Byte OLEDOC_PROPERTY_TYPE_ROOT = 5;
inline constexpr Byte OLEDOC_PROPERTY_NODE_RED = 0;
inline constexpr Byte OLEDOC_PROPERTY_NODE_BLACK = 1;
inline constexpr Cardinal OLEDOC_PROPERTY_NULL = 0xFFFFFFFF;
inline constexpr Cardinal OLEDOC_END_OF_CHAIN = 0xFFFFFFFE;
inline constexpr Cardinal OLEDOC_FREE_BLOCK = 0xFFFFFFFF;
inline constexpr char16_t RootEntryName[] = u"Root Entry";

// One 128-byte directory entry, decoded.
struct TOleDocProperty {
  char16_t Name[32];
  Word NameSize;  // bytes, the terminating zero included
  Byte PropertyType;
  Byte NodeColor;
  Cardinal PrevProperty;
  Cardinal NextProperty;
  Cardinal ChildProperty;
  Byte GUID[16];
  Cardinal UserFlags;
  Byte CreationTime[8];
  Byte ModificationTime[8];
  Cardinal StreamStartBlock;
  Cardinal StreamSize;  // the low 32 bits of the stored size
  Cardinal Unknown;
};
static_assert(sizeof(TOleDocProperty) == OLEDOC_PROPERTY_SIZE);

enum TOleDocPropertyKind : Byte {
  odpkRootEntry, odpkNodeFile, odpkNodeDir, odpkLockBytes, odpkProperty, odpkUnknown, odpkEmpty, odpkInvalid
};

enum TOleDocFileType : Integer {
  odftMSWord_Doc, odftMSWord_Dot, odftMSExcel_Xls, odftMSExcel_Xlt, odftMSExcel_Xla, odftMSPowerPoint_Ppt,
  odftMSPowerPoint_Ppa, odftMAPIMessage_Msg, odftOutlookTemplate_Oft, odftMSBinder_Obd, odftMSGraph_Gra,
  odftFlashProjectFla, odftInstallShield_Msi, odftInstallShield_Mst, odftInstallShield_Msp, odftUnknown
};

// Family of a root storage's class identifier.
enum : Cardinal {
  RE_NULL = 0, RE_MSWORD = 1, RE_MSEXCEL = 2, RE_MSPOWERPOINT = 3, RE_MSMSG = 4, RE_OUTLOOK_TEMPLATE = 5,
  RE_MSBINDER = 6, RE_MSGRAPH = 7, RE_IS = 20, RE_FLASHPROJECT = 21
};

// A directory stream read that failed.
class EReadError : public Exception {
public:
  using Exception::Exception;
};

// Header: 512 bytes; SectorsCount: size of the container in units of BytesPerSector.
bool IsOleDocHeaderValid(const void* Header, Cardinal SectorsCount, Cardinal BytesPerSector);
// Kind of a 128-byte directory entry in a container of SectorsCount sectors of BytesPerSector.
TOleDocPropertyKind GetOleDocPropertyKind(const void* Entry, UInt64 SectorsCount, Cardinal BytesPerSector,
                                          bool CheckRootName);
// The family codes stored with a class identifier (16 bytes as stored), in table order.
std::vector<Cardinal> FindRootEntryFamilies(const Byte* GUID);

class TOleDocReader {
public:
  // Reads the header at position 0 of Stream; the reader frees Stream when OwnStream is set.
  TOleDocReader(bool OwnStream, TStream64* Stream);
  ~TOleDocReader();
  TOleDocReader(const TOleDocReader&) = delete;
  TOleDocReader& operator=(const TOleDocReader&) = delete;

  bool GotValidHeader() const { return FGotValidHeader; }
  const TOleDocFileHeader& Header() const { return FHeader; }
  // The Index-th directory entry; EReadError when it cannot be read.
  TOleDocProperty GetProperty(Cardinal Index);
  // The start of an entry's stream, at most one sector or mini sector: the bytes read.
  Integer ReadPropertyFirstBlock(const TOleDocProperty& Entry, void* Buffer, Integer Count);
  TOleDocFileType SuggestFileType();
  // The document's size implied by its allocation table; 0 without a valid header.
  Int64 SuggestFileSize();

  // Bytes of the inner streams (0 when absent).
  Int64 BATStreamSize() const;
  Int64 PropertiesStreamSize() const;
  Int64 SBATStorageSize() const;

private:
  class TRunStream;
  using TRuns = std::vector<std::array<Cardinal, 2>>;  // (first sector, count)

  [[nodiscard]] bool LoadBlock(Cardinal Block);
  bool IsAllocationBlockValid() const;
  TRuns GetRunList(Cardinal First, UInt64 ByteLimit);
  void CreateBATStream();
  void CreatePropertyStream();
  void CreateSBATStreams();
  TOleDocFileType WordKind();
  TOleDocFileType ExcelKind();

  bool FOwnStream;
  TStream64* FDocument;
  TOleDocFileHeader FHeader{};
  std::unique_ptr<TRunStream> FBATStream;
  std::unique_ptr<TRunStream> FSBATStream;
  std::unique_ptr<TRunStream> FSBATStorage;
  std::unique_ptr<TRunStream> FPropertiesStream;
  bool FGotValidHeader = false;
  std::vector<Byte> FBlockBuffer;
  Integer FBlockSize = 0;
  Cardinal FMaxBlocks = 0;
  Integer FSBlockSize = 0;
};

class TOleDocChecker : public TRawFileChecker {
public:
  static const TRawFileCheckerClass Class;
  const TRawFileCheckerClass& GetCheckerClass() const override { return Class; }

  TOleDocChecker() { FSelected.fill(true); }
  Integer GetSignaturesCount() override { return 3; }
  TRawFileSignature GetSignature(Integer Index) override;
  std::string Description() override { return "Compound Storage files"; }
  std::string ExtList() override;
  std::string CommonExt() override { return ".stg"; }
  Integer SubTypesCount() override { return 15; }
  std::string SubTypeDescription(Integer Index) override;
  std::string SubTypeCommonExt(Integer Index) override;
  std::string SubTypeCategory(Integer Index) override;
  bool SubTypeGetSelectedForRecovery(Integer Index) override;
  void SubTypeSetSelectedForRecovery(Integer Index, bool Value) override;
  Integer DetermineSubType(TStream64& Stream, std::u16string* NameHolder) override;
  void CheckBuffer(bool First, const TCheckerInData& InData, TCheckerOutData& OutData) override;
  [[nodiscard]] bool Finalize(TRawItem& Item) override;

private:
  void ReportInProgress(TRawItem& Item);
  void SettleAtRoot(const TCheckerInData& InData, TCheckerOutData& OutData);

  Cardinal FLastFileStartSector = 0;
  Int64 FLastFileSize = 0;  // 0: no file in progress
  Cardinal FLastFileRootSector = 0;
  Cardinal FLastFileRootOffset = 0;  // bytes into that sector, on devices whose sectors hold several
  TRawItemRunListRecord FTempRunList{};
  std::array<bool, 16> FSelected;
};

// Start-up: registers the checker. The registry frees it at its own shut-down.
void RegisterOleDoc();

}  // namespace kw
