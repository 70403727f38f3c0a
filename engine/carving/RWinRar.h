// The RAR archive checker.
#pragma once

#include "engine/carving/KWRawRecoveryCheckers.h"

namespace kw {

// "Rar!" archives: every hit starts a file whose size is settled after the scan.
KW_SIGNATURE_CHECKER_HEAD(TRARChecker, TRawFileChecker)
};

// Start-up: registers the checker after the built-in ones. The registry frees it at its own shut-down.
void RegisterRWinRar();

}  // namespace kw
