// Helpers the enumeration's units share (partition maps and labels, the lost-volume search). Not for other
// units.
#pragma once

#include <span>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWUtils.h"

namespace kw::enum_detail {

inline Word LE16(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }
inline Cardinal LE32(const Byte* p) {
  return Cardinal(p[0]) | (Cardinal(p[1]) << 8) | (Cardinal(p[2]) << 16) | (Cardinal(p[3]) << 24);
}
inline Int64 LE64(const Byte* p) { return static_cast<Int64>(UInt64(LE32(p)) | (UInt64(LE32(p + 4)) << 32)); }

inline std::string S(Int64 V) { return std::to_string(V); }

// The largest end a partition map or a boot sector may claim past the device's end (a partial copy of a
// larger disk): sector numbers are 64-bit, but 2^48 sectors (128 PiB of 512 bytes) is more than any disk has,
// and a larger claim is damage.
inline constexpr Int64 kSectorNumbers = Int64(1) << 48;

// Reads whole sectors of a device at its own 64-bit sector numbers; refuses what lies outside the device.
[[nodiscard]] inline bool ReadSec(TDrives& D, Integer Index, Int64 Sector, Cardinal Count, void* Buffer) {
  const Int64 n = D.GetSectorsCount(Index);
  if (Sector < 0 || Count == 0 || Sector >= n || Int64(Count) > n - Sector) return false;
  return D.ReadSectors(Index, static_cast<TSector>(Sector), Count, Buffer, nullptr);
}

inline Cardinal SecSize(TDrives& D, Integer Index) {
  const Cardinal s = D.GetSectorSize(Index);
  return s ? s : 512;
}

inline std::string TrimStr(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == 0)) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == 0)) --b;
  return s.substr(a, b - a);
}

// The label of a FAT boot sector (its extended parameter block's).
inline std::string FatBootLabel(std::span<const Byte> Boot, bool Fat32) {
  if (Boot.size() < 512) return {};
  return TrimStr(OemToAnsiStr(std::string(reinterpret_cast<const char*>(Boot.data() + (Fat32 ? 0x47 : 0x2B)), 11)));
}

// Bytes of an MFT record from an NTFS boot sector; 0 when the field makes no sense.
inline Cardinal NtfsRecordBytes(std::span<const Byte> BootSector, Cardinal SS) {
  if (BootSector.size() < 512) return 0;
  const Byte* Boot = BootSector.data();
  const int8_t c = static_cast<int8_t>(Boot[0x40]);
  const Cardinal cluster = Cardinal(Boot[0x0D]) * SS;
  if (c < 0) return (-c < 31) ? (1u << -c) : 0;
  return Cardinal(c) * cluster;
}

}  // namespace kw::enum_detail
