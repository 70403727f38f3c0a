// RAID reconstruction: finds the layout, stripe unit, disk order and data offsets of a lost RAID 0 or RAID 5
// set from its member disks, through the sequence numbers of NTFS MFT records and HFS+ catalog nodes found on
// them. Collected structures and results are kept in the session; runs, deltas and the configuration search
// are working data of one FindConfigurations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/AVLTree.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

inline constexpr Cardinal TO_SCAN_AT_START = 262144;
inline constexpr Cardinal PERCENT_TO_SCAN_AT_START = 15;
inline constexpr Cardinal MAX_DISK_IN_RAID = 16;
inline constexpr Cardinal SYS_STRUCTS_PROBE_STEP = 16065;
inline constexpr Cardinal SYS_STRUCTS_SECT_PER_BUFFER = 16384;
inline constexpr Cardinal MAX_BLOCK_READ_SECTORS = 256;
inline constexpr Cardinal SYS_STRUCTS_PROBE_SECTORS = 64;
inline constexpr Int64 HFS_NODE_LIMIT = 4000000;
inline constexpr Cardinal kHFSMinCatalogNodeDataSectors = 8;

inline constexpr Int64 PROGRESS_SYS_SCAN_FROM = 0;
inline constexpr Int64 PROGRESS_SYS_SCAN_TO = 10000000;
inline constexpr Int64 PROGRESS_PROBE_FROM = 10000000;
inline constexpr Int64 PROGRESS_PROBE_TO = 95000000;
inline constexpr Int64 PROGRESS_CFG_FROM = 95000000;
inline constexpr Int64 PROGRESS_CFG_TO = 100000000;
// Sector numbers of the collected records are 32-bit: a set whose volume bound does not fit is refused.
inline constexpr Int64 MAX_RAID_VOLUME_SECTORS = 0xFFFFFFFFLL;
// The largest FILE record a stored MFT run may name (64 KiB).
inline constexpr Cardinal MAX_MFT_RECORD_SECTORS = 128;

// ---- collected structures (singly linked, built by prepending) ----------------------------------------

struct TMFTFileRecord {
  Cardinal Sector = 0;
  Cardinal MFTRecordNumber = 0;
  TMFTFileRecord* Next = nullptr;
};

struct TMFTBlock {
  Cardinal RecordSize = 0;
  Cardinal FirstNo = 0, FirstSector = 0;
  Cardinal LastNo = 0, LastSector = 0;
  Cardinal LastFixups = 0;
  Cardinal LastTrustLevel = 0;
  bool LastValid = false;
  TMFTBlock* Next = nullptr;
};

struct THFSFileRecord {
  Cardinal Sector = 0;
  bool Valid = false;
  Integer Level = 0;
  Integer RecSize = 0;
  Integer RemRecs = 0;
  Cardinal ParentID = 0;
  std::u16string Name;
  Cardinal TreeBlock = 0;
  THFSFileRecord* Next = nullptr;
};

struct THFSIndexRecord {
  Cardinal Sector = 0;
  Cardinal ParentID = 0;
  std::u16string Name;
  Integer Level = 0;
  Cardinal TreeBlock = 0;
  THFSIndexRecord* NextInChain = nullptr;
  THFSIndexRecord* PrevInChain = nullptr;
  THFSIndexRecord* Next = nullptr;
};

struct THFSCatBlock {
  THFSFileRecord* FirstBlock = nullptr;
  THFSFileRecord* LastBlock = nullptr;
  THFSCatBlock* Next = nullptr;
};

template <class T>
void FreeRecordList(T*& Head) {
  while (Head) {
    T* n = Head->Next;
    delete Head;
    Head = n;
  }
}

// ---- deltas --------------------------------------------------------------------------------------------

// One run of sequenced structures on a member and the jump to the member's next run.
class TDelta {
public:
  TDelta(Cardinal dA, Cardinal dB, Cardinal StripeSize, Cardinal FirstSector, Cardinal LastSector)
      : FdA(dA), FdB(dB), FStripeSize(StripeSize), FFirstSector(FirstSector), FLastSector(LastSector) {}
  virtual ~TDelta() = default;

