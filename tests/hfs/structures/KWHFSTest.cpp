// HFS and HFS+ structures: validity tests at their edges, byte order, fork conversion, dates, the kept
// records and their streams, and real volumes (xorriso, util-linux samples) against fsstat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "HFSBytes.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/structures/KWHFS.h"
#include "tests/common/Files.h"
#include "tests/common/Fixture.h"
#include "tests/common/Shell.h"

using namespace kw;
namespace fs = std::filesystem;

namespace {


// A sound HFS+ volume header of a 1,000,000-sector device (512-byte sectors, 4096-byte blocks).
std::vector<uint8_t> SoundVH() {
  // The buffer starts zeroed, so a field not set below reads as zero, and each test patches only
  // the bytes it is about.
  std::vector<uint8_t> v(512, 0);
  PutBE16(&v[0], kHFSPlusSigWord);
  PutBE16(&v[2], 4);
  PutBE32(&v[16], 0xC0000000);
  PutBE32(&v[40], 4096);
  // 100,000 blocks of 8 sectors take 800,000 sectors, which leaves room on the 1,000,000-sector
  // device. The free count that follows must stay below this total.
  PutBE32(&v[44], 100000);
  PutBE32(&v[48], 5000);
  PutBE64(&v[272], 1 << 20);  // catalog logical size
  // The 1 MiB catalog needs 1,048,576 / 4096 = 256 blocks, and a single extent holds them all:
  // blocks 10 to 265.
  PutBE32(&v[272 + 12], 256);
  PutBE32(&v[272 + 16], 10);
  PutBE32(&v[272 + 20], 256);
  return v;
}

// A sound master directory block whose 1000 blocks of 4096 bytes need 8000 sectors. The multi-byte
// fields are big-endian, as on disk.
std::vector<uint8_t> SoundMDB() {
  std::vector<uint8_t> m(512, 0);
  PutBE16(&m[0], kHFSSigWord);
  PutBE32(&m[2], 1000);        // drCrDate
  PutBE16(&m[14], 3);          // drVBMSt
  PutBE16(&m[18], 1000);       // drNmAlBlks
  PutBE32(&m[20], 4096);       // drAlBlkSiz
  PutBE16(&m[28], 16);         // drAlBlSt
  PutBE16(&m[34], 10);         // drFreeBks
  // The volume name is a Pascal string: a length byte, then that many characters.
  m[36] = 3;
  std::memcpy(&m[37], "Mac", 3);
  return m;
}

using kwtest::ReadFile;
using kwtest::ShellOut;

}  // namespace

TEST(HFSStructures, DriverDescriptorBlockCountAllowsTheSlack) {
  std::vector<uint8_t> b(512, 0);
  PutBE16(&b[0], kAppleDDSigWord);
  PutBE16(&b[2], 512);
  const Int64 dev = 1000;
  // With 1000 sectors, a block count of 1256 is the last one accepted and 1257 the first refused.
  PutBE32(&b[4], uint32_t(dev + 256));
  EXPECT_TRUE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  PutBE32(&b[4], uint32_t(dev + 257));
  EXPECT_FALSE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  // Brings the count well inside the limit, so that the next refusal can only come from the block
  // size.
  PutBE32(&b[4], 100);
  PutBE16(&b[2], 768);  // not a power of two
  EXPECT_FALSE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  PutBE16(&b[2], 2048);
  EXPECT_TRUE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  // Driver entries of 8 bytes start at offset 18, so (512 - 18) / 8 leaves room for 61 whole ones;
  // a count of 62 would run past the sector.
  PutBE16(&b[16], 62);
  EXPECT_FALSE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  PutBE16(&b[16], 1);
  // The same 1256 that passed as the device's block count is refused as the start of a driver: the
  // slack does not extend to the entries.
  PutBE32(&b[18], uint32_t(dev + 256));
  EXPECT_FALSE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
  PutBE32(&b[18], 64);
  EXPECT_TRUE(IsAppleDriversDescriptorValid(b.data(), 512, dev));
}

