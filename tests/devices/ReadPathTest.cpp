// The one sector-reading path: error callback rules, retry/ignore/abort, zero fill, realignment of 512-byte
// engine sectors on 4096-byte media, 32-bit limits, the system reader on a real file, and two threads.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "DevicesTestSupport.h"

using namespace kw;
using namespace kwtest;

namespace {

struct TCall {
  Integer Index;
  TSector Sector;
  std::string Message;
  bool CanAbort;
};

}  // namespace

TEST(ReadPath, UnreadableSectorIsReportedForTheBlockThenAloneAndZeroFilled) {
  for (bool withCallback : {true, false}) {
    TFaultyDrives d;
    const int i = d.AddDrive(1000, 512, 512);
    d.BadSectors = {40};
    std::vector<TCall> calls;
    if (withCallback)
      d.OnReadSectorError = [&](TDrives* D, Integer Index, TStaticLeaf* Node, TSector Sector, const std::string& Msg,
                                bool CanAbort, TOnReadSectorErrorAction& Action) {
        EXPECT_EQ(D, &d);
        EXPECT_EQ(Node, d.GetItem(Index));
        EXPECT_EQ(Action, rseaIgnore);
        calls.push_back({Index, Sector, Msg, CanAbort});
      };
    std::vector<uint8_t> buf(128 * 512, 0xCC);
    Cardinal filled = 99;
    EXPECT_TRUE(d.ReadSectors(i, 0, 128, buf.data(), nullptr, &filled));
    EXPECT_EQ(filled, 1u);  // the caller learns that one sector holds zeros, not the disk's bytes
    auto expected = d.Expected(0, 128, 512);
    std::fill(expected.begin() + 40 * 512, expected.begin() + 41 * 512, 0);
    EXPECT_EQ(buf, expected);
    if (withCallback) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].Sector, 40u);
      EXPECT_EQ(calls[1].Sector, 40u);
      EXPECT_EQ(calls[0].Message, "Input/output error");
      EXPECT_FALSE(calls[0].CanAbort);
    }
    EXPECT_EQ(d.Reads.size(), 1u + 128u);  // the block, then every sector alone
  }
}

TEST(ReadPath, AbortSetsTheFlagAndSkipsTheFallback) {
  TFaultyDrives d;
  const int i = d.AddDrive(1000, 512, 512);
  d.BadSectors = {40};
  int calls = 0;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool CanAbort,
                            TOnReadSectorErrorAction& Action) {
    ++calls;
    EXPECT_TRUE(CanAbort);
    Action = rseaAbort;
  };
  bool cancel = false;
  std::vector<uint8_t> buf(128 * 512);
  EXPECT_FALSE(d.ReadSectors(i, 0, 128, buf.data(), &cancel));
  EXPECT_TRUE(cancel);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.Reads.size(), 1u);
  // A set flag stops the next read before it starts.
  EXPECT_FALSE(d.ReadSectors(i, 0, 1, buf.data(), &cancel));
  EXPECT_EQ(d.Reads.size(), 1u);
}

TEST(ReadPath, RetryReadsAgainUntilTheSectorComesBack) {
  TFaultyDrives d;
  const int i = d.AddDrive(1000, 512, 512);
  d.FailTimes[70] = 2;
  std::vector<TOnReadSectorErrorAction> answers = {rseaRetry, rseaRetry};
  int calls = 0;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                            TOnReadSectorErrorAction& Action) {
    EXPECT_EQ(Sector, 70u);
    Action = answers[size_t(calls++)];
  };
  std::vector<uint8_t> buf(100 * 512);
  EXPECT_TRUE(d.ReadSectors(i, 0, 100, buf.data(), nullptr));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(d.Reads.size(), 3u);
  EXPECT_EQ(buf, d.Expected(0, 100, 512));
}

