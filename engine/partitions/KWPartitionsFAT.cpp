// FAT candidates: those the boot records give, the merge of every source with partition-table
// confirmation, the search for the two FAT copies among the FAT sectors found, and the volume start and
// size below a bound.
#include <algorithm>

#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

namespace {

using TBootItem = TListRecord<TFATBootRecord>;

// The first sector after the FATs of the record at Sector.
TSector AfterFATs(const TFATBootRecord& B, TSector Sector) {
  // Widening NofFAT first keeps the product out of 32-bit arithmetic. With Sector 2048, 32
  // reserved sectors and two FATs of 1000 sectors the result is 4080.
  return Sector + B.ReservedSectors + TSector(B.NofFAT) * B.SectorsPerFAT;
}

void SortBySCAndSPC(TFATPossiblePartitions& List) {
  // Orders by SC, then SPC, and keeps the order of equal entries. It dereferences the entries, so
  // the list must hold no null.
  std::stable_sort(List.begin(), List.end(), [](const auto& a, const auto& b) {
    return a->SC != b->SC ? a->SC < b->SC : a->SPC < b->SPC;
  });
}

}  // namespace

// Turns each boot record into candidates whose SC is the first sector of the data area. On FAT32
// that is the sector after the FATs; FAT12 and FAT16 add the root folder. Records whose volume
// would run past DiskSectors give no candidate. A cancel during the loops leaves the candidates
// made so far, still sorted.
void TPartitions::GetFromFATBootRecords(TSR_Nodes* FAT12, TSR_Nodes* FAT16, TSR_Nodes* FAT32, TSector DiskSectors,
                                        TFATPossiblePartitions& Result, const TEngineProgress& OnProgress) {
  Result.clear();
  const Int64 disk = Int64(DiskSectors);
  const auto b32 = ListRecords<TFATBootRecord>(FAT32), b16 = ListRecords<TFATBootRecord>(FAT16),
             b12 = ListRecords<TFATBootRecord>(FAT12);
  const Int64 total = Int64(b32.size() + b16.size() + b12.size());
  Int64 done = 0;
  if (Report(OnProgress, EP_PRT_FROM_FAT_BOOTR, total, 0)) return;
  auto add = [&](const TBootItem& B, Cardinal Flags, TSector SC) {
    auto c = std::make_unique<TFATPossiblePartition>();
    c->Flags = Flags;
    c->Boot = *B;
    // This stays the sector where the record was found, even when it is taken for a backup.
    // InitVolumeSizeFATandFATTables subtracts the 6 sectors later.
    c->BootSector = B.Sector;
    c->SPC = B->SectPerCluster;
    c->SC = SC;
    Result.push_back(std::move(c));
  };
  for (size_t i = 0; i < b32.size() && !FCancel; ++i) {
    const TBootItem& b = b32[i];
    const Int64 end = Int64(b.Sector) + b->SectorsCnt;
    bool paired = false;
    // A backup lies 6 sectors behind its boot record, so a record with the same serial number at
    // that distance makes one candidate with both flags. The search relies on FAT32 being in
    // ascending sector order: it stops once the distance exceeds 6.
    if (end <= disk)
      for (size_t j = i + 1; j < b32.size() && b32[j].Sector - b.Sector <= 6; ++j) {
        if (b32[j].Sector - b.Sector != 6) continue;
        if (b32[j]->SerialNumber == b->SerialNumber) {
          add(b, FAT_PRT_FROM_BOOT32 | FAT_PRT_FROM_BOOT32_COPY, AfterFATs(*b, b.Sector));
          paired = true;
          Report(OnProgress, EP_PRT_FROM_FAT_BOOTR, total, ++done);
          // The reference b still names the first record; only the index moves on, so the backup
          // does not produce candidates of its own.
          i = j;  // the backup is consumed
        }
        break;
      }
    if (!paired) {
      // A lone record may be the main one or the backup, so both readings are offered. As a backup
      // its volume starts and ends 6 sectors earlier: a record at 2054 whose FATs would end at
      // 4086 gives SC 4080 as a copy and 4086 as a main record.
      if (end - 6 <= disk) add(b, FAT_PRT_FROM_BOOT32_COPY, AfterFATs(*b, b.Sector) - 6);
      if (end <= disk) add(b, FAT_PRT_FROM_BOOT32, AfterFATs(*b, b.Sector));
    }
    Report(OnProgress, EP_PRT_FROM_FAT_BOOTR, total, ++done);
  }
  const std::pair<const std::vector<TBootItem>*, Cardinal> small[] = {{&b16, FAT_PRT_FROM_BOOT16},
                                                                      {&b12, FAT_PRT_FROM_BOOT12}};
  for (const auto& [list, flag] : small)
    for (size_t i = 0; i < list->size() && !FCancel; ++i) {
      const TBootItem& b = (*list)[i];
      // The root folder takes 32 bytes an entry, rounded up to whole sectors: 512 entries at 512
      // bytes per sector put SC 32 sectors behind the FATs.
      if (Int64(b.Sector) + b->SectorsCnt <= disk)
        add(b, flag, AfterFATs(*b, b.Sector) + CeilDiv(UInt64(b->Root & 0x7FFFFFFF) * 32, FBytesPerSector));
      Report(OnProgress, EP_PRT_FROM_FAT_BOOTR, total, ++done);
    }
  // The lists were handled one after another and a lone FAT32 record adds two readings, so the
  // candidates are not yet in SC order.
  SortBySCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_FAT_BOOTR, total, total);
}

