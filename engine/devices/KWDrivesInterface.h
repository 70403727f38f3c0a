// The device tree: every device the engine can read (physical drives, volumes, dynamic-disk and
// user-defined volume sets, lost volumes, disk images and disk copies), the device index through which the
// whole engine names a device by position, the persistent item identifiers, and the one locked sector-reading
// path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/filesystems/KWLDM.h"
#include "engine/filesystems/KWSectorReader.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"
#include "platform/KWDeviceIO.h"

namespace kw {

class TDrives;
class TDiskStream;
class TST_DiskImage;

// ---- device index -------------------------------------------------------------------------------------

inline constexpr Integer INDEX_DELETED = 0;
inline constexpr Integer INDEX_PHYSICAL = 1;
inline constexpr Integer INDEX_SIMPLE = 2;
inline constexpr Integer INDEX_LDM = 3;
inline constexpr Integer INDEX_FTNT4 = 4;
inline constexpr Integer INDEX_USER = 5;
inline constexpr Integer INDEX_LOST_VOLUME = 6;
inline constexpr Integer INDEX_DISK_IMAGE = 7;
inline constexpr Integer INDEX_DISK_COPY = 8;

inline constexpr Byte ITEMID_GUID = 0;
inline constexpr Byte ITEMID_DRIVE_CONFIG = 1;
inline constexpr Byte ITEMID_VOLUME_INFO = 2;
inline constexpr Byte ITEMID_GUIDSTR = 3;
inline constexpr Byte ITEMID_SERIALNUMBER = 4;

inline constexpr Integer DRCMP_UNKNOWN = -1;
inline constexpr Integer DRCMP_DIFFERENT = 0;
inline constexpr Integer DRCMP_SAME = 1;
inline constexpr Integer DRCMP_INTERSECTION = 2;

inline constexpr uint32_t BIG_VIRTUAL_READ_BUFFER_SIZE = 131072;
inline constexpr uint32_t SMALL_VIRTUAL_READ_BUFFER_SIZE = 8192;
inline constexpr Int64 KEPT_HANDLE_SECTORS_LIMIT = 0x100000;

// Persistent device identifier: kind byte, form byte, form data (little-endian).
using TItemID = std::vector<uint8_t>;

#pragma pack(push, 1)
struct TItemIDDriveConfiguration {
  Integer dcIndex;
  Cardinal dcC, dcH, dcS;
  Int64 dcSectorsCount;
  Cardinal dcSignature;
  Cardinal dcReserved;
};
struct TItemIDSimpleVolume {
  Byte svName[11];  // length byte and at most 10 characters
  Byte svSys[13];   // length byte and at most 10 characters, zero padded
  Int64 svVolumeStart;
  Int64 svVolumeSize;
  Byte svDiskAssigned;
  Byte svReserved[7];
};
struct TItemIDNT4Member {
  Int64 vmStart;
  Int64 vmSize;
  Cardinal vmDiskSign;
  Cardinal vmReserved;
};
struct TItemIDNT4Volume {
  Word nvVolumeType;
  Int64 nvSize;
  Word nvMembersCnt;
};
#pragma pack(pop)
static_assert(sizeof(TItemIDDriveConfiguration) == 32);
static_assert(sizeof(TItemIDSimpleVolume) == 48);
static_assert(sizeof(TItemIDNT4Member) == 24);
static_assert(sizeof(TItemIDNT4Volume) == 12);

struct TIndexEntry {
  Integer Kind = INDEX_DELETED;
  TStaticLeaf* Item = nullptr;  // not owned
};

// One extent of a device on a disk: disk index, first and last sector (inclusive).
struct TPartExtent {
  Integer Disk;
  Int64 First;
  Int64 Last;
};
using TPartsArray = std::vector<TPartExtent>;

// ---- read-error hook ----------------------------------------------------------------------------------

enum TOnReadSectorErrorAction : Integer { rseaAbort = 0, rseaRetry = 1, rseaIgnore = 2 };

// (tree, device index or -1, device node or none, failing sector, message, caller passed an abort flag,
//  action preset to ignore). Called with the read lock released; it may wait for the user.
using TOnReadSectorError = std::function<void(TDrives* Drives, Integer DiskIndex, TStaticLeaf* Disk, TSector Sector,
                                              const std::string& ErrorMsg, bool CanAbort,
                                              TOnReadSectorErrorAction& Action)>;

// What the engine session offers for device read errors. The session stores the callback and, whenever it
// holds (or after loading re-attaches) its TDrives, sets TDrives::OnReadSectorError to it. The engine client's
// job thread passes a handler that asks the main thread and waits for the answer.
class IDiskSectorReadErrorHook {
public:
  virtual ~IDiskSectorReadErrorHook() = default;
  virtual void SetOnDiskSectorReadError(TOnReadSectorError Callback) = 0;
};

// Called when a disk image cannot be opened; leave Retry true to try again.
using TOnOpenDiskImageError =
    std::function<void(TDrives* Drives, TST_DiskImage* Image, const std::string& ErrorText, bool& Retry)>;

// ---- records ------------------------------------------------------------------------------------------

struct TNT4Partition {
  Int64 Start = 0;  // bytes
  Int64 Size = 0;   // bytes
  Integer DiskNo = 0;
  Cardinal DiskSign = 0;
  bool DiskAssigned = false;
  bool UserLink = false;
};

enum TSLPartitionScheme : Integer { psUnknown = 0, psMBR = 1, psApplePM = 2, psGPT = 3 };

// ---- node classes -------------------------------------------------------------------------------------

class TSL_LDMPartition : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_LDMPartition(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  TVBLKPartition Data;
  TVBLKDisk Disk;
  bool Good = false;
  Integer DiskNo = 0;
  bool DiskAssigned = false;
  bool UserLink = false;
  TItemID DiskItemId;
  Int64 DiskLogicalStart = 63;
};

class TST_LDMVolume;

class TST_LDMComponent : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_LDMComponent(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSL_LDMPartition* GetPartitions(Integer Index) const;
  Integer GetPartitionsCount() const;

  TVBLKComponent Data;
  bool Good = false;
  Cardinal ParityDelay = 1;
  Integer Raid4ParityPartition = -1;
};

class TST_LDMVolume : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_LDMVolume(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TST_LDMComponent* GetComponents(Integer Index) const;
  Integer GetComponentsCount() const;
  bool GetAtLeastOneDiskAssigned() const;

  std::string GUIDName, LogicalName, Sys, VolLabel;
  bool LogicalFound = false;
  TVBLKVolume Data;
  bool Good = false;
  bool AllDisksFound = false;
  Integer InternalIndex = -1;
  Integer SectorSize = 512;
  Integer DeviceSectorSize = 512;
  std::string osxIconBundle, osxIconFile, osxAltIconBundle, osxAltIconFile, osxIconPath;  // not stored
  TDynamicInfo ldmDynInfo;
};

class TST_LDMGroup : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_LDMGroup(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TST_LDMVolume* GetVolume(Integer Index) const;
  Integer GetVolumesCount() const;

  TGUID GroupId{};
  std::string GroupName;
};

class TSL_NT4FTMember : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_NT4FTMember(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  Cardinal State = 0;
  Cardinal MemberIndex = 0;
  TNT4Partition Partition;
};

class TST_NT4FTVolume : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_NT4FTVolume(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSL_NT4FTMember* GetMembers(Integer Index) const;
  Integer GetMembersCount() const;
  bool GetAtLeastOneDiskAssigned() const;

  std::string LogicalName, Name, Sys;
  bool LetterAssigned = false;
  bool LogicalFound = false;
  Cardinal VolumeType = 0;
  Cardinal VolumeState = 0;
  Cardinal StripeSz = 0;
  Int64 Size = 0;
  bool Good = false;
  Integer InternalIndex = -1;
};

class TSL_SimpleVolume : public TStaticLeaf {
public:
  static const TStaticClass Class;
  explicit TSL_SimpleVolume(TStaticTree* Owner = nullptr) : TStaticLeaf(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;

  std::string LogicalName, GUIDName, Name, Sys;
  Integer InternalIndex = -1;
  bool NTLogical = false;
  Int64 VolumeStart = 0;
  Int64 VolumeSize = 0;
  bool NotMounted = false;
  Integer DiskIndex = 0;
  TItemID DiskId;
  bool DiskAssigned = false;
  std::string DiskName;
  Integer SectorSize = 512;
  Integer DeviceSectorSize = 512;
  bool ntAdapter_InfoOk = false;
  Cardinal ntAdapter_MaximumTransferLength = 0;
  Cardinal ntAdapter_AlignmentMask = 0;
  bool ntAdapter_AdapterUsesPio = false;
  Byte ntAdapter_BusType = 0;
  bool ntDevice_RemovableMedia = false;
  Cardinal SerialNumber = 0;
  Integer PartitionIndex = 0;  // not stored
  std::string osxIconBundle, osxIconFile, osxAltIconBundle, osxAltIconFile, osxIconPath;
  TSLPartitionScheme PartitionScheme = psUnknown;
  // The volume runs past the end of its disk (a partial copy of a failing disk): what lies beyond cannot be
  // read. Not stored, as the stored layout has no room for it and another version would break the layout
  // that sessions share; it follows from the volume and its disk and is set whenever the index is built.
  bool RunsPastDiskEnd = false;
};

class TST_PhysicalDrive : public TStaticTree {
public:
  static const TStaticClass Class;
  explicit TST_PhysicalDrive(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  TSL_SimpleVolume* GetVolumes(Integer Index) const;
  Integer GetVolumesCount() const;

  Cardinal DriveId = 0;
  std::string NTInterface;   // device node, such as /dev/sda
  std::string AltInterface;  // preferred for reading when set; not stored
  std::string Name;
  Cardinal C = 0, H = 0, S = 0;
  Int64 SectCnt = 0;
  Integer SectorSize = 512;
  Integer DeviceSectorSize = 512;
  bool ValidMBR = false;
  std::string LogicalLetters;
  bool Int13Disk = false;  // kept for stored sessions only
  Cardinal Signature = 0;
  std::string SerialNumber;
  TDynamicInfo DynInfo;
  Integer InternalIndex = -1;
  bool ntAdapter_InfoOk = false;
  Cardinal ntAdapter_MaximumTransferLength = 0;
  Cardinal ntAdapter_AlignmentMask = 0;
  bool ntAdapter_AdapterUsesPio = false;
  Byte ntAdapter_BusType = 0;
  bool ntDevice_RemovableMedia = false;
  bool osxRAIDArray = false;
  std::string osxRAIDMemberId, osxIconBundle, osxIconFile, osxAltIconBundle, osxAltIconFile, osxIconPath,
      osxDiskImage;
  bool HasGPT = false;
  TGUID GPTID{};
};

// Containers: no payload, children of one kind; TSelf gives the class descriptor.
template <class TSelf, class TChild>
class TST_Container : public TStaticTree {
public:
  explicit TST_Container(TStaticTree* Owner = nullptr) : TStaticTree(Owner) {}
  const TStaticClass& GetStaticClass() const override { return TSelf::Class; }
  TChild* Item(Integer Index) const { return dynamic_cast<TChild*>(GetChildren(Index)); }
  Integer Count() const { return GetChildrensCount(); }
};
template <class TSelf, class TChild>
class TST_VolumesContainer : public TST_Container<TSelf, TChild> {
public:
  using TST_Container<TSelf, TChild>::TST_Container;
  Integer GetVolumesCount() const { return this->Count(); }
  TChild* GetVolumes(Integer Index) const { return this->Item(Index); }
};
template <class TSelf>
class TST_GroupsContainer : public TST_Container<TSelf, TST_LDMGroup> {
public:
  using TST_Container<TSelf, TST_LDMGroup>::TST_Container;
  Integer GetGroupsCount() const { return this->Count(); }
  TST_LDMGroup* GetGroups(Integer Index) const { return this->Item(Index); }
};

class TST_PhysicalDrives : public TST_Container<TST_PhysicalDrives, TST_PhysicalDrive> {
public:
  static const TStaticClass Class;
  using TST_Container::TST_Container;
  Integer GetDrivesCount() const { return Count(); }
  TST_PhysicalDrive* GetDrives(Integer Index) const { return Item(Index); }
};
class TST_NT4RegistryVolumes : public TST_VolumesContainer<TST_NT4RegistryVolumes, TST_NT4FTVolume> {
public:
  static const TStaticClass Class;
  using TST_VolumesContainer::TST_VolumesContainer;
};
class TST_SimpleVolumes : public TST_VolumesContainer<TST_SimpleVolumes, TSL_SimpleVolume> {
public:
  static const TStaticClass Class;
  using TST_VolumesContainer::TST_VolumesContainer;
};
class TST_LostVolumes : public TST_VolumesContainer<TST_LostVolumes, TSL_SimpleVolume> {
public:
  static const TStaticClass Class;
  using TST_VolumesContainer::TST_VolumesContainer;
};
class TST_UserGroups : public TST_GroupsContainer<TST_UserGroups> {
public:
  static const TStaticClass Class;
  using TST_GroupsContainer::TST_GroupsContainer;
};
class TST_LDMGroups : public TST_GroupsContainer<TST_LDMGroups> {
public:
  static const TStaticClass Class;
  using TST_GroupsContainer::TST_GroupsContainer;
};

// ---- RAID reconstruction results -----------------------------------------------------------------------

// Layouts of a reconstructed set, stored as one byte in results.
enum TRAIDType : Byte {
  rtRAID0 = 0,
  rtRAID5_bk = 1,
  rtRAID5_fw = 2,
  rtRAID5_bk_dynamic = 3,
  rtRAID5_fw_dynamic = 4,
  rtRAID5_HP = 5,
};

struct TRAIDDiskEntry {
  Integer DiskIndex = -1;  // the member's number, -1 for a position no member fills
  TItemID DiskId;
  Int64 Offset = 0;  // sector on the member where its RAID data starts
};

struct TRAIDConfiguration {
  TRAIDType RaidType = rtRAID0;
  Cardinal SectorsPerStripe = 0;
  Cardinal HPParityDelay = 1;
  Int64 ComponentSize = 0;
  Int64 RAIDSize = 0;
  Int64 Weight = 0;
  std::vector<TRAIDDiskEntry> Disks;  // one per RAID disk position
};
using PRAIDConfiguration = TRAIDConfiguration*;

// The RAID reconstruction node as the device tree sees it; the implementation lives with the partition
// analysis and joins through the class registry.
class TAbstractRAIDReconstruction : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TAbstractRAIDReconstruction(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  virtual TItemID GetDriveId(Integer Index) const = 0;
  virtual Integer GetDrivesCount() const = 0;
  virtual PRAIDConfiguration GetConfig(Integer Index) const = 0;
  virtual Integer GetConfigsCount() const = 0;
  virtual bool ScanDrives(TDrives& Drives, const std::vector<Integer>& Indexes, Integer MaxDrivesCount,
                          const TEngineProgress& Progress) = 0;
  virtual bool FindConfigurations(const TEngineProgress& Progress) = 0;
  virtual void ClearTemporaryData() = 0;
};

// ---- the root -----------------------------------------------------------------------------------------

// A drive of the machine that the last enumeration could not read: not in the tree, but named to the user
// with the reason, so that no disk is silently missing from the list.
struct TUnreadableDrive {
  std::string DevNode;  // /dev/vda
  std::string Name;     // the display name
  Int64 SizeInBytes = 0;
  std::string Reason;   // the system's error text
};

class TDrives : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TDrives(TStaticTree* Owner = nullptr);
  ~TDrives() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  void Clear() override;
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void OnAfterLoad() override;

