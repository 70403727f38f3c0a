// The HFS files adapter: for every selected HFS or HFS+ partition it collects the catalog and extents
// records the scan found (live B-tree nodes, nodes outside the catalog file and loose records), cleans and
// joins them, links them into one folder tree with made-up folders for what has no place, flags shared
// blocks, adds the carved files and turns the result into an HFS volume of the files tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/hfs/structures/KWHFS.h"
#include "engine/hfs/structures/KWHFSBTree.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

class TRawFilesProcessor;

struct THFSExtRecord {
  TSector extSector = 0;
  Cardinal extFileId = 0;
  TForkType extForkType = fkData;
  Cardinal extStartCluster = 0;
  TRunList extRunList;
};

struct THFSFileRecord {
  TSector fSector;
  Cardinal fFlags;
  char16_t* fKeyName;  // in the adapter's names pool; none for an empty name
  Cardinal fParentID, fFileID;
  Cardinal fCreateDate, fContentModDate, fAccessDate, fBackupDate;
  TForkStream fDataFork, fResFork;
  bool fUnknown;
  Cardinal ffileType, ffileCreator;
  Word ffinderFlags, ffinderExFlags, fBSDFileMode;
  Cardinal fBSDExtraUnion;
  THFSFileRecord* fNextInFolder;
  // The folder that holds the file while the tree is built, then the array slot that holds the record.
  union {
    THFSDirRecord* fParentFolder;
    THFSFileRecord** fPThisItem;
  };
};

struct THFSDirRecord {
  TSector dSector;
  Cardinal dFlags;
  char16_t* dKeyName;
  Cardinal dParentID, dDirID;
  Cardinal dCreateDate, dContentModDate, dAccessDate, dBackupDate;
  bool dUnknown;
  Word dfinderFlags, dfinderExFlags, dBSDFileMode;
  Cardinal dBSDExtraUnion;
  THFSFileRecord* dFiles;
  THFSDirRecord* dFolders;
  THFSDirRecord* dNextInFolder;
  union {
    THFSDirRecord* dParentFolder;
    THFSDirRecord** dPThisItem;
  };
};

struct THFSThdRecord {
  TSector tSector;
  bool tIsFolder;
  Cardinal tItemId;
  Cardinal tParentId;
  char16_t* tItemName;
  bool tUnknown;
};

using THFSFileRecords = std::vector<THFSFileRecord*>;
using THFSDirRecords = std::vector<THFSDirRecord*>;
using THFSThdRecords = std::vector<THFSThdRecord*>;
using THFSExtRecords = std::vector<THFSExtRecord*>;

struct THFSFilesPartition {
  THFSPartitionType fsType = ptHFS;
  std::u16string fsName;
  Integer PrtNo = 0;
  TSector ZeroLCN = 0;
  Cardinal SPC = 0, TotalClusters = 0;
  std::u16string VolumeLabel;
  TSector VolumeStart = 0, VolumeSize = 0;
  bool FilesFromCatOnly = false;
  Int64 CatFileSize = 0;
  TRunList CatFileRunList;
  Int64 ExtFileSize = 0;
  TRunList ExtFileRunList;
  THFSDirRecord* RootDir = nullptr;
  THFSDirRecords DirRecords;
  THFSFileRecords FileRecords;
  THFSExtRecords ExtRecords;
  THFSThdRecords ThdRecords;
  THFSDirRecords ExtraDirs;
  THFSFileRecords RawFiles;
  Integer Tag = 0;
  TSR_HFSPartition* SrcPrt = nullptr;
};

// Three-way compares of the temporary records (numbers unsigned, names by code point).
Integer CompareHFSNames(const char16_t* A, const char16_t* B);
Integer CompareExtRecords(const THFSExtRecord* A, const THFSExtRecord* B);
Integer CompareFileRecords(const THFSFileRecord* A, const THFSFileRecord* B);
Integer CompareDirRecords(const THFSDirRecord* A, const THFSDirRecord* B);
Integer CompareDirRecordsForTreeBuilding(const THFSDirRecord* A, const THFSDirRecord* B);
Integer CompareThdRecords(const THFSThdRecord* A, const THFSThdRecord* B);

class THFSFilesFSAdapter : public TCustomFilesProcessingAdapter {
public:
  static const TFilesProcessingAdapterClassInfo Info;
  explicit THFSFilesFSAdapter(TFiles* AOwner);
  ~THFSFilesFSAdapter() override;

