// Result lists of the device scan: persistent lists of fixed-size records kept in leaves of at most
// 1000 records, filled in scan order, sorted by sector once, walked and searched by sector, saved in
// the session stream and written into the XML report. The sector lists are the simplest family.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWParallelReads.h"
#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/filesystems/KWNTfsReaderStore.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/AVLTree.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/scan/KWEngineProgress.h"

namespace kw {

// Classes a stream holds only for a disk of more than 2^32 sectors; a reader without them refuses it.
inline constexpr Word CLSCD_WideIntermediateNode = 224;  // TST_IntermediateNode of a leaf past 2^32
inline constexpr Word CLSCD_ScanResultWide = 225;        // TScanResult of a disk past 2^32 sectors

inline constexpr Integer MAX_ITEMS_COUNT_IN_ARRAYS = 1000;
inline constexpr Integer MIN_ITEMS_COUNT_IN_HISTOGRAM = 10;
// A leaf stores its record count in 16 bits; no leaf ever holds more.
inline constexpr Integer MAX_ITEMS_COUNT_IN_LEAF = 0xFFFF;

class TSL_Array;

// The low word of a sector, which a record's sector field keeps.
inline Cardinal SectorLowWord(TSector Sector) { return static_cast<Cardinal>(Sector & 0xFFFFFFFFu); }

// What a list knows of its leaf class without an instance.
struct TSL_ArrayClass {
  const TStaticClass* LeafClass;  // the factory makes an empty leaf under its owner
  Integer ItemRecordSize;         // bytes of one record
  // Exchanges the contents of two records of this class; a record keeps one owner of what it holds.
  void (*ExchangeRecords)(void* A, void* B);
};

// Abstract leaf: one growable array of fixed-size records whose first field is the low 32 bits of the
// sector. The high words are kept beside the records as runs (first index, high word), so that a leaf of a
// disk under 2^32 sectors holds nothing more and a larger disk costs a few bytes a leaf, not four a record.
class TSL_Array : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_Array(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Where the high word of the sectors changes: from record First on it is High.
  struct THighRun {
    Word First;
    Cardinal High;
    bool operator==(const THighRun&) const = default;
  };
  using THighRuns = std::vector<THighRun>;

  virtual Integer GetCount() const = 0;
  TSector GetFirstSector() const { return GetCount() > 0 ? GetSector(0) : 0; }
  TSector GetLastSector() const { return GetCount() > 0 ? GetSector(GetCount() - 1) : 0; }
  // No range checks: callers keep Index below GetCount. The address lasts until the next Add.
  virtual void* GetItems(Integer Index) = 0;
  // The 32-bit sector field of the record.
  virtual Cardinal GetLowSector(Integer Index) const = 0;
  TSector GetSector(Integer Index) const {
    const Cardinal low = GetLowSector(Index);
    return !FHighRuns ? low : (TSector(HighWordAt(Index)) << 32 | low);
  }
  virtual const TSL_ArrayClass& GetArrayClass() const = 0;
  Integer ItemRecordSize() const { return GetArrayClass().ItemRecordSize; }
  // Appends one record; Data means what each class says. Raises when the leaf is at its 16-bit limit.
  void Add(TSector ASector, Cardinal ABytesPerSector, const void* Data);

  // Empty while every sector of the leaf is below 2^32.
  const THighRuns& HighRuns() const;
  bool HasHighWords() const { return FHighRuns != nullptr; }
  // Runs as stored: first indexes rising within the count, each high word differing from the one before
  // (0 before the first run); false, leaving the leaf as it was, for any other.
  [[nodiscard]] bool SetHighRuns(THighRuns Runs);
  // The high words of the records in order, from a sorted key per record.
  void SetHighWordsFrom(const TSector* Sectors, Integer Count);

protected:
  // Appends the record of the sector, whose field keeps its low word (SectorLowWord); the sector is whole for a
  // record that reads more of the disk.
  virtual void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) = 0;
  // After loaded runs were set: a leaf whose records hold more sectors of their own restores their high words.
  virtual void OnHighRunsLoaded() {}
  void CheckRoomForOneMore() const;

private:
  Cardinal HighWordAt(Integer Index) const;
  void NoteHighWord(Integer Index, Cardinal High);
  // None while every sector is below 2^32: a leaf of a small disk grows by one pointer only.
  std::unique_ptr<THighRuns> FHighRuns;
};

TStaticLeaf* CreateWideIntermediateNode(TStaticTree* Owner);

// Holds exactly one leaf of its list's leaf class.
class TST_IntermediateNode : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_IntermediateNode(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}

  // The leaf below, or none.
  TSL_Array* Leaf() const;
  Integer GetCount() const;
  TSector GetFirstSector() const;
  TSector GetLastSector() const;

  // Stored under a class of its own when its leaf has sectors past 2^32 (a reader without it refuses
  // the stream rather than take a sector for another).
  static const TStaticClass WideClass;
  const TStaticClass& GetStaticClass() const override;

  // int32 count, uint32 first sector, uint32 last sector; read back and dropped. The wide class: int32
  // count, uint64 first and last sector, uint16 run count, then per run uint16 first index and uint32
  // high word; the runs go to the leaf once the list is loaded.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  // Hands the stored runs to the leaf; raises when they do not fit it.
  void OnAfterLoad() override;

private:
  [[nodiscard]] bool ApplyLoadedHighRuns();
  friend TStaticLeaf* CreateWideIntermediateNode(TStaticTree* Owner);
  bool FWideStored = false;
  // The runs read for the leaf, until it is loaded; none on a small disk's node.
  std::unique_ptr<TSL_Array::THighRuns> FLoadedRuns;
};

