// The TIFF parser and checker: TIFFs written by ImageMagick, tiffcp and exiftool carved with their exact
// length, and the camera-raw rules on small directory chains built from the TIFF layout (no Debian tool
// writes those cameras' files).
#include <gtest/gtest.h>

#include "engine/carving/RTIFFFiles.h"
#include "tests/carving/PhotoFiles.h"

using namespace kw;
using namespace kwtest;

namespace {

// Serves both to select the checker and as the expected text in the carved items, so it has to
// equal the registered description to the letter.
const char* const TIFFImages = "TIFF Images";

// Only for the tests that carve through the registry or stand beside them; the parser tests build
// their own objects and need no set-up.
class TIFF : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

// The segment length 0x005E is 94 and counts its own two bytes, so the segment covers offsets 4 to
// 97 and the end marker falls exactly on 98. Changing the size means changing that length as well.
Bytes SmallJpeg() {  // 100 bytes: start, a comment segment, end
  Bytes J = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x5E};
  J.resize(98, 0x20);
  J.push_back(0xFF);
  J.push_back(0xD9);
  return J;
}

// A 28-byte head with the length at offset 24, then the data, then a 64-byte foot that begins with
// the same text. For a length of 100 this makes 28 + 100 + 64 = 192 bytes, the amount the CR2 case
// adds to its size.
Bytes CanonTrailer(uint32_t Length) {
  Bytes T;
  PutText(T, 0, "CANON OPTIONAL DATA");
  T.resize(28, 0);
  PutLBE(T, 24, Length);
  T.resize(28 + Length, 1);
  PutText(T, 28 + Length, "CANON OPTIONAL DATA");
  T.resize(28 + Length + 64, 0);
  return T;
}

struct TParsed {
  TTIFFFileType Type;
  int64_t Size;
  bool operator==(const TParsed&) const = default;
};
// Lets a failed comparison print the type and size as numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& Out, const TParsed& P) { return Out << "{type " << int(P.Type) << ", size " << P.Size << "}"; }

// Start is where the TIFF begins in the stream. The size that comes back is counted from there and
// not from the start of the stream, which is why the shifted copies below expect unchanged
// results.
TParsed ParseTIFF(const Bytes& File, int64_t Start = 0) {
  TMemoryStream Stream(File);
  TTIFFParser Parser(Stream, Start, Start);
  Parser.Parse();
  return {Parser.FileType(), Parser.MaxFileSize()};
}

