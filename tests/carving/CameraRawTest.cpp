// Camera raw photos no Debian tool writes (Fuji RAF, Minolta MRW, X3F), built from the formats' public
// layouts: the header tests that decide a hit, the sizes they give, and the X3F checker's walk of the
// section directory as the sectors arrive.
#include <gtest/gtest.h>

#include "tests/carving/BuiltFiles.h"
#include "tests/carving/ImageScan.h"

using namespace kw;
using namespace kwtest;

namespace {

// CarveFile takes its checkers from the registry, so the tests below depend on SetUp, which gtest
// calls before each of them. SetUpCheckers unregisters before it registers again, so it can run
// repeatedly in one process.
class CameraRaw : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

TEST_F(CameraRaw, FujiRAFSizes) {
  struct TCase {
    const char* Name;
    Bytes Header;
    int64_t Size;  // 0: not reported
  };
  // The size is the raw data's end C + CL, provided C is not below the JPEG's end J + JL: 2000 +
  // 5000 = 7000 is accepted with the JPEG ending at 1148, rejected with it ending at 3148. A
  // further block of G bytes at F is ignored when J is 136, E is 0 or E lies past that end.
  // Otherwise it gives 9000 + 500 = 9500, or 7000 + 500 = 7500 when F lies inside the span.
  const TCase Cases[] = {
      {"raw data after the JPEG", RAF(148, 1000, 2000, 5000), 7000},
      {"raw data inside the JPEG's span", RAF(148, 3000, 2000, 5000), 0},
      {"raw data right after the JPEG", RAF(148, 9000, 9148, 10), 9158},
      {"raw data of no length", RAF(148, 9000, 9148, 0), 9148},
      {"a further block past the end", RAF(148, 1000, 2000, 5000, 100, 9000, 500), 9500},
      {"a further block inside the span", RAF(148, 1000, 2000, 5000, 100, 3000, 500), 7500},
      {"no further offset E", RAF(148, 1000, 2000, 5000, 0, 9000, 500), 7000},
      {"E past the end", RAF(148, 1000, 2000, 5000, 8000, 9000, 500), 7000},
      {"short header ignores the block", RAF(136, 1000, 2000, 5000, 100, 9000, 500), 7000},
      {"JPEG outside the first sector", RAF(511, 1000, 2000, 5000), 0},
      {"JPEG at the sector's last two bytes", RAF(510, 1000, 2000, 5000), 7000},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TFound> Expected;
    // With size 0 the list stays empty, so a report from any registered checker fails the case,
    // not just one from the RAF checker.
    if (Case.Size) Expected.push_back({"Fuji Raw File (RAF) images", rikBeginningAndLength, kAt, Case.Size});
    EXPECT_EQ(CarveFile(Case.Header), Expected);
  }
  Bytes NoJPEG = RAF(148, 1000, 2000, 5000);
  // Byte 149 is the second byte of the FF D8 that RAF puts at J = 148; without that mark the sizes
  // alone must not make a hit.
  NoJPEG[149] = 0xD9;
  EXPECT_TRUE(CarveFile(NoJPEG).empty());
}

TEST_F(CameraRaw, MinoltaMRWSizes) {
  struct TCase {
    const char* Name;
    Bytes Header;
    int64_t DiskSectors;
    int64_t Size;  // 0: not reported
  };
  // The size is H x W x D / 8 + M + 8, so 2000 x 3000 pixels of 12 bits take 9000000 bytes before
  // the header is added. With M = 0x200 that makes 9000520 bytes, which need 17580 sectors: the
  // division gives 17579, one too few, and the next row adds the missing one.
  const TCase Cases[] = {
      {"12 bits", MRW(0x10000, 2000, 3000, 12), kDiskSectors, 9000000 + 65536 + 8},
      {"16 bits at the largest size", MRW(0x8000, 20000, 20000, 16), kDiskSectors, 800000000LL + 0x8000 + 8},
      {"odd bits per pixel", MRW(0x10000, 2000, 3000, 11), kDiskSectors, 0},
      {"height above 20000", MRW(0x10000, 20001, 3000, 12), kDiskSectors, 0},
      {"width above 20000", MRW(0x10000, 2000, 20001, 12), kDiskSectors, 0},
      {"header block beyond the device", MRW(0x10000, 20, 30, 12), 0x10000 / kSector, 0},
      {"image beyond the device", MRW(0x200, 2000, 3000, 12), (9000000 + 0x200 + 8) / kSector, 0},
      {"image just inside the device", MRW(0x200, 2000, 3000, 12), (9000000 + 0x200 + 8) / kSector + 1,
       9000000 + 0x200 + 8},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<TFound> Expected;
    if (Case.Size) Expected.push_back({"Minolta MRW images", rikBeginningAndLength, kAt, Case.Size});
    EXPECT_EQ(CarveFile(Case.Header, Case.DiskSectors), Expected);
  }
  // The header block's length stands between the two marks: another value there is still a hit.
  Bytes Other = MRW(0x12345, 20, 30, 12);
  EXPECT_EQ(CarveFile(Other).size(), 1u);
  // Byte 9 is the P of the second mark, which starts at byte 8, after the length.
  Other[9] = 'Q';
  EXPECT_TRUE(CarveFile(Other).empty());
}

TEST_F(CameraRaw, X3FDirectoryWalk) {
  struct TCase {
    const char* Name;
    TX3F File;
    TRawItemKind Kind;
    int64_t Size;
    uint32_t RunSectors;  // the one run's length
    int64_t ReportedAt;   // sector of the report, -1 at the end of the scan
  };
  const auto With = [](auto Change) {
    TX3F F;
    Change(F);
    return F;
  };
  // By default the directory starts at 1000, its entries at 1012 and the end pointer at 1072,
  // giving 1076 bytes. The count and the first entry still lie in the file's second sector, the
  // other entries and the pointer in the third. That decides where a fault is reported: entry 0
  // ending at 64 + 937 = 1001 stops the walk at sector 1, entry 3 at sector 2.
  const TCase Cases[] = {
      {"complete in the third sector", TX3F{}, rikRunListAndLength, 1076, 3, 2},
      {"no entries", With([](TX3F& F) { F.Entries.clear(); }), rikRunListAndLength, 1016, 2, 1},
      {"end pointer in the next sector", With([](TX3F& F) { F.Entries = {{64, 900}}; }), rikRunListAndLength, 1028, 3, 2},
      {"101 entries", With([](TX3F& F) { F.Count = 101; }), rikBeginningOnly, 0, 0, 1},
      {"negative count", With([](TX3F& F) { F.Count = uint32_t(-5); }), rikBeginningOnly, 0, 0, 1},
      {"directory version with low bits", With([](TX3F& F) { F.DirectoryVersion = 0x00020001; }), rikBeginningOnly, 0,
       0, 1},
      // A failed entry test keeps the directory's size; the runs stop before the failing sector.
      {"entry starting past the directory", With([](TX3F& F) { F.Entries[3].first = 1001; }), rikRunListAndLength,
       1076, 2, 2},
      {"entry ending past the directory", With([](TX3F& F) { F.Entries[0].second = 937; }), rikRunListAndLength, 1076,
       1, 1},
      {"wrong end pointer", With([](TX3F& F) { F.EndPointer = 996; }), rikRunListAndLength, 1076, 2, 2},
      {"directory off the four-byte grid", With([](TX3F& F) { F.Shift = 2; }), rikBeginningOnly, 0, 0, -1},
      {"directory in the header's sector", With([](TX3F& F) {
         // The entry ends exactly at the directory, 64 + 136 = 200, so only the directory's place
         // sets this case apart.
         F.D = 200;
         F.Entries = {{64, 136}};
       }), rikBeginningOnly, 0, 0, -1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Bytes Image(3 * kSector, 0);
    const Bytes File = Case.File.Make();
    Image.insert(Image.end(), File.begin(), File.end());
    // Fills the file's last sector and adds at least seven empty ones, keeping the image a whole
    // number of sectors: 1536 + 1076 + 4096 - 52 = 6656, or 13 sectors.
    Image.resize(Image.size() + 8 * kSector - File.size() % kSector, 0);
    const std::vector<TCarvedItem> Found = ScanImage(Image, {"X3F image files"});
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Kind, Case.Kind);
    EXPECT_EQ(Found[0].Beginning, 3u);
    EXPECT_EQ(Found[0].FileSize, Case.Size);
    // ReportedAt counts from the file's first sector, and three empty sectors precede the file in
    // the image.
    EXPECT_EQ(Found[0].ReportedAt, Case.ReportedAt < 0 ? -1 : 3 + Case.ReportedAt);
    if (Case.Kind == rikRunListAndLength) {
      ASSERT_EQ(Found[0].Runs.size(), 1u);
      EXPECT_EQ(Found[0].Runs[0].OffsetInFile, 0u);
      EXPECT_EQ(Found[0].Runs[0].Sector, 3u);
      EXPECT_EQ(Found[0].Runs[0].Count, Case.RunSectors);
    }
  }
}

TEST_F(CameraRaw, X3FFilesOneAfterAnother) {
  // A second header before the first file's directory ends the first file with its beginning only; the
  // second comes back whole, and so does a version 1 file after junk.
  TX3F Big;
  // The directory must lie beyond the 1024 bytes kept in Cut, so that the first file ends before
  // its directory is reached. The single entry fills the space up to it, 64 + 2936 = 3000, and the
  // whole file has 3028 bytes.
  Big.D = 3000;
  Big.Entries = {{64, 2936}};
  const Bytes Whole = Big.Make();
  const Bytes Cut(Whole.begin(), Whole.begin() + 1024);
  TX3F Old;
  Bytes OldFile = Old.Make();
  // Make writes the version as 03 00 02 00 from byte 4, so byte 6 holds the major number, here
  // changed from 2 to 1.
  OldFile[6] = 0x01;
  TImageBuilder Builder;
  const uint32_t A = Builder.Add(Cut, 0);
  const uint32_t B = Builder.Add(Whole, 0);
  const uint32_t C = Builder.Add(OldFile, 3);
  Builder.Junk(4 * kSector);
  const std::vector<TCarvedItem> Found = ScanImage(Builder.Image(), {"X3F image files"});
  ASSERT_EQ(Found.size(), 3u);
  EXPECT_EQ(Found[0].Beginning, A);
  EXPECT_EQ(Found[0].Kind, rikBeginningOnly);
  EXPECT_EQ(Found[1].Beginning, B);
  EXPECT_EQ(Found[1].FileSize, int64_t(Whole.size()));
  EXPECT_TRUE(CarvedBytes(Builder.Image(), Found[1]) == Whole);
  EXPECT_EQ(Found[2].Beginning, C);
  EXPECT_EQ(Found[2].FileSize, int64_t(OldFile.size()));
  // Version 3 is not a hit.
  Bytes Newer = OldFile;
  Newer[6] = 0x03;
  EXPECT_TRUE(ScanImage(Newer, {"X3F image files"}).empty());
}

}  // namespace
