// Placement of carved files in a found volume, shared by every builder that shows carved files (the NTFS
// and FAT tree builders and the raw files processor of the other file systems): free space between
// occupied clusters, fitting a carved file into it below an upper neighbour, completing a fragmented
// file's run list, keeping the occupied space, the test for a carved hit that only repeats the start of a
// known file, naming and sub-typing a carved file through its checker, and the typed folders with numbered
// sub-folders of a fixed number of files. Everything is in clusters of the volume; the caller keeps its
// own model of files and folders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWStreams64.h"

namespace kw {

// ---- Occupied and free space ----------------------------------------------------------------------

// Clusters needed for Size bytes (0 for a size of 0 or less).
Cardinal ClustersForSize(Int64 Size, Cardinal BytesPerCluster);

// The cluster a carved hit starts, when its sector is the first of a cluster of the volume.
bool ClusterOfSector(TSector Sector, TSector ZeroLCN, Cardinal SPC, Cardinal& Cluster);

// The clusters of [From, Till) that no run of Occupied (sorted) covers, in order, into Free; their number.
Cardinal GetFreeSpaceRunList(Cardinal From, Cardinal Till, TRunList& Free, const TRunList& Occupied);

// Merges two lists sorted by start: the run of A while its start is below B's current run, else B's, with
// the sorted add (touching and overlapping runs join). Result may be neither A nor B.
void MergeSortedRunLists(const TRunList& A, const TRunList& B, TRunList& Result);

// Adds a placed file's clusters to the occupied space (sorted, merged); the runs are taken in any order,
// sparse runs (cluster 0) hold no clusters.
void AddToOccupiedSpace(TRunList& Occupied, const TRunList& Runs);

// Count clusters from Start on that Occupied leaves free, never at or past Limit (0: no neighbour above;
// a Limit not above Start stands for the volume's end). A start inside an occupied run takes that run's
// clusters from Start to its end. Without Limit, what the volume's end cuts off becomes a sparse run
// (cluster 0) and Beyond is set; with a Limit the file stays short. The number of clusters of Runs.
Cardinal BuildRAWFileRunList(Cardinal Start, Cardinal Count, const TRunList& Occupied, Cardinal Limit,
                             Cardinal TotalClusters, TRunList& Runs, bool& Beyond);

// ---- Fragmented carved files ------------------------------------------------------------------------

// The clusters between two fragments of a carved file that may fill the gap, in two views. The primary view
// is the space the caller would take first; the secondary view, when the caller keeps one, is the space
// seen from another kind of owner (on NTFS: outside the deleted files), and the fill falls back on it and
// on the intersection of both.
class TRawGapSpace {
public:
  virtual ~TRawGapSpace() = default;
  // The runs of [From, Till) in the primary view, into Free; their cluster count.
  virtual Cardinal Primary(Cardinal From, Cardinal Till, TRunList& Free) const = 0;
  // The same for the secondary view; false when there is none.
  virtual bool Secondary(Cardinal From, Cardinal Till, TRunList& Free, Cardinal& Count) const;
};

// The views kept as sorted run lists: primary = outside Occupied, secondary = outside DeletedSpace (none
// when DeletedSpace is null).
class TRunListGapSpace : public TRawGapSpace {
public:
  TRunListGapSpace(const TRunList& Occupied, const TRunList* DeletedSpace)
      : FOccupied(Occupied), FDeleted(DeletedSpace) {}
  Cardinal Primary(Cardinal From, Cardinal Till, TRunList& Free) const override;
  bool Secondary(Cardinal From, Cardinal Till, TRunList& Free, Cardinal& Count) const override;

private:
  const TRunList& FOccupied;
  const TRunList* FDeleted;
};

// The fragments of a carved file (Runs in clusters, Offsets: each fragment's place in the file in clusters,
// 0 unknown except for the first) joined in file order, each gap between two placed fragments filled with
// exactly as many clusters as the file needs there, taken from the gap space. Fragments of unknown place
// between two known ones are left out. The number of clusters of Result.
Cardinal FillFragmentGaps(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRawGapSpace& Space,
                          TRunList& Result);

// FillFragmentGaps, then, when the result holds fewer than Needed clusters, the rest fitted after its last run
// (BuildRAWFileRunList with Occupied, Limit and TotalClusters; Beyond as it returns). The number of clusters.
Cardinal BuildRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRawGapSpace& Space,
                      const TRunList& Occupied, Cardinal Needed, Cardinal TotalClusters, Cardinal Limit,
                      TRunList& Result, bool& Beyond);
