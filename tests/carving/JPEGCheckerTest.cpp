// The JPEG and EXIF checkers through the identifier, over images of concatenated photos made by
// ImageMagick, cjpeg and exiftool: which checker takes a file, its exact length and runs (the carved bytes
// equal the original), files split into two runs, broken files, and previews that lie past the JPEG's end.
#include <gtest/gtest.h>

#include "engine/carving/RJPG.h"
#include "tests/carving/PhotoFiles.h"

using namespace kw;
using namespace kwtest;

namespace {

const char* const JPEGImages = "JPEG images";
const char* const ExifPhotos = "Digital photos (EXIF JPEG)";

class JPEGChecker : public ::testing::Test {
protected:
  void SetUp() override { SetUpCheckers(); }
};

TCarveOptions Photos() {
  TCarveOptions O;
  O.Checkers = {JPEGImages, ExifPhotos, "TIFF Images", "Canon CRW images"};
  return O;
}

// The bytes the runs of a carved file name, cut to its size.
Bytes Extract(const Bytes& Img, const TPhotoCarved& F) {
  Bytes R;
  for (const auto& Run : F.Runs)
    R.insert(R.end(), Img.begin() + size_t(Run[1]) * 512, Img.begin() + std::min(Img.size(), size_t(Run[1] + Run[2]) * 512));
  R.resize(std::min<size_t>(R.size(), size_t(F.FileSize)));
  return R;
}

TEST_F(JPEGChecker, ToolPhotosInOneImage) {
  struct TPlaced {
    const TPictureRecipe* Recipe;
    const char* Checker;  // none: no checker takes it
  };
  const std::vector<TPlaced> Files = {
      {&JpegBaseline(), JPEGImages}, {&JpegProgressive(), JPEGImages}, {&JpegRestarts(), JPEGImages},
      // JFIF first, then EXIF: a photo.
      {&JpegExif(), ExifPhotos},     {&JpegCamera(), ExifPhotos},
      // XMP in the first APP1 segment: neither.
      {&JpegXmpOnly(), nullptr},
  };
  std::vector<Bytes> Data;
  for (const TPlaced& P : Files) Data.push_back(PhotoFile(*P.Recipe));
  std::vector<std::pair<uint32_t, const Bytes*>> Places;
  std::vector<TPhotoCarved> Expect;
  uint32_t At = 5;
  for (size_t I = 0; I < Files.size(); ++I) {
    ASSERT_GT(Data[I].size(), 1000u) << Files[I].Recipe->Name;
    Places.push_back({At, &Data[I]});
    if (Files[I].Checker)
      Expect.push_back({Files[I].Checker, rikRunListAndLength, At, int64_t(Data[I].size()), OneRun(At, int64_t(Data[I].size()))});
    At += uint32_t(Data[I].size() / 512) + 1 + uint32_t(I % 2) * 7;  // some files directly after the previous one
  }
  const Bytes Img = Image(At + 3, Places, 0);
  const auto Found = CarveImage(Img, Photos());
  EXPECT_EQ(Found, Expect);
  for (size_t I = 0, K = 0; I < Files.size() && K < Found.size(); ++I)
    if (Files[I].Checker) EXPECT_TRUE(Extract(Img, Found[K++]) == Data[I]) << Files[I].Recipe->Name;
}

TEST_F(JPEGChecker, APhotoSplitInTwoRuns) {
  const Bytes File = PhotoFile(JpegExif());
  ASSERT_GT(File.size(), 20u * 512);
  const size_t Cut = 13 * 512;
  const Bytes Head(File.begin(), File.begin() + Cut), Tail(File.begin() + Cut, File.end());
  const uint32_t Sectors = uint32_t((File.size() + 511) / 512);
  // Junk the scan skips (a used area) between the runs.
  const Bytes Img = Image(200, {{10, &Head}, {60, &Tail}}, 0xD5);
  std::vector<uint32_t> Offered;
  for (uint32_t S = 0; S < 200; ++S)
    if (S < 23 || S >= 60) Offered.push_back(S);
  TCarveOptions O = Photos();
  O.Sectors = Offered;
  const auto Found = CarveImage(Img, O);
  ASSERT_EQ(Found, (std::vector<TPhotoCarved>{{ExifPhotos, rikRunListAndLength, 10, int64_t(File.size()), {{0, 10, 13}, {13, 60, Sectors - 13}}}}));
  EXPECT_TRUE(Extract(Img, Found[0]) == File);
}

// A JPEG that ended on an error, sound up to LastOk bytes: inside its first sector only its start is
// known; past it, its runs stop at the sound part and its size is left open.
TPhotoCarved Broken(uint32_t At, int64_t LastOk) {
  if (LastOk <= 512) return {JPEGImages, rikBeginningOnly, At, 0, {}};
  return {JPEGImages, rikRunListAndLength, At, 0, {{0, At, uint32_t((LastOk + 511) / 512)}}};
}

TEST_F(JPEGChecker, BrokenPhotosAndTheDevicesEnd) {
  const Bytes File = PhotoFile(JpegBaseline());
  ASSERT_GT(File.size(), 5000u);
  size_t Sos = 2;
  while (Sos + 4 < File.size() && !(File[Sos] == 0xFF && File[Sos + 1] == 0xDA)) Sos += 2 + ((File[Sos + 2] << 8) | File[Sos + 3]);
  ASSERT_LT(Sos, 2000u);
  // Cut in its scan data, zeros behind it, the next photo later.
  const Bytes Cut(File.begin(), File.begin() + 4000);
  // Broken in the first sector: a segment not followed by a marker.
  Bytes Early = File;
  Early[20] = 0x00;
  // Broken in its scan data by a fill byte.
  Bytes Late = File;
  size_t Fill = 3000;
  while (Late[Fill - 1] == 0xFF) ++Fill;
  Late[Fill] = Late[Fill + 1] = 0xFF;
  const uint32_t FS = uint32_t((File.size() + 511) / 512);
  const uint32_t Second = 30, Third = Second + FS + 2, Fourth = Third + FS + 2, Last = Fourth + FS + 2;
  // The last file ends with the device.
  const Bytes Img = Image(Last + FS, {{10, &Cut}, {Second, &Early}, {Third, &Late}, {Fourth, &File}, {Last, &File}}, 0);
  ASSERT_EQ(Img.size(), size_t(Last + FS) * 512);
  const auto Sound = [&](uint32_t At) {
    return TPhotoCarved{JPEGImages, rikRunListAndLength, At, int64_t(File.size()), OneRun(At, int64_t(File.size()))};
  };
  EXPECT_EQ(CarveImage(Img, Photos()),
            (std::vector<TPhotoCarved>{Broken(10, int64_t(Sos) + 2), Broken(Second, 4), Broken(Third, int64_t(Fill)), Sound(Fourth),
                                  Sound(Last)}));
}

// A JPEG whose first segment is Marker holding Tiff; the rest is File without its start of image.
Bytes WithSegment(const Bytes& File, uint8_t Marker, const Bytes& Head, const Bytes& Tiff) {
  Bytes Seg = {0xFF, Marker, 0, 0};
  Seg.insert(Seg.end(), Head.begin(), Head.end());
  Seg.insert(Seg.end(), Tiff.begin(), Tiff.end());
  Seg[2] = uint8_t((Seg.size() - 2) >> 8);
  Seg[3] = uint8_t(Seg.size() - 2);
  Bytes R = {0xFF, 0xD8};
  R.insert(R.end(), Seg.begin(), Seg.end());
  R.insert(R.end(), File.begin() + 2, File.end());
  return R;
}

TEST_F(JPEGChecker, APreviewPastTheEndOfTheJpegLengthensThePhoto) {
  const Bytes Main = PhotoFile(JpegBaseline());
  const Bytes PreviewSource = PhotoFile(JpegXmpOnly());
  ASSERT_GT(PreviewSource.size(), 100u);
  // A preview as cameras store it: no application segment, the quantisation table first.
  Bytes Preview = {0xFF, 0xD8};
  size_t P = 2;
  while (P + 4 < PreviewSource.size() && PreviewSource[P] == 0xFF && PreviewSource[P + 1] >= 0xE0 && PreviewSource[P + 1] <= 0xEF)
    P += 2 + ((PreviewSource[P + 2] << 8) | PreviewSource[P + 3]);
  Preview.insert(Preview.end(), PreviewSource.begin() + P, PreviewSource.end());
  ASSERT_EQ(Preview[3], 0xDB);
  // The maker note gives the preview's place from the file's start and its length; both are settled
  // once the segment's size is known, so the segment is built twice.
  const auto Build = [&](uint8_t Marker, const Bytes& Head, uint32_t A) {
    const Bytes Tiff = TTIFFMaker("II*\0", 8)
                           .Dir(8, {Txt(0x10F, 8, 60), Lng(0x8769, 100)})
                           .Text(60, "SAMSUNG")
                           .Dir(100, {{0x927C, 7, 16, 200}})
                           .Raw(200, {'S', 'T', 'M', 'N', '0', '1', 0, 0})
                           .Size(216)
                           .B;
    Bytes T = Tiff;
    PutL(T, 208, A);
    PutL(T, 212, uint32_t(Preview.size()));
    return WithSegment(Main, Marker, Head, T);
  };
  const Bytes ExifHead = {'E', 'x', 'i', 'f', 0, 0};
  const uint32_t A = uint32_t(Build(0xE1, ExifHead, 0).size());
  Bytes Exif = Build(0xE1, ExifHead, A);
  Exif.insert(Exif.end(), Preview.begin(), Preview.end());
  // The same block in an APP0 segment as a bare TIFF: a photo, sized by its JPEG only.
  const uint32_t A0 = uint32_t(Build(0xE0, {}, 0).size());
  Bytes Bare = Build(0xE0, {}, A0);
  const int64_t BareJpeg = int64_t(Bare.size());
  Bare.insert(Bare.end(), Preview.begin(), Preview.end());
  const Bytes Img = Image(400, {{4, &Exif}, {200, &Bare}}, 0);
  const auto Found = CarveImage(Img, Photos());
  ASSERT_EQ(Found.size(), 2u) << testing::PrintToString(Found);
  EXPECT_EQ(Found[0], (TPhotoCarved{ExifPhotos, rikRunListAndLength, 4, int64_t(Exif.size()), OneRun(4, int64_t(Exif.size()))}));
  EXPECT_TRUE(Extract(Img, Found[0]) == Exif);
  EXPECT_EQ(Found[1], (TPhotoCarved{ExifPhotos, rikRunListAndLength, 200, BareJpeg, OneRun(200, BareJpeg)}));
}

TEST(PhotoMarkers, SearchOfTheApplicationSegments) {
  struct TCase {
    const char* Name;
    Bytes Data;
    Integer Offset;
    TPhotoMarkerType Type;
  };
  const Bytes Pad(16, 0);
  const auto Cat = [&](Bytes A) {
    A.insert(A.end(), Pad.begin(), Pad.end());
    return A;
  };
  const std::vector<TCase> Cases = {
      {"EXIF first", Cat({0xFF, 0xD8, 0xFF, 0xE1, 0, 20, 'E', 'x', 'i', 'f', 0, 0}), 12, pmtExif},
      {"TIFF in APP0", Cat({0xFF, 0xD8, 0xFF, 0xE0, 0, 20, 'M', 'M', 0, 42}), 6, pmtTiff},
      {"JFIF, a comment-free APP2, then EXIF",
       Cat({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xE2, 0, 2, 0xFF, 0xE1, 0, 9, 'E', 'x', 'i', 'f', 0, 0}), 22, pmtExif},
      {"XMP first", Cat({0xFF, 0xD8, 0xFF, 0xE1, 0, 20, 'h', 't', 't', 'p'}), -1, pmtExif},
      {"quantisation table first", Cat({0xFF, 0xD8, 0xFF, 0xDB, 0, 20, 'E', 'x', 'i', 'f'}), -1, pmtExif},
      {"segment length 1", Cat({0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 'J', 'F'}), -1, pmtExif},
      {"segment past the buffer", Cat({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 'J', 'F'}), -1, pmtExif},
      {"no start of image", Cat({0xFF, 0xD9, 0xFF, 0xE1, 0, 20, 'E', 'x', 'i', 'f'}), -1, pmtExif},
      {"too short", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0, 20, 'E', 'x', 'i'}, -1, pmtExif},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPhotoMarkerType Type = pmtExif;
    EXPECT_EQ(FindPhotoMarker(C.Data.data(), Integer(C.Data.size()), Type), C.Offset);
    if (C.Offset >= 0) EXPECT_EQ(Type, C.Type);
  }
}

}  // namespace
