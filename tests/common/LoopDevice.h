// Loop devices and mounts made by a test (as root), undone at the end of the scope. What is missing (root,
// a tool) is told apart from a command that failed, whose output Why keeps.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/common/Files.h"
#include "tests/common/Require.h"
#include "tests/common/Shell.h"

namespace kwtest {

class TLoopDevice {
 public:
  // Extra: further losetup options ("-b 4096", "-r").
  explicit TLoopDevice(const std::filesystem::path& Image, const std::string& Extra = {}) {
    FMissing = MissingRoot();
    if (FMissing.empty() && !HaveTool("losetup")) FMissing = "not installed: losetup";
    if (!FMissing.empty()) {
      FWhy = FMissing;
      return;
    }
    const std::string cmd = "losetup -f --show " + Extra + " " + Quote(Image.string());
    const TShellResult r = ShellRun(cmd);
    const std::string dev = r.Output.substr(0, r.Output.find('\n'));
    if (r.Status != 0 || dev.rfind("/dev/loop", 0) != 0) {
      FWhy = FailureText(cmd, r);
      return;
    }
    FDevice = dev;
  }
  ~TLoopDevice() {
    if (FDevice.empty()) return;
    if (FPartitions) ShellRun("partx -d " + Quote(FDevice));
    ShellRun("losetup -d " + Quote(FDevice));
  }
  TLoopDevice(const TLoopDevice&) = delete;
  TLoopDevice& operator=(const TLoopDevice&) = delete;

  // Asks the kernel for the partition nodes; retried, since udev or a neighbour may hold the device.
  bool AddPartitions() {
    FPartitions = true;
    const std::filesystem::path first = std::filesystem::path("/sys/block") / Name() / (Name() + "p1");
    TShellResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = ShellRun("partx -a " + Quote(FDevice));
      if (std::filesystem::exists(first)) return true;
      usleep(200000);
    }
    FWhy = "no partition nodes: " + FailureText("partx -a " + FDevice, r);
    return false;
  }
  bool Ok() const { return !FDevice.empty(); }
  const std::string& Device() const { return FDevice; }
  std::string Name() const { return std::filesystem::path(FDevice).filename().string(); }
  // Root or losetup that is missing, or empty.
  const std::string& Missing() const { return FMissing; }
  // Why the device or its partitions are not there: what is missing or the output of the command that failed.
  const std::string& Why() const { return FWhy; }

 private:
  std::string FDevice, FMissing, FWhy;
  bool FPartitions = false;
};

// A system folder whose block-device list holds the named devices alone ("loop3", as /sys/block names
// them), given to the partition-access library through KW_SYSFS_ROOT while the object lives. The library
// reads it when it first lists the drives: it then lists these devices only, so no other drive of the
// machine (a stick, another test's loop device) takes or shares their rows, whatever its size.
class TOwnDrives {
 public:
  explicit TOwnDrives(const std::vector<std::string>& Names) : FDir("kw-own-drives") {
    std::error_code ec;
    std::filesystem::create_directory(FDir.Path() / "block", ec);
    for (const std::string& Name : Names) {
      if (ec) break;
      std::filesystem::create_directory_symlink(std::filesystem::path("/sys/block") / Name,
                                                FDir.Path() / "block" / Name, ec);
    }
    if (FDir.Path().empty() || ec) {
      FWhy = "no system folder of the test's drives: " + (ec ? ec.message() : std::string("mkdtemp failed"));
      return;
    }
    if (const char* Old = getenv("KW_SYSFS_ROOT")) FOld = Old;
    setenv("KW_SYSFS_ROOT", FDir.Path().c_str(), 1);
    FSet = true;
  }
  ~TOwnDrives() {
    if (!FSet) return;
    if (FOld) setenv("KW_SYSFS_ROOT", FOld->c_str(), 1);
    else unsetenv("KW_SYSFS_ROOT");
  }
  TOwnDrives(const TOwnDrives&) = delete;
  TOwnDrives& operator=(const TOwnDrives&) = delete;
  // Why the folder could not be made, or empty.
  const std::string& Why() const { return FWhy; }

 private:
  TempDir FDir;
  std::optional<std::string> FOld;
  bool FSet = false;
  std::string FWhy;
};

// A block device mounted on a folder until the end of the scope.
class TMount {
 public:
  // Options: further mount options, before the device ("-t tmpfs", "-o ro").
  TMount(const std::string& Device, const std::filesystem::path& Folder, const std::string& Options = {})
      : FFolder(Folder) {
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    const std::string cmd = "mount " + (Options.empty() ? "" : Options + " ") + Quote(Device) + " " +
                            Quote(Folder.string());
    const TShellResult r = ShellRun(cmd);
    if (r.Status == 0) FMounted = true;
    else FWhy = FailureText(cmd, r);
  }
  ~TMount() {
    if (FMounted) ShellRun("umount " + Quote(FFolder.string()));
  }
  TMount(const TMount&) = delete;
  TMount& operator=(const TMount&) = delete;
  bool Ok() const { return FMounted; }
  const std::string& Why() const { return FWhy; }

 private:
  std::filesystem::path FFolder;
  bool FMounted = false;
  std::string FWhy;
};

}  // namespace kwtest
