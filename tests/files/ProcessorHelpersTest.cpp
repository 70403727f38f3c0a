// The tree builders' shared helpers: run-list edits, the mapping of carved runs onto a volume's clusters,
// the merged walk over the carving hits, the raw-files index and the compare functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/KWFilesProcessing.h"

namespace {

using namespace kw;

// Both sides of a run-list check go through this text form, so a mismatch prints the runs
// themselves. An empty list becomes the word "empty", which keeps it visible in a failure message.
std::string Show(const TRunList& L) {
  std::string s;
  for (const TRunListRecord& r : L) s += "(" + std::to_string(r.LCN) + "," + std::to_string(r.Size) + ")";
  return s.empty() ? "empty" : s;
}

// ---- Run-list edits ----

enum class Edit { Sorted, NonSorted, Extend, Shrink };

// One edit on one list: Before is copied, Op is applied to the copy with Run's two numbers, and
// the outcome must equal After run for run, in the same order.
struct TRunEditCase {
  const char* Name;
  Edit Op;
  TRunList Before;
  // For Extend with (40, 12) on runs 10-14, 20-24 and 30-34, twelve clusters are added downwards
  // from 40: five in 35-39, five in 25-29, and the last two at 15 and 16. That gives
  // (10,7)(20,10)(30,10).
  TRunListRecord Run;  // Sorted, NonSorted: the run added; Extend, Shrink: (Limit, Count)
  TRunList After;
};

// The two add functions look at the last run and merge a new one that overlaps or touches it; they
// part when the new run starts earlier. Sorted then leaves the list as it was, NonSorted appends
// the run. Shrink works outwards from the middle: with five runs of 2 and a count of 5 it takes
// the run at 40, then the one at 30, then the first cluster of the one at 50, leaving (51,1).
TEST(ProcessorHelpers, RunListEdits) {
  const TRunEditCase cases[] = {
      {"sorted into an empty list", Edit::Sorted, {}, {100, 5}, {{100, 5}}},
      {"sorted overlapping past the end", Edit::Sorted, {{90, 10}}, {100, 5}, {{90, 15}}},
      {"sorted overlapping the end", Edit::Sorted, {{90, 10}}, {95, 10}, {{90, 15}}},
      {"sorted inside the last run", Edit::Sorted, {{90, 20}}, {100, 5}, {{90, 20}}},
      {"sorted touching the end", Edit::Sorted, {{80, 5}, {90, 10}}, {100, 5}, {{80, 5}, {90, 15}}},
      {"sorted past a gap", Edit::Sorted, {{90, 5}}, {100, 5}, {{90, 5}, {100, 5}}},
      {"sorted before the last start", Edit::Sorted, {{90, 10}}, {80, 5}, {{90, 10}}},
      {"non-sorted before the last start", Edit::NonSorted, {{90, 10}}, {80, 5}, {{90, 10}, {80, 5}}},
      {"non-sorted before the start, past the end", Edit::NonSorted, {{90, 10}}, {80, 40}, {{90, 10}, {80, 40}}},
      {"non-sorted overlapping the end", Edit::NonSorted, {{90, 10}}, {100, 5}, {{90, 15}}},
      {"non-sorted inside the last run", Edit::NonSorted, {{90, 20}}, {95, 5}, {{90, 20}}},
      {"non-sorted touching the end", Edit::NonSorted, {{90, 10}}, {100, 3}, {{90, 13}}},

      {"extend an empty list", Edit::Extend, {}, {50, 5}, {{45, 5}}},
      {"extend into the last gap", Edit::Extend, {{10, 5}, {20, 5}, {30, 5}}, {40, 3}, {{10, 5}, {20, 5}, {30, 8}}},
      {"extend fills gaps from the back", Edit::Extend, {{10, 5}, {20, 5}, {30, 5}}, {40, 12},
       {{10, 7}, {20, 10}, {30, 10}}},
      {"extend below the first run", Edit::Extend, {{10, 5}, {20, 5}, {30, 5}}, {40, 20},
       {{5, 15}, {20, 10}, {30, 10}}},
      {"extend past a run ending at the limit", Edit::Extend, {{10, 5}, {20, 20}}, {40, 2}, {{10, 7}, {20, 20}}},
      {"extend by nothing", Edit::Extend, {{10, 5}}, {40, 0}, {{10, 5}}},
      // Clusters below 0 do not exist: the list grows only as far down as cluster 0.
      {"extend stops at cluster 0", Edit::Extend, {{3, 2}}, {5, 10}, {{0, 5}}},
      {"extend an empty list stops at cluster 0", Edit::Extend, {}, {3, 5}, {{0, 3}}},

      {"shrink one run from its end", Edit::Shrink, {{10, 5}}, {0, 2}, {{10, 3}}},
      {"shrink the run after the middle first", Edit::Shrink, {{10, 2}, {20, 2}, {30, 2}, {40, 2}, {50, 2}}, {0, 1},
       {{10, 2}, {20, 2}, {30, 2}, {41, 1}, {50, 2}}},
      {"shrink alternates after and before the middle", Edit::Shrink, {{10, 2}, {20, 2}, {30, 2}, {40, 2}, {50, 2}},
       {0, 5}, {{10, 2}, {20, 2}, {51, 1}}},
      {"shrink goes on one side when the other is used up", Edit::Shrink, {{10, 5}, {20, 5}, {30, 5}, {40, 5}},
       {0, 12}, {{10, 5}, {20, 3}}},
      {"shrink an even list", Edit::Shrink, {{10, 5}, {20, 5}, {30, 5}, {40, 5}}, {0, 7}, {{10, 5}, {20, 5}, {30, 3}}},
      {"shrink everything", Edit::Shrink, {{10, 5}, {20, 5}}, {0, 10}, {}},
      {"shrink more than there is", Edit::Shrink, {{10, 5}, {20, 5}}, {0, 11}, {}},
      {"shrink an empty list", Edit::Shrink, {}, {0, 3}, {}},
  };
  for (const TRunEditCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The edits change the list in place, so each case works on a copy of its constant Before.
    TRunList list = c.Before;
    switch (c.Op) {
      case Edit::Sorted: TBASEProcessor::AddRunListRecord_Sorted(list, c.Run); break;
      case Edit::NonSorted: TBASEProcessor::AddRunListRecord_NonSorted(list, c.Run); break;
      case Edit::Extend: TBASEProcessor::ExtendRunList(list, c.Run.LCN, c.Run.Size); break;
      case Edit::Shrink: TBASEProcessor::ShrinkRunList(list, c.Run.LCN, c.Run.Size); break;
    }
    EXPECT_EQ(Show(list), Show(c.After));
  }
}

// ---- Carved runs onto a volume's clusters ----

struct TMapCase {
  const char* Name;
  // ZeroLCN is the sector where cluster 0 starts, and SPCLog2 the power of two of the sectors per
  // cluster. With 63 and 3, sector 863 lies in cluster (863 - 63) / 8 = 100.
  Cardinal ZeroLCN, SPCLog2;
  std::vector<TRawItemRunListRecord> Runs;  // (offset in file, sector, count), sectors
  // The total counts the clusters of the mapped runs and leaves out gaps in the file: two runs of
  // 10 and 5 clusters with a gap of 2 between them still give 15.
  Cardinal Total;                           // 0: the runs cannot lie on the volume
  TRunList RunList;
  // One entry for each run of RunList, giving its place in the file in clusters: file sector 40 at
  // 8 sectors per cluster gives 5. A carved run merged into the previous one adds no entry.
  std::vector<Cardinal> Offsets;
};

// A run that starts inside a cluster is moved back to the cluster's start, and its file offset
// with it. Sector 1666 is 3 sectors into cluster 200, so file offset 19 becomes 16, which is
// cluster 2. Offset 2 would become negative and offset 13 at sector 1663 is no multiple of 8, so
// both are refused. In the case below cluster 0, sector 60 wraps to 5 sectors into a cluster and
// 13 - 5 = 8 is a whole cluster, so the offset test alone would let that run through.
TEST(ProcessorHelpers, MapItemRunListToVolumeStructure) {
  const TMapCase cases[] = {
      {"one run on cluster boundaries", 63, 3, {{0, 863, 64}}, 8, {{100, 8}}, {0}},
      {"one run inside clusters", 63, 3, {{0, 866, 10}}, 2, {{100, 2}}, {0}},
      {"two runs in order", 63, 3, {{0, 863, 16}, {16, 1663, 8}}, 3, {{100, 2}, {200, 1}}, {0, 2}},
      {"a gap in the file between two runs", 63, 3, {{0, 863, 16}, {40, 1663, 8}}, 3, {{100, 2}, {200, 1}}, {0, 5}},
      {"second run starting inside its cluster", 63, 3, {{0, 863, 16}, {19, 1666, 5}}, 3, {{100, 2}, {200, 1}}, {0, 2}},
      {"second run of unknown offset", 63, 3, {{0, 863, 16}, {0, 1663, 8}}, 3, {{100, 2}, {200, 1}}, {0, 0}},
      {"file offset not a whole number of clusters", 63, 3, {{0, 863, 16}, {13, 1663, 8}}, 0, {}, {}},
      {"file offset before the clusters already mapped", 63, 3, {{0, 863, 16}, {8, 1663, 8}}, 0, {}, {}},
      {"file offset before the run's start in its cluster", 63, 3, {{0, 863, 16}, {2, 1666, 5}}, 0, {}, {}},
      {"second run inside the first one's last cluster", 0, 3, {{0, 800, 20}, {20, 820, 12}}, 4, {{100, 4}}, {0}},
      {"third run inside the second one", 0, 3, {{0, 0, 8}, {16, 1600, 16}, {32, 1608, 16}}, 4, {{0, 1}, {200, 3}},
       {0, 2}},
      {"third run inside the second one, offset too small", 0, 3, {{0, 0, 8}, {16, 1600, 16}, {8, 1608, 16}}, 0, {},
       {}},
      {"out of order on the disk and chained", 0, 0, {{0, 500, 10}, {10, 100, 5}}, 15, {{500, 10}, {100, 5}}, {0, 10}},
      {"out of order with a gap in the file", 0, 0, {{0, 500, 10}, {12, 100, 5}}, 0, {}, {}},
      {"in order with the same gap in the file", 0, 0, {{0, 500, 10}, {12, 600, 5}}, 15, {{500, 10}, {600, 5}},
       {0, 12}},
      {"out of order of unknown offset", 0, 0, {{0, 500, 10}, {0, 100, 5}}, 0, {}, {}},
      {"no runs", 63, 3, {}, 0, {}, {}},
      // A run reaching below cluster 0 is not on this volume: unchecked, it would wrap into a huge run.
      {"a run reaching below cluster 0", 63, 3, {{0, 863, 8}, {13, 60, 8}}, 0, {}, {}},
      // Sectors are 64-bit: a run across sector 2^32 is mapped where it lies, never wrapped to sector 0.
      {"a run across sector 2^32", 0, 3, {{0, 0xFFFFFFF0u, 32}}, 4, {{0x1FFFFFFEu, 4}}, {0}},
      {"a run whose clusters pass 32-bit cluster numbers", 0, 0, {{0, 0xFFFFFFF0u, 32}}, 0, {}, {}},
  };
  for (const TMapCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both outputs start with a stray entry, so a mapping that appended to them instead of
    // replacing their contents would fail the comparison.
    TRunList runs{{7, 7}};
    std::vector<Cardinal> offsets{7};
    // The cluster size is passed twice, as a count of sectors and as its power of two, and the two
    // must agree; deriving one from the other keeps them so.
    const Cardinal total =
        TBASEProcessor::MapItemRunListToVolumeStructure(c.ZeroLCN, 1u << c.SPCLog2, c.SPCLog2, c.Runs, runs, offsets);
    EXPECT_EQ(total, c.Total);
    // After a refusal only the zero total counts: what the two output lists then hold is not
    // tested, so callers should not rely on it.
    if (c.Total == 0) continue;
    EXPECT_EQ(Show(runs), Show(c.RunList));
    EXPECT_EQ(offsets, c.Offsets);
  }
}

// ---- The merged walk over the carving hits ----

TRawItem Hit(Cardinal Sector, Int64 Size, std::vector<TRawItemRunListRecord>* Runs) {
  // The item only borrows the caller's array of runs, so the vector must stay alive and unchanged
  // until the item has been added to a list.
  if (Runs) return {rikRunListAndLength, Sector, Size, Integer(Runs->size()), Runs->data()};
  return {Size ? rikBeginningAndLength : rikBeginningOnly, Sector, Size, 0, nullptr};
}

// A carving type whose found-files list holds one item per sector, added in that order; every third item
// is fragmented into two runs, the first at the item's sector.
TSR_RawFileType* AddType(TSR_RawFiles& Node, const std::vector<Cardinal>& Sectors) {
  // Handing the node to the constructor makes the type one of its children, which is how OwnItems
  // finds it again.
  auto* type = new TSR_RawFileType(&Node);
  // This list is what SignaturesList later returns; it has to exist before the first AddItem.
  new TSR_RawFilesList(type);
  for (size_t i = 0; i < Sectors.size(); ++i) {
    // The vector ends with each round of the loop, yet the walk test reads the runs back much
    // later, so AddItem has to keep its own copy. The distance of 100000 sectors is the one that
    // test expects between the two runs.
    std::vector<TRawItemRunListRecord> runs = {{0, Sectors[i], 4}, {4, Sectors[i] + 100000, 4}};
    // Sizes grow by 512 with the position in the list, and the items at positions 2, 5, 8 and so
    // on get the two runs.
    const TRawItem item = Hit(Sectors[i], Int64(i + 1) * 512, i % 3 == 2 ? &runs : nullptr);
    type->AddItem(Sectors[i], 512, &item);
  }
  return type;
}

// One step of a walk. Item is the address inside the type's list, so comparing it tells apart hits
// that share a sector; it holds only while the node lives.
struct TWalked {
  TSR_RawFileType* Type;
  const TRawFileListItem* Item;
  TSector Sector;
};

// Each type's items from StartSector on, as a plain walk of its own list gives them.
std::map<TSR_RawFileType*, std::vector<TWalked>> OwnItems(TSR_RawFiles& Node, Cardinal StartSector) {
  // A type with no item from StartSector on gets no entry at all, so looking it up with at()
  // throws. The walk test counts on that when it meets a type that should not have appeared.
  std::map<TSR_RawFileType*, std::vector<TWalked>> out;
  for (Integer i = 0; i < Node.GetChildrensCount(); ++i) {
    auto* type = dynamic_cast<TSR_RawFileType*>(Node.GetChildren(i));
    if (!type || !type->SignaturesList()) continue;
    TScanResultFindItem fi;
    for (void* p = ScanResultFindFirstItem(type->SignaturesList(), fi); p; p = ScanResultFindNextItem(fi))
      if (ScanResultFindItemSector(fi) >= StartSector)
        out[type].push_back({type, static_cast<const TRawFileListItem*>(p), ScanResultFindItemSector(fi)});
  }
  return out;
}

// Clear is given an empty body so that the base class's walk can be run on its own, without a real
// processor around it.
struct TWalker : TBASEProcessor {
  void Clear() override {}
};

struct TWalkCase {
  const char* Name;
  std::vector<std::vector<Cardinal>> Types;  // each type's sectors, ascending
  Cardinal StartSector;
  // When this is false, Expected stays empty and the order among equal sectors is judged only by
  // the rules at the end of the test.
  bool Exact;                                         // else checked by the rules below only
  std::vector<std::pair<size_t, Cardinal>> Expected;  // (type, sector)
};

// An ascending series: Range(1000, 1, 1500) gives 1000 to 2499. Together with the even and the odd
// series of its case, each sector from 1000 to 2399 is held by two types.
std::vector<Cardinal> Range(Cardinal First, Cardinal Step, Cardinal Count) {
  std::vector<Cardinal> v;
  for (Cardinal i = 0; i < Count; ++i) v.push_back(First + i * Step);
  return v;
}

// The walk keeps its place in the index array, one record for each type still taking part, with
// the record of the current hit in front. FindFirstRAWItem fills the array and FindNextRAWItem
// advances it, so the same array and type variable must be passed through the whole loop.
TEST(ProcessorHelpers, MergedWalkOverCarvingTypes) {
  const TWalkCase cases[] = {
      {"two types interleaved", {{10, 30, 50}, {20, 40}}, 0, true, {{0, 10}, {1, 20}, {0, 30}, {1, 40}, {0, 50}}},
      {"from a start sector", {{10, 30, 50}, {20, 40}}, 25, true, {{0, 30}, {1, 40}, {0, 50}}},
      {"a type with nothing from the start on", {{10, 20}, {30, 40}, {}}, 25, true, {{1, 30}, {1, 40}}},
      {"nothing at all", {{10}, {}}, 11, true, {}},
      {"every hit at the start sector", {{90, 100, 100, 100}, {200}}, 100, true,
       {{0, 100}, {0, 100}, {0, 100}, {1, 200}}},
      {"three types on one sector", {{100, 100, 200}, {100, 150}, {100, 100, 100}}, 0, false, {}},
      {"types across several leaves", {Range(0, 2, 2500), Range(1, 2, 1200), Range(1000, 1, 1500)}, 700, false, {}},
  };
  for (const TWalkCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSR_RawFiles node;
    std::vector<TSR_RawFileType*> types;
    // The order of creation matters: Expected names a type by its position in this vector.
    for (const auto& sectors : c.Types) types.push_back(AddType(node, sectors));
    new TSR_RawFileType(&node);  // a type without a found-files list takes no part
    const auto own = OwnItems(node, c.StartSector);

    TWalker walker;
    TRAWSearchIndexArray index;
    TSR_RawFileType* type = nullptr;
    std::vector<TWalked> got;
    for (const TRawFileListItem* item = walker.FindFirstRAWItem(index, &node, c.StartSector, type); item;
         item = walker.FindNextRAWItem(index, type)) {
      ASSERT_FALSE(index.empty());
      // The front record must describe the very item just returned, since its leaf is needed to
      // read that item's sector and runs.
      ASSERT_EQ(index.front()->FileType, type);
      ASSERT_EQ(index.front()->pItem, item);
      const TSL_RawFilesListArray* leaf = index.front()->Array;
      ASSERT_NE(leaf, nullptr);
      const Cardinal sector = leaf->GetItemSector(*item);
      if (item->Kind == rikRunListAndLength) {
        const auto runs = leaf->GetItemRuns(*item);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[1].Sector, sector + 100000);
      }
      got.push_back({type, item, sector});
    }
    // Running out of hits must leave no record behind and must reset the type, not just return
    // null.
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(type, nullptr);

    if (c.Exact) {
      std::vector<std::pair<size_t, Cardinal>> seen;
      for (const TWalked& w : got)
        seen.push_back({size_t(std::find(types.begin(), types.end(), w.Type) - types.begin()), w.Sector});
      EXPECT_EQ(seen, c.Expected);
    }
    // Ascending sectors; each type's items exactly as its own list holds them; and a type whose next item
    // has the sector just returned comes again at once.
    std::map<TSR_RawFileType*, size_t> next;
    size_t total = 0;
    for (const auto& [t, items] : own) total += items.size();
    // With equal counts, and each step below matched to the next unread item of its type, no hit
    // can be missing or returned twice. The check also stops the test before the per-item loop if
    // the counts differ.
    ASSERT_EQ(got.size(), total);
    for (size_t i = 0; i < got.size(); ++i) {
      const TWalked& w = got[i];
      if (i > 0) ASSERT_LE(got[i - 1].Sector, w.Sector) << i;
      const std::vector<TWalked>& mine = own.at(w.Type);
      // The map starts a new type at 0, and the reference lets the increment below advance that
      // type's own position.
      size_t& k = next[w.Type];
      ASSERT_LT(k, mine.size());
      ASSERT_EQ(mine[k].Item, w.Item) << i;
      ASSERT_EQ(mine[k].Sector, w.Sector) << i;
      ++k;
      // After the increment, k is the type's following item. With sectors 100, 100, 200 in one
      // type, its second 100 must come directly after the first, even if other types also wait at
      // 100. The last bound keeps got[i + 1] inside the vector.
      if (k < mine.size() && mine[k].Sector == w.Sector && i + 1 < got.size())
        ASSERT_EQ(got[i + 1].Type, w.Type) << "the advanced type leads among equal sectors, at " << i;
    }
  }
}

