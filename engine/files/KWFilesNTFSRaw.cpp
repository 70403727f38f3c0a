// The NTFS tree builder's steps on the clusters the found files occupy: the crosslink search, and the carved
// files of each volume placed in its free space under "Raw Files".
#include <algorithm>
#include <memory>
#include <utility>

#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWEngineProgress.h"
#include "engine/files/KWFilesNTFSProcessor.h"
#include "engine/files/KWRawPlacement.h"

namespace kw {

namespace {

// Works out which clusters of each volume are taken, flags files that claim the same ones, and
// fits carved hits into what remains. SearchCrosslinks leaves NFilesLayout and DFilesLayout as
// sorted run lists; ProcessRAWFiles reads and extends the first, so the crosslink search has to
// come before it. SplitLargeRawPartitions replaces FPartitions and belongs before carved
// placement, which counts clusters in 32 bits. For each partition ProcessRAWFiles indexes, places
// and names the hits in that order, sharing one TRawWork. P.Tag carries a count from a method's
// sizing loop to its main loop, and a refused progress step makes the method call Clear() and
// return.
#define KW_STEP_OR_STOP(Expr) \
  do {                        \
    if (!(Expr)) {            \
      Clear();                \
      return;                 \
    }                         \
  } while (0)

inline constexpr Integer kRawFilesPerFolder = MAX_UNKNOWN_SUBNODES;
inline constexpr Integer kRawReadCache = 0x10000;

// Streams whose clusters a reader holds: not resident, and not a piece already joined into its stream.
bool HoldsClusters(const TNTFSReaderDataStream& S) {
  return !S.Resident() && (S.Flags & NTFS_DATA_STREAM_ATTRLIST) == 0;
}

// Runs with LCN 0 are left out because they mark sparse ranges that take no clusters.
// SearchCrosslinks calls this once to count and once to collect, so both passes must filter alike
// or the progress total no longer fits.
template <class F>
void ForEachCountedRun(const TNTFSPrtData& P, F Visit) {
  for (const TNTFSFileReaderArray* A : {&P.Files, &P.Folders})
    for (TNTFSFileReader* R : *A)
      R->ForEachStream([&](const TNTFSReaderDataStream& S) {
        if (HoldsClusters(S))
          for (const TRunListRecord& Run : S.RunList)
            if (Run.LCN != 0) Visit(R, Run);
      });
}

// Marks Reader for sharing clusters with Other, by the state of Other.
void MarkCrosslink(TNTFSFileReader& Reader, const TNTFSFileReader& Other) {
  // Deleted is tested first, so sharing with a deleted file never sets the plain crosslink mark;
  // that one is kept for an Other that is neither deleted nor unknown. A deleted and unknown Other
  // sets two marks.
  if (Other.Deleted()) {
    Reader.SetCrosslinkWithDeleted(true);
    if (Other.Unknown()) Reader.SetCrosslinkWithUnknown(true);
  } else if (Other.Unknown()) {
    Reader.SetCrosslinkWithUnknown(true);
  } else {
    Reader.SetCrosslink(true);
  }
}

// The clusters that hold the sectors of the records read.
TRunList MFTClusters(const TSectorSpans& SectorRuns, const TSR_NTFSPartition& Prt) {
  TRunList Out;
  const TSector Zero = Prt.ZeroLCN();
  const Cardinal SPC = std::max<Cardinal>(Prt.SectPerClust(), 1);
  for (const TSectorSpan& Run : SectorRuns) {
    // A span starting before cluster 0 is dropped whole, which also keeps the unsigned
    // subtractions below from wrapping.
    if (Run.Size == 0 || Run.LCN < Zero) continue;
    const UInt64 First = (Run.LCN - Zero) / SPC;
    // Partly covered clusters count whole. With Zero 63 and 8 sectors per cluster, a span of 10
    // sectors at 70 gives First = 7 / 8 = 0 and Last = 16 / 8 = 2, so three clusters.
    const UInt64 Last = (Run.LCN + Run.Size - 1 - Zero) / SPC;
    // Cluster numbers of a run list are 32-bit.
    if (!FitsIn<Cardinal>(Last)) continue;
    AddRunListRecord_Sorted(Out, {Cardinal(First), Cardinal(Last - First + 1)});
  }
  return Out;
}

}  // namespace

// ---- Crosslinks -------------------------------------------------------------------------------------------

bool TNTFSProcessor::HeapSort_XLArray(TXLArray& XL, TStepProgress& Progress) {
  // Sorts in place, ascending by LCN, and takes n / 2 + n - 1 progress steps, a figure the callers
  // build into their totals. Entries with equal LCN may change their order. On a false return the
  // array is only partly sorted and must not be searched.
  const size_t n = XL.size();
  auto Sift = [&](size_t Root, size_t End) {
    // Moves the entry down past its larger child until neither child is larger or no child lies
    // below End.
    for (size_t Child; (Child = 2 * Root + 1) < End; Root = Child) {
      if (Child + 1 < End && XL[Child].RL.LCN < XL[Child + 1].RL.LCN) ++Child;
      if (!(XL[Root].RL.LCN < XL[Child].RL.LCN)) return;
      std::swap(XL[Root], XL[Child]);
    }
  };
  // Entries from n / 2 on have no children, so the heap is built from the last parent back to the
  // root; for n = 5 that is 1, then 0.
  for (size_t Start = n / 2; Start-- > 0;) {
    Sift(Start, n);
    if (!Progress.Step()) return false;
  }
  // The root is the largest entry left; it goes to the end of the unsorted part, and the heap
  // shrinks by one.
  for (size_t End = n; End-- > 1;) {
    std::swap(XL[0], XL[End]);
    Sift(0, End);
    if (!Progress.Step()) return false;
  }
  return true;
}

// XL must be sorted by LCN. On a match Index is the first of the entries with that LCN; otherwise
// it is where Cluster would be inserted, which may equal XL.size().
bool TNTFSProcessor::BinarySearch_XLArray_LCN(const TXLArray& XL, Cardinal Cluster, Integer& Index) {
  const auto At = std::lower_bound(XL.begin(), XL.end(), Cluster,
                                   [](const TXLRecord& R, Cardinal C) { return R.RL.LCN < C; });
  Index = Integer(At - XL.begin());
  return At != XL.end() && At->RL.LCN == Cluster;
}

// The names of the owners and the checker's extension list are consulted only when some entry
// starts exactly at Cluster. An empty XL gives false.
bool TNTFSProcessor::IsBeginningOfFile(const TXLArray& XL, Cardinal Cluster, TRawFileChecker& Checker) {
  Integer Index = 0;
  if (!BinarySearch_XLArray_LCN(XL, Cluster, Index)) return false;
  return kw::IsBeginningOfFile(
      Integer(XL.size()), [&](Integer I) { return XL[size_t(I)].RL.LCN; },
      [&](Integer I) { return XL[size_t(I)].Owner->Name(); }, Cluster, Checker.ExtList());
}

void TNTFSProcessor::SearchCrosslinks(const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    Int64 n = 0;
    ForEachCountedRun(P, [&](TNTFSFileReader*, const TRunListRecord&) { ++n; });
    P.Tag = Integer(std::min<Int64>(n, 0x7FFFFFFF));
    // Collecting takes n steps, the heap sort n / 2 + n - 1 and the sweep n. For n = 4 that is 4 +
    // 5 + 4 = 13 = 3 * 4 + 2 - 1.
    Total += n == 0 ? 1 : 3 * n + n / 2 - 1;
  }
  TStepProgress Step(Progress, EP_FILES_NTFS_SEARCHING_CROSSLINKS, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    P.NFilesLayout.clear();
    P.DFilesLayout.clear();
    if (P.Tag >= 1) {
      TXLArray XL;
      XL.reserve(size_t(P.Tag));
      // KW_STEP_OR_STOP inside the visitor would return from the lambda alone and run Clear() in
      // the middle of the walk. The stop is remembered instead and acted on after it; once set, no
      // further step is reported.
      bool Stopped = false;
      ForEachCountedRun(P, [&](TNTFSFileReader* R, const TRunListRecord& Run) {
        XL.push_back({R, Run});
        Stopped = Stopped || !Step.Step();
      });
      KW_STEP_OR_STOP(!Stopped);
      KW_STEP_OR_STOP(HeapSort_XLArray(XL, Step));
      auto Place = [&](const TXLRecord& X) {
        // Called in ascending LCN order, as the sorted insertion expects. Runs of deleted files
        // are kept apart so that their clusters do not count as occupied by live files.
        AddRunListRecord_Sorted(X.Owner->Deleted() ? P.DFilesLayout : P.NFilesLayout, X.RL);
      };
      const size_t n = XL.size();
      // As starts ascend, the first run at or past End finishes the inner loop. A run at 100 of 10
      // clusters has End 110: one at 109 is marked against it, one at 110 is not. The 64-bit End
      // cannot wrap.
      for (size_t i = 0; i + 1 < n; ++i) {
        const UInt64 End = UInt64(XL[i].RL.LCN) + XL[i].RL.Size;
        for (size_t j = i + 1; j < n && XL[j].RL.LCN < End; ++j) {
          MarkCrosslink(*XL[i].Owner, *XL[j].Owner);
          MarkCrosslink(*XL[j].Owner, *XL[i].Owner);
        }
        Place(XL[i]);
        KW_STEP_OR_STOP(Step.Step());
      }
      // The sweep stops one short because the last run has no successor to compare with. XL is not
      // empty here, since the count in Tag came from the same filter.
      Place(XL[n - 1]);
      KW_STEP_OR_STOP(Step.Step());
    }
    // The clusters of the records read, and then SFilesLayout, join the occupied space only after
    // the sweep, so they block carved files without marking any file as crosslinked.
    MergeSortedRunLists(P.NFilesLayout, MFTClusters(P.MFTLayout, *P.Prt), P.NFilesLayout);
    P.MFTLayout.clear();
    MergeSortedRunLists(P.NFilesLayout, P.SFilesLayout, P.NFilesLayout);
    P.SFilesLayout.clear();
  }
  KW_STEP_OR_STOP(Step.Done());
}