  // Device tree operations.
  TST_DiskImage* AddDiskImage(const std::string& FileName, bool IgnoreIntegrityErrors);
  void RemoveDiskImage(TST_DiskImage*& Image);
  void ClearLostVolumes();
  void AddStream(TDiskStream* Stream);
  // The first RAID reconstruction child, made (through the class registry) when there is none; raises when
  // the reconstruction class is not registered.
  TAbstractRAIDReconstruction* GetRAIDReconstruction();
  // The reconstruction child when there is one; never makes one.
  TAbstractRAIDReconstruction* FindRAIDReconstruction() const;
  void ReleaseStream(TDiskStream* Stream);

  // Index building (the enumeration's steps that need no hardware).
  void CreateIndex(bool IncludeOpenedAtSaveTime);
  bool ClearNonUserItems();
  // Re-link user-set partitions and lost volumes to their disks by item id.
  bool UpdateUserItems();
  bool UpdateLostVolumes();
  // Opens every disk image child; a failing image goes to the handler, which may ask for a retry.
  void OpenDiskImages(const TOnOpenDiskImageError& OnOpenDiskImageError);

  // Enumeration log: CRLF lines, one zlib stream at the default level.
  void EnumLogStart();
  void EnumLogWriteLn(const std::string& Text);
  // Hex lines of the first 512 bytes of Data (fewer when Data is shorter).
  void EnumLogDumpSector(TSector Sector, std::span<const uint8_t> Data);
  void EnumLogDone();
  const TMemoryStream& EnumLog() const { return FEnumLog; }
  Integer EnumLogSize() const { return FEnumLogSize; }