// Merges the lists, then has DoProcessFATClustersAndFiles work on the merged candidates unless the
// merge was cancelled. An exception from either step empties Result before it goes on to the
// caller, so no half-processed list is left behind.
void TPartitions::MergeFATPartitions(std::vector<TFATPossiblePartitions*> Lists, TFATPossiblePartitions& Result,
                                     const TEngineProgress& OnProgress, Byte MediaByte, const TRawFilesVotes& RawFiles,
                                     TSR_PartitionTables* PartitionTables, TSR_FATTables* FATTables) {
  // Result must not be among Lists, as its candidates would be gone before the merge reads them.
  Result.clear();
  try {
    MergeFATLists(Lists, Result, OnProgress, MediaByte, PartitionTables, FATTables);
    if (!FCancel) DoProcessFATClustersAndFiles(Result, RawFiles, OnProgress);
  } catch (...) {
    Result.clear();
    throw;
  }
}

// Works in three passes: join candidates of equal SC and SPC, confirm them by partition tables,
// then look for FATs where that is still needed. The later passes change Result's own copies, not
// the source lists. A stop requested through Report returns early with the remaining candidates
// unconfirmed.
void TPartitions::MergeFATLists(std::vector<TFATPossiblePartitions*>& Lists, TFATPossiblePartitions& Result,
                                const TEngineProgress& OnProgress, Byte MediaByte,
                                TSR_PartitionTables* PartitionTables, TSR_FATTables* FATTables) {
  if (Report(OnProgress, EP_PRT_FAT_MERGE, 1, 0)) return;
  std::vector<const TFATPossiblePartition*> all;
  for (auto* l : Lists)
    if (l)
      for (const auto& c : *l) all.push_back(c.get());
  // Sorting puts equal placements side by side, so the loop below needs to compare with the last
  // result alone. Being stable, it lets the earliest list supply the base copy.
  std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) {
    return a->SC != b->SC ? a->SC < b->SC : a->SPC < b->SPC;
  });
  for (const TFATPossiblePartition* x : all) {
    TFATPossiblePartition* y = Result.empty() ? nullptr : Result.back().get();
    if (y && y->SC == x->SC && y->SPC == x->SPC) {
      // Among several boot records the one at the lowest sector wins. This test must come before
      // the flags are joined: afterwards y would seem to have a boot record already, and the one x
      // brings could be lost.
      if ((x->Flags & FAT_PRT_HAVE_BOOT_MASK) &&
          (!(y->Flags & FAT_PRT_HAVE_BOOT_MASK) || x->BootSector < y->BootSector)) {
        y->Boot = x->Boot;
        y->BootSector = x->BootSector;
      }
      y->Flags |= x->Flags;
      y->FoldersWeight += x->FoldersWeight;
      y->FilesWeight += x->FilesWeight;
    } else {
      Result.push_back(std::make_unique<TFATPossiblePartition>(*x));
    }
  }
  // Counts brought in by the sources are dropped. Zero means unknown to DefaultFATVolumeCalc, and
  // the passes below set a count again when they find both FATs.
  for (auto& c : Result) c->MaxClustersFromFATs = 0;
  const Int64 n = Int64(Result.size());
  // With partition tables each candidate is reported twice, once in each of the two passes below.
  const Int64 total = PartitionTables ? 2 * n : n;
  Int64 done = 0;
  if (PartitionTables)
    for (auto& c : Result) {
      TScanResultFindItem fi;
      bool matched = false;
      for (void* p = ScanResultFindFirstItem(PartitionTables, fi); p && !matched; p = ScanResultFindNextItem(fi)) {
        const auto& t = *static_cast<const TPartitionTable*>(p);
        const TSector tableSector = ScanResultFindItemSector(fi);
        // A table that describes the volume lies in front of its data area. The break counts on
        // the tables arriving in ascending sector order.
        if (tableSector >= c->SC) break;
        for (const TTableEntry& e : TableEntries(t, tableSector))
          if (e.Used() && ProcessOnePartitionWithPTRecord(FATTables, e.Start, MediaByte, *c, t, e.End)) {
            matched = true;
            break;
          }
      }
      if (Report(OnProgress, EP_PRT_FAT_MERGE, total, ++done)) return;
    }
  for (auto& c : Result) {
    if (c->Flags & FAT_PRT_HAVE_BOOT_MASK) {
      // The boot record fixes where the FATs must be, so the data area size is not used and may be
      // 0.
      DoSearchForFATs(FATTables, c->SC, c->SPC, 0, &c->Boot, c->FAT1, c->FAT2, c->BootSector);
      if (c->FAT1) c->Flags |= FAT_PRT_FOUND_FAT1;
      if (c->FAT2) c->Flags |= FAT_PRT_FOUND_FAT2;
    } else if (!(c->Flags & (FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2)) && FATTables && c->SPC != 0) {
      SearchFATPair(FATTables, *c);
    }
    if (Report(OnProgress, EP_PRT_FAT_MERGE, total, ++done)) return;
  }
}

