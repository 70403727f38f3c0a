// The InDesign checkers on files built from the format's public layout (no Debian tool writes them): a
// database of checksummed 4096-byte pages after two master pages, optionally followed by an object stream.
#include <gtest/gtest.h>

#include "engine/carving/RInDesign.h"
#include "tests/carving/BuiltFiles.h"
#include "tests/carving/CarvedImage.h"

using namespace kw;
using namespace kwtest;

namespace {

class InDesign : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

struct TExpect {
  std::string Description;
  uint32_t Beginning;  // sectors from the file's place
  int64_t FileSize;
  uint32_t RunSectors;
};

TEST_F(InDesign, FilesFoundWithTheirSizesAndVerifiedPages) {
  struct TCase {
    const char* What;
    Bytes File;
    std::vector<TExpect> Expect;  // in sectors of 512 bytes
  };
  Bytes BadPage = InDesignDatabase("DOCUMENT", 12, 12, 0, 3);
  BadPage[7 * 4096 + 100] ^= 1;  // the eighth page's checksum no longer holds
  Bytes Lone = InDesignDatabase("DOCUMENT", 10, 10, 0, 4);
  std::fill(Lone.begin(), Lone.begin() + 4096, Byte(0));  // the first master page is lost
  Bytes TwoFiles = InDesignDatabase("DOCUMENT", 1, 6, 0, 5);
  const Bytes Next = InDesignDatabase("DOCUMENT", 6, 6, 0, 6);
  TwoFiles.insert(TwoFiles.end(), Next.begin(), Next.end());
  const TCase Cases[] = {
      {"document without an object stream", InDesignDatabase("DOCUMENT", 10, 10), {{"Adobe InDesign Document", 0, 40960, 80}}},
      {"document with an object stream", InDesignDatabase("DOCUMENT", 10, 10, 10000),
       {{"Adobe InDesign Document", 0, 40960 + 12288, 80}}},
      {"library", InDesignDatabase("LIBRARY4", 5, 5, 300), {{"Adobe InDesign Library", 0, 20480 + 4096, 40}}},
      {"book", InDesignDatabase("BOOKBOOK", 3, 3), {{"Adobe InDesign Book", 0, 12288, 24}}},
      {"a page with a wrong checksum ends the file", BadPage, {{"Adobe InDesign Document", 0, 12 * 4096, 7 * 8}}},
      {"the second master page without its predecessor", Lone, {{"Adobe InDesign Document", 0, 40960, 80}}},
      {"a master page of another file after the first", TwoFiles,
       {{"Adobe InDesign Document", 0, 6 * 4096, 8}, {"Adobe InDesign Document", 8, 6 * 4096, 48}}},
  };
  for (const TCase& C : Cases)
    for (const uint32_t SectorSize : {512u, 4096u})
      for (const uint32_t LookAhead : {128u, 3u}) {
        SCOPED_TRACE(std::string(C.What) + ", sectors of " + std::to_string(SectorSize) + ", look-ahead " +
                     std::to_string(LookAhead));
        TImage Image(SectorSize);
        Image.AddJunk(2);
        const uint32_t At = Image.AddFile(C.File);
        Image.AddJunk(4);
        std::vector<TCarved> Found;
        for (const TCarved& F : ScanImage(Image, {}, LookAhead))
          if (F.Description.rfind("Adobe InDesign", 0) == 0) Found.push_back(F);
        ASSERT_EQ(Found.size(), C.Expect.size());
        const uint32_t Scale = SectorSize / 512;
        for (size_t I = 0; I < Found.size(); ++I) {
          const TExpect& E = C.Expect[I];
          EXPECT_EQ(Found[I].Description, E.Description);
          EXPECT_EQ(Found[I].Kind, rikRunListAndLength);
          EXPECT_EQ(Found[I].Beginning, At + E.Beginning / Scale);
          EXPECT_EQ(Found[I].FileSize, E.FileSize);
          ASSERT_EQ(Found[I].Runs.size(), 1u);
          EXPECT_EQ(Found[I].Runs[0].Sector, At + E.Beginning / Scale);
          EXPECT_EQ(Found[I].Runs[0].Count, E.RunSectors / Scale);
        }
      }
}

TEST_F(InDesign, ImplausibleObjectStreamsAndPageCounts) {
  // An object stream longer than the limit, or past the device, is left out of the size.
  Bytes Long = InDesignDatabase("DOCUMENT", 4, 4, 512);
  PutL(Long, 4 * 4096 + 24, 163840001);
  TImage Image(512);
  const uint32_t At = Image.AddFile(Long);
  Image.AddJunk(4);
  std::vector<TCarved> Found = OfFormat(ScanImage(Image), "Adobe InDesign Document");
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_EQ(Found[0].Beginning, At);
  EXPECT_EQ(Found[0].FileSize, 4 * 4096);
  // A page count the device cannot hold, or none, starts no file.
  for (const uint32_t Pages : {0u, 100000u}) {
    TImage Small(512);
    Small.AddFile(InDesignDatabase("DOCUMENT", 4, Pages));
    Small.AddJunk(4);
    EXPECT_TRUE(OfFormat(ScanImage(Small), "Adobe InDesign Document").empty()) << Pages;
  }
}

}  // namespace
