// NTFS candidates: those the boot sectors and their backups give, the merge of every source with
// partition-table confirmation and the $AttrDef and $UpCase evidence, and the volume size of a candidate.
#include <algorithm>

#include "engine/foundation/KWUtils.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

namespace {

// Ascending starts let MatchSystemFile stop at the first candidate that begins at or after the
// record it is matching.
void SortByZCAndSPC(TNTFSPossiblePartitions& List) {
  std::stable_sort(List.begin(), List.end(), [](const auto& a, const auto& b) {
    return a->ZC != b->ZC ? a->ZC < b->ZC : a->SPC < b->SPC;
  });
}

// The size of the named data stream of a system file; 0 when it has none.
Int64 GetStreamSize(const TNTFSSysFile& Item, const std::string& Name) {
  // Names are compared without regard to ASCII case. Damaged streams and those that hold attribute
  // lists or index allocations are passed over, as their sizes say nothing about the data.
  const std::string wanted = UpperAscii(Name);
  for (const auto& s : Item.DataStreams) {
    if (s.Flags & (NTFS_DATA_STREAM_CORRUPTED | NTFS_DATA_STREAM_ATTRLIST | NTFS_DATA_STREAM_INDEX_ALLOCATION))
      continue;
    if (UpperAscii(WideToUtf8(s.Name)) != wanted) continue;
    return s.Resident() ? Int64(s.ResSize()) : s.RealSize();
  }
  return 0;
}

using TSysFileItem = TListRecord<TNTFSSysFile>;

// The result is sorted because FoundSectorsInRuns finds its first sector by binary search and then
// only moves forward.
std::vector<TSector> ListSectors(TSR_Nodes* List) {
  std::vector<TSector> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(List, fi); p; p = ScanResultFindNextItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  std::sort(out.begin(), out.end());
  return out;
}

// Places the system file's runs at every candidate that starts before the record and counts the found
// sectors inside them; the best-matching record per candidate is kept, the earlier one on a tie.
void MatchSystemFile(const TSysFileItem& Item, const std::vector<TSector>& Sectors, TNTFSPossiblePartitions& List,
                     const TNTFSSysFile* TNTFSPossiblePartition::*Record, Cardinal TNTFSPossiblePartition::*Weight) {
  const TNTFSReaderDataStream* s = FirstUsableStream(*Item);
  if (!s) return;
  // The runs are sorted in a copy, so the record keeps them in file order.
  TRunList runs = s->RunList;
  SortRunList(runs);
  for (auto& c : List) {
    if (c->ZC >= Item.Sector) break;
    // The runs are scaled by the candidate's own cluster size: a run at cluster 100 with SPC 8 and
    // ZC 2048 is looked for from sector 2,848.
    const Cardinal count = FoundSectorsInRuns(runs, c->SPC, Int64(c->ZC), Sectors);
    if (count > (*c).*Weight) {
      (*c).*Weight = count;
      (*c).*Record = Item.Item;
    }
  }
}

}  // namespace

