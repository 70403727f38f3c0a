/*
 * Builds the rows of disks and partitions from sysfs, and tells whether a disk is in use.
 * EnumerateDrives filters the block folder with IsListedDisk, sorts the names and emits each disk
 * followed directly by its partitions; what the device itself answers comes first, and sysfs fills
 * the gaps. DiskInUse works separately: it gathers the numbers and paths of a disk and its
 * partitions, then looks for them among holders, mounts and swap areas. The folders come from
 * EnumRoots, so another tree can take the place of the system's.
 */
#include "partaccess/DriveEnum.h"

#include "partaccess/LogTrace.h"
#include "partaccess/Spti.h"
#include "platform/KWSysBlock.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kw::tessivar {

namespace fs = std::filesystem;

namespace {

std::string ReadLine(const fs::path& file) { return kw::ReadSysText(file.string()); }

bool ReadNumber(const fs::path& file, uint64_t& value) { return kw::ReadSysNumber(file.string(), value); }

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Natural order ("sda" < "sdb" < "sdaa", "loop2" < "loop10"); loop devices after the real disks.
bool DiskOrder(const std::string& a, const std::string& b) {
  // When just one name is a loop device, the other sorts first, whatever the letters say.
  bool la = StartsWith(a, "loop"), lb = StartsWith(b, "loop");
  if (la != lb) return lb;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Runs of digits compare by value, so 2 comes before 10. Equal values may differ in length
    // ("01" and "1"), hence the separate ends for each name.
    if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && isdigit((unsigned char)a[ei])) ++ei;
      while (ej < b.size() && isdigit((unsigned char)b[ej])) ++ej;
      uint64_t na = strtoull(a.substr(i, ei - i).c_str(), nullptr, 10);
      uint64_t nb = strtoull(b.substr(j, ej - j).c_str(), nullptr, 10);
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return false;
}

// Taking the array by reference keeps sizeof at 100; a pointer would give the pointer's size.
// oSysName has 64 bytes and therefore goes through PutText directly.
void PutField(char (&field)[100], const std::string& text) { PutText(field, sizeof field, text.c_str()); }

}  // namespace

bool IsListedDisk(const EnumRoots& roots, const std::string& name) {
  // Besides what the platform leaves out (ram disks, volumes, unused loop devices): optical and floppy drives.
  if (kw::ClassifySysBlockEntry((roots.Sys / "block").string(), name) != kw::TSysBlockKind::Drive) return false;
  if (StartsWith(name, "sr") || StartsWith(name, "fd")) return false;
  fs::path dir = roots.Sys / "block" / name;
  uint64_t value = 0;
  // A missing "hidden" file counts as not hidden, but a missing or zero "size" drops the disk, as
  // with a card reader without a card.
  if (ReadNumber(dir / "hidden", value) && value != 0) return false;
  return ReadNumber(dir / "size", value) && value != 0;
}

std::string SysfsModelText(const EnumRoots& roots, const std::string& disk) {
  fs::path dev = roots.Sys / "block" / disk / "device";
  // Appends one attribute without its trailing blanks and tells whether there was any text, which
  // decides on the separator.
  auto field = [&](const char* name, std::string& text) {
    std::string value = ReadLine(dev / name);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    text += value;
    return !value.empty();
  };
  // Without a model file (virtio, for one) "vendor" is a bus id, not a name.
  std::error_code ec;
  if (!fs::exists(dev / "model", ec)) return {};
  std::string text;
  if (field("vendor", text)) text += ", ";
  if (field("model", text)) text += ", ";
  // firmware_rev is tried only when rev gave nothing. The trimming afterwards removes a separator
  // left without a successor: a vendor alone gives "ATA, " and ends as "ATA".
  if (!field("rev", text)) field("firmware_rev", text);
  while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.pop_back();
  return text;
}