// The clusters a FAT of the kind (12, 16, 32) with Entries entries can describe: no more than the kind allows,
// for a count past it would make the volume one of the next kind.
namespace {
Cardinal ClustersOfFATType(int Kind, UInt64 Entries) {
  // A FAT often has room for more entries than its kind may use: a FAT16 of 256 sectors of 512
  // bytes holds 65536 entries, but the result is 65524.
  const UInt64 most = Kind == 12 ? 4084 : Kind == 16 ? 65524 : 0xFFFFFFFF;
  return Cardinal(std::min(Entries, most));
}
}  // namespace

// Two FAT copies that end where the root folder or the data area of a candidate without boot record begins.
void TPartitions::SearchFATPair(TSR_FATTables* FATTables, TFATPossiblePartition& C) const {
  const UInt64 bps = FBytesPerSector;
  if (bps == 0 || C.SPC == 0) return;
  // The most clusters possible if the data area reached the end of the disk; 0 when SC lies at or
  // past that end.
  const UInt64 maxClusters = FDiskSectors > C.SC ? (FDiskSectors - C.SC) / C.SPC : 0;
  // Room for two FATs at 4 bytes a cluster, the widest entry, plus 64 sectors. With 1,000,000
  // sectors behind SC, SPC 8 and 512-byte sectors: 125,000 clusters, 977 sectors per FAT, a window
  // of 2018 sectors.
  const UInt64 window = 2 * UInt64(CeilDiv(maxClusters * 4, bps)) + 64;
  std::vector<TSector> sectors;
  TScanResultFindItem fi;
  const UInt64 from = window < C.SC ? C.SC - window : 0;
  for (void* p = ScanResultFindFirstItemFromSector(FATTables, from, fi); p; p = ScanResultFindNextItem(fi)) {
    const TSector s = ScanResultFindItemSector(fi);
    if (s >= C.SC) break;
    sectors.push_back(s);
  }
  for (size_t i = 0; i < sectors.size(); ++i) {
    const UInt64 x = sectors[i];
    UInt64 y0 = x + 1;
    // The second copy ends at 2y - x, which must be no more than 32 sectors short of SC; nearer y
    // are skipped. For SC 1000 and x 500 the first y worth trying is 734, which ends at 968. The
    // condition above keeps the unsigned subtraction from wrapping.
    if (x + 32 < C.SC) y0 = std::max<UInt64>(x + 1, x + (C.SC - x - 32) / 2);
    for (size_t j = i + 1; j < sectors.size(); ++j) {
      const UInt64 y = sectors[j];
      if (y < y0) continue;
      // The copies lie back to back, so their distance is the size of one FAT.
      const UInt64 size = (y - x) * bps;
      const bool fat32Sized = size >= 262144;
      // Sizes up to 6144 bytes count as FAT12, 8192 to 131072 as FAT16, and 262144 or more as
      // FAT32. Sizes in the gaps between are rejected.
      if (size > 6144 && (size < 8192 || size > 131072) && !fat32Sized) continue;
      const UInt64 end = x + 2 * size / bps;
      // The end moves up with y, so no later y can match this x.
      if (end > C.SC) break;
      // FAT32 data begins right behind the second copy. For the other kinds the root folder lies
      // between and may take 1 to 32 sectors.
      const bool match = fat32Sized ? end == C.SC : end < C.SC && C.SC <= end + 32;
      if (!match) continue;
      C.Flags |= FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2;
      C.FAT1 = x;
      C.FAT2 = y;
      // An entry takes 1.5, 2 or 4 bytes. The first two entries describe no cluster and are taken
      // off below: a FAT16 of 250 sectors of 512 bytes has 64000 entries and so 63998 clusters.
      const UInt64 entries = size <= 6144 ? size * 2 / 3 : size <= 131072 ? size / 2 : size / 4;
      const int kind = size <= 6144 ? 12 : size <= 131072 ? 16 : 32;
      C.MaxClustersFromFATs = ClustersOfFATType(kind, entries - 2);
      // This leaves the inner loop alone; a match for a later x replaces this one, so the pair
      // with the highest first copy remains.
      break;
    }
  }
}

