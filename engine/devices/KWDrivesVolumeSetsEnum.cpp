// Volume sets found at enumeration: dynamic-disk databases, Apple RAID members and NT 4.0 set descriptions.
#include "engine/devices/KWDrivesVolumeSets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"

namespace kw {

// ---- dynamic disks found at enumeration ---------------------------------------------------------------

TDynamicInfo* DynamicInfoOf(TDrives& Drives, Integer Index) {
  // The pointer leads into the device item itself, so a write through it changes the device, and
  // it must not be kept longer than the item. An item whose class does not fit its reported type
  // gives nullptr.
  TStaticLeaf* item = Drives.GetItem(Index);
  switch (Drives.GetItemType(Index)) {
    case INDEX_PHYSICAL:
      if (auto* d = dynamic_cast<TST_PhysicalDrive*>(item)) return &d->DynInfo;
      break;
    case INDEX_USER:
      if (auto* v = dynamic_cast<TST_LDMVolume*>(item)) return &v->ldmDynInfo;
      break;
    case INDEX_DISK_IMAGE:
      if (auto* im = dynamic_cast<TST_DiskImage*>(item)) return &im->FDynInfo;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = dynamic_cast<TST_DiskCopy*>(item)) return &c->DynInfo;
      break;
    default:
      break;
  }
  return nullptr;
}

namespace {

// One VBLK slot of the configuration area. Data is the slot without its header, and a record
// longer than one slot is spread over several of these.
struct TKeptVBLK {
  TVBLKHeader Header;  // host order
  std::vector<uint8_t> Data;
};

// LogicalStart matters beyond the identity: LinkLDMGroups copies it to the partitions, whose start
// sectors are counted from it.
void FillDynamicInfo(TDynamicInfo& Info, const TPrivHeadStructure& H) {
  Info.GotDynamicInfo = true;
  Info.DiskId = ParseGUIDTextOrZero(ReadFixedText(64, H.DiskID_GUID));
  Info.HostId = ParseGUIDTextOrZero(ReadFixedText(64, H.HostID_GUID));
  Info.GroupId = ParseGUIDTextOrZero(ReadFixedText(64, H.GroupID_GUID));
  Info.GroupName = ReadFixedText(32, H.GroupID_Name);
  Info.LogicalStart = H.LogicalDiskStart;
  Info.LogicalSize = H.LogicalDiskSize;
}

// Reads Count sectors; unreadable sectors come back as zeros (the read path's own fallback).
bool ReadChunk(TDrives& Drives, Integer Index, Int64 First, Int64 Count, uint8_t* To) {
  // Positions and sizes come from structures on disk. A negative one cast to an unsigned type
  // would ask for a far-off sector, so such values are refused here.
  if (First < 0 || Count <= 0 || !FitsIn<Cardinal>(Count)) return false;
  return Drives.ReadSectors(Index, static_cast<TSector>(First), static_cast<Cardinal>(Count), To, nullptr);
}

// Counts one for each volume, component and partition; a mirror of two components with one
// partition each gives 1 + 2 + 2 = 5. ReadLDMGroups uses this to choose between copies of one
// group.
Integer RecordsCount(TST_LDMGroup* G) {
  Integer n = 0;
  for (Integer v = 0; v < G->GetVolumesCount(); ++v)
    if (auto* vol = G->GetVolume(v)) {
      ++n;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c)
        if (auto* comp = vol->GetComponents(c)) n += 1 + comp->GetPartitionsCount();
    }
  return n;
}

// The last sector of the GPT partition typed "LDM metadata" (5808C8AA-7E8F-42E0-85D2-E1E90434CFB3), or -1.
// Header is sector 1 of the device.
Int64 FindLDMMetadataPartitionEnd(TDrives& Drives, Integer Index, std::span<const uint8_t> Header, Int64 D) {
  // The GUID as it lies on disk: its first three fields are little-endian, so 5808C8AA begins with
  // AA C8 08 58.
  static const uint8_t kLDMMetadata[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                           0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
  if (Header.size() < 88 || std::memcmp(Header.data(), "EFI PART", 8) != 0) return -1;
  Int64 entryLBA;
  uint32_t count, size;
  std::memcpy(&entryLBA, Header.data() + 72, 8);
  std::memcpy(&count, Header.data() + 80, 4);
  std::memcpy(&size, Header.data() + 84, 4);
  const Cardinal ss = Drives.GetSectorSize(Index);
  // With 128-byte entries and a sector of at least that size, entries can be picked out sector by
  // sector. A table of another entry size is not searched.
  if (size != 128 || entryLBA <= 1 || entryLBA >= D || count == 0 || ss < 128) return -1;
  const uint32_t per = ss / 128;
  // The count comes from the disk, so it is capped at 1024 entries and at the end of the device.
  // With 512-byte sectors there are 4 entries to a sector, and the usual 128 entries take 32
  // sectors.
  const Int64 sectors = std::min<Int64>((Int64(std::min<uint32_t>(count, 1024)) + per - 1) / per, D - entryLBA);
  std::vector<uint8_t> sector(ss);
  for (Int64 k = 0; k < sectors; ++k) {
    // An unreadable sector of the table hides just its own entries, so the search goes on with the
    // next one.
    if (!ReadChunk(Drives, Index, entryLBA + k, 1, sector.data())) continue;
    for (uint32_t e = 0; e < per; ++e) {
      const uint8_t* entry = sector.data() + size_t(e) * 128;
      if (std::memcmp(entry, kLDMMetadata, 16) != 0) continue;
      Int64 first, lastLBA;
      std::memcpy(&first, entry + 32, 8);
      std::memcpy(&lastLBA, entry + 40, 8);
      // An entry whose range is reversed or runs past the device is passed over, as the returned
      // sector is read next.
      if (first > 0 && lastLBA >= first && lastLBA < D) return lastLBA;
    }
  }
  return -1;
}

bool SameDiskGUID(const TGUID& A, const TGUID& B) {
  // One GUID may come from text and the other from binary data, where the byte order of the
  // leading fields can differ, so each is also compared with its fields swapped.
  return A == B || SwapGUIDFields(A) == B || A == SwapGUIDFields(B);
}

}  // namespace

