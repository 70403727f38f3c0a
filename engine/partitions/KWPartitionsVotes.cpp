// Placements that evidence fixing only a line sector = cluster × SPC + zero votes for:
// FAT folders found anywhere on the device, and carved files against the directory entries and MFT
// records that carry their type's extensions. The vote lists, their merge and the choice of winners.
#include <algorithm>
#include <map>

#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

using namespace partitions_detail;

namespace {

// Gaps between consecutive found files (or directory entries) kept by the file search.
inline constexpr size_t PRT_SEARCH_FAT_PRECISION = 8192;
// Candidates the folder search keeps.
inline constexpr size_t FAT_FOLDER_CANDIDATES = 16;
// Distinct placements the vote tables hold at most; a hostile disk cannot grow them further.
inline constexpr size_t MAX_VOTE_KEYS = size_t(1) << 20;

// Sort order of the vote lists: zero sector first, then cluster size. MergeVoteLists needs its
// input lists in this order so that votes for one placement arrive one after the other.
bool VoteLess(const TTempPartition& A, const TTempPartition& B) {
  return A.ZeroLCN != B.ZeroLCN ? A.ZeroLCN < B.ZeroLCN : A.SectPerClust < B.SectPerClust;
}

void SortFATBySCAndSPC(TFATPossiblePartitions& List) {
  std::stable_sort(List.begin(), List.end(), [](const auto& a, const auto& b) {
    return a->SC != b->SC ? a->SC < b->SC : a->SPC < b->SPC;
  });
}

// The odd part of a gap, how many factors 2 were taken out of it, and where the gap starts.
struct TFATNumberRecord {
  TSector Number;
  TSector Value1;
  Byte Order;
};

// Splits the gaps between ascending values into an odd part and a power of two: values 100 and 148
// give gap 48, so Number 3, Order 4, Value1 100. A sector gap is the cluster gap times SPC, and
// SPC is a power of two, so both have the same odd part and differ just in Order. The input must
// be sorted. A leading 0 starts no gap, because p == 0 stands for "no previous value".
std::vector<TFATNumberRecord> Gaps(const std::vector<TSector>& Values, bool Unlimited) {
  std::vector<TFATNumberRecord> out;
  TSector p = 0;
  for (TSector s : Values) {
    if (p != 0 && s != p) {
      TFATNumberRecord r{s - p, p, 0};
      // Ends because the s != p test above rules out a zero gap, which could be halved forever.
      while ((r.Number & 1) == 0) {
        r.Number >>= 1;
        ++r.Order;
      }
      out.push_back(r);
    }
    p = s;
  }
  // FATGetFromFiles depends on this order: falling odd parts for its parallel walk, equal orders
  // side by side for its groups, and rising Value1 within a group for its binary search.
  std::sort(out.begin(), out.end(), [](const TFATNumberRecord& a, const TFATNumberRecord& b) {
    if (a.Number != b.Number) return a.Number > b.Number;
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.Value1 < b.Value1;
  });
  // Cutting after the sort drops the smallest odd parts, so gaps that are pure powers of two
  // (Number 1) go first.
  if (!Unlimited && out.size() > PRT_SEARCH_FAT_PRECISION) out.resize(PRT_SEARCH_FAT_PRECISION);
  return out;
}

// Accepts the powers of two from 1 to 128. Clearing the lowest set bit leaves 0 for 8 but 4 for 6.
bool IsClusterSize(Cardinal SPC) { return SPC != 0 && SPC <= 128 && (SPC & (SPC - 1)) == 0; }

}  // namespace

