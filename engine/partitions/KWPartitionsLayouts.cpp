// Layout scoring: weighs the candidates, enumerates the layouts they can form without overlapping, lets
// the trained scorer pick the best three layers, creates the partition nodes; and the recalculation of the
// selected partitions from the device end downwards.
#include <algorithm>
#include <cmath>

#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

namespace {

// A volume may end this many sectors past the next volume's start (or the disk end) and still fit.
constexpr Int64 LAYOUT_OVERLAP_TOLERANCE = 63;
// Each layer's flags include PRT_EXCLUDE_FROM_ANALYSIS, which EvaluatePartition refuses, so a
// candidate placed in one layer cannot appear in a later one. Only the first layer is also
// selected.
constexpr Cardinal LAYER_FLAGS[3] = {PRT_EXCLUDE_FROM_ANALYSIS | PRT_LAYER1 | PRT_SELECTED,
                                     PRT_EXCLUDE_FROM_ANALYSIS | PRT_LAYER2,
                                     PRT_EXCLUDE_FROM_ANALYSIS | PRT_LAYER3};

// SPC 1 passes at any size; the other cluster sizes are tied to a range of volume sectors. A
// volume of 3,000,000 sectors is default with SPC 4 and not with SPC 8, which needs more than
// 4,194,304.
bool NTFSClusterSizeIsDefault(Cardinal SPC, UInt64 VolumeSectors) {
  switch (SPC) {
    case 1: return true;
    case 2: return VolumeSectors >= 1048577 && VolumeSectors <= 2097152;
    case 4: return VolumeSectors >= 2097153 && VolumeSectors <= 4194304;
    case 8: return VolumeSectors > 4194304;
    default: return false;
  }
}

// Both limits are inclusive. Neighbouring rows overlap, so a size alone does not pick a row:
// 532,500 sectors lies in the FAT32 rows for SPC 1 and for SPC 8, and both count as default.
struct TSizeRange {
  UInt64 Low, High;  // High 0: no upper limit
  Cardinal SPC;
};
constexpr TSizeRange FAT32_DEFAULTS[] = {{66400, 532679, 1},          {532280, 16777415, 8},
                                         {16777016, 33554631, 16},    {33554232, 67109063, 32},
                                         {67108664, 0, 64}};
constexpr TSizeRange FAT16_DEFAULTS[] = {{8200, 32779, 2},       {32600, 262199, 4},      {262050, 524399, 8},
                                         {524000, 1048699, 16},  {1048000, 2097999, 32},  {2096000, 4194399, 64}};

template <size_t N>
bool InDefaultRange(const TSizeRange (&Ranges)[N], UInt64 D, Cardinal SPC) {
  for (const auto& r : Ranges)
    if (r.SPC == SPC && D >= r.Low && (r.High == 0 || D <= r.High)) return true;
  return false;
}

struct TFloppyDataArea {
  Cardinal DiskSectors, DataArea, SPC;
};
constexpr TFloppyDataArea FLOPPY_DATA_AREAS[] = {{320, 313, 1},   {360, 351, 1},   {640, 630, 2},   {720, 708, 2},
                                                 {1440, 1426, 2}, {2400, 2371, 1}, {2880, 2847, 1}, {5760, 5726, 2}};

}  // namespace

