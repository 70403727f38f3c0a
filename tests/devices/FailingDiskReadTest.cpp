// A real block device with unreadable sectors (a FUSE file under a read-only loop device): the read path gets
// every readable sector, asks once per unreadable area, and never asks the disk for a bad sector again.
#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "DevicesTestSupport.h"
#include "engine/devices/KWMediumReads.h"
#include "engine/devices/KWParallelReads.h"
#include "tests/common/FailingDisk.h"

using namespace kw;
using namespace kwtest;

namespace {

constexpr Cardinal SECTORS = 16384;  // 8 MiB

struct TQuestion {
  Integer Index;
  TSector Sector;
  std::string Message;
};

std::vector<uint8_t> FileBytes(const fs::path& File) {
  std::ifstream In(File, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// What the tree should give: the image with the bad runs as zeros.
std::vector<uint8_t> WithZeros(std::vector<uint8_t> Bytes, const std::vector<TFailingDisk::TRun>& Bad) {
  for (const auto& R : Bad) std::fill(Bytes.begin() + R.First * 512, Bytes.begin() + (R.Last + 1) * 512, 0);
  return Bytes;
}

// The device read as the scan's shared path reads it: blocks of 256 sectors, each through the locked path.
std::vector<uint8_t> ReadAll(TDrives& D, Integer Index, Cardinal& Filled) {
  std::vector<uint8_t> out(size_t(SECTORS) * 512);
  Filled = 0;
  for (Cardinal s = 0; s < SECTORS; s += 256) {
    Cardinal f = 0;
    EXPECT_TRUE(D.ReadSectors(Index, s, 256, out.data() + size_t(s) * 512, nullptr, &f));
    Filled += f;
  }
  return out;
}

}  // namespace

TEST(FailingDiskRead, EveryReadableSectorComesOneQuestionPerAreaAndBadSectorsAreNeverReadAgain) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  // An area inside one cache page, one across a page's end and the end of a read (asked once all the same),
  // and a sector alone.
  const std::vector<TFailingDisk::TRun> bad = {{3001, 3019}, {6140, 6150}, {9000, 9000}};
  TFailingDisk disk(image, bad);
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  const std::vector<uint8_t> expected = WithZeros(FileBytes(image), bad);
  const size_t badSectors = 19 + 11 + 1;

  for (const bool asImage : {false, true}) {
    SCOPED_TRACE(asImage ? "the FUSE file opened as an image" : "the loop device as a physical drive");
    TDrives d;
    Integer index = 0;
    if (asImage) {
      index = OpenImage(d, std::string(VirtualDiskImagesPrefix) + "raw\\" + disk.File().string());
      ASSERT_GE(index, 0);
    } else {
      auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
      drive->NTInterface = disk.Device();
      drive->Name = "failing drive";
      drive->SectCnt = SECTORS;
      d.CreateIndex(false);
    }
    std::vector<TQuestion> asked;
    d.OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf*, TSector Sector, const std::string& Msg, bool,
                              TOnReadSectorErrorAction& Action) {
      asked.push_back({Index, Sector, Msg});
      Action = rseaIgnore;
    };
    disk.ResetCount();
    Cardinal filled = 0;
    EXPECT_EQ(ReadAll(d, index, filled), expected);
    EXPECT_EQ(filled, badSectors);
    ASSERT_EQ(asked.size(), 3u);
    for (size_t i = 0; i < bad.size(); ++i) {
      EXPECT_EQ(asked[i].Sector, bad[i].First);
      EXPECT_EQ(asked[i].Message.rfind("Input/output error", 0), 0u) << asked[i].Message;
    }
    // An area names its sectors; a sector alone is only the system's reason.
    EXPECT_NE(asked[0].Message.find("sectors 3001 to 3019 (19 sectors)"), std::string::npos) << asked[0].Message;
    EXPECT_EQ(asked[2].Message, "Input/output error");
    // Each bad sector is read alone once, after the read of the piece that failed; on the device node the first
    // failure goes through the page cache, whose readahead and retry of the page reach a few sectors more often.
    EXPECT_LE(disk.FailingReads(), 2 * badSectors);
    if (asImage)
      for (const auto& [sector, times] : disk.FailingReadsPerSector()) EXPECT_LE(times, 2u) << "sector " << sector;

    // A second pass, a sector beside a bad one, and the scan's lock-free reader: nothing fails, nobody is asked,
    // the answered sectors are zeros and still counted.
    disk.ResetCount();
    asked.clear();
    EXPECT_EQ(ReadAll(d, index, filled), expected);
    EXPECT_EQ(filled, badSectors);
    std::vector<uint8_t> one(512);
    ASSERT_TRUE(d.ReadSectors(index, 3020, 1, one.data(), nullptr));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), expected.begin() + 3020 * 512));
    if (!asImage) {
      auto parallel = OpenParallelReader(d, index);
      ASSERT_TRUE(parallel);
      std::vector<uint8_t> chunk(1024 * 512);
      ASSERT_TRUE(parallel->ReadSectors(2048, 1024, chunk.data()));
      EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), expected.begin() + 2048 * 512));
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(disk.FailingReads(), 0u);
  }
}

