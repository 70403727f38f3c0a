// FAT12/16/32: on-disk structures and their tests, the folder reader and the virtual FAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/filesystems/KWCheckReason.h"
#include "engine/filesystems/KWRunLists.h"
#include "engine/foundation/KWNamesPool.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "engine/foundation/KWZeroedTable.h"

namespace kw {

// ---------------------------------------------------------------------------------------------------------
// On-disk records (little-endian, packed). Fields are read through the Get/Set helpers below, never by
// reinterpreting a buffer, so the code does not depend on host byte order or alignment.
#pragma pack(push, 1)
struct TFAT16_BootRecord {
  Byte Jump[3];
  char OEMID[8];
  Word BytesPerSector;
  Byte SectPerCluster;
  Word ReservedSectors;
  Byte NumberOfFATs;
  Word RootEntries;
  Word SmallSectors;
  Byte Media;
  Word SectorsPerFAT;
  Word SectorsPerTrack;
  Word NumberOfHeads;
  Cardinal HiddenSectors;
  Cardinal LargeSectors;
  Byte ExDriveNo;
  Byte Reserved;
  Byte ExBootSign;
  Cardinal ExSerialNumber;
  char ExVolumeLabel[11];
  char ExFSType[8];
  Byte BootCode[448];
  Word Sign;
};

struct TFAT32_BootRecord {
  Byte Jump[3];
  char OEMID[8];
  Word BytesPerSector;
  Byte SectPerCluster;
  Word ReservedSectors;
  Byte NumberOfFATs;
  Word RootEntries;
  Word SmallSectors;
  Byte Media;
  Word Reserved;
  Word SectorsPerTrack;
  Word NumberOfHeads;
  Cardinal HiddenSectors;
  Cardinal LargeSectors;
  Cardinal SectorsPerFAT;
  Word ExFlags;
  Word FSVersion;
  Cardinal RootCluster;
  Word FSINFO_Sector;
  Word BackUpBoot;
  Byte Reserved2[12];
  Byte ExDriveNo;
  Byte Reserved3;
  Byte ExBootSign;
  Cardinal ExSerialNumber;
  char ExVolumeLabel[11];
  char ExFSType[8];
  Byte BootCode[420];
  Word Sign;
};

struct TFSInfo_Sector {
  Cardinal FSI_LeadSig;
  Byte FSI_Reserved1[480];
  Cardinal FSI_StrucSig;
  Cardinal FSI_Free_Count;
  Cardinal FSI_Nxt_Free;
  Byte FSI_Reserved2[12];
  Cardinal FSI_TrailSig;
};

struct TFAT32_FileDescriptor {
  char Name[8];
  char Ext[3];
  Byte Attr;
  Byte NTRes;
  Byte CrtTimeTenth;
  Word CrTime;
  Word CrDate;
  Word LstAccDate;
  Word High_cl;
  Word WrTime;
  Word WrDate;
  Word First_cl;
  Cardinal Length;
};

struct TFAT32_LFN {
  Byte No;
  char16_t Str1[5];
  Byte Attr;
  Byte LFNType;
  Byte CheckSum;
  char16_t Str2[6];
  Word Cluster;
  char16_t Str3[2];
};

struct TFolderSector {
  TFAT32_FileDescriptor Entries[16];
};

struct TMBRPartition {
  Byte Flag;
  Byte StartHead;
  Word SectCyl;
  Byte System;
  Byte LastHead;
  Word LastSectCyl;
  Cardinal RelativeSec;
  Cardinal SectCount;
};

struct TMBR {
  Byte Prg[440];
  Cardinal NTSignature;
  Word Reserved;
  TMBRPartition PR1, PR2, PR3, PR4;
  Word Flag;
};
#pragma pack(pop)

static_assert(sizeof(TFAT16_BootRecord) == 512);
static_assert(sizeof(TFAT32_BootRecord) == 512);
static_assert(offsetof(TFAT32_BootRecord, RootCluster) == 44);
static_assert(offsetof(TFAT32_BootRecord, ExFSType) == 82);
static_assert(sizeof(TFSInfo_Sector) == 512);
static_assert(offsetof(TFSInfo_Sector, FSI_StrucSig) == 484);
static_assert(sizeof(TFAT32_FileDescriptor) == 32);
static_assert(offsetof(TFAT32_FileDescriptor, First_cl) == 26);
static_assert(sizeof(TFAT32_LFN) == 32);
static_assert(offsetof(TFAT32_LFN, Str2) == 14);
static_assert(offsetof(TFAT32_LFN, Str3) == 28);
static_assert(sizeof(TFolderSector) == 512);
static_assert(sizeof(TMBRPartition) == 16);
static_assert(sizeof(TMBR) == 512);
static_assert(offsetof(TMBR, PR1) == 446);

// Little-endian field access by byte offset.
inline Word GetLE16(const void* P, size_t Off) {
  auto b = static_cast<const Byte*>(P) + Off;
  return Word(b[0] | (b[1] << 8));
}
inline Cardinal GetLE32(const void* P, size_t Off) {
  auto b = static_cast<const Byte*>(P) + Off;
  return Cardinal(b[0]) | (Cardinal(b[1]) << 8) | (Cardinal(b[2]) << 16) | (Cardinal(b[3]) << 24);
}
inline void SetLE16(void* P, size_t Off, Word V) {
  auto b = static_cast<Byte*>(P) + Off;
  b[0] = Byte(V);
  b[1] = Byte(V >> 8);
}
inline void SetLE32(void* P, size_t Off, Cardinal V) {
  auto b = static_cast<Byte*>(P) + Off;
  for (int i = 0; i < 4; ++i) b[i] = Byte(V >> (8 * i));
}

constexpr Byte ATTR_READ_ONLY = 0x01;
constexpr Byte ATTR_HIDDEN = 0x02;
constexpr Byte ATTR_SYSTEM = 0x04;
constexpr Byte ATTR_VOLUME_ID = 0x08;
constexpr Byte ATTR_DIRECTORY = 0x10;
constexpr Byte ATTR_ARCHIVE = 0x20;
constexpr Byte ATTR_LONG_NAME = 0x0F;
// Case flags of a short entry (its NTRes byte): the stored 8.3 name is upper case, the name shown is not.
constexpr Byte NTRES_LOWER_BASE = 0x08;
constexpr Byte NTRES_LOWER_EXT = 0x10;

constexpr Word FAT_BOOT_SIGN = 0xAA55;
constexpr Cardinal FSI_LEAD_SIG = 0x41615252;
constexpr Cardinal FSI_STRUC_SIG = 0x61417272;
constexpr Cardinal FSI_TRAIL_SIG = 0xAA550000;

enum TFATKind : Byte { fkFAT12 = 0, fkFAT16 = 1, fkFAT32 = 2 };

// CheckDirEntry results.
constexpr int DIRENTRY_SHORT = 0;
constexpr int DIRENTRY_END = 1;
constexpr int DIRENTRY_LFN = 2;
constexpr int DIRENTRY_INVALID = 3;

// Structure tests: pure, never raise, never change their input. Each reads only the bytes it is given and
// refuses fewer than it needs: boot, FSInfo and partition-table sectors 512 bytes, a directory entry 32, a
// folder's first entries 64, a directory sector SectorSize. Why, when given, receives a short text naming the
// check that failed (null when the sector passed).
bool IsFAT16BootSectorValid(std::span<const Byte> Sector, Cardinal BytesPerSector, Int64 DeviceSectors,
                            const char** Why = nullptr);
bool IsFAT12BootSectorValid(std::span<const Byte> Sector, Cardinal BytesPerSector, Int64 DeviceSectors,
                            const char** Why = nullptr);
bool IsFAT32BootSectorValid(std::span<const Byte> Sector, Cardinal BytesPerSector, Int64 DeviceSectors,
                            const char** Why = nullptr);
bool IsFSInfoSectorValid(std::span<const Byte> Sector, Int64 Limit);
int CheckDirEntry(std::span<const Byte> Entry, bool CheckDates, bool CheckTimes, Cardinal Unit, Int64 Limit);
bool IsDirectorySector(std::span<const Byte> Sector, bool CheckDates, bool CheckTimes, Cardinal SectorSize,
                       Int64 Limit);
bool IsFolderStartSector(std::span<const Byte> Sector);
bool IsPartitionTableValid(std::span<const Byte> Sector, Int64 ThisSector, Int64 DeviceSectors);

// For callers that hold a whole sector at Sector (SectorSize bytes for a directory sector).
inline bool IsFAT16BootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors) {
  return IsFAT16BootSectorValid(BytesAt(Sector, 512), BytesPerSector, DeviceSectors);
}
inline bool IsFAT12BootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors) {
  return IsFAT12BootSectorValid(BytesAt(Sector, 512), BytesPerSector, DeviceSectors);
}
inline bool IsFAT32BootSectorValid(const void* Sector, Cardinal BytesPerSector, Int64 DeviceSectors) {
  return IsFAT32BootSectorValid(BytesAt(Sector, 512), BytesPerSector, DeviceSectors);
}
inline bool IsDirectorySector(const void* Sector, bool CheckDates, bool CheckTimes, Cardinal SectorSize,
                              Int64 Limit) {
  return IsDirectorySector(BytesAt(Sector, SectorSize), CheckDates, CheckTimes, SectorSize, Limit);
}
inline bool IsPartitionTableValid(const void* Sector, Int64 ThisSector, Int64 DeviceSectors) {
  return IsPartitionTableValid(BytesAt(Sector, 512), ThisSector, DeviceSectors);
}
bool IsInvalidShortNameChar(Byte C);