std::vector<tag_localdriveinfo> EnumerateDrives(int32_t depth, const EnumRoots& roots) {
  std::vector<tag_localdriveinfo> rows;
  static ExceptionInfo info{"XpGetPhysicalDrivesList", __LINE__};
  RunFramed(info, false, [&] {
    int32_t counter = depth;
    CallTracer scope(&counter, "XpGetPhysicalDrivesList");
    std::vector<std::string> disks;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(roots.Sys / "block", ec)) {
      std::string name = entry.path().filename().string();
      if (IsListedDisk(roots, name)) disks.push_back(name);
    }
    std::sort(disks.begin(), disks.end(), DiskOrder);
    for (const auto& disk : disks) {
      tag_localdriveinfo row;
      row.iObjectType = 1;
      row.iStatus = 1;
      PutField(row.oIntName, (roots.Dev / disk).string());
      PutText(row.oSysName, sizeof row.oSysName, disk.c_str());
      uint64_t value = 0;
      // 0 means unknown; the device's own answer below replaces this value when there is one.
      row.iLogicalSectorSize =
          ReadNumber(roots.Sys / "block" / disk / "queue" / "logical_block_size", value) ? uint32_t(value) : 0;
      LogPrintf(counter, "ObjectName: %s \r\n", row.oIntName);
      if (roots.ProbeDevices) {
        // O_NONBLOCK keeps the open from waiting for a medium. A failed open, for lack of rights
        // for example, is no error: the row is completed from sysfs.
        int fd = open(row.oIntName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          LogPrintf(counter, "Before SPTI Command \r\n");
          Spti_Cmd_GetDriveInfo(counter, fd, row.iLength, row.oExtName, sizeof row.oExtName);
          LogPrintf(counter, "After SPTI Command \r\n");
          if (row.iLength == 0) {
            uint64_t size = 0;
            if (ioctl(fd, BLKGETSIZE64, &size) == 0) row.iLength = size;
          }
          int sectorSize = 0;
          if (ioctl(fd, BLKSSZGET, &sectorSize) == 0 && sectorSize > 0) row.iLogicalSectorSize = uint32_t(sectorSize);
          close(fd);
          LogPrintf(counter, "Device Handle Closed \r\n");
        }
      }
      if (row.oExtName[0] == '\0') PutField(row.oExtName, SysfsModelText(roots, disk));
      // sysfs counts sizes in 512-byte units, also on disks with larger logical sectors.
      if (row.iLength == 0 && ReadNumber(roots.Sys / "block" / disk / "size", value)) row.iLength = value * 512;
      // Copied before oExtName gets its fallback text, since both tests below must see the text as
      // found. With no model the key becomes "Generic Drive", and the display name is built from
      // that key.
      std::string model = row.oExtName;
      PutField(row.oDriveKey, model.empty() ? "Generic Drive" : model);
      LogPrintf(counter, "Object Name: %s\r\n", row.oDriveKey);
      if (model.empty()) PutTextF(row.oExtName, sizeof row.oExtName, "Drive: %s; Serial: Unknown; FW: Undefined", row.oDriveKey);
      rows.push_back(row);

      // Partitions in the order of their numbers. Extended containers appear in sysfs as one or two
      // 512-byte units (a few more on large-sector disks) and get no row and no number.
      uint64_t containerLimit = std::max<uint64_t>(2, row.iLogicalSectorSize / 512);
      int k = 0;
      for (const auto& p : kw::ListSysPartitions(roots.Sys.string(), disk)) {
        // The limit is 2 units for 512-byte or unknown sectors and 8 for 4,096-byte ones.
        if (p.Size512 <= containerLimit) continue;
        // Counts the rows kept, not the kernel's numbers: with sda1, a container sda2 and sda5,
        // the last is "Partition 2".
        ++k;
        tag_localdriveinfo part;
        part.iObjectType = 3;
        part.iStatus = 1;
        PutTextF(part.oExtName, sizeof part.oExtName, "Partition %d on %s", k, row.oExtName);
        // I/O on a partition row goes to the whole disk, so iOffset must be added to reach its
        // data. The partition's own path is kept in oDriveKey.
        PutField(part.oIntName, row.oIntName);
        PutField(part.oDriveKey, (roots.Dev / p.KernelName).string());
        PutText(part.oSysName, sizeof part.oSysName, disk.c_str());
        part.iLogicalSectorSize = row.iLogicalSectorSize;
        part.iOffset = p.Start512 * 512;
        part.iLength = p.Size512 * 512;
        rows.push_back(part);
      }
    }
    return true;
  });
  // Numbered once the order is final: a disk with two partitions takes 0 to 2, the next disk 3.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].iIndex = int32_t(i);
  return rows;
}

bool DiskInUse(const EnumRoots& roots, const std::string& disk) {
  if (disk.empty()) return false;
  fs::path dir = roots.Sys / "block" / disk;
  std::set<std::string> numbers;  // "major:minor" of the disk and its partitions
  std::set<std::string> nodes;    // their device paths
  // The disk itself comes first, then its partitions, as each of them can be mounted or stacked on
  // separately.
  std::vector<fs::path> members{dir};
  for (const auto& p : kw::ListSysPartitions(roots.Sys.string(), disk)) members.push_back(dir / p.KernelName);
  for (const auto& m : members) {
    std::string dev = ReadLine(m / "dev");
    if (!dev.empty()) numbers.insert(dev);
    nodes.insert((roots.Dev / m.filename()).string());
    // A holder (md, dm, ...) stacked on the disk or a partition.
    if (kw::HasSysHolders(m.string())) return true;
  }

  // Compares the path first, then the device number. stat follows links, so a name like
  // /dev/disk/by-uuid/... is matched to its device.
  auto isMember = [&](const std::string& path) {
    if (path.empty()) return false;
    if (nodes.count(path)) return true;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
           numbers.count(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))) != 0;
  };

  // A mount names its device by number, except for file systems (btrfs) that report an anonymous
  // number; their mount source still names the device.
  std::ifstream mountinfo(roots.Proc / "self" / "mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, majmin;
    fields >> id >> parent >> majmin;
    // The third field is major:minor, as in "36 35 8:1 / /boot ...", the same form as the sysfs
    // "dev" file.
    if (numbers.count(majmin)) return true;
    // A varying number of optional fields precedes the lone dash, so type and source can only be
    // located from there.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype, source;
    tail >> fstype >> source;
    // Sources such as "tmpfs" or "proc" are no paths; without the slash test they would be looked
    // up in the current folder.
    if (!source.empty() && source[0] == '/' && isMember(source)) return true;
  }

  std::ifstream swaps(roots.Proc / "swaps");
  std::string line;
  std::getline(swaps, line);  // header
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string path;
    fields >> path;
    // A swap file is not a block device and does not match here; the file system that holds it is
    // met in the mount pass.
    if (isMember(path)) return true;
  }
  return false;
}

}  // namespace kw::tessivar
