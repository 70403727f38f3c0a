// The Canon CRW checker on heaps built from the format's public layout (no Debian tool writes CRW):
// the end of the root heap found at every alignment, also across a sector boundary without look-ahead,
// the optional-data trailer, files too short to be searched, and the camera's file name.
#include <gtest/gtest.h>

#include "engine/carving/RCanonCRW.h"
#include "engine/foundation/KWUtils.h"
#include "tests/carving/BuiltFiles.h"
#include "tests/carving/PhotoFiles.h"

using namespace kw;
using namespace kwtest;

namespace {

const char* const CRWImages = "Canon CRW images";

class CanonCRW : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

Bytes Trailer(uint32_t Length, bool GoodFooter = true) {
  Bytes T;
  PutText(T, 0, "CANON OPTIONAL DATA");
  T.resize(28, 0);
  PutLBE(T, 24, Length);
  T.resize(28 + Length, 0x5A);
  PutText(T, 28 + Length, GoodFooter ? "CANON OPTIONAL DATA" : "CANON OPTIONAL date");
  T.resize(28 + Length + 64, 0);
  return T;
}

TEST_F(CanonCRW, TheHeapEndIsFoundAtEveryAlignment) {
  const size_t Base = 700000;
  // Heap ends from two bytes before a sector boundary to five past it, so that the pointer lies in one
  // sector, or is split between two.
  for (const bool LE : {true, false})
    for (int End = -2; End <= 5; ++End) {
      const size_t Raw = Base + (size_t(End + 1024) - CRWSize(Base) % 512) % 512;
      const Bytes File = CRW(LE, Raw);
      ASSERT_EQ(File.size() % 512, size_t(End + 512) % 512);
      const Bytes Img = Image(1500, {{10, &File}}, 0x11);
      for (const uint32_t LookAhead : {kLookAhead, 0u}) {
        SCOPED_TRACE(testing::Message() << (LE ? "II" : "MM") << " end " << End << " look-ahead " << LookAhead);
        EXPECT_EQ(CarveImage(Img, Only(CRWImages, LookAhead)),
                  (std::vector<TPhotoCarved>{{CRWImages, rikRunListAndLength, 10, int64_t(File.size()), OneRun(10, int64_t(File.size()))}}));
      }
    }
}

TEST_F(CanonCRW, ARunPerStretchOfOfferedSectors) {
  const Bytes File = CRW(true, 800000);
  // The file's sectors 0-99 at 10, the rest from 150 on; the sectors between are not offered.
  const Bytes Head(File.begin(), File.begin() + 100 * 512), Rest(File.begin() + 100 * 512, File.end());
  const Bytes Img = Image(2000, {{10, &Head}, {150, &Rest}}, 0x11);
  std::vector<uint32_t> Offered;
  for (uint32_t S = 0; S < 2000; ++S)
    if (S < 110 || S >= 150) Offered.push_back(S);
  const uint32_t Total = uint32_t((File.size() + 511) / 512);
  EXPECT_EQ(CarveImage(Img, Only(CRWImages, kLookAhead, Offered)),
            (std::vector<TPhotoCarved>{{CRWImages, rikRunListAndLength, 10, int64_t(File.size()), {{0, 10, 100}, {100, 150, Total - 100}}}}));
}

TEST_F(CanonCRW, OptionalDataAfterTheHeap) {
  const Bytes File = CRW(false, 700100);
  struct TCase {
    const char* Name;
    Bytes Trailer;
    int64_t Extra;
  };
  const std::vector<TCase> Cases = {
      {"trailer", Trailer(3000), 3000 + 92},
      {"empty trailer", Trailer(0), 92},
      {"longest trailer", Trailer(0x100000), 0x100000 + 92},
      {"length above 1 MB", Trailer(0x100001), 0},
      {"footer without the mark", Trailer(3000, false), 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Whole = File;
    Whole.insert(Whole.end(), C.Trailer.begin(), C.Trailer.end());
    const Bytes Img = Image(uint32_t(Whole.size() / 512 + 20), {{3, &Whole}}, 0x11);
    const int64_t Size = int64_t(File.size()) + C.Extra;
    // The runs cover the file and the trailer with a margin of 4 bytes.
    const int64_t Covered = C.Extra ? Size + 4 : Size;
    EXPECT_EQ(CarveImage(Img, Only(CRWImages)),
              (std::vector<TPhotoCarved>{{CRWImages, rikRunListAndLength, 3, Size, OneRun(3, Covered)}}));
  }
  // A trailer at the very end of the device: the runs stop at the device's end.
  Bytes Whole = File;
  const Bytes T = Trailer(3000);
  Whole.insert(Whole.end(), T.begin(), T.end());
  const Bytes Img = Image(uint32_t((Whole.size() + 511) / 512 + 3), {{3, &Whole}}, 0x11);
  const auto Found = CarveImage(Img, Only(CRWImages));
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].FileSize, int64_t(Whole.size()));
  EXPECT_EQ(Found[0].Runs[0][1] + Found[0].Runs[0][2], Img.size() / 512);
}