TEST(HFSStructures, PartitionMapEntryBounds) {
  std::vector<uint8_t> e(512, 0);
  PutBE16(&e[0], kApplePMSigWord);
  PutBE32(&e[4], 3);
  PutBE32(&e[8], 64);
  // Start 64 plus 936 sectors ends exactly at the device's 1000, the largest length that passes.
  PutBE32(&e[12], 936);
  PutBE32(&e[80], 0);
  PutBE32(&e[84], 936);
  EXPECT_TRUE(IsApplePartitionValid(e.data(), 1000));
  PutBE32(&e[12], 937);  // past the device
  EXPECT_FALSE(IsApplePartitionValid(e.data(), 1000));
  PutBE32(&e[12], 936);
  // Logical start 1 plus 936 logical blocks gives 937, one more than the partition's 936.
  PutBE32(&e[80], 1);  // logical data past the partition
  EXPECT_FALSE(IsApplePartitionValid(e.data(), 1000));
  PutBE32(&e[80], 0);
  PutBE16(&e[0], 0x5453);
  EXPECT_FALSE(IsApplePartitionValid(e.data(), 1000));
}

TEST(HFSStructures, MasterDirectoryBlockEdges) {
  auto m = SoundMDB();
  const Int64 dev = 1000 * 8;
  const char* why = "unset";
  EXPECT_TRUE(IsHFSMDBValid(m, 512, dev, &why));
  // Success clears the reason to null instead of leaving the caller's old text in place.
  EXPECT_EQ(why, nullptr);
  // The first block lies at sector 16, yet 8000 sectors were enough above: the size test counts
  // the blocks alone, without that offset.
  EXPECT_FALSE(IsHFSMDBValid(m, 512, dev - 1, &why));  // the blocks need 8000 sectors
  EXPECT_STREQ(why, "volume larger than the device");
  // The bytes present are all sound, so only the length can cause this refusal.
  EXPECT_FALSE(IsHFSMDBValid(std::span(m).first(sizeof(THFSMasterDirectoryBlock) - 1), 512, dev, &why));
  EXPECT_STREQ(why, "shorter than a master directory block");
  // The date is zeroed in a copy, because the wrapper checks further down still need m to be
  // sound.
  auto z = m;
  PutBE32(&z[2], 0);
  EXPECT_FALSE(IsHFSMDBValid(z, 512, dev, &why));
  EXPECT_STREQ(why, "no creation date");
  // A wrapper whose embedded volume ends exactly at the last block is sound; one block more is not.
  PutBE16(&m[0x7C], kHFSPlusSigWord);
  // Start 100 plus 900 blocks reaches exactly the volume's 1000; 901 would make it 1001.
  PutBE16(&m[0x7E], 100);
  PutBE16(&m[0x80], 900);
  EXPECT_TRUE(IsHFSMDBValid(m, 512, dev));
  PutBE16(&m[0x80], 901);
  EXPECT_FALSE(IsHFSMDBValid(m, 512, dev, &why));
  EXPECT_STREQ(why, "embedded volume beyond the volume");
  // Without the wrapper signature the extent is not looked at.
  PutBE16(&m[0x7C], 0);
  EXPECT_TRUE(IsHFSMDBValid(m, 512, dev));
  // Smaller blocks also shrink the volume to 500 sectors, so the device size cannot be what fails
  // here.
  PutBE32(&m[20], 256);  // allocation blocks smaller than a sector
  EXPECT_FALSE(IsHFSMDBValid(m, 512, dev, &why));
  EXPECT_STREQ(why, "allocation block smaller than a sector");
}

