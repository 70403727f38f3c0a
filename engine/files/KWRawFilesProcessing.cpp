// The raw files processor: the descending walk over the carving hits, the three placement passes and the
// typed folders. Placement itself (free space, fitting, completing, occupied space, identity, folder plan)
// is the shared code of KWRawPlacement.
#include "engine/files/KWRawFilesProcessing.h"

#include <algorithm>
#include <limits>
#include <map>

#include "engine/foundation/KWUtils.h"
#include "engine/files/KWRawPlacement.h"

namespace kw {

namespace {

// Content reads for sub types and names go through a cache of this size.
constexpr Integer RAW_FILE_READ_CACHE = 0x10000;

// Takes the item under a walk position into its record; false when there is none.
bool TakeItem(TRAWFilesSearchIndex& R, void* Item) {
  if (!Item) return false;
  R.Array = dynamic_cast<TSL_RawFilesListArray*>(R.fi.ItemsArray);
  // A hit held in another kind of array counts as no hit, and the walk then drops the position.
  if (!R.Array) return false;
  R.pItem = static_cast<const TRawFileListItem*>(Item);
  return true;
}

// Needs a record that TakeItem has accepted, since both Array and pItem are read without a test.
TSector SectorOf(const TRAWFilesSearchIndex& R) { return R.Array->GetItemWholeSector(*R.pItem); }

// The types a walk visits: for recovery, with found files.
TSR_RawFilesList* WalkedList(TStaticLeaf* Child) {
  // Process counts hits through this same filter, so the progress total and the walk agree on
  // which types take part.
  auto* type = dynamic_cast<TSR_RawFileType*>(Child);
  if (!type || !type->ForRecovery()) return nullptr;
  TSR_RawFilesList* list = type->SignaturesList();
  return list && list->GetTotalItemsCount() > 0 ? list : nullptr;
}

bool RunsInsideVolume(const TRunList& Runs, Cardinal TotalClusters) {
  // Adding in 64 bits keeps a run near the top of the range from wrapping: 0xFFFFFFF0 + 0x20 would
  // be 0x10 in 32 bits. With 100 clusters, a run of 10 at cluster 90 passes and one of 11 fails.
  // An empty list passes as well, so the caller tests for that separately.
  return std::all_of(Runs.begin(), Runs.end(), [&](const TRunListRecord& R) {
    return R.LCN < TotalClusters && UInt64{R.LCN} + R.Size <= TotalClusters;
  });
}

// Rounds up for other values: 8 gives 3, but so does 6. The result is a usable shift only for
// powers of two, which WholeShift records.
Cardinal Log2(Cardinal Value) {
  Cardinal log = 0;
  while ((Cardinal{1} << log) < Value) ++log;
  return log;
}

}  // namespace

// Lives for one Process call. Process fills it by position, so the order of the fields matters.
// BusySpace and Disk refer to the caller's objects: what one placement occupies is seen by those
// after it, and remains with the caller afterwards.
struct TRawFilesProcessor::TGeometry {
  TRawVolumeGeometry Volume;
  Cardinal SPCLog2 = 0;
  bool WholeShift = false;  // SPC is a power of two: carved runs can be mapped
  Cardinal TotalClusters = 0;
  Cardinal MaxClusters = 0;
  TRunList& BusySpace;
  TStream64& Disk;
};

// ---- The walk ------------------------------------------------------------------------------------------

const TRawFileListItem* TRawFilesProcessor::CurrentHit(TSR_RawFileType*& FileType, TSector& Sector) const {
  // Both outputs are reset first, so an exhausted walk reports a null type and sector 0 along with
  // the null hit.
  FileType = nullptr;
  Sector = 0;
  if (FRAWSearch.empty()) return nullptr;
  // FRAWSearch is kept sorted by descending sector, hence the front position is the highest hit of
  // all types.
  const TRAWFilesSearchIndex& first = *FRAWSearch.front();
  FileType = first.FileType;
  Sector = SectorOf(first);
  return first.pItem;
}

// Starts a merge of the per-type lists: each type gets one position on its last hit below
// EndSector, and the positions are sorted from high to low. FindPriorRAWsector continues from
// there. Without raw files the walk is empty and the result null.
const TRawFileListItem* TRawFilesProcessor::FindLastRAWsector(TSR_RawFiles* RawFiles, TSector EndSector,
                                                              TSR_RawFileType*& FileType, TSector& Sector) {
  FRAWSearch.clear();
  for (Integer i = 0, n = RawFiles ? RawFiles->GetChildrensCount() : 0; i < n; ++i) {
    TSR_RawFilesList* list = WalkedList(RawFiles->GetChildren(i));
    if (!list) continue;
    auto record = std::make_unique<TRAWFilesSearchIndex>();
    // The static cast is allowed because WalkedList has just confirmed this same child to be a
    // TSR_RawFileType.
    record->FileType = static_cast<TSR_RawFileType*>(RawFiles->GetChildren(i));
    // The first hit at or past the end, then back to the last one before it; equal sectors may put the
    // bisection on any of them.
    void* item = ScanResultFindFirstItemFromSector(list, EndSector, record->fi);
    if (item) {
      // For an end of 100 and hits at 40, 90, 100 and 100, the search lands on one of the two at
      // 100 and the loop steps back to 90. If nothing lies below the end, item becomes null and
      // the type stays out of the walk.
      do item = ScanResultFindPriorItem(record->fi);
      while (item && ScanResultFindItemSector(record->fi) >= EndSector);
    } else {
      // No hit reaches the end, so the last one of the list is already the one wanted.
      item = ScanResultFindFirstItem_FromEnd(list, record->fi);
    }
    if (TakeItem(*record, item)) FRAWSearch.push_back(std::move(record));
  }
  // Being stable, the sort leaves types with hits on the same sector in the order of the tree.
  std::stable_sort(FRAWSearch.begin(), FRAWSearch.end(),
                   [](const auto& A, const auto& B) { return SectorOf(*A) > SectorOf(*B); });
  return CurrentHit(FileType, Sector);
}

// Moves only the front position down by one hit; the others are still in order, so putting this
// one back in its place is enough. It must follow FindLastRAWsector, which sets the positions up.
const TRawFileListItem* TRawFilesProcessor::FindPriorRAWsector(TSR_RawFileType*& FileType, TSector& Sector) {
  if (!FRAWSearch.empty()) {
    TRAWFilesSearchIndex& first = *FRAWSearch.front();
    if (TakeItem(first, ScanResultFindPriorItem(first.fi))) {
      // Down to its place: ahead of every position whose hit is not higher.
      const TSector sector = SectorOf(first);
      // With positions at 90, 80 and 70 and the first stepping down to 75, place becomes 2, and
      // the rotation gives 80, 75, 70. A place of 1 leaves the order as it is.
      size_t place = 1;
      while (place < FRAWSearch.size() && SectorOf(*FRAWSearch[place]) > sector) ++place;
      std::rotate(FRAWSearch.begin(), FRAWSearch.begin() + 1, FRAWSearch.begin() + static_cast<std::ptrdiff_t>(place));
    } else {
      // This type has no lower hit left; the next position moves to the front and is already the
      // highest.
      FRAWSearch.erase(FRAWSearch.begin());
    }
  }
  return CurrentHit(FileType, Sector);
}

// Belongs to the hit the walk stands on, so it has to be asked before the next step moves the
// front on.
std::vector<TRawItemRun> TRawFilesProcessor::CurrentRuns() const {
  if (FRAWSearch.empty()) return {};
  const TRAWFilesSearchIndex& first = *FRAWSearch.front();
  return first.Array->GetItemWholeRuns(*first.pItem);
}

// ---- Processing ----------------------------------------------------------------------------------------

void TRawFilesProcessor::Process(TSector ZeroLCN, Cardinal SPC, Cardinal BPS, Cardinal TotalClusters,
                                 TRunList& BusySpace, TSR_RawFiles* RawFiles, TStream64& DiskStream,
                                 Int64 MaxRAWFileSize, const TIsStartClusterOfFile& OnIsStartClusterOfFile,
                                 const TProgressEvent& OnProgress, bool& Cancel) {
  // Zero sectors per cluster or bytes per sector would leave a cluster size of 0 to calculate
  // with. Nothing has been touched at this point.
  if (!RawFiles || MaxRAWFileSize <= 0 || SPC == 0 || BPS == 0) return;
  FBytesPerCluster = SPC * BPS;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, whereas 6 & 5 is 4. SPC of
  // 0 would pass this test too, but has been turned away above.
  TGeometry g{{ZeroLCN, SPC, BPS}, Log2(SPC), (SPC & (SPC - 1)) == 0, TotalClusters,
              ClustersForSize(MaxRAWFileSize, FBytesPerCluster), BusySpace, DiskStream};
  Int64 hits = 0;
  for (Integer i = 0, n = RawFiles->GetChildrensCount(); i < n; ++i)
    if (TSR_RawFilesList* list = WalkedList(RawFiles->GetChildren(i))) hits += list->GetTotalItemsCount();
  // Each pass walks the hits again, hence the factor 3. Hits outside the volume are not visited,
  // so Seen may stay below this total.
  const Int64 total = 3 * hits;
  Int64 seen = 0;
  // The surest placements go first and mark their clusters as busy before the passes that have to
  // search for space. A cancelled pass returns at once, so the files found until then get neither
  // number nor folder.
  for (const TPass pass : {TPass::Exact, TPass::KnownSize, TPass::UnknownSize})
    if (!RunPass(pass, g, RawFiles, seen, total, OnIsStartClusterOfFile, OnProgress, Cancel)) return;
  BuildFolders(*RawFiles);
}

bool TRawFilesProcessor::RunPass(TPass Pass, TGeometry& G, TSR_RawFiles* RawFiles, Int64& Seen, Int64 Total,
                                 const TIsStartClusterOfFile& OnIsStartClusterOfFile, const TProgressEvent& OnProgress,
                                 bool& Cancel) {
  // Widened before multiplying: 0x20000000 clusters of 8 sectors would already overflow 32 bits
  // and give 0.
  const TSector endSector = TSector{G.TotalClusters} * G.Volume.SPC + G.Volume.ZeroLCN;
  // A file of unknown size stops at the next hit above it, whatever became of that hit.
  Cardinal upper = G.TotalClusters;
  TSR_RawFileType* type = nullptr;
  TSector sector = 0;
  for (const TRawFileListItem* hit = FindLastRAWsector(RawFiles, endSector, type, sector); hit;
       hit = FindPriorRAWsector(type, sector)) {
    // The walk descends, so once a hit is not above the start of the cluster area, the remaining
    // ones are not either.
    if (sector <= G.Volume.ZeroLCN) break;
    ++Seen;
    Cardinal cluster = 0;
    // A sector that yields no cluster is counted in Seen but not placed, and it leaves the limit
    // for the next hit unchanged.
    if (ClusterOfSector(sector, G.Volume.ZeroLCN, G.Volume.SPC, cluster)) {
      PlaceHit(Pass, G, *hit, *type, cluster, upper, OnIsStartClusterOfFile);
      // After a hit at cluster 500, one at 300 gets 500 as its limit.
      upper = cluster;
    }
    // The event may set Cancel through the reference, so the test comes after it; without an event
    // a Cancel set by the caller still ends the pass.
    if (OnProgress) OnProgress(Total, Seen, Cancel);
    if (Cancel) {
      FRAWSearch.clear();
      return false;
    }
  }
  FRAWSearch.clear();
  return true;
}

// A known file without an extension names no carving type.
bool TRawFilesProcessor::IsKnownFileStart(Cardinal Cluster, TSR_RawFileType& Type,
                                          const TIsStartClusterOfFile& OnIsStartClusterOfFile) const {
  // The event fills ext, and the order of the && operands guarantees that it has run before ext is
  // compared. Without an event no start counts as known, and PlaceHit then drops nothing on this
  // account.
  std::string ext;
  return OnIsStartClusterOfFile && OnIsStartClusterOfFile(Cluster, ext) && IsExtensionInList(ext, Type.ExtList());
}

// A hit is offered in all three passes, and its kind and size decide the one that takes it; the
// others return early, so it is placed at most once.
void TRawFilesProcessor::PlaceHit(TPass Pass, TGeometry& G, const TRawFileListItem& Hit, TSR_RawFileType& Type,
                                  Cardinal Cluster, Cardinal Upper,
                                  const TIsStartClusterOfFile& OnIsStartClusterOfFile) {
  const Int64 size = Hit.tLength;
  const Cardinal needed = ClustersForSize(size, FBytesPerCluster);
  TRunList runs;
  bool sparse = false;
  switch (Hit.Kind) {
    case rikBeginningOnly: {
      if (Pass != TPass::UnknownSize || IsKnownFileStart(Cluster, Type, OnIsStartClusterOfFile)) return;
      // With no length to go by, the run list grows until MaxClusters or Upper limits it. The size
      // then follows from the clusters obtained: 10 clusters of 4096 bytes are recorded as 40960.
      const Cardinal got = BuildRAWFileRunList(Cluster, G.MaxClusters, G.BusySpace, Upper, G.TotalClusters, runs, sparse);
      AddRawFile(G, runs, Int64{got} * FBytesPerCluster, sparse, Type);
      return;
    }
    case rikBeginningAndLength: {
      // Pass 1 takes the files of one cluster, pass 2 the larger ones.
      if (Pass == TPass::UnknownSize || size <= 0) return;
      // With clusters of 4096 bytes, a size of 4096 belongs to the first pass and 4097 to the
      // second.
      const bool oneCluster = size <= FBytesPerCluster;
      if (oneCluster != (Pass == TPass::Exact) || IsKnownFileStart(Cluster, Type, OnIsStartClusterOfFile)) return;
      // One cluster needs no search, since the hit itself names it. For larger files the length
      // sets the end, so the next hit above is not passed as a limit.
      if (oneCluster)
        runs.push_back({Cluster, 1});
      else
        BuildRAWFileRunList(Cluster, needed, G.BusySpace, 0, G.TotalClusters, runs, sparse);
      AddRawFile(G, runs, size, sparse, Type);
      return;
    }
    case rikRunListAndLength: {
      // Pass 1 takes the run lists that hold their size, pass 2 the shorter ones, pass 3 those of unknown size.
      if (size < 0 || (size == 0) != (Pass == TPass::UnknownSize) || !G.WholeShift) return;
      TRunList mapped;
      std::vector<Cardinal> offsets;
      // CurrentRuns reads the front of the walk, which is still this hit because RunPass steps on
      // only after PlaceHit returns. The mapping works with the shift, which is why other cluster
      // sizes were refused above.
      const Cardinal clusters = TBASEProcessor::MapItemRunListToVolumeStructure(
          G.Volume.ZeroLCN, G.Volume.SPC, G.SPCLog2, CurrentRuns(), mapped, offsets);
      if (clusters == 0 || !RunsInsideVolume(mapped, G.TotalClusters)) return;
      // If 3 clusters are needed, a list of 3 or more is taken in the first pass and one of 2 in
      // the second, where it is completed.
      if (size > 0 && (clusters >= needed) != (Pass == TPass::Exact)) return;
      if (IsKnownFileStart(Cluster, Type, OnIsStartClusterOfFile)) return;
      if (Pass == TPass::Exact) {
        AddRawFile(G, mapped, size, false, Type);
      } else if (Pass == TPass::KnownSize) {
        BuildRunList(mapped, offsets, G.BusySpace, nullptr, needed, G.TotalClusters, 0, runs, sparse);
        AddRawFile(G, runs, size, sparse, Type);
      } else {
        // The limits are those of a file known only by its beginning, MaxClusters and the next hit
        // above, and the size again comes from the clusters obtained.
        const Cardinal got =
            BuildRunList(mapped, offsets, G.BusySpace, nullptr, G.MaxClusters, G.TotalClusters, Upper, runs, sparse);
        AddRawFile(G, runs, Int64{got} * FBytesPerCluster, sparse, Type);
      }
      return;
    }
  }
}

void TRawFilesProcessor::AddRawFile(TGeometry& G, TRunList& RunList, Int64 Size, bool Sparse, TSR_RawFileType& Type) {
  // An empty run list means no place was found: nothing is stored and no space is claimed.
  if (RunList.empty()) return;
  TRawFileIdentity identity;
  if (TRawFileChecker* checker = Type.RawFileChecker())
    identity = IdentifyCarvedFile(*checker, G.Disk, G.Volume, RunList, Sparse, Size, RAW_FILE_READ_CACHE, true);
  if (identity.Selected) {
    auto file = std::make_unique<TRawFile>();
    file->FileType = &Type;
    // Copied rather than moved, because the same run list is still needed below to mark the
    // clusters as occupied.
    file->RunList = RunList;
    file->Size = Size;
    file->Sparse = Sparse;
    file->SubType = identity.SubType;
    file->FileName = std::move(identity.Name);
    FFiles.push_back(std::move(file));
  }
  // A file not kept for recovery still holds its clusters.
  AddToOccupiedSpace(G.BusySpace, RunList);
}

// ---- Folders -------------------------------------------------------------------------------------------

void TRawFilesProcessor::BuildFolders(TSR_RawFiles& RawFiles) {
  // Remembers each type's position in the tree, so the folders follow that order and not the order
  // of addresses.
  std::map<const TSR_RawFileType*, Integer> typeOrder;
  for (Integer i = 0, n = RawFiles.GetChildrensCount(); i < n; ++i)
    if (auto* type = dynamic_cast<TSR_RawFileType*>(RawFiles.GetChildren(i))) typeOrder.emplace(type, i);
  const auto key = [&](const std::unique_ptr<TRawFile>& F) {
    return std::make_pair(typeOrder[F->FileType], F->SubType);
  };
  // Sorts by type, then sub type. Being stable, it keeps the order of placement inside a group:
  // pass by pass, and from high to low sectors within a pass.
  std::stable_sort(FFiles.begin(), FFiles.end(), [&](const auto& A, const auto& B) { return key(A) < key(B); });

  TRawFolderPlan plan(MAX_FILES_COUNT_FOR_FOLDER, 1);
  std::vector<Integer> planned;
  planned.reserve(FFiles.size());
  for (const std::unique_ptr<TRawFile>& file : FFiles) {
    // A negative result means this pair of type and sub type has no group yet. A negative sub type
    // stands for none, and the group is then named after the type itself.
    Integer group = plan.FindGroup(file->FileType, file->SubType);
    if (group < 0) {
      TRawFileChecker* checker = file->FileType->RawFileChecker();
      const std::string name = file->SubType >= 0 && checker ? checker->SubTypeDescription(file->SubType)
                                                             : file->FileType->Description();
      group = plan.AddGroup(file->FileType, file->SubType, Utf8ToWide(name));
    }
    // Entry i belongs to FFiles[i], so FFiles must not be reordered between here and the last
    // loop.
    planned.push_back(plan.AddFile(group));
  }
  // Numbers and folders are read from the plan only after this call, which is why the loop above
  // keeps just the values returned by AddFile.
  plan.Finish();
  FFolders.clear();
  // Copied in the plan's own order, since the Parent and Folder values are taken over from the
  // plan unchanged.
  for (const TRawFolderPlan::TFolder& folder : plan.Folders()) FFolders.push_back({folder.Name, folder.Parent});
  for (size_t i = 0; i < FFiles.size(); ++i) {
    FFiles[i]->Index = plan.FileNumber(planned[i]);
    FFiles[i]->Folder = plan.FileFolder(planned[i]);
  }
}

// ---- Reading the result --------------------------------------------------------------------------------

TRawFile TRawFilesProcessor::GetFiles(Integer Index) const {
  // Returns a copy, which stays valid after FreeFile; a freed entry gives a default TRawFile. An
  // index out of range throws, a negative one too, because the cast turns it into a huge number.
  const std::unique_ptr<TRawFile>& file = FFiles.at(static_cast<size_t>(Index));
  return file ? *file : TRawFile{};
}

// Empties the entry but keeps its slot, so the indexes of the other files do not shift.
void TRawFilesProcessor::FreeFile(Integer Index) { FFiles.at(static_cast<size_t>(Index)).reset(); }

TRawFolder TRawFilesProcessor::GetFolder(Integer Index) const { return FFolders.at(static_cast<size_t>(Index)); }

}  // namespace kw
