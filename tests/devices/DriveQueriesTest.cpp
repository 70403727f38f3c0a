// Replies of SCSI and ATA identification and capacity commands, parsed from captured buffers; the GPT
// header and entry tests; the classification of /sys/block entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DevicesTestSupport.h"
#include "engine/filesystems/KWGPT.h"
#include "platform/KWSysBlock.h"

using namespace kw;

namespace {
// Feeds hand-made replies to the parsers and hand-filled structures to the GPT tests, then checks
// both the answer and what is left in the output variables. Bytes builds short replies; Text
// writes fixed-width fields into longer ones. The tests start from input that is accepted and then
// shorten or alter it, so a refusal can be put down to that change. Output variables are reused
// between calls, so the order of the calls matters. The sysfs part works on a small folder tree
// instead.
std::vector<uint8_t> Bytes(std::initializer_list<int> L) {
  std::vector<uint8_t> r;
  for (int v : L) r.push_back(uint8_t(v));
  return r;
}
// There is no bounds check and no terminator: B must already be At + S.size() bytes long.
void Text(std::vector<uint8_t>& B, size_t At, const std::string& S) { std::memcpy(B.data() + At, S.data(), S.size()); }
}  // namespace

TEST(DriveQueries, ReadCapacityReplies) {
  uint64_t last = 0;
  uint32_t bs = 0;
  bool need16 = false;
  // The reply gives the address of the last block, not the count, and both fields are big-endian:
  // 0x003FFFFF is 4194303, so last + 1 is 0x400000.
  auto r10 = Bytes({0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00});  // 4 Mi blocks of 4096
  ASSERT_TRUE(ParseReadCapacity10(r10.data(), r10.size(), last, bs, need16));
  EXPECT_FALSE(need16);
  EXPECT_EQ(last + 1, 0x400000u);
  EXPECT_EQ(bs, 4096u);
  EXPECT_TRUE(IsUsableBlockSize(bs));
  // 520 is no power of two; 256 and 131072 are, so those two are refused for their magnitude.
  EXPECT_FALSE(IsUsableBlockSize(520));
  EXPECT_FALSE(IsUsableBlockSize(256));
  EXPECT_FALSE(IsUsableBlockSize(131072));
  // Too large for 32 bits: READ CAPACITY(16) must size the disk.
  auto big = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00});
  ASSERT_TRUE(ParseReadCapacity10(big.data(), big.size(), last, bs, need16));
  // An address of all ones still returns true, so a caller must look at need16 before it uses
  // last.
  EXPECT_TRUE(need16);
  auto r16 = Bytes({0, 0, 0, 1, 0x5D, 0x50, 0xA3, 0xAF, 0, 0, 2, 0, 0, 0, 0, 0});
  ASSERT_TRUE(ParseReadCapacity16(r16.data(), r16.size(), last, bs));
  EXPECT_EQ(last, 0x15D50A3AFull);
  EXPECT_EQ(bs, 512u);
  auto neg = Bytes({0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0});
  EXPECT_FALSE(ParseReadCapacity16(neg.data(), neg.size(), last, bs));
  EXPECT_FALSE(ParseReadCapacity10(r10.data(), 7, last, bs, need16));
  auto zero = Bytes({0, 0, 0, 0, 0, 0, 2, 0});
  EXPECT_FALSE(ParseReadCapacity10(zero.data(), zero.size(), last, bs, need16));
}

