#include "partaccess/DriveAccess.h"
#include "partaccess/LogTrace.h"

#include "PaTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

using namespace kw::tessivar;
using namespace patest;

TEST(DriveAccessTest, SizeTexts) {
  struct Case {
    uint64_t Size;
    const char* Text;
  } cases[] = {
      {0, "0.0 Bytes"},
      {999, "999.0 Bytes"},
      {1000, "1000.0 Bytes"},
      {1001, "1.0 KB"},
      {1500000, "1.5 MB"},
      {1000000000000ull, "1000.0 GB"},
      {1000000000001ull, "1.0 TB"},
      {500107862016ull, "500.1 GB"},
      {67108864, "67.1 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSizeText(c.Size), c.Text) << c.Size;
  char small[5];
  uint64_t size = 1500000;
  EXPECT_EQ(FormatSizeText(&size, small, sizeof small), 4);
  EXPECT_STREQ(small, "1.5 ");
}

TEST(DriveAccessTest, ChsConversions) {
  tag_driveinfo d;
  d.iLastHead = 254;
  d.iSectorsPerTrack = 63;
  EXPECT_EQ(ChsToLba(0, 0, 0, &d), 0u);
  EXPECT_EQ(ChsToLba(0, 0, 1, &d), 0u);
  EXPECT_EQ(ChsToLba(1, 0, 1, &d), 16065u);
  EXPECT_EQ(ChsToLba(1, 0, 0, &d), 16065u);  // sectors per cylinder, as the search asks for them
  const struct {
    uint64_t Lba, Cylinder, Head, Sector;
  } chs[] = {{0, 0, 0, 1}, {16450560, 1023, 254, 63}, {16450559, 1023, 254, 63}, {16066, 1, 0, 2}};
  ChsTriple t;
  for (const auto& c : chs) {
    LbaToChs(&d, c.Lba, &t);
    EXPECT_EQ(t.Cylinder, c.Cylinder) << c.Lba;
    EXPECT_EQ(t.Head, c.Head) << c.Lba;
    EXPECT_EQ(t.Sector, c.Sector) << c.Lba;
  }
  // A zero geometry never divides by zero.
  tag_driveinfo zero;
  zero.iSectorsPerTrack = 0;
  LbaToChs(&zero, 5, &t);
  EXPECT_EQ(t.Cylinder, 1023u);
}

class ImageRowTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearDriveTable();
    image = dir.Path() / "disk.img";
    // 64 sectors, each filled with its own number.
    std::string data(64 * 512, '\0');
    for (int s = 0; s < 64; ++s) memset(&data[size_t(s) * 512], s + 1, 512);
    WriteFile(image, data);
    tag_localdriveinfo row;
    row.iObjectType = 1;
    PutText(row.oIntName, sizeof row.oIntName, image.c_str());
    PutText(row.oExtName, sizeof row.oExtName, "Image");
    row.iLength = data.size();
    ASSERT_TRUE(AddObjectInfo(row));
  }
  void TearDown() override { ClearDriveTable(); }

  TempDir dir;
  fs::path image;
};

TEST_F(ImageRowTest, OpenAndReadSectors) {
  ASSERT_EQ(DriveCount(), 1u);
  EXPECT_EQ(DriveRow(0)->iIndex, 0);
  EXPECT_EQ(DriveRow(1), nullptr);
  EXPECT_EQ(DriveRow(-1), nullptr);
  tag_driveinfo bad;
  EXPECT_FALSE(InitDriveInfo(0, 1, &bad));
  EXPECT_FALSE(InitDriveInfo(0, -1, &bad));
  EXPECT_EQ(bad.handle, -1);

  tag_driveinfo d;
  ASSERT_TRUE(InitDriveInfo(0, 0, &d));
  EXPECT_EQ(d.iSizeBytes, 64u * 512);
  EXPECT_EQ(d.iSizeSectors, 64u);
  EXPECT_EQ(d.iBytesPerSector, 512u);
  EXPECT_EQ(d.iSectorsPerTrack, 63u);  // plain files get the usual 255/63 geometry
  EXPECT_EQ(d.iLastHead, 254u);
  EXPECT_STREQ(d.name, "Image");

  std::vector<uint8_t> out(6 * 512, 0xEE);
  EXPECT_TRUE(ReadSectors(0, &d, 3, 0, out.data()));
  EXPECT_EQ(out[0], 0xEE);  // count 0 reads nothing
  ASSERT_TRUE(ReadSectors(0, &d, 3, 5, out.data()));
  for (int s = 0; s < 5; ++s) EXPECT_EQ(out[size_t(s) * 512 + 100], s + 4) << s;
  EXPECT_EQ(out[5 * 512], 0xEE);  // nothing beyond the count
  // The last sectors of the device read like any other.
  ASSERT_TRUE(ReadSectors(0, &d, 61, 3, out.data()));
  EXPECT_EQ(out[2 * 512], 64);
  EXPECT_FALSE(ReadSectors(0, &d, 62, 3, out.data()));
  EXPECT_FALSE(ReadSectors(0, &d, UINT64_MAX / 512, 2, out.data()));

  std::vector<uint8_t> blocks(2048);
  ASSERT_TRUE(MoveHeadsTo(0, &d, 10));
  ASSERT_TRUE(ReadBlocks(0, &d, blocks.data()));
  EXPECT_EQ(blocks[0], 11);
  EXPECT_EQ(blocks[3 * 512], 14);
  ASSERT_TRUE(MoveHeadsTo(0, &d, 61));
  EXPECT_FALSE(ReadBlocks(0, &d, blocks.data()));  // runs past the end
  EXPECT_EQ(blocks[0], 0);                          // and leaves zeros
  CloseDriveInfo(0, &d);
  EXPECT_EQ(d.handle, -1);
  EXPECT_FALSE(ReadBlocks(0, &d, blocks.data()));
}

