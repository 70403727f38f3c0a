// The device tree's node classes and their stored layouts, the unit helpers and the unit's start-up.
#include "engine/devices/KWDrivesInterface.h"

#include <array>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInternal.h"

namespace kw {

using namespace drives_detail;

// ---- unit helpers -------------------------------------------------------------------------------------

void StreamWriteItemId(TStream& Stream, const TItemID& Id) {
  // The length goes out even when it is zero, because StreamReadItemId starts by reading it. An
  // empty id is therefore stored as the count 0 with no bytes after it.
  StreamWriteInteger(Stream, static_cast<Integer>(Id.size()));
  // WriteBuffer is skipped for an empty vector, whose data() may be null.
  if (!Id.empty()) Stream.WriteBuffer(Id.data(), static_cast<Int64>(Id.size()));
}

// Reads the count and then that many raw bytes, the layout StreamWriteItemId produces. A zero or
// negative count gives an empty id and consumes nothing beyond the count itself.
TItemID StreamReadItemId(TStream& Stream) {
  const Integer n = StreamReadInteger(Stream);
  TItemID id;
  if (n <= 0) return id;
  // The check has to come before the resize: n comes straight from the stream, and a damaged value
  // would otherwise decide how much memory is allocated.
  CheckBytesLeft(Stream, n);
  id.resize(size_t(n));
  Stream.ReadBuffer(id.data(), n);
  return id;
}

// The field order here is the stored format, with no version number of its own. Any change must be
// made in StreamReadDynamicInfo as well, and it affects the layouts of both TST_LDMVolume and
// TST_PhysicalDrive, which embed this record.
void StreamWriteDynamicInfo(TStream& Stream, const TDynamicInfo& Info) {
  StreamWriteBoolean(Stream, Info.GotDynamicInfo);
  StreamWriteGUID(Stream, Info.DiskId);
  StreamWriteGUID(Stream, Info.GroupId);
  StreamWriteGUID(Stream, Info.HostId);
  StreamWriteString(Stream, Info.GroupName);
  StreamWriteInt64(Stream, Info.LogicalStart);
  StreamWriteInt64(Stream, Info.LogicalSize);
}

// Each read is its own statement because the order of the calls must match StreamWriteDynamicInfo
// exactly. Folding them into one function call's arguments would leave that order unspecified.
TDynamicInfo StreamReadDynamicInfo(TStream& Stream) {
  TDynamicInfo i;
  i.GotDynamicInfo = StreamReadBoolean(Stream);
  i.DiskId = StreamReadGUID(Stream);
  i.GroupId = StreamReadGUID(Stream);
  i.HostId = StreamReadGUID(Stream);
  i.GroupName = StreamReadString(Stream);
  i.LogicalStart = StreamReadInt64(Stream);
  i.LogicalSize = StreamReadInt64(Stream);
  return i;
}

// Gives two uppercase hex digits per byte, high nibble first and without separators, so the bytes
// 0x0A, 0xFF become "0AFF". An empty id gives an empty string.
std::string ItemIdToStr(const TItemID& Id) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (uint8_t b : Id) {
    r.push_back(hex[b >> 4]);
    r.push_back(hex[b & 15]);
  }
  return r;
}

namespace {
// Guards the shared generator below, and must be held for every use of it, seeding included. As a
// function-local static it is constructed on first call, so it is usable even during the start-up
// of other statics.
std::mutex& RandomLock() {
  static std::mutex m;
  return m;
}
// One generator serves the whole process. It is seeded on first use, so RandomGUID works before
// RegisterKWDrivesInterface has run. std::mt19937 has no locking of its own, hence RandomLock.
std::mt19937& RandomGenerator() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}
}  // namespace

// Fills all 16 bytes of G with random values. No version or variant bits are set, so the result
// does not mark itself as a standard random GUID.
void RandomGUID(TGUID& G) {
  // The lock covers the whole loop, so the bytes of one GUID come from consecutive draws and are
  // not interleaved with those of another thread.
  std::lock_guard<std::mutex> lock(RandomLock());
  uint8_t b[16];
  // The distribution works on int because the standard does not allow character-sized types here;
  // each draw is narrowed to a byte afterwards.
  std::uniform_int_distribution<int> d(0, 255);
  for (auto& x : b) x = static_cast<uint8_t>(d(RandomGenerator()));
  std::memcpy(&G, b, 16);
}

std::string GUIDToText(const TGUID& G) {
  char buf[64];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0], G.D4[1],
           G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return buf;
}