// Judges the cluster size by the data area, the sectors from SC to the end of the volume that
// begins at Start. VolumeSize must still be set, so EvaluatePartition calls this before it clears
// the size.
bool TPartitions::FATClusterSizeIsDefault(const TFATPossiblePartition& C, Int64 Start) const {
  if (C.SPC == 0) return false;
  const Int64 d = Start + Int64(C.VolumeSize) - Int64(C.SC);
  if (d < 0) return false;
  const UInt64 data = UInt64(d);
  const UInt64 clusters = data / C.SPC;
  // The cluster count decides the FAT type, and flags that contradict that type rule the candidate
  // out. With 1,000,000 data sectors, SPC 8 gives 125,000 clusters and is checked as FAT32, while
  // SPC 16 gives 62,500 and is checked as FAT16; both are default.
  if (clusters > 65524) return (C.Flags & 0xC) == 0 && InDefaultRange(FAT32_DEFAULTS, data, C.SPC);
  if (clusters > 4084) return (C.Flags & 0x1A) == 0 && InDefaultRange(FAT16_DEFAULTS, data, C.SPC);
  if (C.Flags & 0x16) return false;
  // On a disk of a listed floppy size the data area and the cluster size must both match that row
  // exactly. On a disk of another size a volume with this few clusters counts as default only with
  // 8 sectors per cluster.
  for (const auto& f : FLOPPY_DATA_AREAS)
    if (f.DiskSectors == FDiskSectors) return data == f.DataArea && C.SPC == f.SPC;
  return C.SPC == 8;
}

// The sort key that puts the candidates in disk order. For FAT it is SC and not the volume start,
// which becomes known only when EvaluatePartition has the volume sized against a bound.
TSector TPartitions::CandidateStart(const TPrtIndexRecord& E) const {
  switch (E.PrtType) {
    case rtNTFS: return (*FLayoutNTFS)[static_cast<size_t>(E.Id)]->ZC;
    case rtFAT: return (*FLayoutFAT)[static_cast<size_t>(E.Id)]->SC;
    case rtAdapter: return E.Adapter->GetZeroCluster(E.Id);
  }
  return 0;
}

// Tries to place E so that it ends at or below Bound, adds its evidence to K and lowers Bound to
// the start of the volume. On false, K and Bound may already be changed, so callers pass copies
// and drop them.
bool TPartitions::EvaluatePartition(TCriterionsRecord& K, const TPrtIndexRecord& E, Int64& Bound) {
  Int64 newBound = Bound;
  bool fits = false;
  if (E.PrtType == rtNTFS) {
    TNTFSPossiblePartition& c = *(*FLayoutNTFS)[static_cast<size_t>(E.Id)];
    if (c.Flags & PRT_EXCLUDE_FROM_ANALYSIS) return false;
    K.E += 1;
    if (Bound == 0) return false;
    if (c.VolumeSize != 0) {
      // With Bound 1,000,000, a volume at 2,048 of 998,000 sectors ends at 1,000,048, which is
      // below 1,000,063, so it fits.
      fits = Int64(c.ZC) + Int64(c.VolumeSize) < Bound + LAYOUT_OVERLAP_TOLERANCE;
      if (fits) {
        // K.A collects the distance between the volume's end and the bound above it, so tightly
        // packed layouts get a small sum.
        K.A += double(std::llabs(Bound - Int64(c.ZC) - Int64(c.VolumeSize)));
        K.B += c.IndexWeight;
        K.C += c.DWeight;
        K.D += E.Group;
        K.J += c.FilesWeight;
      }
      if (NTFSClusterSizeIsDefault(c.SPC, c.VolumeSize)) K.F += 1;
    } else {
      // A start at or past the bound would leave no sectors, or a negative count, for a size taken
      // from the bound.
      if (Int64(c.ZC) >= Bound) return false;
      // The size is still unknown, so it may be whatever reaches up to Bound. No system files are
      // passed, because the sizing before the search has already consulted them.
      InitVolumeSizeNTFS(c, nullptr, Bound);
      fits = c.VolumeSize != 0 && Int64(c.ZC) + Int64(c.VolumeSize) <= Bound + LAYOUT_OVERLAP_TOLERANCE;
      if (fits) {
        K.B += c.IndexWeight;
        K.C += c.DWeight;
        K.D += E.Group;
        K.J += c.FilesWeight;
        if (NTFSClusterSizeIsDefault(c.SPC, c.VolumeSize)) K.F += 1;
      }
      // The size held for this Bound only. Back at 0, the candidate is sized afresh in the next
      // layout, where another neighbour may lie above it.
      c.VolumeSize = 0;
    }
    newBound = Int64(c.ZC);
  } else if (E.PrtType == rtFAT) {
    TFATPossiblePartition& c = *(*FLayoutFAT)[static_cast<size_t>(E.Id)];
    if (c.Flags & PRT_EXCLUDE_FROM_ANALYSIS) return false;
    K.E += 1;
    if (Bound == 0 || Int64(c.SC) >= Bound) return false;
    // The FAT volume is sized anew for each layout, and the call also yields its start, which can
    // come out negative when the placement is impossible.
    const Int64 start = InitVolumeSizeFATandFATTables(c, FDiskSectors, FFATTables, false, Bound);
    // A volume of no sectors is no volume: it never joins a layout.
    fits = start >= 0 && c.VolumeSize != 0 && start + Int64(c.VolumeSize) <= Bound + LAYOUT_OVERLAP_TOLERANCE;
    if (fits) {
      K.A += double(std::llabs(Bound - start - Int64(c.VolumeSize)));
      K.B += c.FoldersWeight;
      K.C += c.DWeight;
      K.J += c.FilesWeight;
      K.D += E.Group;
      if (FATClusterSizeIsDefault(c, start)) K.F += 1;
    }
    c.VolumeSize = 0;
    newBound = start;
  } else {
    if (E.Adapter->GetFlags(E.Id) & PRT_EXCLUDE_FROM_ANALYSIS) return false;
    // The adapter adds to K itself and reports a refusal as a negative bound, which the check
    // below turns into false.
    newBound = E.Adapter->CalcCriterion(K, E.Id, E.Group, Bound);
    fits = true;
  }
  if (newBound < 0) return false;
  Bound = newBound;
  return fits;
}