namespace partitions_detail {

// Merges the sorted lists into one and leaves it as the single entry of Pool, possibly empty.
// Weights of equal placements are added up, and placements below Floor are discarded on the way to
// keep the list short.
void MergeVoteLists(TPartitionsPoll& Pool, Integer Floor) {
  // Each head is a list and the index of its next unread vote. The pointers refer into Pool, so
  // Pool must stay untouched until the merge is done.
  std::vector<std::pair<const TTempPartitions*, size_t>> heads;
  for (const auto& l : Pool)
    if (!l.empty()) heads.push_back({&l, 0});
  TTempPartitions out;
  while (!heads.empty()) {
    size_t b = 0;
    for (size_t i = 1; i < heads.size(); ++i)
      if (VoteLess((*heads[i].first)[heads[i].second], (*heads[b].first)[heads[b].second])) b = i;
    const TTempPartition& x = (*heads[b].first)[heads[b].second];
    if (out.empty()) {
      out.push_back(x);
    } else if (out.back().ZeroLCN == x.ZeroLCN && out.back().SectPerClust == x.SectPerClust) {
      // Equal keys come out consecutively, so comparing with the last output entry is enough to
      // collect them.
      out.back().Weight += x.Weight;
    } else if (out.back().Weight < Floor) {
      // A weight is tested when the next different placement arrives, since its sum is complete by
      // then. With Floor 2, an entry of weight 1 is overwritten here; the last entry of the merge
      // is not tested.
      out.back() = x;  // the weak entry is dropped
    } else {
      out.push_back(x);
    }
    if (++heads[b].second == heads[b].first->size()) heads.erase(heads.begin() + std::ptrdiff_t(b));
  }
  out.shrink_to_fit();
  Pool.clear();
  Pool.push_back(std::move(out));
}

// Picks the heaviest placement again and again and silences its near neighbours, so that one
// volume does not fill several winner slots. Ties go to the earlier entry. Votes is used up in the
// process: winners and silenced entries end with weight 0.
TTempPartitions SelectBestVotes(TTempPartitions& Votes) {
  TTempPartitions winners;
  while (winners.size() < MAX_VOTE_WINNERS) {
    size_t best = Votes.size();
    for (size_t i = 0; i < Votes.size(); ++i)
      if (best == Votes.size() || Votes[i].Weight > Votes[best].Weight) best = i;
    if (best == Votes.size() || Votes[best].Weight <= 0) break;
    const TTempPartition w = Votes[best];
    const Int64 spc = w.SectPerClust;
    for (size_t j = 0; j < Votes.size(); ++j) {
      if (j == best || Votes[j].SectPerClust != w.SectPerClust) continue;
      const Int64 d = Votes[j].ZeroLCN > w.ZeroLCN ? Int64(Votes[j].ZeroLCN) - w.ZeroLCN
                                                   : Int64(w.ZeroLCN) - Votes[j].ZeroLCN;
      // Neighbours a whole number of clusters away are echoes of the same cluster grid. For a
      // winner at 63 with 8 sectors per cluster, 71 is 8 away and is silenced if within the
      // radius, while 67 is off the grid and stays. The spc != 0 test guards the modulo.
      if (spc != 0 && d % spc == 0 && d < VOTE_WINNER_RADIUS * spc) Votes[j].Weight = 0;
    }
    winners.push_back(w);
    Votes[best].Weight = 0;
  }
  return winners;
}

}  // namespace partitions_detail

// Copies what the vote methods need out of the scan tree, one entry per file type. The Has flags
// record that a child list exists, even if it holds no items. A null RawFiles gives an empty
// result.
TRawFilesVotes GetRawFilesVotes(TSR_RawFiles* RawFiles) {
  TRawFilesVotes out;
  if (!RawFiles) return out;
  for (Integer i = 0; i < RawFiles->ChildrensCount(); ++i) {
    auto* type = dynamic_cast<TSR_RawFileType*>(RawFiles->Childrens(i));
    if (!type) continue;
    TRawFilesVoteType v;
    v.ForAnalysis = type->ForAnalysis();
    TScanResultFindItem fi;
    if (TSR_RawFilesList* list = type->SignaturesList()) {
      v.HasSignatures = true;
      for (void* p = ScanResultFindFirstItem(list, fi); p; p = ScanResultFindNextItem(fi))
        v.FileSectors.push_back(ScanResultFindItemSector(fi));
      // Gaps, the binary search in GetFromFiles and the parallel walks over files all need
      // ascending sectors. NTFSFiles is left in scan order, and DoProcessNTFSFiles sorts its own
      // copy.
      std::sort(v.FileSectors.begin(), v.FileSectors.end());
    }
    if (auto* ntfs = type->FindDirectChild<TSR_RawFileNTFSFiles>()) {
      v.HasNTFSFiles = true;
      for (void* p = ScanResultFindFirstItem(ntfs, fi); p; p = ScanResultFindNextItem(fi)) {
        const auto* r = static_cast<const TRAWFileNTFSFileRecord*>(p);
        v.NTFSFiles.push_back({ScanResultFindItemSector(fi), r->ClustSize, r->FirstLCN});
      }
    }
    if (auto* fat = type->FindDirectChild<TSR_RawFileFATClusters>()) {
      v.HasFATClusters = true;
      for (void* p = ScanResultFindFirstItem(fat, fi); p; p = ScanResultFindNextItem(fi))
        v.FATClusters.push_back(ScanResultFindItemSector(fi));
      std::sort(v.FATClusters.begin(), v.FATClusters.end());
    }
    out.push_back(std::move(v));
  }
  return out;
}

