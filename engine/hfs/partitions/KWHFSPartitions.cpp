// The HFS partitions adapter: candidate HFS and HFS+ volumes from master directory blocks, volume headers,
// journal headers, B-tree header nodes and carved files placed where catalog records put them; their merge,
// weights and sizes, and how well each fits a proposed layout.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

using partitions_detail::ListRecords;
using partitions_detail::TListRecord;

namespace {

constexpr Word kEmbedHFSPlus = 0x2B48;  // "H+" as read unconverted
constexpr Word kEmbedHFSX = 0x5848;     // "HX"

// The records keep the low 32 bits of their sectors: each comes with its whole one.
template <class TRecord, class TList>
std::vector<TListRecord<TRecord>> Items(TScanResult& R) {
  // A missing list gives an empty result, so callers handle "not scanned for" and "none found"
  // alike. The entries point at records held by the scan result, which must outlive them.
  TSR_Nodes* list = R.FindDirectChild<TList>();
  if (!list) return {};
  return ListRecords<TRecord>(list);
}

template <class TList>
std::vector<TSector> Sectors(TScanResult& R) {
  std::vector<TSector> out;
  TSR_Nodes* list = R.FindDirectChild<TList>();
  if (!list) return out;
  TScanResultFindItem fi;
  for (void* it = ScanResultFindFirstItem(list, fi); it; it = ScanResultFindNextItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  // Callers search the result with lower_bound, so it has to be ascending whatever order the list
  // keeps.
  std::sort(out.begin(), out.end());
  return out;
}

// The catalog-file lists of the carved file types that take part.
struct TRawType {
  std::vector<TSector> Starts;  // ascending
  std::vector<TListRecord<TRAWFileHFSFileRecord>> CatalogFiles;
};

std::vector<TRawType> RawTypes(TScanResult& R) {
  std::vector<TRawType> out;
  TSR_RawFiles* raw = R.RawFiles();
  if (!raw) return out;
  for (Integer i = 0, n = raw->GetChildrensCount(); i < n; ++i) {
    auto* type = dynamic_cast<TSR_RawFileType*>(raw->GetChildren(i));
    // A type takes part only if it is meant for analysis and has a signatures list, because
    // placement works by comparing catalog records with found file starts.
    if (!type || !type->ForAnalysis() || !type->SignaturesList()) continue;
    TRawType t;
    TScanResultFindItem fi;
    for (void* it = ScanResultFindFirstItem(type->SignaturesList(), fi); it; it = ScanResultFindNextItem(fi))
      t.Starts.push_back(ScanResultFindItemSector(fi));
    if (t.Starts.empty()) continue;
    std::sort(t.Starts.begin(), t.Starts.end());
    for (Integer c = 0, m = type->GetChildrensCount(); c < m; ++c) {
      auto* files = dynamic_cast<TSR_RawFileHFSFiles*>(type->GetChildren(c));
      // Journal cluster lists also pass the cast to TSR_RawFileHFSFiles, but they belong to
      // GetFromJournal and are left out here. Only the first list that qualifies is read.
      if (!files || dynamic_cast<TSR_HFSPlusJournalClusters*>(files)) continue;
      for (void* it = ScanResultFindFirstItem(files, fi); it; it = ScanResultFindNextItem(fi))
        t.CatalogFiles.push_back({static_cast<const TRAWFileHFSFileRecord*>(it), ScanResultFindItemSector(fi)});
      break;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::unique_ptr<THFSTempPartition> NewCandidate(Cardinal Flags, THFSPartitionType Type) {
  auto p = std::make_unique<THFSTempPartition>();
  p->flags = Flags;
  p->fsType = Type;
  return p;
}

// Sectors between a volume's start and the header 1024 bytes into it: 2 for 512-byte sectors, 1
// for 1024-byte ones. For 4096-byte sectors the division gives 0, as the header then shares the
// volume's first sector. An unknown size of 0 is taken as 512.
Cardinal SectorsOf1024(Cardinal BytesPerSector) { return BytesPerSector ? 1024 / BytesPerSector : 2; }

// A total of 0 means the source did not know the block count, so it agrees with whatever the other
// side says. The relation is therefore not transitive, and MergePartitions depends on MergeKey
// putting the zero totals first.
bool SamePrtParams(const THFSTempPartition& A, const THFSTempPartition& B) {
  return A.fsType == B.fsType && A.zeroLCN == B.zeroLCN && A.sectorsPerCluster == B.sectorsPerCluster &&
         (A.totalClusters == B.totalClusters || A.totalClusters == 0 || B.totalClusters == 0);
}

auto MergeKey(const THFSTempPartition& P) {
  return std::make_tuple(P.fsType, P.zeroLCN, P.sectorsPerCluster, P.totalClusters);
}

}  // namespace

const TPartitionsAdapterClassInfo THFSPartitionsAdapter::Info = {
    "THFSPartitionsAdapter", HFS_ADAPTER_ID,
    [](TPartitions& Owner) -> std::unique_ptr<TCustomPartitionsAdapter> {
      return std::make_unique<THFSPartitionsAdapter>(Owner);
    }};

// Yields 0 when there are no candidates; callers that divide by it must allow for that.
double THFSPartitionsAdapter::GetMaxDWeight() {
  double m = 0;
  for (const auto& p : FPartitions) m = std::max(m, p->DWeight);
  return m;
}

// Returns false once the search is cancelled. The flag is tested again after the callback, which
// is handed the flag and may set it. FProgress and FCancel are set together by SearchPartitions,
// so a progress call can rely on FCancel.
bool THFSPartitionsAdapter::Report(Integer Code) {
  if (FCancel && *FCancel) return false;
  if (FProgress && *FProgress) (*FProgress)(Code, FTotal, FDone, {}, *FCancel);
  return !(FCancel && *FCancel);
}

// ---- Sources ----------------------------------------------------------------------------------------------

void THFSPartitionsAdapter::GetFromMDB(TScanResult& R, THFSTempPartitions& Out) {
  const Cardinal S = SectorsOf1024(R.BytesPerSector());
  const Int64 dev = Int64(R.DiskSectors());
  std::vector<TListRecord<THFSMDBRecord>> mdbs;
  Int64 left = 0;
  // Blocks that describe an embedded HFS+ volume are wrappers and are matched later by
  // FindHFSWrappers. Blocks closer than S to the device start are dropped too, since mSector - S
  // would wrap below zero. Both kinds still count as progress.
  for (const auto& m : Items<THFSMDBRecord, TSR_HFSMDBs>(R)) {
    if (m->EmbedSigWord == kEmbedHFSPlus || m->EmbedSigWord == kEmbedHFSX || m.Sector < S) ++left;
    else mdbs.push_back(m);
  }
  FDone += left;
  if (!Report(EP_PRT_HFS_FROM_MDB)) return;
  // Copies of one volume's block share a creation date, so this order puts them side by side,
  // lowest sector first. The search for the alternate below can then look forward only and stop at
  // the first other date.
  std::stable_sort(mdbs.begin(), mdbs.end(), [](const auto& A, const auto& B) {
    const Cardinal a = A->CreationDate, b = B->CreationDate;
    return std::tie(a, A.Sector) < std::tie(b, B.Sector);
  });
  for (size_t i = 0; i < mdbs.size(); ++i) {
    const THFSMDBRecord& m = *mdbs[i];
    const TSector mSector = mdbs[i].Sector;
    // Length from the volume's start to the end of its allocation area: 8 sectors per block, 1000
    // blocks and a first block at 20 give 8020. The block is kept as a candidate only if that many
    // sectors remain on the device from it.
    const Int64 t = Int64(m.SectPerCluster) * m.TotalClusters + m.ZeroCluster;
    if (dev - Int64(mSector) >= t) {
      auto c = NewCandidate(HFS_PRT_FROM_MDB, ptHFS);
      c->creationDate = m.CreationDate;
      c->startSector = mSector - S;
      // In HFS the allocation blocks begin ZeroCluster sectors into the volume, so zeroLCN and
      // startSector differ here, while an unwrapped HFS+ candidate has them equal.
      c->zeroLCN = c->startSector + m.ZeroCluster;
      c->sectorsPerCluster = m.SectPerCluster;
      c->totalClusters = m.TotalClusters;
      c->firstMDB = &m;
      // The alternate lies 1024 bytes before the volume's end, at most 32 sectors past the allocation area
      // counted from the volume's start (a volume of hfsutils ends right after it).
      for (size_t j = i + 1; j < mdbs.size() && mdbs[j]->CreationDate == m.CreationDate; ++j) {
        // The unsigned cast folds two tests into one: a block before the end of the allocation
        // area gives a negative distance, which wraps to a huge value and fails. With S = 2, start
        // 100 and t = 8020, sectors 8120 to 8154 are accepted.
        const UInt64 d = UInt64(Int64(mdbs[j].Sector) - Int64(c->startSector) - t);
        if (d <= 32 + S) {
          c->lastMDB = mdbs[j].Item;
          c->flags |= HFS_PRT_HAS_TWO_MDB;
          break;
        }
      }
      Out.push_back(std::move(c));
    }
    ++FDone;
    if (!Report(EP_PRT_HFS_FROM_MDB)) return;
  }
}

// Tries each volume header both as the first one, 1024 bytes after the start, and as the
// alternate, 1024 bytes before the end. Candidates on which the two readings agree are joined, and
// a joined one then removes the others of its creation date.
void THFSPartitionsAdapter::GetFromVH(TScanResult& R, THFSTempPartitions& Out) {
  const Cardinal S = SectorsOf1024(R.BytesPerSector());
  const Int64 dev = Int64(R.DiskSectors());
  THFSTempPartitions list;
  for (const auto& vh : Items<THFSPlusVHRecord, TSR_HFSPlusVHs>(R)) {
    const THFSPlusVHRecord* v = vh.Item;
    const TSector vSector = vh.Sector;
    if (vSector < S) continue;
    const Int64 l = Int64(v->SectPerCluster) * v->TotalClusters;
    auto props = [&](THFSTempPartition& c) {
      c.creationDate = v->CreationDate;
      c.sectorsPerCluster = v->SectPerCluster;
      c.totalClusters = v->TotalClusters;
    };
    // Read as the first header, the volume starts S sectors earlier and must end on the device.
    // With S = 2, a header at 102 gives start 100.
    if (S + dev - Int64(vSector) >= l) {
      auto c = NewCandidate(HFS_PRT_FROM_FIRST_VH, ptHFSPlus);
      c->startSector = c->zeroLCN = vSector - S;
      c->firstVH = v;
      props(*c);
      list.push_back(std::move(c));
    }
    // Read as the alternate, the volume ends S sectors after the header, and its length is taken
    // off that end. With S = 2 and l = 8000, a header at 8098 gives 8100 - 8000 = 100, the same
    // start as a first header at 102. The test keeps the start from going below zero.
    if (Int64(S) + Int64(vSector) >= l) {
      auto c = NewCandidate(HFS_PRT_FROM_SECOND_VH, ptHFSPlus);
      c->startSector = c->zeroLCN = TSector(Int64(S) + Int64(vSector) - l);
      c->lastVH = v;
      props(*c);
      list.push_back(std::move(c));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& A, const auto& B) {
    return std::tie(A->zeroLCN, A->sectorsPerCluster, A->totalClusters) <
           std::tie(B->zeroLCN, B->sectorsPerCluster, B->totalClusters);
  });
  for (size_t i = 1; i < list.size(); ++i) {
    THFSTempPartition& a = *list[i - 1];
    THFSTempPartition& b = *list[i];
    // With distinct header sectors a key can occur at most twice, once from each reading, so
    // comparing neighbours in pairs is enough.
    if (a.zeroLCN == b.zeroLCN && a.sectorsPerCluster == b.sectorsPerCluster && a.totalClusters == b.totalClusters) {
      a.flags |= b.flags;
      if (b.firstVH) a.firstVH = b.firstVH;
      if (b.lastVH) a.lastVH = b.lastVH;
      list[i].reset();
      // Steps over the entry just released; otherwise the next round would dereference it as
      // list[i - 1].
      ++i;
    }
  }
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  // A start confirmed by both headers outranks the rest of its creation date. In the example
  // above, the alternate at 8098 read as a first header would also propose a volume at 8096, and
  // that one goes here. Entries may already be null from an earlier round, hence the checks.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i] || (list[i]->flags & (HFS_PRT_FROM_FIRST_VH | HFS_PRT_FROM_SECOND_VH)) !=
                        (HFS_PRT_FROM_FIRST_VH | HFS_PRT_FROM_SECOND_VH))
      continue;
    for (size_t j = 0; j < list.size(); ++j)
      if (j != i && list[j] && list[j]->creationDate == list[i]->creationDate) list[j].reset();
  }
  for (auto& c : list)
    if (c) Out.push_back(std::move(c));
}

// Each journal file record tells how far the journal lies from the volume's start, so every header
// sector minus that distance is a possible start. Pairs that agree on start and block size add up
// in journalCount. The block total stays 0, which lets MergePartitions join the result to a
// candidate that knows it.
void THFSPartitionsAdapter::GetFromJournal(TScanResult& R, THFSTempPartitions& Out) {
  if (!Report(EP_PRT_HFS_FROM_JOURNAL)) return;
  const std::vector<TSector> headers = Sectors<TSR_HFSPlusJournalHeaders>(R);
  const auto starts = Items<TRAWFileHFSFileRecord, TSR_HFSPlusJournalClusters>(R);
  if (headers.empty() || starts.empty()) return;
  std::map<std::pair<TSector, Cardinal>, Cardinal> hits;
  for (const auto& s : starts) {
    const UInt64 o = UInt64(s->ClustSize) * s->FirstLCN;
    // Beginning at o keeps the difference from going negative, and the upper test requires the
    // start to lie before the catalog record, which is inside the volume. With block size 8 and
    // first block 500, o is 4000, and a header at 4100 votes for start 100.
    for (auto it = std::lower_bound(headers.begin(), headers.end(), o); it != headers.end() && *it - o < s.Sector; ++it)
      ++hits[{*it - o, Cardinal(s->ClustSize)}];
    ++FDone;
    if (!Report(EP_PRT_HFS_FROM_JOURNAL)) return;
  }
  for (const auto& [key, n] : hits) {
    auto c = NewCandidate(HFS_PRT_FROM_JOURNAL, ptHFSPlus);
    c->startSector = c->zeroLCN = key.first;
    c->sectorsPerCluster = key.second;
    c->journalCount = n;
    Out.push_back(std::move(c));
  }
}

void THFSPartitionsAdapter::GetFromBTreeHeadersAndVH(TScanResult& R, THFSTempPartitions& Out) {
  if (!Report(EP_PRT_HFS_FROM_BTREE)) return;
  const auto headers = Items<THFSBTreeNodeRecord, TSR_HFSBTHeaderNodes>(R);
  const auto vhs = Items<THFSPlusVHRecord, TSR_HFSPlusVHs>(R);
  if (headers.empty() || vhs.empty()) return;
  std::vector<TListRecord<THFSBTreeNodeRecord>> sorted(headers);
  std::sort(sorted.begin(), sorted.end(), [](const auto& A, const auto& B) { return A.Sector < B.Sector; });
  const Cardinal bps = std::max<Cardinal>(R.BytesPerSector(), 1);
  const Int64 dev = Int64(R.DiskSectors());
  // (start, sectors per cluster, total clusters) -> (hits, creation date)
  std::map<std::tuple<TSector, Cardinal, Cardinal>, std::pair<Cardinal, Cardinal>> hits;
  for (const auto& v : vhs) {
    // Assumes that a found header node opens the file described by Fork and subtracts the file's
    // offset in the volume to get the start. A file whose first extent is empty gives no offset
    // and is skipped.
    auto walk = [&](const THFSPlusForkData& Fork, Cardinal MinNodeBytes) {
      if (Fork.extents.Extents[0].blockCount == 0) return;
      const Int64 o = Int64(Fork.extents.Extents[0].startBlock) * v->SectPerCluster;
      // The last sector at which the node may lie if the whole volume is to fit: start = sector -
      // o, and start plus the volume's length must not pass the device's end.
      const Int64 bound = dev + o - Int64(v->TotalClusters) * v->SectPerCluster;
      // Smallest node size accepted, in sectors: at 512 bytes per sector, 1 for the extents file
      // and 8 for the catalog. This keeps small header nodes from voting as catalogs. The floor of
      // 1 covers sectors larger than the node.
      const Cardinal minSectors = std::max<Cardinal>(MinNodeBytes / bps, 1);
      auto it = std::lower_bound(sorted.begin(), sorted.end(), o,
                                 [](const TListRecord<THFSBTreeNodeRecord>& h, Int64 s) { return Int64(h.Sector) < s; });
      for (; it != sorted.end() && Int64(it->Sector) <= bound; ++it) {
        if ((*it)->SectorsCount < minSectors) continue;
        auto& h = hits[{TSector(Int64(it->Sector) - o), Cardinal(v->SectPerCluster), Cardinal(v->TotalClusters)}];
        h.first += 1;
        h.second = Cardinal(v->CreationDate);
      }
    };
    walk(v->ExtentsFile, 512);
    walk(v->CatalogFile, 4096);
    ++FDone;
    if (!Report(EP_PRT_HFS_FROM_BTREE)) return;
  }
  THFSTempPartitions list;
  for (const auto& [key, h] : hits) {
    auto c = NewCandidate(HFS_PRT_FROM_HEADERS, ptHFSPlus);
    std::tie(c->startSector, c->sectorsPerCluster, c->totalClusters) = key;
    c->zeroLCN = c->startSector;
    c->btreeCount = h.first;
    c->creationDate = h.second;
    list.push_back(std::move(c));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& A, const auto& B) {
    if (A->creationDate != B->creationDate) return A->creationDate < B->creationDate;
    if (A->totalClusters != B->totalClusters) return A->totalClusters > B->totalClusters;
    return A->btreeCount > B->btreeCount;
  });
  // Of each run of one volume (date, block size and count) the entry with the most hits stays.
  const THFSTempPartition* kept = nullptr;
  for (auto& c : list) {
    if (kept && c->creationDate == kept->creationDate && c->sectorsPerCluster == kept->sectorsPerCluster &&
        c->totalClusters == kept->totalClusters)
      continue;
    // The raw pointer stays good after the move below: moving the unique_ptr into Out leaves the
    // object where it is.
    kept = c.get();
    Out.push_back(std::move(c));
  }
}

void THFSPartitionsAdapter::GetFromRawFiles(TScanResult& R, bool Extensive, THFSTempPartitions& Out) {
  if (!Report(EP_PRT_HFS_FROM_RAW_FILES)) return;
  // Votes: (start, sectors per cluster) -> weight.
  std::map<std::pair<TSector, Cardinal>, Cardinal> votes;
  for (const TRawType& t : RawTypes(R)) {
    if (t.CatalogFiles.empty()) continue;
    std::vector<TListRecord<TRAWFileHFSFileRecord>> known;
    for (const auto& f : t.CatalogFiles)
      if (f->ClustSize) known.push_back(f);
    const UInt64 all = t.CatalogFiles.size();
    // F is the cost of a vote and G the credit for a file passed over, so about G / (F + G) of the
    // files vote, spread evenly over the list. With G equal to F every second one does.
    UInt64 F = Extensive ? all : known.size(), G = F;
    if (!Extensive && UInt64(t.Starts.size()) * F > 200000) {
      // Limits the work when starts times files is large. With 10000 records log2 rounds up to 14,
      // so G = 112: after a vote 90 files are passed over before the next, which leaves about 110
      // voters.
      const UInt64 log2 = UInt64(std::ceil(std::log2(double(std::max<UInt64>(all, 2)))));
      G = std::min<UInt64>(F, 8 * log2);
    }
    Int64 balance = 0;
    for (const auto& f : known) {
      if (balance >= 0) {
        // The same subtraction as for the journal: the file's distance from the start is taken
        // from each found file start of this type at or past it. Wrong pairings scatter, while the
        // true start gathers votes from many files.
        const UInt64 o = UInt64(f->ClustSize) * f->FirstLCN;
        for (auto it = std::lower_bound(t.Starts.begin(), t.Starts.end(), o);
             it != t.Starts.end() && *it - o < f.Sector; ++it)
          ++votes[{*it - o, Cardinal(f->ClustSize)}];
        balance -= Int64(F);
      } else {
        balance += Int64(G);
      }
      ++FDone;
      if (!Report(EP_PRT_HFS_FROM_RAW_FILES)) return;
    }
  }
  // Up to twelve winners, each silencing the starts of its cluster size a whole number of clusters away.
  std::vector<std::tuple<TSector, Cardinal, Cardinal>> list;
  for (const auto& [k, w] : votes) list.emplace_back(k.first, k.second, w);
  for (int round = 0; round < 12; ++round) {
    // list.size() stands for "no winner"; on equal weights the lowest start wins, because the map
    // delivers the starts in ascending order.
    size_t best = list.size();
    for (size_t i = 0; i < list.size(); ++i)
      if (std::get<2>(list[i]) && (best == list.size() || std::get<2>(list[i]) > std::get<2>(list[best]))) best = i;
    if (best == list.size()) break;
    const auto [start, spc, weight] = list[best];
    for (auto& e : list) {
      // Pairing one file's record with another file's start shifts the result by whole blocks.
      // With 8-sector blocks and a volume at 100, a record for block 10 meets its own file at 180
      // and gives 100, but also meets the file of block 15 at 220 and gives 140. That is 5 blocks
      // off and is silenced.
      if (&e == &list[best] || std::get<1>(e) != spc || !spc) continue;
      const Int64 d = std::llabs(Int64(std::get<0>(e)) - Int64(start));
      if (d % spc == 0 && d / spc < 65536) std::get<2>(e) = 0;
    }
    auto c = NewCandidate(HFS_PRT_FROM_RAW_FILES, ptHFSPlus);
    c->startSector = c->zeroLCN = start;
    c->sectorsPerCluster = spc;
    c->filesMatch = weight;
    Out.push_back(std::move(c));
    // Takes the winner out of the coming rounds; the loop above passed it over.
    std::get<2>(list[best]) = 0;
  }
}

// Empties the sources into FPartitions, joining candidates that SamePrtParams finds equal. Flags
// are united and counts added, while dates and record pointers keep the first value found, so the
// order of Sources decides between rivals.
void THFSPartitionsAdapter::MergePartitions(std::vector<THFSTempPartitions*> Sources) {
  THFSTempPartitions all;
  for (auto* src : Sources) {
    std::stable_sort(src->begin(), src->end(), [](const auto& A, const auto& B) { return MergeKey(*A) < MergeKey(*B); });
    for (auto& c : *src) all.push_back(std::move(c));
    src->clear();
  }
  // A stable sort of the joined arrays is the k-way merge with the earlier source first on equal heads.
  std::stable_sort(all.begin(), all.end(), [](const auto& A, const auto& B) { return MergeKey(*A) < MergeKey(*B); });
  for (auto& c : all) {
    // Comparing with the last entry alone works because of the sort. Among totals 0, 1000 and 2000
    // at one place, the 0 entry takes in the 1000 one and adopts its total, after which 2000 no
    // longer matches and opens an entry of its own.
    if (!FPartitions.empty() && SamePrtParams(*FPartitions.back(), *c)) {
      THFSTempPartition& k = *FPartitions.back();
      k.flags |= c->flags;
      if (!k.creationDate) k.creationDate = c->creationDate;
      if (!k.totalClusters) k.totalClusters = c->totalClusters;
      k.journalCount += c->journalCount;
      k.btreeCount += c->btreeCount;
      k.filesMatch += c->filesMatch;
      if (!k.firstMDB) k.firstMDB = c->firstMDB;
      if (!k.lastMDB) k.lastMDB = c->lastMDB;
      if (!k.firstVH) k.firstVH = c->firstVH;
      if (!k.lastVH) k.lastVH = c->lastVH;
    } else {
      FPartitions.push_back(std::move(c));
    }
  }
}

void THFSPartitionsAdapter::CalcFilesWeight(TScanResult& R) {
  if (!Report(EP_PRT_HFS_WEIGHT_FROM_FILES)) return;
  // Votes from GetFromRawFiles give way to counts made the same way for every candidate, so that
  // filesMatch can be compared between sources.
  for (auto& p : FPartitions) p->maxFileLCN = p->filesMatch = 0;
  const Int64 dev = Int64(R.DiskSectors());
  for (TRawType& t : RawTypes(R)) {
    if (t.CatalogFiles.empty()) continue;
    // Ascending first blocks make the expected sectors ascend too, so records and starts are
    // walked together in one pass, with x moving only forward.
    std::stable_sort(t.CatalogFiles.begin(), t.CatalogFiles.end(),
                     [](const auto& A, const auto& B) { return A->FirstLCN < B->FirstLCN; });
    for (auto& p : FPartitions) {
      auto x = std::lower_bound(t.Starts.begin(), t.Starts.end(), p->zeroLCN);
      Int64 previous = -1;
      for (const auto& f : t.CatalogFiles) {
        if (x == t.Starts.end()) break;
        // A catalog record before the volume's first block cannot belong to it, nor can one with
        // another block size. A block size of 0 is unknown and is let through.
        if (f.Sector < p->zeroLCN || (f->ClustSize && f->ClustSize != p->sectorsPerCluster)) continue;
        // Where the file should begin: zeroLCN 100, 8 sectors per block and first block 10 give
        // sector 180. Later records only lie further on, so passing the device's end finishes this
        // candidate.
        const Int64 e = Int64(p->zeroLCN) + Int64(f->FirstLCN) * p->sectorsPerCluster;
        if (e >= dev) break;
        // Several records may name the same first block, for instance copies of one catalog entry;
        // they count as one match.
        if (e == previous) continue;
        previous = e;
        while (x != t.Starts.end() && Int64(*x) < e) ++x;
        if (x != t.Starts.end() && Int64(*x) == e) {
          ++p->filesMatch;
          // The highest block used by a confirmed file becomes the lower limit of the volume's
          // size in WeighAndSize.
          p->maxFileLCN = std::max<Cardinal>(p->maxFileLCN, Cardinal(f->MaxLCN));
          ++x;
        }
      }
    }
    // Matches the 50 units that SearchPartitions adds to FTotal for a file type.
    FDone += 50;
    if (!Report(EP_PRT_HFS_WEIGHT_FROM_FILES)) return;
  }
}

void THFSPartitionsAdapter::FindHFSWrappers(TScanResult& R) {
  if (!Report(EP_PRT_HFS_FIND_HFS_WRAPPERS)) return;
  const Cardinal S = SectorsOf1024(R.BytesPerSector());
  for (const auto& m : Items<THFSMDBRecord, TSR_HFSMDBs>(R)) {
    if (m->EmbedSigWord == kEmbedHFSPlus || m->EmbedSigWord == kEmbedHFSX) {
      // The wrapper starts S before its block, its allocation area lies ZeroCluster further, and
      // the embedded volume begins at block xdrStABN of it. With S = 2, a block at 66, ZeroCluster
      // 20 and 8-sector blocks, embedded block 5 is at 64 + 20 + 40 = 124.
      const Int64 e = Int64(m.Sector) + m->ZeroCluster + Int64(m->SectPerCluster) * m->EmbedExtent.xdrStABN - S;
      // The list is ordered by kind first: an HFS+ candidate may follow HFS ones that start later.
      for (auto& p : FPartitions) {
        if (p->fsType == ptHFSPlus && Int64(p->startSector) == e) {
          p->flags |= HFS_PRT_HAS_HFS_WRAPPER;
          p->wrapperMDB = m.Item;
          // The candidate now starts at its wrapper while zeroLCN stays with the embedded volume;
          // WeighAndSize counts the difference as head. FindPartitionRecords must run after this,
          // since it compares map entries with startSector.
          p->startSector = m.Sector - S;
        }
      }
    }
    ++FDone;
    if (!Report(EP_PRT_HFS_FIND_HFS_WRAPPERS)) return;
  }
}

void THFSPartitionsAdapter::FindPartitionRecords(TScanResult& R) {
  if (!Report(EP_PRT_HFS_FIND_PRT_RECORDS)) return;
  for (const auto& ei : Items<TApplePartitionSRRecord, TSR_ApplePartitions>(R)) {
    const TApplePartitionSRRecord* e = ei.Item;
    const UInt64 p0 = UInt64(e->PrtStart) + e->PrtLgStart;
    for (auto& p : FPartitions) {
      // When several map entries begin at this start, the one with the most sectors is kept, and
      // on a tie the first.
      if (p->startSector == p0 && (!p->prtRecord || p->prtRecord->PrtSectorsCnt < e->PrtSectorsCnt)) {
        p->prtRecord = e;
        p->flags |= HFS_PRT_HAS_PARTITION_RECORD;
      }
    }
    ++FDone;
    if (!Report(EP_PRT_HFS_FIND_PRT_RECORDS)) return;
  }
}

void THFSPartitionsAdapter::WeighAndSize(THFSTempPartition& P, Int64 DeviceSize) const {
  static const std::pair<Cardinal, double> weights[] = {
      {HFS_PRT_FROM_MDB, 12},         {HFS_PRT_HAS_TWO_MDB, 24},   {HFS_PRT_FROM_FIRST_VH, 12},
      {HFS_PRT_FROM_SECOND_VH, 12},   {HFS_PRT_FROM_JOURNAL, 12},  {HFS_PRT_FROM_HEADERS, 24},
      {HFS_PRT_FROM_RAW_FILES, 20},   {HFS_PRT_HAS_HFS_WRAPPER, 10}, {HFS_PRT_HAS_PARTITION_RECORD, 24}};
  // Evidence adds up and the counts then multiply it. Both volume headers give 1 + 12 + 12 + 20 =
  // 45; three matched files make files = 4, a factor of 4 * 2 = 8, and so 360. With no matches,
  // journal or B-tree hits the factors are 1.
  double w = 1;
  for (const auto& [bit, add] : weights)
    if (P.flags & bit) w += add;
  if ((P.flags & HFS_PRT_FROM_FIRST_VH) && (P.flags & HFS_PRT_FROM_SECOND_VH)) w += 20;
  const double files = double(P.filesMatch) + 1;
  w *= (1 + 0.2 * P.journalCount) * (1 + 0.5 * P.btreeCount) * files * std::sqrt(files);
  P.DWeight = w;
  // Sectors ahead of block 0 that belong to the volume: the HFS system area, or the wrapper's part
  // before an embedded HFS+ volume. Block counts leave them out, so sizes built from blocks add
  // them back.
  const Int64 head = Int64(P.zeroLCN) - Int64(P.startSector);
  const Cardinal spc = std::max<Cardinal>(P.sectorsPerCluster, 1);
  auto clampSize = [](Int64 V) { return V <= 0 ? TSector(0) : TSector(V); };
  P.volumeSize_PrtTab = 0;
  if (P.prtRecord) {
    // The map entry's count is 32-bit; a head past it leaves no blocks.
    const Int64 blocks = (Int64(P.prtRecord->PrtSectorsCnt) - head) / spc;
    Int64 c = blocks > 0 ? blocks : 0;
    // HFS counts its allocation blocks in 16 bits, so a larger map entry cannot mean a larger
    // volume.
    if (P.fsType == ptHFS) c = std::min<Int64>(c, 65535);
    if (c > 0) P.volumeSize_PrtTab = clampSize(c * spc + head);
  }
  P.volumeSize_Boot = 0;
  if (FOwner && FOwner->UseBootRecords()) {
    Cardinal total = 0;
    if (P.fsType == ptHFS) total = P.firstMDB ? P.firstMDB->TotalClusters : (P.lastMDB ? P.lastMDB->TotalClusters : 0);
    else total = P.firstVH ? P.firstVH->TotalClusters : (P.lastVH ? P.lastVH->TotalClusters : 0);
    if (total) P.volumeSize_Boot = clampSize(Int64(total) * spc + head);
  }
  P.volumeSize_WrapperMDB =
      P.wrapperMDB ? clampSize(Int64(P.wrapperMDB->EmbedExtent.xdrNumABlks) * P.wrapperMDB->SectPerCluster) : 0;
  // Blocks are numbered from 0, hence the + 1: highest block 99, 8 sectors per block and a head of
  // 20 need 820 sectors. A maxFileLCN of 0 sets no minimum.
  P.minVolumeSize = P.maxFileLCN > 0 ? clampSize((Int64(P.maxFileLCN) + 1) * spc + head) : 0;
  // Cuts the minimum to what the device holds past the start, and to 0 for a start beyond its end,
  // so that a stray match cannot demand more than there is.
  if (Int64(P.startSector) + Int64(P.minVolumeSize) > DeviceSize)
    P.minVolumeSize = clampSize(DeviceSize - Int64(P.startSector));
}

// ---- The search -------------------------------------------------------------------------------------------

void THFSPartitionsAdapter::SearchPartitions(TScanResult& ScanResult, bool& Cancel, const TEngineProgress& OnProgress) {
  FPartitions.clear();
  // Both point at the caller's arguments and hold only during this call, so they are cleared at
  // the end.
  FProgress = &OnProgress;
  FCancel = &Cancel;
  FDone = 0;
  TScanResult& R = ScanResult;
  const auto mdbs = Items<THFSMDBRecord, TSR_HFSMDBs>(R);
  const auto headers = Items<THFSBTreeNodeRecord, TSR_HFSBTHeaderNodes>(R);
  const auto types = RawTypes(R);
  // Master directory blocks count twice, as GetFromMDB and FindHFSWrappers each go through them.
  // The terms for the journal and the volume headers are added under the conditions on which those
  // sources do any work.
  FTotal = Int64(mdbs.size()) * 2 + Int64(Items<TApplePartitionSRRecord, TSR_ApplePartitions>(R).size());
  if (!Sectors<TSR_HFSPlusJournalHeaders>(R).empty())
    FTotal += Int64(Items<TRAWFileHFSFileRecord, TSR_HFSPlusJournalClusters>(R).size());
  if (!headers.empty()) FTotal += Int64(Items<THFSPlusVHRecord, TSR_HFSPlusVHs>(R).size());
  for (const auto& t : types) FTotal += Int64(t.CatalogFiles.size()) + 50;
  THFSTempPartitions prtMDB, prtVH, prtJL, prtHVH, prtRF;
  const bool extensive = FOwner && FOwner->ExtensiveSearch();
  if (!Cancel) GetFromMDB(R, prtMDB);
  if (!Cancel) GetFromVH(R, prtVH);
  if (!Cancel) GetFromJournal(R, prtJL);
  if (!Cancel) GetFromBTreeHeadersAndVH(R, prtHVH);
  // Voting by carved files is the costly way and the least direct, so it runs only on request or
  // when no record on the disk gave a candidate.
  if (!Cancel && (extensive || (prtMDB.empty() && prtVH.empty() && prtJL.empty() && prtHVH.empty())))
    GetFromRawFiles(R, extensive, prtRF);
  if (!Cancel) MergePartitions({&prtMDB, &prtVH, &prtJL, &prtHVH, &prtRF});
  if (!Cancel && !types.empty()) CalcFilesWeight(R);
  if (!Cancel) FindHFSWrappers(R);
  if (!Cancel) FindPartitionRecords(R);
  const Int64 dev = Int64(FOwner && FOwner->DiskSectors() ? FOwner->DiskSectors() : R.DiskSectors());
  for (auto& p : FPartitions) WeighAndSize(*p, dev);
  // A cancelled search leaves no candidates rather than a partly weighed list.
  if (Cancel) FPartitions.clear();
  FProgress = nullptr;
  FCancel = nullptr;
}

// Returns the start sector if the candidate fits before Boundary, or -1 if not. The criterion is
// added to only after the last rejection, so a refused candidate leaves the caller's sums as they
// were.
Int64 THFSPartitionsAdapter::CalcCriterion(TCriterionsRecord& Criterion, Integer Index, Integer Extra, Int64 Boundary) {
  const THFSTempPartition& p = At(Index);
  const bool boot = FOwner && FOwner->UseBootRecords();
  const bool tab = FOwner && FOwner->UsePartTabsForVolumeSizeDetection();
  const Int64 start = Int64(p.startSector);
  if (Boundary <= 500 || Int64(p.zeroLCN) >= Boundary + 1024) return -1;
  const Int64 sizeBoot = Int64(p.volumeSize_Boot), sizeWrapper = Int64(p.volumeSize_WrapperMDB);
  const Int64 sizeTab = Int64(p.volumeSize_PrtTab), sizeMin = Int64(p.minVolumeSize);
  // A size known from a source the owner has enabled must fit before the boundary; unknown sizes
  // are 0 and pass once the boundary is not before the start.
  if (boot && (Boundary < start + sizeBoot || Boundary < start + sizeWrapper)) return -1;
  if (tab && Boundary < start + sizeTab) return -1;
  if (Boundary < start + sizeMin) return -1;
  Int64 c;
  // The first known size wins: volume records, then the partition map, then the wrapper's extent.
  // With none of them the volume is taken to fill the space up to the boundary.
  if (sizeBoot && boot) c = sizeBoot;
  else if (sizeTab && tab) c = sizeTab;
  else if (sizeWrapper && boot) c = sizeWrapper;
  else {
    const Int64 spc = std::max<Cardinal>(p.sectorsPerCluster, 1);
    // Only whole blocks count: zeroLCN 120, start 100, boundary 8125 and 8 sectors per block give
    // 1000 blocks, so c = 8000 + 20 = 8020 and criterion A grows by the 5 sectors left over.
    Int64 clusters = (Boundary - Int64(p.zeroLCN)) / spc;
    if (p.fsType == ptHFS) clusters = std::min<Int64>(clusters, 65535);
    c = clusters * spc + Int64(p.zeroLCN) - start;
  }
  Criterion.A += double(std::llabs(Boundary - start - c));
  Criterion.B += 0.5 * p.filesMatch;
  Criterion.C += p.DWeight;
  Criterion.D += Extra;
  Criterion.E += 1;
  Criterion.F += 0.5;
  Criterion.J += p.filesMatch;
  return start;
}

void THFSPartitionsAdapter::CreatePartitionNode(TStaticRoot& Parent, Integer Index, Integer Number) {
  auto* node = new TSR_HFSPartition(&Parent);
  node->InitializeFromTempPrt(At(Index), Number);
}

// Builds the node straight from the quick scan's findings, without a search or WeighAndSize, so
// the weights are set by hand. Returns false, with nothing created, when the scan result has no
// quick scan entry.
bool THFSPartitionsAdapter::InitializePrtFromQuickScan(TStaticRoot& Parent, TScanResult& ScanResult) {
  auto* info = ScanResult.FindDirectChild<TSL_HFSQuickScanInfo>();
  if (!info) return false;
  THFSTempPartition p;
  p.flags = HFS_PRT_QUICK_SCAN_FLAGS;
  if (info->HasWrapper) {
    p.flags |= HFS_PRT_HAS_HFS_WRAPPER;
    p.wrapperMDB = &info->WrapperMDB;
  }
  p.creationDate = info->CreationDate;
  p.zeroLCN = info->ZeroLCN;
  p.sectorsPerCluster = info->SPC;
  p.totalClusters = info->TotalClusters;
  p.DWeight = 1.0;
  p.VWeight = 1073741824;
  if (info->HFSPlus) {
    p.fsType = ptHFSPlus;
    p.firstVH = &info->FirstVH;
    p.flags |= HFS_PRT_FROM_FIRST_VH;
  } else {
    p.fsType = ptHFS;
    p.firstMDB = &info->FirstMDB;
    p.flags |= HFS_PRT_FROM_MDB;
  }
  auto* node = new TSR_HFSPartition(&Parent);
  node->InitializeFromTempPrt(p, 1);
  return true;
}

// ---- Registration -----------------------------------------------------------------------------------------

namespace {
int RegisterCount = 0;
}

void RegisterKWHFSPartitions() {
  // Calls are counted, so several users may register; the classes are registered on the first call
  // and removed when the last user unregisters.
  if (RegisterCount++ == 0) {
    RegisterStaticClass(TSR_HFSPartition::Class);
    RegisterStaticClass(TSR_HFSPartition::WideClass);
  }
}

void UnregisterKWHFSPartitions() {
  // The test against 0 lets a surplus call pass without driving the count negative, which would
  // make the next registration do nothing.
  if (RegisterCount > 0 && --RegisterCount == 0) {
    UnregisterStaticClass(TSR_HFSPartition::WideClass);
    UnregisterStaticClass(TSR_HFSPartition::Class);
  }
}

}  // namespace kw
