// Placement of carved files in a found volume: the shared helpers of the builders that show carved files.
#include "engine/files/KWRawPlacement.h"

#include <algorithm>

#include "engine/devices/KWFilesStreams.h"
#include "engine/foundation/KWUtils.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

namespace {

// Turns carved hits into run lists, names and folder numbers, working on 32-bit cluster numbers
// but adding in 64 bits so that run ends cannot wrap. A file known by its start goes through
// BuildRAWFileRunList; one known by fragments goes through BuildRunList, which closes the gaps
// first and then uses the same fitting for the missing tail. Both only read the sorted occupied
// list, so AddToOccupiedSpace has to be called before the next file is built, or two files can get
// the same clusters. The finished runs feed IdentifyCarvedFile, and TRawFolderPlan counts files
// per group until Finish lays out the folders.
UInt64 EndOf(const TRunListRecord& Run) { return UInt64(Run.LCN) + Run.Size; }

// Narrows without a check, so callers must pass values that fit 32 bits. BuildRAWFileRunList does:
// it appends at a position only when that position lies below an occupied run, the limit or the
// volume's end.
void Append(TRunList& Runs, UInt64 LCN, UInt64 Size) {
  Runs.push_back({static_cast<Cardinal>(LCN), static_cast<Cardinal>(Size)});
}

}  // namespace

// ---- Occupied and free space ----------------------------------------------------------------------

Cardinal ClustersForSize(Int64 Size, Cardinal BytesPerCluster) {
  if (Size <= 0 || BytesPerCluster == 0) return 0;
  // Rounds up: 10000 bytes in clusters of 4096 give (10000 + 4095) / 4096 = 3.
  const UInt64 n = (UInt64(Size) + BytesPerCluster - 1) / BytesPerCluster;
  // A count too large for 32 bits is held at the maximum instead of wrapping to a small number.
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<Cardinal>(n);
}

bool ClusterOfSector(TSector Sector, TSector ZeroLCN, Cardinal SPC, Cardinal& Cluster) {
  // The zero test must come before the remainder, which would divide by zero. With ZeroLCN 63 and
  // SPC 8, sector 79 is cluster 2, while sector 80 lies inside a cluster and is refused. Cluster
  // keeps its old value on false.
  if (SPC == 0 || Sector < ZeroLCN || (Sector - ZeroLCN) % SPC != 0) return false;
  const TSector C = (Sector - ZeroLCN) / SPC;
  // Cluster numbers of run lists are 32-bit.
  if (!FitsIn<Cardinal>(C)) return false;
  Cluster = static_cast<Cardinal>(C);
  return true;
}

Cardinal GetFreeSpaceRunList(Cardinal From, Cardinal Till, TRunList& Free, const TRunList& Occupied) {
  Free.clear();
  if (From >= Till) return 0;
  Integer index = 0;
  UInt64 pos = From;
  // When From lies inside an occupied run, the search for free space begins at that run's end. For
  // [10, 30) with occupied runs 12+3 and 20+5, the result is 10+2, 15+5 and 25+5, 12 clusters in
  // all.
  if (FindBlockInSortedRunList(Occupied, From, index)) pos = EndOf(Occupied[size_t(index++)]);
  Cardinal total = 0;
  for (size_t i = size_t(index); i < Occupied.size() && pos < Till; ++i) {
    const TRunListRecord& run = Occupied[i];
    if (run.LCN >= Till) break;
    if (run.LCN > pos) {
      AddRunListRecord_Sorted(Free, {static_cast<Cardinal>(pos), static_cast<Cardinal>(run.LCN - pos)});
      total += static_cast<Cardinal>(run.LCN - pos);
    }
    // The maximum keeps the position from moving back when a run ends before an earlier one did.
    pos = std::max(pos, EndOf(run));
  }
  // The space after the last occupied run below Till, or the whole rest of the range when no run
  // was met.
  if (pos < Till) {
    AddRunListRecord_Sorted(Free, {static_cast<Cardinal>(pos), static_cast<Cardinal>(Till - pos)});
    total += static_cast<Cardinal>(Till - pos);
  }
  return total;
}