// Sectors count from 1, heads and cylinders from 0. With 16 heads and 63 sectors per track, sector
// 5000 gives S = 5000 % 63 + 1 = 24, H = 79 % 16 = 15 and C = 5000 / 1008 = 4.
void LBAToCHS(Cardinal Sector, Cardinal Heads, Cardinal SectorsPerTrack, Cardinal& C, Cardinal& H, Cardinal& S) {
  // Avoids a division by zero. C, H and S are left untouched in this case, so the caller must have
  // given them values beforehand.
  if (Heads == 0 || SectorsPerTrack == 0) return;
  S = Sector % SectorsPerTrack + 1;
  H = (Sector / SectorsPerTrack) % Heads;
  C = Sector / (Heads * SectorsPerTrack);
}

// The inverse of LBAToCHS for the same geometry: with 16 heads and 63 sectors, 4/15/24 gives (4 *
// 16 + 15) * 63 + 24 - 1 = 5000.
Cardinal CHSToLBA(Cardinal Heads, Cardinal SectorsPerTrack, Cardinal C, Cardinal H, Cardinal S) {
  // An all-zero address is mapped to sector 0. Without this test the unsigned S - 1 would wrap
  // round to the largest Cardinal.
  if (C == 0 && H == 0 && S == 0) return 0;
  return (C * Heads + H) * SectorsPerTrack + S - 1;
}

// Strips a tree down to its LDM nodes. Partitions are kept as they are; components, volumes and
// groups are kept but cleaned recursively; other children are deleted, along with whatever their
// destructors own. Pointers to such children must not be used after the call.
void ClearNonLDMChildren(TStaticTree* Node) {
  // Runs from the last child to the first because a deleted child removes itself from Node and
  // shifts the ones after it. With children 0, 1, 2, deleting 1 moves old 2 into its place, but 2
  // has been handled already and 0 keeps its index.
  for (Integer i = Node->GetChildrensCount() - 1; i >= 0; --i) {
    TStaticLeaf* c = Node->GetChildren(i);
    // Partitions are leaves, so there is nothing below them to clean.
    if (dynamic_cast<TSL_LDMPartition*>(c)) continue;
    if (auto* t = dynamic_cast<TStaticTree*>(c);
        t && (dynamic_cast<TST_LDMComponent*>(c) || dynamic_cast<TST_LDMVolume*>(c) || dynamic_cast<TST_LDMGroup*>(c))) {
      ClearNonLDMChildren(t);
      continue;
    }
    delete c;  // detaches itself from Node
  }
}

namespace {

// The storage facts and icon names that drives and simple volumes both keep, in their stored order.
template <class T>
void WriteStorageInfo(TStream& S, const T& N) {
  StreamWriteBoolean(S, N.ntAdapter_InfoOk);
  StreamWriteInteger(S, N.ntAdapter_MaximumTransferLength);
  StreamWriteInteger(S, N.ntAdapter_AlignmentMask);
  StreamWriteBoolean(S, N.ntAdapter_AdapterUsesPio);
  StreamWriteByte(S, N.ntAdapter_BusType);
  StreamWriteBoolean(S, N.ntDevice_RemovableMedia);
}
// Must read in the order WriteStorageInfo writes. Callers go through here only for stored version
// 1 or later; for version 0 the values from ClearStorageInfo stand.
template <class T>
void ReadStorageInfo(TStream& S, T& N) {
  N.ntAdapter_InfoOk = StreamReadBoolean(S);
  // Cardinal fields are written through the Integer helper, so the cast back restores values whose
  // top bit is set. The other unsigned fields in this unit are handled the same way.
  N.ntAdapter_MaximumTransferLength = static_cast<Cardinal>(StreamReadInteger(S));
  N.ntAdapter_AlignmentMask = static_cast<Cardinal>(StreamReadInteger(S));
  N.ntAdapter_AdapterUsesPio = StreamReadBoolean(S);
  N.ntAdapter_BusType = StreamReadByte(S);
  N.ntDevice_RemovableMedia = StreamReadBoolean(S);
}
// Gives the fields a defined state before the version tests, so an object that is loaded again
// does not keep facts from its earlier contents.
template <class T>
void ClearStorageInfo(T& N) {
  N.ntAdapter_InfoOk = false;
  N.ntAdapter_MaximumTransferLength = N.ntAdapter_AlignmentMask = 0;
  N.ntAdapter_AdapterUsesPio = false;
  N.ntAdapter_BusType = 0;
  N.ntDevice_RemovableMedia = false;
}
// The single list that fixes which icon names are stored and in what order; writing, reading and
// clearing all loop over it. Changing it alters the stored layout of drives and simple volumes
// alike. For a const node T is deduced as const, so the array then holds pointers to const
// strings.
template <class T>
auto IconNames(T& N) {
  return std::array{&N.osxIconBundle, &N.osxIconFile, &N.osxAltIconBundle, &N.osxAltIconFile, &N.osxIconPath};
}
template <class T>
void WriteIconNames(TStream& S, const T& N) {
  for (const std::string* t : IconNames(N)) StreamWriteString(S, *t);
}
template <class T>
void ReadIconNames(TStream& S, T& N) {
  for (std::string* t : IconNames(N)) *t = StreamReadString(S);
}
template <class T>
void ClearIconNames(T& N) {
  for (std::string* t : IconNames(N)) t->clear();
}
}  // namespace