TEST(DriveQueries, InquirySerialAndIdentifier) {
  // A long answer carries the serial in bytes 36-55.
  std::vector<uint8_t> inq(96, ' ');
  // Byte 4 counts the bytes that follow it: 91 + 5 is the full 96, and 31 + 5 further down is the
  // 36 of the short answer.
  inq[4] = 91;
  Text(inq, 8, "ATA     ");
  Text(inq, 16, "QEMU HARDDISK   ");
  Text(inq, 32, "2.5+");
  Text(inq, 36, "  QM00001           ");
  std::string ident;
  EXPECT_EQ(ParseInquirySerial(inq.data(), inq.size(), ident), "QM00001");
  // The 36-byte standard answer: only the identifier, used when nothing else names the drive.
  inq[4] = 31;
  EXPECT_EQ(ParseInquirySerial(inq.data(), 36, ident), "");
  EXPECT_EQ(ident, "__ATA_QEMU HARDDISK_2.5+");
  EXPECT_EQ(SerialFromIdentifier(ident), ident);
  // Extra vendor bytes: letters kept, others as hexadecimal, trailing zeros dropped.
  std::vector<uint8_t> odd(44, 0);
  std::memcpy(odd.data(), inq.data(), 36);
  odd[36] = 'A';
  odd[37] = 0x01;
  odd[38] = 'z';
  EXPECT_EQ(ParseInquirySerial(odd.data(), odd.size(), ident), "");
  // Bytes 36 to 38 become A, 01 and z; the five zeros after them vanish. Byte 4 still says 31, so
  // the extra bytes are taken by the length passed in.
  EXPECT_EQ(ident, "__ATA_QEMU HARDDISK_2.5+_A01z");
  // Blanks only: no serial at all.
  std::vector<uint8_t> blank(36, ' ');
  ParseInquirySerial(blank.data(), blank.size(), ident);
  EXPECT_EQ(SerialFromIdentifier(ident), "");
  EXPECT_EQ(ParseInquirySerial(inq.data(), 10, ident), "");
  EXPECT_EQ(ident, "");
}

TEST(DriveQueries, UnitSerialPageAndAtaIdentify) {
  std::vector<uint8_t> pg = {0x00, 0x80, 0x00, 0x0C};
  for (char c : std::string("  WD-WX12AB ")) pg.push_back(uint8_t(c));
  EXPECT_EQ(ParseUnitSerialPage(pg.data(), pg.size()), "WD-WX12AB");
  // Eight bytes are four of header and four of text, two blanks and WD, although the header
  // announces 12.
  EXPECT_EQ(ParseUnitSerialPage(pg.data(), 8), "WD");  // the page length is clipped to what came back
  auto nope = Bytes({0x00, 0x80, 0x00, 0x04, 0x1F, 0, 0, 0});
  EXPECT_EQ(ParseUnitSerialPage(nope.data(), nope.size()), "");
  auto wrong = Bytes({0x00, 0x83, 0x00, 0x04, 'a', 'b', 'c', 'd'});
  EXPECT_EQ(ParseUnitSerialPage(wrong.data(), wrong.size()), "");

  // IDENTIFY DEVICE: words 10-19 hold the serial with the bytes of each word swapped.
  std::vector<uint8_t> id(512, 0);
  const std::string serial = "    S3Z9NB0K123456A ";
  for (int i = 0; i < 10; ++i) {
    // Word 10 starts at byte 20. Characters 4 and 5 of the text, S and 3, are stored as 3 and S in
    // bytes 24 and 25.
    id[20 + 2 * i] = uint8_t(serial[size_t(2 * i + 1)]);
    id[20 + 2 * i + 1] = uint8_t(serial[size_t(2 * i)]);
  }
  EXPECT_EQ(ParseAtaIdentifySerial(id.data(), id.size()), "S3Z9NB0K123456A");
  EXPECT_EQ(ParseAtaIdentifySerial(id.data(), 30), "");
}

TEST(DriveQueries, SysBlockEntries) {
  const auto dir = kwtest::ScratchDir();
  for (const char* n : {"sda", "nvme0n1", "loop0", "loop1", "ram0", "zram0", "md127", "dm-0", "mmcblk0"})
    std::filesystem::create_directories(dir / n);
  // Only loop1 gets a backing file, and that alone makes it a drive while loop0 is skipped.
  std::filesystem::create_directories(dir / "loop1" / "loop");
  std::ofstream(dir / "loop1" / "loop" / "backing_file") << "/srv/disk.img\n";
  const std::string d = dir.string();
  EXPECT_EQ(ClassifySysBlockEntry(d, "sda"), TSysBlockKind::Drive);
  EXPECT_EQ(ClassifySysBlockEntry(d, "nvme0n1"), TSysBlockKind::Drive);
  EXPECT_EQ(ClassifySysBlockEntry(d, "mmcblk0"), TSysBlockKind::Drive);
  EXPECT_EQ(ClassifySysBlockEntry(d, "loop0"), TSysBlockKind::Skip);
  EXPECT_EQ(ClassifySysBlockEntry(d, "loop1"), TSysBlockKind::Drive);
  EXPECT_EQ(ClassifySysBlockEntry(d, "ram0"), TSysBlockKind::Skip);
  EXPECT_EQ(ClassifySysBlockEntry(d, "zram0"), TSysBlockKind::Skip);
  EXPECT_EQ(ClassifySysBlockEntry(d, "md127"), TSysBlockKind::Volume);
  EXPECT_EQ(ClassifySysBlockEntry(d, "dm-0"), TSysBlockKind::Volume);
}

