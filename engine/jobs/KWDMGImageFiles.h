// The files an image of an earlier run of a saving holds, read from the image file: the catalog of its HFS+
// volume (at the place the image writer puts it), every offset and length checked against the bytes there.
// A continued saving skips the files found whole in such an image instead of saving them into a new one.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KWTypes.h"

namespace kw {

class TDMGImageFiles {
public:
  // Where a fork's bytes lie in the image file.
  struct TFork {
    Int64 Size = 0;
    std::vector<std::pair<Int64, Int64>> Extents;  // offset and length in the image file, in order
    bool Whole = true;  // false when the fork has extents beyond the catalog record (never compared)
  };
  struct TFile {
    TFork Data, Resource;
  };

  // Reads the catalog of the image open at Fd (the descriptor stays the caller's): false, with Why, when the
  // file is not an image of that layout or a check fails.
  [[nodiscard]] bool Read(int Fd, std::string& Why);
  // The file Name in the folder Folders (names from the volume's root), names as the writer keeps them
  // (decomposed, cut to 255 units); nullptr when there is none.
  const TFile* Find(const std::vector<std::u16string>& Folders, const std::u16string& Name) const;
  size_t FilesCount() const { return FFiles.size(); }
  // The volume identifier the writer put in the header (TDMGWriter::VolumeIdentifier), once Read.
  UInt64 VolumeIdentifier() const { return FVolumeIdentifier; }
  // The same, read from the header alone: false when the file has no HFS+ header where the writer puts it.
  [[nodiscard]] static bool ReadVolumeIdentifier(int Fd, UInt64& Id);

private:
  using TKey = std::pair<Cardinal, std::u16string>;  // parent folder and name
  std::map<TKey, Cardinal> FFolders;
  std::map<TKey, TFile> FFiles;
  UInt64 FVolumeIdentifier = 0;
};

}  // namespace kw
