// Where the chosen files go, as the save-target page gives it to the job.
#pragma once

#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

enum TSavingDirection : Integer { sdDisk = 0, sdFTP = 1, sdFTC = 2, sdDMG = 3 };

struct TKWSaveTarget {
  bool SkipSaved = false;
  bool ResolveDupNames = true;
  bool Passive = false;
  TSavingDirection Direction = sdDisk;
  std::string Target;  // the FTP address for sdFTP, else the folder or the DMG file
  // The user agreed to replace an existing file at the DMG file's name.
  bool ReplaceImage = false;
};

}  // namespace kw