// ---- node classes -------------------------------------------------------------------------------------

const TStaticClass TSL_LDMPartition::Class = {"TSL_LDMPartition", CLSCD_LDMPartition, 1, "LDM Partition",
                                              &TStaticLeaf::Class, &CreateStaticObject<TSL_LDMPartition>};
// In these records the number after the class code is the layout version. Where a loader tests
// V(Class), it matches the highest version tested: 2 for TST_LDMVolume, 3 for TST_PhysicalDrive, 4
// for TSL_SimpleVolume. A new stored field needs a higher number here, a write at the end of
// SaveToStream and a guarded read with a default in LoadFromStream.
const TStaticClass TST_LDMComponent::Class = {"TST_LDMComponent", CLSCD_LDMComponent, 1, "LDM Component",
                                              &TStaticTree::Class, &CreateStaticObject<TST_LDMComponent>};
// Parents are linked by address, so it does not matter whether the parent's record, possibly in
// another unit, has been initialised yet.
const TStaticClass TST_LDMVolume::Class = {"TST_LDMVolume", CLSCD_LDMVolume, 2, "LDM Volume", &TStaticTree::Class,
                                           &CreateStaticObject<TST_LDMVolume>};
const TStaticClass TST_LDMGroup::Class = {"TST_LDMGroup", CLSCD_LDMGroup, 0, "LDM Group", &TStaticTree::Class,
                                          &CreateStaticObject<TST_LDMGroup>};
const TStaticClass TSL_NT4FTMember::Class = {"TSL_NT4FTMember", CLSCD_NT4FTMember, 0, "NT 4.0 Registry Member",
                                             &TStaticLeaf::Class, &CreateStaticObject<TSL_NT4FTMember>};
const TStaticClass TST_NT4FTVolume::Class = {"TST_NT4FTVolume", CLSCD_NT4FTVolume, 0, "NT 4.0 Registry Volume",
                                             &TStaticTree::Class, &CreateStaticObject<TST_NT4FTVolume>};
const TStaticClass TSL_SimpleVolume::Class = {"TSL_SimpleVolume", CLSCD_SimpleVolume, 4, "Simple Volume",
                                              &TStaticLeaf::Class, &CreateStaticObject<TSL_SimpleVolume>};
const TStaticClass TST_PhysicalDrive::Class = {"TST_PhysicalDrive", CLSCD_PhysicalDrive, 3, "Physical Drive",
                                               &TStaticTree::Class, &CreateStaticObject<TST_PhysicalDrive>};
const TStaticClass TST_PhysicalDrives::Class = {"TST_PhysicalDrives", CLSCD_PhysicalDrives, 0, "Physical Drives",
                                                &TStaticTree::Class, &CreateStaticObject<TST_PhysicalDrives>};
const TStaticClass TST_NT4RegistryVolumes::Class = {"TST_NT4RegistryVolumes", CLSCD_NT4RegistryVolumes, 0,
                                                    "NT 4.0 Registry Volumes", &TStaticTree::Class,
                                                    &CreateStaticObject<TST_NT4RegistryVolumes>};
const TStaticClass TST_SimpleVolumes::Class = {"TST_SimpleVolumes", CLSCD_SimpleVolumes, 0, "Simple Volumes",
                                               &TStaticTree::Class, &CreateStaticObject<TST_SimpleVolumes>};
const TStaticClass TST_UserGroups::Class = {"TST_UserGroups", CLSCD_UserGroups, 0, "User Volumes",
                                            &TStaticTree::Class, &CreateStaticObject<TST_UserGroups>};
const TStaticClass TST_LDMGroups::Class = {"TST_LDMGroups", CLSCD_LDMGroups, 0, "LDM Groups", &TStaticTree::Class,
                                           &CreateStaticObject<TST_LDMGroups>};
const TStaticClass TST_LostVolumes::Class = {"TST_LostVolumes", CLSCD_LostVolumes, 0, "Lost Volumes",
                                             &TStaticTree::Class, &CreateStaticObject<TST_LostVolumes>};
