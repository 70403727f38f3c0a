// NTFS placements that the volume's own records give: $MFT with its $MFTMirr, folders against the index
// buffers found, and the $LogFile whose pages were found; with the log and system-file evidence the merge
// adds to every candidate.
#include <algorithm>
#include <map>

#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

namespace {

// Landings of one index record along a folder's index allocation when the record names no VCN, and
// distinct placements the index votes keep: bounds a hostile disk puts on the work.
inline constexpr UInt64 MAX_INDEX_LANDINGS = 65536;
inline constexpr size_t MAX_INDEX_VOTE_KEYS = size_t(1) << 20;

void SortByZCAndSPC(TNTFSPossiblePartitions& List) {
  std::stable_sort(List.begin(), List.end(), [](const auto& a, const auto& b) {
    return a->ZC != b->ZC ? a->ZC < b->ZC : a->SPC < b->SPC;
  });
}

template <class T>
std::vector<TListRecord<T>> Items(TSR_Nodes* List) {
  return ListRecords<T>(List);
}

// A $LogFile record with its runs in start order (RunList) and in file order (RealRuns).
struct TTempLogRecord {
  Cardinal SPC = 0;
  const TNTFSSysFile* LogFileRec = nullptr;
  TSector LogFileSector = 0;
  UInt64 AllocatedSize = 0;  // sectors
  TRunList RunList;
  TRunList RealRuns;
};

// A range of disk sectors.
struct TSectorRange {
  TSector Start;
  UInt64 Size;
};
using TSectorRanges = std::vector<TSectorRange>;

// The found log pages as sector ranges (start, length): a page past the current range's end opens a new one.
TSectorRanges GetLogRecSectorsRunList(TSR_RCRDRecords* RCRDRecords) {
  TSectorRanges out;
  UInt64 end = 0;
  for (const auto& r : Items<TLogFileSector>(RCRDRecords)) {
    if (out.empty() || r.Sector > end) {
      out.push_back({r.Sector, r->SectorsCnt});
    } else {
      out.back().Size += r->SectorsCnt;
    }
    end = out.back().Start + out.back().Size;
  }
  return out;
}

std::vector<TTempLogRecord> GetLogFilesArray(TSR_NTFSSysFiles* SysFiles) {
  std::vector<TTempLogRecord> all;
  for (const auto& item : Items<TNTFSSysFile>(SysFiles)) {
    if (item->ClustSize == 0 || item->DataStreams.empty() || UpperAscii(item->FileName) != "$LOGFILE") continue;
    const TNTFSReaderDataStream* s = FirstUsableStream(*item);
    if (!s) continue;
    TTempLogRecord t;
    t.SPC = item->ClustSize;
    t.LogFileRec = item.Item;
    t.LogFileSector = item.Sector;
    t.AllocatedSize = (UInt64(s->LastVCN) + 1) * item->ClustSize;
    t.RunList = t.RealRuns = s->RunList;
    all.push_back(std::move(t));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.RealRuns[0].LCN < b.RealRuns[0].LCN; });
  std::vector<TTempLogRecord> kept;
  for (auto& t : all)
    if (kept.empty() || !EqualRunLists(kept.back().RunList, t.RunList)) kept.push_back(std::move(t));
  return kept;
}

// Sectors shared by the runs (start order) placed at Zero and the log ranges. Ranges wholly before the
// first run move Cursor forward for good: the next placement of the same runs lies further on. Ranges
// passed for a later run may still meet the next placement's earlier runs, so they are not.
UInt64 SharedLogSectors(const TRunList& Runs, Cardinal SPC, Int64 Zero, const TSectorRanges& Ranges, size_t& Cursor) {
  UInt64 count = 0;
  size_t at = Cursor;
  for (size_t k = 0; k < Runs.size(); ++k) {
    const auto& run = Runs[k];
    const Int64 rs = Zero + Int64(run.LCN) * SPC, re = rs + Int64(run.Size) * SPC;
    while (at < Ranges.size() && Int64(Ranges[at].Start + Ranges[at].Size) <= rs) ++at;
    if (k == 0) Cursor = at;
    for (size_t j = at; j < Ranges.size() && Int64(Ranges[j].Start) < re; ++j) {
      const Int64 a = std::max<Int64>(rs, Int64(Ranges[j].Start));
      const Int64 b = std::min<Int64>(re, Int64(Ranges[j].Start + Ranges[j].Size));
      if (b > a) count += UInt64(b - a);
    }
  }
  return count;
}

