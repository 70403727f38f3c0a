// The full scan's block loop on small devices: which sectors are offered, with what look-ahead, which reads
// reach the device, progress, cancel, unreadable sectors, ranges and devices past 32-bit sector numbers.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/scan/KWScanReadAhead.h"
#include "tests/devices/DevicesTestSupport.h"
#include "tests/scan/ScanTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

const TScanAdapterClasses kAdapters = {&TRecordingAdapter::Info};

std::vector<uint8_t> SectorOf(const TFaultyDrives& D, Cardinal S) { return D.Expected(S, 1, 512); }

// A full scan of a whole test drive through the device tree; reports collects the progress.
bool ScanTestDrive(TFaultyDrives& Drives, int Index, TScanResult& R, std::vector<TReport>& Reports,
                   bool& Cancelled, const std::function<void(const TReport&, bool&)>& Hook = nullptr) {
  TEngineProgress progress = [&](Integer Code, Int64 Total, Int64 Position, const std::u16string& Text, bool& Cancel) {
    Reports.push_back({Code, Total, Position, Text});
    if (Hook) Hook(Reports.back(), Cancel);
  };
  return R.ScanDrive(Drives, Drives.GetItemIdByIndex(Index), true, true, progress, Cancelled, {}, kAdapters);
}

// Keeps the calling thread, and the threads it starts, on two of its cores while it lives: the readers' count,
// and with it the size of their reads, follows the cores a scan may run on.
class TTwoCores {
public:
  TTwoCores() {
    CPU_ZERO(&FSaved);
    sched_getaffinity(0, sizeof FSaved, &FSaved);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
      if (CPU_ISSET(c, &FSaved)) {
        CPU_SET(c, &two);
        ++n;
      }
    sched_setaffinity(0, sizeof two, &two);
  }
  ~TTwoCores() { sched_setaffinity(0, sizeof FSaved, &FSaved); }

private:
  cpu_set_t FSaved;
};

}  // namespace

