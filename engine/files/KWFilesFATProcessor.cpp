// The FAT tree builder: the pipeline, reading the directory clusters, the folder tree from ".." entries, the
// FAT copies, and the linking of directory clusters that start no folder (by FAT chains, by votes, by order).
#include "engine/files/KWFilesFATProcessor.h"

#include <algorithm>
#include <unordered_set>

#include "engine/foundation/AVLTree.h"

namespace kw {

namespace {

// Rebuilds the folder trees of selected FAT volumes from directory sectors found by a scan.
// ProcessFATPartitions runs the stages in order over FPartitions, whose entries hold each volume's
// readers and virtual FAT. Directory clusters that begin a folder land in Folders, the rest in
// Meat. Folders get parents from their ".." clusters, then Meat is used up in three passes: FAT
// chains, votes from subfolder entries, and adjacency. Both arrays stay ascending by sector, which
// the binary search by cluster depends on. Circular parent links are cut last, before the tree is
// laid out and copied to the caller.
bool StartsCluster(const TSR_FATPartition& Prt, TSector Sector) {
  return Sector >= Prt.SecondClust() && ((Sector - Prt.SecondClust()) & (Prt.SectPerClust() - 1)) == 0;
}

// The cluster holding Sector (at or past the data area); FAT cluster numbers are 28-bit, so a sector past
// the volume's clusters answers a number no cluster of the volume has.
Cardinal ClusterOfSector(const TSR_FATPartition& Prt, TSector Sector) {
  // Data clusters are numbered from 2. With the data area at sector 1000 and 8 sectors per
  // cluster, sector 1016 gives (16 >> 3) + 2 = 4, and so does 1019, since the shift drops the
  // offset inside the cluster.
  const TSector C = ((Sector - Prt.SecondClust()) >> Prt.SectPerClustLog2()) + 2;
  return FitsIn<Cardinal>(C) ? static_cast<Cardinal>(C) : 0xFFFFFFFFu;
}

// Inverse of ClusterOfSector for a cluster's first sector: cluster 4 with 8 sectors per cluster
// and data at 1000 gives 2 * 8 + 1000 = 1016. Cluster must be at least 2, or the subtraction goes
// below zero. The cast comes before the multiplication so that the product is formed as a TSector.
TSector SectorOfCluster(TSector SecondClust, Cardinal SectPerClust, Cardinal Cluster) {
  return TSector(Cluster - 2) * SectPerClust + SecondClust;
}

// The look-back start of the walk over directory sectors: a FAT12/16 root directory lies in front of the
// data area and is read from at most its last 64 sectors.
TSector LookBackStart(const TSR_FATPartition& Prt) {
  // A FAT32 root directory lies in ordinary clusters, so there is nothing to look for ahead of the
  // data area.
  if (Prt.Flags() & FAT_PRT_FAT32) return Prt.SecondClust();
  return Prt.SecondClust() < 64 ? 0 : Prt.SecondClust() - 64;
}

// Exclusive bound: the first sector after the volume. Walks stop at the first item at or past it.
TSector VolumeEnd(const TSR_FATPartition& Prt) { return Prt.VolumeStart() + Prt.VolumeSize(); }

// Index of the folder whose first cluster is Cluster in an array ascending by first cluster; -1 when none.
Integer FindFolderByCluster(const TFATFoldersArray& A, Cardinal Cluster) {
  // The comparison is positive while Cluster lies beyond the folder, so the search stops at the
  // first folder not below it; among duplicates that is the earliest. The arrays are merged by
  // sector, which within one volume is also cluster order.
  auto it = std::lower_bound(A.begin(), A.end(), Cluster, [](const TFATFolderReader* R, Cardinal C) {
    return CompareClusterWithFATFolder(C, R) > 0;
  });
  if (it == A.end() || CompareClusterWithFATFolder(Cluster, *it) != 0) return -1;
  return Integer(it - A.begin());
}

// The arrays own their readers. Slots already set to null are harmless here, so this also works on
// an array left half processed by an abort.
void FreeAll(TFATFoldersArray& A) {
  for (auto* R : A) delete R;
  A.clear();
}

// Linking passes null a slot when its reader is absorbed instead of erasing at once, which keeps
// indexes stable during the loop. The order of the survivors is unchanged, so the array stays
// searchable.
void Compact(TFATFoldersArray& A) { std::erase(A, nullptr); }

}  // namespace

// ---- Pipeline -------------------------------------------------------------------------------------------

void TFATProcessor::ClearPartition(TFATPrtData& P) {
  // The virtual FAT goes first because its owner entries refer to readers that are deleted below.
  P.VFAT.reset();
  // Children first would not matter: a freed reader only unlinks itself from its parent and children.
  delete P.Root;
  delete P.UnknownFolder;
  delete P.RawRoot;
  // Nulling the pointers lets the partition be cleared again without a double delete.
  P.Root = P.UnknownFolder = P.RawRoot = nullptr;
  FreeAll(P.Meat);
  FreeAll(P.Folders);
  FreeAll(P.AdditionalFolders);
  FreeAll(P.RawFolders);
}

void TFATProcessor::Clear() {
  for (auto& P : FPartitions) ClearPartition(P);
  FPartitions.clear();
}

// Stage order matters: chain evidence claims directory clusters first, votes get what is left, and
// adjacency gets the remainder. Circles are cut once those stages have set their parents, so the
// later stages start from a tree without them.
void TFATProcessor::ProcessFATPartitions(TFiles* FilesRoot, TStream64& Stream, TScanResult* ScanResult,
                                         TPartitions* Partitions, bool SpecialXPDelFilesCase, bool ReadWholeCluster,
                                         bool CheckTime, bool CheckDate, Int64 MaxRAWFileSize,
                                         const TEngineProgress& Progress, bool& Abort) {
  if (!Partitions || !Partitions->PartitionsList() || !ScanResult || !FilesRoot || Abort) return;
  // Frees all readers and virtual FATs on each way out, success included, so FilesRoot must not
  // depend on them after CreateStaticTree. A stage that has already called Clear does no harm, as
  // a second call finds an empty list.
  struct TClearOnExit {
    TFATProcessor& P;
    ~TClearOnExit() { P.Clear(); }
  } clearOnExit{*this};
  SelectFATPartitions(*Partitions);
  if (FPartitions.empty()) return;
  ReadFoldersAndMeat(Stream, *ScanResult, CheckDate, CheckTime, ReadWholeCluster, Progress, Abort);
  if (Abort) return;
  BuildFoldersTree(Progress, Abort);
  if (Abort) return;
  PrepareVirtualFATs(Stream, ScanResult->BytesPerSector(), Progress, Abort);
  if (Abort) return;
  LinkMeatToFoldersUsingFAT(Partitions->UseBootRecords());
  LinkFolders(SpecialXPDelFilesCase, Progress, Abort);
  if (Abort) return;
  FinalizeMeat();
  BreakCirclesInTree();
  CustomizeTree(SpecialXPDelFilesCase, Progress, Abort);
  if (Abort) return;
  BuildFilesLayout(SpecialXPDelFilesCase, Stream, *ScanResult, MaxRAWFileSize, Progress, Abort);
  if (Abort) return;
  CreateStaticTree(*FilesRoot, Progress, Abort);
}

// Keeps selected FAT volumes whose sectors per cluster are a nonzero power of two; StartsCluster
// masks with that count minus one, and ClusterOfSector shifts by its logarithm.
void TFATProcessor::SelectFATPartitions(TPartitions& Partitions) {
  TSR_PartitionsList* List = Partitions.PartitionsList();
  if (!List) return;
  for (Integer i = 0, n = List->ChildrensCount(); i < n; ++i) {
    auto* Prt = dynamic_cast<TSR_FATPartition*>(List->GetPartitions(i));
    if (!Prt || !Prt->GetSelected()) continue;
    // Geometry the cluster arithmetic cannot work with is no volume to build.
    if (Prt->SectPerClust() == 0 || (Prt->SectPerClust() & (Prt->SectPerClust() - 1)) != 0) continue;
    FPartitions.emplace_back().Prt = Prt;
  }
}

// Merges B into A in place, both ascending by sector, and passes ownership of B's readers to A. B
// ends up empty but its readers are not deleted.
void TFATProcessor::MergeFATFoldersArrays(TFATFoldersArray& A, TFATFoldersArray& B) {
  if (A.empty()) {
    A.swap(B);
    B.clear();
    return;
  }
  // The write index k always equals i + j, so no unread element of A is overwritten. With A = 10,
  // 30 and B = 20, 30 the tail is filled with B's 30, A's 30, then B's 20; B is then used up and
  // A's 10 is already in place.
  size_t i = A.size(), j = B.size();
  A.resize(A.size() + B.size());
  for (size_t k = A.size(); j > 0;) {
    // From the ends: B's element goes after an equal one of A.
    if (i > 0 && A[i - 1]->Sector() > B[j - 1]->Sector())
      A[--k] = A[--i];
    else
      A[--k] = B[--j];
  }
  B.clear();
}

// ---- Reading ----------------------------------------------------------------------------------------

void TFATProcessor::ReadFoldersAndMeat(TStream64& Stream, TScanResult& ScanResult, bool CheckDate, bool CheckTime,
                                       bool ReadWholeCluster, const TEngineProgress& Progress, bool& Abort) {
  // Counting pass: the progress total.
  Int64 Total = 0;
  // This walk repeats the filters of ReadPartitionFolders so that the total matches the steps
  // taken there. A change to the skipping rules in one place needs the same change in the other.
  for (auto& P : FPartitions) {
    const TSR_FATPartition& Prt = *P.Prt;
    const UInt64 End = VolumeEnd(Prt);
    TScanResultFindItem fi;
    bool first = true;
    Cardinal last = 0;
    if (ScanResult.FATFoldersMeat())
      for (void* it = ScanResultFindFirstItemFromSector(ScanResult.FATFoldersMeat(), LookBackStart(Prt), fi); it;
           it = ScanResultFindNextItem(fi)) {
        const TSector s = ScanResultFindItemSector(fi);
        if (s >= End) break;
        if (s < Prt.SecondClust()) {
          // All sectors ahead of the data area belong to one root directory read, so together they
          // count as one step.
          Total += first ? 1 : 0;
          first = false;
          continue;
        }
        first = false;
        if (ReadWholeCluster || (StartsCluster(Prt, s) && ClusterOfSector(Prt, s) != last)) ++Total;
        if (StartsCluster(Prt, s)) last = ClusterOfSector(Prt, s);
      }
    if (ScanResult.FATFolders())
      for (void* it = ScanResultFindFirstItemFromSector(ScanResult.FATFolders(), Prt.SecondClust(), fi); it;
           it = ScanResultFindNextItem(fi)) {
        // The sector in full from the walk: an item keeps only its low 32 bits in place.
        const auto* F = static_cast<const TFATFolder*>(it);
        const TSector s = ScanResultFindItemSector(fi);
        if (s >= End) break;
        if (StartsCluster(Prt, s) && ClusterOfSector(Prt, s) == F->Cluster) ++Total;
      }
  }
  TStepProgress Step(Progress, EP_FILES_FAT_READING_FOLDERS, Total, Abort);
  // Clear empties the partition list, so the stages return at once after calling it instead of
  // continuing a loop over it.
  if (!Step.Start()) return Clear();
  const TFATSectorReader Disk = FATStreamReader(Stream);
  for (auto& P : FPartitions) {
    ReadPartitionFolders(P, Disk, ScanResult, CheckDate, CheckTime, ReadWholeCluster, Step, Abort);
    if (Abort) return Clear();
  }
  if (!Step.Done()) Clear();
}

void TFATProcessor::ReadPartitionFolders(TFATPrtData& P, const TFATSectorReader& Disk, TScanResult& ScanResult,
                                         bool CheckDate, bool CheckTime, bool ReadWholeCluster,
                                         TStepProgress& Progress, bool& Abort) {
  const TSR_FATPartition& Prt = *P.Prt;
  const UInt64 End = VolumeEnd(Prt);
  const Cardinal SPC = Prt.SectPerClust(), T = Prt.TotalClusters(), B = ScanResult.BytesPerSector();
  TFATFoldersArray localFolders, localMeat;
  // Frees readers still held locally when an abort returns early. After the two merges at the end
  // both arrays are empty and this does nothing.
  struct TFreeLocals {
    TFATFoldersArray &A, &B;
    ~TFreeLocals() {
      FreeAll(A);
      FreeAll(B);
    }
  } freeLocals{localFolders, localMeat};
  bool& abort = Abort;
  // Returns a reader owned by the caller, or null when reading fails; the unique_ptr then frees
  // the half-initialized one.
  auto Read = [&](TSector Sector, Cardinal Cluster, Cardinal Count) -> TFATFolderReader* {
    auto R = std::make_unique<TFATFolderReader>();
    if (!R->InitializeFromStream(Sector, Disk, Cluster, Count, T, B, CheckDate, CheckTime, ReadWholeCluster, &abort))
      return nullptr;
    return R.release();
  };

  // The root reader exists even if no root directory is found, because later stages attach folders
  // and clusters to it without a null check.
  P.Root = new TFATFolderReader();
  TScanResultFindItem fi;
  if (ScanResult.FATFoldersMeat()) {
    void* it = ScanResultFindFirstItemFromSector(ScanResult.FATFoldersMeat(), LookBackStart(Prt), fi);
    if (it && ScanResultFindItemSector(fi) < Prt.SecondClust()) {
      // The first sector found is taken as the start of the root directory, which is read as one
      // run up to the data area. Cluster 0 is passed because this region has no cluster number.
      const TSector s = ScanResultFindItemSector(fi);
      // The root directory of FAT12/16: at most 64 sectors in front of the data area (LookBackStart).
      if (!P.Root->InitializeFromStream(s, Disk, 0, static_cast<Cardinal>(Prt.SecondClust() - s), T, B, CheckDate,
                                        CheckTime, ReadWholeCluster, &abort)) {
        // A fresh empty reader replaces the failed one, so no partly read entries stay in the
        // root.
        delete P.Root;
        P.Root = new TFATFolderReader();
      }
      while (it && ScanResultFindItemSector(fi) < Prt.SecondClust()) it = ScanResultFindNextItem(fi);
      if (!Progress.Step() || abort) return;
    }
    bool haveLast = false;
    Cardinal last = 0;
    for (; it; it = ScanResultFindNextItem(fi)) {
      const TSector s = ScanResultFindItemSector(fi);
      if (s >= End) break;
      if (!StartsCluster(Prt, s)) {
        // When whole clusters are read, sectors inside a cluster were counted in the total too, so
        // they take a step although nothing is read for them.
        if (ReadWholeCluster && !Progress.Step()) return;
        continue;
      }
      const Cardinal c = ClusterOfSector(Prt, s);
      if (haveLast && c == last) continue;
      haveLast = true;
      last = c;
      // The scan's classification is provisional: what the reader finds on disk decides. An item
      // listed as meat that turns out to begin a folder goes to localFolders, and the second walk
      // does the reverse through localMeat.
      if (TFATFolderReader* R = Read(s, c, SPC)) (R->Folder() ? localFolders : P.Meat).push_back(R);
      if (!Progress.Step() || abort) return;
    }
  }
  if (ScanResult.FATFolders())
    for (void* it = ScanResultFindFirstItemFromSector(ScanResult.FATFolders(), Prt.SecondClust(), fi); it;
         it = ScanResultFindNextItem(fi)) {
      const auto* F = static_cast<const TFATFolder*>(it);
      const TSector s = ScanResultFindItemSector(fi);
      if (s >= End) break;
      // The cluster number recorded in the item must agree with its position in this volume. A
      // mismatch means that the item does not fit this volume's geometry, so it is skipped.
      if (!StartsCluster(Prt, s) || ClusterOfSector(Prt, s) != F->Cluster) continue;
      if (TFATFolderReader* R = Read(s, F->Cluster, SPC)) (R->Folder() ? P.Folders : localMeat).push_back(R);
      if (!Progress.Step() || abort) return;
    }
  // Each walk yields an ascending array, so merging keeps the order that FindFolderByCluster
  // needs.
  MergeFATFoldersArrays(P.Folders, localFolders);
  MergeFATFoldersArrays(P.Meat, localMeat);
}

// ---- The folder tree from ".." --------------------------------------------------------------------

void TFATProcessor::BuildFoldersTree(const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (auto& P : FPartitions) Total += Int64(P.Folders.size());
  TStepProgress Step(Progress, EP_FILES_FAT_BUILDING_TREE, Total, Abort);
  if (!Step.Start()) return Clear();
  for (auto& P : FPartitions)
    for (auto* F : P.Folders) {
      // A folder naming itself as parent would form a circle of one, so it stays without a parent.
      if (F->MainCluster() != F->ParentCluster()) {
        // A ".." cluster of 0 stands for the root directory, which has no entry in Folders to be
        // found by search.
        if (F->ParentCluster() == 0) {
          F->SetParent(P.Root);
        } else {
          // When the parent was not found, the folder stays unattached. LinkPartitionFolders can
          // still use its parent cluster number to create a placeholder.
          const Integer i = FindFolderByCluster(P.Folders, F->ParentCluster());
          if (i >= 0) F->SetParent(P.Folders[size_t(i)]);
        }
      }
      if (!Step.Step()) return Clear();
    }
  if (!Step.Done()) Clear();
}

// ---- The FAT copies -----------------------------------------------------------------------------------

void TFATProcessor::PrepareVirtualFATs(TStream64& Stream, Cardinal BytesPerSector, const TEngineProgress& Progress,
                                       bool& Abort) {
  // Totals are summed over all volumes before work starts and Current runs on from one volume to
  // the next, giving one continuous progress range. The second total is taken only after every FAT
  // is cached.
  Int64 LoadTotal = 0;
  for (auto& P : FPartitions) {
    const TSR_FATPartition& Prt = *P.Prt;
    const TFATKind Kind = (Prt.Flags() & FAT_PRT_FAT32) ? fkFAT32 : (Prt.Flags() & FAT_PRT_FAT16) ? fkFAT16 : fkFAT12;
    P.VFAT = std::make_unique<TVirtualFAT>(Kind, Prt.FirstFat(), Prt.SecondFat(), Prt.TotalClusters(),
                                           Prt.SectPerClust(), BytesPerSector, Prt.GetUseFirstFAT(),
                                           Prt.GetUseSecondFAT(), false);
    LoadTotal += P.VFAT->GetCacheProgressCnt();
  }
  const TFATSectorReader Disk = FATStreamReader(Stream);
  Int64 Current = 0;
  for (auto& P : FPartitions) {
    P.VFAT->CacheDiskFATs(Disk, Progress, LoadTotal, Current, Abort);
    if (Abort) return Clear();
  }
  Int64 CheckTotal = 0;
  for (auto& P : FPartitions) CheckTotal += P.VFAT->GetCreateFATLinksListsCnt();
  Current = 0;
  for (auto& P : FPartitions) {
    if (!P.VFAT->CreateFATLinksLists(Progress, CheckTotal, Current, Abort) || Abort) return Clear();
    P.FAT1_Errors = P.VFAT->FirstDiskFATErrors();
    P.FAT2_Errors = P.VFAT->SecondDiskFATErrors();
  }
}

// ---- Directory clusters along the FAT chains ----------------------------------------------------------

void TFATProcessor::LinkMeatToFoldersUsingFAT(bool UseBootRecords) {
  // Gives meat clusters to folders by following the on-disk FAT chains. Volumes for which neither
  // FAT copy is in use are left to the later passes.
  for (auto& P : FPartitions) {
    const TSR_FATPartition& Prt = *P.Prt;
    if (!P.VFAT || !(Prt.GetUseFirstFAT() || Prt.GetUseSecondFAT())) continue;
    TVirtualFAT& V = *P.VFAT;
    const Cardinal T = Prt.TotalClusters();
    // Registers each meat reader as owner of its cluster, turning the virtual FAT into a lookup
    // from cluster number to reader.
    for (auto* M : P.Meat)
      if (M->MainCluster() >= 2 && M->MainCluster() < T)
        V.WriteItemToVirtualFAT(M->MainCluster(), 0, TFATClusterOwner::Folder(M));
    // Takes the meat cluster C into Folder when a meat reader owns it.
    auto Take = [&](TFATFolderReader& Folder, Cardinal C) {
      Cardinal next;
      TFATClusterOwner o;
      V.ReadItemFromVirtualFAT(C, next, o);
      TFATFolderReader* M = o.AsFolder();
      if (!M || M == &Folder) return;
      Folder.AddMeatClusters(*M);
      // Dropping the owner makes the first claim final: if another chain runs through the same
      // cluster, Take finds no reader there.
      V.WriteItemToVirtualFAT(C, 0, TFATClusterOwner());
    };
    auto Follow = [&](TFATFolderReader& Folder, Cardinal First, bool TakeFirst) {
      if (First < 2 || First >= T) return;
      if (TakeFirst) Take(Folder, First);
      Cardinal c = First;
      // The cap ends the walk even if a damaged FAT chain loops. A cluster without a meat reader
      // does not stop it, so a folder can still collect clusters beyond a gap.
      for (Integer k = 0; k < MAX_FAT_FOLDER_LENGTH_IN_CLUSTERS; ++k) {
        Cardinal next;
        if (!V.GetNextDiskFATCluster(c, next)) break;
        Take(Folder, next);
        c = next;
      }
    };
    // The FAT32 root is a chain of meat clusters from the boot record's root cluster.
    if ((Prt.Flags() & FAT_PRT_FAT32) && Prt.GetHaveBootRecord() && UseBootRecords)
      Follow(*P.Root, Prt.Boot().Root, true);
    // The folder's reader already covers its first cluster, so only the links after it are taken.
    // The root above had no such reader, hence its first cluster is taken as well, and being
    // followed first it wins contested clusters.
    for (auto* F : P.Folders) Follow(*F, F->MainCluster(), false);
    // Take knows a reader but not its slot in P.Meat, so readers left without clusters are removed
    // here after all chains are done.
    for (auto*& M : P.Meat)
      if (M->ClustersCount() == 0) {
        delete M;
        M = nullptr;
      }
    Compact(P.Meat);
  }
}

// ---- Directory clusters by the votes of their subfolder entries ---------------------------------------

Cardinal TFATProcessor::CandidateClustersCount(const TFATFileDescriptor& D, bool XPDelCase, Cardinal TotalClusters) {
  // In this mode a deleted entry's cluster is treated as having lost its upper 16 bits, so each
  // possible upper half is a candidate. With 200000 clusters and a stored value of 5, 1 + (199995
  // >> 16) = 4 candidates result: 5, 65541, 131077 and 196613.
  if (XPDelCase && (D.Attr & FAT_FILE_DELETED) && D.Cluster < 0x10000 && D.Cluster < TotalClusters)
    return 1 + ((TotalClusters - D.Cluster) >> 16);
  return 1;
}

// Creates an empty placeholder folder for one voted parent cluster. The array passed in UserData
// takes ownership. It is later searched by cluster, so the tree has to deliver its values in
// ascending order.
void TFATProcessor::AVLIterate_Clusters(TAVLNode* Node, void* UserData, bool&) {
  auto& Data = *static_cast<TAVLIterateData1*>(UserData);
  const Cardinal c = static_cast<TCardinalAVLNode*>(Node)->Value;
  auto* X = new TFATFolderReader();
  X->InitializeAsCluster(c, SectorOfCluster(Data.SecondCluster, Data.SectPerClust, c));
  Data.MissedFolders->push_back(X);
}

void TFATProcessor::LinkFolders(bool XPDelCase, const TEngineProgress& Progress, bool& Abort) {
  // Two steps per meat reader: one for the voting pass and one for the placeholder pass.
  Int64 Total = 1;
  for (auto& P : FPartitions) Total += 2 * Int64(P.Meat.size());
  TStepProgress Step(Progress, EP_FILES_FAT_BUILDING_TREE, Total, Abort);
  if (!Step.Start()) return Clear();
  for (auto& P : FPartitions) {
    LinkPartitionFolders(P, XPDelCase, Step);
    if (Abort) return Clear();
  }
  if (!Step.Done()) Clear();
}

// Finds a home for each meat reader from the subfolders it lists: if an entry points to a known
// folder, that folder's parent should be the directory this cluster belongs to. Parents that have
// no reader get a placeholder, which then also adopts the folders naming it in "..".
void TFATProcessor::LinkPartitionFolders(TFATPrtData& P, bool XPDelCase, TStepProgress& Progress) {
  const Cardinal T = P.Prt->TotalClusters();
  // The parent cluster each remaining meat reader voted for; 0xFFFFFFFF for none.
  std::vector<Cardinal> parentOf(P.Meat.size(), 0);
  TAVLTree clusters;
  for (size_t m = 0; m < P.Meat.size(); ++m) {
    TFATFolderReader* M = P.Meat[m];
    // Votes are kept apart: parents counts readers already in the tree, byCluster counts bare
    // cluster numbers with no reader linked.
    std::vector<TFATFolderVote> parents, byCluster;
    auto Vote = [](std::vector<TFATFolderVote>& Votes, TFATFolderReader* Parent, Cardinal Cluster, bool Deleted) {
      auto it = std::find_if(Votes.begin(), Votes.end(),
                             [&](const TFATFolderVote& V) { return V.Parent == Parent && V.Cluster == Cluster; });
      if (it == Votes.end()) it = Votes.insert(Votes.end(), TFATFolderVote{Parent, Cluster, 0, 0});
      ++(Deleted ? it->Deleted : it->Live);
    };
    for (size_t i = 0, n = M->FileDescriptorsCount(); i < n; ++i) {
      const TFATFileDescriptor& D = *M->FileDescriptor(i);
      if (!(D.Attr & ATTR_DIRECTORY)) continue;
      const bool deleted = D.Attr & FAT_FILE_DELETED;
      for (Cardinal k = 0, cnt = CandidateClustersCount(D, XPDelCase, T); k < cnt; ++k) {
        // Candidates are tried from the lowest upper half upwards, and the first that hits a
        // folder ends the search, even if that folder yields no vote. One entry therefore votes at
        // most once.
        const Integer s = FindFolderByCluster(P.Folders, D.Cluster + (k << 16));
        if (s < 0) continue;
        const TFATFolderReader* S = P.Folders[size_t(s)];
        if (S->Parent())
          Vote(parents, S->Parent(), 0, deleted);
        else if (S->ParentCluster() >= 2 && S->ParentCluster() < T)
          Vote(byCluster, nullptr, S->ParentCluster(), deleted);
        break;
      }
    }
    // Live entries decide and deleted ones only break ties: 2 live and 0 deleted beats 1 live and
    // 9 deleted. On a full tie the parent voted for first stays. Votes must not be empty.
    auto Winner = [](const std::vector<TFATFolderVote>& Votes) {
      const TFATFolderVote* w = &Votes.front();
      for (const auto& V : Votes)
        if (V.Live > w->Live || (V.Live == w->Live && V.Deleted > w->Deleted)) w = &V;
      return *w;
    };
    // A parent that exists as a reader outranks any number of votes for a bare cluster.
    if (!parents.empty()) {
      Winner(parents).Parent->AddMeatClusters(*M);
      delete M;
      P.Meat[m] = nullptr;
    } else if (!byCluster.empty()) {
      parentOf[m] = Winner(byCluster).Cluster;
      auto* node = new TCardinalAVLNode(parentOf[m]);
      // Several readers may vote for the same cluster. When Insert answers a different node the
      // value is already present, so the new node is still ours to delete.
      if (clusters.Insert(node) != node) delete node;
    } else {
      parentOf[m] = 0xFFFFFFFF;
    }
    if (!Progress.Step()) return;
  }
  // Readers not yet absorbed; with no placeholders to build, their second progress step is taken
  // in one jump below.
  Integer left = 0;
  for (auto* M : P.Meat) left += M ? 1 : 0;
  if (clusters.Count() > 0) {
    TFATFoldersArray missed;
    TAVLIterateData1 Data{&missed, P.Prt->SecondClust(), P.Prt->SectPerClust()};
    clusters.Iterate(&Data, &TFATProcessor::AVLIterate_Clusters);
    for (size_t m = 0; m < P.Meat.size(); ++m) {
      TFATFolderReader* M = P.Meat[m];
      // Skips absorbed readers and those without a vote, whose 0xFFFFFFFF fails the range test.
      if (!M || parentOf[m] < 2 || parentOf[m] >= T) continue;
      const Integer x = FindFolderByCluster(missed, parentOf[m]);
      if (x >= 0) {
        missed[size_t(x)]->AddMeatClusters(*M);
        delete M;
        P.Meat[m] = nullptr;
      }
      if (!Progress.Step()) {
        // The placeholders are still owned locally and no folder has them as parent yet, so they
        // can be freed here.
        FreeAll(missed);
        return;
      }
    }
    // Folders whose ".." target had no reader now get the placeholder as parent, joining siblings
    // under one folder.
    for (auto* F : P.Folders)
      if (!F->Parent() && F->MainCluster() != F->ParentCluster()) {
        const Integer x = FindFolderByCluster(missed, F->ParentCluster());
        if (x >= 0) F->SetParent(missed[size_t(x)]);
      }
    // From here P.Folders owns the placeholders, merged by sector so that searches by cluster keep
    // working.
    MergeFATFoldersArrays(P.Folders, missed);
  } else if (!Progress.SetPosition(Progress.Position() + left)) {
    return;
  }
  Compact(P.Meat);
}

// ---- Orphan clusters and circles ------------------------------------------------------------------------

void TFATProcessor::FinalizeMeat() {
  // Joins leftover clusters that directly follow each other on disk. For clusters 10, 11, 12 and
  // 20, reader 10 absorbs 11 and then 12, because the comparison uses its latest last cluster; 20
  // starts a new run. Each run becomes a folder of its own without a parent.
  for (auto& P : FPartitions) {
    TFATFolderReader* anchor = nullptr;
    for (auto*& M : P.Meat) {
      if (anchor && M->MainCluster() == anchor->Clusters(anchor->ClustersCount() - 1) + 1) {
        anchor->AddMeatClusters(*M);
        delete M;
        M = nullptr;
      } else {
        anchor = M;
      }
    }
    Compact(P.Meat);
    MergeFATFoldersArrays(P.Folders, P.Meat);
  }
}

namespace {

// Marks Reader and everything below it attached; a subtree already marked is not entered again.
void MarkAttached(TFATFolderReader* Reader) {
  // An explicit stack is used instead of recursion, so deep folder nesting cannot exhaust the call
  // stack.
  std::vector<TFATFolderReader*> todo{Reader};
  while (!todo.empty()) {
    TFATFolderReader* R = todo.back();
    todo.pop_back();
    if (R->Marked() && R != Reader) continue;
    R->SetFlags(R->Flags() | FAT_FOLDER_MARKED);
    for (size_t i = 0; i < R->ChildrensCount(); ++i)
      if (!R->Childrens(i)->Marked()) todo.push_back(R->Childrens(i));
  }
}

}  // namespace

// Makes every folder reachable from a reader without a parent. The mark means that this has been
// established, so marked folders are passed over and each remaining one is traced upwards.
void TFATProcessor::BreakCirclesInTree() {
  for (auto& P : FPartitions) {
    MarkAttached(P.Root);
    std::unordered_set<TFATFolderReader*> seen;
    for (auto* F : P.Folders) {
      if (F->Marked()) continue;
      if (!F->Parent()) {
        MarkAttached(F);
        continue;
      }
      // Up the parents until a top, F itself, or a reader met before: an ancestor chain may run into a
      // circle that F is not part of; that circle is cut where the walk closed it.
      seen.clear();
      seen.insert(F);
      TFATFolderReader* R = F->Parent();
      while (true) {
        // A top was reached, so the chain has no circle. Marking from the top covers F and its
        // other descendants too.
        if (!R->Parent()) {
          MarkAttached(R);
          break;
        }
        // Example: F has parent A, A has parent B, and B has parent A. The walk meets A a second
        // time, cuts A from B, and A becomes a top with B and F below it. Each step adds a new
        // reader to the set, so the walk must end.
        if (R == F || !seen.insert(R).second) {
          R->SetParent(nullptr);
          MarkAttached(R);
          break;
        }
        R = R->Parent();
      }
    }
  }
}

}  // namespace kw
