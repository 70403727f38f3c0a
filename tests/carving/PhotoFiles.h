// Photos and pictures made by real tools for the JPEG, EXIF and TIFF tests, cached by their recipe.
#pragma once

#include <array>
#include <string>

#include "engine/foundation/KWStreams64.h"
#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"

namespace kwtest {

struct TPictureRecipe {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;
};

// A plasma picture as a PPM, the input of the recipes below (Seed varies the content).
inline std::string PlasmaPPM(int Width, int Height, int Seed, const char* Out = "in.ppm") {
  return "convert -size " + std::to_string(Width) + "x" + std::to_string(Height) + " -seed " + std::to_string(Seed) +
         " plasma:fractal \"PPM:" + Out + "\"";
}

inline const TPictureRecipe& JpegBaseline() {
  static const TPictureRecipe R{"baseline.jpg", {"convert"}, PlasmaPPM(400, 300, 7) + " && convert in.ppm -quality 90 \"JPEG:$OUT\""};
  return R;
}
inline const TPictureRecipe& JpegProgressive() {
  static const TPictureRecipe R{"progressive.jpg", {"convert", "cjpeg"},
                              PlasmaPPM(400, 300, 8) + " && cjpeg -progressive -quality 85 in.ppm > \"$OUT\""};
  return R;
}
inline const TPictureRecipe& JpegRestarts() {
  static const TPictureRecipe R{"restart.jpg", {"convert", "cjpeg"},
                              PlasmaPPM(400, 300, 9) + " && cjpeg -restart 1B -quality 85 in.ppm > \"$OUT\""};
  return R;
}
// JFIF, then EXIF with a camera's make and model and a thumbnail, then XMP.
inline const TPictureRecipe& JpegExif() {
  static const TPictureRecipe R{
      "exif.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(640, 480, 10) + " && cjpeg -quality 85 in.ppm > p.jpg && convert p.jpg -resize 160x120 t.jpg && "
      "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 5D' -DateTimeOriginal='2009:05:01 10:00:00' "
      "'-ThumbnailImage<=t.jpg' -XMP-dc:Title=carved p.jpg && mv p.jpg \"$OUT\""};
  return R;
}
// EXIF first, as cameras write it: no JFIF segment.
inline const TPictureRecipe& JpegCamera() {
  static const TPictureRecipe R{
      "camera.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(640, 480, 11) + " && cjpeg -quality 85 in.ppm > p.jpg && "
      "exiftool -q -overwrite_original -JFIF:all= -Make=NIKON '-Model=NIKON D70' p.jpg && mv p.jpg \"$OUT\""};
  return R;
}
// Only XMP, in an APP1 segment right after the start of image.
inline const TPictureRecipe& JpegXmpOnly() {
  static const TPictureRecipe R{
      "xmp.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(200, 150, 12) + " && cjpeg in.ppm > p.jpg && "
      "exiftool -q -overwrite_original -JFIF:all= -XMP-dc:Title=carved p.jpg && mv p.jpg \"$OUT\""};
  return R;
}

// TIFFs little- and big-endian, with strips, tiles and pages, and with a camera's tags.
inline const TPictureRecipe& TiffRecipe(int Which) {
  static const std::string Base = PlasmaPPM(300, 200, 5) + " && convert in.ppm -compress none TIFF:le.tif && ";
  static const TPictureRecipe R[] = {
      {"strips-le.tif", {"convert"}, Base + "mv le.tif \"$OUT\""},
      {"strips-be.tif", {"convert", "tiffcp"}, Base + "tiffcp -B -c lzw le.tif \"$OUT\""},
      {"tiles-le.tif", {"convert", "tiffcp"}, Base + "tiffcp -L -t -w 64 -l 64 -c zip le.tif \"$OUT\""},
      {"tiles-be.tif", {"convert", "tiffcp"}, Base + "tiffcp -B -t -w 32 -l 32 le.tif \"$OUT\""},
      {"pages.tif", {"convert"}, PlasmaPPM(120, 90, 6, "a.ppm") + " && " + PlasmaPPM(80, 60, 7, "b.ppm") +
                                     " && convert a.ppm b.ppm -compress lzw \"TIFF:$OUT\""},
      {"nikon.tif", {"convert", "exiftool"},
       Base + "exiftool -q -overwrite_original -Make='NIKON CORPORATION' '-Model=NIKON D70' le.tif && mv le.tif \"$OUT\""},
      {"digital-negative.dng", {"convert", "exiftool"},
       Base + "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS D60' -DNGVersion='1 4 0 0' "
              "-OriginalRawFileName=IMG_0042.CR2 le.tif && mv le.tif \"$OUT\""},
  };
  return R[Which];
}

inline Bytes PhotoFile(const TPictureRecipe& Recipe) {
  for (const char* Tool : Recipe.Tools)
    if (!HaveTool(Tool)) {
      ADD_FAILURE() << "tool missing: " << Tool;
      return {};
    }
  const std::filesystem::path Path = ToolFile(Recipe.Name, Recipe.Command);
  if (Path.empty()) {
    ADD_FAILURE() << LastFixtureFailure().Error;
    return {};
  }
  return ReadFile(Path);
}

// A TIFF laid out by hand: header, then directories and values at the offsets a case gives.
struct TTIFFMaker {
  bool LE;
  Bytes B;
  TTIFFMaker(const char* Signature, uint32_t FirstIFD, bool LittleEndian = true, const char* At8 = nullptr) : LE(LittleEndian) {
    PutBytes(B, 0, Signature, 4);
    L(4, FirstIFD);
    if (At8) PutText(B, 8, At8);
  }
  void W(size_t At, uint32_t V) {
    if (B.size() < At + 2) B.resize(At + 2);
    B[At] = uint8_t(LE ? V : V >> 8);
    B[At + 1] = uint8_t(LE ? V >> 8 : V);
  }
  void L(size_t At, uint32_t V) {
    W(At + (LE ? 0 : 2), V & 0xFFFF);
    W(At + (LE ? 2 : 0), V >> 16);
  }
  // Entries {tag, type, count, value}: a word value of count 1 fills the field's first two bytes.
  TTIFFMaker& Dir(size_t At, const std::vector<std::array<uint32_t, 4>>& Entries, uint32_t Next = 0) {
    W(At, uint32_t(Entries.size()));
    for (size_t I = 0; I < Entries.size(); ++I) {
      const auto& [Tag, Type, Count, Value] = Entries[I];
      const size_t E = At + 2 + 12 * I;
      W(E, Tag);
      W(E + 2, Type);
      L(E + 4, Count);
      if ((Type == 3 || Type == 8) && Count == 1) {
        W(E + 8, Value);
        W(E + 10, 0);
      } else {
        L(E + 8, Value);
      }
    }
    L(At + 2 + 12 * Entries.size(), Next);
    return *this;
  }
  TTIFFMaker& Text(size_t At, const std::string& S) {
    PutBytes(B, At, S.c_str(), S.size() + 1);
    return *this;
  }
  TTIFFMaker& Raw(size_t At, const Bytes& Data) {
    PutBytes(B, At, Data.data(), Data.size());
    return *this;
  }
  TTIFFMaker& Size(size_t N) {
    B.resize(N, 0x77);
    return *this;
  }
};

// Entry helpers: type 2 text of Length bytes at At, a LONG, a SHORT.
inline std::array<uint32_t, 4> Txt(uint32_t Tag, uint32_t Length, uint32_t At) { return {Tag, 2, Length, At}; }
inline std::array<uint32_t, 4> Lng(uint32_t Tag, uint32_t V) { return {Tag, 4, 1, V}; }
inline std::array<uint32_t, 4> Sht(uint32_t Tag, uint32_t V) { return {Tag, 3, 1, V}; }

// A file reported while carving an image, with its runs (offset in file, sector, count).
struct TPhotoCarved {
  std::string Description;
  kw::TRawItemKind Kind;
  uint32_t Beginning;
  int64_t FileSize;
  std::vector<std::array<uint32_t, 3>> Runs;
  bool operator==(const TPhotoCarved&) const = default;
};
inline std::ostream& operator<<(std::ostream& Out, const TPhotoCarved& F) {
  Out << "{" << F.Description << ", kind " << int(F.Kind) << ", sector " << F.Beginning << ", size " << F.FileSize << ", runs";
  for (const auto& R : F.Runs) Out << " (" << R[0] << " " << R[1] << " " << R[2] << ")";
  return Out << "}";
}

// The one run of a contiguous file of Size bytes at Sector.
inline std::vector<std::array<uint32_t, 3>> OneRun(uint32_t Sector, int64_t Size) {
  return {{0, Sector, uint32_t((Size + kSector - 1) / kSector)}};
}

struct TCarveOptions {
  std::vector<std::string> Checkers;  // descriptions of the selection; empty for every registered checker
  uint32_t LookAhead = kLookAhead;    // sectors of valid data behind the examined one
  std::vector<uint32_t> Sectors;      // the sectors offered, ascending; empty for all of them
};

inline TCarveOptions Only(const std::string& Description, uint32_t LookAhead = kLookAhead,
                         std::vector<uint32_t> Sectors = {}) {
  TCarveOptions O;
  O.Checkers = {Description};
  O.LookAhead = LookAhead;
  O.Sectors = std::move(Sectors);
  return O;
}

// Offers the image's sectors to the identifier as a scan does, with the image as the device stream, then
// ends the scan.
inline std::vector<TPhotoCarved> CarveImage(const Bytes& Image, const TCarveOptions& Options = {}) {
  kw::TRawFileIdentifier Identifier;
  for (kw::TRawFileChecker* C : kw::RawFileCheckers())
    if (Options.Checkers.empty() ||
        std::find(Options.Checkers.begin(), Options.Checkers.end(), C->Description()) != Options.Checkers.end())
      Identifier.AddChecker(C, nullptr);
  Identifier.Prepare();
  kw::TMemoryStream Device(Image);
  const uint32_t Sectors = uint32_t(Image.size() / kSector);
  std::vector<TPhotoCarved> Found;
  const auto Take = [&](const kw::TIdentifiedFileType& F) {
    TPhotoCarved C{F.Checker->Description(), F.Item.Kind, F.Item.Beginning, F.Item.FileSize, {}};
    for (int I = 0; I < F.Item.RunsCount; ++I)
      C.Runs.push_back({F.Item.RunList[I].OffsetInFile, F.Item.RunList[I].Sector, F.Item.RunList[I].Count});
    Found.push_back(std::move(C));
  };
  const auto Offer = [&](uint32_t S) {
    const size_t Length = std::min<size_t>(size_t(Options.LookAhead + 1) * kSector, Image.size() - size_t(S) * kSector);
    kw::TIdentifiedFileType F;
    if (Identifier.IdentifyFileType(S, Image.data() + size_t(S) * kSector, int32_t(Length), Sectors, kSector, &Device, F))
      Take(F);
  };
  if (Options.Sectors.empty())
    for (uint32_t S = 0; S < Sectors; ++S) Offer(S);
  else
    for (const uint32_t S : Options.Sectors) Offer(S);
  kw::TIdentifiedFileType F;
  while (Identifier.Finalize(F)) Take(F);
  return Found;
}

// Places files at the given sectors of an image of Sectors sectors filled with Junk bytes.
inline Bytes Image(uint32_t Sectors, const std::vector<std::pair<uint32_t, const Bytes*>>& Files, uint8_t Junk = 0) {
  Bytes I(size_t(Sectors) * kSector, Junk);
  for (const auto& [At, File] : Files) {
    if (size_t(At) * kSector + File->size() > I.size()) I.resize(size_t(At) * kSector + File->size());
    std::copy(File->begin(), File->end(), I.begin() + size_t(At) * kSector);
  }
  I.resize((I.size() + kSector - 1) / kSector * kSector, Junk);
  return I;
}

}  // namespace kwtest