// Every sector is offered once, in order, with the sectors behind it that the loop read; the device sees
// exactly the loop's reads; progress follows every block.
TEST(ScanBlockLoop, SectorsLookAheadReadsAndProgress) {
  struct Case {
    Cardinal Sectors;
    std::vector<std::pair<Cardinal, Cardinal>> Reads;
    std::vector<Int64> Progress;
  };
  // Progress after each block of 256 sectors up to Last, then at the end.
  const auto blocks = [](Int64 Last, Int64 End) {
    std::vector<Int64> v;
    for (Int64 p = 256; p <= Last; p += 256) v.push_back(p);
    v.push_back(End);
    return v;
  };
  // Reads are 1 MiB chunks, the last one shorter.
  const Case cases[] = {
      {100, {{0, 100}}, {100}},
      {129, {{0, 129}}, {129}},
      {300, {{0, 300}}, {300}},
      {384, {{0, 384}}, {256, 384}},
      {385, {{0, 385}}, {256, 385}},
      {1000, {{0, 1000}}, {256, 512, 768, 1000}},
      {2048, {{0, 2048}}, blocks(1792, 2048)},
      {5000, {{0, 2048}, {2048, 2048}, {4096, 904}}, blocks(4864, 5000)},
      {18000, {{0, 2048}, {2048, 2048}, {4096, 2048}, {6144, 2048}, {8192, 2048}, {10240, 2048}, {12288, 2048},
               {14336, 2048}, {16384, 1616}},
       blocks(17664, 18000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sectors " + std::to_string(c.Sectors));
    TRecorder& rec = ResetRecorder();
    TFaultyDrives drives;
    const int index = drives.AddDrive(c.Sectors, 512, 512);
    TScanResult r;
    std::vector<TReport> reports;
    bool cancelled = true;
    ASSERT_TRUE(ScanTestDrive(drives, index, r, reports, cancelled));
    EXPECT_FALSE(cancelled);

    ASSERT_EQ(rec.Seen.size(), c.Sectors);
    for (Cardinal s = 0; s < c.Sectors; ++s) {
      const TSeenSector& seen = rec.Seen[s];
      ASSERT_EQ(seen.Sector, s);
      ASSERT_EQ(seen.DiskStreamSector, s);
      // At least 128 sectors behind every sector but the last 128, never past the device's end.
      const Integer lookAhead = Integer(std::min<Cardinal>(c.Sectors - s, 384 - s % 256));
      ASSERT_EQ(seen.DataSizeInSectors, lookAhead) << "sector " << s;
      ASSERT_GE(Cardinal(lookAhead), std::min<Cardinal>(129, c.Sectors - s));
      ASSERT_EQ(seen.First, SectorOf(drives, s)) << "sector " << s;
      ASSERT_EQ(seen.Last, SectorOf(drives, s + Cardinal(lookAhead) - 1)) << "sector " << s;
    }
    std::vector<std::pair<Cardinal, Cardinal>> reads;
    for (const auto& rd : drives.Reads) reads.emplace_back(rd.First, rd.Count);
    EXPECT_EQ(reads, c.Reads);

    std::vector<Int64> positions;
    for (const TReport& rep : reports) {
      EXPECT_EQ(rep.Code, EP_DISK_SCAN);
      EXPECT_EQ(rep.Total, c.Sectors);
      EXPECT_TRUE(rep.Text.empty());
      positions.push_back(rep.Position);
    }
    EXPECT_EQ(positions, c.Progress);

    EXPECT_TRUE(r.WholeDiskScanned());
    EXPECT_FALSE(r.VolumeScan());
    EXPECT_FALSE(r.DoneQuickScan());
    EXPECT_EQ(r.LastSector(), c.Sectors);
    EXPECT_EQ(r.DiskSectors(), c.Sectors);
    EXPECT_EQ(r.BytesPerSector(), 512u);
    EXPECT_EQ(r.DiskId(), drives.GetItemIdByIndex(index));
    EXPECT_EQ(r.DiskFriendlyName(), "Faulty test drive");
    EXPECT_EQ(rec.Alive.load(), 0) << "adapters are freed when the scan ends";
  }
}

// A classifier may change the sectors ahead in place (record fixups do): each sector then arrives as changed,
// across reads and around the reading ring.
TEST(ScanBlockLoop, ChangesMadeAheadInPlaceAreSeenLater) {
  TRecorder& rec = ResetRecorder();
  rec.KeepBytes = false;
  constexpr Cardinal kSectors = 18000;
  std::vector<Cardinal> wrong;
  rec.OnSector = [&](TScanResult&, TSector Sector, const uint8_t* Data) {
    Cardinal mark;
    std::memcpy(&mark, Data, 4);
    if (Sector > 0 && mark != Sector + 0x40000000u) wrong.push_back(Sector);
    if (Sector + 1 < kSectors) {
      const Cardinal next = Sector + 1 + 0x40000000u;
      std::memcpy(const_cast<uint8_t*>(Data) + 512, &next, 4);
    }
    return false;
  };
  TFaultyDrives drives;
  const int index = drives.AddDrive(kSectors, 512, 512);
  TScanResult r;
  std::vector<TReport> reports;
  bool cancelled = true;
  ASSERT_TRUE(ScanTestDrive(drives, index, r, reports, cancelled));
  EXPECT_EQ(rec.Seen.size(), kSectors);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " sectors lost the change, the first " << wrong.front();
}

// Sectors that cannot be read arrive as zeros and the scan goes on to the end.
TEST(ScanBlockLoop, UnreadableSectorsArriveAsZeros) {
  TRecorder& rec = ResetRecorder();
  TFaultyDrives drives;
  const int index = drives.AddDrive(600, 512, 512);
  drives.BadSectors = {0, 127, 128, 300, 599};
  TScanResult r;
  std::vector<TReport> reports;
  bool cancelled = true;
  ASSERT_TRUE(ScanTestDrive(drives, index, r, reports, cancelled));
  ASSERT_EQ(rec.Seen.size(), 600u);
  const std::vector<uint8_t> zeros(512, 0);
  for (Cardinal s = 0; s < 600; ++s)
    ASSERT_EQ(rec.Seen[s].First, drives.BadSectors.count(s) ? zeros : SectorOf(drives, s)) << "sector " << s;
  EXPECT_TRUE(r.WholeDiskScanned());
  EXPECT_FALSE(cancelled);
}

// A cancel from the progress callback stops the loop after that block; what was found stays, sorted and
// cleaned up; the scan is not whole. An unknown device leaves the result as it was.
TEST(ScanBlockLoop, CancelKeepsWhatWasFound) {
  TRecorder& rec = ResetRecorder();
  rec.OnSector = [](TScanResult& Owner, TSector Sector, const uint8_t*) {
    if (Sector % 100 == 0) Owner.FATTables()->Add(Sector, 512, nullptr);
    return Sector % 100 == 0;
  };
  TFaultyDrives drives;
  const int index = drives.AddDrive(1000, 512, 512);
  TScanResult r;
  std::vector<TReport> reports;
  bool cancelled = false;
  ASSERT_TRUE(ScanTestDrive(drives, index, r, reports, cancelled,
                            [](const TReport& Rep, bool& Cancel) { Cancel = Rep.Position == 512; }));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(r.WholeDiskScanned());
  EXPECT_EQ(r.LastSector(), 512u);
  EXPECT_EQ(rec.Seen.size(), 512u);
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_NE(r.FATTables(), nullptr);
  std::vector<Cardinal> found;
  TScanResultFindItem fi;
  for (void* p = ScanResultFindFirstItem(r.FATTables(), fi); p; p = ScanResultFindNextItem(fi))
    found.push_back(ScanResultFindItemSector(fi));
  EXPECT_EQ(found, (std::vector<Cardinal>{0, 100, 200, 300, 400, 500}));
  EXPECT_EQ(r.NTFSFiles(), nullptr) << "empty lists are freed";
  EXPECT_NE(r.RawFiles(), nullptr);

  const TGUID scanId = r.ScanId();
  bool untouched = false;
  EXPECT_FALSE(r.ScanDrive(drives, TItemID{0x7F, 1, 2, 3}, true, true, nullptr, untouched, {}, kAdapters));
  EXPECT_FALSE(untouched);
  EXPECT_EQ(r.ScanId(), scanId);
  EXPECT_NE(r.FATTables(), nullptr);
}

// Whole means every sector of the device: a range that stops short is not; a device past the 32-bit sector
// numbers is scanned across them to its end.
TEST(ScanBlockLoop, WholeOnlyWhenTheDeviceEndWasReached) {
  struct Case {
    Int64 DiskSectors;
    TSector Start, End;
    TSector LastSector, StoredSectors;
    bool Whole;
  };
  constexpr TSector all = ~TSector{0};
  const Case cases[] = {
      {1000, 0, 500, 500, 1000, false},
      {1000, 0, 0xFFFFFFFF, 1000, 1000, true},
      {1000, 900, 0xFFFFFFFF, 1000, 1000, true},
      {0xFFFFFFFFll, 0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {0x100000000ll + 10, 0xFFFFFF00u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x100000000ull + 10, false},
      {0x100000000ll + 10, 0xFFFFFF00u, all, 0x100000000ull + 10, 0x100000000ull + 10, true},
      {0x300000000ll, 0x2FFFFFF00ull, all, 0x300000000ull, 0x300000000ull, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sectors " + std::to_string(c.DiskSectors) + " from " + std::to_string(c.Start));
    TRecorder& rec = ResetRecorder();
    rec.KeepBytes = false;
    TPatternStream device(c.DiskSectors, 512, true);
    TScanResult r;
    r.Scan(c.DiskSectors, 512, {1}, "range", 0xF8, false, device, true, true, nullptr, {}, kAdapters, c.Start, c.End);
    EXPECT_EQ(r.LastSector(), c.LastSector);
    EXPECT_EQ(r.DiskSectors(), c.StoredSectors);
    EXPECT_EQ(r.WholeDiskScanned(), c.Whole);
    ASSERT_FALSE(rec.Seen.empty());
    EXPECT_EQ(rec.Seen.front().Sector, c.Start);
    EXPECT_EQ(rec.Seen.back().Sector, c.LastSector - 1);
    EXPECT_EQ(rec.Seen.size(), size_t(c.LastSector - c.Start));
  }
}

// A list of at most 1000 items ends as the list with its leaf right under it; 1001 items keep their two
// intermediate nodes; lists the scan left empty are gone and their fields are nil.
TEST(ScanEnd, ListShapesAfterCleanUp) {
  TRecorder& rec = ResetRecorder();
  rec.KeepBytes = false;
  rec.OnSector = [](TScanResult& Owner, TSector Sector, const uint8_t*) {
    if (Sector < 1000) Owner.FATTables()->Add(Sector, 512, nullptr);
    if (Sector <= 1000) Owner.NTFSFiles()->Add(Sector, 512, nullptr);
    return false;
  };
  TPatternStream device(1100, 512);
  TScanResult r;
  r.Scan(1100, 512, {1}, "shapes", 0xF8, false, device, true, true, nullptr, {}, kAdapters, 0, 0xFFFFFFFF);

  ASSERT_NE(r.FATTables(), nullptr);
  ASSERT_EQ(r.FATTables()->GetChildrensCount(), 1);
  auto* leaf = dynamic_cast<TSL_Array*>(r.FATTables()->GetChildren(0));
  ASSERT_NE(leaf, nullptr) << "the leaf sits directly under the list";
  EXPECT_EQ(leaf->GetCount(), 1000);
  EXPECT_EQ(r.FATTables()->GetTotalItemsCount(), 1000);

  ASSERT_NE(r.NTFSFiles(), nullptr);
  ASSERT_EQ(r.NTFSFiles()->GetChildrensCount(), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(dynamic_cast<TST_IntermediateNode*>(r.NTFSFiles()->GetChildren(i)), nullptr);
  EXPECT_EQ(r.NTFSFiles()->GetTotalItemsCount(), 1001);

  EXPECT_EQ(r.PartitionTables(), nullptr);
  EXPECT_EQ(r.FSInfo(), nullptr);
  EXPECT_EQ(r.INDXRecords(), nullptr);
  ASSERT_NE(r.RawFiles(), nullptr);
  // The list and the raw files node are all that is left.
  EXPECT_EQ(r.GetChildrensCount(), 3);

  // The walk reads the moved-up leaf like any other.
  TScanResultFindItem fi;
  ASSERT_NE(ScanResultFindFirstItemFromSector(r.FATTables(), 999, fi), nullptr);
  EXPECT_EQ(ScanResultFindItemSector(fi), 999u);
}

// The engine client reads the adapters' counters from its own thread while scans start and end.
TEST(ScanAdapters, CounterReadWhileScansStartAndEnd) {
  TRecorder& rec = ResetRecorder();
  rec.KeepBytes = false;
  TPatternStream device(600, 512);
  TScanResult r;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, nonZero{0};
  std::thread reader([&] {
    while (!done) {
      const Integer v = r.GetCounterAdapter(kTestAdapterId, 0);
      EXPECT_NE(Cardinal(v), kTornCounter);
      if (v != 0) ++nonZero;
      EXPECT_EQ(r.GetCounterAdapter(kTestAdapterId + 1, 0), 0);
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i)
    r.Scan(600, 512, {1}, "counters", 0xF8, false, device, true, true, nullptr, {}, kAdapters, 0, 0xFFFFFFFF);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(r.GetCounterAdapter(kTestAdapterId, 0), 0) << "no adapter runs after a scan";
}

// A read-error question answered with abort, asked on the reading thread, cancels the scan: it ends at that
// block with what it found, not whole.
TEST(ScanBlockLoop, ReadErrorAnsweredWithAbortCancelsTheScan) {
  TRecorder& rec = ResetRecorder();
  rec.KeepBytes = false;
  TFaultyDrives drives;
  const int index = drives.AddDrive(5000, 512, 512);
  drives.BadSectors = {2100};
  std::string message;
  drives.OnReadSectorError = AbortReads(&message);
  TScanResult r;
  std::vector<TReport> reports;
  bool cancelled = false;
  ASSERT_TRUE(ScanTestDrive(drives, index, r, reports, cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(r.WholeDiskScanned());
  EXPECT_FALSE(message.empty());
  // Sector 2100 is read with the chunk at 2048, which the block at 1792 looks ahead into: the blocks before
  // it were examined, that one was not.
  EXPECT_EQ(r.LastSector(), 1792u);
  EXPECT_EQ(rec.Seen.size(), 1792u);
  EXPECT_EQ(reports.size(), 7u) << "no progress after the aborted read";
}

namespace {
// A device whose reads raise from a sector on, as a stream that loses its medium does.
class TThrowingStream : public TPatternStream {
public:
  using TPatternStream::TPatternStream;
  Int64 Read64(void* Buffer, Int64 Count) override {
    if (GetPosition() + Count > 300 * 512) throw EStreamError("Read Error");
    return TPatternStream::Read64(Buffer, Count);
  }
};
}  // namespace

// An exception below the scan reaches the caller; the adapters are freed, the reading thread is gone and the
// result is out of its change bracket.
TEST(ScanBlockLoop, ExceptionReachesTheCallerWithTheScanClosed) {
  for (bool volume : {false, true}) {
    SCOPED_TRACE(volume ? "volume scan" : "full scan");
    TRecorder& rec = ResetRecorder();
    rec.KeepBytes = false;
    rec.Claims = true;
    TThrowingStream device(1000, 512);
    TScanResult r;
    if (volume)
      EXPECT_THROW(r.QuickScan(1000, 512, {1}, "x", 0xF8, device, true, true, nullptr, nullptr, {}, kAdapters),
                   EStreamError);
    else
      EXPECT_THROW(r.Scan(1000, 512, {1}, "x", 0xF8, false, device, true, true, nullptr, {}, kAdapters, 0, 1000),
                   EStreamError);
    EXPECT_EQ(rec.Alive.load(), 0);
    EXPECT_TRUE(r.Ready());
    EXPECT_EQ(r.GetCounterAdapter(kTestAdapterId, 0), 0);
    EXPECT_LT(rec.Seen.size(), 300u);
  }
}

namespace {
// A drive read from a file through the system reader, every read of the tree's locked path recorded.
class TFileDrives : public TDrives {
public:
  std::vector<std::pair<Cardinal, Cardinal>> TreeReads;
  bool ReadSectors_Physical(Integer Index, TSector First, Cardinal Count, void* Buffer) override {
    TreeReads.push_back({First, Count});
    return TDrives::ReadSectors_Physical(Index, First, Count, Buffer);
  }
};
}  // namespace

// When a device's sectors lie in a file, its chunks come from reading threads of their own, not through the
// tree's locked path; the chunks they cannot read (here past the end of a file cut short after the drive was
// set up) go through that path, which asks about them once each, in the device's order, never two at a time.
// With ignore the lost sectors arrive as zeros and the scan is whole; with abort it ends before the first
// block that needs the failing chunk.
TEST(ScanBlockLoop, ParallelReadsAskAboutErrorsOnceInOrder) {
  // Two threads read, 512 KiB at a time.
  const TTwoCores cores;
  constexpr Cardinal kChunk = 1024, kSectors = 24 * kChunk, kCut = 18 * kChunk + 100;
  const fs::path file = ScratchDir() / "cut.img";
  std::vector<uint8_t> medium(size_t(kSectors) * 512);
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = PatternByte(i, 512);
  WriteFile(file, std::vector<uint8_t>(medium.begin(), medium.begin() + size_t(kCut) * 512));
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "ignore");
    TRecorder& rec = ResetRecorder();
    rec.KeepBytes = !abort;
    TFileDrives drives;
    auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&drives));
    drive->NTInterface = file.string();
    drive->SectCnt = kSectors;
    drives.CreateIndex(false);
    ASSERT_EQ(drives.GetItem(0), drive);
    std::vector<Cardinal> asked;
    std::atomic<int> inFlight{0};
    bool together = false;
    drives.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                                   TOnReadSectorErrorAction& Action) {
      together |= inFlight.fetch_add(1) != 0;
      asked.push_back(Sector);
      // The first answer takes a while, as a user's does: the chunks after it are read and fail meanwhile.
      if (asked.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      inFlight.fetch_sub(1);
      Action = abort ? rseaAbort : rseaIgnore;
    };
    TScanResult r;
    bool cancelled = !abort;
    ASSERT_TRUE(r.ScanDrive(drives, drives.GetItemIdByIndex(0), true, true, nullptr, cancelled,
                            {}, kAdapters));
    // A chunk's read is asked about at its first missing sector; with ignore, each of its sectors is then read
    // alone and every missing one asked about.
    std::vector<Cardinal> expectedAsked;
    std::vector<std::pair<Cardinal, Cardinal>> expectedReads;
    for (Cardinal c = kCut / kChunk * kChunk; c < kSectors; c += kChunk) {
      expectedAsked.push_back(std::max(c, kCut));
      expectedReads.push_back({c, kChunk});
      if (abort) break;
      for (Cardinal s = c; s < c + kChunk; ++s) {
        if (s >= kCut) expectedAsked.push_back(s);
        expectedReads.push_back({s, 1});
      }
    }
    EXPECT_EQ(asked, expectedAsked);
    EXPECT_FALSE(together);
    EXPECT_EQ(drives.TreeReads, expectedReads);
    EXPECT_EQ(cancelled, abort);
    EXPECT_EQ(r.WholeDiskScanned(), !abort);
    const Cardinal examined = abort ? kCut / kChunk * kChunk - 256 : kSectors;
    EXPECT_EQ(r.LastSector(), examined);
    ASSERT_EQ(rec.Seen.size(), examined);
    if (abort) continue;
    const std::vector<uint8_t> zeros(512, 0);
    for (Cardinal s = 0; s < kSectors; ++s)
      ASSERT_EQ(rec.Seen[s].First, s < kCut ? std::vector<uint8_t>(medium.begin() + size_t(s) * 512,
                                                                   medium.begin() + size_t(s + 1) * 512)
                                            : zeros)
          << "sector " << s;
  }
}

// An image file scanned through a file stream is read by several threads with positional reads of their own,
// as a device whose sectors lie in a file is; chunks past the end of a file cut short come through the
// stream's shared path as zeros.
TEST(ScanBlockLoop, FileStreamReadBySeveralThreads) {
  constexpr Cardinal kSectors = 24 * 512;
  const fs::path file = ScratchDir() / "plain.img";
  std::vector<uint8_t> medium(size_t(kSectors) * 512);
  for (size_t i = 0; i < medium.size(); ++i) medium[i] = PatternByte(i, 512);
  // Each reader has slots of its own; with four, the chunks shrink so that the ring stays within 3 MiB.
  for (const auto& [cut, readers] : {std::pair{kSectors, size_t(0)}, std::pair{Cardinal(17 * 512 + 100), size_t(0)},
                                     std::pair{kSectors, size_t(3)}, std::pair{Cardinal(17 * 512 + 100), size_t(4)}}) {
    SCOPED_TRACE("file of " + std::to_string(cut) + " sectors, readers " + std::to_string(readers));
    WriteFile(file, std::vector<uint8_t>(medium.begin(), medium.begin() + size_t(cut) * 512));
    TFileStream64 stream(file.string(), fmOpenRead);
    std::mutex lock;
    bool readCancel = false;
    TSharedStreamView view(stream, lock, &readCancel);
    TScanReadAhead reads(view, &readCancel, 0, 512, kSectors, nullptr, nullptr, readers);
    EXPECT_GT(reads.Readers(), 1u);
    if (readers) EXPECT_EQ(reads.Readers(), readers);
    EXPECT_LE(reads.RingSectors() * 512, UInt64(3) << 20);
    UInt64 p = 0;
    while (p < kSectors) {
      ASSERT_TRUE(reads.TakeNext());
      for (; p < reads.TakenEnd(); ++p) {
        const std::vector<uint8_t> want = p < cut ? std::vector<uint8_t>(medium.begin() + Int64(p * 512),
                                                                         medium.begin() + Int64((p + 1) * 512))
                                                  : std::vector<uint8_t>(512, 0);
        ASSERT_EQ(std::vector<uint8_t>(reads.Sector(p), reads.Sector(p) + 512), want) << "sector " << p;
      }
      reads.ReleaseBefore(p);
    }
  }
}