// The expected sizes follow from the layout: a directory takes 2 bytes for the count, 12 for each
// entry and 4 for the link to the next, so one with a single entry takes 18. The size is the
// furthest end the parser accepts, after which some camera types apply a rule of their own.
TEST(TIFFParser, CameraRulesOnBuiltDirectories) {
  struct TCase {
    const char* Name;
    Bytes File;
    TParsed Expect;
  };
  const auto Strip = [](bool LE, uint32_t Count) {
    // One strip at 200 of Count bytes. With 1001 it ends at 1201, which is raised to 1202; with
    // 1000 it ends at 1200 and stays.
    return TTIFFMaker(LE ? "II*\0" : "MM\0*", 8, LE)
        .Dir(8, {Sht(0x100, 10), Sht(0x101, 10), Lng(0x111, 200), Lng(0x117, Count)})
        .Size(200 + Count)
        .B;
  };
  // Two strips at 200 and 250, and a second directory at 80 that only a sound first one leads to.
  const auto TwoStrips = [](uint32_t FirstSize) {
    // Offsets 200 and 250 are stored at 60, the sizes at 68. With a first size of 100 the first
    // strip ends at 300, inside the second, and the expected size is 0; had the link to the
    // directory at 80 been followed, it would be at least 98. With 50 the strips just touch and
    // the end is 250 + 100 = 350.
    return TTIFFMaker("II*\0", 8)
        .Dir(8, {Sht(0x100, 10), {0x111, 4, 2, 60}, {0x117, 4, 2, 68}}, 80)
        .Raw(60, {200, 0, 0, 0, 250, 0, 0, 0, uint8_t(FirstSize), 0, 0, 0, 100, 0, 0, 0})
        .Dir(80, {Sht(0x100, 10)})
        .Size(400)
        .B;
  };
  const auto JpegIn = [](uint32_t Length) {
    // Without a length the offset 100 counts for nothing and the furthest end is the second
    // directory's, 60 + 18 = 78. With 500 it is 100 + 500 = 600. The file has 700 bytes, so
    // neither result can come from the stream's end.
    std::vector<std::array<uint32_t, 4>> E = {Sht(0x100, 10), Lng(0x201, 100)};
    if (Length) E.push_back(Lng(0x202, Length));
    return TTIFFMaker("II*\0", 8).Dir(8, E, 60).Dir(60, {Sht(0x100, 10)}).Size(700).B;
  };
  const auto Orf = [](const char* Signature, uint32_t At) {
    // The only directory ends at At + 18. From 8 that is 26, rounded up to 2048 for IIRS; from
    // 2030 it is exactly 2048 and the result is still 4096, so an aligned end moves on by a whole
    // block.
    return TTIFFMaker(Signature, At).Dir(At, {Sht(0x100, 10)}).Size(At + 18).B;
  };
  // The maker note at 200 holds two little-endian numbers after its mark: 0x0BB8 = 3000, where the
  // JPEG bytes are placed, and 0x07D0 = 2000. Together they give the expected 5000.
  const Bytes Samsung = TTIFFMaker("II*\0", 8)
                            .Dir(8, {Txt(0x10F, 8, 60), Lng(0x8769, 100)})
                            .Text(60, "SAMSUNG")
                            .Dir(100, {{0x927C, 7, 20, 200}})
                            .Raw(200, {'S', 'T', 'M', 'N', '0', '1', 0, 0, 0xB8, 0x0B, 0, 0, 0xD0, 0x07, 0, 0})
                            .Raw(3000, {0xFF, 0xD8, 0xFF, 0xDB})
                            .Size(5000)
                            .B;
  Bytes Cr2 = TTIFFMaker("II*\0", 16, true, "CR\x02")
                  .Dir(16, {Txt(0x10F, 6, 80), Lng(0x8769, 100)})
                  .Text(80, "Canon")
                  .Dir(100, {{0x927C, 7, 50, 200}})
                  .Dir(200, {Lng(0x83, 5000)})
                  .Size(5160)
                  .B;
  const Bytes Trailer = CanonTrailer(100);
  // The trailer has to follow directly at 5160, the length the maker has padded the file to; the
  // expected size covers it completely.
  Cr2.insert(Cr2.end(), Trailer.begin(), Trailer.end());
  // The maker note tells only where the preview starts, at 1000, and holds no length, so the end
  // has to come from the JPEG itself. That is why a complete small JPEG is placed there; it ends
  // at 1100 and the expected size is 1104.
  const Bytes CanonPreview = TTIFFMaker("MM\0*", 8, false)
                                 .Dir(8, {Txt(0x10F, 6, 80), Lng(0x8769, 100)})
                                 .Text(80, "Canon")
                                 .Dir(100, {{0x927C, 7, 50, 200}})
                                 .Dir(200, {Lng(0x82, 1000)})
                                 .Raw(1000, SmallJpeg())
                                 .Size(1100)
                                 .B;
  // The maker note starts with a 12-byte mark, so its directory stands at 212; that leads to the
  // one at 300, whose value is 7000. The expected 10000 is the sub-directory's offset 3000 plus
  // these 7000, well beyond the 3100 bytes present: the stream's length does not limit the result.
  const Bytes Sony = TTIFFMaker("II*\0", 8)
                         .Dir(8, {Sht(0x103, 0x7FFF), Txt(0x10F, 5, 80), Lng(0x14A, 3000), Lng(0x8769, 100)})
                         .Text(80, "SONY")
                         .Dir(100, {{0x927C, 7, 64, 200}})
                         .Raw(200, {'S', 'O', 'N', 'Y', ' ', 'D', 'S', 'C', ' ', 0, 0, 0})
                         .Dir(212, {Lng(0xB028, 300)})
                         .Dir(300, {Lng(0x40, 7000)})
                         .Dir(3000, {Sht(0x100, 10)})
                         .Size(3100)
                         .B;
  const Bytes Nikon = TTIFFMaker("MM\0*", 8, false)
                          .Dir(8, {Txt(0x10F, 18, 100), Txt(0x110, 10, 120), Lng(0x14A, 200), {0x9216, 1, 4, 0x01000000}})
                          .Text(100, "NIKON CORPORATION")
                          .Text(120, "NIKON D70")
                          .Dir(200, {Sht(0x100, 3008)})
                          .B;
  // The value of 0x8290 is followed as the offset of another directory, whose end is 100 + 18 =
  // 118.
  const auto Kodak = TTIFFMaker("II*\0", 8).Dir(8, {Lng(0x8290, 100)}).Dir(100, {Sht(0x100, 10)}).B;
  // Text stored outside the directory counts too: the maker's name at 60 has 6 bytes with its
  // closing zero, giving 66, while the directory already ends at 26.
  const auto Leica = TTIFFMaker("IIU\0", 8).Dir(8, {Txt(0x10F, 6, 60)}).Text(60, "LEICA").B;
  const auto E20 = TTIFFMaker("II*\0", 8)
                       .Dir(8, {Txt(0x10F, 24, 60), Txt(0x110, 17, 90)})
                       .Text(60, "OLYMPUS OPTICAL CO.,LTD")
                       .Text(90, "E-20,E-20N,E-20P")
                       .B;
  // There is no strip offset here, only a byte count. For this model the size is that count plus a
  // fixed 862144, although the built file is less than 100 bytes long.
  const auto F828 = TTIFFMaker("II*\0", 8).Dir(8, {Txt(0x110, 9, 60), Lng(0x117, 5000000)}).Text(60, "DSC-F828").B;
  const std::vector<TCase> Cases = {
      {"one strip, raised to even", Strip(true, 1001), {tiffGeneric, 1202}},
      {"one strip, big-endian", Strip(false, 1000), {tiffGeneric, 1200}},
      {"overlapping strips: the directory gives nothing", TwoStrips(100), {tiffGeneric, 0}},
      {"strips one after the other", TwoStrips(50), {tiffGeneric, 350}},
      {"JPEG offset without length", JpegIn(0), {tiffGeneric, 78}},
      {"JPEG offset and length", JpegIn(500), {tiffGeneric, 600}},
      {"ORF IIRS rounded to 2048", Orf("IIRS", 8), {tiffORF, 2048}},
      {"ORF IIRS already aligned", Orf("IIRS", 2030), {tiffORF, 4096}},
      {"ORF IIRO not rounded", Orf("IIRO", 8), {tiffORF, 26}},
      {"Samsung preview after the file", Samsung, {tiffGenericPhoto, 5000}},
      {"CR2 with optional data", Cr2, {tiffCR2, 5160 + 192}},
      {"Canon preview in the maker note", CanonPreview, {tiffGenericPhoto, 1104}},
      {"Sony ARW data size", Sony, {tiffARW, 10000}},
      {"Nikon NEF by model", Nikon, {tiffNEF, 218}},
      {"Kodak directory", Kodak, {tiffDCR, 118}},
      {"Leica RAW", Leica, {tiffLeicaRAW, 66}},
      {"Olympus E-20 rounded to 64 KB", E20, {tiffGenericPhoto, 0x10000}},
      {"Sony DSC-F828 raw size", F828, {tiffSRW, 5000000 + 862144}},
      {"directory offset odd", TTIFFMaker("II*\0", 9).Dir(9, {Sht(0x100, 1)}).B, {tiffCorrupted, 0}},
      {"directory offset inside the header", TTIFFMaker("II*\0", 4).B, {tiffCorrupted, 0}},
      {"no signature", TTIFFMaker("II+\0", 8).Dir(8, {Sht(0x100, 1)}).B, {tiffCorrupted, 0}},
  };
  // One checker serves all cases in turn, so a type found in one file must not show up in the
  // answer for the next.
  TTIFFChecker Checker;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(ParseTIFF(C.File), C.Expect);
    // The same file inside a larger stream.
    Bytes Shifted(1536, 0xEE);
    // Three sectors of filler come first. Offsets inside the TIFF are relative to its own start,
    // so a parser that took them from the start of the stream would read filler or the wrong
    // bytes.
    Shifted.insert(Shifted.end(), C.File.begin(), C.File.end());
    EXPECT_EQ(ParseTIFF(Shifted, 1536), C.Expect);
    TMemoryStream Stream(C.File);
    std::u16string Name = u"x";
    // Plain and corrupted TIFFs have no sub type and give -1; for the others the sub type index is
    // the numeric value of the file type, so the enumeration and the sub type table must keep the
    // same order.
    const Integer Expect = C.Expect.Type == tiffGeneric || C.Expect.Type == tiffCorrupted ? -1 : Integer(C.Expect.Type);
    EXPECT_EQ(Checker.DetermineSubType(Stream, &Name), Expect);
    // The name starts as "x" to show that it is cleared even when there is nothing to report.
    EXPECT_EQ(Name, u"");
  }
}

