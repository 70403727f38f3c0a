// Scan adapters, their quick-scan record and the space collector.
#include "engine/scan/KWScanAdapters.h"

#include "engine/scan/KWScanRawFiles.h"

#include <algorithm>
#include <cstring>

namespace kw {

// Matches file names to carving types for the scan adapters and gathers the used space of a
// volume. The space collector appends runs to fixed-size blocks and, when asked, empties them into
// one list that it sorts and merges.
const TStaticClass TSL_AdapterQuickScanInfo::Class = {"TSL_AdapterQuickScanInfo", CLSCD_AdapterQuickScanInfo, 0,
                                                      "Adapter quick scan info", &TStaticLeaf::Class,
                                                      &CreateStaticObject<TSL_AdapterQuickScanInfo>};

bool TCustomScanAdapter::FindRawFileTypes(const std::u16string& Name, TFileTypeCheckers& Types) const {
  Types.clear();
  TSR_RawFiles* rawFiles = FOwner ? FOwner->RawFiles() : nullptr;
  // Without an owner or a raw files node there is nothing to match against, and Types stays empty.
  if (!rawFiles) return false;
  rawFiles->FindFileTypesByExtension(AnsiFileExt_NoPeriod(Name), Types);
  return !Types.empty();
}

// ---- TSpaceCollector ----

TSpaceCollector::TSpaceCollector() { FRuns.push_back(std::make_unique<TRunListRecord[]>(CHUNK_SIZE)); }

void TSpaceCollector::AddRunList(const TRunList& RunList) {
  for (const TRunListRecord& r : RunList) {
    // GetSpace leaves no block behind, so the empty test must come first for collecting to start
    // again.
    if (FRuns.empty() || FLastRLCnt == CHUNK_SIZE) {
      FRuns.push_back(std::make_unique<TRunListRecord[]>(CHUNK_SIZE));
      FLastRLCnt = 0;
    }
    FRuns.back()[size_t(FLastRLCnt++)] = r;
  }
}

void TSpaceCollector::GetSpace(TRunList& RunList) {
  RunList.clear();
  if (!FRuns.empty()) RunList.reserve((FRuns.size() - 1) * CHUNK_SIZE + size_t(FLastRLCnt));
  for (size_t b = 0; b < FRuns.size(); ++b) {
    const size_t n = b + 1 == FRuns.size() ? size_t(FLastRLCnt) : size_t(CHUNK_SIZE);
    RunList.insert(RunList.end(), FRuns[b].get(), FRuns[b].get() + n);
    FRuns[b].reset();  // each block goes as soon as it is copied
  }
  FRuns.clear();
  FLastRLCnt = 0;
  if (RunList.size() < 2) return;
  SortRunList(RunList);
  size_t k = 0;
  for (size_t l = 1; l < RunList.size(); ++l) {
    TRunListRecord& kept = RunList[k];
    const TRunListRecord& next = RunList[l];
    // Computed in 64 bits, since start plus size can exceed 32 bits.
    const UInt64 keptEnd = UInt64(kept.LCN) + kept.Size;
    // Strictly less, so touching runs join: 10 to 14 and a run starting at 15 become one. A run
    // that lies inside the kept one changes nothing.
    if (keptEnd < next.LCN) {
      RunList[++k] = next;
    } else {
      const UInt64 nextEnd = UInt64(next.LCN) + next.Size;
      if (nextEnd > keptEnd) kept.Size = Cardinal(nextEnd - kept.LCN);
    }
  }
  RunList.resize(k + 1);
}

}  // namespace kw