namespace {

// Finds the PRIVHEAD in sectors 1 to 62, in the last sector, or (GPT disks) in the last sector of the "LDM
// metadata" partition; a later valid copy overrides an earlier one. Fills Info and the configuration area.
bool FindPrivHead(TDrives& Drives, Integer Index, TDynamicInfo& Info, Int64& ConfigStart, Int64& ConfigSize) {
  // The caller has made sure of at least 64 sectors, which the first read needs, and of a sector
  // size of at least 512.
  const Cardinal ss = Drives.GetSectorSize(Index);
  const Int64 D = Drives.GetSectorsCount(Index);
  std::vector<uint8_t> buf(size_t(ss) * 64);
  if (!ReadChunk(Drives, Index, 0, 64, buf.data())) {
    Drives.EnumLogWriteLn("LDM: sectors 0 to 63 unreadable.");
    return false;
  }
  bool found = false;
  auto take = [&](const uint8_t* Sector) {
    TPrivHeadStructure h;
    std::memcpy(&h, Sector, sizeof(h));
    // Info and the configuration range change just when a header passes the check, so a device
    // without a PRIVHEAD keeps its TDynamicInfo as it was.
    if (!IsPRIVHEADValid(h, D)) return false;
    FillDynamicInfo(Info, h);
    ConfigStart = h.ConfigurationStart;
    ConfigSize = h.ConfigurationSize;
    found = true;
    return true;
  };
  for (Integer s = 1; s <= 62; ++s)
    if (take(buf.data() + size_t(s) * ss)) break;
  std::vector<uint8_t> last(ss);
  if (ReadChunk(Drives, Index, D - 1, 1, last.data())) take(last.data());
  if (!found) {
    // Tried when both usual places failed. Sector 1 of the device, the second sector of buf, is
    // where a GPT header lies.
    const Int64 at = FindLDMMetadataPartitionEnd(Drives, Index, std::span(buf).subspan(ss, ss), D);
    if (at > 0 && ReadChunk(Drives, Index, at, 1, last.data())) take(last.data());
  }
  return found;
}

// The configuration area: the VMDB, then VBLKs of its record size; every VBLK with a header kept.
std::vector<TKeptVBLK> ReadConfigurationVBLKs(TDrives& Drives, Integer Index, Int64 ConfigStart, Int64 ConfigSize) {
  const Cardinal ss = Drives.GetSectorSize(Index);
  const Int64 D = Drives.GetSectorsCount(Index);
  std::vector<uint8_t> buf(size_t(ss) * 128);
  std::vector<TKeptVBLK> kept;
  // Windows makes the area 1 MiB; a damaged or crafted PRIVHEAD must not make the enumeration read
  // (and keep) a whole disk.
  Int64 cur = ConfigStart, left = std::min(ConfigSize, LDM_MAX_CONFIG_SECTORS);
  size_t X = 0, V = 0;
  bool vmdb = false;
  while (left > 0) {
    const Int64 n = std::min<Int64>(128, left);
    // The last chunk may be shorter than the buffer; clearing it first keeps bytes of the previous
    // chunk from being taken for records.
    std::fill(buf.begin(), buf.end(), 0);
    if (!ReadChunk(Drives, Index, cur, n, buf.data())) break;
    const size_t chunkBytes = size_t(n) * ss;
    if (!vmdb) {
      for (Int64 t = 0; t < n; ++t) {
        TVMDBStructure h;
        std::memcpy(&h, buf.data() + size_t(t) * ss, sizeof(h));
        if (IsVMDBValid(h, D)) {
          vmdb = true;
          V = h.VBLKSize;
          X = size_t(t) * ss + h.FirstVBLKOffset;
          break;
        }
        // For each sector without a VMDB, X moves along, so after a fruitless chunk it stands at
        // the chunk's end and the step at the bottom of the loop goes on to the next one.
        X += ss;
      }
    }
    if (vmdb) {
      // Only whole records inside the chunk are looked at. With a VMDB in sector 0, a first VBLK
      // offset of 512, V = 128 and 512-byte sectors, X runs from 512 to 65536 in steps of 128.
      const size_t limit = (chunkBytes / V) * V;
      while (X + V <= limit) {
        const uint8_t* r = buf.data() + X;
        TVBLKHeader h;
        std::memcpy(&h, r, sizeof(h));
        // Slots with a zero sequence, group or record count are passed over. The zero tests work
        // before the byte swap, and they also ensure that NumberOfRecords is at least 1, without
        // which the group loops below would not move on.
        if (std::memcmp(h.Magic, "VBLK", 4) == 0 && h.SequenceNumber != 0 && h.GroupNumber != 0 &&
            h.NumberOfRecords != 0) {
          TKeptVBLK k;
          k.Header = h;
          // The database is big-endian; from here on the header numbers are in host order, as the
          // sorting and the group check need them.
          k.Header.SequenceNumber = SwapDWord(h.SequenceNumber);
          k.Header.GroupNumber = SwapDWord(h.GroupNumber);
          k.Header.RecordNumber = SwapWord(h.RecordNumber);
          k.Header.NumberOfRecords = SwapWord(h.NumberOfRecords);
          k.Data.assign(r + sizeof(TVBLKHeader), r + V);
          kept.push_back(std::move(k));
        }
        X += V;
      }
    }
    // Moves on by the whole sectors used up and keeps the rest in X, so a record that starts in
    // the middle of a sector is read again with the next chunk. If not even one sector was used
    // up, the loop ends instead of reading the same place forever.
    const Int64 k = Int64(X / ss);
    if (k >= left || k == 0) break;
    cur += k;
    left -= k;
    X %= ss;
  }
  if (!vmdb) Drives.EnumLogWriteLn("LDM: no valid VMDB in the configuration area.");
  return kept;
}

// Sorts the VBLKs by group and record; true when every group holds exactly its records 0 to n-1.
bool SortAndCheckVBLKGroups(std::vector<TKeptVBLK>& Kept) {
  // Slots of one record can lie anywhere in the area, so sorting brings each group together with
  // its parts in order.
  std::stable_sort(Kept.begin(), Kept.end(), [](const TKeptVBLK& a, const TKeptVBLK& b) {
    if (a.Header.GroupNumber != b.Header.GroupNumber) return a.Header.GroupNumber < b.Header.GroupNumber;
    return a.Header.RecordNumber < b.Header.RecordNumber;
  });
  for (size_t i = 0; i < Kept.size();) {
    const TVBLKHeader& h = Kept[i].Header;
    // One bad group rejects the whole database. Parts 0, 1, 2 of 3 pass; 0, 0, 1 fail because the
    // second part is not number 1, and a fourth part with the same group number fails at the check
    // after the group. An empty list passes.
    if (h.RecordNumber != 0) return false;
    const size_t need = h.NumberOfRecords;
    for (size_t r = 0; r < need; ++r)
      if (i + r >= Kept.size() || Kept[i + r].Header.GroupNumber != h.GroupNumber ||
          Kept[i + r].Header.RecordNumber != r)
        return false;
    i += need;
    if (i < Kept.size() && Kept[i].Header.GroupNumber == h.GroupNumber) return false;
  }
  return true;
}

// The decoded records as flat lists, linked by ids alone: ParentId leads from partition to
// component and from component to volume, DiskId from partition to disk. BuildLDMGroup turns them
// into the tree.
struct TVBLKRecords {
  std::vector<TVBLKVolume> Volumes;
  std::vector<TVBLKComponent> Components;
  std::vector<TVBLKPartition> Partitions;
  std::vector<TVBLKDisk> Disks;
};

// Joins each group's data parts and decodes its record inside the group's own bytes.
TVBLKRecords DecodeVBLKGroups(const std::vector<TKeptVBLK>& Kept) {
  TVBLKRecords out;
  std::vector<uint8_t> rec;
  for (size_t i = 0; i < Kept.size();) {
    // Needs a list that SortAndCheckVBLKGroups has accepted: Kept[i + r] is read without a bounds
    // check, on the strength of each group being complete and in order.
    const size_t need = Kept[i].Header.NumberOfRecords;
    rec.clear();
    for (size_t r = 0; r < need; ++r) rec.insert(rec.end(), Kept[i + r].Data.begin(), Kept[i + r].Data.end());
    i += need;
    if (rec.empty()) continue;
    const uint8_t* last = rec.data() + rec.size() - 1;
    // A record that fails this check or its decoder is left out, and the others are still used.
    // What lacks its parent later never enters the tree, and a partition whose disk record is left
    // out stays not good.
    if (!IsVBLKRecordValid(rec.data(), last)) continue;
    // Byte 3 of a record holds its type. Disk records come in two layouts, which both end up in
    // the same Disks list.
    switch (rec[3]) {
      case VBLK_COMPONENT:
        if (TVBLKComponent c; ReadVBLKComponent(rec.data(), last, c)) out.Components.push_back(std::move(c));
        break;
      case VBLK_PARTITION:
        if (TVBLKPartition p; ReadVBLKPartition(rec.data(), last, p)) out.Partitions.push_back(std::move(p));
        break;
      case VBLK_DISK_3:
        if (TVBLKDisk d; ReadVBLKDisk3(rec.data(), last, d)) out.Disks.push_back(std::move(d));
        break;
      case VBLK_DISK_4:
        if (TVBLKDisk d; ReadVBLKDisk4(rec.data(), last, d)) out.Disks.push_back(std::move(d));
        break;
      case VBLK_VOLUME:
        if (TVBLKVolume v; ReadVBLKVolume(rec.data(), last, v)) out.Volumes.push_back(std::move(v));
        break;
      default:
        break;
    }
  }
  return out;
}

// Volumes, their components and partitions under Group; a partition whose disk record exists is good.
void BuildLDMGroup(TST_LDMGroup& Group, const TVBLKRecords& R, Cardinal SectorSize) {
  // Follows the ParentId links downwards from the volumes, so a component without a volume, or a
  // partition without a component, gets no node. Volumes and components start as not good;
  // LinkLDMGroups decides on them once the devices are known.
  for (const auto& vr : R.Volumes) {
    auto* vol = new TST_LDMVolume(&Group);
    vol->Data = vr;
    vol->LogicalFound = false;
    vol->Good = false;
    vol->SectorSize = Integer(SectorSize);
    vol->DeviceSectorSize = Integer(SectorSize);
    for (const auto& cr : R.Components) {
      if (cr.ParentId != vr.ObjectId) continue;
      auto* comp = new TST_LDMComponent(vol);
      comp->Data = cr;
      comp->Good = false;
      for (const auto& pr : R.Partitions) {
        if (pr.ParentId != cr.ObjectId) continue;
        auto* part = new TSL_LDMPartition(comp);
        part->Data = pr;
        part->Good = false;
        part->DiskAssigned = false;
        part->UserLink = false;
        part->DiskLogicalStart = 0;
        for (const auto& dr : R.Disks)
          if (dr.ObjectId == pr.DiskId) {
            // The disk record is copied into the partition because LinkLDMGroups looks for the
            // device by its DiskGUID. Without a record the partition stays not good and is not
            // linked.
            part->Disk = dr;
            part->Good = true;
            break;
          }
      }
    }
  }
}

}  // namespace

