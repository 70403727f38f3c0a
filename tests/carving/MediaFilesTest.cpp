// ISO media, JPEG 2000 and Netpbm files written by real tools, laid one after another with junk between
// them in a raw image and carved through the identifier: each comes back whole, from its first sector,
// with the sub type its brands give and the name its tags give.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/carving/RISOMedia.h"
#include "tests/carving/ImageScan.h"
#include "tests/carving/ToolRecipes.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

class MediaFiles : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

Bytes Made(const TMediaToolFile& F) {
  const std::filesystem::path Path = ToolFile(F.Name, F.Command);
  return Path.empty() ? Bytes() : ReadFile(Path);
}

std::set<std::string> OurDescriptions() {
  return {"ISO Media Files", "JPEG 2000 Images (J2K)", "Portable Bitmap (PBM) images", "Portable Gray Map (PGM) images",
          "Portable Pixel Map (PPM) images"};
}

TEST_F(MediaFiles, EachFileOfAnImageComesBackWhole) {
  TImageBuilder Builder;
  struct TPlaced {
    const TMediaToolFile* File;
    Bytes Data;
    uint32_t Sector;
  };
  std::vector<TPlaced> Placed;
  for (const TMediaToolFile& F : MediaToolFiles()) {
    SCOPED_TRACE(F.Name);
    for (const char* Tool : F.Tools) KW_REQUIRE_TOOLS(Tool);
    const Bytes Data = Made(F);
    KW_REQUIRE_BUILT(ToolFile(F.Name, F.Command));
    ASSERT_GE(Data.size(), F.Head.size());
    ASSERT_EQ(std::string(Data.begin(), Data.begin() + F.Head.size()), F.Head);
    Placed.push_back({&F, Data, Builder.Add(Data, uint32_t(Placed.size() % 3))});
  }
  const Bytes& Image = Builder.Image();
  std::vector<TCarvedItem> Found = ScanImage(Image, OurDescriptions());
  std::sort(Found.begin(), Found.end(), [](const TCarvedItem& A, const TCarvedItem& B) { return A.Beginning < B.Beginning; });

  std::vector<std::string> Expected, Got;
  for (const TPlaced& P : Placed)
    if (*P.File->Description)
      Expected.push_back(std::to_string(P.Sector) + " " + P.File->Description + " " + std::to_string(P.Data.size()));
  for (const TCarvedItem& C : Found) Got.push_back(std::to_string(C.Beginning) + " " + C.Description + " " + std::to_string(C.FileSize));
  EXPECT_EQ(Got, Expected);

  for (const TCarvedItem& C : Found) {
    const auto It = std::find_if(Placed.begin(), Placed.end(), [&](const TPlaced& P) { return P.Sector == C.Beginning; });
    if (It == Placed.end()) continue;
    SCOPED_TRACE(It->File->Name);
    EXPECT_EQ(C.Kind, rikRunListAndLength);
    ASSERT_FALSE(C.Runs.empty());
    EXPECT_EQ(C.Runs.front().OffsetInFile, 0u);
    EXPECT_EQ(C.Runs.front().Sector, C.Beginning);
    const Bytes Carved = CarvedBytes(Image, C);
    EXPECT_TRUE(Carved == It->Data);
    if (C.Description != "ISO Media Files") continue;
    // The runs alone hold the whole file, the index at the front or not.
    ASSERT_EQ(C.Runs.size(), 1u);
    EXPECT_EQ(C.Runs.front().Count, (It->Data.size() + kSector - 1) / kSector) << "the run holds the whole file";
    // Sub type and name from the carved bytes.
    TMemoryStream Stream(Carved);
    std::u16string Name = u"stale";
    EXPECT_EQ(FindCheckerByDescription(C.Description)->DetermineSubType(Stream, &Name), It->File->SubType);
    EXPECT_EQ(Name, It->File->FileName);
  }
}

TEST_F(MediaFiles, ProtectedSampleEntryMakesProtectedAudio) {
  const TMediaToolFile& Song = *std::find_if(MediaToolFiles().begin(), MediaToolFiles().end(),
                                        [](const TMediaToolFile& F) { return std::string(F.Name) == "song.m4a"; });
  KW_REQUIRE_TOOLS("ffmpeg");
  Bytes File = Made(Song);
  KW_REQUIRE_BUILT(ToolFile(Song.Name, Song.Command));
  // The sample entry of an encrypted iTunes track is "drms" where a plain one is "mp4a".
  const std::string Text(File.begin(), File.end());
  const size_t Stsd = Text.find("stsd");
  ASSERT_NE(Stsd, std::string::npos);
  ASSERT_EQ(Text.substr(Stsd + 16, 4), "mp4a");
  PutText(File, Stsd + 16, "drms");
  TMemoryStream Stream(File);
  std::u16string Name;
  TRawFileChecker* Checker = FindCheckerByClass(TISOMediaChecker::Class);
  EXPECT_EQ(Checker->DetermineSubType(Stream, &Name), ftypM4P);
  EXPECT_EQ(Name, u"Ärtist - Tïtle_ Ünïcode.m4p");
  EXPECT_EQ(Checker->SubTypeDescription(ftypM4P), "iTunes Protected Audio");
}

TEST_F(MediaFiles, AFileCutShortKeepsWhatWasSound) {
  // The image ends inside the media data: the file keeps the size its boxes declared; a codestream
  // that breaks off is reported without a size but with its sound sectors.
  KW_REQUIRE_TOOLS("ffmpeg", "convert", "opj_compress");
  const auto Named = [](const char* Name) {
    return *std::find_if(MediaToolFiles().begin(), MediaToolFiles().end(), [&](const TMediaToolFile& F) { return std::string(F.Name) == Name; });
  };
  const Bytes Movie = Made(Named("tagged.mp4"));
  const Bytes Tiles = Made(Named("tiles.j2k"));
  ASSERT_FALSE(Movie.empty());
  ASSERT_FALSE(Tiles.empty());
  for (const bool Codestream : {false, true}) {
    SCOPED_TRACE(Codestream ? "codestream" : "movie");
    const Bytes& File = Codestream ? Tiles : Movie;
    const size_t Cut = (File.size() / 2) & ~size_t(kSector - 1);
    Bytes Image(File.begin(), File.begin() + Cut);
    const std::vector<TCarvedItem> Found = ScanImage(Image, OurDescriptions());
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0].Beginning, 0u);
    ASSERT_EQ(Found[0].Runs.size(), 1u);
    if (Codestream) {
      EXPECT_EQ(Found[0].FileSize, 0);
      EXPECT_GE(Found[0].Runs[0].Count, 1u);
      EXPECT_LE(Found[0].Runs[0].Count, Cut / kSector);
    } else {
      // ftyp, free, then the media data box, which runs past the cut.
      const uint32_t MediaData = 0x28 + ((uint32_t(File[0x28]) << 24) | (uint32_t(File[0x29]) << 16) |
                                         (uint32_t(File[0x2A]) << 8) | File[0x2B]);
      EXPECT_EQ(Found[0].FileSize, int64_t(MediaData));
    }
  }
}

}  // namespace
