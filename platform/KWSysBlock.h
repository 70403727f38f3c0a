// Physical drive discovery on Linux: the /sys/block walk (with a sysfs and /dev root that tests can
// point at a fake tree), the device queries (sizes, geometry), SCSI commands through SG_IO and the
// SCSI / ATA identification replies, parsed from raw buffers so that captured answers can be tested
// without hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kw {

struct TSysBlockRoots {
  std::string SysRoot = "/sys";  // holds block/<name>/...
  std::string DevRoot = "/dev";  // holds the device nodes (or image files in tests)
  std::string UdevDataRoot = "/run/udev/data";
  bool HardwareQueries = true;  // SG_IO and HDIO ioctls on real block devices
};

// What the walk learnt of one drive. Sizes are in logical sectors of SectorSize bytes.
struct TSysDrive {
  std::string KernelName;  // sda, nvme0n1, loop3
  std::string DevNode;     // DevRoot + "/" + KernelName
  uint32_t Major = 0, Minor = 0;
  std::string FriendlyName;
  std::string SerialNumber;
  uint64_t SectorsCount = 0;
  uint32_t SectorSize = 512;
  uint32_t PhysicalSectorSize = 512;
  uint32_t Cylinders = 0, Heads = 0, SectorsPerTrack = 0;
  bool GeometryOk = false;
  bool Removable = false;
  bool InfoOk = false;  // the storage-property fields below are filled
  uint32_t MaximumTransferLength = 0;
  uint32_t AlignmentMask = 0;
  // The storage bus numbers: 1 SCSI, 7 USB, 11 SATA, 13 MMC, 14 virtio, 15 loop device, 17 NVMe, 0 unknown.
  uint8_t BusType = 0;
  std::string BackingFile;  // loop devices
  std::string OpenError;    // why the drive cannot be read (empty: it can); sizes then come from sysfs
};

// ---- sysfs files -------------------------------------------------------------------------------------

// A small sysfs file (at most 4 KiB) without surrounding blanks and line ends; empty when unreadable.
std::string ReadSysText(const std::string& Path);
// A decimal number that is the whole (trimmed) text of a sysfs file; false when missing or not a number.
[[nodiscard]] bool ReadSysNumber(const std::string& Path, uint64_t& Value);
// The number, or Default.
uint64_t ReadSysNumberOr(const std::string& Path, uint64_t Default);

// A kernel partition of a disk: SysRoot/block/<disk>/<name> with its "partition" number.
struct TSysPartition {
  std::string KernelName;  // sda5, nvme0n1p2, loop3p1
  uint64_t Number = 0;
  uint64_t Start512 = 0, Size512 = 0;  // in 512-byte units, as sysfs counts whatever the sector size
  std::string MajorMinor;              // "8:5"
};
// The partitions of a disk in the order of their numbers; entries without number, start or size are left out.
std::vector<TSysPartition> ListSysPartitions(const std::string& SysRoot, const std::string& Disk);
// Whether another block device (md, dm, ...) is stacked on the entry: its "holders" folder is not empty.
bool HasSysHolders(const std::string& SysEntryDir);

// Kinds of /sys/block entries.
enum class TSysBlockKind { Drive, Volume, Skip };
// ram, zram, unused loop devices: skipped; md and dm: volumes; everything else: a drive.
TSysBlockKind ClassifySysBlockEntry(const std::string& SysBlockDir, const std::string& KernelName);

using TSysLog = std::function<void(const std::string&)>;

// Lists the drives of SysRoot/block in name order, each with what could be learnt. A drive that cannot
// be opened or has an unusable sector size is listed too, with OpenError saying why; only drives without
// a medium (size 0) are left out.
std::vector<TSysDrive> DiscoverSysDrives(const TSysBlockRoots& Roots, const TSysLog& Log);

// ---- SCSI commands ----------------------------------------------------------------------------------

enum class TScsiDirection { None, FromDevice, ToDevice };

// What came back from one command.
struct TScsiReply {
  int Errno = 0;            // the SG_IO request itself was refused (ENOTTY on files, EACCES, ...)
  size_t Transferred = 0;   // data bytes, residue taken off
  uint8_t Status = 0;       // SCSI status (2: check condition)
  uint8_t HostStatus = 0;   // non-zero: the command never reached the device
  uint8_t DriverStatus = 0;
  bool Ok = false;          // no status, host or driver error at all
  uint8_t Sense[32] = {};   // fixed or descriptor sense data
  uint8_t SenseLength = 0;
};

// Command-block length by the opcode's group: 6, 10, 12 or 16 bytes (vendor groups count as 10).
uint8_t ScsiCdbLength(uint8_t Opcode);

// Sends one command block through SG_IO. False when the kernel refused the request (Reply.Errno);
// true when it was passed on, whatever the device answered (Reply holds the statuses and sense data).
[[nodiscard]] bool SendScsiCommand(int Fd, const uint8_t* Cdb, uint8_t CdbLength, void* Data, uint32_t DataLength,
                     TScsiDirection Direction, unsigned TimeoutMs, TScsiReply& Reply);

// ---- SCSI / ATA replies ------------------------------------------------------------------------------

// READ CAPACITY(10): 8 bytes. False when short or the last LBA is 0; Needs16 when the last LBA is
// 0xFFFFFFFF (LastLBA and BlockSize are still filled from the reply).
[[nodiscard]] bool ParseReadCapacity10(const uint8_t* Data, size_t Len, uint64_t& LastLBA, uint32_t& BlockSize, bool& Needs16);
// READ CAPACITY(16): at least 12 bytes; a negative last LBA fails.
[[nodiscard]] bool ParseReadCapacity16(const uint8_t* Data, size_t Len, uint64_t& LastLBA, uint32_t& BlockSize);
// A usable logical block: a power of two from 512 to 65,536.
bool IsUsableBlockSize(uint32_t BlockSize);
// Standard INQUIRY data (Len bytes returned): the serial of bytes 36-55 when the answer is long enough,
// else empty; Identifier receives "__vendor_product_rev[_extra]" from what is there.
std::string ParseInquirySerial(const uint8_t* Data, size_t Len, std::string& Identifier);
// VPD page 0x80.
std::string ParseUnitSerialPage(const uint8_t* Data, size_t Len);
// ATA IDENTIFY DEVICE (512 bytes): words 10-19, bytes swapped, trimmed.
std::string ParseAtaIdentifySerial(const uint8_t* Data, size_t Len);
// The final fallback: the identifier when it holds more than underscores and blanks.
std::string SerialFromIdentifier(const std::string& Identifier);
std::string TrimBlanks(const std::string& S);

}  // namespace kw