TEST(TIFFParser, ChainsEndAndHostileCountsAreRefused) {
  // A directory chain that loops forever stops at 256 directories.
  const Bytes Loop = TTIFFMaker("II*\0", 8).Dir(8, {Sht(0x100, 10)}, 8).B;
  // The directory links to itself, so each pass reaches the same end, 8 + 18 = 26, and repeating
  // it adds nothing.
  EXPECT_EQ(ParseTIFF(Loop), (TParsed{tiffGeneric, 26}));
  // Counts that would read far past the data: that directory gives nothing, the others still count.
  for (const uint32_t Count : {0x8001u, 0xFFFFFFFFu, 0x40000000u}) {
    // At four bytes a value, 0x8001 needs 131076 bytes, and 0x40000000 needs 2^32, which becomes 0
    // in 32-bit arithmetic and would slip through a careless range check. The refused directory
    // does not even count with its own 18 bytes: the result is 26, not 118.
    const Bytes Hostile = TTIFFMaker("II*\0", 8).Dir(8, {Sht(0x100, 10)}, 100).Dir(100, {{0x111, 4, Count, 60}}).B;
    EXPECT_EQ(ParseTIFF(Hostile), (TParsed{tiffGeneric, 26}));
  }
  // A billion sub-directory offsets, of which the file holds a few.
  const Bytes Many = TTIFFMaker("II*\0", 8).Dir(8, {{0x14A, 4, 0x3FFFFFFF, 8}}).Size(4096).B;
  // Only the type is compared. The offsets are read from the directory's own bytes and the padding
  // behind it, so the point is that parsing ends and still answers.
  EXPECT_EQ(ParseTIFF(Many).Type, tiffGeneric);
}

