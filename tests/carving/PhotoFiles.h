// Photos and pictures made by real tools for the JPEG, EXIF and TIFF tests, cached by their recipe.
#pragma once

#include <string>

#include "tests/carving/CarvingTestSupport.h"
#include "tests/common/Require.h"

namespace kwtest {

struct TPhotoRecipe {
  const char* Name;
  std::vector<const char*> Tools;
  std::string Command;
};

// A plasma picture as a PPM, the input of the recipes below (Seed varies the content).
inline std::string PlasmaPPM(int Width, int Height, int Seed, const char* Out = "in.ppm") {
  return "convert -size " + std::to_string(Width) + "x" + std::to_string(Height) + " -seed " + std::to_string(Seed) +
         " plasma:fractal \"PPM:" + Out + "\"";
}

inline const TPhotoRecipe& JpegBaseline() {
  static const TPhotoRecipe R{"baseline.jpg", {"convert"}, PlasmaPPM(400, 300, 7) + " && convert in.ppm -quality 90 \"JPEG:$OUT\""};
  return R;
}
inline const TPhotoRecipe& JpegProgressive() {
  static const TPhotoRecipe R{"progressive.jpg", {"convert", "cjpeg"},
                              PlasmaPPM(400, 300, 8) + " && cjpeg -progressive -quality 85 in.ppm > \"$OUT\""};
  return R;
}
inline const TPhotoRecipe& JpegRestarts() {
  static const TPhotoRecipe R{"restart.jpg", {"convert", "cjpeg"},
                              PlasmaPPM(400, 300, 9) + " && cjpeg -restart 1B -quality 85 in.ppm > \"$OUT\""};
  return R;
}
// JFIF, then EXIF with a camera's make and model and a thumbnail, then XMP.
inline const TPhotoRecipe& JpegExif() {
  static const TPhotoRecipe R{
      "exif.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(640, 480, 10) + " && cjpeg -quality 85 in.ppm > p.jpg && convert p.jpg -resize 160x120 t.jpg && "
      "exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 5D' -DateTimeOriginal='2009:05:01 10:00:00' "
      "'-ThumbnailImage<=t.jpg' -XMP-dc:Title=carved p.jpg && mv p.jpg \"$OUT\""};
  return R;
}
// EXIF first, as cameras write it: no JFIF segment.
inline const TPhotoRecipe& JpegCamera() {
  static const TPhotoRecipe R{
      "camera.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(640, 480, 11) + " && cjpeg -quality 85 in.ppm > p.jpg && "
      "exiftool -q -overwrite_original -JFIF:all= -Make=NIKON '-Model=NIKON D70' p.jpg && mv p.jpg \"$OUT\""};
  return R;
}
// Only XMP, in an APP1 segment right after the start of image.
inline const TPhotoRecipe& JpegXmpOnly() {
  static const TPhotoRecipe R{
      "xmp.jpg", {"convert", "cjpeg", "exiftool"},
      PlasmaPPM(200, 150, 12) + " && cjpeg in.ppm > p.jpg && "
      "exiftool -q -overwrite_original -JFIF:all= -XMP-dc:Title=carved p.jpg && mv p.jpg \"$OUT\""};
  return R;
}

inline Bytes PhotoFile(const TPhotoRecipe& Recipe) {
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

}  // namespace kwtest