// A read the user aborts stops; the area is asked about again on the next read, without reading the disk, and
// Retry reads it from the disk again.
TEST(FailingDiskRead, AbortAsksAgainLaterAndRetryReadsTheAreaAgain) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  const std::vector<TFailingDisk::TRun> bad = {{100, 103}};
  TFailingDisk disk(image, bad);
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  TDrives d;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
  drive->NTInterface = disk.Device();
  drive->SectCnt = SECTORS;
  d.CreateIndex(false);
  std::vector<TOnReadSectorErrorAction> answers = {rseaAbort, rseaRetry, rseaIgnore};
  std::vector<Cardinal> asked;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector Sector, const std::string&, bool,
                            TOnReadSectorErrorAction& Action) {
    asked.push_back(Sector);
    Action = answers.at(asked.size() - 1);
  };
  std::vector<uint8_t> buf(256 * 512);
  bool cancel = false;
  EXPECT_FALSE(d.ReadSectors(0, 0, 256, buf.data(), &cancel));
  EXPECT_TRUE(cancel);
  const size_t afterAbort = disk.FailingReads();
  cancel = false;
  Cardinal filled = 0;
  EXPECT_TRUE(d.ReadSectors(0, 0, 256, buf.data(), &cancel, &filled));
  EXPECT_EQ(asked, (std::vector<Cardinal>{100, 100, 100}));
  EXPECT_EQ(filled, 4u);
  // Asked again after the abort without a read; the retry read each sector of the area once more, alone.
  EXPECT_EQ(disk.FailingReads() - afterAbort, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 100 * 512, buf.begin() + 104 * 512), std::vector<uint8_t>(4 * 512, 0));
}

// Readers at once on a slow failing disk (the scan's readers, the tree's): the one that narrows a failed piece down
// leaves its bad blocks known to the others before they ask the disk for them, so each bad sector is asked for
// alone once. Only the pieces in flight before any read failed reach it beside that.
TEST(FailingDiskRead, ReadersAtOnceAskForEachBadSectorAloneOnce) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  const std::vector<TFailingDisk::TRun> bad = {{2100, 2111}, {2500, 2500}};
  TFailingDisk disk(image, bad, {.DelayMs = 40});
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  const std::vector<uint8_t> expected = WithZeros(FileBytes(image), bad);
  TUnreadableSectors::Global().Clear();
  for (const bool careful : {false, true}) {
    SCOPED_TRACE(careful ? "a medium known to fail" : "a medium that looked intact");
    TReadOnlyDevice dev;
    std::string why;
    ASSERT_TRUE(dev.Open(disk.File().string(), why)) << why;
    if (careful) TUnreadableSectors::Global().SetFailing(dev.MediumKey());
    disk.ResetCount();
    constexpr int READERS = 4;
    constexpr size_t FIRST = 2048 * 512, COUNT = 512 * 512;
    std::vector<std::vector<uint8_t>> got(READERS, std::vector<uint8_t>(COUNT));
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i)
      readers.emplace_back([&, i] { (void)ReadMedium(dev, got[i].data(), COUNT, FIRST, 64 * 1024, nullptr); });
    for (auto& t : readers) t.join();
    for (int i = 0; i < READERS; ++i)
      EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), expected.begin() + FIRST)) << "reader " << i;
    std::map<uint64_t, unsigned> alone;
    for (const auto& r : disk.Reads())
      if (r.Failed && r.Length == 512) ++alone[r.Offset / 512];
    EXPECT_EQ(alone.size(), 13u);
    for (const auto& [sector, times] : alone) EXPECT_EQ(times, 1u) << "sector " << sector << " asked alone";
    for (const auto& [sector, times] : disk.FailingReadsPerSector())
      EXPECT_LE(times, careful ? 2u : READERS + 1u) << "sector " << sector;
    TUnreadableSectors::Global().Clear();
  }
}

