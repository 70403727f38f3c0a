// The heap a file reader keeps: a volume's MFT walk keeps one reader per record for the tree build, so a reader
// may keep its name on the heap but no heap entry for each data stream or its runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"
#include "filesystems/CountedNew.h"
#include "filesystems/NtfsRecordBuilder.h"

#if KW_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

using namespace kw;
using namespace ntfstest;

namespace {

size_t HeapInUse() {
#if KW_ADDRESS_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::vector<uint8_t> Pairs(const TRunList& Runs) { return NTFS_EncodeRunList(Runs, true); }

}  // namespace

TEST(NtfsReaderHeap, AKeptReaderHoldsItsNameAndNoHeapEntryPerStream) {
  const std::u16string name = u"holiday budget 000123.txt";
  const struct {
    const char* what;
    RecordBuilder record;
  } cases[] = {
      {"resident data", RecordBuilder().Resident(0x80, u"", std::vector<uint8_t>(300, 7))},
      {"one run", RecordBuilder().NonResident(0x80, u"", 0, 3, 4096 * 4, 15000, Pairs({{123456, 4}}))},
      {"three runs", RecordBuilder().NonResident(0x80, u"", 0, 8, 4096 * 9, 36000,
                                                 Pairs({{90000, 3}, {120, 2}, {700000, 4}}))},
      {"resident data and an empty stream",
       RecordBuilder().Resident(0x80, u"", std::vector<uint8_t>(40, 1)).Resident(0x80, u"x", {})},
  };
  for (const auto& c : cases) {
    RecordBuilder rb = c.record;
    rb.Resident(0x30, u"", RecordBuilder::FileName(5, 5, NTFS_FILENAME_WIN32POSIX, name));
    auto rec = rb.Build();
    ASSERT_TRUE(IsNTFILERecordValid(rec.data(), rec.size(), 1 << 20)) << c.what;
    // Readers made apart from their pool, so that only what they point to is counted.
    constexpr size_t kReaders = 2000;
    std::unique_ptr<TNTFSFileReader[]> readers(new TNTFSFileReader[kReaders]);
    // The first parse may set up room a thread keeps for good.
    TNTFSFileReader first;
    first.InitFromValidNTFSFileRecord(1000, 512, rec.data(), rec.size(), nullptr, false, false);
    const size_t before = HeapInUse();
    const long blocksBefore = kwtest::LiveBlocks();
    for (size_t i = 0; i < kReaders; ++i)
      readers[i].InitFromValidNTFSFileRecord(1000, 512, rec.data(), rec.size(), nullptr, false, false);
    const long blocks = kwtest::LiveBlocks() - blocksBefore;
    const size_t after = HeapInUse();
    ASSERT_EQ(readers[0].Name(), name) << c.what;
    ASSERT_GE(readers[0].DataStreamsCount(), 1) << c.what;
    // Kept: the name, and at most one block for every stream together; never one per stream or per run list.
    EXPECT_LE(blocks, long(2 * kReaders)) << c.what << ": " << double(blocks) / kReaders << " heap blocks a reader";
    const double perReader = (double(after) - double(before)) / kReaders;
    // The name's units and its end, and that one small block, each with the allocator's rounding (which
    // differs between the runtimes a sanitizer build links).
    const double nameBytes = 2.0 * (name.size() + 1);
    EXPECT_LE(perReader, nameBytes + 64) << c.what << ": " << perReader << " bytes a reader beside its name of "
                                         << nameBytes;
  }
}

TEST(NtfsReaderHeap, StreamsReadBackAsTheyWereGiven) {
  // Values at the edges of their fields, long names and many runs, through the stored form and back.
  TRunList many;
  for (Cardinal i = 0; i < 300; ++i) many.push_back({i % 7 == 0 ? 0u : 0xFFFFFFFFu - i * 1000, 1 + i * 977});
  const struct {
    const char* what;
    Byte flags;
    TRunList runs;
    Int64 size;
    bool stored;  // whether the stored form's mapping pairs hold the runs
  } cases[] = {
      {"no runs", 0, {}, 0, true},
      {"largest numbers", NTFS_DATA_STREAM_SPARSE, {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}}, 0xFFFFFFFFFFFFLL,
       false},
      {"many runs", NTFS_DATA_STREAM_SPARSE | NTFS_DATA_STREAM_COMPRESSED, many, 123456789012LL, true},
  };
  for (const auto& c : cases) {
    TNTFSFileReader r;
    r.InitFromData(77, 0, c.flags, c.runs, c.size);
    ASSERT_EQ(r.DataStreamsCount(), 1) << c.what;
    const TNTFSReaderDataStream s = r.DataStreams(0);
    EXPECT_EQ(s.Flags, c.flags) << c.what;
    EXPECT_EQ(s.RunList, c.runs) << c.what;
    EXPECT_EQ(s.RealSize(), c.size) << c.what;
    EXPECT_TRUE(s.Name.empty()) << c.what;
    if (!c.stored) continue;

    TMemoryStream m;
    r.SaveToStream(m);
    m.SetPosition(0);
    TNTFSFileReader back;
    back.LoadFromStream(m);
    ASSERT_EQ(back.DataStreamsCount(), 1) << c.what;
    EXPECT_EQ(back.DataStreams(0).RunList, c.runs) << c.what;
    TMemoryStream again;
    back.SaveToStream(again);
    EXPECT_EQ(again.Data(), m.Data()) << c.what;
  }
}

// A kept reader's name lies in the names pool, where the files tree takes it over: no heap block of its own.
TEST(NtfsReaderHeap, AKeptReadersNameTakesNoHeapBlock) {
  const struct {
    const char* what;
    std::u16string name;
  } cases[] = {{"short", u"a.txt"}, {"long", u"holiday budget 000123 with a longer tail.txt"}};
  for (const auto& c : cases) {
    RecordBuilder rb;
    rb.Resident(0x30, u"", RecordBuilder::FileName(5, 5, NTFS_FILENAME_WIN32POSIX, c.name));
    rb.Resident(0x80, u"", std::vector<uint8_t>(100, 7));
    auto rec = rb.Build();
    constexpr size_t kReaders = 2000;
    std::unique_ptr<TNTFSFileReader[]> readers(new TNTFSFileReader[kReaders]);
    TNTFSFileReader first;
    first.InitFromValidNTFSFileRecord(1000, 512, rec.data(), rec.size(), nullptr, false, false);
    const long blocksBefore = kwtest::LiveBlocks();
    for (size_t i = 0; i < kReaders; ++i)
      readers[i].InitFromValidNTFSFileRecord(1000, 512, rec.data(), rec.size(), nullptr, false, false);
    const long blocks = kwtest::LiveBlocks() - blocksBefore;
    ASSERT_EQ(readers[kReaders - 1].Name(), c.name) << c.what;
    // The pool's own few blocks aside.
    EXPECT_LE(blocks, 8) << c.what << ": " << double(blocks) / kReaders << " heap blocks a reader";
  }
}