struct TFATDateTime {
  int Year, Month, Day, Hour, Minute, Second;
  bool operator==(const TFATDateTime&) const = default;
};
// Calendar fields of a FAT date and time word; an impossible date becomes 1 January 1980, an impossible
// time midnight.
TFATDateTime FATDateTimeToFields(Word Date, Word Time);
// The same as a date-time value (days since 30 December 1899). FAT times carry no time zone.
double FATDateTimeToDateTime(Word Date, Word Time);
Byte ShortNameChecksum(const void* Name11);

// ---------------------------------------------------------------------------------------------------------
// Folder reader.

constexpr Word FAT_FILE_DELETED = 0x80;
constexpr Word FAT_FILE_DISK_FAT_XLINK = 0x100;
constexpr Word FAT_FILE_FIRST_CLUST_XLINK = 0x200;
constexpr Word FAT_FILE_UNKNOWN = 0x400;
constexpr Word FAT_FILE_RAW = 0x800;
constexpr Word FAT_FILE_CORRUPTED = 0x1000;
constexpr Word FAT_FILE_SELECTED = 0x2000;
constexpr Word FAT_FILE_RESERVED = 0x4000;
constexpr Word FAT_FILE_REALLY_DELETED = 0x8000;

constexpr Cardinal FAT_FOLDER_DELETED = 0x80;
constexpr Cardinal FAT_FOLDER_MARKED = 0x100;
constexpr Cardinal FAT_FOLDER_ARTEFACT = 0x200;
constexpr Cardinal FAT_FOLDER_FILE_DESCRIPTOR_FOUND = 0x400;
constexpr Cardinal FAT_FOLDER_UNKNOWN = 0x800;
constexpr Cardinal FAT_FOLDER_RAW = 0x1000;
constexpr Cardinal FAT_FOLDER_SELECTED = 0x2000;

