// The lost-volume search: file systems found at cylinder starts of a device whose partition map is gone, each
// with its label read, as volumes of their own.
#include "engine/devices/KWDrivesEnum.h"

#include <algorithm>
#include <span>
#include <vector>

#include "engine/devices/KWDrivesEnumInternal.h"
#include "engine/filesystems/KWFATfs.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/hfs/structures/KWHFS.h"

namespace kw {

using namespace enum_detail;

namespace {

// Tests whether a sector can be the start of a FAT by its first entry. With media byte F8 the low
// 24 bits are compared, with F0 the low 28 bits, so the top four bits of a FAT32 entry do not
// matter: both 0x0FFFFFF8 and 0xFFFFFFF8 pass.
bool IsFatStart(std::span<const Byte> Sector) {
  if (Sector.size() < 4) return false;
  const Cardinal v = LE32(Sector.data());
  return (v & 0xFFFFFF) == 0xFFFFF8 || (v & 0xFFFFFFF) == 0xFFFFFF0;
}

bool CanHoldVolumes(TDrives& D, Integer Index) {
  switch (D.GetItemType(Index)) {
    case INDEX_PHYSICAL: case INDEX_LDM: case INDEX_USER: case INDEX_DISK_IMAGE: case INDEX_DISK_COPY:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// What the file-system tests judge a file system against: the device, or the size the file system claims
// when that is larger. On a partial copy of a disk a file system may run past the end of what was copied;
// it must still start inside the device, and what is read of it must be there.
Int64 JudgedSize(Int64 DeviceSectors, UInt64 Claim) {
  // With a device of 1,000,000 sectors, a claim of 1,500,000 is judged against 1,500,000. A
  // smaller claim, or one beyond kSectorNumbers, is judged against the 1,000,000.
  return Claim > UInt64(DeviceSectors) && Claim <= UInt64(kSectorNumbers) ? Int64(Claim) : DeviceSectors;
}

// What AddLostVolume learns from the sector at Sector (p, of at least 2048 bytes).
struct TLostVolumeFacts {
  TLostVolumeInfo Info;
  std::string Sys, Label;
  // Delta is added to the probed sector to get the start of the volume. It is negative when the
  // probe hit a backup boot sector or an HFS header, which lie behind the start.
  Int64 Size = 0, Delta = 0;
  Cardinal Serial = 0;
  // Set when the label could be looked up, even if it is empty. An empty Sys means no file system
  // was recognized; a filled Sys without Ok means it was recognized but is refused.
  bool Ok = false;
};

// A FAT32 boot sector may be the main one or its backup six sectors later, and both look alike.
// The position of the first FAT decides which one was hit.
void RecognizeLostFAT32(TDrives& D, Integer Index, Int64 Sector, std::span<const Byte> Boot, TLostVolumeFacts& F) {
  const Byte* p = Boot.data();
  const Cardinal ss = SecSize(D, Index);
  const Cardinal reserved = LE16(p + 0x0E);
  bool decided = false;
  std::vector<Byte> f(ss);
  // A backup here would put the volume start before sector 0 of the device, so this must be the
  // main boot sector.
  if (Sector < 6) {
    decided = true;
  } else if (reserved >= 7) {
    if (ReadSec(D, Index, Sector + reserved, 1, f.data()) && IsFatStart(f)) {
      // For a volume at sector 63 with 32 reserved sectors the FAT is at 95. Probing the backup at
      // 69 finds nothing at 69 + 32 = 101 but finds the FAT at 69 + 32 - 6 = 95, so the start is
      // 69 - 6 = 63.
      decided = true;
    } else if (ReadSec(D, Index, Sector + reserved - 6, 1, f.data()) && IsFatStart(f)) {
      decided = true;
      F.Delta = -6;
    }
  }
  // Without a FAT at either place Sys stays empty, so the caller treats the sector as no file
  // system and logs no refusal.
  if (!decided) return;
  F.Sys = "FAT32";
  F.Serial = LE32(p + 0x43);
  F.Size = LE32(p + 0x20);
  // Sectors before the first cluster: all FAT copies plus the reserved area. With two FATs of 1000
  // sectors and 32 reserved this is 2032. Clusters count from 2, so a root directory in cluster 2
  // starts right there.
  const Int64 data = Int64(LE32(p + 0x24)) * p[0x10] + reserved;
  F.Ok = TryExtractVolumeLabelFAT(D, Index, Sector + data + F.Delta + (Int64(LE32(p + 0x2C)) - 2) * p[0x0D],
                                  F.Label, p[0x0D]);
  if (F.Ok && F.Label.empty()) F.Label = FatBootLabel(Boot, true);
  F.Info.VolumeType = LOSTVOLUMETYPE_FAT32;
  // The data area alone, without reserved sectors and FATs, while Size covers the whole volume.
  F.Info.SizeInBytes = (F.Size - data) * ss;
}

void RecognizeLostHFS(TDrives& D, Integer Index, Int64 Sector, std::span<const Byte> Boot, TLostVolumeFacts& F) {
  const Cardinal ss = SecSize(D, Index);
  const Int64 dev = D.GetSectorsCount(Index);
  // The HFS header lies 1024 bytes into the volume. On larger sectors it is inside the volume's
  // first sector; on sectors of 512 or 1024 bytes the probed sector is the header itself, and the
  // volume starts 2 or 1 sectors earlier.
  const std::span<const Byte> header = Boot.subspan(ss > 1024 ? 1024 : 0, 512);
  const Byte* h = header.data();
  const Int64 back = 1024 / ss;
  const Word embed = BE16(h + 0x7C);
  const UInt64 mdbSpan = UInt64(BE16(h + 0x12)) * BE32(h + 0x14) / ss;
  const UInt64 plusSpan = UInt64(BE32(h + 0x2C)) * (BE32(h + 0x28) / ss);
  // An HFS wrapper that embeds an HFS+ or HFSX volume is not offered as plain HFS.
  if (IsHFSMDBValid(h, ss, JudgedSize(dev, mdbSpan)) && embed != kHFSPlusSigWord && embed != kHFSXSigWord) {
    F.Sys = "HFS";
    const Cardinal blk = BE32(h + 0x14);
    F.Size = Int64(blk / ss) * BE16(h + 0x12) + BE16(h + 0x1C);
    F.Serial = BE32(h + 2);
    F.Delta = -back;
    // The test against back comes first so that no label is read at a negative sector when the
    // header is too close to the start of the device.
    F.Ok = Sector >= back && TryExtractVolumeLabelHFS(D, Index, Sector - back, false, header, F.Label);
    F.Info.VolumeType = LOSTVOLUMETYPE_HFS;
    F.Info.SizeInBytes = Int64(blk) * BE16(h + 0x12);
    F.Info.hfsFilesCount = BE32(h + 0x54);
    F.Info.hfsFoldersCount = BE32(h + 0x58);
    F.Info.hfsCreateDate = BE32(h + 2);
    F.Info.hfsLastModDate = BE32(h + 6);
    F.Info.hfsBytesFree = Int64(blk) * BE16(h + 0x22);
  } else if (IsHFSPlusVolumeHeaderValid(h, ss, JudgedSize(dev, plusSpan))) {
    F.Sys = "HFS+";
    const Cardinal blk = BE32(h + 0x28);
    F.Size = Int64(blk / ss) * BE32(h + 0x2C);
    F.Serial = BE32(h + 0x10);
    F.Delta = -back;
    F.Ok = Sector >= back && TryExtractVolumeLabelHFS(D, Index, Sector - back, true, header, F.Label);
    F.Info.VolumeType = LOSTVOLUMETYPE_HFSPlus;
    F.Info.SizeInBytes = Int64(blk) * BE32(h + 0x2C);
    F.Info.hfsFilesCount = BE32(h + 0x20);
    F.Info.hfsFoldersCount = BE32(h + 0x24);
    F.Info.hfsCreateDate = BE32(h + 0x10);
    F.Info.hfsLastModDate = BE32(h + 0x14);
    F.Info.hfsBytesFree = Int64(blk) * BE32(h + 0x30);
  }
}

// The file system whose boot sector (or HFS header) is the sector at Sector, with its label read. Boot holds
// that sector and, on sectors of 512 or 1024 bytes, what follows it up to 2048 bytes.
TLostVolumeFacts RecognizeLostVolume(TDrives& D, Integer Index, Int64 Sector, std::span<const Byte> Boot) {
  TLostVolumeFacts F;
  if (Boot.size() < 2048) return F;
  const Byte* p = Boot.data();
  const Cardinal ss = SecSize(D, Index);
  const Int64 dev = D.GetSectorsCount(Index);
  const Int64 ntfsSize = JudgedSize(dev, UInt64(LE64(p + 0x28)));
  // The 16-bit sector count is zero when the volume needs the 32-bit one at 0x20.
  const Int64 fatSize = JudgedSize(dev, LE16(p + 0x13) ? LE16(p + 0x13) : LE32(p + 0x20));
  if (IsNTFSBootSectorValid(p, ss, ntfsSize)) {
    F.Sys = "NTFS";
    F.Size = LE64(p + 0x28);
    F.Serial = LE32(p + 0x48);
    F.Ok = TryExtractVolumeLabelNTFS(D, Index, Sector + LE64(p + 0x30) * p[0x0D], NtfsRecordBytes(Boot, ss),
                                     F.Label);
    F.Info.VolumeType = LOSTVOLUMETYPE_NTFS;
    F.Info.SizeInBytes = F.Size * ss;
  } else if (IsFAT32BootSectorValid(p, ss, fatSize)) {
    RecognizeLostFAT32(D, Index, Sector, Boot, F);
  } else if (IsFAT16BootSectorValid(p, ss, fatSize) || IsFAT12BootSectorValid(p, ss, fatSize)) {
    const bool f16 = IsFAT16BootSectorValid(p, ss, fatSize);
    F.Sys = f16 ? "FAT16" : "FAT12";
    F.Serial = LE32(p + 0x27);
    F.Size = LE16(p + 0x13) ? LE16(p + 0x13) : LE32(p + 0x20);
    const Int64 root = Int64(LE16(p + 0x16)) * p[0x10] + LE16(p + 0x0E);
    // Rounds the root directory up to whole sectors: 512 entries of 32 bytes on 512-byte sectors
    // give (512 + 16384 - 1) / 512 = 32.
    const Cardinal rootSectors = (ss + 32 * LE16(p + 0x11) - 1) / ss;
    F.Ok = TryExtractVolumeLabelFAT(D, Index, Sector + root, F.Label, rootSectors);
    if (F.Ok && F.Label.empty()) F.Label = FatBootLabel(Boot, false);
    F.Info.VolumeType = f16 ? LOSTVOLUMETYPE_FAT16 : LOSTVOLUMETYPE_FAT12;
    F.Info.SizeInBytes = (F.Size - root - rootSectors) * ss;
  } else {
    RecognizeLostHFS(D, Index, Sector, Boot, F);
  }
  if (!F.Sys.empty() && !F.Ok)
    D.EnumLogWriteLn(F.Sys + " at sector " + S(Sector) + " refused: its metadata could not be read.");
  return F;
}

// Whether a probed sector starts a file system the quick search offers (NTFS or FAT).
bool StartsNTFSOrFAT(std::span<const Byte> Boot, Cardinal SS, Int64 DeviceSectors) {
  // One sector of 512 bytes is enough here, unlike RecognizeLostVolume, so the scan can filter
  // sectors cheaply before AddLostVolume reads them again.
  if (Boot.size() < 512) return false;
  const Byte* p = Boot.data();
  const Int64 ntfsSize = JudgedSize(DeviceSectors, UInt64(LE64(p + 0x28)));
  const Int64 fatSize = JudgedSize(DeviceSectors, LE16(p + 0x13) ? LE16(p + 0x13) : LE32(p + 0x20));
  return IsNTFSBootSectorValid(p, SS, ntfsSize) || IsFAT32BootSectorValid(p, SS, fatSize) ||
         IsFAT16BootSectorValid(p, SS, fatSize) || IsFAT12BootSectorValid(p, SS, fatSize);
}

}  // namespace

// Returns true when the volume was added and also when it was already known, in which case
// OnLostVolume is not called and Stop is left as it was.
bool AddLostVolume(TDrives& D, Integer Index, Int64 Sector, const TOnLostVolume& OnLostVolume, bool* Stop) {
  if (!CanHoldVolumes(D, Index)) return false;
  const Cardinal ss = SecSize(D, Index);
  // One sector is read into at least 2048 bytes, the minimum RecognizeLostVolume accepts. With
  // 512-byte sectors the remaining 1536 bytes stay zero.
  std::vector<Byte> b(std::max<Cardinal>(ss, 2048), 0);
  if (!ReadSec(D, Index, Sector, 1, b.data())) return false;
  TLostVolumeFacts facts = RecognizeLostVolume(D, Index, Sector, b);
  if (!facts.Ok || facts.Sys.empty()) return false;
  TLostVolumeInfo& info = facts.Info;
  const std::string& label = facts.Label;
  const Int64 size = facts.Size;
  // Main and backup boot sectors of one FAT32 volume give the same start here, which lets the
  // duplicate test below catch the second hit.
  const Int64 start = Sector + facts.Delta;
  // Duplicates of volumes already known on this device.
  if (D.GetItemType(Index) != INDEX_DISK_COPY)
    for (Integer i = 0; i < D.GetCount(); ++i) {
      const Integer k = D.GetItemType(i);
      if (k != INDEX_SIMPLE && k != INDEX_LOST_VOLUME) continue;
      auto* v = dynamic_cast<TSL_SimpleVolume*>(D.GetItem(i));
      // A known volume at the same start counts as a duplicate if it is at least as large; a
      // smaller one does not prevent the new entry.
      if (v && v->DiskAssigned && v->DiskIndex == Index && v->VolumeStart == start && v->VolumeSize >= size) return true;
    }
  info.Sector = static_cast<TSector>(start);
  info.VolumeLabel = label;
  bool accept = true, cont = true;
  if (OnLostVolume) {
    OnLostVolume(info, accept, cont);
    // Stop is set before the refusal test, so the callback can refuse a volume and end the search
    // in the same call.
    if (Stop) *Stop = !cont;
  }
  if (!accept) return false;
  D.BeginChanging();
  TST_LostVolumes* lost = nullptr;
  // Lost volumes share one TST_LostVolumes group, which is created with the first find.
  for (Integer i = 0; i < D.GetChildrensCount() && !lost; ++i) lost = dynamic_cast<TST_LostVolumes*>(D.GetChildren(i));
  if (!lost) lost = new TST_LostVolumes(&D);
  auto* v = new TSL_SimpleVolume(lost);
  TGUID g;
  RandomGUID(g);
  v->GUIDName = GUIDToText(g);
  v->Name = label;
  v->Sys = facts.Sys;
  v->VolumeStart = start;
  v->VolumeSize = size;
  v->SectorSize = static_cast<Integer>(ss);
  v->DeviceSectorSize = static_cast<Integer>(D.GetDeviceSectorSize(Index));
  v->NotMounted = true;
  v->DiskIndex = Index;
  v->DiskId = D.GetItemIdByIndex(Index);
  v->DiskAssigned = true;
  v->DiskName = D.GetFriendlyName(Index);
  v->ntDevice_RemovableMedia = D.GetIsRemovable(Index);
  v->SerialNumber = facts.Serial;
  D.EndChanging();
  // The index gains the new volume at its end.
  D.CreateIndex(false);
  return true;
}

// Returns false just for a device of an unsuitable kind. A cancelled scan returns true and keeps
// the volumes found so far.
bool ScanForLostVolumes(TDrives& D, Integer Index, Int64 StartSector, Int64 EndSector,
                        const TEngineProgress& OnProgress) {
  if (!D.GetCanBeARAIDMember(Index)) return false;
  D.ClearLostVolumes();
  D.CreateIndex(false);
  const Int64 L = D.GetSectorsCount(Index);
  const Cardinal ss = SecSize(D, Index);
  std::vector<Byte> b(ss);
  bool cancel = false;
  auto probe = [&](Int64 s) {
    if (s < 0 || s >= L) return;
    if (!ReadSec(D, Index, s, 1, b.data())) return;
    if (StartsNTFSOrFAT(b, ss, L)) AddLostVolume(D, Index, s, {}, &cancel);
  };
  probe(StartSector);
  // A cylinder of 255 heads with 63 sectors per track.
  constexpr Int64 Cyl = 16065;
  Int64 c = StartSector / Cyl;
  // A start in the first two tracks keeps its own cylinder; later ones move to the next.
  // StartSector 200 is in track 3, so first becomes 16065 + 63 = 16128.
  if ((StartSector % Cyl) / 63 > 1) ++c;
  const Int64 first = c * Cyl + 63;
  if (first >= L) return true;
  const Int64 end = std::min<Int64>(EndSector, L - 1);
  Int64 ec = end / Cyl;
  // If the end falls in the first track, sector 63 of that cylinder is out of range. For end
  // 32140, ec drops from 2 to 1 and last is 16128.
  if ((end % Cyl) / 63 == 0 && ec > 0) --ec;
  const Int64 last = ec * Cyl + 63;
  const Int64 total = last - StartSector;
  auto report = [&](Int64 pos) {
    if (OnProgress) OnProgress(50, total, pos, u"", cancel);
    return !cancel;
  };
  if (!report(0)) return true;
  for (Int64 P = first; P <= last; P += Cyl) {
    // Volumes may start on the cylinder boundary or one track after it, so both are probed. The
    // strict comparison keeps StartSector from being probed twice: from sector 0, the boundary at
    // P = 63 is skipped.
    if (Int64(StartSector) + 63 < P) probe(P - 63);
    if (cancel) break;
    probe(P);
    if (cancel) break;
    if (!report(P + Cyl - StartSector)) break;
  }
  return true;
}

}  // namespace kw
