// Dynamic-disk (LDM) database records as the device tree keeps them, and the identifier helpers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// Component layouts read by the volume-set reader.
inline constexpr Byte COMPONENT_TYPE_STRIPE = 1;
inline constexpr Byte COMPONENT_TYPE_SPANNED = 2;
inline constexpr Byte COMPONENT_TYPE_RAID5_BKDYN = 3;
inline constexpr Byte COMPONENT_TYPE_RAID5_FW = 20;
inline constexpr Byte COMPONENT_TYPE_RAID5_BK = 21;
inline constexpr Byte COMPONENT_TYPE_RAID5_FWDYN = 22;
inline constexpr Byte COMPONENT_TYPE_RAID5_HPCompaq = 23;
inline constexpr Byte COMPONENT_TYPE_RAID4 = 24;

struct TVBLKVolume {
  Int64 ObjectId = 0;
  std::string Name;
  std::string VolumeType;
  std::string VolumeState;
  Byte VolumeTypeByte = 0;
  Byte VolumeNumber = 0;
  Byte VolumeFlags = 0;
  Integer ChildrenCount = 0;
  Int64 Size = 0;  // sectors
  Byte PartitionType = 0;
  TGUID VolumeGUID{};
  Int64 ExSize = 0;
  std::string DriveHint;
};

struct TVBLKComponent {
  Int64 ObjectId = 0;
  std::string Name;
  std::string VolumeState;
  Byte ComponentType = 0;
  Integer ChildrenCount = 0;
  Int64 ParentId = 0;
  Int64 StripeSize = 0;  // sectors
  Int64 NumberOfColumns = 0;
};

struct TVBLKPartition {
  Int64 ObjectId = 0;
  std::string Name;
  Int64 Start = 0;  // first sector within the disk's data area
  Int64 VolumeOffset = 0;
  Int64 Size = 0;  // sectors
  Int64 ParentId = 0;
  Int64 DiskId = 0;
  Int64 ComponentIndex = 0;
};

struct TVBLKDisk {
  Int64 ObjectId = 0;
  std::string Name;
  TGUID DiskGUID{};
  std::string AlternateName;
};

// Identity of a dynamic disk, from an accepted PRIVHEAD.
struct TDynamicInfo {
  bool GotDynamicInfo = false;
  TGUID DiskId{};
  TGUID GroupId{};
  TGUID HostId{};
  std::string GroupName;
  Int64 LogicalStart = 0;
  Int64 LogicalSize = 0;
};

// Raised by ParseGUIDText.
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// 36-character GUID text (8-4-4-4-12 hex digits) into the text layout; raises "Error - GUID not valid".
TGUID ParseGUIDText(const std::string& Text);
// Text layout onto stored layout: bytes 8-15, then 6-7, 4-5, 0-3.
TGUID SwapGUIDFields(const TGUID& G);
Cardinal SwapDWord(Cardinal V);
Word SwapWord(Word V);
// The big-endian 64-bit value spelled by two 32-bit halves as stored.
Int64 SwapInt64(Cardinal FirstAsStored, Cardinal SecondAsStored);

}  // namespace kw
