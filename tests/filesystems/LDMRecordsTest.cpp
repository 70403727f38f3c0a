// Dynamic-disk database records: PRIVHEAD and VMDB tests, the VBLK field walk and its decoders,
// identifier layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/filesystems/KWLDM.h"

using namespace kw;

namespace {

// Builds dynamic-disk sectors and records in memory, byte by byte and big-endian, and feeds them
// to the validators and decoders. PRIVHEAD and VMDB sectors start valid, get one change per case
// and are then judged, with acceptance converting them in place. VBLK records are assembled by
// TRec in stored field order, passed through IsVBLKRecordValid and then through the reader for
// their kind. The last tests exercise the cursor readers, GUID layouts and byte swaps underneath.
// PutBe supplies the numbers: PutBe(p, 10, 4) writes 00 00 00 0A.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// A PRIVHEAD laid out from the record table: data area 63 + 1000, configuration 2000 + 2048, on a
// disk of 4096 sectors.
struct TPrivHead {
  uint8_t b[512]{};
  // The values agree with each other, so a case can break one rule alone: the data area covers
  // sectors 63 to 1062, the configuration area 2000 to 4047, and 1481 + 224 = 1705 sectors of
  // configuration and log fit into its 2048.
  TPrivHead() {
    std::memcpy(b, "PRIVHEAD", 8);
    Text(48, "10213243-5465-7687-98A9-CADBECFD0E1F");
    Text(112, "00000000-0000-0000-0000-000000000001");
    Text(176, "06495a84-fbfd-11e1-8cf9-52540061f5db");
    Text(240, "Host-Dg0");
    Num(283, 63);
    Num(291, 1000);
    Num(299, 2000);
    Num(307, 2048);
    Num(315, 2);
    Num(323, 2045);
    PutBe(b + 331, 1, 4);
    PutBe(b + 335, 1, 4);
    Num(339, 1481);
    Num(347, 224);
    PutBe(b + 355, 0xA1B2C3D4, 4);
  }
  // Clearing the whole 64-byte slot first keeps the tail of a longer old text from surviving, and
  // an empty string leaves the slot all zero. The text must not exceed 64 bytes, or it would run
  // into the next slot.
  void Text(int at, const std::string& t) {
    std::memset(b + at, 0, 64);
    std::memcpy(b + at, t.data(), t.size());
  }
  // A negative value is stored as two's complement, so -1 becomes eight FF bytes.
  void Num(int at, int64_t v) { PutBe(b + at, uint64_t(v), 8); }
  // The structure is a view of b, not a copy, so whatever the validator converts shows up in b
  // too.
  TPrivHeadStructure& S() { return *reinterpret_cast<TPrivHeadStructure*>(b); }
};

TEST(LDMPrivHead, AcceptedHeaderIsConvertedInPlace) {
  TPrivHead h;
  ASSERT_TRUE(IsPRIVHEADValid(h.S(), 4096));
  // The unary plus turns the field into a plain value. EXPECT_EQ takes its arguments by reference,
  // and this 8-byte field starts at the odd offset 283.
  EXPECT_EQ(+h.S().LogicalDiskStart, 63);
  EXPECT_EQ(+h.S().LogicalDiskSize, 1000);
  EXPECT_EQ(+h.S().ConfigurationStart, 2000);
  EXPECT_EQ(+h.S().ConfigurationSize, 2048);
  EXPECT_EQ(+h.S().NumberOfConfigs, 1u);
  EXPECT_EQ(+h.S().DiskSignature, 0xA1B2C3D4u);
  EXPECT_EQ(+h.S().SizeOfLog, 224);
}

TEST(LDMPrivHead, EdgeCasesNameTheFailedCheck) {
  struct TCase {
    const char* Name;
    void (*Change)(TPrivHead&);
    const char* Why;  // null: valid
  };
  // Each limit is tested from both sides where it matters. The data area ends at 63 + 1000 = 1063,
  // so a configuration start of 1062 overlaps by one sector and 1063 just fits. A configuration
  // size of 2097 ends at 2000 + 2097 = 4097, one past the 4096 sectors, and a log of 600 needs
  // 1481 + 600 = 2081 of 2048.
  const TCase cases[] = {
      {"all identifiers empty",
       [](TPrivHead& h) {
         h.Text(48, "");
         h.Text(112, "");
         h.Text(176, "");
       },
       nullptr},
      {"host identifier xyz", [](TPrivHead& h) { h.Text(112, "xyz"); }, "disk, host or group identifier is no GUID"},
      {"128 TOCs", [](TPrivHead& h) { h.Num(315, 128); }, nullptr},
      {"129 TOCs", [](TPrivHead& h) { h.Num(315, 129); }, "TOC count outside 0 to 128"},
      {"two configs", [](TPrivHead& h) { PutBe(h.b + 331, 2, 4); }, "not one configuration and one log"},
      {"configuration inside the data area", [](TPrivHead& h) { h.Num(299, 1062); },
       "configuration area overlaps the data area"},
      {"configuration right after the data area", [](TPrivHead& h) { h.Num(299, 1063); }, nullptr},
      // GPT dynamic disks keep the configuration in a partition before the data area.
      {"configuration before the data area",
       [](TPrivHead& h) {
         // The configuration covers 34 to 2081, so data may start at 2082, and 2082 + 2000 = 4082
         // stays within the disk.
         h.Num(283, 2082);
         h.Num(291, 2000);
         h.Num(299, 34);
       },
       nullptr},
      {"configuration overlapping the data start",
       [](TPrivHead& h) {
         // Here the configuration still ends at 2081, but the data area already starts at 2000.
         // Both fit the disk, which leaves the overlap as the only reason to refuse.
         h.Num(283, 2000);
         h.Num(291, 1000);
         h.Num(299, 34);
       },
       "configuration area overlaps the data area"},
      {"data area beyond the disk", [](TPrivHead& h) { h.Num(291, 4096); }, "data area outside the disk"},
      {"configuration beyond the disk", [](TPrivHead& h) { h.Num(307, 2097); }, "configuration area outside the disk"},
      {"log and config larger than the area", [](TPrivHead& h) { h.Num(347, 600); },
       "configuration and log larger than their area"},
      {"wrong magic", [](TPrivHead& h) { h.b[0] = 'p'; }, "no PRIVHEAD signature"},
      {"negative TOC size", [](TPrivHead& h) { h.Num(323, -1); }, "TOC size outside the configuration area"},
  };
  for (const auto& c : cases) {
    TPrivHead h;
    c.Change(h);
    uint8_t before[512];
    std::memcpy(before, h.b, 512);
    // EXPECT_STREQ accepts a null expectation only for a null pointer, so a valid case also proves
    // that the validator replaced this text.
    const char* why = "unset";
    EXPECT_EQ(IsPRIVHEADValid(h.S(), 4096, &why), c.Why == nullptr) << c.Name;
    EXPECT_STREQ(why, c.Why) << c.Name;
    // A rejected sector is left as it was.
    if (c.Why) {
      // All checks have to come before the conversion to host byte order. An accepted sector is
      // not compared, since its bytes are meant to change.
      EXPECT_EQ(std::memcmp(before, h.b, 512), 0) << c.Name;
    }
  }
}

// A valid VMDB sector: last sequence number at 4, VBLK size at 8, first VBLK offset at 12 and the
// group identifier at 53. The array starts zeroed, so the 36 identifier characters copied without
// a terminator are still followed by zeros.
struct TVmdb {
  uint8_t b[512]{};
  TVmdb() {
    std::memcpy(b, "VMDB", 4);
    PutBe(b + 4, 10, 4);
    PutBe(b + 8, 128, 4);
    PutBe(b + 12, 512, 4);
    PutBe(b + 18, 4, 2);
    PutBe(b + 20, 10, 2);
    std::memcpy(b + 53, "06495a84-fbfd-11e1-8cf9-52540061f5db", 36);
    PutBe(b + 133, 3, 4);
    // Eight different bytes make a wrong swap visible, even one that only exchanges the two
    // halves.
    PutBe(b + 189, 0x0102030405060708ull, 8);
  }
  TVMDBStructure& S() { return *reinterpret_cast<TVMDBStructure*>(b); }
};

TEST(LDMVmdb, EdgeCasesAndConversion) {
  struct TCase {
    const char* Name;
    void (*Change)(TVmdb&);
    const char* Why;  // null: valid
  };
  // The limits are inclusive: 24, 1024 and 2049 pass, and their outer neighbours fail. A sequence
  // number equal to the sector count, 4096, is already refused.
  const TCase cases[] = {
      {"as made", [](TVmdb&) {}, nullptr},
      {"VBLK size 24", [](TVmdb& v) { PutBe(v.b + 8, 24, 4); }, nullptr},
      {"VBLK size 1024", [](TVmdb& v) { PutBe(v.b + 8, 1024, 4); }, nullptr},
      {"VBLK size 23", [](TVmdb& v) { PutBe(v.b + 8, 23, 4); }, "VBLK size outside 24 to 1024"},
      {"VBLK size 1025", [](TVmdb& v) { PutBe(v.b + 8, 1025, 4); }, "VBLK size outside 24 to 1024"},
      {"first VBLK at 2049", [](TVmdb& v) { PutBe(v.b + 12, 2049, 4); }, nullptr},
      {"first VBLK at 2050", [](TVmdb& v) { PutBe(v.b + 12, 2050, 4); }, "first VBLK beyond 2049"},
      {"empty group identifier", [](TVmdb& v) { std::memset(v.b + 53, 0, 64); }, "disk group identifier is no GUID"},
      {"sequence beyond the disk", [](TVmdb& v) { PutBe(v.b + 4, 4096, 4); }, "last sequence number beyond the disk"},
      {"wrong magic", [](TVmdb& v) { v.b[3] = 'b'; }, "no VMDB signature"},
  };
  for (const auto& c : cases) {
    TVmdb v;
    c.Change(v);
    const char* why = "unset";
    EXPECT_EQ(IsVMDBValid(v.S(), 4096, &why), c.Why == nullptr) << c.Name;
    EXPECT_STREQ(why, c.Why) << c.Name;
  }
  // A fresh sector is needed, because those in the loop were altered and the accepted ones already
  // converted.
  TVmdb v;
  ASSERT_TRUE(IsVMDBValid(v.S(), 4096));
  EXPECT_EQ(+v.S().VBLKSize, 128u);
  EXPECT_EQ(+v.S().FirstVBLKOffset, 512u);
  EXPECT_EQ(+v.S().MinorVersion, 10);
  EXPECT_EQ(+v.S().CommittedVolumes, 3u);
  EXPECT_EQ(+v.S().LastAccessTime, 0x0102030405060708ull);
}

// Builds records field by field.
struct TRec {
  std::vector<uint8_t> b;
  // The 8-byte header holds the flags at 2, the kind at 3 and the data size at 4 to 7, which stays
  // zero until Done fills it in.
  TRec(uint8_t Kind, uint8_t Flags) { b = {0, 0, Flags, Kind, 0, 0, 0, 0}; }
  // Writes a length byte and then that many big-endian bytes. With n at 0 the shortest form is
  // used, but at least one byte: 0x0105 becomes 02 01 05, and 0 becomes 01 00.
  TRec& Num(uint64_t v, int n = 0) {
    if (n == 0) {
      n = 1;
      while (n < 8 && (v >> (8 * n)) != 0) ++n;
    }
    b.push_back(uint8_t(n));
    // For lengths above 8 the leading bytes are zero, because shifting a 64-bit value by 64 or
    // more is undefined.
    for (int i = n - 1; i >= 0; --i) b.push_back(i < 8 ? uint8_t(v >> (8 * i)) : 0);
    return *this;
  }
  // The length has a single byte, so a text may have at most 255 characters.
  TRec& Str(const std::string& s) {
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  TRec& Fixed(std::vector<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  TRec& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // The size leaves out the 8 header bytes. Call this last, as bytes appended afterwards are not
  // counted until the size is written again.
  std::vector<uint8_t> Done() {
    const uint32_t size = uint32_t(b.size() - 8);
    PutBe(b.data() + 4, size, 4);
    return b;
  }
};

std::vector<uint8_t> Guid16() {
  std::vector<uint8_t> g;
  // Gives 10, 21, 32 and so on up to FE, and the last sum, 0x10F, wraps to 0F. All bytes differ,
  // so a misplaced one is noticed.
  for (int i = 0; i < 16; ++i) g.push_back(uint8_t(0x10 + i * 0x11));
  return g;
}

std::vector<uint8_t> VolumeRecord(uint8_t Flags) {
  // This block has no length bytes: the state text starts at 1, the type byte is at 15, the volume
  // number at 17 and the flags at 21.
  std::vector<uint8_t> mid(22, 0);
  std::memcpy(mid.data() + 1, "ACTIVE", 6);
  mid[15] = 3;
  mid[17] = 4;
  mid[21] = 0x55;
  TRec r('Q', Flags);
  r.Num(0x0105).Str("Volume1").Str("gen").Fixed(mid).Num(1).Zeros(16).Num(96256).Zeros(4).Fixed({0x07}).Fixed(Guid16());
  // The optional fields follow in this order, which is not the numeric order of their bits.
  // Exchanging two of these lines would make the readers take one field for another.
  if (Flags & 0x08) r.Str("id1");
  if (Flags & 0x20) r.Str("id2");
  if (Flags & 0x80) r.Num(123456);
  if (Flags & 0x02) r.Str("E:");
  return r.Done();
}

// The record functions take the address of the last valid byte, not one past it. The vector must
// not be empty.
const uint8_t* LastOf(const std::vector<uint8_t>& v) { return v.data() + v.size() - 1; }

TEST(LDMRecords, VolumeDecodesEveryField) {
  const auto r = VolumeRecord(0x08 | 0x20 | 0x80 | 0x02);
  ASSERT_TRUE(IsVBLKRecordValid(r.data(), LastOf(r)));
  TVBLKVolume v;
  ASSERT_TRUE(ReadVBLKVolume(r.data(), LastOf(r), v));
  EXPECT_EQ(v.ObjectId, 0x0105);
  EXPECT_EQ(v.Name, "Volume1");
  EXPECT_EQ(v.VolumeType, "gen");
  EXPECT_EQ(v.VolumeState, "ACTIVE");
  EXPECT_EQ(v.VolumeTypeByte, 3);
  EXPECT_EQ(v.VolumeNumber, 4);
  EXPECT_EQ(v.VolumeFlags, 0x55);
  EXPECT_EQ(v.ChildrenCount, 1);
  EXPECT_EQ(v.Size, 96256);
  EXPECT_EQ(v.PartitionType, 7);
  uint8_t g[16];
  std::memcpy(g, &v.VolumeGUID, 16);
  // The GUID comes out as the record's 16 bytes in reverse: g[0] is 0F, the last byte stored, and
  // g[15] is 10, the first.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g[i], uint8_t(0x10 + (15 - i) * 0x11)) << i;  // stored layout
  EXPECT_EQ(v.ExSize, 123456);
  EXPECT_EQ(v.DriveHint, "E:");
  // Without the flags ExSize and DriveHint keep what they held.
  const auto plain = VolumeRecord(0);
  TVBLKVolume w;
  w.ExSize = -7;
  w.DriveHint = "old";
  ASSERT_TRUE(ReadVBLKVolume(plain.data(), LastOf(plain), w));
  EXPECT_EQ(w.ExSize, -7);
  EXPECT_EQ(w.DriveHint, "old");
}

TEST(LDMRecords, EveryTruncationOfEveryKindIsRefusedWithoutReadingPastTheRecord) {
  // The records carry no slack: trailing zeros belong to the layout, since the loop below expects
  // a failure as soon as one byte is missing. The checks after the loop pick records by index, so
  // the order matters as well.
  std::vector<std::vector<uint8_t>> records = {
      VolumeRecord(0x08 | 0x20 | 0x80 | 0x02),
      TRec('2', 0x10).Num(0x106).Str("Volume1-01").Str("ACTIVE").Fixed({3}).Zeros(4).Num(3).Zeros(16).Num(0x105).Zeros(1).Num(128).Num(3).Done(),
      TRec('3', 0x08).Num(0x107).Str("Disk1-01").Zeros(12).Fixed({0, 0, 0, 0, 0, 0, 0, 9}).Fixed({0, 0, 0, 0, 0, 0, 1, 0}).Num(96256).Num(0x106).Num(0x108).Num(2).Done(),
      TRec('4', 0).Num(0x108).Str("Disk1").Str("d17c2c04-6afc-46c3-84b7-cdc2f3956c5c").Str("alt").Zeros(12).Done(),
      TRec('D', 0).Num(0x108).Str("Disk1").Fixed(Guid16()).Zeros(29).Done(),
      TRec('5', 0x08).Num(0x109).Str("Dg0").Str("06495a84-fbfd-11e1-8cf9-52540061f5db").Zeros(12).Str("a").Str("b").Done(),
      TRec('E', 0).Num(0x109).Str("Dg0").Zeros(44).Done(),
  };
  for (const auto& full : records) {
    SCOPED_TRACE(std::string(1, char(full[3])));
    EXPECT_TRUE(IsVBLKRecordValid(full.data(), LastOf(full)));
    // A record that ends exactly on the buffer's last byte passes; one byte longer fails.
    std::vector<uint8_t> longer = full;
    // Only the size field grows, not the buffer, so the record claims one byte beyond the last.
    PutBe(longer.data() + 4, full.size() - 8 + 1, 4);
    const char* why = nullptr;
    EXPECT_FALSE(IsVBLKRecordValid(longer.data(), LastOf(longer), &why));
    EXPECT_STREQ(why, "record runs past the buffer");
    // Shorter DataSize: the walk runs out of record. Each copy is exactly as long as its record, so the
    // sanitizer sees any read beyond it.
    for (size_t cut = 1; cut + 8 <= full.size(); ++cut) {
      std::vector<uint8_t> s(full.begin(), full.end() - long(cut));
      PutBe(s.data() + 4, s.size() - 8, 4);
      EXPECT_FALSE(IsVBLKRecordValid(s.data(), LastOf(s), &why)) << cut;
      EXPECT_STREQ(why, "a field runs past the record") << cut;
      TVBLKVolume v;
      TVBLKComponent c;
      TVBLKPartition p;
      TVBLKDisk d;
      // Since each reader must return false, the chain runs through all five. Every cut record
      // thus also meets the readers for other kinds, which have to refuse it too.
      EXPECT_FALSE(ReadVBLKVolume(s.data(), LastOf(s), v) || ReadVBLKComponent(s.data(), LastOf(s), c) ||
                   ReadVBLKPartition(s.data(), LastOf(s), p) || ReadVBLKDisk3(s.data(), LastOf(s), d) ||
                   ReadVBLKDisk4(s.data(), LastOf(s), d));
    }
  }
  const auto c = records[1];
  TVBLKComponent comp;
  ASSERT_TRUE(ReadVBLKComponent(c.data(), LastOf(c), comp));
  EXPECT_EQ(comp.Name, "Volume1-01");
  EXPECT_EQ(comp.ComponentType, 3);
  EXPECT_EQ(comp.ChildrenCount, 3);
  EXPECT_EQ(comp.ParentId, 0x105);
  EXPECT_EQ(comp.StripeSize, 128);
  EXPECT_EQ(comp.NumberOfColumns, 3);
  TVBLKPartition part;
  ASSERT_TRUE(ReadVBLKPartition(records[2].data(), LastOf(records[2]), part));
  EXPECT_EQ(part.Start, 9);
  // The eight fixed bytes end in 01 00, which is 256.
  EXPECT_EQ(part.VolumeOffset, 256);
  EXPECT_EQ(part.Size, 96256);
  EXPECT_EQ(part.ParentId, 0x106);
  EXPECT_EQ(part.DiskId, 0x108);
  EXPECT_EQ(part.ComponentIndex, 2);
  TVBLKDisk d3, d4;
  ASSERT_TRUE(ReadVBLKDisk3(records[3].data(), LastOf(records[3]), d3));
  EXPECT_EQ(d3.DiskGUID, ParseGUIDText("d17c2c04-6afc-46c3-84b7-cdc2f3956c5c"));
  EXPECT_EQ(d3.AlternateName, "alt");
  // A kind D record holds no alternate name. The preset text shows that the reader clears it,
  // unlike the optional volume fields, which keep their old values.
  d4.AlternateName = "x";
  ASSERT_TRUE(ReadVBLKDisk4(records[4].data(), LastOf(records[4]), d4));
  EXPECT_EQ(d4.AlternateName, "");
}

TEST(LDMRecords, KindsAndComponentStripeFlag) {
  // Kind "1" is not a record kind.
  auto bad = TRec('1', 0).Num(1).Str("x").Zeros(40).Done();
  const char* why = nullptr;
  EXPECT_FALSE(IsVBLKRecordValid(bad.data(), LastOf(bad), &why));
  EXPECT_STREQ(why, "unknown record kind");
  // A type 3 component needs the stripe numbers.
  auto noFlag = TRec('2', 0).Num(0x106).Str("c").Str("ACTIVE").Fixed({3}).Zeros(4).Num(3).Zeros(16).Num(0x105).Zeros(1).Done();
  // The component type is 3, but flag 0x10 is not set and no stripe numbers follow.
  EXPECT_FALSE(IsVBLKRecordValid(noFlag.data(), LastOf(noFlag), &why));
  EXPECT_STREQ(why, "striped component without its stripe size");
  auto spanned = TRec('2', 0).Num(0x106).Str("c").Str("ACTIVE").Fixed({2}).Zeros(4).Num(3).Zeros(16).Num(0x105).Zeros(1).Done();
  // The same fields with type 2 pass, so the stripe numbers are demanded for the type and not for
  // the record kind.
  EXPECT_TRUE(IsVBLKRecordValid(spanned.data(), LastOf(spanned)));
  // A record whose header itself does not fit the buffer.
  std::vector<uint8_t> tiny = {0, 0, 0, 'Q', 0, 0};
  // Six bytes include the kind but end in the middle of the size field, so the size cannot be
  // read.
  EXPECT_FALSE(IsVBLKRecordValid(tiny.data(), LastOf(tiny)));
  // A length byte claiming more than the record holds.
  auto huge = TRec('E', 0).Num(1).Done();
  huge.push_back(200);  // name length beyond the end
  // Done had counted 2 bytes. Without the new size of 3 the added length byte would lie outside
  // the record and its value of 200 would not be tested.
  PutBe(huge.data() + 4, huge.size() - 8, 4);
  EXPECT_FALSE(IsVBLKRecordValid(huge.data(), LastOf(huge)));
}

TEST(LDMRecords, MalformedDiskIdentifierKeepsNames) {
  auto r = TRec('4', 0).Num(0x108).Str("Disk1").Str("not-a-guid").Str("alt").Zeros(12).Done();
  ASSERT_TRUE(IsVBLKRecordValid(r.data(), LastOf(r)));
  TVBLKDisk d;
  // A preset identifier that is not zero tells "left alone" apart from "set to zero". The reader
  // still succeeds and fills in both names.
  d.DiskGUID = ParseGUIDText("10213243-5465-7687-98A9-CADBECFD0E1F");
  ASSERT_TRUE(ReadVBLKDisk3(r.data(), LastOf(r), d));
  EXPECT_EQ(d.Name, "Disk1");
  EXPECT_EQ(d.AlternateName, "alt");
  EXPECT_EQ(d.DiskGUID, ParseGUIDText("10213243-5465-7687-98A9-CADBECFD0E1F"));
}

TEST(LDMFields, VariableNumbers) {
  // A length of 10 exceeds the 8 bytes of the result. The leading EE and FF drop out at the top
  // and the last eight bytes remain, while the cursor still moves past all ten.
  std::vector<uint8_t> ten = {10, 0xEE, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  // The cursor's second pointer is one past the end, unlike the last-byte address the record
  // functions take.
  TVBLKCursor c{ten.data(), ten.data() + ten.size()};
  EXPECT_EQ(ReadVarNumber(c), 0x0102030405060708);
  EXPECT_TRUE(c.Ok);
  EXPECT_EQ(c.P, ten.data() + ten.size());
  std::vector<uint8_t> zero = {0};
  TVBLKCursor z{zero.data(), zero.data() + 1};
  // A length of 0 is a valid number with the value 0, not an error.
  EXPECT_EQ(ReadVarNumber(z), 0);
  EXPECT_TRUE(z.Ok);
  std::vector<uint8_t> s = {3, 'a', 0, 'b'};
  TVBLKCursor t{s.data(), s.data() + s.size()};
  // The length byte decides, so a zero inside the text is kept. Fixed text, tested next, ends at
  // the first zero or at the given size.
  EXPECT_EQ(ReadVarString(t), std::string("a\0b", 3));
  const char fixed[6] = {'A', 'B', 0, 'C', 'D', 'E'};
  EXPECT_EQ(ReadFixedText(6, fixed), "AB");
  EXPECT_EQ(ReadFixedText(1, fixed), "A");
}

TEST(LDMIdentifiers, TextAndStoredLayouts) {
  const TGUID t = ParseGUIDText("10213243-5465-7687-98a9-CADBECFD0E1F");
  // The first three fields are little-endian numbers, and the last eight bytes are in reverse
  // order too: the text ends in 0E1F, and the second half starts with 1F 0E.
  const uint8_t text[16] = {0x43, 0x32, 0x21, 0x10, 0x65, 0x54, 0x87, 0x76,
                            0x1F, 0x0E, 0xFD, 0xEC, 0xDB, 0xCA, 0xA9, 0x98};
  EXPECT_EQ(std::memcmp(&t, text, 16), 0);
  const TGUID s = SwapGUIDFields(t);
  // The halves change places, and the three numbers now run from third to first. The result is the
  // 16 spelled bytes read backwards, which is why ReadStoredGUID yields the same value below.
  const uint8_t stored[16] = {0x1F, 0x0E, 0xFD, 0xEC, 0xDB, 0xCA, 0xA9, 0x98,
                              0x87, 0x76, 0x65, 0x54, 0x43, 0x32, 0x21, 0x10};
  EXPECT_EQ(std::memcmp(&s, stored, 16), 0);
  // The stored layout of the 16 bytes whose digits spell the text.
  std::vector<uint8_t> spelled = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                  0x98, 0xA9, 0xCA, 0xDB, 0xEC, 0xFD, 0x0E, 0x1F};
  TVBLKCursor c{spelled.data(), spelled.data() + 16};
  EXPECT_EQ(ReadStoredGUID(c), s);
  // In turn: braces, one digit too few, a wrong separator and a character that is no hex digit.
  // The throwing parser and the one that returns zero must agree on all of them.
  for (const char* bad : {"{10213243-5465-7687-98A9-CADBECFD0E1F}", "10213243-5465-7687-98A9-CADBECFD0E1",
                          "10213243x5465-7687-98A9-CADBECFD0E1F", "1021324g-5465-7687-98A9-CADBECFD0E1F"}) {
    EXPECT_THROW(ParseGUIDText(bad), EConvertError) << bad;
    EXPECT_EQ(ParseGUIDTextOrZero(bad), TGUID{});
  }
  try {
    ParseGUIDText("");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Error - GUID not valid");
  }
  EXPECT_EQ(SwapDWord(0x01020304), 0x04030201u);
  EXPECT_EQ(SwapWord(0x0102), 0x0201);
  // The first argument, byte-swapped, becomes the upper half, 01020304, and the second the lower,
  // 05060708. These are the two halves of a big-endian number as a little-endian machine loads
  // them, low address first.
  EXPECT_EQ(SwapInt64(0x04030201, 0x08070605), 0x0102030405060708);
}

}  // namespace
