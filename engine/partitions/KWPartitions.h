// Partition analysis: the candidate records of the searches, the persistent partition nodes below the
// TPartitions root of a session, the adapter through which other file systems take part, and TPartitions
// itself with its options, the search, the layout scoring and the parameter calculation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/partitions/KWNeuralNet.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

class TPartitions;
class TSR_Partition;

// ---- Flags --------------------------------------------------------------------------------------
inline constexpr Cardinal PRT_EXCLUDE_FROM_ANALYSIS = 0x80000000;
inline constexpr Cardinal PRT_LAYER1 = 0x40000000;
inline constexpr Cardinal PRT_LAYER2 = 0x20000000;
inline constexpr Cardinal PRT_LAYER3 = 0x10000000;
inline constexpr Cardinal PRT_SELECTED = 0x08000000;
inline constexpr Cardinal PRT_SELECTED_BY_TECH = 0x04000000;
inline constexpr Cardinal PRT_PARAMS_LOCKED = 0x02000000;
inline constexpr Cardinal PRT_HAVE_PART_TAB = 0x01000000;
inline constexpr Cardinal PRT_RAW_PARTITION = 0x00800000;

inline constexpr Cardinal FAT_PRT_FROM_FOLDERS = 0x001;
inline constexpr Cardinal FAT_PRT_FROM_BOOT32 = 0x002;
inline constexpr Cardinal FAT_PRT_FROM_BOOT16 = 0x004;
inline constexpr Cardinal FAT_PRT_FROM_BOOT12 = 0x008;
inline constexpr Cardinal FAT_PRT_FROM_BOOT32_COPY = 0x010;
inline constexpr Cardinal FAT_PRT_FROM_FILES = 0x020;
inline constexpr Cardinal FAT_PRT_FOUND_FAT1 = 0x040;
inline constexpr Cardinal FAT_PRT_FOUND_FAT2 = 0x080;
inline constexpr Cardinal FAT_PRT_FAT16 = 0x100;
inline constexpr Cardinal FAT_PRT_FAT32 = 0x200;
inline constexpr Cardinal FAT_PRT_USE_FAT1 = 0x400;
inline constexpr Cardinal FAT_PRT_USE_FAT2 = 0x800;
inline constexpr Cardinal FAT_PRT_HAVE_BOOT_MASK = 0x01E;

inline constexpr Cardinal NTFS_PRT_FROM_FIRST_BOOT = 0x001;
inline constexpr Cardinal NTFS_PRT_FROM_LAST_BOOT = 0x002;
inline constexpr Cardinal NTFS_PRT_FROM_MFT_PAIR = 0x004;
inline constexpr Cardinal NTFS_PRT_FROM_MFT_SINGLE = 0x008;
inline constexpr Cardinal NTFS_PRT_FROM_MFT_MIRR = 0x010;
inline constexpr Cardinal NTFS_PRT_FROM_INDX = 0x020;
inline constexpr Cardinal NTFS_PRT_FROM_FIRST_RSTR = 0x040;
inline constexpr Cardinal NTFS_PRT_FROM_SECOND_RSTR = 0x080;
inline constexpr Cardinal NTFS_PRT_FROM_FILES = 0x100;
inline constexpr Cardinal NTFS_PRT_USE_MFT = 0x200;
inline constexpr Cardinal NTFS_PRT_USE_MFT_FILTER = 0x400;
inline constexpr Cardinal NTFS_PRT_FROM_BOOT_MASK = 0x003;
inline constexpr Cardinal NTFS_PRT_FROM_MFT_MASK = 0x01C;
inline constexpr Cardinal NTFS_PRT_FROM_RSTR_MASK = 0x0C0;

// ---- Class codes of the wide payloads ----------------------------------------------------------------
// A node holding a sector beyond 32 bits is stored under one of these, the 32-bit payload's fields then in
// 64 bits; a reader that does not know them refuses the session instead of loading a wrong sector.
inline constexpr Word CLSCD_PartitionsWide = 240;
inline constexpr Word CLSCD_FATPartitionWide = 241;
inline constexpr Word CLSCD_NTFSPartitionWide = 242;
inline constexpr Word CLSCD_RawPartitionWide = 243;
inline constexpr Word CLSCD_HFSPartitionWide = 244;

// ---- Limits -------------------------------------------------------------------------------------
inline constexpr Cardinal MAX_VISIBLE_WEIGHT = 0x40000000;
inline constexpr Integer PART_ANALISYS_LIMIT = 14;
inline constexpr Integer MAX_VOLUMES_PER_LAYER = 10;
// A FAT volume needs at least this many clusters; an NTFS volume more than this many bytes.
inline constexpr Cardinal MIN_FAT_CLUSTERS = 354;
inline constexpr Cardinal MIN_NTFS_VOLUME_BYTES = 7000000;

// ---- Progress codes -------------------------------------------------------------------------------
// The text the user interface shows for a progress code of the analysis; empty for other codes.
const char* PartitionsProgressText(Integer Code);

// ---- Layers -------------------------------------------------------------------------------------
enum TPartitionsLayerType : Byte { plTech = 0, plLayer1 = 1, plLayer2 = 2, plLayer3 = 3 };
// A set of layer types, bit i for type i.
using TPartitionsLayer = Byte;
constexpr TPartitionsLayer LayerBit(TPartitionsLayerType T) { return TPartitionsLayer(1u << T); }

