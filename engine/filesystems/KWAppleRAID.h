// Apple software RAID member headers: the binary header at the start of a member (version 1) and the
// property-list header in the member's last 4 KB block (version 2), the members they describe and the
// list whose order puts the members of one set side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/filesystems/KWCheckReason.h"
#include "engine/foundation/KWTypes.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kw {

inline constexpr uint32_t kAppleRAIDHeaderSize = 4096;
inline constexpr uint32_t kAppleRAIDHeaderV1_0_0 = 0x10000;
inline constexpr uint32_t kAppleRAIDStripe = 0;
inline constexpr uint32_t kAppleRAIDMirror = 1;
inline constexpr uint32_t kAppleRAIDConcat = 256;
inline constexpr Integer MaxMembersCount = 20;
inline constexpr size_t kAppleRAIDPlistMax = 3943;

#pragma pack(push, 1)
struct TAppleRAIDHeaderV1 {
  char raidSignature[16];  // "AppleRAIDHeader" and a NUL
  uint32_t raidHeaderSize;
  uint32_t raidHeaderVersion;
  uint32_t raidHeaderSequence;
  uint32_t raidLevel;
  uint8_t raidUUID[16];
  char raidSetName[32];
  uint32_t raidMemberCount;
  uint32_t raidMemberIndex;
  uint32_t raidChunkSize;  // bytes
  uint32_t raidChunkCount;
  uint32_t reserved1[104];
  char raidOFPaths[4096 - 512];
};
struct TAppleRAIDHeaderV2 {
  char raidSignature[16];
  char raidUUID[64];
  char memberUUID[64];
  uint64_t size;
  char plist[4096 - 152];
};
#pragma pack(pop)
static_assert(sizeof(TAppleRAIDHeaderV1) == 4096);
static_assert(sizeof(TAppleRAIDHeaderV2) == 4096);

enum TRaidLever : Integer { rlStripe = 0, rlMirror = 1, rlConcat = 2 };
enum TRaidVersion : Integer { arV1 = 0, arV2 = 1 };
using TMembersArray = std::vector<TGUID>;

// Where the property-list header lies, in sectors from the partition's start; 0 for a partition of one
// 4 KB block or less. Sector sizes above 4096 have no such header: the answer is -1.
Int64 GetAppleRAIDHeaderSector(Cardinal SectorSize, Int64 SectorsCount);
// Header: the start of the partition (left unchanged); the binary header's fields take its first 96 bytes.
bool IsAppleRAIDHeaderValid(std::span<const Byte> Header, Int64 SectorsCount);
// Header: the block at the header sector; its fixed fields take the first 152 bytes, the property list the
// rest of the 4096.
bool IsAppleRAIDHeaderV2Valid(std::span<const Byte> Header, Int64 SectorsCount);
// For callers that hold a whole 4096-byte header block at Header.
inline bool IsAppleRAIDHeaderValid(const void* Header, Int64 SectorsCount) {
  return IsAppleRAIDHeaderValid(BytesAt(Header, kAppleRAIDHeaderSize), SectorsCount);
}
inline bool IsAppleRAIDHeaderV2Valid(const void* Header, Int64 SectorsCount) {
  return IsAppleRAIDHeaderV2Valid(BytesAt(Header, kAppleRAIDHeaderSize), SectorsCount);
}

// Byte-swaps the eight numbers of a binary header in place; twice restores it.
void SwapHeaderV1(TAppleRAIDHeaderV1& Header);
// 8-4-4-4-12 hexadecimal digits joined by "-", exactly 36 characters.
bool IsUUIDText(const std::string& Text);
// Text into the version 2 layout; false (and a zero identifier) for a text that IsUUIDText refuses.
[[nodiscard]] bool ParseUUIDText(const std::string& Text, TGUID& Id);