// ---- FAT folders ----
void TPartitions::GetFromFATFolders(TSR_FATFolders* FATFolders, TSector DiskSectors, TFATPossiblePartitions& Result,
                                    const TEngineProgress& OnProgress) {
  // Each pair of consecutive folders with rising clusters votes for the line through both. Cluster
  // 10 at sector 1064 and cluster 20 at 1144 give 80 / 10 = 8 sectors per cluster, zero sector
  // (1064 * 20 - 1144 * 10) / 10 = 984 and SC 984 + 16 = 1000.
  Result.clear();
  const Int64 total = FATFolders ? FATFolders->GetTotalItemsCount() : 0;
  if (Report(OnProgress, EP_PRT_FROM_FAT_FOLDERS, total, 0)) return;
  std::map<std::pair<TSector, Cardinal>, Cardinal> votes;  // (SC, SPC) -> folders
  TScanResultFindItem fi;
  const TFATFolder* p = nullptr;
  TSector pSector = 0;
  Int64 done = 0;
  for (void* item = ScanResultFindFirstItem(FATFolders, fi); item; item = ScanResultFindNextItem(fi)) {
    const auto* c = static_cast<const TFATFolder*>(item);
    const TSector cSector = ScanResultFindItemSector(fi);
    // The strict comparison also keeps dC above zero for the divisions below. A folder that fails
    // it still becomes the left end of the next pair.
    if (p && p->Cluster < c->Cluster) {
      const Cardinal dC = c->Cluster - p->Cluster;
      const TSector dS = cSector - pSector;
      // The signed line through both folders; cluster 0 must lie on the device.
      const __int128 num = __int128(pSector) * c->Cluster - __int128(cSector) * p->Cluster;
      // The order of the tests matters: dS means something once cSector > pSector holds, and the
      // limit of 128 is checked before the quotient is narrowed to Cardinal.
      if (cSector > pSector && dS % dC == 0 && num % dC == 0 && dS / dC <= 128) {
        const Cardinal spc = Cardinal(dS / dC);
        const __int128 zero = num / dC;
        if (zero >= 0 && zero < DiskSectors && IsClusterSize(spc)) {
          // FAT numbers its data clusters from 2, so SC, the sector of cluster 2, lies two
          // clusters after the zero sector.
          const TSector sc = TSector(zero) + 2 * spc;
          auto it = votes.find({sc, spc});
          // Once the table is full, new placements are ignored but known ones go on collecting
          // votes.
          if (it != votes.end()) ++it->second;
          else if (votes.size() < MAX_VOTE_KEYS) votes.emplace(std::make_pair(sc, spc), 1);
        }
      }
    }
    p = c;
    pSector = cSector;
    // Progress stays below total until the final report. A stop leaves the loop without returning,
    // so the votes gathered so far still become candidates.
    if (total > 0 && done < total - 1 && Report(OnProgress, EP_PRT_FROM_FAT_FOLDERS, total, ++done)) break;
  }
  for (const auto& [key, weight] : votes) {
    auto c = std::make_unique<TFATPossiblePartition>();
    c->Flags = FAT_PRT_FROM_FOLDERS;
    c->SC = key.first;
    c->SPC = key.second;
    c->FoldersWeight = weight;
    Result.push_back(std::move(c));
  }
  // The map already delivers candidates by SC and SPC. When there are too many, they are ranked by
  // weight for the cut and then put back into that order.
  if (Result.size() > FAT_FOLDER_CANDIDATES) {
    std::stable_sort(Result.begin(), Result.end(),
                     [](const auto& a, const auto& b) { return a->FoldersWeight > b->FoldersWeight; });
    Result.resize(FAT_FOLDER_CANDIDATES);
    SortFATBySCAndSPC(Result);
  }
  Report(OnProgress, EP_PRT_FROM_FAT_FOLDERS, total, total);
}

