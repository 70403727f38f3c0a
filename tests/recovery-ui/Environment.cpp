#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/QtEnvironment.h"

KW_QT_TEST_ENVIRONMENT("test_recovery-ui")

namespace {
// The module's session files go to a folder of this test process, not beside the library that several
// test processes share.
const bool kSessionFolder = [] {
  const std::string Folder = std::string(KW_FIXTURE_DIR) + "/drisket-sessions-" + std::to_string(::getpid());
  setenv("KW_SESSION_FOLDER", Folder.c_str(), 1);
  return true;
}();
}  // namespace