  // Index queries: every one answers its default for a bad index and never raises.
  Integer GetCount() const { return static_cast<Integer>(FIndex.size()); }
  TStaticLeaf* GetItem(Integer Index) const;
  Integer GetItemType(Integer Index) const;
  bool GetIsThisVolume(Integer Index) const;
  std::string GetFriendlyName(Integer Index) const;
  std::string GetLocationStr(Integer Index) const;
  std::string GetVolumesStr(Integer Index) const;
  Int64 GetSectorsCount(Integer Index) const;
  Cardinal GetSectorSize(Integer Index) const;
  Cardinal GetDeviceSectorSize(Integer Index) const;
  Cardinal GetHeads(Integer Index) const;
  Cardinal GetSectorsPerTrack(Integer Index) const;
  Byte GetMediaDescriptor(Integer Index) const;
  std::string GetSerialNumber(Integer Index) const;
  bool GetHaveUserItems() const;
  TItemID GetItemIdByIndex(Integer Index) const;
  Integer GetItemIndexById(const TItemID& Id) const;
  Integer GetLostVolumesCount() const;
  bool GetIsRemovable(Integer Index) const;
  Integer GetItemParent(Integer Index) const;
  bool GetCanBeARAIDMember(Integer Index) const;
  bool IsDeviceAvailableForRead(const TItemID& Id) const;
  // Host files and device nodes a device is read from (an image's slices, a drive's node, a volume's
  // disk); writers refuse to create any of them.
  std::vector<std::string> GetSourceFiles(Integer Index) const;
  // Where a device lies on disks (the overlap test of the path comparison).
  TPartsArray GetExtentList(Integer Index) const;
  static bool ExtentsIntersect(const TPartsArray& A, const TPartsArray& B);
  // Whether a host path lies on a device: DRCMP_UNKNOWN, _DIFFERENT, _SAME or _INTERSECTION.
  Integer ComparePathWithDrive(const std::string& Path, Integer DriveIndex) const;

