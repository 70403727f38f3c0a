// The HFS scan adapter sector by sector on hand-made sectors: the structures it tells apart by their first
// bytes, nodes packed in large sectors and nodes spanning many sectors, the node window, the catalog-record
// search at the end of the scan buffer, its pre-check of key starts and records amid dense data; its counters;
// the lists' report and stored form at their edges.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstring>
#include <random>
#include <span>
#include <string>

#include "engine/scan/KWScanSectorTriage.h"
#include "tests/hfs/scan/HFSScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TAdapter {
  TScanResult R;
  THFSScanFSAdapter A{R};
  TAdapter() {
    RegisterHFSScanClasses();
    A.CreateScanResultSubnodes();
  }
  // Offers the sector at Offset of Buffer with Sectors sectors held from it.
  // Uniform: what the classifier tells of a sector of one byte value.
  bool Offer(std::vector<uint8_t>& Buffer, size_t Offset, Cardinal Bps, Integer Sectors, Cardinal Sector = 100,
             Int64 Device = 1 << 20, bool Uniform = false) {
    TRecognitionContextData c;
    c.Uniform = Uniform;
    c.pData = Buffer.data() + Offset;
    c.DataSizeInSectors = Sectors;
    c.DiskStreamSectorsCnt = Device;
    c.DiskStreamSector = Sector;
    return A.RecognizeSector(Sector, Bps, c);
  }
  template <class TList>
  size_t Count() {
    auto* l = R.FindDirectChild<TList>();
    return l ? size_t(l->GetTotalItemsCount()) : 0;
  }
};

}  // namespace

TEST(HFSScanAdapter, CountersByIndex) {
  TAdapter t;
  const std::pair<const char*, const char*> expected[] = {{"HFS Files", "CNT_HFS_Files"},
                                                          {"HFS MDB", "CNT_HFS_MDB"},
                                                          {"HFS+ Volume Headers", "CNT_HFS_Volume_Headers"},
                                                          {"Apple Partitions", "CNT_Apple_Partitions"},
                                                          {"HFS(+) B-Tree Nodes", "CNT_HFS_BTree_Nodes"}};
  EXPECT_EQ(t.A.GetCountersCount(), 5);
  for (Integer i = 0; i < 5; ++i) {
    EXPECT_EQ(t.A.GetCounterName(i), expected[i].first);
    EXPECT_EQ(t.A.GetCounterXMLTag(i), expected[i].second);
  }
  for (Integer i : {-1, 5}) {
    EXPECT_EQ(t.A.GetCounterName(i), "");
    EXPECT_EQ(t.A.GetCounterXMLTag(i), "");
    EXPECT_EQ(t.A.GetCounterValue(i), 0u);
  }
  EXPECT_EQ(t.A.AdapterId(), 0x2CA858CBu);
}

// Journal headers in either byte order, driver descriptors, and a volume header at byte 1024 of a large
// sector; what fails its test is not taken.
TEST(HFSScanAdapter, StructuresByTheirFirstBytes) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Head;  // the sector's first bytes (at 1024 for the header case)
    Cardinal Bps;
    bool Taken;
    size_t Journal, Drivers, VHs;
  };
  std::vector<uint8_t> ddr(18, 0);
  ddr[0] = 'E', ddr[1] = 'R';
  PutBE16(&ddr[2], 512);
  PutBE32(&ddr[4], 1000);
  std::vector<uint8_t> vh(512, 0);
  vh[0] = 'H', vh[1] = '+';
  PutBE16(&vh[2], 4);
  PutBE32(&vh[16], 1000);
  PutBE32(&vh[40], 4096);
  PutBE32(&vh[44], 100);
  PutBE32(&vh[272 + 12], 4);
  PutBE32(&vh[272 + 16], 10);
  PutBE32(&vh[272 + 20], 4);
  const Case cases[] = {
      {"big-endian journal", {'J', 'N', 'L', 'x', 0x12, 0x34, 0x56, 0x78}, 512, true, 1, 0, 0},
      {"little-endian journal", {'x', 'L', 'N', 'J', 0x78, 0x56, 0x34, 0x12}, 512, true, 1, 0, 0},
      {"journal magic, other order word", {'J', 'N', 'L', 'x', 0x78, 0x56, 0x34, 0x12}, 512, false, 0, 0, 0},
      {"driver descriptor", ddr, 512, true, 0, 1, 0},
      {"driver descriptor larger than the device", {'E', 'R', 2, 0, 0, 0x10, 0, 0}, 512, false, 0, 0, 0},
      {"volume header at byte 1024", vh, 2048, true, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TAdapter t;
    std::vector<uint8_t> sector(c.Bps, 0);
    std::memcpy(sector.data() + (c.VHs ? 1024 : 0), c.Head.data(), std::min(c.Head.size(), sector.size()));
    EXPECT_EQ(t.Offer(sector, 0, c.Bps, 1, 100, 2000), c.Taken);
    EXPECT_EQ(t.Count<TSR_HFSPlusJournalHeaders>(), c.Journal);
    EXPECT_EQ(t.Count<TSR_AppleDriversDescriptors>(), c.Drivers);
    EXPECT_EQ(t.Count<TSR_HFSPlusVHs>(), c.VHs);
    EXPECT_EQ(t.A.GetCounterValue(hfsCntVolumeHeaders), c.VHs);
  }
}