TEST(HFSStructures, VolumeHeaderEdges) {
  const Int64 dev = 1000000;
  auto v = SoundVH();
  EXPECT_TRUE(IsHFSPlusVolumeHeaderValid(v, 512, dev));
  const char* why = nullptr;
  EXPECT_FALSE(IsHFSPlusVolumeHeaderValid(std::span(v).first(511), 512, dev, &why));
  EXPECT_STREQ(why, "shorter than a volume header");
  // One row patches one big-endian field of a sound header. Why is the exact text expected, so a
  // row also pins down which test refuses the header, not merely that one does.
  struct Case {
    const char* What;
    size_t Offset;
    int Width;
    uint64_t Value;
    const char* Why;  // null: valid
  };
  const char* blockSize = "block size not a power of two of 1 to 128 sectors";
  // Several rows sit right on a limit. Catalog start 100000 is one past the last block, 99999, and
  // a catalog of 512,000,000 bytes equals the device size and is already too large. The 256-sector
  // block would also make the volume outgrow the device, so its expected reason shows that the
  // block size is tested first.
  const Case cases[] = {
      {"version 9", 2, 16, 9, nullptr},
      {"version 10", 2, 16, 10, "version 10 or later"},
      {"HX signature", 0, 16, kHFSXSigWord, nullptr},
      {"other signature", 0, 16, 0x4244, "no H+ or HX signature"},
      {"block 128 sectors", 40, 32, 128 * 512, nullptr},
      {"block 256 sectors", 40, 32, 256 * 512, blockSize},
      {"block not a power of two", 40, 32, 3072, blockSize},
      {"free blocks = total", 48, 32, 100000, "free blocks not below the total"},
      {"no creation date", 16, 32, 0, "no creation date"},
      {"catalog without blocks", 272 + 12, 32, 0, "catalog without blocks"},
      {"catalog start past the volume", 272 + 16, 32, 100000, "catalog's first extent outside the volume"},
      {"catalog size past the device", 272, 64, uint64_t(dev) * 512, "special file larger than the device"},
      {"extents file as large as the volume", 192 + 12, 32, 100000, "special file with as many blocks as the volume"},
  };
  for (const Case& c : cases) {
    auto x = SoundVH();
    if (c.Width == 16) PutBE16(&x[c.Offset], uint16_t(c.Value));
    else if (c.Width == 32) PutBE32(&x[c.Offset], uint32_t(c.Value));
    else PutBE64(&x[c.Offset], c.Value);
    // 100,000 blocks of 128 sectors would need 12,800,000 sectors. With 1000 blocks the volume
    // takes 128,000, the free count drops below the new total, and the catalog's blocks 10 to 265
    // still fit.
    if (c.Offset == 40 && c.Value == 128 * 512) {  // keep the volume on the device
      PutBE32(&x[44], 1000);
      PutBE32(&x[48], 10);
    }
    // A leftover reason from the previous row could otherwise match by accident; valid rows must
    // turn this text into null.
    why = "unset";
    EXPECT_EQ(IsHFSPlusVolumeHeaderValid(x, 512, dev, &why), c.Why == nullptr) << c.What;
    // EXPECT_STREQ takes null as equal only to null, so valid rows need no separate check.
    EXPECT_STREQ(why, c.Why) << c.What;
  }
}