  // The locked read with the sector-by-sector fallback: a sector that still cannot be read (and that the
  // read-error callback, when there is one, lets go) reads as zeros, counted in Filled when given. False for an
  // invalid device and when the read was aborted (Cancel set); Cancel may be null.
  [[nodiscard]] bool ReadSectors(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel,
                   Cardinal* Filled = nullptr);
  // One read with realignment, dispatch and the error callback; the lock must be held.
  bool InternalReadSectors(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel);
  // The two system readers, in sectors of the medium. Virtual so that tests can stand in a medium.
  [[nodiscard]] virtual bool ReadSectors_Physical(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer);
  [[nodiscard]] virtual bool ReadSectors_Logical(Integer DriveIndex, Int64 DriveSectorsCnt, const std::string& DriveName,
                                   TSector FirstSector, Cardinal Count, void* Buffer);
  void DoAllocReadBuffer();
  // Keeps the device's handle open between reads (a long sequential copy), whatever its size; -1 ends it.
  // Closing a block device after every read would also drop its page cache each time.
  void KeepDeviceOpen(Integer DriveIndex);
  // Volume sets read from their members (KWDrivesVolumeSets.cpp); the lock must be held.
  [[nodiscard]] bool ReadSectors_LDMVolume(TST_LDMVolume* Volume, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel);
  [[nodiscard]] bool ReadSectors_LDMComponent(TST_LDMComponent* Comp, TSector FirstSector, Cardinal Count, Cardinal BPS,
                                void* Buffer, bool* Cancel);
  [[nodiscard]] bool ReadSectors_NT4Volume(TST_NT4FTVolume* Volume, TSector FirstSector, Cardinal Count, void* Buffer);

