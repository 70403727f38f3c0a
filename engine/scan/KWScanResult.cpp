/*
 * Keeps the sector lists that a scan fills, and sorts, searches, walks, reports and streams them.
 * A list is a root whose children are intermediate nodes, each over one leaf, though a leaf placed
 * directly under the root works too. The sector leaf here stores the low 32 bits of a sector per
 * item, and the high 32 bits are kept beside the items as runs, made only when a sector reaches
 * 2^32. Items are appended to the last leaf, and the walks move a TScanResultFindItem cursor over
 * the leaves as if they were one array. The search by sector and the histogram rely on ascending
 * order, which SortBySector establishes. After loading, OnAfterLoad must run: it gives the high
 * words to the leaves and refuses nodes of a foreign shape.
 */
#include "engine/scan/KWScanResult.h"

#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"

#include <cstring>
#include <limits>
#include <utility>

namespace kw {

const TStaticClass TSL_Array::Class = {"TSL_Array", CLSCD_Array, 0, "Static Leaf", &TStaticLeaf::Class, nullptr};
const TStaticClass TST_IntermediateNode::Class = {"TST_IntermediateNode", CLSCD_IntermediateNode, 0,
                                                  "Intermediate Node", &TStaticTree::Class,
                                                  &CreateStaticObject<TST_IntermediateNode>};
// Shares its name with Class but has a code and a creator of its own: the code found in a stream
// decides which creator runs, and so which layout LoadFromStream expects.
const TStaticClass TST_IntermediateNode::WideClass = {"TST_IntermediateNode", CLSCD_WideIntermediateNode, 0,
                                                      "Intermediate Node", &TST_IntermediateNode::Class,
                                                      &CreateWideIntermediateNode};
const TStaticClass TSR_Nodes::Class = {"TSR_Nodes", CLSCD_Nodes, 0, "Static Root", &TStaticRoot::Class, nullptr};
const TStaticClass TSL_DiskPointersArray::Class = {"TSL_DiskPointersArray", CLSCD_DiskPointersArray, 0, "Sectors",
                                                   &TSL_Array::Class, &CreateStaticObject<TSL_DiskPointersArray>};
const TStaticClass TSR_DPSectors::Class = {"TSR_DPSectors", CLSCD_DPSectors, 0, "Sectors", &TSR_Nodes::Class,
                                           &CreateStaticObject<TSR_DPSectors>};

#define KW_SECTOR_LIST_CLASS(Name, Code, Description) \
  const TStaticClass Name::Class = {#Name, Code, 0, Description, &TSR_DPSectors::Class, &CreateStaticObject<Name>};
KW_SECTOR_LIST_CLASS(TSR_FSInfo, CLSCD_FSInfo, "FS Info Sectors")
KW_SECTOR_LIST_CLASS(TSR_NTFSFiles, CLSCD_NTFSFiles, "NTFS Files")
KW_SECTOR_LIST_CLASS(TSR_NTFSExtendedRecords, CLSCD_NTFSExtendedRecords, "NTFS Extended File Records")
KW_SECTOR_LIST_CLASS(TSR_FATTables, CLSCD_FATTables, "FAT Tables")
KW_SECTOR_LIST_CLASS(TSR_FATFoldersMeat, CLSCD_FATFoldersMeat, "FAT Folders Parts")
KW_SECTOR_LIST_CLASS(TSR_AttrDefParts, CLSCD_AttrDefParts, "$AttrDef file parts")
KW_SECTOR_LIST_CLASS(TSR_RawFileFATClusters, CLSCD_RawFileFATClusters, "FAT Clusters")
#undef KW_SECTOR_LIST_CLASS

namespace {

// Exchanges low words only. The high-word runs of the leaves are not touched, so a sort across
// 2^32 has to rebuild them afterwards, as SortBySector does.
void ExchangeCardinals(void* A, void* B) { std::swap(*static_cast<Cardinal*>(A), *static_cast<Cardinal*>(B)); }

// The leaf under a child of a list: an intermediate node's first child, or a leaf placed directly.
TSL_Array* ChildLeaf(TStaticLeaf* Child) {
  // A node that has no leaf yet gives nullptr, so callers test the result and pass over such a
  // child.
  if (auto* node = dynamic_cast<TST_IntermediateNode*>(Child)) return node->Leaf();
  return dynamic_cast<TSL_Array*>(Child);
}

// Neither pointer is stored here: the node gets the list as its owner and the leaf gets the node.
// The leaf class comes from the list, so every list gets leaves of its own record type, which the
// static_cast relies on.
TSL_Array* NewLeafNode(TSR_Nodes& List) {
  auto* node = new TST_IntermediateNode(&List);
  TStaticLeaf* leaf = List.GetSubNodesClass().LeafClass->Create(node);
  return static_cast<TSL_Array*>(leaf);
}

}  // namespace

// The address of this object identifies the record type: TSR_Nodes::OnAfterLoad compares
// addresses, not contents, so there must be one such object per leaf type.
const TSL_ArrayClass TSL_DiskPointersArray::ArrayClass = {&TSL_DiskPointersArray::Class, sizeof(Cardinal),
                                                          &ExchangeCardinals};

// ---- TSL_Array ----------------------------------------------------------------------------------

void TSL_Array::CheckRoomForOneMore() const {
  // This is the hard limit of a leaf, apart from MAX_ITEMS_COUNT_IN_ARRAYS, at which
  // TSR_Nodes::Add starts a new leaf. Item counts and run positions are stored as 16-bit words, so
  // a leaf must not grow without bound.
  if (GetCount() >= MAX_ITEMS_COUNT_IN_LEAF) throw Exception("Too many items in a list leaf");
}

// Appends the record through the virtual AddRecord, then notes the high word under the index the
// record got. Once a leaf has runs, sectors below 2^32 take the longer way too, because a return
// to high word 0 must also start a run.
void TSL_Array::Add(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  const auto high = static_cast<Cardinal>(ASector >> 32);
  if (high == 0 && !FHighRuns) {
    AddRecord(ASector, ABytesPerSector, Data);  // below 2^32 nothing more is kept
    return;
  }
  const Integer before = GetCount();
  AddRecord(ASector, ABytesPerSector, Data);
  // The count is compared because AddRecord may leave it unchanged; a run noted then would point
  // at an item that does not exist.
  if (GetCount() > before) NoteHighWord(before, high);
}

// A leaf without runs gives one shared empty list, so callers can iterate without a null test.
const TSL_Array::THighRuns& TSL_Array::HighRuns() const {
  static const THighRuns none;
  return FHighRuns ? *FHighRuns : none;
}

// Requires FHighRuns to be set. With runs (3, 1) and (7, 2), index 5 skips the run starting at 7
// and gets 1 from the run starting at 3.
Cardinal TSL_Array::HighWordAt(Integer Index) const {
  // A leaf spans a few high words at most: the runs are searched from the end.
  const THighRuns& runs = *FHighRuns;
  for (size_t i = runs.size(); i-- > 0;)
    if (Integer(runs[i].First) <= Index) return runs[i].High;
  // Items before the first run have high word 0; in the example above that is indexes 0 to 2.
  return 0;
}

// Adds a run only where the high word changes: high words 0, 0, 1, 1, 0 give the runs (2, 1) and
// (4, 0). Indexes must come in rising order, since only the last run is compared and new ones go
// to the end.
void TSL_Array::NoteHighWord(Integer Index, Cardinal High) {
  const Cardinal current = FHighRuns ? FHighRuns->back().High : 0;
  if (High == current) return;
  if (!FHighRuns) FHighRuns = std::make_unique<THighRuns>();
  FHighRuns->push_back({static_cast<Word>(Index), High});
}

// Accepts only runs as NoteHighWord would build them: starts strictly rising and inside the leaf,
// and each high word different from the one before, counting from 0. A first run with high word 0
// is therefore refused. The items must be in the leaf already, and on false the leaf keeps the
// runs it had.
bool TSL_Array::SetHighRuns(THighRuns Runs) {
  Cardinal prior = 0;
  Integer first = -1;
  for (const THighRun& r : Runs) {
    if (Integer(r.First) <= first || Integer(r.First) >= GetCount() || r.High == prior) return false;
    first = r.First;
    prior = r.High;
  }
  if (Runs.empty()) FHighRuns.reset();
  else FHighRuns = std::make_unique<THighRuns>(std::move(Runs));
  OnHighRunsLoaded();
  return true;
}

// Builds the runs anew from whole sectors, one per item in leaf order. If every high word is 0, no
// runs are allocated and the leaf is back in its narrow form.
void TSL_Array::SetHighWordsFrom(const TSector* Sectors, Integer Count) {
  FHighRuns.reset();
  for (Integer i = 0; i < Count; ++i) NoteHighWord(i, static_cast<Cardinal>(Sectors[i] >> 32));
}

// ---- TST_IntermediateNode ---------------------------------------------------------------------

TSL_Array* TST_IntermediateNode::Leaf() const {
  // Gives nullptr both for a node without children and for a first child that is no TSL_Array; the
  // count and the bounds of the node then read as 0.
  return GetChildrensCount() > 0 ? dynamic_cast<TSL_Array*>(GetChildren(0)) : nullptr;
}

Integer TST_IntermediateNode::GetCount() const {
  const TSL_Array* leaf = Leaf();
  return leaf ? leaf->GetCount() : 0;
}

TSector TST_IntermediateNode::GetFirstSector() const {
  const TSL_Array* leaf = Leaf();
  return leaf ? leaf->GetFirstSector() : 0;
}

TSector TST_IntermediateNode::GetLastSector() const {
  const TSL_Array* leaf = Leaf();
  return leaf ? leaf->GetLastSector() : 0;
}

// Sets the flag before loading starts, as LoadFromStream has nothing else to tell the wide layout
// by.
TStaticLeaf* CreateWideIntermediateNode(TStaticTree* Owner) {
  auto* node = new TST_IntermediateNode(Owner);
  node->FWideStored = true;
  return node;
}

// The leaf decides as soon as there is one, and the stored flag counts only until then. For a node
// with a leaf this is the same test SaveToStream makes, so the class code and the layout written
// agree.
const TStaticClass& TST_IntermediateNode::GetStaticClass() const {
  const TSL_Array* leaf = Leaf();
  return (leaf ? leaf->HasHighWords() : FWideStored) ? WideClass : Class;
}

// Writes the base part, the count and the two bounds, as 32-bit values or, when the leaf has high
// words, as 64-bit values followed by the runs. LoadFromStream must read the same fields in the
// same order.
void TST_IntermediateNode::SaveToStream(TStream& Stream) const {
  TStaticTree::SaveToStream(Stream);
  StreamWriteInteger(Stream, GetCount());
  const TSL_Array* leaf = Leaf();
  if (!leaf || !leaf->HasHighWords()) {
    // Below 2^32 both bounds are whole.
    StreamWriteInteger(Stream, static_cast<Cardinal>(GetFirstSector()));
    StreamWriteInteger(Stream, static_cast<Cardinal>(GetLastSector()));
    return;
  }
  StreamWriteInt64(Stream, static_cast<Int64>(GetFirstSector()));
  StreamWriteInt64(Stream, static_cast<Int64>(GetLastSector()));
  const auto& runs = leaf->HighRuns();
  StreamWriteWord(Stream, static_cast<Word>(runs.size()));
  for (const auto& r : runs) {
    StreamWriteWord(Stream, r.First);
    StreamWriteInteger(Stream, r.High);
  }
}

// The count and bounds are read only to move the stream past them. Runs are kept in FLoadedRuns
// for now, because SetHighRuns checks them against the item count of the leaf.
void TST_IntermediateNode::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticTree::LoadFromStream(Stream, OnGetVersion);
  // Counts and bounds always come from the leaf.
  StreamReadInteger(Stream);
  FLoadedRuns.reset();
  if (!FWideStored) {
    StreamReadInteger(Stream);
    StreamReadInteger(Stream);
    return;
  }
  StreamReadInt64(Stream);
  StreamReadInt64(Stream);
  const Word n = StreamReadWord(Stream);
  // Each run takes 6 bytes, a 16-bit start and a 32-bit high word. This comes before the
  // allocation, so that a count the stream cannot back does not size the vector.
  CheckBytesLeft(Stream, Int64{n} * 6);
  FLoadedRuns = std::make_unique<TSL_Array::THighRuns>(n);
  for (auto& r : *FLoadedRuns) {
    r.First = StreamReadWord(Stream);
    r.High = static_cast<Cardinal>(StreamReadInteger(Stream));
  }
}

// Hands the loaded runs to the leaf. A narrow node passes at once, and so does a second call after
// success, since the flag is cleared. The runs are moved into SetHighRuns, so after it refuses
// them they are gone and another call fails as well.
bool TST_IntermediateNode::ApplyLoadedHighRuns() {
  if (!FWideStored) return true;
  TSL_Array* leaf = Leaf();
  // A wide node holds runs of at least one high word for its leaf.
  if (!leaf || !FLoadedRuns || FLoadedRuns->empty() || !leaf->SetHighRuns(std::move(*FLoadedRuns))) return false;
  FLoadedRuns.reset();
  FWideStored = false;  // from here on the leaf tells
  return true;
}

void TST_IntermediateNode::OnAfterLoad() {
  TStaticTree::OnAfterLoad();
  // Without the exception the sectors of this leaf would silently read as if their high words were
  // 0.
  if (!ApplyLoadedHighRuns()) throw Exception("Invalid high words in a list node");
}

// ---- TSR_Nodes --------------------------------------------------------------------------------

Integer TSR_Nodes::GetTotalItemsCount() const {
  // Counted anew on each call by visiting every child, so loops should fetch it once.
  Integer total = 0;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (const TSL_Array* leaf = ChildLeaf(GetChildren(i))) total += leaf->GetCount();
  return total;
}

// Looks at the last child only, so items keep the order in which they were added and room in
// earlier leaves is not filled. From an empty list, 2500 single items make leaves of 1000, 1000
// and 500. If the last child has no leaf, a new node follows it and the walks skip the empty one.
void TSR_Nodes::Add(TSector ASector, Cardinal ABytesPerSector, const void* Data) {
  TSL_Array* leaf = nullptr;
  const Integer children = GetChildrensCount();
  if (children > 0) leaf = ChildLeaf(GetChildren(children - 1));
  if (!leaf || leaf->GetCount() >= MAX_ITEMS_COUNT_IN_ARRAYS) {
    // Full leaves of 1000 up to here: the 32-bit total must stay countable.
    if (static_cast<Int64>(children) * MAX_ITEMS_COUNT_IN_ARRAYS + MAX_ITEMS_COUNT_IN_ARRAYS >
        std::numeric_limits<Integer>::max())
      throw Exception("Too many items in a list");
    leaf = NewLeafNode(*this);
  }
  leaf->Add(ASector, ABytesPerSector, Data);
}

void TSR_Nodes::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteInteger(Stream, GetTotalItemsCount());
}