void TPartitions::AddLayout(TCriterionsRecord K, Int64 Bound, const TEngineProgress& OnProgress) {
  K.A += double(Bound);
  K.F = K.E > 0 ? 1 - K.F / K.E : 1;
  FLayoutCriterions.push_back(K);
  Report(OnProgress, EP_PRT_SEARCHING_COMBINATION, FLayoutProgressTotal, ++FLayoutProgressPosition);
}

// On a volume scan the candidates compete one against another, each measured alone from the end of
// the device.
void TPartitions::EnumerateSingle(const TEngineProgress& OnProgress) {
  for (size_t i = 0; i < FPrtIndex.size() && !FCancel; ++i) {
    TCriterionsRecord k;
    Int64 bound = FDiskSectors;
    if (!EvaluatePartition(k, FPrtIndex[i], bound)) continue;
    // Bit i stands for position i in FPrtIndex, and MarkLayout reads it back the same way. The
    // list must therefore keep its order until the layers are marked, and must not outgrow the
    // bits of the bitmap.
    k.Bitmap |= 1u << i;
    AddLayout(k, bound, OnProgress);
  }
}

// Every subset of at most MAX_VOLUMES_PER_LAYER entries whose volumes lie one below the other.
void TPartitions::EnumerateCombined(const TCriterionsRecord& K, Int64 Bound, Integer Taken, Integer Index,
                                    const TEngineProgress& OnProgress) {
  // At each index the search first goes on without the entry and then with it, and stores a layout
  // only at the last index, so no subset is stored twice. Entries 0 and 1 give {1}, {0}, {0,1}. It
  // relies on FPrtIndex running from the highest start to the lowest, and on the list not being
  // empty.
  if (FCancel) return;
  const bool last = Index + 1 == static_cast<Integer>(FPrtIndex.size());
  if (last) {
    if (K.Bitmap != 0 && Bound >= 0) AddLayout(K, Bound, OnProgress);
  } else {
    EnumerateCombined(K, Bound, Taken, Index + 1, OnProgress);
  }
  if (Taken >= MAX_VOLUMES_PER_LAYER || FCancel) return;
  TCriterionsRecord with = K;
  Int64 bound = Bound;
  // An entry that does not fit ends this branch, which cuts off all subsets that would build on
  // it. The subsets without it were already visited above.
  if (!EvaluatePartition(with, FPrtIndex[static_cast<size_t>(Index)], bound)) return;
  with.Bitmap |= 1u << Index;
  if (last) AddLayout(with, bound, OnProgress);
  else EnumerateCombined(with, bound, Taken + 1, Index + 1, OnProgress);
}