  virtual Integer ClassId() const = 0;
  virtual Integer Cmp_ByLogicalIndex(const TDelta& Other) const { return ClassId() - Other.ClassId(); }
  virtual Integer IsAfterLogicalIndex(const TDelta& Other, Integer Shift) const {
    (void)Shift;
    return Other.ClassId() - ClassId();
  }
  virtual Integer OffsetsCount() const { return 0; }
  virtual Cardinal Offset(Cardinal I) const { (void)I; return 0; }
  virtual Cardinal OffsetWeight(Cardinal I) const { (void)I; return 0; }
  virtual bool ValidOffsetsCombination(Cardinal I, const TDelta& Other, Cardinal J) const {
    (void)I, (void)Other, (void)J;
    return false;
  }

  Cardinal dA() const { return FdA; }
  Cardinal dB() const { return FdB; }
  Cardinal StripeSize() const { return FStripeSize; }
  Cardinal FirstSector() const { return FFirstSector; }
  Cardinal LastSector() const { return FLastSector; }
  TDelta* Next() const { return FNext; }
  void SetNext(TDelta* D) { FNext = D; }

protected:
  TDelta* FNext = nullptr;
  Cardinal FdA, FdB, FStripeSize, FFirstSector, FLastSector;
};

class TNTFSDelta : public TDelta {
public:
  using TDelta::TDelta;
  Integer ClassId() const override { return 1; }
  Integer Cmp_ByLogicalIndex(const TDelta& Other) const override;
  Integer IsAfterLogicalIndex(const TDelta& Other, Integer Shift) const override;
  Integer OffsetsCount() const override { return Integer(LastFixups); }
  Cardinal Offset(Cardinal I) const override { return FLastSector + 1 + I; }
  Cardinal OffsetWeight(Cardinal I) const override;
  bool ValidOffsetsCombination(Cardinal I, const TDelta& Other, Cardinal J) const override;

  Cardinal FirstFileID = 0, LastFileID = 0, RecordSize = 0, LastFixups = 0, LastTrustLevel = 0;
  bool LastValid = false;
};

class THFSDelta : public TDelta {
public:
  using TDelta::TDelta;
  Integer ClassId() const override { return 2; }
  Integer Cmp_ByLogicalIndex(const TDelta& Other) const override;
  Integer IsAfterLogicalIndex(const TDelta& Other, Integer Shift) const override;
  Integer OffsetsCount() const override { return 1; }
  Cardinal Offset(Cardinal) const override { return FLastSector + LastRecordSize; }
  Cardinal OffsetWeight(Cardinal) const override { return 2; }
  bool ValidOffsetsCombination(Cardinal I, const TDelta& Other, Cardinal J) const override;

  Cardinal FirstTreeBlock = 0, LastTreeBlock = 0;
  bool LastValid = false;
  Cardinal RecordSize = 0, LastRecordSize = 0;
};

// The smallest power of two not below X (X itself when it is one; 0 stays 0).
Cardinal RoundUpToPowerOf2(Cardinal X);

// ---- layout models -------------------------------------------------------------------------------------

struct TDeltaPnt {
  TDelta* Delta = nullptr;
  TDeltaPnt* Next = nullptr;
};

enum TRAIDCycleStep : Byte { stPeak = 0, stReg1 = 1, stPoint = 2, stReg2 = 3 };

class TRAIDCycle {
public:
  TRAIDCycle(Cardinal dA, Cardinal dB, Cardinal StripeSize, Cardinal FirstSector);
  virtual ~TRAIDCycle();
  TRAIDCycle(const TRAIDCycle&) = delete;
  TRAIDCycle& operator=(const TRAIDCycle&) = delete;

  virtual Cardinal GetCycleSize() const = 0;
  virtual TRAIDType RAIDType() const = 0;
  virtual bool NextBlock(Cardinal dA, Cardinal dB, Cardinal FirstSector) = 0;
  virtual Cardinal ParityLength() const { return 1; }

  // Inserts after After, or at the head of the list when After is none.
  void PutToList(TRAIDCycle*& Head, TRAIDCycle* After);
  void ExtractFromList(TRAIDCycle*& Head);
  void PutDelta(TDelta* Delta);
  // Hands the accepted deltas (first and last entry) to the caller.
  void ReleaseDeltas(TDeltaPnt*& First, TDeltaPnt*& Last);
  Integer RAIDDiskIndex() const { return FDiskIndex; }