TEST(GPTHeaders, HeaderAndEntryTests) {
  TGPTHeader h{};
  std::memcpy(h.ghSignature, "EFI PART", 8);
  h.ghHeaderSize = 92;
  h.ghPrimaryLBA = 1;
  h.ghBackupLBA = 999;
  // The 128 entries of 128 bytes fill 32 sectors of 512, from 2 to 33, so 34 is the first one
  // free. The disk of 1000 sectors ends with 999.
  h.ghFirstUsableLBA = 34;
  h.ghLastUsableLBA = 966;
  h.ghPartitionEntryLBA = 2;
  h.ghPartitionEntriesCnt = 128;
  h.ghPartitionEntrySize = 128;
  EXPECT_TRUE(IsGPTHeaderValid(h, 1000));
  struct Case {
    const char* What;
    void (*Change)(TGPTHeader&);
  };
  const Case bad[] = {
      {"signature", [](TGPTHeader& x) { x.ghSignature[0] = 'e'; }},
      {"header size", [](TGPTHeader& x) { x.ghHeaderSize = 96; }},
      {"primary at 0", [](TGPTHeader& x) { x.ghPrimaryLBA = 0; }},
      {"backup past the disk", [](TGPTHeader& x) { x.ghBackupLBA = 1000; }},
      {"entries at 0", [](TGPTHeader& x) { x.ghPartitionEntryLBA = 0; }},
      {"no entries", [](TGPTHeader& x) { x.ghPartitionEntriesCnt = 0; }},
      {"entry size", [](TGPTHeader& x) { x.ghPartitionEntrySize = 256; }},
      {"first usable inside the array", [](TGPTHeader& x) { x.ghFirstUsableLBA = 33; }},
      {"first usable after last", [](TGPTHeader& x) { x.ghFirstUsableLBA = 967; }},
      {"last usable past the disk", [](TGPTHeader& x) { x.ghLastUsableLBA = 1000; }},
  };
  for (const Case& c : bad) {
    // A fresh copy for each case keeps earlier changes from piling up and hiding which field was
    // refused.
    TGPTHeader x = h;
    c.Change(x);
    EXPECT_FALSE(IsGPTHeaderValid(x, 1000)) << c.What;
  }
  // 4096-byte sectors hold 32 entries each: the 128-entry array takes four sectors, so usable sectors
  // start at 6, which the 512-byte rule alone would refuse.
  TGPTHeader k = h;
  k.ghFirstUsableLBA = 6;
  EXPECT_TRUE(IsGPTHeaderValid(k, 1000, 4096));
  EXPECT_FALSE(IsGPTHeaderValid(k, 1000, 512));
  k.ghFirstUsableLBA = 5;
  EXPECT_FALSE(IsGPTHeaderValid(k, 1000, 4096));

  TGPTPartitionEntry e{};
  EXPECT_FALSE(IsGPTEntryValid(e, 1000));  // empty entry
  e.peStartLBA = 34;
  // 999 passes although the header above ends its usable range at 966: the entry is measured
  // against the end of the disk, not that range.
  e.peEndLBA = 999;
  EXPECT_TRUE(IsGPTEntryValid(e, 1000));
  e.peEndLBA = 1000;
  EXPECT_FALSE(IsGPTEntryValid(e, 1000));
  e.peEndLBA = 34;
  EXPECT_FALSE(IsGPTEntryValid(e, 1000));
  e.peStartLBA = 2;
  e.peEndLBA = 10;
  EXPECT_FALSE(IsGPTEntryValid(e, 1000));
}