// EndChanging has to match BeginChanging on the way out by exception too, hence the catch that
// rethrows.
void TSR_Nodes::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
    StreamReadInteger(Stream);  // the total comes from the leaves
  } catch (...) {
    EndChanging();
    throw;
  }
  EndChanging();
}

// Checks the tree before anything sorts or walks it: exchanging records uses the record type of
// the list for all leaves, so a leaf of another type would be handled with the wrong layout.
void TSR_Nodes::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  const TSL_ArrayClass& own = GetSubNodesClass();
  auto isOwnLeaf = [&](const TStaticLeaf* Node) {
    const auto* leaf = dynamic_cast<const TSL_Array*>(Node);
    return leaf && &leaf->GetArrayClass() == &own;
  };
  // Three shapes pass: a leaf of the list's own type, an intermediate node without children, and
  // one with exactly one such leaf. For an intermediate node the first result is false and the
  // second test replaces it.
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    const TStaticLeaf* child = GetChildren(i);
    bool ok = isOwnLeaf(child);
    if (const auto* node = dynamic_cast<const TST_IntermediateNode*>(child))
      ok = node->GetChildrensCount() == 0 || (node->GetChildrensCount() == 1 && isOwnLeaf(node->GetChildren(0)));
    if (!ok) throw Exception(std::string("Invalid node in the list ") + GetStaticClass().ClassName);
  }
}

