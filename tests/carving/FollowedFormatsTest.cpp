// The rules of the checkers that follow a file over several sectors (ISO media boxes, JPEG 2000
// codestreams, Netpbm samples) on small hand-made files placed in a raw image.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/carving/RISOMedia.h"
#include "tests/carving/ImageScan.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

// Builds small files byte by byte, lays each into a raw image at sector 2 through CarveAlone, and
// compares the sector, size, kind and runs that the scan reports with values worked out by hand.
// Two of the ISO media tests skip the scan: they look the checker up and feed it a single sector
// or a memory stream. The fixture runs SetUpCheckers before each test, ahead of those lookups. The
// JPEG 2000 and Netpbm cases share one pattern, a valid file beside variants that break one rule.
class FollowedFormats : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// Descriptions handed to the scan by CarveAlone. The Netpbm cases compare a found file's
// description with these same spellings.
const std::set<std::string> Ours = {"ISO Media Files", "JPEG 2000 Images (J2K)", "Portable Bitmap (PBM) images",
                                    "Portable Gray Map (PGM) images", "Portable Pixel Map (PPM) images"};

// A box: big-endian size, type, payload.
Bytes Box(const char* Type, const Bytes& Payload) {
  Bytes B;
  // The size field counts its own four bytes and the four of the type, so a box without payload
  // states 8.
  PutLBE(B, 0, uint32_t(8 + Payload.size()));
  // Exactly four characters are read from Type, so shorter names must be padded, as in "jP  ".
  PutText(B, 4, std::string(Type, 4));
  B.insert(B.end(), Payload.begin(), Payload.end());
  return B;
}
Bytes Zeros(size_t N) { return Bytes(N, 0); }
Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes B;
  for (const Bytes& P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}

// The file at sector 2 of an image, zeros before and after it (Tail bytes after, then whole sectors).
std::vector<TCarved> CarveAlone(const Bytes& File, size_t Tail = 4 * kSector) {
  // Two sectors of zeros in front put the file at sector 2, the beginning the tests expect.
  Bytes Image = Cat({Zeros(2 * kSector), File, Zeros(Tail)});
  // Rounds up to whole sectors: a 29-byte file gives 1024 + 29 + 2048 = 3101 bytes, which become
  // 3584, or seven sectors.
  Image.resize((Image.size() + kSector - 1) / kSector * kSector, 0);
  return ScanImage(Image, Ours);
}

// ---------------------------------------------------------------------------------------------------
// ISO media
// ---------------------------------------------------------------------------------------------------