TEST(ReadPath, InvalidDeviceFailsInsteadOfReadingZeros) {
  TFaultyDrives d;
  d.AddDrive(1000, 512, 512);
  std::vector<TCall> calls;
  d.OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf* Node, TSector Sector, const std::string& Msg,
                            bool CanAbort, TOnReadSectorErrorAction&) {
    EXPECT_EQ(Node, nullptr);
    calls.push_back({Index, Sector, Msg, CanAbort});
  };
  std::vector<uint8_t> buf(4 * 512, 0xCC);
  for (int bad : {-1, 1, 99}) {
    calls.clear();
    EXPECT_FALSE(d.ReadSectors(bad, 7, 4, buf.data(), nullptr)) << bad;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Index, -1);
    EXPECT_EQ(calls[0].Sector, 7u);
    EXPECT_EQ(calls[0].Message, "Invalid Disk specified.");
  }
  EXPECT_TRUE(d.Reads.empty());
  // Through a stream an invalid device reads nothing.
  TDiskStream s(&d, 5);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.Read64(buf.data(), 512), 0);
}

TEST(ReadPath, EngineSectorsOf512OnA4096Medium) {
  TFaultyDrives d;
  const int i = d.AddDrive(64, 4096, 512);
  EXPECT_EQ(d.GetSectorsCount(i), 512);
  struct Case {
    Cardinal First, Count;
    std::vector<std::pair<Cardinal, Cardinal>> MediumReads;
  };
  const std::vector<Case> cases = {
      {9, 3, {{1, 1}}},                   // inside one medium sector: bytes 512..2047 of medium sector 1
      {6, 10, {{0, 1}, {1, 1}}},          // head from medium 0, medium 1 straight into the buffer, no tail
      {8, 16, {{1, 2}}},                  // aligned: one middle read
      {5, 21, {{0, 1}, {1, 2}, {3, 1}}},  // head, middle, tail
      {0, 3, {{0, 1}}},                   // tail only
  };
  for (const auto& c : cases) {
    d.Reads.clear();
    std::vector<uint8_t> buf(size_t(c.Count) * 512, 0xCC);
    ASSERT_TRUE(d.ReadSectors(i, c.First, c.Count, buf.data(), nullptr));
    EXPECT_EQ(buf, d.Expected(c.First, c.Count, 512)) << c.First;
    ASSERT_EQ(d.Reads.size(), c.MediumReads.size()) << c.First;
    for (size_t k = 0; k < c.MediumReads.size(); ++k) {
      EXPECT_EQ(d.Reads[k].First, c.MediumReads[k].first);
      EXPECT_EQ(d.Reads[k].Count, c.MediumReads[k].second);
    }
  }
  // A failed head skips the middle and the tail; the fallback then reports each engine sector of it.
  d.Reads.clear();
  d.BadSectors = {0};
  int calls = 0;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                            TOnReadSectorErrorAction&) { ++calls; };
  std::vector<uint8_t> buf(20 * 512);
  EXPECT_TRUE(d.ReadSectors(i, 6, 20, buf.data(), nullptr));
  EXPECT_EQ(d.Reads[0].First, 0u);
  EXPECT_EQ(d.Reads.size(), 1u + 20u);
  EXPECT_EQ(calls, 1 + 2);
  auto expected = d.Expected(6, 20, 512);
  std::fill(expected.begin(), expected.begin() + 2 * 512, 0);
  EXPECT_EQ(buf, expected);
}

TEST(ReadPath, EngineSectorsLargerThanTheMedium) {
  TFaultyDrives d;
  const int i = d.AddDrive(4096, 512, 2048);
  EXPECT_EQ(d.GetSectorsCount(i), 1024);
  std::vector<uint8_t> buf(3 * 2048);
  ASSERT_TRUE(d.ReadSectors(i, 5, 3, buf.data(), nullptr));
  EXPECT_EQ(buf, d.Expected(5 * 4, 12, 512));
  ASSERT_EQ(d.Reads.size(), 1u);
  EXPECT_EQ(d.Reads[0].First, 20u);
  EXPECT_EQ(d.Reads[0].Count, 12u);
  // A medium sector beyond 2^32 is read at its own place: past this disk's end, so refused, not wrapped.
  d.Reads.clear();
  std::string message;
  d.OnReadSectorError = AbortReads(&message);
  bool cancel = false;
  EXPECT_FALSE(d.ReadSectors(i, 0x40000000u, 1, buf.data(), &cancel));
  EXPECT_EQ(message, "Out of range read attempt.");
  EXPECT_TRUE(d.Reads.empty());
}

