// Device enumeration: fills the device tree from the machine (physical drives of /sys/block, opened
// disk images, md/dm volumes), reads every device's own partition map (MBR with its extended chain,
// Apple partition map, GPT), recognises the file systems of the partitions and their labels, links
// mounted volumes to their disks, and searches devices for lost volumes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/foundation/KWTypes.h"
#include "platform/KWSysBlock.h"

namespace kw {

class TAppleRAIDMembersList;

inline constexpr Integer LOSTVOLUMETYPE_FAT12 = 0;
inline constexpr Integer LOSTVOLUMETYPE_FAT16 = 1;
inline constexpr Integer LOSTVOLUMETYPE_FAT32 = 2;
inline constexpr Integer LOSTVOLUMETYPE_NTFS = 3;
inline constexpr Integer LOSTVOLUMETYPE_HFS = 4;
inline constexpr Integer LOSTVOLUMETYPE_HFSPlus = 5;

// Extended boot records followed on one device at most; every table of a sound chain is read, a chain
// that loops or runs on is cut here.
inline constexpr Integer MAX_EXTENDED_TABLES = 1024;

struct TEnumOptions {
  TSysBlockRoots Roots;
  std::string MountInfo = "/proc/self/mountinfo";
  bool DiscoverDrives = true;  // false: only images already in the tree
};

struct TLostVolumeInfo {
  TSector Sector = 0;
  Integer VolumeType = 0;
  std::string VolumeLabel;
  Int64 SizeInBytes = 0;
  Cardinal hfsFilesCount = 0;
  Cardinal hfsFoldersCount = 0;
  Cardinal hfsCreateDate = 0;
  Cardinal hfsLastModDate = 0;
  Int64 hfsBytesFree = 0;
};
using TOnLostVolume = std::function<void(const TLostVolumeInfo& Info, bool& Accept, bool& Continue)>;

// The whole enumeration run; the tree is rebuilt inside one change bracket. Never raises for a device
// that cannot be read: such a device is logged and listed with what could be learnt.
void EnumDrives(TDrives& Drives, const TEnumOptions& Options, const TOnOpenDiskImageError& OnOpenDiskImageError = {});

// Partition maps of one device index entry; volumes go to Volumes.
// Every partition tried is also offered to the Apple RAID member search when Members is given.
[[nodiscard]] bool ReadPartitionTables(TDrives& Drives, Integer Index, TST_SimpleVolumes* Volumes,
                         TAppleRAIDMembersList* Members = nullptr);  // MBR and chains
void GetApplePartitionMapVolumes(TDrives& Drives, Integer Index, TST_SimpleVolumes* Volumes,
                                 TAppleRAIDMembersList* Members = nullptr);
void GetGPTVolumes(TDrives& Drives, Integer Index, TST_SimpleVolumes* Volumes, TAppleRAIDMembersList* Members = nullptr);
TSL_SimpleVolume* CreateVolumeFromPartition(TDrives& Drives, Integer Index, TST_SimpleVolumes* Volumes,
                                            Int64 SectorsCount, Int64 StartSector, TSLPartitionScheme Scheme,
                                            TAppleRAIDMembersList* Members = nullptr);

// File-system recognition and labels. Sector is the volume's first sector on device Index.
std::string TryExtractVolumeLabel(TDrives& Drives, Integer Index, Int64 Sector, std::string& Label);
bool TryExtractVolumeLabelNTFS(TDrives& Drives, Integer Index, Int64 MftSector, Cardinal RecordBytes,
                               std::string& Label);
bool TryExtractVolumeLabelFAT(TDrives& Drives, Integer Index, Int64 RootSector, std::string& Label, Cardinal Count);
// Header: the raw (big-endian) master directory block or volume header of the volume.
bool TryExtractVolumeLabelHFS(TDrives& Drives, Integer Index, Int64 VolumeStart, bool IsHFSPlus,
                              std::span<const Byte> Header, std::string& Label);

// The quick lost-volume search over cylinder starts (255 heads, 63 sectors per track).
bool ScanForLostVolumes(TDrives& Drives, Integer Index, Int64 StartSector, Int64 EndSector,
                        const TEngineProgress& OnProgress);
bool AddLostVolume(TDrives& Drives, Integer Index, Int64 Sector, const TOnLostVolume& OnLostVolume, bool* Stop);

// The mount point of a block device (major:minor) in a mountinfo text, or empty.
std::string MountPointOf(const std::string& MountInfoText, uint32_t Major, uint32_t Minor);

}  // namespace kw