TEST_F(CanonCRW, FilesWithoutAFoundEndAreReportedAtTheNextHeaderOrTheScansEnd) {
  const Bytes Small = CRW(true, 300000), Nine = CRW(true, 700000, "CRW_0001.CRW", 9);
  const Bytes Img = Image(4000, {{10, &Small}, {700, &Nine}}, 0x11);
  EXPECT_EQ(CarveImage(Img, Only(CRWImages)),
            (std::vector<TPhotoCarved>{{CRWImages, rikBeginningOnly, 10, 0, {}}, {CRWImages, rikBeginningOnly, 700, 0, {}}}));
  // Eight entries are still a root directory.
  const Bytes Eight = CRW(true, 700000, "CRW_0001.CRW", 8);
  const Bytes Img8 = Image(4000, {{10, &Small}, {700, &Eight}}, 0x11);
  EXPECT_EQ(CarveImage(Img8, Only(CRWImages)),
            (std::vector<TPhotoCarved>{{CRWImages, rikBeginningOnly, 10, 0, {}},
                                  {CRWImages, rikRunListAndLength, 700, int64_t(Eight.size()), OneRun(700, int64_t(Eight.size()))}}));
}

TEST_F(CanonCRW, TheCamerasFileName) {
  TCanonCRWChecker Checker;
  struct TCase {
    const char* Name;
    Bytes File;
    std::u16string Expect;
  };
  Bytes NoSignature = CRW(true, 700000);
  NoSignature[6] = 'h';
  const std::vector<TCase> Cases = {
      {"little-endian", CRW(true, 700000, "CRW_0042.CRW"), u"CRW_0042.CRW"},
      {"big-endian, spaces trimmed", CRW(false, 700000, "  img_7.crw "), u"img_7.crw"},
      {"not a CRW name", CRW(true, 700000, "CRW_0042.JPG"), u""},
      {"shorter than 640 KB", CRW(true, 600000), u""},
      {"no signature", NoSignature, u""},
      {"record of 63 bytes", CRW(true, 700000, std::string(58, 'N') + ".CRW"), Utf8ToWide(std::string(58, 'N') + ".CRW")},
      {"record of 64 bytes", CRW(true, 700000, std::string(59, 'N') + ".CRW"), u""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TMemoryStream Stream(C.File);
    EXPECT_EQ(Checker.ExtractFileName(Stream), C.Expect);
  }
  // A directory pointer past the heap and a record count of 1024 give no name.
  for (const size_t Field : {size_t(0), size_t(1)}) {
    Bytes File = CRW(true, 700000);
    if (Field == 0)
      PutL(File, File.size() - 4, uint32_t(File.size()));
    else
      PutW(File, 26 + 700000 + 80, 1024);
    TMemoryStream Stream(File);
    EXPECT_EQ(Checker.ExtractFileName(Stream), u"");
  }
}

TEST(CanonOptionalData, TrailerTest) {
  Bytes Data(100, 0);
  const Bytes T = Trailer(500);
  Data.insert(Data.end(), T.begin(), T.end());
  TMemoryStream Stream(Data);
  Stream.Seek64(7, soFromBeginning);
  Int64 Size = -1;
  EXPECT_TRUE(FindCanonOptionalData(Stream, Size, 100));
  EXPECT_EQ(Size, 592);
  EXPECT_EQ(Stream.GetPosition(), 7);
  EXPECT_FALSE(FindCanonOptionalData(Stream, Size, 99));
  EXPECT_EQ(Size, 0);
  // Position 0 is never a trailer, nor one whose footer lies past the end.
  TMemoryStream AtZero(T);
  EXPECT_FALSE(FindCanonOptionalData(AtZero, Size, 0));
  TMemoryStream Cut(Bytes(Data.begin(), Data.end() - 46));
  EXPECT_FALSE(FindCanonOptionalData(Cut, Size, 100));
}

}  // namespace