// Not registered: stored objects carry the code of the class that implements it.
const TStaticClass TAbstractRAIDReconstruction::Class = {"TAbstractRAIDReconstruction", CLSCD_StaticRoot, 0,
                                                         "Static Root", &TStaticRoot::Class, nullptr};
// The last argument is the factory that creates an empty object of the class. TDrives has one
// although it descends from TStaticRoot, unlike the abstract record above, which passes null.
const TStaticClass TDrives::Class = {"TDrives", CLSCD_Drives, 1, "Drives", &TStaticRoot::Class,
                                     &CreateStaticObject<TDrives>};

// The base part is written first and the loader takes it first too. The data has no field names or
// tags, so position alone tells one value from the next.
void TSL_LDMPartition::SaveToStream(TStream& S) const {
  TStaticLeaf::SaveToStream(S);
  StreamWriteInt64(S, Data.ObjectId);
  StreamWriteString(S, Data.Name);
  StreamWriteInt64(S, Data.Start);
  StreamWriteInt64(S, Data.VolumeOffset);
  StreamWriteInt64(S, Data.Size);
  StreamWriteInt64(S, Data.ParentId);
  StreamWriteInt64(S, Data.DiskId);
  StreamWriteInt64(S, Data.ComponentIndex);
  StreamWriteInt64(S, Disk.ObjectId);
  StreamWriteString(S, Disk.Name);
  StreamWriteGUID(S, Disk.DiskGUID);
  StreamWriteString(S, Disk.AlternateName);
  StreamWriteBoolean(S, Good);
  StreamWriteInteger(S, DiskNo);
  StreamWriteBoolean(S, DiskAssigned);
  StreamWriteBoolean(S, UserLink);
  StreamWriteItemId(S, DiskItemId);
  // Belongs to layout version 1 and therefore stands last: a reader of a version 0 stream stops
  // just before it.
  StreamWriteInt64(S, DiskLogicalStart);
}

void TSL_LDMPartition::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticLeaf::LoadFromStream(S, V);
  Data.ObjectId = StreamReadInt64(S);
  Data.Name = StreamReadString(S);
  Data.Start = StreamReadInt64(S);
  Data.VolumeOffset = StreamReadInt64(S);
  Data.Size = StreamReadInt64(S);
  Data.ParentId = StreamReadInt64(S);
  Data.DiskId = StreamReadInt64(S);
  Data.ComponentIndex = StreamReadInt64(S);
  Disk.ObjectId = StreamReadInt64(S);
  Disk.Name = StreamReadString(S);
  Disk.DiskGUID = StreamReadGUID(S);
  Disk.AlternateName = StreamReadString(S);
  Good = StreamReadBoolean(S);
  DiskNo = StreamReadInteger(S);
  DiskAssigned = StreamReadBoolean(S);
  UserLink = StreamReadBoolean(S);
  DiskItemId = StreamReadItemId(S);
  // The default for version 0 streams, which end before this field. It must be set before the test
  // so that a reused object does not keep its old value.
  DiskLogicalStart = 63;
  // V gives the version under which the class was stored. Reading this field from a version 0
  // stream would swallow bytes of whatever follows and shift everything after it.
  if (V(Class) >= 1) DiskLogicalStart = StreamReadInt64(S);
}

// Index counts all children, as GetPartitionsCount does. The cast gives null if the child at that
// place is of another type, so callers should test the result.
TSL_LDMPartition* TST_LDMComponent::GetPartitions(Integer Index) const {
  return dynamic_cast<TSL_LDMPartition*>(GetChildren(Index));
}
Integer TST_LDMComponent::GetPartitionsCount() const { return GetChildrensCount(); }

void TST_LDMComponent::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteInt64(S, Data.ObjectId);
  StreamWriteString(S, Data.Name);
  StreamWriteString(S, Data.VolumeState);
  StreamWriteByte(S, Data.ComponentType);
  StreamWriteInteger(S, Data.ChildrenCount);
  StreamWriteInt64(S, Data.ParentId);
  StreamWriteInt64(S, Data.StripeSize);
  StreamWriteInt64(S, Data.NumberOfColumns);
  StreamWriteBoolean(S, Good);
  // This and the next field are the version 1 additions; older streams end after Good.
  StreamWriteInteger(S, ParityDelay);
  StreamWriteInteger(S, Raid4ParityPartition);
}