namespace {

// Bad runs of 8 sectors (a 4 KiB page each), every Period sectors from First, Count of them.
std::vector<TFailingDisk::TRun> Every(uint64_t First, uint64_t Period, uint64_t Length, int Count) {
  std::vector<TFailingDisk::TRun> r;
  for (int i = 0; i < Count; ++i) r.push_back({First + i * Period, First + i * Period + Length - 1});
  return r;
}

struct TAreaCase {
  const char* Name;
  std::vector<TFailingDisk::TRun> Bad;
  // Failing reads allowed over the whole read, beside two per bad sector; 0: two per bad sector alone.
  size_t MostFailing;
  size_t Untried;  // sectors the questions say were not read, at least
};

}  // namespace

// Large bad areas on a device that looked intact, read as the scan reads it: every readable sector comes, one
// question per area, and each bad sector is asked for alone at most once. An area bad throughout costs a few
// failing reads however large, and most of it is never read (the question says how much); a zone where bad and
// readable sectors alternate gives every readable sector, whatever its rhythm.
TEST(FailingDiskRead, LargeAreasCostFewReadsAndAlternatingZonesGiveEveryReadableSector) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  const std::vector<TAreaCase> cases = {
      {"a solid area of 4,096 sectors", {{5003, 9098}}, 48, 4000},
      {"two solid areas 600 sectors apart", {{2051, 3100}, {3701, 5400}}, 60, 2700},
      // A sector alone first: the area is found by reads around the page cache, whose read-ahead would reach
      // the end of the device.
      {"a solid area at the device's end", {{100, 100}, {15000, SECTORS - 1}}, 25, 1300},
      {"every fourth page bad", Every(4000, 32, 8, 26), 0, 0},
      {"every other sector bad", Every(7001, 2, 1, 150), 0, 0},
      {"a bad page every 9 sectors", Every(9001, 17, 8, 60), 0, 0},
  };
  for (const TAreaCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUnreadableSectors::Global().Clear();
    TFailingDisk disk(image, c.Bad);
    KW_REQUIRE(disk.Missing());
    ASSERT_TRUE(disk.Ok()) << disk.Why();
    TDrives d;
    auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
    drive->NTInterface = disk.Device();
    drive->SectCnt = SECTORS;
    d.CreateIndex(false);
    std::vector<TQuestion> asked;
    d.OnReadSectorError = [&](TDrives*, Integer Index, TStaticLeaf*, TSector Sector, const std::string& Msg, bool,
                              TOnReadSectorErrorAction& Action) {
      asked.push_back({Index, Sector, Msg});
      Action = rseaIgnore;
    };
    disk.ResetCount();
    Cardinal filled = 0;
    const std::vector<uint8_t> expected = WithZeros(FileBytes(image), c.Bad);
    const std::vector<uint8_t> got = ReadAll(d, 0, filled);
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); i += 512)
      wrong += !std::equal(got.begin() + i, got.begin() + i + 512, expected.begin() + i);
    EXPECT_EQ(wrong, 0u) << "sectors not as the disk holds them (bad ones as zeros)";
    size_t badSectors = 0;
    for (const auto& r : c.Bad) badSectors += r.Last - r.First + 1;
    EXPECT_EQ(filled, badSectors);
    std::map<uint64_t, unsigned> alone;
    for (const auto& r : disk.Reads())
      if (r.Failed && r.Length == 512) ++alone[r.Offset / 512];
    for (const auto& [sector, times] : alone) EXPECT_EQ(times, 1u) << "sector " << sector << " asked alone";
    if (c.MostFailing) EXPECT_LE(disk.FailingReads(), c.MostFailing);
    else EXPECT_LE(disk.FailingReads(), 2 * badSectors);
    // One question per area, naming its first sector; a solid area's says how much of it was not read.
    ASSERT_EQ(asked.size(), c.Bad.size());
    size_t untried = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].Sector, c.Bad[i].First);
      const size_t at = asked[i].Message.find("To spare the disk, ");
      if (at != std::string::npos) untried += std::stoul(asked[i].Message.substr(at + 19));
    }
    if (c.Untried) EXPECT_GE(untried, c.Untried) << asked[0].Message;
    else EXPECT_EQ(untried, 0u) << asked[0].Message;
    std::printf("[ measured ] %s: %zu bad sectors, %zu failing reads of %zu requests, %zu sectors not read\n",
                c.Name, badSectors, disk.FailingReads(), disk.Reads().size(), untried);
  }
  TUnreadableSectors::Global().Clear();
}