bool GetLDMInfoForPhysicalDiskOrDiskImage(TDrives& Drives, Integer Index, TST_LDMGroup& Group) {
  const Integer kind = Drives.GetItemType(Index);
  if (kind != INDEX_PHYSICAL && kind != INDEX_USER && kind != INDEX_DISK_IMAGE && kind != INDEX_DISK_COPY) return false;
  const Cardinal ss = Drives.GetSectorSize(Index);
  if (ss < 512 || Drives.GetSectorsCount(Index) < 64) return false;
  TDynamicInfo* info = DynamicInfoOf(Drives, Index);
  TDynamicInfo local;
  // The identity found is written straight into the device when it has a place for it; this is
  // what LinkLDMGroups later searches. Otherwise it serves just for this call.
  TDynamicInfo& di = info ? *info : local;
  Int64 cfgStart = 0, cfgSize = 0;
  if (!FindPrivHead(Drives, Index, di, cfgStart, cfgSize)) return false;
  std::vector<TKeptVBLK> kept = ReadConfigurationVBLKs(Drives, Index, cfgStart, cfgSize);
  if (!SortAndCheckVBLKGroups(kept)) {
    Drives.EnumLogWriteLn("LDM: disk " + std::to_string(Index) + ": a VBLK group misses records or repeats one.");
    // Still true, with no volumes added: the device has a PRIVHEAD and its identity is recorded,
    // so partitions described by the database of another disk in the group can be linked to it.
    return true;
  }
  const TVBLKRecords records = DecodeVBLKGroups(kept);
  // All four kinds are needed: a volume is reached through components and partitions, and a
  // partition through its disk record.
  if (records.Volumes.empty() || records.Components.empty() || records.Partitions.empty() || records.Disks.empty()) {
    Drives.EnumLogWriteLn("LDM: disk " + std::to_string(Index) + ": the database lacks volume, component, partition " +
                          "or disk records.");
    return true;
  }
  Group.GroupId = di.GroupId;
  Group.GroupName = di.GroupName;
  BuildLDMGroup(Group, records, ss);
  return true;
}

void LinkLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups) {
  // First pass: orders the partitions of each component and links them to devices. The flags are
  // set in a second pass, which reads the DiskAssigned values made here.
  for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g) {
    TST_LDMGroup* group = LDMGroups->GetGroups(g);
    if (!group) continue;
    for (Integer v = 0; v < group->GetVolumesCount(); ++v) {
      TST_LDMVolume* vol = group->GetVolume(v);
      if (!vol) continue;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c) {
        TST_LDMComponent* comp = vol->GetComponents(c);
        if (!comp) continue;
        std::vector<TSL_LDMPartition*> parts;
        for (Integer p = 0; p < comp->GetPartitionsCount(); ++p)
          if (auto* part = comp->GetPartitions(p)) parts.push_back(part);
        // The position among a component's partitions is its column in a stripe or parity layout
        // and its place in a spanned one, so the order decides where reads go. Spanned partitions
        // differ in VolumeOffset; partitions with the same offset are ordered by ComponentIndex.
        std::stable_sort(parts.begin(), parts.end(), [](const TSL_LDMPartition* a, const TSL_LDMPartition* b) {
          if (a->Data.VolumeOffset != b->Data.VolumeOffset) return a->Data.VolumeOffset < b->Data.VolumeOffset;
          return a->Data.ComponentIndex < b->Data.ComponentIndex;
        });
        // All partitions are detached before the first is attached again, so that the component's
        // list is rebuilt in the sorted order. Between the two loops they have no owner.
        for (auto* part : parts) part->SetOwner(nullptr);
        for (auto* part : parts) part->SetOwner(comp);
        for (auto* part : parts) {
          if (!part->Good) continue;
          for (Integer i = 0; i < Drives.GetCount(); ++i) {
            const TDynamicInfo* di = DynamicInfoOf(Drives, i);
            // The first device with the GUID is taken, so of two devices with the same disk
            // identity, such as a disk and its image, the one with the lower index is used.
            if (!di || !di->GotDynamicInfo || !SameDiskGUID(di->DiskId, part->Disk.DiskGUID)) continue;
            part->DiskNo = i;
            part->DiskAssigned = true;
            part->DiskLogicalStart = di->LogicalStart;
            part->DiskItemId = Drives.GetItemIdByIndex(i);
            break;
          }
        }
      }
    }
  }
  for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g) {
    TST_LDMGroup* group = LDMGroups->GetGroups(g);
    if (!group) continue;
    for (Integer v = 0; v < group->GetVolumesCount(); ++v) {
      TST_LDMVolume* vol = group->GetVolume(v);
      if (!vol) continue;
      // Two separate answers: Good means that the tree has as many children as the records
      // announce and every partition has its disk record, while AllDisksFound means that every
      // partition was linked to a device. A volume whose disk is unplugged can thus be Good
      // without all its disks.
      bool all = true, volGood = vol->GetComponentsCount() == vol->Data.ChildrenCount;
      for (Integer c = 0; c < vol->GetComponentsCount(); ++c) {
        TST_LDMComponent* comp = vol->GetComponents(c);
        if (!comp) continue;
        bool good = comp->GetPartitionsCount() == comp->Data.ChildrenCount;
        for (Integer p = 0; p < comp->GetPartitionsCount(); ++p) {
          auto* part = comp->GetPartitions(p);
          if (!part) continue;
          all = all && part->DiskAssigned;
          good = good && part->Good;
        }
        comp->Good = good;
        volGood = volGood && good;
      }
      vol->AllDisksFound = all;
      vol->Good = volGood;
    }
  }
}