void TST_LDMComponent::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(S, V);
  Data.ObjectId = StreamReadInt64(S);
  Data.Name = StreamReadString(S);
  Data.VolumeState = StreamReadString(S);
  Data.ComponentType = StreamReadByte(S);
  Data.ChildrenCount = StreamReadInteger(S);
  Data.ParentId = StreamReadInt64(S);
  Data.StripeSize = StreamReadInt64(S);
  Data.NumberOfColumns = StreamReadInt64(S);
  Good = StreamReadBoolean(S);
  // Version 0 streams carry neither value, so they load with a delay of 1 and a parity partition
  // index of -1.
  ParityDelay = 1;
  Raid4ParityPartition = -1;
  if (V(Class) >= 1) {
    ParityDelay = static_cast<Cardinal>(StreamReadInteger(S));
    Raid4ParityPartition = StreamReadInteger(S);
  }
}

// Index counts components alone, not children. If the children are a component, some other node
// and a second component, Index 1 gives the third child. A negative or too large Index gives null.
TST_LDMComponent* TST_LDMVolume::GetComponents(Integer Index) const {
  for (Integer i = 0, k = 0; i < GetChildrensCount(); ++i)
    if (auto* c = dynamic_cast<TST_LDMComponent*>(GetChildren(i))) {
      if (k == Index) return c;
      ++k;
    }
  return nullptr;
}

// Uses the same type filter as GetComponents, so indexes from 0 up to this count minus 1 yield a
// component. Both walk the child list again on each call.
Integer TST_LDMVolume::GetComponentsCount() const {
  Integer n = 0;
  for (Integer i = 0; i < GetChildrensCount(); ++i)
    if (dynamic_cast<TST_LDMComponent*>(GetChildren(i))) ++n;
  return n;
}

// The callback cannot stop the walk early, so it keeps the first true it meets through the "or". A
// volume with no partitions gives false.
bool TST_LDMVolume::GetAtLeastOneDiskAssigned() const {
  bool any = false;
  ForEachPartition(*this, [&](const TSL_LDMPartition& p) { any = any || p.DiskAssigned; });
  return any;
}

void TST_LDMVolume::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteString(S, GUIDName);
  StreamWriteString(S, LogicalName);
  StreamWriteString(S, Sys);
  StreamWriteString(S, VolLabel);
  StreamWriteBoolean(S, LogicalFound);
  StreamWriteInt64(S, Data.ObjectId);
  StreamWriteString(S, Data.Name);
  StreamWriteString(S, Data.VolumeType);
  StreamWriteString(S, Data.VolumeState);
  StreamWriteByte(S, Data.VolumeTypeByte);
  StreamWriteByte(S, Data.VolumeNumber);
  StreamWriteByte(S, Data.VolumeFlags);
  StreamWriteInteger(S, Data.ChildrenCount);
  StreamWriteInt64(S, Data.Size);
  StreamWriteByte(S, Data.PartitionType);
  StreamWriteGUID(S, Data.VolumeGUID);
  StreamWriteInt64(S, Data.ExSize);
  StreamWriteString(S, Data.DriveHint);
  StreamWriteBoolean(S, Good);
  StreamWriteBoolean(S, AllDisksFound);
  StreamWriteInteger(S, InternalIndex);
  // Version 1 ended with this record, and the two sector sizes after it came with version 2. The
  // order therefore follows the versions, not the meaning of the fields.
  StreamWriteDynamicInfo(S, ldmDynInfo);
  StreamWriteInteger(S, SectorSize);
  StreamWriteInteger(S, DeviceSectorSize);
}

void TST_LDMVolume::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(S, V);
  GUIDName = StreamReadString(S);
  LogicalName = StreamReadString(S);
  Sys = StreamReadString(S);
  VolLabel = StreamReadString(S);
  LogicalFound = StreamReadBoolean(S);
  Data.ObjectId = StreamReadInt64(S);
  Data.Name = StreamReadString(S);
  Data.VolumeType = StreamReadString(S);
  Data.VolumeState = StreamReadString(S);
  Data.VolumeTypeByte = StreamReadByte(S);
  Data.VolumeNumber = StreamReadByte(S);
  Data.VolumeFlags = StreamReadByte(S);
  Data.ChildrenCount = StreamReadInteger(S);
  Data.Size = StreamReadInt64(S);
  Data.PartitionType = StreamReadByte(S);
  Data.VolumeGUID = StreamReadGUID(S);
  Data.ExSize = StreamReadInt64(S);
  Data.DriveHint = StreamReadString(S);
  Good = StreamReadBoolean(S);
  AllDisksFound = StreamReadBoolean(S);
  InternalIndex = StreamReadInteger(S);
  // Defaults for what older streams lack: an empty dynamic record before version 1, and 512 for
  // both sector sizes before version 2.
  ldmDynInfo = TDynamicInfo{};
  SectorSize = DeviceSectorSize = 512;
  const Word v = V(Class);
  // The tests are cumulative, not alternatives: a version 2 stream passes both and reads the
  // dynamic record before the sector sizes.
  if (v >= 1) ldmDynInfo = StreamReadDynamicInfo(S);
  if (v >= 2) {
    SectorSize = StreamReadInteger(S);
    DeviceSectorSize = StreamReadInteger(S);
  }
}