TEST(ReadPath, VolumeBeyond32BitSectorsIsRefusedNotWrapped) {
  TFaultyDrives d;
  const int disk = d.AddDrive(1000, 512, 512);
  auto* volumes = new TST_SimpleVolumes(&d);
  auto* v = new TSL_SimpleVolume(volumes);
  v->Name = "FAR";
  v->Sys = "NTFS";
  v->DiskAssigned = true;
  v->DiskIndex = disk;
  v->VolumeStart = (Int64(1) << 32) + 10;  // wraps to sector 10 on 32 bits
  v->VolumeSize = 100;
  auto* near = new TSL_SimpleVolume(volumes);
  near->DiskAssigned = true;
  near->DiskIndex = disk;
  near->VolumeStart = 100;
  near->VolumeSize = 100;
  d.CreateIndex(false);
  const int far = v->InternalIndex, close = near->InternalIndex;
  std::vector<std::string> messages;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg, bool,
                            TOnReadSectorErrorAction& Action) {
    messages.push_back(Msg);
    Action = rseaAbort;
  };
  std::vector<uint8_t> buf(512);
  bool cancel = false;
  EXPECT_FALSE(d.ReadSectors(far, 0, 1, buf.data(), &cancel));
  EXPECT_TRUE(d.Reads.empty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Out of range read attempt.");
  // A volume read through its disk reports once, with the disk's own index, not twice.
  ASSERT_TRUE(d.ReadSectors(close, 5, 1, buf.data(), nullptr));
  EXPECT_EQ(buf, d.Expected(105, 1, 512));
  d.BadSectors = {105};
  messages.clear();
  std::vector<Integer> reported;
  d.OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf*, TSector Sector, const std::string&, bool,
                            TOnReadSectorErrorAction&) {
    reported.push_back(Index);
    EXPECT_EQ(Sector, 105u);
  };
  EXPECT_TRUE(d.ReadSectors(close, 5, 1, buf.data(), nullptr));
  EXPECT_EQ(reported, (std::vector<Integer>{disk, disk}));
}

TEST(ReadPath, SystemReaderOnARealFile) {
  const fs::path dir = ScratchDir();
  const fs::path file = dir / "medium.bin";
  // The file ends 4096 bytes into the third 128 KB block of a read that starts at sector 10.
  const uint64_t size = (10 + 512) * 512 + 4096;
  ASSERT_EQ(Shell("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(file.string())), 0);
  TDrives d;
  auto* drives = new TST_PhysicalDrives(&d);
  auto* drive = new TST_PhysicalDrive(drives);
  drive->NTInterface = file.string();
  drive->Name = "file drive";
  drive->SectCnt = 5000;  // more than the file holds
  auto* small = new TST_PhysicalDrive(drives);
  small->NTInterface = file.string();
  small->SectCnt = 1000;
  d.CreateIndex(false);
  std::vector<TCall> calls;
  d.OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf*, TSector Sector, const std::string& Msg,
                            bool CanAbort, TOnReadSectorErrorAction& Action) {
    calls.push_back({Index, Sector, Msg, CanAbort});
    Action = rseaAbort;
  };
  std::vector<uint8_t> buf(600 * 512);
  bool cancel = false;
  EXPECT_FALSE(d.ReadSectors(0, 10, 600, buf.data(), &cancel));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Sector, 10u + 512 + 8);
  // What arrived before the failure is in the buffer.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 520 * 512), DdRead(file, 10 * 512, 520 * 512));
  calls.clear();
  cancel = false;
  EXPECT_FALSE(d.ReadSectors(1, 999, 2, buf.data(), &cancel));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Message, "Out of range read attempt.");
  EXPECT_EQ(calls[0].Sector, 999u);
  // A good read of the small drive goes through the kept handle.
  ASSERT_TRUE(d.ReadSectors(1, 3, 300, buf.data(), nullptr));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 300 * 512), DdRead(file, 3 * 512, 300 * 512));
  // A missing device node gives the system's message.
  drive->NTInterface = (dir / "absent").string();
  calls.clear();
  cancel = false;
  EXPECT_FALSE(d.ReadSectors(0, 0, 1, buf.data(), &cancel));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Message, "No such file or directory");
}