void ReadLDMGroups(TDrives& Drives, TST_LDMGroups* LDMGroups) {
  if (!LDMGroups) return;
  for (Integer i = 0; i < Drives.GetCount(); ++i) {
    if (Drives.GetSectorsCount(i) <= LDM_MIN_DISK_SECTORS) continue;
    std::unique_ptr<TST_LDMGroup> group;
    try {
      // The group has no owner while it is being read, so the unique_ptr frees it on each way out:
      // no PRIVHEAD, a copy that is not wanted, or an exception.
      group = std::make_unique<TST_LDMGroup>();
      if (!GetLDMInfoForPhysicalDiskOrDiskImage(Drives, i, *group)) continue;
      TST_LDMGroup* existing = nullptr;
      for (Integer g = 0; g < LDMGroups->GetGroupsCount(); ++g)
        if (auto* other = LDMGroups->GetGroups(g); other && other->GroupId == group->GroupId) {
          existing = other;
          break;
        }
      if (!existing) {
        group.release()->SetOwner(LDMGroups);
      } else if (RecordsCount(existing) < RecordsCount(group.get())) {
        group.release()->SetOwner(LDMGroups);
        delete existing;
      }
    } catch (...) {
      // A device whose database cannot be read is skipped.
    }
  }
  // Linking waits until every device has been read, because a partition may lie on a device that
  // comes later than the one whose database was kept.
  LinkLDMGroups(Drives, LDMGroups);
}

// ---- Apple RAID sets ----------------------------------------------------------------------------------

TGUID AppleRAIDGroupId() {
  TGUID g{0x7A077305, 0x3DEB, 0x4D6E, {0xB4, 0x68, 0xE9, 0xBF, 0x6E, 0x99, 0xB2, 0xDD}};
  return g;
}

bool CheckPartitionForAppleRAID(TDrives& Drives, Integer Index, std::span<const uint8_t> FirstSector,
                                Int64 SectorsCount, Int64 StartSector, TAppleRAIDMembersList& Members) {
  const Cardinal ss = Drives.GetSectorSize(Index);
  // Every field of the binary header lies in its first 96 bytes: the first sector holds them all. A first
  // sector that could not be read holds no header.
  std::vector<uint8_t> head(4096, 0);
  // Two header formats are tried one after the other: the binary one in the first sector and the
  // property list near the end of the partition. A failure of the first does not stop the second.
  const bool haveHead = FirstSector.size() >= 512 && ss >= 512;
  if (haveHead) std::memcpy(head.data(), FirstSector.data(), std::min<size_t>({ss, FirstSector.size(), 4096}));
  if (haveHead && IsAppleRAIDHeaderValid(head.data(), SectorsCount)) {
    auto m = std::make_unique<TAppleRAIDMember>();
    if (m->Init(head.data(), Index, SectorsCount, StartSector)) Members.Add(std::move(m));
  }
  const Int64 at = GetAppleRAIDHeaderSector(ss, SectorsCount);
  if (at < 0 || ss == 0) return false;
  // The sectors that make up 4096 bytes: (512 + 4095) / 512 = 8 for 512-byte sectors and 1 for
  // 4096-byte ones.
  const Int64 n = (Int64(ss) + 4095) / ss;
  // The header position is relative to the partition, whereas ReadSectors counts from the start of
  // the device.
  const Int64 sector = StartSector + at;
  if (sector < 0) return false;
  // At least 4096 bytes even if n sectors come to less, so that the header check has a full block,
  // with zeros at its end.
  std::vector<uint8_t> block(std::max<size_t>(size_t(n) * ss, 4096), 0);
  if (!Drives.ReadSectors(Index, static_cast<TSector>(sector), static_cast<Cardinal>(n), block.data(), nullptr))
    return false;
  if (IsAppleRAIDHeaderV2Valid(block.data(), SectorsCount)) {
    auto m = std::make_unique<TAppleRAIDMember>();
    // A spare holds no part of the set's data, so it is not added; as a member it would upset the
    // building of the set.
    if (m->Init(block.data(), Index, SectorsCount, StartSector) && !m->FSpare) Members.Add(std::move(m));
  }
  return false;
}

namespace {

std::string NarrowName(const std::u16string& W) { return WideToUtf8(W); }

void LinkMemberPartition(TDrives& Drives, TST_LDMVolume* Vol, TSL_LDMPartition* P, const TAppleRAIDMember& M) {
  P->Good = true;
  P->DiskNo = M.FDiskIndex;
  P->DiskAssigned = true;
  P->DiskItemId = Drives.GetItemIdByIndex(M.FDiskIndex);
  // The start given to the partition is already counted from the beginning of the device, and
  // reading adds DiskLogicalStart to it, so this must be 0.
  P->DiskLogicalStart = 0;
  // The volume takes the sector size of its member's device. With several members the one linked
  // last decides.
  Vol->SectorSize = Integer(Drives.GetSectorSize(M.FDiskIndex));
  Vol->DeviceSectorSize = Integer(Drives.GetSectorSize(M.FDiskIndex));
}

// What members must share to belong to one set. Sequence is part of it, so members written at
// different generations of the same array do not end up in one volume.
struct TSetKey {
  TRaidVersion Version;
  TRaidLever Level;
  TGUID Array;
  Int64 Sequence;
  Int64 Count;
  bool operator==(const TSetKey&) const = default;
};

TSetKey KeyOf(const TAppleRAIDMember& M) {
  return {M.FRAIDVersion, M.FRAIDLevel, M.FArrayID, M.FMemberSequenceNumber, M.FMemberCount};
}

}  // namespace

void CreateLDMVolumeForAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_LDMGroup* Group,
                                        TST_SimpleVolumes* Volumes, const TIntegerArray& Positions) {
  // Positions must be indexes into the sorted Members, all with the same TSetKey and with rising
  // FMemberIndex, as ProcessAppleRAIDMembers collects them. The set-wide values are taken from the
  // first of them.
  if (Positions.empty()) return;
  const TAppleRAIDMember& first = *Members.GetMember(Positions[0]);
  auto* vol = new TST_LDMVolume(Group);
  vol->Data.Name = NarrowName(first.FArrayName);
  vol->Data.VolumeType = "gen";
  vol->Data.VolumeState = "ACTIVE";
  vol->Data.VolumeTypeByte = 3;
  vol->Data.ChildrenCount = Integer(Positions.size());
  vol->Data.VolumeGUID = first.FArrayID;
  // The flags are set here because LinkLDMGroups, which sets them for dynamic disks, has run
  // before these volumes exist. The stripe and concat cases clear them when a member is absent.
  vol->Good = true;
  vol->AllDisksFound = true;
  vol->SectorSize = 512;
  vol->DeviceSectorSize = 512;
  auto diskName = [](size_t e) { return "Disk" + std::to_string(e + 1); };
  auto partName = [](size_t e) { return "Disk" + std::to_string(e + 1) + "-0" + std::to_string(e + 1); };
  switch (first.FRAIDLevel) {
    case rlStripe: {
      // The size is in sectors: 1000 chunks of 64 sectors on 2 members give 128000.
      vol->Data.Size = first.FChunkCount * first.FChunkSize * first.FMemberCount;
      auto* comp = new TST_LDMComponent(vol);
      comp->Data.Name = "Stripe-01";
      comp->Data.VolumeState = "ACTIVE";
      comp->Data.ComponentType = COMPONENT_TYPE_STRIPE;
      comp->Data.ChildrenCount = Integer(first.FMemberCount);
      comp->Data.StripeSize = first.FChunkSize;
      comp->Data.NumberOfColumns = comp->Data.ChildrenCount;
      comp->Good = true;
      size_t next = 0;
      // Goes through all columns the set should have, not just the members found, so that each
      // member keeps its column. If members 0 and 2 of three are present, column 0 takes the
      // first, column 1 gets a placeholder while next stays, and column 2 takes the second.
      for (Int64 e = 0; e < first.FMemberCount; ++e) {
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = partName(size_t(e));
        p->Data.Size = first.GetDataSectorsCount();
        p->Data.ComponentIndex = e;
        p->Disk.Name = diskName(size_t(e));
        const TAppleRAIDMember* m = next < Positions.size() ? Members.GetMember(Positions[next]) : nullptr;
        if (m && m->FMemberIndex == e) {
          p->Data.Start = m->GetDataStartSector();
          LinkMemberPartition(Drives, vol, p, *m);
          ++next;
        } else {
          p->Data.Start = 0;
          p->Good = false;
          p->DiskNo = 0;
          // The placeholder is told by DiskAssigned, not by its DiskNo of 0, which is a valid
          // index. ReadSectors_LDMComponent reports such a column as having no disk and fills it
          // with zeros.
          p->DiskAssigned = false;
          p->DiskItemId.clear();
          comp->Good = false;
          vol->Good = false;
          vol->AllDisksFound = false;
        }
      }
      break;
    }
    case rlMirror: {
      vol->Data.Size = first.GetDataSectorsCount();
      // Each member becomes a component of its own with a single partition, which makes it a
      // complete copy for ReadSectors_LDMVolume. If one member cannot be read, the next one is
      // tried.
      for (size_t e = 0; e < Positions.size(); ++e) {
        const TAppleRAIDMember& m = *Members.GetMember(Positions[e]);
        auto* comp = new TST_LDMComponent(vol);
        comp->Data.Name = "Mirror-0" + std::to_string(e);
        comp->Data.VolumeState = "ACTIVE";
        comp->Data.ComponentType = COMPONENT_TYPE_SPANNED;
        comp->Data.ChildrenCount = 1;
        comp->Good = true;
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = "Disk1-01";
        p->Data.Start = m.GetDataStartSector();
        p->Data.Size = m.GetDataSectorsCount();
        p->Disk.Name = "Disk1";
        LinkMemberPartition(Drives, vol, p, m);
        // The member's own volume is not listed twice.
        if (Volumes)
          for (Integer i = 0; i < Volumes->GetVolumesCount(); ++i)
            if (auto* sv = Volumes->GetVolumes(i);
                sv && sv->DiskAssigned && sv->VolumeStart == p->Data.Start && sv->DiskIndex == m.FDiskIndex) {
              // Deleting the volume changes the list that i runs over, so the loop must be left at
              // once.
              delete sv;
              break;
            }
      }
      break;
    }
    case rlConcat: {
      auto* comp = new TST_LDMComponent(vol);
      comp->Data.Name = "Spanned1-01";
      comp->Data.VolumeState = "ACTIVE";
      comp->Data.ComponentType = COMPONENT_TYPE_SPANNED;
      comp->Data.ChildrenCount = Integer(Positions.size());
      // A concatenation gets no placeholders: the members found are laid end to end, and a count
      // that differs from FMemberCount marks the component and the volume as not good.
      comp->Good = Int64(Positions.size()) == first.FMemberCount;
      if (!comp->Good) {
        vol->Good = false;
        vol->AllDisksFound = false;
      }
      vol->Data.Size = 0;
      for (size_t e = 0; e < Positions.size(); ++e) {
        const TAppleRAIDMember& m = *Members.GetMember(Positions[e]);
        auto* p = new TSL_LDMPartition(comp);
        p->Data.Name = partName(e);
        p->Data.Start = m.GetDataStartSector();
        // The running total serves as the member's offset and ends up as the volume size: members
        // of 1000 and 500 sectors get the offsets 0 and 1000, and the volume has 1500.
        p->Data.VolumeOffset = vol->Data.Size;
        p->Data.Size = m.GetDataSectorsCount();
        p->Data.ComponentIndex = Int64(e);
        p->Disk.Name = diskName(e);
        LinkMemberPartition(Drives, vol, p, m);
        vol->Data.Size += p->Data.Size;
      }
      break;
    }
  }
}