TEST(HFSStructures, ByteOrderTwiceRestoresTheDisk) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  // Fills the structure with random bytes and swaps it twice; a swap is its own inverse, so the
  // bytes must return. A field that is never swapped would pass this too, which is why known host
  // values are checked after a single conversion at the end.
  auto roundTrip = [&](auto& x) {
    auto* b = reinterpret_cast<uint8_t*>(&x);
    for (size_t i = 0; i < sizeof x; ++i) b[i] = uint8_t(gen());
    std::vector<uint8_t> before(b, b + sizeof x);
    ToIntelByteOrder(x);
    ToIntelByteOrder(x);
    return std::vector<uint8_t>(b, b + sizeof x) == before;
  };
  TAppleDriversDescriptor a;
  TApplePartition p;
  THFSMasterDirectoryBlock m;
  THFSPlusVolumeHeader v;
  THFSBTHeaderRec h;
  THFSBTCatFileRec f;
  THFSPlusBTCatFileRec pf;
  THFSPlusBTCatDirRec pd;
  THFSPlusBTExtentKey ek;
  THFSPlusJournalHeader j;
  EXPECT_TRUE(roundTrip(a));
  EXPECT_TRUE(roundTrip(p));
  EXPECT_TRUE(roundTrip(m));
  EXPECT_TRUE(roundTrip(v));
  EXPECT_TRUE(roundTrip(h));
  EXPECT_TRUE(roundTrip(f));
  EXPECT_TRUE(roundTrip(pf));
  EXPECT_TRUE(roundTrip(pd));
  EXPECT_TRUE(roundTrip(ek));
  EXPECT_TRUE(roundTrip(j));
  // Host values after one conversion.
  auto raw = SoundVH();
  THFSPlusVolumeHeader vh;
  std::memcpy(&vh, raw.data(), 512);
  ToIntelByteOrder(vh);
  EXPECT_EQ(vh.vhSignature, kHFSPlusSigWord);
  EXPECT_EQ(vh.vhBlockSize, 4096u);
  EXPECT_EQ(vh.vhCatalogFile.logicalSize, uint64_t(1) << 20);
  EXPECT_EQ(vh.vhCatalogFile.extents.Extents[0].startBlock, 10u);
}

TEST(HFSStructures, ForkConversions) {
  THFSPlusForkData f{};
  f.logicalSize = 40960;
  f.totalBlocks = 10;
  // The extents add up to 4 + 4 + 4 = 12 blocks for a total of 10. The third is still needed,
  // since 8 falls short, and it is taken whole rather than trimmed to 2.
  f.extents.Extents[0] = {100, 4};
  f.extents.Extents[1] = {200, 4};
  f.extents.Extents[2] = {300, 4};
  TForkStream s;
  ConvertHFSPlusFork(f, s);
  EXPECT_EQ(s.RunList.size(), 3u);
  EXPECT_EQ(s.ClustersCnt, 12u);
  EXPECT_EQ(s.Size, 40960);
  // The last cluster of the highest run: 300 + 4 - 1.
  EXPECT_EQ(ForkMaxRunListLCN(s), 303u);
  // A total of zero means no runs, whatever the extents hold. The same s is reused, so this also
  // shows that a conversion drops the earlier runs.
  f.totalBlocks = 0;
  ConvertHFSPlusFork(f, s);
  EXPECT_TRUE(s.RunList.empty());
  // Eight extents at most, also when they never reach the total.
  f.totalBlocks = 1000;
  for (auto& e : f.extents.Extents) e = {1, 1};
  ConvertHFSPlusFork(f, s);
  EXPECT_EQ(s.RunList.size(), 8u);
  // Here the total of 1000 is kept although the runs hold 8 blocks, while above the runs' 12 won
  // over a total of 10: in both cases the larger number.
  EXPECT_EQ(s.ClustersCnt, 1000u);

  THFSExtDataRec16 h{};
  h.Extents[0] = {5, 2};
  h.Extents[1] = {0, 0};
  h.Extents[2] = {9, 1};  // taken only after a non-empty second extent
  ConvertHFSFork(1024, h, s);
  EXPECT_EQ(s.RunList.size(), 1u);
  // The HFS conversion leaves the cluster count at 0, even with a run in the list.
  EXPECT_EQ(s.ClustersCnt, 0u);
  h.Extents[1] = {7, 1};
  ConvertHFSFork(1024, h, s);
  EXPECT_EQ(s.RunList.size(), 3u);
  // An empty first extent ends the list at once, though the second and third still hold blocks.
  h.Extents[0] = {5, 0};
  ConvertHFSFork(1024, h, s);
  EXPECT_TRUE(s.RunList.empty());
  // An empty list gives 0, which could also be a real cluster number, so test for runs before
  // relying on it.
  EXPECT_EQ(ForkMaxRunListLCN(s), 0u);
}

