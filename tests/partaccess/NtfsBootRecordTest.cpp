// The NTFS boot-record rebuild behind its internal call: an mkntfs volume whose boot sector is zeroed gets
// a boot sector with the cluster size and the MFT and mirror clusters that ntfsinfo read before.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "PaTestUtil.h"
#include "RecoveryImages.h"
#include "partaccess/NtfsBootRecord.h"

namespace {

using namespace kw::tessivar;

// In sectors, and repeated as a literal in the sfdisk layout and as skip=1 in the dd call. All
// three must change together.
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 0x200000;  // 1 GiB, the smallest the rebuild takes

// Returns the first number that follows the key and a colon, or UINT64_MAX if there is none. The
// key becomes part of a regular expression, so special characters in it would need escaping. The
// colon keeps a key from matching a longer one that starts the same way.
uint64_t NtfsInfoValue(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + ": *([0-9]+)"))) return UINT64_MAX;
  return std::stoull(m[1]);
}

TEST(NtfsBootRecord, RebuildFindsTheMftOfAZeroedVolume) {
  KW_REQUIRE_TOOLS("mkntfs", "ntfsinfo", "sfdisk");
  const auto source = pa2::Disk("ntfs-rebuild", kStart + kSectors + 2048,
                                "label: dos\nstart=2048, size=" + std::to_string(kSectors) + ", type=7\n",
                                {{"ntfs", kStart, kSectors}});
  // Built with the same size and start as the partition, but as a bare volume, which ntfsinfo can
  // read without an offset into a disk image.
  const auto volume = pa2::Volume("ntfs", kSectors, kStart);
  const std::string info = pa2::ShOut("ntfsinfo -m " + kwtest::Quote(volume.string()) + " 2>/dev/null");
  const uint64_t clusterSize = NtfsInfoValue(info, "Cluster Size");
  const uint64_t mftLcn = NtfsInfoValue(info, "LCN of Data Attribute for FILE_MFT");
  const uint64_t mirrorLcn = NtfsInfoValue(info, "LCN of Data Attribute for File_MFTMirr");
  // Without these checks a change in ntfsinfo's output would look like a failed rebuild.
  ASSERT_NE(clusterSize, UINT64_MAX) << info;
  ASSERT_NE(mftLcn, UINT64_MAX) << info;

  const auto image = pa2::CopyOf(source, "ntfs-zeroed.img");
  // Saved before the sector is zeroed, for the field comparison below.
  const std::vector<uint8_t> kept = pa2::ReadAt(image, kStart * 512, 512);
  const uint8_t zeros[512] = {};
  pa2::WriteAt(image, kStart * 512, zeros, sizeof zeros);

  pa2::TFileDrive drive(image);
  TMftScanThreadParams job{};
  job.iStartOffset = uint32_t(kStart);
  job.iPartitionLength = uint32_t(kSectors);
  uint8_t sector[512];
  // The rebuilt sector is returned in the buffer. The test itself puts it on the image further
  // down.
  ASSERT_TRUE(RebuildNtfsBootSector(0, &job, &drive, sector)) << job.oNotifyMsg;
  // The job counts sectors per cluster while ntfsinfo reports bytes, hence the factor of 512.
  EXPECT_EQ(uint64_t(job.iSectorsPerCluster) * 512, clusterSize);
  EXPECT_EQ(uint64_t(job.iMftLcn), mftLcn);
  EXPECT_EQ(uint64_t(job.iMftMirrorLcn), mirrorLcn);
  EXPECT_EQ(uint32_t(job.iMftRecordSize), 1024u);
  // The mirror copy in the middle of the volume answers the fast scan.
  EXPECT_LE(uint32_t(job.iMaxPos), 40u);
  // The geometry fields of the rebuilt sector are those mkntfs wrote.
  for (const auto& [offset, size] : std::vector<std::pair<int, int>>{{3, 8}, {11, 2}, {13, 1}, {21, 1}, {24, 2},
                                                                      {26, 2}, {28, 4}, {40, 8}, {48, 8}, {56, 8},
                                                                      {64, 1}, {68, 1}, {510, 2}})
    EXPECT_EQ(memcmp(sector + offset, kept.data() + offset, size_t(size)), 0) << "field at " << offset;

  // ntfsinfo reads the repaired volume again.
  pa2::WriteAt(image, kStart * 512, sector, sizeof sector);
  const auto repaired = pa2::ScratchDir() / "ntfs-repaired.vol";
  // Cuts the partition out of the disk: one MiB skipped is 2048 sectors, and 1024 MiB are the
  // 0x200000 sectors of the volume.
  ASSERT_EQ(pa2::Sh("dd if=" + kwtest::Quote(image.string()) + " of=" + kwtest::Quote(repaired.string()) +
                    " bs=1M skip=1 count=1024 conv=sparse status=none"),
            0);
  // Errors are kept in the text here, so a failed expectation prints why ntfsinfo refused the
  // volume.
  const std::string again = pa2::ShOut("ntfsinfo -m " + kwtest::Quote(repaired.string()) + " 2>&1");
  EXPECT_EQ(NtfsInfoValue(again, "Cluster Size"), clusterSize) << again;
  EXPECT_EQ(NtfsInfoValue(again, "LCN of Data Attribute for FILE_MFT"), mftLcn) << again;
}