// Index runs over all children, as in GetVolumesCount, and a child that is not a volume comes back
// as null. This differs from TST_LDMVolume::GetComponents, which skips such children.
TST_LDMVolume* TST_LDMGroup::GetVolume(Integer Index) const { return dynamic_cast<TST_LDMVolume*>(GetChildren(Index)); }
Integer TST_LDMGroup::GetVolumesCount() const { return GetChildrensCount(); }

void TST_LDMGroup::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteGUID(S, GroupId);
  StreamWriteString(S, GroupName);
}

// The class is still at layout version 0, so V is just handed to the base class and no field needs
// a default.
void TST_LDMGroup::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(S, V);
  GroupId = StreamReadGUID(S);
  GroupName = StreamReadString(S);
}

// The nested Partition is flattened into the member's own layout, so a change to its stored fields
// is a layout change of this class and needs a version test in the loader.
void TSL_NT4FTMember::SaveToStream(TStream& S) const {
  TStaticLeaf::SaveToStream(S);
  StreamWriteInteger(S, State);
  StreamWriteInteger(S, MemberIndex);
  StreamWriteInt64(S, Partition.Start);
  StreamWriteInt64(S, Partition.Size);
  StreamWriteInteger(S, Partition.DiskNo);
  StreamWriteInteger(S, Partition.DiskSign);
  StreamWriteBoolean(S, Partition.DiskAssigned);
  StreamWriteBoolean(S, Partition.UserLink);
}

void TSL_NT4FTMember::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticLeaf::LoadFromStream(S, V);
  State = static_cast<Cardinal>(StreamReadInteger(S));
  MemberIndex = static_cast<Cardinal>(StreamReadInteger(S));
  Partition.Start = StreamReadInt64(S);
  Partition.Size = StreamReadInt64(S);
  Partition.DiskNo = StreamReadInteger(S);
  Partition.DiskSign = static_cast<Cardinal>(StreamReadInteger(S));
  Partition.DiskAssigned = StreamReadBoolean(S);
  Partition.UserLink = StreamReadBoolean(S);
}

// Gives null for a child that is not a member; the index is a plain child index, matching
// GetMembersCount.
TSL_NT4FTMember* TST_NT4FTVolume::GetMembers(Integer Index) const {
  return dynamic_cast<TSL_NT4FTMember*>(GetChildren(Index));
}
Integer TST_NT4FTVolume::GetMembersCount() const { return GetChildrensCount(); }
// Works like the LDM counterpart but looks at the TNT4Partition inside each member. Without
// members the answer is false.
bool TST_NT4FTVolume::GetAtLeastOneDiskAssigned() const {
  bool any = false;
  ForEachMember(*this, [&](const TNT4Partition& p) { any = any || p.DiskAssigned; });
  return any;
}

void TST_NT4FTVolume::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteString(S, LogicalName);
  StreamWriteString(S, Name);
  StreamWriteString(S, Sys);
  StreamWriteBoolean(S, LetterAssigned);
  StreamWriteBoolean(S, LogicalFound);
  StreamWriteInteger(S, VolumeType);
  StreamWriteInteger(S, VolumeState);
  StreamWriteInteger(S, StripeSz);
  StreamWriteInt64(S, Size);
  StreamWriteBoolean(S, Good);
  StreamWriteInteger(S, InternalIndex);
}

// Layout version 0 like its members, so each field is read unconditionally and in the order of
// SaveToStream.
void TST_NT4FTVolume::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(S, V);
  LogicalName = StreamReadString(S);
  Name = StreamReadString(S);
  Sys = StreamReadString(S);
  LetterAssigned = StreamReadBoolean(S);
  LogicalFound = StreamReadBoolean(S);
  VolumeType = static_cast<Cardinal>(StreamReadInteger(S));
  VolumeState = static_cast<Cardinal>(StreamReadInteger(S));
  StripeSz = static_cast<Cardinal>(StreamReadInteger(S));
  Size = StreamReadInt64(S);
  Good = StreamReadBoolean(S);
  InternalIndex = StreamReadInteger(S);
}

