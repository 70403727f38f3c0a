// Runs of sequenced structures on the members and the deltas made from them.
#include <algorithm>

#include "engine/foundation/KWUtils.h"
#include "engine/hfs/structures/KWHFSUnicode.h"
#include "engine/partitions/KWRAIDReconstruction.h"

namespace kw {

// Zero and exact powers return unchanged. Otherwise adding p carries X past the next power: for 5,
// p is 4, 5 + 4 = 9 has a base-2 logarithm of 3 rounded down, and the result is 8.
Cardinal RoundUpToPowerOf2(Cardinal X) {
  const Cardinal p = Cardinal(1) << Log2Int(X);
  if (X == 0 || p == X) return X;
  return Cardinal(1) << Log2Int(X + p);
}

namespace {

// Compares rather than subtracts, because an unsigned difference would wrap when A is below B.
Integer CmpCardinals(Cardinal A, Cardinal B) { return A < B ? -1 : A > B ? 1 : 0; }

// 0 when the run after the end of Other, shifted by Shift runs of its length, starts at First; -1 when it
// lies below First, else 1.
Integer AfterIndex(Cardinal OtherFirst, Cardinal OtherLast, Integer Shift, Cardinal First) {
  // A negative Shift works through unsigned wraparound. For a run 100 to 109 and Shift -3 this
  // gives 110 - 30 = 80.
  const Cardinal b = OtherLast + 1 + Cardinal(Shift) * (OtherLast - OtherFirst + 1);
  return b == First ? 0 : b < First ? -1 : 1;
}

}  // namespace

// File numbers and HFS tree block numbers are unrelated series, so a delta of another kind is left
// to the base class.
Integer TNTFSDelta::Cmp_ByLogicalIndex(const TDelta& Other) const {
  if (auto* o = dynamic_cast<const TNTFSDelta*>(&Other)) return CmpCardinals(FirstFileID, o->FirstFileID);
  return TDelta::Cmp_ByLogicalIndex(Other);
}

Integer TNTFSDelta::IsAfterLogicalIndex(const TDelta& Other, Integer Shift) const {
  if (auto* o = dynamic_cast<const TNTFSDelta*>(&Other))
    return AfterIndex(o->FirstFileID, o->LastFileID, Shift, FirstFileID);
  return TDelta::IsAfterLogicalIndex(Other, Shift);
}

// Rates the candidate that places the end I + 1 sectors into the last record. With a valid last
// record, RecordSize 2 and LastTrustLevel 2, I = 0 gets 1 and I = 1 gets 3; at trust level 1 the
// latter gets 2.
Cardinal TNTFSDelta::OffsetWeight(Cardinal I) const {
  // A whole valid last record makes the end after it likelier than a cut inside it, also when the record's
  // used part fits its first sector; without that preference the two candidates tie and a set one sector
  // off ranks as high as the right one.
  if (LastValid) return I + 1 == RecordSize ? (LastTrustLevel == RecordSize ? 3 : 2) : 1;
  // A last record that is not valid speaks for a cut inside it, so the candidate at its full size
  // gets no weight.
  return I + 1 < RecordSize ? 2 : 0;
}

// Two candidates fit if J equals v or lies exactly one record below it. With a unit of 128,
// RecordSize 2 and Other at sectors 1000 to 1127, I = 0 gives v = 1 and accepts J = 1, while I = 1
// gives v = 2 and accepts J = 0.
bool TNTFSDelta::ValidOffsetsCombination(Cardinal I, const TDelta& Other, Cardinal J) const {
  if (!dynamic_cast<const TNTFSDelta*>(&Other)) return false;
  const Cardinal v = I + FStripeSize + Other.FirstSector() - Other.LastSector();
  return v == J || v - J == RecordSize;
}

Integer THFSDelta::Cmp_ByLogicalIndex(const TDelta& Other) const {
  if (auto* o = dynamic_cast<const THFSDelta*>(&Other)) return CmpCardinals(FirstTreeBlock, o->FirstTreeBlock);
  return TDelta::Cmp_ByLogicalIndex(Other);
}

Integer THFSDelta::IsAfterLogicalIndex(const TDelta& Other, Integer Shift) const {
  if (auto* o = dynamic_cast<const THFSDelta*>(&Other))
    return AfterIndex(o->FirstTreeBlock, o->LastTreeBlock, Shift, FirstTreeBlock);
  return TDelta::IsAfterLogicalIndex(Other, Shift);
}

// The answer depends on the two runs and not on the candidate numbers. With a unit of 128, Other's
// records starting at 1000 and 1112, and last records of 16 sectors in both, v is 1000 + 16 + 128
// - 1112 - 16 = 16. That passes if RecordSize is 16, since a nonzero v must equal it and be a
// power of two of at least 8.
bool THFSDelta::ValidOffsetsCombination(Cardinal, const TDelta& Other, Cardinal) const {
  auto* o = dynamic_cast<const THFSDelta*>(&Other);
  if (!o) return false;
  const Cardinal v = o->FirstSector() + LastRecordSize + FStripeSize - o->LastSector() - o->LastRecordSize;
  return v == 0 || (v == RecordSize && v > 7 && (v & (v - 1)) == 0);
}

// ---- catalog runs ----------------------------------------------------------------------------------------

namespace {

Integer CompareKeys(Cardinal ParentA, const std::u16string& NameA, Cardinal ParentB, const std::u16string& NameB) {
  if (Integer c = CmpCardinals(ParentA, ParentB)) return c;
  return HFSPlusCompareStrings(NameA, NameB);
}

// Orders equal keys from the lower tree level to the higher, which FindHFSTreeBlocks relies on
// when it counts levels. Without two known levels the neighbours decide: keys lie further apart
// higher up in a B-tree, so the nearer next key, or the nearer previous key, marks the lower
// level. The minus sign turns the order for previous keys.
Integer CompareIndexRecords(const THFSIndexRecord& A, const THFSIndexRecord& B) {
  if (Integer c = CompareKeys(A.ParentID, A.Name, B.ParentID, B.Name)) return c;
  if (A.Level >= 1 && B.Level >= 1) return A.Level < B.Level ? -1 : A.Level > B.Level ? 1 : 0;
  if (A.NextInChain && B.NextInChain)
    return CompareKeys(A.NextInChain->ParentID, A.NextInChain->Name, B.NextInChain->ParentID, B.NextInChain->Name);
  if (A.PrevInChain && B.PrevInChain)
    return -CompareKeys(A.PrevInChain->ParentID, A.PrevInChain->Name, B.PrevInChain->ParentID, B.PrevInChain->Name);
  return 0;
}

}  // namespace

// K runs on across the phases that share it, and T is the progress per step. Callers test
// FCanceled right after this call.
void TRAIDReconstruction::Step(Integer& K, double T) {
  ++K;
  FProgress = T * K;
  DoOnProgress();
}

// Gives catalog file records their tree block numbers by looking up their keys in the index
// records, then joins neighbouring records into the runs that GetHFSDeltas reads. Index records of
// the members are merged first, because an index node on one member can point to a block on
// another. Without index records no runs are built.
bool TRAIDReconstruction::FindHFSTreeBlocks(Integer& K, double T) {
  std::vector<THFSIndexRecord*> all;
  for (THFSIndexRecord* head : FHFSIndexRecords)
    for (THFSIndexRecord* r = head; r; r = r->Next) all.push_back(r);
  if (all.empty()) return !FCanceled;
  Step(K, T);
  if (FCanceled) return false;
  std::stable_sort(all.begin(), all.end(),
                   [](const THFSIndexRecord* a, const THFSIndexRecord* b) { return CompareIndexRecords(*a, *b) < 0; });
  Step(K, T);
  if (FCanceled) return false;
  std::vector<THFSIndexRecord*> kept;
  for (THFSIndexRecord* r : all) {
    if (!kept.empty()) {
      const THFSIndexRecord* l = kept.back();
      // The same key with the same block is a repeated copy. Left in, it would be taken for
      // another tree level in the lookup below.
      if (CompareKeys(l->ParentID, l->Name, r->ParentID, r->Name) == 0 && l->TreeBlock == r->TreeBlock) continue;
    }
    kept.push_back(r);
  }
  for (THFSFileRecord* head : FHFSFileRecords) {
    for (THFSFileRecord* f = head; f; f = f->Next) {
      // Zero means not found, and such records are kept out of the runs.
      f->TreeBlock = 0;
      auto it = std::lower_bound(kept.begin(), kept.end(), f, [](const THFSIndexRecord* r, const THFSFileRecord* key) {
        return CompareKeys(r->ParentID, r->Name, key->ParentID, key->Name) < 0;
      });
      if (it == kept.end() || CompareKeys((*it)->ParentID, (*it)->Name, f->ParentID, f->Name) != 0) continue;
      size_t pos = size_t(it - kept.begin());
      // lower_bound stops at the lowest level stored for the key, and each further entry with that
      // key counts as one level up. A record of level 3 moves two entries on, or as far as the key
      // reaches.
      for (Integer l = f->Level; l > 1 && pos + 1 < kept.size(); --l) {
        const THFSIndexRecord* n = kept[pos + 1];
        if (CompareKeys(n->ParentID, n->Name, f->ParentID, f->Name) != 0) break;
        ++pos;
      }
      f->TreeBlock = kept[pos]->TreeBlock;
    }
    Step(K, T);
    if (FCanceled) return false;
  }
  for (size_t d = 0; d < FHFSFileRecords.size(); ++d) {
    THFSFileRecord* o = FHFSFileRecords[d];
    while (o) {
      if (o->TreeBlock == 0) {
        o = o->Next;
        continue;
      }
      THFSFileRecord* low = o;
      THFSFileRecord* n = o->Next;
      // The walk goes from high sectors to low, so a run grows downwards from o to low. With
      // RecSize 8, block 41 at sector 1016 and block 40 at 1008 join. Both the block numbers and
      // the sectors must be adjacent.
      while (n && n->TreeBlock != 0 && n->TreeBlock + 1 == low->TreeBlock &&
             n->Sector + Cardinal(n->RecSize) == low->Sector) {
        low = n;
        n = n->Next;
      }
      // Prepending turns the descending walk into a list that starts with the lowest run.
      FHFSBlocks[d] = new THFSCatBlock{low, o, FHFSBlocks[d]};
      o = n;
    }
    Step(K, T);
    if (FCanceled) return false;
  }
  return true;
}

// ---- deltas ------------------------------------------------------------------------------------------------

namespace {

// The last-record fields describe the end of Run, so a delta that stops earlier must have them
// replaced, as GetNTFSDeltas does for a lower half.
TNTFSDelta* MakeNTFSDelta(Cardinal dA, Cardinal dB, Cardinal E, Cardinal First, Cardinal Last, Cardinal FirstNo,
                          Cardinal LastNo, const TMFTBlock& Run) {
  auto* x = new TNTFSDelta(dA, dB, E, First, Last);
  x->FirstFileID = FirstNo;
  x->LastFileID = LastNo;
  x->RecordSize = Run.RecordSize;
  x->LastFixups = Run.LastFixups;
  x->LastTrustLevel = Run.LastTrustLevel;
  x->LastValid = Run.LastValid;
  return x;
}

void Prepend(TDelta*& Head, TDelta* X) {
  X->SetNext(Head);
  Head = X;
}

}  // namespace

// Describes each MFT run by its distance to the next higher one on the same member: dB in units on
// the disk, dA in units of file numbers. The list runs from high sectors to low, so n lies below
// r, and the highest run gets no delta because nothing follows it.
bool TRAIDReconstruction::GetNTFSDeltas(Integer& K, double T) {
  for (size_t d = 0; d < FMFTBlocks.size(); ++d) {
    for (TMFTBlock* r = FMFTBlocks[d]; r && r->Next; r = r->Next) {
      const TMFTBlock& n = *r->Next;
      // The run length rounded up to a power of two serves as the stripe unit, and m is the number
      // of records in it.
      Cardinal e = RoundUpToPowerOf2(n.LastSector + 1 - n.FirstSector);
      const Cardinal m = n.RecordSize ? e / n.RecordSize : 0;
      Cardinal dA = 0, dB = 0;
      if (e != 0 && m != 0) {
        const Cardinal dist = r->FirstSector - n.FirstSector;
        if (dist % e == 0) {
          if (n.FirstNo < r->FirstNo) {
            // For n at sectors 1000 to 1127 with RecordSize 2 and FirstNo 64, e is 128 and m is
            // 64. If r starts at sector 1512 with FirstNo 256, dB is 512 / 128 = 4 and dA is (256
            // - 64) / 64 = 3.
            dB = dist / e;
            dA = (r->FirstNo - n.FirstNo) / m;
          }
        } else {
          e /= 2;
          // A run of 256 sectors with its successor 384 away gives e = 128 and a distance of 3
          // units. The halves are then 1 unit apart, and the upper one is 2 units from the
          // successor. The pairs 1, 1 and 5, 2 are fixed, not computed from file numbers.
          if (e != 0 && dist % e == 0 && dist / e == 3 && n.FirstNo + m / 2 < n.LastNo) {
            // Two units of consecutive records on one member. The upper half goes in first so that, once
            // prepended, the two stand in ascending order like every other delta of the member.
            Prepend(FDeltas[d], MakeNTFSDelta(5, 2, e, n.FirstSector + e, n.LastSector, n.FirstNo + m / 2, n.LastNo, n));
            TNTFSDelta* low = MakeNTFSDelta(1, 1, e, n.FirstSector, n.FirstSector + e - 1, n.FirstNo,
                                            n.FirstNo + m / 2 - 1, n);
            // The lower half ends in the middle of the run, so the state of the run's last record
            // does not apply to it. With LastValid false, OffsetWeight favours cuts inside the
            // record.
            low->LastFixups = n.RecordSize;
            low->LastTrustLevel = 1;
            low->LastValid = false;
            Prepend(FDeltas[d], low);
            continue;
          }
        }
      }
      Prepend(FDeltas[d], MakeNTFSDelta(dA, dB, e, n.FirstSector, n.LastSector, n.FirstNo, n.LastNo, n));
    }
    Step(K, T);
    if (FCanceled) return false;
  }
  return true;
}

namespace {

// RecordSize comes from the run's first record and LastRecordSize from its last, as the two may
// differ in length; ValidOffsetsCombination uses both.
THFSDelta* MakeHFSDelta(Cardinal dA, Cardinal dB, Cardinal E, Cardinal First, Cardinal Last, Cardinal FirstNo,
                        Cardinal LastNo, const THFSCatBlock& Run) {
  auto* x = new THFSDelta(dA, dB, E, First, Last);
  x->FirstTreeBlock = FirstNo;
  x->LastTreeBlock = LastNo;
  x->LastValid = Run.LastBlock->Valid;
  x->RecordSize = Cardinal(Run.FirstBlock->RecSize);
  x->LastRecordSize = Cardinal(Run.LastBlock->RecSize);
  return x;
}

}  // namespace

// Does for catalog runs what GetNTFSDeltas does for MFT runs, with tree block numbers in place of
// file numbers. FindHFSTreeBlocks must have filled FHFSBlocks, whose lists ascend, so here the
// delta belongs to r and n is the successor. The member's last run gets none.
bool TRAIDReconstruction::GetHFSDeltas(Integer& K, double T) {
  for (size_t d = 0; d < FHFSBlocks.size(); ++d) {
    TDelta* made = nullptr;  // this member's catalog deltas, newest first
    for (THFSCatBlock* r = FHFSBlocks[d]; r && r->Next; r = r->Next) {
      const THFSCatBlock& n = *r->Next;
      const THFSFileRecord& rf = *r->FirstBlock;
      const THFSFileRecord& rl = *r->LastBlock;
      const THFSFileRecord& nf = *n.FirstBlock;
      // Runs without a block number, with numbers that do not rise, or with a first record that is
      // too short give no usable distance.
      if (nf.TreeBlock == 0 || rf.TreeBlock == 0 || rf.TreeBlock >= nf.TreeBlock ||
          rf.RecSize < Integer(kHFSMinCatalogNodeDataSectors))
        continue;
      const Cardinal s = RoundUpToPowerOf2(Cardinal(rf.RecSize));
      // LastBlock's Sector is where the last record starts, so one record length is added to reach
      // its end. Records of 16 sectors starting at 1000 and 1112 give 128, and k is 8 records per
      // unit.
      Cardinal e = RoundUpToPowerOf2(rl.Sector + s - rf.Sector);
      const Cardinal k = s ? e / s : 0;
      Cardinal dA = 0, dB = 0;
      if (e != 0 && k != 0) {
        const Cardinal dist = nf.Sector - rf.Sector;
        if (dist % e == 0) {
          dB = dist / e;
          dA = (nf.TreeBlock - rf.TreeBlock) / k;
        } else {
          e /= 2;
          if (e != 0 && dist % e == 0 && dist / e == 3 && rf.TreeBlock + k / 2 < rl.TreeBlock) {
            // The lower half goes in first here, the reverse of GetNTFSDeltas, because this list
            // is turned round once more below.
            Prepend(made, MakeHFSDelta(1, 1, e, rf.Sector, rf.Sector, rf.TreeBlock, rf.TreeBlock + k / 2 - 1, *r));
            Prepend(made, MakeHFSDelta(5, 2, e, rf.Sector + e, rl.Sector, rf.TreeBlock + k / 2, rl.TreeBlock, *r));
            continue;
          }
        }
      }
      Prepend(made, MakeHFSDelta(dA, dB, e, rf.Sector, rl.Sector, rf.TreeBlock, rl.TreeBlock, *r));
    }
    // Reverse into ascending order in front of the member's MFT deltas.
    while (made) {
      // Read before Prepend overwrites the link.
      TDelta* next = made->Next();
      Prepend(FDeltas[d], made);
      made = next;
    }
    Step(K, T);
    if (FCanceled) return false;
  }
  return true;
}

}  // namespace kw
