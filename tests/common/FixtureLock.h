// Test programs run in parallel (one process per test): a fixture that is not cached yet is built by
// one process while the others wait for it, instead of all writing the same files at once.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kwtest {

class FixtureLock {
public:
  // Holds an exclusive lock on "<Target>.lock" until destroyed.
  explicit FixtureLock(const std::filesystem::path& Target) {
    std::filesystem::create_directories(Target.parent_path());
    FFd = ::open((Target.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (FFd >= 0)
      while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FixtureLock() {
    if (FFd >= 0) ::close(FFd);
  }
  FixtureLock(const FixtureLock&) = delete;
  FixtureLock& operator=(const FixtureLock&) = delete;

private:
  int FFd = -1;
};

}  // namespace kwtest