TEST(HFSStructures, DatesAndAttributes) {
  // Day numbers count from 30 December 1899 and HFS seconds from 1 January 1904, which are 1462
  // days apart.
  EXPECT_DOUBLE_EQ(HFSDateToDateTime(0), 1462.0);
  // 31,622,400 seconds are 366 days, the whole leap year 1904: 1462 + 366 = 1828.
  EXPECT_DOUBLE_EQ(HFSDateToDateTime(31622400), 1828.0);
  EXPECT_EQ(DateTimeToHFSDate(1462.5), 43200u);
  // The value is above 2^31, so a signed 32-bit step on the way would break it.
  EXPECT_EQ(DateTimeToHFSDate(HFSDateToDateTime(3000000000u)), 3000000000u);
  EXPECT_EQ(HFSVolumeAttributesToStr(0), "[]");
  // Bit 0 is set as well but does not appear in the text: the expected string lists bits 8 and 13
  // only.
  EXPECT_EQ(HFSVolumeAttributesToStr((1u << 8) | (1u << 13) | 1u),
            "[kHFSVolumeUnmountedBit (0x00000100), kHFSVolumeJournaledBit (0x00002000)]");
}

TEST(HFSStructures, NamesAndKeys) {
  uint8_t priv[42];
  // This name contains NUL characters, which other names may not. It passes only as a whole: cut
  // to 20 characters it is judged like any other name.
  for (int i = 0; i < 21; ++i) PutBE16(priv + 2 * i, uint16_t(HFSPlusPrivateData[i]));
  EXPECT_TRUE(HFSPlusIsNameValid(21, priv));
  EXPECT_FALSE(HFSPlusIsNameValid(20, priv));
  uint8_t aNul[4];
  PutBE16(aNul, 'a');
  PutBE16(aNul + 2, 0);
  EXPECT_FALSE(HFSPlusIsNameValid(2, aNul));
  // The length counts characters, not bytes, so a length of 1 leaves the NUL outside the name.
  EXPECT_TRUE(HFSPlusIsNameValid(1, aNul));

  // An HFS+ catalog key "ab" under parent 2.
  uint8_t key[64]{};
  // The key length covers the parent (4), the name length (2) and two characters of 2 bytes, 10 in
  // all, but not its own 2 bytes. The reported size adds those, giving 12.
  PutBE16(key, 2 * 2 + 6);
  PutBE32(key + 2, 2);
  PutBE16(key + 6, 2);
  PutBE16(key + 8, 'a');
  PutBE16(key + 10, 'b');
  Integer ks = 0;
  EXPECT_TRUE(HFSPlusIsCatKeyValid(key, 64, ks));
  EXPECT_EQ(ks, 12);
  EXPECT_FALSE(HFSPlusIsCatKeyValid(key, 14, ks));  // key length + 4 must stay inside
  // 256 characters exceed the 255 an HFS+ name may have, and they no longer agree with the key
  // length of 10.
  PutBE16(key + 6, 0x100);
  EXPECT_FALSE(HFSPlusIsCatKeyValid(key, 64, ks));

  uint8_t str[32] = {3, 'a', '/', 'b'};
  EXPECT_FALSE(HFSIsStr31Valid(str));
  str[2] = 'x';
  EXPECT_TRUE(HFSIsStr31Valid(str));
  // Four bytes are just enough: the length byte and its three characters.
  EXPECT_TRUE(HFSIsStr31Valid(std::span(str).first(4)));
  EXPECT_FALSE(HFSIsStr31Valid(std::span(str).first(3))) << "characters cut short";
  str[0] = 32;
  EXPECT_FALSE(HFSIsStr31Valid(str));

  uint8_t hk[42]{};
  // In an index node the key has the fixed length 37 whatever the name, and with its length byte
  // takes 38 bytes. A leaf key must match its name, so the same 37 is refused there.
  hk[0] = 37;
  PutBE32(hk + 2, 1);
  hk[6] = 3;
  std::memcpy(hk + 7, "abc", 3);
  EXPECT_TRUE(HFSIsCatKeyValid(hk, true, 42, ks));
  EXPECT_EQ(ks, 38);
  EXPECT_FALSE(HFSIsCatKeyValid(hk, false, 42, ks));
  hk[0] = 10;  // leaf: name length + 7
  EXPECT_TRUE(HFSIsCatKeyValid(hk, false, 42, ks));
  // 10 plus the length byte is 11, rounded up to 12 because records start at even offsets.
  EXPECT_EQ(ks, 12);

  uint8_t ext[16]{};
  PutBE16(ext, 10);
  PutBE32(ext + 4, 5);
  // The catalog holds a fork's first eight extents, each at least one block long, so an overflow
  // extent cannot start before file block 8.
  PutBE32(ext + 8, 8);
  EXPECT_TRUE(HFSPlusIsExtKeyValid(ext, 16, 100));
  PutBE32(ext + 8, 7);
  EXPECT_FALSE(HFSPlusIsExtKeyValid(ext, 16, 100));
  ext[2] = 1;
  EXPECT_FALSE(HFSPlusIsExtKeyValid(ext, 16, 100));
}