// Brings the criteria of one pass to a common scale by dividing each by its largest value. B, C
// and J are evidence weights and are turned over, so the strongest becomes 0: weights 10 and 40
// become 0.75 and 0. A criterion whose maximum is 0 is left alone to avoid dividing by zero.
void TPartitions::NormaliseCriterions() {
  TCriterionsRecord m;
  for (const auto& k : FLayoutCriterions) {
    m.A = std::max(m.A, k.A);
    m.B = std::max(m.B, k.B);
    m.C = std::max(m.C, k.C);
    m.D = std::max(m.D, k.D);
    m.E = std::max(m.E, k.E);
    m.F = std::max(m.F, k.F);
    m.J = std::max(m.J, k.J);
  }
  for (auto& k : FLayoutCriterions) {
    if (m.A != 0) k.A = k.A / m.A;
    if (m.B != 0) k.B = 1 - k.B / m.B;
    if (m.C != 0) k.C = 1 - k.C / m.C;
    if (m.D != 0) k.D = k.D / m.D;
    if (m.E != 0) k.E = k.E / m.E;
    if (m.F != 0) k.F = k.F / m.F;
    if (m.J != 0) k.J = 1 - k.J / m.J;
  }
}

// Runs a knock-out through the layouts: the best so far meets each next one, and the winner's
// bitmap is returned. With no layouts the result is 0, for which MarkLayout marks nothing.
Cardinal TPartitions::PickBestLayout(TOperationNet& Net) const {
  if (FLayoutCriterions.empty()) return 0;
  auto put = [](double* To, const TCriterionsRecord& K) {
    const double v[7] = {K.A, K.B, K.C, K.D, K.E, K.F, K.J};
    std::copy(v, v + 7, To);
  };
  double in[NEURAL_NET_INPUTS];
  const TCriterionsRecord* best = &FLayoutCriterions[0];
  for (size_t i = 1; i < FLayoutCriterions.size(); ++i) {
    const TCriterionsRecord& challenger = FLayoutCriterions[i];
    // The net sees each pair in both orders, so a leaning towards one input slot does not decide
    // the match. The challenger wins only when the net scores it strictly higher in the first slot
    // than the holder; a tie keeps the earlier layout.
    put(in, *best);
    put(in + 7, challenger);
    const double out1 = Net.WalkForward(in);
    put(in, challenger);
    put(in + 7, *best);
    const double out2 = Net.WalkForward(in);
    if (out1 < out2) best = &challenger;
  }
  return best->Bitmap;
}

// The layer flags are added to those already there, so the flags that tell where a candidate came
// from survive.
void TPartitions::MarkLayout(Cardinal Bitmap, Cardinal LayerFlags) {
  for (size_t i = 0; i < FPrtIndex.size(); ++i) {
    if (!(Bitmap & (1u << i))) continue;
    const TPrtIndexRecord& e = FPrtIndex[i];
    if (e.PrtType == rtNTFS) (*FLayoutNTFS)[static_cast<size_t>(e.Id)]->Flags |= LayerFlags;
    else if (e.PrtType == rtFAT) (*FLayoutFAT)[static_cast<size_t>(e.Id)]->Flags |= LayerFlags;
    else e.Adapter->SetFlags(e.Id, e.Adapter->GetFlags(e.Id) | LayerFlags);
  }
}