TEST_F(TIFF, ToolFilesAreCarvedWithTheirLengthAndType) {
  struct TCase {
    int Recipe;
    const char* Head;
    Integer SubType;
    std::u16string Name;
  };
  const std::vector<TCase> Cases = {
      {0, "II*", -1, u""},  {1, "MM\0*", -1, u""}, {2, "II*", -1, u""},
      {3, "MM\0*", -1, u""}, {4, "II*", -1, u""},
      // A camera maker without raw-file marks is a photo.
      {5, "II*", Integer(tiffGenericPhoto), u""},
      {6, "II*", Integer(tiffDNG), u"IMG_0042.dng"},
  };
  for (const TCase& C : Cases) {
    const TPictureRecipe& R = TiffRecipe(C.Recipe);
    SCOPED_TRACE(R.Name);
    const Bytes File = PhotoFile(R);
    // Ends the test if the tool produced nothing usable, before the comparison below reads the
    // first bytes.
    ASSERT_GT(File.size(), 1000u);
    ASSERT_EQ(std::memcmp(File.data(), C.Head, std::strlen(C.Head)), 0);
    // The carved length is raised to even, as in the single strip case, so a file of odd length is
    // expected with one byte more than the tool wrote.
    const int64_t Size = int64_t(File.size() + File.size() % 2);
    // The file starts at sector 7 and at least 32 sectors remain behind it, so the end comes from
    // the TIFF's own structure and not from the end of the device.
    const Bytes Img = Image(uint32_t(File.size() / 512 + 40), {{7, &File}}, 0x00);
    // The whole list is compared, so a second item found inside the file would fail the case too.
    EXPECT_EQ(CarveImage(Img, Only(TIFFImages)),
              (std::vector<TPhotoCarved>{{TIFFImages, rikRunListAndLength, 7, Size, OneRun(7, Size)}}));
    TTIFFChecker Checker;
    TMemoryStream Stream(File);
    std::u16string Name = u"x";
    EXPECT_EQ(Checker.DetermineSubType(Stream, &Name), C.SubType);
    EXPECT_EQ(Name, C.Name);
  }
}