TEST(HFSStructures, KeptRecordsStreamInTheirOrder) {
  auto raw = SoundMDB();
  PutBE16(&raw[0x7C], kHFSPlusSigWord);
  PutBE16(&raw[0x7E], 4);
  PutBE16(&raw[0x80], 996);
  THFSMasterDirectoryBlock mdb;
  std::memcpy(&mdb, raw.data(), sizeof mdb);
  THFSMDBRecord r;
  // The structure is passed in disk order, without ToIntelByteOrder; AssignMDB converts the
  // numbers itself. The embedded signature is the exception and keeps its disk bytes, hence 0x2B48
  // below.
  AssignMDB(77, 512, r, mdb);
  EXPECT_EQ(r.SectPerCluster, 8u);
  EXPECT_EQ(r.EmbedSigWord, 0x2B48);  // as read from disk
  EXPECT_EQ(r.EmbedExtent.xdrNumABlks, 996);
  EXPECT_EQ(r.VolumeLabel, "Mac");
  TMemoryStream ms;
  StreamWrite_MDB(ms, r);
  // 63 bytes with a three-letter label; a changed sum means that the stream layout has changed.
  EXPECT_EQ(ms.Data().size(), 5 * 4 + 12 + 4 + 12 + 8 + 4 + 3);
  // Writing leaves the position at the end, so it has to go back to the start before reading.
  ms.SetPosition(0);
  THFSMDBRecord back;
  StreamRead_MDB(ms, back);
  EXPECT_EQ(back.VolumeLabel, "Mac");
  EXPECT_EQ(back.ZeroCluster, 16);
  EXPECT_EQ(back.EmbedExtent.xdrStABN, 4);

  auto vraw = SoundVH();
  THFSPlusVolumeHeader vh;
  std::memcpy(&vh, vraw.data(), 512);
  THFSPlusVHRecord vr;
  AssignVH(5, 512, vr, vh);
  EXPECT_EQ(vr.SectPerCluster, 8);
  EXPECT_EQ(vr.Signature, 0x2B48);
  EXPECT_EQ(vr.CatalogFile.extents.Extents[0].blockCount, 256u);
  TMemoryStream vs;
  StreamWrite_VH(vs, vr);
  // 189 bytes; the doubled term is two forks, each with an 8-byte size and 18 four-byte numbers.
  EXPECT_EQ(vs.Data().size(), 6 * 4 + 2 * (8 + 4 * 18) + 2 + 2 + 1);
  vs.SetPosition(0);
  THFSPlusVHRecord vb;
  StreamRead_VH(vs, vb);
  // Comparing the whole record also covers the fields that are not checked by name here.
  EXPECT_EQ(std::memcmp(&vb, &vr, sizeof vr), 0);
  // A short stream fails as a whole.
  TMemoryStream shortS(std::vector<Byte>(vs.Data().begin(), vs.Data().end() - 1));
  // The stream lacks only its last byte, and the read must throw rather than return a partly
  // filled record.
  EXPECT_THROW(StreamRead_VH(shortS, vb), Exception);

  std::vector<uint8_t> e(512, 0);
  PutBE32(&e[4], 3);
  PutBE32(&e[8], 64);
  std::memcpy(&e[16], "disk image", 10);
  std::memcpy(&e[48], "Apple_HFS", 9);
  TApplePartition ap;
  std::memcpy(&ap, e.data(), 512);
  TApplePartitionSRRecord ar;
  AssignApplePartition(9, ar, ap);
  TMemoryStream as;
  StreamWrite_ApplePartition(as, ar);
  as.SetPosition(0);
  TApplePartitionSRRecord ab;
  StreamRead_ApplePartition(as, ab);
  EXPECT_EQ(ab.PrtName, "disk image");
  EXPECT_EQ(ab.PrtType, "Apple_HFS");
  EXPECT_EQ(ab.PrtStart, 64u);
  // The sector number 9 given to AssignApplePartition comes first, with its low byte leading.
  EXPECT_EQ(as.Data()[0], 9);  // the numbers first, the two strings last
}