TEST_F(FollowedFormats, ISOHitsThatStartNoFile) {
  TRawFileChecker* Checker = FindCheckerByClass(TISOMediaChecker::Class);
  struct TCase {
    const char* Name;
    Bytes Head;
    bool Starts;
  };
  // The text "abcd" read as a big-endian size is 1633837924, less than 1 << 22 sectors of 512
  // bytes (2147483648), so the first case must fail for being text and not for its size. The 0x01
  // byte in the second case is enough to make it start a file. 0xFF000000 is 4278190080 and lies
  // past that end.
  const TCase Cases[] = {
      {"all text", Text("abcdmoov is the movie box, then text"), false},
      {"text but one byte", Cat({Text("abcdmoov is the movie box"), Bytes{0x01}, Text("text")}), true},
      {"size below a header", Cat({Bytes{0, 0, 0, 4}, Text("moov")}), false},
      {"64-bit size", Cat({Bytes{0, 0, 0, 1}, Text("mdat"), Bytes{0, 0, 0, 0, 0, 0, 0x10, 0}}), true},
      {"size beyond the device", Cat({Bytes{0xFF, 0, 0, 0}, Text("mdat")}), false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // No scan runs here, so the test itself prepares the checker before each sector it feeds in,
    // and once more after the loop.
    Checker->Prepare();
    Bytes Sector = Case.Head;
    // Spaces keep the rest of the sector text. A fill of zeros would put other bytes into the "all
    // text" case and take away what it tests.
    Sector.resize(kSector, 0x20);
    TCheckerInData In{7, Sector.data(), Integer(Sector.size()), 1 << 22, kSector, false, nullptr};
    TCheckerOutData Out{};
    Checker->CheckBuffer(true, In, Out);
    EXPECT_EQ(Out.WantNextSector, Case.Starts);
    // Even a head that starts a file is not reported from its first sector; the checker only asks
    // for the next one.
    EXPECT_FALSE(Out.ItemRecognized);
  }
  Checker->Prepare();
}

TEST_F(FollowedFormats, ISOBoxAtTheNextSectorContinuesOrStartsAFile) {
  // Three boxes fill the first sector exactly; the next sector starts with another box.
  const Bytes Head = Cat({Box("ftyp", Cat({Text("isom"), Zeros(4), Text("isommp41")})), Box("free", {}),
                          Box("skip", Zeros(512 - 24 - 8 - 8))});
  ASSERT_EQ(Head.size(), kSector);
  const Bytes Movie = Box("moov", Box("free", Zeros(584)));
  // Three boxes of 20, 8 and 568 bytes, enough to count as a file of their own. The first file
  // then ends at 512 bytes and this one is expected at sector 3 with 596.
  const Bytes Next = Cat({Box("ftyp", Cat({Text("mp42"), Zeros(4), Text("mp42")})), Box("free", {}), Box("mdat", Zeros(560))});
  struct TCase {
    const char* Name;
    Bytes Second;
    std::vector<std::pair<uint32_t, int64_t>> Files;  // sector and size
  };
  const TCase Cases[] = {
      {"movie box continues", Movie, {{2, 512 + 600}}},
      {"file type box starts a new file", Next, {{2, 512}, {3, int64_t(Next.size())}}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::pair<uint32_t, int64_t>> Got;
    for (const TCarved& C : CarveAlone(Cat({Head, Case.Second}))) Got.push_back({C.Beginning, C.FileSize});
    // The order in which the scan returns files is not part of what is tested.
    std::sort(Got.begin(), Got.end());
    EXPECT_EQ(Got, Case.Files);
  }
  // Two boxes at the top are no file; a third makes one.
  const Bytes Two = Cat({Box("ftyp", Text("isom0000")), Box("mdat", Zeros(300))});
  EXPECT_TRUE(CarveAlone(Two).empty());
  const Bytes Three = Cat({Two, Box("free", Zeros(8))});
  const std::vector<TCarved> Found = CarveAlone(Three);
  ASSERT_EQ(Found.size(), 1u);
  // 16 + 308 + 16 = 340 bytes; the zeros behind the last box add nothing.
  EXPECT_EQ(Found[0].FileSize, int64_t(Three.size()));
}

TEST_F(FollowedFormats, ISOSubTypeFromTheBrands) {
  struct TCase {
    const char* Name;
    Bytes File;
    Integer SubType;
  };
  // The text holds the major brand, four bytes of version, then the compatible brands, four
  // characters each.
  const auto Ftyp = [](const std::string& Brands) { return Box("ftyp", Text(Brands)); };
  // Compatible brands can refine the major one: "M4A " followed by "M4V " becomes video, while
  // "M4B " is not changed by "M4A ". An ftyp box with no known brand gives -1, but one too short
  // to hold a brand falls back to ftypQT, as a leading movie box does. In the case of a brand
  // beyond the box, the box is 20 bytes long and "mp41" starts at offset 20, just outside it.
  const TCase Cases[] = {
      {"unknown major, MPEG-4 compatible", Ftyp("abcd0000wxyzmp41"), ftypMP4},
      {"no known brand", Ftyp("abcd0000wxyzabcd"), -1},
      {"brand beyond the box is not read", Cat({Ftyp("abcd0000wxyz"), Text("mp41")}), -1},
      {"iTunes audio, then video", Ftyp("M4A 0000M4V "), ftypM4V},
      {"iTunes audio book stays a book before audio", Ftyp("M4B 0000M4A "), ftypM4B},
      {"3GPP made 3GPP2", Ftyp("3gp40000isom3g2a"), ftyp3GPP2},
      {"QuickTime made mobile", Ftyp("qt  0000mqt "), ftypMQT},
      {"Motion JPEG 2000", Ftyp("mjp20000mjp2"), ftypMJPEG2000},
      {"JPEG 2000 signature box", Box("jP  ", Bytes{0x0D, 0x0A, 0x87, 0x0A}), ftypJPEG2000},
      {"movie box first", Box("moov", Zeros(8)), ftypQT},
      {"first box too short for a brand", Box("ftyp", Text("mp4")), ftypQT},
  };
  TRawFileChecker* Checker = FindCheckerByClass(TISOMediaChecker::Class);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TMemoryStream Stream(Case.File);
    // Filled beforehand so that the check below proves the name is cleared and not merely left
    // alone.
    std::u16string Name = u"left over";
    EXPECT_EQ(Checker->DetermineSubType(Stream, &Name), Case.SubType);
    EXPECT_EQ(Name, u"");
  }
  // Sub types beyond the table read its last row.
  EXPECT_EQ(Checker->SubTypeDescription(11), "ISO Media Files");
  EXPECT_EQ(Checker->SubTypeDescription(-1), "ISO Media Files");
  // The description of one sub type leads to the same checker object as the lookup by class.
  EXPECT_EQ(FindCheckerByDescription("QuickTime Movies"), Checker);
  // Selection is kept per sub type: switching QuickTime off must leave MP4 on. The last line of
  // the test switches it on again, because the setting lives in the checker and not in this test.
  Checker->SubTypeSetSelectedForRecovery(ftypQT, false);
  EXPECT_FALSE(Checker->SubTypeGetSelectedForRecovery(ftypQT));
  EXPECT_TRUE(Checker->SubTypeGetSelectedForRecovery(ftypMP4));
  Checker->SubTypeSetSelectedForRecovery(ftypQT, true);
}

TEST_F(FollowedFormats, JP2WithACodestreamToTheEnd) {
  // A codestream box of size 0 reaches to the file's end: the codestream's own markers tell where that is.
  KW_REQUIRE_TOOLS("convert", "opj_compress");
  // opj_compress picks the output format from the file name's ending, so it writes to a name
  // ending in .jp2 and the result is then moved to $OUT.
  const std::filesystem::path Path =
      ToolFile("picture.jp2", "convert -size 40x30 gradient:red-blue -depth 8 in.ppm && opj_compress -i in.ppm -o "
                              "\"$OUT\".jp2 -n 3 > log && mv \"$OUT\".jp2 \"$OUT\"");
  KW_REQUIRE_BUILT(Path);
  Bytes File = ReadFile(Path);
  const std::string Text(File.begin(), File.end());
  const size_t Jp2c = Text.find("jp2c");
  ASSERT_NE(Jp2c, std::string::npos);
  // The size field sits in the four bytes before the type.
  PutLBE(File, Jp2c - 4, 0);
  Bytes Junk(300);
  // Each 0xFF in this pattern is followed by 0x24, so the junk holds no FF D9 that could pass for
  // the codestream's end marker.
  for (size_t I = 0; I < Junk.size(); ++I) Junk[I] = uint8_t(I * 37 + 11);
  std::vector<TCarved> Found = CarveAlone(Cat({File, Junk}));
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].FileSize, int64_t(File.size()));
  // The codestream breaks off before its end: the file has no size.
  Bytes Broken(File.begin(), File.end() - 40);
  Found = CarveAlone(Cat({Broken, Junk}));
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].FileSize, 0);
}

