// Persistent item identifiers of devices, and where devices lie (extents, source files, host paths).
#include "engine/devices/KWDrivesInterface.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInternal.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

using namespace drives_detail;

// ---- item identifiers ---------------------------------------------------------------------------------

namespace {
// Writes the low n bytes of v, lowest byte first, whatever the host's byte order: 0x1234 with n =
// 2 becomes 34 12. Higher bytes are dropped silently.
void AppendLE(TItemID& id, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) id.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Inverse of AppendLE: it starts at the highest byte and shifts down. It checks no bounds, so
// GetItemIndexById compares the id's length with its layout before each use.
uint64_t ReadLE(const TItemID& id, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | id[at + size_t(i)];
  return v;
}
// Takes the sixteen bytes as they lie in memory, without reordering fields; GUIDAt copies them
// back the same way, so the two must change together.
void AppendGUID(TItemID& id, const TGUID& g) {
  const auto* b = reinterpret_cast<const uint8_t*>(&g);
  id.insert(id.end(), b, b + 16);
}
TGUID GUIDAt(const TItemID& id, size_t at) {
  TGUID g;
  // Copied rather than cast, because the offset inside an id need not be aligned for TGUID. The
  // caller makes sure that sixteen bytes follow.
  std::memcpy(&g, id.data() + at, 16);
  return g;
}
// Whether a volume's GUIDName is a volume path such as \\?\Volume{...}\ (which may still not parse); the
// device node kept there on Linux is none, and such a volume is named by its label, place and size.
bool HasGUIDPath(const std::string& Name) { return Name.find('{') != std::string::npos; }
// The GUID inside a volume path such as \\?\Volume{...}\ ; false when it does not parse.
bool GUIDFromName(const std::string& Name, TGUID& G) {
  const size_t brace = Name.find('{');
  // The brace and the 36 characters after it must exist. In \\?\Volume{ the brace is at 10, so the
  // name needs at least 47 characters. The closing brace itself is not checked.
  if (brace == std::string::npos || Name.size() < brace + 37) return false;
  try {
    G = ParseGUIDText(Name.substr(brace + 1, 36));
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}
// Writes a field of exactly width bytes: a length byte, then the text cut to 10 bytes and padded
// with zeros. With width 13 that leaves at least two padding bytes. The fixed width keeps the
// offsets after it constant; a width below 11 could record a length that does not fit.
void AppendShortText(TItemID& id, const std::string& text, size_t width) {
  const size_t n = std::min<size_t>(text.size(), 10);
  id.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < width - 1; ++i) id.push_back(i < n ? static_cast<uint8_t>(text[i]) : 0);
}
std::string ShortTextAt(const TItemID& id, size_t at, size_t width) {
  // The length byte comes from a stored id, so it is held to the field and to 10; otherwise a
  // damaged id could make the text run into the next fields.
  const size_t n = std::min<size_t>(id[at], std::min<size_t>(10, width - 1));
  return std::string(reinterpret_cast<const char*>(id.data() + at + 1), n);
}
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
// The identity of an image or a disk copy.
const TGUID* DiskGUIDOf(const TIndexEntry& e) {
  if (e.Kind == INDEX_DISK_IMAGE)
    if (auto* im = As<TST_DiskImage>(e)) return &im->FImageGUID;
  if (e.Kind == INDEX_DISK_COPY)
    if (auto* c = As<TST_DiskCopy>(e)) return &c->DiskCopyGUID();
  // Reached for other kinds and for an item that is not of the class its kind implies. Callers
  // take null as having no identity.
  return nullptr;
}
}  // namespace