TEST(NtfsBootRecord, RefusalsOfTheJob) {
  TMftScanThreadParams job{};
  // The length is acceptable, so the missing drive is the only reason for the refusal.
  job.iPartitionLength = uint32_t(kSectors);
  EXPECT_EQ(NtfsBootRecordRecoveryProcess(&job, nullptr), 0u);
  EXPECT_EQ(uint32_t(job.iErrorCode), 1u);
  EXPECT_STREQ(job.oNotifyMsg, "General Error: 0xA50063");
  // A refused job must also be marked as no longer running.
  EXPECT_EQ(uint32_t(job.iIsThreadActive), 0u);

  patest::TempDir tmp;
  const auto small = tmp.Path() / "small.img";
  ASSERT_EQ(pa2::Sh("truncate -s 64M " + kwtest::Quote(small.string())), 0);
  pa2::TFileDrive drive(small);
  TMftScanThreadParams tiny{};
  // One sector below the smallest size the rebuild takes, which pins the limit exactly.
  tiny.iPartitionLength = uint32_t(kSectors - 1);
  EXPECT_EQ(NtfsBootRecordRecoveryProcess(&tiny, &drive), 0u);
  EXPECT_EQ(uint32_t(tiny.iErrorCode), 3u);
  EXPECT_STREQ(tiny.oNotifyMsg, "Partition is too small. The recovering process is stopped.");
  // With no job there is nowhere to put an error code, so only the return value tells.
  EXPECT_EQ(NtfsBootRecordRecoveryProcess(nullptr, &drive), 0u);
}

TEST(NtfsBootRecord, AttributeWalkRefusesBadRecords) {
  uint8_t record[1024] = {};
  // The record is all zeros and lacks the FILE signature. The result 2 stands for a bad record
  // here, as in the next two checks.
  EXPECT_EQ(NtfsGetAttr(0, record, sizeof record, 0x30, "$MFT", nullptr), 2);
  memcpy(record, "FILE", 4);
  // Byte 20 holds the offset of the first attribute.
  record[20] = 40;  // below 42
  EXPECT_EQ(NtfsGetAttr(0, record, sizeof record, 0x30, "$MFT", nullptr), 2);
  record[20] = 56;
  // An attribute whose length runs past the record.
  record[56] = 0x10;
  record[60] = 0xF8;
  // The length is now 0x03F8, or 1016. Starting at 56, the attribute would end at 1072, beyond the
  // 1024-byte record.
  record[61] = 0x03;
  EXPECT_EQ(NtfsGetAttr(0, record, sizeof record, 0x30, "$MFT", nullptr), 2);
  // With length 24 the attribute ends at 80, exactly where the end marker is placed below.
  record[60] = 24;
  record[61] = 0;
  memset(record + 80, 0xFF, 4);
  // The walk passes the attribute of type 0x10 and reaches the end marker without meeting 0x30.
  // The record is sound, so the answer is 0, not 2.
  EXPECT_EQ(NtfsGetAttr(0, record, sizeof record, 0x30, "$MFT", nullptr), 0);
}

}  // namespace