  TRAIDCycle* FNext = nullptr;
  TRAIDCycle* FPrev = nullptr;
  TDeltaPnt* FDeltas = nullptr;
  TDeltaPnt* FLastDelta = nullptr;
  Cardinal FCyclesCount = 0;
  Integer FStepsPerCycle = 1;
  Integer FStepIndex = 1;
  TRAIDCycleStep FStep = stReg1;
  Cardinal FdA, FdB, FStripeSize;
  Cardinal FDrivesCount = 0;
  Integer FDiskIndex = -1;
  Cardinal FNextSector;

protected:
  void Accept(Cardinal FirstSector);
};

// Class reference of a layout model: its layout, the test of a starting delta and the constructor.
struct TRAIDCycleClassInfo {
  TRAIDType Type;
  bool (*IsYours)(Cardinal dA, Cardinal dB, Cardinal& DisksCount);
  TRAIDCycle* (*Create)(Cardinal dA, Cardinal dB, Cardinal StripeSize, Cardinal FirstSector);
};
using TRAIDCycleClass = const TRAIDCycleClassInfo*;

// The six models in the order the configuration tree runs them.
const std::vector<TRAIDCycleClass>& RAIDCycleClasses();
TRAIDCycleClass RAIDCycleClassOf(TRAIDType Type);

// ---- configuration search ------------------------------------------------------------------------------

class TLinkNode;

class TOffsetNode : public TAVLNode {
public:
  int Compare(const TAVLNode& Other) const override;
  Integer RaidDisk = 0;
  Integer Disk = 0;
  Cardinal Offset = 0;
  Int64 Weight = 0;
  std::vector<TLinkNode*> LinksToThisNode, LinksFromThisNode;
};

class TLinkNode : public TAVLNode {
public:
  int Compare(const TAVLNode& Other) const override;
  void PutLinkToNodesLists();
  TOffsetNode* FromDisk = nullptr;
  TOffsetNode* ToDisk = nullptr;
  Int64 DeltaOffset = 0;
  Int64 Weight = 0;
  Integer Count = 0;
};

struct TConfigEntry {
  Integer Disk = -1;
  Int64 Offset = 0;
};

struct TConfigRecord {
  std::vector<TConfigEntry> Cfg;
  Integer DisksCount = 0;
  Int64 Weight = 0;
  Cardinal LinksCount = 0;
  TConfigRecord* Next = nullptr;  // worse
  TConfigRecord* Prev = nullptr;  // better
};

class TOffsetsAVLTree : public TAVLTree {
public:
  TOffsetsAVLTree(TRAIDType RaidType, Integer RaidDisksCount, Cardinal StripeSize, Cardinal RaidCycleSectors);
  ~TOffsetsAVLTree() override;

  TOffsetNode* AddOffset(Integer Position, Integer Member, Cardinal Offset, Cardinal Weight);
  void AddLink(Integer F, Integer MemberA, Cardinal PhaseA, Cardinal WeightA, Integer T, Integer MemberB,
               Cardinal PhaseB, Cardinal WeightB, Int64 Delta);
  void UnrollOffsets();
  void FindConfigs();

  TConfigRecord* Configs() const { return FConfigs; }
  Integer ConfigsCount() const { return FConfigsCount; }
  const TAVLTree& DiskLinks() const { return FDiskLinks; }

  // Steps of FindConfigs, open for tests of the normalisation rules on hand-built lists.
  void AddCurConfig(Int64 Weight, Int64 Links, Integer Members);
  void NormalizeConfigs();
  bool IsSubConfig(const TConfigRecord& X, const TConfigRecord& Y) const;
  void CleanupConfigs();

  struct TCurEntry {
    TOffsetNode* Offset = nullptr;
    TLinkNode* Link = nullptr;
  };
  std::vector<TCurEntry> FCurConfig;

private:
  void PopulateLinksForOffsetNodes();
  void PopulateOffsetsIndex();
  void ProcessConfigs(TOffsetNode* Node, Integer Depth);
  void RemoveConfig(TConfigRecord* C);

