// ISO media, JPEG 2000 and Netpbm files written by real tools, laid one after another with junk between
// them in a raw image and carved through the identifier: each comes back whole, from its first sector,
// with the sub type its brands give and the name its tags give.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/carving/RISOMedia.h"
#include "tests/carving/ImageScan.h"
#include "tests/common/Require.h"

using namespace kw;
using namespace kwtest;

namespace {

class MediaFiles : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

const std::string TestVideo = "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 ";
const std::string Tone = "ffmpeg -v error -f lavfi -i sine=duration=1 -c:a aac ";
const std::string Mobile = TestVideo + "-f lavfi -i sine=duration=1:sample_rate=8000 -c:v h263 -s 176x144 -c:a aac -ar 8000 -ac 1 ";
const std::string Gradient = "convert -size 40x30 gradient:red-blue -depth 8 ";

struct TToolFile {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;
  std::string Head;         // what the file must start with, so that the case tests what it names
  const char* Description;  // the checker that carves it; empty: none does
  Integer SubType;          // ISO media files: the sub type, -1 for none
  std::u16string FileName;  // ISO media files: the name from the tags
};

const std::string Box(const char* Type) { return std::string(Type, 4); }

const std::vector<TToolFile>& ToolFiles() {
  static const std::vector<TToolFile> Files = {
      {"tagged.mp4", {"ffmpeg"},
       TestVideo + "-metadata artist='The Artist' -metadata title='Song Title' -metadata album=Album -y \"$OUT\"",
       Box("\0\0\0\x20") + "ftypisom", "ISO Media Files", ftypMP4, u"The Artist - Song Title.mp4"},
      // The movie box before the media data.
      {"faststart.mp4", {"ffmpeg"},
       TestVideo + "-movflags faststart -metadata album=Holiday -metadata title=Beach -y \"$OUT\"",
       Box("\0\0\0\x20") + "ftypisom", "ISO Media Files", ftypMP4, u"Holiday - Beach.mp4"},
      {"movie.mov", {"ffmpeg"}, TestVideo + "-c:v mpeg4 -y \"$OUT\"", Box("\0\0\0\x14") + "ftypqt  ", "ISO Media Files",
       ftypQT, u""},
      {"clip.3gp", {"ffmpeg"}, Mobile + "-y \"$OUT\"", Box("\0\0\0\x1c") + "ftyp3gp4", "ISO Media Files", ftyp3GPP, u""},
      {"clip.3g2", {"ffmpeg"}, Mobile + "-y \"$OUT\"", Box("\0\0\0\x1c") + "ftyp3g2a", "ISO Media Files", ftyp3GPP2, u""},
      {"song.m4a", {"ffmpeg"}, Tone + "-metadata artist='Ärtist' -metadata title='Tïtle: Ünïcode' -y \"$OUT\"",
       Box("\0\0\0\x1c") + "ftypM4A ", "ISO Media Files", ftypM4A, u"Ärtist - Tïtle_ Ünïcode.m4a"},
      // An audio book by its media kind, named by its album alone.
      {"story.m4b", {"ffmpeg"}, Tone + "-metadata album=Story -metadata media_type=2 -f ipod -y \"$OUT\"",
       Box("\0\0\0\x1c") + "ftypM4A ", "ISO Media Files", ftypM4B, u"Story.m4b"},
      {"picture.jp2", {"convert", "opj_compress"}, Gradient + "in.ppm && opj_compress -i in.ppm -o \"$OUT\".jp2 -n 3 "
       "> log && mv \"$OUT\".jp2 \"$OUT\"", Box("\0\0\0\x0c") + "jP  ", "ISO Media Files", ftypJPEG2000, u""},
      {"picture.j2k", {"convert", "opj_compress"}, Gradient + "in.ppm && opj_compress -i in.ppm -o \"$OUT\".j2k -n 3 "
       "> log && mv \"$OUT\".j2k \"$OUT\"", "\xFF\x4F\xFF\x51", "JPEG 2000 Images (J2K)", -1, u""},
      // Many tile-parts, each with its own header.
      {"tiles.j2k", {"convert", "opj_compress"}, "convert -size 300x200 gradient:red-blue -depth 8 in.ppm && "
       "opj_compress -i in.ppm -o \"$OUT\".j2k -t 64,64 -n 3 -SOP -EPH > log && mv \"$OUT\".j2k \"$OUT\"",
       "\xFF\x4F\xFF\x51", "JPEG 2000 Images (J2K)", -1, u""},
      // Netpbm: plain and raw, 8 and 16 bits, from netpbm and from ImageMagick.
      {"plain.pbm", {"pbmmake"}, "pbmmake -g 37 11 -plain > \"$OUT\"", "P1\n", "Portable Bitmap (PBM) images", -1, u""},
      {"spaced.pbm", {"convert"}, "convert -size 20x10 pattern:checkerboard -compress none \"PBM:$OUT\"", "P1\n",
       "Portable Bitmap (PBM) images", -1, u""},
      {"raw.pbm", {"pbmmake"}, "pbmmake -g 37 11 > \"$OUT\"", "P4\n", "Portable Bitmap (PBM) images", -1, u""},
      {"plain.pgm", {"pgmramp", "pnmtoplainpnm"}, "pgmramp -lr 40 30 | pnmtoplainpnm > \"$OUT\"", "P2\n",
       "Portable Gray Map (PGM) images", -1, u""},
      {"raw.pgm", {"pgmramp"}, "pgmramp -lr 40 30 > \"$OUT\"", "P5\n", "Portable Gray Map (PGM) images", -1, u""},
      {"deep.pgm", {"pgmramp"}, "pgmramp -lr -maxval 65535 40 30 > \"$OUT\"", "P5\n40 30\n65535\n",
       "Portable Gray Map (PGM) images", -1, u""},
      {"plain.ppm", {"convert"}, Gradient + "-compress none \"PPM:$OUT\"", "P3\n", "Portable Pixel Map (PPM) images", -1, u""},
      {"raw.ppm", {"ppmmake"}, "ppmmake red 40 30 > \"$OUT\"", "P6\n", "Portable Pixel Map (PPM) images", -1, u""},
      {"deep.ppm", {"convert"}, "convert -size 40x30 gradient:red-blue \"PPM:$OUT\"", "P6\n40 30\n65535\n",
       "Portable Pixel Map (PPM) images", -1, u""},
      // The arbitrary map is no format of these checkers.
      {"map.pam", {"pgmramp", "pamtopam"}, "pgmramp -lr 40 30 | pamtopam > \"$OUT\"", "P7\n", "", -1, u""},
  };
  return Files;
}

Bytes Made(const TToolFile& F) {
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
    const TToolFile* File;
    Bytes Data;
    uint32_t Sector;
  };
  std::vector<TPlaced> Placed;
  for (const TToolFile& F : ToolFiles()) {
    SCOPED_TRACE(F.Name);
    for (const char* Tool : F.Tools) KW_REQUIRE_TOOLS(Tool);
    const Bytes Data = Made(F);
    KW_REQUIRE_BUILT(ToolFile(F.Name, F.Command));
    ASSERT_GE(Data.size(), F.Head.size());
    ASSERT_EQ(std::string(Data.begin(), Data.begin() + F.Head.size()), F.Head);
    Placed.push_back({&F, Data, Builder.Add(Data, uint32_t(Placed.size() % 3))});
  }
  const Bytes& Image = Builder.Image();
  std::vector<TCarved> Found = ScanImage(Image, OurDescriptions());
  std::sort(Found.begin(), Found.end(), [](const TCarved& A, const TCarved& B) { return A.Beginning < B.Beginning; });

