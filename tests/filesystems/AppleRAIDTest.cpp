// Apple RAID member headers: binary (version 1) and property-list (version 2) headers made from their
// layouts, member fields, and the order that groups one set's members.
#include <gtest/gtest.h>

#include <cstring>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <vector>

#include "engine/filesystems/KWAppleRAID.h"

using namespace kw;

namespace {

// Writes the highest byte first whatever the host's byte order, with shifts of 24, 16, 8 and 0.
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Builds a 4096-byte version 1 header with big-endian numbers, zero wherever nothing is written.
// ChunkSize is in bytes, and Chunks counts the chunks of the whole set, not of one member.
// Sequence defaults to a nonzero value because a header with 0 is refused.
std::vector<uint8_t> HeaderV1(uint32_t Level, uint32_t Count, uint32_t Index, uint32_t ChunkSize, uint32_t Chunks,
                              uint32_t Sequence = 3) {
  std::vector<uint8_t> h(4096, 0);
  // The 16 bytes are the 15 letters and their closing NUL.
  std::memcpy(h.data(), "AppleRAIDHeader", 16);
  PutBe32(&h[16], 4096);
  PutBe32(&h[20], 0x10000);
  PutBe32(&h[24], Sequence);
  PutBe32(&h[28], Level);
  // Rising bytes make any reordering of the set's id visible.
  for (int i = 0; i < 16; ++i) h[32 + i] = uint8_t(0xA0 + i);
  std::memcpy(&h[48], "Set One", 7);
  PutBe32(&h[80], Count);
  PutBe32(&h[84], Index);
  PutBe32(&h[88], ChunkSize);
  PutBe32(&h[92], Chunks);
  return h;
}

const char* kSet = "C1A2B3C4-D5E6-47F8-9A0B-1C2D3E4F5061";
const char* kM0 = "00000000-1111-2222-3333-444444444444";
const char* kM1 = "55555555-6666-7777-8888-999999999999";

// Builds a property list with a chunk size of 0x8000 bytes. ChunkCount is passed as text so that
// cases can give it in hex, in decimal or as no number at all.
std::string Plist(const std::string& Level, const std::string& MemberType, int Index, const std::string& ChunkCount,
                  const std::vector<std::string>& Members, const std::string& Extra = {}) {
  std::string m;
  for (const auto& u : Members) m += "<string>" + u + "</string>";
  return "<dict ID=\"0\"><key>AppleRAID-SetName</key><string>Mac Set</string>"
         "<key>AppleRAID-LevelName</key><string>" + Level + "</string>"
         "<key>AppleRAID-ChunkSize</key><integer size=\"64\">0x8000</integer>"
         "<key>AppleRAID-ChunkCount</key><integer size=\"64\">" + ChunkCount + "</integer>"
         "<key>AppleRAID-MemberType</key><string>" + MemberType + "</string>"
         "<key>AppleRAID-MemberIndex</key><integer size=\"32\">" + std::to_string(Index) + "</integer>"
         "<key>AppleRAID-SequenceNumber</key><integer size=\"32\">7</integer>"
         "<key>AppleRAID-Members</key><array ID=\"5\">" + m + "</array>" + Extra + "</dict>";
}

// Places the two 36-character UUID texts at 16 and 80 and the property list at 152. The zero fill
// supplies the NUL that must follow each UUID text.
std::vector<uint8_t> HeaderV2(const std::string& PlistText, const char* Member = kM0) {
  std::vector<uint8_t> h(4096, 0);
  std::memcpy(h.data(), "AppleRAIDHeader", 16);
  std::memcpy(&h[16], kSet, 36);
  std::memcpy(&h[80], Member, 36);
  // At most 4096 - 152 = 3944 bytes are copied, so a long list is cut rather than written past the
  // end of the buffer.
  std::memcpy(&h[152], PlistText.data(), std::min<size_t>(PlistText.size(), 4096 - 152));
  return h;
}

TEST(AppleRAID, HeaderSectorOfTheLastWholeBlock) {
  // The header sits at the start of the last whole 4 KB block. 1000 sectors of 512 bytes hold 125
  // such blocks, and the last begins at 124 * 8 = 992.
  EXPECT_EQ(GetAppleRAIDHeaderSector(512, 1000), 992);
  EXPECT_EQ(GetAppleRAIDHeaderSector(512, 8), 0);
  EXPECT_EQ(GetAppleRAIDHeaderSector(4096, 10), 9);
  // Two sectors make a block here, so 7 sectors hold 3 whole blocks and the odd last sector is
  // ignored: 2 * 2 = 4.
  EXPECT_EQ(GetAppleRAIDHeaderSector(2048, 7), 4);
  EXPECT_EQ(GetAppleRAIDHeaderSector(8192, 100), -1);  // no 4 KB block holds such a sector
}

TEST(AppleRAID, BinaryHeaderTests) {
  struct TCase {
    const char* Name;
    std::vector<uint8_t> H;
    int64_t Sectors;
    bool Valid;
  };
  // For a stripe the chunks are shared out: 1000 over 2 members is 500 each, and at 128 sectors
  // per chunk that is 64,000. The partition must be larger than that, so 64,001 passes and 64,000
  // does not. A mirror member holds every chunk, so 99 one-sector chunks fit on 100 sectors but
  // 100 do not. A concatenation gets no such size test.
  const TCase cases[] = {
      {"stripe 64,000 per member on 64,001", HeaderV1(0, 2, 0, 65536, 1000), 64001, true},
      {"stripe 64,000 per member on 64,000", HeaderV1(0, 2, 0, 65536, 1000), 64000, false},
      {"level 2", HeaderV1(2, 2, 0, 65536, 10), 64001, false},
      {"21 members", HeaderV1(0, 21, 0, 65536, 10), 64001, false},
      {"index equal to count", HeaderV1(0, 2, 2, 65536, 10), 64001, false},
      {"chunk of 1000 bytes", HeaderV1(0, 2, 0, 1000, 10), 64001, false},
      {"sequence 0", HeaderV1(0, 2, 0, 65536, 10, 0), 64001, false},
      {"concatenation of any size", HeaderV1(256, 2, 1, 65536, 0x7FFFFFFF), 10, true},
      {"mirror too large", HeaderV1(1, 2, 1, 512, 100), 100, false},
      {"mirror", HeaderV1(1, 2, 1, 512, 99), 100, true},
  };
  for (const auto& c : cases) {
    // The check has to read big-endian fields without swapping them in the caller's buffer, so the
    // bytes are compared with a copy taken before the call.
    std::vector<uint8_t> before = c.H;
    EXPECT_EQ(IsAppleRAIDHeaderValid(c.H, c.Sectors), c.Valid) << c.Name;
    EXPECT_EQ(before, c.H) << c.Name;
  }
  TAppleRAIDMember m;
  auto h = HeaderV1(0, 2, 1, 65536, 1000);
  // Every field lies in the first 96 bytes: those alone are a header, one byte less is none.
  const std::vector<uint8_t> first96(h.begin(), h.begin() + 96), first95(h.begin(), h.begin() + 95);
  EXPECT_TRUE(IsAppleRAIDHeaderValid(first96, 64001));
  EXPECT_FALSE(IsAppleRAIDHeaderValid(first95, 64001));
  TAppleRAIDMember fromFirst;
  // The arguments after the header are the disk index, the partition's size in sectors and its
  // start sector.
  EXPECT_TRUE(fromFirst.Init(first96, 4, 64001, 2048));
  EXPECT_EQ(fromFirst.FChunkCount, 500);
  ASSERT_TRUE(m.Init(h, 4, 64001, 2048));
  EXPECT_EQ(m.FRAIDVersion, arV1);
  EXPECT_EQ(m.FRAIDLevel, rlStripe);
  // Chunk size is kept in sectors of 512 bytes: 65536 / 512 = 128.
  EXPECT_EQ(m.FChunkSize, 128);
  // The count is now per member, 1000 / 2. Multiplied by 128 it gives the 64,000 data sectors
  // below.
  EXPECT_EQ(m.FChunkCount, 500);
  EXPECT_EQ(m.GetDataSectorsCount(), 64000);
  // In version 1 the data starts 8 sectors, one 4 KB block, after the partition start: 2048 + 8 =
  // 2056. In version 2 it starts at the partition start itself, as the next test shows.
  EXPECT_EQ(m.GetDataStartSector(), 2056);
  EXPECT_EQ(m.FMemberIndex, 1);
  EXPECT_EQ(m.FMemberCount, 2);
  EXPECT_EQ(m.FDiskIndex, 4);
  EXPECT_EQ(m.FArrayName, u"Set One");
  EXPECT_EQ(m.FMemberID, TGUID{});
  // The first id byte stays first, so version 1 ids are copied in disk order and not rearranged as
  // the UUID texts of version 2 are.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&m.FArrayID)[0], 0xA0);
  // Swapping twice restores a header.
  TAppleRAIDHeaderV1 raw;
  std::memcpy(&raw, h.data(), 4096);
  SwapHeaderV1(raw);
  // After one swap the field reads as a host number. The second swap must bring back the disk
  // bytes exactly, which fails if a field is swapped in one direction only.
  EXPECT_EQ(raw.raidChunkCount, 1000u);
  SwapHeaderV1(raw);
  EXPECT_EQ(std::memcmp(&raw, h.data(), 4096), 0);
}

TEST(AppleRAID, PropertyListMembers) {
  TAppleRAIDMember m;
  auto h = HeaderV2(Plist("stripe", "AppleRAID-Members", 1, "0x10", {kM0, kM1}), kM1);
  ASSERT_TRUE(m.Init(h, 2, 1024, 40));
  EXPECT_EQ(m.FRAIDVersion, arV2);
  EXPECT_EQ(m.FRAIDLevel, rlStripe);  // level names ignore case
  EXPECT_EQ(m.FChunkCount, 16);       // 0x10
  // 0x8000 bytes are 32768 / 512 = 64 sectors.
  EXPECT_EQ(m.FChunkSize, 64);
  EXPECT_EQ(m.FMemberIndex, 1);
  EXPECT_EQ(m.FMemberCount, 2);
  EXPECT_EQ(m.FMemberSequenceNumber, 7);
  EXPECT_FALSE(m.FSpare);
  EXPECT_EQ(m.FArrayName, u"Mac Set");
  EXPECT_EQ(m.GetDataStartSector(), 40);
  // 16 chunks of 64 sectors fill the 1024-sector partition completely and are accepted. Version 1
  // would refuse an exact fit, so the two size tests must not be merged.
  EXPECT_EQ(m.GetDataSectorsCount(), 1024);
  TGUID id;
  ASSERT_TRUE(ParseUUIDText(kM1, id));
  EXPECT_EQ(m.FMemberID, id);
  ASSERT_EQ(m.FMembers.size(), 2u);
  EXPECT_EQ(m.FMembers[1], id);
  // Version 2 layout: group 4 as one little-endian word, group 5 in order.
  ASSERT_TRUE(ParseUUIDText("01020304-0506-0708-090A-0B0C0D0E0F10", id));
  // The first three groups are stored low byte first as well: 01020304 becomes 4, 3, 2, 1.
  const uint8_t want[16] = {4, 3, 2, 1, 6, 5, 8, 7, 0x0A, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  EXPECT_EQ(std::memcmp(&id, want, 16), 0);

  struct TCase {
    const char* Name;
    std::vector<uint8_t> H;
    bool Ok;
    bool Spare;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back(kM0);
  // The refused cases each break one rule of the accepted form. 17 chunks need 17 * 64 = 1088
  // sectors and only 1024 exist, and a member's UUID text must be exactly 36 characters, so both 4
  // and 37 are refused.
  const TCase cases[] = {
      {"other level word", HeaderV2(Plist("Raid5", "AppleRAID-Members", 0, "16", {kM0, kM1})), false, false},
      {"spare member", HeaderV2(Plist("Mirror", "AppleRAID-Spares", 0, "16", {kM0, kM1})), true, true},
      {"member type lower case", HeaderV2(Plist("Mirror", "appleraid-members", 0, "16", {kM0, kM1})), true, false},
      {"21 members", HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "16", many)), false, false},
      {"index equal to count", HeaderV2(Plist("Concat", "AppleRAID-Members", 2, "16", {kM0, kM1})), false, false},
      {"chunks beyond the partition", HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "17", {kM0, kM1})), false, false},
      {"no number", HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "many", {kM0, kM1})), false, false},
      {"short member text", HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "16", {kM0, "1234"})), false, false},
      {"member text too long", HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "16", {kM0, std::string(kM1) + "0"})), false, false},
      {"broken XML", HeaderV2("<dict><key>AppleRAID-ChunkCount</key><integer>16</dict"), false, false},
  };
  for (const auto& c : cases) {
    TAppleRAIDMember x;
    EXPECT_EQ(x.Init(c.H, 0, 1024, 0), c.Ok) << c.Name;
    // A refused header leaves nothing to rely on in the member, so the spare flag is compared
    // after success alone.
    if (c.Ok) {
      EXPECT_EQ(x.FSpare, c.Spare) << c.Name;
    }
  }
  // A header whose UUID texts are not followed by a NUL is no property-list header.
  auto bad = HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "16", {kM0}));
  // Offset 52 is the byte right after the set's UUID text, which the zero fill had left as its
  // NUL.
  bad[16 + 36] = '0';
  EXPECT_FALSE(IsAppleRAIDHeaderV2Valid(bad, 0));
  // The fixed fields take 152 bytes; a property list cut short ends where the bytes end.
  const auto good = HeaderV2(Plist("Concat", "AppleRAID-Members", 0, "16", {kM0, kM1}));
  EXPECT_TRUE(IsAppleRAIDHeaderV2Valid(std::span(good).first(152), 0));
  EXPECT_FALSE(IsAppleRAIDHeaderV2Valid(std::span(good).first(151), 0));
  TAppleRAIDMember cut;
  // 400 bytes leave 248 for the property list, which breaks off inside the XML. The fixed fields
  // are still whole, so it is the parsing in Init that fails and not the header check.
  EXPECT_FALSE(cut.Init(std::span(good).first(400), 0, 1024, 0)) << "no whole property list";
  TAppleRAIDMember whole;
  EXPECT_TRUE(whole.Init(good, 0, 1024, 0));
}

