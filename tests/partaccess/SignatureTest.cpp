// Partition signature tests on boot sectors and superblocks made by the real tools.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "RecoveryImages.h"
#include "partaccess/PartitionSignatures.h"

using namespace kw::tessivar;

namespace {

// Sector 2048 is 1 MiB into the disk, so the rule that refuses sector 0 as the master boot
// record's place stays out of the way unless a test asks for position 0.
constexpr uint64_t kPos = 2048;
// Far beyond the end of the largest volume in the tables (2048 + 81920 = 83968), so the disk size
// gives no cause for refusal.
constexpr uint64_t kDisk = 4'000'000;

// Sets only the size and the position. The heads and sectors per track keep the defaults of
// TSignatureDrive, on which the expected CHS bytes in the tests rest.
TSignatureDrive DriveAt(uint64_t iPos) {
  TSignatureDrive d;
  d.iSizeInSectors = kDisk;
  d.iCurrentSector = iPos;
  return d;
}

// Returns the start of a freshly read volume as a recogniser sees it during a search. The resize
// pads a short read with zeros, so the recognisers get kSearchBufferSize bytes whatever ReadAt
// returned. Each call gives a separate copy, which a test may damage without touching the next
// case.
std::vector<uint8_t> FirstSectors(const std::string& sKind, uint64_t iSectors) {
  auto v = pa2::ReadAt(pa2::Volume(sKind, iSectors, kPos), 0, kSearchBufferSize);
  v.resize(kSearchBufferSize);
  return v;
}

using TFinder = bool (*)(const TSignatureDrive&, const uint8_t*, tag_partition_info_raw&, int32_t, const char**);

// One real volume with the recogniser meant for it and the hit it should produce. pMbrText is the
// reason expected when the same bytes are offered at sector 0.
struct TVolumeCase {
  const char* pKind;
  uint64_t iSectors;
  TFinder pFind;
  uint8_t iType;
  // Counted in 512-byte sectors. In every row it equals iSectors, so a recogniser must report the
  // whole volume from the fields of the boot sector or superblock.
  uint64_t iLength;  // what the recogniser reports
  const char* pMbrText;
};

const TVolumeCase kVolumes[] = {
    {"fat12", 8192, FindPartitionFat, 0x01, 8192,
     "Not a FAT Boot Sector: All conditions are correct but the Search Position is for MBR \r\n"},
    {"fat16", 65536, FindPartitionFat, 0x0E, 65536,
     "Not a FAT Boot Sector: All conditions are correct but the Search Position is for MBR \r\n"},
    {"fat32", 81920, FindPartitionFat, 0x0C, 81920,
     "Not a FAT Boot Sector: All conditions are correct but the Search Position is for MBR \r\n"},
    {"ntfs", 32768, FindPartitionNtfs, 0x07, 32768,
     "Not a NTFS Boot Sector: All conditions are correct but the search Position is MBR \r\n"},
    // ext2 gives blocks x block size / 512.
    {"ext2", 16384, FindPartitionExt2fs, 0x83, 16384,
     "Not a Ext2FS Boot Sector: All conditions are correct but the Search Position is for MBR \r\n"},
};

}  // namespace

// Runs each volume through its own recogniser, then through the combined test, then through its
// own again at sector 0. The last step shows that position alone turns an accepted sector into a
// refused one.
TEST(PartitionSignatures, RealVolumesAreRecognisedWithTypeLengthAndChs) {
  for (const auto& c : kVolumes) {
    SCOPED_TRACE(c.pKind);
    auto b = FirstSectors(c.pKind, c.iSectors);
    tag_partition_info_raw hit{};
    const char* why = nullptr;
    ASSERT_TRUE(c.pFind(DriveAt(kPos), b.data(), hit, 0, &why)) << (why ? why : "");
    EXPECT_EQ(hit.iType, c.iType);
    EXPECT_EQ(hit.iStartOffset, kPos);
    EXPECT_EQ(hit.iLength, c.iLength);
    // 2048 = 32 x 63 + 32, which gives head 32, and sector 33 because CHS sectors count from 1.
    // The bytes are stored in the order head, sector, cylinder.
    EXPECT_EQ(hit.IsActive, 0);
    // 2048 on 255/63: cylinder 0, head 32, sector 33.
    EXPECT_EQ(hit.oStartPos[0], 32);
    EXPECT_EQ(hit.oStartPos[1], 33);
    EXPECT_EQ(hit.oStartPos[2], 0);
    TSignatureDrive d = DriveAt(kPos);
    uint8_t end[3];
    // The end address is that of the last sector inside the partition, hence the minus one: the
    // FAT12 volume ends at 2048 + 8192 - 1 = 10239, which packs to head 162, sector 34, cylinder
    // 0. PackChs serves as the oracle here; ChsPackingIsTheOneSfdiskWrites checks it against
    // sfdisk.
    PackChs(d, kPos + c.iLength - 1, end);
    EXPECT_EQ(0, std::memcmp(hit.oEndPos, end, 3));
    // The combined test takes the first recogniser that accepts.
    tag_partition_info_raw any{};
    // Fails if a recogniser tried earlier claims a volume of another kind, since the type would
    // then differ from the row's.
    EXPECT_TRUE(GetPartitionInfo(DriveAt(kPos), b.data(), any, 0));
    EXPECT_EQ(any.iType, c.iType);
    // At sector 0 the same sectors are the master boot record's place.
    EXPECT_FALSE(c.pFind(DriveAt(0), b.data(), hit, 0, &why));
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, c.pMbrText);
  }
}