// NTFS keeps a copy of its boot sector right after the sectors that TotalSectors counts, so a
// record found alone may be either one. Two records that confirm each other give one candidate; a
// lone record can give two, one for each reading. The list comes out sorted by ZC and SPC.
void TPartitions::GetFromNTFSBootRecords(TSR_NTFSBootRecords* BootRecords, TSector DiskSectors,
                                         TNTFSPossiblePartitions& Result, const TEngineProgress& OnProgress) {
  Result.clear();
  if (!BootRecords) return;
  const auto items = ListRecords<TNTFSBootRecord_>(BootRecords);
  const Int64 n = Int64(items.size());
  if (Report(OnProgress, EP_PRT_FROM_NTFS_BOOTR, n, 0)) return;
  // Marks records already used as the backup of an earlier one, so that they do not give
  // candidates of their own.
  std::vector<bool> consumed(items.size(), false);
  auto emit = [&](const TListRecord<TNTFSBootRecord_>& B, Cardinal Flags, TSector ZC) {
    auto c = std::make_unique<TNTFSPossiblePartition>();
    c->Flags = Flags;
    c->ZC = ZC;
    c->SPC = B->SectPerCluster;
    c->Boot = *B;
    c->BootSector = B.Sector;
    Result.push_back(std::move(c));
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (consumed[i]) continue;
    const auto& b = items[i];
    // A record at 2,048 with 204,799 total sectors expects its copy at 206,847. The serial numbers
    // must agree too, so that another volume's boot sector at that place is not taken for the
    // copy.
    const Int64 end = Int64(b.Sector) + b->TotalSectors;
    bool paired = false;
    if (b->TotalSectors >= 0 && end <= Int64(DiskSectors)) {
      for (size_t j = i + 1; j < items.size(); ++j)
        if (!consumed[j] && items[j]->SerialNumber == b->SerialNumber && Int64(items[j].Sector) == end) {
          consumed[j] = true;
          emit(b, NTFS_PRT_FROM_FIRST_BOOT | NTFS_PRT_FROM_LAST_BOOT, b.Sector);
          paired = true;
          break;
        }
      if (!paired) emit(b, NTFS_PRT_FROM_FIRST_BOOT, b.Sector);
    }
    // The second reading takes the record as the backup: found at 206,847 with 204,799 total
    // sectors, it puts the start at 2,048. A volume larger than the sectors before the record
    // cannot lie there.
    if (!paired && b->TotalSectors >= 0 && b->TotalSectors <= Int64(DiskSectors) && b->TotalSectors <= Int64(b.Sector))
      emit(b, NTFS_PRT_FROM_LAST_BOOT, TSector(Int64(b.Sector) - b->TotalSectors));
    if (Report(OnProgress, EP_PRT_FROM_NTFS_BOOTR, n + 1, Int64(i) + 1)) break;
  }
  SortByZCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_NTFS_BOOTR, n + 1, n + 1);
}

