// The platform's /sys/block and SG_IO code as the library uses it: sysfs numbers, the kernel's partitions
// of a loop device against sfdisk's table, and SCSI commands refused where there is no SCSI layer.
#include "platform/KWSysBlock.h"

#include "PaTestUtil.h"
#include "RecoveryImages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

using namespace patest;

TEST(SysBlock, NumbersAreTheWholeTextOfTheFile) {
  TempDir dir;
  const struct {
    const char* Text;
    bool Ok;
    uint64_t Value;
  } cases[] = {
      {"512\n", true, 512},           {" 4096 \n", true, 4096}, {"18446744073709551615\n", true, UINT64_MAX},
      {"", false, 0},                 {"12abc\n", false, 0},   {"-1\n", false, 0},
      {"18446744073709551616\n", false, 0}, {"8:0\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const fs::path f = dir.Path() / "n";
    WriteFile(f, std::string(c.Text));
    uint64_t v = 7;
    EXPECT_EQ(kw::ReadSysNumber(f.string(), v), c.Ok);
    if (c.Ok) EXPECT_EQ(v, c.Value);
    EXPECT_EQ(kw::ReadSysNumberOr(f.string(), 99), c.Ok ? c.Value : 99);
  }
  uint64_t v = 0;
  EXPECT_FALSE(kw::ReadSysNumber((dir.Path() / "missing").string(), v));
  EXPECT_EQ(kw::ReadSysText((dir.Path() / "missing").string()), "");
}

TEST(SysBlock, KernelPartitionsOfALoopDeviceAreSfdisksTable) {
  const fs::path cached = SfdiskImage(kFourPartitionRecipe, 64);
  ASSERT_FALSE(cached.empty()) << "sfdisk could not make the image";
  TempDir dir;
  const fs::path image = dir.Path() / "disk.img";
  ASSERT_EQ(patest::Run("cp --sparse=always '" + cached.string() + "' '" + image.string() + "'").Status, 0);
  LoopDevice loop(image);
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  ASSERT_TRUE(loop.AddPartitions()) << "partx -a failed";

  const auto table = pa2::SfdiskEntries(image);
  ASSERT_EQ(table.size(), 5u);
  const auto parts = kw::ListSysPartitions("/sys", loop.Name());
  ASSERT_EQ(parts.size(), table.size());
  // sfdisk lists the table in the order of the numbers, as the kernel numbers them: 1, 2, 3, 5, 6.
  const uint64_t numbers[] = {1, 2, 3, 5, 6};
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].KernelName);
    EXPECT_EQ(parts[i].Number, numbers[i]);
    EXPECT_EQ(parts[i].KernelName, loop.Name() + "p" + std::to_string(numbers[i]));
    EXPECT_EQ(parts[i].Start512, table[i].iStart);
    // The kernel shows an extended container as its first sectors only.
    if (table[i].iType != 5) EXPECT_EQ(parts[i].Size512, table[i].iSize);
    EXPECT_EQ(parts[i].MajorMinor, kw::ReadSysText("/sys/block/" + loop.Name() + "/" + parts[i].KernelName + "/dev"));
    EXPECT_FALSE(kw::HasSysHolders("/sys/block/" + loop.Name() + "/" + parts[i].KernelName));
  }
  EXPECT_TRUE(kw::ListSysPartitions("/sys", "no-such-disk").empty());
}

TEST(SysBlock, ScsiCommandsWhereThereIsNoScsiLayer) {
  EXPECT_EQ(kw::ScsiCdbLength(0x12), 6);   // INQUIRY
  EXPECT_EQ(kw::ScsiCdbLength(0x25), 10);  // READ CAPACITY(10)
  EXPECT_EQ(kw::ScsiCdbLength(0xA0), 12);  // REPORT LUNS
  EXPECT_EQ(kw::ScsiCdbLength(0x9E), 16);  // SERVICE ACTION IN(16)
  EXPECT_EQ(kw::ScsiCdbLength(0x85), 16);  // ATA PASS-THROUGH(16)
  EXPECT_EQ(kw::ScsiCdbLength(0xC0), 10);  // vendor specific

  TempDir dir;
  const fs::path file = dir.Path() / "plain";
  WriteFile(file, std::string(4096, 'x'));
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
  uint8_t answer[96];
  kw::TScsiReply reply;
  EXPECT_FALSE(kw::SendScsiCommand(fd, inquiry, 6, answer, sizeof answer, kw::TScsiDirection::FromDevice, 1000, reply));
  EXPECT_EQ(reply.Errno, ENOTTY);
  EXPECT_FALSE(reply.Ok);
  const uint8_t tooLong[17] = {0x12};
  EXPECT_FALSE(kw::SendScsiCommand(fd, tooLong, 17, answer, sizeof answer, kw::TScsiDirection::FromDevice, 1000, reply));
  EXPECT_EQ(reply.Errno, EINVAL);
  close(fd);
}