struct TFATFileDescriptor {
  TPooledName Name;  // in the names pool, for the files tree to take over
  Cardinal Cluster = 0;
  Word Attr = 0;
  Word ADate = 0;
  Cardinal Length = 0;
  TRunList RunList;
  // Times of a file found in a directory.
  Word MTime = 0, MDate = 0, CTime = 0, CDate = 0;
  // The descriptor's place in the owners of a virtual FAT (0 for none yet); the table checks it on use.
  Cardinal OwnerSlot = 0;
  // A volume's folders hold one descriptor per entry: they come from a pool, not one allocation each.
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);
};

using TFATFileDescriptorsArray = std::vector<std::unique_ptr<TFATFileDescriptor>>;

// A deleted long name that the end of a cluster cuts: the entries that come first on disk (the name's end) at
// the end of one cluster (the tail), the rest with the deleted short entry at the start of the next (the head).
// A deletion takes the ordinals, so the two ends join by their checksum and the short name's.
struct TDeletedNameEnds {
  bool Head = false, Tail = false;
  Byte HeadPieces = 0, TailPieces = 0;  // long-name entries at each end
  Byte HeadCheckSum = 0, TailCheckSum = 0;
  Byte HeadShortName[11] = {};
  const TFATFileDescriptor* HeadFile = nullptr;  // the head's short entry: the record's first descriptor
  std::u16string HeadText, TailText;
};