// Decides whether a table entry can be the partition of candidate C. SC must lie inside it, its
// size must suit the cluster size, and the room in front of SC must hold two FATs with little to
// spare. C is changed only on a match; then the table and the whole 64-bit start and size are
// stored and the FATs searched.
bool TPartitions::ProcessOnePartitionWithPTRecord(TSR_FATTables* FATTables, TSector EntryStart, Byte MediaByte,
                                                  TFATPossiblePartition& C, const TPartitionTable& Table,
                                                  TSector EntryEnd) const {
  const Cardinal bps = FBytesPerSector;
  if (C.SPC == 0 || bps == 0) return false;
  const bool inside = EntryStart < C.SC && C.SC < EntryEnd;
  if (!inside) return false;
  const TSector diff = EntryEnd - EntryStart, data = EntryEnd - C.SC, clusters = data / C.SPC;
  // Partition sizes in sectors, each range belonging to the SPC at the same index in the array
  // below. Neighbouring ranges overlap, so 32700 sectors may go with SPC 2 or 4.
  static constexpr std::pair<Cardinal, Cardinal> fat16[] = {{8200, 32779},     {32600, 262199},  {262050, 524399},
                                                            {524000, 1048699}, {1048000, 2097999}, {2096000, 4194399}};
  static constexpr Cardinal fat16SPC[] = {2, 4, 8, 16, 32, 64};
  static constexpr std::pair<Cardinal, Cardinal> fat32[] = {
      {66400, 532679}, {532280, 16777415}, {16777016, 33554631}, {33554232, 67109063}, {67108664, 0xFFFFFFFF}};
  static constexpr Cardinal fat32SPC[] = {1, 8, 16, 32, 64};
  auto inRanges = [&](const auto& Ranges, const auto& SPCs) {
    for (size_t i = 0; i < std::size(Ranges); ++i)
      if (SPCs[i] == C.SPC && diff >= Ranges[i].first && diff <= Ranges[i].second) return true;
    return false;
  };
  auto fits = [&](Cardinal FATBytesPerCluster2, Cardinal Slack) {
    // FATBytesPerCluster2: twice the bytes one FAT entry takes.
    const TSector need = 2 * CeilDiv(UInt64(FATBytesPerCluster2) * clusters / 2, bps) + data;
    // The first comparison demands at least one spare sector and also guards the unsigned
    // subtraction.
    return need < diff && diff - need < Slack;
  };
  int kind = 0;  // 16, 32 or 12
  if (inside && inRanges(fat16, fat16SPC) && fits(4, 200)) kind = 16;
  else if (inside && inRanges(fat32, fat32SPC) && fits(8, 200)) kind = 32;
  else if (inside && MediaByte == 0xF8 && C.SPC == 8) {  // an entry that ends before SC confirms nothing
    // FAT12 takes 3 bytes for two clusters. 4000 clusters need 12 sectors per FAT, so 32000 data
    // sectors fit an entry of 32025 to 32088 sectors.
    const TSector need = 2 * CeilDiv(3 * clusters / 2, bps) + data;
    if (need < diff && diff - need < 65) kind = 12;
  }
  if (kind == 0) return false;
  C.Flags |= PRT_HAVE_PART_TAB;
  C.PartTab = Table;
  C.PartStart = EntryStart;
  // A nonzero PartSize later tells InitVolumeSizeFATandFATTables that the 64-bit position is known
  // and the 32-bit table entries need not be consulted.
  C.PartSize = EntryEnd - EntryStart;
  DoSearchForFATs(FATTables, C.SC, C.SPC, data, (C.Flags & FAT_PRT_HAVE_BOOT_MASK) ? &C.Boot : nullptr, C.FAT1,
                  C.FAT2, C.BootSector);
  if (C.FAT1) C.Flags |= FAT_PRT_FOUND_FAT1;
  if (C.FAT2) C.Flags |= FAT_PRT_FOUND_FAT2;
  if (C.FAT1 && C.FAT2) {
    // FAT2 before FAT1 gives no entry count, as the 32-bit difference wrapped to one past any kind's cap.
    const UInt64 d = C.FAT2 >= C.FAT1 ? C.FAT2 - C.FAT1 : 0xFFFFFFFFu;
    // The distance of the copies times the entries per sector gives the count: FAT16 copies 200
    // sectors apart at 512 bytes give 51200.
    C.MaxClustersFromFATs =
        ClustersOfFATType(kind, kind == 16 ? d * bps / 2 : kind == 32 ? d * (bps / 4) : 2 * d * bps / 3);
  }
  return true;
}