void MergeSortedRunLists(const TRunList& A, const TRunList& B, TRunList& Result) {
  TRunList merged;
  merged.reserve(A.size() + B.size());
  size_t a = 0, b = 0;
  while (a < A.size() && b < B.size()) {
    if (A[a].LCN < B[b].LCN)
      AddRunListRecord_Sorted(merged, A[a++]);
    else
      AddRunListRecord_Sorted(merged, B[b++]);
  }
  for (; a < A.size(); ++a) AddRunListRecord_Sorted(merged, A[a]);
  for (; b < B.size(); ++b) AddRunListRecord_Sorted(merged, B[b]);
  // The merge is built aside and swapped in last, so both sources are read to the end before
  // Result changes.
  Result.swap(merged);
}

void AddToOccupiedSpace(TRunList& Occupied, const TRunList& Runs) {
  TRunList added;
  added.reserve(Runs.size());
  // A run at cluster 0 stands for a hole here; adding it would mark the volume's first clusters as
  // used.
  for (const TRunListRecord& r : Runs)
    if (r.LCN != 0 && r.Size != 0) added.push_back(r);
  if (added.empty()) return;
  std::sort(added.begin(), added.end(), [](const auto& X, const auto& Y) { return X.LCN < Y.LCN; });
  // The runs before the first new one stay where they are; only the tail is merged.
  Integer index = 0;
  // Finds where the first new start belongs. With 5+5, 20+5 and 40+2 occupied and 10+3 added, 5+5
  // stays in place, the other two form the tail, and the sorted add joins 10+3 to the kept run as
  // 5+8.
  FindBlockInSortedRunList(Occupied, added.front().LCN, index);
  // The tail must be copied before the resize below drops it from Occupied.
  TRunList tail(Occupied.begin() + index, Occupied.end());
  Occupied.resize(size_t(index));
  size_t t = 0, n = 0;
  while (t < tail.size() && n < added.size()) {
    if (tail[t].LCN < added[n].LCN)
      AddRunListRecord_Sorted(Occupied, tail[t++]);
    else
      AddRunListRecord_Sorted(Occupied, added[n++]);
  }
  for (; t < tail.size(); ++t) AddRunListRecord_Sorted(Occupied, tail[t]);
  for (; n < added.size(); ++n) AddRunListRecord_Sorted(Occupied, added[n]);
}

// Walks upward from Start, taking each gap between occupied runs until Count is met. Start 100,
// Count 10 with 104+6 and 113+7 occupied gives 100+4, 110+3 and 120+3.
Cardinal BuildRAWFileRunList(Cardinal Start, Cardinal Count, const TRunList& Occupied, Cardinal Limit,
                             Cardinal TotalClusters, TRunList& Runs, bool& Beyond) {
  Runs.clear();
  Beyond = false;
  // The replaced limit stays a real limit: a file that reaches the volume's end is then cut short
  // and gets no hole.
  if (Limit != 0 && Limit <= Start) Limit = TotalClusters;
  Integer index = 0;
  // Steps over the run that holds Start while the position stays at Start, so the first gap
  // reaches to the next occupied run. Without the step that gap would be 0 and the file would lose
  // its beginning.
  if (FindBlockInSortedRunList(Occupied, Start, index)) ++index;
  UInt64 pos = Start;
  UInt64 remain = Count;
  UInt64 total = 0;
  while (remain > 0) {
    if (size_t(index) < Occupied.size()) {
      const TRunListRecord& next = Occupied[size_t(index)];
      UInt64 gap;
      // An occupied run at or past Limit no longer bounds the gap; Limit does. If that gap is
      // still too small, the position moves to the run's end, which is not below Limit, and the
      // loop stops.
      if (Limit == 0 || next.LCN < Limit)
        gap = next.LCN > pos ? next.LCN - pos : 0;
      else
        gap = Limit > pos ? Limit - pos : 0;
      if (gap < remain) {
        if (gap > 0) Append(Runs, pos, gap);
        total += gap;
        remain -= gap;
        pos = std::max(pos, EndOf(next));
        ++index;
        if (Limit != 0 && pos >= Limit) break;
      } else {
        Append(Runs, pos, remain);
        total += remain;
        break;
      }
    } else {
      const UInt64 end = Limit != 0 ? Limit : TotalClusters;
      const UInt64 space = end > pos ? end - pos : 0;
      if (space >= remain) {
        Append(Runs, pos, remain);
        total += remain;
      } else {
        if (space > 0) Append(Runs, pos, space);
        total += space;
        // With 1000 clusters, Start 995 and Count 10, the runs are 995+5 and a hole of 5 at
        // cluster 0. The hole counts in the total, so 10 is returned and only Beyond tells that
        // part of the file has no clusters.
        if (Limit == 0) {
          // The volume ends first: the rest of the file is a hole.
          Append(Runs, 0, remain - space);
          total += remain - space;
          Beyond = true;
        }
      }
      break;
    }
  }
  return static_cast<Cardinal>(total);
}