// An id is a kind byte, a form byte and a payload whose layout depends on both. GetItemIndexById
// reads the same offsets, so a changed width or order must be changed there too, and ids stored
// earlier would stop matching. Invalid, deleted and empty entries give an empty id.
TItemID TDrives::GetItemIdByIndex(Integer Index) const {
  TItemID id;
  if (!ValidIndex(Index)) return id;
  const TIndexEntry& e = FIndex[size_t(Index)];
  if (e.Kind == INDEX_DELETED || !e.Item) return id;
  id.push_back(static_cast<uint8_t>(e.Kind));
  switch (e.Kind) {
    case INDEX_PHYSICAL: {
      auto* d = As<TST_PhysicalDrive>(e);
      if (!d) return {};
      // The strongest identity available wins: the serial number, then the dynamic disk's GUID,
      // then size and geometry. The serial comes last and has no length, so it runs from offset 14
      // to the end of the id.
      if (!d->SerialNumber.empty()) {
        id.push_back(ITEMID_SERIALNUMBER);
        AppendLE(id, uint64_t(d->SectCnt), 8);
        AppendLE(id, d->Signature, 4);
        id.insert(id.end(), d->SerialNumber.begin(), d->SerialNumber.end());
      } else if (d->DynInfo.GotDynamicInfo) {
        id.push_back(ITEMID_GUID);
        AppendGUID(id, d->DynInfo.DiskId);
      } else {
        // Fields start at 2 (index), 6, 10 and 14 (C, H, S), 18 (sector count), 26 (signature) and
        // 30 (zeros), 34 bytes in all. The index is only a hint for the lookup, as it can change
        // when the tree is rebuilt.
        id.push_back(ITEMID_DRIVE_CONFIG);
        AppendLE(id, uint32_t(Index), 4);
        AppendLE(id, d->C, 4);
        AppendLE(id, d->H, 4);
        AppendLE(id, d->S, 4);
        AppendLE(id, uint64_t(d->SectCnt), 8);
        AppendLE(id, d->Signature, 4);
        AppendLE(id, 0, 4);
      }
      break;
    }
    case INDEX_SIMPLE: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (!v) return {};
      if (HasGUIDPath(v->GUIDName)) {
        id.push_back(ITEMID_GUID);
        TGUID g{};
        // A path that does not parse is stored as a zero GUID, so the id still has its 18 bytes.
        if (!GUIDFromName(v->GUIDName, g)) g = TGUID{};
        AppendGUID(id, g);
      } else {
        // Fields start at 2 (name), 13 (Sys), 26 (start), 34 (size) and 42 (disk flag); seven
        // zeros follow, and the disk's own id starts at 50.
        id.push_back(ITEMID_VOLUME_INFO);
        AppendShortText(id, v->Name, 11);
        AppendShortText(id, v->Sys, 13);
        AppendLE(id, uint64_t(v->VolumeStart), 8);
        AppendLE(id, uint64_t(v->VolumeSize), 8);
        TItemID disk;
        // The disk's id is nested by calling this method again. When the volume has no usable disk
        // or the disk has no id, the flag is 0 and the lookup does not compare disks.
        if (v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) disk = GetItemIdByIndex(v->DiskIndex);
        id.push_back(disk.empty() ? 0 : 1);
        AppendLE(id, 0, 7);
        id.insert(id.end(), disk.begin(), disk.end());
      }
      break;
    }
    case INDEX_LDM:
    case INDEX_USER: {
      auto* v = As<TST_LDMVolume>(e);
      if (!v) return {};
      id.push_back(ITEMID_GUID);
      // LDM and user volumes share this form and class; the kind byte alone keeps them apart.
      AppendGUID(id, v->Data.VolumeGUID);
      break;
    }
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      if (!v) return {};
      // The header takes 14 bytes: type at 2, size at 4, member count at 12. Each member then
      // takes 24 bytes, so a set of two gives an id of 62 bytes.
      id.push_back(ITEMID_VOLUME_INFO);
      AppendLE(id, v->VolumeType & 0xFFFF, 2);
      AppendLE(id, uint64_t(v->Size), 8);
      AppendLE(id, uint16_t(v->GetMembersCount()), 2);
      for (Integer m = 0; m < v->GetMembersCount(); ++m) {
        // A missing member still fills its 24 bytes with zeros, so the members after it keep their
        // offsets. The lookup does not match a set with a missing member.
        auto* mem = v->GetMembers(m);
        AppendLE(id, uint64_t(mem ? mem->Partition.Start : 0), 8);
        AppendLE(id, uint64_t(mem ? mem->Partition.Size : 0), 8);
        AppendLE(id, mem ? mem->Partition.DiskSign : 0, 4);
        AppendLE(id, 0, 4);
      }
      break;
    }
    case INDEX_LOST_VOLUME: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (!v) return {};
      // The name is kept whole and ends with the id. An empty name leaves two bytes, which
      // GetItemIndexById refuses.
      id.push_back(ITEMID_GUIDSTR);
      id.insert(id.end(), v->GUIDName.begin(), v->GUIDName.end());
      break;
    }
    case INDEX_DISK_IMAGE:
    case INDEX_DISK_COPY: {
      const TGUID* g = DiskGUIDOf(e);
      if (!g) return {};
      id.push_back(ITEMID_GUID);
      AppendGUID(id, *g);
      break;
    }
    default:
      // Returns an empty id instead of the one that already holds the kind byte.
      return {};
  }
  return id;
}

