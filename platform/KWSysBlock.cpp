/*
 * Walks the block entries of a sysfs tree and builds one record per drive, from sysfs text files,
 * udev's data file, the opened device node and, for real block devices, replies to ioctls and SCSI
 * commands. The order of the walk matters: the major and minor numbers lead to the udev file, udev
 * helps to find the bus type, and the bus type helps to choose the display name. The serial number
 * passes through a chain of sources, each asked while it is still empty. The reply parsers touch
 * no device: they take a buffer and the count of bytes that really arrived. Missing files turn
 * into empty text or a default, so a gap in one place does not stop the walk.
 */
#include "platform/KWSysBlock.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/KWDeviceIO.h"

namespace kw {

namespace fs = std::filesystem;

// A zero byte counts as a blank here, because fixed-width device fields may be padded with zeros.
// Blanks inside the text stay, and text made of blanks alone ends with a == b and gives an empty
// string.
std::string TrimBlanks(const std::string& S) {
  size_t a = 0, b = S.size();
  while (a < b && (S[a] == ' ' || S[a] == '\t' || S[a] == '\n' || S[a] == '\r' || S[a] == 0)) ++a;
  while (b > a && (S[b - 1] == ' ' || S[b - 1] == '\t' || S[b - 1] == '\n' || S[b - 1] == '\r' || S[b - 1] == 0)) --b;
  return S.substr(a, b - a);
}

std::string ReadSysText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  if (!f) return {};
  std::string s(4096, '\0');
  // Reading a file shorter than the buffer puts the stream in a failed state, which is expected
  // here; gcount still tells how many bytes came, and the resize drops the rest.
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return TrimBlanks(s);
}

bool ReadSysNumber(const std::string& Path, uint64_t& Value) {
  const std::string s = ReadSysText(Path);
  // strtoull alone would take a sign and turn "-1" into a huge number, so the text has to begin
  // with a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  // Overflow shows in errno, and trailing text such as the unit in "8 kB" leaves end before the
  // terminator. Value is written only after both checks, so a failure leaves the caller's number
  // as it was.
  if (errno != 0 || !end || *end != '\0') return false;
  Value = v;
  return true;
}

uint64_t ReadSysNumberOr(const std::string& Path, uint64_t Default) {
  uint64_t v = 0;
  return ReadSysNumber(Path, v) ? v : Default;
}