struct TClusterRecord {
  Cardinal Cluster = 0;
  bool Meat = false;
  bool HasFirstLFN = false;
  bool HasLastLFN = false;
  Byte FirstCheckSum = 0, FirstNumber = 0;
  std::u16string LastLFN;
  Byte LastCheckSum = 0, LastNumber = 0;
  bool HasFirstDescriptor = false;
  Byte FirstNameCheckSum = 0;
  TFATFileDescriptorsArray Files;
  // Only for a cluster that starts or ends inside a deleted long name.
  std::unique_ptr<TDeletedNameEnds> DeletedEnds;
  // One per folder cluster, from a pool as the descriptors.
  static void* operator new(std::size_t Size);
  static void operator delete(void* P, std::size_t Size);
};

// Reads Count sectors of BytesPerSector bytes from Sector into Buffer; false when the read was abandoned
// (Cancel set). Unreadable sectors come back as zeros, as on the engine's one reading path.
using TFATSectorReader =
    std::function<bool(TSector Sector, Cardinal Count, Cardinal BytesPerSector, void* Buffer, bool* Cancel)>;

// The engine's reading path over a disk stream (a device's sector stream or any 64-bit stream): the unit routine
// ReadSectors with one attempt per bad sector; false only when the read was cancelled. The stream must
// outlive the reader.
TFATSectorReader FATStreamReader(TStream64& DiskStream);

class TFATFolderReader {
public:
  TFATFolderReader() = default;
  ~TFATFolderReader();
  TFATFolderReader(const TFATFolderReader&) = delete;
  TFATFolderReader& operator=(const TFATFolderReader&) = delete;

  void InitializeAsCluster(Cardinal Cluster, TSector Sector);
  [[nodiscard]] bool InitializeFromStream(TSector Sector, const TFATSectorReader& Disk, Cardinal Cluster,
                            Cardinal SectorsPerCluster, Cardinal ClustersCount, Cardinal BytesPerSector,
                            bool CheckDates, bool CheckTimes, bool ScanPastEnd, bool* Abort);
  // Reads one cluster from a buffer already in memory (C bytes); used by InitializeFromStream.
  [[nodiscard]] bool InitializeFromBuffer(TSector Sector, const Byte* Buffer, size_t Size, Cardinal Cluster,
                            Cardinal SectorsPerCluster, Cardinal ClustersCount, Cardinal BytesPerSector,
                            bool CheckDates, bool CheckTimes, bool ScanPastEnd);
  void AddMeatClusters(TFATFolderReader& Other);
  bool AssignFolderPropertiesFromFileDescriptor(const TFATFileDescriptor& D);
  void AssignFolderDescriptorsToChildrens(Cardinal ClustersCount);
  void DeleteAllNonFileFileDescriptors();
  void AddFileDescriptor(std::unique_ptr<TFATFileDescriptor> D);
  void TransfereFileDescriptorsToFolder(TFATFolderReader& Target);
  void SetParent(TFATFolderReader* NewParent);

