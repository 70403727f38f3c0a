// What the tree builders share: step progress, the merged walk over carving hits, the mapping of carved runs
// onto a volume, run-list edits, the raw-files index and the compare functions.
#include "engine/files/KWFilesProcessing.h"

#include <algorithm>
#include <stdexcept>

namespace kw {

// ---- Step progress ------------------------------------------------------------------------------------

TStepProgress::TStepProgress(const TEngineProgress& OnProgress, Integer Code, Int64 Total, bool& Abort)
    : FOnProgress(OnProgress), FCode(Code), FTotal(Total), FAbort(Abort) {}

bool TStepProgress::Report() {
  if (FOnProgress) FOnProgress(FCode, FTotal, FPosition, std::u16string(), FAbort);
  return !FAbort;
}

bool TStepProgress::Start() {
  FPosition = 0;
  return Report();
}

bool TStepProgress::Step() {
  ++FPosition;
  return Report();
}

bool TStepProgress::SetPosition(Int64 Position) {
  FPosition = Position;
  return Report();
}

bool TStepProgress::Done() { return SetPosition(FTotal); }

// ---- Merged walk over the carving hits ----------------------------------------------------------------

namespace {

TSector IndexSector(const TRAWFilesSearchIndex& R) { return R.Array->GetItemWholeSector(*R.pItem); }

// Takes the item under the walk into the record; false when the walk has no item or its leaf is not a
// found-files leaf.
bool TakeWalkItem(TRAWFilesSearchIndex& R, void* Item) {
  if (!Item) return false;
  R.Array = dynamic_cast<TSL_RawFilesListArray*>(R.fi.ItemsArray);
  if (!R.Array) return false;
  R.pItem = static_cast<const TRawFileListItem*>(Item);
  return true;
}

// The positioning bisection may land on any of several equal sectors: step back to the first of them, so
// that no hit at the start sector is lost.
void* BackToFirstOfEqualSectors(TScanResultFindItem& fi, void* Item) {
  const TSector sector = ScanResultFindItemSector(fi);
  for (;;) {
    TScanResultFindItem probe = fi;
    void* prior = ScanResultFindPriorItem(probe);
    if (!prior || ScanResultFindItemSector(probe) != sector) return Item;
    fi = probe;
    Item = prior;
  }
}

}  // namespace

const TRawFileListItem* TBASEProcessor::FindFirstRAWItem(TRAWSearchIndexArray& Index, TSR_RawFiles* RawFiles,
                                                         TSector StartSector, TSR_RawFileType*& FileType) {
  Index.clear();
  FileType = nullptr;
  if (!RawFiles) return nullptr;
  for (Integer i = 0, n = RawFiles->GetChildrensCount(); i < n; ++i) {
    auto* type = dynamic_cast<TSR_RawFileType*>(RawFiles->GetChildren(i));
    if (!type) continue;
    TSR_RawFilesList* list = type->SignaturesList();
    if (!list || list->GetTotalItemsCount() == 0) continue;
    auto record = std::make_unique<TRAWFilesSearchIndex>();
    record->FileType = type;
    void* item = ScanResultFindFirstItemFromSector(list, StartSector, record->fi);
    if (item) item = BackToFirstOfEqualSectors(record->fi, item);
    if (TakeWalkItem(*record, item)) Index.push_back(std::move(record));
  }
  if (Index.empty()) return nullptr;
  std::stable_sort(Index.begin(), Index.end(),
                   [](const auto& A, const auto& B) { return CompareRAWSearchIndex(*A, *B) < 0; });
  FileType = Index.front()->FileType;
  return Index.front()->pItem;
}

const TRawFileListItem* TBASEProcessor::FindNextRAWItem(TRAWSearchIndexArray& Index, TSR_RawFileType*& FileType) {
  FileType = nullptr;
  if (Index.empty()) return nullptr;
  TRAWFilesSearchIndex& first = *Index.front();
  if (TakeWalkItem(first, ScanResultFindNextItem(first.fi))) {
    // Back into sorted place, ahead of every record with the same sector.
    const TSector sector = IndexSector(first);
    size_t place = 1;
    while (place < Index.size() && IndexSector(*Index[place]) < sector) ++place;
    std::rotate(Index.begin(), Index.begin() + 1, Index.begin() + static_cast<std::ptrdiff_t>(place));
  } else {
    Index.erase(Index.begin());
  }
  if (Index.empty()) return nullptr;
  FileType = Index.front()->FileType;
  return Index.front()->pItem;
}

// ---- Carved runs onto a volume's clusters ------------------------------------------------------------

Cardinal TBASEProcessor::MapItemRunListToVolumeStructure(TSector ZeroLCN, Cardinal SPC, Cardinal SPCLog2,
                                                         const std::vector<TRawItemRunListRecord>& ItemRunList,
                                                         TRunList& RunList, std::vector<Cardinal>& Offsets) {
  std::vector<TRawItemRun> whole(ItemRunList.size());
  for (size_t i = 0; i < whole.size(); ++i)
    whole[i] = {ItemRunList[i].OffsetInFile, ItemRunList[i].Sector, ItemRunList[i].Count};
  return MapItemRunListToVolumeStructure(ZeroLCN, SPC, SPCLog2, whole, RunList, Offsets);
}

Cardinal TBASEProcessor::MapItemRunListToVolumeStructure(TSector ZeroLCN, Cardinal SPC, Cardinal SPCLog2,
                                                         const std::vector<TRawItemRun>& ItemRunList,
                                                         TRunList& RunList, std::vector<Cardinal>& Offsets) {
  const size_t n = ItemRunList.size();
  RunList.clear();
  Offsets.clear();
  if (n == 0) return 0;
  // A run starting before cluster 0, or whose clusters pass the 32-bit cluster numbers of a run list, cannot
  // lie on this volume; letting it wrap would give a huge bogus run.
  for (const TRawItemRun& r : ItemRunList)
    if (r.Sector < ZeroLCN || ((UInt64{r.Sector} + r.Count + SPC - 1 - ZeroLCN) >> SPCLog2) > 0xFFFFFFFFull) return 0;
  auto place = [&](const TRawItemRun& r, TRunListRecord& Slot) {
    Slot.LCN = static_cast<Cardinal>((r.Sector - ZeroLCN) >> SPCLog2);
    Slot.Size = static_cast<Cardinal>((UInt64{r.Sector} + r.Count + SPC - 1 - ZeroLCN) >> SPCLog2) - Slot.LCN;
  };
  auto endOf = [](const TRunListRecord& r) -> Cardinal { return r.LCN + r.Size; };
  RunList.resize(n);
  Offsets.assign(n, 0);
  place(ItemRunList[0], RunList[0]);
  Cardinal total = RunList[0].Size;
  bool unsorted = false;
  size_t j = 1;
  for (size_t k = 1; k < n; ++k) {
    const TRawItemRun& r = ItemRunList[k];
    TRunListRecord& prev = RunList[j - 1];
    TRunListRecord& slot = RunList[j];
    place(r, slot);
    Cardinal d = 0;
    if (r.OffsetInFile != 0) {
      // The run's start within its cluster.
      const Cardinal e = static_cast<Cardinal>(r.Sector - ((TSector(slot.LCN) << SPCLog2) + ZeroLCN));
      if (r.OffsetInFile < e) return 0;
      d = r.OffsetInFile - e;  // the file offset of the cluster's start
    }
    unsorted = unsorted || prev.LCN > slot.LCN;
    const bool dWhole = (d & (SPC - 1)) == 0;
    if (prev.LCN < slot.LCN && slot.LCN < endOf(prev)) {
      // Starts inside the previous run: join them; the slot is reused by the next run.
      if (endOf(slot) > endOf(prev)) {
        total += endOf(slot) - endOf(prev);
        prev.Size = endOf(slot) - prev.LCN;
      }
      if (d > 0 && j > 1) {
        if (!dWhole || ((total - (endOf(prev) - slot.LCN)) << SPCLog2) > d) return 0;
        if (Offsets[j - 1] == 0) Offsets[j - 1] = (d >> SPCLog2) - (slot.LCN - prev.LCN);
      }
    } else {
      if (d > 0) {
        if (!dWhole || (total << SPCLog2) > d) return 0;
        Offsets[j] = d >> SPCLog2;
      } else {
        Offsets[j] = 0;
      }
      total += slot.Size;
      ++j;
    }
  }
  RunList.resize(j);
  Offsets.resize(j);
  if (unsorted) {
    // Out of order on the disk, the runs must follow each other exactly in the file.
    Cardinal s = RunList[0].Size;
    for (size_t i = 1; i < j; ++i) {
      if (Offsets[i] != s) return 0;
      s += RunList[i].Size;
    }
  }
  return total;
}

// ---- Run-list edits ------------------------------------------------------------------------------------

void TBASEProcessor::ExtendRunList(TRunList& RunList, Cardinal Limit, Cardinal Count) {
  if (Count == 0) return;
  if (RunList.empty()) {
    // Ends at Limit, so it holds at most Limit clusters.
    const Cardinal size = std::min(Count, Limit);
    if (size > 0) RunList.push_back({Limit - size, size});
    return;
  }
  Cardinal need = Count;
  Cardinal upper = Limit;
  for (size_t i = RunList.size(); i-- > 0;) {
    TRunListRecord& run = RunList[i];
    const Cardinal end = run.LCN + run.Size;
    if (end < upper) {
      const Cardinal gap = upper - end;
      if (gap >= need) {
        run.Size += need;
        return;
      }
      run.Size += gap;
      need -= gap;
    }
    upper = run.LCN;
  }
  // The rest goes below the first run, as far down as cluster 0.
  TRunListRecord& first = RunList.front();
  const Cardinal below = std::min(need, first.LCN);
  first.LCN -= below;
  first.Size += below;
}

void TBASEProcessor::ShrinkRunList(TRunList& RunList, Cardinal /*Limit*/, Cardinal Count) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(RunList.size());
  std::ptrdiff_t after = n / 2 + 1;  // clusters come off its start
  std::ptrdiff_t before = n > 0 ? n / 2 : -1;  // clusters come off its end
  Cardinal need = Count;
  bool afterTurn = true;
  while (need > 0 && (after < n || before >= 0)) {
    if (afterTurn && after < n) {
      TRunListRecord& run = RunList[static_cast<size_t>(after++)];
      const Cardinal take = std::min(need, run.Size);
      run.LCN += take;
      run.Size -= take;
      need -= take;
    } else if (!afterTurn && before >= 0) {
      TRunListRecord& run = RunList[static_cast<size_t>(before--)];
      const Cardinal take = std::min(need, run.Size);
      run.Size -= take;
      need -= take;
    }
    afterTurn = !afterTurn;
  }
  std::erase_if(RunList, [](const TRunListRecord& r) { return r.Size == 0; });
}