  TRAIDType FRaidType;
  Integer FRaidDisksCount;
  Cardinal FStripeSize;
  Integer FMaxDiskNumber = -1;
  Integer FMaxConfigs;
  TConfigRecord* FConfigs = nullptr;
  TConfigRecord* FConfigsLast = nullptr;
  Integer FConfigsCount = 0;
  TAVLTree FDiskLinks;
  Cardinal FRaidCycleSectors;
  std::vector<bool> FCurUsedDrives;
  std::vector<std::vector<TOffsetNode*>> OffsetsIndex;
};

// ---- configuration tree --------------------------------------------------------------------------------

class TRAIDReconstruction;

struct TDiskIndexRecord {
  Integer DiskNo = 0;
  Integer RAIDDiskNo = -1;
  bool HasLinks = false;
  Cardinal DeltasWeight = 0;
  TDeltaPnt* DeltaPntsFirst = nullptr;
  TDeltaPnt* DeltaPntsLast = nullptr;
  std::vector<TDelta*> Index;
};

struct TCompareDeltaPntByFileIDandTreeBlocks_SearchRecord {
  TDelta* DeltaPnt = nullptr;
  Integer Shift = 0;
};

class TRAIDCfgNode : public TAVLNode {
public:
  explicit TRAIDCfgNode(const TRAIDCycle& Model);
  ~TRAIDCfgNode() override;
  int Compare(const TAVLNode& Other) const override;
  void Add(Integer Member, TRAIDCycle& Model);
  Int64 CalcMaxProgress() const;
  bool CalcDiskConfigs(const TEngineProgress& Progress, Int64 Start);
  void CalcDisksLinks(Integer F, Integer T, size_t From, size_t To);
  void CalcDisksLinksRAID0(Integer F, Integer T, size_t From, size_t To);
  void CalcDisksOffsets(Integer Position, size_t Entry);

  Int64 FCurProgress = 0, FStartQSortProgress = 0;
  Cardinal FCycleWeight = 0;
  Cardinal FdB = 0;
  bool FCanceled = false;
  TEngineProgress FOnProgress;
  TRAIDType RaidType = rtRAID0;
  Cardinal SectorsPerStripe = 0;
  Cardinal DisksCount = 0;
  Cardinal HPParityDelay = 1;
  Cardinal DeltasWeight = 0;
  std::vector<TDiskIndexRecord> DiskIndexes;
  std::unique_ptr<TOffsetsAVLTree> DiskOffsets;

private:
  void Report();
};

class TRAIDCfgsTree {
public:
  explicit TRAIDCfgsTree(TRAIDReconstruction* Owner) : FOwner(Owner) {}
  ~TRAIDCfgsTree();
  void NextDelta(Integer Member, TDelta* Delta);
  bool StopAndCalcConfigs(const TEngineProgress& Progress, Int64 Total, Int64 From, Int64 To);
  // The nodes in their order.
  std::vector<TRAIDCfgNode*> Nodes() const;
  TRAIDReconstruction* Owner() const { return FOwner; }

  TAVLTree Tree;

private:
  void FlushCycle(TRAIDCycle* Model);
  void FlushCurCycles();
  void OnNodesProgress(Int64 Position, bool& Cancel);

  Integer FLastDiskIndex = -1;
  Cardinal FLastStripeSize = 0;
  TRAIDCycle* FCurCheckers = nullptr;
  TRAIDReconstruction* FOwner;
  Int64 FMaxProgress = 0, FCurProgress = 0;
  TEngineProgress FOnProgress;
  Int64 FTotalMaxProgress = 0, FProgressRangeFrom = 0, FProgressRangeTo = 0;
  double FProgressK = 0;
  bool FCanceled = false;
};

// ---- the reconstruction node ---------------------------------------------------------------------------

// A disk stream that answers every seek, and so every size query, as if the device were FakeSize bytes long.
class TFakeStream : public TDiskStream {
public:
  TFakeStream(TDrives* Drives, Integer DiskIndex, Int64 FakeSize) : TDiskStream(Drives, DiskIndex), FFakeSize(FakeSize) {}
  Int64 Seek64(Int64 Offset, Word Origin) override;

private:
  Int64 FFakeSize;
};

