// HFS and HFS+ in the partition analysis: the candidate volumes that the scan's HFS evidence gives, their
// weights and sizes, the adapter through which the analysis asks for them, and the persistent node of a
// found HFS or HFS+ partition.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/partitions/KWPartitions.h"

namespace kw {

enum THFSPartitionType : Byte { ptHFS = 0, ptHFSPlus = 1 };

// Evidence bits of a candidate, kept in the partition node's flag word.
inline constexpr Cardinal HFS_PRT_FROM_MDB = 0x1;
inline constexpr Cardinal HFS_PRT_HAS_TWO_MDB = 0x2;
inline constexpr Cardinal HFS_PRT_FROM_FIRST_VH = 0x4;
inline constexpr Cardinal HFS_PRT_FROM_SECOND_VH = 0x8;
inline constexpr Cardinal HFS_PRT_FROM_JOURNAL = 0x10;
inline constexpr Cardinal HFS_PRT_FROM_HEADERS = 0x20;
inline constexpr Cardinal HFS_PRT_FROM_RAW_FILES = 0x40;
inline constexpr Cardinal HFS_PRT_HAS_HFS_WRAPPER = 0x80;
inline constexpr Cardinal HFS_PRT_HAS_PARTITION_RECORD = 0x100;
inline constexpr Cardinal HFS_PRT_FILES_FROM_BTREE_ONLY = 0x200;
// The partitions list's own bits of a candidate made from a quick scan.
inline constexpr Cardinal HFS_PRT_QUICK_SCAN_FLAGS = 0x4A000000;

enum THFSPrtValidItem : Byte { viWrapperMDB, viPrtRecord, viFirstMDB, viLastMDB, viFirstVH, viLastVH };
// A set of THFSPrtValidItem, one bit per item.
using THFSPrtValidItems = Byte;
inline constexpr bool HasValidItem(THFSPrtValidItems Items, THFSPrtValidItem Item) {
  return (Items >> Item) & 1;
}
// The items a flag word proves.
THFSPrtValidItems HFSValidItemsOfFlags(Cardinal Flags);

// One candidate volume of a search. The record pointers name items of the scan result's lists, which
// outlive every candidate; never owned.
struct THFSTempPartition {
  Cardinal flags = 0;
  THFSPartitionType fsType = ptHFS;
  Cardinal creationDate = 0;
  TSector startSector = 0;
  TSector zeroLCN = 0;
  Cardinal sectorsPerCluster = 0;
  Cardinal totalClusters = 0;
  Cardinal journalCount = 0;
  Cardinal btreeCount = 0;
  Cardinal maxFileLCN = 0;
  Cardinal filesMatch = 0;
  const THFSMDBRecord* wrapperMDB = nullptr;
  const TApplePartitionSRRecord* prtRecord = nullptr;
  TSector minVolumeSize = 0;
  TSector volumeSize_Boot = 0;
  TSector volumeSize_PrtTab = 0;
  TSector volumeSize_WrapperMDB = 0;
  double DWeight = 0;
  Cardinal VWeight = 0;
  Cardinal BitmapIndex = 0;
  const THFSMDBRecord* firstMDB = nullptr;
  const THFSMDBRecord* lastMDB = nullptr;
  const THFSPlusVHRecord* firstVH = nullptr;
  const THFSPlusVHRecord* lastVH = nullptr;
};
using PHFSTempPartition = THFSTempPartition*;
using THFSTempPartitions = std::vector<std::unique_ptr<THFSTempPartition>>;

// ---- The partition node --------------------------------------------------------------------------------
class TSR_HFSPartition : public TSR_Partition {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_HFSPartition(TStaticTree* Owner = nullptr) : TSR_Partition(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSector GetDataAreaStartSector() const override { return FZeroLCN; }
  bool CalcParameters(TPartitions* Partitions, Int64& NextStart, bool Forced) override;

  void InitializeFromTempPrt(const THFSTempPartition& TempPrt, Integer Number);
  // A value that does not compute leaves the node as it was.
  void SetTotalClusters(Cardinal Value);

  THFSPartitionType FSType() const { return FFSType; }
  std::string GetFSTypeStr() const { return FFSType == ptHFS ? "HFS" : "HFS+"; }
  std::string FSTypeStr() const { return GetFSTypeStr(); }
  THFSPrtValidItems GetValidItems() const { return HFSValidItemsOfFlags(FFlags); }
  THFSPrtValidItems ValidItems() const { return GetValidItems(); }
  bool GetFilesFromBTreeOnly() const { return (FFlags & HFS_PRT_FILES_FROM_BTREE_ONLY) != 0; }
  void SetFilesFromBTreeOnly(bool Value) { SetBit(HFS_PRT_FILES_FROM_BTREE_ONLY, Value); }
  bool TakeFilesFromBTreeOnly() const { return GetFilesFromBTreeOnly(); }
  void SetTakeFilesFromBTreeOnly(bool Value) { SetFilesFromBTreeOnly(Value); }

  Cardinal CreationDate() const { return FCreationDate; }
  TSector ZeroLCN() const { return FZeroLCN; }
  Cardinal SectorsPerCluster() const { return FSectorsPerCluster; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  Integer JournalMatch() const { return FJournalMatch; }
  Integer BTreeMatch() const { return FBTreeMatch; }
  Cardinal MaxFileLCN() const { return FMaxFileLCN; }
  Cardinal FilesMatch() const { return FFilesMatch; }
  const THFSMDBRecord& WrapperMDB() const { return FWrapperMDB; }
  const TApplePartitionSRRecord& PartitionRecord() const { return FPrtRecord; }
  TSector MinVolumeSize() const { return FMinVolumeSize; }
  TSector VolumeSize_Boot() const { return FVolumeSize_Boot; }
  TSector VolumeSize_PrtTab() const { return FVolumeSize_PrtTab; }
  TSector VolumeSize_WrapperMDB() const { return FVolumeSize_WrapperMDB; }
  const THFSMDBRecord& FirstMDB() const { return FFirstMDB; }
  const THFSMDBRecord& LastMDB() const { return FLastMDB; }
  const THFSPlusVHRecord& FirstVH() const { return FFirstVH; }
  const THFSPlusVHRecord& LastVH() const { return FLastVH; }

  std::vector<TPropertyInfo> PropertyNames() const override;
  bool GetProperty(std::string_view Name, TPropertyValue& Value) const override;
  [[nodiscard]] bool SetProperty(std::string_view Name, const TPropertyValue& Value) override;

protected:
  bool NeedsWideLayout() const override;

private:
  THFSPartitionType FFSType = ptHFS;
  Cardinal FCreationDate = 0;
  TSector FZeroLCN = 0;
  Cardinal FSectorsPerCluster = 0;
  Cardinal FTotalClusters = 0;
  Integer FJournalMatch = 0;
  Integer FBTreeMatch = 0;
  Cardinal FMaxFileLCN = 0;
  Cardinal FFilesMatch = 0;
  THFSMDBRecord FWrapperMDB;
  TApplePartitionSRRecord FPrtRecord;
  TSector FMinVolumeSize = 0;
  TSector FVolumeSize_Boot = 0;
  TSector FVolumeSize_PrtTab = 0;
  TSector FVolumeSize_WrapperMDB = 0;
  THFSMDBRecord FFirstMDB;
  THFSMDBRecord FLastMDB;
  THFSPlusVHRecord FFirstVH{};
  THFSPlusVHRecord FLastVH{};
};

// ---- The partitions adapter ----------------------------------------------------------------------------
class THFSPartitionsAdapter : public TCustomPartitionsAdapter {
public:
  static const TPartitionsAdapterClassInfo Info;
  explicit THFSPartitionsAdapter(TPartitions& Owner) : TCustomPartitionsAdapter(Owner) {}

  Integer GetPartitionsCount() override { return Integer(FPartitions.size()); }
  double GetMaxDWeight() override;
  double GetDWeight(Integer Index) override { return At(Index).DWeight; }
  Cardinal GetVisibleWeight(Integer Index) override { return At(Index).VWeight; }
  void SetVisibleWeight(Integer Index, Cardinal Value) override { At(Index).VWeight = Value; }
  TSector GetZeroCluster(Integer Index) override { return At(Index).zeroLCN; }
  Cardinal GetFlags(Integer Index) override { return At(Index).flags; }
  void SetFlags(Integer Index, Cardinal Value) override { At(Index).flags = Value; }
  Cardinal AdapterId() const override { return HFS_ADAPTER_ID; }
  void SearchPartitions(TScanResult& ScanResult, bool& Cancel, const TEngineProgress& OnProgress) override;
  Int64 CalcCriterion(TCriterionsRecord& Criterion, Integer Index, Integer Extra, Int64 Boundary) override;
  void SetPrtBitmapIndex(Integer Index, Integer Value) override { At(Index).BitmapIndex = Cardinal(Value); }
  void CreatePartitionNode(TStaticRoot& Parent, Integer Index, Integer Number) override;
  [[nodiscard]] bool InitializePrtFromQuickScan(TStaticRoot& Parent, TScanResult& ScanResult) override;

  const THFSTempPartitions& Partitions() const { return FPartitions; }

  // The sources of a search, each giving candidates of one kind of evidence (exposed for the tests).
  void GetFromMDB(TScanResult& R, THFSTempPartitions& Out);
  void GetFromVH(TScanResult& R, THFSTempPartitions& Out);
  void GetFromJournal(TScanResult& R, THFSTempPartitions& Out);
  void GetFromBTreeHeadersAndVH(TScanResult& R, THFSTempPartitions& Out);
  void GetFromRawFiles(TScanResult& R, bool Extensive, THFSTempPartitions& Out);
  void MergePartitions(std::vector<THFSTempPartitions*> Sources);
  void CalcFilesWeight(TScanResult& R);
  void FindHFSWrappers(TScanResult& R);
  void FindPartitionRecords(TScanResult& R);
  void WeighAndSize(THFSTempPartition& P, Int64 DeviceSize) const;

private:
  THFSTempPartition& At(Integer Index) { return *FPartitions.at(size_t(Index)); }
  // Reports a step; false when the search must stop.
  bool Report(Integer Code);

  THFSTempPartitions FPartitions;
  // Progress of the running search.
  const TEngineProgress* FProgress = nullptr;
  bool* FCancel = nullptr;
  Int64 FDone = 0;
  Int64 FTotal = 0;
};

// Registers the partition node class; the reverse at the end.
void RegisterKWHFSPartitions();
void UnregisterKWHFSPartitions();

}  // namespace kw
