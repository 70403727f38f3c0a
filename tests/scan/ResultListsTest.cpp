/*
 * Checks the two-level lists that hold sectors found by a scan, from the bytes of one leaf up to
 * searches, sessions and XML reports. Sectors enter through Add, which fills leaves of 1000 items
 * under intermediate nodes, and come back through find calls that keep their place in a
 * TScanResultFindItem. The tests compare those walks with plain vectors built beside the list.
 * Searching by sector bisects, so it needs ascending data, and the random list used for searching
 * goes through SortBySector first. Session tests need the stored classes registered, which a
 * global environment does before the first test.
 */
#include "engine/scan/KWScanResult.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace kw;

namespace {

// GoogleTest takes ownership of the registered object and calls SetUp once before the first test
// and TearDown once after the last.
class ScanEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    RegisterKWBaseClasses();
    RegisterKWScanResult();
  }
  void TearDown() override {
    UnregisterKWScanResult();
    UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kScanEnvironment = ::testing::AddGlobalTestEnvironment(new ScanEnvironment);

// Keeps the order it is given, so unsorted input stays unsorted until SortBySector is called.
void Fill(TSR_Nodes& List, const std::vector<Cardinal>& Sectors) {
  for (Cardinal s : Sectors) List.Add(s, 512, nullptr);
}

// The sectors in walk order; the record holds the low word of each.
std::vector<TSector> Walk64(TSR_Nodes& List) {
  std::vector<TSector> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(&List, fi); p; p = ScanResultFindNextItem(fi)) {
    // For sector 0x100000000 the record holds 0, and only the find item gives the whole number,
    // hence the mask.
    EXPECT_EQ(*static_cast<Cardinal*>(p), ScanResultFindItemSector(fi) & 0xFFFFFFFFu);
    out.push_back(ScanResultFindItemSector(fi));
  }
  return out;
}

std::vector<Cardinal> WalkForward(TSR_Nodes& List) {
  std::vector<Cardinal> out;
  for (TSector s : Walk64(List)) {
    EXPECT_LE(s, 0xFFFFFFFFu);
    out.push_back(Cardinal(s & 0xFFFFFFFFu));
  }
  return out;
}

std::vector<Cardinal> WalkBackward(TSR_Nodes& List) {
  std::vector<Cardinal> out;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem_FromEnd(&List, fi); p; p = ScanResultFindPriorItem(fi))
    out.push_back(ScanResultFindItemSector(fi));
  return out;
}

std::vector<Cardinal> RandomSectors(size_t Count, Cardinal Range, unsigned Seed) {
  std::mt19937 rng(Seed);
  std::uniform_int_distribution<Cardinal> d(0, Range);
  std::vector<Cardinal> v(Count);
  for (auto& s : v) s = d(rng);
  return v;
}

// Saves a leaf that has no parent, so the bytes are the bare payload without node codes or version
// records.
std::vector<Byte> LeafPayload(const std::vector<Cardinal>& Values) {
  TSL_DiskPointersArray leaf;
  for (Cardinal v : Values) leaf.Add(v, 512, nullptr);
  TMemoryStream s;
  leaf.SaveToStream(s);
  return s.Data();
}

std::vector<Byte> SaveTree(const TStaticLeaf& Tree) {
  TMemoryStream s;
  TStaticWriter(s).Write(Tree);
  return s.Data();
}

}  // namespace