class TSR_Nodes;

// Position of a walk over a list; owned by the caller.
struct TScanResultFindItem {
  TSR_Nodes* Root = nullptr;
  Integer ChildIndex = 0;
  TSL_Array* ItemsArray = nullptr;
  Integer ItemIndex = 0;
};

// A result list: intermediate nodes, each with one leaf, in creation order.
class TSR_Nodes : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_Nodes(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Items over all leaves (a leaf placed directly under the list counts too). Hides the node count
  // of TStaticTree, which the tree writer still reaches through its base.
  Integer GetTotalItemsCount() const;
  virtual const TSL_ArrayClass& GetSubNodesClass() const = 0;
  // Appends an item in call order. Raises when the list's 32-bit total would overflow.
  void Add(TSector ASector, Cardinal ABytesPerSector, const void* Data);
  // Sorts every item by its unsigned sector, moving records between the leaves in place; not stable.
  void SortBySector();

  // TStaticRoot payload, then int32 total (dropped on reading).
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  // A loaded list holds only leaves of its own leaf class, each alone under an intermediate node or
  // directly under the list; anything else raises, since the sort moves records by the list's size.
  void OnAfterLoad() override;
  // The sector histogram of a list of more than ten items.
  void WriteReport(TStaticReport& Report) const override;

protected:
  // The common frame: header line, total, the first ten items through WriteItem, the histogram,
  // closing line.
  void WriteListReport(TStaticReport& Report) const;
  virtual void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const = 0;
};

// ---- Walks: each answers an item address or none. ----
void* ScanResultFindFirstItem(TSR_Nodes* ARoot, TScanResultFindItem& fi);
void* ScanResultFindFirstItem_FromEnd(TSR_Nodes* ARoot, TScanResultFindItem& fi);
// The first item whose sector is not below ASector on a sorted list (of equal sectors, the one the
// bisection meets first); none above the last item.
void* ScanResultFindFirstItemFromSector(TSR_Nodes* ARoot, UInt64 ASector, TScanResultFindItem& fi);
void* ScanResultFindNextItem(TScanResultFindItem& fi);
void* ScanResultFindPriorItem(TScanResultFindItem& fi);
void* ScanResultFindFirstValidArrayItem(TScanResultFindItem& fi);
void* ScanResultFindFirstValidArrayItem_FromEnd(TScanResultFindItem& fi);
// The sector under the walk.
inline TSector ScanResultFindItemSector(const TScanResultFindItem& fi) {
  return fi.ItemsArray->GetSector(fi.ItemIndex);
}

// ---- Sector lists ----
// Bare sectors. Payload: uint16 count n; when n >= 1 the first value, then n - 1 uint32 gaps
// value[i] - value[i-1] - 1 modulo 2^32, which restores any order exactly.
class TSL_DiskPointersArray : public TSL_Array {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_DiskPointersArray(TStaticTree* Owner = nullptr) : TSL_Array(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }

