// The HFS files adapter, second half: the folder tree of each partition with its made-up folders, the
// search for shared blocks, the carved files, and the persistent volume built from the records. Every walk
// over the tree keeps its own stack: a damaged catalog may nest folders as deep as it likes.
#include <algorithm>
#include <cmath>

#include "engine/foundation/KWUtils.h"
#include "engine/hfs/files/KWHFSFilesProcessing.h"
#include "engine/files/KWRawFilesProcessing.h"
#include "engine/files/KWRawPlacement.h"

namespace kw {

namespace {

// Links the collected records of each partition by parent id, gives the unplaced ones made-up
// folders, and finally trades the records for the nodes of a volume. The tree hangs on pointers
// inside the records (first child, next sibling, parent), while the partition's vectors hold the
// slots through which records are disposed. The order of the steps matters: building the tree sets
// the unknown flags that the search for shared blocks reads, and carved files are hung under the
// root it found or made. The last step reuses the memory of the parent pointers, so no tree helper
// may run after it.
constexpr double PART_BUILD_TREE = 0.05;
constexpr double PART_CROSSLINKS = 0.05;
constexpr double PART_RAW_FILES = 0.25;
constexpr double PART_TREE = 0.05;
constexpr Integer kMaxFilesPerUnknownDir = 300;

template <class T>
void Pack(std::vector<T*>& A) {
  // The order of the records left is kept, so a sorted vector stays sorted and can still be
  // searched by halves.
  A.erase(std::remove(A.begin(), A.end(), nullptr), A.end());
}

// The folder of the range [First, Last) (all of one id) whose creation date is the closest one not later
// than Date; at equal distances the later one in the array; the last one when none is early enough.
THFSDirRecord* ClosestEarlier(const THFSDirRecords& D, size_t First, size_t Last, Cardinal Date) {
  // With folders created at 10, 20 and 30 and Date 25, the differences are 15 and 5, the third
  // folder is skipped, and the one from 20 is returned.
  THFSDirRecord* best = nullptr;
  Cardinal bestDiff = 0;
  for (size_t i = First; i < Last; ++i) {
    THFSDirRecord* d = D[i];
    if (d->dCreateDate > Date) continue;
    const Cardinal diff = Date - d->dCreateDate;
    if (!best || diff <= bestDiff) {
      best = d;
      bestDiff = diff;
    }
  }
  // Reads D[Last - 1], so the range must not be empty; callers check lo < hi first.
  return best ? best : D[Last - 1];
}

// The range of folders with id Id in D (sorted by id first).
std::pair<size_t, size_t> FoldersWithId(const THFSDirRecords& D, Cardinal Id) {
  // An id that no folder has gives two equal positions, an empty range, which callers take as "no
  // parent here".
  auto lo = std::lower_bound(D.begin(), D.end(), Id, [](const THFSDirRecord* d, Cardinal v) { return d->dDirID < v; });
  auto hi = std::upper_bound(lo, D.end(), Id, [](Cardinal v, const THFSDirRecord* d) { return v < d->dDirID; });
  return {size_t(lo - D.begin()), size_t(hi - D.begin())};
}

}  // namespace

// ---- Tree helpers ---------------------------------------------------------------------------------------

void THFSFilesFSAdapter::PutFile(THFSDirRecord* pDR, THFSFileRecord* pFR) {
  // The file goes to the head of the list, so a folder lists its files in reverse order of
  // insertion. It is not taken out of a former folder, so it must not be in another list.
  pFR->fNextInFolder = pDR->dFiles;
  pDR->dFiles = pFR;
  pFR->fParentFolder = pDR;
}

// Like PutFile, this overwrites the sibling and parent links. A folder that still hangs somewhere
// must go through DetachDir first, or the old list would run on into the new one.
void THFSFilesFSAdapter::PutDir(THFSDirRecord* pDR, THFSDirRecord* pChild) {
  pChild->dNextInFolder = pDR->dFolders;
  pDR->dFolders = pChild;
  pChild->dParentFolder = pDR;
}

void THFSFilesFSAdapter::DetachDir(THFSDirRecord* pP) {
  if (THFSDirRecord* parent = pP->dParentFolder) {
    // The walk holds the address of the link rather than the folder, so the first child and a
    // later one are removed by the same assignment.
    for (THFSDirRecord** link = &parent->dFolders; *link; link = &(*link)->dNextInFolder)
      if (*link == pP) {
        *link = pP->dNextInFolder;
        break;
      }
  }
  // Both links are cleared even for a folder without a parent, which leaves it ready for PutDir.
  pP->dParentFolder = nullptr;
  pP->dNextInFolder = nullptr;
}

// The marks are not cleared here, so calls add up: a later call stops at whatever an earlier one
// reached. BuildPartitionTree relies on this to tell which folders hang below a top folder.
void THFSFilesFSAdapter::MarkFolders(THFSDirRecord* Dir) {
  std::vector<THFSDirRecord*> stack{Dir};
  while (!stack.empty()) {
    THFSDirRecord* d = stack.back();
    stack.pop_back();
    if (d->dFlags & HFS_DIR_MARK) continue;  // met already: a loop below
    d->dFlags |= HFS_DIR_MARK;
    for (THFSDirRecord* c = d->dFolders; c; c = c->dNextInFolder) stack.push_back(c);
  }
}

// Carries the unknown state downwards: once a folder is unknown, everything below it is flagged,
// whatever its own record says. There is no check for loops, so it may run only after
// BuildPartitionTree has cut them.
void THFSFilesFSAdapter::SetUnknownFlag(THFSDirRecord* Dir, bool Unknown) {
  std::vector<std::pair<THFSDirRecord*, bool>> stack{{Dir, Unknown}};
  while (!stack.empty()) {
    auto [d, unknown] = stack.back();
    stack.pop_back();
    if (d->dUnknown) unknown = true;
    if (unknown) d->dFlags |= HFS_DIR_UNKNOWN;
    for (THFSFileRecord* f = d->dFiles; f; f = f->fNextInFolder)
      if (unknown || f->fUnknown) f->fFlags |= HFS_FILE_UNKNOWN;
    for (THFSDirRecord* c = d->dFolders; c; c = c->dNextInFolder) stack.push_back({c, unknown});
  }
}

// Makes one numbered folder under pURoot and, on first use, "Lost Files" itself. P.RootDir must be
// set by then. The inner call gets the root as its holder, which is not null, so the recursion is
// one level deep. Starting from 0, "Lost Files" uses up number 0 and the first folder asked for is
// named "Dir1".
THFSDirRecord* THFSFilesFSAdapter::CreateUnknownDir(THFSFilesPartition& P, THFSDirRecord*& pURoot, Cardinal DirId,
                                                     Integer& iUDir) {
  if (!pURoot) {
    // "Lost Files" is made as an unknown folder of the root, so it takes a number of its own.
    THFSDirRecord* holder = P.RootDir;
    THFSDirRecord* lost = CreateUnknownDir(P, holder, 0, iUDir);
    // The automatic name is given back to the pool before the pointer to it is replaced.
    FNamesStorage->FreeWideString(lost->dKeyName);
    lost->dKeyName = AddName(u"Lost Files");
    pURoot = lost;
  }
  THFSDirRecord* d = NewDirRecord();
  d->dDirID = DirId;
  d->dFlags = HFS_DIR_UNKNOWN | HFS_DIR_ARTIFACT;
  d->dUnknown = true;
  d->dKeyName = AddName(u"Dir" + Utf8ToWide(std::to_string(iUDir)));
  ++iUDir;
  // The folder is entered in ExtraDirs because that is where CreateStaticNodes later finds the
  // slots of made-up folders.
  P.ExtraDirs.push_back(d);
  PutDir(pURoot, d);
  return d;
}

// ---- BuildTree --------------------------------------------------------------------------------------------

void THFSFilesFSAdapter::BuildPartitionTree(THFSFilesPartition& P, TStep& S, double K) {
  // One unit is one record or one step between the loops; K turns units into progress positions. A
  // false result means stop, and the tree is then left half built.
  Int64 units = 0;
  const Int64 base = S.CurPos;
  auto unit = [&](Int64 n = 1) {
    units += n;
    return Report(S, EP_FILES_HFS_BUILDING_TREE, base + std::llround(double(units) * K));
  };
  auto& D = P.DirRecords;
  auto& F = P.FileRecords;
  // FoldersWithId searches by halves, so the folders must be in id order before the first lookup.
  // Removing records later does not disturb that order.
  std::stable_sort(D.begin(), D.end(), [](auto* A, auto* B) { return CompareDirRecordsForTreeBuilding(A, B) < 0; });
  // Files into folders.
  for (THFSFileRecord* f : F) {
    const auto [lo, hi] = FoldersWithId(D, f->fParentID);
    // Several folders may share one id, as old catalog nodes can survive, so the creation date
    // picks among them. A file whose parent id is not found keeps a null parent and is treated as
    // an orphan below.
    if (lo < hi) PutFile(ClosestEarlier(D, lo, hi, f->fCreateDate), f);
    if (!unit()) return;
  }
  // Folders into folders.
  for (THFSDirRecord* d : D) {
    // Parent ids 0 and 1 name no folder, as the root has id 2, and a folder that names itself as
    // parent would become its own child. Both kinds stay without a parent.
    if (d->dParentID >= 2 && d->dParentID != d->dDirID) {
      const auto [lo, hi] = FoldersWithId(D, d->dParentID);
      if (lo < hi) PutDir(ClosestEarlier(D, lo, hi, d->dCreateDate), d);
    }
    if (!unit()) return;
  }
  // Empty duplicates.
  for (size_t i = 0; i < D.size(); ++i) {
    THFSDirRecord* d = D[i];
    if (d->dFiles || d->dFolders) continue;
    // Of three empty folders with id 20 the first two go and the last stays, unless it came from a
    // thread record. An empty folder from a thread record goes even when its id is unique. The
    // next slot is still filled, since the loop disposes only of the current one.
    const bool dup = (d->dFlags & HFS_DIR_FROM_THREAD) || (i + 1 < D.size() && D[i + 1]->dDirID == d->dDirID);
    if (!dup) continue;
    // The folder must leave its parent's list before it is disposed of, or the list would lead
    // into a freed record.
    DetachDir(d);
    DisposeDirRecord(D[i]);
  }
  // The slots emptied above must go before the next loops, which follow each pointer without a
  // null check.
  Pack(D);
  if (!unit()) return;
  // Loops with no way up: every folder not reached from a top folder is cut off as a top folder itself.
  for (THFSDirRecord* d : D)
    if (!d->dParentFolder) MarkFolders(d);
  for (THFSDirRecord* d : D)
    if (d->dParentFolder && !(d->dFlags & HFS_DIR_MARK)) {
      // Take A inside B and B inside A, with A first in the array. A is cut out of B and becomes a
      // top folder, then marking from A reaches B, so B is left in place and the loop is opened at
      // one link only.
      DetachDir(d);
      MarkFolders(d);
    }
  if (!unit()) return;
  // The root.
  P.RootDir = nullptr;
  // With several folders of id 2 the last one in sort order becomes the root. The others are
  // ordinary folders from here on, and those without a parent end up among the orphans.
  for (THFSDirRecord* d : D)
    if (d->dDirID == 2) P.RootDir = d;
  if (P.RootDir) {
    // A root placed inside another folder would close a loop through "Lost Files".
    DetachDir(P.RootDir);
  } else {
    // No folder with id 2 is left, so a root is made and takes over the top level folders and
    // files that name id 2 as their parent.
    THFSDirRecord* root = NewDirRecord();
    root->dDirID = 2;
    P.RootDir = root;
    // Replaces the whole list, so the made-up root is its first entry; the folders made later are
    // added behind it.
    P.ExtraDirs.assign(1, root);
    for (THFSDirRecord* d : D)
      if (!d->dParentFolder && d->dParentID == 2) PutDir(root, d);
    for (THFSFileRecord* f : F)
      if (!f->fParentFolder && f->fParentID == 2) PutFile(root, f);
  }
  // Its name.
  {
    // Partition 3 with file system name "HFS+" and a root called "Disk" becomes "3 HFS+(Disk)".
    // The volume label is used only when the root has no name of its own.
    std::u16string name = Utf8ToWide(std::to_string(P.PrtNo)) + u" " + P.fsName;
    if (P.RootDir->dKeyName && *P.RootDir->dKeyName)
      name += u"(" + std::u16string(P.RootDir->dKeyName) + u")";
    else if (!P.VolumeLabel.empty())
      name += u"(" + P.VolumeLabel + u")";
    // The old name was copied into the new one above, so it can be freed only now.
    FNamesStorage->FreeWideString(P.RootDir->dKeyName);
    P.RootDir->dKeyName = AddName(name);
  }
  // Orphans.
  THFSFileRecords lostFiles;
  // Orphans are grouped by their missing parent. Both lists are sorted by parent id and walked
  // side by side, and an id named by at least two orphans gets one made-up folder that carries
  // this id. An entry placed this way is set to null; one left in its list had a parent id nobody
  // shared.
  THFSDirRecords lostFolders;
  for (THFSFileRecord* f : F)
    if (!f->fParentFolder) lostFiles.push_back(f);
  if (!unit()) return;
  std::stable_sort(lostFiles.begin(), lostFiles.end(),
                   [](const THFSFileRecord* A, const THFSFileRecord* B) { return A->fParentID < B->fParentID; });
  if (!unit()) return;
  for (THFSDirRecord* d : D)
    if (!d->dParentFolder && d != P.RootDir) lostFolders.push_back(d);
  if (!unit()) return;
  std::stable_sort(lostFolders.begin(), lostFolders.end(),
                   [](const THFSDirRecord* A, const THFSDirRecord* B) { return A->dParentID < B->dParentID; });
  if (!unit()) return;
  THFSDirRecord* pURoot = nullptr;
  Integer iUDir = 0;
  THFSDirRecord* pDR = nullptr;
  size_t iDir = 0, iFile = 0;
  const size_t nDir = lostFolders.size(), nFile = lostFiles.size();
  auto take = [&](Cardinal Id) { pDR = CreateUnknownDir(P, pURoot, Id, iUDir); };
  while (iDir < nDir && iFile < nFile) {
    // While pDR is set, entries with its id are moved in from the front of both lists. When
    // neither front matches, the group is finished and pDR is dropped.
    if (pDR) {
      if (lostFolders[iDir]->dParentID == pDR->dDirID) {
        PutDir(pDR, lostFolders[iDir]);
        lostFolders[iDir++] = nullptr;
      } else if (lostFiles[iFile]->fParentID == pDR->dDirID) {
        PutFile(pDR, lostFiles[iFile]);
        lostFiles[iFile++] = nullptr;
      } else {
        pDR = nullptr;
      }
      continue;
    }
    // With folders wanting 50 and 70 and files wanting 50, 60 and 60, id 50 gets a folder for one
    // entry of each kind, id 60 gets one for its two files, and the folder wanting 70 is passed
    // over.
    const Cardinal a = lostFolders[iDir]->dParentID, b = lostFiles[iFile]->fParentID;
    if (a < b) {
      if (iDir + 1 < nDir && lostFolders[iDir + 1]->dParentID == a) take(a);
      else ++iDir;
    } else if (a > b) {
      if (iFile + 1 < nFile && lostFiles[iFile + 1]->fParentID == b) take(b);
      else ++iFile;
    } else {
      // One folder and one file with the same parent id already make a group of two, so no look at
      // the next entry is needed.
      take(a);
    }
  }
  // One list has run out, but pDR may still be open, so the rest of its group in the other list
  // goes into the same folder.
  while (iDir < nDir) {
    if (pDR) {
      if (lostFolders[iDir]->dParentID == pDR->dDirID) {
        PutDir(pDR, lostFolders[iDir]);
        lostFolders[iDir++] = nullptr;
      } else {
        pDR = nullptr;
      }
    } else if (iDir + 1 < nDir && lostFolders[iDir + 1]->dParentID == lostFolders[iDir]->dParentID) {
      take(lostFolders[iDir]->dParentID);
    } else {
      ++iDir;
    }
  }
  while (iFile < nFile) {
    if (pDR) {
      if (lostFiles[iFile]->fParentID == pDR->dDirID) {
        PutFile(pDR, lostFiles[iFile]);
        lostFiles[iFile++] = nullptr;
      } else {
        pDR = nullptr;
      }
    } else if (iFile + 1 < nFile && lostFiles[iFile + 1]->fParentID == lostFiles[iFile]->fParentID) {
      take(lostFiles[iFile]->fParentID);
    } else {
      ++iFile;
    }
  }
  if (!unit()) return;
  // The files left, at most 300 to a folder.
  pDR = nullptr;
  Integer inDir = 0;
  for (THFSFileRecord* f : lostFiles) {
    if (!f) continue;
    // 650 files left over make three folders with 300, 300 and 50 files. Each folder takes the
    // parent id of its first file, though the others name different parents.
    if (!pDR || inDir == kMaxFilesPerUnknownDir) {
      pDR = CreateUnknownDir(P, pURoot, f->fParentID, iUDir);
      inDir = 0;
    }
    PutFile(pDR, f);
    ++inDir;
  }
  P.ExtraDirs.shrink_to_fit();
  if (!unit()) return;
  // The folders left go straight into "Lost Files".
  bool anyFolder = std::any_of(lostFolders.begin(), lostFolders.end(), [](auto* d) { return d != nullptr; });
  // Folders are left but "Lost Files" was never needed so far. A folder is requested only because
  // that creates "Lost Files" as well. The folder itself was added last, so pop_back removes it
  // from ExtraDirs before it is unlinked and disposed of.
  if (anyFolder && !pURoot) {
    THFSDirRecord* throwAway = CreateUnknownDir(P, pURoot, 0, iUDir);
    P.ExtraDirs.pop_back();
    DetachDir(throwAway);
    DisposeDirRecord(throwAway);
  }
  for (THFSDirRecord* d : lostFolders)
    if (d) PutDir(pURoot, d);
  if (!unit()) return;
  // Runs last, when every record has its place, so that files and folders under the made-up
  // folders inherit the unknown state.
  SetUnknownFlag(P.RootDir, false);
}

void THFSFilesFSAdapter::BuildTree(TStep& S) {
  if (!StepStart(S, EP_FILES_HFS_BUILDING_TREE)) return;
  double items = 0;
  // The 10 on top of the records leaves room for the nine units each partition counts outside its
  // loops.
  for (auto& P : FPartitions) items += double(P.FileRecords.size() + P.DirRecords.size() + 10);
  const double K = items > 0 ? double(float(double(S.MaxPos) * PART_BUILD_TREE / items)) : 0;
  const Int64 start = S.CurPos;
  double done = 0;
  for (auto& P : FPartitions) {
    // BuildPartitionTree takes its base from S.CurPos, so the position is moved for each partition
    // and set back to the start of the step before StepEnd.
    S.CurPos = start + std::llround(done * K);
    BuildPartitionTree(P, S, K);
    done += double(P.FileRecords.size() + P.DirRecords.size() + 10);
    if (S.Cancel && *S.Cancel) {
      S.CurPos = start;
      return;
    }
  }
  S.CurPos = start;
  StepEnd(S, PART_BUILD_TREE);
}

// ---- SearchCrosslinks -------------------------------------------------------------------------------------

void THFSFilesFSAdapter::SearchCrosslinks(TStep& S) {
  if (!StepStart(S, EP_FILES_HFS_SEARCHING_CROSSLINKS)) return;
  // Points into the run lists of the records, which must not change while these pointers are in
  // use. A null pFR stands for the catalog or extents file.
  struct TRunListRecordPointer {
    const TRunListRecord* pRR;
    THFSFileRecord* pFR;
  };
  double units = 0;
  for (auto& P : FPartitions) {
    Int64 n = Int64(P.CatFileRunList.size() + P.ExtFileRunList.size());
    for (auto* f : P.FileRecords) n += Int64(f->fDataFork.RunList.size() + f->fResFork.RunList.size());
    P.Tag = Integer(std::min<Int64>(n, 0x7FFFFFFF));
    // Fewer than two runs cannot overlap, so such a partition adds no work here and is skipped
    // below.
    if (n >= 2) units += double(n / 2 + 2 * n - 2);
  }
  const double K = units > 0 ? double(float(double(S.MaxPos) * PART_CROSSLINKS / units)) : 0;
  double done = 0;
  for (auto& P : FPartitions) {
    std::vector<TRunListRecordPointer> runs;
    runs.reserve(size_t(P.Tag));
    for (auto* f : P.FileRecords) {
      for (const auto& r : f->fDataFork.RunList) runs.push_back({&r, f});
      for (const auto& r : f->fResFork.RunList) runs.push_back({&r, f});
    }
    for (const auto& r : P.CatFileRunList) runs.push_back({&r, nullptr});
    for (const auto& r : P.ExtFileRunList) runs.push_back({&r, nullptr});
    const size_t n = runs.size();
    if (n < 2) continue;
    std::stable_sort(runs.begin(), runs.end(), [](const auto& A, const auto& B) { return A.pRR->LCN < B.pRR->LCN; });
    done += double(n / 2 + n - 1);
    if (!Report(S, EP_FILES_HFS_SEARCHING_CROSSLINKS, S.CurPos + std::llround(done * K))) return;
    constexpr Cardinal kBoth = HFS_FILE_CROSSLINK_WITH_NORMAL | HFS_FILE_CROSSLINK_WITH_UNKNOWN;
    // The flag tells what kind of partner a file shares blocks with. A null partner, the catalog
    // or extents file, counts as normal. The unknown flags come from SetUnknownFlag, so the tree
    // has to be built first.
    auto bitFrom = [](const THFSFileRecord* Other) {
      return Other && (Other->fFlags & HFS_FILE_UNKNOWN) ? HFS_FILE_CROSSLINK_WITH_UNKNOWN
                                                          : HFS_FILE_CROSSLINK_WITH_NORMAL;
    };
    for (size_t i = 0; i + 1 < n; ++i) {
      THFSFileRecord* a = runs[i].pFR;
      if (!(a && (a->fFlags & kBoth) == kBoth)) {
        const Cardinal end = runs[i].pRR->LCN + runs[i].pRR->Size;  // wraps past the last block
        // The runs are sorted by first block, so the scan stops at the first one that starts at or
        // after the end. A run of 10 blocks at 100 ends at 110: one starting at 105 overlaps, one
        // starting at 110 does not.
        for (size_t j = i + 1; j < n && runs[j].pRR->LCN < end; ++j) {
          THFSFileRecord* b = runs[j].pFR;
          if (a) a->fFlags |= bitFrom(b);
          if (b) b->fFlags |= bitFrom(a);
        }
      }
      done += 1;
      if ((i & 1023) == 0 && !Report(S, EP_FILES_HFS_SEARCHING_CROSSLINKS, S.CurPos + std::llround(done * K)))
        return;
    }
  }
  StepEnd(S, PART_CROSSLINKS);
}

// ---- ProcessRawFiles --------------------------------------------------------------------------------------

bool THFSFilesFSAdapter::IsStartClusterOfFile(Cardinal Cluster, std::string& Extension) const {
  Extension.clear();
  // Needs FFileClusters sorted by the first block of the data fork and without files that have an
  // empty data fork. ProcessRawFiles fills it for the time of one partition.
  auto it = std::lower_bound(FFileClusters.begin(), FFileClusters.end(), Cluster,
                             [](const THFSFileRecord* f, Cardinal c) { return f->fDataFork.RunList[0].LCN < c; });
  if (it == FFileClusters.end() || (*it)->fDataFork.RunList[0].LCN != Cluster) return false;
  const std::u16string name = (*it)->fKeyName ? std::u16string((*it)->fKeyName) : std::u16string();
  const size_t dot = name.rfind(u'.');
  // The extension keeps its dot and starts at the last one, so "a.tar.gz" gives ".gz". A name
  // without a dot still returns true, with an empty extension.
  if (dot != std::u16string::npos) Extension = WideToUtf8(name.substr(dot));
  return true;
}

void THFSFilesFSAdapter::ProcessRawFiles(TStep& S, TStream64& Disk, TScanResult& R) {
  if (!StepStart(S, EP_FILES_HFS_PROCESSING_RAW_FILES)) return;
  const Int64 maxRaw = FOwner ? FOwner->MaxRAWFileSize() : 0;
  if (maxRaw > 0 && R.RawFiles()) {
    const Cardinal bps = std::max<Cardinal>(R.BytesPerSector(), 1);
    const double share = double(S.MaxPos) * PART_RAW_FILES / double(FPartitions.size());
    for (size_t p = 0; p < FPartitions.size(); ++p) {
      THFSFilesPartition& P = FPartitions[p];
      const Cardinal spc = std::max<Cardinal>(P.SPC, 1);
      const Int64 base = S.CurPos + std::llround(double(p) * share);
      FFileClusters.clear();
      // Collects the blocks in use by known files, the catalog and the extents file. Runs without
      // a place on the disk or without length are left out.
      TRunList busy;
      for (THFSFileRecord* f : P.FileRecords) {
        if (!f->fDataFork.RunList.empty()) FFileClusters.push_back(f);
        for (const TForkStream* fork : {&f->fDataFork, &f->fResFork})
          for (const auto& r : fork->RunList)
            if (r.LCN != BAD_LCN && r.Size) busy.push_back(r);
      }
      for (const TRunList* l : {&P.CatFileRunList, &P.ExtFileRunList})
        for (const auto& r : *l)
          if (r.LCN != BAD_LCN && r.Size) busy.push_back(r);
      SortRunList(busy);
      std::stable_sort(FFileClusters.begin(), FFileClusters.end(), [](const THFSFileRecord* A, const THFSFileRecord* B) {
        return A->fDataFork.RunList[0].LCN < B->fDataFork.RunList[0].LCN;
      });
      TRawFilesProcessor proc;
      bool& cancel = *S.Cancel;
      proc.Process(P.ZeroLCN, spc, bps, P.TotalClusters, busy, R.RawFiles(), Disk, maxRaw,
                   [this](Cardinal Cluster, std::string& Ext) { return IsStartClusterOfFile(Cluster, Ext); },
                   [&](Int64 Max, Int64 Position, bool& Cancel) {
                     // The processor counts on its own scale, which is mapped onto this
                     // partition's share: position 50 of 200 with a share of 1000 reports base +
                     // 250.
                     if (!S.OnProgress || !*S.OnProgress) return;
                     (*S.OnProgress)(EP_FILES_HFS_PROCESSING_RAW_FILES, S.MaxPos,
                                     base + (Max > 0 ? std::llround(double(Position) * share / double(Max)) : 0), {},
                                     Cancel);
                   },
                   cancel);
      FFileClusters.clear();
      if (cancel) return;
      // Nothing was carved here, so no empty "Raw Files" folder is added.
      if (proc.GetFoldersCount() == 0) continue;
      auto newRawDir = [&](const std::u16string& Name) {
        THFSDirRecord* d = NewDirRecord();
        d->dFlags = HFS_DIR_ARTIFACT | HFS_DIR_RAW;
        d->dKeyName = AddName(Name);
        P.ExtraDirs.push_back(d);
        return d;
      };
      THFSDirRecord* rawRoot = newRawDir(u"Raw Files");
      PutDir(P.RootDir, rawRoot);
      std::vector<THFSDirRecord*> folders;
      // All folders are created before any is linked, because a parent index may point to a later
      // entry. An index out of range puts the folder straight under "Raw Files".
      for (Integer i = 0; i < proc.GetFoldersCount(); ++i) folders.push_back(newRawDir(proc.GetFolder(i).Name));
      for (Integer i = 0; i < proc.GetFoldersCount(); ++i) {
        const Integer parent = proc.GetFolder(i).ParentIndex;
        PutDir(parent >= 0 && parent < Integer(folders.size()) ? folders[size_t(parent)] : rawRoot, folders[size_t(i)]);
      }
      for (Integer i = 0; i < proc.GetFilesCount(); ++i) {
        const TRawFile rf = proc.GetFiles(i);
        if (!rf.FileType) continue;
        THFSFileRecord* f = NewFileRecord();
        f->fFlags = HFS_FILE_RAW;
        std::u16string name = rf.FileName;
        if (name.empty()) {
          if (TRawFileChecker* checker = rf.FileType->RawFileChecker())
            name = CarvedFileName(*checker, rf.SubType, rf.Index);
          else
            name = u"file" + Utf8ToWide(std::to_string(rf.Index));
        }
        f->fKeyName = AddName(name);
        f->fDataFork.Size = rf.Size;
        // Rounds up to whole clusters: with 8 sectors of 512 bytes, 10000 bytes take 3 clusters of
        // 4096. The count is capped at the largest 32-bit value.
        f->fDataFork.ClustersCnt = Cardinal(std::min<Int64>((rf.Size + Int64(spc) * bps - 1) / (Int64(spc) * bps), 0xFFFFFFFF));
        f->fDataFork.RunList = rf.RunList;
        // In a sparse file a run at block 0 is a hole, not data at the start of the volume, so it
        // gets the marker for runs without a place.
        if (rf.Sparse)
          for (auto& r : f->fDataFork.RunList)
            if (r.LCN == 0) r.LCN = BAD_LCN;
        P.RawFiles.push_back(f);
        const Integer folder = rf.Folder;
        PutFile(folder >= 0 && folder < Integer(folders.size()) ? folders[size_t(folder)] : rawRoot, f);
        proc.FreeFile(i);
      }
    }
  }
  StepEnd(S, PART_RAW_FILES);
}

// ---- CreateStaticNodes ------------------------------------------------------------------------------------

bool THFSFilesFSAdapter::CreateStaticItems(TStaticTree& Parent, THFSDirRecord* pFD, TStep& S) {
  // Stands in for a recursive call. A null Node means the folder has not been opened yet;
  // NextChild remembers where to go on after a subfolder is done.
  struct TFrame {
    THFSDirRecord* Rec;
    TStaticTree* Parent;
    TST_HFSFolder* Node;
    THFSDirRecord* NextChild;
  };
  auto report = [&]() {
    ++FSNCur;
    return Report(S, EP_FILES_HFS_SORTING_FILES, FSNBaseCur + std::llround(double(FSNCur) * FSNProgressK));
  };
  std::vector<TFrame> stack{{pFD, &Parent, nullptr, nullptr}};
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (!top.Node) {
      top.Node = new TST_HFSFolder(top.Parent);
      top.Node->InitializeFromTempFolderRecord(*top.Rec);
      for (THFSFileRecord* f = top.Rec->dFiles; f;) {
        // The next link is read first, because the record is disposed of through its slot a few
        // steps later.
        THFSFileRecord* next = f->fNextInFolder;
        auto* file = new TSL_HFSFile(top.Node);
        file->InitializeFromTempFileRecord(*f);
        if (f->fPThisItem) DisposeFileRecord(*f->fPThisItem);
        f = next;
        if (!report()) {
          // On a stop the list is cut to the files not yet converted, so it does not lead to
          // records already freed.
          top.Rec->dFiles = f;
          return false;
        }
      }
      top.Rec->dFiles = nullptr;
      top.NextChild = top.Rec->dFolders;
    }
    if (THFSDirRecord* child = top.NextChild) {
      // The sibling is noted before the child is entered, as the child's record is gone by the
      // time this frame is on top again.
      top.NextChild = child->dNextInFolder;
      TST_HFSFolder* parentNode = top.Node;
      stack.push_back({child, parentNode, nullptr, nullptr});
      // push_back may move the stack and leave top dangling, so the loop starts over and fetches
      // it again.
      continue;
    }
    TST_HFSFolder* node = top.Node;
    THFSDirRecord* rec = top.Rec;
    stack.pop_back();
    if (rec->dPThisItem) DisposeDirRecord(*rec->dPThisItem);
    // A folder is sorted and counted only after all its subfolders are finished, so the counters
    // are built from the bottom up.
    node->SortChildrensByName();
    node->UpdateSizeCounters();
    if (!report()) return false;
  }
  return true;
}