namespace {

// A sort key beside the slot it was read from. TKey is Cardinal when no leaf has high words and
// TSector otherwise.
template <class TKey>
struct TSectorPair {
  TKey Sector;
  // Points at the record's place inside a leaf. It stays put during the sort while keys and record
  // contents move, so no item may be added or removed meanwhile.
  void* Item;
};

// Sorts the inclusive range L to R ascending, applying each exchange of keys to the records in the
// leaves as well. Equal sectors may change places, so the sort is not stable.
template <class TKey>
void QuickSortPairs(std::vector<TSectorPair<TKey>>& P, Integer L, Integer R, const TSL_ArrayClass& C) {
  // Recurse into the smaller part and loop over the larger, so the depth stays logarithmic.
  while (L < R) {
    Integer i = L;
    Integer j = R;
    // Copied by value, since the element it comes from may itself be exchanged during the pass.
    const TKey pivot = P[static_cast<size_t>((L + R) / 2)].Sector;
    do {
      while (P[static_cast<size_t>(i)].Sector < pivot) ++i;
      while (P[static_cast<size_t>(j)].Sector > pivot) --j;
      // Both indexes step on even when the two keys equal the pivot; otherwise a run of equal
      // sectors would hold the loop forever. When i and j meet, there is nothing to exchange.
      if (i <= j) {
        auto& a = P[static_cast<size_t>(i)];
        auto& b = P[static_cast<size_t>(j)];
        if (i != j) {
          std::swap(a.Sector, b.Sector);
          C.ExchangeRecords(a.Item, b.Item);
        }
        ++i;
        --j;
      }
    } while (i <= j);
    // With L = 0, R = 9, j = 2 and i = 3 the left part is smaller (2 < 6): it is sorted by
    // recursion, and the loop goes on with 3 to 9.
    if (j - L < R - i) {
      if (L < j) QuickSortPairs(P, L, j, C);
      L = i;
    } else {
      if (i < R) QuickSortPairs(P, i, R, C);
      R = j;
    }
  }
}

}  // namespace