// ---- Candidate records (in memory only) ------------------------------------------------------------
struct TFATPossiblePartition {
  Cardinal Flags = 0;
  TSector SC = 0;  // sector of cluster 2
  Cardinal SPC = 0;
  TSector FAT1 = 0;
  TSector FAT2 = 0;
  TFATBootRecord Boot{};
  TSector BootSector = 0;  // the whole sector of Boot, which keeps only its low 32 bits
  TPartitionTable PartTab{};
  TSector PartStart = 0, PartSize = 0;  // the matching entry of PartTab in 64 bits; size 0 when not known
  TSector VolumeSize = 0;
  Cardinal FilesWeight = 0;
  Cardinal FoldersWeight = 0;
  double DWeight = 0;
  Cardinal VisibleWeight = 0;
  Cardinal MaxClustersFromFATs = 0;
};

// The pointers name items of the scan result, which outlives every candidate; never owned.
struct TNTFSPossiblePartition {
  Cardinal Flags = 0;
  TSector ZC = 0;  // sector of cluster 0
  Cardinal SPC = 0;
  const TNTFSSysFile* MFT = nullptr;
  const TNTFSSysFile* LogFile = nullptr;
  Cardinal LogWeight = 0;
  const TNTFSSysFile* AttrDef = nullptr;
  Cardinal AttrDefWeight = 0;
  const TNTFSSysFile* UpCase = nullptr;
  Cardinal UpCaseWeight = 0;
  TNTFSBootRecord_ Boot{};
  TSector BootSector = 0;  // the whole sector of Boot, which keeps only its low 32 bits
  TPartitionTable PartTab{};
  TSector PartStart = 0, PartSize = 0;  // the matching entry of PartTab in 64 bits; size 0 when not known
  TSector VolumeSize = 0;
  TSector VolumeSizeFromFiles = 0;
  Cardinal IndexWeight = 0;
  Cardinal FilesWeight = 0;
  double DWeight = 0;
  Cardinal VisibleWeight = 0;
};

using TFATPossiblePartitions = std::vector<std::unique_ptr<TFATPossiblePartition>>;
using TNTFSPossiblePartitions = std::vector<std::unique_ptr<TNTFSPossiblePartition>>;

// What the carved files of one type tell the analysis: where its found files start, and where the
// directory entries and MFT records that carry the type's extensions place their data.
// An MFT record that names a carved file's type: the record's whole sector, cluster size and first cluster.
struct TVoteNTFSFile {
  TSector Sector = 0;
  Byte ClustSize = 0;
  Cardinal FirstLCN = 0;
};
struct TRawFilesVoteType {
  bool ForAnalysis = false;
  bool HasSignatures = false;  // the type has a found-files list
  std::vector<TSector> FileSectors;  // ascending
  bool HasNTFSFiles = false;
  std::vector<TVoteNTFSFile> NTFSFiles;
  bool HasFATClusters = false;
  std::vector<TSector> FATClusters;  // ascending, cluster numbers
};
using TRawFilesVotes = std::vector<TRawFilesVoteType>;
// The vote sources of a scan's raw files node; none without one.
TRawFilesVotes GetRawFilesVotes(TSR_RawFiles* RawFiles);

// The criteria of one layout (the scorer's inputs) and which candidates form it.
struct TCriterionsRecord {
  double A = 0, B = 0, C = 0, D = 0, E = 0, F = 0, J = 0;
  Cardinal Bitmap = 0;
};
using TCriterions = std::vector<TCriterionsRecord>;
inline constexpr Integer CRITERIONS_RECORD_STORED_SIZE = 7 * 8 + 4;

// ---- Published properties ---------------------------------------------------------------------------
// The user interface reads and edits these by name (case-insensitive) through each class's name table.
// A sector property answers a Cardinal while it fits 32 bits and a UInt64 beyond.
using TPropertyValue = std::variant<bool, Cardinal, std::string, UInt64>;
struct TPropertyInfo {
  const char* Name;
  bool ReadOnly;
};

// ---- Adapters -------------------------------------------------------------------------------------
class TCustomPartitionsAdapter;
// Class operations of a partitions adapter class, answered without an instance.
struct TPartitionsAdapterClassInfo {
  const char* ClassName;
  Cardinal AdapterId;
  std::unique_ptr<TCustomPartitionsAdapter> (*Create)(TPartitions& Owner);
};
using TPartitionsAdapterClass = const TPartitionsAdapterClassInfo*;
using TPartitionsAdapterClasses = std::vector<TPartitionsAdapterClass>;
using TPartitionsAdapterArray = std::vector<std::unique_ptr<TCustomPartitionsAdapter>>;

// Lets a file system that is not built in take part in the analysis.
class TCustomPartitionsAdapter {
public:
  explicit TCustomPartitionsAdapter(TPartitions& Owner) : FOwner(&Owner) {}
  virtual ~TCustomPartitionsAdapter() = default;
  TCustomPartitionsAdapter(const TCustomPartitionsAdapter&) = delete;
  TCustomPartitionsAdapter& operator=(const TCustomPartitionsAdapter&) = delete;