// ---- Carved files against FAT directory entries ----
void TPartitions::FATGetFromFiles(const TRawFilesVotes& RawFiles, bool Unlimited, TFATPossiblePartitions& Result,
                                  const TEngineProgress& OnProgress) {
  // Matches gaps between files with gaps between directory entries' clusters. Files at 1064 and
  // 1144 have gap 80 = 5 * 2^4, entries at clusters 10 and 20 have gap 5 * 2^1, so k = 3 and SPC =
  // 8. The zero sector is 1064 - (10 << 3) = 984. Votes of the file types share one pool, so
  // agreement between types adds up.
  Result.clear();
  auto usable = [](const TRawFilesVoteType& T) { return T.ForAnalysis && T.HasSignatures && T.HasFATClusters; };
  Int64 total = 1;
  if (OnProgress)
    for (const auto& t : RawFiles)
      if (usable(t) && !t.FATClusters.empty()) {
        const Int64 gaps = Int64(t.FATClusters.size()) - 1;
        total += Unlimited ? gaps : std::min<Int64>(gaps, PRT_SEARCH_FAT_PRECISION);
      }
  Int64 position = 0;
  if (Report(OnProgress, EP_PRT_FROM_FAT_FILES, 1, 0)) return;
  Integer floor = 1;
  TPartitionsPoll pool;
  for (const auto& t : RawFiles) {
    if (FCancel) break;
    if (!usable(t)) continue;
    const auto L = Gaps(t.FileSectors, Unlimited), M = Gaps(t.FATClusters, Unlimited);
    if (L.empty() || M.empty()) continue;
    // A run of file gaps with equal Number and Order; Last is inclusive.
    struct TGroup {
      size_t First, Last;
    };
    std::vector<TGroup> groups;
    for (size_t i = 0; i < L.size(); ++i)
      if (i == 0 || L[i].Number != L[i - 1].Number || L[i].Order != L[i - 1].Order) groups.push_back({i, i});
      else groups.back().Last = i;
    size_t g = 0, m = 0;
    while (g < groups.size() && m < M.size() && !FCancel) {
      const TSector number = L[groups[g].First].Number;
      // Both lists fall by Number, so the side with the larger one moves on. After a match g stays
      // put, because the next entry gap may have the same Number.
      if (number > M[m].Number) {
        ++g;
        continue;
      }
      if (number == M[m].Number)
        for (size_t h = g; h < groups.size() && L[groups[h].First].Number == number; ++h) {
          const int k = int(L[groups[h].First].Order) - int(M[m].Order);
          // k is log2 of the cluster size. Below 0 the sector gap would be smaller than the
          // cluster gap; above 7 a cluster would exceed 128 sectors.
          if (k < 0 || k > 7) continue;
          const UInt64 base = M[m].Value1 << k;  // the directory entry's cluster in sectors
          size_t i0 = groups[h].First;
          // Files before base would put the zero sector below 0. Value1 rises within a group, so a
          // binary search skips them.
          if (groups[h].Last > groups[h].First) {
            i0 = size_t(std::partition_point(L.begin() + std::ptrdiff_t(groups[h].First),
                                             L.begin() + std::ptrdiff_t(groups[h].Last) + 1,
                                             [&](const TFATNumberRecord& r) { return r.Value1 < base; }) -
                        L.begin());
          } else if (L[i0].Value1 <= base) {
            continue;
          }
          TTempPartitions list;
          // With k fixed and Value1 rising, the list comes out in the order the merge needs.
          // SectPerClust holds the exponent k for now, which sorts the same way as 1 << k.
          for (size_t i = i0; i <= groups[h].Last; ++i)
            list.push_back({Cardinal(k), L[i].Value1 - base, 1});
          if (list.empty()) continue;
          pool.push_back(std::move(list));
          if (pool.size() == VOTE_LISTS_PER_MERGE) {
            MergeVoteLists(pool, floor);
            floor = NextVoteFloor(pool, floor);
          }
        }
      ++m;
      if (Report(OnProgress, EP_PRT_FROM_FAT_FILES, total, ++position)) break;
    }
    position += Int64(M.size() - std::min(m, M.size()));
  }
  if (pool.size() > 1) MergeVoteLists(pool, floor);
  if (!pool.empty() && !pool.front().empty()) {
    TTempPartitions& votes = pool.front();
    // Must come before SelectBestVotes, which measures distances in units of real sectors per
    // cluster.
    for (auto& v : votes) v.SectPerClust = Cardinal(1) << v.SectPerClust;
    const TTempPartitions winners = SelectBestVotes(votes);
    for (size_t i = 0; i < winners.size(); ++i) {
      auto c = std::make_unique<TFATPossiblePartition>();
      c->Flags = FAT_PRT_FROM_FILES;
      c->SC = winners[i].ZeroLCN + 2 * winners[i].SectPerClust;
      c->SPC = winners[i].SectPerClust;
      // This weight is a rank, not a vote count: three winners get 3, 2 and 1.
      c->FilesWeight = Cardinal(winners.size() - i);
      Result.push_back(std::move(c));
    }
  }
  SortFATBySCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_FAT_FILES, total, total);
}