  Integer GetCount() const override { return static_cast<Integer>(FItems.size()); }
  void* GetItems(Integer Index) override { return &FItems[static_cast<size_t>(Index)]; }
  Cardinal GetLowSector(Integer Index) const override { return FItems[static_cast<size_t>(Index)]; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

protected:
  // Data and ABytesPerSector are ignored.
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;

private:
  std::vector<Cardinal> FItems;
};

// Base of the sector lists; its descendants differ only in code and description.
class TSR_DPSectors : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_DPSectors(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_DiskPointersArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

#define KW_SECTOR_LIST(Name)                                                   \
  class Name : public TSR_DPSectors {                                          \
  public:                                                                      \
    static const TStaticClass Class;                                           \
    explicit Name(TStaticTree* Owner = nullptr) : TSR_DPSectors(Owner) {}      \
    const TStaticClass& GetStaticClass() const override { return Class; }      \
  };
KW_SECTOR_LIST(TSR_FSInfo)
KW_SECTOR_LIST(TSR_NTFSFiles)
KW_SECTOR_LIST(TSR_NTFSExtendedRecords)
KW_SECTOR_LIST(TSR_FATTables)
KW_SECTOR_LIST(TSR_FATFoldersMeat)
KW_SECTOR_LIST(TSR_AttrDefParts)
KW_SECTOR_LIST(TSR_RawFileFATClusters)  // keyed by first cluster, not sector
#undef KW_SECTOR_LIST

// ---- Leaves of records whose first field is the 32-bit Sector ----
template <class TRecord>
class TSL_ItemsArray : public TSL_Array {
public:
  explicit TSL_ItemsArray(TStaticTree* Owner = nullptr) : TSL_Array(Owner) {}
  Integer GetCount() const override { return static_cast<Integer>(FItems.size()); }
  void* GetItems(Integer Index) override { return &FItems[static_cast<size_t>(Index)]; }
  Cardinal GetLowSector(Integer Index) const override { return FItems[static_cast<size_t>(Index)].Sector; }
  const TRecord& Item(Integer Index) const { return FItems[static_cast<size_t>(Index)]; }
  static void ExchangeRecords(void* A, void* B) { std::swap(*static_cast<TRecord*>(A), *static_cast<TRecord*>(B)); }

protected:
  void Append(const TRecord& Record) {
    CheckRoomForOneMore();
    FItems.push_back(Record);
  }
  std::vector<TRecord> FItems;
};

// Packed records, stored as they are.
template <class TRecord>
class TSL_RecordArray : public TSL_ItemsArray<TRecord> {
public:
  explicit TSL_RecordArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray<TRecord>(Owner) {}

  // uint16 count, then the records, field after field in their packed little-endian order.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

protected:
  using TSL_ItemsArray<TRecord>::FItems;
};

#pragma pack(push, 1)
// The table of a master or extended boot record. An entry whose start equals its end is empty or a
// link to an extended partition; starts and ends are absolute, the end one past the entry, modulo 2^32:
// past 2^32 the table's whole sector (the list's) restores them, the entry's own value being the field
// minus the low word of that sector.
struct TPartitionTable {
  Cardinal Sector;
  Cardinal S1, E1, S2, E2, S3, E3, S4, E4;
};
struct TFATBootRecord {
  Cardinal Sector;
  Byte SectPerCluster;
  Word ReservedSectors;
  Cardinal Root;  // FAT32: root cluster; FAT12/16: root entry count with bit 31 set
  Cardinal SectorsPerFAT;
  Byte NofFAT;
  Cardinal SectorsCnt;
  Cardinal SerialNumber;
};
struct TNTFSBootRecord_ {
  Cardinal Sector;
  Byte SectPerCluster;
  Int64 TotalSectors;
  Int64 MFT_LCN;
  Int64 MFTMirr_LCN;
  Cardinal ClustPerFileRec;  // low byte: the signed clusters-per-record value
  Cardinal ClustPerIndxBlock;
  Int64 SerialNumber;
};
#pragma pack(pop)
static_assert(sizeof(TPartitionTable) == 36);
static_assert(sizeof(TFATBootRecord) == 24);
static_assert(sizeof(TNTFSBootRecord_) == 45);
static_assert(std::endian::native == std::endian::little, "records are stored as they lie in memory");
extern template class TSL_RecordArray<TPartitionTable>;
extern template class TSL_RecordArray<TFATBootRecord>;
extern template class TSL_RecordArray<TNTFSBootRecord_>;

// Data: the 512-byte sector holding the table.
class TSL_PartitionTablesArray : public TSL_RecordArray<TPartitionTable> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

// Data: the boot sector (at least 512 bytes); ABytesPerSector: the device's sector size.
class TSL_FATBootRecordsArray : public TSL_RecordArray<TFATBootRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

// Data: the boot sector (at least 512 bytes).
class TSL_NTFSBootRecordsArray : public TSL_RecordArray<TNTFSBootRecord_> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

class TSR_PartitionTables : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_PartitionTables(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_PartitionTablesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

class TSR_FATBootRecords : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_FATBootRecords(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_FATBootRecordsArray::ArrayClass; }
  virtual bool IsFAT32() const = 0;
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

#define KW_FAT_BOOT_LIST(Name, FAT32)                                           \
  class Name : public TSR_FATBootRecords {                                      \
  public:                                                                       \
    static const TStaticClass Class;                                            \
    explicit Name(TStaticTree* Owner = nullptr) : TSR_FATBootRecords(Owner) {}  \
    const TStaticClass& GetStaticClass() const override { return Class; }       \
    bool IsFAT32() const override { return FAT32; }                             \
  };
KW_FAT_BOOT_LIST(TSR_FAT12BootRecords, false)
KW_FAT_BOOT_LIST(TSR_FAT16BootRecords, false)
KW_FAT_BOOT_LIST(TSR_FAT32BootRecords, true)
#undef KW_FAT_BOOT_LIST

class TSR_NTFSBootRecords : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_NTFSBootRecords(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_NTFSBootRecordsArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// ---- FAT folder list ----
#pragma pack(push, 1)
// A sector that begins a subfolder, and the first cluster its "." entry names.
struct TFATFolder {
  Cardinal Sector;
  Cardinal Cluster;
};
#pragma pack(pop)
static_assert(sizeof(TFATFolder) == 8);

// Data: the sector whose first entry is the folder's "." entry. Payload: uint16 count n; when n >= 1
// the first Sector and Cluster, then for each further record the two gaps value[i] - value[i-1] - 1
// modulo 2^32, which restores any order exactly.
class TSL_FATFoldersArray : public TSL_ItemsArray<TFATFolder> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_FATFoldersArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }

  // The high word of the cluster is taken as stored, on FAT12 and FAT16 too.
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

class TSR_FATFolders : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_FATFolders(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_FATFoldersArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// ---- NTFS structure lists ----
#pragma pack(push, 1)
// A sector of an $UpCase table and its index (0 to 255) within the 128 KB table.
struct TUpCaseSector {
  Cardinal Sector;
  Word Table;
};
// The first sector of a $LogFile page; AllocSize: the log's size in sectors for a restart page, else 0.
struct TLogFileSector {
  Cardinal Sector;
  Byte SectorsCnt;
  Cardinal AllocSize;
};
// An index buffer; Prior: the folder its entries name most often.
struct TINDXPointer {
  Cardinal Sector;
  Cardinal Size;
  Cardinal Prior;
  Cardinal vcn;
};
#pragma pack(pop)
static_assert(sizeof(TUpCaseSector) == 6);
static_assert(sizeof(TLogFileSector) == 9);
static_assert(sizeof(TINDXPointer) == 16);
extern template class TSL_RecordArray<TUpCaseSector>;
extern template class TSL_RecordArray<TLogFileSector>;
extern template class TSL_RecordArray<TINDXPointer>;

// Data: a 512-byte sector; one that fails the $UpCase test is kept with table index 0.
class TSL_UpCaseTablesArray : public TSL_RecordArray<TUpCaseSector> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

// Data: the first sector (512 bytes at least) of an RSTR or RCRD page that passed its page test.
class TSL_LogRecordsArray : public TSL_RecordArray<TLogFileSector> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

// Data: the whole index buffer that passed the INDX test, at least its allocated size (0x20) + 24 bytes.
class TSL_INDXArray : public TSL_RecordArray<TINDXPointer> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

class TSR_UpCaseTables : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_UpCaseTables(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_UpCaseTablesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// Record pages ("RCRD"); restart pages ("RSTR") go to TSR_RSTRRecords.
class TSR_RCRDRecords : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_RCRDRecords(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_LogRecordsArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

class TSR_RSTRRecords : public TSR_RCRDRecords {
public:
  static const TStaticClass Class;
  explicit TSR_RSTRRecords(TStaticTree* Owner = nullptr) : TSR_RCRDRecords(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
};

class TSR_INDXRecords : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_INDXRecords(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_INDXArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// A folder's MFT record; ClustSize and Self_number are 0 when the record does not tell them.
struct TNTFSFolder {
  Cardinal Sector = 0;
  Cardinal ClustSize = 0;
  Cardinal Self_number = 0;
  TRunList INDX_buffers;  // the $I30 index allocation
};

// Data: the whole MFT record of a folder, fixups applied, at least its allocated size (0x1C) long.
// Payload per record: uint32 Sector, ClustSize, Self_number, then the run list in its stored form.
class TSL_NTFSFoldersArray : public TSL_ItemsArray<TNTFSFolder> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_NTFSFoldersArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }

  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

class TSR_NTFSFolders : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_NTFSFolders(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_NTFSFoldersArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// A system file's MFT record as the reader sees it after merging its extension records.
struct TNTFSSysFile {
  Cardinal Sector = 0;
  std::string FileName;  // UTF-8
  Word SequenceNumber = 0;
  Byte SectPerFile = 0;
  Word Flags = 0;
  Cardinal ClustSize = 0;
  Cardinal Self_number = 0;
  TNTFSAttrList AttrList;
  std::vector<TNTFSReaderDataStream> DataStreams;
  TRunList INDX_buffers;
};

// Passed as Data when a system file is added; not stored. Buffer: the whole record as read, fixups
// applied, at least its allocated size (0x1C) long. pCancel may be null.
struct TNTFSSysFileAddRecord {
  TStream64* DiskStream;
  const void* Buffer;
  const bool* pCancel;
};

class TSL_NTFSSysFilesArray : public TSL_ItemsArray<TNTFSSysFile> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_NTFSSysFilesArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }

  // Data: a TNTFSSysFileAddRecord.
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;

  // The resident streams' sectors are stored as their low words, as the record's sector is.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

protected:
  // A resident stream lies in its record, so the record's whole sector gives the stream's high word.
  void OnHighRunsLoaded() override;
};

// Names from the disk are escaped for XML in its report.
class TSR_NTFSSysFiles : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_NTFSSysFiles(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_NTFSSysFilesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// ---- Raw-file NTFS list and quick-scan info ----
#pragma pack(push, 1)
// An MFT record whose name matched a raw file type; FirstLCN is all ones when there is no data run.
struct TRAWFileNTFSFileRecord {
  Cardinal Sector;
  Byte ClustSize;
  Cardinal FirstLCN;
};
#pragma pack(pop)
static_assert(sizeof(TRAWFileNTFSFileRecord) == 9);
extern template class TSL_RecordArray<TRAWFileNTFSFileRecord>;

// Data: the TNTFSFileReader of the parsed record.
class TSL_RAWFilesNTFSFilesArray : public TSL_RecordArray<TRAWFileNTFSFileRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  using TSL_RecordArray::TSL_RecordArray;
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
protected:
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
};

class TSR_RawFileNTFSFiles : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_RawFileNTFSFiles(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_RAWFilesNTFSFilesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// A run in a tree ordered by its start (Value); one node per start.
class TRunListNode : public TCardinalAVLNode {
public:
  TRunListNode() = default;
  TRunListNode(Cardinal AStart, Cardinal ASize) : TCardinalAVLNode(AStart), Size(ASize) {}
  Cardinal Size = 0;
};

// A probe whose Value is the sought value; it equals the run that holds it. The run's end wraps
// modulo 2^32 as the stored sizes do.
class TRunListSearchNode : public TRunListNode {
public:
  explicit TRunListSearchNode(Cardinal AValue = 0) : TRunListNode(AValue, 0) {}
  int Compare(const TAVLNode& Other) const override;
};

enum TQSFileSystem : Byte { qsfsNTFS = 0, qsfsFAT32 = 1, qsfsFAT16 = 2, qsfsFAT12 = 3, qsfsAdapter = 4 };

// The file system a volume scan found at sector 0; the seven values mean what the kind says.
struct TQSFileSystemInfo {
  TQSFileSystem FileSystem = qsfsNTFS;
  Cardinal Values[7] = {};
  // NTFS: sector of cluster 0, sectors per cluster, clusters, first MFT sector.
  Cardinal& ntfsZeroLCN() { return Values[0]; }
  Cardinal& ntfsSPC() { return Values[1]; }
  Cardinal& ntfsTotalClusters() { return Values[2]; }
  Cardinal& ntfsMFTSector() { return Values[3]; }
  // The high word of the first MFT sector, past 2^32 only (a value NTFS leaves unused, 0 in older sessions).
  Cardinal& ntfsMFTSectorHigh() { return Values[4]; }
  // FAT: sector of cluster 2, sectors per cluster, both FATs, clusters, FAT size, root cluster or sector.
  Cardinal& fatSecondCluster() { return Values[0]; }
  Cardinal& fatSPC() { return Values[1]; }
  Cardinal& fatFirstFAT() { return Values[2]; }
  Cardinal& fatSecondFAT() { return Values[3]; }
  Cardinal& fatTotalClusters() { return Values[4]; }
  Cardinal& fatFATSize() { return Values[5]; }
  Cardinal& fat32RootCluster() { return Values[6]; }
  Cardinal& fatRootOffset() { return Values[6]; }
};

// The first MFT sector of an NTFS volume scan, at its whole 64-bit number.
inline TSector NTFSMFTSector(TQSFileSystemInfo Info) {
  return TSector(Info.ntfsMFTSector()) | TSector(Info.ntfsMFTSectorHigh()) << 32;
}
inline void SetNTFSMFTSector(TQSFileSystemInfo& Info, TSector Sector) {
  Info.ntfsMFTSector() = Cardinal(Sector & 0xFFFFFFFFu);
  Info.ntfsMFTSectorHigh() = Cardinal(Sector >> 32);
}

// 32 bytes: int32 kind, then the seven values.
void StreamWrite_QSInfo(TStream& Stream, const TQSFileSystemInfo& QSInfo);
void StreamRead_QSInfo(TStream& Stream, TQSFileSystemInfo& QSInfo);
void WriteReport_QSInfo(TStaticReport& Report, const TQSFileSystemInfo& QSInfo);

// The stored forms of the boot-record summaries, field by field (41 and 20 bytes).
void StreamWrite_NTFSBootRecord(TStream& Stream, const TNTFSBootRecord_& Boot);
TNTFSBootRecord_ StreamRead_NTFSBootRecord(TStream& Stream);
void StreamWrite_FATBootRecord(TStream& Stream, const TFATBootRecord& Boot);
TFATBootRecord StreamRead_FATBootRecord(TStream& Stream);

// A whole record of ByteCount bytes from ASector, in whole sectors. Never fails on unreadable sectors:
// the read is tried once more sector by sector and what still fails is zeros (the device layer reports
// it through its read-error hook). Empty for a zero sector size.
std::vector<Byte> ReadRecordSectors(TStream64& Stream, TSector ASector, Cardinal ABytesPerSector, Cardinal ByteCount);

// Single-record writers shared by the lists and the volume reports; the lists give the whole sector, of which
// the record keeps the low word.
void WriteReport_PartitionTable(TStaticReport& Report, const TPartitionTable& PT);
void WriteReport_PartitionTable(TStaticReport& Report, const TPartitionTable& PT, TSector Sector);
void WriteReport_FATBootRecord(TStaticReport& Report, const TFATBootRecord& BR, bool FAT32);
void WriteReport_FATBootRecord(TStaticReport& Report, const TFATBootRecord& BR, bool FAT32, TSector Sector);
void WriteReport_NTFSBootRecord(TStaticReport& Report, const TNTFSBootRecord_& BR);
void WriteReport_NTFSBootRecord(TStaticReport& Report, const TNTFSBootRecord_& BR, TSector Sector);

// ---- The scan ----

class TSR_RawFiles;
class TCustomScanAdapter;
class TRawFileChecker;
class TNTFSFileReader;
struct TScanAdapterClassInfo;
// A scan adapter class: its static descriptor (see KWScanAdapters.h).
using TScanAdapterClass = const TScanAdapterClassInfo*;
using TScanAdapterClasses = std::vector<TScanAdapterClass>;
// The carving selection; empty means every registered checker.
using TRawFilesCheckersArray = std::vector<TRawFileChecker*>;

// Sectors of one read of the scan loops, and the look-ahead every examined sector keeps behind it.
inline constexpr Cardinal BLOCK_READ_LENGTH = 256;
inline constexpr Cardinal SCAN_LOOKAHEAD_SECTORS = 128;
// The most of a FAT folder's cluster chain that the FAT quick scan follows.
inline constexpr Cardinal MAX_FAT_FOLDER_SIZE = 0x200000;


enum TScanCounter : Integer {
  scPartitionTables = 0,
  scFATBootRecords = 1,
  scFATFolders = 2,
  scFATFolderParts = 3,
  scFATFiles = 4,
  scFATDeletedFiles = 5,
  scNTFSFileRecords = 6,
  scNTFSBootRecords = 7,
  scNTFSFiles = 8,
  scNTFSDeletedFiles = 9,
  scFileSignatures = 10,
};
inline constexpr Integer SCAN_COUNTERS_COUNT = 11;

enum TQuickScanDriveResult : Integer { qsdrOk = 0, qsdrDriveNotFound = 1, qsdrNeedFullScan = 2 };

enum TFileRunListType : Integer {
  frltNTFSFile = 0,
  frltNTFSDeletedFile = 1,
  frltFATFile = 2,
  frltFATFolder = 3,
  frltAdapterFile = 4,
  frltAdapterDelFile = 5,
  frltAdapterFolder = 6,
};

// The drive map: every run list of live metadata and files a quick scan meets. The NTFS kinds give clusters
// from the volume's sector 0, Value the log2 of their sectors, so that 32-bit runs reach past 2^32 sectors;
// the others give device sectors (Value 0, or an adapter's id). Sparse runs start at 0. The receiver copies
// what it keeps.
using TOnGotRunListEvent = std::function<void(TFileRunListType Kind, Cardinal Value, const TRunList& RunList)>;
// The log2 of the sectors in a unit of a drive-map entry's runs.
inline Cardinal DriveMapShift(TFileRunListType Kind, Cardinal Value) {
  return (Kind == frltNTFSFile || Kind == frltNTFSDeletedFile) && Value < 32 ? Value : 0;
}
using TOnNTFSFileRecord = std::function<void(void* Context, TNTFSFileReader& Reader)>;

// What a scan loop hands the classifier and the adapters with every sector.
struct TRecognitionContextData {
  Byte* pData = nullptr;             // the current sector in the scan buffer (the classifier fixes records up in place)
  Integer DataSizeInSectors = 0;     // valid sectors from pData on, the current one included
  TStream64* DiskStream = nullptr;   // sectors beyond the buffer, at device sector numbers
  Int64 DiskStreamSectorsCnt = 0;
  TSector DiskStreamSector = 0;      // the current device sector, set before the adapters are asked
  Cardinal FATBeginning = 0;         // media byte + 0xFFFF00
  bool IgnoreRAWRecovery = false;
  // Set by the classifier: it found every byte of the current sector equal (false when it did not look).
  bool Uniform = false;
  void* Context = nullptr;
  TOnNTFSFileRecord OnNTFSFileRecord;
  // Where the readers of the base and extension records go, for the tree build to take; null: not kept.
  TNTFSReaderStore* KeepNTFSReaders = nullptr;
};

// State of one FAT quick scan shared with the folder walk.
struct TScanFATFoldersTreeData;
class TUsedRunsGather;

// Everything one scan of one device found, and the scan itself.
class TScanResult : public TStaticRoot {
public:
  static const TStaticClass Class;
  // The class a scan of a disk past 2^32 sectors is stored under: the payload of Class, then the high
  // words of the disk's sector count and of the last sector scanned (uint32 each).
  static const TStaticClass WideClass;
  explicit TScanResult(TStaticTree* Owner = nullptr);
  ~TScanResult() override;
  const TStaticClass& GetStaticClass() const override {
    return FDiskSectors > 0xFFFFFFFFu || FLastSector > 0xFFFFFFFFu || FWideStored ? WideClass : Class;
  }

  // The volume scan of a device of the tree; Cancelled receives the cancel flag when the scan returns.
  TQuickScanDriveResult QuickScanDrive(TDrives& Drives, const TItemID& DiskId, bool CheckDate, bool CheckTime,
                                       const TEngineProgress& OnProgress, const TOnGotRunListEvent& OnRunList,
                                       bool& Cancelled, const TRawFilesCheckersArray& FileTypes,
                                       const TScanAdapterClasses& FSAdapters);
  // The full scan of a whole device; false only when the device is not in the tree.
  bool ScanDrive(TDrives& Drives, const TItemID& DiskId, bool CheckDate, bool CheckTime,
                 const TEngineProgress& OnProgress, bool& Cancelled, const TRawFilesCheckersArray& FileTypes,
                 const TScanAdapterClasses& FSAdapters);
  // The volume scan over an open stream positioned at sector 0.
  bool QuickScan(Int64 DiskSectors, Cardinal BytesPerSector, const TItemID& DiskId, const std::string& FriendlyName,
                 Byte MediaByte, TStream64& Stream, bool CheckDate, bool CheckTime, const TEngineProgress& OnProgress,
                 const TOnGotRunListEvent& OnRunList, const TRawFilesCheckersArray& FileTypes,
                 const TScanAdapterClasses& FSAdapters);
  // The full scan of [StartSector, min(EndSector, DiskSectors)).
  void Scan(Int64 DiskSectors, Cardinal BytesPerSector, const TItemID& DiskId, const std::string& FriendlyName,
            Byte MediaByte, bool VolumeScan, TStream64& Stream, bool CheckDate, bool CheckTime,
            const TEngineProgress& OnProgress, const TRawFilesCheckersArray& FileTypes,
            const TScanAdapterClasses& FSAdapters, TSector StartSector, TSector EndSector);
  // A counter of the first running adapter with that id; 0 when none runs. Safe from any thread.
  Integer GetCounterAdapter(Cardinal AdapterId, Integer Index) const;
  Integer CounterAdapter(Cardinal AdapterId, Integer Index) const { return GetCounterAdapter(AdapterId, Index); }
  // A scan counter; safe from any thread while the scan runs.
  Integer GetCounter(TScanCounter Counter) const { return FCounters[Counter].load(std::memory_order_relaxed); }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;
  void OnAfterLoad() override;
  void Clear() override;

  // ---- Helpers of the scan ----
  // Byte values v for which a sector of nothing but v can be none of the structures the classifier knows;
  // such a sector goes to the carvers only. Fixed for a scan by its settings and Context.
  using TUniformSkip = std::bitset<256>;
  TUniformSkip UniformSectorsToSkip(const TRecognitionContextData& Context) const;
  bool RecognizeSector(TSector Sector, TRecognitionContextData& Context, const TUniformSkip* Skip = nullptr);
  // The walks of a volume at sector 0; Used receives the sectors its metadata and live files hold.
  bool QuickScanNTFS(Cardinal SPCLog2, UInt64 VolumeSectors, Int64 MFTCluster, Int64 MFTMirrCluster,
                     TStream64& Stream, Byte* Buffer, TSectorRunList& Used, const TEngineProgress& OnProgress);
  // A FAT file system counts its sectors in 32 bits, so its walk does too; only the volume holding it may be larger.
  bool QuickScanFAT(TFATKind Kind, Cardinal FirstDataSector, Cardinal SPCLog2, Cardinal ClusterAreaSectors,
                    Cardinal FirstFAT, Cardinal SecondFAT, Cardinal FATSize, Cardinal FATBeginning, Cardinal Root,
                    TStream64& Stream, Byte* Buffer, TSectorRunList& Used, const TEngineProgress& OnProgress);
  void ScanFATFolder(TRunList RunList, TScanFATFoldersTreeData& Data);
  void QuickScan_OnNTFSFile(TUsedRunsGather& Used, TNTFSFileReader& Reader);
  void InitFSAdapters(const TScanAdapterClasses& FSAdapters);
  void FreeFSAdapters();
  void CleanupNodesAfterScan();
  void UpdatePointers();

  // ---- Properties ----
  TSR_PartitionTables* PartitionTables() const { return FPartitionTables; }
  TSR_FAT12BootRecords* FAT12BootRecords() const { return FFAT12BootRecords; }
  TSR_FAT16BootRecords* FAT16BootRecords() const { return FFAT16BootRecords; }
  TSR_FAT32BootRecords* FAT32BootRecords() const { return FFAT32BootRecords; }
  TSR_FSInfo* FSInfo() const { return FFSInfo; }
  TSR_NTFSBootRecords* NTFSBootRecords() const { return FNTFSBootRecords; }
  TSR_NTFSFiles* NTFSFiles() const { return FNTFSFiles; }
  TSR_NTFSExtendedRecords* NTFSExtendedRecords() const { return FNTFSExtendedRecords; }
  TSR_FATFolders* FATFolders() const { return FFATFolders; }
  TSR_FATTables* FATTables() const { return FFATTables; }
  TSR_FATFoldersMeat* FATFoldersMeat() const { return FFATFoldersMeat; }
  TSR_AttrDefParts* AttrDefParts() const { return FAttrDefParts; }
  TSR_UpCaseTables* UpCaseTables() const { return FUpCaseTables; }
  TSR_RCRDRecords* RCRDRecords() const { return FRCRDRecords; }
  TSR_RSTRRecords* RSTRRecords() const { return FRSTRRecords; }
  TSR_INDXRecords* INDXRecords() const { return FINDXRecords; }
  TSR_NTFSFolders* NTFSFolders() const { return FNTFSFolders; }
  TSR_NTFSSysFiles* NTFSSysFiles() const { return FNTFSSysFiles; }
  TSR_RawFiles* RawFiles() const { return FRawFiles; }
  TSector DiskSectors() const { return FDiskSectors; }
  Cardinal BytesPerSector() const { return FBytesPerSector; }
  TSector LastSector() const { return FLastSector; }
  const TItemID& DiskId() const { return FDiskId; }
  Byte MediaByte() const { return FMediaByte; }
  const TGUID& ScanId() const { return FScanId; }
  const std::string& DiskFriendlyName() const { return FDiskFriendlyName; }
  Integer CounterPartitionTables() const { return GetCounter(scPartitionTables); }
  Integer CounterFATBootRecords() const { return GetCounter(scFATBootRecords); }
  Integer CounterFATFolders() const { return GetCounter(scFATFolders); }
  Integer CounterFATFolderParts() const { return GetCounter(scFATFolderParts); }
  Integer CounterFATFiles() const { return GetCounter(scFATFiles); }
  Integer CounterFATDelFiles() const { return GetCounter(scFATDeletedFiles); }
  Integer CounterNTFSFileRecords() const { return GetCounter(scNTFSFileRecords); }
  Integer CounterNTFSBootRecords() const { return GetCounter(scNTFSBootRecords); }
  Integer CounterNTFSFiles() const { return GetCounter(scNTFSFiles); }
  Integer CounterNTFSDelFiles() const { return GetCounter(scNTFSDeletedFiles); }
  Integer CounterFileSignatures() const { return GetCounter(scFileSignatures); }
  bool NeedToCheckDateOfFileDescriptors() const { return FNeedToCheckDateOfFileDescriptors; }
  bool NeedToCheckTimeOfFileDescriptors() const { return FNeedToCheckTimeOfFileDescriptors; }
  bool VolumeScan() const { return FVolumeScan; }
  bool WholeDiskScanned() const { return FWholeDiskScanned; }
  bool DoneQuickScan() const { return FDoneQuickScan; }
  const TQSFileSystemInfo& QuickScanInfo() const { return FQuickScanInfo; }
  // The records the last volume scan's MFT walk parsed, until the files tree takes them; never stored.
  TNTFSReaderStore& NTFSWalkReaders() { return FNTFSWalkReaders; }
  // The cancel flag of the running scan (written by the scanning thread and its progress callback).
  bool Cancelled() const { return std::atomic_ref<const bool>(FCancel).load(std::memory_order_relaxed); }

private:
  friend class TScanResultTestAccess;  // tests set up the state of a running scan
  // Step shared by both scans: Clear, then the 18 lists and the raw files node as children, in stored order.
  void CreateScanLists();
  // The block loop over the N sectors of the examined space: Reads (a view lending ReadCancel to the device)
  // holds them from BaseSector on, Map gives their device sectors in order (an empty Map: the device's own
  // sectors from BaseSector on). Returns the sectors examined. Parallel, when given, reads the positions of
  // Reads without its lock (else the read-ahead finds its own).
  UInt64 ScanBlocks(TStream64& Reads, bool* ReadCancel, Int64 BaseSector, const TSectorRunList& Map, UInt64 N,
                    TRecognitionContextData& Context, bool VolumeScan, TSector StartSector,
                    const TEngineProgress& OnProgress, std::unique_ptr<TParallelSectorReader> Parallel = nullptr);
  // The file system at sector 0 (in Buffer) and its quick scan; Used receives the space it holds.
  bool RecognizeVolume(TStream64& Stream, Byte* Buffer, TSectorRunList& Used, const TEngineProgress& OnProgress);
  // Sorts, cleans up and re-binds the lists when a scan returns normally.
  void EndOfScan(bool VolumeScan);
  void AddToCounter(TScanCounter Counter, Integer Delta = 1) {
    FCounters[Counter].fetch_add(Delta, std::memory_order_relaxed);
  }

  friend TStaticLeaf* CreateWideScanResult(TStaticTree* Owner);
  // Created from a stream of the wide class: its payload carries the high words.
  bool FWideStored = false;
  // Only the scanning thread writes it; the progress callback sets it through its cancel argument.
  bool FCancel = false;
  // Every sector through every structure test and the whole signature tree: the reference the triaged
  // scan is held to.
  bool FExhaustiveScan = false;
  TSR_PartitionTables* FPartitionTables = nullptr;
  TSR_FAT12BootRecords* FFAT12BootRecords = nullptr;
  TSR_FAT16BootRecords* FFAT16BootRecords = nullptr;
  TSR_FAT32BootRecords* FFAT32BootRecords = nullptr;
  TSR_FSInfo* FFSInfo = nullptr;
  TSR_NTFSBootRecords* FNTFSBootRecords = nullptr;
  TSR_NTFSFiles* FNTFSFiles = nullptr;
  TSR_NTFSExtendedRecords* FNTFSExtendedRecords = nullptr;
  TSR_FATFolders* FFATFolders = nullptr;
  TSR_FATTables* FFATTables = nullptr;
  TSR_FATFoldersMeat* FFATFoldersMeat = nullptr;
  TSR_AttrDefParts* FAttrDefParts = nullptr;
  TSR_UpCaseTables* FUpCaseTables = nullptr;
  TSR_RCRDRecords* FRCRDRecords = nullptr;
  TSR_RSTRRecords* FRSTRRecords = nullptr;
  TSR_INDXRecords* FINDXRecords = nullptr;
  TSR_NTFSFolders* FNTFSFolders = nullptr;
  TSR_NTFSSysFiles* FNTFSSysFiles = nullptr;
  TSR_RawFiles* FRawFiles = nullptr;
  TSector FDiskSectors = 0;
  Cardinal FBytesPerSector = 0;
  TSector FLastSector = 0;
  TItemID FDiskId;
  Byte FMediaByte = 0;
  TGUID FScanId{};
  std::string FDiskFriendlyName;
  // Indexed by TScanCounter; read by other threads while a scan runs.
  std::array<std::atomic<Integer>, SCAN_COUNTERS_COUNT> FCounters{};
  bool FNeedToCheckDateOfFileDescriptors = true;
  bool FNeedToCheckTimeOfFileDescriptors = true;
  bool FVolumeScan = false;
  bool FWholeDiskScanned = false;
  bool FDoneQuickScan = false;
  TQSFileSystemInfo FQuickScanInfo;
  Cardinal FQuickScanNTFS_SPCLog2 = 0;
  TOnGotRunListEvent FQuickScanOnRunList;
  TNTFSReaderStore FNTFSWalkReaders;
  // Alive only while a scan runs; the lock keeps GetCounterAdapter off adapters being created or freed.
  std::vector<std::unique_ptr<TCustomScanAdapter>> FFSAdapters;
  mutable std::mutex FFSAdaptersLock;
};

// ---- Run trees and helpers of the quick scans ----
// The used runs of an MFT walk: gathered in a list as records come, folded once at the end into what the run
// tree gives for the same runs (sorted by start, no two overlapping or touching, start 0 left out), so that a
// record costs no tree node.
class TUsedRunsGather {
public:
  void Add(const TRunList& RunList);
  // Room for Count runs ahead of a walk, so that the list is not copied as it grows.
  void Reserve(size_t Count) { FRuns.reserve(Count); }
  // The folded runs; the gather is empty afterwards.
  TRunList Take();

private:
  TRunList FRuns;
};
// Inserts every run with a non-zero start; a start already held keeps the longer run.
void AddRunListToTree(TAVLTree& Tree, const TRunList& RunList);
// Whether a run of the tree holds Value.
bool IsSectorInRunTree(const TAVLTree& Tree, Cardinal Value);
// The TAVLTree::Iterate callback that turns a run tree into a run list (Data: a TRunList) sorted by start,
// with no two runs overlapping or touching.
void IterateRunListAVLTree(TAVLNode* Node, void* Data, bool& Stop);
// Orders two runs (TRunListRecord pointers) by their unsigned start.
int CompareRunStarts(const void* A, const void* B);
// The record of $MFT at Sector with the pieces of its data that its attribute list names, joined; null when
// the record is not a valid FILE record.
std::unique_ptr<TNTFSFileReader> OpenMFTReader(TSector Sector, TSector ZeroSector, Cardinal SectorsPerCluster,
                                               TStream64& Stream, Cardinal BytesPerSector, Cardinal VolumeClusters);
// The runs (clusters), size and sparse flag of the reader's first plain unnamed data stream; false when it has none.
[[nodiscard]] bool GetUnnamedDataRunList(const TNTFSFileReader& Reader, TRunList& RunList, Int64& Size, bool& Sparse);

// The free runs of [0, Size) around the used runs (taken in start order; overlapping runs are tolerated).
void FreeSpaceRunList(const TSectorRunList& Used, TSector Size, TSectorRunList& Free);
// Cleans one list after a scan: empty leaves and nodes go, a lone leaf moves up under the list, an empty list
// is freed (false then).
bool CleanupNodes(TSR_Nodes* List);

// Start-up and shut-down of the scan lists: every node class of the unit but TSL_Array,
// TSR_DPSectors and TSR_FATBootRecords, which are never created from a stream.
void RegisterKWScanResult();
void UnregisterKWScanResult();

}  // namespace kw
