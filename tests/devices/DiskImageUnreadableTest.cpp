// Images of failing and of large disks, as root on real block devices: an image of a disk with unreadable
// sectors (a FUSE file under a read-only loop device) records where they lie in its descriptor, and read back
// gives them as zeros counted as filled, without a question, as the read-error memory gives a disk's; a region
// of a sparse 3 TiB disk past sector 2^32 is imaged at its own address and reads back as dd reads it.
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "DevicesTestSupport.h"
#include "engine/devices/KWMediumReads.h"
#include "tests/common/FailingDisk.h"
#include "tests/common/LoopDevice.h"

using namespace kw;
using namespace kwtest;

namespace {

constexpr Cardinal SECTORS = 16384;  // 8 MiB

std::vector<uint8_t> FileBytes(const fs::path& File) {
  std::ifstream In(File, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The whole device in reads of 256 sectors through the locked path; Filled counts the zeros given for it.
std::vector<uint8_t> ReadAll(TDrives& D, Integer Index, TSector First, TSector Count, Cardinal& Filled) {
  std::vector<uint8_t> out(size_t(Count) * 512);
  Filled = 0;
  for (TSector s = 0; s < Count; s += 256) {
    const Cardinal n = Cardinal(std::min<TSector>(256, Count - s));
    Cardinal f = 0;
    EXPECT_TRUE(D.ReadSectors(Index, First + s, n, out.data() + size_t(s) * 512, nullptr, &f));
    Filled += f;
  }
  return out;
}

std::string Section(const fs::path& Kwi) {
  const std::string text = ReadTextFile(Kwi);
  const size_t at = text.find(std::string("[") + UnreadableSection + "]");
  return at == std::string::npos ? std::string() : text.substr(at);
}

}  // namespace

TEST(DiskImageOfAFailingDisk, RecordsItsUnreadableSectorsAndReadsThemAsZerosLetGo) {
  const fs::path dir = ScratchDir();
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(Shell("head -c " + std::to_string(size_t(SECTORS) * 512) + " /dev/urandom > " + Quote(image.string())), 0);
  // Sectors of zeros beside a bad area in the same read: readable zeros are not taken for unreadable ones.
  ASSERT_EQ(Shell("dd if=/dev/zero of=" + Quote(image.string()) + " bs=512 seek=3020 count=30 conv=notrunc status=none"),
            0);
  // An area inside one read, one across two reads, a sector alone, and the device's last sector.
  const std::vector<TFailingDisk::TRun> bad = {{3001, 3019}, {6140, 6150}, {9000, 9000}, {SECTORS - 1, SECTORS - 1}};
  const std::vector<TUnreadableSectorRun> runs = {{3001, 19}, {6140, 11}, {9000, 1}, {SECTORS - 1, 1}};
  TFailingDisk disk(image, bad);
  KW_REQUIRE(disk.Missing());
  ASSERT_TRUE(disk.Ok()) << disk.Why();
  std::vector<uint8_t> expected = FileBytes(image);
  for (const auto& r : bad) std::fill(expected.begin() + r.First * 512, expected.begin() + (r.Last + 1) * 512, 0);

  TDrives source;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&source));
  drive->NTInterface = disk.Device();
  drive->Name = "failing drive";
  drive->SectCnt = SECTORS;
  source.CreateIndex(false);
  int questions = 0;
  source.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                 TOnReadSectorErrorAction& Action) {
    ++questions;
    Action = rseaIgnore;
  };
  const fs::path kwi = dir / "failing.kwi";
  TDiskImageWriter writer;
  ASSERT_EQ(writer.CopyDisk(kwi.string(), 1, 0, SECTORS, 0, source.GetItemIdByIndex(0), &source), cdrOk);
  EXPECT_EQ(questions, 4);
  EXPECT_EQ(writer.LastBadSectors, 19 + 11 + 1 + 1);
  EXPECT_EQ(writer.LastBadRuns, runs);
  // The descriptor's own section, as the format's readers pass over it.
  EXPECT_EQ(Section(kwi), "[UNREADABLE]\r\nCOUNT=4\r\nRUN1=3001,19\r\nRUN2=6140,11\r\nRUN3=9000,1\r\nRUN4=16383,1\r\n");
  EXPECT_EQ(TDiskImageReader::ReadUnreadableRuns(kwi.string()), runs);

  // Read back: the recorded sectors are zeros counted as filled, nobody is asked; a reader that refuses zeros
  // is refused there and nowhere else.
  {
    TDrives back;
    const int b = OpenImage(back, kwi.string());
    ASSERT_GE(b, 0);
    int asked = 0;
    back.OnReadSectorError = [&](TDrives*, Integer, TStaticLeaf*, TSector, const std::string&, bool,
                                 TOnReadSectorErrorAction& Action) {
      ++asked;
      Action = rseaIgnore;
    };
    Cardinal filled = 0;
    EXPECT_EQ(ReadAll(back, b, 0, SECTORS, filled), expected);
    EXPECT_EQ(filled, 32u);
    EXPECT_EQ(asked, 0);
    std::vector<uint8_t> buf(512 * 100);
    Cardinal f = 0;
    ASSERT_TRUE(back.ReadSectors(b, 3019, 2, buf.data(), nullptr, &f));
    EXPECT_EQ(f, 1u);
    ASSERT_TRUE(back.ReadSectors(b, 3020, 40, buf.data(), nullptr, &f));
    EXPECT_EQ(f, 0u);
    {
      // As a mirror's reader refuses them, inside the tree's read.
      const TMediumReadScope read(nullptr);
      const TZerosRefusedScope refused;
      EXPECT_FALSE(back.InternalReadSectors(b, 6100, 100, buf.data(), nullptr));
      EXPECT_TRUE(back.InternalReadSectors(b, 6151, 40, buf.data(), nullptr));
    }
  }
  // Without the record the image reads as it did before it had one: its zeros are data.
  ASSERT_TRUE(TDiskImageReader::WriteUnreadableRuns(kwi.string(), {}));
  EXPECT_EQ(Section(kwi), "");
  EXPECT_TRUE(TDiskImageReader::ReadUnreadableRuns(kwi.string()).empty());
  TDrives plain;
  const int p = OpenImage(plain, kwi.string());
  ASSERT_GE(p, 0);
  Cardinal filled = 0;
  EXPECT_EQ(ReadAll(plain, p, 0, SECTORS, filled), expected);
  EXPECT_EQ(filled, 0u);
}