// Adds to each candidate's FilesWeight the number of files that start exactly where a directory
// entry points under that placement. Existing weight is kept, and a stop leaves the counts reached
// so far.
void TPartitions::DoProcessFATClustersAndFiles(TFATPossiblePartitions& Candidates, const TRawFilesVotes& RawFiles,
                                               const TEngineProgress& OnProgress) {
  if (RawFiles.empty()) return;
  if (Report(OnProgress, EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE, 1, 0)) return;
  auto usable = [](const TRawFilesVoteType& T) { return T.ForAnalysis && T.HasSignatures && T.HasFATClusters; };
  Int64 total = 0, position = 0;
  for (const auto& t : RawFiles)
    if (usable(t))
      total += Int64(Candidates.size()) * Int64(std::max(t.FileSectors.size(), t.FATClusters.size()));
  for (const auto& t : RawFiles) {
    if (!usable(t)) continue;
    const auto& S = t.FileSectors;
    const auto& N = t.FATClusters;
    for (auto& c : Candidates) {
      size_t s = 0, k = 0;
      while (s < S.size() && k < N.size()) {
        // With SC 1000 and SPC 8, cluster 10 lies at 8 * 8 + 1000 = 1064. Signed arithmetic lets
        // clusters 0 and 1 fall before SC.
        const Int64 p = (Int64(N[k]) - 2) * c->SPC + Int64(c->SC);
        if (Int64(S[s]) < p) {
          ++s;
          continue;
        }
        if (Int64(S[s]) == p) {
          ++c->FilesWeight;
          // Both sides advance on a match, so one file is not counted for two entries naming the
          // same cluster.
          ++s;
        }
        ++k;
      }
      position += Int64(std::max(S.size(), N.size()));
      if (Report(OnProgress, EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE, total, position)) return;
    }
  }
  Report(OnProgress, EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE, total, total);
}