// Damages one field of a valid volume per row and expects the text of the check that catches it.
// As the texts differ, the rows also pin the order of the checks: a check moved ahead of another
// may answer first with its own text.
TEST(PartitionSignatures, EachFieldCheckRefusesWithItsText) {
  // oBytes overwrites the buffer from byte iOffset on; the rest of the volume stays as the tool
  // wrote it.
  struct TMutation {
    const char* pKind;
    uint64_t iSectors;
    TFinder pFind;
    size_t iOffset;
    std::vector<uint8_t> oBytes;
    const char* pText;
  };
  // Multi-byte values are little-endian. At offset 11, {0x00, 0x04} is a sector size of 1024; at
  // 17, {0x11, 0} is 17 root entries, which do not fill whole 512-byte sectors at 32 bytes each.
  // For ext2, 1024 is the superblock's place in the volume, and {0x54, 0xEF} misses the magic
  // 0xEF53 by one. The ext2 texts hold a literal %d, because the reason is handed back as an
  // unformatted string.
  const std::vector<TMutation> kRows = {
      {"fat16", 65536, FindPartitionFat, 510, {0, 0}, "Not a FAT. Condition 1 is failed. \r\n"},
      {"fat16", 65536, FindPartitionFat, 16, {3}, "Not a FAT. Condition 1 is failed. \r\n"},
      {"fat16", 65536, FindPartitionFat, 2, {0x00}, "Not a FAT. Condition 2 is failed. \r\n"},
      {"fat16", 65536, FindPartitionFat, 11, {0x00, 0x04}, "Not a FAT. Wrong sector size. \r\n"},
      {"fat16", 65536, FindPartitionFat, 13, {3}, "Not a FAT. Wrong Sector per Cluster. \r\n"},
      {"fat16", 65536, FindPartitionFat, 21, {0xF1}, "Not a FAT. Wrong Media type. \r\n"},
      {"fat16", 65536, FindPartitionFat, 54, {'F', 'A', 'T', '1', '2'}, "Not a FAT. Wrong Name 1. \r\n"},
      {"fat16", 65536, FindPartitionFat, 17, {0, 0}, "Not a FAT. Wrong FAT Dir Entries. \r\n"},
      {"fat16", 65536, FindPartitionFat, 22, {1, 0}, "Not a FAT. Calculated and Declared length are different. \r\n"},
      {"fat12", 8192, FindPartitionFat, 17, {0x11, 0}, "Not a FAT. Condition 3 is failed. \r\n"},
      {"fat12", 8192, FindPartitionFat, 22, {0x2C, 0x01}, "Not a FAT. Bad FAT Length. \r\n"},
      {"fat32", 81920, FindPartitionFat, 19, {0x01, 0x00}, "Not a FAT. Cannot retrieve the sectors count. \r\n"},
      {"fat32", 81920, FindPartitionFat, 17, {0x10, 0}, "Not a FAT. Cannot retrieve the DIR count of entries. \r\n"},
      {"fat32", 81920, FindPartitionFat, 44, {1, 0, 0, 0}, "Not a FAT. Wrong Root Clusters Count. \r\n"},
      {"fat32", 81920, FindPartitionFat, 82, {'F', 'A', 'T', '1', '6'}, "Not a FAT. Wrong Name 2. \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 510, {0x55, 0x55}, "Not a NTFS. Bad Marker \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 14, {1}, "Not a NTFS. Wrong Condition 1 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 16, {1}, "Not a NTFS. Wrong Condition 2 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 20, {1}, "Not a NTFS. Wrong Condition 6 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 22, {1}, "Not a NTFS. Wrong Condition 7 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 32, {1}, "Not a NTFS. Wrong Condition 8 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 3, {'N', 'T', 'F', 'X'}, "Not a NTFS. Wrong Condition 9 \r\n"},
      {"ntfs", 32768, FindPartitionNtfs, 13, {3}, "Not a NTFS. Wrong Condition 10 \r\n"},
      // ext2: every slot is tried; the reason of the last slot stays.
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 56, {0x54, 0xEF}, "Pos:%d; Not A Ext2FS. Condition 1 is failed \r\n"},
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 12, {0xFF, 0xFF, 0xFF, 0xFF}, "Pos:%d; Not A Ext2FS. Condition 2 is failed \r\n"},
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 16, {0xFF, 0xFF, 0xFF, 0xFF}, "Pos:%d; Not A Ext2FS. Condition 3 is failed \r\n"},
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 60, {4, 0}, "Pos:%d; Not A Ext2FS. Condition 4 is failed \r\n"},
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 58, {4, 0}, "Pos:%d; Not A Ext2FS. Condition 5 is failed \r\n"},
      {"ext2", 16384, FindPartitionExt2fs, 1024 + 24, {3, 0, 0, 0}, "Pos:%d; Not A Ext2FS. Condition 7 is failed \r\n"},
  };
  for (const auto& m : kRows) {
    SCOPED_TRACE(std::string(m.pKind) + " offset " + std::to_string(m.iOffset));
    auto b = FirstSectors(m.pKind, m.iSectors);
    std::memcpy(b.data() + m.iOffset, m.oBytes.data(), m.oBytes.size());
    tag_partition_info_raw hit{};
    // Fresh for each row, so a text left by the previous row cannot satisfy the comparison.
    const char* why = nullptr;
    EXPECT_FALSE(m.pFind(DriveAt(kPos), b.data(), hit, 0, &why));
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, m.pText);
  }
}