// The cluster that VCN lies in along Runs (file order); false past the last run.
bool LCNOfVCN(const TRunList& Runs, UInt64 VCN, UInt64& LCN) {
  UInt64 at = 0;
  for (const auto& r : Runs) {
    if (VCN < at + r.Size) {
      LCN = UInt64(r.LCN) + (VCN - at);
      return true;
    }
    at += r.Size;
  }
  return false;
}

}  // namespace

namespace partitions_detail {

bool IsUsableStream(const TNTFSReaderDataStream& S) {
  return !(S.Flags & (NTFS_DATA_STREAM_CORRUPTED | NTFS_DATA_STREAM_ATTRLIST | NTFS_DATA_STREAM_INDEX_ALLOCATION)) &&
         !S.Resident() && S.StartVCN == 0 && !S.RunList.empty();
}

const TNTFSReaderDataStream* FirstUsableStream(const TNTFSSysFile& Item) {
  for (const auto& s : Item.DataStreams)
    if (IsUsableStream(s)) return &s;
  return nullptr;
}

Cardinal FoundSectorsInRuns(const TRunList& Runs, Cardinal SPC, Int64 Zero, const std::vector<TSector>& Sectors) {
  Cardinal count = 0;
  if (Runs.empty()) return 0;
  auto s = std::lower_bound(Sectors.begin(), Sectors.end(), TSector(std::max<Int64>(0, Zero + Int64(Runs[0].LCN) * SPC)));
  for (size_t r = 0; r < Runs.size() && s != Sectors.end();) {
    const Int64 rs = Zero + Int64(Runs[r].LCN) * SPC, re = rs + Int64(Runs[r].Size) * SPC;
    if (Int64(*s) < rs) {
      ++s;
    } else if (Int64(*s) < re) {
      ++count;
      ++s;
    } else {
      ++r;
    }
  }
  return count;
}

bool FileSectorPosition(const TRunList& Runs, Cardinal SPC, Int64 Zero, UInt64 Sector, Int64& Position) {
  if (SPC == 0) return false;
  UInt64 lcn = 0;
  if (!LCNOfVCN(Runs, Sector / SPC, lcn)) return false;
  Position = Zero + Int64(lcn * SPC + Sector % SPC);
  return true;
}

}  // namespace partitions_detail