void ProcessAppleRAIDMembers(TDrives& Drives, TAppleRAIDMembersList& Members, TST_SimpleVolumes* Volumes,
                             TST_LDMGroups* LDMGroups) {
  if (Members.GetCount() == 0 || !LDMGroups) return;
  auto* group = new TST_LDMGroup(LDMGroups);
  group->GroupId = AppleRAIDGroupId();
  group->GroupName = "Apple RAID";
  // The single walk below needs this order: members of one set next to each other with rising
  // index, and the generation to be used ahead of older ones. It must come before any position is
  // stored in list, as the positions refer to the sorted members.
  Members.Sort();
  TSetKey key = KeyOf(*Members.GetMember(0));
  TIntegerArray list{0};
  Int64 lastIndex = Members.GetMember(0)->FMemberIndex;
  for (Integer i = 1; i < Members.GetCount(); ++i) {
    const TAppleRAIDMember& m = *Members.GetMember(i);
    if (KeyOf(m) == key) {
      // A second member with an index already taken is dropped, so each column is filled once, by
      // the member that sorts first.
      if (m.FMemberIndex > lastIndex) {
        list.push_back(i);
        lastIndex = m.FMemberIndex;
      }
      continue;
    }
    // A new key ends the run. Say array A has members 0 and 1 at its newest generation and again
    // at an older one, then array B follows: the first older member builds A from positions 0 and
    // 1, the list is emptied, the second older member builds nothing, and B starts a new list at
    // position 4.
    if (!list.empty()) CreateLDMVolumeForAppleRAIDMembers(Drives, Members, group, Volumes, list);
    if (m.FArrayID == key.Array) {
      // Older generations (and other kinds) of a set already built are dropped: the key stays, so
      // every later member of that array lands here too.
      list.clear();
    } else {
      key = KeyOf(m);
      list = {i};
      lastIndex = m.FMemberIndex;
    }
  }
  // No change of key follows the last run, so it is built here.
  if (!list.empty()) CreateLDMVolumeForAppleRAIDMembers(Drives, Members, group, Volumes, list);
}

// ---- NT 4.0 fault-tolerant sets -----------------------------------------------------------------------

namespace {

// Orders the members of a set read from the registry value, and sets its Good flag and size.
void FinishNT4Volume(TST_NT4FTVolume* v) {
  std::vector<TSL_NT4FTMember*> members;
  for (Integer i = 0; i < v->GetMembersCount(); ++i)
    if (auto* m = v->GetMembers(i)) members.push_back(m);
  std::stable_sort(members.begin(), members.end(),
                   [](const TSL_NT4FTMember* a, const TSL_NT4FTMember* b) { return a->MemberIndex < b->MemberIndex; });
  // As with LDM partitions, all members are detached and then attached in the new order, since
  // ReadSectors_NT4Volume takes the position of a member as its stripe column.
  for (auto* m : members) m->SetOwner(nullptr);
  for (auto* m : members) m->SetOwner(v);
  const size_t n = members.size();
  // This is true for an empty set as well; for types 0 to 5 the tests on n below turn that into
  // not good.
  bool good = std::all_of(members.begin(), members.end(), [](auto* m) { return m->Partition.DiskAssigned; });
  // The types are the ones ReadSectors_NT4Volume reads: 0 is a mirror, 1 a stripe set, 2 a stripe
  // set with parity, 3 a spanned set, and 4 and 5 a single partition.
  switch (v->VolumeType) {
    case 1:
      good = good && n > 1 && v->StripeSz != 0;
      break;
    case 2:
      good = good && n > 2 && v->StripeSz != 0;
      break;
    case 4:
    case 5:
      good = good && n == 1;
      break;
    case 0:
    case 3:
      good = good && n > 1;
      break;
    default:
      break;
  }
  v->Good = good;
  Int64 size = 0;
  if (n > 0) {
    Int64 smallest = members[0]->Partition.Size, sum = 0;
    for (auto* m : members) {
      smallest = std::min(smallest, m->Partition.Size);
      sum += m->Partition.Size;
    }
    switch (v->VolumeType) {
      case 0:
        size = members[0]->Partition.Size;
        break;
      case 1:
        // Only whole stripes of the smallest member count. With 65536-byte stripes and a smallest
        // member of 1000000 bytes, 15 stripes or 983040 bytes are used on each, so two members
        // give 1966080. With parity, one member's share is taken off.
        size = v->StripeSz ? smallest / v->StripeSz * v->StripeSz * Int64(n) : 0;
        break;
      case 2:
        size = v->StripeSz ? smallest / v->StripeSz * v->StripeSz * Int64(n - 1) : 0;
        break;
      case 3:
      case 4:
      case 5:
        size = sum;
        break;
      default:
        break;
    }
  }
  v->Size = size;
  // With this false, ReadSectors_NT4Volume reads the member disks itself instead of going through
  // a device path of the system.
  v->LogicalFound = false;
}

}  // namespace