  std::vector<std::string> Expected, Got;
  for (const TPlaced& P : Placed)
    if (*P.File->Description)
      Expected.push_back(std::to_string(P.Sector) + " " + P.File->Description + " " + std::to_string(P.Data.size()));
  for (const TCarved& C : Found) Got.push_back(std::to_string(C.Beginning) + " " + C.Description + " " + std::to_string(C.FileSize));
  EXPECT_EQ(Got, Expected);

  for (const TCarved& C : Found) {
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
    // Sub type and name from the carved bytes.
    TMemoryStream Stream(Carved);
    std::u16string Name = u"stale";
    EXPECT_EQ(FindCheckerByDescription(C.Description)->DetermineSubType(Stream, &Name), It->File->SubType);
    EXPECT_EQ(Name, It->File->FileName);
  }
}

TEST_F(MediaFiles, ProtectedSampleEntryMakesProtectedAudio) {
  const TToolFile& Song = *std::find_if(ToolFiles().begin(), ToolFiles().end(),
                                        [](const TToolFile& F) { return std::string(F.Name) == "song.m4a"; });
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
    return *std::find_if(ToolFiles().begin(), ToolFiles().end(), [&](const TToolFile& F) { return std::string(F.Name) == Name; });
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
    const std::vector<TCarved> Found = ScanImage(Image, OurDescriptions());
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
