// The configuration tree: runs the layout models over every member's deltas, keeps the models that completed
// a cycle as evidence in one node per (layout, stripe unit, disks, delay), then links members and searches
// configurations per node.
#include <algorithm>
#include <cmath>

#include "engine/partitions/KWRAIDReconstruction.h"
#include "engine/scan/KWEngineProgress.h"

namespace kw {

namespace {

// The result keeps the sign of A, as the C++ remainder does: SignedMod(-130, 128) is -2, not 126.
// CalcDisksLinks and CalcDisksOffsets both cast the result to Cardinal, so a negative remainder
// becomes the same key in either path. A zero C returns A unchanged instead of dividing by it.
Int64 SignedMod(Int64 A, Int64 C) { return C ? A % C : A; }

// For these layouts an entry's RAIDDiskNo fixes its position, or narrows it to the first or last
// one when negative. The other layouts have to try each position from 0 to n - 1.
bool IsRAID5WithDiskIndex(TRAIDType T) { return T == rtRAID5_bk || T == rtRAID5_fw || T == rtRAID5_HP; }

}  // namespace

// ---- node ------------------------------------------------------------------------------------------------

TRAIDCfgNode::TRAIDCfgNode(const TRAIDCycle& Model)
    : FCycleWeight(Model.GetCycleSize()),
      FdB(Model.FdB),
      RaidType(Model.RAIDType()),
      SectorsPerStripe(Model.FStripeSize),
      DisksCount(Model.FDrivesCount),
      HPParityDelay(Model.RAIDType() == rtRAID5_HP ? Model.ParityLength() : 1) {
  // Built in the body because it takes its arguments from members that must be initialised first.
  DiskOffsets = std::make_unique<TOffsetsAVLTree>(RaidType, Integer(DisksCount), SectorsPerStripe, FCycleWeight);
}

// The node owns the record chains that Add took over from the models, so they are released here.
TRAIDCfgNode::~TRAIDCfgNode() {
  for (auto& e : DiskIndexes) FreeRecordList(e.DeltaPntsFirst);
}

// The key is layout, stripe unit, disk count and delay. FdB and FCycleWeight are not compared, so
// a node keeps those of the model it was built from, even after Add merges others into it. The
// cast requires that Other is a TRAIDCfgNode too.
int TRAIDCfgNode::Compare(const TAVLNode& Other) const {
  const auto& o = static_cast<const TRAIDCfgNode&>(Other);
  auto cmp = [](auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; };
  if (int c = cmp(Byte(RaidType), Byte(o.RaidType))) return c;
  if (int c = cmp(SectorsPerStripe, o.SectorsPerStripe)) return c;
  if (int c = cmp(DisksCount, o.DisksCount)) return c;
  return cmp(HPParityDelay, o.HPParityDelay);
}

// Evidence is grouped per pair of member and RAID position, so one member can hold several entries
// if models placed it differently. The weight is cycle length times completed cycles: 3 cycles of
// 4 add 12 to both the entry and the node.
void TRAIDCfgNode::Add(Integer Member, TRAIDCycle& Model) {
  const Cardinal w = Model.GetCycleSize() * Model.FCyclesCount;
  auto it = std::find_if(DiskIndexes.begin(), DiskIndexes.end(), [&](const TDiskIndexRecord& e) {
    return e.DiskNo == Member && e.RAIDDiskNo == Model.FDiskIndex;
  });
  if (it == DiskIndexes.end()) {
    DiskIndexes.push_back({});
    // push_back may reallocate the vector, so the iterator is taken again.
    it = DiskIndexes.end() - 1;
    it->DiskNo = Member;
    it->RAIDDiskNo = Model.FDiskIndex;
  }
  it->DeltasWeight += w;
  DeltasWeight += w;
  TDeltaPnt *first, *last;
  // The chain changes hands here because FlushCycle deletes the model right after Add. It is
  // spliced on at the tail, which avoids walking the existing chain.
  Model.ReleaseDeltas(first, last);
  if (!first) return;
  if (it->DeltaPntsLast) it->DeltaPntsLast->Next = first;
  else it->DeltaPntsFirst = first;
  it->DeltaPntsLast = last;
}

// Predicts how many progress units CalcDiskConfigs will spend: one per indexed delta, then one per
// source delta in each link pass. The conditions here must mirror the loops there, or the scaled
// progress will miss its end value.
Int64 TRAIDCfgNode::CalcMaxProgress() const {
  const Int64 n = DisksCount;
  const Int64 e = Int64(DiskIndexes.size());
  std::vector<Int64> c;
  for (const auto& d : DiskIndexes) {
    Int64 k = 0;
    for (TDeltaPnt* p = d.DeltaPntsFirst; p; p = p->Next)
      if (p->Delta->dB() == FdB) ++k;
    c.push_back(k);
  }
  Int64 sum = 0;
  for (Int64 k : c) sum += k;
  if (!IsRAID5WithDiskIndex(RaidType)) {
    for (Int64 k : c)
      for (Int64 j = 0; j < n; ++j) sum += k * (n - j - 1) * (e - 1);
    return sum;
  }
  for (size_t i = 0; i < DiskIndexes.size(); ++i) {
    const Integer a = DiskIndexes[i].RAIDDiskNo;
    if (a < 0) {
      sum += c[i] * (e - 1);
      continue;
    }
    for (const auto& l : DiskIndexes)
      if (l.RAIDDiskNo < 0 || l.RAIDDiskNo > a) sum += c[i];
  }
  return sum;
}

// FCanceled is handed to the callback as its cancel flag, and the loops test it after each report.
// The two zeros are ignored by the callback that StopAndCalcConfigs installs.
void TRAIDCfgNode::Report() {
  if (FOnProgress) FOnProgress(0, 0, FCurProgress, u"", FCanceled);
}

// Works in phases: index and sort the deltas, link pairs of entries, add plain offsets for entries
// left without links, then search for configurations. Start is the position where the previous
// node stopped, so progress runs on across nodes. Index is temporary and is cleared on each way
// out.
bool TRAIDCfgNode::CalcDiskConfigs(const TEngineProgress& Progress, Int64 Start) {
  FCurProgress = Start;
  FStartQSortProgress = Start;
  FOnProgress = Progress;
  FCanceled = false;
  auto emptyIndexes = [&] {
    for (auto& e : DiskIndexes) e.Index.clear();
  };
  for (auto& e : DiskIndexes) {
    e.Index.clear();
    // Deltas with another dB stay in the chain but take no part in linking.
    for (TDeltaPnt* p = e.DeltaPntsFirst; p; p = p->Next)
      if (p->Delta->dB() == FdB) e.Index.push_back(p->Delta);
    // FirstFollowing bisects this vector, so it must be in logical order before any link pass
    // starts.
    std::stable_sort(e.Index.begin(), e.Index.end(),
                     [](const TDelta* a, const TDelta* b) { return a->Cmp_ByLogicalIndex(*b) < 0; });
    FStartQSortProgress += Int64(e.Index.size());
    FCurProgress = FStartQSortProgress;
    Report();
    if (FCanceled) {
      emptyIndexes();
      return false;
    }
  }
  FCurProgress = FStartQSortProgress;
  const Integer n = Integer(DisksCount);
  const size_t count = DiskIndexes.size();
  if (!IsRAID5WithDiskIndex(RaidType)) {
    // Positions are unknown here, so each ordered pair of different entries is tried at each
    // position pair with j < v. The reverse arrangement is covered when the two entries swap
    // roles.
    for (size_t i = 0; i < count && !FCanceled; ++i)
      for (Integer j = 0; j < n && !FCanceled; ++j)
        for (size_t k = 0; k < count && !FCanceled; ++k) {
          if (k == i) continue;
          for (Integer v = j + 1; v < n && !FCanceled; ++v) {
            if (RaidType == rtRAID0) CalcDisksLinksRAID0(j, v, i, k);
            else CalcDisksLinks(j, v, i, k);
          }
        }
  } else {
    for (size_t i = 0; i < count && !FCanceled; ++i) {
      // A known position links to higher positions, and a partner with a negative one is tried at
      // n - 1. If this entry's own position is negative, it is tried at 0.
      const Integer a = DiskIndexes[i].RAIDDiskNo;
      for (size_t l = 0; l < count && !FCanceled; ++l) {
        const Integer b = DiskIndexes[l].RAIDDiskNo;
        if (a >= 0) {
          if (b < 0) CalcDisksLinks(a, n - 1, i, l);
          else if (b > a) CalcDisksLinks(a, b, i, l);
        } else if (l != i) {
          CalcDisksLinks(0, b >= 0 ? b : n - 1, i, l);
        }
      }
    }
  }
  if (FCanceled) {
    emptyIndexes();
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    // AddLink already passes on offsets together with their weights. An entry that linked to
    // nothing would otherwise leave no trace, so its offsets are added on their own.
    if (DiskIndexes[i].HasLinks) continue;
    if (IsRAID5WithDiskIndex(RaidType)) {
      const Integer a = DiskIndexes[i].RAIDDiskNo;
      if (a >= 0) {
        CalcDisksOffsets(a, i);
      } else {
        // A negative index leaves both end positions open, so the offsets are entered for each.
        CalcDisksOffsets(0, i);
        CalcDisksOffsets(n - 1, i);
      }
    } else {
      for (Integer j = 0; j < n; ++j) CalcDisksOffsets(j, i);
    }
  }
  // Both calls work on the collected links and offsets, so they come after the last AddLink and
  // AddOffset.
  DiskOffsets->UnrollOffsets();
  DiskOffsets->FindConfigs();
  emptyIndexes();
  return !FCanceled;
}

namespace {

// The first delta of Sorted at which B.IsAfterLogicalIndex(A, Shift) is no longer positive.
size_t FirstFollowing(const std::vector<TDelta*>& Sorted, const TDelta& A, Integer Shift) {
  // In logical order the test yields 1, then 0, then -1 for deltas of one kind, which is what
  // makes bisection valid. The result is Sorted.size() if nothing follows; callers then walk on
  // while the test stays 0.
  size_t lo = 0, hi = Sorted.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Sorted[mid]->IsAfterLogicalIndex(A, Shift) > 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

// Pairs each delta of From, placed at position F, with the deltas of To, placed at T, that the
// layout puts at the matching logical place. shift is that place, counted in runs of the source's
// length from its end. c is the length of one parity rotation on a member, in sectors. The phases
// move offsets of different positions to a common origin.
void TRAIDCfgNode::CalcDisksLinks(Integer F, Integer T, size_t From, size_t To) {
  const Int64 s = SectorsPerStripe, n = DisksCount, d = HPParityDelay, tf = T - F;
  Int64 c = n * s, shift = 0, link = 0, phaseF = 0, phaseT = 0;
  switch (RaidType) {
    case rtRAID5_bk:
      // For n = 4, F = 0 and T = 1 the shift is -1 * 2 - 1 - 0 = -3, so the partner begins two run
      // lengths before the source's own start. The extra -1 applies when T is the last position.
      shift = -tf * (n - 2) - 1 - (T == n - 1 ? 1 : 0);
      // In each case link equals phaseT - phaseF. With n = 4, s = 128, F = 0 and T = 1 the phases
      // are -384 and -256 and link is 128. Change them together, because link + ob - oa is the
      // distance between the two phased offsets before reduction.
      link = tf * s;
      phaseF = (F - n + 1) * s;
      phaseT = (T - n + 1) * s;
      break;
    case rtRAID5_fw:
      shift = tf * n - 1 - (F == 0 ? 1 : 0);
      link = -tf * s;
      phaseF = -F * s;
      phaseT = -T * s;
      break;
    case rtRAID5_bk_dynamic:
      shift = -tf * (n - 1) - 1;
      link = tf * s;
      phaseF = (F - n + 1) * s;
      phaseT = (T - n + 1) * s;
      break;
    case rtRAID5_fw_dynamic:
      shift = tf * (n - 1) - 1;
      link = -tf * s;
      phaseF = -F * s;
      phaseT = -T * s;
      break;
    case rtRAID5_HP:
      // The parity stays d stripes on one disk, so the rotation and the phases grow by that
      // factor.
      c = n * s * d;
      shift = -tf * (d * (n - 1) - 1) - 1 - (T == n - 1 ? 1 : 0);
      link = tf * s * d;
      phaseF = (F - n + 1) * s * d;
      phaseT = (T - n + 1) * s * d;
      break;
    case rtRAID0:
      return;
  }
  auto& from = DiskIndexes[From];
  auto& to = DiskIndexes[To];
  bool made = false;
  for (TDelta* a : from.Index) {
    // Several deltas may share the wanted logical start, so the walk goes on until the first one
    // that no longer matches.
    for (size_t j = FirstFollowing(to.Index, *a, Integer(shift)); j < to.Index.size(); ++j) {
      TDelta* b = to.Index[j];
      if (b->IsAfterLogicalIndex(*a, Integer(shift)) != 0) break;
      for (Integer x = 0; x < a->OffsetsCount(); ++x)
        for (Integer y = 0; y < b->OffsetsCount(); ++y) {
          // A delta has several candidate offsets, and only pairs that the two deltas accept
          // together become links.
          if (!a->ValidOffsetsCombination(Cardinal(x), *b, Cardinal(y))) continue;
          const Int64 oa = a->Offset(Cardinal(x)), ob = b->Offset(Cardinal(y));
          DiskOffsets->AddLink(F, from.DiskNo, Cardinal(SignedMod(oa + phaseF, c)), a->OffsetWeight(Cardinal(x)), T,
                               to.DiskNo, Cardinal(SignedMod(ob + phaseT, c)), b->OffsetWeight(Cardinal(y)),
                               link + ob - oa);
          made = true;
        }
    }
    // Counted per source delta whether or not it found a partner, as CalcMaxProgress assumes.
    ++FCurProgress;
    Report();
    if (FCanceled) break;
  }
  if (made) from.HasLinks = to.HasLinks = true;
}

// Without parity the partner lies T - F - 1 runs past the source's end; for neighbouring positions
// that is directly after it. Nothing rotates, so offsets are reduced by the stripe unit alone and
// need no phase.
void TRAIDCfgNode::CalcDisksLinksRAID0(Integer F, Integer T, size_t From, size_t To) {
  const Int64 s = SectorsPerStripe;
  const Integer shift = T - F - 1;
  auto& from = DiskIndexes[From];
  auto& to = DiskIndexes[To];
  bool made = false;
  for (TDelta* a : from.Index) {
    for (size_t j = FirstFollowing(to.Index, *a, shift); j < to.Index.size(); ++j) {
      TDelta* b = to.Index[j];
      if (b->IsAfterLogicalIndex(*a, shift) != 0) break;
      for (Integer x = 0; x < a->OffsetsCount(); ++x)
        for (Integer y = 0; y < b->OffsetsCount(); ++y) {
          if (!a->ValidOffsetsCombination(Cardinal(x), *b, Cardinal(y))) continue;
          const Int64 oa = a->Offset(Cardinal(x)), ob = b->Offset(Cardinal(y));
          DiskOffsets->AddLink(F, from.DiskNo, Cardinal(oa % s), a->OffsetWeight(Cardinal(x)), T, to.DiskNo,
                               Cardinal(ob % s), b->OffsetWeight(Cardinal(y)), ob - oa);
          made = true;
        }
    }
    ++FCurProgress;
    Report();
    if (FCanceled) break;
  }
  if (made) from.HasLinks = to.HasLinks = true;
}

// Enters each candidate offset of the entry at the given position. The shifts must stay equal to
// the phases in CalcDisksLinks, so that plain and linked offsets of one layout land on the same
// values. For rtRAID5_fw at position 2 with s = 128 the shift is -256.
void TRAIDCfgNode::CalcDisksOffsets(Integer Position, size_t Entry) {
  const Int64 s = SectorsPerStripe, n = DisksCount, d = HPParityDelay, j = Position;
  const Int64 c = RaidType == rtRAID5_HP ? n * s * d : n * s;
  Int64 shift = 0;
  switch (RaidType) {
    case rtRAID5_bk:
    case rtRAID5_bk_dynamic:
      shift = (j - n + 1) * s;
      break;
    case rtRAID5_fw:
    case rtRAID5_fw_dynamic:
      shift = -j * s;
      break;
    case rtRAID5_HP:
      shift = (j - n + 1) * s * d;
      break;
    case rtRAID0:
      break;
  }
  auto& e = DiskIndexes[Entry];
  for (TDelta* a : e.Index)
    for (Integer x = 0; x < a->OffsetsCount(); ++x) {
      const Int64 o = a->Offset(Cardinal(x));
      const Cardinal v = RaidType == rtRAID0 ? Cardinal(o % s) : Cardinal(SignedMod(o + shift, c));
      DiskOffsets->AddOffset(Position, e.DiskNo, v, a->OffsetWeight(Cardinal(x)));
    }
}

// ---- tree ------------------------------------------------------------------------------------------------

TRAIDCfgsTree::~TRAIDCfgsTree() {
  while (FCurCheckers) {
    TRAIDCycle* c = FCurCheckers;
    c->ExtractFromList(FCurCheckers);
    delete c;
  }
}

// A model that completed no cycle is discarded. Otherwise a new node serves as the search key, and
// is deleted if an equal one already exists. The evidence is booked under FLastDiskIndex, so that
// field must still name the member whose deltas the model saw.
void TRAIDCfgsTree::FlushCycle(TRAIDCycle* Model) {
  if (Model->FCyclesCount > 0) {
    auto* node = new TRAIDCfgNode(*Model);
    if (auto* had = static_cast<TRAIDCfgNode*>(Tree.Find(*node))) {
      had->Add(FLastDiskIndex, *Model);
      delete node;
    } else {
      node->Add(FLastDiskIndex, *Model);
      Tree.Insert(node);
    }
  }
  Model->ExtractFromList(FCurCheckers);
  delete Model;
}

void TRAIDCfgsTree::FlushCurCycles() {
  while (FCurCheckers) FlushCycle(FCurCheckers);
}

// Feeds one delta to the running models, then starts new ones. A change of member or stripe size
// ends the running models, since a cycle must lie within one member at one unit size. The flush
// comes before the two fields are updated because FlushCycle reads FLastDiskIndex.
void TRAIDCfgsTree::NextDelta(Integer Member, TDelta* Delta) {
  if (Member != FLastDiskIndex || Delta->StripeSize() != FLastStripeSize) {
    FlushCurCycles();
    FLastDiskIndex = Member;
    FLastStripeSize = Delta->StripeSize();
  }
  for (TRAIDCycle* m = FCurCheckers; m;) {
    // Saved first because FlushCycle deletes m.
    TRAIDCycle* next = m->FNext;
    if (m->NextBlock(Delta->dA(), Delta->dB(), Delta->FirstSector())) m->PutDelta(Delta);
    else FlushCycle(m);
    m = next;
  }
  for (TRAIDCycleClass cls : RAIDCycleClasses()) {
    Cardinal disks = 0;
    if (!cls->IsYours(Delta->dA(), Delta->dB(), disks)) continue;
    bool running = false;
    // A model of the same type with the same dA and dB is already following this pattern, so a
    // second one would count the same evidence twice.
    for (TRAIDCycle* m = FCurCheckers; m && !running; m = m->FNext)
      running = m->RAIDType() == cls->Type && m->FdA == Delta->dA() && m->FdB == Delta->dB();
    if (running) continue;
    TRAIDCycle* m = cls->Create(Delta->dA(), Delta->dB(), Delta->StripeSize(), Delta->FirstSector());
    m->PutToList(FCurCheckers, nullptr);
    m->PutDelta(Delta);
  }
}

std::vector<TRAIDCfgNode*> TRAIDCfgsTree::Nodes() const {
  std::vector<TRAIDCfgNode*> r;
  Tree.Iterate(nullptr, [&](TAVLNode* n, void*, bool&) { r.push_back(static_cast<TRAIDCfgNode*>(n)); });
  return r;
}

// Maps a position counted over the nodes into the caller's range. With From = 500, To = 900 and
// FMaxProgress = 200 the factor is 2, so position 50 is reported as 600. FCurProgress keeps the
// unscaled value, which the next node receives as its Start.
void TRAIDCfgsTree::OnNodesProgress(Int64 Position, bool& Cancel) {
  if (!FOnProgress) return;
  const Int64 pos = Int64(std::nearbyint(double(Position) * FProgressK)) + FProgressRangeFrom;
  FOnProgress(EP_RAID_SEARCHING_CONFIGURATIONS, FTotalMaxProgress, pos, u"", Cancel);
  FCurProgress = Position;
  FCanceled = Cancel;
}

bool TRAIDCfgsTree::StopAndCalcConfigs(const TEngineProgress& Progress, Int64 Total, Int64 From, Int64 To) {
  // The last member's models are still running, so they must be flushed before the nodes are
  // collected.
  FlushCurCycles();
  FCanceled = false;
  FOnProgress = Progress;
  // Starting at 1 keeps the division for FProgressK valid when there are no nodes or no work.
  FMaxProgress = 1;
  FCurProgress = 0;
  FTotalMaxProgress = Total;
  FProgressRangeFrom = From;
  FProgressRangeTo = To;
  const auto nodes = Nodes();
  for (auto* n : nodes) FMaxProgress += n->CalcMaxProgress();
  FProgressK = double(To - From) / double(FMaxProgress);
  auto cb = [this](Integer, Int64, Int64 Position, const std::u16string&, bool& Cancel) {
    OnNodesProgress(Position, Cancel);
  };
  for (auto* n : nodes)
    if (!n->CalcDiskConfigs(cb, FCurProgress)) break;
  return !FCanceled;
}

}  // namespace kw