// Picks a branch by the pair of kind and form, checks the length that layout needs, then scans the
// index in order and returns the first match. -1 means malformed or not present.
Integer TDrives::GetItemIndexById(const TItemID& Id) const {
  // Two bytes hold only kind and form, with nothing to compare.
  if (Id.size() <= 2 || Id[0] > 8) return -1;
  const Integer kind = Id[0];
  const Byte form = Id[1];
  // Gives null for entries of other kinds, so the loops below can test the result directly.
  auto physical = [&](Integer i) -> TST_PhysicalDrive* {
    return FIndex[size_t(i)].Kind == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(FIndex[size_t(i)]) : nullptr;
  };
  if (kind == INDEX_PHYSICAL && form == ITEMID_DRIVE_CONFIG) {
    if (Id.size() < 34) return -1;
    const Integer hint = static_cast<Integer>(ReadLE(Id, 2, 4));
    auto same = [&](const TST_PhysicalDrive* d) {
      return d && d->C == ReadLE(Id, 6, 4) && d->H == ReadLE(Id, 10, 4) && d->S == ReadLE(Id, 14, 4) &&
             uint64_t(d->SectCnt) == ReadLE(Id, 18, 8) && d->Signature == ReadLE(Id, 26, 4);
    };
    // The stored position is tried first, which tells apart drives with equal geometry, size and
    // signature. If another device is there now, the scan takes the first drive that fits.
    // ValidIndex must come before physical, since the hint comes from the id.
    if (ValidIndex(hint) && same(physical(hint))) return hint;
    for (Integer i = 0; i < GetCount(); ++i)
      if (same(physical(i))) return i;
    return -1;
  }
  if (kind == INDEX_PHYSICAL && form == ITEMID_SERIALNUMBER) {
    // Fourteen bytes of fixed fields and at least one character of the serial.
    if (Id.size() < 15) return -1;
    const std::string serial(Id.begin() + 14, Id.end());
    for (Integer i = 0; i < GetCount(); ++i)
      if (auto* d = physical(i); d && d->SerialNumber == serial && uint64_t(d->SectCnt) == ReadLE(Id, 2, 8) &&
                                 d->Signature == ReadLE(Id, 10, 4))
        return i;
    return -1;
  }
  if (kind == INDEX_PHYSICAL && form == ITEMID_GUID) {
    if (Id.size() < 18) return -1;
    // The disk's GUID is accepted as it stands or after SwapGUIDFields on either side.
    const TGUID g = GUIDAt(Id, 2);
    for (Integer i = 0; i < GetCount(); ++i)
      if (auto* d = physical(i); d && d->DynInfo.GotDynamicInfo &&
                                 (d->DynInfo.DiskId == g || SwapGUIDFields(d->DynInfo.DiskId) == g ||
                                  d->DynInfo.DiskId == SwapGUIDFields(g)))
        return i;
    return -1;
  }
  if (kind == INDEX_SIMPLE && form == ITEMID_GUID) {
    if (Id.size() < 18) return -1;
    const TGUID g = GUIDAt(Id, 2);
    for (Integer i = 0; i < GetCount(); ++i) {
      if (FIndex[size_t(i)].Kind != INDEX_SIMPLE) continue;
      TGUID vg;
      // Compares parsed GUIDs, not path text, so letter case or a trailing backslash does not
      // matter. vg is set only when GUIDFromName succeeds, so the order of the tests counts.
      if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(i)]);
          v && !v->GUIDName.empty() && GUIDFromName(v->GUIDName, vg) && vg == g)
        return i;
    }
    return -1;
  }
  if (kind == INDEX_SIMPLE && form == ITEMID_VOLUME_INFO) {
    // The fixed part is 2 + 11 + 13 + 8 + 8 + 1 + 7 = 50 bytes. A nested disk id needs at least
    // three more, and since it may not be a simple volume's, the call goes just one level deep.
    if (Id.size() < 50) return -1;
    // The disk's own id follows; a volume id there would only nest further, so it names nothing.
    const Integer disk =
        Id.size() > 52 && Id[50] != INDEX_SIMPLE ? GetItemIndexById(TItemID(Id.begin() + 50, Id.end())) : -1;
    const std::string name = ShortTextAt(Id, 2, 11), sys = ShortTextAt(Id, 13, 13);
    const Int64 start = static_cast<Int64>(ReadLE(Id, 26, 8)), size = static_cast<Int64>(ReadLE(Id, 34, 8));
    const bool assigned = Id[42] != 0;
    // Stored texts are cut to 10 bytes, so a live name has to begin with the stored one:
    // "BackupDisk2" is stored as "BackupDisk" and still matches. An empty stored text would be a
    // prefix of everything, so it matches only an empty name.
    auto textMatch = [](const std::string& stored, const std::string& live) {
      return stored.empty() ? live.empty() : StartsWith(live, stored);
    };
    for (Integer i = 0; i < GetCount(); ++i) {
      if (FIndex[size_t(i)].Kind != INDEX_SIMPLE) continue;
      auto* v = As<TSL_SimpleVolume>(FIndex[size_t(i)]);
      if (v && v->VolumeStart == start && v->VolumeSize == size && textMatch(name, v->Name) && textMatch(sys, v->Sys) &&
          (!assigned || (v->DiskAssigned && v->DiskIndex == disk)))
        return i;
    }
    return -1;
  }
  if ((kind == INDEX_LDM || kind == INDEX_USER) && form == ITEMID_GUID) {
    if (Id.size() < 18) return -1;
    const TGUID g = GUIDAt(Id, 2);
    for (Integer i = 0; i < GetCount(); ++i)
      if (FIndex[size_t(i)].Kind == kind)
        if (auto* v = As<TST_LDMVolume>(FIndex[size_t(i)]); v && v->Data.VolumeGUID == g) return i;
    return -1;
  }
  if (kind == INDEX_FTNT4 && form == ITEMID_VOLUME_INFO) {
    if (Id.size() < 14) return -1;
    const uint64_t members = ReadLE(Id, 12, 2);
    // The count comes from the id itself, so the length is checked again before the members are
    // read. It has 16 bits, so the product cannot overflow.
    if (Id.size() < 14 + 24 * members) return -1;
    for (Integer i = 0; i < GetCount(); ++i) {
      if (FIndex[size_t(i)].Kind != INDEX_FTNT4) continue;
      auto* v = As<TST_NT4FTVolume>(FIndex[size_t(i)]);
      if (!v || (v->VolumeType & 0xFFFF) != ReadLE(Id, 2, 2) || uint64_t(v->Size) != ReadLE(Id, 4, 8) ||
          uint64_t(v->GetMembersCount()) != members)
        continue;
      bool all = true;
      for (uint64_t m = 0; m < members && all; ++m) {
        auto* mem = v->GetMembers(Integer(m));
        // The first member is at 14, the second at 38. The four zero bytes that end each member
        // are not compared.
        const size_t at = 14 + 24 * m;
        all = mem && uint64_t(mem->Partition.Start) == ReadLE(Id, at, 8) &&
              uint64_t(mem->Partition.Size) == ReadLE(Id, at + 8, 8) && mem->Partition.DiskSign == ReadLE(Id, at + 16, 4);
      }
      if (all) return i;
    }
    return -1;
  }
  if (kind == INDEX_LOST_VOLUME && form == ITEMID_GUIDSTR) {
    const std::string text(Id.begin() + 2, Id.end());
    for (Integer i = 0; i < GetCount(); ++i)
      if (FIndex[size_t(i)].Kind == INDEX_LOST_VOLUME)
        if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(i)]); v && v->GUIDName == text) return i;
    return -1;
  }
  if ((kind == INDEX_DISK_IMAGE || kind == INDEX_DISK_COPY) && form == ITEMID_GUID) {
    if (Id.size() < 18) return -1;
    const TGUID g = GUIDAt(Id, 2);
    for (Integer i = 0; i < GetCount(); ++i)
      if (FIndex[size_t(i)].Kind == kind)
        if (const TGUID* own = DiskGUIDOf(FIndex[size_t(i)]); own && *own == g) return i;
    return -1;
  }
  // Reached when the form does not belong to the kind.
  return -1;
}