// Eight 512-byte HFS extents leaves in one 4096-byte sector: the first is stored, all eight counted. A node
// whose first word reads "BD" but is no master directory block is still taken as a node. Without the whole
// node window held, nothing is tried.
TEST(HFSScanAdapter, SmallNodesPackedInALargeSector) {
  std::vector<uint8_t> buffer(9 * 4096, 0);
  for (int i = 0; i < 8; ++i) PutNode(buffer.data() + 512 * i, 512, 0xFF, 1, {HFSExtentsRecord()});
  buffer[0] = 'B', buffer[1] = 'D';  // the forward link's high half
  TAdapter t;
  // The links are checked against the device: one large enough for the "BD" link.
  EXPECT_TRUE(t.Offer(buffer, 0, 4096, 9, 100, Int64(1) << 32));
  EXPECT_EQ(t.Count<TSR_HFSMDBs>(), 0u);
  EXPECT_EQ(t.Count<TSR_HFSBTExtentsNodes>(), 1u);
  EXPECT_EQ(t.A.GetCounterValue(hfsCntBTreeNodes), 8u);
  EXPECT_EQ(t.A.LastNodeSize(), 512u);
  EXPECT_EQ(t.A.ToSkipSectors(), 0u);

  // The last node of the sector runs on into the next one: the walk ends with it.
  std::vector<uint8_t> across(9 * 4096, 0);
  for (int i = 0; i < 7; ++i) PutNode(across.data() + 512 * i, 512, 0xFF, 1, {HFSExtentsRecord()});
  PutNode(across.data() + 3584, 1024, 0xFF, 1, {HFSPlusExtentsRecord()});
  across[4608 + 8] = 0xFF;  // after it, a descriptor whose node sizes would be tried to the window's end
  across[4608 + 11] = 1;
  TAdapter last;
  EXPECT_TRUE(last.Offer(across, 0, 4096, 9));
  EXPECT_EQ(last.A.GetCounterValue(hfsCntBTreeNodes), 8u);
  EXPECT_EQ(last.A.LastNodeSize(), 1024u);

  TAdapter few;
  EXPECT_TRUE(few.Offer(buffer, 0, 4096, 8, 100, Int64(1) << 32)) << "32768 bytes, none after the sector";
  EXPECT_EQ(few.A.GetCounterValue(hfsCntBTreeNodes), 1u) << "the first node, but no walk without the window after it";
  TAdapter short_;
  EXPECT_FALSE(short_.Offer(buffer, 0, 512, 63, 100, Int64(1) << 32)) << "fewer than 32768 bytes held";
  EXPECT_EQ(short_.A.GetCounterValue(hfsCntBTreeNodes), 0u);
}

// A 4096-byte HFS+ extents leaf in 512-byte sectors: its seven further sectors are passed over at once, the
// one after them is examined again.
TEST(HFSScanAdapter, ALargeNodeSkipsItsOwnSectors) {
  std::vector<uint8_t> buffer(80 * 512, 0);
  PutNode(buffer.data(), 4096, 0xFF, 1, {HFSPlusExtentsRecord(), HFSPlusExtentsRecord()});
  PutNode(buffer.data() + 4096, 4096, 0xFF, 1, {HFSPlusExtentsRecord()});
  TAdapter t;
  EXPECT_TRUE(t.Offer(buffer, 0, 512, 80));
  EXPECT_EQ(t.A.ToSkipSectors(), 7u);
  EXPECT_EQ(t.A.LastNodeSize(), 4096u);
  for (int s = 1; s < 8; ++s) EXPECT_FALSE(t.Offer(buffer, 512 * s, 512, 80 - s)) << s;
  EXPECT_EQ(t.A.LastNodeSize(), 0u);
  EXPECT_TRUE(t.Offer(buffer, 4096, 512, 72));
  const auto nodes = ListItems<THFSBTreeNodeRecord>(t.R.FindDirectChild<TSR_HFSPlusBTExtentsNodes>());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(+nodes[0].SectorsCount, 8);
  EXPECT_EQ(+nodes[0].SPC, 0) << "kept for catalog leaves only";
  EXPECT_EQ(t.A.GetCounterValue(hfsCntBTreeNodes), 2u);
}