TEST(ReadPath, CallbackRunsWithTheLockReleased) {
  TFaultyDrives d;
  const int i = d.AddDrive(1000, 512, 512);
  d.BadSectors = {3};
  bool otherThreadRead = false;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                            TOnReadSectorErrorAction& Action) {
    // The "main thread" reads while the reader waits for its answer.
    std::thread t([&] {
      std::vector<uint8_t> b(512);
      otherThreadRead = d.ReadSectors(i, 500, 1, b.data(), nullptr);
    });
    t.join();
    Action = rseaAbort;
  };
  std::vector<uint8_t> buf(8 * 512);
  bool cancel = false;
  EXPECT_FALSE(d.ReadSectors(i, 0, 8, buf.data(), &cancel));
  EXPECT_TRUE(otherThreadRead);
  // An exception from the callback passes to the caller and leaves the lock usable.
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                            TOnReadSectorErrorAction&) { throw Exception("stop"); };
  EXPECT_THROW((void)d.ReadSectors(i, 0, 8, buf.data(), nullptr), Exception);
  std::thread t([&] { EXPECT_TRUE(d.ReadSectors(i, 100, 8, buf.data(), nullptr)); });
  t.join();
}

TEST(ReadPath, TwoThreadsNeverInterleave) {
  TFaultyDrives d;
  const int i = d.AddDrive(4096, 512, 512);
  d.DelayMicroseconds = 50;
  std::atomic<int> wrong{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> buf(64 * 512);
    for (int k = 0; k < 200; ++k) {
      const Cardinal first = gen() % 4000, count = 1 + gen() % 64;
      if (!d.ReadSectors(i, first, count, buf.data(), nullptr) ||
          !std::equal(buf.begin(), buf.begin() + count * 512, d.Medium.begin() + size_t(first) * 512))
        ++wrong;
    }
  };
  std::thread a(reader, 1), b(reader, 2);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(d.Interleaved);
}

TEST(ReadPath, TwoThreadsOnARealImage) {
  const fs::path img = FatFixture();
  KW_REQUIRE_BUILT(img);
  TDrives d;
  const int i = OpenImage(d, TRawDiskImageReader::DeviceNameFor(img.string()));
  ASSERT_GE(i, 0);
  const auto whole = ReadFile(img);
  std::atomic<int> wrong{0};
  auto reader = [&](unsigned seed) {
    std::mt19937 gen(seed);
    TDiskStream s(&d, i);  // one stream per thread
    std::vector<uint8_t> buf(70000);
    for (int k = 0; k < 300; ++k) {
      const Int64 off = gen() % (whole.size() - buf.size()), n = 1 + gen() % buf.size();
      s.Seek64(off, soFromBeginning);
      if (s.Read64(buf.data(), n) != n || !std::equal(buf.begin(), buf.begin() + n, whole.begin() + off)) ++wrong;
    }
  };
  std::thread a(reader, 3), b(reader, 4);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DiskStream, SeekRulesAndDetachment) {
  auto d = std::make_unique<TFaultyDrives>();
  const int i = d->AddDrive(2048, 512, 512);  // 1 MB
  TDiskStream s(d.get(), i);
  EXPECT_EQ(s.GetSize(), 1048576);
  EXPECT_EQ(s.Seek64(-10, soFromEnd), 1048566);
  EXPECT_EQ(s.Seek64(10, soFromEnd), 1048566);
  EXPECT_EQ(s.Seek64(-5, soFromBeginning), 1048566);
  EXPECT_EQ(s.Seek64(2000000, soFromBeginning), 1048576);
  EXPECT_EQ(s.Seek64(-2000000, soFromCurrent), 0);
  EXPECT_EQ(s.Seek64(1048570, soFromBeginning), 1048570);
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(s.Read64(buf.data(), 100), 6);
  // The unit routine zero-fills what the stream cannot give and never fails; the stream counts the sector
  // the read path filled.
  d->BadSectors = {5};
  std::vector<uint8_t> sectors(8 * 512, 0xCC);
  EXPECT_EQ(s.FilledSectors(), 0);
  EXPECT_TRUE(ReadSectors(s, 2, 512, 8, sectors.data(), BAD_SECTOR_READ_REPEAT, nullptr));
  auto expected = d->Expected(2, 8, 512);
  std::fill(expected.begin() + 3 * 512, expected.begin() + 4 * 512, 0);
  EXPECT_EQ(sectors, expected);
  EXPECT_EQ(s.FilledSectors(), 1);
  // Destroying the tree detaches the stream, which then reads nothing.
  d.reset();
  EXPECT_EQ(s.Drives(), nullptr);
  s.Seek64(0, soFromBeginning);
  EXPECT_EQ(s.Read64(buf.data(), 10), 0);
}