// Retry on a solid area reads every sector of it again, one at a time (the sectors never read among them), and
// asks again; Ignore then gives it as zeros without another read.
TEST(FailingDiskRead, RetryOnASolidAreaReadsItsInterior) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  const std::vector<TFailingDisk::TRun> bad = {{1001, 3048}};
  TUnreadableSectors::Global().Clear();
  TFailingDisk disk(image, bad);
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  TDrives d;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&d));
  drive->NTInterface = disk.Device();
  drive->SectCnt = SECTORS;
  d.CreateIndex(false);
  std::vector<TOnReadSectorErrorAction> answers = {rseaRetry, rseaIgnore};
  std::vector<std::string> asked;
  d.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string& Msg, bool,
                            TOnReadSectorErrorAction& Action) {
    asked.push_back(Msg);
    Action = answers.at(std::min(asked.size(), answers.size()) - 1);
  };
  Cardinal filled = 0;
  const std::vector<uint8_t> expected = WithZeros(FileBytes(image), bad);
  EXPECT_EQ(ReadAll(d, 0, filled), expected);
  EXPECT_EQ(filled, 2048u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("To spare the disk"), std::string::npos) << asked[0];
  // Asked again after reading every sector: none is left untried.
  EXPECT_EQ(asked[1].find("To spare the disk"), std::string::npos) << asked[1];
  EXPECT_NE(asked[1].find("sectors 1001 to 3048 (2048 sectors)"), std::string::npos) << asked[1];
  std::map<uint64_t, unsigned> alone;
  for (const auto& r : disk.Reads())
    if (r.Failed && r.Length == 512) ++alone[r.Offset / 512];
  EXPECT_EQ(alone.size(), 2048u) << "the retry reads every sector of the area alone";
  for (const auto& [sector, times] : alone) EXPECT_LE(times, 2u) << "sector " << sector;
  disk.ResetCount();
  EXPECT_EQ(ReadAll(d, 0, filled), expected);
  EXPECT_EQ(disk.FailingReads(), 0u);
  EXPECT_EQ(asked.size(), 2u);
  TUnreadableSectors::Global().Clear();
}