// ---- where devices lie --------------------------------------------------------------------------------

namespace {
// Both ends are inclusive: first 63 and count 1000 give 63 to 1062. A count of 0 gives a last
// sector just before the first.
TPartExtent ExtentOf(Integer Disk, Int64 First, Int64 Count) {
  return {Disk, First, Clamp64(__int128(First) + Count - 1)};
}
}  // namespace

// Extents count in sectors of the disk they name by its index. A volume that is not tied to a disk
// gives an empty list.
TPartsArray TDrives::GetExtentList(Integer Index) const {
  TPartsArray r;
  if (!ValidIndex(Index)) return r;
  const TIndexEntry& e = FIndex[size_t(Index)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e)) r.push_back(ExtentOf(Index, 0, d->SectCnt));
      break;
    case INDEX_SIMPLE:
      if (auto* v = As<TSL_SimpleVolume>(e); v && v->DiskAssigned)
        r.push_back(ExtentOf(v->DiskIndex, v->VolumeStart, v->VolumeSize));
      break;
    case INDEX_LDM:
    case INDEX_USER:
      // A partition's data lie at Data.Start + DiskLogicalStart on its disk.
      if (auto* v = As<TST_LDMVolume>(e))
        ForEachPartition(*v, [&](const TSL_LDMPartition& p) {
          if (p.DiskAssigned)
            r.push_back(ExtentOf(p.DiskNo, Clamp64(__int128(p.Data.Start) + p.DiskLogicalStart), p.Data.Size));
        });
      break;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e))
        ForEachMember(*v, [&](const TNT4Partition& p) {
          // Start and size are in bytes here. Start 32256 and size 1048576 give sectors 63 to
          // 2110: the end is divided as a whole and then lowered by one.
          if (p.DiskAssigned)
            r.push_back({p.DiskNo, p.Start / 512, Clamp64((__int128(p.Start) + p.Size) / 512 - 1)});
        });
      break;
    case INDEX_LOST_VOLUME:
      // The whole disk counts for a lost volume, not only the volume's own place on it.
      if (auto* v = As<TSL_SimpleVolume>(e); v && v->DiskAssigned && IsVolumeContainer(v->DiskIndex))
        return GetExtentList(v->DiskIndex);
      break;
    case INDEX_DISK_COPY:
      // The copied sectors are kept on the carrier: saving onto it would overwrite them.
      if (auto* c = As<TST_DiskCopy>(e); c && c->ParentDiskAssigned() && IsCopyCarrier(c->ParentDiskIndex()))
        return GetExtentList(c->ParentDiskIndex());
      break;
    default:
      break;
  }
  return r;
}