TEST_F(ImageRowTest, ReadHddSectorTexts) {
  uint8_t sector[512];
  char msg[256] = {};
  ASSERT_TRUE(ReadHddSector(0, 7, sector, msg, sizeof msg));
  EXPECT_EQ(sector[0], 8);
  EXPECT_FALSE(ReadHddSector(0, 64, sector, msg, sizeof msg));
  EXPECT_STREQ(msg, "Can't read an original Boot Record.");
  EXPECT_FALSE(ReadHddSector(1, 0, sector, msg, sizeof msg));
  EXPECT_STREQ(msg, "Bad Physical Drive Id");
  fs::remove(image);
  EXPECT_FALSE(ReadHddSector(0, 0, sector, msg, sizeof msg));
  EXPECT_STREQ(msg, "Can't get an access to the physical drive.");
}

TEST_F(ImageRowTest, PositionedWrites) {
  std::string why;
  int fd = OpenDriveRow(*DriveRow(0), true, why);
  ASSERT_GE(fd, 0) << why;
  std::vector<uint8_t> data(3 * 512, 0xA5);
  EXPECT_TRUE(WriteSectors(fd, 20, 0, data.data()));
  ASSERT_TRUE(WriteSectors(fd, 20, 3, data.data()));
  EXPECT_FALSE(WriteSectors(fd, UINT64_MAX / 512, 2, data.data()));
  EXPECT_FALSE(WriteSectors(-1, 0, 1, data.data()));
  close(fd);
  std::string after = ReadFile(image);
  EXPECT_EQ(uint8_t(after[19 * 512 + 511]), 20);
  EXPECT_EQ(uint8_t(after[20 * 512]), 0xA5);
  EXPECT_EQ(uint8_t(after[22 * 512 + 511]), 0xA5);
  EXPECT_EQ(uint8_t(after[23 * 512]), 24);
  EXPECT_EQ(after.size(), 64u * 512);

  // Reads open the device read-only, writes read-write: the open flags say so whoever runs the test.
  const struct {
    bool Writable;
    int Mode;
  } opens[] = {{false, O_RDONLY}, {true, O_RDWR}};
  for (const auto& o : opens) {
    const int f = OpenDriveRow(*DriveRow(0), o.Writable, why);
    ASSERT_GE(f, 0) << why;
    const int flags = fcntl(f, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, o.Mode) << o.Writable;
    EXPECT_NE(fcntl(f, F_GETFD) & FD_CLOEXEC, 0);
    close(f);
  }
}

TEST_F(ImageRowTest, ReadersOnTwoThreadsDoNotMixTheirData) {
  // The search thread and the exports read at the same time; each read has its own buffer.
  std::atomic<int> wrong{0};
  auto reader = [&](uint64_t sector) {
    tag_driveinfo d;
    if (!InitDriveInfo(0, 0, &d)) {
      ++wrong;
      return;
    }
    std::vector<uint8_t> blocks(2048);
    std::vector<uint8_t> one(512);
    for (int i = 0; i < 2000; ++i) {
      if (!MoveHeadsTo(0, &d, sector)) ++wrong;
      if (!ReadBlocks(0, &d, blocks.data()) || blocks[0] != sector + 1 || blocks[2047] != sector + 4) ++wrong;
      if (!ReadSectors(0, &d, sector + 1, 1, one.data()) || one[511] != sector + 2) ++wrong;
    }
    CloseDriveInfo(0, &d);
  };
  std::thread a(reader, 4), b(reader, 40);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DriveAccessLoopTest, LargeSectorDevicesAreRefused) {
  TempDir dir;
  fs::path image = dir.Path() / "4kn.img";
  WriteFile(image, std::string(1 << 20, '\x11'));
  LoopDevice loop(image, "-b 4096");
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  ClearDriveTable();
  tag_localdriveinfo row;
  row.iObjectType = 1;
  PutText(row.oIntName, sizeof row.oIntName, loop.Device().c_str());
  ASSERT_TRUE(AddObjectInfo(row));
  std::string why;
  bool refused = false;
  EXPECT_LT(OpenDriveRow(row, false, why, &refused), 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(why, "The drive has 4096-byte sectors; only drives with 512-byte sectors are supported.");
  uint8_t sector[512];
  char msg[256] = {};
  EXPECT_FALSE(ReadHddSector(0, 0, sector, msg, sizeof msg));
  EXPECT_STREQ(msg, why.c_str());
  tag_driveinfo d;
  EXPECT_FALSE(InitDriveInfo(0, 0, &d));
  ClearDriveTable();
}