// ---------------------------------------------------------------------------------------------------
// JPEG 2000 codestreams
// ---------------------------------------------------------------------------------------------------

struct TCodestream {
  uint32_t Psot = 0;       // 0: the right length
  // Counts itself (2), the tile index (2), the tile-part length (4) and two single bytes, which
  // makes 10.
  uint16_t Lsot = 10;
  bool TileHeaderCOD = false;  // a marker segment in the tile-part header
  size_t DataBytes = 700;
  bool EOC = true;
  bool SecondSOC = false;

  // Writes a main header of 65 bytes, one tile-part and the end marker. With the defaults that is
  // 65 + 714 + 2 = 781 bytes, or two sectors.
  Bytes Make() const {
    Bytes B = {0xFF, 0x4F, 0xFF, 0x51};
    B.push_back(0);
    // The 41 includes the two length bytes, so 39 bytes follow.
    B.push_back(41);  // the image and tile size segment
    for (int I = 0; I < 39; ++I) B.push_back(uint8_t(I == 37 ? 1 : 0));
    const Bytes COD = {0xFF, 0x52, 0x00, 0x0C, 0, 0, 0, 1, 0, 5, 4, 4, 0, 0};
    B.insert(B.end(), COD.begin(), COD.end());
    const Bytes QCD = {0xFF, 0x5C, 0x00, 0x04, 0x40, 0x48};
    B.insert(B.end(), QCD.begin(), QCD.end());
    if (SecondSOC) B.insert(B.end(), {0xFF, 0x4F});
    // The tile-part length runs from the first byte of its start marker to the end of its data: 2
    // + 10 + 2 = 14 for the header, 714 with 700 data bytes. That is why 13 is too short for any
    // tile-part.
    const size_t Header = 2 + Lsot + (TileHeaderCOD ? COD.size() : 0) + 2;
    B.insert(B.end(), {0xFF, 0x90, uint8_t(Lsot >> 8), uint8_t(Lsot), 0, 0});
    const uint32_t Length = Psot ? Psot : uint32_t(Header + DataBytes);
    for (int I = 3; I >= 0; --I) B.push_back(uint8_t(Length >> (8 * I)));
    // Eight bytes of the segment are already written. The loop adds the rest up to Lsot: two bytes
    // for 10, four more zeros for 14, and only one for 9.
    for (size_t I = 8; I < Lsot; ++I) B.push_back(I == 9 ? 1 : 0);
    if (TileHeaderCOD) B.insert(B.end(), COD.begin(), COD.end());
    B.insert(B.end(), {0xFF, 0x93});
    // Values stay between 0 and 0x7E, so the data cannot contain a marker by chance.
    for (size_t I = 0; I < DataBytes; ++I) B.push_back(uint8_t(I % 0x7F));
    if (EOC) B.insert(B.end(), {0xFF, 0xD9});
    return B;
  }
};