// ---- The raw-files index ----

TEST(ProcessorHelpers, RawFilesIndexAcrossAChunk) {
  TRawFilesIndex index;
  // Sized once and never resized, because the index stores the addresses of these elements.
  std::vector<TRawFileListItem> items(1025);
  const Integer n = 1025;
  TRawFilesIndexRecord* firstOfChunk = nullptr;
  for (Integer i = 0; i < n; ++i) {
    // AddItem returns the position of the new entry, counted from 0. Every other entry has a null
    // checker, which must come back as null.
    EXPECT_EQ(index.AddItem(Cardinal(i) * 3 + 7, i % 2 ? &TRawFileChecker::Class : nullptr, &items[size_t(i)]), i);
    // The address of entry 0 is taken once 1024 entries are in, so the 1025th add is the one that
    // could still move it.
    if (i == 1023) firstOfChunk = &index.GetItem(0);
  }
  index.IndexDone();
  ASSERT_EQ(index.Count(), n);
  EXPECT_EQ(&index.GetItem(0), firstOfChunk);  // adding never moves an entry
  for (Integer i = 0; i < n; ++i) {
    const TRawFilesIndexRecord& r = index.GetItem(i);
    ASSERT_EQ(r.Cluster, Cardinal(i) * 3 + 7) << i;
    ASSERT_EQ(r.Item, &items[size_t(i)]) << i;
    ASSERT_EQ(r.Checker, i % 2 ? &TRawFileChecker::Class : nullptr) << i;
  }
  EXPECT_THROW(index.GetItem(n), std::out_of_range);
  EXPECT_THROW(index.GetItem(-1), std::out_of_range);
}