  Cardinal AdapterId() const override { return HFS_ADAPTER_ID; }
  void ExtractFiles(TStream64& DiskStream, TScanResult& ScanResult, TPartitions& Partitions,
                    const TEngineProgress& OnProgress, bool& Cancel) override;
  // Frees every temporary record and the partition list.
  void Clear();

  // ---- The steps, in their order (public for the tests that feed hand-built records) ----
  struct TStep {
    Int64 MaxPos = 0;
    Int64 CurPos = 0;
    bool* Cancel = nullptr;
    const TEngineProgress* OnProgress = nullptr;
  };
  void GetSelectedPartitions(TPartitions& Partitions);
  void ReadExtBTreeItems(TStep& S, TStream64& Disk, TScanResult& R);
  void SortAndRemoveDuplicatesExtRecords(TStep& S);
  void BuildCatAndExtRunLists(Cardinal BytesPerSector);
  void ReadCatBTreeItems(TStep& S, TStream64& Disk, TScanResult& R);
  void SortAndRemoveDuplicates(TStep& S);
  void AttachExtents(TStep& S, Cardinal BytesPerSector);
  void FilesAndDirsFromExtentsAndThdRecords(TStep& S, Cardinal BytesPerSector);
  void CustomizeRunLists(TStep& S, Cardinal BytesPerSector);
  void BuildTree(TStep& S);
  void SearchCrosslinks(TStep& S);
  void ProcessRawFiles(TStep& S, TStream64& Disk, TScanResult& R);
  void CreateStaticNodes(TStep& S);

  // ---- Records ----
  THFSFilesPartition& AddPartition();
  std::vector<THFSFilesPartition>& Partitions() { return FPartitions; }
  THFSFileRecord* NewFileRecord();
  THFSDirRecord* NewDirRecord();
  THFSThdRecord* NewThdRecord();
  char16_t* AddName(const std::u16string& Name);
  char16_t* AddThdName(const std::u16string& Name);
  void DisposeFileRecord(THFSFileRecord*& Slot);
  void DisposeDirRecord(THFSDirRecord*& Slot);
  void DisposeThdRecord(THFSThdRecord*& Slot);
  static void DisposeExtRecord(THFSExtRecord*& Slot);

  static bool TryAttachExtRecord(THFSFileRecord& FR, const THFSExtRecord& ER, Cardinal BPS, Cardinal SPC);
  static bool TryMergeExtRecords(THFSExtRecord& DstER, const THFSExtRecord& ER);

  // Tree helpers.
  static void PutFile(THFSDirRecord* pDR, THFSFileRecord* pFR);
  static void PutDir(THFSDirRecord* pDR, THFSDirRecord* pChild);
  static void DetachDir(THFSDirRecord* pP);
  // Sets the mark on Dir and every folder below it, without recursion.
  static void MarkFolders(THFSDirRecord* Dir);
  static void SetUnknownFlag(THFSDirRecord* Dir, bool Unknown);

private:
  // Reports a step's position; false when the step must stop.
  bool Report(TStep& S, Integer Code, Int64 Position, const std::u16string& Text = {});
  bool StepStart(TStep& S, Integer Code);
  void StepEnd(TStep& S, double Weight);
  void GetItems(THFSFilesPartition& P, THFSBTCatCmmnLeafNode& Cat, TSector Sector, bool IsUnknown,
                Cardinal BytesPerSector);
  THFSDirRecord* CreateUnknownDir(THFSFilesPartition& P, THFSDirRecord*& pURoot, Cardinal DirId, Integer& iUDir);
  void BuildPartitionTree(THFSFilesPartition& P, TStep& S, double K);
  [[nodiscard]] bool CreateStaticItems(TStaticTree& Parent, THFSDirRecord* pFD, TStep& S);
  bool IsStartClusterOfFile(Cardinal Cluster, std::string& Extension) const;

  std::vector<THFSFilesPartition> FPartitions;
  THFSFileRecords FFileClusters;
  Cardinal FSNMax = 0, FSNCur = 0, FSNBaseCur = 0;
  float FSNProgressK = 0;
  std::unique_ptr<TRecordsStorage> FThdStorage, FDirStorage, FFileStorage;
  std::unique_ptr<TWideStringStorage> FNamesStorage, FThdNamesStorage;
};

}  // namespace kw