// Catalog records in a sector that is no node, found in pairs; the second record of a pair may run into the
// next sector, but never past what the scan buffer holds, so at the device's end it is not there.
TEST(HFSScanAdapter, CatalogRecordSearchBoundedByTheBuffer) {
  struct Case {
    const char* Name;
    size_t At;       // offset of the first record
    Integer Held;    // sectors held from the examined one
    bool Found;
  };
  const Case cases[] = {
      {"pair inside the sector", 100, 1, true},
      {"second record runs into the next sector", 470, 2, true},
      {"second record past the device's last sector", 470, 1, false},
      {"first record itself cut at the end", 500, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Exactly the sectors held, on the heap: a read past them is a sanitizer error.
    std::vector<uint8_t> held(size_t(c.Held) * 512, 0);
    std::vector<uint8_t> pair = ThreadRecord();
    const std::vector<uint8_t> second = ThreadRecord();
    pair.insert(pair.end(), second.begin(), second.end());
    std::memcpy(held.data() + c.At, pair.data(), std::min(pair.size(), held.size() - c.At));
    TAdapter t;
    EXPECT_EQ(t.Offer(held, 0, 512, c.Held, 7, 8), c.Found);
    EXPECT_EQ(t.Count<TSR_HFSPlusBTCatalogRecords>(), c.Found ? 1u : 0u);
  }
}

// A sector of one byte value, whatever the next sector starts with, holds no catalog record for the full
// search either: the shortcut the classifier's word allows skips nothing that search would find.
TEST(HFSScanAdapter, ASectorOfOneByteValueHoldsNoCatalogRecord) {
  for (int v = 0; v < 256; ++v) {
    for (const int next : {0x00, 0x01, 0x7D, 0xFD, v}) {
      SCOPED_TRACE(std::to_string(v) + " then " + std::to_string(next));
      std::vector<uint8_t> held(1024, Byte(v));
      std::fill(held.begin() + 512, held.begin() + 520, Byte(next));
      std::vector<uint8_t> pair = ThreadRecord();
      const std::vector<uint8_t> second = ThreadRecord();
      pair.insert(pair.end(), second.begin(), second.end());
      std::memcpy(held.data() + 520, pair.data(), pair.size());
      TAdapter full, quick;
      const bool found = full.Offer(held, 0, 512, 2, 7, 8);
      EXPECT_EQ(quick.Offer(held, 0, 512, 2, 7, 8, true), found);
      EXPECT_EQ(full.Count<TSR_HFSPlusBTCatalogRecords>(), 0u);
      EXPECT_EQ(quick.Count<TSR_HFSPlusBTCatalogRecords>(), 0u);
    }
  }
}

// The pre-check of key starts against the exact key test: every key start passes it, for every name length
// (key lengths 6 to 516, so high bytes 0, 1 and 2), at every even offset, amid random bytes, and its group
// is named; sectors of other bytes pass nowhere.
TEST(HFSScanAdapter, EveryCatalogKeyStartPassesThePreCheck) {
  std::mt19937 random(45);
  // Offsets below Count are looked at; Count + 7 bytes are read. The counts end the pre-check's steps of four
  // groups with none to three groups left over, before the last group.
  for (const size_t count : {size_t(32), size_t(33), size_t(63), size_t(64), size_t(100), size_t(129), size_t(160),
                             size_t(161), size_t(192), size_t(255), size_t(511), size_t(1023), size_t(4095),
                             size_t(8191)}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> data(count + 7);
    for (auto& b : data) b = uint8_t(random() % 255 + 1);  // no zero byte: no key start
    EXPECT_FALSE(HFSAnyCatalogKeyCandidate(data.data(), count));
    const size_t step = count > 600 ? 38 : 2;
    for (int n = 0; n < 256; ++n) {
      for (size_t o = 0; o < count; o += o + step < count ? step : 2) {
        const std::vector<uint8_t> keep(data.begin() + Int64(o), data.begin() + Int64(o) + 8);
        PutBE16(&data[o], uint32_t(2 * n + 6));
        PutBE16(&data[o + 6], uint32_t(n));
        ASSERT_TRUE(HFSCatalogKeyAt(data.data(), o));
        ASSERT_TRUE(HFSAnyCatalogKeyCandidate(data.data(), count)) << "name length " << n << " at " << o;
        const size_t group = o / HFS_KEY_GROUP_BYTES, first = group / 64 * 64;
        ASSERT_NE(HFSCatalogKeyCandidateGroups(data.data(), count, first) & (uint64_t(1) << (group - first)), 0u)
            << "name length " << n << " at " << o;
        std::copy(keep.begin(), keep.end(), data.begin() + Int64(o));
      }
    }
  }
}

// Catalog record pairs amid random bytes, in the pre-check's first, middle and last groups and where the
// second record runs into the next sector, are found in their sector as in a sector of zeros; so is a record
// with a name of 254 characters (a key of 516 bytes) in a 4096-byte sector.
TEST(HFSScanAdapter, CatalogRecordsAmidDenseData) {
  struct Case {
    Cardinal Bps;
    size_t At;
    bool LongName;
  };
  const Case cases[] = {{512, 0, false},    {512, 30, false},   {512, 32, false},    {512, 250, false},
                        {512, 446, false},  {512, 478, false},  {512, 480, false},   {512, 490, false},
                        {512, 510, false},  {4096, 0, false},   {4096, 2050, false}, {4096, 4064, false},
                        {4096, 4094, false}, {4096, 100, true}, {4096, 3990, true}};
  std::mt19937 random(45);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Bps) + " at " + std::to_string(c.At) + (c.LongName ? ", long name" : ""));
    std::vector<uint8_t> pair;
    if (c.LongName) {
      // A folder record: key of parent 2 and 254 characters, then type 1 and folder 16.
      pair.assign(2 + 514 + 88, 0);
      PutBE16(&pair[0], 514);
      PutBE32(&pair[2], 2);
      PutBE16(&pair[6], 254);
      for (int i = 0; i < 254; ++i) PutBE16(&pair[8 + 2 * i], 'a' + i % 26);
      PutBE16(&pair[516], 1);
      PutBE32(&pair[516 + 8], 16);
    } else {
      pair = ThreadRecord();
    }
    const std::vector<uint8_t> second = ThreadRecord();
    pair.insert(pair.end(), second.begin(), second.end());
    for (const bool dense : {false, true}) {
      SCOPED_TRACE(dense ? "random bytes" : "zeros");
      std::vector<uint8_t> held(2 * size_t(c.Bps), 0);
      if (dense)
        for (auto& b : held) b = uint8_t(random() % 255 + 1);
      std::memcpy(held.data() + c.At, pair.data(), pair.size());
      TAdapter t;
      EXPECT_TRUE(t.Offer(held, 0, c.Bps, 2, 7, 1 << 20));
      const auto found = ListItems<THFSBTreeNodeRecord>(t.R.FindDirectChild<TSR_HFSPlusBTCatalogRecords>());
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].Sector, 7u);
    }
  }
}