// Looks among the found FAT sectors for the two copies and leaves 0 for one it does not find. With
// a boot record just the two sectors it names count. Without one, the FAT size is estimated from
// DataAreaSize, and the copies are sought where that size puts them in front of SC.
void TPartitions::DoSearchForFATs(TSR_FATTables* FATTables, TSector SC, Cardinal SPC, TSector DataAreaSize,
                                  const TFATBootRecord* Boot, TSector& F1, TSector& F2, TSector BootSector) const {
  F1 = F2 = 0;
  if (!FATTables) return;
  TScanResultFindItem fi;
  if (Boot) {
    const TSector fat1 = BootSector + Boot->ReservedSectors, fat2 = fat1 + Boot->SectorsPerFAT;
    for (void* p = ScanResultFindFirstItemFromSector(FATTables, fat1, fi); p; p = ScanResultFindNextItem(fi)) {
      const TSector s = ScanResultFindItemSector(fi);
      if (s > fat2) break;
      if (s == fat1) F1 = s;
      if (s == fat2) F2 = s;
    }
    return;
  }
  const UInt64 bps = FBytesPerSector;
  if (SPC == 0 || bps == 0) return;
  const UInt64 clusters = DataAreaSize / SPC;
  // The root folder is taken as 1 to 32 sectors. For a small SC the upper limit leaves three
  // sectors, enough for a boot sector and two one-sector FATs: SC 14 gives 11.
  Int64 minRoot = 1, maxRoot = SC < 33 ? Int64(SC) - 3 : 32, minFAT, maxFAT;
  if (clusters < 4085) {
    // The smallest FAT that holds all clusters and the two reserved entries; maxFAT allows some
    // surplus. 2847 clusters at 512 bytes per sector give 9 to 11 sectors.
    minFAT = Int64(CeilDiv((clusters + 2) * 3, bps * 2));
    maxFAT = minFAT + 2;
  } else if (clusters < 65525) {
    minFAT = Int64(CeilDiv((clusters + 2) * 2, bps));
    maxFAT = minFAT + 4;
  } else {
    // FAT32 keeps its root folder in the data area, so nothing lies between the FATs and SC.
    minRoot = maxRoot = 0;
    minFAT = Int64(CeilDiv((clusters + 2) * 4, bps));
    maxFAT = minFAT + 64;
  }
  const Int64 sc = Int64(SC);
  // Replaces a negative bound by 1, which matters because the lower one is converted to unsigned
  // for the search; 0 passes unchanged.
  auto atLeast1 = [](Int64 V) { return V < 0 ? Int64(1) : V; };
  // The first copy lies two FATs and the root folder before SC, the second one FAT and the root
  // folder. The largest sizes give the low bounds and the smallest sizes the high ones.
  const Int64 fat1Low = atLeast1(sc - (2 * maxFAT + maxRoot)), fat1High = atLeast1(sc - (2 * minFAT + minRoot));
  const Int64 fat2Low = atLeast1(sc - (maxFAT + maxRoot)), fat2High = atLeast1(sc - (minFAT + minRoot));
  std::vector<Int64> kept;
  bool sawFirst = false, sawSecond = false;
  for (void* p = ScanResultFindFirstItemFromSector(FATTables, UInt64(fat1Low), fi); p; p = ScanResultFindNextItem(fi)) {
    const Int64 s = ScanResultFindItemSector(fi);
    if (s > fat2High) break;
    // The two ranges can overlap; a sector in both is counted as a first copy.
    if (s >= fat1Low && s <= fat1High) {
      kept.push_back(s);
      sawFirst = true;
    } else if (s >= fat2Low && s <= fat2High) {
      kept.push_back(s);
      sawSecond = true;
    }
  }
  bool pair = false;
  for (size_t i = 0; i < kept.size(); ++i)
    for (size_t j = i + 1; j < kept.size(); ++j) {
      const Int64 a = kept[i], b = kept[j];
      // 2 * b - a is the end of the second copy, and what remains up to SC must be a possible root
      // size. With SC 33, FAT sizes 9 to 11 and copies at 1 and 10, the end is 19, within 1 to 32.
      if (a + minFAT <= b && b <= a + maxFAT && sc - maxRoot <= 2 * b - a && 2 * b - a <= sc - minRoot) {
        F1 = TSector(a);
        F2 = TSector(b);
        pair = true;
        break;
      }
    }
  if (pair) return;
  auto inFATRange = [&](Int64 V) { return V >= minFAT && V <= maxFAT; };
  // With no pair, one copy may still be placed by its distance to SC: two FATs for a first copy,
  // one for a second. For SC 433 and sizes 200 to 204, a lone sector 1 passes as FAT1, since (433
  // - 32 - 1) / 2 is 200.
  for (Int64 f : kept) {
    if (sawFirst && (inFATRange((sc - minRoot - f) / 2) || inFATRange((sc - maxRoot - f) / 2))) {
      F1 = TSector(f);
      return;
    }
    if (!sawFirst && sawSecond && (inFATRange(sc - minRoot - f) || inFATRange(sc - maxRoot - f))) {
      F2 = TSector(f);
      return;
    }
  }
}