// Payload layout: uint16 count, first value, then gaps value[i] - value[i-1] - 1 modulo 2^32.
TEST(SectorLeafPayload, GoldenBytesAndRoundTrip) {
  struct Case {
    std::vector<Cardinal> values;
    std::vector<Byte> bytes;
  };
  // The gaps for {100, 101, 105} are 0 and 3. Going down from 5 to 3 gives 3 - 5 - 1 = -3, stored
  // as FD FF FF FF, and a repeated 7 gives -1, stored as FF FF FF FF, so unsorted and duplicate
  // values survive. An empty leaf has a count and no first value.
  const Case cases[] = {
      {{}, {0x00, 0x00}},
      {{100, 101, 105}, {0x03, 0x00, 0x64, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0}},
      {{5, 3}, {0x02, 0x00, 0x05, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF}},
      {{0xFFFFFFFF, 0}, {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0}},
      {{7, 7}, {0x02, 0x00, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(LeafPayload(c.values), c.bytes);
    TMemoryStream in(c.bytes);
    TSL_DiskPointersArray leaf;
    leaf.LoadFromStream(in, {});
    ASSERT_EQ(leaf.GetCount(), static_cast<Integer>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(leaf.GetSector(static_cast<Integer>(i)), c.values[i]);
    // Loading must consume exactly the payload, because in a session another node may follow
    // directly.
    EXPECT_EQ(in.GetPosition(), static_cast<Int64>(c.bytes.size()));
  }
}

TEST(SectorLeafPayload, CountBeyondTheBytesThereIsAReadError) {
  // Claims 1000 values, holds two.
  TMemoryStream in(std::vector<Byte>{0xE8, 0x03, 1, 0, 0, 0, 2, 0, 0, 0});
  TSL_DiskPointersArray leaf;
  EXPECT_THROW(leaf.LoadFromStream(in, {}), EStreamError);
  // The two readable values are not kept either: the failed load leaves the leaf empty.
  EXPECT_EQ(leaf.GetCount(), 0);
}

TEST(ResultList, TheThousandAndFirstItemStartsANewLeaf) {
  TSR_NTFSFiles list;
  std::vector<Cardinal> values(1001);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<Cardinal>(i * 3);
  Fill(list, {values.begin(), values.end() - 1});
  ASSERT_EQ(list.GetChildrensCount(), 1);
  list.Add(values.back(), 512, nullptr);
  ASSERT_EQ(list.GetChildrensCount(), 2);
  auto* first = dynamic_cast<TST_IntermediateNode*>(list.GetChildren(0));
  auto* second = dynamic_cast<TST_IntermediateNode*>(list.GetChildren(1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetCount(), 1000);
  EXPECT_EQ(second->GetCount(), 1);
  EXPECT_EQ(second->GetFirstSector(), 3000u);
  EXPECT_TRUE(dynamic_cast<TSL_DiskPointersArray*>(second->Leaf()));
  EXPECT_EQ(list.GetTotalItemsCount(), 1001);
  EXPECT_EQ(WalkForward(list), values);
}

TEST(ResultList, EmptyListAnswersNothing) {
  TSR_FATTables list;
  TScanResultFindItem fi;
  EXPECT_EQ(list.GetTotalItemsCount(), 0);
  EXPECT_EQ(ScanResultFindFirstItem(&list, fi), nullptr);
  EXPECT_EQ(ScanResultFindFirstItem_FromEnd(&list, fi), nullptr);
  EXPECT_EQ(ScanResultFindFirstItemFromSector(&list, 0, fi), nullptr);
  EXPECT_EQ(ScanResultFindFirstItem(nullptr, fi), nullptr);
  EXPECT_EQ(ScanResultFindFirstItemFromSector(nullptr, 0, fi), nullptr);
  list.SortBySector();
  // An intermediate node whose leaf is empty is walked over.
  new TST_IntermediateNode(&list);
  EXPECT_EQ(ScanResultFindFirstItem(&list, fi), nullptr);
  EXPECT_EQ(ScanResultFindFirstItemFromSector(&list, 0, fi), nullptr);

  TStaticReport r;
  TSR_FATTables().WriteReport(r);
  EXPECT_EQ(r.Strings(), (std::vector<std::string>{"<?xml version=\"1.0\"?>", "<TSR_FATTables name=\"FAT Tables\">",
                                                   "<total>0</total>", "</TSR_FATTables>"}));
}

TEST(ResultList, WalksStopAtBothEndsAndAgreeAcrossLeaves) {
  TSR_FSInfo list;
  // 2345 items make leaves of 1000, 1000 and 345, so both walks cross two leaf borders.
  const auto values = RandomSectors(2345, 1u << 20, 1);
  Fill(list, values);
  EXPECT_EQ(WalkForward(list), values);
  auto back = WalkBackward(list);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, values);

  TScanResultFindItem fi;
  ASSERT_NE(ScanResultFindFirstItem(&list, fi), nullptr);
  EXPECT_EQ(ScanResultFindPriorItem(fi), nullptr);
  ASSERT_NE(ScanResultFindFirstItem_FromEnd(&list, fi), nullptr);
  EXPECT_EQ(ScanResultFindNextItem(fi), nullptr);
}

TEST(ResultList, SortMovesRecordsAcrossLeaves) {
  TSR_AttrDefParts list;
  // Descending values with duplicates, so every record leaves its leaf.
  std::vector<Cardinal> values = RandomSectors(3500, 0xFFFFFFFF, 2);
  values.push_back(0);
  values.push_back(0xFFFFFFFF);
  // Makes sure of at least one duplicate, which random 32-bit values may not supply.
  values.push_back(values[10]);
  std::sort(values.rbegin(), values.rend());
  Fill(list, values);
  list.SortBySector();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(WalkForward(list), values);
  // Sorting keeps the leaf sizes, 1000 three times and then 503 for the 3503 values, and moves
  // only the records. The first sector given by an intermediate node must follow the records that
  // moved in.
  ASSERT_EQ(list.GetChildrensCount(), 4);
  EXPECT_EQ(static_cast<TST_IntermediateNode*>(list.GetChildren(0))->GetCount(), 1000);
  EXPECT_EQ(static_cast<TST_IntermediateNode*>(list.GetChildren(3))->GetCount(), 503);
  EXPECT_EQ(static_cast<TST_IntermediateNode*>(list.GetChildren(1))->GetFirstSector(), values[1000]);
}

TEST(ResultList, SearchFromSector) {
  TSR_FATFoldersMeat list;
  // Sectors 10, 20, ... 25000 over three leaves, with sector 10000 (the last of leaf 0) repeated at
  // the start of leaf 1.
  std::vector<Cardinal> values;
  for (Cardinal i = 1; i <= 2500; ++i) values.push_back(i * 10);
  // Index 1000 is the first slot of the second leaf, right after the original 10000 at index 999.
  // The list then has 2501 items, and leaf 1 ends with 19990.
  values.insert(values.begin() + 1000, 10000);
  Fill(list, values);
  struct Case {
    UInt64 sector;
    bool found;
    Cardinal expected;
    Integer child;
  };
  // Each case expects the first sector not below the one asked for, and the leaf it lies in. For
  // 10001 leaf 0 ends too early at 10000, so the answer is 10010 in leaf 1, behind the repeated
  // 10000. For 19991 leaf 1 ends at 19990, so the answer is the start of leaf 2. Sectors above
  // 25000 find nothing, including one that needs 33 bits and would turn to 0 if cut to 32.
  const Case cases[] = {
      {0, true, 10, 0},          {10, true, 10, 0},          {11, true, 20, 0},
      {9995, true, 10000, 0},    {10000, true, 10000, 0},    {10001, true, 10010, 1},
      {19985, true, 19990, 1},   {19990, true, 19990, 1},    {19991, true, 20000, 2},
      {20000, true, 20000, 2},   {20001, true, 20010, 2},
      {25000, true, 25000, 2},   {25001, false, 0, 0},       {0xFFFFFFFF, false, 0, 0},
      {0x100000000ull, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    TScanResultFindItem fi;
    void* p = ScanResultFindFirstItemFromSector(&list, c.sector, fi);
    ASSERT_EQ(p != nullptr, c.found);
    if (!p) continue;
    EXPECT_EQ(ScanResultFindItemSector(fi), c.expected);
    EXPECT_EQ(fi.ChildIndex, c.child);
    // The returned pointer and the position left in fi must name the same record, since stepping
    // on starts from fi.
    EXPECT_EQ(p, fi.ItemsArray->GetItems(fi.ItemIndex));
  }
}

TEST(ResultList, SearchMeetsALaterDuplicateFirst) {
  TSR_FSInfo list;
  Fill(list, {1, 5, 5, 5, 5, 9});
  TScanResultFindItem fi;
  ASSERT_NE(ScanResultFindFirstItemFromSector(&list, 5, fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(fi), 5u);
  EXPECT_EQ(fi.ItemIndex, 2);  // the bisection stops at the first equal sector it meets
  // Code that needs the first of equal sectors has to step back like this until the sector
  // changes.
  ASSERT_NE(ScanResultFindPriorItem(fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(fi), 5u);
}

TEST(ResultList, SearchAgreesWithLowerBoundOnSortedLists) {
  TSR_NTFSFiles list;
  auto values = RandomSectors(5200, 9000, 3);  // many duplicates, five leaves and a short one
  Fill(list, values);
  list.SortBySector();
  std::sort(values.begin(), values.end());
  for (UInt64 s = 0; s <= 9001; s += 7) {
    TScanResultFindItem fi;
    void* p = ScanResultFindFirstItemFromSector(&list, s, fi);
    auto lb = std::lower_bound(values.begin(), values.end(), s);
    if (lb == values.end()) {
      EXPECT_EQ(p, nullptr) << s;
      continue;
    }
    ASSERT_NE(p, nullptr) << s;
    // The item found holds the lower bound's sector; anything before it in the walk is below s or
    // an equal duplicate.
    EXPECT_EQ(ScanResultFindItemSector(fi), *lb) << s;
    TScanResultFindItem back = fi;
    if (ScanResultFindPriorItem(back)) {
      EXPECT_TRUE(ScanResultFindItemSector(back) < s || ScanResultFindItemSector(back) == *lb) << s;
    }
  }
}

// Sectors past 32 bits are kept whole, beside the last 32-bit one.
TEST(ResultList, SectorsBeyond32BitsAreKeptWhole) {
  TSR_FATTables list;
  list.Add(0xFFFFFFFFull, 512, nullptr);
  list.Add(0x100000000ull, 512, nullptr);
  list.Add(0xFFFFFFFFFFFFFFFFull, 512, nullptr);
  // Cut to 32 bits, the second sector would read as 0 and the third would equal the first.
  EXPECT_EQ(Walk64(list), (std::vector<TSector>{0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFFFFFFFFFull}));
}

TEST(ResultList, ALeafNeverHoldsMoreThanItsCountCanSay) {
  TSL_DiskPointersArray leaf;
  // Adds to the leaf directly, because a list would start a new leaf after 1000 items and never
  // reach this limit.
  for (Integer i = 0; i < MAX_ITEMS_COUNT_IN_LEAF; ++i) leaf.Add(static_cast<Cardinal>(i), 512, nullptr);
  EXPECT_THROW(leaf.Add(1, 512, nullptr), Exception);
  EXPECT_EQ(leaf.GetCount(), MAX_ITEMS_COUNT_IN_LEAF);
  TMemoryStream s;
  leaf.SaveToStream(s);
  // The count is stored in two bytes, so FF FF is 65535 and one more item would wrap it to 0.
  EXPECT_EQ(s.Data()[0], 0xFF);
  EXPECT_EQ(s.Data()[1], 0xFF);
}

TEST(ResultList, LeafDirectlyUnderTheListIsCountedAndWalked) {
  TSR_FSInfo list;
  // Passing the list as parent attaches the leaf straight to it, with no intermediate node
  // between.
  auto* leaf = new TSL_DiskPointersArray(&list);
  for (Cardinal s : {3u, 4u}) leaf->Add(s, 512, nullptr);
  Fill(list, {8, 9});  // appended to the same leaf
  EXPECT_EQ(list.GetTotalItemsCount(), 4);
  EXPECT_EQ(WalkForward(list), (std::vector<Cardinal>{3, 4, 8, 9}));
  TScanResultFindItem fi;
  ASSERT_NE(ScanResultFindFirstItemFromSector(&list, 5, fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(fi), 8u);
}

TEST(ResultList, SessionStreamRoundTripByteForByte) {
  TSR_RawFileFATClusters list;
  auto values = RandomSectors(2600, 0xFFFFFFFF, 4);
  values[5] = 0;
  values[6] = 0xFFFFFFFF;
  Fill(list, values);
  const auto bytes = SaveTree(list);

  TMemoryStream in(bytes);
  std::unique_ptr<TStaticTree> loaded = TStaticReader(in).Read();
  auto* copy = dynamic_cast<TSR_RawFileFATClusters*>(loaded.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->Ready());
  // 2600 items make leaves of 1000, 1000 and 600, which also leaves room for the item added at the
  // end.
  ASSERT_EQ(copy->GetChildrensCount(), 3);
  for (Integer i = 0; i < 3; ++i) EXPECT_NE(dynamic_cast<TST_IntermediateNode*>(copy->GetChildren(i)), nullptr);
  EXPECT_EQ(WalkForward(*copy), values);
  EXPECT_EQ(SaveTree(*copy), bytes);
  // Appending continues in the short last leaf.
  copy->Add(1, 512, nullptr);
  EXPECT_EQ(copy->GetChildrensCount(), 3);
}

TEST(ResultList, SessionStreamGoldenBytes) {
  TSR_FSInfo list;
  Fill(list, {100, 101, 105});
  // Three nodes: the list, one intermediate node and its leaf. Only the front and the tail of the
  // stream are compared, and any bytes between them are left open.
  const std::vector<Byte> expected = {
      3, 0, 0, 0,               // node count
      // version records of every registered class in the list's ancestry, then the list node
      0x01, 0x00, 25, 0, 0, 0,  // TSR_FSInfo v0 (TSR_DPSectors is not registered)
      0x01, 0x00, 22, 0, 0, 0,  // TSR_Nodes v0
  };
  const auto bytes = SaveTree(list);
  ASSERT_GT(bytes.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
  // The tail: intermediate node (count 3, first 100, last 105), then the leaf payload.
  const std::vector<Byte> tail = {
      0x01, 0x00, 21, 0, 0, 0,                   // TST_IntermediateNode v0
      21, 0, 1, 0, 0, 0,                         // code, one child
      3, 0, 0, 0, 100, 0, 0, 0, 105, 0, 0, 0,    // count, first, last
      0x01, 0x00, 23, 0, 0, 0,                   // TSL_DiskPointersArray v0
      23, 0,                                     // code
      3, 0, 100, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
  // Classes that are not registered have code 0 and so get no version record in the stream above.
  EXPECT_EQ(GetStoredClassCode(TSL_Array::Class), 0);
  EXPECT_EQ(GetStoredClassCode(TSR_DPSectors::Class), 0);
}

namespace {

// The returned node points into Doc, so the caller owns Doc and must keep it alive while reading.
pugi::xml_node ParseReport(const TStaticReport& Report, pugi::xml_document& Doc, const char* Top) {
  std::string text;
  for (const auto& l : Report.Strings()) text += l + "\n";
  const auto res = Doc.load_string(text.c_str());
  EXPECT_TRUE(res) << res.description() << "\n" << text;
  return Doc.child(Top);
}

}  // namespace

TEST(ResultListReport, TenItemsNoHistogramElevenItemsTenRows) {
  // Ten is the last size without a histogram, eleven the first with one, and 2500 spreads over
  // three leaves.
  for (Integer n : {10, 11, 2500}) {
    SCOPED_TRACE(n);
    TSR_NTFSExtendedRecords list;
    std::vector<Cardinal> values;
    for (Integer i = 0; i < n; ++i) values.push_back(static_cast<Cardinal>(1000 + i * 4));
    Fill(list, values);
    TStaticReport r;
    list.WriteReport(r);
    pugi::xml_document doc;
    auto top = ParseReport(r, doc, "TSR_NTFSExtendedRecords");
    ASSERT_TRUE(top);
    EXPECT_STREQ(top.attribute("name").value(), "NTFS Extended File Records");
    EXPECT_EQ(top.child("total").text().as_int(), n);
    std::vector<Cardinal> listed;
    for (auto s : top.children("sector")) listed.push_back(s.text().as_uint());
    EXPECT_EQ(listed, std::vector<Cardinal>(values.begin(), values.begin() + 10));
    auto h = top.child("histogram");
    if (n <= 10) {
      EXPECT_FALSE(h);
      continue;
    }
    ASSERT_TRUE(h);
    Integer rows = 0, sum = 0;
    Cardinal nextStart = values.front();
    for (auto row : h.children("hrow")) {
      // Each row must start one past the end of the row before, so the rows leave no gap and do
      // not overlap. For eleven items they run from 1000 to 1040, and nextStart finishes at 1041.
      EXPECT_EQ(row.child("start").text().as_uint(), nextStart);
      nextStart = row.child("end").text().as_uint() + 1;
      sum += row.child("count").text().as_int();
      ++rows;
    }
    EXPECT_EQ(rows, 10);
    EXPECT_EQ(sum, n);
    EXPECT_EQ(nextStart, values.back() + 1);
  }
}

TEST(ResultListReport, HistogramReachingTheLastSectorKeepsItsSpan) {
  TSR_FSInfo list;
  // The span from 0 to 0xFFFFFFFF is 2^32 sectors, which wraps to 0 in 32-bit arithmetic. A tenth
  // of it rounds down to 429496729, so the first row ends at 429496728 and takes the ten small
  // values. Ten such rows would stop 6 sectors short, yet the last row must end at 4294967295 to
  // count the final item.
  std::vector<Cardinal> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF};
  Fill(list, values);
  TStaticReport r;
  list.WriteReport(r);
  pugi::xml_document doc;
  auto h = ParseReport(r, doc, "TSR_FSInfo").child("histogram");
  std::vector<std::pair<std::string, int>> rows;
  for (auto row : h.children("hrow")) rows.emplace_back(row.child("end").text().get(), row.child("count").text().as_int());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows.front(), (std::pair<std::string, int>{"429496728", 10}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, int>{"4294967295", 1}));
}
