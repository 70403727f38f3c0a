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
      EXPECT_EQ(asked[i].Message, "Input/output error");
    }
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
  // Asked again after the abort without a read; the retry read the block holding them and each bad sector once
  // more.
  EXPECT_EQ(disk.FailingReads() - afterAbort, 1u + 4u);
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