// Joins the candidates of all sources into one per start and cluster size, then gathers the
// evidence that needs the whole list. Result holds its own copies, so the source lists stay
// untouched. A cancelled merge returns with what it has so far, while an exception empties Result.
void TPartitions::MergeNTFSPartitions(std::vector<TNTFSPossiblePartitions*> Lists, TNTFSPossiblePartitions& Result,
                                      const TEngineProgress& OnProgress, bool ExtendedDone, TScanResult& ScanResult,
                                      const TRawFilesVotes& RawFiles) {
  Result.clear();
  try {
    if (Report(OnProgress, EP_PRT_NTFS_MERGE, 1, 0)) return;
    TSR_NTFSSysFiles* sysFiles = ScanResult.NTFSSysFiles();
    const auto items = ListRecords<TNTFSSysFile>(sysFiles);
    Int64 total = sysFiles ? 2 * Int64(items.size()) : 1;
    std::vector<const TNTFSPossiblePartition*> all;
    for (auto* l : Lists)
      if (l)
        for (const auto& c : *l) all.push_back(c.get());
    // Candidates for the same placement become neighbours, so comparing with the last one in
    // Result is enough to find duplicates.
    std::stable_sort(all.begin(), all.end(), [](const auto* a, const auto* b) {
      return a->ZC != b->ZC ? a->ZC < b->ZC : a->SPC < b->SPC;
    });
    for (const TNTFSPossiblePartition* x : all) {
      TNTFSPossiblePartition* y = Result.empty() ? nullptr : Result.back().get();
      if (!y || y->ZC != x->ZC || y->SPC != x->SPC) {
        Result.push_back(std::make_unique<TNTFSPossiblePartition>(*x));
        continue;
      }
      // The boot record in the lowest sector is kept, which prefers the first boot sector to its
      // backup whatever order the sources came in.
      if ((x->Flags & NTFS_PRT_FROM_BOOT_MASK) &&
          (!(y->Flags & NTFS_PRT_FROM_BOOT_MASK) || x->BootSector < y->BootSector)) {
        y->Boot = x->Boot;
        y->BootSector = x->BootSector;
      }
      // An MFT already confirmed by a pair is not replaced. These tests need the flags y had
      // before this merge, so the flags are combined only afterwards.
      if ((x->Flags & NTFS_PRT_FROM_MFT_MASK) && !(y->Flags & NTFS_PRT_FROM_MFT_PAIR)) y->MFT = x->MFT;
      if ((x->Flags & NTFS_PRT_FROM_RSTR_MASK) && !(y->Flags & NTFS_PRT_FROM_FIRST_RSTR)) y->LogFile = x->LogFile;
      y->Flags |= x->Flags;
      y->LogWeight += x->LogWeight;
      y->IndexWeight += x->IndexWeight;
      y->FilesWeight += x->FilesWeight;
    }
    TSR_PartitionTables* tables = ScanResult.PartitionTables();
    if (tables) total += Int64(Result.size());
    Int64 done = 0;
    if (tables)
      for (auto& c : Result) {
        TScanResultFindItem fi;
        for (void* p = ScanResultFindFirstItem(tables, fi); p; p = ScanResultFindNextItem(fi)) {
          const auto& t = *static_cast<const TPartitionTable*>(p);
          const TSector tableSector = ScanResultFindItemSector(fi);
          // A table is expected ahead of the volumes it describes, so the search ends at the
          // candidate's start. The first table with an entry starting exactly at ZC is taken.
          if (tableSector >= c->ZC) break;
          const auto entries = TableEntries(t, tableSector);
          const auto it = std::find_if(entries.begin(), entries.end(),
                                       [&](const TTableEntry& e) { return e.Used() && e.Start == c->ZC; });
          if (it != entries.end()) {
            c->Flags |= PRT_HAVE_PART_TAB;
            c->PartTab = t;
            // Start and size are stored beside the table because they may exceed its 32-bit
            // entries; InitVolumeSizeNTFS looks at these first.
            c->PartStart = it->Start;
            c->PartSize = it->End - it->Start;
            break;
          }
        }
        if (Report(OnProgress, EP_PRT_NTFS_MERGE, total, ++done)) return;
      }
    if (sysFiles) {
      if (TSR_Nodes* parts = ScanResult.AttrDefParts()) {
        const auto sectors = ListSectors(parts);
        for (const TSysFileItem& item : items) {
          if (UpperAscii(item->FileName) == "$ATTRDEF" && !item->DataStreams.empty())
            MatchSystemFile(item, sectors, Result, &TNTFSPossiblePartition::AttrDef,
                            &TNTFSPossiblePartition::AttrDefWeight);
          if (Report(OnProgress, EP_PRT_NTFS_MERGE, total, ++done)) return;
        }
      }
      if (TSR_Nodes* upcase = ScanResult.UpCaseTables()) {
        const auto sectors = ListSectors(upcase);
        for (const TSysFileItem& item : items) {
          if (UpperAscii(item->FileName) == "$UPCASE" && !item->DataStreams.empty())
            MatchSystemFile(item, sectors, Result, &TNTFSPossiblePartition::UpCase,
                            &TNTFSPossiblePartition::UpCaseWeight);
          if (Report(OnProgress, EP_PRT_NTFS_MERGE, total, ++done)) return;
        }
      }
      // Worked out once per candidate and kept, with 0 for no answer, so that InitVolumeSizeNTFS
      // can reuse it without walking the records again.
      for (auto& c : Result)
        if (c->MFT) {
          const TSector best = SizeFromSystemFiles(*c, sysFiles);
          c->VolumeSizeFromFiles = best == NO_SIZE_FROM_FILES ? 0 : best;
        }
    }
    if (Report(OnProgress, EP_PRT_NTFS_MERGE, total, total)) return;
    if (!FExtensiveSearch && !ExtendedDone) {
      DoProcessNTFSFiles(Result, RawFiles, OnProgress, FDiskSectors);
      if (!FCancel)
        DoProcessLogFiles(Result, sysFiles, OnProgress, ScanResult.RSTRRecords(), ScanResult.RCRDRecords());
    }
  } catch (...) {
    Result.clear();
    throw;
  }
}

