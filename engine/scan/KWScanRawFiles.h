// The raw files node of the scan result: drives the file carvers over the scanned sectors and keeps, per
// carving type, what they found and which file-system entries carry the type's extensions.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

class TSR_RawFilesList;

// The found-files leaf with files past 2^32 sectors; only a stream of a larger disk holds it.
inline constexpr Word CLSCD_RawFilesListArrayWide = 226;

// ---- The found-files list ----

#pragma pack(push, 1)
// A carved file as a list keeps it. For a run-list item the 4-byte field is the byte offset of the item's
// run block in its list's run storage: an offset stays valid when the storage grows, and the storage is
// shared by every leaf of the list, so it also stays valid when the sort moves the record to another leaf.
struct TRawFileListItem {
  TRawItemKind Kind;
  union {
    Cardinal tSector;   // rikBeginningOnly, rikBeginningAndLength: the file's first device sector
    Cardinal fRunList;  // rikRunListAndLength: offset of its block (int32 RunsCount, then the runs)
  };
  union {
    Int64 tLength;  // 0 for rikBeginningOnly
    Int64 fLength;
  };
};
// A legacy record: a first sector and a size.
struct TSignWithLength_Old {
  Cardinal Sector;
  Int64 Size;
};
#pragma pack(pop)
static_assert(sizeof(TRawFileListItem) == 13);
static_assert(sizeof(TSignWithLength_Old) == 12);

// A run of a carved file at its whole device sector. The list keeps the low words; on a disk of more than 2^32
// sectors a run's whole sector is the one with its low word nearest to the file's first sector, so that a file
// may cross a multiple of 2^32.
struct TRawItemRun {
  Cardinal OffsetInFile;  // sectors from the file's start
  TSector Sector;         // first device sector of the run
  Cardinal Count;         // sectors
};

// The run blocks of one list's run-list items, one after the other.
struct TRawRunStorage {
  std::vector<Byte> Bytes;
};

// Data of Add: a TRawItem; the item's own sector is the key, ASector gives only its high word and
// ABytesPerSector is not used.
// Payload (version 1): uint16 n, then per item uint8 kind; kind 0: uint32 sector; kind 1: uint32 sector,
// int64 size; kind 2: int64 size, int32 run count, the runs (3 x uint32 each).
// A leaf with sectors past 2^32, or with a file whose runs cross a multiple of 2^32, is stored under a class
// of its own, with the same payload (its high words are kept by its intermediate node), so that a reader that
// would take the runs' low words for whole sectors refuses it.
class TSL_RawFilesListArray : public TSL_Array {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_RawFilesListArray(TStaticTree* Owner = nullptr);
  const TStaticClass& GetStaticClass() const override { return HasHighWords() || Wraps() ? WideClass : Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }

  Integer GetCount() const override { return static_cast<Integer>(FItems.size()); }
  void* GetItems(Integer Index) override { return &FItems[static_cast<size_t>(Index)]; }
  Cardinal GetLowSector(Integer Index) const override { return GetItemSector(FItems[static_cast<size_t>(Index)]); }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  const TRawFileListItem& Item(Integer Index) const { return FItems[static_cast<size_t>(Index)]; }

  // The sort key: the first sector for kinds 0 and 1, the first run's sector for a run-list item, 0 for a
  // run-list item without runs and for an unknown kind. Never reads outside the item's block.
  Cardinal GetItemSector(const TRawFileListItem& Item) const;
  Cardinal GetItemSector(const void* Item) const { return GetItemSector(*static_cast<const TRawFileListItem*>(Item)); }
  // The same at its whole sector, for an item of this leaf (another item keeps its low word).
  TSector GetItemWholeSector(const TRawFileListItem& Item) const {
    return TSector(HighWordOf(Item)) << 32 | GetItemSector(Item);
  }
  // The runs of a run-list item as kept (their sectors' low words), in file order; empty for other kinds.
  std::vector<TRawItemRunListRecord> GetItemRuns(const TRawFileListItem& Item) const;
  // The same at their whole sectors, for an item of this leaf.
  std::vector<TRawItemRun> GetItemWholeRuns(const TRawFileListItem& Item) const;
  Integer GetItemRunsCount(const TRawFileListItem& Item) const;