// Collects the found FAT sectors that can matter to some candidate. A FAT lies ahead of the data
// area, so the walk over the sector-ordered list stops at the highest SC. When nothing is
// collected FFATTables stays null.
void TPartitions::FillFATTables(TScanResult& ScanResult, const TFATPossiblePartitions& FAT) {
  TSector highest = 0;
  for (const auto& c : FAT) highest = std::max(highest, c->SC);
  FFATTables = new TSR_FATTables(this);
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(ScanResult.FATTables(), fi); p; p = ScanResultFindNextItem(fi)) {
    const auto sector = ScanResultFindItemSector(fi);
    if (sector >= highest) break;
    FFATTables->Add(sector, FBytesPerSector, nullptr);
  }
  if (FFATTables->GetTotalItemsCount() == 0) {
    delete FFATTables;
    FFATTables = nullptr;
  }
}

// Gives each candidate a raw weight in DWeight, then maps the weights of all file systems onto one
// integer scale, so that they can be sorted together.
void TPartitions::WeighCandidates(TNTFSPossiblePartitions& NTFS, TFATPossiblePartitions& FAT,
                                  TPartitionsAdapterArray& Adapters) {
  for (auto& c : FAT) {
    double w = 1;
    if (c->Flags & PRT_HAVE_PART_TAB) w += 72;
    for (Cardinal f : {FAT_PRT_FROM_BOOT32, FAT_PRT_FROM_BOOT32_COPY, FAT_PRT_FROM_BOOT16, FAT_PRT_FROM_BOOT12})
      if (c->Flags & f) w += 12;
    if (c->Flags & FAT_PRT_FROM_FOLDERS) w += 6;
    for (Cardinal f : {FAT_PRT_FROM_FILES, FAT_PRT_FOUND_FAT1, FAT_PRT_FOUND_FAT2})
      if (c->Flags & f) w += 1;
    // Flag bonuses add up, while the counts multiply with 1 added, so a missing kind of evidence
    // does not wipe out the rest. A partition-table entry and one boot record give 1 + 72 + 12 =
    // 85; with folder weight 4 and file weight 9 the result is 5 * 85 * 10 = 4,250.
    c->DWeight = (double(c->FoldersWeight) + 1) * w * (double(c->FilesWeight) + 1);
  }
  for (auto& c : NTFS) {
    double w = 1;
    if (c->Flags & PRT_HAVE_PART_TAB) w += 72;
    if (c->Flags & NTFS_PRT_FROM_MFT_PAIR) w += 36;
    for (Cardinal f : {NTFS_PRT_FROM_FIRST_BOOT, NTFS_PRT_FROM_LAST_BOOT})
      if (c->Flags & f) w += 12;
    for (Cardinal f : {NTFS_PRT_FROM_INDX, NTFS_PRT_FROM_FILES})
      if (c->Flags & f) w += 4;
    for (Cardinal f : {NTFS_PRT_FROM_MFT_MIRR, NTFS_PRT_FROM_MFT_SINGLE})
      if (c->Flags & f) w += 2;
    for (Cardinal f : {NTFS_PRT_FROM_FIRST_RSTR, NTFS_PRT_FROM_SECOND_RSTR})
      if (c->Flags & f) w += 1;
    // The $UpCase and $AttrDef counts are scaled down before they multiply. A candidate with only
    // the MFT pair flag has w = 37; an UpCaseWeight of 256 and an AttrDefWeight of 5 each double
    // it, giving 148.
    c->DWeight = (double(c->UpCaseWeight) / 256 + 1) * w * (double(c->AttrDefWeight) / 5 + 1) *
                 (double(c->IndexWeight) + 1) * (double(c->FilesWeight) + 1);
  }
  double maxD = 0;
  for (const auto& c : FAT) maxD = std::max(maxD, c->DWeight);
  for (const auto& c : NTFS) maxD = std::max(maxD, c->DWeight);
  for (const auto& a : Adapters) maxD = std::max(maxD, a->GetMaxDWeight());
  // Maps weights to 1 up to 1,073,741,824. The heaviest gets the top value and one half as heavy
  // gets 536,870,912. The added 1 keeps even the lightest above 0.
  auto visible = [&](double D) {
    return maxD > 0 ? static_cast<Cardinal>(std::trunc(1073741823.0 * D / maxD)) + 1 : 1u;
  };
  for (auto& c : FAT) c->VisibleWeight = visible(c->DWeight);
  for (auto& c : NTFS) c->VisibleWeight = visible(c->DWeight);
  for (auto& a : Adapters)
    for (Integer i = 0, n = a->GetPartitionsCount(); i < n; ++i) a->SetVisibleWeight(i, visible(a->GetDWeight(i)));
}

