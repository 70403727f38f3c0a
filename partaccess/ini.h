// The profile file of the partition-access library is the system's ini file.
#pragma once

#include "platform/KWIniFile.h"

namespace kw {

using CIni = TIniFile;

}  // namespace kw
