// What the device scan finds of Apple disks: partition-map entries, driver descriptors, HFS master
// directory blocks, HFS+ volume headers, journal headers and B-tree nodes, kept in persistent lists under
// the scan result; and the scan adapter that recognises them sector by sector and quick-scans an HFS or
// HFS+ volume found at the start of the scanned stream.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanResult.h"
#include "platform/KWVectorLevel.h"

namespace kw {

#pragma pack(push, 1)
// A B-tree node the scan took. SPC and MaxLCN are those of an HFS+ catalog leaf, else 0.
struct THFSBTreeNodeRecord {
  Cardinal Sector;
  Byte SectorsCount;  // node size / sector size, at least 1
  Word SPC;
  Cardinal MaxLCN;
};
// A catalog file whose data fork the scan keeps: the leaf's sector, the estimated sectors per allocation
// block (0 when unknown), the first and the last allocation block of the data fork.
struct TRAWFileHFSFileRecord {
  Cardinal Sector;
  Word ClustSize;
  Cardinal FirstLCN;
  Cardinal MaxLCN;
};
#pragma pack(pop)
static_assert(sizeof(THFSBTreeNodeRecord) == 11);
static_assert(sizeof(TRAWFileHFSFileRecord) == 14);

// ---- Leaves ----

// Data: a raw (big-endian) 512-byte partition-map entry. Payload: uint16 count, then each entry in its
// kept-record stream form.
class TSL_ApplePartitionsArray : public TSL_ItemsArray<TApplePartitionSRRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_ApplePartitionsArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// Data: a raw master directory block (162 bytes at least).
class TSL_HFSMDBsArray : public TSL_ItemsArray<THFSMDBRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_HFSMDBsArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// Data: a raw 512-byte volume header.
class TSL_HFSPlusVHsArray : public TSL_ItemsArray<THFSPlusVHRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_HFSPlusVHsArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// Data: a node object (THFSBTreeNode).
class TSL_HFSBTreeNodesArray : public TSL_ItemsArray<THFSBTreeNodeRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_HFSBTreeNodesArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  // uint16 count, then the packed records as they are.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// Data: a ready TRAWFileHFSFileRecord, copied (its own Sector is kept).
class TSL_RAWFilesHFSFilesArray : public TSL_ItemsArray<TRAWFileHFSFileRecord> {
public:
  static const TStaticClass Class;
  static const TSL_ArrayClass ArrayClass;
  explicit TSL_RAWFilesHFSFilesArray(TStaticTree* Owner = nullptr) : TSL_ItemsArray(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetArrayClass() const override { return ArrayClass; }
  void AddRecord(TSector ASector, Cardinal ABytesPerSector, const void* Data) override;
  // uint16 count, then the packed records as they are.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
};

// ---- Lists ----

#define KW_HFS_SECTOR_LIST(Name)                                          \
  class Name : public TSR_DPSectors {                                     \
  public:                                                                 \
    static const TStaticClass Class;                                      \
    explicit Name(TStaticTree* Owner = nullptr) : TSR_DPSectors(Owner) {} \
    const TStaticClass& GetStaticClass() const override { return Class; } \
  };
KW_HFS_SECTOR_LIST(TSR_AppleDriversDescriptors)
KW_HFS_SECTOR_LIST(TSR_HFSPlusJournalHeaders)
#undef KW_HFS_SECTOR_LIST

// Partition names and types come from the disk: the report escapes them.
class TSR_ApplePartitions : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_ApplePartitions(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_ApplePartitionsArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

class TSR_HFSMDBs : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_HFSMDBs(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_HFSMDBsArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

class TSR_HFSPlusVHs : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_HFSPlusVHs(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_HFSPlusVHsArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// Common base of the node lists; never stored under its own code.
class TSR_CommonHFSBTreeNodes : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_CommonHFSBTreeNodes(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_HFSBTreeNodesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

#define KW_HFS_NODE_LIST(Name)                                                      \
  class Name : public TSR_CommonHFSBTreeNodes {                                     \
  public:                                                                           \
    static const TStaticClass Class;                                                \
    explicit Name(TStaticTree* Owner = nullptr) : TSR_CommonHFSBTreeNodes(Owner) {} \
    const TStaticClass& GetStaticClass() const override { return Class; }           \
  };
KW_HFS_NODE_LIST(TSR_HFSBTHeaderNodes)
KW_HFS_NODE_LIST(TSR_HFSBTMapNodes)
KW_HFS_NODE_LIST(TSR_HFSBTCatalogNodes)
KW_HFS_NODE_LIST(TSR_HFSBTCatalogIndexNodes)
KW_HFS_NODE_LIST(TSR_HFSBTExtentsNodes)
KW_HFS_NODE_LIST(TSR_HFSBTExtentsIndexNodes)
KW_HFS_NODE_LIST(TSR_HFSPlusBTCatalogNodes)
KW_HFS_NODE_LIST(TSR_HFSPlusBTCatalogIndexNodes)
KW_HFS_NODE_LIST(TSR_HFSPlusBTCatalogRecords)
KW_HFS_NODE_LIST(TSR_HFSPlusBTExtentsNodes)
KW_HFS_NODE_LIST(TSR_HFSPlusBTExtentsIndexNodes)
#undef KW_HFS_NODE_LIST

// Catalog files of one carving type (one list under each raw file type node).
class TSR_RawFileHFSFiles : public TSR_Nodes {
public:
  static const TStaticClass Class;
  explicit TSR_RawFileHFSFiles(TStaticTree* Owner = nullptr) : TSR_Nodes(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  const TSL_ArrayClass& GetSubNodesClass() const override { return TSL_RAWFilesHFSFilesArray::ArrayClass; }
  void WriteReport(TStaticReport& Report) const override { WriteListReport(Report); }

protected:
  void WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const override;
};

// The ".journal" files found under the root folder of HFS+ volumes.
class TSR_HFSPlusJournalClusters : public TSR_RawFileHFSFiles {
public:
  static const TStaticClass Class;
  explicit TSR_HFSPlusJournalClusters(TStaticTree* Owner = nullptr) : TSR_RawFileHFSFiles(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
};

// ---- The quick-scan record of one volume ----

class TSL_HFSQuickScanInfo : public TSL_AdapterQuickScanInfo {
public:
  static const TStaticClass Class;
  explicit TSL_HFSQuickScanInfo(TStaticTree* Owner = nullptr) : TSL_AdapterQuickScanInfo(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  Cardinal GetZeroLCN() const override { return ZeroLCN; }
  Cardinal GetSectorsPerCluster() const override { return SPC; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

  Cardinal ZeroLCN = 0;  // sector of allocation block 0, counted from the scanned stream's start
  Cardinal SPC = 0;
  bool HFSPlus = false;
  bool HasWrapper = false;
  Cardinal CreationDate = 0;  // HFS seconds
  Cardinal TotalClusters = 0;
  THFSMDBRecord WrapperMDB;
  THFSMDBRecord FirstMDB;
  THFSPlusVHRecord FirstVH{};
};

// ---- Report elements shared with the partition and volume reports ----
// Dates are written as "yyyy-mm-dd hh:nn:ss" whatever the locale.
std::string HFSDateToReportStr(Cardinal Seconds);
// The lists give the whole sector, of which the record keeps the low word.
void WriteReport_HFSMDB(TStaticReport& Report, const THFSMDBRecord& MDB);
void WriteReport_HFSMDB(TStaticReport& Report, const THFSMDBRecord& MDB, TSector Sector);
void WriteReport_HFSPlusVolumeHeader(TStaticReport& Report, const THFSPlusVHRecord& VH);
void WriteReport_HFSPlusVolumeHeader(TStaticReport& Report, const THFSPlusVHRecord& VH, TSector Sector);
void WriteReport_ApplePartition(TStaticReport& Report, const TApplePartitionSRRecord& Partition);
void WriteReport_ApplePartition(TStaticReport& Report, const TApplePartitionSRRecord& Partition, TSector Sector);
// An 8-bit text of an Apple disk (Mac OS Roman, as classic HFS names are) as UTF-16.
std::u16string MacRomanToWide(const std::string& Text);

// ---- The scan adapter's pre-check of catalog key starts ----
// A catalog key starts at an even offset whose big-endian key length (bytes 0, 1) is 6 + 2 x the name
// length (bytes 6, 7, a word below 256); Data[Offset .. Offset + 7] is read.
inline bool HFSCatalogKeyAt(const Byte* Data, size_t Offset) {
  return Data[Offset + 6] == 0 && BE16(Data + Offset) == 2 * Word(Data[Offset + 7]) + 6;
}
// Where a key starts at Offset: whether its record's type word is 1 to 4 and lies inside Room, the bytes the
// record test is given (the sector's or the held bytes' rest, whichever is less). Reads up to
// Data[Offset + Room - 1]. In dense data most key starts fail here, before their names are read.
inline bool HFSCatalogRecordTypeAt(const Byte* Data, size_t Offset, size_t Room) {
  const size_t type = size_t(BE16(Data + Offset)) + 2;
  return type + 2 < Room && Word(BE16(Data + Offset + type) - 1) < 4;
}
// The pre-check looks at the even offsets below Count (at least HFS_KEY_GROUP_BYTES) in groups of
// HFS_KEY_GROUP_BYTES bytes, group i from min(i x HFS_KEY_GROUP_BYTES, the last group's start), and reads
// Data[0 .. Count + 6]. It passes wherever HFSCatalogKeyAt holds, and at a few other offsets.
inline constexpr size_t HFS_KEY_GROUP_BYTES = 32;
// False when no offset passes: most sectors.
bool HFSAnyCatalogKeyCandidate(const Byte* Data, size_t Count);
// Bit i for group FirstGroup + i when an offset of it passes; 64 groups at most.
uint64_t HFSCatalogKeyCandidateGroups(const Byte* Data, size_t Count, size_t FirstGroup);
// The scan adapter's triage (THFSScanFSAdapter::SectorTriage): stAdapter on every sector of the chunk
// where RecognizeSector may find a structure, a node or catalog records.
void HFSTriageSectors(const TAdapterTriageChunk& Chunk);

// The three routines above as built for one vector level; every level gives the same answers.
struct THFSKeyRoutines {
  TVectorLevel Level;
  bool (*AnyCatalogKeyCandidate)(const Byte* Data, size_t Count);
  uint64_t (*CatalogKeyCandidateGroups)(const Byte* Data, size_t Count, size_t FirstGroup);
  void (*TriageSectors)(const TAdapterTriageChunk& Chunk);
};
// Every level built, the plain one first, the widest last.
std::span<const THFSKeyRoutines> HFSKeyRoutinesBuilt();
// The widest level built that is not above Level: what a processor running Level may call.
[[nodiscard]] const THFSKeyRoutines& HFSKeyRoutinesFor(TVectorLevel Level);
// The widest level this processor runs; the functions above call it.
const THFSKeyRoutines& HFSKeyRoutines();

// ---- The scan adapter ----

inline constexpr Cardinal HFS_ADAPTER_ID = 0x2CA858CB;

enum THFSScanCounter : Integer {
  hfsCntFiles = 0,
  hfsCntMDB = 1,
  hfsCntVolumeHeaders = 2,
  hfsCntPartitionStructs = 3,
  hfsCntBTreeNodes = 4,
};

// The catalog file's overflow extents met in the quick scan: file-relative start block and its runs.
using TCatRLs = std::vector<std::pair<Cardinal, TRunList>>;

class THFSScanFSAdapter : public TCustomScanAdapter {
public:
  static const TScanAdapterClassInfo Info;
  // The most records a node test lets through before the node is built.
  static constexpr Integer mdMaxRecordsCount = 2977;
  // Bytes a node recognition may look at: the largest node.
  static constexpr Cardinal NODE_WINDOW = 32768;

  explicit THFSScanFSAdapter(TScanResult& Owner) : TCustomScanAdapter(Owner) {}
  const TScanAdapterClassInfo& GetAdapterClass() const override { return Info; }

  std::string GetCounterName(Integer Index) const override;
  Integer GetCountersCount() const override { return 5; }
  Cardinal GetCounterValue(Integer Index) const override;
  std::string GetCounterXMLTag(Integer Index) const override;
  void CreateScanResultSubnodes() override;
  bool RecognizeSector(TSector Sector, Cardinal BytesPerSector, TRecognitionContextData& Context) override;
  TAdapterSectorTriage SectorTriage() const override { return FKeys.TriageSectors; }
  void PassSectors(Cardinal Count) override;
  // Stream: a volume whose header lies at byte 1024; UsedSpace in sectors of that stream.
  bool FileSystemScan(TStream64& Stream, Int64 SectorsCnt, Integer BytesPerSector, Byte* Buffer, Integer BufferSize,
                      const TEngineProgress& OnProgress, const TOnGotRunListEvent& OnRunList, bool* Cancel,
                      TRunList& UsedSpace) override;
  // A master directory block or volume header at byte 1024 of the sectors from StartSector; with WantNames
  // the file system ("HFS", "HFS+") and the volume name (the master directory block's, or the root
  // folder's name in the catalog).
  static bool IsYourPartition(TStream64& Stream, Cardinal BytesPerSector, TSector StartSector, TSector SectorsCnt,
                              bool WantNames, std::u16string& VolumeName, std::u16string& FileSystemName);

  // The lists (owned by the scan result).
  TSR_AppleDriversDescriptors* AppleDriversDescriptors() const { return FAppleDriversDescriptors; }
  TSR_ApplePartitions* ApplePartitions() const { return FApplePartitions; }
  TSR_HFSMDBs* MDBs() const { return FMDBs; }
  TSR_HFSPlusVHs* VHs() const { return FVHs; }
  TSR_HFSPlusJournalHeaders* JournalHeaders() const { return FJournalHeaders; }
  TSR_HFSPlusJournalClusters* JournalClusters() const { return FJournalClusters; }
  TSR_HFSPlusBTCatalogRecords* PlusCatalogRecords() const { return FPlusCatalogRecords; }
  Cardinal LastNodeSize() const { return FLastNodeSize; }
  Cardinal ToSkipSectors() const { return FToSkipSectors; }

private:
  // Every test of RecognizeSector in order, for the sectors its first look cannot send to the record search.
  bool RecognizeSectorInOrder(TSector Sector, Cardinal BytesPerSector, TRecognitionContextData& Context);
  bool RecognizeStructure(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Size, Int64 DeviceSize);
  bool SearchCatalogRecords(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Held, Int64 DeviceSize,
                            bool Uniform);
  // One sector's record search: keys may start at the even offsets below Count.
  struct TKeySearch {
    TSector Sector;
    Cardinal BytesPerSector;
    const Byte* Data;
    size_t Held;
    Int64 DeviceSize;
    size_t Count;
  };
  bool TryCatalogKeyGroups(const TKeySearch& Search);
  bool TryCatalogKeys(const TKeySearch& Search, size_t From, size_t To);
  bool TryCatalogRecordsAt(TSector Sector, Cardinal BytesPerSector, const Byte* Data, size_t Held, Int64 DeviceSize,
                           size_t o);
  void TakeNode(TSector Sector, Cardinal BytesPerSector, THFSBTreeNode& Node);
  void ProcessFileNames(TSector Sector, Cardinal BytesPerSector, THFSBTreeNode& Node);
  void ProcessFileRunList(TRunList& RunList);
  void QuickScanProcessNode(THFSBTreeNode& Node);
  // Reads one B-tree file of the quick-scanned volume sector by sector through RecognizeSector.
  bool QuickScanFile(TStream64& Stream, const TRunList& Blocks, Cardinal BytesPerSector, Int64 DeviceSize, Byte* Buffer,
                     Integer BufferSize, const TEngineProgress& OnProgress, bool* Cancel, Int64& Done, Int64 Total);

  // The key pre-check of this processor, looked up once rather than at every sector.
  const THFSKeyRoutines& FKeys = HFSKeyRoutines();
  TSR_AppleDriversDescriptors* FAppleDriversDescriptors = nullptr;
  TSR_ApplePartitions* FApplePartitions = nullptr;
  TSR_HFSMDBs* FMDBs = nullptr;
  TSR_HFSPlusVHs* FVHs = nullptr;
  TSR_HFSPlusJournalHeaders* FJournalHeaders = nullptr;
  TSR_HFSPlusJournalClusters* FJournalClusters = nullptr;
  TSR_HFSBTHeaderNodes* FHeaderNodes = nullptr;
  TSR_HFSBTMapNodes* FMapNodes = nullptr;
  TSR_HFSBTCatalogNodes* FCatalogNodes = nullptr;
  TSR_HFSBTCatalogIndexNodes* FCatalogIndexNodes = nullptr;
  TSR_HFSBTExtentsNodes* FExtentsNodes = nullptr;
  TSR_HFSBTExtentsIndexNodes* FExtentsIndexNodes = nullptr;
  TSR_HFSPlusBTCatalogNodes* FPlusCatalogNodes = nullptr;
  TSR_HFSPlusBTCatalogIndexNodes* FPlusCatalogIndexNodes = nullptr;
  TSR_HFSPlusBTCatalogRecords* FPlusCatalogRecords = nullptr;
  TSR_HFSPlusBTExtentsNodes* FPlusExtentsNodes = nullptr;
  TSR_HFSPlusBTExtentsIndexNodes* FPlusExtentsIndexNodes = nullptr;

  Cardinal FToSkipSectors = 0;
  // Read from the scan page's thread while the scan runs.
  std::atomic<Cardinal> FFilesCount{0}, FMDBSCount{0}, FVHCount{0}, FPrtsCount{0}, FNodesCount{0};
  bool FQuickScan = false;
  TOnGotRunListEvent FOnRunList;
  Cardinal FZC = 0;
  Cardinal FSPC = 1;
  TCatRLs FCatRLs;
  std::unique_ptr<TSpaceCollector> FSpaceCollector;
  Cardinal FLastNodeSize = 0;
  // The nodes the sector recognition builds, reused from one node to the next.
  THFSBTreeNodeSlots FNodeSlots;
};

// Start-up and shut-down of the unit's node classes, in the order of their codes' table.
void RegisterKWHFSScanResult();
void UnregisterKWHFSScanResult();

}  // namespace kw
