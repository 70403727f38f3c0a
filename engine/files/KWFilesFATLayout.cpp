// The FAT tree builder: the clusters of every file. Live files follow their FAT chains; carved files the scan
// found at the start of a cluster take part as raw descriptors; the descriptors that share a first cluster
// share a run list; deleted files whose clusters are still free are taken as contiguous; the rest follow the
// virtual FAT's chain rules.
#include <malloc.h>

#include <algorithm>
#include <unordered_map>

#include "engine/files/KWFilesFATProcessor.h"

namespace kw {

namespace {

// 16 bytes below 4 GB, so that a carved file's size fits the 32-bit length of a descriptor.
constexpr Int64 MAX_FAT_RAW_FILE_SIZE = 0xFFFFFFF0;

// Rounds up: 5000 bytes in clusters of 4096 need 2, and 0 bytes need none. The sum is 64-bit, so
// lengths close to 4 GB don't wrap. BytesPerCluster must not be 0.
Cardinal ClustersFor(UInt64 Length, Cardinal BytesPerCluster) {
  return Cardinal((Length + BytesPerCluster - 1) / BytesPerCluster);
}

Cardinal RunListCount(const TRunList& R) { return Cardinal(std::min<UInt64>(RunListClusters(R), 0xFFFFFFFFu)); }

// Data clusters start at 2, so a run at cluster 0 marks a hole.
bool HasSparseRun(const TRunList& R) {
  return std::any_of(R.begin(), R.end(), [](const TRunListRecord& Run) { return Run.LCN == 0; });
}

// Wants every run inside clusters 2 to TotalClusters - 1. A hole fails the test, an empty list
// passes it.
bool RunsWithin(const TRunList& R, Cardinal TotalClusters) {
  return std::all_of(R.begin(), R.end(), [&](const TRunListRecord& Run) {
    return Run.LCN >= 2 && UInt64(Run.LCN) + Run.Size <= TotalClusters;
  });
}

// ".jpg" of a file name, narrowed; empty when it has none or it is not plain ASCII.
std::string ExtensionOf(std::u16string_view Name) {
  // The last dot counts: a.tar.gz gives ".gz". Characters before it may be outside ASCII.
  const size_t dot = Name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  std::string ext;
  for (size_t i = dot; i < Name.size(); ++i) {
    if (Name[i] >= 0x80) return {};
    ext.push_back(char(Name[i]));
  }
  return ext;
}

// Sectors in 64 bits; cluster numbers stay 32-bit (FAT's are 28-bit).
struct TLayoutGeometry {
  TSector SecondClust;
  // T is one past the highest cluster number, so the partition holds T - 2 data clusters.
  Cardinal SPC, Log2, T, BPC;
  TSector DataEnd() const { return SecondClust + UInt64(T - 2) * SPC; }
  bool StartsCluster(TSector Sector) const {
    // The mask works only for a power of two. With SecondClust 100 and SPC 8, sector 124 starts a
    // cluster (24 & 7 is 0) and 125 does not.
    return Sector >= SecondClust && ((Sector - SecondClust) & (SPC - 1)) == 0;
  }
  // Needs a sector at or after SecondClust; with the same numbers sector 124 gives (24 >> 3) + 2 =
  // 5.
  Cardinal ClusterOf(TSector Sector) const { return static_cast<Cardinal>(((Sector - SecondClust) >> Log2) + 2); }
};

TLayoutGeometry GeometryOf(const TSR_FATPartition& Prt, Cardinal BytesPerSector) {
  return {Prt.SecondClust(), Prt.SectPerClust(), Prt.SectPerClustLog2(), Prt.TotalClusters(),
          Prt.SectPerClust() * BytesPerSector};
}

// Whether the scan could still give a carved file at this hit on FAT: a size unknown or below 4 GB.
bool CountsAsHit(const TRawFileListItem& Item) {
  // Only the kind with a stored length is tested; the others count whatever their size.
  // BuildFilesLayout and CollectRawHits both use this test, which keeps the total and the steps in
  // line.
  return Item.Kind != rikBeginningAndLength || (Item.tLength > 0 && Item.tLength < 0xFFFFFFFFll);
}

}  // namespace

// ---- Run-list helpers ---------------------------------------------------------------------------------

void TFATProcessor::CutRunListTail(TRunList& RunList, Cardinal From, Cardinal To) {
  // From is the list's present cluster count and To the wanted one. Runs of 5 and 3 cut from 8 to
  // 4 lose the whole second run, then one cluster of the first. A To at or above From changes
  // nothing.
  Cardinal excess = From > To ? From - To : 0;
  while (excess > 0 && !RunList.empty()) {
    TRunListRecord& last = RunList.back();
    if (last.Size > excess) {
      last.Size -= excess;
      break;
    }
    excess -= last.Size;
    RunList.pop_back();
  }
}

// Joins the known pieces of a carved file and fills the gaps between them from free space. Offsets
// holds each run's cluster position in the file; after the first run, 0 means that the position is
// not known. Returns the clusters in Result, 0 when the inputs don't match.
Cardinal TFATProcessor::BuildRAWFileRunList(const TRunList& Runs, const std::vector<Cardinal>& Offsets,
                                            TRunList& Result, const TVirtualFAT& VFAT) {
  Result.clear();
  if (Runs.empty() || Offsets.size() != Runs.size()) return 0;
  // c is the last run with a known position. Runs without one are left out, and their room counts
  // as part of the gap.
  size_t c = 0;
  for (size_t i = 1; i < Runs.size(); ++i) {
    if (Offsets[i] == 0) continue;
    AddRunListRecord_NonSorted(Result, Runs[c]);
    // Runs of 2 clusters at 10 and 3 at 20, with offsets 0 and 5, leave a gap of 5 - 0 - 2 = 3
    // clusters, looked for from 12 up to 20.
    const Int64 gap = Int64(Offsets[i]) - Int64(Offsets[c]) - Int64(Runs[c].Size);
    if (gap > 0) {
      const Cardinal from = Runs[c].LCN + Runs[c].Size, to = Runs[i].LCN;
      TRunList X, Y, Z;
      Cardinal cx = 0, cy = 0;
      // When the next run lies before the end of this one there is no space between them; the
      // lists stay empty and X is extended from nothing.
      if (to > from) VFAT.GetFreeSpaceRunlist(from, to, X, Y, cx, cy);
      const Cardinal cz = IntersectRunLists(X, Y, Z);
      const Cardinal g = Cardinal(gap);
      TRunList* fill;
      // A list that fits the gap exactly is taken first. Otherwise, with cx 10, cy 6 and cz 4, a
      // gap of 12 extends X by 2, one of 8 cuts X by 2, one of 5 cuts Y by 1, and one of 3 cuts Z
      // by 1.
      if (cx == g) {
        fill = &X;
      } else if (cy == g) {
        fill = &Y;
      } else if (cz == g) {
        fill = &Z;
      } else if (g >= cx) {
        ExtendRunList(X, to, g - cx);
        fill = &X;
      } else if (cy <= g) {
        ShrinkRunList(X, 0, cx - g);
        fill = &X;
      } else if (cz <= g) {
        ShrinkRunList(Y, 0, cy - g);
        fill = &Y;
      } else {
        ShrinkRunList(Z, 0, cz - g);
        fill = &Z;
      }
      for (const auto& run : *fill) AddRunListRecord_NonSorted(Result, run);
    }
    c = i;
  }
  // The loop adds a run only when a later one has a position, so the last one is still due.
  if (Offsets[c] != 0 || c == 0) AddRunListRecord_NonSorted(Result, Runs[c]);
  return RunListCount(Result);
}

// ---- Groups of descriptors sharing a first cluster ----------------------------------------------------

namespace {

// Finds the next group from the top. FilesIndex and RawIndex are the ends of the parts not yet
// visited, and both arrays must ascend by cluster. Files at 3, 7, 7 and raws at 5, 7 give the
// groups 7 (two files, one raw), 5 (one raw) and 3 (one file).
bool SettleGroup(const std::vector<TFATFileDescriptor*>& Files, const std::vector<TFATFileDescriptor*>& Raws,
                 TStartClusterGroup& G) {
  G.FilesCount = G.RawCount = 0;
  if (G.FilesIndex <= 0 && G.RawIndex <= 0) return false;
  Cardinal c = 0;
  if (G.FilesIndex > 0) c = Files[size_t(G.FilesIndex - 1)]->Cluster;
  if (G.RawIndex > 0) c = std::max(c, Raws[size_t(G.RawIndex - 1)]->Cluster);
  while (G.FilesCount < G.FilesIndex && Files[size_t(G.FilesIndex - 1 - G.FilesCount)]->Cluster == c) ++G.FilesCount;
  while (G.RawCount < G.RawIndex && Raws[size_t(G.RawIndex - 1 - G.RawCount)]->Cluster == c) ++G.RawCount;
  return true;
}

// The members of the current group: the raw descriptors first, then the file entries, largest first.
void GroupMembers(const std::vector<TFATFileDescriptor*>& Files, const std::vector<TFATFileDescriptor*>& Raws,
                  const TStartClusterGroup& G, std::vector<TFATFileDescriptor*>& Out) {
  Out.clear();
  for (Integer i = G.RawIndex - G.RawCount; i < G.RawIndex; ++i) Out.push_back(Raws[size_t(i)]);
  for (Integer i = G.FilesIndex - G.FilesCount; i < G.FilesIndex; ++i) Out.push_back(Files[size_t(i)]);
}

}  // namespace

bool TFATProcessor::FirstStartClusterGroup(const std::vector<TFATFileDescriptor*>& Files,
                                           const std::vector<TFATFileDescriptor*>& Raws, TStartClusterGroup& Group) {
  Group.FilesIndex = Integer(Files.size());
  Group.RawIndex = Integer(Raws.size());
  return SettleGroup(Files, Raws, Group);
}

bool TFATProcessor::NextStartClusterGroup(const std::vector<TFATFileDescriptor*>& Files,
                                          const std::vector<TFATFileDescriptor*>& Raws, TStartClusterGroup& Group) {
  // Steps over the group settled last, so the arrays must keep their order and length between
  // calls.
  Group.FilesIndex -= Group.FilesCount;
  Group.RawIndex -= Group.RawCount;
  return SettleGroup(Files, Raws, Group);
}

// ---- The stage ------------------------------------------------------------------------------------------

void TFATProcessor::BuildFilesLayout(bool XPDelCase, TStream64& Stream, TScanResult& ScanResult,
                                     Int64 MaxRAWFileSize, const TEngineProgress& Progress, bool& Abort) {
  MaxRAWFileSize = std::min(MaxRAWFileSize, MAX_FAT_RAW_FILE_SIZE);
  Int64 Total = 7;
  for (auto& P : FPartitions) {
    P.Tag = 0;
    const TLayoutGeometry G = GeometryOf(*P.Prt, ScanResult.BytesPerSector());
    if (MaxRAWFileSize > 0 && ScanResult.RawFiles()) {
      TRAWSearchIndexArray Index;
      TSR_RawFileType* Type = nullptr;
      for (const TRawFileListItem* It = FindFirstRAWItem(Index, ScanResult.RawFiles(), G.SecondClust, Type); It;
           It = FindNextRAWItem(Index, Type)) {
        const TSector s = Index.front()->Array->GetItemWholeSector(*It);
        // Items come in ascending sector order, so the first one past the data area ends the
        // search.
        if (s >= G.DataEnd()) break;
        if (G.StartsCluster(s) && CountsAsHit(*It)) ++P.Tag;
      }
    }
    std::vector<const TFATFolderReader*> readers{P.Root};
    for (auto* F : P.Folders) readers.push_back(F);
    Total += Int64(P.Folders.size()) + 6 * Int64(P.Tag);
    for (const auto* R : readers)
      for (size_t i = 0, n = R->FileDescriptorsCount(); i < n; ++i) {
        const TFATFileDescriptor& D = *R->FileDescriptor(i);
        if (D.Length == 0) continue;
        // An entry kept for guessing its high word meets only that one pass; the others are
        // weighed for the three group passes and the final one. The group passes step once per
        // group, so this is an upper estimate.
        Total += XPDelCase && (D.Attr & FAT_FILE_REALLY_DELETED) ? 1 : 4;
      }
  }
  TStepProgress Step(Progress, EP_FILES_FAT_BUILDING_FILES, Total, Abort);
  if (!Step.Start()) return Clear();
  for (auto& P : FPartitions) {
    LayoutPartitionFiles(P, XPDelCase, Stream, ScanResult, MaxRAWFileSize, Step);
    // The virtual FAT serves only its own partition's layout, so its memory goes before the next
    // one starts.
    P.VFAT.reset();
    if (Abort) return Clear();
  }
#if defined(__GLIBC__) && !KW_ADDRESS_SANITIZER
  // The layout's working memory lies freed in a few large stretches: given back now, for a few milliseconds,
  // it is not held beside the tree's nodes while they are made from the readers.
  malloc_trim(0);
#endif
  if (!Step.Done()) Clear();
}

namespace {

// One partition's files layout: the virtual FAT, the file entries ascending by first cluster, the raw
// descriptors likewise, and the passes over them; each pass answers false when the step must stop.
struct TFATLayoutWork {
  TVirtualFAT& V;
  TLayoutGeometry G;
  std::vector<TFATFileDescriptor*>& files;
  std::vector<TFATFileDescriptor*>& rawList;
  // Leads from a descriptor to its carved file. Directory entries are not in it, which is how the
  // passes tell the two apart.
  std::unordered_map<const TFATFileDescriptor*, TFATRawDescriptor*>& rawOf;
  TStepProgress& Progress;
  std::vector<TFATFileDescriptor*> group;
  TStartClusterGroup cur;