// Returns the volume's start and sets C.VolumeSize from the best source allowed: the boot record,
// then a partition table entry around SC, then the estimate of DefaultFATVolumeCalc with AreaSize
// as its upper bound. SearchFATs also renews FAT1, FAT2 and their flags.
Int64 TPartitions::InitVolumeSizeFATandFATTables(TFATPossiblePartition& C, TSector DiskSectorsCount,
                                                 TSR_FATTables* FATTables, bool SearchFATs, Int64 AreaSize) const {
  auto search = [&](TSector DataAreaSize, const TFATBootRecord* Boot) {
    // The flags must be cleared first, as the search may find fewer copies than an earlier one
    // did.
    C.Flags &= ~(FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2);
    DoSearchForFATs(FATTables, C.SC, C.SPC, DataAreaSize, Boot, C.FAT1, C.FAT2, C.BootSector);
    if (C.FAT1) C.Flags |= FAT_PRT_FOUND_FAT1;
    if (C.FAT2) C.Flags |= FAT_PRT_FOUND_FAT2;
  };
  if ((C.Flags & FAT_PRT_HAVE_BOOT_MASK) && FUseBootRecords) {
    C.VolumeSize = C.Boot.SectorsCnt;
    if (SearchFATs) search(TSector(C.Boot.SectorsCnt) + C.BootSector - C.SC, &C.Boot);
    const bool onlyCopy = (C.Flags & (FAT_PRT_FROM_BOOT32 | FAT_PRT_FROM_BOOT16 | FAT_PRT_FROM_BOOT12)) == 0;
    // When a backup is the sole source, the volume starts 6 sectors before it: 2054 gives 2048.
    // Below sector 6 there is no room for that, so the sector itself is returned.
    return onlyCopy && C.BootSector >= 6 ? Int64(C.BootSector) - 6 : Int64(C.BootSector);
  }
  if ((C.Flags & PRT_HAVE_PART_TAB) && FUsePartTabsForVolumeSizeDetection && C.PartSize != 0 &&
      C.PartStart < C.SC && C.SC < C.PartStart + C.PartSize) {
    C.VolumeSize = C.PartSize;
    if (SearchFATs) search(C.PartStart + C.PartSize - C.SC, nullptr);
    return Int64(C.PartStart);
  }
  // A table known only by its record (a stored node): its 32-bit entries, which a volume past them never matches.
  if ((C.Flags & PRT_HAVE_PART_TAB) && FUsePartTabsForVolumeSizeDetection && C.PartSize == 0) {
    const TPartitionTable& t = C.PartTab;
    const std::pair<Cardinal, Cardinal> entries[] = {{t.S1, t.E1}, {t.S2, t.E2}, {t.S3, t.E3}, {t.S4, t.E4}};
    for (const auto& [s, e] : entries)
      if (s != e && s < C.SC && C.SC < e) {
        C.VolumeSize = e - s;
        if (SearchFATs) search(e - C.SC, nullptr);
        return s;
      }
  }
  return DefaultFATVolumeCalc(C, DiskSectorsCount, FATTables, SearchFATs, AreaSize);
}