// ---- $MFT and $MFTMirr ----
void TPartitions::GetFromMFT(TSR_NTFSSysFiles* SysFiles, TNTFSPossiblePartitions& Result,
                             const TEngineProgress& OnProgress) {
  Result.clear();
  std::vector<TListRecord<TNTFSSysFile>> M, R;
  for (const auto& item : Items<TNTFSSysFile>(SysFiles)) {
    if (item->ClustSize == 0 || item->DataStreams.empty()) continue;
    const std::string name = UpperAscii(item->FileName);
    if (name == "$MFT") M.push_back(item);
    else if (name == "$MFTMIRR") R.push_back(item);
  }
  if (Report(OnProgress, EP_PRT_FROM_NTFS_MFT, 1, 0)) return;
  const Int64 total = Int64(M.size()) + 1;
  std::vector<bool> consumed(M.size(), false);
  auto emit = [&](Cardinal Flags, UInt64 ZC, const TNTFSSysFile* m) {
    auto c = std::make_unique<TNTFSPossiblePartition>();
    c->Flags = Flags;
    c->ZC = ZC;
    c->SPC = m->ClustSize;
    c->MFT = m;
    Result.push_back(std::move(c));
  };
  // Where the first usable stream of F whose first run lies above cluster 0 (and, with RequireBelow, at
  // or below sector S) begins.
  auto firstRunStart = [](const TNTFSSysFile& F, UInt64 SPC, bool RequireBelow, UInt64 S, UInt64& Start) {
    for (const auto& s : F.DataStreams) {
      if (!IsUsableStream(s) || s.RunList[0].LCN == 0) continue;
      const UInt64 at = UInt64(s.RunList[0].LCN) * SPC;
      if (RequireBelow && S < at) continue;
      Start = at;
      return true;
    }
    return false;
  };
  size_t k = 0;
  for (size_t i = 0; i < M.size(); ++i) {
    if (!consumed[i]) {
      const TNTFSSysFile* m = M[i].Item;
      const UInt64 S = M[i].Sector, spc = m->ClustSize;
      UInt64 mftAt = 0;
      if (firstRunStart(*m, spc, true, S, mftAt)) {
        const UInt64 D = S - mftAt;
        while (k < R.size() && R[k].Sector < S) ++k;
        const TNTFSSysFile* r = nullptr;
        for (size_t j = k; j < R.size() && R[j].Sector <= S + m->SectPerFile; ++j)
          if (R[j].Sector == S + m->SectPerFile) {
            r = R[j].Item;
            break;
          }
        bool haveMirror = false, haveC = false;
        UInt64 mirrorStart = 0, C = 0, mirrAt = 0;
        if (r && firstRunStart(*r, spc, false, 0, mirrAt)) {
          haveMirror = true;
          mirrorStart = mirrAt + D;
          if (S >= mirrAt) {
            haveC = true;
            C = S - mirrAt;  // m may be the mirror's copy of record 0
          }
        }
        bool paired = false;
        if (haveMirror)
          for (size_t j = i + 1; j < M.size(); ++j)
            if (!consumed[j] && M[j].Sector == mirrorStart) {
              consumed[j] = true;
              emit(NTFS_PRT_FROM_MFT_PAIR, D, m);
              paired = true;
              break;
            }
        if (!paired) {
          if (haveC) emit(NTFS_PRT_FROM_MFT_MIRR, C, m);
          emit(NTFS_PRT_FROM_MFT_SINGLE, D, m);
        }
      }
    }
    if (Report(OnProgress, EP_PRT_FROM_NTFS_MFT, total, Int64(i) + 1)) break;
  }
  SortByZCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_NTFS_MFT, total, total);
}

