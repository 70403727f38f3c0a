/*
 * Checks the NTFS structure validators and time conversions from two sides. The NtfsVolumes tests
 * read real structures from generated images and compare the verdicts with what The Sleuth Kit
 * reports, while the plain tests assemble records with RecordBuilder and damage them on purpose.
 * Record validation puts the saved sector ends back into the buffer it is given, so tests hand it
 * copies when they need the raw bytes again. Where a reason string is requested, the test also
 * pins which check refused the data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>

#include "engine/filesystems/KWNTfs.h"
#include "filesystems/NtfsFixture.h"
#include "filesystems/NtfsRecordBuilder.h"

using namespace kw;
using namespace ntfstest;

namespace {

// The result comes back unexamined, so a test must pass it to SKIP_WITHOUT before it touches the
// file.
NtfsImage ImageOrSkip(const NtfsConfig& c) {
  NtfsImage img = MakeNtfsImage(c.ss, c.cs, c.start, c.mib);
  return img;
}

// A GoogleTest skip leaves only the function it stands in, so these checks are expanded in the
// test body instead of being wrapped in a helper.
#define SKIP_WITHOUT(img)                                                                          \
  KW_REQUIRE_TOOLS("icat");                                                                        \
  KW_REQUIRE_BUILT((img).path)

// Counts the whole image file, including the space before the volume, in the image's own sector
// size.
int64_t DeviceSectors(const NtfsImage& img) {
  return int64_t(std::filesystem::file_size(img.path) / img.sectorSize);
}

uint32_t RecordSize(const std::vector<uint8_t>& boot, uint32_t cs) {
  // A byte of 1 with 4096-byte clusters gives 4096. A byte of 0xF6 is -10 as a signed value and
  // gives 1 << 10 = 1024, whatever the cluster size.
  const int8_t c = int8_t(boot[64]);  // clusters, or a negative power of two in bytes
  return c > 0 ? uint32_t(c) * cs : 1u << (-c);
}

}  // namespace

class NtfsVolumes : public ::testing::TestWithParam<NtfsConfig> {};

TEST_P(NtfsVolumes, BootSectorAndMutations) {
  const NtfsImage img = ImageOrSkip(GetParam());
  SKIP_WITHOUT(img);
  const auto boot = ReadBytes(img.path, img.VolumeOffset(), 512);
  const int64_t dev = DeviceSectors(img);
  // Starts out non-null so that the check below proves success resets it.
  const char* why = "unset";
  EXPECT_TRUE(IsNTFSBootSectorValid(boot, img.sectorSize, dev, &why));
  EXPECT_EQ(why, nullptr);
  EXPECT_FALSE(IsNTFSBootSectorValid(boot, img.sectorSize == 512 ? 4096 : 512, dev, &why));
  EXPECT_STREQ(why, "bytes per sector differ from the device's");
  int64_t total;
  std::memcpy(&total, &boot[40], 8);
  // The limit is inclusive: a device of exactly the volume's sector count is accepted, one sector
  // less is not.
  EXPECT_TRUE(IsNTFSBootSectorValid(boot, img.sectorSize, total));
  EXPECT_FALSE(IsNTFSBootSectorValid(boot, img.sectorSize, total - 1, &why));  // volume one sector too big
  EXPECT_STREQ(why, "volume larger than the device");
  const std::vector<uint8_t> cut(boot.begin(), boot.begin() + 511);
  EXPECT_FALSE(IsNTFSBootSectorValid(cut, img.sectorSize, dev, &why));
  EXPECT_STREQ(why, "sector shorter than 512 bytes");
  // Each row overwrites one byte. A null reason means that only the refusal is checked. The
  // strings also fix which check reports: 255 is no power of two either, yet the limit of 128 must
  // be named.
  const struct { size_t at; uint8_t v; const char* why; } bad[] = {
      {21, 0xF0, "media descriptor"},
      {21, 0x08, "media descriptor"},
      {13, 0, "sectors per cluster not a power of two"},
      {13, 3, nullptr},  // by layout, the mirror may land beyond the volume first
      {13, 255, "more than 128 sectors per cluster"},
      {0, 0x90, "no jump instruction"},
      {3, 'X', "OEM name is not NTFS"},
      {22, 1, "reserved field not zero"},
      {510, 0, "no 55 AA signature"},
      {55, 0x7F, "$MFT beyond the volume"},  // top byte of the $MFT cluster number
      {63, 0x7F, "$MFTMirr beyond the volume"},
  };
  for (const auto& m : bad) {
    // A fresh copy per row keeps the mutations from piling up.
    auto b = boot;
    b[m.at] = m.v;
    why = nullptr;
    EXPECT_FALSE(IsNTFSBootSectorValid(b, img.sectorSize, dev, &why)) << m.at << "=" << int(m.v);
    if (m.why) EXPECT_STREQ(why, m.why) << m.at << "=" << int(m.v);
  }
  auto b = boot;
  b[0] = 0xE9;  // a near jump is accepted as well
  EXPECT_TRUE(IsNTFSBootSectorValid(b, img.sectorSize, dev));
}

// Cuts $MFT into records and holds each verdict against the inodes and names that The Sleuth Kit
// lists for the same image.
TEST_P(NtfsVolumes, EveryMftRecordValidates) {
  const NtfsImage img = ImageOrSkip(GetParam());
  SKIP_WITHOUT(img);
  const auto boot = ReadBytes(img.path, img.VolumeOffset(), 512);
  const uint32_t rs = RecordSize(boot, img.clusterSize);
  // Record 0 is $MFT itself, so this yields the whole table.
  const auto mft = Icat(img, "0");
  ASSERT_GE(mft.size(), 16u * rs);
  const int64_t dev = DeviceSectors(img);
  // The names The Sleuth Kit gives each record (streams and folders stripped); the root, which fls does not
  // list, by the name istat shows.
  std::map<uint32_t, bool> tskInodes;
  std::map<uint32_t, std::set<std::string>> tskNames;
  for (const auto& e : Fls(img)) {
    // $OrphanFiles is a virtual folder of The Sleuth Kit. Its number belongs to no MFT record and
    // would break the range check at the end.
    if (e.path.find("$OrphanFiles") != std::string::npos) continue;
    tskInodes[e.Inode()] = true;
    const std::string file = e.path.substr(0, e.path.find(':'));
    // Keeps the last path component: "/docs/a.txt:s" is first cut to "/docs/a.txt" and then to
    // "a.txt".
    tskNames[e.Inode()].insert(file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1));
  }
  const std::string root = ntfstest::Run("istat " + img.Tsk() + " 5");
  const size_t at = root.find("\nName: ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 7 characters long, so the name starts at at + 7. The search for its end starts
  // at at + 1 to step over the marker's own newline.
  tskNames[5].insert(root.substr(at + 7, root.find('\n', at + 1) - at - 7));
  // One matching name is enough when a record has several. An unlisted number gets an empty set
  // and so yields false.
  auto systemName = [&](uint32_t No) {
    for (const auto& n : tskNames[No])
      for (const char* f : SystemFiles)
        if (n == f) return true;
    return false;
  };
  size_t valid = 0;
  for (size_t off = 0; off + rs <= mft.size(); off += rs) {
    const uint32_t no = uint32_t(off / rs);
    if (std::memcmp(&mft[off], "FILE", 4) != 0) {
      // A slot without the signature must not be one that The Sleuth Kit lists as a file.
      EXPECT_FALSE(tskInodes.count(no)) << no;
      continue;
    }
    // An exact-size heap copy: any read past the record trips the address sanitizer.
    std::vector<uint8_t> r(mft.begin() + off, mft.begin() + off + rs);
    // The order matters: the header check sees the record as read, the full check then restores
    // the sector ends in r, and IsSystemFileRecord works on that validated buffer.
    EXPECT_TRUE(IsNTFILERecordHeaderValid(r.data(), r.size(), dev)) << no;
    EXPECT_TRUE(IsNTFILERecordValid(r.data(), r.size(), dev)) << no;
    // mkntfs leaves its reserved unused records without a number.
    EXPECT_TRUE(Get32(r, 44) == no || ((Get16(r, 22) & 1) == 0 && Get32(r, 44) == 0)) << no;
    EXPECT_EQ(IsSystemFileRecord(r.data(), r.size()), systemName(no)) << no;
    // Counts every FILE record walked, since a failed EXPECT does not leave the loop.
    ++valid;
  }
  for (const auto& [no, _] : tskInodes) EXPECT_LT(no * rs, mft.size()) << no;
  EXPECT_GE(valid, tskInodes.size());
}

TEST_P(NtfsVolumes, IndexBuffersAndSystemFiles) {
  const NtfsImage img = ImageOrSkip(GetParam());
  SKIP_WITHOUT(img);
  // Index buffers: scan the volume for INDX blocks.
  const uint64_t volBytes = std::filesystem::file_size(img.path) - img.VolumeOffset();
  const auto vol = ReadBytes(img.path, img.VolumeOffset(), size_t(volBytes));
  size_t found = 0;
  // Steps by 512 because a block may start at any sector, not only at multiples of its own 4096
  // bytes.
  for (size_t off = 0; off + 4096 <= vol.size(); off += 512) {
    if (std::memcmp(&vol[off], "INDX", 4) != 0) continue;
    // Each case below gets its own copy, so nothing one call does to its buffer can reach the
    // next.
    std::vector<uint8_t> b(vol.begin() + off, vol.begin() + off + 4096);
    EXPECT_TRUE(IsINDXRecordValid(b.data(), b.size(), 1 << 20)) << off;
    const char* why = nullptr;
    std::vector<uint8_t> again(vol.begin() + off, vol.begin() + off + 4096);
    // A limit of 0 leaves no VCN in range, so even block 0 is refused.
    EXPECT_FALSE(IsINDXRecordValid(again.data(), again.size(), 0, &why));
    EXPECT_STREQ(why, "VCN beyond the limit");
    std::vector<uint8_t> shortBuf(vol.begin() + off, vol.begin() + off + 2048);
    EXPECT_FALSE(IsINDXRecordValid(shortBuf.data(), shortBuf.size(), 1 << 20, &why));
    EXPECT_STREQ(why, "block longer than the buffer");
    std::vector<uint8_t> torn(vol.begin() + off, vol.begin() + off + 4096);
    // Byte 1022 belongs to the last two bytes of the second stride (2 * 512 - 2), where the update
    // sequence number stands.
    torn[1022] ^= 0xFF;
    EXPECT_FALSE(IsINDXRecordValid(torn.data(), torn.size(), 1 << 20, &why));
    EXPECT_STREQ(why, "torn write: update sequence number differs");
    ++found;
  }
  // Without this the test would pass on a volume where the scan matched nothing.
  EXPECT_GT(found, 0u);

  // $LogFile: ntfs-3g leaves it reset (all 0xFF), which is no restart page.
  const auto log = Icat(img, "2");
  ASSERT_GE(log.size(), 8192u);
  // Stated as an equality so that it holds whether the log is reset or starts with a restart page.
  EXPECT_EQ(IsRSTRPageValid(log), std::memcmp(log.data(), "RSTR", 4) == 0);
  EXPECT_FALSE(IsRCRDPageValid(log));

  // $AttrDef: every sector holds an entry start.
  const auto attrDef = Icat(img, "4");
  ASSERT_GE(attrDef.size(), 2560u);
  for (size_t off = 0; off + 512 <= attrDef.size(); off += 512) {
    bool zero = true;
    for (size_t i = off; i < off + 512; ++i) zero &= attrDef[i] == 0;
    // All-zero sectors are padding without an entry and are left out.
    if (!zero) EXPECT_TRUE(IsAttrDefSector(std::span(attrDef).subspan(off, 512))) << off;
  }
  EXPECT_FALSE(IsAttrDefSector(log));
  EXPECT_FALSE(IsAttrDefSector(std::span(attrDef).first(511))) << "shorter than a sector";

  // $UpCase: a recognised sector always gives its own index; the identity sectors and the kept ones are found.
  const auto up = Icat(img, "10");
  // 65536 characters of two bytes each, which makes 256 sectors.
  ASSERT_EQ(up.size(), 131072u);
  int recognised = 0;
  for (int k = 0; k < 256; ++k) {
    // Reset on each pass, so an index left from an earlier sector cannot satisfy the comparison.
    Integer index = -1;
    if (RecognizeUpCaseSector(std::span(up).subspan(size_t(k) * 512, 512), index)) {
      EXPECT_EQ(index, k);
      ++recognised;
    }
  }
  // The loop above tolerates unrecognised sectors; these four must be recognised.
  for (int k : {0, 0x41, 0x4E, 0xA0}) {
    Integer index = -1;
    EXPECT_TRUE(RecognizeUpCaseSector(std::span(up).subspan(size_t(k) * 512, 512), index)) << k;
    EXPECT_EQ(index, k);
  }
  EXPECT_GT(recognised, 200);
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsVolumes, ::testing::ValuesIn(kNtfsConfigs),
                         [](const auto& info) { return NtfsConfigName(info.param); });

// ---------------------------------------------------------------------------------------------------------------
// Records no tool writes: damaged ones must be refused without reading outside the buffer.

namespace {
// With attributes starting at 56 the three take 72, 112 and 128 bytes, so the end marker is at 368
// and the used size is 376. All content lies in the first stride, and the tests below rely on
// these offsets.
std::vector<uint8_t> SampleRecord() {
  RecordBuilder rb;
  rb.selfNo = 70;
  rb.Resident(0x10, u"", RecordBuilder::StdInfo(1, 2, 3, 0x20))
      .Resident(0x30, u"", RecordBuilder::FileName(5, 5, 1, u"file.txt"))
      .Resident(0x80, u"", std::vector<uint8_t>(100, 'x'));
  return rb.Build();
}
}  // namespace

// The baseline for the damage tests: a refusal there means something only if the undamaged record
// passes.
TEST(NtfsRecords, BuilderRecordIsValid) {
  auto r = SampleRecord();
  EXPECT_TRUE(IsNTFILERecordHeaderValid(r.data(), r.size(), 1000));
  EXPECT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  EXPECT_EQ(Get16(r, 6), 3);  // AllocSize 1024 needs FixupListCount 3
}

TEST(NtfsRecords, DamagedRecordsAreRefusedWithTheFailedCheck) {
  const auto good = SampleRecord();
  // This is 56 here: the update sequence at 48 takes 6 bytes, and 54 is rounded up to 8.
  const size_t a0 = Get16(good, 20);  // first attribute
  struct Mutation {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* why;
  };
  const char* torn = "torn write: update sequence number differs";
  const char* count = "update sequence count does not match the allocated size";
  // Each entry breaks one rule and leaves the rest of the record intact, so the reason must name
  // that rule. For example, a first attribute at 1020 is still inside the 1024-byte record but
  // beyond its used size of 376, and base record 5000 exceeds the device limit of 1000 passed
  // below.
  const Mutation cases[] = {
      {"signature", [](auto& r) { r[0] = 'B'; }, "no FILE signature"},
      {"second stride fixup", [](auto& r) { r[1022] ^= 0xFF; }, torn},
      {"first stride fixup", [](auto& r) { r[510] ^= 0xFF; }, torn},
      {"RecSize beyond AllocSize", [](auto& r) { Put32(r, 24, 2048); }, "used size above the allocated size"},
      // Beyond 64 KiB the update sequence can no longer have the count the size needs.
      {"AllocSize beyond 64 KiB", [](auto& r) { Put32(r, 28, 0x20000); }, count},
      {"fixup count", [](auto& r) { Put16(r, 6, 2); }, count},
      {"fixup offset", [](auto& r) { Put16(r, 4, 40); }, "update sequence inside the header"},
      {"attribute offset", [](auto& r) { Put16(r, 20, 1020); }, "first attribute beyond the used size"},
      {"attribute length 0", [a0](auto& r) { Put16(r, a0 + 4, 0); }, "attribute of length 0"},
      {"attribute length past record", [a0](auto& r) { Put16(r, a0 + 4, 0xFFF0); }, "attribute past the used size"},
      {"attribute length below header", [a0](auto& r) { Put16(r, a0 + 4, 8); },
       "resident attribute shorter than its header"},
      {"resident value past attribute", [a0](auto& r) { Put16(r, a0 + 16, 0x4000); },
       "resident value past the attribute"},
      {"resident value offset", [a0](auto& r) { Put16(r, a0 + 20, 0x4000); }, "resident value past the attribute"},
      {"name offset below header", [a0](auto& r) { r[a0 + 9] = 3; Put16(r, a0 + 10, 10); },
       "attribute name inside the attribute header"},
      {"base record beyond volume", [](auto& r) { Put32(r, 32, 5000); }, "base record beyond the device"},
  };
  for (const auto& c : cases) {
    // Starts again from the undamaged record, whose sector ends still hold the update sequence
    // number.
    auto r = good;
    c.apply(r);
    const char* why = nullptr;
    EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000, &why)) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
  // A buffer shorter than the record's AllocSize.
  auto r = good;
  std::vector<uint8_t> half(r.begin(), r.begin() + 512);
  const char* why = nullptr;
  EXPECT_FALSE(IsNTFILERecordValid(half.data(), half.size(), 1000, &why));
  EXPECT_STREQ(why, "record longer than the buffer");
  // The header check needs only the first 512 bytes, although the record declares 1024. It must
  // also clear the reason left by the refusal before it.
  EXPECT_TRUE(IsNTFILERecordHeaderValid(half.data(), half.size(), 1000, &why));
  EXPECT_EQ(why, nullptr);
  // After a mismatch in the second stride the first stride stays replaced.
  r = good;
  r[1022] ^= 0xFF;
  // The update sequence number is at 48, so the saved end of the first stride is at 50.
  const uint16_t orig1 = Get16(r, 48 + 2);
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  // A refused buffer may thus be partly restored. Validating it again would find a mismatch in the
  // first stride, so a retry needs the raw bytes.
  EXPECT_EQ(Get16(r, 510), orig1);
  EXPECT_FALSE(IsNTFILERecordHeaderValid(r.data(), 100, 1000, &why));
  EXPECT_STREQ(why, "buffer shorter than 512 bytes");
}

TEST(NtfsRecords, AttributeListAndIndexRootWalks) {
  // len serves as both the real size and the stored length. Only the name's size is set, because
  // the cases turn on whether the name would fit, not on its text.
  auto listEntry = [](uint32_t type, uint16_t len, uint8_t nameSize, uint32_t ref) {
    std::vector<uint8_t> e(len, 0);
    Put32(e, 0, type);
    Put16(e, 4, len);
    e[6] = nameSize;
    Put32(e, 16, ref);
    return e;
  };
  auto withList = [](std::vector<uint8_t> value) {
    RecordBuilder rb;
    rb.Resident(0x20, u"", value);
    return rb.Build();
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // Entries of 26 bytes are stepped over as 32.
  auto r = withList(cat({listEntry(0x10, 26, 0, 1), std::vector<uint8_t>(6), listEntry(0x30, 32, 3, 1)}));
  EXPECT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  r = withList(cat({listEntry(0x10, 32, 0, 1), listEntry(0x30, 26, 0, 1)}));  // 26 left: stepped as 32
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  // One byte less than the 26-byte fixed part of an entry.
  r = withList(listEntry(0x10, 25, 0, 1));
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  // A 4-character name would need 26 + 8 = 34 bytes.
  r = withList(listEntry(0x10, 32, 4, 1));  // name does not fit
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  auto huge = listEntry(0x10, 32, 0, 1);
  Put16(huge, 4, 0xF000);
  // The bad length sits in the second entry, so the walk has to get past a good one to find it.
  r = withList(cat({listEntry(0x10, 32, 0, 1), huge}));
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));

  // The value is a 16-byte root header, a 16-byte index header and the entries. offFirst, total
  // and alloc count from the index header, so offFirst 16 points at value offset 32, and one
  // 16-byte entry makes total 32.
  auto indexRoot = [](uint32_t offFirst, uint32_t total, uint32_t alloc, std::vector<uint8_t> entries) {
    std::vector<uint8_t> v(32, 0);
    Put32(v, 0, 0x30);
    Put32(v, 8, 4096);
    Put32(v, 16, offFirst);
    Put32(v, 20, total);
    Put32(v, 24, alloc);
    v.insert(v.end(), entries.begin(), entries.end());
    RecordBuilder rb;
    rb.Resident(0x90, u"$I30", v);
    return rb.Build();
  };
  std::vector<uint8_t> last(16, 0);
  Put16(last, 8, 16);
  // Flag 2 marks the last entry, which here has no key and is 16 bytes long.
  last[12] = 2;
  r = indexRoot(16, 32, 32, last);
  EXPECT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  r = indexRoot(16, 32, 16, last);  // total above allocated
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  r = indexRoot(16, 0x7000, 0x7000, last);  // entries beyond the value
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  auto longEntry = last;
  // The entry claims 1024 bytes where the index holds 16.
  Put16(longEntry, 8, 0x400);
  r = indexRoot(16, 32, 32, longEntry);
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));

  // Empty non-resident attribute: accepted only without sizes.
  RecordBuilder rb;
  // Clusters 0 to -1 are none at all, and the run list is only its terminating zero byte.
  rb.NonResident(0x80, u"", 0, -1, 0, 0, {0});
  r = rb.Build();
  EXPECT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 1000));
  RecordBuilder rb2;
  // An allocated size of 4096 contradicts the empty cluster range.
  rb2.NonResident(0x80, u"", 0, -1, 4096, 0, {0});
  r = rb2.Build();
  EXPECT_FALSE(IsNTFILERecordValid(r.data(), r.size(), 1000));
}

TEST(NtfsRecords, LogPages) {
  std::vector<uint8_t> p(512, 0);
  EXPECT_FALSE(IsRCRDPageValid(std::span(p).first(511))) << "shorter than a sector";
  std::memcpy(p.data(), "RCRD", 4);
  Put16(p, 4, 40);
  // Nine slots are one number plus eight strides, as for a 4096-byte page, yet a single sector is
  // enough for the check.
  Put16(p, 6, 9);
  Put16(p, 40, 0x1234);
  Put16(p, 510, 0x1234);
  EXPECT_TRUE(IsRCRDPageValid(p));
  Put16(p, 510, 0x1235);
  EXPECT_FALSE(IsRCRDPageValid(p));
  Put16(p, 510, 0x1234);
  // 40 + 45 * 2 = 130, two bytes over the limit; 44 slots would end exactly at 128.
  Put16(p, 6, 45);  // update sequence beyond 128 bytes
  EXPECT_FALSE(IsRCRDPageValid(p));
  Put16(p, 6, 9);
  // Only the signature changes here; the update sequence fields and the matching number at 510
  // carry over from the RCRD case.
  std::memcpy(p.data(), "RSTR", 4);
  Put16(p, 24, 100);
  EXPECT_TRUE(IsRSTRPageValid(p));
  Put16(p, 24, 101);
  EXPECT_FALSE(IsRSTRPageValid(p));
}

TEST(NtfsNames, SystemNamesAndPreferredName) {
  // The number lookup ignores case and gives -1 for an unknown name, whereas IsSystemFileName
  // below is case-sensitive.
  EXPECT_EQ(GetSystemFileNumber(u"$mftmirr"), 1);
  EXPECT_EQ(GetSystemFileNumber(u"$MFT"), 0);
  EXPECT_EQ(GetSystemFileNumber(u"."), 5);
  EXPECT_EQ(GetSystemFileNumber(u"$Extend"), 11);
  EXPECT_EQ(GetSystemFileNumber(u"$Quota"), -1);
  const std::u16string lower = u"$mftmirr", upper = u"$MFTMirr", other = u"$TxfLog";
  EXPECT_FALSE(IsSystemFileName(lower.data(), Integer(lower.size())));
  EXPECT_TRUE(IsSystemFileName(upper.data(), Integer(upper.size())));
  EXPECT_TRUE(IsSystemFileName(other.data(), Integer(other.size())));

  // A DOS name "$MFT" loses against an ordinary WIN32 name.
  RecordBuilder rb;
  rb.Resident(0x30, u"", RecordBuilder::FileName(5, 5, NTFS_FILENAME_DOS, u"$MFT"))
      .Resident(0x30, u"", RecordBuilder::FileName(5, 5, NTFS_FILENAME_WIN32POSIX, u"ordinary"));
  auto r = rb.Build();
  // An ASSERT, because IsSystemFileRecord is meant to run on a record that has passed validation.
  ASSERT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 100));
  EXPECT_FALSE(IsSystemFileRecord(r.data(), r.size()));
  RecordBuilder rb2;
  rb2.Resident(0x30, u"", RecordBuilder::FileName(5, 5, NTFS_FILENAME_DOS, u"$MFT"));
  r = rb2.Build();
  ASSERT_TRUE(IsNTFILERecordValid(r.data(), r.size(), 100));
  EXPECT_TRUE(IsSystemFileRecord(r.data(), r.size()));

  // The rule itself: WIN32 > POSIX > WIN32DOS > DOS.
  const struct { std::vector<Byte> seq; Byte final; } rules[] = {
      {{2, 1}, 1}, {{1, 2}, 1}, {{3, 0}, 0}, {{0, 3}, 0}, {{0, 1}, 1}, {{1, 0}, 1}, {{2}, 2}, {{3, 2}, 3}};
  for (const auto& c : rules) {
    // The state starts at DOS, yet a lone DOS name must still be taken, as {2} shows. With {3, 2}
    // the WIN32DOS name is taken and the later DOS name refused, so 3 remains. Several pairs run
    // in both orders to show that the order in the record does not matter.
    Byte state = NTFS_FILENAME_DOS, taken = 0xFF;
    for (Byte ns : c.seq)
      if (TakeFileName(state, ns, false)) taken = ns;
    EXPECT_EQ(taken, c.final);
  }
}

TEST(NtfsUpCase, SyntheticSectors) {
  std::vector<uint8_t> s(512);
  // Every character maps to itself. The first is 0x4100, and at 256 characters per sector that
  // makes sector 0x41.
  for (int i = 0; i < 256; ++i) Put16(s, size_t(2 * i), uint16_t(0x4100 + i));
  Integer index = -1;
  EXPECT_TRUE(RecognizeUpCaseSector(s, index));
  EXPECT_EQ(index, 0x41);
  EXPECT_FALSE(RecognizeUpCaseSector(std::span(s).first(510), index)) << "shorter than a sector";
  // Offset 14 is character 7, which should read 0x4107; one wrong character is enough for a
  // refusal.
  Put16(s, 14, 0x4107 + 1);
  EXPECT_FALSE(RecognizeUpCaseSector(s, index));
}

TEST(NtfsTimes, Conversions) {
  // The bias is shared state, so it is fixed first to keep the results independent of the
  // machine's zone.
  SetTimeZone(0);
  // Non-zero start values prove that both outputs are written, even where the result is 0.
  Word d = 1, t = 1;
  NTFSTimeToDOSDateTime(d, t, 0);
  // Time 0 lies in 1601, before DOS dates begin, and gives the earliest one: day 1 + 32 * month 1
  // + 512 * 0 = 0x21, which is 1 January 1980.
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(t, 0);
  // 2026-12-12 16:46:40.1234567 UTC, compared with the C library's calendar of the same second.
  const Int64 ts = (Int64(1797094000) + 11644473600LL) * 10000000LL + 1234567;
  NTFSTimeToDOSDateTime(d, t, ts);
  time_t unix = 1797094000;
  struct tm tmv;
  gmtime_r(&unix, &tmv);
  // Day 12, month 12 and year 46 after 1980 pack to 12 + 384 + 23552 = 0x5D8C. The time keeps
  // seconds in steps of two, so 40 is stored as 20.
  EXPECT_EQ(d, Word(tmv.tm_mday + 32 * (tmv.tm_mon + 1) + 512 * (tmv.tm_year + 1900 - 1980)));
  EXPECT_EQ(t, Word(tmv.tm_sec / 2 + 32 * tmv.tm_min + 2048 * tmv.tm_hour));
  SetTimeZone(300);  // five hours behind UTC
  Word d2, t2;
  NTFSTimeToDOSDateTime(d2, t2, ts);
  // The hour is in the top five bits: 16 - 5 = 11. Adding 24 keeps the remainder from going
  // negative for early hours.
  EXPECT_EQ(t2 >> 11, ((tmv.tm_hour + 24 - 5) % 24));
  SetTimeZone(0);
  // The bias comes from the zone of standard time, without daylight saving.
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned; afterwards old only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT", 1);
  InitTimeZone();
  EXPECT_EQ(TimeZone(), 300);
  setenv("TZ", "UTC", 1);
  InitTimeZone();
  EXPECT_EQ(TimeZone(), 0);
  // Puts back both the environment and the bias, so tests that run later are not affected.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  SetTimeZone(0);
  // Beyond 2107.
  NTFSTimeToDOSDateTime(d, t, INT64_MAX);
  EXPECT_EQ(d, 0xEF9A);
  // This value is about 152777.78 days, not a whole number, and still has to survive the trip
  // through DateTime to the last unit.
  EXPECT_EQ(DateTimeToNTFSTime(NTFSTimeToDateTime(0, 132000000000000000LL)), 132000000000000000LL);
  // DateTime counts days from 30 December 1899, which is 109205 days after 1 January 1601.
  EXPECT_NEAR(double(NTFSTimeToDateTime(0, 0)), -109205.0, 1e-9);
}