void THFSFilesFSAdapter::CreateStaticNodes(TStep& S) {
  if (!StepStart(S, EP_FILES_HFS_SORTING_FILES)) return;
  FSNMax = Cardinal(S.MaxPos);
  FSNCur = 0;
  FSNBaseCur = Cardinal(S.CurPos);
  double total = 0;
  for (auto& P : FPartitions) {
    P.Tag = Integer(P.FileRecords.size() + P.DirRecords.size() + P.ExtraDirs.size() + P.RawFiles.size());
    total += P.Tag;
  }
  FSNProgressK = total > 0 ? float(double(S.MaxPos) * PART_TREE / total) : 0;
  for (auto& P : FPartitions) {
    const Cardinal startCur = FSNCur;
    // The slot address shares its memory with the parent pointer, so from here on the records know
    // their slot but no longer their parent. The vectors must not grow, shrink or be sorted until
    // the nodes are made.
    for (auto& f : P.FileRecords) f->fPThisItem = &f;
    for (auto& d : P.DirRecords) d->dPThisItem = &d;
    for (auto& d : P.ExtraDirs) d->dPThisItem = &d;
    for (auto& f : P.RawFiles) f->fPThisItem = &f;
    if (P.RootDir && P.SrcPrt) {
      auto* volume = new TSR_HFSVolume(FOwner);
      volume->InitializeFromHFSPartition(*P.SrcPrt);
      const bool done = CreateStaticItems(*volume, P.RootDir, S);
      // The folder nodes joined the volume before they knew their kind.
      volume->UpdatePointers();
      if (!done) return;
    }
    // Sets the counter to the full record count of this partition, so the next one starts at the
    // right position even if some records were not reached or no volume was made.
    FSNCur = startCur + Cardinal(P.Tag);
  }
  S.CurPos += std::llround(double(S.MaxPos) * PART_TREE);
  Report(S, EP_FILES_HFS_SORTING_FILES, S.CurPos);
}

}  // namespace kw