  TSector Sector() const { return FSector; }
  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& N) { FName = N; }
  Cardinal Flags() const { return FFlags; }
  void SetFlags(Cardinal F) { FFlags = F; }
  Word MTime() const { return FMTime; }
  Word MDate() const { return FMDate; }
  Word CTime() const { return FCTime; }
  Word CDate() const { return FCDate; }
  Word ADate() const { return FADate; }
  Cardinal ParentCluster() const { return FParentCluster; }
  TFATFolderReader* Parent() const { return FParent; }
  Cardinal MainCluster() const { return FClusters.empty() ? 0 : FClusters[0]->Cluster; }
  bool Folder() const { return !FClusters.empty() && !FClusters[0]->Meat; }
  size_t ClustersCount() const { return FClusters.size(); }
  Cardinal Clusters(size_t i) const { return FClusters[i]->Cluster; }
  TClusterRecord& ClustersRecord(size_t i) { return *FClusters[i]; }
  const TClusterRecord& ClustersRecord(size_t i) const { return *FClusters[i]; }
  size_t FileDescriptorsCount() const;
  TFATFileDescriptor* FileDescriptor(size_t i) const;
  size_t ChildrensCount() const { return FChildrens.size(); }
  TFATFolderReader* Childrens(size_t i) const { return FChildrens[i]; }
  bool HaveFirstLFNs() const { return FHaveFirstLFNs; }
  bool HaveLastLFNs() const { return FHaveLastLFNs; }
  bool HaveFileDesc() const { return FHaveFileDesc; }

  bool Deleted() const { return FFlags & FAT_FOLDER_DELETED; }
  bool Marked() const { return FFlags & FAT_FOLDER_MARKED; }
  void SetMarked(bool V);
  bool Artefact() const { return FFlags & FAT_FOLDER_ARTEFACT; }
  void SetArtefact(bool V) { FFlags = V ? (FFlags | FAT_FOLDER_ARTEFACT) : (FFlags & ~FAT_FOLDER_ARTEFACT); }
  bool Unknown() const { return FFlags & FAT_FOLDER_UNKNOWN; }
  bool RawFolder() const { return FFlags & FAT_FOLDER_RAW; }
  // The reader's place in the owners of a virtual FAT (0 for none yet); the table checks it on use.
  Cardinal& OwnerSlot() { return FOwnerSlot; }

private:
  void RecomputeSummary();

  TSector FSector = 0;
  std::u16string FName;
  Cardinal FParentCluster = 0;
  TFATFolderReader* FParent = nullptr;
  Cardinal FFlags = 0;
  Cardinal FOwnerSlot = 0;
  Word FMTime = 0, FMDate = 0, FCTime = 0, FCDate = 0, FADate = 0;
  std::vector<std::unique_ptr<TClusterRecord>> FClusters;
  std::vector<TFATFolderReader*> FChildrens;
  bool FHaveFirstLFNs = false, FHaveLastLFNs = false, FHaveFileDesc = false;
};

// ---------------------------------------------------------------------------------------------------------
// Virtual FAT.

constexpr Integer FAT_PROGRESS_CACHE = 14;
constexpr Integer FAT_PROGRESS_LINKS = 17;

// The owner of a cluster: none, a folder reader or a file descriptor, in one tagged word (the low bit
// marks a folder). The virtual FAT keeps each owner once and a 32-bit place of it per cluster.
class TFATClusterOwner {
public:
  TFATClusterOwner() = default;
  static TFATClusterOwner Folder(TFATFolderReader* F) {
    return TFATClusterOwner(F ? reinterpret_cast<uintptr_t>(F) | 1 : 0);
  }
  static TFATClusterOwner File(TFATFileDescriptor* D) { return TFATClusterOwner(reinterpret_cast<uintptr_t>(D)); }
  bool None() const { return FValue == 0; }
  TFATFolderReader* AsFolder() const {
    return (FValue & 1) ? reinterpret_cast<TFATFolderReader*>(FValue & ~uintptr_t(1)) : nullptr;
  }
  TFATFileDescriptor* AsFile() const {
    return (FValue & 1) ? nullptr : reinterpret_cast<TFATFileDescriptor*>(FValue);
  }
  bool operator==(const TFATClusterOwner&) const = default;
  uintptr_t Raw() const { return FValue; }
  static TFATClusterOwner FromRaw(uintptr_t V) { return TFATClusterOwner(V); }
  // The owner's own record of its place in a table of owners; none for no owner.
  Cardinal* Slot() const;

private:
  explicit TFATClusterOwner(uintptr_t V) : FValue(V) {}
  uintptr_t FValue = 0;
};