// The FATs and reserved sectors a FAT of the cluster count below UpperBound needs in front of the data area:
// sets the volume size from the data area up to UpperBound plus that room (0 when too few clusters).
Int64 TPartitions::FATVolumeSizeBelow(TFATPossiblePartition& C, TSector DiskSectorsCount, Int64 UpperBound) const {
  const UInt64 bps = FBytesPerSector;
  // SPC must not be 0 here; DefaultFATVolumeCalc checks it before calling. The result may exceed
  // UpperBound, which tells the caller that the volume would have to start before sector 0.
  const Int64 n = (UpperBound - Int64(C.SC)) / Int64(C.SPC);
  Int64 size = 0;
  if (n < 320 || bps == 0) {
    size = 0;
  } else if (n < 4085) {
    // Disk size in sectors and the sectors in front of the data area. A disk of 2880 with SC 33
    // and UpperBound 2880 gives size 2880, hence start 0.
    static constexpr std::pair<Cardinal, Int64> floppy[] = {{320, 7},   {360, 9},   {640, 10},   {720, 12},
                                                            {1440, 14}, {2400, 29}, {2880, 33}, {5760, 34}};
    Int64 k = -1;
    for (const auto& [d, add] : floppy)
      if (d == DiskSectorsCount) k = add;
    size = UpperBound - Int64(C.SC) + (k >= 0 ? k : 2 * Int64(CeilDiv(UInt64(n + 2) * 3, 2 * bps)) + 9);
  } else if (n < 65525) {
    size = UpperBound - Int64(C.SC) + 2 * Int64(CeilDiv(UInt64(n + 2) * 2, bps)) + 17;
  } else {
    size = UpperBound - Int64(C.SC) + 2 * Int64(CeilDiv(UInt64(n + 2) * 4, bps)) + 1;
  }
  C.VolumeSize = size > 0 ? static_cast<TSector>(size) : 0;
  return size;
}