// Sorts across leaves in place: every leaf keeps its item count, and only the contents of the
// slots change.
void TSR_Nodes::SortBySector() {
  const TSL_ArrayClass& cls = GetSubNodesClass();
  TScanResultFindItem fi;
  // A scan adds most lists' items in sector order already: on strictly rising sectors the sort would exchange
  // nothing (equal sectors may be exchanged, so those still go through it), and the list of pairs is not made.
  bool rising = true, first = true, wide = false;
  TSector prior = 0;
  // Stops at the first sector that does not rise. The first item needs its own flag, as sector 0
  // is not above the initial 0. An empty list counts as rising and returns below.
  for (void* item = ScanResultFindFirstItem(this, fi); item && rising; item = ScanResultFindNextItem(fi)) {
    const TSector sector = ScanResultFindItemSector(fi);
    rising = first || sector > prior;
    first = false;
    prior = sector;
  }
  if (rising) return;
  // One leaf with high words is enough to need whole sectors as keys, because records may move
  // between any two leaves.
  for (Integer i = 0, n = GetChildrensCount(); i < n && !wide; ++i)
    if (const TSL_Array* leaf = ChildLeaf(GetChildren(i))) wide = leaf->HasHighWords();
  if (!wide) {
    // Keys of 32 bits: the same exchanges as always, in half the scratch.
    std::vector<TSectorPair<Cardinal>> pairs;
    pairs.reserve(static_cast<size_t>(GetTotalItemsCount()));
    for (void* item = ScanResultFindFirstItem(this, fi); item; item = ScanResultFindNextItem(fi))
      pairs.push_back({fi.ItemsArray->GetLowSector(fi.ItemIndex), item});
    if (pairs.size() > 1) QuickSortPairs(pairs, 0, static_cast<Integer>(pairs.size()) - 1, cls);
    return;
  }
  std::vector<TSectorPair<TSector>> pairs;
  pairs.reserve(static_cast<size_t>(GetTotalItemsCount()));
  for (void* item = ScanResultFindFirstItem(this, fi); item; item = ScanResultFindNextItem(fi))
    pairs.push_back({ScanResultFindItemSector(fi), item});
  if (pairs.size() > 1) QuickSortPairs(pairs, 0, static_cast<Integer>(pairs.size()) - 1, cls);
  // The records moved with their low words only: each leaf takes the high words of its slots.
  std::vector<TSector> keys(pairs.size());
  // After the sort, entry i holds the sector that now lies in slot i of the walk.
  for (size_t i = 0; i < pairs.size(); ++i) keys[i] = pairs[i].Sector;
  size_t at = 0;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (TSL_Array* leaf = ChildLeaf(GetChildren(i)); leaf && leaf->GetCount() > 0) {
      // The keys are dealt out in the order the walk visited the leaves: with leaves of 1000 and
      // 500 items, the second takes keys 1000 to 1499.
      leaf->SetHighWordsFrom(keys.data() + at, leaf->GetCount());
      at += static_cast<size_t>(leaf->GetCount());
    }
}