// ---- Fragmented carved files ------------------------------------------------------------------------

bool TRawGapSpace::Secondary(Cardinal, Cardinal, TRunList& Free, Cardinal& Count) const {
  // For a space with a single view: the outputs are emptied, and false makes FillGap use the
  // primary view in both roles.
  Free.clear();
  Count = 0;
  return false;
}

// The list is read through a reference on each call, so it must outlive this object and stay
// sorted.
Cardinal TRunListGapSpace::Primary(Cardinal From, Cardinal Till, TRunList& Free) const {
  return GetFreeSpaceRunList(From, Till, Free, FOccupied);
}

bool TRunListGapSpace::Secondary(Cardinal From, Cardinal Till, TRunList& Free, Cardinal& Count) const {
  // The qualified name calls the base version directly; an unqualified call would come back here
  // without end.
  if (!FDeleted) return TRawGapSpace::Secondary(From, Till, Free, Count);
  Count = GetFreeSpaceRunList(From, Till, Free, *FDeleted);
  return true;
}

namespace {

// The clusters that fill a gap of Gap clusters between the end of fragment H and the start of fragment I.
void FillGap(const TRunListRecord& H, const TRunListRecord& I, Cardinal Gap, const TRawGapSpace& Space,
             TRunList& Fill) {
  // A fragment may end at cluster 2^32, which does not fit; the clamp keeps the start from
  // wrapping to 0 and offering the whole lower volume.
  const Cardinal from = static_cast<Cardinal>(std::min<UInt64>(EndOf(H), 0xFFFFFFFFu));
  const Cardinal till = I.LCN;
  TRunList primary, secondary, both;
  const Cardinal p = Space.Primary(from, till, primary);
  // A view that holds exactly Gap clusters is taken whole: the primary first, then the secondary,
  // then the intersection of both. Only when none fits exactly is a list cut or extended.
  if (p == Gap) {
    Fill.swap(primary);
    return;
  }
  Cardinal s = 0;
  if (Space.Secondary(from, till, secondary, s)) {
    if (s == Gap) {
      Fill.swap(secondary);
      return;
    }
  } else {
    secondary = primary;  // one view only: the fallbacks are the primary view itself
    s = p;
  }
  const Cardinal g = IntersectRunLists(primary, secondary, both);
  if (g == Gap) {
    Fill.swap(both);
  } else if (Gap < p) {
    // The primary view has too much. With Gap 4 and p 10: s 3 cuts the primary by 6; s 7 and g 5
    // cut the intersection by 1; s 7 and g 2 cut the secondary by 3.
    if (Gap >= s) {
      TBASEProcessor::ShrinkRunList(primary, 0, p - Gap);
      Fill.swap(primary);
    } else if (Gap < g) {
      TBASEProcessor::ShrinkRunList(both, 0, g - Gap);
      Fill.swap(both);
    } else {
      TBASEProcessor::ShrinkRunList(secondary, 0, s - Gap);
      Fill.swap(secondary);
    }
  } else {
    // The primary view is too small, so it is extended by the missing Gap - p clusters, even when
    // the secondary view would have had enough.
    TBASEProcessor::ExtendRunList(primary, I.LCN, Gap - p);
    Fill.swap(primary);
  }
}

}  // namespace

Cardinal FillFragmentGaps(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRawGapSpace& Space,
                          TRunList& Result) {
  Result.clear();
  // Each run needs its offset; a shorter offset list gives an empty result and 0.
  if (Runs.empty() || Offsets.size() < Runs.size()) return 0;
  size_t h = 0;
  TRunList fill;
  for (size_t i = 1; i < Runs.size(); ++i) {
    // An offset of 0 after the first fragment means its place is unknown. The fragment is skipped
    // and h stays at the last placed one, so the next gap spans it: offsets 0, 0, 10 with a first
    // run of 4 clusters leave a gap of 6.
    if (Offsets[i] == 0) continue;
    TBASEProcessor::AddRunListRecord_NonSorted(Result, Runs[h]);
    // Signed 64-bit arithmetic lets fragments that overlap in the file give a negative gap, which
    // adds no fill, instead of a huge unsigned one.
    const Int64 gap = Int64(Offsets[i]) - Int64(Offsets[h]) - Int64(Runs[h].Size);
    if (gap > 0) {
      FillGap(Runs[h], Runs[i], static_cast<Cardinal>(gap), Space, fill);
      for (const TRunListRecord& r : fill) TBASEProcessor::AddRunListRecord_NonSorted(Result, r);
    }
    h = i;
  }
  // The loop adds a fragment only once its successor is found, so the last placed one is still
  // due. Fragments of unknown place after it are left out too.
  TBASEProcessor::AddRunListRecord_NonSorted(Result, Runs[h]);
  return static_cast<Cardinal>(RunListClusters(Result));
}