// Two extents meet when the start of one lies inside the other on the same disk index. As the ends
// are inclusive, 0 to 99 and 100 to 199 do not meet, but 0 to 100 and 100 to 199 do.
bool TDrives::ExtentsIntersect(const TPartsArray& A, const TPartsArray& B) {
  for (const auto& a : A)
    for (const auto& b : B)
      if (a.Disk == b.Disk && ((a.First >= b.First && a.First <= b.Last) || (b.First >= a.First && b.First <= a.Last)))
        return true;
  return false;
}

// Collects the files or device nodes a device is read from, going down through the disk under a
// volume or copy. A name can come twice, since a volume's disk is reached both directly and
// through its extents.
std::vector<std::string> TDrives::GetSourceFiles(Integer Index) const {
  std::vector<std::string> r;
  if (!ValidIndex(Index)) return r;
  const TIndexEntry& e = FIndex[size_t(Index)];
  if (auto* im = As<TST_DiskImage>(e)) {
    r = im->FFilesList;
    if (!im->FMainFile.empty()) r.push_back(im->FMainFile);
  } else if (auto* d = As<TST_PhysicalDrive>(e)) {
    if (!d->NTInterface.empty()) r.push_back(d->NTInterface);
    if (!d->AltInterface.empty()) r.push_back(d->AltInterface);
  } else if (auto* c = As<TST_DiskCopy>(e)) {
    if (c->ParentDiskAssigned() && IsCopyCarrier(c->ParentDiskIndex())) r = GetSourceFiles(c->ParentDiskIndex());
  } else if (auto* v = As<TSL_SimpleVolume>(e)) {
    if (v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) r = GetSourceFiles(v->DiskIndex);
    else if (const std::string& node = VolumeDevicePath(v->LogicalName, v->GUIDName); !node.empty())
      r.push_back(node);
  }
  // Volumes spread over several disks get their sources here. A physical drive's extent names the
  // drive itself, so without the test against Index the call would never end.
  for (const auto& p : GetExtentList(Index))
    if (p.Disk != Index && (GetItemType(p.Disk) == INDEX_PHYSICAL || GetItemType(p.Disk) == INDEX_DISK_IMAGE))
      for (auto& f : GetSourceFiles(p.Disk)) r.push_back(f);
  return r;
}