  // Holds the read lock for a run of reads that must not interleave with other threads (re-entrant).
  class TReadLock {
  public:
    explicit TReadLock(TDrives& D) : FD(D) {
      FD.FReadSectorsLock.lock();
      ++FD.FLockDepth;
    }
    ~TReadLock() {
      --FD.FLockDepth;
      FD.FReadSectorsLock.unlock();
    }
    TReadLock(const TReadLock&) = delete;
    TReadLock& operator=(const TReadLock&) = delete;

  private:
    TDrives& FD;
  };

  std::string LastReadError;
  TSector LastReadErrorSector = 0;
  bool WasErrorReport = false;
  std::string UsedDriveLetters;
  // Filled by each enumeration; never stored.
  std::vector<TUnreadableDrive> UnreadableDrives;
  TOnReadSectorError OnReadSectorError;

protected:
  bool DoRealign(Integer DriveIndex) const;
  bool IsVolumeContainer(Integer Index) const;
  bool IsCopyCarrier(Integer Index) const;
  void GetTrackGeometry(Integer Index, Cardinal& Heads, Cardinal& SectorsPerTrack) const;
  bool DoReadAligned(Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer, bool* Cancel);
  void SetReadError(const std::string& Text, TSector Sector) {
    LastReadError = Text;
    LastReadErrorSector = Sector;
  }
  void CloseKeptHandle();
  bool ValidIndex(Integer Index) const { return Index >= 0 && Index < GetCount(); }
  // Opens the device of DriveIndex, reusing the kept handle of a small device.
  TReadOnlyDevice* OpenForRead(Integer DriveIndex, const std::string& Path, Int64 SectorsCnt, TSector FirstSector,
                               std::unique_ptr<TReadOnlyDevice>& Temporary);
  [[nodiscard]] bool ReadBlocks(TReadOnlyDevice& Dev, Integer DriveIndex, TSector FirstSector, Cardinal Count, void* Buffer,
                  uint32_t BlockSize);