Cardinal BuildRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRawGapSpace& Space,
                      const TRunList& Occupied, Cardinal Needed, Cardinal TotalClusters, Cardinal Limit,
                      TRunList& Result, bool& Beyond) {
  Beyond = false;
  Cardinal total = FillFragmentGaps(Runs, Offsets, Space, Result);
  // Fragments that already hold more than Needed are returned uncut. An empty result has no last
  // run to continue from.
  if (total >= Needed || Result.empty()) return total;
  const UInt64 after = EndOf(Result.back());
  // No 32-bit start exists past this end, so the file stays short.
  if (after > 0xFFFFFFFFull) return total;
  TRunList rest;
  total += BuildRAWFileRunList(static_cast<Cardinal>(after), Needed - total, Occupied, Limit, TotalClusters, rest,
                               Beyond);
  for (const TRunListRecord& r : rest) TBASEProcessor::AddRunListRecord_NonSorted(Result, r);
  return total;
}

Cardinal BuildRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets, const TRunList& Occupied,
                      const TRunList* DeletedSpace, Cardinal Needed, Cardinal TotalClusters, Cardinal Limit,
                      TRunList& Result, bool& Beyond) {
  // The view only borrows both lists and is needed no longer than the call below.
  const TRunListGapSpace space(Occupied, DeletedSpace);
  return BuildRunList(Runs, Offsets, space, Occupied, Needed, TotalClusters, Limit, Result, Beyond);
}

// ---- Known files --------------------------------------------------------------------------------------

std::string FileNameExtension(const std::u16string& Name) {
  // The last dot counts and stays in the result: "a.tar.gz" gives ".gz", and a name that begins
  // with its only dot is returned whole.
  const size_t dot = Name.rfind(u'.');
  if (dot == std::u16string::npos) return {};
  return WideToUtf8(Name.substr(dot));
}