// ---- Carved files -----------------------------------------------------------------------------------------

namespace {

Cardinal SectorsPerCluster(const TSR_NTFSPartition& Prt) { return std::max<Cardinal>(Prt.SectPerClust(), 1); }

// The first sector past the volume's clusters.
UInt64 VolumeEndSector(const TSR_NTFSPartition& Prt) {
  // Widened to 64 bits before multiplying, as a 32-bit cluster count times the sectors per cluster
  // can pass 32 bits.
  return UInt64(Prt.ZeroLCN()) + UInt64(Prt.TotalClusters()) * SectorsPerCluster(Prt);
}

// The carved-file work of one partition. A carved reader's record number is its checker's index in Checkers:
// a checker reference does not fit the 32-bit number.
struct TRawWork {
  TNTFSPrtData& P;
  TStream64& Disk;
  Cardinal BPS;
  TSector ZeroLCN;
  Cardinal SPC, TotalClusters;
  UInt64 EndSector;  // first sector past the volume
  Cardinal BytesPerCluster;
  std::vector<TRawFileChecker*> Checkers;
  // Per index entry: where its item lies and whether it is placed.
  struct TSide {
    TSL_RawFilesListArray* Array;
    TRawFileChecker* Checker;
    bool Settled;
  };
  // Entry k belongs to entry k of Index; both are appended together in IndexRawFiles, and
  // PlaceRawFiles reads them by the same k.
  std::vector<TSide> Side;
  TRawFilesIndex Index;
  // The first clusters of every carved hit on a cluster boundary, ascending: a file of unknown size stops at
  // the next one above it.
  std::vector<Cardinal> Bounds;