// ---- Walks ------------------------------------------------------------------------------------

void* ScanResultFindFirstValidArrayItem(TScanResultFindItem& fi) {
  // Searches from fi.ChildIndex onward, that child included, and passes over children without
  // items. Callers set Root and ChildIndex first; ItemsArray and ItemIndex are set only when an
  // item is found.
  const Integer n = fi.Root->GetChildrensCount();
  for (; fi.ChildIndex < n; ++fi.ChildIndex) {
    TSL_Array* leaf = ChildLeaf(fi.Root->GetChildren(fi.ChildIndex));
    if (leaf && leaf->GetCount() > 0) {
      fi.ItemsArray = leaf;
      fi.ItemIndex = 0;
      return leaf->GetItems(0);
    }
  }
  return nullptr;
}

// The mirror image: goes from fi.ChildIndex down to 0 and stops on the last item of a leaf.
void* ScanResultFindFirstValidArrayItem_FromEnd(TScanResultFindItem& fi) {
  for (; fi.ChildIndex >= 0; --fi.ChildIndex) {
    TSL_Array* leaf = ChildLeaf(fi.Root->GetChildren(fi.ChildIndex));
    if (leaf && leaf->GetCount() > 0) {
      fi.ItemsArray = leaf;
      fi.ItemIndex = leaf->GetCount() - 1;
      return leaf->GetItems(fi.ItemIndex);
    }
  }
  return nullptr;
}

void* ScanResultFindFirstItem(TSR_Nodes* ARoot, TScanResultFindItem& fi) {
  if (!ARoot) return nullptr;
  fi.Root = ARoot;
  fi.ChildIndex = 0;
  return ScanResultFindFirstValidArrayItem(fi);
}