void TBASEProcessor::AddRunListRecord_Sorted(TRunList& RunList, const TRunListRecord& Run) {
  kw::AddRunListRecord_Sorted(RunList, Run);
}

void TBASEProcessor::AddRunListRecord_NonSorted(TRunList& RunList, const TRunListRecord& Run) {
  if (!RunList.empty() && Run.LCN < RunList.back().LCN) {
    RunList.push_back(Run);
    return;
  }
  kw::AddRunListRecord_Sorted(RunList, Run);
}

// ---- Raw-files index -------------------------------------------------------------------------------------

Integer TRawFilesIndex::AddItem(Cardinal Cluster, const TRawFileCheckerClass* Checker, const TRawFileListItem* Item) {
  const size_t chunk = static_cast<size_t>(FCount >> MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_LOG2);
  if (chunk == FIndex.size())
    FIndex.push_back(std::make_unique<std::array<TRawFilesIndexRecord, MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK>>());
  (*FIndex[chunk])[static_cast<size_t>(FCount & MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_MASK)] = {Cluster, Item, Checker};
  return FCount++;
}

TRawFilesIndexRecord& TRawFilesIndex::GetItem(Integer Index) {
  if (Index < 0 || Index >= FCount) throw std::out_of_range("raw-files index entry out of range");
  return (*FIndex[static_cast<size_t>(Index >> MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_LOG2)])
      [static_cast<size_t>(Index & MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_MASK)];
}