// ---- Folders against index buffers ----
void TPartitions::GetFromFoldersIndexes(TSR_NTFSFolders* Folders, TSR_INDXRecords* INDXRecords,
                                        TNTFSPossiblePartitions& Result, const TEngineProgress& OnProgress) {
  Result.clear();
  if (!Folders || !INDXRecords) return;
  if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES_INDX, 1, 0)) return;
  std::vector<TListRecord<TINDXPointer>> indexes;
  for (const auto& x : Items<TINDXPointer>(INDXRecords))
    if (x->Size != 0 && x->Prior != 0) indexes.push_back(x);
  std::stable_sort(indexes.begin(), indexes.end(), [](const auto& a, const auto& b) { return a->Prior < b->Prior; });
  const auto folders = Items<TNTFSFolder>(Folders);
  const Int64 total = Int64(folders.size()) + 1;
  std::map<std::pair<TSector, Cardinal>, Integer> votes;  // (zero sector, SPC) -> votes
  auto vote = [&](const TListRecord<TINDXPointer>& X, const TListRecord<TNTFSFolder>& F, UInt64 Cluster) {
    const UInt64 at = Cluster * F->ClustSize;
    if (X.Sector < at || X.Sector >= F.Sector + at) return;
    auto it = votes.find({X.Sector - at, F->ClustSize});
    if (it != votes.end()) ++it->second;
    else if (votes.size() < MAX_INDEX_VOTE_KEYS) votes.emplace(std::make_pair(X.Sector - at, F->ClustSize), 1);
  };
  Int64 done = 0;
  for (const auto& f : folders) {
    if (f->ClustSize != 0 && f->Self_number != 0 && !f->INDX_buffers.empty()) {
      auto it = std::partition_point(indexes.begin(), indexes.end(),
                                     [&](const TListRecord<TINDXPointer>& x) { return x->Prior < f->Self_number; });
      for (; it != indexes.end() && (*it)->Prior == f->Self_number; ++it) {
        const TListRecord<TINDXPointer>& x = *it;
        UInt64 lcn = 0;
        if (x->vcn != 0xFFFFFFFF) {
          if (LCNOfVCN(f->INDX_buffers, x->vcn, lcn)) vote(x, f, lcn);
          continue;
        }
        const UInt64 step = FBytesPerSector ? UInt64(x->Size) / f->ClustSize / FBytesPerSector : 0;
        if (step == 0) continue;
        for (UInt64 vcn = 0, n = 0; n < MAX_INDEX_LANDINGS && LCNOfVCN(f->INDX_buffers, vcn, lcn); vcn += step, ++n)
          vote(x, f, lcn);
      }
    }
    if (Report(OnProgress, EP_PRT_FROM_NTFS_FILES_INDX, total, ++done)) break;
  }
  if (FCancel) return;
  TTempPartitions flat;
  flat.reserve(votes.size());
  for (const auto& [key, weight] : votes) flat.push_back({key.second, key.first, weight});
  const TTempPartitions winners = SelectBestVotes(flat);
  for (const auto& w : winners) {
    // Folders of two volumes share record numbers, so an index buffer of one volume meets a folder of
    // another and casts a lone vote somewhere; beside a placement that several votes confirm it is noise.
    if (w.Weight == 1 && winners.front().Weight > 1) continue;
    auto c = std::make_unique<TNTFSPossiblePartition>();
    c->Flags = NTFS_PRT_FROM_INDX;
    c->ZC = w.ZeroLCN;
    c->SPC = w.SectPerClust;
    c->IndexWeight = Cardinal(w.Weight);
    Result.push_back(std::move(c));
  }
  SortByZCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_NTFS_FILES_INDX, total, total);
}

// ---- $LogFile against the log pages found ----
void TPartitions::GetFromLogFile(TSR_NTFSSysFiles* SysFiles, TSR_RCRDRecords* RCRDRecords,
                                 TNTFSPossiblePartitions& Result, TSR_RSTRRecords* RSTRRecords,
                                 const TEngineProgress& OnProgress) {
  Result.clear();
  if (Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, 1, 0)) return;
  const TSectorRanges ranges = GetLogRecSectorsRunList(RCRDRecords);
  std::vector<TTempLogRecord> logs = GetLogFilesArray(SysFiles);
  const auto rstr = Items<TLogFileSector>(RSTRRecords);
  const Int64 total = Int64(logs.size()) * Int64(rstr.size()) + 1;
  Int64 done = 0;
  for (auto& t : logs) {
    if (FCancel) break;
    SortRunList(t.RunList);
    bool haveBest = false, second = false;
    Int64 best = 0;
    UInt64 bestWeight = 0;
    size_t g = 0;
    for (size_t pi = 0; pi < rstr.size(); ++pi) {
      const TListRecord<TLogFileSector>& p = rstr[pi];
      const Int64 firstAt = Int64(t.RealRuns[0].LCN) * t.SPC;
      if (t.AllocatedSize == p->AllocSize && Int64(p.Sector) >= Int64(t.RunList[0].LCN) * t.SPC &&
          Int64(p.Sector) >= firstAt) {
        const Int64 O = Int64(p.Sector) - firstAt;  // p read as the log's first page
        UInt64 weight = SharedLogSectors(t.RunList, t.SPC, O, ranges, g);
        bool found2 = false;
        Int64 q = 0;
        if (FileSectorPosition(t.RealRuns, t.SPC, O, p->SectorsCnt, q)) {
          auto it = std::lower_bound(rstr.begin(), rstr.end(), q, [](const TListRecord<TLogFileSector>& a, Int64 s) {
            return Int64(a.Sector) < s;
          });
          for (; it != rstr.end() && Int64(it->Sector) == q; ++it)
            if (it->Item != p.Item && (*it)->AllocSize == p->AllocSize) {
              ++weight;
              found2 = true;
              break;
            }
        }
        if (weight > bestWeight) {
          haveBest = true;
          best = O;
          bestWeight = weight;
          second = found2;
        }
      }
      if (Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, total, ++done)) break;
    }
    if (!haveBest || best < 0) continue;
    auto emit = [&](Cardinal Flags, Int64 ZC) {
      if (ZC < 0) return;
      auto c = std::make_unique<TNTFSPossiblePartition>();
      c->Flags = Flags;
      c->ZC = TSector(ZC);
      c->SPC = t.SPC;
      c->LogFile = t.LogFileRec;
      c->LogWeight = Cardinal(std::min<UInt64>(bestWeight, 0xFFFFFFFF));
      Result.push_back(std::move(c));
    };
    if (second) {
      emit(NTFS_PRT_FROM_FIRST_RSTR | NTFS_PRT_FROM_SECOND_RSTR, best);
      continue;
    }
    emit(NTFS_PRT_FROM_FIRST_RSTR, best);
    // The page found may be the second restart page, 8 sectors into the log.
    Int64 at8 = 0;
    if (const TNTFSReaderDataStream* s = FirstUsableStream(*t.LogFileRec))
      if (FileSectorPosition(s->RunList, t.SPC, 0, 8, at8))
        emit(NTFS_PRT_FROM_SECOND_RSTR, best - (at8 - Int64(s->RunList[0].LCN) * t.SPC));
  }
  SortByZCAndSPC(Result);
  Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, total, total);
}