  TRawWork(TNTFSPrtData& AP, TStream64& ADisk, Cardinal ABPS)
      : P(AP), Disk(ADisk), BPS(ABPS), ZeroLCN(AP.Prt->ZeroLCN()), SPC(SectorsPerCluster(*AP.Prt)),
        TotalClusters(AP.Prt->TotalClusters()), EndSector(VolumeEndSector(*AP.Prt)), BytesPerCluster(SPC * ABPS) {}

  // Returns the position of Checker, adding it on first use. Checkers only grows, so a number
  // stored in a reader stays valid for FileRawFiles.
  Cardinal CheckerIndex(TRawFileChecker* Checker) {
    const auto At = std::find(Checkers.begin(), Checkers.end(), Checker);
    if (At != Checkers.end()) return Cardinal(At - Checkers.begin());
    Checkers.push_back(Checker);
    return Cardinal(Checkers.size() - 1);
  }

  // Strictly above Cluster, so repeated entries for the same cluster are passed over. With Bounds
  // {10, 10, 25}, 10 gives 25 and 25 gives TotalClusters.
  Cardinal NextBound(Cardinal Cluster) const {
    const auto At = std::upper_bound(Bounds.begin(), Bounds.end(), Cluster);
    return At == Bounds.end() ? TotalClusters : *At;
  }