// Readers meeting one bad area at once: each reads the disk from its start in the scan's pieces, one after
// another, and all of them come to the area together; into a page-aligned ring as the scan's readers (whose
// pieces go around the cache) and into plain buffers (whose pieces go through it, each with its next one read
// ahead). However their reads fall in the kernel (it varies from run to run), the area is asked for once in the
// pieces they held, each bad sector alone once, and every readable sector comes; each time on a fresh attach of
// the disk, with nothing of it cached.
TEST(FailingDiskRead, ReadersMeetingOneAreaAtOnceHoldTheBoundEveryTime) {
  constexpr size_t DISK_BYTES = size_t(64) << 20, PIECE = size_t(512) << 10;
  constexpr int READERS = 4, REPETITIONS = 5;
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(DISK_BYTES) + " /dev/urandom > " + Quote(image.string())), 0);
  // A solid area of 2,048 sectors far into the disk, across pieces.
  const std::vector<TFailingDisk::TRun> bad = {{100101, 102148}};
  const std::vector<uint8_t> expected = WithZeros(FileBytes(image), bad);
  for (int rep = 1; rep <= 2 * REPETITIONS; ++rep) {
    const bool aligned = rep <= REPETITIONS;
    SCOPED_TRACE("repetition " + std::to_string(rep) + (aligned ? ", aligned" : ", plain buffers"));
    TUnreadableSectors::Global().Clear();
    TFailingDisk disk(image, bad, {.DelayMs = 20});
    KW_REQUIRE(disk.Missing());
    ASSERT_TRUE(disk.Ok()) << disk.Why();
    disk.ResetCount();
    std::vector<size_t> wrong(READERS, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i)
      readers.emplace_back([&, i] {
        TReadOnlyDevice dev;
        std::string why;
        if (!dev.Open(disk.Device(), why)) {
          wrong[i] = DISK_BYTES / 512;
          return;
        }
        std::unique_ptr<uint8_t, void (*)(void*)> ring(static_cast<uint8_t*>(AllocAlignedBuffer(PIECE + 512)),
                                                       FreeAlignedBuffer);
        uint8_t* const piece = ring.get() + (aligned ? 0 : 512);
        for (size_t at = 0; at < DISK_BYTES; at += PIECE) {
          // As the scan's readers do, each has its next piece read ahead.
          if (at + PIECE < DISK_BYTES) ExpectMedium(dev, at + PIECE, PIECE);
          const TMediumReadResult r = ReadMedium(dev, piece, PIECE, at, PIECE, nullptr);
          if (r.Failed) {
            wrong[i] += (DISK_BYTES - at) / 512;
            return;
          }
          for (size_t s = 0; s < PIECE; s += 512)
            wrong[i] += !std::equal(piece + s, piece + s + 512, expected.begin() + at + s);
        }
      });
    for (auto& t : readers) t.join();
    for (int i = 0; i < READERS; ++i) EXPECT_EQ(wrong[i], 0u) << "sectors reader " << i << " did not get as the disk holds them";
    // Only the piece where the first of them met the area and the next one it expected are asked through the
    // cache, each sector once, and again only the page a reader waiting in the kernel asks for itself. Readers
    // that set up pages between each other's had the kernel ask a piece in as many small requests as their
    // pages interleaved (81 failing reads on a busy machine); the read-ahead's large pages, read again block by
    // block for every waiting reader, asked the same sectors hundreds of times.
    constexpr uint64_t PIECE_SECTORS = PIECE / 512;
    const uint64_t firstPiece = bad.front().First / PIECE_SECTORS * PIECE_SECTORS;
    std::map<uint64_t, unsigned> alone;
    std::vector<bool> asked(DISK_BYTES / 512, false);
    size_t again = 0;
    std::string failed;
    for (const auto& r : disk.Reads()) {
      if (!r.Failed) continue;
      const uint64_t first = r.Offset / 512, end = (r.Offset + r.Length) / 512;
      failed += " " + std::to_string(first) + "+" + std::to_string(end - first);
      if (r.Length == 512) {
        ++alone[first];
        continue;
      }
      EXPECT_TRUE(first >= firstPiece && end <= firstPiece + 2 * PIECE_SECTORS)
          << "a failing request outside the readers' pieces: " << first << "+" << end - first;
      bool fresh = false;
      for (uint64_t s = first; s < end && s < asked.size(); ++s) {
        fresh |= !asked[s];
        asked[s] = true;
      }
      again += !fresh;
    }
    for (const auto& [sector, times] : alone) EXPECT_EQ(times, 1u) << "sector " << sector << " asked alone";
    EXPECT_LE(again, size_t(READERS)) << "failing requests in order:" << failed;
    EXPECT_LE(disk.FailingReads(), 40u) << "failing requests in order:" << failed;
    std::printf("[ measured ] repetition %d: %zu failing reads of %zu requests, %zu asked again\n", rep,
                disk.FailingReads(), disk.Reads().size(), again);
  }
  TUnreadableSectors::Global().Clear();
}