// Numbers the nodes in the order given, heaviest candidate first, and includes candidates that
// were too light to enter the layout search.
void TPartitions::CreatePartitionNodes(const std::vector<TAdapterPrt>& Order) {
  FPartitionsList = new TSR_PartitionsList(this);
  Integer number = 0;
  for (const TAdapterPrt& a : Order) {
    ++number;
    if (a.rType == rtFAT) {
      auto* node = new TSR_FATPartition(FPartitionsList);
      node->InitializeFromPossiblePartition(*(*FLayoutFAT)[static_cast<size_t>(a.Index)], number);
      node->SetUseFirstFAT(FDefaultUseFAT1);
      node->SetUseSecondFAT(FDefaultUseFAT2);
    } else if (a.rType == rtNTFS) {
      const TNTFSPossiblePartition& c = *(*FLayoutNTFS)[static_cast<size_t>(a.Index)];
      TSR_NTFSPartition* node = (c.Flags & PRT_RAW_PARTITION) ? new TSR_RAWPartition(FPartitionsList)
                                                              : new TSR_NTFSPartition(FPartitionsList);
      node->InitializeFromPossiblePartition(c, number, FLayoutScanResult ? FLayoutScanResult->NTFSSysFiles() : nullptr);
      node->SetUseMFT(FDefaultUseMFT);
      node->SetUseMFTasFilesFilter(FDefaultUseMFTAsFilesFilter);
    } else {
      a.Adapter->CreatePartitionNode(*FPartitionsList, a.Index, number);
    }
  }
  // An empty list is removed, so a null FPartitionsList means that there are no partitions;
  // CalcPrtParams tests for that.
  if (FPartitionsList->ChildrensCount() > 0) {
    LockPartitionsParams();
  } else {
    delete FPartitionsList;
    FPartitionsList = nullptr;
  }
}

// The pointers are cleared after the deletes, so a second call does nothing and CalcPrtParams sees
// that no list exists.
void TPartitions::DropAnalysisProducts() {
  delete FCriterions;
  delete FFATTables;
  delete FPartitionsList;
  FCriterions = nullptr;
  FFATTables = nullptr;
  FPartitionsList = nullptr;
}

