// The FAT tree builder: for every chosen FAT12, FAT16 or FAT32 partition it reads again the directory
// clusters the scan found, rebuilds the folders (by FAT chains, by the votes of subfolder entries and by
// cluster order where both are lost), gives every file a cluster run list, and creates the volume's static
// nodes under the files root.
#pragma once

#include <memory>
#include <vector>

#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

using TFATFoldersArray = std::vector<TFATFolderReader*>;

// The work of one partition. Every reader is owned by exactly one field or array element until
// CreateStaticTree hands the tree to the static nodes; a parent link does not own.
struct TFATPrtData {
  TSR_FATPartition* Prt = nullptr;  // not owned
  TFATFolderReader* Root = nullptr;
  TFATFoldersArray Meat;     // directory clusters that start no folder, ascending by sector
  TFATFoldersArray Folders;  // folder starts, ascending by sector
  std::unique_ptr<TVirtualFAT> VFAT;
  Cardinal FAT1_Errors = 0;
  Cardinal FAT2_Errors = 0;
  TFATFolderReader* UnknownFolder = nullptr;  // "Lost Folders", made on first need
  TFATFoldersArray AdditionalFolders;         // folders known only from a directory entry
  TFATFolderReader* RawRoot = nullptr;
  TFATFoldersArray RawFolders;
  Integer Tag = 0;  // raw-file hits that start a cluster of the volume
};
using TFATPrtDataArray = std::vector<TFATPrtData>;

// The walk over the clusters collected in LinkFolders.
struct TAVLIterateData1 {
  TFATFoldersArray* MissedFolders = nullptr;
  TSector SecondCluster = 0;
  Cardinal SectPerClust = 0;
};

// One vote of LinkFolders: a parent reader or a parent cluster, with the live and deleted entries for it.
struct TFATFolderVote {
  TFATFolderReader* Parent = nullptr;
  Cardinal Cluster = 0;
  Cardinal Live = 0;
  Cardinal Deleted = 0;
};

// A carved file taking part in the files layout: its descriptor, the scan's hit and its checker, and, for a
// fragmented one, its runs on the volume and each run's offset in the file in clusters.
struct TFATRawDescriptor {
  std::unique_ptr<TFATFileDescriptor> D;
  const TRawFileListItem* Item = nullptr;
  TRawFileChecker* Checker = nullptr;
  bool Mapped = false;
  TRunList MappedRuns;
  std::vector<Cardinal> Offsets;
};
using TFATRawDescriptors = std::vector<std::unique_ptr<TFATRawDescriptor>>;

// The cursor of the walk over the groups of descriptors that share a first cluster, from the highest first
// cluster down: the next group's end in the file entries and in the raw descriptors, and the current
// group's size in each.
struct TStartClusterGroup {
  Integer FilesIndex = 0;
  Integer RawIndex = 0;
  Integer FilesCount = 0;
  Integer RawCount = 0;
};

class TFATProcessor : public TBASEProcessor {
public:
  ~TFATProcessor() override { Clear(); }
  void Clear() override;

  void ProcessFATPartitions(TFiles* FilesRoot, TStream64& Stream, TScanResult* ScanResult, TPartitions* Partitions,
                            bool SpecialXPDelFilesCase, bool ReadWholeCluster, bool CheckTime, bool CheckDate,
                            Int64 MaxRAWFileSize, const TEngineProgress& Progress, bool& Abort);

  // The stages, in pipeline order; public so that tests can drive them one by one.
  void SelectFATPartitions(TPartitions& Partitions);
  void ReadFoldersAndMeat(TStream64& Stream, TScanResult& ScanResult, bool CheckDate, bool CheckTime,
                          bool ReadWholeCluster, const TEngineProgress& Progress, bool& Abort);
  void BuildFoldersTree(const TEngineProgress& Progress, bool& Abort);
  void PrepareVirtualFATs(TStream64& Stream, Cardinal BytesPerSector, const TEngineProgress& Progress, bool& Abort);
  void LinkMeatToFoldersUsingFAT(bool UseBootRecords);
  void LinkFolders(bool XPDelCase, const TEngineProgress& Progress, bool& Abort);
  void FinalizeMeat();
  void BreakCirclesInTree();
  void CustomizeTree(bool XPDelCase, const TEngineProgress& Progress, bool& Abort);
  void BuildFilesLayout(bool XPDelCase, TStream64& Stream, TScanResult& ScanResult, Int64 MaxRAWFileSize,
                        const TEngineProgress& Progress, bool& Abort);
  void CreateStaticTree(TFiles& FilesRoot, const TEngineProgress& Progress, bool& Abort);