TEST_F(TIFF, AFileRunningPastTheDeviceHasNoRunList) {
  const Bytes File = PhotoFile(TiffRecipe(0));
  ASSERT_GT(File.size(), 1000u);
  // Rounded up, so that a partly filled last sector counts: 1025 bytes take 3 sectors.
  const uint32_t Sectors = uint32_t((File.size() + 511) / 512);
  // The device ends with the file's last sector; then one sector earlier (the image holds the whole file,
  // the device count given to the checker is what tells).
  const Bytes Img = Image(3 + Sectors, {{3, &File}});
  // The plain file size is expected here, without raising it to even, so recipe 0 has to give a
  // file of even length.
  EXPECT_EQ(CarveImage(Img, Only(TIFFImages)),
            (std::vector<TPhotoCarved>{{TIFFImages, rikRunListAndLength, 3, int64_t(File.size()), OneRun(3, int64_t(File.size()))}}));
  TTIFFChecker Checker;
  TMemoryStream Device(Img);
  for (const int64_t DiskSectors : {int64_t(3 + Sectors), int64_t(3 + Sectors - 1)}) {
    // The buffer holds just the one sector where the file starts; the rest of the TIFF has to be
    // reached through Device. DiskSectors is the only value that differs between the two passes.
    TCheckerInData In{3, Img.data() + 3 * 512, 512, DiskSectors, 512, false, &Device};
    TCheckerOutData Out{};
    Checker.CheckBuffer(true, In, Out);
    ASSERT_TRUE(Out.ItemRecognized);
    // The length is the same in both passes. When the file does not fit the device, only the run
    // list is given up: the kind changes and the number of runs drops to 0.
    EXPECT_EQ(Out.Item.FileSize, int64_t(File.size()));
    EXPECT_EQ(Out.Item.Kind, DiskSectors == 3 + Sectors ? rikRunListAndLength : rikBeginningAndLength);
    EXPECT_EQ(Out.Item.RunsCount, DiskSectors == 3 + Sectors ? 1 : 0);
  }
}

TEST_F(TIFF, SubTypesAndTheirSelection) {
  TTIFFChecker Checker;
  EXPECT_EQ(Checker.SubTypesCount(), 17);
  EXPECT_EQ(Checker.SubTypeDescription(0), "Adobe Digital Negatives (DNG)");
  EXPECT_EQ(Checker.SubTypeDescription(16), "TIFF Photos");
  // Valid indexes are 0 to 16. Anything outside, on either side, falls back to the description of
  // the checker itself.
  EXPECT_EQ(Checker.SubTypeDescription(17), "TIFF Images");
  EXPECT_EQ(Checker.SubTypeDescription(-1), "TIFF Images");
  EXPECT_EQ(Checker.SubTypeCategory(5), "Photos");
  EXPECT_EQ(Checker.SubTypeCommonExt(14), ".raw");
  Checker.SubTypeSetSelectedForRecovery(3, false);
  // An index outside the range is ignored without an exception, and reading one back gives false.
  // Sub type 4 shows that clearing its neighbour left it selected, which is also the state each
  // sub type tested here starts from.
  Checker.SubTypeSetSelectedForRecovery(40, false);
  EXPECT_FALSE(Checker.SubTypeGetSelectedForRecovery(3));
  EXPECT_TRUE(Checker.SubTypeGetSelectedForRecovery(4));
  EXPECT_FALSE(Checker.SubTypeGetSelectedForRecovery(17));
  EXPECT_FALSE(Checker.SubTypeGetSelectedForRecovery(99));
  // Signatures are stricter than sub types: an index past the last one throws instead of falling
  // back to a default.
  EXPECT_THROW(Checker.GetSignature(8), ERawFileCheckerError);
}

}  // namespace