// The 2048-byte buffer has four 512-byte slots, 0 to 3. The reported start must not shift with the
// slot in which the superblock is found.
TEST(PartitionSignatures, Ext2SuperblockInAnySlotStartsAtThePosition) {
  auto b = FirstSectors("ext2", 16384);
  // Move the superblock (slot 2) to slot 3: still a hit at the position, same length.
  std::vector<uint8_t> moved(kSearchBufferSize, 0);
  // Only the first 512 bytes of the superblock move, which is all that fits: slot 3 starts at byte
  // 1536 and ends with the buffer. The old slot 2 stays zero, so the hit can come only from slot
  // 3.
  std::memcpy(moved.data() + 1536, b.data() + 1024, 512);
  tag_partition_info_raw hit{};
  ASSERT_TRUE(FindPartitionExt2fs(DriveAt(kPos), moved.data(), hit, 0));
  EXPECT_EQ(hit.iStartOffset, kPos);
  EXPECT_EQ(hit.iLength, 16384u);
}

namespace {

// A BSD disklabel built from its layout: magics, count, records, XOR checksum.
std::vector<uint8_t> BsdLabel(uint16_t iCount, const std::vector<std::array<uint32_t, 3>>& oRecords) {
  std::vector<uint8_t> b(kSearchBufferSize, 0);
  // The label sits in the second sector of the buffer, so the position given to the recogniser is
  // one sector before the label itself.
  uint8_t* l = b.data() + 512;
  auto put32 = [](uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); };
  auto put16 = [](uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); };
  put32(l, 0x82564557u);
  put32(l + 132, 0x82564557u);
  put16(l + 138, iCount);
  for (size_t i = 0; i < oRecords.size(); ++i) {
    put32(l + 148 + 16 * i, oRecords[i][0]);      // size
    put32(l + 148 + 16 * i + 4, oRecords[i][1]);  // offset
    l[148 + 16 * i + 12] = uint8_t(oRecords[i][2]);
  }
  // The checksum covers the header and iCount records: 148 + 16 x 8 = 276 bytes for 8. It is
  // capped at the 1536 bytes left after the label's start; a count of 86 gives 1524 and still
  // fits, while 87 gives 1540 and is cut.
  const uint32_t iSpan = std::min<uint32_t>(148u + 16u * iCount, 1536);
  uint16_t x = 0;
  for (uint32_t i = 0; i < iSpan; i += 2) {
    uint16_t w;
    std::memcpy(&w, l + i, 2);
    x ^= w;
  }
  // The field was still zero while the words were combined, so storing the result makes the XOR
  // over the whole span come to zero. Writing any covered field after this would break the
  // checksum.
  put16(l + 136, x);
  return b;
}

}  // namespace

