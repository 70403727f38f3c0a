// The raw files processor: turns the carving hits that lie inside one found volume into carved files of
// that volume. It settles each file's clusters against the space the volume's known files and the other
// carved files use, asks the file's checker for a sub type and a name, and sorts the files into typed
// folders of at most MAX_FILES_COUNT_FOR_FOLDER files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

inline constexpr Integer MAX_FILES_COUNT_FOR_FOLDER = 400;

// True when Cluster is the first cluster of a file the volume's tree already holds; Ext then gets that
// file's extension with its leading dot.
using TIsStartClusterOfFile = std::function<bool(Cardinal Cluster, std::string& Ext)>;

// A carved file of the volume. Clusters are the volume's; a run at cluster 0 is sparse when Sparse is set.
struct TRawFile {
  TSR_RawFileType* FileType = nullptr;
  TRunList RunList;  // in file order
  Int64 Size = 0;
  bool Sparse = false;  // clusters beyond the volume's end stand in a run at cluster 0
  Integer SubType = -1;
  Integer Index = 0;   // number within its (type, sub type) group, from 1
  Integer Folder = 0;  // index of the folder that holds it
  std::u16string FileName;  // a name found in the content; empty when none
};

struct TRawFolder {
  std::u16string Name;
  Integer ParentIndex = -1;  // -1 for a top folder
};

class TRawFilesProcessor {
public:
  TRawFilesProcessor() = default;
  ~TRawFilesProcessor() = default;
  TRawFilesProcessor(const TRawFilesProcessor&) = delete;
  TRawFilesProcessor& operator=(const TRawFilesProcessor&) = delete;

  // Places the hits of RawFiles that lie inside the volume (cluster 0 at device sector ZeroLCN, SPC sectors
  // of BPS bytes per cluster, TotalClusters clusters). BusySpace is the volume's used clusters sorted by
  // start; every carved file's clusters join it. OnProgress gets (3 x hits, hits seen so far); the files
  // made so far stay when Cancel gets set, without folders.
  void Process(TSector ZeroLCN, Cardinal SPC, Cardinal BPS, Cardinal TotalClusters, TRunList& BusySpace,
               TSR_RawFiles* RawFiles, TStream64& DiskStream, Int64 MaxRAWFileSize,
               const TIsStartClusterOfFile& OnIsStartClusterOfFile, const TProgressEvent& OnProgress, bool& Cancel);

  Integer GetFilesCount() const { return static_cast<Integer>(FFiles.size()); }
  // A copy of the file; an empty record for a freed slot.
  TRawFile GetFiles(Integer Index) const;
  // Disposes the file; its slot stays, empty.
  void FreeFile(Integer Index);
  Integer GetFoldersCount() const { return static_cast<Integer>(FFolders.size()); }
  TRawFolder GetFolder(Integer Index) const;

  // The walk over the hits of every carving type for recovery, highest sector first: the last hit below
  // EndSector, then the ones before it. Each answers the hit with its type and sector, or none at the end.
  const TRawFileListItem* FindLastRAWsector(TSR_RawFiles* RawFiles, TSector EndSector, TSR_RawFileType*& FileType,
                                            TSector& Sector);
  const TRawFileListItem* FindPriorRAWsector(TSR_RawFileType*& FileType, TSector& Sector);
  // The runs of the hit the walk is at (a run-list hit), in file order.
  std::vector<TRawItemRun> CurrentRuns() const;

private:
  struct TGeometry;
  enum class TPass { Exact, KnownSize, UnknownSize };

  const TRawFileListItem* CurrentHit(TSR_RawFileType*& FileType, TSector& Sector) const;
  // One pass over the hits; false when cancelled.
  [[nodiscard]] bool RunPass(TPass Pass, TGeometry& G, TSR_RawFiles* RawFiles, Int64& Seen, Int64 Total,
               const TIsStartClusterOfFile& OnIsStartClusterOfFile, const TProgressEvent& OnProgress, bool& Cancel);
  // Places the hit when the pass handles its kind and it is no known file's start; Upper: the next hit's cluster.
  void PlaceHit(TPass Pass, TGeometry& G, const TRawFileListItem& Hit, TSR_RawFileType& Type, Cardinal Cluster,
                Cardinal Upper, const TIsStartClusterOfFile& OnIsStartClusterOfFile);
  bool IsKnownFileStart(Cardinal Cluster, TSR_RawFileType& Type, const TIsStartClusterOfFile& OnIsStartClusterOfFile) const;
  void AddRawFile(TGeometry& G, TRunList& RunList, Int64 Size, bool Sparse, TSR_RawFileType& Type);
  void BuildFolders(TSR_RawFiles& RawFiles);

  Cardinal FBytesPerCluster = 0;
  TRAWSearchIndexArray FRAWSearch;
  std::vector<std::unique_ptr<TRawFile>> FFiles;
  std::vector<TRawFolder> FFolders;
};

}  // namespace kw