void* ScanResultFindFirstItem_FromEnd(TSR_Nodes* ARoot, TScanResultFindItem& fi) {
  if (!ARoot) return nullptr;
  fi.Root = ARoot;
  // For a list without children this is -1, so the search below ends at once with nullptr.
  fi.ChildIndex = ARoot->GetChildrensCount() - 1;
  return ScanResultFindFirstValidArrayItem_FromEnd(fi);
}

// The cursor must stand on an item found before, since ItemsArray is used without a test. When the
// leaf is used up, the search continues with the next child.
void* ScanResultFindNextItem(TScanResultFindItem& fi) {
  ++fi.ItemIndex;
  if (fi.ItemIndex < fi.ItemsArray->GetCount()) return fi.ItemsArray->GetItems(fi.ItemIndex);
  ++fi.ChildIndex;
  return ScanResultFindFirstValidArrayItem(fi);
}

// Works after any find that returned an item, forward or backward, since all of them keep the same
// cursor fields.
void* ScanResultFindPriorItem(TScanResultFindItem& fi) {
  --fi.ItemIndex;
  if (fi.ItemIndex >= 0) return fi.ItemsArray->GetItems(fi.ItemIndex);
  --fi.ChildIndex;
  return ScanResultFindFirstValidArrayItem_FromEnd(fi);
}

namespace {

// The child whose leaf should hold the first item not below Sector; -1 when there is none.
Integer ChooseChild(TScanResultFindItem& fi, TSector Sector) {
  // Binary search over the leaves by their first and last sectors, which needs the list sorted.
  // With leaves 10-20, 30-40 and 50-60 and sector 25, the middle leaf starts above it and becomes
  // hi; leaf 0 ends at 20, so child 1 is returned, whose first item is 30.
  const Integer children = fi.Root->GetChildrensCount();
  // A single child is returned unseen; the caller compares its items with the sector itself.
  if (children < 2) return 0;
  fi.ChildIndex = 0;
  if (!ScanResultFindFirstValidArrayItem(fi)) return -1;
  if (Sector < fi.ItemsArray->GetFirstSector()) return 0;
  Integer hi = children - 1;
  fi.ChildIndex = hi;
  if (!ScanResultFindFirstValidArrayItem(fi)) return -1;
  if (fi.ItemsArray->GetLastSector() < Sector) return -1;
  Integer lo = 0;
  while (hi - lo > 1) {
    const Integer mid = (lo + hi) / 2;
    fi.ChildIndex = mid;
    if (!ScanResultFindFirstValidArrayItem(fi)) return -1;
    if (Sector < fi.ItemsArray->GetFirstSector()) {
      hi = mid;
    } else if (fi.ItemsArray->GetLastSector() >= Sector) {
      // This leaf starts at or before the sector and ends at or after it, so the place searched
      // for lies inside and halving can stop.
      hi = mid;
      break;
    } else {
      lo = mid;
    }
  }
  // The loop leaves open whether lo already reaches the sector. In the example above, sector 15
  // also ends with lo = 0 and hi = 1, and only this test picks leaf 0.
  fi.ChildIndex = lo;
  if (ScanResultFindFirstValidArrayItem(fi) && fi.ItemsArray->GetLastSector() >= Sector) return lo;
  return hi;
}

}  // namespace

// Places the cursor on an item at ASector or, when there is none, on the next one above it, so
// that ScanResultFindNextItem can go on from there. A null or empty list, or a sector past the
// last item, gives nullptr. The list must be sorted.
void* ScanResultFindFirstItemFromSector(TSR_Nodes* ARoot, UInt64 ASector, TScanResultFindItem& fi) {
  if (!ARoot) return nullptr;
  fi.Root = ARoot;
  if (ARoot->GetChildrensCount() == 0) return nullptr;
  const TSector sector = ASector;
  const Integer child = ChooseChild(fi, sector);
  if (child < 0) return nullptr;
  fi.ChildIndex = child;
  if (!ScanResultFindFirstValidArrayItem(fi)) return nullptr;
  TSL_Array* leaf = fi.ItemsArray;
  Integer hi = leaf->GetCount() - 1;
  Integer result;
  if (leaf->GetSector(hi) < sector) return nullptr;
  if (leaf->GetSector(hi) == sector) {
    result = hi;
  } else if (leaf->GetSector(0) >= sector) {
    result = 0;
  } else {
    Integer lo = 0;
    // Item lo stays below the sector and item hi at or above it. For items 10, 20, 30, 40 and
    // sector 25, lo moves to 1 and hi to 2, and the result is index 2, the item 30.
    while (hi - lo > 1) {
      const Integer mid = (lo + hi) / 2;
      const TSector s = leaf->GetSector(mid);
      if (s < sector) {
        lo = mid;
      } else {
        hi = mid;
        if (s == sector) break;
      }
    }
    result = hi;
  }
  fi.ItemIndex = result;
  return leaf->GetItems(result);
}

