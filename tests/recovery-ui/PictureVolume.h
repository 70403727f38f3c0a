// A FAT16 volume of pictures made by ImageMagick, mkfs.fat and mtools, some of them deleted, built into a
// files tree by the engine; The Sleuth Kit's fls and icat give the independent view of the same image.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files/FATTreeTestSupport.h"
#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/recovery-ui/DrisketTestSupport.h"

namespace kwtest {

// Pictures of distinct sizes (plasma, so every thumbnail differs), a TIFF, a text file, then deletions.
inline std::string PictureVolumeRecipe() {
  std::string r;
  for (int i = 0; i < 12; ++i)
    r += "convert -size " + std::to_string(60 + i * 37) + "x" + std::to_string(40 + i * 23) + " -seed " +
         std::to_string(i + 1) + " plasma:fractal -quality 85 p" + std::to_string(i) + ".jpg\n";
  r += "convert -size 90x70 -seed 77 plasma:fractal -compress lzw t0.tif\n"
       "python3 -c \"import sys; sys.stdout.write(''.join('line %05d of the notes\\n' % i for i in range(3000)))\" > notes.txt\n"
       "truncate -s 16M \"$OUT\"\nmkfs.fat -F 16 -s 4 -S 512 -n PICS \"$OUT\" >/dev/null\n"
       "mmd -i \"$OUT\" ::/DCIM\n";
  for (int i = 0; i < 8; ++i) r += "mcopy -i \"$OUT\" p" + std::to_string(i) + ".jpg ::/DCIM/IMG_000" + std::to_string(i) + ".JPG\n";
  for (int i = 8; i < 12; ++i) r += "mcopy -i \"$OUT\" p" + std::to_string(i) + ".jpg ::/PHOTO" + std::to_string(i) + ".JPG\n";
  r += "mcopy -i \"$OUT\" t0.tif ::/DCIM/SCAN.TIF\nmcopy -i \"$OUT\" notes.txt ::/NOTES.TXT\n"
       "mdel -i \"$OUT\" ::/DCIM/IMG_0003.JPG ::/DCIM/IMG_0006.JPG ::/PHOTO9.JPG ::/NOTES.TXT\n";
  return r;
}

// One file as fls lists it: path below the root (a deleted name's lost first letter as "x", the way the
// tree builder names it), inode, deleted flag.
struct TFlsEntry {
  std::string Inode;
  bool Deleted = false;
};

inline std::map<std::string, TFlsEntry> FlsFiles(const std::string& Image) {
  std::map<std::string, TFlsEntry> out;
  std::istringstream in(ToolOut("fls -r -p " + Quote(Image)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("r/r ", 0) != 0) continue;
    const bool del = line.rfind("r/r * ", 0) == 0;
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string inode = line.substr(del ? 6 : 4, colon - (del ? 6 : 4)), path = line.substr(colon + 2);
    if (path.rfind("$", 0) == 0) continue;
    if (del)
      for (size_t at = 0; at < path.size();) {
        if (path[at] == '_') path[at] = 'x';
        const size_t slash = path.find('/', at);
        at = slash == std::string::npos ? path.size() : slash + 1;
      }
    out[path] = TFlsEntry{inode, del};
  }
  return out;
}

inline std::string Icat(const std::string& Image, const std::string& Inode) {
  return ToolOut("icat " + Quote(Image) + " " + Inode);
}

// The volume, its engine tree and fls's listing, for one test: the engine's units live as long as it does.
struct TPictureVolume {
  kwdrisket::TDrisketUnits Units;
  std::string Image;
  std::unique_ptr<TFATTreeBuild> Build;
  // The same bytes as a device stream for the found files' data streams.
  std::unique_ptr<TMemoryStream> Disk;
  TSR_FATVolume* Volume = nullptr;
  std::map<std::string, TFATTreeFile> Tree;
  std::map<std::string, TFlsEntry> Fls;

  TPictureVolume() {
    Image = Fixture("pictures-fat16", PictureVolumeRecipe());
    const auto bytes = ReadFile(Image);
    Build = std::make_unique<TFATTreeBuild>(std::vector<Byte>(bytes.begin(), bytes.end()));
    Disk = std::make_unique<TMemoryStream>(std::vector<Byte>(bytes.begin(), bytes.end()));
    const auto vols = Build->Volumes();
    if (!vols.empty()) {
      Volume = vols[0];
      Tree = Build->Tree(*Volume);
    }
    Fls = FlsFiles(Image);
  }
  ~TPictureVolume() {
    Tree.clear();
    Build.reset();
  }
};

}  // namespace kwtest