  // Moving under another list carries the run blocks into that list's storage.
  void SetOwner(TStaticTree* NewOwner) override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

private:
  void AppendItem(const TRawFileListItem& Item, const TRawItemRunListRecord* Runs, Integer RunsCount);
  // The high word of an item of this leaf; 0 for any other.
  Cardinal HighWordOf(const TRawFileListItem& Item) const;
  // The item's block when it lies whole in the storage: its run count and where its runs begin.
  bool Block(const TRawFileListItem& Item, Integer& Count, const Byte*& Runs) const;
  void BindRuns(std::shared_ptr<TRawRunStorage> Storage);
  // Some item's runs pass a multiple of 2^32 above its first sector: their low words alone would mislead.
  bool Wraps() const;
  // The leaf lies in the result of a disk of more than 2^32 sectors.
  bool OnLargeDisk() const;

  std::vector<TRawFileListItem> FItems;
  std::shared_ptr<TRawRunStorage> FRuns;
};

// The found files of one carving type.
class TSR_RawFilesList : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_RawFilesList(TStaticTree* Owner = nullptr);
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_RawFilesListArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }
  void Clear() override;

  // The run storage the list's leaves share.
  const std::shared_ptr<TRawRunStorage>& RunStorage();

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;

private:
  std::shared_ptr<TRawRunStorage> FRunStorage;
};