class TAppleRAIDMember {
public:
  TAppleRAIDMember() = default;
  // Fills the member from a binary header, else from a property-list header (at most 4096 bytes are read);
  // false when neither yields a usable member.
  [[nodiscard]] bool Init(std::span<const Byte> Header, Integer DiskIndex, Int64 PrtSectorsCount, Int64 PrtStartSector);
  // For callers that hold a whole 4096-byte header block at Header.
  [[nodiscard]] bool Init(const void* Header, Integer DiskIndex, Int64 PrtSectorsCount, Int64 PrtStartSector) {
    return Init(BytesAt(Header, kAppleRAIDHeaderSize), DiskIndex, PrtSectorsCount, PrtStartSector);
  }

  Int64 GetDataStartSector() const;
  Int64 GetDataSectorsCount() const;

  TRaidLever RAIDLevel() const { return FRAIDLevel; }
  Int64 ChunkSize() const { return FChunkSize; }
  Int64 ChunkCount() const { return FChunkCount; }
  const TGUID& ArrayID() const { return FArrayID; }
  const std::u16string& ArrayName() const { return FArrayName; }
  Int64 MemberIndex() const { return FMemberIndex; }
  Int64 MemberCount() const { return FMemberCount; }
  const TGUID& MemberID() const { return FMemberID; }
  TRaidVersion RAIDVersion() const { return FRAIDVersion; }
  const TMembersArray& Members() const { return FMembers; }
  Int64 MemberSequenceNumber() const { return FMemberSequenceNumber; }
  bool Spare() const { return FSpare; }
  Int64 PrtSectorsCount() const { return FPrtSectorsCount; }
  Int64 PrtStartSector() const { return FPrtStartSector; }
  Integer DiskIndex() const { return FDiskIndex; }
  Int64 DataStartSector() const { return GetDataStartSector(); }
  Int64 DataSectorsCount() const { return GetDataSectorsCount(); }

  TRaidLever FRAIDLevel = rlStripe;
  Int64 FChunkSize = 0;  // 512-byte sectors
  Int64 FChunkCount = 0;
  TGUID FArrayID{};
  std::u16string FArrayName;
  Int64 FMemberIndex = 0;
  Int64 FMemberCount = 0;
  TGUID FMemberID{};
  TRaidVersion FRAIDVersion = arV1;
  TMembersArray FMembers;
  Int64 FMemberSequenceNumber = 0;
  bool FSpare = false;
  Int64 FPrtSectorsCount = 0;
  Int64 FPrtStartSector = 0;
  Integer FDiskIndex = 0;

private:
  [[nodiscard]] bool InitV1(const TAppleRAIDHeaderV1& Header);
  [[nodiscard]] bool InitV2(const TAppleRAIDHeaderV2& Header, Int64 PrtSectorsCount);
};

// Negative, 0 or positive: version, level, set identifier, sequence (newest first), count, index.
Integer CompareAppleRAIDMembers(const TAppleRAIDMember& A, const TAppleRAIDMember& B);

class TAppleRAIDMembersList {
public:
  void Add(std::unique_ptr<TAppleRAIDMember> Member) { FMembers.push_back(std::move(Member)); }
  Integer GetCount() const { return static_cast<Integer>(FMembers.size()); }
  Integer Count() const { return GetCount(); }
  TAppleRAIDMember* GetMember(Integer Index) const {
    return Index >= 0 && Index < GetCount() ? FMembers[size_t(Index)].get() : nullptr;
  }
  TAppleRAIDMember* Member(Integer Index) const { return GetMember(Index); }
  void Sort();

private:
  std::vector<std::unique_ptr<TAppleRAIDMember>> FMembers;
};

// Property-list readers (names and texts compared without regard to case).
pugi::xml_node FindKeyValue(const std::string& Key, const pugi::xml_node& Element);
pugi::xml_node FindElementByID(long long Ref, const pugi::xml_node& Element);
pugi::xml_node GetKeyValue(const pugi::xml_document& Document, const std::string& Key);
[[nodiscard]] bool ReadIntegerKey(const pugi::xml_document& Document, const std::string& Key, Int64& Value);
[[nodiscard]] bool ReadStringKey(const pugi::xml_document& Document, const std::string& Key, std::string& Text);
[[nodiscard]] bool ReadUUIDArrayKey(const pugi::xml_document& Document, const std::string& Key, TMembersArray& Members);

}  // namespace kw