static_assert(std::is_trivially_copyable_v<TFATClusterOwner>);

// One cluster of the virtual FAT: the place of its owner in the table's owners (0 for none) and the next
// cluster, 8 bytes per cluster.
struct TVirtualFAT32Record {
  Cardinal OwnerSlot = 0;
  Cardinal NextCluster = 0;
};
static_assert(sizeof(TVirtualFAT32Record) == 8);

// True when descriptor A yields a disputed cluster to B.
bool IsWeakerFileDescriptor(const TFATFileDescriptor& A, const TFATFileDescriptor& B);

class TVirtualFAT {
public:
  TVirtualFAT(TFATKind Kind, TSector FirstFAT, TSector SecondFAT, Cardinal TotalClusters,
              Cardinal SectorsPerCluster, Cardinal BytesPerSector, bool LoadFirst, bool LoadSecond,
              bool WithoutVirtualFAT);

  Int64 GetCacheProgressCnt() const;
  // False when cancelled.
  bool CacheDiskFATs(const TFATSectorReader& Disk, const TEngineProgress& OnProgress, Int64 Total,
                     Int64& Current, bool& Cancel);
  Int64 GetCreateFATLinksListsCnt() const;
  [[nodiscard]] bool CreateFATLinksLists(const TEngineProgress& OnProgress, Int64 Total, Int64& Current, bool& Cancel);

  [[nodiscard]] bool GetNextDiskFATCluster(Cardinal Cluster, Cardinal& Next) const;
  bool IsSomeChainPointsOnCluster(Cardinal Cluster) const;
  void ReadItemFromVirtualFAT(Cardinal Cluster, Cardinal& Next, TFATClusterOwner& Owner) const;
  void WriteItemToVirtualFAT(Cardinal Cluster, Cardinal Next, TFATClusterOwner Owner);
  void ClearVFAT();

  [[nodiscard]] bool GetFileDiskRunlist(Cardinal FirstCluster, Cardinal Size, TRunList& RunList) const;
  // The chain from FirstCluster for at most ByteSize bytes, in clusters with contiguous ones joined; it stops
  // where the chain stops being valid, and never holds more clusters than the volume has.
  void GetChainRunList(Cardinal FirstCluster, Cardinal ByteSize, TRunList& RunList) const;
  void WriteFolderClustersAndFileClusters(TFATFolderReader& Folder, std::vector<TFATFileDescriptor*>& Files,
                                          std::vector<TFATFileDescriptor*>& Deferred);
  void WriteFileRunListToVirtualFAT(TFATFileDescriptor& D, const TRunList& RunList);
  [[nodiscard]] bool GetNextClusterForFile(const TFATFileDescriptor& D, TFATClusterOwner FirstOwner, Cardinal Cluster,
                             Cardinal& Next, bool ChainFlag) const;
  void BuildTailRunList(Cardinal FirstCluster, Cardinal Count, TFATFileDescriptor& D, TRunList& RunList,
                        bool& Crossed);
  void BuildFileRunList(TFATFileDescriptor& D);
  Cardinal CreateSimpleRAWFile(Cardinal FirstCluster, Cardinal Count, TFATFileDescriptor* D,
                               TRunList& RunList);
  Cardinal ClustersCountUpToEndOfNextFreeBlock(Cardinal Cluster, Cardinal Count) const;
  bool HasNonEmptyClustersInDiskFat(Cardinal Cluster, Cardinal Count) const;
  void GetFreeSpaceRunlist(Cardinal First, Cardinal End, TRunList& A, TRunList& B, Cardinal& CountA,
                           Cardinal& CountB) const;