  TFATPrtDataArray& Partitions() { return FPartitions; }

  // Helpers.
  // Merges two arrays ascending by sector into A (an element of B after an equal one of A); B is emptied.
  static void MergeFATFoldersArrays(TFATFoldersArray& A, TFATFoldersArray& B);
  // The clusters a subfolder entry may name: its own and, for a deleted entry under the XP case, the same
  // low word with every high word up to the volume's end. Answers how many; candidate k is the cluster + k << 16.
  static Cardinal CandidateClustersCount(const TFATFileDescriptor& D, bool XPDelCase, Cardinal TotalClusters);
  static void SearchAndLinkFoldersByDescriptors(bool XPDelCase, Cardinal TotalClusters, TFATFolderReader& Reader,
                                                TFATFoldersArray& Candidates);
  static void SearchAndLinkLostFolders(bool XPDelCase, TSector SecondClust, Cardinal SectPerClust_Log2,
                                       Cardinal TotalClusters, TFATFolderReader& Reader, TFATFoldersArray& Lost,
                                       TFATFoldersArray& AdditionalFolders);
  static void MarkDeletedAndUnknownNodes(TFATFolderReader* Reader, bool Deleted, bool Unknown);
  static void AVLIterate_Clusters(TAVLNode* Node, void* UserData, bool& Stop);
  static Integer CreateStaticItems_CountProgress(const TFATFolderReader* Reader);
  // Moves Reader and its subtree into static folders under ParentNode, freeing the readers.
  static void CreateStaticItems(TFATFolderReader* Reader, TStaticTree* ParentNode, TStepProgress& Progress,
                                bool& Abort);
  static Cardinal BuildRAWFileRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets, TRunList& Result,
                                      const TVirtualFAT& VFAT);
  static void CutRunListTail(TRunList& RunList, Cardinal From, Cardinal To);
  // The group walk over the file entries (ascending by first cluster) and the raw descriptors (ascending too).
  static bool FirstStartClusterGroup(const std::vector<TFATFileDescriptor*>& Files,
                                     const std::vector<TFATFileDescriptor*>& Raws, TStartClusterGroup& Group);
  static bool NextStartClusterGroup(const std::vector<TFATFileDescriptor*>& Files,
                                    const std::vector<TFATFileDescriptor*>& Raws, TStartClusterGroup& Group);

private:
  void ClearPartition(TFATPrtData& P);
  void ReadPartitionFolders(TFATPrtData& P, const TFATSectorReader& Disk, TScanResult& ScanResult, bool CheckDate,
                            bool CheckTime, bool ReadWholeCluster, TStepProgress& Progress, bool& Abort);
  void LinkPartitionFolders(TFATPrtData& P, bool XPDelCase, TStepProgress& Progress);
  void CustomizePartitionTree(TFATPrtData& P, bool XPDelCase, TStepProgress& Progress);
  void LayoutPartitionFiles(TFATPrtData& P, bool XPDelCase, TStream64& Stream, TScanResult& ScanResult,
                            Int64 MaxRAWFileSize, TStepProgress& Progress);
  bool CollectRawHits(TFATPrtData& P, TScanResult& ScanResult, const std::vector<TFATFileDescriptor*>& Files,
                      TFATRawDescriptors& Raws, TStepProgress& Progress);
  // Names, sub-types and files the carved descriptors into typed folders under RawRoot; false when the
  // step must stop.
  bool PlaceRawFiles(TFATPrtData& P, TStream64& Stream, TScanResult& ScanResult, TFATRawDescriptors& Raws,
                     TStepProgress& Progress);
  TFATPrtDataArray FPartitions;
};

}  // namespace kw