void TPartitions::DoProcessLogFiles(TNTFSPossiblePartitions& Candidates, TSR_NTFSSysFiles* SysFiles,
                                    const TEngineProgress& OnProgress, TSR_RSTRRecords* RSTRRecords,
                                    TSR_RCRDRecords* RCRDRecords) {
  if (Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, 1, 0)) return;
  const TSectorRanges ranges = GetLogRecSectorsRunList(RCRDRecords);
  std::vector<TTempLogRecord> logs = GetLogFilesArray(SysFiles);
  std::vector<std::pair<TSector, Cardinal>> R;  // restart page sector, its sectors
  // Copies: the packed items' fields may lie unaligned, so no reference may bind to them.
  for (const auto& p : Items<TLogFileSector>(RSTRRecords)) R.emplace_back(p.Sector, Cardinal(p->SectorsCnt));
  std::sort(R.begin(), R.end());
  auto findR = [&](Int64 Sector) -> const std::pair<TSector, Cardinal>* {
    auto it = std::lower_bound(R.begin(), R.end(), Sector, [](const auto& a, Int64 s) { return Int64(a.first) < s; });
    return it != R.end() && Int64(it->first) == Sector ? &*it : nullptr;
  };
  const Int64 total = Int64(logs.size()) * Int64(Candidates.size()) + 1;
  Int64 done = 0;
  for (auto& t : logs) {
    SortRunList(t.RunList);
    for (auto& c : Candidates) {
      if (c->ZC < t.LogFileSector) {
        size_t g = 0;
        const UInt64 count = SharedLogSectors(t.RunList, c->SPC, Int64(c->ZC), ranges, g);
        if (count > c->LogWeight) {
          c->LogWeight = Cardinal(std::min<UInt64>(count, 0xFFFFFFFF));
          c->LogFile = t.LogFileRec;
        }
        const Int64 O = Int64(t.RealRuns[0].LCN) * c->SPC + Int64(c->ZC);
        if (const auto* h = findR(O)) {
          c->Flags |= NTFS_PRT_FROM_FIRST_RSTR;
          Int64 q = 0;
          if (FileSectorPosition(t.RealRuns, c->SPC, Int64(c->ZC), h->second, q) && findR(q))
            c->Flags |= NTFS_PRT_FROM_SECOND_RSTR;
        }
      }
      if (Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, total, ++done)) return;
    }
  }
  Report(OnProgress, EP_PRT_FROM_NTFS_LOG_FILES, total, total);
}

}  // namespace kw
