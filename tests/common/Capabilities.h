// Root without the capabilities that override file permissions (reading, writing and searching whatever a mode
// says, acting as any file's owner): until the end of the scope the calling thread meets a file's mode as its
// owner does, as the desktop user the program runs as would. Capabilities belong to a thread: work done on
// another thread keeps them.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/common/Require.h"

namespace kwtest {

class TWithoutPermissionOverrides {
public:
  TWithoutPermissionOverrides() {
    if (geteuid() != 0) {
      FWhy = MissingRoot();
      return;
    }
    if (::syscall(SYS_capget, &FHeader, FWas) != 0) {
      FWhy = std::string("capget: ") + std::strerror(errno);
      return;
    }
    __user_cap_data_struct Now[2] = {FWas[0], FWas[1]};
    for (const int Cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      Now[Cap / 32].effective &= ~(1u << (Cap % 32));
    if (::syscall(SYS_capset, &FHeader, Now) != 0) {
      FWhy = std::string("capset: ") + std::strerror(errno);
      return;
    }
    FDropped = true;
  }
  ~TWithoutPermissionOverrides() {
    if (FDropped) (void)::syscall(SYS_capset, &FHeader, FWas);
  }
  TWithoutPermissionOverrides(const TWithoutPermissionOverrides&) = delete;
  TWithoutPermissionOverrides& operator=(const TWithoutPermissionOverrides&) = delete;
  // Why the capabilities could not be dropped (a case for KW_REQUIRE), or empty.
  const std::string& Why() const { return FWhy; }

private:
  __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct FWas[2] = {};
  bool FDropped = false;
  std::string FWhy;
};

}  // namespace kwtest
