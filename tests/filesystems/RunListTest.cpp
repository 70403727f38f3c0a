/*
 * Checks the NTFS run-list routines: encoding and decoding the packed byte form, comparing, sorted
 * insertion, lookup, intersection and stream storage. Fixed tables pin byte layouts and boundary
 * answers, while seeded random lists check the round trip, sorting and intersection, so a failure
 * repeats on the next run. In sparse form LCN 0 stands for a hole, otherwise for a real cluster,
 * and many expectations turn on that difference. Output lists and flags are often reused between
 * calls, so each call has to overwrite what the previous one left.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"

using namespace kw;

// The count is of signed bytes, so the top bit must still give the sign: 0x7F fits in one byte,
// 0x80 needs a second. 0 and -1 count as no bytes at all, yet the encoder still writes one for
// them, as the next test shows.
TEST(RunList, MeaningBytesCount) {
  const struct { Int64 v; Integer n; } cases[] = {
      {0, 0},      {-1, 0},     {1, 1},    {0x7F, 1},  {0x80, 2},  {0xFF, 2},
      {-2, 1},     {-128, 1},   {-129, 2}, {0x7FFF, 2}, {0x8000, 3}, {INT64_MAX, 8},
      {INT64_MIN, 8}, {0xFFFFFFFFLL, 5}};
  for (const auto& c : cases) EXPECT_EQ(MeaningBytesCount(c.v), c.n) << c.v;
}

TEST(RunList, EncodeEdgeCases) {
  // An empty list is still one byte long, the terminator.
  EXPECT_EQ(NTFS_EncodeRunList({}, true), TEncodedRunList({0}));
  // A run of 0 clusters takes one length byte; 0x80 clusters need two.
  EXPECT_EQ(NTFS_EncodeRunList({{5, 0}}, false), TEncodedRunList({0x11, 0x00, 0x05, 0}));
  // In header 0x12 the low digit counts the length bytes and the high digit the offset bytes.
  // Lengths are read as signed, so 0x80 needs the extra 0x00 to stay positive.
  EXPECT_EQ(NTFS_EncodeRunList({{5, 0x80}}, false), TEncodedRunList({0x12, 0x80, 0x00, 0x05, 0}));
  // Delta -1 is one byte 0xFF, delta 0 one byte 0x00.
  EXPECT_EQ(NTFS_EncodeRunList({{10, 1}, {9, 1}, {9, 1}}, true),
            TEncodedRunList({0x11, 1, 10, 0x11, 1, 0xFF, 0x11, 1, 0x00, 0}));
  // A hole is written without offset and does not move the previous start.
  EXPECT_EQ(NTFS_EncodeRunList({{100, 2}, {0, 3}, {101, 1}}, true),
            TEncodedRunList({0x11, 2, 100, 0x01, 3, 0x11, 1, 1, 0}));
  // Without Sparse, LCN 0 is a real delta to cluster 0.
  EXPECT_EQ(NTFS_EncodeRunList({{100, 2}, {0, 3}}, false),
            TEncodedRunList({0x11, 2, 100, 0x11, 3, 0x9C, 0}));
}

TEST(RunList, DecodeEdgeCases) {
  TRunList r;
  // Starts out true so that the empty input has to clear it.
  bool sparse = true;
  NTFS_DecodeRunList(TEncodedRunList{}, r, sparse);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(sparse);

  NTFS_DecodeRunList(TEncodedRunList{0x11, 2, 100, 0x01, 3, 0x11, 1, 1, 0}, r, sparse);
  // The last start is 100 + 1 = 101: offsets are relative to the last real run, not to the hole
  // between.
  EXPECT_EQ(r, TRunList({{100, 2}, {0, 3}, {101, 1}}));
  EXPECT_TRUE(sparse);

  // After a hole, a chunk with delta 0 is a hole too (sticky flag).
  NTFS_DecodeRunList(TEncodedRunList{0x11, 2, 100, 0x01, 3, 0x11, 4, 0, 0}, r, sparse);
  EXPECT_EQ(r, TRunList({{100, 2}, {0, 3}, {0, 4}}));

  // A chunk that can't be used ends the decoding without an error, and the runs before it are
  // kept. For example, 0x9B is -101, which would put the start at 100 - 101 = -1. The highest
  // start accepted is 0xFFFFFFFE, and header 0x33 asks for six bytes where only two are left.
  const struct { TEncodedRunList e; TRunList want; } stops[] = {
      {{0x11, 2, 100, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, {{100, 2}}},         // 9 length bytes
      {{0x11, 2, 100, 0x91, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, {{100, 2}}},      // 9 offset bytes
      {{0x11, 2, 100, 0x01, 0x80, 0}, {{100, 2}}},                              // negative length
      {{0x11, 2, 100, 0x11, 1, 0x9B, 0}, {{100, 2}}},                           // start below 0
      {{0x51, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0}, {}},                               // start 0xFFFFFFFF
      {{0x51, 2, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0}, {{0xFFFFFFFE, 2}}},
      {{0x15, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 5, 0}, {}},                        // length 0xFFFFFFFF
      {{0x11, 2, 100, 0x33, 1, 2}, {{100, 2}}},                                 // truncated chunk
      {{0x11, 2, 100}, {{100, 2}}},                                             // no terminator
      {{0x18, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 1, 0x80, 0}, {}},  // huge delta
  };
  for (const auto& s : stops) {
    NTFS_DecodeRunList(s.e, r, sparse);
    EXPECT_EQ(r, s.want);
  }
  // A null pointer gives an empty list even when the length passed with it is 10.
  NTFS_DecodeRunList(nullptr, 10, r, sparse);
  EXPECT_TRUE(r.empty());
}

TEST(RunList, EncodeDecodeRoundTrip) {
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 2000; ++iter) {
    TRunList list;
    const int n = rng() % 12;
    for (int i = 0; i < n; ++i) {
      // Starts end at 0xFFFFFFF0 and sizes at 0xFFFFFFFD, below the 0xFFFFFFFF at which the
      // decoder stops. About a third of the starts are 0, and each third run may be huge, so that
      // long length fields occur too.
      TRunListRecord run{static_cast<Cardinal>(rng() % 3 == 0 ? 0 : 1 + rng() % 0xFFFFFFF0u),
                         static_cast<Cardinal>(rng() % (i % 3 == 0 ? 0xFFFFFFFEu : 300))};
      list.push_back(run);
    }
    // In sparse form, a real run whose delta is 0 after a hole would read back as a hole.
    TRunList sparseList = list;
    Cardinal prev = 0;
    // Never reset within a list, just as the decoder's flag stays set after the first hole.
    bool sawHole = false;
    for (auto& run : sparseList) {
      if (run.LCN == 0) {
        sawHole = true;
        continue;
      }
      // For starts 100, hole, 100 the second 100 becomes 101, giving delta 1 instead of the
      // ambiguous 0. Near the top of the range it steps down instead, so the start stays
      // decodable.
      if (sawHole && run.LCN == prev) run.LCN = prev + 1 < 0xFFFFFFFEu ? prev + 1 : prev - 1;
      prev = run.LCN;
    }
    TRunList back;
    bool sparse = false;
    NTFS_DecodeRunList(NTFS_EncodeRunList(sparseList, true), back, sparse);
    ASSERT_EQ(back, sparseList);
    bool hasHole = false;
    for (auto& run : sparseList) hasHole |= run.LCN == 0;
    EXPECT_EQ(sparse, hasHole);
    // Non-sparse form: every run comes back as is.
    NTFS_DecodeRunList(NTFS_EncodeRunList(list, false), back, sparse);
    // The unadjusted list can be used here: no holes are written, so a delta of 0 has only one
    // reading.
    ASSERT_EQ(back, list);
    EXPECT_FALSE(sparse);
  }
}

TEST(RunList, SortAndCompare) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 200; ++iter) {
    TRunList list;
    for (int i = 0, n = rng() % 40; i < n; ++i) list.push_back({static_cast<Cardinal>(rng()), 1});
    SortRunList(list);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](auto& a, auto& b) { return a.LCN < b.LCN; }));
  }
  // After a common prefix the longer list sorts first, the reverse of the usual lexicographic
  // order. Otherwise the start decides before the size, so {5, 1} comes after {4, 9}.
  EXPECT_EQ(FullCompareRunLists({{1, 1}, {2, 2}, {3, 3}}, {{1, 1}, {2, 2}}), -1);
  EXPECT_EQ(FullCompareRunLists({{1, 1}}, {{1, 1}, {2, 2}}), 1);
  EXPECT_EQ(FullCompareRunLists({{1, 1}, {2, 2}}, {{1, 1}, {2, 3}}), -1);
  EXPECT_EQ(FullCompareRunLists({{5, 1}}, {{4, 9}}), 1);
  EXPECT_EQ(FullCompareRunLists({{5, 1}}, {{5, 1}}), 0);
  EXPECT_TRUE(EqualRunLists({}, {}));
  EXPECT_FALSE(EqualRunLists({{1, 2}}, {{1, 3}}));
  TRunList t{{1, 1}};
  // The result counts just the appended clusters, without the one already in the list: 0xFFFFFFFF
  // + 2 wraps to 1.
  EXPECT_EQ(AddRunList(t, {{5, 0xFFFFFFFF}, {9, 2}}), 1u);  // 32-bit sum wraps
  EXPECT_EQ(t.size(), 3u);
}

TEST(RunList, AddSorted) {
  // Against 100..109: a run that touches the end or overlaps is merged, one that lies inside
  // changes nothing, and one after a gap stays separate.
  const struct { TRunListRecord add; TRunList want; } cases[] = {
      {{110, 5}, {{100, 15}}},
      {{105, 20}, {{100, 25}}},
      {{102, 3}, {{100, 10}}},
      {{120, 1}, {{100, 10}, {120, 1}}},
  };
  for (const auto& c : cases) {
    TRunList list{{100, 10}};
    AddRunListRecord_Sorted(list, c.add);
    EXPECT_EQ(list, c.want);
  }
  TRunList empty;
  AddRunListRecord_Sorted(empty, {7, 3});
  EXPECT_EQ(empty, TRunList({{7, 3}}));
}

TEST(RunList, FindBlock) {
  const TRunList list{{10, 5}, {30, 5}};
  // On a miss the index is where a run holding the value would be inserted, which may equal the
  // list size. Run ends are exclusive: 34 lies in {30, 5}, 35 does not.
  const struct { Cardinal v; bool found; Integer index; } cases[] = {
      {12, true, 0}, {20, false, 1}, {40, false, 2}, {5, false, 0}, {34, true, 1}, {35, false, 2}, {30, true, 1}};
  for (const auto& c : cases) {
    Integer index = -1;
    EXPECT_EQ(FindBlockInSortedRunList(list, c.v, index), c.found) << c.v;
    EXPECT_EQ(index, c.index) << c.v;
  }
  TRunList many;
  for (Cardinal i = 0; i < 100; ++i) many.push_back({i * 10, 5});
  for (Cardinal v = 0; v < 1000; ++v) {
    Integer index = -1;
    const bool found = FindBlockInSortedRunList(many, v, index);
    EXPECT_EQ(found, v % 10 < 5) << v;
    // 34 is in run 3, while 37 falls in the gap behind it and gives 4.
    EXPECT_EQ(index, static_cast<Integer>(found ? v / 10 : v / 10 + 1)) << v;
  }
  Integer index = -1;
  EXPECT_FALSE(FindBlockInSortedRunList({}, 3, index));
  EXPECT_EQ(index, 0);
  // The end is 0x100000010; cut to 32 bits it would be 0x10 and the value would seem to lie
  // outside.
  EXPECT_TRUE(FindBlockInSortedRunList({{0xFFFFFFF0u, 0x20}}, 0xFFFFFFFFu, index));  // end past 32 bits

  // One shared cluster is enough, the range need not be covered: 20..30 reaches cluster 30, 20..29
  // stops short of it.
  EXPECT_TRUE(IsRangeInSortedRunList(list, 20, 11));
  EXPECT_FALSE(IsRangeInSortedRunList(list, 20, 10));
  EXPECT_TRUE(IsRangeInSortedRunList(list, 0, 11));
  EXPECT_FALSE(IsRangeInSortedRunList(list, 35, 100));
}

TEST(RunList, Intersect) {
  // The overlap of the earlier-starting run with the next run of the other list is found too.
  TRunList r;
  EXPECT_EQ(IntersectRunLists({{0, 5}, {6, 4}}, {{2, 6}}, r), 5u);
  EXPECT_EQ(r, TRunList({{2, 3}, {6, 2}}));
  EXPECT_EQ(IntersectRunLists({{2, 6}}, {{0, 5}, {6, 4}}, r), 5u);
  EXPECT_EQ(r, TRunList({{2, 3}, {6, 2}}));
  // Runs that only touch share no cluster, and the two runs left in r must be cleared.
  EXPECT_EQ(IntersectRunLists({{0, 5}}, {{5, 5}}, r), 0u);
  EXPECT_TRUE(r.empty());
  // Against a cluster-by-cluster count on random sorted lists.
  std::mt19937 rng(99);
  for (int iter = 0; iter < 300; ++iter) {
    auto make = [&rng]() {
      TRunList l;
      Cardinal pos = rng() % 20;
      for (int i = 0, n = rng() % 8; i < n; ++i) {
        const Cardinal size = 1 + rng() % 15;
        l.push_back({pos, size});
        pos += size + rng() % 10;
      }
      return l;
    };
    const TRunList a = make(), b = make();
    // The last run can end no higher than 19 + 6 * 24 + 15 = 178, so 400 entries are enough. Bit 1
    // marks clusters of a, bit 2 those of b, and 3 means both.
    std::vector<int> cover(400, 0);
    for (auto& x : a) for (Cardinal c = x.LCN; c < x.LCN + x.Size; ++c) cover[c] |= 1;
    for (auto& x : b) for (Cardinal c = x.LCN; c < x.LCN + x.Size; ++c) cover[c] |= 2;
    Cardinal want = 0;
    for (int v : cover) want += v == 3;
    EXPECT_EQ(IntersectRunLists(a, b, r), want);
    for (auto& x : r) for (Cardinal c = x.LCN; c < x.LCN + x.Size; ++c) EXPECT_EQ(cover[c], 3);
  }
}

TEST(RunList, StoredForm) {
  const TRunList runs{{100, 8}, {0, 4}, {90, 2}};
  TMemoryStream m;
  StreamWriteRunList(m, runs);
  // A 32-bit length, then the encoded bytes with holes.
  const TEncodedRunList enc = NTFS_EncodeRunList(runs, true);
  ASSERT_EQ(m.Data().size(), 4 + enc.size());
  // Looking at the low byte of the length is enough, as these runs encode to 9 bytes.
  EXPECT_EQ(m.Data()[0], enc.size());
  EXPECT_TRUE(std::equal(enc.begin(), enc.end(), m.Data().begin() + 4));
  m.SetPosition(0);
  // The leftover run must be replaced, not appended to.
  TRunList back{{1, 1}};
  StreamReadRunList(m, back);
  EXPECT_EQ(back, runs);
  // An empty list is stored as the single terminator; N <= 0 reads as an empty list.
  TMemoryStream e;
  StreamWriteRunList(e, {});
  EXPECT_EQ(e.Data(), std::vector<Byte>({1, 0, 0, 0, 0}));
  TMemoryStream neg(std::vector<Byte>{0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(StreamReadERunList(neg).empty());
  // Short streams raise the stream error.
  for (size_t cut : {size_t(2), m.Data().size() - 1}) {
    // The first cut ends inside the length field, the second drops only the terminator. The
    // decoder alone would accept that, but the stored length makes it an error.
    TMemoryStream s(std::vector<Byte>(m.Data().begin(), m.Data().begin() + Int64(cut)));
    EXPECT_THROW(StreamReadRunList(s, back), EStreamError) << cut;
  }
  // Announces 0x7FFFFFFF bytes with two present; an exception of another type, such as a failed
  // allocation, would fail the test.
  TMemoryStream huge(std::vector<Byte>{0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
  EXPECT_THROW(StreamReadERunList(huge), EStreamError);
}