// The tail grew in steps: storage facts in version 1, disk id and name in 2, serial number, icon
// names and partition scheme in 3, sector sizes in 4. New fields must go after the last step.
void TSL_SimpleVolume::SaveToStream(TStream& S) const {
  TStaticLeaf::SaveToStream(S);
  StreamWriteString(S, LogicalName);
  StreamWriteString(S, GUIDName);
  StreamWriteString(S, Name);
  StreamWriteString(S, Sys);
  StreamWriteInteger(S, InternalIndex);
  StreamWriteBoolean(S, NTLogical);
  StreamWriteInt64(S, VolumeStart);
  StreamWriteInt64(S, VolumeSize);
  StreamWriteBoolean(S, NotMounted);
  StreamWriteInteger(S, DiskIndex);
  StreamWriteBoolean(S, DiskAssigned);
  WriteStorageInfo(S, *this);
  StreamWriteItemId(S, DiskId);
  StreamWriteString(S, DiskName);
  StreamWriteInteger(S, SerialNumber);
  WriteIconNames(S, *this);
  StreamWriteInteger(S, static_cast<Integer>(PartitionScheme));
  StreamWriteInteger(S, SectorSize);
  StreamWriteInteger(S, DeviceSectorSize);
}

void TSL_SimpleVolume::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticLeaf::LoadFromStream(S, V);
  LogicalName = StreamReadString(S);
  GUIDName = StreamReadString(S);
  Name = StreamReadString(S);
  Sys = StreamReadString(S);
  InternalIndex = StreamReadInteger(S);
  NTLogical = StreamReadBoolean(S);
  VolumeStart = StreamReadInt64(S);
  VolumeSize = StreamReadInt64(S);
  NotMounted = StreamReadBoolean(S);
  DiskIndex = StreamReadInteger(S);
  DiskAssigned = StreamReadBoolean(S);
  // From here to the version tests, each field added after version 0 is reset. A version 2 stream,
  // for example, then yields its disk id and name but a serial number of 0, no icon names,
  // psUnknown and sector sizes of 512.
  ClearStorageInfo(*this);
  DiskId.clear();
  DiskName.clear();
  SerialNumber = 0;
  ClearIconNames(*this);
  PartitionScheme = psUnknown;
  SectorSize = DeviceSectorSize = 512;
  const Word v = V(Class);
  if (v >= 1) ReadStorageInfo(S, *this);
  if (v >= 2) {
    DiskId = StreamReadItemId(S);
    DiskName = StreamReadString(S);
  }
  if (v >= 3) {
    SerialNumber = static_cast<Cardinal>(StreamReadInteger(S));
    ReadIconNames(S, *this);
    const Integer scheme = StreamReadInteger(S);
    // The stored number is checked before the cast, so a value outside psUnknown to psGPT, from a
    // damaged stream or a later scheme, loads as psUnknown. The integer has been consumed either
    // way, so the fields after it stay aligned.
    PartitionScheme = (scheme >= psUnknown && scheme <= psGPT) ? static_cast<TSLPartitionScheme>(scheme) : psUnknown;
  }
  if (v >= 4) {
    SectorSize = StreamReadInteger(S);
    DeviceSectorSize = StreamReadInteger(S);
  }
}

// Index counts simple volumes alone, since a drive's children may be of other types too. It gives
// null when fewer than Index + 1 volumes exist, and pairs with GetVolumesCount, which applies the
// same filter.
TSL_SimpleVolume* TST_PhysicalDrive::GetVolumes(Integer Index) const {
  for (Integer i = 0, k = 0; i < GetChildrensCount(); ++i)
    if (auto* v = dynamic_cast<TSL_SimpleVolume*>(GetChildren(i))) {
      if (k == Index) return v;
      ++k;
    }
  return nullptr;
}

Integer TST_PhysicalDrive::GetVolumesCount() const {
  Integer n = 0;
  for (Integer i = 0; i < GetChildrensCount(); ++i)
    if (dynamic_cast<TSL_SimpleVolume*>(GetChildren(i))) ++n;
  return n;
}