TEST(AppleRAID, ReferencesResolveAnywhereInTheDocument) {
  pugi::xml_document d;
  // Both values are IDREF links to elements that come later, one of them in a nested dict, so a
  // lookup limited to earlier elements or to the same dict would miss them. The linked integer
  // also has an upper-case 0X prefix.
  ASSERT_TRUE(d.load_string("<plist><dict><key>AppleRAID-ChunkCount</key><integer IDREF=\"3\"/>"
                            "<key>Other</key><dict><key>x</key><integer ID=\"3\">0X20</integer></dict>"
                            "<key>AppleRAID-Members</key><array><string IDREF=\"4\"/></array>"
                            "<key>y</key><string ID=\"4\">55555555-6666-7777-8888-999999999999</string>"
                            "</dict></plist>"));
  Int64 v = 0;
  // The key is asked for in lower case, which shows that key names are matched without regard to
  // case.
  ASSERT_TRUE(ReadIntegerKey(d, "appleraid-chunkcount", v));
  EXPECT_EQ(v, 32);
  TMembersArray m;
  ASSERT_TRUE(ReadUUIDArrayKey(d, "AppleRAID-Members", m));
  ASSERT_EQ(m.size(), 1u);
  std::string s;
  EXPECT_FALSE(ReadStringKey(d, "AppleRAID-ChunkCount", s));  // an integer, not a string
  EXPECT_FALSE(ReadIntegerKey(d, "Missing", v));
}