bool IsBeginningOfFile(Integer Count, const std::function<Cardinal(Integer)>& FirstCluster,
                       const std::function<std::u16string(Integer)>& Name, Cardinal Cluster,
                       const std::string& ExtList) {
  // Searches for the first entry whose first cluster is not below Cluster. For first clusters 5,
  // 8, 8, 12 and Cluster 8 it ends at index 1, and the scan below then tests both entries that
  // share the cluster.
  Integer lo = 0, hi = Count;
  while (lo < hi) {
    const Integer mid = lo + (hi - lo) / 2;
    if (FirstCluster(mid) < Cluster)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (Integer i = lo; i < Count && FirstCluster(i) == Cluster; ++i)
    if (IsExtensionInList(FileNameExtension(Name(i)), ExtList)) return true;
  return false;
}

// ---- Naming and sub-typing ----------------------------------------------------------------------------

TRawFileIdentity IdentifyCarvedFile(TRawFileChecker& Checker, TStream64& Disk, const TRawVolumeGeometry& Geometry,
                                    const TRunList& Runs, bool Sparse, Int64 Size, Integer CacheSize,
                                    bool NameAfterSubType) {
  TRawFileIdentity id;
  // A fresh stream per question: a checker may leave the position anywhere.
  auto ask = [&](auto&& Question) {
    // The Sparse choice makes runs at cluster 0 read as holes instead of the volume's first
    // clusters. Both streams end with the question, so a checker must not keep the one it is
    // given.
    TKWRunListFileStream file(std::u16string(), 0, 0, 0, &Disk, false, Geometry.ZeroLCN, Geometry.SPC, Runs,
                              Sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, Size, Geometry.BPS);
    TBufferedReadStream64 cached(file, CacheSize);
    Question(static_cast<TStream64&>(cached));
  };
  if (Checker.SubTypesCount() > 0) {
    ask([&](TStream64& S) { id.SubType = Checker.DetermineSubType(S, &id.Name); });
    // Any negative answer becomes -1, the value CarvedFileName and the folder groups can rely on
    // for the type itself.
    if (id.SubType < 0) id.SubType = -1;
    // An unselected sub type ends the work early and saves the extra read for a name; the caller
    // has to look at Selected.
    if (id.SubType >= 0 && !Checker.SubTypeGetSelectedForRecovery(id.SubType)) {
      id.Selected = false;
      return id;
    }
    // Without NameAfterSubType, a checker with sub types is never asked to extract a name, even
    // when it found neither sub type nor name.
    if (!NameAfterSubType || !id.Name.empty()) return id;
  }
  if (Checker.CanTryToExtractFileName()) ask([&](TStream64& S) { id.Name = Checker.ExtractFileName(S); });
  return id;
}

std::u16string CarvedFileName(TRawFileChecker& Checker, Integer SubType, Integer Number) {
  // Nothing is put between number and extension, so the extension must bring its own dot.
  const std::string ext = SubType >= 0 ? Checker.SubTypeCommonExt(SubType) : Checker.CommonExt();
  return u"file" + Utf8ToWide(std::to_string(Number) + ext);
}

// ---- Typed folders ------------------------------------------------------------------------------------

TRawFolderPlan::TRawFolderPlan(Integer FilesPerFolder, Integer FirstNumber)
    : FFilesPerFolder(FilesPerFolder > 0 ? FilesPerFolder : 0x7FFFFFFF), FFirstNumber(FirstNumber) {}

Integer TRawFolderPlan::AddGroup(const void* Type, Integer SubType, const std::u16string& Name) {
  // Type is kept only as a key to compare. Duplicate keys are not refused, but FindGroup then
  // answers the first such group.
  FGroups.push_back({Type, SubType, Name, 0});
  return Integer(FGroups.size()) - 1;
}

Integer TRawFolderPlan::FindGroup(const void* Type, Integer SubType) const {
  for (size_t i = 0; i < FGroups.size(); ++i)
    if (FGroups[i].Type == Type && FGroups[i].SubType == SubType) return Integer(i);
  return -1;
}

Integer TRawFolderPlan::AddFile(Integer Group) {
  // A group of -1, as FindGroup gives for no match, turns into a huge index, and at() throws.
  TGroup& g = FGroups.at(size_t(Group));
  // The number is taken before the count grows, so a group's first file gets FFirstNumber. Its
  // folder stays -1 until Finish.
  FFiles.push_back({Group, FFirstNumber + g.Count++, -1});
  return Integer(FFiles.size()) - 1;
}

Integer TRawFolderPlan::FileNumber(Integer File) const { return FFiles.at(size_t(File)).Number; }

Integer TRawFolderPlan::FileFolder(Integer File) const { return FFiles.at(size_t(File)).Folder; }

void TRawFolderPlan::Finish() {
  FFolders.clear();
  // Per group: its folder and, when its files need more than one, its first numbered sub-folder.
  std::vector<Integer> groupFolder(FGroups.size(), -1), firstSub(FGroups.size(), -1);
  for (size_t i = 0; i < FGroups.size(); ++i) {
    const TGroup& g = FGroups[i];
    if (g.Count == 0) continue;
    groupFolder[i] = Integer(FFolders.size());
    FFolders.push_back({g.Name, -1});
    // A group of exactly FFilesPerFolder files still needs no sub-folders.
    if (g.Count <= FFilesPerFolder) continue;
    firstSub[i] = Integer(FFolders.size());
    // With 400 files per folder and numbers from 1, a group of 900 gets "1-400", "401-800" and
    // "801-900", stored one after another behind the group's folder.
    for (Integer first = 0; first < g.Count; first += FFilesPerFolder) {
      const Integer last = std::min(g.Count, first + FFilesPerFolder) - 1;
      FFolders.push_back({Utf8ToWide(std::to_string(FFirstNumber + first) + "-" + std::to_string(FFirstNumber + last)),
                          groupFolder[i]});
    }
  }
  for (TFile& f : FFiles) {
    const size_t g = size_t(f.Group);
    // Relies on the sub-folders being consecutive: file 400 gives 399 / 400 = 0, the first one,
    // and file 401 gives 400 / 400 = 1, the second.
    f.Folder = firstSub[g] < 0 ? groupFolder[g] : firstSub[g] + (f.Number - FFirstNumber) / FFilesPerFolder;
  }
}

}  // namespace kw