std::vector<TSysPartition> ListSysPartitions(const std::string& SysRoot, const std::string& Disk) {
  std::vector<TSysPartition> parts;
  std::error_code ec;
  // The error_code forms do not throw: a missing disk folder gives an empty list, and an error
  // half way ends the walk with what was found so far.
  for (fs::directory_iterator it(fs::path(SysRoot) / "block" / Disk, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    TSysPartition p;
    p.KernelName = dir.filename().string();
    // The folder of a disk also holds entries such as "queue" and "holders"; a readable
    // "partition" number is what marks a partition.
    if (!ReadSysNumber((dir / "partition").string(), p.Number)) continue;
    if (!ReadSysNumber((dir / "start").string(), p.Start512) || !ReadSysNumber((dir / "size").string(), p.Size512))
      continue;
    p.MajorMinor = ReadSysText((dir / "dev").string());
    parts.push_back(std::move(p));
  }
  std::sort(parts.begin(), parts.end(), [](const TSysPartition& a, const TSysPartition& b) {
    // Sorting by number puts sda2 before sda10, which plain name order would reverse. The name
    // settles equal numbers, so the result does not depend on directory order.
    return a.Number != b.Number ? a.Number < b.Number : a.KernelName < b.KernelName;
  });
  return parts;
}

bool HasSysHolders(const std::string& SysEntryDir) {
  std::error_code ec;
  const fs::path holders = fs::path(SysEntryDir) / "holders";
  // is_empty gives false on an error, so a holders folder that exists but cannot be listed counts
  // as having holders.
  return fs::is_directory(holders, ec) && !fs::is_empty(holders, ec);
}

uint8_t ScsiCdbLength(uint8_t Opcode) {
  // The top three bits of the opcode are its group: 0x12 gives 0 and 6 bytes, 0x25 gives 1 and 10
  // bytes, 0x9E gives 4 and 16 bytes.
  switch (Opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 10;
  }
}

bool SendScsiCommand(int Fd, const uint8_t* Cdb, uint8_t CdbLength, void* Data, uint32_t DataLength,
                     TScsiDirection Direction, unsigned TimeoutMs, TScsiReply& Reply) {
  // Cleared before the argument checks, so a caller that reuses one reply never sees values of an
  // earlier command.
  Reply = TScsiReply{};
  uint8_t cdb[16] = {};
  if (!Cdb || CdbLength == 0 || CdbLength > sizeof cdb) {
    Reply.Errno = EINVAL;
    return false;
  }
  std::memcpy(cdb, Cdb, CdbLength);
  // A missing buffer or a zero length turns either direction into a command without data, so the
  // kernel is never handed a length without a buffer.
  const bool none = Direction == TScsiDirection::None || !Data || DataLength == 0;
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = none ? SG_DXFER_NONE
                           : Direction == TScsiDirection::FromDevice ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  h.cmd_len = CdbLength;
  h.cmdp = cdb;
  // Bounds what the kernel may write into Sense; sb_len_wr later tells how much of it was filled.
  h.mx_sb_len = sizeof Reply.Sense;
  h.sbp = Reply.Sense;
  h.dxfer_len = none ? 0 : DataLength;
  h.dxferp = none ? nullptr : Data;
  h.timeout = TimeoutMs;
  if (ioctl(Fd, SG_IO, &h) != 0) {
    Reply.Errno = errno;
    return false;
  }
  Reply.Status = h.status;
  Reply.HostStatus = static_cast<uint8_t>(h.host_status);
  Reply.DriverStatus = static_cast<uint8_t>(h.driver_status);
  Reply.SenseLength = h.sb_len_wr;
  Reply.Ok = (h.info & SG_INFO_OK_MASK) == SG_INFO_OK;
  // The residue is the part of the buffer that was not transferred: 255 bytes asked for with a
  // residue of 219 leaves 36. A negative residue counts as 0 and one above DataLength is cut to
  // it, so the subtraction below cannot wrap.
  const uint32_t resid = h.resid > 0 ? std::min<uint32_t>(static_cast<uint32_t>(h.resid), DataLength) : 0;
  Reply.Transferred = none ? 0 : DataLength - resid;
  return true;
}

namespace {

std::string ReadSmallFile(const fs::path& P) { return ReadSysText(P.string()); }

uint64_t ReadNumber(const fs::path& P, uint64_t Default = 0) { return ReadSysNumberOr(P.string(), Default); }

// Searching backwards from position 0 tests the start of the string alone and does not scan the
// rest.
bool StartsWith(const std::string& S, const char* P) { return S.rfind(P, 0) == 0; }

// udev keeps "E:KEY=value" lines in its data file of the device.
std::string UdevValue(const TSysBlockRoots& Roots, uint32_t Major, uint32_t Minor, const std::string& Key) {
  std::ifstream f(fs::path(Roots.UdevDataRoot) / ("b" + std::to_string(Major) + ":" + std::to_string(Minor)));
  std::string line;
  // The "=" belongs to the match: without it ID_SERIAL would also hit the line of ID_SERIAL_SHORT.
  const std::string want = "E:" + Key + "=";
  while (std::getline(f, line))
    if (StartsWith(line, want.c_str())) return TrimBlanks(line.substr(want.size()));
  return {};
}

// The order of the tests decides. USB and SATA disks are named sd* as well, so the name test for
// SCSI has to come after them: sda with udev bus "usb" gives 7, with "ata" 11, and with neither
// sign 1.
uint8_t BusTypeOf(const std::string& KernelName, const std::string& DevicePath, const std::string& UdevBus) {
  if (UdevBus == "usb" || DevicePath.find("/usb") != std::string::npos) return 7;
  if (StartsWith(KernelName, "nvme")) return 17;
  if (UdevBus == "ata" || DevicePath.find("/ata") != std::string::npos) return 11;
  if (UdevBus == "scsi" || StartsWith(KernelName, "sd")) return 1;
  if (StartsWith(KernelName, "mmcblk")) return 13;
  if (StartsWith(KernelName, "loop")) return 15;
  if (StartsWith(KernelName, "vd") || DevicePath.find("/virtio") != std::string::npos) return 14;
  return 0;
}

// A vendor file that holds a number (virtio's "0x1af4") names no maker.
bool IsVendorName(const std::string& Vendor) { return !Vendor.empty() && !StartsWith(Vendor, "0x"); }

// The name a user knows the drive by: vendor and model where the bus gives them, the card's name for MMC
// and SD cards, the kind of disk otherwise.
std::string DriveDisplayName(const fs::path& Dir, const std::string& Name, const TSysDrive& D,
                             const TSysBlockRoots& Roots) {
  // Uses BackingFile, Major, Minor and BusType of D, so the caller must have filled these before.
  if (!D.BackingFile.empty()) return "Loop device " + Name + " (" + D.BackingFile + ")";
  const std::string vendor = ReadSmallFile(Dir / "device" / "vendor");
  std::string model = ReadSmallFile(Dir / "device" / "model");
  if (model.empty()) model = UdevValue(Roots, D.Major, D.Minor, "ID_MODEL");
  if (StartsWith(Name, "mmcblk")) {
    const std::string card = ReadSmallFile(Dir / "device" / "name");
    const std::string type = ReadSmallFile(Dir / "device" / "type");
    return TrimBlanks((type.empty() ? std::string("MMC") : type) + " card " + card);
  }
  // A numeric vendor is dropped, so a virtio disk with vendor "0x1af4" and no model ends with an
  // empty name here and becomes "Virtio disk vda" below.
  std::string name = TrimBlanks((IsVendorName(vendor) ? TrimBlanks(vendor) + " " : std::string()) + model);
  if (!name.empty()) return name;
  if (D.BusType == 14) return "Virtio disk " + Name;
  return "Disk " + Name;
}

// Stricter than SendScsiCommand: a command that was passed on but ended with an error fails too.
// Got is set on success alone, so callers must not read it after a false.
bool SgIo(int Fd, const uint8_t* Cdb, uint8_t CdbLen, uint8_t* Data, unsigned DataLen, size_t& Got) {
  TScsiReply r;
  if (!SendScsiCommand(Fd, Cdb, CdbLen, Data, DataLen, TScsiDirection::FromDevice, 4000, r) || !r.Ok) return false;
  Got = r.Transferred;
  return true;
}

// False when the drive answers READ CAPACITY with a block size no reader can use.
bool QueryHardware(TSysDrive& D, const TSysLog& Log) {
  const int fd = ::open(D.DevNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The queries only add detail, so a node that does not open here is not called unusable.
  if (fd < 0) return true;
  bool usable = true;
  hd_geometry geo{};
  // Zero heads or sectors are refused because their product later divides the sector count.
  if (ioctl(fd, HDIO_GETGEO, &geo) == 0 && geo.heads && geo.sectors) {
    D.Heads = geo.heads;
    D.SectorsPerTrack = geo.sectors;
    D.GeometryOk = true;
  } else if (Log) {
    Log("Get drive geometry failed");
  }
  // SCSI and ATA identification only where the kernel offers SG_IO (sd, sr, nvme emulate it partly).
  int version = 0;
  // Version numbers from 30000 on mean version 3 of the sg interface, the one that takes the
  // sg_io_hdr_t request used here.
  if (ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000) {
    uint8_t buf[512];
    size_t got = 0;
    const uint8_t rc10[10] = {0x25};
    uint64_t last = 0;
    uint32_t bs = 0;
    bool need16 = false;
    if (SgIo(fd, rc10, 10, buf, 8, got) && ParseReadCapacity10(buf, got, last, bs, need16)) {
      if (need16) {
        // Byte 1 holds the service action that makes this READ CAPACITY(16), and byte 13 is the
        // low byte of the allocation length, matching the 32 bytes asked for below.
        const uint8_t rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
        // When the long form fails, the block size of the short reply is dropped as well; with bs
        // at 0 no verdict is given and usable stays true.
        if (!(SgIo(fd, rc16, 16, buf, 32, got) && ParseReadCapacity16(buf, got, last, bs))) bs = 0;
      }
      if (bs) {
        if (Log) Log("Scsi_ReadCapacity ok");
        usable = IsUsableBlockSize(bs);
      }
    }
    if (D.SerialNumber.empty()) {
      // ATA PASS-THROUGH(16), PIO data-in, IDENTIFY DEVICE.
      const uint8_t id[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
      if (SgIo(fd, id, 16, buf, 512, got)) D.SerialNumber = ParseAtaIdentifySerial(buf, got);
    }
    std::string ident;
    if (D.SerialNumber.empty()) {
      // Besides the serial, this reply can fill ident, which the last step below falls back on.
      const uint8_t inq[6] = {0x12, 0, 0, 0, 255, 0};
      uint8_t data[255];
      if (SgIo(fd, inq, 6, data, 255, got)) D.SerialNumber = ParseInquirySerial(data, got, ident);
    }
    if (D.SerialNumber.empty()) {
      const uint8_t vpd[6] = {0x12, 1, 0x80, 0, 192, 0};
      uint8_t data[192];
      if (SgIo(fd, vpd, 6, data, 192, got)) D.SerialNumber = ParseUnitSerialPage(data, got);
    }
    // Comes last because the identifier is built from vendor, product and revision, which drives
    // of the same model can share.
    if (D.SerialNumber.empty()) D.SerialNumber = SerialFromIdentifier(ident);
  }
  ::close(fd);
  return usable;
}

}  // namespace

TSysBlockKind ClassifySysBlockEntry(const std::string& SysBlockDir, const std::string& KernelName) {
  if (StartsWith(KernelName, "ram") || StartsWith(KernelName, "zram")) return TSysBlockKind::Skip;
  if (StartsWith(KernelName, "md") || StartsWith(KernelName, "dm-")) return TSysBlockKind::Volume;
  if (StartsWith(KernelName, "loop")) {
    // A loop device has this file while something is attached to it, so empty text means it is
    // unused.
    const std::string backing = ReadSmallFile(fs::path(SysBlockDir) / KernelName / "loop" / "backing_file");
    return backing.empty() ? TSysBlockKind::Skip : TSysBlockKind::Drive;
  }
  return TSysBlockKind::Drive;
}

std::vector<TSysDrive> DiscoverSysDrives(const TSysBlockRoots& Roots, const TSysLog& Log) {
  std::vector<TSysDrive> result;
  const fs::path blockDir = fs::path(Roots.SysRoot) / "block";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is not defined, so the names are collected and sorted first. The order is by
  // text: sda, sdaa, sdb.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ClassifySysBlockEntry(blockDir.string(), name) != TSysBlockKind::Drive) continue;
    const fs::path dir = blockDir / name;
    TSysDrive d;
    d.KernelName = name;
    d.DevNode = (fs::path(Roots.DevRoot) / name).string();
    if (Log) Log("Device: " + d.DevNode);
    const std::string dev = ReadSmallFile(dir / "dev");
    // Both numbers are reset unless both were read, so a half-parsed pair never picks a udev file.
    if (std::sscanf(dev.c_str(), "%u:%u", &d.Major, &d.Minor) != 2) d.Major = d.Minor = 0;
    d.SectorSize = static_cast<uint32_t>(ReadNumber(dir / "queue" / "logical_block_size", 512));
    d.PhysicalSectorSize = static_cast<uint32_t>(ReadNumber(dir / "queue" / "physical_block_size", d.SectorSize));
    d.Removable = ReadNumber(dir / "removable") != 0;
    const uint64_t maxKb = ReadNumber(dir / "queue" / "max_hw_sectors_kb");
    // Kilobytes become bytes, capped to fit 32 bits: 1280 gives 1,310,720, while 4,194,304 would
    // be exactly 2^32 and is stored as 0xFFFFFFFF.
    d.MaximumTransferLength = static_cast<uint32_t>(std::min<uint64_t>(maxKb * 1024, 0xFFFFFFFFu));
    d.AlignmentMask = static_cast<uint32_t>(ReadNumber(dir / "queue" / "dma_alignment"));
    d.InfoOk = maxKb != 0;
    d.BackingFile = ReadSmallFile(dir / "loop" / "backing_file");
    std::string devicePath;
    {
      std::error_code e2;
      devicePath = fs::read_symlink(dir / "device", e2).string();
      // Entries without a "device" link, such as loop devices, fall back on the link of the block
      // entry itself, whose target also shows the path through the device tree.
      if (devicePath.empty()) devicePath = fs::read_symlink(dir, e2).string();
    }
    d.BusType = BusTypeOf(name, devicePath, UdevValue(Roots, d.Major, d.Minor, "ID_BUS"));
    d.FriendlyName = DriveDisplayName(dir, name, d, Roots);
    if (Log) Log("Friendly name: " + d.FriendlyName);
    d.SerialNumber = ReadSmallFile(dir / "device" / "serial");
    if (d.SerialNumber.empty()) d.SerialNumber = ReadSmallFile(dir / "serial");  // virtio keeps it here
    if (d.SerialNumber.empty()) d.SerialNumber = UdevValue(Roots, d.Major, d.Minor, "ID_SERIAL_SHORT");
    if (d.SerialNumber.empty()) {
      const std::string pg80 = ReadSmallFile(dir / "device" / "vpd_pg80");
      if (!pg80.empty())
        d.SerialNumber = ParseUnitSerialPage(reinterpret_cast<const uint8_t*>(pg80.data()), pg80.size());
    }
    // The size: the device itself when it opens, else sysfs (in 512-byte units there).
    TReadOnlyDevice node;
    std::string err;
    uint64_t bytes = ReadNumber(dir / "size") * 512;
    if (node.Open(d.DevNode, err)) {
      if (node.IsBlockDevice()) {
        // The sizes the device reports replace those from sysfs; an image file standing in for a
        // node keeps the sysfs values.
        d.SectorSize = node.LogicalSectorSize();
        d.PhysicalSectorSize = node.PhysicalSectorSize();
      }
      bytes = node.SizeInBytes();
      const bool block = node.IsBlockDevice();
      node.Close();
      // Ioctls go to real block devices only, and QueryHardware opens the node again by its path,
      // after this handle is closed.
      if (block && Roots.HardwareQueries && !QueryHardware(d, Log)) d.OpenError = "unusable block size";
    } else {
      d.OpenError = err;
    }
    // Checked only while no error is recorded, so an earlier reason is not overwritten.
    if (d.OpenError.empty() && !IsUsableBlockSize(d.SectorSize))
      d.OpenError = "unusable sector size " + std::to_string(d.SectorSize);
    if (!d.OpenError.empty() && Log) Log("Cannot open " + d.DevNode + ": " + d.OpenError);
    if (Log) Log("Sector size: " + std::to_string(d.SectorSize));
    // A sysfs size of 8,000,000 is 4,096,000,000 bytes, which makes 1,000,000 sectors of 4096
    // bytes. A sector size of 0 is already noted in OpenError, and max keeps it from dividing by
    // zero.
    d.SectorsCount = bytes / std::max<uint32_t>(d.SectorSize, 1);
    if (d.SectorsCount == 0) {
      // No medium (a card reader without a card, an unused zram device): nothing to list.
      if (Log) Log("Empty device " + d.DevNode);
      continue;
    }
    // GeometryOk stays false with these substitute values, so a reader of the record can tell them
    // from a geometry the drive reported.
    if (!d.GeometryOk) {
      d.Heads = 16;
      d.SectorsPerTrack = 63;
    }
    // With 16 heads and 63 sectors a cylinder has 1008 sectors, so 1,000,000 sectors give 992
    // cylinders; the remainder is dropped.
    d.Cylinders = static_cast<uint32_t>(std::min<uint64_t>(d.SectorsCount / (uint64_t(d.Heads) * d.SectorsPerTrack),
                                                           0xFFFFFFFFu));
    result.push_back(std::move(d));
  }
  return result;
}

// ---- replies -----------------------------------------------------------------------------------------

namespace {
// The bytes are widened to unsigned before shifting, since a first byte of 0x80 or more shifted as
// an int would reach the sign bit. The bytes 00 00 02 00 give 512.
uint32_t GetBE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
}  // namespace

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
// leaves 1024 and is refused.
bool IsUsableBlockSize(uint32_t B) { return B >= 512 && B <= 65536 && (B & (B - 1)) == 0; }

bool ParseReadCapacity10(const uint8_t* Data, size_t Len, uint64_t& LastLBA, uint32_t& BlockSize, bool& Needs16) {
  // Set before the length check, so the flag is defined even after a short reply.
  Needs16 = false;
  if (!Data || Len < 8) return false;
  const uint32_t last = GetBE32(Data);
  LastLBA = last;
  BlockSize = GetBE32(Data + 4);
  Needs16 = last == 0xFFFFFFFFu;
  return LastLBA > 0;
}

bool ParseReadCapacity16(const uint8_t* Data, size_t Len, uint64_t& LastLBA, uint32_t& BlockSize) {
  if (!Data || Len < 12) return false;
  const uint64_t last = (uint64_t(GetBE32(Data)) << 32) | GetBE32(Data + 4);
  // This failure leaves both outputs untouched, unlike a last LBA of 0, which fails after they are
  // filled.
  if (static_cast<int64_t>(last) < 0) return false;
  LastLBA = last;
  BlockSize = GetBE32(Data + 8);
  return LastLBA > 0;
}

std::string ParseInquirySerial(const uint8_t* D, size_t R, std::string& Identifier) {
  Identifier.clear();
  if (!D) return {};
  // Both the bytes received and the length declared in byte 4 must cover the serial field, so byte
  // 4 has to be at least 52; a value of 31 leads to the identifier instead. Identifier stays empty
  // on this path.
  if (R >= 56 && size_t(D[4]) + 4 >= 56) return TrimBlanks(std::string(reinterpret_cast<const char*>(D + 36), 20));
  if (R >= 16) {
    // Each field is added only when the reply reaches its end: vendor in bytes 8-15, product in
    // 16-31, revision in 32-35. A 32-byte reply thus gives "__vendor_product".
    Identifier = "__" + TrimBlanks(std::string(reinterpret_cast<const char*>(D + 8), 8));
    if (R >= 32) Identifier += "_" + TrimBlanks(std::string(reinterpret_cast<const char*>(D + 16), 16));
    if (R >= 36) Identifier += "_" + TrimBlanks(std::string(reinterpret_cast<const char*>(D + 32), 4));
    if (R > 36) {
      // At most 20 bytes beyond the revision are used, and zeros at their end are cut first so
      // that they do not show up as "00" pairs.
      size_t n = std::min<size_t>(20, R - 36);
      while (n > 0 && D[36 + n - 1] == 0) --n;
      if (n > 0) {
        Identifier += "_";
        for (size_t i = 0; i < n; ++i) {
          const uint8_t c = D[36 + i];
          if (c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            Identifier += static_cast<char>(c);
          } else {
            // Room for two digits and the terminator; a hyphen, for example, becomes "2D".
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", c);
            Identifier += hex;
          }
        }
      }
    }
  }
  return {};
}

std::string ParseUnitSerialPage(const uint8_t* D, size_t R) {
  if (!D || R <= 4 || D[1] != 0x80 || D[2] != 0 || D[3] <= 3) return {};
  if (R >= 8 && D[4] == 0x1F && D[5] == 0 && D[6] == 0 && D[7] == 0) return {};
  // The declared length may exceed what arrived: 20 declared in a 16-byte reply leaves 12 bytes to
  // read after the 4-byte header.
  const size_t n = std::min<size_t>(D[3], R - 4);
  return TrimBlanks(std::string(reinterpret_cast<const char*>(D + 4), n));
}

std::string ParseAtaIdentifySerial(const uint8_t* D, size_t R) {
  if (!D || R < 40) return {};
  std::string s(20, ' ');
  for (int i = 0; i < 10; ++i) {
    // ATA strings hold two characters per word with the first in the high byte, so the bytes "BA"
    // at offset 20 read as "AB".
    s[2 * i] = static_cast<char>(D[20 + 2 * i + 1]);
    s[2 * i + 1] = static_cast<char>(D[20 + 2 * i]);
  }
  return TrimBlanks(s);
}

std::string SerialFromIdentifier(const std::string& Identifier) {
  std::string t = Identifier;
  std::replace(t.begin(), t.end(), '_', ' ');
  // The copy with blanks serves the test alone: "____" gives an empty serial, while "__ATA_X" is
  // returned with its underscores.
  return TrimBlanks(t).empty() ? std::string() : Identifier;
}

}  // namespace kw