TEST(AppleRAID, SortPutsOneSetTogetherNewestFirst) {
  TAppleRAIDMembersList list;
  auto add = [&](TRaidVersion V, TRaidLever L, uint8_t Array, Int64 Seq, Int64 Index) {
    auto m = std::make_unique<TAppleRAIDMember>();
    m->FRAIDVersion = V;
    m->FRAIDLevel = L;
    // One byte of the id is enough to tell the sets apart, and the rest keeps its default.
    reinterpret_cast<uint8_t*>(&m->FArrayID)[0] = Array;
    m->FMemberSequenceNumber = Seq;
    m->FMemberIndex = Index;
    m->FMemberCount = 2;
    list.Add(std::move(m));
  };
  // Members go in out of order. Sorting must put version 1 before version 2 and, within the
  // version 2 set, higher sequence numbers first and then lower member indexes. The member with
  // sequence 5 comes last although its index is 0, so sequence outranks index.
  add(arV2, rlStripe, 1, 5, 0);
  add(arV1, rlMirror, 9, 1, 0);
  add(arV2, rlStripe, 1, 7, 1);
  add(arV2, rlStripe, 1, 7, 0);
  add(arV1, rlStripe, 2, 1, 1);
  list.Sort();
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.Member(0)->FRAIDVersion, arV1);
  EXPECT_EQ(list.Member(0)->FRAIDLevel, rlStripe);
  EXPECT_EQ(list.Member(1)->FRAIDLevel, rlMirror);
  EXPECT_EQ(list.Member(2)->FMemberSequenceNumber, 7);
  EXPECT_EQ(list.Member(2)->FMemberIndex, 0);
  EXPECT_EQ(list.Member(3)->FMemberSequenceNumber, 7);
  EXPECT_EQ(list.Member(3)->FMemberIndex, 1);
  EXPECT_EQ(list.Member(4)->FMemberSequenceNumber, 5);
  // An index equal to the count gives a null pointer, so callers can test the result instead of
  // the range.
  EXPECT_EQ(list.Member(5), nullptr);
}

}  // namespace