  std::vector<TIndexEntry> FIndex;
  Integer FLastFloppyIndex = -1;
  Integer FKeepOpenIndex = -1;
  std::unique_ptr<TReadOnlyDevice> FLastFloppyHandle;
  void* FReadBuffer = nullptr;
  std::vector<TDiskStream*> FStreams;
  std::recursive_mutex FReadSectorsLock;
  int FLockDepth = 0;  // levels this thread holds; changed only by the holder
  // Leaves every level of the lock around the error callback and takes them again, also on an exception.
  class TReadUnlock {
  public:
    explicit TReadUnlock(TDrives& D) : FD(D), FDepth(D.FLockDepth) {
      FD.FLockDepth = 0;
      for (int i = 0; i < FDepth; ++i) FD.FReadSectorsLock.unlock();
    }
    ~TReadUnlock() {
      for (int i = 0; i < FDepth; ++i) FD.FReadSectorsLock.lock();
      FD.FLockDepth = FDepth;
    }

  private:
    TDrives& FD;
    int FDepth;
  };
  TMemoryStream FEnumLog;
  Integer FEnumLogSize = 0;
  struct TEnumCompressor;
  std::unique_ptr<TEnumCompressor> FEnumCStm;
};

// ---- the sector stream of one device ------------------------------------------------------------------

// Read-only 64-bit byte stream over one device through TDrives::ReadSectors. Write64 writes nothing. A read
// that the user aborts (through pCancel) gives 0 bytes. Sectors the read path zero-filled because they could
// not be read are counted, so that a reader can tell bytes of the disk from zeros put in their place.
class TDiskStream : public TSectorStream {
public:
  TDiskStream(TDrives* Drives, Integer DiskIndex);
  ~TDiskStream() override;
  Int64 Read64(void* Buffer, Int64 Count) override;
  Int64 Write64(const void* Buffer, Int64 Count) override;
  Int64 Seek64(Int64 Offset, Word Origin) override;
  void ReleaseDrive() { FDrives = nullptr; }

  TDrives* Drives() const { return FDrives; }
  Integer DiskIndex() const { return FDiskIndex; }
  Cardinal BytesPerSector() const { return FBytesPerSector; }
  // Sectors (of BytesPerSector) that reads of this stream got as zeros instead of the disk's bytes, counted at
  // every read that filled them.
  Int64 FilledSectors() const { return FFilledSectors; }

protected:
  Int64 FSize = 0;  // the device's size in bytes

private:
  Integer FDiskIndex;
  TDrives* FDrives;
  Int64 FOffset = 0;
  Cardinal FBytesPerSector = 512;
  Int64 FFilledSectors = 0;
};

// ---- unit helpers -------------------------------------------------------------------------------------

void StreamWriteItemId(TStream& Stream, const TItemID& Id);
TItemID StreamReadItemId(TStream& Stream);
void StreamWriteDynamicInfo(TStream& Stream, const TDynamicInfo& Info);
TDynamicInfo StreamReadDynamicInfo(TStream& Stream);
std::string ItemIdToStr(const TItemID& Id);
void RandomGUID(TGUID& G);
std::string GUIDToText(const TGUID& G);
void LBAToCHS(Cardinal Sector, Cardinal Heads, Cardinal SectorsPerTrack, Cardinal& C, Cardinal& H, Cardinal& S);
Cardinal CHSToLBA(Cardinal Heads, Cardinal SectorsPerTrack, Cardinal C, Cardinal H, Cardinal S);
// Removes the device-specific part under a user-groups container, keeping the LDM nodes.
void ClearNonLDMChildren(TStaticTree* Node);

// Start-up and shut-down of the device unit: 16 node classes in a fixed order (the image class included).
void RegisterKWDrivesInterface();
void UnregisterKWDrivesInterface();

}  // namespace kw