Int64 TPartitions::DefaultFATVolumeCalc(TFATPossiblePartition& C, TSector DiskSectorsCount,
                                        TSR_FATTables* FATTables, bool SearchFATs, Int64 UpperBound) const {
  C.VolumeSize = 0;
  const Int64 sc = Int64(C.SC), spc = C.SPC;
  // Fewer than 360 clusters below the bound are not sized: the volume size stays 0 and the bound
  // itself is returned.
  if (spc == 0 || UpperBound < sc + 360 * spc) return UpperBound;
  Int64 start = 0;
  const Int64 m = C.MaxClustersFromFATs;
  if (m != 0) {
    const Int64 maxError = m < 4096 ? 341 : m < 65536 ? 256 : 2048;
    const Int64 fatEnd = m * spc + sc;
    // The bound is kept when it lies a little below the end the FATs describe. With 51200
    // clusters, SPC 4 and SC 433 that end is 205233, so bounds from 204209 to 205232 stand.
    // Otherwise the FATs' own end is tried, which may lie above the caller's bound.
    if (!(fatEnd - maxError * spc <= UpperBound && UpperBound < fatEnd && m > maxError)) {
      const Int64 size = FATVolumeSizeBelow(C, DiskSectorsCount, fatEnd);
      if (size != 0) {
        // The zero sends the code below back to the caller's bound, since FATVolumeSizeBelow has
        // already stored a size that does not fit.
        if (size > fatEnd) C.VolumeSize = 0;
        else UpperBound = fatEnd;
      }
    }
  }
  if (C.VolumeSize != 0) {
    start = UpperBound - Int64(C.VolumeSize);
  } else if (FATVolumeSizeBelow(C, DiskSectorsCount, UpperBound) <= UpperBound) {
    // The call in the condition has just set VolumeSize for this bound, and its test keeps the
    // start from going negative.
    start = UpperBound - Int64(C.VolumeSize);
  } else {
    // The FATs do not fit in front of the data area at this bound: find the highest cluster-aligned end
    // at which they do.
    Int64 low = sc + 360 * spc;
    if (FATVolumeSizeBelow(C, DiskSectorsCount, low) > low) {
      C.VolumeSize = 0;
      return UpperBound;
    }
    Int64 high = sc + ((UpperBound - sc) / spc) * spc;
    if (FATVolumeSizeBelow(C, DiskSectorsCount, high) <= high) {
      UpperBound = high;
      start = high - Int64(C.VolumeSize);
    } else {
      // Bisection in whole clusters: at low the volume fits, at high it does not. The distance of
      // more than one cluster keeps mid strictly between them, so each step narrows the range. A
      // size equal to mid is an exact fit with start 0.
      while (high - low > spc) {
        const Int64 mid = sc + (((low + high - 2 * sc) / 2) / spc) * spc;
        const Int64 size = FATVolumeSizeBelow(C, DiskSectorsCount, mid);
        if (size == mid) {
          UpperBound = mid;
          break;
        }
        if (size > mid) high = mid;
        else low = mid;
        UpperBound = low;
      }
      // VolumeSize still belongs to the last mid tried, so it is computed again for the bound
      // chosen.
      FATVolumeSizeBelow(C, DiskSectorsCount, UpperBound);
      start = UpperBound - Int64(C.VolumeSize);
    }
  }
  const UInt64 bps = FBytesPerSector;
  // Without a count from the FATs, a FAT sector found near where the second copy should start
  // corrects a FAT32 estimate. For 1,000,000 clusters at 512 bytes per sector one FAT is put at
  // 7813 sectors. If the sector found is 7803 before SC, both FATs are 10 shorter, the start moves
  // up by 20, and the data area is limited to 998782 clusters.
  if (m == 0 && FATTables && C.VolumeSize != 0 && bps != 0) {
    const Int64 n = (UpperBound - sc) / spc;
    if (n >= 65526) {
      const Int64 est = Int64(CeilDiv(UInt64(n) * 4, bps));
      TScanResultFindItem fi;
      if (est < sc && ScanResultFindFirstItemFromSector(FATTables, UInt64(sc - est), fi)) {
        const Int64 f = ScanResultFindItemSector(fi);
        if (f <= sc - est + 16) {
          // Must be computed before start changes, because start plus VolumeSize is still the old
          // end here.
          const Int64 data = std::min<Int64>(start + Int64(C.VolumeSize) - sc, (Int64(bps / 4) * (sc - f) - 2) * spc);
          start += 2 * (est - (sc - f));
          C.VolumeSize = static_cast<TSector>(sc - start + data);
          UpperBound = sc + data;
        }
      }
    }
  }
  if (SearchFATs) {
    C.Flags &= ~(FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2);
    DoSearchForFATs(FATTables, C.SC, C.SPC, TSector(UpperBound - sc), nullptr, C.FAT1, C.FAT2);
    if (C.FAT1 == 0 && C.FAT2 == 0) {
      const Int64 n = (UpperBound - sc) / spc;
      const Int64 maxError = n < 4096 ? 341 : n < 65525 ? 256 : 2048;
      // The bound may overstate the clusters, and the search accepts no FAT smaller than the count
      // requires. A second try therefore uses a count reduced by maxError; the volume size and
      // start are not affected.
      if (n > maxError)
        DoSearchForFATs(FATTables, C.SC, C.SPC, TSector((n - maxError) * spc), nullptr, C.FAT1, C.FAT2);
    }
    if (C.FAT1) C.Flags |= FAT_PRT_FOUND_FAT1;
    if (C.FAT2) C.Flags |= FAT_PRT_FOUND_FAT2;
  }
  return start;
}

}  // namespace kw
