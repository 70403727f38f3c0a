// Where the chosen files go, as the save-target page gives it to the job.
#pragma once

#include <string>

#include "engine/foundation/KWTypes.h"
#include "engine/jobs/KWAgreedFile.h"

namespace kw {

enum TSavingDirection : Integer { sdDisk = 0, sdFTP = 1, sdFTC = 2, sdDMG = 3 };

struct TKWSaveTarget {
  bool SkipSaved = false;
  bool ResolveDupNames = true;
  bool Passive = false;
  TSavingDirection Direction = sdDisk;
  std::string Target;  // the FTP address for sdFTP, else the folder or the DMG file
  // The existing file at the DMG file's name that the user agreed to replace, as the page saw it, held since
  // (At.Name "" for none).
  TAgreedFile Replaces;
};

}  // namespace kw