TEST_F(FollowedFormats, CodestreamEndsAfterItsEndMarker) {
  struct TCase {
    const char* Name;
    TCodestream Stream;
    bool Whole;
  };
  // Applies a change to a default stream, so a case shows only what sets it apart from the valid
  // one.
  const auto With = [](auto Change) {
    TCodestream S;
    Change(S);
    return S;
  };
  const TCase Cases[] = {
      {"one tile-part", TCodestream{}, true},
      {"a marker in the tile-part header", With([](TCodestream& S) { S.TileHeaderCOD = true; }), true},
      {"a longer tile-part segment", With([](TCodestream& S) { S.Lsot = 14; }), true},
      {"data across three sectors", With([](TCodestream& S) { S.DataBytes = 1300; }), true},
      {"tile-part length below 14", With([](TCodestream& S) { S.Psot = 13; }), false},
      {"tile-part header longer than the tile-part", With([](TCodestream& S) {
         // The extra segment makes the header 28 bytes long, so a stated length of 20 ends inside
         // it.
         S.TileHeaderCOD = true;
         S.Psot = 20;
       }), false},
      {"tile-part segment too short", With([](TCodestream& S) { S.Lsot = 9; }), false},
      {"data longer than the tile-part says", With([](TCodestream& S) { S.Psot = 100; }), false},
      {"no end marker", With([](TCodestream& S) { S.EOC = false; }), false},
      {"a second start marker", With([](TCodestream& S) { S.SecondSOC = true; }), false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const Bytes File = Case.Stream.Make();
    Bytes Junk(200);
    // Each 0xFF here is followed by 0x0C, so a stream without its end marker finds none in the
    // junk either.
    for (size_t I = 0; I < Junk.size(); ++I) Junk[I] = uint8_t(I * 13 + 5);
    const std::vector<TCarved> Found = CarveAlone(Cat({File, Junk}));
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Beginning, 2u);
    EXPECT_EQ(Found[0].Kind, rikRunListAndLength);
    // A broken stream is still reported from its start, with size 0 for an unknown end.
    EXPECT_EQ(Found[0].FileSize, Case.Whole ? int64_t(File.size()) : 0);
    ASSERT_EQ(Found[0].Runs.size(), 1u);
    // The run must cover the whole file and no more: 781 bytes take 2 sectors, and the 1381 bytes
    // of the 1300-byte data case take 3.
    if (Case.Whole) EXPECT_EQ(Found[0].Runs[0].Count, (File.size() + kSector - 1) / kSector);
    else EXPECT_GE(Found[0].Runs[0].Count, 1u);
  }
}

// ---------------------------------------------------------------------------------------------------
// Netpbm
// ---------------------------------------------------------------------------------------------------