  // Gives the carved file only when its runs were mapped to clusters; a directory entry and a
  // carved file known by its beginning both give null.
  TFATRawDescriptor* Mapped(const TFATFileDescriptor* D) const {
    auto it = rawOf.find(D);
    return it != rawOf.end() && it->second->Mapped ? it->second : nullptr;
  }
  Cardinal Need(const TFATFileDescriptor* D) const { return ClustersFor(D->Length, G.BPC); }
  bool First() {
    const bool more = TFATProcessor::FirstStartClusterGroup(files, rawList, cur);
    if (more) GroupMembers(files, rawList, cur, group);
    return more;
  }
  bool Next() {
    const bool more = TFATProcessor::NextStartClusterGroup(files, rawList, cur);
    if (more) GroupMembers(files, rawList, cur, group);
    return more;
  }

  bool ShareRunLists() {
    // 3A. A run list in a group serves the members without one that it is long enough for.
    for (bool more = First(); more; more = Next()) {
      // The source is the member with the largest need by its length among those that have a list.
      const TFATFileDescriptor* src = nullptr;
      bool lacking = false;
      for (auto* D : group) {
        if (D->RunList.empty())
          lacking = true;
        else if (!src || Need(D) > Need(src))
          src = D;
      }
      if (lacking && src)
        for (auto* D : group)
          if (D->RunList.empty() && D->Length > 0 && Need(D) <= Need(src)) {
            D->RunList = src->RunList;
            // The copy is cut to the member's own need: a file of 5000 bytes in 4096-byte clusters
            // keeps the first 2.
            TFATProcessor::CutRunListTail(D->RunList, RunListCount(D->RunList), Need(D));
          }
      if (!Progress.Step()) return false;
    }
    return true;
  }
  bool TakeFreeClustersAsContiguous() {
    // 3B. A deleted file whose clusters are all still free is taken as contiguous.
    for (bool more = First(); more; more = Next()) {
      for (auto* D : group) {
        // Reserved entries wait for the runs of a carved file, and a mapped carved file has runs
        // of its own, so neither is taken as contiguous.
        if (!D->RunList.empty() || D->Length == 0 || (D->Attr & FAT_FILE_RESERVED) || Mapped(D)) continue;
        const Cardinal m = Need(D);
        if (D->Cluster < 2 || UInt64(D->Cluster) + m > G.T) continue;
        bool free = true;
        for (Cardinal k = 0; k < m && free; ++k) {
          Cardinal next;
          TFATClusterOwner o;
          V.ReadItemFromVirtualFAT(D->Cluster + k, next, o);
          // A cluster held by this same descriptor counts as free, since its start may already be
          // entered under its name.
          free = o.None() || o.AsFile() == D;
        }
        // The clusters after the first must also be empty in the FAT on disk; the first one is
        // left out of this test.
        if (!free || (m > 1 && V.HasNonEmptyClustersInDiskFat(D->Cluster + 1, m - 1))) continue;
        D->RunList = {{D->Cluster, m}};
        // Entered at once, so that the groups still to come, with lower first clusters, find these
        // clusters taken.
        V.WriteFileRunListToVirtualFAT(*D, D->RunList);
      }
      if (!Progress.Step()) return false;
    }
    return true;
  }
  bool BuildChains() {
    // 3C. The members still without clusters share the group's longest list, extended along the chain.
    for (bool more = First(); more; more = Next()) {
      bool lacking = false;
      TFATFileDescriptor* largest = nullptr;
      for (auto* D : group) {
        lacking |= D->RunList.empty() && D->Length > 0;
        if (!largest || D->Length > largest->Length) largest = D;
      }
      if (lacking) {
        TRunList src;
        Cardinal have = 0;
        // Looks for the longest list in the group. A mapped carved file offers its pieces with the
        // gaps filled, which is how a reserved entry gets its runs.
        for (auto* D : group) {
          TRunList r;
          Cardinal n = 0;
          if (TFATRawDescriptor* M = Mapped(D))
            n = TFATProcessor::BuildRAWFileRunList(M->MappedRuns, M->Offsets, r, V);
          else if (!D->RunList.empty())
            n = RunListCount(r = D->RunList);
          if (n > have) {
            src = std::move(r);
            have = n;
          }
        }
        const Cardinal need = Need(largest);
        bool ended = false;
        if (have < need) {
          if (have == 0) {
            V.BuildTailRunList(largest->Cluster, need, *largest, src, ended);
          } else if (src.back().LCN == 0) {
            // A list ending in a hole has no last cluster to go on from, so the rest becomes a
            // hole too and counts as a broken chain.
            src.push_back({0, need - have});
            ended = true;
          } else {
            TRunList ext;
            // The chain is asked for from the last known cluster, so one more is requested and the
            // first dropped again. With 3 of 5 clusters known and the last at 50, a result of 3
            // from 50 becomes 2 from 51.
            V.BuildTailRunList(src.back().LCN + src.back().Size - 1, need - have + 1, *largest, ext, ended);
            if (!ext.empty() && ext.front().LCN != 0) {
              if (--ext.front().Size == 0) ext.erase(ext.begin());
              else ++ext.front().LCN;
            }
            AddRunList(src, ext);
          }
        }
        const Cardinal srcCount = RunListCount(src);
        // Goes backwards, so file entries are entered in the virtual FAT before the carved files
        // of the group.
        for (auto it = group.rbegin(); it != group.rend(); ++it) {
          TFATFileDescriptor* D = *it;
          if (!D->RunList.empty() || D->Length == 0) continue;
          D->RunList = src;
          TFATProcessor::CutRunListTail(D->RunList, srcCount, Need(D));
          V.WriteFileRunListToVirtualFAT(*D, D->RunList);
          // Looks at the list after the cut: a short member that ends before the hole is not
          // marked.
          if (ended && HasSparseRun(D->RunList)) D->Attr |= FAT_FILE_CORRUPTED;
        }
      }
      if (!Progress.Step()) return false;
    }
    return true;
  }
  // Gives clusters to the descriptors the group passes left without any. maxClusters must be at
  // least 1, as 1 is subtracted from it.
  bool LayoutRemaining(Cardinal maxClusters) {
    // 4. What is left, from the highest first cluster down; a raw descriptor before an entry of its cluster.
    for (bool more = First(); more; more = Next()) {
      for (auto* D : group) {
        if (!D->RunList.empty()) continue;
        if (auto it = rawOf.find(D); it != rawOf.end()) {
          TFATRawDescriptor& R = *it->second;
          if (!R.Mapped) {
            const Cardinal n = V.CreateSimpleRAWFile(D->Cluster, maxClusters - 1, D, D->RunList);
            // The size of a carved file with no known end follows from the clusters it got,
            // multiplied in 64 bits and capped at the 32-bit maximum.
            D->Length = Cardinal(std::min<UInt64>(UInt64(n) * G.BPC, 0xFFFFFFFFu));
          } else if (!(D->Attr & FAT_FILE_FIRST_CLUST_XLINK)) {
            TRunList r;
            const Cardinal n = TFATProcessor::BuildRAWFileRunList(R.MappedRuns, R.Offsets, r, V);
            if (n < maxClusters && !r.empty() && r.back().LCN != 0) {
              TRunList ext;
              const Cardinal last = r.back().LCN + r.back().Size - 1;
              V.CreateSimpleRAWFile(last, maxClusters - n, D, ext);
              if (!ext.empty()) {
                // The extension starts with the last cluster already in r, which is taken off so
                // that it doesn't appear twice.
                if (--ext.front().Size == 0) ext.erase(ext.begin());
                else ++ext.front().LCN;
              }
              AddRunList(r, ext);
            }
            D->RunList = std::move(r);
            // Only an unknown length is worked out from the clusters; a length found by the scan
            // stays.
            if (D->Length == 0)
              D->Length = Cardinal(std::min<UInt64>(RunListClusters(D->RunList) * G.BPC, 0xFFFFFFFFu));
            V.WriteFileRunListToVirtualFAT(*D, D->RunList);
          }
          continue;
        }
        V.BuildFileRunList(*D);
        if (!Progress.Step()) return false;
      }
    }
    return true;
  }
  bool GuessHighWords(std::vector<TFATFileDescriptor*>& deleted) {
    // 5. XP case: a deleted entry's high word is guessed from the clusters nobody else holds.
    for (auto* D : deleted) {
      const Cardinal c = D->Cluster;
      // With T 200000 and a stored cluster of 5 there are 1 + (199995 >> 16) = 4 candidates: 5,
      // 65541, 131077 and 196613.
      Cardinal count = c < G.T ? 1 + ((G.T - c) >> 16) : 1;
      Cardinal k = 0;
      // Clusters 0 and 1 hold no data, so such a low word needs a high word of at least 1.
      if (c < 2) {
        k = 1;
      }
      bool placed = false;
      for (; k < count; ++k) {
        const UInt64 cand = UInt64(c) + (UInt64(k) << 16);
        if (cand < 2 || cand >= G.T) continue;
        Cardinal next;
        TFATClusterOwner o;
        V.ReadItemFromVirtualFAT(Cardinal(cand), next, o);
        if (o.AsFolder()) continue;
        if (TFATFileDescriptor* F = o.AsFile()) {
          // A cluster may be taken from a carved file, or from a deleted file that doesn't start
          // there. Folders, live files and the start of another deleted file keep theirs.
          const bool fits = (F->Attr & FAT_FILE_RAW) || ((F->Attr & FAT_FILE_DELETED) && F->Cluster != Cardinal(cand));
          if (!fits) continue;
        }
        D->Cluster = Cardinal(cand);
        V.BuildFileRunList(*D);
        placed = true;
        break;
      }
      // When no candidate fits, the list is built from the cluster as stored.
      if (!placed && D->RunList.empty() && D->Length > 0) V.BuildFileRunList(*D);
      if (!Progress.Step()) return false;
    }
    return true;
  }
};

}  // namespace

void TFATProcessor::LayoutPartitionFiles(TFATPrtData& P, bool XPDelCase, TStream64& Stream, TScanResult& ScanResult,
                                         Int64 MaxRAWFileSize, TStepProgress& Progress) {
  if (!P.VFAT) return;
  TVirtualFAT& V = *P.VFAT;
  const TLayoutGeometry G = GeometryOf(*P.Prt, ScanResult.BytesPerSector());
  // The cluster size is a divisor in all the passes, so a zero ends the work here.
  if (G.BPC == 0) return;

  // 1. Owners and chains.
  V.ClearVFAT();
  std::vector<TFATFileDescriptor*> files, deleted;
  TFATFoldersArray readers{P.Root};
  readers.insert(readers.end(), P.Folders.begin(), P.Folders.end());
  readers.insert(readers.end(), P.AdditionalFolders.begin(), P.AdditionalFolders.end());
  if (P.UnknownFolder) readers.push_back(P.UnknownFolder);
  for (auto* R : readers) {
    V.WriteFolderClustersAndFileClusters(*R, files, deleted);
    if (R != P.Root && !Progress.Step()) return;
  }
  // Outside the XP case the stored clusters of deleted entries are used as they are, so these
  // entries join the ordinary ones. Otherwise they wait for GuessHighWords.
  if (!XPDelCase) {
    files.insert(files.end(), deleted.begin(), deleted.end());
    deleted.clear();
  }
  std::stable_sort(files.begin(), files.end(), [](const TFATFileDescriptor* A, const TFATFileDescriptor* B) {
    return CompareFATFileDescriptors(*A, *B) < 0;
  });

  // 2. Carved files at cluster starts.
  TFATRawDescriptors raws;
  // Must come after the sort, because the hits are matched with the entries by binary search.
  if (MaxRAWFileSize > 0 && ScanResult.RawFiles() && !CollectRawHits(P, ScanResult, files, raws, Progress)) return;
  std::vector<TFATFileDescriptor*> rawList;
  std::unordered_map<const TFATFileDescriptor*, TFATRawDescriptor*> rawOf;
  for (auto& r : raws) {
    // rawList and rawOf only point into raws, which owns the descriptors and has to outlive the
    // passes.
    rawList.push_back(r->D.get());
    rawOf[r->D.get()] = r.get();
  }
  std::stable_sort(rawList.begin(), rawList.end(),
                   [](const TFATFileDescriptor* A, const TFATFileDescriptor* B) { return A->Cluster < B->Cluster; });
  TFATLayoutWork W{V, G, files, rawList, rawOf, Progress, {}, {}};
  // 3. Passes over the groups of descriptors that share a first cluster.
  if (!W.ShareRunLists() || !W.TakeFreeClustersAsContiguous() || !W.BuildChains()) return;
  // Rounds up, so 10000 bytes in 4096-byte clusters give 3. If the rounded sum would pass 32 bits
  // it rounds down instead: 0xFFFFFFF0 gives 1048575. The minimum of 1 keeps the later subtraction
  // from wrapping.
  const Cardinal maxClusters = Cardinal(std::max<Int64>(
      1, UInt64(MaxRAWFileSize) + G.BPC - 1 > 0xFFFFFFFFull ? MaxRAWFileSize / G.BPC
                                                             : (MaxRAWFileSize + G.BPC - 1) / G.BPC));
  // The guesses come last, when the other files have their clusters and the free ones are known.
  if (!W.LayoutRemaining(maxClusters) || !W.GuessHighWords(deleted)) return;

  // 7. Carved files under "Raw Files"; the descriptors no folder took are freed with raws.
  if (!raws.empty()) PlaceRawFiles(P, Stream, ScanResult, raws, Progress);
}

// Turns the hits at cluster starts into raw descriptors, or gives their runs to a matching
// directory entry. Files must be sorted by first cluster. Returns false when the step is to stop.
bool TFATProcessor::CollectRawHits(TFATPrtData& P, TScanResult& ScanResult,
                                   const std::vector<TFATFileDescriptor*>& Files, TFATRawDescriptors& Raws,
                                   TStepProgress& Progress) {
  TVirtualFAT& V = *P.VFAT;
  const TLayoutGeometry G = GeometryOf(*P.Prt, ScanResult.BytesPerSector());
  const TSector ZeroLCN = G.SecondClust - 2 * TSector(G.SPC);
  TRAWSearchIndexArray Index;
  TSR_RawFileType* Type = nullptr;
  for (const TRawFileListItem* It = FindFirstRAWItem(Index, ScanResult.RawFiles(), G.SecondClust, Type); It;
       It = FindNextRAWItem(Index, Type)) {
    TSL_RawFilesListArray& Leaf = *Index.front()->Array;
    const TSector s = Leaf.GetItemWholeSector(*It);
    if (s >= G.DataEnd()) break;
    TRawFileChecker* Checker = Type ? Type->RawFileChecker() : nullptr;
    if (!G.StartsCluster(s)) continue;
    if (!Checker) {
      if (CountsAsHit(*It) && !Progress.Step()) return false;
      continue;
    }
    const Cardinal c = G.ClusterOf(s);
    // equal_range calls the comparison with the cluster on either side, so the lambda picks the
    // order by the type of its first argument.
    auto range = std::equal_range(Files.begin(), Files.end(), c, [](const auto& A, const auto& B) {
      if constexpr (std::is_same_v<std::decay_t<decltype(A)>, Cardinal>)
        return A < B->Cluster;
      else
        return A->Cluster < B;
    });
    const std::string& ExtList = Type->ExtList();
    auto OfType = [&](const TFATFileDescriptor* D) {
      const std::string ext = ExtensionOf(D->Name.View());
      return !ext.empty() && IsExtensionInList(ext, ExtList);
    };
    bool anyEntry = range.first != range.second, anyWithRuns = false, anyTyped = false;
    for (auto e = range.first; e != range.second; ++e) {
      anyWithRuns |= !(*e)->RunList.empty();
      anyTyped |= (*e)->RunList.empty() && OfType(*e);
    }
    auto NewRaw = [&](Cardinal Length) {
      // The carved file and its descriptor are heap objects, so pointers to them stay valid while
      // Raws grows.
      auto R = std::make_unique<TFATRawDescriptor>();
      R->D = std::make_unique<TFATFileDescriptor>();
      R->D->Cluster = c;
      R->D->Attr = FAT_FILE_RAW;
      R->D->Length = Length;
      R->Item = It;
      R->Checker = Checker;
      Raws.push_back(std::move(R));
      return Raws.back().get();
    };
    TFATRawDescriptor* made = nullptr;
    if (It->Kind == rikBeginningOnly) {
      // Length 0 means unknown; LayoutRemaining sets it once the clusters are found. An entry
      // starting at this cluster takes precedence over such a weak hit.
      if (!anyEntry) made = NewRaw(0);
    } else if (It->Kind == rikBeginningAndLength) {
      const Int64 size = It->tLength;
      if (size > 0 && size <= Int64(0xFFFFFFFFu - G.BPC) && !anyWithRuns && !anyTyped) {
        made = NewRaw(Cardinal(size));
        // A file that fits into one cluster needs no search: its list is complete already.
        if (size <= G.BPC) made->D->RunList = {{c, 1}};
      }
    } else if (It->Kind == rikRunListAndLength && It->fLength >= 0 && It->fLength < 0xFFFFFFFFll && !anyWithRuns) {
      const Cardinal size = Cardinal(It->fLength);
      TRunList runs;
      std::vector<Cardinal> offsets;
      const Cardinal m = MapItemRunListToVolumeStructure(ZeroLCN, G.SPC, G.Log2, Leaf.GetItemWholeRuns(*It), runs, offsets);
      // A count of 0 means that the runs gave no clusters. This test also keeps the m - 1 below
      // from wrapping.
      if (m != 0 && RunsWithin(runs, G.T)) {
        bool reserved = false, usedUp = false;
        const Cardinal sizeClusters = ClustersFor(size, G.BPC);
        for (auto e = range.first; e != range.second; ++e) {
          TFATFileDescriptor* D = *e;
          if (!D->RunList.empty() || !OfType(D)) continue;
          if (size == 0) {
            // With the size unknown, the entry must need at least m clusters: for 3 clusters of
            // 4096 bytes, a length above 8192. Reserving it keeps it out of the contiguous pass.
            if (UInt64(D->Length) > UInt64(m - 1) * G.BPC) D->Attr |= FAT_FILE_RESERVED, reserved = true;
          } else if (sizeClusters > m) {
            if (D->Length <= size) D->Attr |= FAT_FILE_RESERVED, reserved = true;
          } else if (D->Length <= size) {
            // Here the runs cover the whole carved file, so an entry of the right type and no
            // greater length takes them, cut to its own size.
            D->RunList = runs;
            CutRunListTail(D->RunList, m, ClustersFor(D->Length, G.BPC));
            V.WriteFileRunListToVirtualFAT(*D, D->RunList);
            usedUp = true;
          }
        }
        // Runs taken by an entry are not offered a second time as a carved file.
        if (!usedUp) {
          made = NewRaw(size);
          made->Mapped = true;
          made->MappedRuns = runs;
          made->Offsets = std::move(offsets);
          if (reserved) made->D->Attr |= FAT_FILE_FIRST_CLUST_XLINK;
          if (size > 0 && sizeClusters <= m) {
            made->D->RunList = runs;
            CutRunListTail(made->D->RunList, m, sizeClusters);
          }
          // All the mapped runs are entered, not just the part left in RunList after the cut.
          V.WriteFileRunListToVirtualFAT(*made->D, runs);
        }
      }
    }
    if (made) {
      Cardinal next;
      TFATClusterOwner o;
      V.ReadItemFromVirtualFAT(c, next, o);
      // Claims the first cluster only if nobody holds it, so an entry already entered there stays
      // its owner.
      if (o.None()) V.WriteItemToVirtualFAT(c, 0xFFFFFFFF, TFATClusterOwner::File(made->D.get()));
    }
    if (CountsAsHit(*It) && !Progress.Step()) return false;
  }
  return true;
}

}  // namespace kw