// ---- Report -----------------------------------------------------------------------------------

void TSR_Nodes::WriteListReport(TStaticReport& Report) const {
  // Writes the total, at most MIN_ITEMS_COUNT_IN_HISTOGRAM items from the front, then the
  // histogram, inside an element named after the class.
  const std::string name = GetStaticClass().ClassName;
  Report.WriteLn("<" + name + " name=\"" + TStaticReport::XMLValidateStr(std::u16string(
                     GetClassDescription(), GetClassDescription() + std::strlen(GetClassDescription()))) +
                 "\">");
  const Integer total = GetTotalItemsCount();
  Report.WriteLn("<total>" + std::to_string(total) + "</total>");
  TScanResultFindItem fi;
  Integer written = 0;
  auto* self = const_cast<TSR_Nodes*>(this);  // the walk only reads
  for (void* item = ScanResultFindFirstItem(self, fi); item && written < MIN_ITEMS_COUNT_IN_HISTOGRAM;
       item = ScanResultFindNextItem(fi), ++written)
    WriteItem(Report, fi);
  // The qualified name bypasses virtual dispatch, so the histogram of this class is written even
  // where a derived list overrides WriteReport.
  TSR_Nodes::WriteReport(Report);
  Report.WriteLn("</" + name + ">");
}

void TSR_Nodes::WriteReport(TStaticReport& Report) const {
  // A list this short has already been written out item by item in WriteListReport, so it gets no
  // histogram.
  if (GetTotalItemsCount() <= MIN_ITEMS_COUNT_IN_HISTOGRAM) return;
  auto* self = const_cast<TSR_Nodes*>(this);
  TScanResultFindItem fi;
  if (!ScanResultFindFirstItem_FromEnd(self, fi)) return;
  const TSector last = ScanResultFindItemSector(fi);
  void* item = ScanResultFindFirstItem(self, fi);
  const TSector first = ScanResultFindItemSector(fi);
  // A list under 2^32 keeps the 32-bit arithmetic of its rows (a span that wraps stays as it was); a list
  // past it counts in 64 bits, where no span wraps.
  const bool narrow = last <= 0xFFFFFFFFu && first <= 0xFFFFFFFFu;
  // One is added after widening, so a span of all 2^32 sectors does not become 0. For first = 100
  // and last = 1099 the span is 1000, and the rows run 100-199, 200-299 and so on to 1000-1099.
  const UInt64 span = narrow ? static_cast<UInt64>(static_cast<Cardinal>(last - first)) + 1 : last - first + 1;
  auto row = [&](UInt64 j) {
    const UInt64 v = j * span / 10 + first;
    return narrow ? static_cast<TSector>(static_cast<Cardinal>(v & 0xFFFFFFFFu)) : v;
  };
  Report.WriteLn("<histogram>");
  for (UInt64 j = 0; j < 10; ++j) {
    const TSector rowStart = row(j);
    const TSector rowEnd = narrow ? static_cast<TSector>(static_cast<Cardinal>((row(j + 1) - 1) & 0xFFFFFFFFu))
                                  : row(j + 1) - 1;
    Integer cnt = 0;
    // The cursor is shared by all ten rows: an item above this row's end stays current and is
    // tried for the next row, so one pass over a sorted list counts everything.
    while (item && ScanResultFindItemSector(fi) <= rowEnd) {
      ++cnt;
      item = ScanResultFindNextItem(fi);
    }
    Report.WriteLn("<hrow><start>" + std::to_string(rowStart) + "</start><end>" + std::to_string(rowEnd) +
                   "</end><count>" + std::to_string(cnt) + "</count></hrow>");
  }
  Report.WriteLn("</histogram>");
}

// ---- Sector lists -----------------------------------------------------------------------------

void TSL_DiskPointersArray::AddRecord(TSector ASector, Cardinal, const void*) {
  CheckRoomForOneMore();
  // The high word is dropped here on purpose; TSL_Array::Add notes it once the record is in.
  FItems.push_back(SectorLowWord(ASector));
}