// Derives the volume size from $Bitmap and $BadClus, which sit among the first records of the MFT,
// and returns the smallest that fits on the disk, or NO_SIZE_FROM_FILES.
TSector TPartitions::SizeFromSystemFiles(const TNTFSPossiblePartition& C, TSR_NTFSSysFiles* SysFiles) const {
  TSector best = NO_SIZE_FROM_FILES;
  if (!SysFiles || !C.MFT) return best;
  TScanResultFindItem fi;
  void* p = ScanResultFindFirstItem(SysFiles, fi);
  while (p && p != C.MFT) p = ScanResultFindNextItem(fi);
  const TSector mftSector = p ? ScanResultFindItemSector(fi) : 0;
  for (Integer k = 0; p && k < 10; ++k, p = ScanResultFindNextItem(fi)) {
    const auto& item = *static_cast<const TNTFSSysFile*>(p);
    // Records of one MFT follow each other at steps of SectPerFile. With SectPerFile 2 and the MFT
    // at sector 1,000, the item at k = 6 may lie no further than 1,012; one beyond that means a
    // gap, and later records might belong elsewhere.
    if (ScanResultFindItemSector(fi) > mftSector + UInt64(k) * C.MFT->SectPerFile) break;
    const std::string name = UpperAscii(item.FileName);
    UInt64 t = 0;
    bool have = false;
    if (name == "$BITMAP") {
      const Int64 n = GetStreamSize(item, "");
      have = n > 0;
      // One bit stands for one cluster, so 12,800 bytes with SPC 8 cover 819,200 sectors. The
      // bitmap comes in whole bytes and can cover slightly more than the volume, which is why the
      // smaller answer wins.
      t = have ? UInt64(n) * 8 * C.SPC : 0;  // the sectors the bitmap's bits cover
    } else if (name == "$BADCLUS") {
      const Int64 n = GetStreamSize(item, "$Bad");
      have = n > 0 && FBytesPerSector != 0;
      // The $Bad stream is as long as the volume in bytes, so dividing by the sector size gives
      // sectors: 419,430,400 bytes at 512 make 819,200.
      t = have ? UInt64(n) / FBytesPerSector : 0;
    }
    if (have && C.ZC + t <= FDiskSectors) best = std::min(best, t);
  }
  return best;
}

// Sets VolumeSize from the first source that applies, in order: boot record, partition table,
// system files, and last the space up to UpperBound. The returned start is ZC in each case. A
// bound equal to ZC therefore yields 0 when only the last source is left.
Int64 TPartitions::InitVolumeSizeNTFS(TNTFSPossiblePartition& C, TSR_NTFSSysFiles* SysFiles, Int64 UpperBound) const {
  const Int64 toBound = UpperBound - Int64(C.ZC);
  if ((C.Flags & NTFS_PRT_FROM_BOOT_MASK) && FUseBootRecords) {
    C.VolumeSize = static_cast<TSector>(C.Boot.TotalSectors);
  } else if ((C.Flags & PRT_HAVE_PART_TAB) && FUsePartTabsForVolumeSizeDetection) {
    C.VolumeSize = static_cast<TSector>(toBound);
    if (C.PartSize != 0 && C.PartStart == C.ZC) {
      C.VolumeSize = C.PartSize;
    } else {
      // A table known only by its record: its 32-bit entries, which a volume past them never matches.
      const TPartitionTable& t = C.PartTab;
      // The four pairs are copied by value. An entry with equal start and end is unused, and if
      // none begins at ZC the size up to the bound stays.
      const std::pair<Cardinal, Cardinal> entries[] = {{t.S1, t.E1}, {t.S2, t.E2}, {t.S3, t.E3}, {t.S4, t.E4}};
      for (const auto& [s, e] : entries)
        if (s != e && s == C.ZC) {
          C.VolumeSize = e - s;
          break;
        }
    }
  } else if (!FUseNTFilesForVolumeSizeDetection) {
    C.VolumeSize = static_cast<TSector>(toBound);
  } else if (C.VolumeSizeFromFiles != 0) {
    C.VolumeSize = C.VolumeSizeFromFiles;
  } else if (C.MFT) {
    // Reached when no size was kept earlier. Without system files this finds nothing and the
    // volume is taken to reach the bound, while a size that is found is kept for later calls.
    const TSector best = SizeFromSystemFiles(C, SysFiles);
    if (best == NO_SIZE_FROM_FILES) {
      C.VolumeSizeFromFiles = 0;
      C.VolumeSize = static_cast<TSector>(toBound);
    } else {
      C.VolumeSize = C.VolumeSizeFromFiles = best;
    }
  } else {
    C.VolumeSize = static_cast<TSector>(toBound);
  }
  return Int64(C.ZC);
}

}  // namespace kw