// The pre-check and the triage are built once per vector level and the processor's own is chosen at run
// time: every level this processor runs answers as the plain one, on bytes where lanes pass, fail and sit at
// the edge of the test, at every count of bytes and every group, and in the triage of whole chunks. The
// processor's choice is the widest level it runs.
TEST(HFSScanAdapter, EveryVectorLevelThisProcessorRunsAnswersAsThePlainOne) {
  const std::span<const THFSKeyRoutines> built = HFSKeyRoutinesBuilt();
  ASSERT_FALSE(built.empty());
  ASSERT_EQ(built[0].Level, TVectorLevel::Baseline);
#if defined(__x86_64__)
  ASSERT_EQ(built.size(), 3u) << "AVX2 and AVX-512 forms are built on x86-64";
#endif
  const TVectorLevel here = ProcessorVectorLevel();
  const THFSKeyRoutines* widest = &built[0];
  for (const THFSKeyRoutines& r : built)
    if (r.Level <= here) widest = &r;
  EXPECT_EQ(&HFSKeyRoutines(), widest) << "this processor runs " << VectorLevelName(here);
  const THFSKeyRoutines& plain = built[0];

  std::mt19937 random(89);
  // Mostly zeros and small values, so that lanes land on every side of the test's edge; and random bytes
  // with planted key starts and catalog records.
  auto Bytes = [&](size_t Size, bool Sparse) {
    std::vector<uint8_t> data(Size);
    for (auto& b : data) b = Sparse ? uint8_t(random() % 3 == 0 ? random() % 8 : 0) : uint8_t(random());
    if (!Sparse)
      for (size_t o = 0; o + 600 < Size; o += 2 + 2 * (random() % 400)) {
        const std::vector<uint8_t> record = ThreadRecord();
        std::memcpy(&data[o], record.data(), std::min(record.size(), Size - o));
      }
    return data;
  };
  for (const THFSKeyRoutines& level : built) {
    if (level.Level > here) continue;
    SCOPED_TRACE(VectorLevelName(level.Level));
    for (const bool sparse : {true, false}) {
      SCOPED_TRACE(sparse ? "sparse bytes" : "random bytes and records");
      for (int round = 0; round < 40; ++round) {
        const std::vector<uint8_t> data = Bytes(8192 + 7, sparse);
        for (const size_t count : {size_t(32), size_t(33), size_t(95), size_t(161), size_t(505), size_t(4089),
                                   size_t(8192)}) {
          for (size_t from = 0; from + count + 7 <= data.size(); from += count * 3 + 2) {
            const uint8_t* at = data.data() + from;
            ASSERT_EQ(level.AnyCatalogKeyCandidate(at, count), plain.AnyCatalogKeyCandidate(at, count))
                << count << " bytes from " << from;
            for (size_t first = 0; first * HFS_KEY_GROUP_BYTES < count; first += 64)
              ASSERT_EQ(level.CatalogKeyCandidateGroups(at, count, first),
                        plain.CatalogKeyCandidateGroups(at, count, first))
                  << count << " bytes from " << from << ", groups from " << first;
          }
        }
        for (const Cardinal bps : {Cardinal(512), Cardinal(4096)}) {
          const Cardinal sectors = 8192 / bps;
          std::vector<Cardinal> offered(sectors);
          std::vector<Byte> marks(sectors), expected(sectors);
          for (Cardinal i = 0; i < sectors; ++i) {
            offered[i] = Cardinal(1 + random() % (sectors - i));
            marks[i] = expected[i] = random() % 4 == 0 ? stUniform : 0;
          }
          const size_t readable = size_t(sectors) * bps - (round % 2 ? random() % bps : 0);
          plain.TriageSectors({data.data(), sectors, bps, readable, offered.data(), expected.data()});
          level.TriageSectors({data.data(), sectors, bps, readable, offered.data(), marks.data()});
          ASSERT_EQ(marks, expected) << bps << "-byte sectors, " << readable << " bytes readable";
        }
      }
    }
  }
}