// ---- Compare functions ----

std::unique_ptr<TNTFSFileReader> Reader(Cardinal SelfNo, Cardinal Parent, Cardinal Base, Word BaseSeq, bool Dir) {
  auto r = std::make_unique<TNTFSFileReader>();
  r->SetSelfNo(SelfNo);
  // The second part of the parent reference is 1 for every reader, so the parent comparisons
  // differ by the number alone.
  r->SetParentRef(Parent, 1);
  r->SetBase(Base, BaseSeq);
  r->SetFolder(Dir);
  return r;
}

// A directory's first cluster as it lies on the disk: "." naming the folder, ".." its parent.
std::unique_ptr<TFATFolderReader> FATFolder(Cardinal Cluster, Cardinal Parent) {
  // Only the first two 32-byte entries are filled. The zero bytes after them mark the end of a FAT
  // directory.
  std::vector<Byte> c(512, 0);
  auto entry = [&](size_t At, const char* Name, Cardinal Cl) {
    // A FAT name field is 11 bytes, padded with blanks and without a closing zero, so the copy
    // leaves out the literal's terminator.
    std::memcpy(&c[At], Name, 11);
    // 0x10 is the directory attribute.
    c[At + 11] = 0x10;
    // FAT32 splits the first cluster: the high word is at offset 20 and the low word at 26, both
    // little-endian. For 0x0FFFFFF0 the bytes are FF 0F here and F0 FF below.
    c[At + 20] = Byte(Cl >> 16), c[At + 21] = Byte(Cl >> 24);
    c[At + 26] = Byte(Cl), c[At + 27] = Byte(Cl >> 8);
  };
  entry(0, ".          ", Cluster);
  entry(32, "..         ", Parent);
  auto r = std::make_unique<TFATFolderReader>();
  // The parent cluster is not among the arguments, so the reader can learn it only from the ".."
  // entry.
  EXPECT_TRUE(r->InitializeFromBuffer(100, c.data(), c.size(), Cluster, 1, 0x10000000, 512, false, false, false));
  return r;
}