// Damaged or foreign entries of the record are passed over; overlapping ones are one run.
TEST(DiskImageOfAFailingDisk, RecordEntriesThatMakeNoRunArePassedOver) {
  const fs::path kwi = ScratchDir() / "hand.kwi";
  {
    std::ofstream out(kwi, std::ios::binary);
    out << "[SIGNATURE]\r\nSIGNATURE=" << MainFileSign << "\r\n[UNREADABLE]\r\nCOUNT=99\r\nRUN1=100,10\r\nRUN2=105,10\r\n"
        << "RUN3=x,1\r\nRUN4=7,0\r\nRUN5=18446744073709551615,2\r\nRUN6=50\r\nOTHER=1,1\r\nRUN7=4294967296,3\r\n";
  }
  const std::vector<TUnreadableSectorRun> want = {{100, 15}, {4294967296, 3}};
  EXPECT_EQ(TDiskImageReader::ReadUnreadableRuns(kwi.string()), want);
}

// A 3 TiB sparse disk (more than 2^32 sectors of 512 bytes) under a loop device: a region past sector 2^32 is
// imaged at its own address, keeps it through a session, and reads back as dd reads the device.
TEST(DiskImageOfALargeDisk, RegionPastTwoToThe32EqualsDd) {
  KW_REQUIRE(MissingRoot());
  const fs::path dir = ScratchDir();
  const fs::path disk = dir / "3tib.img";
  ASSERT_EQ(Shell("truncate -s 3T " + Quote(disk.string())), 0);
  const TSector total = (TSector(3) << 40) / 512;
  const TSector at = (TSector(1) << 32) + 1000;  // 2 TiB + 500 KiB
  // Random data across the region and a little before it; holes elsewhere. Sector 1000 holds other bytes,
  // which a read that wrapped at 32 bits would give.
  {
    std::mt19937 gen(7);
    std::vector<uint8_t> data(size_t(3000) * 512);
    for (auto& b : data) b = uint8_t(gen());
    std::fstream f(disk, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff((at - 500) * 512));
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    f.seekp(std::streamoff(1000 * 512));
    f.write(reinterpret_cast<const char*>(data.data()), 1 << 20);
  }
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  ASSERT_LT(uint64_t(st.st_blocks) * 512, uint64_t(16) << 20) << "the 3 TiB file is not sparse here";
  TLoopDevice loop(disk, "-r");
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();

  TDrives source;
  auto* drive = new TST_PhysicalDrive(new TST_PhysicalDrives(&source));
  drive->NTInterface = loop.Device();
  drive->Name = "3 TiB drive";
  drive->SectCnt = Int64(total);
  source.CreateIndex(false);
  const TSector first = at - 100, count = 2500;
  const fs::path kwi = dir / "region.kwi";
  TDiskImageWriter writer;
  ASSERT_EQ(writer.CopyDisk(kwi.string(), 2, 0, count, first, source.GetItemIdByIndex(0), &source), cdrOk);
  EXPECT_EQ(writer.LastBadSectors, 0);
  EXPECT_EQ(Section(kwi), "");
  TDiskImageVolumeInfo info;
  ASSERT_TRUE(TDiskImageReader::GetVolumeInfo(writer.LastImageFiles.at(0), info));
  EXPECT_EQ(info.StartSector, Int64(first));
  EXPECT_EQ(info.SectorsCount, Int64(count));
  EXPECT_EQ(info.DiskSectorsCount, Int64(total));

  TDrives back;
  const int b = OpenImage(back, kwi.string());
  ASSERT_GE(b, 0);
  auto* node = dynamic_cast<TST_DiskImage*>(back.GetItem(b));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->FImageStartSector, first);
  EXPECT_EQ(node->FImageSectorsCount, count);
  EXPECT_EQ(back.GetSectorsCount(b), Int64(total));
  Cardinal filled = 0;
  EXPECT_EQ(ReadAll(back, b, first, count, filled), DdRead(loop.Device(), first * 512, count * 512));
  EXPECT_EQ(filled, 0u);

  // Stored in a session, the image's 32-bit fields carry the mark; opened again it has its own range.
  TMemoryStream stored;
  node->SaveToStream(stored);
  stored.SetPosition(0);
  TST_DiskImage loaded;
  loaded.LoadFromStream(stored, [](const TStaticClass& C) { return C.Version; });
  EXPECT_EQ(loaded.FImageStartSector, TSector(UINT32_MAX));
  EXPECT_EQ(loaded.FImageSectorsCount, count);
  std::string err;
  ASSERT_TRUE(loaded.Open(err)) << err;
  EXPECT_EQ(loaded.FImageStartSector, first);
}