  virtual Integer GetPartitionsCount() = 0;
  virtual double GetMaxDWeight() = 0;
  virtual double GetDWeight(Integer Index) = 0;
  virtual Cardinal GetVisibleWeight(Integer Index) = 0;
  virtual void SetVisibleWeight(Integer Index, Cardinal Value) = 0;
  virtual TSector GetZeroCluster(Integer Index) = 0;
  virtual Cardinal GetFlags(Integer Index) = 0;
  virtual void SetFlags(Integer Index, Cardinal Value) = 0;
  virtual Cardinal AdapterId() const = 0;
  virtual void SearchPartitions(TScanResult& ScanResult, bool& Cancel, const TEngineProgress& OnProgress) = 0;
  // Adds candidate Index to a layout's criteria; answers the candidate's start as the new bound.
  virtual Int64 CalcCriterion(TCriterionsRecord& Criterion, Integer Index, Integer Group, Int64 UpperBound) = 0;
  virtual void SetPrtBitmapIndex(Integer Index, Integer Value) = 0;
  virtual void CreatePartitionNode(TStaticRoot& Owner, Integer Index, Integer PartitionNumber) = 0;
  [[nodiscard]] virtual bool InitializePrtFromQuickScan(TStaticRoot& Owner, TScanResult& ScanResult) = 0;

  TPartitions* Owner() const { return FOwner; }

protected:
  TPartitions* FOwner;
};

// The partitions adapter classes of the registered file-system adapters. The adapter registry sits above
// this layer and installs the source at start-up; without one there are none.
using TPartitionsAdapterClassesSource = std::function<void(TPartitionsAdapterClasses& Classes)>;
void SetPartitionsAdapterClassesSource(TPartitionsAdapterClassesSource Source);
void GetPartitionsAdapterClasses(TPartitionsAdapterClasses& Classes);

// ---- Partition nodes --------------------------------------------------------------------------------
class TSR_Partition : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_Partition(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // int32 number; uint32 flags, the table (nine values), start, size, visible weight; int32 bitmap index.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  virtual TSector GetDataAreaStartSector() const = 0;
  // Settles the partition below UpperBound; on success UpperBound becomes its start.
  virtual bool CalcParameters(TPartitions* Partitions, Int64& UpperBound, bool Force) = 0;

  void InitValues(Integer APartitionNumber, Cardinal AFlags, const TPartitionTable& APartTab, TSector AVolumeStart,
                  TSector AVolumeSize, Cardinal AVisibleWeight, Integer ABitmapIndex);

  bool GetHavePartitionTable() const { return (FFlags & PRT_HAVE_PART_TAB) != 0; }
  bool GetParamsLocked() const { return (FFlags & PRT_PARAMS_LOCKED) != 0; }
  bool GetSelected() const { return (FFlags & PRT_SELECTED) != 0; }
  bool GetSelectedByTech() const { return (FFlags & PRT_SELECTED_BY_TECH) != 0; }
  void SetParamsLocked(bool Value) { SetBit(PRT_PARAMS_LOCKED, Value); }
  void SetSelectedByTech(bool Value) { SetBit(PRT_SELECTED_BY_TECH, Value); }
  // A change recalculates every selected partition of the owning analysis.
  void SetSelected(bool Value);
  TPartitionsLayer GetLayer() const;
  // 100 at the largest visible weight, 0 at 1.
  double GetRank() const;
  // The first TPartitions above the node, or none.
  TPartitions* GetPartitions() const;

  Integer PartitionNumber() const { return FPartitionNumber; }
  Cardinal Flags() const { return FFlags; }
  void SetFlags(Cardinal Value) { FFlags = Value; }
  const TPartitionTable& PartTab() const { return FPartTab; }
  // The entry of PartTab that names the volume, in 64 bits; size 0 when only the record is known.
  TSector PartStart() const { return FPartStart; }
  TSector PartSize() const { return FPartSize; }
  TSector VolumeStart() const { return FVolumeStart; }
  TSector VolumeSize() const { return FVolumeSize; }
  Cardinal VisibleWeight() const { return FVisibleWeight; }
  Integer CriterionsBitmapIndex() const { return FBitmapIndex; }
  // The next load reads the 64-bit payload: set by the wide classes' factories.
  void SetLoadWide(bool Value) { FLoadWide = Value; }

  // Published properties by name, without regard to case; false for an unknown name, a read-only
  // property or a value of the wrong kind.
  virtual std::vector<TPropertyInfo> PropertyNames() const;
  virtual bool GetProperty(std::string_view Name, TPropertyValue& Value) const;
  [[nodiscard]] virtual bool SetProperty(std::string_view Name, const TPropertyValue& Value);

protected:
  void SetBit(Cardinal Bit, bool Value) { FFlags = Value ? FFlags | Bit : FFlags & ~Bit; }
  void CopyCommonFields(Integer PartitionNumber, Cardinal Flags, const TPartitionTable& PartTab, Cardinal VisibleWeight,
                        double DWeight);
  // SetTotalClusters for both kinds: D is the sector the clusters count from, Upper the requested end.
  void RecalculateWithin(Cardinal Value, Cardinal CurrentValue, TSector D, Cardinal SectPerClust, Int64 RequestedEnd);
  // A node whose sectors all fit 32 bits keeps the 32-bit payload; any larger one is stored under the wide class
  // of its kind, which an older reader refuses instead of loading a wrong sector.
  virtual bool NeedsWideLayout() const;
  void WriteSector(TStream& Stream, TSector Value) const;
  [[nodiscard]] TSector ReadSector(TStream& Stream) const;

  Integer FPartitionNumber = 0;
  Cardinal FFlags = 0;
  TPartitionTable FPartTab{};
  TSector FPartStart = 0, FPartSize = 0;
  TSector FVolumeStart = 0;
  TSector FVolumeSize = 0;
  Cardinal FVisibleWeight = 0;
  Integer FBitmapIndex = 0;
  bool FLoadWide = false;
};