void TPartitions::SearchGoodCombinationsAndInitializeSubitems(TNTFSPossiblePartitions& NTFS,
                                                              TFATPossiblePartitions& FAT,
                                                              TPartitionsAdapterArray& Adapters,
                                                              TScanResult* ScanResult, TStream* PhysicalWeights,
                                                              TStream* LogicalWeights,
                                                              const TEngineProgress& OnProgress) {
  if (!ScanResult) return;
  // A cancelled or failed search leaves no half-built products; the working state never outlives the call.
  struct TCleanup {
    TPartitions& P;
    ~TCleanup() {
      if (P.FCancel) P.DropAnalysisProducts();
      P.FLayoutNTFS = nullptr;
      P.FLayoutFAT = nullptr;
      P.FLayoutScanResult = nullptr;
      P.FPrtIndex.clear();
      P.FLayoutCriterions.clear();
    }
  } cleanup{*this};
  FLayoutNTFS = &NTFS;
  FLayoutFAT = &FAT;
  FLayoutScanResult = ScanResult;
  if (Report(OnProgress, EP_PRT_SEARCHING_COMBINATION, 1, 0)) return;

  if (!FAT.empty()) FillFATTables(*ScanResult, FAT);
  WeighCandidates(NTFS, FAT, Adapters);

  std::vector<TAdapterPrt> order;
  for (size_t i = 0; i < FAT.size(); ++i) order.push_back({rtFAT, nullptr, static_cast<Integer>(i)});
  for (size_t i = 0; i < NTFS.size(); ++i) order.push_back({rtNTFS, nullptr, static_cast<Integer>(i)});
  for (auto& a : Adapters)
    for (Integer i = 0, n = a->GetPartitionsCount(); i < n; ++i) order.push_back({rtAdapter, a.get(), i});
  auto visibleWeight = [&](const TAdapterPrt& a) -> Cardinal {
    if (a.rType == rtFAT) return FAT[static_cast<size_t>(a.Index)]->VisibleWeight;
    if (a.rType == rtNTFS) return NTFS[static_cast<size_t>(a.Index)]->VisibleWeight;
    return a.Adapter->GetVisibleWeight(a.Index);
  };
  // Stable, so equal weights keep their list order and the same scan always gives the same layers.
  std::stable_sort(order.begin(), order.end(),
                   [&](const TAdapterPrt& x, const TAdapterPrt& y) { return visibleWeight(x) > visibleWeight(y); });
  // The search can double with every entry, so only the heaviest candidates enter it. Group is the
  // rank of the visible weight, with equal weights sharing one: 90, 90, 40 get 1, 1, 2. It has to
  // be set here, while the list is still in weight order.
  FPrtIndex.clear();
  Integer group = 0;
  for (size_t i = 0; i < order.size() && i < size_t(PART_ANALISYS_LIMIT); ++i) {
    if (i == 0 || visibleWeight(order[i]) != visibleWeight(order[i - 1])) ++group;
    FPrtIndex.push_back({order[i].rType, order[i].Index, group, order[i].Adapter});
  }
  // From here on the list runs from the end of the device downwards, as EnumerateCombined needs,
  // since it lowers its bound with each volume taken.
  std::stable_sort(FPrtIndex.begin(), FPrtIndex.end(), [&](const TPrtIndexRecord& x, const TPrtIndexRecord& y) {
    return CandidateStart(x) > CandidateStart(y);
  });

  // Sizes the candidates from their own evidence. The bound passed is the candidate's own start,
  // so an NTFS size that would merely reach to the bound comes out as 0, which EvaluatePartition
  // reads as still unknown. This is also the call that gets the system files.
  for (const auto& e : FPrtIndex) {
    if (e.PrtType == rtNTFS) {
      auto& c = *NTFS[static_cast<size_t>(e.Id)];
      InitVolumeSizeNTFS(c, ScanResult->NTFSSysFiles(), Int64(c.ZC));
    } else if (e.PrtType == rtFAT) {
      auto& c = *FAT[static_cast<size_t>(e.Id)];
      InitVolumeSizeFATandFATTables(c, FDiskSectors, FFATTables, false, Int64(c.SC));
    }
  }

  TOperationNet net(NEURAL_NET_INPUTS, NEURAL_NET_HIDDEN);
  if (FVolumeScan) net.LoadNetOrShipped(LogicalWeights, TShippedWeights::Logical);
  else net.LoadNetOrShipped(PhysicalWeights, TShippedWeights::Physical);
  const Int64 entries = static_cast<Int64>(FPrtIndex.size());
  // The most layouts a pass can store: one per entry on a volume scan, otherwise one per subset.
  // Ten entries give 1,024 per pass and a total of 3,073.
  const Int64 perPass = FVolumeScan ? entries : (Int64(1) << entries);
  FLayoutProgressTotal = 3 * perPass + 1;
  FLayoutProgressPosition = 0;
  for (int pass = 0; pass < 3; ++pass) {
    FLayoutCriterions.clear();
    if (FVolumeScan) EnumerateSingle(OnProgress);
    else if (!FPrtIndex.empty()) EnumerateCombined(TCriterionsRecord{}, FDiskSectors, 0, 0, OnProgress);
    if (FCancel) return;
    NormaliseCriterions();
    // Marking must come before the next pass, because the flags set here are what keeps these
    // candidates out of it.
    MarkLayout(PickBestLayout(net), LAYER_FLAGS[pass]);
    if (pass == 0) {
      FCriterions = new TSL_LayerCriterions(this);
      FCriterions->Initialize(FLayoutCriterions);
    }
    // Layouts that did not fit were never counted, so the position is moved to the end of the
    // pass.
    FLayoutProgressPosition = (pass + 1) * perPass;
    if (Report(OnProgress, EP_PRT_SEARCHING_COMBINATION, FLayoutProgressTotal, FLayoutProgressPosition)) return;
  }

  // The weights have done their work, and DWeight now takes the candidate's bit position in the
  // layout bitmaps, or -1 for one that was not searched. This has to precede CreatePartitionNodes,
  // which initializes the nodes from these records.
  for (auto& c : FAT) c->DWeight = -1;
  for (auto& c : NTFS) c->DWeight = -1;
  for (size_t i = 0; i < FPrtIndex.size(); ++i) {
    const auto& e = FPrtIndex[i];
    if (e.PrtType == rtNTFS) NTFS[static_cast<size_t>(e.Id)]->DWeight = double(i);
    else if (e.PrtType == rtFAT) FAT[static_cast<size_t>(e.Id)]->DWeight = double(i);
    else e.Adapter->SetPrtBitmapIndex(e.Id, static_cast<Integer>(i));
  }
  CreatePartitionNodes(order);
  Report(OnProgress, EP_PRT_SEARCHING_COMBINATION, FLayoutProgressTotal, FLayoutProgressTotal);
}

