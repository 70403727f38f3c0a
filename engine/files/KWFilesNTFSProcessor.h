// The NTFS tree builder: for every chosen NTFS or raw partition it reads again the MFT records that the
// scan found inside the volume, numbers and merges them, links children to parents, gathers what has no
// place under "Unknown Files", and creates the volume's static nodes under the files root.
#pragma once

#include <memory>
#include <vector>

#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

using TNTFSFileReaderArray = std::vector<TNTFSFileReader*>;

// The work of one partition. Every reader is owned by exactly one field or array element; adding a reader
// to another's children does not transfer ownership.
struct TNTFSPrtData {
  TSR_NTFSPartition* Prt = nullptr;  // not owned; a TSR_RAWPartition marks a raw partition
  TSectorSpans MFTLayout;            // device sector runs of the records read
  TRunList NFilesLayout;             // clusters of files in use
  TRunList DFilesLayout;             // clusters of deleted files
  TRunList SFilesLayout;             // clusters of the system files
  std::u16string VolumeLabel;
  const TNTFSSysFile* MFT = nullptr;  // the $MFT record of the scan's list, not owned
  Integer SPF = 0;                    // sectors per MFT record; 0 when unknown
  TNTFSFileReader* Root = nullptr;
  TNTFSFileReader* RawRoot = nullptr;
  TNTFSFileReaderArray RawFiles;
  TNTFSFileReaderArray FoldersInRawRoot;
  TNTFSFileReader* UnknownFolder = nullptr;
  TNTFSFileReaderArray UnknownSubNodes;
  TNTFSFileReaderArray Files;
  TNTFSFileReaderArray Folders;
  TNTFSFileReaderArray ExtRecs;
  Integer Tag = 0;
  // A piece of a carved-files partition larger than 32-bit clusters: its number from 1; 0 for a whole one.
  Integer Piece = 0;

  bool Raw() const;
};
using TNTFSPrtDataArray = std::vector<TNTFSPrtData>;


// A run of a reader's data stream (in the carved-files step, the first run of one of its streams); sorted by
// the run's start.
struct TXLRecord {
  TNTFSFileReader* Owner = nullptr;
  TRunListRecord RL{0, 0};
};
using TXLArray = std::vector<TXLRecord>;

// A walk over a scan-result list restricted to a cluster run list.
// The items' sectors come from the walk (the list's leaf knows their high words on disks past 2^32).
struct TFindSectStruct {
  Integer Indx = 0;
  TRunList RunList;
  TSector LCN = 0;   // first device sector of the current run
  UInt64 Size = 0;   // its sector count
  const TSR_NTFSPartition* Prt = nullptr;
  TScanResultFindItem fi;
  TSector Sector() const { return ScanResultFindItemSector(fi); }  // of the item the walk is at
};

class TNTFSProcessor : public TBASEProcessor {
public:
  ~TNTFSProcessor() override { Clear(); }
  void Clear() override;

  void ProcessNTFSPartitions(TFiles* FilesRoot, TStream64& Stream, TScanResult* ScanResult, TPartitions* Partitions,
                             Int64 MaxRAWFileSize, const TEngineProgress& Progress, bool& Abort);

  // The steps, in pipeline order; public so that tests can drive them one by one.
  void SelectNTFSandRAWPartitions(TPartitions& Partitions);
  // A carved-files partition of more than 2^32 clusters becomes pieces of at most 2^32 - 1, each beginning one
  // cluster before a hit whose clusters would pass the piece before (a volume's cluster 0 is never a file's):
  // no carved file is cut, and files of unknown size reach as far as the largest carved file.
  void SplitLargeRawPartitions(TScanResult& ScanResult, Int64 MaxRAWFileSize);
  void ReadFileRecords(TStream64& Stream, TScanResult& ScanResult, const TEngineProgress& Progress, bool& Abort);
  void FindFileRecordSize(bool UseBootRecords);
  void FindMFTFileRecordNumbers(TStream64& Stream, TScanResult& ScanResult, const TEngineProgress& Progress,
                                bool& Abort);
  void LinkExtFileRecordsToOwners(const TEngineProgress& Progress, bool& Abort);
  void CustomizeDataStreams(Cardinal BytesPerSector, const TEngineProgress& Progress, bool& Abort);
  void BuildTree(const TEngineProgress& Progress, bool& Abort);
  void SearchCrosslinks(const TEngineProgress& Progress, bool& Abort);
  void ProcessRAWFiles(TStream64& Stream, TScanResult& ScanResult, Int64 MaxRAWFileSize,
                       const TEngineProgress& Progress, bool& Abort);
  void CreateStaticTree(TFiles& FilesRoot, const TEngineProgress& Progress, bool& Abort);

  TNTFSPrtDataArray& Partitions() { return FPartitions; }

  // Helpers.
  static void* FindFirstSector(TSR_Nodes* List, const TSR_NTFSPartition& Partition, TFindSectStruct& FS,
                               const TRunList& RunList);
  static void* FindNextSector(TFindSectStruct& FS);
  static void GetStreamRunList(const TNTFSSysFile& SysFile, const std::u16string& StreamName, TRunList& RunList);
  static Int64 SectorPosInSectorsRuns(TSector Sector, const TSectorSpans& Runs);
  static Integer CreateStaticItems_CountProgress(const TNTFSFileReader& Reader);
  // Moves Reader's children into static nodes under Folder, freeing the readers.
  static void CreateStaticItems(TST_Folder* Folder, TNTFSFileReader& Reader, TStepProgress& Progress, bool& Abort);

  // Crosslink and carved-file helpers. The sort reports one step per sift and stops (false) on a cancel.
  static bool HeapSort_XLArray(TXLArray& XL, TStepProgress& Progress);
  // An entry whose run starts at Cluster; on a miss Index is where such an entry would go.
  static bool BinarySearch_XLArray_LCN(const TXLArray& XL, Cardinal Cluster, Integer& Index);
  // Whether a file of XL (sorted) starting at Cluster has an extension of the checker's list.
  static bool IsBeginningOfFile(const TXLArray& XL, Cardinal Cluster, TRawFileChecker& Checker);

  // Linking helpers.
  static Integer FindParent(const TNTFSFileReaderArray& Folders, Cardinal ParentNumber, Word ParentSequence);
  static void MarkNodes(TNTFSFileReader* Reader);
  static void MarkNodesAsUnknown(TNTFSFileReader* Reader);
  static void MarkNodesDeletedSubNodes(TNTFSFileReader* Reader, bool Deleted);
  static void AddUnknownItem(TNTFSFileReader* Root, TNTFSFileReader*& UnknownFolder, TNTFSFileReader* Item,
                             TNTFSFileReaderArray& UnknownSubNodes);

private:
  void BuildPartitionTree(TNTFSPrtData& P, TStepProgress& Progress);
  TNTFSPrtDataArray FPartitions;
  // The pieces of large carved-files partitions, which the partitions' data point at.
  std::vector<std::unique_ptr<TSR_RAWPartition>> FPieces;
};

}  // namespace kw