  // The item's runs in clusters; 0 when they do not lie on this volume.
  Cardinal Map(const TSL_RawFilesListArray& Array, const TRawFileListItem& Item, TRunList& Runs,
               std::vector<Cardinal>& Offsets) const {
    const Cardinal Mapped = TBASEProcessor::MapItemRunListToVolumeStructure(
        ZeroLCN, SPC, P.Prt->SectPerClustLog2(), Array.GetItemWholeRuns(Item), Runs, Offsets);
    if (Mapped == 0) return 0;
    // A single run reaching past the last cluster rejects the whole item rather than shortening
    // it.
    for (const TRunListRecord& R : Runs)
      if (UInt64(R.LCN) + R.Size > TotalClusters) return 0;
    return Mapped;
  }

  // A carved file: a reader when its type is for recovery; its clusters are occupied either way.
  void AddRawFile(TRawFileChecker& Checker, const TRunList& Runs, Int64 Size) {
    if (Runs.empty()) return;
    if (Checker.ForRecovery()) {
      const bool Sparse = std::any_of(Runs.begin(), Runs.end(), [](const TRunListRecord& R) { return R.LCN == 0; });
      auto R = std::make_unique<TNTFSFileReader>();
      // Turns the first cluster back into a disk sector: with ZeroLCN 63, SPC 8 and first cluster
      // 5 it is 63 + 40 = 103.
      const TSector First = ZeroLCN + UInt64(Runs.front().LCN) * SPC;
      R->InitFromData(First, NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE,
                      Sparse ? NTFS_DATA_STREAM_SPARSE : 0, Runs, Size);
      R->SetSelfNo(CheckerIndex(&Checker));
      // The partition's list takes over the bare pointer; FileRawFiles deletes the readers it does
      // not keep.
      P.RawFiles.push_back(R.release());
    }
    // PlaceRawFiles looks for free space in this same layout, so each file added narrows what is
    // left for those placed after it.
    AddToOccupiedSpace(P.NFilesLayout, Runs);
  }
};

// Picks the unnamed data streams whose first cluster is known. ProcessRAWFiles sizes its total
// with the same test, so the two must stay in agreement.
bool CountsClusters(const TNTFSReaderDataStream& S) {
  return S.Name.empty() && HoldsClusters(S) && !(S.Flags & NTFS_DATA_STREAM_INDEX_ALLOCATION) && !S.RunList.empty() &&
         S.RunList.front().LCN != 0;
}

// Phase A: the carved hits inside the volume; those whose clusters are known at once are placed, the others
// go to the index.
bool IndexRawFiles(TNTFSProcessor& Proc, TRawWork& W, TSR_RawFiles& RawFiles, TStepProgress& Step) {
  TXLArray XL;
  if (W.P.Tag == 0) {
    // No carved hit lies on this volume: the files' first clusters are never looked up, so they are neither
    // gathered nor sorted; the progress moves as far as the sort would have moved it.
    Int64 n = 0;
    for (const TNTFSFileReader* R : W.P.Files)
      R->ForEachStream([&](const TNTFSReaderDataStream& S) { n += CountsClusters(S) ? 1 : 0; });
    // The same n / 2 + n - 1 steps as HeapSort_XLArray: 2 + 3 = 5 for n = 4. The n > 0 guard keeps
    // the position from moving back by one.
    if (n > 0 && !Step.SetPosition(Step.Position() + n / 2 + n - 1)) return false;
  } else {
    XL.reserve(W.P.Files.size());
    for (TNTFSFileReader* R : W.P.Files)
      R->ForEachStream([&](const TNTFSReaderDataStream& S) {
        if (CountsClusters(S)) XL.push_back({R, S.RunList.front()});
      });
    if (!TNTFSProcessor::HeapSort_XLArray(XL, Step)) return false;
  }
  TRAWSearchIndexArray Walk;
  TSR_RawFileType* Type = nullptr;
  TRunList Runs;
  std::vector<Cardinal> Offsets;
  for (const TRawFileListItem* Item = Proc.FindFirstRAWItem(Walk, &RawFiles, W.ZeroLCN, Type); Item;
       Item = Proc.FindNextRAWItem(Walk, Type)) {
    TSL_RawFilesListArray* Array = Walk.front()->Array;
    TRawFileChecker* Checker = Type->RawFileChecker();
    if (!Checker) continue;
    const TSector Sector = Array->GetItemWholeSector(*Item);
    // Hits come in ascending sector order, so the first one past the volume ends the walk.
    if (Sector >= W.EndSector) break;
    Cardinal C = 0;
    auto ToIndex = [&](Cardinal Cluster) {
      W.Index.AddItem(Cluster, &Checker->GetCheckerClass(), Item);
      W.Side.push_back({Array, Checker, false});
    };
    if (ClusterOfSector(Sector, W.ZeroLCN, W.SPC, C)) {
      // Recorded before the hit is judged, so a hit that is dropped below still limits the files
      // of unknown size before it. Hits arrive in sector order, which keeps Bounds sorted for
      // NextBound.
      W.Bounds.push_back(C);
      // Where a found file already begins here, by IsBeginningOfFile's verdict, no carved copy is
      // made.
      if (!TNTFSProcessor::IsBeginningOfFile(XL, C, *Checker)) {
        switch (Item->Kind) {
          case rikBeginningOnly:
            ToIndex(C);
            break;
          case rikBeginningAndLength:
            if (Item->tLength <= 0) break;
            // A file that fits in its first cluster needs no search for free space. With 512-byte
            // sectors and SPC 8, 4096 bytes make 8 sectors and are placed now; 4097 make 9 and go
            // to the index.
            if ((UInt64(Item->tLength) + W.BPS - 1) / W.BPS <= W.SPC)
              W.AddRawFile(*Checker, {{C, 1}}, Item->tLength);
            else
              ToIndex(C);
            break;
          case rikRunListAndLength: {
            // A negative length drops the hit. A length of 0 means the size is not known and sends
            // the item to the index, where PlaceRawFiles extends it up to a limit.
            if (Item->fLength < 0) break;
            const Cardinal Mapped = W.Map(*Array, *Item, Runs, Offsets);
            if (Mapped == 0) break;
            if (Item->fLength > 0 && Mapped >= ClustersForSize(Item->fLength, W.BytesPerCluster))
              W.AddRawFile(*Checker, Runs, Item->fLength);
            else
              ToIndex(Runs.front().LCN);
            break;
          }
        }
      }
    }
    if (!Step.Step()) return false;
  }
  // The index is finished before PlaceRawFiles reads from it.
  W.Index.IndexDone();
  return true;
}

// The first Count clusters of a run list.
void CutRunList(TRunList& Runs, Cardinal Count) {
  // Cutting {100, 5}, {200, 10} to 8 clusters leaves {100, 5}, {200, 3}. A list holding fewer than
  // Count clusters stays as it is.
  UInt64 Sum = 0;
  for (size_t i = 0; i < Runs.size(); ++i) {
    if (Sum + Runs[i].Size >= Count) {
      Runs[i].Size = Cardinal(Count - Sum);
      Runs.resize(i + 1);
      return;
    }
    Sum += Runs[i].Size;
  }
}

// Passes 1 and 2 over the index, from its last entry to its first: the files whose free space fits exactly,
// then the rest.
bool PlaceRawFiles(TRawWork& W, Int64 MaxRAWFileSize, TStepProgress& Step) {
  const Integer n = W.Index.Count();
  const Int64 Items = W.P.Tag;
  Int64 Base = Step.Position();
  // Spreads one pass of Items progress units over the n index entries, which may be fewer because
  // some hits were placed or dropped earlier. With Items 10 and n 4, the entries end at 2, 5, 7
  // and 10.
  auto Share = [&](Integer Done) { return Step.SetPosition(Base + (n > 0 ? Items * Done / n : 0)); };
  TRunList Runs, Result;
  std::vector<Cardinal> Offsets;
  bool Beyond = false;
  // Going backwards, later files claim their clusters first, so an earlier file that has to grow
  // finds them occupied.
  for (Integer k = n - 1; k >= 0; --k) {
    const TRawFilesIndexRecord& E = W.Index.GetItem(k);
    TRawWork::TSide& S = W.Side[size_t(k)];
    if (E.Item->Kind == rikBeginningAndLength) {
      const Cardinal Needed = ClustersForSize(E.Item->tLength, W.BytesPerCluster);
      // The free run must start at the hit's own cluster; otherwise that cluster is already taken
      // and the entry is left to the second pass. NextBound keeps the file from running over the
      // next hit.
      if (GetFreeSpaceRunList(E.Cluster, W.NextBound(E.Cluster), Runs, W.P.NFilesLayout) >= Needed &&
          !Runs.empty() && Runs.front().LCN == E.Cluster) {
        CutRunList(Runs, Needed);
        W.AddRawFile(*S.Checker, Runs, E.Item->tLength);
        S.Settled = true;
      }
    } else if (E.Item->Kind == rikRunListAndLength && E.Item->fLength > 0 && W.Map(*S.Array, *E.Item, Runs, Offsets)) {
      BuildRunList(Runs, Offsets, W.P.NFilesLayout, &W.P.DFilesLayout,
                   ClustersForSize(E.Item->fLength, W.BytesPerCluster), W.TotalClusters, 0, Result, Beyond);
      W.AddRawFile(*S.Checker, Result, E.Item->fLength);
      S.Settled = true;
    }
    if (!Share(n - k)) return false;
  }
  Base += Items;
  if (!Step.SetPosition(Base)) return false;
  const Cardinal MaxClusters = ClustersForSize(MaxRAWFileSize, W.BytesPerCluster);
  for (Integer k = n - 1; k >= 0; --k) {
    const TRawFilesIndexRecord& E = W.Index.GetItem(k);
    TRawWork::TSide& S = W.Side[size_t(k)];
    const Cardinal Next = W.NextBound(E.Cluster);
    if (S.Settled) {
    } else if (E.Item->Kind == rikBeginningOnly) {
      // The true size is unknown, so the file gets the full length of the clusters found, at most
      // MaxClusters and bounded by Next.
      const Cardinal Got =
          BuildRAWFileRunList(E.Cluster, MaxClusters, W.P.NFilesLayout, Next, W.TotalClusters, Runs, Beyond);
      W.AddRawFile(*S.Checker, Runs, Int64(Got) * W.BytesPerCluster);
    } else if (E.Item->Kind == rikBeginningAndLength) {
      // The length already fixes how many clusters are wanted, so 0 is passed where the branch
      // above passes Next.
      BuildRAWFileRunList(E.Cluster, ClustersForSize(E.Item->tLength, W.BytesPerCluster), W.P.NFilesLayout, 0,
                          W.TotalClusters, Runs, Beyond);
      W.AddRawFile(*S.Checker, Runs, E.Item->tLength);
    } else if (W.Map(*S.Array, *E.Item, Runs, Offsets)) {
      if (E.Item->fLength <= 0) {
        // The mapped runs are known to belong to the file but its length is not, so the list is
        // extended up to MaxClusters with Next as the bound.
        const Cardinal Got = BuildRunList(Runs, Offsets, W.P.NFilesLayout, &W.P.DFilesLayout, MaxClusters,
                                          W.TotalClusters, Next, Result, Beyond);
        W.AddRawFile(*S.Checker, Result, Int64(Got) * W.BytesPerCluster);
      } else {
        BuildRunList(Runs, Offsets, W.P.NFilesLayout, &W.P.DFilesLayout,
                     ClustersForSize(E.Item->fLength, W.BytesPerCluster), W.TotalClusters, 0, Result, Beyond);
        W.AddRawFile(*S.Checker, Result, E.Item->fLength);
      }
    }
    S.Settled = true;
    if (!Share(n - k)) return false;
  }
  return Step.SetPosition(Base + Items);
}

TNTFSFileReader* NewRawFolder(const std::u16string& Name) {
  auto* R = new TNTFSFileReader();
  R->SetName(Name);
  R->SetFlags(NTFS_FILE_FOLDER | NTFS_FILE_INUSE | NTFS_FILE_RAW_FILE);
  return R;
}

// Phase B: names and sub types from the checkers, the typed folders under "Raw Files".
bool FileRawFiles(TRawWork& W, TSR_RawFiles& RawFiles, TStepProgress& Step) {
  TNTFSPrtData& P = W.P;
  // The carving types in the order of their first hit in the volume.
  std::vector<std::pair<Cardinal, TRawFileChecker*>> Types;
  for (Integer i = 0, n = RawFiles.GetChildrensCount(); i < n; ++i) {
    auto* Type = dynamic_cast<TSR_RawFileType*>(RawFiles.GetChildren(i));
    TSR_RawFilesList* List = Type ? Type->SignaturesList() : nullptr;
    TRawFileChecker* Checker = Type ? Type->RawFileChecker() : nullptr;
    if (!List || !Checker || List->GetTotalItemsCount() == 0) continue;
    TScanResultFindItem fi;
    // Only types with a hit at or after the start of the volume get folder groups.
    if (ScanResultFindFirstItemFromSector(List, W.ZeroLCN, fi))
      Types.push_back({ScanResultFindItemSector(fi), Checker});
  }
  // A stable sort keeps types with the same first sector in the order of the scan result.
  std::stable_sort(Types.begin(), Types.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  TRawFolderPlan Plan(kRawFilesPerFolder, 1);
  for (const auto& [Sector, Checker] : Types) {
    // Sub type -1 stands for the type itself; its sub types follow as groups of their own, found
    // again by FindGroup.
    Plan.AddGroup(Checker, -1, Utf8ToWide(Checker->Description()));
    for (Integer i = 0, n = Checker->SubTypesCount(); i < n; ++i)
      Plan.AddGroup(Checker, i, Utf8ToWide(Checker->SubTypeDescription(i)));
  }
  const Int64 Items = P.Tag;
  const Int64 Base = Step.Position();
  const TRawVolumeGeometry Geometry{W.ZeroLCN, W.SPC, W.BPS};
  std::vector<std::pair<TNTFSFileReader*, Integer>> Placed;
  const size_t n = P.RawFiles.size();
  for (size_t k = 0; k < n; ++k) {
    TNTFSFileReader*& R = P.RawFiles[k];
    // SelfNo is the index that AddRawFile stored, not a file record number.
    TRawFileChecker& Checker = *W.Checkers.at(R->SelfNo());
    const TNTFSReaderDataStream S = R->DataStreams(0);
    const TRawFileIdentity Id = IdentifyCarvedFile(Checker, W.Disk, Geometry, S.RunList,
                                                   (S.Flags & NTFS_DATA_STREAM_SPARSE) != 0, S.RealSize(),
                                                   kRawReadCache, false);
    const Integer Group = Id.Selected ? Plan.FindGroup(&Checker, Id.SubType) : -1;
    if (Group < 0) {
      // R refers to the slot in P.RawFiles, so the reader is deleted and its slot emptied
      // together. Removal waits until after the loop so that k and n stay valid.
      delete std::exchange(R, nullptr);
    } else {
      const Integer File = Plan.AddFile(Group);
      R->SetName(Id.Name.empty() ? CarvedFileName(Checker, Id.SubType, Plan.FileNumber(File)) : Id.Name);
      Placed.push_back({R, File});
    }
    if (!Step.SetPosition(Base + Int64(Items * Int64(k + 1) / Int64(n)))) return false;
  }
  // Placed holds reader pointers, not positions, so closing the gaps does not disturb it.
  std::erase(P.RawFiles, nullptr);
  Plan.Finish();
  if (!Plan.Folders().empty()) {
    // The pieces of a large disk's carved files each have a root of their own name, so that saving them
    // together never puts two files at one path.
    P.RawRoot = NewRawFolder(P.Piece > 1 ? u"Raw Files " + Utf8ToWide(std::to_string(P.Piece)) : u"Raw Files");
    // Matches Plan.Folders() by position, so F.Parent works as an index here. A parent must come
    // before its children in the plan.
    std::vector<TNTFSFileReader*> Folders;
    for (const TRawFolderPlan::TFolder& F : Plan.Folders()) {
      TNTFSFileReader* Folder = NewRawFolder(F.Name);
      P.FoldersInRawRoot.push_back(Folder);
      (F.Parent < 0 ? P.RawRoot : Folders[size_t(F.Parent)])->AddSubNode(Folder);
      Folders.push_back(Folder);
    }
    for (const auto& [R, File] : Placed) Folders[size_t(Plan.FileFolder(File))]->AddSubNode(R);
  }
  return Step.SetPosition(Base + Items);
}

}  // namespace

void TNTFSProcessor::SplitLargeRawPartitions(TScanResult& ScanResult, Int64 MaxRAWFileSize) {
  constexpr UInt64 MaxClusters = 0xFFFFFFFFu;
  TSR_RawFiles* RawFiles = ScanResult.RawFiles();
  const Cardinal BPS = std::max<Cardinal>(ScanResult.BytesPerSector(), 1);
  TNTFSPrtDataArray Split;
  for (TNTFSPrtData& P : FPartitions) {
    const auto* Raw = dynamic_cast<const TSR_RAWPartition*>(P.Prt);
    const Cardinal SPC = Raw ? SectorsPerCluster(*Raw) : 1;
    const UInt64 Clusters = Raw ? Raw->VolumeSize() / SPC : 0;
    // Volumes whose cluster numbers fit in 32 bits, and partitions that are not raw, move over
    // unchanged.
    if (!Raw || Clusters <= MaxClusters) {
      Split.push_back(std::move(P));
      continue;
    }
    // The first cluster of each piece, from the hits in sector order.
    const TSector Zero = Raw->ZeroLCN();
    std::vector<UInt64> Starts{0};
    TRAWSearchIndexArray Walk;
    TSR_RawFileType* Type = nullptr;
    for (const TRawFileListItem* Item = FindFirstRAWItem(Walk, RawFiles, Zero, Type); Item;
         Item = FindNextRAWItem(Walk, Type)) {
      if (!Type->RawFileChecker()) continue;
      const TSL_RawFilesListArray& Array = *Walk.front()->Array;
      const TSector First = Array.GetItemWholeSector(*Item);
      if (First < Zero) continue;
      const UInt64 Cluster = (First - Zero) / SPC;
      if (Cluster >= Clusters) break;
      // The sector past the file as far as it may reach.
      TSector End = First + 1;
      if (Item->Kind == rikRunListAndLength)
        for (const TRawItemRun& R : Array.GetItemWholeRuns(*Item)) End = std::max<TSector>(End, R.Sector + R.Count);
      const Int64 Size = Item->Kind == rikBeginningOnly || Item->tLength <= 0 ? MaxRAWFileSize : Int64{Item->tLength};
      End = std::max<TSector>(End, First + (UInt64(std::max<Int64>(Size, 0)) + BPS - 1) / BPS);
      // Rounds up to the cluster after the last one touched: with SPC 8, an end 17 sectors past
      // Zero gives 3.
      const UInt64 EndCluster = (End - Zero + SPC - 1) / SPC;
      // A new piece starts when the file could run past what the current one can number. It begins
      // one cluster before the hit, so the hit becomes cluster 1: LCN 0 would be taken for a
      // sparse run.
      if (EndCluster - Starts.back() > MaxClusters && Cluster > Starts.back() + 1) Starts.push_back(Cluster - 1);
    }
    for (size_t K = 0; K < Starts.size(); ++K) {
      const UInt64 Next = K + 1 < Starts.size() ? Starts[K + 1] : Clusters;
      // FPieces owns the piece and the new partition entry only points to it, so FPieces must
      // outlive the entries in FPartitions.
      FPieces.push_back(Raw->Piece(Starts[K], Cardinal(std::min(Next - Starts[K], MaxClusters))));
      TNTFSPrtData Piece;
      Piece.Prt = FPieces.back().get();
      Piece.Piece = Integer(K + 1);
      Split.push_back(std::move(Piece));
    }
  }
  FPartitions = std::move(Split);
}

void TNTFSProcessor::ProcessRAWFiles(TStream64& Stream, TScanResult& ScanResult, Int64 MaxRAWFileSize,
                                     const TEngineProgress& Progress, bool& Abort) {
  TSR_RawFiles* RawFiles = ScanResult.RawFiles();
  if (!RawFiles || MaxRAWFileSize <= 0) return;
  const Cardinal BPS = std::max<Cardinal>(ScanResult.BytesPerSector(), 1);
  Int64 Total = 1;
  for (TNTFSPrtData& P : FPartitions) {
    Int64 m = 0;
    for (const TNTFSFileReader* R : P.Files)
      R->ForEachStream([&](const TNTFSReaderDataStream& S) { m += CountsClusters(S) ? 1 : 0; });
    Int64 Items = 0;
    const UInt64 End = VolumeEndSector(*P.Prt);
    TRAWSearchIndexArray Walk;
    TSR_RawFileType* Type = nullptr;
    for (const TRawFileListItem* Item = FindFirstRAWItem(Walk, RawFiles, P.Prt->ZeroLCN(), Type); Item;
         Item = FindNextRAWItem(Walk, Type)) {
      if (Walk.front()->Array->GetItemWholeSector(*Item) >= End) break;
      if (Type->RawFileChecker()) ++Items;
    }
    P.Tag = Integer(std::min<Int64>(Items, 0x7FFFFFFF));
    // The sort of the m first clusters takes at most m + m / 2 steps. Each hit counts four times:
    // once in indexing, once in each of the two placing passes and once in naming.
    Total += m + m / 2 + 4 * Items;
  }
  TStepProgress Step(Progress, EP_FILES_NTFS_PROCESSING_RAW_FILES, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  for (TNTFSPrtData& P : FPartitions) {
    TRawWork W(P, Stream, BPS);
    KW_STEP_OR_STOP(IndexRawFiles(*this, W, *RawFiles, Step));
    KW_STEP_OR_STOP(PlaceRawFiles(W, MaxRAWFileSize, Step));
    // The layouts serve only the search for free space, so they are released before the names are
    // worked out.
    P.NFilesLayout.clear();
    P.DFilesLayout.clear();
    KW_STEP_OR_STOP(FileRawFiles(W, *RawFiles, Step));
  }
  KW_STEP_OR_STOP(Step.Done());
}

#undef KW_STEP_OR_STOP

}  // namespace kw