TEST_F(FollowedFormats, NetpbmHeadersAndSamples) {
  struct TCase {
    const char* Name;
    Bytes File;
    const char* Description;  // empty: not reported
    int64_t Size;  // -1: the file's
  };
  const auto Raw = [](const std::string& Header, size_t Samples, uint8_t Value = 7) {
    Bytes B = Text(Header);
    B.insert(B.end(), Samples, Value);
    return B;
  };
  // Sizes are header plus samples. The color image has 11 + 2 * 3 * 3 = 29 bytes; a maximum of
  // 65535 doubles the gray samples to 2 * 2 * 2 = 8; a bitmap row of 10 bits fills 2 bytes, so two
  // rows take 4.
  const TCase Cases[] = {
      {"raw color 2 by 3", Raw("P6 2 3 255\n", 18), "Portable Pixel Map (PPM) images", 29},
      {"raw gray with two-byte samples", Raw("P5 2 2 65535\n", 8), "Portable Gray Map (PGM) images", 13 + 8},
      {"raw bitmap with padded rows", Raw("P4 10 2\n", 4), "Portable Bitmap (PBM) images", 8 + 4},
      {"comment between width and height", Text("P2 2 # width, then\n 1 255\n1 2\n"), "Portable Gray Map (PGM) images", -1},
      {"comment between samples", Text("P2 2 1 255\n1 # x\n2\n"), "", 0},
      {"plain sample above the maximum", Text("P2 2 1 9\n1 10\n"), "", 0},
      {"header number above 65536", Raw("P5 65537 1 255\n", 65537), "", 0},
      {"header number 65536", Raw("P5 65536 1 255\n", 65536), "Portable Gray Map (PGM) images", 15 + 65536},
      {"zero width", Raw("P5 0 1 255\n", 4), "", 0},
      {"magic followed by a digit", Raw("P62 3 255\n", 18), "", 0},
      {"magic followed by a comment", Raw("P6#c\n2 3 255\n", 18), "", 0},
      {"plain header then the end", Text("P3 2 2 255\n"), "", 0},
      // A raw image keeps the size its header gives, whatever its samples.
      {"raw sample above the maximum", Cat({Text("P5 4 1 100\n"), Bytes{1, 2, 200, 3}}), "Portable Gray Map (PGM) images", 15},
      {"plain bitmap without separators", Text("P1\n4 2\n0110\n1001\n"), "Portable Bitmap (PBM) images", -1},
      {"plain samples with a space before the line's end", Text("P3 1 1 255\n1 2 3 \n"), "Portable Pixel Map (PPM) images", -1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::vector<TCarved> Found = CarveAlone(Case.File);
    if (!*Case.Description) {
      EXPECT_TRUE(Found.empty());
      continue;
    }
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Description, Case.Description);
    EXPECT_EQ(Found[0].Beginning, 2u);
    EXPECT_EQ(Found[0].FileSize, Case.Size < 0 ? int64_t(Case.File.size()) : Case.Size);
  }
}

TEST_F(FollowedFormats, NetpbmImageSplitByAnotherHit) {
  // A sector of a raw image that begins like another header: a header that reads well ends the first
  // image there (with the size its header gives), one that does not is the image's own data.
  Bytes First = Text("P5 1024 2 255\n");
  // 14 + 2048 = 2062 bytes, which occupy five sectors.
  First.resize(First.size() + 2048, 9);
  for (const bool GoodHeader : {false, true}) {
    SCOPED_TRACE(GoodHeader ? "good header" : "bad header");
    Bytes File = First;
    // Overwrites samples at the start of the file's second sector, sector 3 of the image, without
    // changing the file's length.
    PutText(File, kSector, GoodHeader ? "P5 4 1 255\n" : "P5zz");
    const std::vector<TCarved> Found = CarveAlone(File);
    if (!GoodHeader) {
      ASSERT_EQ(Found.size(), 1u);
      EXPECT_EQ(Found[0].FileSize, int64_t(First.size()));
      ASSERT_EQ(Found[0].Runs.size(), 1u);
      EXPECT_EQ(Found[0].Runs[0].Count, 5u);
      continue;
    }
    ASSERT_EQ(Found.size(), 2u);
    EXPECT_EQ(Found[0].Beginning, 2u);
    // The first image keeps all 2062 bytes although the second one lies inside that range.
    EXPECT_EQ(Found[0].FileSize, int64_t(First.size()));
    EXPECT_EQ(Found[0].Runs.size(), 1u);
    EXPECT_EQ(Found[1].Beginning, 3u);
    // 11 header bytes and 4 samples, the samples being bytes of the first image.
    EXPECT_EQ(Found[1].FileSize, 15);
  }
}

}  // namespace