  TFATKind Kind() const { return FFATKind; }
  Cardinal TotalClusters() const { return FTotalClusters; }
  Cardinal FirstDiskFATErrors() const { return FFirstDiskFATErrors; }
  Cardinal SecondDiskFATErrors() const { return FSecondDiskFATErrors; }
  bool HaveDiskFAT() const { return FHaveDiskFAT; }
  bool FirstLoaded() const { return FLoadFirst; }
  bool SecondLoaded() const { return FLoadSecond; }
  Cardinal BytesPerCluster() const { return FBytesPerCluster; }
  // Raw entry of a loaded copy (0 or 1), masked to the entry width; 0 outside the table.
  Cardinal DiskEntry(int Copy, Cardinal Cluster) const;
  // Bytes the disk copies and their link lists hold.
  size_t DiskFATBytes() const;
  // Bytes the per-cluster table and its owners hold.
  size_t VirtualFATBytes() const;

private:
  // Reads one copy into Table; with Against, Table stays empty for as long as the copy equals Against.
  bool CacheCopy(const TFATSectorReader& Disk, TSector FirstSector, TZeroedTable<Cardinal>& Table,
                 const TZeroedTable<Cardinal>* Against, const TEngineProgress& OnProgress, Int64 Total, Int64& Current,
                 bool& Cancel);
  void BuildLinks(const TZeroedTable<Cardinal>& Table, std::vector<Cardinal>& Links, Cardinal& Errors,
                  const TEngineProgress& OnProgress, Int64 Total, Int64& Current, bool& Cancel);
  Cardinal ProposalOf(const TZeroedTable<Cardinal>& Table, Cardinal Cluster) const;
  void Claim(Cardinal Cluster, TFATClusterOwner Owner) { WriteItemToVirtualFAT(Cluster, 0xFFFFFFFF, Owner); }
  TFATClusterOwner OwnerOf(Cardinal Cluster) const;
  const TZeroedTable<Cardinal>& SecondTable() const { return FSecondIsFirst ? FFirstDiskFAT : FSecondDiskFAT; }
  const std::vector<Cardinal>& SecondLinks() const {
    return FSecondIsFirst ? FFirstDiskFATLinks : FSecondDiskFATLinks;
  }

  TFATKind FFATKind;
  // Disk copies, one entry per cluster whatever the kind (FAT12 unpacked); free clusters are never written.
  TZeroedTable<Cardinal> FFirstDiskFAT, FSecondDiskFAT;
  size_t FTableEntries = 0;  // entries of a copy's table (whole sectors' worth)
  Cardinal SlotOf(TFATClusterOwner Owner);
  TFATClusterOwner OwnerAt(Cardinal Slot) const {
    return FOwners[Slot >> kOwnersChunkBits][Slot & ((Cardinal(1) << kOwnersChunkBits) - 1)];
  }
  TZeroedTable<TVirtualFAT32Record> FVirtualFAT;  // written only for clusters that gain an owner
  // The owners in chunks of a fixed size: growing never copies the table nor leaves its old blocks behind in
  // the general heap. Place 0 is no owner.
  static constexpr Cardinal kOwnersChunkBits = 14;
  std::vector<std::unique_ptr<TFATClusterOwner[]>> FOwners;
  Cardinal FOwnersCount = 0;
  std::vector<Cardinal> FFirstDiskFATLinks, FSecondDiskFATLinks;
  TSector FFirstFAT, FSecondFAT;
  Cardinal FTotalClusters;
  Cardinal FFirstDiskFATErrors = 0, FSecondDiskFATErrors = 0;
  bool FHaveDiskFAT;
  bool FLoadFirst, FLoadSecond;
  // The second copy read equal to the first: its tables are the first's.
  bool FSecondIsFirst = false;
  Cardinal FBytesPerCluster, FBytesPerSector;
};

}  // namespace kw