void TST_PhysicalDrive::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteInteger(S, DriveId);
  StreamWriteString(S, NTInterface);
  StreamWriteString(S, Name);
  StreamWriteInteger(S, C);
  StreamWriteInteger(S, H);
  // The parameter S hides the member of the same name, so the member needs this->. A plain S here
  // would mean the stream.
  StreamWriteInteger(S, this->S);
  StreamWriteInt64(S, SectCnt);
  StreamWriteBoolean(S, ValidMBR);
  StreamWriteString(S, LogicalLetters);
  StreamWriteBoolean(S, Int13Disk);
  StreamWriteInteger(S, Signature);
  // Part of the drive's version 0 layout, whereas TST_LDMVolume gained its dynamic record only in
  // version 1. The loader therefore reads it here without a test.
  StreamWriteDynamicInfo(S, DynInfo);
  StreamWriteInteger(S, InternalIndex);
  WriteStorageInfo(S, *this);
  StreamWriteString(S, SerialNumber);
  StreamWriteBoolean(S, osxRAIDArray);
  StreamWriteString(S, osxRAIDMemberId);
  WriteIconNames(S, *this);
  StreamWriteString(S, osxDiskImage);
  StreamWriteBoolean(S, HasGPT);
  StreamWriteGUID(S, GPTID);
  StreamWriteInteger(S, SectorSize);
  StreamWriteInteger(S, DeviceSectorSize);
}

// The stream is called St here so that a plain S can mean the member, as in the assignment after
// H.
void TST_PhysicalDrive::LoadFromStream(TStream& St, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(St, V);
  DriveId = static_cast<Cardinal>(StreamReadInteger(St));
  NTInterface = StreamReadString(St);
  Name = StreamReadString(St);
  C = static_cast<Cardinal>(StreamReadInteger(St));
  H = static_cast<Cardinal>(StreamReadInteger(St));
  S = static_cast<Cardinal>(StreamReadInteger(St));
  SectCnt = StreamReadInt64(St);
  ValidMBR = StreamReadBoolean(St);
  LogicalLetters = StreamReadString(St);
  Int13Disk = StreamReadBoolean(St);
  Signature = static_cast<Cardinal>(StreamReadInteger(St));
  DynInfo = StreamReadDynamicInfo(St);
  InternalIndex = StreamReadInteger(St);
  // Resets the fields that came after version 0, for the same reason as in TSL_SimpleVolume. The
  // versions differ between the two classes: icon names arrive with 2 here and with 3 there,
  // sector sizes with 3 here and with 4 there.
  ClearStorageInfo(*this);
  SerialNumber.clear();
  osxRAIDArray = false;
  osxRAIDMemberId.clear();
  ClearIconNames(*this);
  osxDiskImage.clear();
  HasGPT = false;
  GPTID = TGUID{};
  SectorSize = DeviceSectorSize = 512;
  const Word v = V(Class);
  if (v >= 1) ReadStorageInfo(St, *this);
  // SerialNumber is a string for drives but a Cardinal for simple volumes, so the two loaders
  // cannot share this step.
  if (v >= 2) {
    SerialNumber = StreamReadString(St);
    osxRAIDArray = StreamReadBoolean(St);
    osxRAIDMemberId = StreamReadString(St);
    ReadIconNames(St, *this);
    osxDiskImage = StreamReadString(St);
    HasGPT = StreamReadBoolean(St);
    GPTID = StreamReadGUID(St);
  }
  if (v >= 3) {
    SectorSize = StreamReadInteger(St);
    DeviceSectorSize = StreamReadInteger(St);
  }
}

// ---- start-up -----------------------------------------------------------------------------------------

namespace {
// The list that both start-up and shutdown walk, which keeps the two in step. A new node class
// must be added here to be registered; TAbstractRAIDReconstruction is left out on purpose, as
// noted at its record.
const TStaticClass* const DeviceClasses[] = {
    &TSL_LDMPartition::Class,   &TST_LDMComponent::Class, &TST_LDMVolume::Class,          &TST_LDMGroup::Class,
    &TSL_NT4FTMember::Class,    &TST_NT4FTVolume::Class,  &TSL_SimpleVolume::Class,       &TST_PhysicalDrive::Class,
    &TST_PhysicalDrives::Class, &TST_NT4RegistryVolumes::Class, &TST_SimpleVolumes::Class, &TST_UserGroups::Class,
    &TST_LDMGroups::Class,      &TST_LostVolumes::Class,  &TST_DiskImage::Class,          &TDrives::Class};
}  // namespace

// Reseeds the shared generator and then registers the classes. It should run before stored trees
// of these classes are loaded, and be paired with UnregisterKWDrivesInterface.
void RegisterKWDrivesInterface() {
  {
    // The inner block releases the lock before the registration calls, which do not need the
    // generator.
    std::lock_guard<std::mutex> lock(RandomLock());
    RandomGenerator().seed(std::random_device{}());
  }
  for (const auto* c : DeviceClasses) RegisterStaticClass(*c);
}

// Takes back the registrations in the same order they were made. The generator is left alone, so
// RandomGUID keeps working afterwards.
void UnregisterKWDrivesInterface() {
  for (const auto* c : DeviceClasses) UnregisterStaticClass(*c);
}

}  // namespace kw
