// Volume sets of the device tree: dynamic-disk groups and Apple RAID sets found at enumeration, NT 4.0
// fault-tolerant set descriptions, and the layout arithmetic through which TDrives reads striped,
// spanned, mirrored and parity volumes from their member disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/filesystems/KWAppleRAID.h"
#include "engine/filesystems/KWLDM.h"
#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// ---- layout arithmetic (pure) -------------------------------------------------------------------------

// Where a run of component sectors begins on its members. Offset is the sector within the partition;
// Count the sectors of the run that lie in this one piece.
struct TSetPiece {
  Integer Partition = 0;
  Int64 Offset = 0;
  Int64 Count = 0;
  Integer ParityPartition = -1;  // parity layouts only
};

// Striped (type 1): n partitions, stripes of S sectors.
bool LDMStripedPiece(Int64 FirstSector, Int64 Count, Int64 S, Integer n, TSetPiece& Piece);
// Spanned (type 2): partitions of the given sizes one after another.
bool LDMSpannedPiece(Int64 FirstSector, Int64 Count, const Int64* Sizes, Integer n, TSetPiece& Piece);
// The partition of data column c in row Row and the row's parity partition for the parity types 3 and
// 20 to 24; false for another type and for a delayed-parity component whose ParityDelay is 0.
bool LDMParityColumn(Byte ComponentType, Int64 Row, Integer c, Integer n, Cardinal ParityDelay,
                     Integer Raid4ParityPartition, Integer& Partition, Integer& ParityPartition);
// Striped with parity: the piece of the data that begins at FirstSector.
bool LDMParityPiece(Byte ComponentType, Int64 FirstSector, Int64 Count, Int64 S, Integer n, Cardinal ParityDelay,
                    Integer Raid4ParityPartition, TSetPiece& Piece);

// NT 4.0 stripe sets (with parity when WithParity): bank, member and sector within the member's block.
struct TNT4StripePlace {
  Int64 Bank = 0;
  Integer Member = 0;
  Int64 Offset = 0;
  Integer ParityMember = -1;
};
bool NT4StripePlace(Int64 Sector, Int64 S, Integer n, bool WithParity, TNT4StripePlace& Place);

// ---- dynamic disks found at enumeration ---------------------------------------------------------------

// Devices of this many sectors or fewer are not read for a database: too small to hold its 1 MiB
// configuration area and any data.
inline constexpr Int64 LDM_MIN_DISK_SECTORS = 4096;
// At most this much of a configuration area is read for VBLKs (Windows writes 2048 sectors).
inline constexpr Int64 LDM_MAX_CONFIG_SECTORS = 65536;

// The identity of a dynamic disk kept with the device of Index (physical drive, user volume, disk image),
// or none for another kind.
TDynamicInfo* DynamicInfoOf(TDrives& Drives, Integer Index);
// Reads the database of one device into Group (which must have no owner yet); true when a PRIVHEAD was found.
[[nodiscard]] bool GetLDMInfoForPhysicalDiskOrDiskImage(TDrives& Drives, Integer Index, TST_LDMGroup& Group);
// Every device's database, groups kept once (the copy with more records), partitions linked to their disks.
void ReadLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups);
// Links the partitions of the groups to devices by disk GUID, orders them, and sets the Good flags.
void LinkLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups);

// ---- Apple RAID sets ----------------------------------------------------------------------------------
//
// The enumeration keeps one TAppleRAIDMembersList per run: every partition it tries as a volume is also
// given to CheckPartitionForAppleRAID (with the partition's first sector, or an empty one when that read failed),
// and after the MBR, Apple partition map and GPT walks ProcessAppleRAIDMembers turns the members into
// volumes of the "Apple RAID" group. ReadLDMGroups runs before the partition-map walks.

// {7A077305-3DEB-4D6E-B468-E9BF6E99B2DD}: the group of all Apple RAID volumes.
TGUID AppleRAIDGroupId();
// Collects the members of a partition (binary header in FirstSector, property list read from the
// partition's last 4 KB block); always false.
bool CheckPartitionForAppleRAID(TDrives& Drives, Integer Index, std::span<const uint8_t> FirstSector,
                                Int64 SectorsCount, Int64 StartSector, TAppleRAIDMembersList& Members);
// The sets of the members become LDM volumes in a group "Apple RAID" under LDMGroups.
void ProcessAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_SimpleVolumes* Volumes,
                             TST_LDMGroups* LDMGroups);
void CreateLDMVolumeForAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_LDMGroup* Group,
                                        TST_SimpleVolumes* Volumes, const TIntegerArray& Positions);

// ---- NT 4.0 fault-tolerant sets -----------------------------------------------------------------------

#pragma pack(push, 1)
struct TDisk_Config_Header {
  uint32_t Version;
  uint32_t CheckSum;
  uint8_t DirtyShutdown;
  uint8_t Reserved[3];
  uint32_t DiskInformationOffset;
  uint32_t DiskInformationSize;
  uint32_t FtInformationOffset;
  uint32_t FtInformationSize;
  uint32_t FtStripeWidth;
  uint32_t FtPoolSize;
  uint32_t NameOffset;
  uint32_t NameSize;
};
struct TDiskPartitionInfo {
  uint32_t FtType;
  uint32_t FtState;
  int64_t StartingOffset;
  int64_t Length;
  int64_t FtLength;
  uint32_t Reserved1[2];
  uint8_t DriveLetter;
  uint8_t AssignDriveLetter;
  uint16_t LogicalNumber;
  uint16_t FtGroup;
  uint16_t FtMember;
  uint8_t Modified;
  uint8_t Reserved2[3];
};
struct TFT_Member_Description {
  uint16_t State;
  uint16_t Reserved;
  uint32_t Signature;
  uint32_t OffsetToPartitionInfo;
  uint32_t LogicalNumber;
};
#pragma pack(pop)
static_assert(sizeof(TDisk_Config_Header) == 44);
static_assert(sizeof(TDiskPartitionInfo) == 52);
static_assert(sizeof(TFT_Member_Description) == 16);

// The device index position of the physical drive whose MBR signature is Signature, or -1.
using TFindDiskBySignature = std::function<Integer(Cardinal Signature)>;
// The sets described by the registry value "Information" of "SYSTEM\Disk" (Value, Size bytes) become
// volumes in NT4Volumes. No Linux source holds this value; stored sessions carry such volumes.
void ParseNT4DiskConfiguration(const uint8_t* Value, size_t Size, TST_NT4RegistryVolumes* NT4Volumes,
                               const TFindDiskBySignature& FindDisk);

}  // namespace kw
