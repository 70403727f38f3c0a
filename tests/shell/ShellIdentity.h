// The shell tests' stand-in installation: the program file (its folder holds the modules and the ini file)
// and the version the shell answers.
#pragma once

#include <string>

#include "shell/UdmResources.h"

namespace kw::shell {

struct TShellIdentityAccess {
  static void SetFileName(const std::string& FileName) { TShellIdentity::SetFileName(FileName); }
  static void SetVersion(const std::string& Version) { TShellIdentity::SetVersion(Version); }
};

inline void SetShellFileName(const std::string& FileName) { TShellIdentityAccess::SetFileName(FileName); }
inline void SetShellVersion(const std::string& Version) { TShellIdentityAccess::SetVersion(Version); }

}  // namespace kw::shell