TEST(ProcessorHelpers, CompareFunctions) {
  // NTFS readers: (self, parent, base, base sequence, directory).
  const auto a = Reader(5, 0x80000000u, 40, 2, false), b = Reader(0x80000001u, 7, 40, 2, true),
             c = Reader(5, 7, 40, 1, false), d = Reader(9, 9, 0x90000000u, 0, false);
  struct {
    const char* Name;
    Integer (*Compare)(const TNTFSFileReader*, const TNTFSFileReader*);
    const TNTFSFileReader *X, *Y;
    // The exact values -1, 0 and 1 are compared, not just the sign.
    Integer Expected;
  } readers[] = {
      {"self, unsigned", CompareReadersBySelfNo, a.get(), b.get(), -1},
      {"self, equal", CompareReadersBySelfNo, a.get(), c.get(), 0},
      {"self, greater", CompareReadersBySelfNo, b.get(), d.get(), 1},
      {"parent, unsigned", CompareReadersByParent, a.get(), b.get(), 1},
      {"parent, equal", CompareReadersByParent, b.get(), c.get(), 0},
      {"base, the directory first", CompareReadersByBase, a.get(), b.get(), 1},
      {"base, the directory first, reversed", CompareReadersByBase, b.get(), a.get(), -1},
      {"base, the sequence before the directory flag", CompareReadersByBase, c.get(), b.get(), -1},
      {"base, the number before the sequence", CompareReadersByBase, d.get(), c.get(), 1},
      {"base, equal", CompareReadersByBase, a.get(), a.get(), 0},
  };
  for (const auto& r : readers) EXPECT_EQ(r.Compare(r.X, r.Y), r.Expected) << r.Name;
  // The plain number is the left side: 6 against a reader numbered 5 gives 1, and 4 gives -1.
  EXPECT_EQ(CompareSelfNoWithReader(0x80000001u, b.get()), 0);
  EXPECT_EQ(CompareSelfNoWithReader(6, a.get()), 1);
  EXPECT_EQ(CompareSelfNoWithReader(4, a.get()), -1);

  // FAT folders: (first cluster, parent cluster).
  const auto f = FATFolder(300, 0x0FFFFFF0u), g = FATFolder(0x0FFFFFF0u, 300), h = FATFolder(12, 300);
  EXPECT_EQ(f->MainCluster(), 300u);
  EXPECT_EQ(f->ParentCluster(), 0x0FFFFFF0u);
  EXPECT_EQ(CompareClusterWithFATFolder(300, f.get()), 0);
  EXPECT_EQ(CompareClusterWithFATFolder(301, g.get()), -1);
  EXPECT_EQ(CompareClusterWithFATFolder(13, h.get()), 1);
  EXPECT_EQ(CompareFATFoldersByParent(f.get(), g.get()), 1);
  EXPECT_EQ(CompareFATFoldersByParent(g.get(), h.get()), 0);
  EXPECT_EQ(CompareFATFoldersByParent(h.get(), f.get()), -1);
  EXPECT_EQ(CompareClusterWithFATFolderParent(300, h.get()), 0);
  EXPECT_EQ(CompareClusterWithFATFolderParent(300, f.get()), -1);

  // FAT file descriptors: first cluster up, then the longer first; sorting puts them in that order.
  std::vector<TFATFileDescriptor> files(5);
  // 0x80000000 appears once as a length and once as a cluster. Read as signed it would be negative
  // and land at the wrong end of the order.
  const std::pair<Cardinal, Cardinal> keys[] = {{9, 10}, {3, 0x80000000u}, {9, 4000}, {3, 1}, {0x80000000u, 0}};
  for (size_t i = 0; i < files.size(); ++i) files[i].Cluster = keys[i].first, files[i].Length = keys[i].second;
  std::sort(files.begin(), files.end(),
            [](const auto& X, const auto& Y) { return CompareFATFileDescriptors(X, Y) < 0; });
  std::vector<std::pair<Cardinal, Cardinal>> order;
  for (const auto& x : files) order.push_back({x.Cluster, x.Length});
  const std::vector<std::pair<Cardinal, Cardinal>> expected = {
      {3, 0x80000000u}, {3, 1}, {9, 4000}, {9, 10}, {0x80000000u, 0}};
  EXPECT_EQ(order, expected);
  // An element must compare equal to itself, otherwise the "less than" built on this function
  // would break what std::sort requires.
  EXPECT_EQ(CompareFATFileDescriptors(files[0], files[0]), 0);

  // The sector of an item of the NTFS record, folder and system-file lists.
  const Cardinal record = 0xFEDCBA98u;
  TNTFSFolder folder;
  folder.Sector = 0x80000002u;
  TNTFSSysFile sys;
  sys.Sector = 77;
  // An item of the record list is the bare sector number, so a pointer to a Cardinal stands for
  // it; the other two lists hold structures with a Sector field.
  EXPECT_EQ(GetSectorOfNTFSFileItem(&record), 0xFEDCBA98u);
  EXPECT_EQ(GetSectorOfNTFSFolderItem(&folder), 0x80000002u);
  EXPECT_EQ(GetSectorOfNTFSSysFileItem(&sys), 77u);
}

}  // namespace