// The comparison above runs only the levels this processor runs, so it cannot see a level handed another
// level's routines: on a processor with AVX-512 an AVX2 entry holding the AVX-512 routines answers as the
// plain one, and on a processor with AVX2 alone every scan then dies (SIGILL). On any processor: each level
// is built once, the plain one first and the widest last, and no two levels share a routine.
TEST(HFSScanAdapter, EachVectorLevelIsBuiltOnceWithRoutinesOfItsOwn) {
  const std::span<const THFSKeyRoutines> built = HFSKeyRoutinesBuilt();
  std::vector<std::string> levels;
  for (const THFSKeyRoutines& r : built) levels.push_back(VectorLevelName(r.Level));
#if KW_VECTOR_LEVELS
  EXPECT_EQ(levels, (std::vector<std::string>{"baseline", "avx2", "avx512"}));
#else
  EXPECT_EQ(levels, std::vector<std::string>{"baseline"});
#endif
  for (size_t i = 0; i < built.size(); ++i)
    for (size_t j = i + 1; j < built.size(); ++j) {
      SCOPED_TRACE(levels[i] + " and " + levels[j]);
      EXPECT_NE(built[i].AnyCatalogKeyCandidate, built[j].AnyCatalogKeyCandidate);
      EXPECT_NE(built[i].CatalogKeyCandidateGroups, built[j].CatalogKeyCandidateGroups);
      EXPECT_NE(built[i].TriageSectors, built[j].TriageSectors);
    }
}