// ---- Carved files against MFT records ----
void TPartitions::GetFromFiles(const TRawFilesVotes& RawFiles, TNTFSPossiblePartitions& Result,
                               const TEngineProgress& OnProgress) {
  // An MFT record brings its own cluster size, so one file and one record are enough for a vote.
  // FirstLCN 1000 with ClustSize 8 gives b = 8000, and a file at sector 10048 votes for a volume
  // start at 2048.
  Result.clear();
  Int64 total = 1, position = 0;
  if (OnProgress)
    for (const auto& t : RawFiles)
      if (t.ForAnalysis && t.HasSignatures) total += Int64(t.NTFSFiles.size());
  if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES, 1, 0)) return;
  Integer floor = 1;
  // The last list of the pool is the one being filled. It starts empty, and a record that yields
  // no votes leaves it to the next record.
  TPartitionsPoll pool(1);
  bool any = false;
  for (const auto& t : RawFiles) {
    if (FCancel) break;
    if (!t.ForAnalysis || !t.HasSignatures) continue;
    const auto& S = t.FileSectors;
    if (S.empty() || t.NTFSFiles.empty()) continue;
    for (const auto& r : t.NTFSFiles) {
      if (r.ClustSize != 0 && r.FirstLCN != 0xFFFFFFFF) {
        const UInt64 b = UInt64(r.FirstLCN) * r.ClustSize;
        for (auto it = std::lower_bound(S.begin(), S.end(), b); it != S.end(); ++it) {
          const UInt64 z = *it - b;
          if (z >= r.Sector) break;  // a volume starts before its MFT records
          pool.back().push_back({r.ClustSize, z, 1});
        }
        if (!pool.back().empty()) {
          any = true;
          pool.emplace_back();
          if (pool.size() > VOTE_LISTS_PER_MERGE) {
            MergeVoteLists(pool, floor);
            floor = NextVoteFloor(pool, floor);
            // The merge leaves a single finished list, so a fresh one is needed for the next
            // record's votes.
            pool.emplace_back();
          }
        }
      }
      if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES, total, ++position)) break;
    }
  }
  if (any) {
    MergeVoteLists(pool, floor);
    const TTempPartitions winners = SelectBestVotes(pool.front());
    for (const auto& w : winners) {
      auto c = std::make_unique<TNTFSPossiblePartition>();
      c->Flags = NTFS_PRT_FROM_FILES;
      c->ZC = w.ZeroLCN;
      c->SPC = w.SectPerClust;
      // Unlike in FATGetFromFiles, this is the real vote count.
      c->FilesWeight = Cardinal(w.Weight);
      Result.push_back(std::move(c));
    }
  }
  std::stable_sort(Result.begin(), Result.end(),
                   [](const auto& a, const auto& b) { return a->ZC != b->ZC ? a->ZC < b->ZC : a->SPC < b->SPC; });
  Report(OnProgress, EP_PRT_FROM_NTFS_FILES, total, total);
}

// Counts, for each candidate, the files that start where a record of the same cluster size points.
// Records and files are walked in parallel, which works because with ZC and SPC fixed, p rises
// with FirstLCN.
void TPartitions::DoProcessNTFSFiles(TNTFSPossiblePartitions& Candidates, const TRawFilesVotes& RawFiles,
                                     const TEngineProgress& OnProgress, TSector DiskSectors) {
  if (RawFiles.empty() || Candidates.empty()) return;
  if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES, 1, 0)) return;
  Int64 total = 1, position = 0;
  if (OnProgress)
    for (const auto& t : RawFiles)
      if (t.ForAnalysis && t.HasSignatures && t.HasNTFSFiles) total += Int64(Candidates.size());
  for (const auto& t : RawFiles) {
    if (!t.ForAnalysis || !t.HasSignatures) continue;
    const auto& S = t.FileSectors;
    std::vector<TVoteNTFSFile> F;
    for (const auto& r : t.NTFSFiles)
      if (r.ClustSize != 0 && r.FirstLCN != 0xFFFFFFFF) F.push_back(r);
    std::sort(F.begin(), F.end(), [](const auto& a, const auto& b) { return a.FirstLCN < b.FirstLCN; });
    if (S.empty() || F.empty()) continue;
    for (auto& c : Candidates) {
      size_t f = 0, s = 0;
      UInt64 last = ~UInt64(0);
      while (f < F.size() && s < S.size()) {
        if (F[f].ClustSize != c->SPC || F[f].Sector < c->ZC) {
          ++f;
          continue;
        }
        const UInt64 p = UInt64(F[f].FirstLCN) * c->SPC + c->ZC;
        // Later records point at least as far, so none of them can lie on the device either.
        if (p >= DiskSectors) break;
        // Several records may name the same start. With SPC 8 and ZC 2048, two records with
        // FirstLCN 100 both give p = 2848; the second equals last and is skipped, so it adds no
        // weight.
        if (p != last && p >= S[s]) {
          if (S[s] < p) {
            ++s;
          } else {
            ++s;
            ++f;
            ++c->FilesWeight;
            last = p;
          }
        } else {
          ++f;
        }
      }
      if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES, total, ++position)) return;
    }
  }
  Report(OnProgress, EP_PRT_FROM_NTFS_FILES, total, total);
}

}  // namespace kw