TEST(PartitionSignatures, BsdLabelCountIsCheckedBeforeTheChecksum) {
  tag_partition_info_raw hit{};
  const char* why = nullptr;
  // 8 records: type 0xA5, length to the end of the furthest used record.
  auto b8 = BsdLabel(8, {{1000, 2048, 7}, {5000, 4000, 7}, {9999, 100000, 0}});
  ASSERT_TRUE(FindPartitionBsd(DriveAt(kPos), b8.data(), hit, 0, &why));
  EXPECT_EQ(hit.iType, 0xA5);
  // Record offsets count from the start of the disk, so the position is subtracted: 9000 - 2048 =
  // 6952. The third record ends much further on, at 109999, but its type 0 marks it unused and it
  // must not count.
  EXPECT_EQ(hit.iLength, 4000u + 5000u - kPos);
  // Also accepted at sector 0.
  auto b16 = BsdLabel(16, {{1000, 100, 7}});
  ASSERT_TRUE(FindPartitionBsd(DriveAt(0), b16.data(), hit, 0, &why));
  EXPECT_EQ(hit.iType, 0xA6);
  EXPECT_EQ(hit.iLength, 1100u);
  // Other counts are refused without a reason; a huge count must not make the checksum read past the
  // 2048-byte buffer (AddressSanitizer watches the exact-size buffer).
  for (uint16_t n : {6, 12, 87, 264, 65535}) {
    // 87 is the first count whose records overrun the buffer, and 264 has 8 as its low byte, so it
    // would pass if the count were cut to eight bits. BsdLabel gives these labels a checksum over
    // the capped span.
    auto b = BsdLabel(n, {{1000, 100, 7}});
    std::vector<uint8_t> exact(b.begin(), b.end());
    EXPECT_FALSE(FindPartitionBsd(DriveAt(kPos), exact.data(), hit, 0, &why)) << n;
    // The case with the wrong checksum comes after this loop, so its text cannot be standing in
    // why here.
    EXPECT_EQ(why, nullptr) << n;
  }
  auto bad = BsdLabel(8, {{1000, 100, 7}});
  // Flips the lowest bit of the stored checksum; with the count still a valid 8, only the checksum
  // can be at fault.
  bad[512 + 136] ^= 1;
  EXPECT_FALSE(FindPartitionBsd(DriveAt(kPos), bad.data(), hit, 0, &why));
  EXPECT_STREQ(why, "Not a BSD. Wrong CRC \r\n");
  // The label of the blkid sample holds 6 records: refused as well.
  const std::string sSample = std::string(KW_TESTDATA_DIR) + "/blkid/dos+bsd.img.xz";
  if (pa2::fs::exists(sSample)) {
    const auto img = kwtest::UnpackedSample(sSample, "", pa2::FixtureDir(), "dos+bsd.img");
    ASSERT_FALSE(img.empty());
    auto s = pa2::ReadAt(img, 7680ull * 512, kSearchBufferSize);
    EXPECT_FALSE(FindPartitionBsd(DriveAt(7680), s.data(), hit, 0, &why));
  }
}