// Which level a processor is handed rests on what it runs alone, so every level is asked for here, on any
// host: the widest level built that is not above it, never a wider one (a processor with AVX2 alone handed
// the AVX-512 routines dies at their first instruction, and a test on a processor with AVX-512 never sees
// it). On x86-64 every level is built and each is handed its own.
TEST(HFSScanAdapter, EachVectorLevelIsHandedTheWidestBuiltLevelNotAboveIt) {
  const std::span<const THFSKeyRoutines> built = HFSKeyRoutinesBuilt();
  const struct {
    TVectorLevel Asked;
    const char* Handed;  // on x86-64
  } cases[] = {
      {TVectorLevel::Baseline, "baseline"},
      {TVectorLevel::Avx2, "avx2"},
      {TVectorLevel::Avx512, "avx512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("asked for ") + VectorLevelName(c.Asked));
    const THFSKeyRoutines& handed = HFSKeyRoutinesFor(c.Asked);
    size_t at = 0;
    while (at < built.size() && &built[at] != &handed) ++at;
    ASSERT_LT(at, built.size()) << "an entry of the levels built";
    EXPECT_LE(handed.Level, c.Asked) << "handed " << VectorLevelName(handed.Level);
    for (const THFSKeyRoutines& r : built)
      if (r.Level <= c.Asked)
        EXPECT_LE(r.Level, handed.Level) << VectorLevelName(r.Level) << " is built and wider than the one handed";
#if KW_VECTOR_LEVELS
    EXPECT_STREQ(VectorLevelName(handed.Level), c.Handed);
#else
    EXPECT_STREQ(VectorLevelName(handed.Level), "baseline");
#endif
  }
}

namespace {

// Whether the readers' triage marks the sector at Offset of Buffer for the adapter: Offered sectors offered
// from it on, Readable bytes of them read.
bool Marked(const std::vector<uint8_t>& Buffer, size_t Offset, Cardinal Bps, Cardinal Offered, size_t Readable,
            bool Uniform = false) {
  Byte marks = Uniform ? stUniform : 0;
  HFSTriageSectors({Buffer.data() + Offset, 1, Bps, Readable, &Offered, &marks});
  EXPECT_EQ(marks & ~stAdapter, Uniform ? stUniform : 0) << "the triage adds its own mark only";
  return (marks & stAdapter) != 0;
}

// What the adapter keeps: its counters, its lists' items, the node's sectors it is to skip.
std::vector<size_t> Kept(TAdapter& T) {
  std::vector<size_t> kept;
  for (Integer i = 0; i < 5; ++i) kept.push_back(T.A.GetCounterValue(i));
  for (Integer i = 0; i < T.R.GetChildrensCount(); ++i)
    if (auto* list = dynamic_cast<TSR_Nodes*>(T.R.GetChildren(i))) kept.push_back(size_t(list->GetTotalItemsCount()));
  kept.push_back(T.A.ToSkipSectors());
  return kept;
}

// Offers the sector to a fresh adapter: whether it recognised the sector or kept anything of it.
bool ActsOn(std::vector<uint8_t>& Buffer, size_t Offset, Cardinal Bps, Cardinal Offered, bool Uniform = false) {
  TAdapter t;
  const std::vector<size_t> before = Kept(t);
  const bool taken = t.Offer(Buffer, Offset, Bps, Integer(Offered), 7, Int64(1) << 32, Uniform);
  return taken || Kept(t) != before;
}

}  // namespace

// The reading threads' triage marks every sector the adapter may act on: each structure by its first word,
// node descriptors, catalog record pairs at any offset amid dense data, a key whose bytes lie past what was
// read so far, and a key start behind a sector of one byte value; it reads no byte past what was read. Node
// descriptors without a node and key starts without a record type are left to pass. Dense sectors it leaves
// unmarked are sectors the adapter neither takes nor keeps anything of.
TEST(HFSScanAdapter, TriageMarksEverySectorTheAdapterActsOn) {
  std::mt19937 random(64);
  auto dense = [&](size_t Size) {
    std::vector<uint8_t> v(Size);
    for (auto& b : v) b = uint8_t(random());
    return v;
  };
  std::vector<uint8_t> pair = ThreadRecord();
  const std::vector<uint8_t> second = ThreadRecord();
  pair.insert(pair.end(), second.begin(), second.end());
  struct Case {
    std::string Name;
    std::vector<uint8_t> Buffer;  // the sector, then the ones offered after it
    Cardinal Bps, Offered;
    size_t Readable;  // 0: all of Buffer
    bool Uniform, Marked;
  };
  std::vector<Case> cases;
  const std::pair<const char*, std::vector<uint8_t>> heads[] = {
      {"big-endian journal", {'J', 'N', 'L', 'x', 0x12, 0x34, 0x56, 0x78}},
      {"little-endian journal", {'x', 'L', 'N', 'J', 0x78, 0x56, 0x34, 0x12}},
      {"driver descriptor", {'E', 'R', 2, 0, 0, 0, 0, 8}},
      {"partition entry", {'P', 'M', 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"volume header", {'H', '+', 0, 4}},
      {"HFSX volume header", {'H', 'X', 0, 5}},
      {"master directory block", {'B', 'D'}}};
  for (const auto& [name, head] : heads) {
    std::vector<uint8_t> b = dense(80 * 512);
    std::copy(head.begin(), head.end(), b.begin());
    cases.push_back({name, b, 512, 80, 0, false, true});
  }
  {
    std::vector<uint8_t> b = dense(2 * 2048);
    b[1024] = 'H', b[1025] = '+';
    cases.push_back({"volume header at byte 1024 of a large sector", b, 2048, 2, 0, false, true});
  }
  {
    std::vector<uint8_t> b(80 * 512, 0);
    PutNode(b.data(), 4096, 0xFF, 1, {ThreadRecord(), ThreadRecord()});
    cases.push_back({"catalog leaf node", b, 512, 80, 0, false, true});
    PutNode(b.data(), 4096, 0xFF, 1, {HFSPlusExtentsRecord()});
    cases.push_back({"extents leaf node", b, 512, 80, 0, false, true});
  }
  for (const Cardinal bps : {512u, 4096u})
    for (const size_t at : {size_t(0), size_t(30), size_t(250), size_t(478), size_t(490), size_t(bps - 2)}) {
      std::vector<uint8_t> b = dense(3 * size_t(bps));
      std::copy(pair.begin(), pair.end(), b.begin() + Int64(at));
      cases.push_back({"record pair at " + std::to_string(at) + " of " + std::to_string(bps), b, bps, 3, 0, false, true});
      // Read up to the sector's end only, as the last sector of a reading thread's chunk.
      cases.push_back({"record pair at " + std::to_string(at) + " of " + std::to_string(bps) + ", the sector read",
                       b, bps, 3, bps, false, true});
    }
  {
    // A sector of 2s, then a sector whose first bytes make byte 4090 a key of 514 bytes with its record's
    // type after it (a key of a uniform sector is 257 times its byte: only a large sector has room for one).
    std::vector<uint8_t> b(8192, 2);
    b[4096] = 0, b[4097] = 254, b[4090 + 516] = 0, b[4090 + 517] = 1;
    cases.push_back({"key start behind a sector of one byte value", b, 4096, 2, 0, true, true});
    b[4097] = 253;
    cases.push_back({"no key start behind a sector of one byte value", b, 4096, 2, 0, true, false});
  }
  {
    // Kind and record count of a node, which zeros and small numbers in dense data pass, and no node size
    // that ends with the first record's offset.
    std::vector<uint8_t> b = dense(80 * 512);
    b[8] = 0, b[9] = 1, b[10] = 0, b[11] = 3, b[12] = 0, b[13] = 0;
    for (size_t n = 512; n <= 32768; n *= 2) b[n - 2] = 0xFF;
    cases.push_back({"node descriptor without a node", b, 512, 80, 0, false, false});
    b[12] = 1, b[4094] = 0, b[4095] = 14;
    cases.push_back({"node descriptor with a reserved word", b, 512, 80, 0, false, false});
    // A key start (key length 16, name length 5) whose record type word is no record's.
    b = dense(3 * 512);
    const size_t at = 100;
    b[at] = 0, b[at + 1] = 16, b[at + 6] = 0, b[at + 7] = 5, b[at + 18] = 0, b[at + 19] = 9;
    cases.push_back({"key start without a record type", b, 512, 3, 0, false, false});
    b[at + 19] = 2;
    cases.push_back({"key start with a record type", b, 512, 3, 0, false, true});
  }
  cases.push_back({"zeros", std::vector<uint8_t>(80 * 512, 0), 512, 80, 0, true, false});
  {
    std::string text;
    while (text.size() < 80 * 512) text += "A line of plain text, as documents hold. ";
    cases.push_back({"text", std::vector<uint8_t>(text.begin(), text.begin() + 80 * 512), 512, 80, 0, false, false});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t readable = c.Readable ? c.Readable : c.Buffer.size();
    // Exactly the bytes read, on the heap: the triage reading past them is a sanitizer error.
    const std::vector<uint8_t> read(c.Buffer.begin(), c.Buffer.begin() + Int64(readable));
    const bool marked = Marked(read, 0, c.Bps, c.Offered, readable, c.Uniform);
    EXPECT_EQ(marked, c.Marked);
    if (ActsOn(c.Buffer, 0, c.Bps, c.Offered, c.Uniform)) EXPECT_TRUE(marked) << "the adapter acts on it";
  }
  // Dense sectors: whatever the adapter acts on is marked, and most are passed over.
  size_t marked = 0;
  constexpr size_t kSectors = 4000;
  std::vector<uint8_t> small = dense(80 * 512), large = dense(80 * 4096);
  for (size_t i = 0; i < kSectors; ++i) {
    const Cardinal bps = i % 8 == 0 ? 4096 : 512;
    std::vector<uint8_t>& b = bps == 512 ? small : large;
    for (size_t k = 0; k < 2 * size_t(bps); ++k) b[k] = uint8_t(random());
    const bool m = Marked(b, 0, bps, 80, b.size());
    marked += m;
    if (!m) ASSERT_FALSE(ActsOn(b, 0, bps, 80)) << "sector " << i;
  }
  // The wide key test passes in one dense sector of some sixty (one of eight of 4 KiB); the exact first tests
  // that follow it on the reading threads leave next to none for the scan's own thread.
  EXPECT_LT(marked, kSectors / 400);
}

// Sectors passed over in a run leave the adapter as offering them one by one does: the sectors of a node
// counted off, the last node forgotten.
TEST(HFSScanAdapter, PassedSectorsCountOffANodesSectors) {
  std::mt19937 random(7);
  std::vector<uint8_t> buffer(100 * 512);
  PutNode(buffer.data(), 4096, 0xFF, 1, {HFSPlusExtentsRecord()});
  for (size_t s = 1; s < 8; ++s) ASSERT_FALSE(Marked(buffer, s * 512, 512, Cardinal(100 - s), (100 - s) * 512));
  // Dense sectors after the node that the triage leaves unmarked.
  for (size_t s = 8; s < 100; ++s)
    do
      for (size_t i = 0; i < 512; ++i) buffer[s * 512 + i] = uint8_t(random());
    while (Marked(buffer, s * 512, 512, Cardinal(100 - s), (100 - s) * 512));
  for (const Cardinal run : {1u, 3u, 7u, 8u, 20u}) {
    SCOPED_TRACE(run);
    TAdapter each, passed;
    ASSERT_TRUE(each.Offer(buffer, 0, 512, 100));
    ASSERT_TRUE(passed.Offer(buffer, 0, 512, 100));
    for (Cardinal s = 1; s <= run; ++s) EXPECT_FALSE(each.Offer(buffer, size_t(s) * 512, 512, Integer(100 - s)));
    passed.A.PassSectors(run);
    EXPECT_EQ(passed.A.ToSkipSectors(), each.A.ToSkipSectors());
    EXPECT_EQ(passed.A.LastNodeSize(), each.A.LastNodeSize());
    EXPECT_EQ(Kept(passed), Kept(each));
  }
}

// The report of a list: its total, at most ten items; an HFS run list stops at the first empty extent.
TEST(HFSScanResultNodes, ReportAtItsEdges) {
  RegisterHFSScanClasses();
  TScanResult r;
  auto* nodes = new TSR_HFSBTCatalogNodes(&r);
  THFSBTCatLeafNode node;
  for (Cardinal s = 0; s < 25; ++s) nodes->Add(1000 + s, 512, &node);
  pugi::xml_document doc;
  std::string text = ReportText(*nodes);
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node list = doc.child("TSR_HFSBTCatalogNodes");
  EXPECT_STREQ(list.attribute("name").value(), "HFS B-Tree Catalog Nodes");
  EXPECT_STREQ(list.child_value("total"), "25");
  EXPECT_EQ(std::distance(list.children("BTreeNode").begin(), list.children("BTreeNode").end()), 10);
  EXPECT_STREQ(list.child("BTreeNode").child_value("sectorsCnt"), "1");

  THFSMDBRecord m;
  m.CreationDate = 3000000000u;
  m.CatalogRunList.Extents[0] = {10, 5};
  m.CatalogRunList.Extents[2] = {30, 2};
  TStaticReport report;
  WriteReport_HFSMDB(report, m);
  text.clear();
  for (const auto& l : report.Strings()) text += l;
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node mdb = doc.child("HFSMDB");
  EXPECT_EQ(std::distance(mdb.child("CatalogFile").child("runlist").children("run").begin(),
                          mdb.child("CatalogFile").child("runlist").children("run").end()),
            1);
  EXPECT_STREQ(mdb.child_value("EmbeddedSig"), "0000");
  EXPECT_STREQ(mdb.child_value("CreationDate"), HFSDateToReportStr(m.CreationDate).c_str());
  EXPECT_EQ(HFSDateToReportStr(2082844800u), "1970-01-01 00:00:00");
  EXPECT_EQ(HFSDateToReportStr(0), "1904-01-01 00:00:00");
  EXPECT_EQ(HFSDateToReportStr(0xFFFFFFFFu), "2040-02-06 06:28:15");
}

// A node record keeps its sector count as one byte and its SPC as 16 bits in the stored leaf; the quick-scan
// record keeps every field.
TEST(HFSScanResultNodes, StoredForms) {
  RegisterHFSScanClasses();
  TSL_HFSBTreeNodesArray leaf;
  THFSPlusBTCatLeafNode node;
  leaf.Add(0x01020304, 512, &node);
  auto& rec = *static_cast<THFSBTreeNodeRecord*>(leaf.GetItems(0));
  rec.SectorsCount = 64;
  rec.SPC = 0x1234;
  rec.MaxLCN = 0xA0B0C0D0;
  TMemoryStream out;
  leaf.SaveToStream(out);
  const std::vector<uint8_t> bytes = out.Data();
  const std::vector<uint8_t> tail = {1, 0, 4, 3, 2, 1, 64, 0x34, 0x12, 0xD0, 0xC0, 0xB0, 0xA0};
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - Int64(tail.size())));
  TMemoryStream in(bytes);
  TSL_HFSBTreeNodesArray back;
  back.LoadFromStream(in, [](const TStaticClass&) -> Word { return 0; });
  ASSERT_EQ(back.GetCount(), 1);
  EXPECT_EQ(std::memcmp(back.GetItems(0), &rec, sizeof rec), 0);

  TSL_HFSQuickScanInfo q;
  q.ZeroLCN = 40;
  q.SPC = 8;
  q.HFSPlus = true;
  q.HasWrapper = true;
  q.CreationDate = 3000000000u;
  q.TotalClusters = 1014;
  q.WrapperMDB.Sector = 2;
  q.WrapperMDB.EmbedSigWord = 0x2B48;
  q.FirstVH.Sector = 42;
  q.FirstVH.SectPerCluster = 8;
  TMemoryStream qs;
  q.SaveToStream(qs);
  TMemoryStream qin(qs.Data());
  TSL_HFSQuickScanInfo qb;
  qb.LoadFromStream(qin, [](const TStaticClass&) -> Word { return 0; });
  EXPECT_EQ(qin.GetPosition(), Int64(qs.Data().size()));
  EXPECT_EQ(ReportText(qb), ReportText(q));
  EXPECT_EQ(qb.GetZeroLCN(), 40u);
  EXPECT_EQ(qb.GetSectorsPerCluster(), 8u);
}