// Factory of a wide class: the node it makes reads the 64-bit payload.
template <class T>
TStaticLeaf* CreateWidePartition(TStaticTree* Owner) {
  auto* p = new T(Owner);
  p->SetLoadWide(true);
  return p;
}

class TSR_FATPartition : public TSR_Partition {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_FATPartition(TStaticTree* Owner = nullptr) : TSR_Partition(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  // Eight uint32 values, the boot record field by field, then (version 1) the FAT-derived cluster cap.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSector GetDataAreaStartSector() const override { return FSecondClust; }
  bool CalcParameters(TPartitions* Partitions, Int64& UpperBound, bool Force) override;

  void InitializeFromPossiblePartition(const TFATPossiblePartition& Record, Integer PartitionNumber);
  std::string GetFileSystemStr() const;
  bool GetFoundFAT1() const { return (FFlags & FAT_PRT_FOUND_FAT1) != 0; }
  bool GetFoundFAT2() const { return (FFlags & FAT_PRT_FOUND_FAT2) != 0; }
  bool GetHaveBootRecord() const { return (FFlags & FAT_PRT_HAVE_BOOT_MASK) != 0; }
  bool GetUseFirstFAT() const { return (FFlags & FAT_PRT_USE_FAT1) != 0 && FFirstFat != 0; }
  bool GetUseSecondFAT() const { return (FFlags & FAT_PRT_USE_FAT2) != 0 && FSecondFat != 0; }
  void SetUseFirstFAT(bool Value) { SetBit(FAT_PRT_USE_FAT1, Value); }
  void SetUseSecondFAT(bool Value) { SetBit(FAT_PRT_USE_FAT2, Value); }
  void SetFirstFAT(TSector Value);
  void SetSecondFat(TSector Value);
  // Value counts the two reserved entries. A value that does not compute leaves the node as it was.
  void SetTotalClusters(Cardinal Value);

  TSector FirstFat() const { return FFirstFat; }
  TSector SecondFat() const { return FSecondFat; }
  Cardinal FatSize() const { return FFatSize; }
  Cardinal SectPerClust() const { return FSectPerClust; }
  Cardinal SectPerClustLog2() const { return FSectPerClust_Log2; }
  TSector SecondClust() const { return FSecondClust; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  const TFATBootRecord& Boot() const { return FBoot; }
  TSector BootSector() const { return FBootSector; }
  Cardinal FoldersWeight() const { return FFoldersWeight; }
  Cardinal FilesWeight() const { return FFilesWeight; }
  Cardinal MaxClustersFromFATs() const { return FMaxClustersFromFATs; }

  std::vector<TPropertyInfo> PropertyNames() const override;
  bool GetProperty(std::string_view Name, TPropertyValue& Value) const override;
  [[nodiscard]] bool SetProperty(std::string_view Name, const TPropertyValue& Value) override;

private:
  friend class TPartitions;  // the quick-scan path sets the FATs it was told
  void SetSectPerClust(Cardinal Value);
  void PlaceFATsFromBootRecord();
  void EstimateFATSizeAndPlaces(const TPartitions& P);
  TSector ClampFATPosition(TSector Value, const TPartitions& P) const;
  bool NeedsWideLayout() const override;

  TSector FFirstFat = 0;
  TSector FSecondFat = 0;
  Cardinal FFatSize = 0;
  Cardinal FSectPerClust = 0;
  TSector FSecondClust = 0;
  Cardinal FTotalClusters = 0;
  TFATBootRecord FBoot{};
  TSector FBootSector = 0;
  Cardinal FFoldersWeight = 0;
  Cardinal FFilesWeight = 0;
  Cardinal FSectPerClust_Log2 = 0;
  Cardinal FMaxClustersFromFATs = 0;
};

class TSR_NTFSPartition : public TSR_Partition {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_NTFSPartition(TStaticTree* Owner = nullptr) : TSR_Partition(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  // Fourteen uint32 values, then the boot record field by field.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSector GetDataAreaStartSector() const override { return FZeroLCN; }
  bool CalcParameters(TPartitions* Partitions, Int64& UpperBound, bool Force) override;

  // SysFiles: the list the record's system files lie in, which knows their whole sectors.
  void InitializeFromPossiblePartition(const TNTFSPossiblePartition& Record, Integer PartitionNumber,
                                       TSR_NTFSSysFiles* SysFiles = nullptr);
  bool GetHaveBootRecord() const { return (FFlags & NTFS_PRT_FROM_BOOT_MASK) != 0; }
  bool GetUseMFT() const { return (FFlags & NTFS_PRT_USE_MFT) != 0; }
  bool GetUseMFTasFilesFilter() const { return (FFlags & NTFS_PRT_USE_MFT_FILTER) != 0; }
  // Set only where an $MFT record is known.
  void SetUseMFT(bool Value) { SetBit(NTFS_PRT_USE_MFT, Value && FMFT != 0); }
  void SetUseMFTasFilesFilter(bool Value) { SetBit(NTFS_PRT_USE_MFT_FILTER, Value && FMFT != 0); }
  void SetTotalClusters(Cardinal Value);

  TSector ZeroLCN() const { return FZeroLCN; }
  Cardinal SectPerClust() const { return FSectPerClust; }
  Cardinal SectPerClustLog2() const { return FSectPerClust_Log2; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  Cardinal SectPerFile() const { return FSectPerFile; }
  TSector MFT() const { return FMFT; }
  const TNTFSBootRecord_& Boot() const { return FBoot; }
  TSector BootSector() const { return FBootSector; }
  TSector LogFile() const { return FLogFile; }
  Cardinal LogWeight() const { return FLogWeight; }
  TSector AttrDef() const { return FAttrDef; }
  Cardinal AttrDefWeight() const { return FAttrDefWeight; }
  TSector UpCase() const { return FUpCase; }
  Cardinal UpCaseWeight() const { return FUpCaseWeight; }
  TSector VolumeSizeFromFiles() const { return FVolumeSizeFromFiles; }
  Cardinal FoldersWeight() const { return FFoldersWeight; }
  Cardinal FilesWeight() const { return FFilesWeight; }

  std::vector<TPropertyInfo> PropertyNames() const override;
  bool GetProperty(std::string_view Name, TPropertyValue& Value) const override;
  [[nodiscard]] bool SetProperty(std::string_view Name, const TPropertyValue& Value) override;

private:
  void SetSectPerClust(Cardinal Value);

protected:
  bool NeedsWideLayout() const override;
  // The volume becomes TotalClusters clusters from sector ZeroLCN on.
  void SetClusterRange(TSector ZeroLCN, Cardinal TotalClusters);

private:
  TSector FZeroLCN = 0;
  Cardinal FSectPerClust = 0;
  Cardinal FSectPerClust_Log2 = 0;
  Cardinal FTotalClusters = 0;
  Cardinal FSectPerFile = 0;
  TSector FMFT = 0;
  TNTFSBootRecord_ FBoot{};
  TSector FBootSector = 0;
  TSector FLogFile = 0;
  Cardinal FLogWeight = 0;
  TSector FAttrDef = 0;
  Cardinal FAttrDefWeight = 0;
  TSector FUpCase = 0;
  Cardinal FUpCaseWeight = 0;
  TSector FVolumeSizeFromFiles = 0;
  Cardinal FFoldersWeight = 0;
  Cardinal FFilesWeight = 0;
};

// The pseudo-partition that gathers carved files when no file system is recognised.
class TSR_RAWPartition : public TSR_NTFSPartition {
public:
  static const TStaticClass Class;
  static const TStaticClass WideClass;
  explicit TSR_RAWPartition(TStaticTree* Owner = nullptr) : TSR_NTFSPartition(Owner) {}
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }

  // On a disk of more than 2^32 clusters the partition keeps its whole size, and its files tree takes it in
  // pieces whose clusters fit 32 bits: a copy of the partition of Clusters clusters from its cluster First on,
  // owned by no analysis.
  std::unique_ptr<TSR_RAWPartition> Piece(UInt64 First, Cardinal Clusters) const;
};

// The partition nodes of one analysis, in creation order.
class TSR_PartitionsList : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TSR_PartitionsList(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // Child Index as a partition node; none for another kind of child.
  TSR_Partition* GetPartitions(Integer Index) const;
  TSR_Partition* Partitions(Integer Index) const { return GetPartitions(Index); }
};

// The criteria of the layouts of the first layer.
class TSL_LayerCriterions : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_LayerCriterions(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  // int32 count, then per record seven doubles and the uint32 bitmap.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  void Initialize(const TCriterions& Criterions) { FCriterions = Criterions; }
  const TCriterionsRecord& Criterions(Integer Index) const { return FCriterions[static_cast<size_t>(Index)]; }
  Integer CriterionsCount() const { return static_cast<Integer>(FCriterions.size()); }

private:
  TCriterions FCriterions;
};

// ---- The analysis -----------------------------------------------------------------------------------
// The options of one search, in the order the search takes them; the engine session's defaults.
struct TPartitionsOptions {
  bool ExtensiveSearch = false;
  bool UseBootRecords = true;
  bool CalcEstimatedFATPlaces = false;
  bool UseNTFilesForVolumeSizeDetection = true;
  bool UsePartTabsForVolumeSizeDetection = false;
  bool ForceRAWRecovery = false;
  bool NeedToCheckDateOfFileDescriptors = true;
  bool NeedToCheckTimeOfFileDescriptors = true;
  bool DefaultUseFAT1 = true;
  bool DefaultUseFAT2 = true;
  bool DefaultUseMFT = true;
  bool DefaultUseMFTAsFilesFilter = true;
};

// One candidate of any kind, in the layout analysis.
enum TPrtRecordType : Byte { rtNTFS = 0, rtFAT = 1, rtAdapter = 2 };
struct TAdapterPrt {
  TPrtRecordType rType = rtNTFS;
  TCustomPartitionsAdapter* Adapter = nullptr;
  Integer Index = 0;
};
struct TPrtIndexRecord {
  TPrtRecordType PrtType = rtNTFS;
  Integer Id = 0;
  Integer Group = 0;
  TCustomPartitionsAdapter* Adapter = nullptr;
};
using TPrtIndex = std::vector<TPrtIndexRecord>;

class TPartitions : public TStaticRoot {
public:
  static const TStaticClass Class;
  // A disk of more than 2^32 sectors stores its two sector numbers in 64 bits under this class.
  static const TStaticClass WideClass;
  explicit TPartitions(TStaticTree* Owner = nullptr);
  const TStaticClass& GetStaticClass() const override { return NeedsWideLayout() ? WideClass : Class; }
  bool NeedsWideLayout() const { return !FitsIn<Cardinal>(FDiskSectors) || !FitsIn<Cardinal>(FLastSector); }
  void SetLoadWide(bool Value) { FLoadWide = Value; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void OnAfterLoad() override;
  // Drops the analysis and resets the options but the four default-use ones.
  void Clear() override;
  void UpdatePointers();

  // The whole analysis; the weight streams (either may be none) feed the scorer of the layouts.
  void SearchPartitions(TScanResult* ScanResult, bool ExtensiveSearch, bool UseBootRecords, bool CalcEstimatedFATPlaces,
                        bool UseNTFilesForVolumeSizeDetection, bool UsePartTabsForVolumeSizeDetection,
                        bool ForceRAWRecovery, bool NeedToCheckDateOfFileDescriptors,
                        bool NeedToCheckTimeOfFileDescriptors, bool DefaultUseFAT1, bool DefaultUseFAT2,
                        bool DefaultUseMFT, bool DefaultUseMFTAsFilesFilter, TStream* PhysicalWeights,
                        TStream* LogicalWeights, const TEngineProgress& OnProgress);
  void SearchPartitions(TScanResult* ScanResult, const TPartitionsOptions& Options, TStream* PhysicalWeights,
                        TStream* LogicalWeights, const TEngineProgress& OnProgress);
  void InitializePartitionsFromQuickScan(TScanResult& ScanResult, TPartitionsAdapterArray& Adapters);
  // Adds the standard diskette candidate when there is no FAT candidate and the device has a diskette size.
  void PredefinedCases(TFATPossiblePartitions& FATCandidates, TScanResult* ScanResult) const;
  // Fixes the parameters after the user's choice; leaves every node unselected.
  void LockPartitionsParams();

  // ---- Layout scoring ----
  void SearchGoodCombinationsAndInitializeSubitems(TNTFSPossiblePartitions& NTFS, TFATPossiblePartitions& FAT,
                                                   TPartitionsAdapterArray& Adapters, TScanResult* ScanResult,
                                                   TStream* PhysicalWeights, TStream* LogicalWeights,
                                                   const TEngineProgress& OnProgress);
  // Recomputes the selected partitions from the device end downwards.
  void CalcPrtParams();

  // ---- FAT candidates ----
  void GetFromFATFolders(TSR_FATFolders* FATFolders, TSector DiskSectors, TFATPossiblePartitions& Result,
                         const TEngineProgress& OnProgress);
  void GetFromFATBootRecords(TSR_Nodes* FAT12, TSR_Nodes* FAT16, TSR_Nodes* FAT32, TSector DiskSectors,
                             TFATPossiblePartitions& Result, const TEngineProgress& OnProgress);
  void FATGetFromFiles(const TRawFilesVotes& RawFiles, bool Unlimited, TFATPossiblePartitions& Result,
                       const TEngineProgress& OnProgress);
  void MergeFATPartitions(std::vector<TFATPossiblePartitions*> Lists, TFATPossiblePartitions& Result,
                          const TEngineProgress& OnProgress, Byte MediaByte, const TRawFilesVotes& RawFiles,
                          TSR_PartitionTables* PartitionTables, TSR_FATTables* FATTables);
  bool ProcessOnePartitionWithPTRecord(TSR_FATTables* FATTables, TSector EntryStart, Byte MediaByte,
                                       TFATPossiblePartition& Candidate, const TPartitionTable& Table,
                                       TSector EntryEnd) const;
  void DoSearchForFATs(TSR_FATTables* FATTables, TSector SC, Cardinal SPC, TSector DataAreaSize,
                       const TFATBootRecord* Boot, TSector& F1, TSector& F2, TSector BootSector = 0) const;
  // (BootSector: the whole sector of Boot.)
  // Counts the carved files that start where a directory entry of their type points, per candidate.
  void DoProcessFATClustersAndFiles(TFATPossiblePartitions& Candidates, const TRawFilesVotes& RawFiles,
                                    const TEngineProgress& OnProgress);
  // Sets the candidate's volume size (and with SearchFATs its FATs); answers the volume start.
  Int64 InitVolumeSizeFATandFATTables(TFATPossiblePartition& Candidate, TSector DiskSectorsCount,
                                      TSR_FATTables* FATTables, bool SearchFATs, Int64 AreaSize) const;

  // ---- NTFS candidates ----
  void GetFromNTFSBootRecords(TSR_NTFSBootRecords* BootRecords, TSector DiskSectors, TNTFSPossiblePartitions& Result,
                              const TEngineProgress& OnProgress);
  void GetFromMFT(TSR_NTFSSysFiles* SysFiles, TNTFSPossiblePartitions& Result, const TEngineProgress& OnProgress);
  void GetFromFoldersIndexes(TSR_NTFSFolders* Folders, TSR_INDXRecords* INDXRecords, TNTFSPossiblePartitions& Result,
                             const TEngineProgress& OnProgress);
  void GetFromLogFile(TSR_NTFSSysFiles* SysFiles, TSR_RCRDRecords* RCRDRecords, TNTFSPossiblePartitions& Result,
                      TSR_RSTRRecords* RSTRRecords, const TEngineProgress& OnProgress);
  void GetFromFiles(const TRawFilesVotes& RawFiles, TNTFSPossiblePartitions& Result, const TEngineProgress& OnProgress);
  void MergeNTFSPartitions(std::vector<TNTFSPossiblePartitions*> Lists, TNTFSPossiblePartitions& Result,
                           const TEngineProgress& OnProgress, bool ExtendedDone, TScanResult& ScanResult,
                           const TRawFilesVotes& RawFiles);
  // Counts the carved files that start where an MFT record of their type places its data, per candidate.
  void DoProcessNTFSFiles(TNTFSPossiblePartitions& Candidates, const TRawFilesVotes& RawFiles,
                          const TEngineProgress& OnProgress, TSector DiskSectors);
  // Finds, per candidate, the $LogFile record whose pages the scan found where that candidate places them.
  void DoProcessLogFiles(TNTFSPossiblePartitions& Candidates, TSR_NTFSSysFiles* SysFiles,
                         const TEngineProgress& OnProgress, TSR_RSTRRecords* RSTRRecords, TSR_RCRDRecords* RCRDRecords);
  // Sets the candidate's volume size; answers its start.
  Int64 InitVolumeSizeNTFS(TNTFSPossiblePartition& Candidate, TSR_NTFSSysFiles* SysFiles, Int64 UpperBound) const;

  // ---- Options and facts ----
  bool ExtensiveSearch() const { return FExtensiveSearch; }
  bool UseBootRecords() const { return FUseBootRecords; }
  bool CalcEstimatedFATPlaces() const { return FCalcEstimatedFATPlaces; }
  bool UseNTFilesForVolumeSizeDetection() const { return FUseNTFilesForVolumeSizeDetection; }
  bool UsePartTabsForVolumeSizeDetection() const { return FUsePartTabsForVolumeSizeDetection; }
  bool NeedToCheckDateOfFileDescriptors() const { return FNeedToCheckDateOfFileDescriptors; }
  bool NeedToCheckTimeOfFileDescriptors() const { return FNeedToCheckTimeOfFileDescriptors; }
  bool ForceRAWRecovery() const { return FForceRAWRecovery; }
  bool DefaultUseFAT1() const { return FDefaultUseFAT1; }
  bool DefaultUseFAT2() const { return FDefaultUseFAT2; }
  bool DefaultUseMFT() const { return FDefaultUseMFT; }
  bool DefaultUseMFTAsFilesFilter() const { return FDefaultUseMFTAsFilesFilter; }
  void SetUseBootRecords(bool Value);
  void SetCalcEstimatedFATPlaces(bool Value);
  void SetUseNTFilesForVolumeSizeDetection(bool Value);
  void SetUsePartTabsForVolumeSizeDetection(bool Value);
  void SetNeedToCheckDateOfFileDescriptors(bool Value) { FNeedToCheckDateOfFileDescriptors = Value; }
  void SetNeedToCheckTimeOfFileDescriptors(bool Value) { FNeedToCheckTimeOfFileDescriptors = Value; }
  void SetDefaultUseFAT1(bool Value);
  void SetDefaultUseFAT2(bool Value);
  void SetDefaultUseMFT(bool Value);
  void SetDefaultUseMFTAsFilesFilter(bool Value);

  bool Cancel() const { return FCancel; }
  bool VolumeScan() const { return FVolumeScan; }
  bool DoneQuickScan() const { return FDoneQuickScan; }
  TSector DiskSectors() const { return FDiskSectors; }
  Cardinal BytesPerSector() const { return FBytesPerSector; }
  TSector LastSector() const { return FLastSector; }
  Byte MediaByte() const { return FMediaByte; }
  const TItemID& DiskId() const { return FDiskId; }
  const std::string& DiskFriendlyName() const { return FDiskFriendlyName; }
  const TGUID& ScanResultId() const { return FScanResultId; }
  const TGUID& PartitionsId() const { return FPartitionsId; }
  const TQSFileSystemInfo& QuickScanInfo() const { return FQuickScanInfo; }
  TSL_LayerCriterions* Criterions() const { return FCriterions; }
  TSR_FATTables* FATTables() const { return FFATTables; }
  TSR_PartitionsList* PartitionsList() const { return FPartitionsList; }

  static std::vector<TPropertyInfo> PropertyNames();
  bool GetProperty(std::string_view Name, TPropertyValue& Value) const;
  [[nodiscard]] bool SetProperty(std::string_view Name, const TPropertyValue& Value);

private:
  // Reports through the callback with FCancel as its flag; answers FCancel.
  bool Report(const TEngineProgress& OnProgress, Integer Code, Int64 Total, Int64 Position);
  void RunCandidateSearches(TScanResult& ScanResult, TFATPossiblePartitions& FAT, TNTFSPossiblePartitions& NTFS,
                            TPartitionsAdapterArray& Adapters, const TEngineProgress& OnProgress);
  void MakeRAWCandidate(TScanResult& ScanResult, TNTFSPossiblePartitions& NTFS) const;
  void SelectLayer(TPartitionsLayerType Layer, std::vector<TSR_Partition*>& Nodes);
  void ForEachPartition(const std::function<void(TSR_Partition&)>& Action) const;
  void MergeFATLists(std::vector<TFATPossiblePartitions*>& Lists, TFATPossiblePartitions& Result,
                     const TEngineProgress& OnProgress, Byte MediaByte, TSR_PartitionTables* PartitionTables,
                     TSR_FATTables* FATTables);
  void SearchFATPair(TSR_FATTables* FATTables, TFATPossiblePartition& Candidate) const;
  Int64 FATVolumeSizeBelow(TFATPossiblePartition& Candidate, TSector DiskSectorsCount, Int64 UpperBound) const;
  Int64 DefaultFATVolumeCalc(TFATPossiblePartition& Candidate, TSector DiskSectorsCount, TSR_FATTables* FATTables,
                             bool SearchFATs, Int64 UpperBound) const;
  // The volume size the $Bitmap and $BadClus records near the candidate's $MFT record give; NO_SIZE_FROM_FILES
  // when they give none.
  static constexpr TSector NO_SIZE_FROM_FILES = ~TSector(0);
  TSector SizeFromSystemFiles(const TNTFSPossiblePartition& Candidate, TSR_NTFSSysFiles* SysFiles) const;

  // Layout scoring steps.
  void FillFATTables(TScanResult& ScanResult, const TFATPossiblePartitions& FAT);
  void WeighCandidates(TNTFSPossiblePartitions& NTFS, TFATPossiblePartitions& FAT, TPartitionsAdapterArray& Adapters);
  TSector CandidateStart(const TPrtIndexRecord& Entry) const;
  // Adds one candidate to a layout; answers false when it is excluded or does not fit.
  bool EvaluatePartition(TCriterionsRecord& Criterion, const TPrtIndexRecord& Entry, Int64& Bound);
  bool FATClusterSizeIsDefault(const TFATPossiblePartition& Candidate, Int64 Start) const;
  void AddLayout(TCriterionsRecord Criterion, Int64 Bound, const TEngineProgress& OnProgress);
  void EnumerateSingle(const TEngineProgress& OnProgress);
  void EnumerateCombined(const TCriterionsRecord& Criterion, Int64 Bound, Integer Taken, Integer Index,
                         const TEngineProgress& OnProgress);
  void NormaliseCriterions();
  Cardinal PickBestLayout(TOperationNet& Net) const;
  void MarkLayout(Cardinal Bitmap, Cardinal LayerFlags);
  void CreatePartitionNodes(const std::vector<TAdapterPrt>& Order);
  void DropAnalysisProducts();

  bool FExtensiveSearch = false;
  bool FUseBootRecords = true;
  bool FCalcEstimatedFATPlaces = false;
  bool FUseNTFilesForVolumeSizeDetection = true;
  bool FUsePartTabsForVolumeSizeDetection = true;
  bool FNeedToCheckDateOfFileDescriptors = true;
  bool FNeedToCheckTimeOfFileDescriptors = true;
  bool FForceRAWRecovery = false;
  bool FDefaultUseFAT1 = true;
  bool FDefaultUseFAT2 = true;
  bool FDefaultUseMFT = true;
  bool FDefaultUseMFTAsFilesFilter = true;
  bool FCancel = false;
  bool FVolumeScan = false;
  bool FDoneQuickScan = false;
  TSector FDiskSectors = 0;
  Cardinal FBytesPerSector = 0;
  TSector FLastSector = 0;
  Byte FMediaByte = 0;
  TItemID FDiskId;
  std::string FDiskFriendlyName;
  TGUID FScanResultId{};
  TGUID FPartitionsId{};
  TQSFileSystemInfo FQuickScanInfo;
  TSL_LayerCriterions* FCriterions = nullptr;
  TSR_FATTables* FFATTables = nullptr;
  TSR_PartitionsList* FPartitionsList = nullptr;
  bool FCalculatingPartParams = false;
  bool FLoadWide = false;

  // State of one layout search: the candidates, the analysed entries and the layouts of the running pass.
  TNTFSPossiblePartitions* FLayoutNTFS = nullptr;
  TFATPossiblePartitions* FLayoutFAT = nullptr;
  TScanResult* FLayoutScanResult = nullptr;
  TPrtIndex FPrtIndex;
  TCriterions FLayoutCriterions;
  Int64 FLayoutProgressTotal = 0;
  Int64 FLayoutProgressPosition = 0;
};

// Orders partition nodes by the start of their data area, highest first.
Integer Compare_TSR_Partition_SecondClust_ZeroLCN(const TSR_Partition* P1, const TSR_Partition* P2);

// Start-up and shut-down of the partition nodes, in their fixed order.
void RegisterKWPartitions();
void UnregisterKWPartitions();

}  // namespace kw