// Legacy records: sector and size, filled only by loading. Payload: uint16 n, then n x (uint32, int64).
class TSL_RawFileSignaturesWithLengthArray_Old : public TSL_ItemsArray<TSignWithLength_Old> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_RawFileSignaturesWithLengthArray_Old(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  // Data: the int64 size.
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// Legacy lists of older sessions; loading turns their leaves into found-files leaves.
class TSR_RawFileSignatures_Old : public TSR_RawFilesList {
public:
  static const TStaticClass Class;
  explicit TSR_RawFileSignatures_Old(TStaticTree* Owner = nullptr) : TSR_RawFilesList(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void OnAfterLoad() override;
};

class TSR_RawFileSignatures_WithLength_Old : public TSR_RawFilesList {
public:
  static const TStaticClass Class;
  explicit TSR_RawFileSignatures_WithLength_Old(TStaticTree* Owner = nullptr) : TSR_RawFilesList(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void OnAfterLoad() override;
};

// ---- One carving type ----

class TSR_RawFileType : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_RawFileType(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Takes the identity of a checker.
  void AssignChecker(TRawFileChecker& Checker);
  // Appends a found file to the type's found-files list (nothing without one).
  // Sector: the file's whole first sector; each run is the whole sector nearest to it with the run's low word.
  void AddItem(TSector Sector, Cardinal BytesPerSector, const TRawItem* Item);
  // Appends the 32-byte FAT entry's first cluster to the type's first FAT-clusters list.
  void AddFATFileDescriptor(Cardinal BytesPerSector, const Byte* Entry);
  // Appends the MFT record to the type's first NTFS-files list.
  void AddNTFSFile(TSector Sector, Cardinal BytesPerSector, TNTFSFileReader& Reader);
  // The registered checker of the type, looked up by description on first use; none when no registered
  // checker has that description (looked up again on the next call).
  TRawFileChecker* RawFileChecker();

  const std::string& Description() const { return FDescription; }
  const std::string& ExtList() const { return FExtList; }
  const std::string& CommonExt() const { return FCommonExt; }
  bool ForRecovery() const { return FForRecovery; }
  bool ForAnalysis() const { return FForAnalysis; }
  bool FileIdentifier() const { return FFileIdentifier; }
  TSR_RawFilesList* SignaturesList() const { return FSignatures; }

  Integer InsertChild(TStaticLeaf* Child) override;
  // A list made under this type: InsertChild runs before the child is one, so the list tells itself.
  void SignaturesListCreated(TSR_RawFilesList* List) { FSignatures = List; }
  void RemoveChild(TStaticLeaf* Child) override;
  void OnAfterLoad() override;
  void Clear() override;
  // Version 2: three strings, then the three flags; older versions fill the analysis flags with true.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

private:
  std::string FDescription;
  std::string FExtList;
  std::string FCommonExt;
  bool FForRecovery = false;
  bool FForAnalysis = false;
  bool FFileIdentifier = false;
  TSR_RawFilesList* FSignatures = nullptr;
  TRawFileChecker* FChecker = nullptr;
};

// ---- The raw files node ----

class TSR_RawFiles : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_RawFiles(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  ~TSR_RawFiles() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Builds the identifier and one type node per checker for a scan: every registered checker that is not
  // for recovery, then the selection's checkers that are (an empty selection: every registered checker).
  void CreateFileTypes(const TRawFilesCheckersArray& Checkers);
  // The carvers count sectors in 32 bits: they are offered every sector by its low word, without a break at a
  // multiple of 2^32, so that a file they follow goes on across it. Every 32-bit sector they give back or read
  // means the whole sector with that low word nearest to the one offered last (a file and its reads lie well
  // within 2^31 sectors of it). The identifier ready for Sector; none without a scan.
  TRawFileIdentifier* CarverAt(TSector Sector, Cardinal, std::atomic<Integer>&) {
    FOffered = Sector;
    return FIdentifier.get();
  }
  // Sectors from Sector on up to the next multiple of 2^32: a pass of the carvers never runs over their
  // counter's wrap.
  static UInt64 StretchLeft(TSector Sector) { return (TSector{1} << 32) - (Sector & 0xFFFFFFFFu); }
  // The whole sector with low word Low nearest to Near (never below sector 0).
  static TSector NearestWhole(TSector Near, Cardinal Low) {
    const Cardinal ahead = Low - SectorLowWord(Near), behind = 0u - ahead;
    return ahead > 0x80000000u && behind <= Near ? Near - behind : Near + ahead;
  }
  // Whether every run of Item, kept by its low word and taken back near the file's first sector First, comes
  // back at the sector the carver read near Offered: a run 2^31 sectors from either would not.
  static bool RunsComeBack(TSector Offered, TSector First, const TRawItem& Item) {
    if (Item.Kind != rikRunListAndLength) return true;
    for (Integer i = 0; i < Item.RunsCount; ++i)
      if (NearestWhole(First, Item.RunList[i].Sector) != NearestWhole(Offered, Item.RunList[i].Sector)) return false;
    return true;
  }
  // Offers one sector with DataSize valid bytes from pData; true when a file was completed and added.
  // Signatures and FirstPlace: what the scan's triage knew of the signatures there and found of the first place.
  bool CheckBufferAndAdd(TSector Sector, Cardinal BytesPerSector, Byte* pData, Integer DataSize,
                         Int64 DiskSectors, TStream64* Stream, std::atomic<Integer>& Counter,
                         TRawFileIdentifier::TSignatures Signatures = TRawFileIdentifier::sigUnknown,
                         SmallInt FirstPlace = PLACE_UNKNOWN);
  // Offers Count sectors of one stretch at once through the identifier's PassSectors; answers the sectors taken.
  Cardinal PassSectorsAndAdd(TSector Sector, Cardinal BytesPerSector, const Byte* pData, Cardinal Count,
                             size_t Readable, std::atomic<Integer>& Counter);
  // Entry: a 32-byte FAT directory entry; true when its extension names at least one type.
  bool CheckFATFileExtension(Cardinal BytesPerSector, const Byte* Entry);
  // True when the record's file name extension names at least one type.
  bool CheckNTFSFileExtension(TSector Sector, Cardinal BytesPerSector, TNTFSFileReader& Reader);
  // Drains the identifier at the end of a scan.
  void Finalize(Cardinal BytesPerSector, std::atomic<Integer>& Counter);
  // The carving types whose extension lists hold Ext (no dot, any case), each entry's Data its type node;
  // empty without a scan's identifier. Types freed by the end-of-scan clean-up are left out.
  void FindFileTypesByExtension(const std::string& Ext, TFileTypeCheckers& Types);

  TRawFileIdentifier* Identifier() const { return FIdentifier.get(); }
  void WriteReport(TStaticReport& Report) const override;
  void Clear() override;

private:
  // Data of an identifier entry when it is still one of this node's types.
  TSR_RawFileType* LiveType(void* Data) const;
  bool AddFound(const TIdentifiedFileType& Found, Cardinal BytesPerSector, std::atomic<Integer>& Counter);

  std::unique_ptr<TRawFileIdentifier> FIdentifier;
  // The sector offered to the carvers last, and the disk as they see it: by 32-bit sectors near that one.
  TSector FOffered = 0;
  std::unique_ptr<TStream64> FCarversStream;
  TStream64* FCarversSource = nullptr;
  // The types of one entry's extension, kept between entries: a list of its own for each costs the walks an
  // allocation per entry.
  TFileTypeCheckers FEntryTypes;
};

// The text after the last "." when the last of ".", "\" and ":" in Name is a "."; else empty.
std::u16string ExtractFileExt_NoPeriod(std::u16string_view Name);
// The same in the 8-bit code page (1252), as the carving types are looked up; a character without an 8-bit
// form becomes '?', which no extension holds.
std::string AnsiFileExt_NoPeriod(std::u16string_view Name);

}  // namespace kw