// The same with run-list views: outside Occupied first, outside DeletedSpace (may be null) second.
Cardinal BuildRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRunList& Occupied,
                      const TRunList* DeletedSpace, Cardinal Needed, Cardinal TotalClusters, Cardinal Limit,
                      TRunList& Result, bool& Beyond);

// ---- Known files --------------------------------------------------------------------------------------

// The extension of a file name: from its last dot on (".jpg"); empty when the name has none.
std::string FileNameExtension(const std::u16string& Name);

// Whether a carved hit at Cluster only repeats the start of a file the volume already shows: some entry
// whose first cluster is Cluster has an extension in ExtList (the checker's ".JPG.JPEG." form). The
// entries are Count files sorted by first cluster, read through FirstCluster and Name.
bool IsBeginningOfFile(Integer Count, const std::function<Cardinal(Integer)>& FirstCluster,
                       const std::function<std::u16string(Integer)>& Name, Cardinal Cluster,
                       const std::string& ExtList);

// ---- Naming and sub-typing ----------------------------------------------------------------------------

// Where the clusters of a volume lie on the device.
struct TRawVolumeGeometry {
  TSector ZeroLCN = 0;  // device sector of cluster 0
  Cardinal SPC = 1;
  Cardinal BPS = 512;
};

struct TRawFileIdentity {
  Integer SubType = -1;  // -1: the checker's own type
  std::u16string Name;   // from the content, empty when none
  bool Selected = true;  // false: the sub type is not selected for recovery
};

// Reads a placed carved file (runs with sparse runs at cluster 0 when Sparse, Size bytes) behind a read
// cache of CacheSize bytes and asks its checker: the sub type when it has sub types (with the name it may
// suggest), else the name from the content when it can give one. With NameAfterSubType a checker with sub
// types is also asked for the name when it suggested none. Checker and stream errors propagate.
TRawFileIdentity IdentifyCarvedFile(TRawFileChecker& Checker, TStream64& Disk, const TRawVolumeGeometry& Geometry,
                                    const TRunList& Runs, bool Sparse, Int64 Size, Integer CacheSize,
                                    bool NameAfterSubType);

// "file" + Number + the common extension of the type or sub type (file12.jpg).
std::u16string CarvedFileName(TRawFileChecker& Checker, Integer SubType, Integer Number);

// ---- Typed folders ------------------------------------------------------------------------------------

// The folders of carved files under "Raw Files": one folder per group (a carving type or sub type), its
// files numbered from FirstNumber in the order they come, in numbered sub-folders of FilesPerFolder files
// named by their first and last numbers ("301-457"). A group whose files fit one sub-folder keeps them
// itself; a group without files has no folder. The plan only counts: the caller builds its own folders
// from Folders() and FileFolder().
class TRawFolderPlan {
public:
  struct TFolder {
    std::u16string Name;
    Integer Parent = -1;  // index in Folders(); -1: directly under "Raw Files"
  };

  TRawFolderPlan(Integer FilesPerFolder, Integer FirstNumber);

  // A group in display order, keyed by (Type, SubType); its index.
  Integer AddGroup(const void* Type, Integer SubType, const std::u16string& Name);
  // The group of (Type, SubType); -1 when none.
  Integer FindGroup(const void* Type, Integer SubType) const;
  // Places the next file of a group; the file's index in the plan (files are indexed in the order added).
  Integer AddFile(Integer Group);
  // The file's number within its group.
  Integer FileNumber(Integer File) const;
  Integer FilesCount() const { return Integer(FFiles.size()); }

  // Settles the folders; call once after the last file.
  void Finish();
  // Every group folder with files, each followed by its numbered sub-folders.
  const std::vector<TFolder>& Folders() const { return FFolders; }
  // The folder (index in Folders()) holding the file.
  Integer FileFolder(Integer File) const;

private:
  struct TGroup {
    const void* Type;
    Integer SubType;
    std::u16string Name;
    Integer Count = 0;
  };
  struct TFile {
    Integer Group;
    Integer Number;
    Integer Folder = -1;
  };
  Integer FFilesPerFolder;
  Integer FFirstNumber;
  std::vector<TGroup> FGroups;
  std::vector<TFile> FFiles;
  std::vector<TFolder> FFolders;
};

}  // namespace kw
