// Drive enumeration from sysfs: whole disks with their partitions, and the system-drive test.
#pragma once

#include "partaccess/DriveAccess.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kw::tessivar {

// Where the enumeration looks; tests point these at a tree of their own.
struct EnumRoots {
  std::filesystem::path Sys = "/sys";
  std::filesystem::path Dev = "/dev";
  std::filesystem::path Proc = "/proc";
  // Open the device nodes to ask INQUIRY/READ CAPACITY; off, everything comes from sysfs.
  bool ProbeDevices = true;
};

// Whether a /sys/block entry is listed as a physical drive.
bool IsListedDisk(const EnumRoots& roots, const std::string& name);

// Rows in table order: each disk followed by its partitions (extended containers left out).
std::vector<tag_localdriveinfo> EnumerateDrives(int32_t depth, const EnumRoots& roots);

// Model text from sysfs (device/vendor, device/model, device/rev) joined like the INQUIRY text.
std::string SysfsModelText(const EnumRoots& roots, const std::string& disk);

// True when the disk (or one of its partitions) holds a mounted file system, active swap, or is
// used by another block device (md, dm, ...).
bool DiskInUse(const EnumRoots& roots, const std::string& disk);

}  // namespace kw::tessivar