// Takes a real extended boot record from sfdisk, checks the hit, then damages copies of it one
// field at a time. No file systems are made, since only the table entries matter.
TEST(PartitionSignatures, ExtendedBootRecordFromSfdisk) {
  // One extended partition with two logical ones: the first EBR sits at the extended start.
  const auto disk = pa2::Disk("ebr", 65536,
                              "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=40960, type=5\n"
                              "start=12288, size=8192, type=83\nstart=22528, size=8192, type=83\n",
                              {});
  auto ebr = pa2::ReadAt(disk, 10240ull * 512, kSearchBufferSize);
  TSignatureDrive d = DriveAt(10240);
  d.iSizeInSectors = 65536;
  tag_partition_info_raw hit{};
  const char* why = nullptr;
  ASSERT_TRUE(FindExtendedPartition(d, ebr.data(), hit, 0, &why)) << (why ? why : "");
  EXPECT_EQ(hit.iType, 0x0F);
  EXPECT_EQ(hit.iStartOffset, 10240u);
  // Entry 1 (the logical partition, relative 2048 + 8192) lies before entry 2 (the link, relative 10240).
  auto rel = [&](int e, int off) { uint32_t v; std::memcpy(&v, ebr.data() + 446 + 16 * e + off, 4); return v; };
  // The length runs to the end of whichever entry starts later, measured from the extended start.
  // With the starts 2048 and 10240 it is the link's end. The 40960 sectors sfdisk was given stand
  // in the master boot record, which the recogniser does not see.
  const uint32_t iExpected = rel(0, 8) >= rel(1, 8) ? rel(0, 8) + rel(0, 12) : rel(1, 8) + rel(1, 12);
  EXPECT_EQ(hit.iLength, iExpected);
  // At sector 0 refused; an entry 1 starting below 63 refused.
  EXPECT_FALSE(FindExtendedPartition(DriveAt(0), ebr.data(), hit, 0, &why));
  EXPECT_STREQ(why, "Not a Ext Table: All conditions are correct. Search Position is MBR \r\n");
  auto low = ebr;
  const uint32_t iLow = 62;
  std::memcpy(low.data() + 446 + 8, &iLow, 4);
  EXPECT_FALSE(FindExtendedPartition(d, low.data(), hit, 0, &why));
  EXPECT_STREQ(why, "Not a Ext Table: Bad Partition Info pos(1) \r\n");
  auto third = ebr;
  // Byte 478 is the third entry (446 + 32) and + 4 its type. A third entry in use is refused with
  // the same text as a bad first entry.
  third[478 + 4] = 0x83;
  EXPECT_FALSE(FindExtendedPartition(d, third.data(), hit, 0, &why));
  EXPECT_STREQ(why, "Not a Ext Table: Bad Partition Info pos(1) \r\n");
  auto second = ebr;
  second[462] = 0x12;  // bad boot indicator in entry 2
  EXPECT_FALSE(FindExtendedPartition(d, second.data(), hit, 0, &why));
  EXPECT_STREQ(why, "Not a Ext Table: Bad Partition Info pos(2) \r\n");
}

// Compares PackChs with the bytes sfdisk wrote for the first and last sector of four partitions.
// Sector 4819568, for example, is cylinder 300, head 1, sector 6: the cylinder's low byte is 44,
// and its ninth bit turns the sector byte into 64 + 6 = 70.
TEST(PartitionSignatures, ChsPackingIsTheOneSfdiskWrites) {
  // sfdisk fills the CHS fields of its entries on 255 heads and 63 sectors: inside the first cylinder,
  // on a cylinder boundary, past cylinder 255 (bits 8 and 9 in the sector byte), in cylinder 1023 and
  // past the CHS range (1023/254/63).
  const auto disk = pa2::Disk("chs", 20971520,
                              "label: dos\nstart=2048, size=14017, type=83\nstart=16065, size=16065, type=83\n"
                              "start=4819568, size=100000, type=83\nstart=16450000, size=4000000, type=83\n",
                              {});
  const auto table = pa2::SfdiskEntries(disk);
  ASSERT_EQ(table.size(), 4u);
  const auto mbr = pa2::ReadAt(disk, 0, 512);
  TSignatureDrive d;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].iStart);
    // A table entry holds the start CHS in bytes 1 to 3 and the end CHS in bytes 5 to 7.
    const uint8_t* e = mbr.data() + 446 + 16 * i;
    uint8_t c[3];
    PackChs(d, table[i].iStart, c);
    EXPECT_EQ((std::vector<int>{c[0], c[1], c[2]}), (std::vector<int>{e[1], e[2], e[3]}));
    // The last partition ends at sector 20449999, in cylinder 1272, so the clamped address 254,
    // 255, 255 is expected; its start, in cylinder 1023, is still packed exactly.
    PackChs(d, table[i].iStart + table[i].iSize - 1, c);
    EXPECT_EQ((std::vector<int>{c[0], c[1], c[2]}), (std::vector<int>{e[5], e[6], e[7]}));
  }
}