// Orders by data area start, highest first. The sectors are compared and not subtracted, as their
// difference might not fit the Integer returned.
Integer Compare_TSR_Partition_SecondClust_ZeroLCN(const TSR_Partition* P1, const TSR_Partition* P2) {
  const TSector a = P1->GetDataAreaStartSector(), b = P2->GetDataAreaStartSector();
  return a > b ? -1 : a < b ? 1 : 0;
}

// Recalculates the selected partitions in rounds. The flag turns away a nested call made while the
// work is running, and the guard clears it on every way out, exceptions included.
void TPartitions::CalcPrtParams() {
  if (!FPartitionsList || FCalculatingPartParams) return;
  struct TGuard {
    bool& Flag;
    ~TGuard() { Flag = false; }
  } guard{FCalculatingPartParams};
  FCalculatingPartParams = true;
  std::vector<TSR_Partition*> pending;
  ForEachPartition([&](TSR_Partition& P) {
    if (P.GetSelected()) pending.push_back(&P);
  });
  std::stable_sort(pending.begin(), pending.end(), [](const TSR_Partition* a, const TSR_Partition* b) {
    return Compare_TSR_Partition_SecondClust_ZeroLCN(a, b) < 0;
  });
  // Each round starts again from the end of the device with those still unsolved. A round either
  // removes at least one partition or ends the work, so the loop terminates.
  while (!pending.empty()) {
    Int64 bound = FDiskSectors;
    bool any = false;
    for (auto it = pending.begin(); it != pending.end();) {
      if ((*it)->CalcParameters(this, bound, false)) {
        it = pending.erase(it);
        any = true;
      } else {
        // After a failure the next partition is tried with a bound 128 sectors lower, but not
        // below 0: 1,000 becomes 872, and 100 becomes 0.
        bound = std::max<Int64>(0, bound - 128);
        ++it;
      }
    }
    if (!any) {
      // Nothing moved in a whole round, so another would not help, and the partitions that remain
      // lose their selection.
      for (TSR_Partition* p : pending) p->SetSelected(false);
      return;
    }
  }
}

}  // namespace kw