// Writes a 16-bit count, the first low word as it is, and for each further item its distance from
// the one before, less one. Items 100, 101, 105 become 100, 0, 3, four bytes each with the lowest
// byte first.
void TSL_DiskPointersArray::SaveToStream(TStream& Stream) const {
  TSL_Array::SaveToStream(Stream);
  if (FItems.size() > static_cast<size_t>(MAX_ITEMS_COUNT_IN_LEAF)) throw Exception("Too many items in a list leaf");
  StreamWriteWord(Stream, static_cast<Word>(FItems.size()));
  if (FItems.empty()) return;
  std::vector<Byte> bytes(FItems.size() * 4);
  Cardinal prior = FItems[0];
  for (size_t i = 0; i < FItems.size(); ++i) {
    // Falling values survive as well: 5 after 10 is stored as 0xFFFFFFFA, and loading adds 10 and
    // 1 to get 5 again. The same holds where low words wrap at a 2^32 border.
    const Cardinal v = i == 0 ? FItems[0] : FItems[i] - prior - 1;  // modulo 2^32
    prior = FItems[i];
    for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<Byte>(v >> (8 * b));
  }
  Stream.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}

// Undoes the distances of SaveToStream by a running sum. Only low words come back here; the high
// words lie in the intermediate node's part of the stream.
void TSL_DiskPointersArray::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TSL_Array::LoadFromStream(Stream, OnGetVersion);
  const Word n = StreamReadWord(Stream);
  const std::vector<Byte> bytes = StreamReadBytes(Stream, Int64{n} * 4);
  std::vector<Cardinal> items(n);
  Cardinal prior = 0;
  for (size_t i = 0; i < n; ++i) {
    Cardinal v = 0;
    for (size_t b = 0; b < 4; ++b) v |= static_cast<Cardinal>(bytes[i * 4 + b]) << (8 * b);
    prior = i == 0 ? v : prior + v + 1;  // modulo 2^32
    items[i] = prior;
  }
  // Replaced only after everything has been read, so an exception before this leaves the former
  // items in place.
  FItems = std::move(items);
}

void TSR_DPSectors::WriteItem(TStaticReport& Report, const TScanResultFindItem& Item) const {
  Report.WriteLn("<sector>" + std::to_string(ScanResultFindItemSector(Item)) + "</sector>");
}

// ---- Registry ---------------------------------------------------------------------------------

namespace {

// A fixed order, the scan result first; the carving lists take their places in it as they come.
const TStaticClass* const ScanResultClasses[] = {
    &TScanResult::Class,
    &TScanResult::WideClass,
    &TSR_Nodes::Class,
    &TSL_DiskPointersArray::Class,
    &TSL_PartitionTablesArray::Class,
    &TSL_FATBootRecordsArray::Class,
    &TSL_NTFSBootRecordsArray::Class,
    &TSL_FATFoldersArray::Class,
    &TSL_UpCaseTablesArray::Class,
    &TSL_LogRecordsArray::Class,
    &TSL_INDXArray::Class,
    &TSR_PartitionTables::Class,
    &TSR_FAT12BootRecords::Class,
    &TSR_FAT16BootRecords::Class,
    &TSR_FAT32BootRecords::Class,
    &TSR_FSInfo::Class,
    &TSR_NTFSBootRecords::Class,
    &TSR_NTFSFiles::Class,
    &TSR_NTFSExtendedRecords::Class,
    &TSR_FATFolders::Class,
    &TSR_FATTables::Class,
    &TSR_FATFoldersMeat::Class,
    &TSR_AttrDefParts::Class,
    &TSR_UpCaseTables::Class,
    &TSR_RCRDRecords::Class,
    &TSR_RSTRRecords::Class,
    &TSR_INDXRecords::Class,
    &TSL_NTFSFoldersArray::Class,
    &TSR_NTFSFolders::Class,
    &TST_IntermediateNode::Class,
    &TST_IntermediateNode::WideClass,
    &TSL_NTFSSysFilesArray::Class,
    &TSR_NTFSSysFiles::Class,
    &TSR_RawFiles::Class,
    &TSR_RawFileType::Class,
    &TSR_RawFileFATClusters::Class,
    &TSL_RAWFilesNTFSFilesArray::Class,
    &TSR_RawFileNTFSFiles::Class,
    &TSL_RawFileSignaturesWithLengthArray_Old::Class,
    &TSR_RawFileSignatures_WithLength_Old::Class,
    &TSR_RawFileSignatures_Old::Class,
    &TSL_RawFilesListArray::Class,
    &TSL_RawFilesListArray::WideClass,
    &TSR_RawFilesList::Class,
    &TSL_AdapterQuickScanInfo::Class,
};

}  // namespace

// Classes are registered in the order of the table, and UnregisterKWScanResult goes through the
// same table, so a class added there is covered by both.
void RegisterKWScanResult() {
  for (const auto* c : ScanResultClasses) RegisterStaticClass(*c);
}

void UnregisterKWScanResult() {
  for (const auto* c : ScanResultClasses) UnregisterStaticClass(*c);
}

}  // namespace kw