// ---- Compare functions ---------------------------------------------------------------------------------

namespace {
template <class T>
Integer Three(const T& A, const T& B) {
  return A < B ? -1 : (B < A ? 1 : 0);
}
}  // namespace

Integer CompareReadersBySelfNo(const TNTFSFileReader* A, const TNTFSFileReader* B) {
  return Three(A->SelfNo(), B->SelfNo());
}

Integer CompareSelfNoWithReader(Cardinal SelfNo, const TNTFSFileReader* B) { return Three(SelfNo, B->SelfNo()); }

Integer CompareReadersByParent(const TNTFSFileReader* A, const TNTFSFileReader* B) {
  return Three(A->ParentFile(), B->ParentFile());
}

Integer CompareReadersByBase(const TNTFSFileReader* A, const TNTFSFileReader* B) {
  if (const Integer c = Three(A->BASE_File(), B->BASE_File())) return c;
  if (const Integer c = Three(A->BASE_Seq(), B->BASE_Seq())) return c;
  return Three(!A->Folder(), !B->Folder());
}

Integer CompareRAWSearchIndex(const TRAWFilesSearchIndex& A, const TRAWFilesSearchIndex& B) {
  return Three(IndexSector(A), IndexSector(B));
}

Integer CompareClusterWithFATFolder(Cardinal Cluster, const TFATFolderReader* B) {
  return Three(Cluster, B->MainCluster());
}

Integer CompareFATFoldersByParent(const TFATFolderReader* A, const TFATFolderReader* B) {
  return Three(A->ParentCluster(), B->ParentCluster());
}

Integer CompareClusterWithFATFolderParent(Cardinal Cluster, const TFATFolderReader* B) {
  return Three(Cluster, B->ParentCluster());
}

Integer CompareFATFileDescriptors(const TFATFileDescriptor& A, const TFATFileDescriptor& B) {
  if (const Integer c = Three(A.Cluster, B.Cluster)) return c;
  return Three(B.Length, A.Length);
}

// ---- Sector of a scan-result item ------------------------------------------------------------------------

Cardinal GetSectorOfNTFSFileItem(const void* Item) { return *static_cast<const Cardinal*>(Item); }

Cardinal GetSectorOfNTFSFolderItem(const void* Item) { return static_cast<const TNTFSFolder*>(Item)->Sector; }

Cardinal GetSectorOfNTFSSysFileItem(const void* Item) { return static_cast<const TNTFSSysFile*>(Item)->Sector; }

}  // namespace kw
