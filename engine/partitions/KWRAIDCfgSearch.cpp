// The configuration search of one layout node: offsets and links between members, chains of links that give
// every disk position at most one member, their ranking, normal form and pruning.
#include <algorithm>

#include "engine/partitions/KWRAIDReconstruction.h"

namespace kw {

namespace {
template <class T>
int Cmp3(T A, T B) {
  return A < B ? -1 : A > B ? 1 : 0;
}
}  // namespace

// Weight is not part of the key, so AddOffset can raise it in place without disturbing the tree
// order.
int TOffsetNode::Compare(const TAVLNode& Other) const {
  const auto& o = static_cast<const TOffsetNode&>(Other);
  if (int c = Cmp3(RaidDisk, o.RaidDisk)) return c;
  if (int c = Cmp3(Disk, o.Disk)) return c;
  return Cmp3(Offset, o.Offset);
}

// Ends are compared by their contents, not by address, which keeps the order independent of where
// nodes were allocated.
int TLinkNode::Compare(const TAVLNode& Other) const {
  const auto& o = static_cast<const TLinkNode&>(Other);
  if (int c = FromDisk->Compare(*o.FromDisk)) return c;
  if (int c = ToDisk->Compare(*o.ToDisk)) return c;
  return Cmp3(DeltaOffset, o.DeltaOffset);
}

// Appends without looking for duplicates, so running it twice for a link would make the search
// follow that link twice.
void TLinkNode::PutLinkToNodesLists() {
  FromDisk->LinksFromThisNode.push_back(this);
  ToDisk->LinksToThisNode.push_back(this);
}

TOffsetsAVLTree::TOffsetsAVLTree(TRAIDType RaidType, Integer RaidDisksCount, Cardinal StripeSize,
                                 Cardinal RaidCycleSectors)
    : FRaidType(RaidType),
      FRaidDisksCount(RaidDisksCount),
      FStripeSize(StripeSize),
      FMaxConfigs(2 * RaidDisksCount),
      FRaidCycleSectors(RaidCycleSectors) {
  FCurConfig.assign(size_t(RaidDisksCount), {});
}

TOffsetsAVLTree::~TOffsetsAVLTree() {
  while (FConfigs) {
    TConfigRecord* n = FConfigs->Next;
    delete FConfigs;
    FConfigs = n;
  }
}

// Returns the node for this position, member and offset, adding Weight if it exists already. The
// highest member number is tracked because FindConfigs sizes its table of used drives by it.
TOffsetNode* TOffsetsAVLTree::AddOffset(Integer Position, Integer Member, Cardinal Offset, Cardinal Weight) {
  TOffsetNode key;
  key.RaidDisk = Position;
  key.Disk = Member;
  key.Offset = Offset;
  auto* node = static_cast<TOffsetNode*>(Find(key));
  if (node) {
    node->Weight += Weight;
  } else {
    node = new TOffsetNode;
    node->RaidDisk = Position;
    node->Disk = Member;
    node->Offset = Offset;
    node->Weight = Weight;
    Insert(node);
  }
  FMaxDiskNumber = std::max(FMaxDiskNumber, Member);
  return node;
}

// Records that two members were seen at two positions with a given offset difference. Repeats
// accumulate: two calls with weights 3 and 4 leave one link of Weight 14 and Count 2. Both end
// nodes gain weight on each call too.
void TOffsetsAVLTree::AddLink(Integer F, Integer MemberA, Cardinal PhaseA, Cardinal WeightA, Integer T,
                              Integer MemberB, Cardinal PhaseB, Cardinal WeightB, Int64 Delta) {
  TOffsetNode* a = AddOffset(F, MemberA, PhaseA, WeightA);
  TOffsetNode* b = AddOffset(T, MemberB, PhaseB, WeightB);
  TLinkNode key;
  key.FromDisk = a;
  key.ToDisk = b;
  key.DeltaOffset = Delta;
  if (auto* link = static_cast<TLinkNode*>(FDiskLinks.Find(key))) {
    link->Weight += Int64(WeightA) + WeightB;
    link->Count += 1;
    return;
  }
  auto* link = new TLinkNode;
  link->FromDisk = a;
  link->ToDisk = b;
  link->DeltaOffset = Delta;
  link->Weight = Int64(WeightA) + WeightB;
  link->Count = 1;
  FDiskLinks.Insert(link);
}

void TOffsetsAVLTree::PopulateLinksForOffsetNodes() {
  FDiskLinks.Iterate(nullptr, [](TAVLNode* n, void*, bool&) { static_cast<TLinkNode*>(n)->PutLinkToNodesLists(); });
}

void TOffsetsAVLTree::PopulateOffsetsIndex() {
  OffsetsIndex.assign(size_t(FRaidDisksCount), {});
  Iterate(nullptr, [this](TAVLNode* n, void*, bool&) {
    auto* o = static_cast<TOffsetNode*>(n);
    if (o->RaidDisk >= 0 && o->RaidDisk < FRaidDisksCount) OffsetsIndex[size_t(o->RaidDisk)].push_back(o);
  });
}

// Has to run once, after the last AddLink and before FindConfigs, which can rebuild the index
// itself but not the link lists of the nodes.
void TOffsetsAVLTree::UnrollOffsets() {
  PopulateLinksForOffsetNodes();
  PopulateOffsetsIndex();
}

// Collects chains of linked nodes first, then fills free places with single unlinked nodes.
// Normalizing comes before pruning, because IsSubConfig compares positions and offsets literally.
void TOffsetsAVLTree::FindConfigs() {
  const Integer n = FRaidDisksCount;
  FCurConfig.assign(size_t(n), {});
  FCurUsedDrives.assign(size_t(FMaxDiskNumber + 1), false);
  if (OffsetsIndex.size() != size_t(n)) PopulateOffsetsIndex();
  // Chains start at nodes with no incoming link. The last position is left out, as links are
  // followed towards higher positions.
  for (Integer i = 0; i + 1 < n; ++i)
    for (TOffsetNode* node : OffsetsIndex[size_t(i)])
      if (node->LinksToThisNode.empty() && !node->LinksFromThisNode.empty()) ProcessConfigs(node, 0);
  if (FConfigsCount < FMaxConfigs) {
    for (Integer i = 0; i < n; ++i) {
      auto& list = OffsetsIndex[size_t(i)];
      if (list.empty()) continue;
      std::vector<TOffsetNode*> sorted = list;
      // Puts the heaviest offset of each member first, so that the lastMember test below takes
      // that one and skips the rest. A member with unlinked offsets of weight 5 and 9 enters with
      // 9.
      std::stable_sort(sorted.begin(), sorted.end(), [](const TOffsetNode* a, const TOffsetNode* b) {
        if (a->Disk != b->Disk) return a->Disk < b->Disk;
        if (a->Weight != b->Weight) return a->Weight > b->Weight;
        return a->Offset < b->Offset;
      });
      bool used = false;
      Integer lastMember = 0;
      for (TOffsetNode* node : sorted) {
        if (!node->LinksFromThisNode.empty() || !node->LinksToThisNode.empty()) continue;
        if (used && node->Disk == lastMember) continue;
        FCurConfig[size_t(i)].Offset = node;
        AddCurConfig(node->Weight, 0, 1);
        FCurConfig[size_t(i)].Offset = nullptr;
        used = true;
        lastMember = node->Disk;
      }
    }
  }
  NormalizeConfigs();
  CleanupConfigs();
  // The common factor is applied last; it leaves the ranking as it is.
  for (TConfigRecord* c = FConfigs; c; c = c->Next) c->Weight *= FRaidCycleSectors;
}

// Depth-first search that extends the chain in FCurConfig by Node. Depth is the number of members
// placed before it. Slot and drive mark are undone on the way out, so the caller can try its next
// link.
void TOffsetsAVLTree::ProcessConfigs(TOffsetNode* Node, Integer Depth) {
  const Integer pos = Node->RaidDisk;
  // Bounds the search: with 5 disks, position 3 and Depth 1, the chain can reach at most 5 - 3 + 1
  // = 3 members. If the list is full and its last record has more, the branch is pointless.
  if (FConfigsCount >= FMaxConfigs && FRaidDisksCount - pos + Depth < FConfigsLast->DisksCount) return;
  if (Node->Disk < 0 || size_t(Node->Disk) >= FCurUsedDrives.size()) return;
  FCurConfig[size_t(pos)].Offset = Node;
  FCurUsedDrives[size_t(Node->Disk)] = true;
  bool followed = false;
  for (TLinkNode* link : Node->LinksFromThisNode) {
    // A member can hold just one position within a chain.
    if (FCurUsedDrives[size_t(link->ToDisk->Disk)]) continue;
    if (link->ToDisk->RaidDisk <= pos) continue;  // chains only run towards higher positions
    followed = true;
    FCurConfig[size_t(pos)].Link = link;
    ProcessConfigs(link->ToDisk, Depth + 1);
    FCurConfig[size_t(pos)].Link = nullptr;
  }
  // A chain is recorded where it cannot be extended, so its shorter beginnings are not stored
  // separately.
  if (!followed && (FConfigsCount < FMaxConfigs || Depth + 1 >= FConfigsLast->DisksCount)) {
    Int64 weight = 0, links = 0;
    for (Integer i = 0; i < FRaidDisksCount; ++i) {
      const auto& e = FCurConfig[size_t(i)];
      if (!e.Offset) continue;
      // Links that jump over a position and join two chosen nodes support the chain without being
      // followed. They add weight but do not count in links.
      for (TLinkNode* l : e.Offset->LinksFromThisNode)
        if (l->ToDisk->RaidDisk > i + 1 && l != e.Link && FCurConfig[size_t(l->ToDisk->RaidDisk)].Offset == l->ToDisk)
          weight += l->Weight;
      if (e.Link) {
        weight += e.Link->Weight;
        links += e.Link->Count;
      }
    }
    AddCurConfig(weight, links, Depth + 1);
  }
  FCurConfig[size_t(pos)].Offset = nullptr;
  FCurUsedDrives[size_t(Node->Disk)] = false;
}

// Frees the record, so callers must read its Next beforehand.
void TOffsetsAVLTree::RemoveConfig(TConfigRecord* C) {
  if (C->Prev) C->Prev->Next = C->Next;
  else FConfigs = C->Next;
  if (C->Next) C->Next->Prev = C->Prev;
  else FConfigsLast = C->Prev;
  --FConfigsCount;
  delete C;
}

// Turns FCurConfig into a record and inserts it by member count, then weight. When the list is
// full, a record worse than the last one is refused.
void TOffsetsAVLTree::AddCurConfig(Int64 Weight, Int64 Links, Integer Members) {
  if (FConfigsCount >= FMaxConfigs && FConfigsLast &&
      (Members < FConfigsLast->DisksCount || (Members == FConfigsLast->DisksCount && Weight < FConfigsLast->Weight)))
    return;
  auto* rec = new TConfigRecord;
  rec->Cfg.assign(size_t(FRaidDisksCount), {});
  bool started = false;
  Int64 c = 0, delta = 0;
  for (Integer i = 0; i < FRaidDisksCount; ++i) {
    const auto& e = FCurConfig[size_t(i)];
    auto& out = rec->Cfg[size_t(i)];
    if (!e.Offset) continue;  // Disk -1, Offset 0
    out.Disk = e.Offset->Disk;
    const Int64 o = Int64(e.Offset->Offset);
    if (!started) {
      started = true;
      c = o;
    } else if (c + delta >= o) {
      // Neighbouring offsets must differ by the link's delta, and no member may fall below its own
      // node's offset. If the derived offset is too low, the earlier members are raised: with c =
      // 64, delta = -128 and o = 0, raise is 64, so the earlier member moves to 128 and this one
      // gets 0.
      c += delta;
    } else {
      const Int64 raise = o - delta - c;
      for (Integer j = 0; j < i; ++j)
        if (rec->Cfg[size_t(j)].Disk >= 0) rec->Cfg[size_t(j)].Offset += raise;
      c = o;
    }
    out.Offset = c;
    delta = e.Link ? e.Link->DeltaOffset : 0;
  }
  rec->DisksCount = Members;
  rec->LinksCount = Cardinal(Links);
  rec->Weight = Weight;
  auto better = [](const TConfigRecord* a, const TConfigRecord* b) {
    return a->DisksCount > b->DisksCount || (a->DisksCount == b->DisksCount && a->Weight > b->Weight);
  };
  // Walks back past equal records too, so a newcomer goes ahead of its equals, and in a full list
  // an older one drops out.
  TConfigRecord* after = FConfigsLast;
  while (after && !better(after, rec)) after = after->Prev;
  rec->Prev = after;
  rec->Next = after ? after->Next : FConfigs;
  if (rec->Next) rec->Next->Prev = rec;
  else FConfigsLast = rec;
  if (after) after->Next = rec;
  else FConfigs = rec;
  if (++FConfigsCount > FMaxConfigs) RemoveConfig(FConfigsLast);
}

// Shifting the disks by a position while changing offsets by a stripe can describe the same
// layout. Each record is brought to one form here, so that CleanupConfigs recognizes duplicates.
void TOffsetsAVLTree::NormalizeConfigs() {
  const Integer n = FRaidDisksCount;
  const Int64 s = FStripeSize;
  const Int64 cyc = FRaidCycleSectors;
  const Int64 u = FRaidType == rtRAID5_HP ? cyc / n : s;
  for (TConfigRecord* r = FConfigs; r; r = r->Next) {
    auto& cfg = r->Cfg;
    auto rotateLeft = [&](Integer p) { std::rotate(cfg.begin(), cfg.begin() + p, cfg.end()); };
    switch (FRaidType) {
      case rtRAID0: {
        for (;;) {
          Integer p = -1;
          // Finds the start p of the trailing run whose offsets reach a full stripe. That run
          // moves to the front one stripe lower: with s = 128, offsets 0, 0, 128 give p = 2, and
          // the last disk becomes the first with offset 0.
          for (Integer i = n - 1; i >= 0; --i) {
            if (cfg[size_t(i)].Disk < 0) continue;
            if (cfg[size_t(i)].Offset < s) break;
            p = i;
          }
          if (p < 0) break;
          for (Integer i = p; i < n; ++i)
            if (cfg[size_t(i)].Disk >= 0) cfg[size_t(i)].Offset -= s;
          rotateLeft(p);
        }
        // Shifts trailing empty positions to the front; t < n leaves a record without members
        // alone.
        Integer t = 0;
        while (t < n && cfg[size_t(n - 1 - t)].Disk < 0) ++t;
        if (t > 0 && t < n) std::rotate(cfg.rbegin(), cfg.rbegin() + t, cfg.rend());
        break;
      }
      case rtRAID5_bk:
      case rtRAID5_HP:
      case rtRAID5_fw: {
        if (r->DisksCount != 1) break;
        const Int64 unit = FRaidType == rtRAID5_fw ? s : u;
        // Backward layouts move a last disk to the front; the forward layout the other way round.
        const size_t lo = FRaidType == rtRAID5_fw ? size_t(n - 1) : 0;
        const size_t hi = FRaidType == rtRAID5_fw ? 0 : size_t(n - 1);
        // A lone member at an end position can wrap around the cycle. For rtRAID5_bk with 3 disks,
        // s = 128 and cyc = 384, offset 256 at the last position becomes offset 0 at the first.
        if (cfg[lo].Disk < 0 && cfg[hi].Disk >= 0 && cfg[hi].Offset + unit >= cyc) {
          cfg[lo] = {cfg[hi].Disk, cfg[hi].Offset + unit - cyc};
          cfg[hi] = {};
        } else if (cfg[lo].Disk >= 0 && cfg[lo].Offset >= unit) {
          cfg[hi] = {cfg[lo].Disk, cfg[lo].Offset - unit};
          cfg[lo] = {};
        }
        break;
      }
      case rtRAID5_bk_dynamic:
      case rtRAID5_fw_dynamic: {
        // Returns false for a record without members, which would otherwise keep the loop below
        // running forever.
        auto allAbove = [&] {
          bool any = false;
          for (const auto& e : cfg) {
            if (e.Disk < 0) continue;
            any = true;
            if (e.Offset < s) return false;
          }
          return any;
        };
        // Each round turns the layout by one position and takes a stripe off the offsets: with s =
        // 128, offsets 300 and 450 end as 44 and 194 after two rounds.
        while (allAbove()) {
          if (FRaidType == rtRAID5_bk_dynamic) rotateLeft(1);
          else std::rotate(cfg.rbegin(), cfg.rbegin() + 1, cfg.rend());
          for (auto& e : cfg)
            if (e.Disk >= 0) e.Offset -= s;
        }
        break;
      }
    }
  }
}

// Tells whether X contains the members of Y with the same offsets; empty positions of Y match
// anything. For rtRAID0, Y may also sit shifted by j positions, where j is the first slot of X
// holding the disk of Y's slot 0.
bool TOffsetsAVLTree::IsSubConfig(const TConfigRecord& X, const TConfigRecord& Y) const {
  const Integer n = FRaidDisksCount;
  bool same = true;
  for (Integer i = 0; i < n && same; ++i) {
    const auto& y = Y.Cfg[size_t(i)];
    if (y.Disk < 0) continue;
    const auto& x = X.Cfg[size_t(i)];
    same = x.Disk == y.Disk && x.Offset == y.Offset;
  }
  if (same) return true;
  if (FRaidType != rtRAID0) return false;
  Integer j = 0;
  while (j < n && X.Cfg[size_t(j)].Disk != Y.Cfg[0].Disk) ++j;
  if (j >= n) return false;
  Integer matched = 0;
  for (Integer i = 0; j + i < n; ++i) {
    const auto& y = Y.Cfg[size_t(i)];
    const auto& x = X.Cfg[size_t(j + i)];
    if (y.Disk < 0) continue;
    if (x.Disk != y.Disk || (x.Disk >= 0 && x.Offset != y.Offset)) break;
    ++matched;
  }
  // Members of Y pushed past the end of X were not matched, so the count falls short and Y is
  // kept.
  return matched == Y.DisksCount;
}

// The list is ranked with larger records first, so checking each record against the later ones is
// enough. The better-ranked record survives.
void TOffsetsAVLTree::CleanupConfigs() {
  for (TConfigRecord* x = FConfigs; x; x = x->Next) {
    TConfigRecord* y = x->Next;
    while (y) {
      TConfigRecord* next = y->Next;
      if (IsSubConfig(*x, *y)) RemoveConfig(y);
      y = next;
    }
  }
}

}  // namespace kw