// ---- real volumes ------------------------------------------------------------------------------------

namespace {

// Unpacks a sample of the shared test data once; parallel test processes wait for the one unpacking it.
fs::path Unxz(const std::string& Rel) {
  const fs::path src = fs::path(KW_TESTDATA_DIR) / Rel;
  // stem() removes only the last extension, so hfs.img.xz is unpacked as hfs.img.
  return kwtest::UnpackedSample(src, "", fs::path(KW_FIXTURE_DIR) / "hfs", src.stem().string());
}

// Returns the text between Key and the end of its line: "Block Size: " gives "4096" from "Block
// Size: 4096". A missing key gives an empty string. Without a newline e is npos, the length
// becomes huge, and substr stops at the end of the text.
std::string FsstatValue(const std::string& Out, const std::string& Key) {
  const size_t p = Out.find(Key);
  if (p == std::string::npos) return {};
  const size_t e = Out.find('\n', p);
  return Out.substr(p + Key.size(), e - p - Key.size());
}

}  // namespace

TEST(HFSVolumes, HeadersOfRealVolumesAgreeWithFsstat) {
  for (const char* rel : {"hfs/dfvfs-hfsplus.raw.xz", "blkid/hfsplus.img.xz"}) {
    const fs::path img = Unxz(rel);
    KW_REQUIRE_BUILT(img);
    const auto data = ReadFile(img);
    // The volume header occupies bytes 1024 to 1535, so the subspan and the copy below need this
    // many.
    ASSERT_GT(data.size(), 1536u);
    const Int64 dev = Int64(data.size() / 512);
    ASSERT_TRUE(IsHFSPlusVolumeHeaderValid(std::span(data).subspan(1024, 512), 512, dev)) << rel;
    THFSPlusVolumeHeader vh;
    std::memcpy(&vh, data.data() + 1024, 512);
    // The validity test reads the header in disk order; only the copy is swapped, for the field
    // reads that follow.
    ToIntelByteOrder(vh);
    KW_REQUIRE_TOOLS("fsstat");
    const std::string out = ShellOut("fsstat " + kwtest::Quote(img.string()) + " 2>&1");
    ASSERT_NE(out.find("File System Type: HFS+"), std::string::npos) << rel << ": " << out;
    EXPECT_EQ(FsstatValue(out, "Block Size: "), std::to_string(vh.vhBlockSize)) << rel;
    EXPECT_EQ(FsstatValue(out, "Number of files: "), std::to_string(vh.vhFileCount)) << rel;
    EXPECT_EQ(FsstatValue(out, "Number of folders: "), std::to_string(vh.vhFolderCount)) << rel;
    // The catalog's first node is a header node whose record gives the node size fsstat reports.
    TForkStream cat;
    ConvertHFSPlusFork(vh.vhCatalogFile, cat);
    ASSERT_FALSE(cat.RunList.empty());
    // HFS+ numbers its blocks from the start of the volume, and the image is a bare volume, so no
    // offset is added.
    const uint8_t* node0 = data.data() + uint64_t(cat.RunList[0].LCN) * vh.vhBlockSize;
    EXPECT_EQ(int8_t(node0[8]), ndHdrNode);
    THFSBTHeaderRec hr;
    // A node starts with a 14-byte descriptor, and the header record follows directly.
    std::memcpy(&hr, node0 + 14, sizeof hr);
    ToIntelByteOrder(hr);
    EXPECT_TRUE(hr.bthNodeSize == 4096 || hr.bthNodeSize == 8192) << hr.bthNodeSize;
    // The root node of the catalog passes the node test the RAID probing uses.
    const uint8_t* root = data.data() + uint64_t(cat.RunList[0].LCN) * vh.vhBlockSize + uint64_t(hr.bthRoot) * hr.bthNodeSize;
    // The root's address is counted from the first extent alone, so it holds only if the root lies
    // in that extent. This check keeps the node inside the image before a span is made over it.
    ASSERT_LE(root + hr.bthNodeSize, data.data() + data.size());
    const std::span<const uint8_t> node(root, hr.bthNodeSize);
    EXPECT_TRUE(IsHFSPlusCatalogNodeValid(node, hr.bthNNodes, dev)) << rel;
    EXPECT_FALSE(IsHFSPlusCatalogNodeValid(node.first(1023), hr.bthNNodes, dev)) << "shorter than a node";
    const std::vector<uint8_t> junk(1024, 0x5A);
    EXPECT_FALSE(IsHFSPlusCatalogNodeValid(junk, hr.bthNNodes, dev));
  }
}

