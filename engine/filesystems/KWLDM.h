// Dynamic-disk (LDM) database: the PRIVHEAD, VMDB and VBLK records as they lie on disk (big-endian),
// the tests that accept them, the decoders of VBLK records and the identifier helpers.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/KWTypes.h"

namespace kw {

// ---- on-disk records ----------------------------------------------------------------------------------

#pragma pack(push, 1)
struct TPrivHeadStructure {
  char Magic[8];  // "PRIVHEAD"
  uint64_t Unknown_1;
  uint64_t Timestamp;
  uint64_t Unknown_2;
  uint64_t Unknown_3;
  uint64_t Unknown_4;
  char DiskID_GUID[64];
  char HostID_GUID[64];
  char GroupID_GUID[64];
  char GroupID_Name[32];
  uint16_t Unknown_5;
  uint8_t Unknown_6[9];
  int64_t LogicalDiskStart;
  int64_t LogicalDiskSize;
  int64_t ConfigurationStart;
  int64_t ConfigurationSize;
  int64_t NumberOfTOCs;
  int64_t TOCSize;
  uint32_t NumberOfConfigs;
  uint32_t NumberOfLogs;
  int64_t SizeOfConfig;
  int64_t SizeOfLog;
  uint32_t DiskSignature;
  uint8_t DiskSetGUID_1[16];
  uint8_t DiskSetGUID_2[16];
};

struct TVMDBStructure {
  char Magic[4];  // "VMDB"
  uint32_t LastVBLKSequenceNumber;
  uint32_t VBLKSize;
  uint32_t FirstVBLKOffset;
  uint16_t UpdateStatus;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  char DiskGroupName[31];
  char DiskGroupID_GUID[64];
  uint64_t CommitedSequence;
  uint64_t PendingSequence;
  uint32_t CommittedVolumes;
  uint32_t CommittedComponents;
  uint32_t CommittedPartitions;
  uint32_t CommittedDisks;
  uint8_t Unknown_1[12];
  uint32_t PendingVolumes;
  uint32_t PendingComponents;
  uint32_t PendingPartitions;
  uint32_t PendingDisks;
  uint8_t Unknown_2[12];
  uint64_t LastAccessTime;
};

struct TVBLKHeader {
  char Magic[4];  // "VBLK"
  uint32_t SequenceNumber;
  uint32_t GroupNumber;
  uint16_t RecordNumber;
  uint16_t NumberOfRecords;
};

struct TVBLKDataHeader {
  uint16_t UpdateStatus;
  uint8_t Flags;
  uint8_t DataType;
  uint32_t DataSize;  // big-endian: record bytes after this header
};
#pragma pack(pop)
static_assert(sizeof(TPrivHeadStructure) == 391);
static_assert(sizeof(TVMDBStructure) == 197);
static_assert(sizeof(TVBLKHeader) == 16);
static_assert(sizeof(TVBLKDataHeader) == 8);

// Record kinds (DataType) and flag bits.
inline constexpr Byte VBLK_COMPONENT = '2';
inline constexpr Byte VBLK_PARTITION = '3';
inline constexpr Byte VBLK_DISK_3 = '4';
inline constexpr Byte VBLK_DISK_GROUP_3 = '5';
inline constexpr Byte VBLK_DISK_4 = 'D';
inline constexpr Byte VBLK_DISK_GROUP_4 = 'E';
inline constexpr Byte VBLK_VOLUME = 'Q';

inline constexpr Byte VBLK_VOLUME_ID1 = 0x08;
inline constexpr Byte VBLK_VOLUME_ID2 = 0x20;
inline constexpr Byte VBLK_VOLUME_EXSIZE = 0x80;
inline constexpr Byte VBLK_VOLUME_DRIVEHINT = 0x02;
inline constexpr Byte VBLK_COMPONENT_STRIPE_INFO = 0x10;
inline constexpr Byte VBLK_PARTITION_COMP_PART_INDEX = 0x08;
inline constexpr Byte VBLK_DISK_GROUP_EXTRA = 0x08;

// Component layouts read by the volume-set reader.
inline constexpr Byte COMPONENT_TYPE_STRIPE = 1;
inline constexpr Byte COMPONENT_TYPE_SPANNED = 2;
inline constexpr Byte COMPONENT_TYPE_RAID5_BKDYN = 3;
inline constexpr Byte COMPONENT_TYPE_RAID5_FW = 20;
inline constexpr Byte COMPONENT_TYPE_RAID5_BK = 21;
inline constexpr Byte COMPONENT_TYPE_RAID5_FWDYN = 22;
inline constexpr Byte COMPONENT_TYPE_RAID5_HPCompaq = 23;
inline constexpr Byte COMPONENT_TYPE_RAID4 = 24;

// ---- decoded records ----------------------------------------------------------------------------------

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

// ---- tests --------------------------------------------------------------------------------------------

// On true the numbers are in host order; a rejected sector is left as it was. Never raise. Why, when given,
// receives a short text naming the check that failed (null when the record passed).
bool IsPRIVHEADValid(TPrivHeadStructure& Sector, Int64 DiskSize, const char** Why = nullptr);
bool IsVMDBValid(TVMDBStructure& Header, Int64 DiskSize, const char** Why = nullptr);
// Record: a joined record, its data header first; Last: the last byte of the buffer that holds it.
bool IsVBLKRecordValid(const uint8_t* Record, const uint8_t* Last, const char** Why = nullptr);

// ---- decoders -----------------------------------------------------------------------------------------

// Each decodes a record that IsVBLKRecordValid accepted against the same Last, and answers false
// (leaving the output partly filled) for a record of another kind or one that does not pass the test:
// no field is ever read beyond the record's own end.
[[nodiscard]] bool ReadVBLKVolume(const uint8_t* Record, const uint8_t* Last, TVBLKVolume& Volume);
[[nodiscard]] bool ReadVBLKComponent(const uint8_t* Record, const uint8_t* Last, TVBLKComponent& Component);
[[nodiscard]] bool ReadVBLKPartition(const uint8_t* Record, const uint8_t* Last, TVBLKPartition& Partition);
[[nodiscard]] bool ReadVBLKDisk3(const uint8_t* Record, const uint8_t* Last, TVBLKDisk& Disk);
[[nodiscard]] bool ReadVBLKDisk4(const uint8_t* Record, const uint8_t* Last, TVBLKDisk& Disk);

// ---- field readers ------------------------------------------------------------------------------------

// A cursor over one record: every read checks the record's end and fails instead of reading past it.
struct TVBLKCursor {
  const uint8_t* P;
  const uint8_t* End;  // just past the record
  bool Ok = true;
};
Int64 ReadVarNumber(TVBLKCursor& C);
std::string ReadVarString(TVBLKCursor& C);
TGUID ReadStoredGUID(TVBLKCursor& C);
void SkipBytes(TVBLKCursor& C, size_t N);
// At most Width characters from Place, stopping at a NUL; the cursor does not move.
std::string ReadFixedText(size_t Width, const void* Place);

// ---- identifiers --------------------------------------------------------------------------------------

// 36-character GUID text (8-4-4-4-12 hex digits) into the text layout; raises "Error - GUID not valid".
TGUID ParseGUIDText(const std::string& Text);
// Text layout onto stored layout: bytes 8-15, then 6-7, 4-5, 0-3.
TGUID SwapGUIDFields(const TGUID& G);
Cardinal SwapDWord(Cardinal V);
Word SwapWord(Word V);
// The big-endian 64-bit value spelled by two 32-bit halves as stored.
Int64 SwapInt64(Cardinal FirstAsStored, Cardinal SecondAsStored);
// The text layout of a GUID text, or all zero when it is empty or does not parse.
TGUID ParseGUIDTextOrZero(const std::string& Text);

}  // namespace kw
