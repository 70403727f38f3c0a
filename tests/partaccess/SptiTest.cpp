#include "partaccess/Spti.h"

#include "PaTestUtil.h"
#include "partaccess/LogTrace.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <unistd.h>
#include <vector>

using namespace kw::tessivar;

namespace {

std::vector<uint8_t> Inquiry(const char* vendor8, const char* product16, const char* rev4) {
  std::vector<uint8_t> a(96, 0);
  a[0] = 0x00;  // direct-access device
  memcpy(&a[8], vendor8, 8);
  memcpy(&a[16], product16, 16);
  memcpy(&a[32], rev4, 4);
  return a;
}

}  // namespace

TEST(SptiTest, InquiryModelTextFromCapturedAnswers) {
  struct Case {
    std::vector<uint8_t> Answer;
    const char* Expected;
  } cases[] = {
      {Inquiry("ATA     ", "WDC WD5000AAKX  ", "1H19"), "ATA, WDC WD5000AAKX, 1H19"},
      {Inquiry("ABC     ", "Disk12          ", "1.0 "), "ABC, Disk12, 1.0"},
      // A vendor of NUL bytes is absent: the text starts with the product.
      {Inquiry("\0\0\0\0\0\0\0\0", "Disk12          ", "1.0 "), "Disk12, 1.0"},
      // A vendor of blanks is present but empty: the text starts with ", ".
      {Inquiry("        ", "Disk12          ", "1.0 "), ", Disk12, 1.0"},
      // Fields stop at their first NUL.
      {Inquiry("QEMU\0   ", "QEMU HARDDISK   ", "2.5+"), "QEMU, QEMU HARDDISK, 2.5+"},
  };
  for (const auto& c : cases) EXPECT_EQ(InquiryModelText(c.Answer.data(), c.Answer.size()), c.Expected);
  // A short answer is read as if padded with zeros; blanks at the very end go.
  uint8_t shortAnswer[12] = {0, 0, 0, 0, 0, 0, 0, 0, 'A', 'B', 0, 0};
  EXPECT_EQ(InquiryModelText(shortAnswer, sizeof shortAnswer), "AB,");
}

TEST(SptiTest, ReadCapacityAnswers) {
  auto cap10 = [](uint32_t last, uint32_t block) {
    std::vector<uint8_t> a(8);
    for (int i = 0; i < 4; ++i) {
      a[i] = uint8_t(last >> (24 - 8 * i));
      a[4 + i] = uint8_t(block >> (24 - 8 * i));
    }
    return a;
  };
  uint64_t bytes = 0;
  bool needs16 = false;
  auto a = cap10(976773167, 512);
  ASSERT_TRUE(ParseReadCapacity10(0, a.data(), a.size(), bytes, needs16));
  EXPECT_EQ(bytes, 500107862016ull);
  EXPECT_FALSE(needs16);

  a = cap10(0xFFFFFFFFu, 512);
  ASSERT_TRUE(ParseReadCapacity10(0, a.data(), a.size(), bytes, needs16));
  EXPECT_EQ(bytes, 2199023255552ull);
  EXPECT_TRUE(needs16) << "an all-ones answer must lead to READ CAPACITY(16)";

  a = cap10(0, 512);
  EXPECT_FALSE(ParseReadCapacity10(0, a.data(), a.size(), bytes, needs16));
  a = cap10(1000, 0);
  EXPECT_FALSE(ParseReadCapacity10(0, a.data(), a.size(), bytes, needs16));
  EXPECT_FALSE(ParseReadCapacity10(0, a.data(), 7, bytes, needs16));

  // READ CAPACITY(16) of an 8 TB disk with 4096-byte blocks: last LBA 1,953,506,645.
  uint8_t c16[32] = {};
  uint64_t last = 1953506645;
  for (int i = 0; i < 8; ++i) c16[i] = uint8_t(last >> (56 - 8 * i));
  c16[10] = 0x10;  // 4096
  uint32_t block = 0;
  ASSERT_TRUE(ParseReadCapacity16(c16, sizeof c16, bytes, block));
  EXPECT_EQ(block, 4096u);
  EXPECT_EQ(bytes, (last + 1) * 4096);
  // 5 TB with 512-byte blocks: beyond what the 10-byte command can tell.
  last = 9765625000ull - 1;
  for (int i = 0; i < 8; ++i) c16[i] = uint8_t(last >> (56 - 8 * i));
  c16[10] = 0x02;
  c16[11] = 0x00;
  ASSERT_TRUE(ParseReadCapacity16(c16, sizeof c16, bytes, block));
  EXPECT_EQ(bytes, 5000000000000ull);
  memset(c16, 0xFF, 12);
  EXPECT_FALSE(ParseReadCapacity16(c16, sizeof c16, bytes, block));
}

TEST(SptiTest, SenseTexts) {
  // Response code, sense key, additional sense code and qualifier; every other byte stays 0.
  const struct {
    uint8_t Code, Key, Asc, Ascq;
    const char* Text;
  } cases[] = {
      {0x00, 0x00, 0x00, 0x00, "No Error"},
      {0x70, 0x02, 0x3A, 0x00, "MEDIUM NOT PRESENT"},
      {0xF1, 0x02, 0x30, 0x01, "CANNOT READ MEDIUM . UNKNOWN FORMAT"},
      {0x70, 0x00, 0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
      {0x70, 0x0B, 0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
      // A flag bit beside the key makes the whole byte unknown.
      {0x70, 0x22, 0x3A, 0x00, "Unknown Sense Key:22, Acs:3a, AcsQ:00"},
      {0x7F, 0x22, 0x3A, 0x00, "Unknown Error code 7f"},
  };
  for (const auto& c : cases) {
    uint8_t sense[32] = {};
    sense[0] = c.Code;
    sense[2] = c.Key;
    sense[12] = c.Asc;
    sense[13] = c.Ascq;
    EXPECT_EQ(GetSenseText(sense), c.Text);
  }
}

TEST(SptiTest, PassThroughRefusedByFilesAndLoopDevices) {
  // A plain file has no SCSI layer: the commands fail and the caller falls back to other sources.
  char path[] = "/tmp/pa-spti-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  char text[100] = "x";
  uint64_t bytes = 7;
  EXPECT_FALSE(Spti_Cmd_GetDriveInfo(0, fd, bytes, text, sizeof text));
  EXPECT_EQ(bytes, 0u);
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(Spti_Cmd_GetDriveInfo(0, -1, bytes, text, sizeof text));
  close(fd);
  // A loop device is a block device without one either.
  patest::LoopDevice loop(path);
  if (loop.Ok()) {
    const int lfd = open(loop.Device().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lfd, 0);
    bytes = 7;
    PutText(text, sizeof text, "x");
    EXPECT_FALSE(Spti_Cmd_GetDriveInfo(0, lfd, bytes, text, sizeof text));
    EXPECT_EQ(bytes, 0u);
    EXPECT_STREQ(text, "");
    close(lfd);
  }
  unlink(path);
}