struct TRAIDMember {
  TItemID id;
  Int64 SectorsCount = 0;
};

class TRAIDReconstruction : public TAbstractRAIDReconstruction {
public:
  static const TStaticClass Class;
  explicit TRAIDReconstruction(TStaticTree* Owner = nullptr);
  ~TRAIDReconstruction() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  TItemID GetDriveId(Integer Index) const override;
  Integer GetDrivesCount() const override { return Integer(FDrives.size()); }
  PRAIDConfiguration GetConfig(Integer Index) const override;
  Integer GetConfigsCount() const override { return Integer(FConfigs.size()); }
  bool ScanDrives(TDrives& Drives, const std::vector<Integer>& Indexes, Integer MaxDrivesCount,
                  const TEngineProgress& Progress) override;
  bool FindConfigurations(const TEngineProgress& Progress) override;
  void ClearTemporaryData() override;

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void Clear() override;

  // The file-system scan adapters stage 1 hands to the range scan: the HFS scan adapter; not stored.
  TScanAdapterClasses ScanAdapters;
  // Why the last ScanDrives refused the set (empty when it did not).
  std::string RefusedReason;

  // The largest volume the set can hold, in sectors.
  Int64 VolumeBound() const;

  // Working data, open to tests.
  Int64 FMinSectorsCnt = 0;
  Integer FMaxDrivesCnt = 0;
  std::vector<TRAIDMember> FDrives;
  std::vector<TMFTFileRecord*> FMFTFileRecords;
  std::vector<TMFTBlock*> FMFTBlocks;
  std::vector<THFSFileRecord*> FHFSFileRecords;
  std::vector<THFSIndexRecord*> FHFSIndexRecords;
  std::vector<THFSCatBlock*> FHFSBlocks;
  std::vector<TDelta*> FDeltas;
  std::unique_ptr<TRAIDCfgsTree> FCfgsTree;
  std::vector<std::unique_ptr<TRAIDConfiguration>> FConfigs;

  // Steps of FindConfigurations (K is the progress step counter, T its step).
  bool FindHFSTreeBlocks(Integer& K, double T);
  [[nodiscard]] bool GetNTFSDeltas(Integer& K, double T);
  [[nodiscard]] bool GetHFSDeltas(Integer& K, double T);
  void FillConfigurationsList();
  void ClearConfigs();

  // Stage 2 and its region scans.
  bool ProbeSysStructs(TDrives& Drives, const std::vector<Integer>& Indexes);
  [[nodiscard]] bool ReadSectors(TDrives& Drives, Integer Index, Cardinal First, Cardinal Count, Byte* Buffer);
  static bool IsHFSBlock(const Byte* Sector, Cardinal SectorsAvailable, Int64 V);
  Cardinal ScanNTFSBlock(TDrives& Drives, Integer Index, Integer Member, Cardinal Start, Int64 V);
  Cardinal ScanHFSBlock(TDrives& Drives, Integer Index, Integer Member, Cardinal Start, Int64 V);

  bool Canceled() const { return FCanceled; }

private:
  void ScanFirstSectors(TDrives& Drives, const std::vector<Integer>& Indexes);
  void DoOnProgress();
  void Step(Integer& K, double T);

  TEngineProgress FOnProgress;
  Integer FProgressStep = 0;
  double FProgress = 0;
  bool FCanceled = false;
  Int64 FSysScanMax = 0, FSysScanLast = 0;
};

// A volume of the device tree that reads a reconstructed set: a user group "RAID" holding one volume with
// one striped component of the result's layout over its members. Members missing from the tree stay
// unassigned (RAID 5 rebuilds them from parity). Answers the volume; the caller rebuilds the index.
TST_LDMVolume* CreateVolumeForRAIDConfiguration(TDrives& Drives, const TRAIDConfiguration& Config);
// The striped-component type of the device tree's reader for a layout.
Byte ComponentTypeOfRAIDType(TRAIDType Type);

void RegisterKWRAIDReconstruction();
void UnregisterKWRAIDReconstruction();

}  // namespace kw