namespace {
// The whole-disk device and 512-byte extent of the block device that holds Path, from sysfs.
bool PathDeviceExtent(const std::string& Path, dev_t& Disk, Int64& First, Int64& Last, dev_t& Dev) {
  struct stat st {};
  std::string p = Path;
  // The path may not exist yet, so the nearest existing parent stands in for it: for
  // /mnt/new/a.img it tries that, then /mnt/new, then /mnt, then the root. A relative name without
  // a slash falls back to the current directory.
  while (stat(p.c_str(), &st) != 0) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      if (stat(slash == 0 ? "/" : ".", &st) != 0) return false;
      break;
    }
    p.resize(slash);
  }
  Dev = st.st_dev;
  char sys[96];
  snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
  auto readNumber = [](const std::string& file, Int64& v) {
    FILE* f = fopen(file.c_str(), "re");
    if (!f) return false;
    long long x = 0;
    const bool ok = fscanf(f, "%lld", &x) == 1;
    fclose(f);
    v = x;
    return ok;
  };
  Int64 size = 0, start = 0;
  // File systems without a block device behind them, such as tmpfs, have no such entry; the caller
  // then answers DRCMP_UNKNOWN.
  if (!readNumber(std::string(sys) + "/size", size)) return false;
  // Only partitions have a "partition" file. Its number is read just as a test and is overwritten
  // at once by the start sector.
  if (readNumber(std::string(sys) + "/partition", start) && readNumber(std::string(sys) + "/start", start)) {
    // The entry is a link into the device tree, where a partition's directory lies inside its
    // disk's, so ".." leads to the whole disk.
    FILE* f = fopen((std::string(sys) + "/../dev").c_str(), "re");
    if (!f) return false;
    unsigned a = 0, b = 0;
    const bool ok = fscanf(f, "%u:%u", &a, &b) == 2;
    fclose(f);
    if (!ok) return false;
    Disk = makedev(a, b);
  } else {
    Disk = st.st_dev;
    // Clears a partition number that may be left from the test above.
    start = 0;
  }
  First = start;
  Last = start + size - 1;
  return true;
}

dev_t DeviceNumberOf(const std::string& Node) {
  struct stat st {};
  // Regular files, such as those of an image, give 0 as well, because only block devices have a
  // number to compare.
  if (Node.empty() || stat(Node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  return st.st_rdev;
}
}  // namespace

// Answers from the strongest finding down: DRCMP_SAME when the path's file system is on one of the
// drive's own nodes, DRCMP_INTERSECTION when only the sectors overlap, then DRCMP_DIFFERENT.
// DRCMP_UNKNOWN means the path could not be placed on a block device.
Integer TDrives::ComparePathWithDrive(const std::string& Path, Integer DriveIndex) const {
  if (Path.empty() || !ValidIndex(DriveIndex)) return DRCMP_UNKNOWN;
  dev_t disk = 0, dev = 0;
  Int64 first = 0, last = 0;
  if (!PathDeviceExtent(Path, disk, first, last, dev)) return DRCMP_UNKNOWN;
  // The path's file system is read directly through the device's own node.
  for (const auto& f : GetSourceFiles(DriveIndex))
    if (DeviceNumberOf(f) == dev) return DRCMP_SAME;
  // Otherwise compare extents on the physical drives, in 512-byte units as sysfs gives them.
  for (const auto& x : GetExtentList(DriveIndex)) {
    auto* d = GetItemType(x.Disk) == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(FIndex[size_t(x.Disk)]) : nullptr;
    if (!d) continue;
    const std::string node = !d->AltInterface.empty() ? d->AltInterface : d->NTInterface;
    // Disks are matched by device number, so two different node names of one disk still agree.
    if (DeviceNumberOf(node) != disk) continue;
    // Extents count in the disk's sectors. With 4096-byte sectors the unit is 8, and sectors 10 to
    // 19 become 80 to 159; adding one before multiplying takes in all of the last sector.
    const Int64 unit = std::max<Int64>(1, GetSectorSize(x.Disk) / 512);
    const Int64 a = Clamp64(__int128(x.First) * unit), b = Clamp64((__int128(x.Last) + 1) * unit - 1);
    if ((a >= first && a <= last) || (first >= a && first <= b)) return DRCMP_INTERSECTION;
  }
  return DRCMP_DIFFERENT;
}

}  // namespace kw