void ParseNT4DiskConfiguration(const uint8_t* Value, size_t Size, TST_NT4RegistryVolumes* NT4Volumes,
                               const TFindDiskBySignature& FindDisk) {
  if (!Value || !NT4Volumes || Size < sizeof(TDisk_Config_Header)) return;
  TDisk_Config_Header h;
  std::memcpy(&h, Value, sizeof(h));
  // Comparing Bytes with what remains after Offset, rather than adding the two, cannot overflow,
  // and the first test keeps the subtraction from going below zero.
  auto inside = [&](uint64_t Offset, uint64_t Bytes) { return Offset <= Size && Bytes <= Size - Offset; };
  auto u16 = [&](size_t Off) {
    uint16_t v;
    // The fields are copied out because an offset taken from the value need not be aligned.
    std::memcpy(&v, Value + Off, 2);
    return v;
  };
  auto u32 = [&](size_t Off) {
    uint32_t v;
    std::memcpy(&v, Value + Off, 4);
    return v;
  };
  auto link = [&](TNT4Partition& P) {
    const Integer d = FindDisk ? FindDisk(P.DiskSign) : -1;
    P.DiskAssigned = d >= 0;
    // For a signature that matches no drive, DiskNo is 0 just to hold something; DiskAssigned must
    // be checked before it is used.
    P.DiskNo = d >= 0 ? d : 0;
  };
  auto letter = [](TST_NT4FTVolume* V, const TDiskPartitionInfo& I) {
    V->LetterAssigned = true;
    V->LogicalName = std::string(1, I.DriveLetter ? char(I.DriveLetter) : 'C') + ":";
  };
  std::vector<TST_NT4FTVolume*> made;
  // Plain partitions of every disk.
  if (h.DiskInformationSize != 0 && inside(h.DiskInformationOffset, h.DiskInformationSize) &&
      inside(h.DiskInformationOffset, 4)) {
    // The section starts with 4 bytes whose first two give the number of disks. Each disk then has
    // an 8-byte head, with its partition count at 0 and its signature at 4, followed by 52 bytes
    // per partition; one disk with two partitions thus takes 4 + 8 + 104 = 116 bytes.
    size_t cur = h.DiskInformationOffset;
    const uint16_t disks = u16(cur);
    cur += 4;
    for (uint16_t d = 0; d < disks && inside(cur, 8); ++d) {
      const uint16_t parts = u16(cur);
      const uint32_t signature = u32(cur + 4);
      cur += 8;
      for (uint16_t p = 0; p < parts; ++p) {
        if (!inside(cur, sizeof(TDiskPartitionInfo))) return;
        TDiskPartitionInfo info;
        std::memcpy(&info, Value + cur, sizeof(info));
        cur += sizeof(info);
        // Just type 4 becomes a volume of its own here; the members of fault-tolerant sets are
        // reached through the second section. cur has already moved past the entry, so skipping it
        // keeps the walk in step.
        if (info.FtType != 4) continue;
        auto* v = new TST_NT4FTVolume(NT4Volumes);
        made.push_back(v);
        v->VolumeType = 4;
        v->VolumeState = info.FtState;
        if (info.AssignDriveLetter) letter(v, info);
        auto* m = new TSL_NT4FTMember(v);
        m->State = info.FtState;
        m->MemberIndex = 0;
        m->Partition.Start = info.StartingOffset;
        m->Partition.Size = info.Length;
        m->Partition.DiskSign = signature;
        link(m->Partition);
      }
    }
  }
  // Fault-tolerant sets.
  if (h.FtInformationSize != 0 && inside(h.FtInformationOffset, h.FtInformationSize) &&
      inside(h.FtInformationOffset, 4)) {
    // Laid out like the disk section: 4 bytes with the number of sets, then for each set a 12-byte
    // head and 16 bytes per member.
    size_t cur = h.FtInformationOffset;
    const uint16_t sets = u16(cur);
    cur += 4;
    for (uint16_t s = 0; s < sets && inside(cur, 12); ++s) {
      const uint16_t count = u16(cur);
      const uint16_t type = u16(cur + 2);
      const uint32_t state = u32(cur + 8);
      cur += 12;
      auto* v = new TST_NT4FTVolume(NT4Volumes);
      made.push_back(v);
      v->VolumeType = type;
      v->VolumeState = state;
      // The value gives no stripe size to this code, so striped sets get a fixed 64 KiB, which is
      // 128 sectors when read. It has to be set before FinishNT4Volume, which rounds the size to
      // it and treats 0 as not good.
      v->StripeSz = type == 1 || type == 2 ? 65536 : 0;
      for (uint16_t k = 0; k < count; ++k) {
        if (!inside(cur, sizeof(TFT_Member_Description))) break;
        TFT_Member_Description md;
        std::memcpy(&md, Value + cur, sizeof(md));
        cur += sizeof(md);
        // The offset counts from the start of the whole value, not from this section. A member
        // whose offset leads outside is left out, and the walk goes on with the next description.
        if (!inside(md.OffsetToPartitionInfo, sizeof(TDiskPartitionInfo))) continue;
        TDiskPartitionInfo info;
        std::memcpy(&info, Value + md.OffsetToPartitionInfo, sizeof(info));
        auto* m = new TSL_NT4FTMember(v);
        m->State = md.State;
        // The member's place in the set comes from its partition entry, not from its position in
        // this list; FinishNT4Volume sorts by it.
        m->MemberIndex = info.FtMember;
        m->Partition.Start = info.StartingOffset;
        m->Partition.Size = info.Length;
        // The partition entry carries no disk signature, so it is taken from the member
        // description, and link needs it to find the drive.
        m->Partition.DiskSign = md.Signature;
        link(m->Partition);
        // The first member that has a letter assigned names the set; letters of later members are
        // ignored.
        if (!v->LetterAssigned && info.AssignDriveLetter) letter(v, info);
      }
    }
  }
  // Order, Good flag and size depend on all members of a set and on their links, so this step
  // comes after both sections have been read.
  for (TST_NT4FTVolume* v : made) FinishNT4Volume(v);
}

}  // namespace kw