// The label of a plain HFS volume as blkid reads it (The Sleuth Kit has no plain HFS).
TEST(HFSVolumes, PlainHfsMasterDirectoryBlock) {
  const fs::path img = Unxz("blkid/hfs.img.xz");
  KW_REQUIRE_BUILT(img);
  const auto data = ReadFile(img);
  ASSERT_TRUE(IsHFSMDBValid(std::span(data).subspan(1024, 512), 512, Int64(data.size() / 512)));
  THFSMasterDirectoryBlock m;
  std::memcpy(&m, data.data() + 1024, sizeof m);
  THFSMDBRecord r;
  AssignMDB(2, 512, r, m);
  // blkid often lives in an sbin directory outside a user's PATH. -p probes the image itself
  // instead of the cache, and -o udev prints KEY=value lines.
  const std::string blkid =
      ShellOut("PATH=$PATH:/usr/sbin:/sbin blkid -p -o udev " + kwtest::Quote(img.string()) + " 2>&1");
  ASSERT_NE(blkid.find("ID_FS_TYPE=hfs\n"), std::string::npos) << blkid;
  // The closing newline makes the whole label match, not just its beginning.
  EXPECT_NE(blkid.find("ID_FS_LABEL=" + r.VolumeLabel + "\n"), std::string::npos) << blkid;
  EXPECT_GT(r.TotalClusters, 0u);
  // The catalog's extents lie inside the volume's allocation blocks.
  TForkStream cat;
  ConvertHFSFork(r.CatalogFileSize, r.CatalogRunList, cat);
  ASSERT_FALSE(cat.RunList.empty());
  // Plain HFS extents count from the first allocation block, not from the start of the volume, so
  // they compare directly with the block total.
  EXPECT_LT(ForkMaxRunListLCN(cat), r.TotalClusters);
}
