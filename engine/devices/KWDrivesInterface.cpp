#include "engine/devices/KWDrivesInterface.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/foundation/KWUtils.h"

namespace kw {

// ---- unit helpers -------------------------------------------------------------------------------------

void StreamWriteItemId(TStream& Stream, const TItemID& Id) {
  StreamWriteInteger(Stream, static_cast<Integer>(Id.size()));
  if (!Id.empty()) Stream.WriteBuffer(Id.data(), static_cast<Int64>(Id.size()));
}

TItemID StreamReadItemId(TStream& Stream) {
  const Integer n = StreamReadInteger(Stream);
  TItemID id;
  if (n <= 0) return id;
  CheckBytesLeft(Stream, n);
  id.resize(size_t(n));
  Stream.ReadBuffer(id.data(), n);
  return id;
}

void StreamWriteDynamicInfo(TStream& Stream, const TDynamicInfo& Info) {
  StreamWriteBoolean(Stream, Info.GotDynamicInfo);
  StreamWriteGUID(Stream, Info.DiskId);
  StreamWriteGUID(Stream, Info.GroupId);
  StreamWriteGUID(Stream, Info.HostId);
  StreamWriteString(Stream, Info.GroupName);
  StreamWriteInt64(Stream, Info.LogicalStart);
  StreamWriteInt64(Stream, Info.LogicalSize);
}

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
std::mutex& RandomLock() {
  static std::mutex m;
  return m;
}
std::mt19937& RandomGenerator() {
  static std::mt19937 gen{std::random_device{}()};
  return gen;
}
}  // namespace

void RandomGUID(TGUID& G) {
  std::lock_guard<std::mutex> lock(RandomLock());
  uint8_t b[16];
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

void LBAToCHS(Cardinal Sector, Cardinal Heads, Cardinal SectorsPerTrack, Cardinal& C, Cardinal& H, Cardinal& S) {
  if (Heads == 0 || SectorsPerTrack == 0) return;
  S = Sector % SectorsPerTrack + 1;
  H = (Sector / SectorsPerTrack) % Heads;
  C = Sector / (Heads * SectorsPerTrack);
}

Cardinal CHSToLBA(Cardinal Heads, Cardinal SectorsPerTrack, Cardinal C, Cardinal H, Cardinal S) {
  if (C == 0 && H == 0 && S == 0) return 0;
  return (C * Heads + H) * SectorsPerTrack + S - 1;
}

void ClearNonLDMChildren(TStaticTree* Node) {
  for (Integer i = Node->GetChildrensCount() - 1; i >= 0; --i) {
    TStaticLeaf* c = Node->GetChildren(i);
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
// Every partition of every component of a volume, in order.
template <class F>
void ForEachPartition(const TST_LDMVolume& V, F&& Fn) {
  for (Integer c = 0; c < V.GetComponentsCount(); ++c)
    if (auto* comp = V.GetComponents(c))
      for (Integer p = 0; p < comp->GetPartitionsCount(); ++p)
        if (auto* part = comp->GetPartitions(p)) Fn(*part);
}
// The partition of every member of a fault-tolerant set, in order.
template <class F>
void ForEachMember(const TST_NT4FTVolume& V, F&& Fn) {
  for (Integer m = 0; m < V.GetMembersCount(); ++m)
    if (auto* mem = V.GetMembers(m)) Fn(mem->Partition);
}
// Every volume of every group of the user-defined sets.
template <class F>
void ForEachUserVolume(const TStaticTree& Root, F&& Fn) {
  if (auto* groups = Root.FindDirectChild<TST_UserGroups>())
    for (Integer g = 0; g < groups->GetGroupsCount(); ++g)
      if (auto* group = groups->GetGroups(g))
        for (Integer v = 0; v < group->GetVolumesCount(); ++v)
          if (auto* vol = group->GetVolume(v)) Fn(*vol);
}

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
template <class T>
void ReadStorageInfo(TStream& S, T& N) {
  N.ntAdapter_InfoOk = StreamReadBoolean(S);
  N.ntAdapter_MaximumTransferLength = static_cast<Cardinal>(StreamReadInteger(S));
  N.ntAdapter_AlignmentMask = static_cast<Cardinal>(StreamReadInteger(S));
  N.ntAdapter_AdapterUsesPio = StreamReadBoolean(S);
  N.ntAdapter_BusType = StreamReadByte(S);
  N.ntDevice_RemovableMedia = StreamReadBoolean(S);
}
template <class T>
void ClearStorageInfo(T& N) {
  N.ntAdapter_InfoOk = false;
  N.ntAdapter_MaximumTransferLength = N.ntAdapter_AlignmentMask = 0;
  N.ntAdapter_AdapterUsesPio = false;
  N.ntAdapter_BusType = 0;
  N.ntDevice_RemovableMedia = false;
}
template <class T>
bool IsRemovableMedia(const T& N) {
  return N.ntDevice_RemovableMedia || (N.ntAdapter_InfoOk && N.ntAdapter_BusType == 7);
}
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
const TStaticClass TST_LDMComponent::Class = {"TST_LDMComponent", CLSCD_LDMComponent, 1, "LDM Component",
                                              &TStaticTree::Class, &CreateStaticObject<TST_LDMComponent>};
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
const TStaticClass TDrives::Class = {"TDrives", CLSCD_Drives, 1, "Drives", &TStaticRoot::Class,
                                     &CreateStaticObject<TDrives>};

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
  DiskLogicalStart = 63;
  if (V(Class) >= 1) DiskLogicalStart = StreamReadInt64(S);
}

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
  ParityDelay = 1;
  Raid4ParityPartition = -1;
  if (V(Class) >= 1) {
    ParityDelay = static_cast<Cardinal>(StreamReadInteger(S));
    Raid4ParityPartition = StreamReadInteger(S);
  }
}

TST_LDMComponent* TST_LDMVolume::GetComponents(Integer Index) const {
  for (Integer i = 0, k = 0; i < GetChildrensCount(); ++i)
    if (auto* c = dynamic_cast<TST_LDMComponent*>(GetChildren(i))) {
      if (k == Index) return c;
      ++k;
    }
  return nullptr;
}

Integer TST_LDMVolume::GetComponentsCount() const {
  Integer n = 0;
  for (Integer i = 0; i < GetChildrensCount(); ++i)
    if (dynamic_cast<TST_LDMComponent*>(GetChildren(i))) ++n;
  return n;
}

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
  ldmDynInfo = TDynamicInfo{};
  SectorSize = DeviceSectorSize = 512;
  const Word v = V(Class);
  if (v >= 1) ldmDynInfo = StreamReadDynamicInfo(S);
  if (v >= 2) {
    SectorSize = StreamReadInteger(S);
    DeviceSectorSize = StreamReadInteger(S);
  }
}

TST_LDMVolume* TST_LDMGroup::GetVolume(Integer Index) const { return dynamic_cast<TST_LDMVolume*>(GetChildren(Index)); }
Integer TST_LDMGroup::GetVolumesCount() const { return GetChildrensCount(); }

void TST_LDMGroup::SaveToStream(TStream& S) const {
  TStaticTree::SaveToStream(S);
  StreamWriteGUID(S, GroupId);
  StreamWriteString(S, GroupName);
}

void TST_LDMGroup::LoadFromStream(TStream& S, const TOnGetClassVersion& V) {
  TStaticTree::LoadFromStream(S, V);
  GroupId = StreamReadGUID(S);
  GroupName = StreamReadString(S);
}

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

TSL_NT4FTMember* TST_NT4FTVolume::GetMembers(Integer Index) const {
  return dynamic_cast<TSL_NT4FTMember*>(GetChildren(Index));
}
Integer TST_NT4FTVolume::GetMembersCount() const { return GetChildrensCount(); }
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
    PartitionScheme = (scheme >= psUnknown && scheme <= psGPT) ? static_cast<TSLPartitionScheme>(scheme) : psUnknown;
  }
  if (v >= 4) {
    SectorSize = StreamReadInteger(S);
    DeviceSectorSize = StreamReadInteger(S);
  }
}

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
  StreamWriteInteger(S, this->S);
  StreamWriteInt64(S, SectCnt);
  StreamWriteBoolean(S, ValidMBR);
  StreamWriteString(S, LogicalLetters);
  StreamWriteBoolean(S, Int13Disk);
  StreamWriteInteger(S, Signature);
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

// ---- TDrives: life cycle and tree operations ----------------------------------------------------------

struct TDrives::TEnumCompressor {
  z_stream Z{};
  bool Open = false;
};

TDrives::TDrives(TStaticTree* Owner) : TStaticRoot(Owner) {}

TDrives::~TDrives() {
  EnumLogDone();
  {
    std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
    for (TDiskStream* s : FStreams) s->ReleaseDrive();
    FStreams.clear();
  }
  CloseKeptHandle();
  if (FReadBuffer) FreeAlignedBuffer(FReadBuffer);
  FReadBuffer = nullptr;
  // The index points into the sub-tree that the base destructor frees.
  FIndex.clear();
}

void TDrives::CloseKeptHandle() {
  // Another thread may be reading through the kept handle.
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  if (FLastFloppyIndex >= 0) {
    FLastFloppyIndex = -1;
    FLastFloppyHandle.reset();
  }
}

void TDrives::Clear() {
  BeginChanging();
  CloseKeptHandle();
  FIndex.clear();
  TStaticRoot::Clear();
  EndChanging();
}

void TDrives::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteString(Stream, UsedDriveLetters);
  StreamWriteInteger(Stream, FEnumLogSize);
  const auto& log = FEnumLog.Data();
  StreamWriteInteger(Stream, static_cast<Integer>(log.size()));
  if (!log.empty()) Stream.WriteBuffer(log.data(), static_cast<Int64>(log.size()));
}

void TDrives::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    FIndex.clear();
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
    UsedDriveLetters = StreamReadString(Stream);
    FEnumLog.Clear();
    FEnumLogSize = 0;
    if (OnGetVersion(Class) >= 1) {
      FEnumLogSize = StreamReadInteger(Stream);
      const Integer n = StreamReadInteger(Stream);
      if (n > 0) {
        CheckBytesLeft(Stream, n);
        std::vector<Byte> data(static_cast<size_t>(n));
        Stream.ReadBuffer(data.data(), n);
        FEnumLog.Write64(data.data(), n);
        FEnumLog.Seek64(0, soFromBeginning);
      }
    } else {
      StreamReadInteger(Stream);
    }
  } catch (...) {
    EndChanging();
    throw;
  }
  EndChanging();
}

void TDrives::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  CreateIndex(true);
}

TST_DiskImage* TDrives::AddDiskImage(const std::string& FileName, bool IgnoreIntegrityErrors) {
  BeginChanging();
  auto* image = new TST_DiskImage(this);
  image->FMainFile = FileName;
  image->FIgnoreIntegrityErrors = IgnoreIntegrityErrors;
  EndChanging();
  return image;
}

void TDrives::RemoveDiskImage(TST_DiskImage*& Image) {
  if (!Image) return;
  const Integer i = Image->FInternalIndex;
  if (ValidIndex(i) && FIndex[size_t(i)].Kind == INDEX_DISK_IMAGE && FIndex[size_t(i)].Item == Image) {
    BeginChanging();
    FIndex[size_t(i)] = {INDEX_DELETED, nullptr};
    // Its volumes and disk copies, and the volumes on those copies, go with it.
    for (auto& e : FIndex)
      for (TStaticTree* o = e.Item ? e.Item->Owner() : nullptr; o; o = o->Owner())
        if (o == Image) {
          e = {INDEX_DELETED, nullptr};
          break;
        }
    if (FLastFloppyIndex == i) CloseKeptHandle();
    delete Image;
    Image = nullptr;
    EndChanging();
  } else if (Image->Owner() == this) {
    BeginChanging();
    delete Image;
    Image = nullptr;
    EndChanging();
  }
}

void TDrives::ClearLostVolumes() {
  BeginChanging();
  for (auto& e : FIndex)
    if (e.Kind == INDEX_LOST_VOLUME) {
      delete e.Item;
      e = {INDEX_DELETED, nullptr};
    }
  for (Integer i = GetChildrensCount() - 1; i >= 0; --i)
    if (dynamic_cast<TST_LostVolumes*>(GetChildren(i))) delete GetChildren(i);
  EndChanging();
}

// Streams are made and dropped on any thread (one stream per thread); the list is shared, so the read lock
// guards it too.
void TDrives::AddStream(TDiskStream* Stream) {
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  if (Stream) FStreams.push_back(Stream);
}

void TDrives::ReleaseStream(TDiskStream* Stream) {
  std::lock_guard<std::recursive_mutex> lock(FReadSectorsLock);
  auto it = std::find(FStreams.begin(), FStreams.end(), Stream);
  if (it != FStreams.end()) FStreams.erase(it);
}

// ---- index building -----------------------------------------------------------------------------------

void TDrives::CreateIndex(bool IncludeOpenedAtSaveTime) {
  CloseKeptHandle();
  FIndex.clear();
  auto add = [&](Integer Kind, TStaticLeaf* Node, Integer& InternalIndex) {
    InternalIndex = GetCount();
    FIndex.push_back({Kind, Node});
  };
  if (auto* drives = FindDirectChild<TST_PhysicalDrives>())
    for (Integer i = 0; i < drives->GetChildrensCount(); ++i)
      if (auto* d = dynamic_cast<TST_PhysicalDrive*>(drives->GetChildren(i))) FIndex.push_back({INDEX_PHYSICAL, d});
  for (Integer i = 0; i < GetChildrensCount(); ++i)
    if (auto* img = dynamic_cast<TST_DiskImage*>(GetChildren(i));
        img && (img->FOpened || (IncludeOpenedAtSaveTime && img->FOpenedAtSaveTime)))
      add(INDEX_DISK_IMAGE, img, img->FInternalIndex);
  // Disk copies kept on the drives and images indexed so far.
  for (Integer i = 0, disks = GetCount(); i < disks; ++i)
    if (auto* carrier = dynamic_cast<TStaticTree*>(FIndex[size_t(i)].Item))
      for (Integer c = 0; c < carrier->GetChildrensCount(); ++c)
        if (auto* copy = dynamic_cast<TST_DiskCopy*>(carrier->GetChildren(c)))
          add(INDEX_DISK_COPY, copy, copy->InternalIndex);
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) { add(INDEX_USER, &vol, vol.InternalIndex); });
  std::function<void(TStaticTree*)> walk = [&](TStaticTree* node) {
    for (Integer i = 0; i < node->GetChildrensCount(); ++i) {
      TStaticLeaf* c = node->GetChildren(i);
      if (dynamic_cast<TST_LostVolumes*>(c) || dynamic_cast<TST_UserGroups*>(c)) continue;
      switch (c->GetClassCode()) {
        case CLSCD_LDMVolume:
          add(INDEX_LDM, c, static_cast<TST_LDMVolume*>(c)->InternalIndex);
          continue;
        case CLSCD_NT4FTVolume:
          add(INDEX_FTNT4, c, static_cast<TST_NT4FTVolume*>(c)->InternalIndex);
          continue;
        case CLSCD_SimpleVolume:
          add(INDEX_SIMPLE, c, static_cast<TSL_SimpleVolume*>(c)->InternalIndex);
          continue;
        default:
          break;
      }
      if (auto* t = dynamic_cast<TStaticTree*>(c)) walk(t);
    }
  };
  walk(this);
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) { walk(&vol); });
  if (auto* lost = FindDirectChild<TST_LostVolumes>())
    for (Integer i = 0; i < lost->GetVolumesCount(); ++i)
      if (auto* v = lost->GetVolumes(i)) add(INDEX_LOST_VOLUME, v, v->InternalIndex);
}

bool TDrives::ClearNonUserItems() {
  BeginChanging();
  FIndex.clear();
  for (Integer i = GetChildrensCount() - 1; i >= 0; --i) {
    TStaticLeaf* c = GetChildren(i);
    const TStaticClass& cls = c->GetStaticClass();
    if (&cls == &TST_LostVolumes::Class) continue;
    if (cls.Code == CLSCD_RAIDReconstruction || cls.Code == CLSCD_StaticRoot) continue;
    if (&cls == &TST_UserGroups::Class) {
      ClearNonLDMChildren(static_cast<TStaticTree*>(c));
      continue;
    }
    if (&cls == &TST_DiskImage::Class) {
      static_cast<TStaticTree*>(c)->Clear();
      continue;
    }
    delete c;
  }
  return EndChanging();
}

bool TDrives::UpdateUserItems() {
  BeginChanging();
  ForEachUserVolume(*this, [&](TST_LDMVolume& vol) {
    ForEachPartition(vol, [&](TSL_LDMPartition& part) {
      const Integer i = GetItemIndexById(part.DiskItemId);
      part.DiskAssigned = i >= 0;
      if (i >= 0) part.DiskNo = i;
    });
  });
  return EndChanging();
}

bool TDrives::UpdateLostVolumes() {
  BeginChanging();
  if (auto* lost = FindDirectChild<TST_LostVolumes>())
    for (Integer k = 0; k < lost->GetVolumesCount(); ++k)
      if (auto* v = lost->GetVolumes(k)) {
        const Integer i = GetItemIndexById(v->DiskId);
        const Integer kind = GetItemType(i);
        const bool disk = kind == INDEX_PHYSICAL || kind == INDEX_LDM || kind == INDEX_USER ||
                          kind == INDEX_DISK_IMAGE || kind == INDEX_DISK_COPY;
        v->DiskAssigned = disk;
        if (disk) v->DiskIndex = i;
      }
  return EndChanging();
}

void TDrives::OpenDiskImages(const TOnOpenDiskImageError& OnOpenDiskImageError) {
  for (Integer i = 0; i < GetChildrensCount(); ++i) {
    auto* img = dynamic_cast<TST_DiskImage*>(GetChildren(i));
    if (!img) continue;
    for (;;) {
      std::string err;
      if (img->Open(err)) break;
      bool retry = true;
      if (!OnOpenDiskImageError) break;
      OnOpenDiskImageError(this, img, err, retry);
      if (!retry) break;
    }
  }
}

// ---- enumeration log ----------------------------------------------------------------------------------

void TDrives::EnumLogStart() {
  EnumLogDone();
  FEnumLog.Clear();
  FEnumLogSize = 0;
  FEnumCStm = std::make_unique<TEnumCompressor>();
  if (deflateInit(&FEnumCStm->Z, Z_DEFAULT_COMPRESSION) == Z_OK) FEnumCStm->Open = true;
}

namespace {
void DeflateInto(z_stream& z, TMemoryStream& out, const void* data, size_t n, int flush) {
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(n);
  uint8_t buf[16384];
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int r = deflate(&z, flush);
    out.Write64(buf, Int64(sizeof buf - z.avail_out));
    if (r == Z_STREAM_END || r == Z_STREAM_ERROR) break;
  } while (z.avail_out == 0 || z.avail_in > 0);
}
}  // namespace

void TDrives::EnumLogWriteLn(const std::string& Text) {
  if (!FEnumCStm || !FEnumCStm->Open) return;
  const std::string line = Text + "\r\n";
  DeflateInto(FEnumCStm->Z, FEnumLog, line.data(), line.size(), Z_NO_FLUSH);
  FEnumLogSize += static_cast<Integer>(line.size());
}

void TDrives::EnumLogDumpSector(Cardinal Sector, const uint8_t* Data512) {
  EnumLogWriteLn("Sector: " + std::to_string(Sector));
  static const char* hex = "0123456789ABCDEF";
  for (int row = 0; row < 32; ++row) {
    std::string line;
    for (int k = 0; k < 16; ++k) {
      if (k) line.push_back(' ');
      const uint8_t b = Data512[row * 16 + k];
      line.push_back(hex[b >> 4]);
      line.push_back(hex[b & 15]);
    }
    EnumLogWriteLn(line);
  }
}

void TDrives::EnumLogDone() {
  if (!FEnumCStm) return;
  if (FEnumCStm->Open) {
    DeflateInto(FEnumCStm->Z, FEnumLog, nullptr, 0, Z_FINISH);
    deflateEnd(&FEnumCStm->Z);
  }
  FEnumCStm.reset();
}

// ---- index queries ------------------------------------------------------------------------------------

// What a volume may lie on. Links between nodes come from stored sessions too, so a volume is only ever
// followed to such an entry: a loop of volumes naming each other as their disk cannot recurse.
bool TDrives::IsVolumeContainer(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_LDM || k == INDEX_USER || k == INDEX_DISK_IMAGE || k == INDEX_DISK_COPY;
}

// What a disk copy may be kept on; like the volume links, a stored carrier index is only followed to one.
bool TDrives::IsCopyCarrier(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_DISK_IMAGE;
}

TStaticLeaf* TDrives::GetItem(Integer Index) const { return ValidIndex(Index) ? FIndex[size_t(Index)].Item : nullptr; }

Integer TDrives::GetItemType(Integer Index) const { return ValidIndex(Index) ? FIndex[size_t(Index)].Kind : -1; }

bool TDrives::GetIsThisVolume(Integer Index) const {
  if (!ValidIndex(Index)) return false;
  const Integer k = FIndex[size_t(Index)].Kind;
  return k != INDEX_PHYSICAL && k != INDEX_DISK_IMAGE && k != INDEX_DISK_COPY;
}

namespace {
template <class T>
T* As(const TIndexEntry& e) {
  return e.Item ? dynamic_cast<T*>(e.Item) : nullptr;
}
// What a volume without a disk is opened through. Its logical name is what is shown and matched (the mount
// point, or the device node when unmounted); GUIDName holds the device node, as it holds the volume path that
// opens as it stands. The logical name is opened only when there is no such node.
const std::string& VolumeDevicePath(const std::string& LogicalName, const std::string& GUIDName) {
  return !GUIDName.empty() ? GUIDName : LogicalName;
}
std::string VolumeBase(const std::string& LogicalName, const std::string& GUIDName) {
  if (!LogicalName.empty()) return LogicalName + "\\";
  if (!GUIDName.empty()) return GUIDName;
  return "Not mounted";
}
std::string Join(const std::vector<std::string>& parts) {
  std::string r;
  for (const auto& p : parts) {
    if (!r.empty()) r += "; ";
    r += p;
  }
  return r;
}
}  // namespace

std::string TDrives::GetFriendlyName(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e)) return d->Name;
      break;
    case INDEX_SIMPLE:
      if (auto* v = As<TSL_SimpleVolume>(e)) {
        const std::string b = VolumeBase(v->LogicalName, v->GUIDName);
        return v->Name.empty() ? b + " (" + v->Sys + ")" : v->Name + " (" + b + ", " + v->Sys + ")";
      }
      break;
    case INDEX_LDM:
      if (auto* v = As<TST_LDMVolume>(e)) {
        const std::string b = VolumeBase(v->LogicalName, v->GUIDName);
        const std::string n = !v->VolLabel.empty() ? v->VolLabel : !v->Data.Name.empty() ? v->Data.Name : "NO NAME";
        return n + " (" + b + ", " + v->Sys + ")";
      }
      break;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e)) {
        const std::string b =
            !v->LetterAssigned ? "Letter not assigned" : !v->LogicalName.empty() ? v->LogicalName : "Not mounted";
        return v->Name.empty() ? b + ", " + v->Sys : b + ", (" + v->Name + "), " + v->Sys;
      }
      break;
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return v->Data.Name;
      break;
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e))
        return v->Name.empty() ? "Lost (" + v->Sys + ")" : v->Name + " (Lost, " + v->Sys + ")";
      break;
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return "Image, " + i->FDiskFriendlyName;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e)) return "Disk Copy (" + c->FriendlyName() + ")";
      break;
    default:
      break;
  }
  return {};
}

namespace {
// The disks a volume lies on, once for every piece of it: a simple or lost volume's disk, the disk of every
// assigned partition of a set, of every assigned member of a fault-tolerant set.
std::vector<Integer> DisksOf(const TIndexEntry& e) {
  std::vector<Integer> r;
  switch (e.Kind) {
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e); v && v->DiskAssigned) r.push_back(v->DiskIndex);
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e))
        ForEachPartition(*v, [&](const TSL_LDMPartition& p) {
          if (p.DiskAssigned) r.push_back(p.DiskNo);
        });
      break;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e))
        ForEachMember(*v, [&](const TNT4Partition& p) {
          if (p.DiskAssigned) r.push_back(p.DiskNo);
        });
      break;
    default:
      break;
  }
  return r;
}

// Sector sizes and the size in sectors of the medium, by kind of device.
struct TMediumFacts {
  Cardinal SectorSize = 0;
  Cardinal DeviceSectorSize = 0;
  Int64 Sectors = 0;
};
TMediumFacts MediumFacts(const TIndexEntry& e) {
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e))
        return {Cardinal(d->SectorSize), Cardinal(d->DeviceSectorSize), d->SectCnt};
      break;
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e))
        return {Cardinal(v->SectorSize), Cardinal(v->DeviceSectorSize), v->VolumeSize};
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return {Cardinal(v->SectorSize), Cardinal(v->DeviceSectorSize), v->Data.Size};
      break;
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      return {512, 512, v ? v->Size / 512 : 0};
    }
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return {i->FSectorSize, i->FDiskBytesPerSector, i->FDiskSectorsCount};
      break;
    case INDEX_DISK_COPY: {
      auto* c = As<TST_DiskCopy>(e);
      return {512, 512, c ? c->SectorsCount() : 0};
    }
    default:
      break;
  }
  return {};
}
}  // namespace

std::string TDrives::GetLocationStr(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  std::vector<std::string> names;
  switch (e.Kind) {
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) names = i->FFilesList;
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e); c && c->ParentDiskAssigned() && IsCopyCarrier(c->ParentDiskIndex()))
        names.push_back(GetFriendlyName(c->ParentDiskIndex()));
      break;
    default:
      for (Integer d : DisksOf(e)) names.push_back(GetFriendlyName(d));
      break;
  }
  return Join(names);
}

std::string TDrives::GetVolumesStr(Integer Index) const {
  const Integer k = GetItemType(Index);
  if (k != INDEX_PHYSICAL && k != INDEX_DISK_IMAGE && k != INDEX_DISK_COPY) return {};
  std::vector<std::string> names;
  // Lost volumes are not listed; a set is named once for each of its pieces on the disk.
  for (Integer i = 0; i < GetCount(); ++i)
    if (i != Index && FIndex[size_t(i)].Kind != INDEX_LOST_VOLUME)
      for (Integer d : DisksOf(FIndex[size_t(i)]))
        if (d == Index) names.push_back(GetFriendlyName(i));
  return Join(names);
}

Cardinal TDrives::GetSectorSize(Integer Index) const {
  return ValidIndex(Index) ? MediumFacts(FIndex[size_t(Index)]).SectorSize : 0;
}

Cardinal TDrives::GetDeviceSectorSize(Integer Index) const {
  return ValidIndex(Index) ? MediumFacts(FIndex[size_t(Index)]).DeviceSectorSize : 0;
}

Int64 TDrives::GetSectorsCount(Integer Index) const {
  if (!ValidIndex(Index)) return 0;
  const TMediumFacts f = MediumFacts(FIndex[size_t(Index)]);
  if (f.SectorSize == f.DeviceSectorSize || f.SectorSize == 0) return f.Sectors;
  // Values from stored sessions: a product that would wrap is no size at all.
  Int64 bytes;
  if (__builtin_mul_overflow(f.Sectors, Int64(f.DeviceSectorSize), &bytes)) return 0;
  return bytes / f.SectorSize;
}

// Heads and sectors per track: the drive's, the imaged or copied disk's, a simple volume's disk's; 255 and
// 63 where they are not known.
void TDrives::GetTrackGeometry(Integer Index, Cardinal& Heads, Cardinal& SectorsPerTrack) const {
  Heads = 255;
  SectorsPerTrack = 63;
  if (!ValidIndex(Index)) return;
  const TIndexEntry& e = FIndex[size_t(Index)];
  if (auto* d = e.Kind == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(e) : nullptr) {
    Heads = d->H;
    SectorsPerTrack = d->S;
  } else if (auto* v = e.Kind == INDEX_SIMPLE ? As<TSL_SimpleVolume>(e) : nullptr) {
    if (v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) GetTrackGeometry(v->DiskIndex, Heads, SectorsPerTrack);
  } else if (auto* i = e.Kind == INDEX_DISK_IMAGE ? As<TST_DiskImage>(e) : nullptr) {
    Heads = i->FDiskHeads;
    SectorsPerTrack = i->FDiskSectorsPerTrack;
  } else if (auto* c = e.Kind == INDEX_DISK_COPY ? As<TST_DiskCopy>(e) : nullptr) {
    Heads = c->H();
    SectorsPerTrack = c->S();
  }
}

Cardinal TDrives::GetHeads(Integer Index) const {
  Cardinal h, s;
  GetTrackGeometry(Index, h, s);
  return h;
}

Cardinal TDrives::GetSectorsPerTrack(Integer Index) const {
  Cardinal h, s;
  GetTrackGeometry(Index, h, s);
  return s;
}

Byte TDrives::GetMediaDescriptor(Integer Index) const {
  switch (static_cast<uint32_t>(GetSectorsCount(Index))) {
    case 320:
    case 720:
      return 0xFD;
    case 360:
      return 0xFC;
    case 640:
      return 0xFF;
    case 1440:
    case 2400:
      return 0xF9;
    case 2880:
    case 5760:
      return 0xF0;
    default:
      return 0xF8;
  }
}

std::string TDrives::GetSerialNumber(Integer Index) const {
  if (!ValidIndex(Index)) return {};
  const TIndexEntry& e = FIndex[size_t(Index)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      if (auto* d = As<TST_PhysicalDrive>(e)) return d->SerialNumber;
      break;
    case INDEX_SIMPLE:
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e)) {
        char buf[16];
        snprintf(buf, sizeof buf, "%08X", v->SerialNumber);
        return buf;
      }
      break;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return GUIDToText(v->Data.VolumeGUID);
      break;
    case INDEX_DISK_IMAGE:
      if (auto* i = As<TST_DiskImage>(e)) return GUIDToText(i->FImageGUID);
      break;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e)) return GUIDToText(c->DiskCopyGUID());
      break;
    default:
      break;
  }
  return {};
}

bool TDrives::GetHaveUserItems() const {
  return std::any_of(FIndex.begin(), FIndex.end(), [](const TIndexEntry& e) { return e.Kind == INDEX_USER; });
}

Integer TDrives::GetLostVolumesCount() const {
  return static_cast<Integer>(
      std::count_if(FIndex.begin(), FIndex.end(), [](const TIndexEntry& e) { return e.Kind == INDEX_LOST_VOLUME; }));
}

bool TDrives::GetIsRemovable(Integer Index) const {
  const Integer k = GetItemType(Index);
  if (k == INDEX_PHYSICAL)
    if (auto* d = As<TST_PhysicalDrive>(FIndex[size_t(Index)])) return IsRemovableMedia(*d);
  if (k == INDEX_SIMPLE)
    if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(Index)])) return IsRemovableMedia(*v);
  return false;
}

Integer TDrives::GetItemParent(Integer Index) const {
  if (GetItemType(Index) != INDEX_SIMPLE) return -1;
  auto* v = As<TSL_SimpleVolume>(FIndex[size_t(Index)]);
  return v && v->DiskAssigned ? v->DiskIndex : -1;
}

bool TDrives::GetCanBeARAIDMember(Integer Index) const {
  const Integer k = GetItemType(Index);
  return k == INDEX_PHYSICAL || k == INDEX_LDM || k == INDEX_USER || k == INDEX_DISK_IMAGE || k == INDEX_DISK_COPY;
}

bool TDrives::IsDeviceAvailableForRead(const TItemID& Id) const {
  const Integer i = GetItemIndexById(Id);
  if (i < 0) return false;
  const TIndexEntry& e = FIndex[size_t(i)];
  switch (e.Kind) {
    case INDEX_PHYSICAL:
    case INDEX_SIMPLE:
      return true;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return v->GetAtLeastOneDiskAssigned();
      return false;
    case INDEX_FTNT4:
      if (auto* v = As<TST_NT4FTVolume>(e)) return v->GetAtLeastOneDiskAssigned();
      return false;
    case INDEX_LOST_VOLUME:
      if (auto* v = As<TSL_SimpleVolume>(e); v && !v->DiskId.empty() && v->DiskId[0] != INDEX_LOST_VOLUME)
        return IsDeviceAvailableForRead(v->DiskId);
      return false;
    case INDEX_DISK_IMAGE:
      if (auto* im = As<TST_DiskImage>(e)) return im->FOpened;
      return false;
    case INDEX_DISK_COPY:
      if (auto* c = As<TST_DiskCopy>(e)) return c->ParentDiskAssigned();
      return false;
    default:
      return false;
  }
}

// ---- item identifiers ---------------------------------------------------------------------------------

namespace {
void AppendLE(TItemID& id, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) id.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t ReadLE(const TItemID& id, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | id[at + size_t(i)];
  return v;
}
void AppendGUID(TItemID& id, const TGUID& g) {
  const auto* b = reinterpret_cast<const uint8_t*>(&g);
  id.insert(id.end(), b, b + 16);
}
TGUID GUIDAt(const TItemID& id, size_t at) {
  TGUID g;
  std::memcpy(&g, id.data() + at, 16);
  return g;
}
// Whether a volume's GUIDName is a volume path such as \\?\Volume{...}\ (which may still not parse); the
// device node kept there on Linux is none, and such a volume is named by its label, place and size.
bool HasGUIDPath(const std::string& Name) { return Name.find('{') != std::string::npos; }
// The GUID inside a volume path such as \\?\Volume{...}\ ; false when it does not parse.
bool GUIDFromName(const std::string& Name, TGUID& G) {
  const size_t brace = Name.find('{');
  if (brace == std::string::npos || Name.size() < brace + 37) return false;
  try {
    G = ParseGUIDText(Name.substr(brace + 1, 36));
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}
void AppendShortText(TItemID& id, const std::string& text, size_t width) {
  const size_t n = std::min<size_t>(text.size(), 10);
  id.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < width - 1; ++i) id.push_back(i < n ? static_cast<uint8_t>(text[i]) : 0);
}
std::string ShortTextAt(const TItemID& id, size_t at, size_t width) {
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
  return nullptr;
}
}  // namespace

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
      if (!d->SerialNumber.empty()) {
        id.push_back(ITEMID_SERIALNUMBER);
        AppendLE(id, uint64_t(d->SectCnt), 8);
        AppendLE(id, d->Signature, 4);
        id.insert(id.end(), d->SerialNumber.begin(), d->SerialNumber.end());
      } else if (d->DynInfo.GotDynamicInfo) {
        id.push_back(ITEMID_GUID);
        AppendGUID(id, d->DynInfo.DiskId);
      } else {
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
        if (!GUIDFromName(v->GUIDName, g)) g = TGUID{};
        AppendGUID(id, g);
      } else {
        id.push_back(ITEMID_VOLUME_INFO);
        AppendShortText(id, v->Name, 11);
        AppendShortText(id, v->Sys, 13);
        AppendLE(id, uint64_t(v->VolumeStart), 8);
        AppendLE(id, uint64_t(v->VolumeSize), 8);
        TItemID disk;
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
      AppendGUID(id, v->Data.VolumeGUID);
      break;
    }
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      if (!v) return {};
      id.push_back(ITEMID_VOLUME_INFO);
      AppendLE(id, v->VolumeType & 0xFFFF, 2);
      AppendLE(id, uint64_t(v->Size), 8);
      AppendLE(id, uint16_t(v->GetMembersCount()), 2);
      for (Integer m = 0; m < v->GetMembersCount(); ++m) {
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
      return {};
  }
  return id;
}

Integer TDrives::GetItemIndexById(const TItemID& Id) const {
  if (Id.size() <= 2 || Id[0] > 8) return -1;
  const Integer kind = Id[0];
  const Byte form = Id[1];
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
    if (ValidIndex(hint) && same(physical(hint))) return hint;
    for (Integer i = 0; i < GetCount(); ++i)
      if (same(physical(i))) return i;
    return -1;
  }
  if (kind == INDEX_PHYSICAL && form == ITEMID_SERIALNUMBER) {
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
      if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(i)]);
          v && !v->GUIDName.empty() && GUIDFromName(v->GUIDName, vg) && vg == g)
        return i;
    }
    return -1;
  }
  if (kind == INDEX_SIMPLE && form == ITEMID_VOLUME_INFO) {
    if (Id.size() < 50) return -1;
    // The disk's own id follows; a volume id there would only nest further, so it names nothing.
    const Integer disk =
        Id.size() > 52 && Id[50] != INDEX_SIMPLE ? GetItemIndexById(TItemID(Id.begin() + 50, Id.end())) : -1;
    const std::string name = ShortTextAt(Id, 2, 11), sys = ShortTextAt(Id, 13, 13);
    const Int64 start = static_cast<Int64>(ReadLE(Id, 26, 8)), size = static_cast<Int64>(ReadLE(Id, 34, 8));
    const bool assigned = Id[42] != 0;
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
  return -1;
}

// ---- where devices lie --------------------------------------------------------------------------------

namespace {
// Extents are computed from stored values too: a sum that would wrap is held at the 64-bit bounds.
Int64 Clamp64(__int128 V) {
  return V > INT64_MAX ? INT64_MAX : V < INT64_MIN ? INT64_MIN : static_cast<Int64>(V);
}
TPartExtent ExtentOf(Integer Disk, Int64 First, Int64 Count) {
  return {Disk, First, Clamp64(__int128(First) + Count - 1)};
}
}  // namespace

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
          if (p.DiskAssigned)
            r.push_back({p.DiskNo, p.Start / 512, Clamp64((__int128(p.Start) + p.Size) / 512 - 1)});
        });
      break;
    case INDEX_LOST_VOLUME:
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

bool TDrives::ExtentsIntersect(const TPartsArray& A, const TPartsArray& B) {
  for (const auto& a : A)
    for (const auto& b : B)
      if (a.Disk == b.Disk && ((a.First >= b.First && a.First <= b.Last) || (b.First >= a.First && b.First <= a.Last)))
        return true;
  return false;
}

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
  if (!readNumber(std::string(sys) + "/size", size)) return false;
  if (readNumber(std::string(sys) + "/partition", start) && readNumber(std::string(sys) + "/start", start)) {
    FILE* f = fopen((std::string(sys) + "/../dev").c_str(), "re");
    if (!f) return false;
    unsigned a = 0, b = 0;
    const bool ok = fscanf(f, "%u:%u", &a, &b) == 2;
    fclose(f);
    if (!ok) return false;
    Disk = makedev(a, b);
  } else {
    Disk = st.st_dev;
    start = 0;
  }
  First = start;
  Last = start + size - 1;
  return true;
}

dev_t DeviceNumberOf(const std::string& Node) {
  struct stat st {};
  if (Node.empty() || stat(Node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  return st.st_rdev;
}
}  // namespace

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
    if (DeviceNumberOf(node) != disk) continue;
    const Int64 unit = std::max<Int64>(1, GetSectorSize(x.Disk) / 512);
    const Int64 a = Clamp64(__int128(x.First) * unit), b = Clamp64((__int128(x.Last) + 1) * unit - 1);
    if ((a >= first && a <= last) || (first >= a && first <= b)) return DRCMP_INTERSECTION;
  }
  return DRCMP_DIFFERENT;
}

// ---- the sector reading path --------------------------------------------------------------------------

void TDrives::DoAllocReadBuffer() {
  if (!FReadBuffer) FReadBuffer = AllocAlignedBuffer(BIG_VIRTUAL_READ_BUFFER_SIZE);
  if (!FReadBuffer) throw std::bad_alloc();
}

bool TDrives::ReadSectors(Integer DriveIndex, Cardinal FirstSector, Cardinal Count, void* Buffer, bool* Cancel) {
  TReadLock lock(*this);
  // An invalid device is no disk of zeros: fail without the per-sector fallback.
  if (!ValidIndex(DriveIndex)) return InternalReadSectors(DriveIndex, FirstSector, Count, Buffer, Cancel);
  if (InternalReadSectors(DriveIndex, FirstSector, Count, Buffer, Cancel)) return true;
  if (Cancel && *Cancel) return false;
  const Cardinal bps = GetSectorSize(DriveIndex);
  auto* p = static_cast<uint8_t*>(Buffer);
  for (Cardinal i = 0; i < Count; ++i) {
    if (FirstSector + uint64_t(i) > UINT32_MAX ||
        !InternalReadSectors(DriveIndex, FirstSector + i, 1, p + size_t(i) * bps, Cancel))
      std::memset(p + size_t(i) * bps, 0, bps);
    if (Cancel && *Cancel) return false;
  }
  return true;
}


bool TDrives::InternalReadSectors(Integer DriveIndex, Cardinal FirstSector, Cardinal Count, void* Buffer,
                                  bool* Cancel) {
  auto report = [&](Integer Index, TStaticLeaf* Node, TOnReadSectorErrorAction& Action) {
    if (!OnReadSectorError) return;
    const Cardinal sector = LastReadErrorSector;
    const std::string text = LastReadError;
    TReadUnlock unlocked(*this);
    OnReadSectorError(this, Index, Node, sector, text, Cancel != nullptr, Action);
  };
  if (!ValidIndex(DriveIndex)) {
    SetReadError("Invalid Disk specified.", FirstSector);
    TOnReadSectorErrorAction action = rseaIgnore;
    report(-1, nullptr, action);
    if (action == rseaAbort && Cancel) *Cancel = true;
    return false;
  }
  if (Count == 0) return true;
  if (Cancel && *Cancel) return false;
  for (;;) {
    WasErrorReport = false;
    const Cardinal bps = GetSectorSize(DriveIndex), dbps = GetDeviceSectorSize(DriveIndex);
    bool r = false;
    // Sizes may come from a stored session: only powers of two from 512 to 65536 make sense.
    auto sane = [](Cardinal v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; };
    if (!sane(bps) || !sane(dbps)) {
      SetReadError("Invalid Disk specified.", FirstSector);
    } else if (bps == dbps || !DoRealign(DriveIndex)) {
      r = DoReadAligned(DriveIndex, FirstSector, Count, Buffer, Cancel);
    } else if (bps > dbps) {
      const uint64_t ratio = bps / dbps;
      const uint64_t first = uint64_t(FirstSector) * ratio, count = uint64_t(Count) * ratio;
      // Medium sector numbers are 32-bit: refuse rather than read a wrapped place.
      if (first + count - 1 > UINT32_MAX) SetReadError("Out of range read attempt.", FirstSector);
      else r = DoReadAligned(DriveIndex, Cardinal(first), Cardinal(count), Buffer, Cancel);
    } else {
      const Cardinal ratio = dbps / bps;
      Cardinal a = FirstSector, n = Count;
      auto* p = static_cast<uint8_t*>(Buffer);
      std::vector<uint8_t> temp;
      r = true;
      if (const Cardinal rem = a % ratio; rem != 0) {
        const Cardinal k = std::min(ratio - rem, n);
        temp.resize(dbps);
        r = DoReadAligned(DriveIndex, a / ratio, 1, temp.data(), Cancel);
        if (r) std::memcpy(p, temp.data() + size_t(rem) * bps, size_t(k) * bps);
        a += k;
        n -= k;
        p += size_t(k) * bps;
      }
      if (r && n > 0) {
        if (const Cardinal m = n / ratio; m > 0) {
          r = DoReadAligned(DriveIndex, a / ratio, m, p, Cancel);
          a += m * ratio;
          n -= m * ratio;
          p += size_t(m) * ratio * bps;
        }
      }
      if (r && n > 0) {
        temp.resize(dbps);
        r = DoReadAligned(DriveIndex, a / ratio, 1, temp.data(), Cancel);
        if (r) std::memcpy(p, temp.data(), size_t(n) * bps);
      }
    }
    if (r) return true;
    if (WasErrorReport) return false;
    TOnReadSectorErrorAction action = rseaIgnore;
    report(DriveIndex, FIndex[size_t(DriveIndex)].Item, action);
    WasErrorReport = true;
    if (action == rseaAbort) {
      if (Cancel) *Cancel = true;
      return false;
    }
    if (action != rseaRetry) return false;
    if (!ValidIndex(DriveIndex)) return false;  // the callback may have rebuilt the index
  }
}

bool TDrives::DoRealign(Integer DriveIndex) const {
  const TIndexEntry& e = FIndex[size_t(DriveIndex)];
  switch (e.Kind) {
    case INDEX_SIMPLE:
      if (auto* v = As<TSL_SimpleVolume>(e)) return !v->DiskAssigned;
      return true;
    case INDEX_LOST_VOLUME:
      return false;
    case INDEX_LDM:
    case INDEX_USER:
      if (auto* v = As<TST_LDMVolume>(e)) return !v->LogicalFound;
      return true;
    default:
      return true;
  }
}

bool TDrives::DoReadAligned(Integer DriveIndex, Cardinal FirstSector, Cardinal Count, void* Buffer, bool* Cancel) {
  const TIndexEntry& e = FIndex[size_t(DriveIndex)];
  // A volume read through its disk: the disk's sector number must fit, not wrap.
  auto throughDisk = [&](const TSL_SimpleVolume* v) {
    const Int64 s = Int64(FirstSector) + v->VolumeStart;
    if (v->VolumeStart < 0 || s + Int64(Count) - 1 > Int64(UINT32_MAX)) {
      SetReadError("Out of range read attempt.", FirstSector);
      return false;
    }
    return InternalReadSectors(v->DiskIndex, Cardinal(s), Count, Buffer, Cancel);
  };
  switch (e.Kind) {
    case INDEX_PHYSICAL:
      return ReadSectors_Physical(DriveIndex, FirstSector, Count, Buffer);
    case INDEX_SIMPLE: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (!v) break;
      if (!v->DiskAssigned)
        return ReadSectors_Logical(v->InternalIndex, v->VolumeSize, VolumeDevicePath(v->LogicalName, v->GUIDName),
                                   FirstSector, Count, Buffer);
      if (!IsVolumeContainer(v->DiskIndex)) break;
      return throughDisk(v);
    }
    case INDEX_LOST_VOLUME: {
      auto* v = As<TSL_SimpleVolume>(e);
      if (v && v->DiskAssigned && IsVolumeContainer(v->DiskIndex)) return throughDisk(v);
      SetReadError("Source disk is not found in the system.", FirstSector);
      return false;
    }
    case INDEX_LDM:
    case INDEX_USER: {
      auto* v = As<TST_LDMVolume>(e);
      if (v && v->LogicalFound)
        return ReadSectors_Logical(v->InternalIndex, v->Data.Size, VolumeDevicePath(v->LogicalName, v->GUIDName),
                                   FirstSector, Count, Buffer);
      if (!v) break;
      return ReadSectors_LDMVolume(v, FirstSector, Count, Buffer, Cancel);
    }
    case INDEX_FTNT4: {
      auto* v = As<TST_NT4FTVolume>(e);
      if (!v) break;
      return ReadSectors_NT4Volume(v, FirstSector, Count, Buffer);
    }
    case INDEX_DISK_IMAGE: {
      auto* im = As<TST_DiskImage>(e);
      if (!im) break;
      if (im->ReadSectors(FirstSector, Count, Buffer)) return true;
      SetReadError(im->LastReadError, im->LastReadErrorSector);
      return false;
    }
    case INDEX_DISK_COPY: {
      auto* c = As<TST_DiskCopy>(e);
      if (!c) break;
      if (c->ReadSectors(FirstSector, Count, Buffer, Cancel)) return true;
      SetReadError(c->LastReadError(), static_cast<Cardinal>(c->LastReadErrorSector()));
      return false;
    }
    default:
      break;
  }
  SetReadError("Invalid Disk specified.", FirstSector);
  return false;
}

TReadOnlyDevice* TDrives::OpenForRead(Integer DriveIndex, const std::string& Path, Int64 SectorsCnt,
                                      Cardinal FirstSector, std::unique_ptr<TReadOnlyDevice>& Temporary) {
  if (FLastFloppyIndex == DriveIndex && FLastFloppyHandle) return FLastFloppyHandle.get();
  auto dev = std::make_unique<TReadOnlyDevice>();
  std::string err;
  // The engine never opens a source for writing.
  if (!dev->Open(Path, err)) {
    SetReadError(err, FirstSector);
    return nullptr;
  }
  if (SectorsCnt < KEPT_HANDLE_SECTORS_LIMIT) {
    CloseKeptHandle();
    FLastFloppyIndex = DriveIndex;
    FLastFloppyHandle = std::move(dev);
    return FLastFloppyHandle.get();
  }
  Temporary = std::move(dev);
  return Temporary.get();
}

bool TDrives::ReadBlocks(TReadOnlyDevice& Dev, Integer DriveIndex, Cardinal FirstSector, Cardinal Count, void* Buffer,
                         uint32_t BlockSize) {
  DoAllocReadBuffer();
  const uint64_t dbps = GetDeviceSectorSize(DriveIndex);
  uint64_t position = uint64_t(FirstSector) * dbps;
  uint64_t remaining = uint64_t(Count) * dbps;
  auto* out = static_cast<uint8_t*>(Buffer);
  while (remaining > 0) {
    const size_t n = size_t(std::min<uint64_t>(BlockSize, remaining));
    std::string err;
    const size_t got = Dev.ReadAt(FReadBuffer, n, position, err);
    const Cardinal blockSector = static_cast<Cardinal>(position / dbps);
    if (got < n) {
      std::memcpy(out, FReadBuffer, got);
      SetReadError(err, got > 0 ? blockSector + static_cast<Cardinal>(got / dbps) : blockSector);
      return false;
    }
    std::memcpy(out, FReadBuffer, n);
    out += n;
    position += n;
    remaining -= n;
  }
  return true;
}

namespace {
uint32_t ReadBlockSize(bool Removable, bool InfoOk, Cardinal MaxTransfer) {
  uint32_t block = Removable ? SMALL_VIRTUAL_READ_BUFFER_SIZE : BIG_VIRTUAL_READ_BUFFER_SIZE;
  if (InfoOk && MaxTransfer >= 512 && MaxTransfer < block) block = MaxTransfer / 512 * 512;
  return block;
}
}  // namespace

bool TDrives::ReadSectors_Physical(Integer DriveIndex, Cardinal FirstSector, Cardinal Count, void* Buffer) {
  if (!ValidIndex(DriveIndex)) return false;
  if (Count == 0) return true;
  auto* d = FIndex[size_t(DriveIndex)].Kind == INDEX_PHYSICAL ? As<TST_PhysicalDrive>(FIndex[size_t(DriveIndex)])
                                                               : nullptr;
  if (!d) return false;
  // Checked with the kept handle as well, so a small device answers past its end like any other.
  if (Int64(FirstSector) >= d->SectCnt || Int64(FirstSector) + Int64(Count) - 1 >= d->SectCnt) {
    SetReadError("Out of range read attempt.", FirstSector);
    return false;
  }
  std::unique_ptr<TReadOnlyDevice> temporary;
  TReadOnlyDevice* dev =
      OpenForRead(DriveIndex, !d->AltInterface.empty() ? d->AltInterface : d->NTInterface, d->SectCnt, FirstSector, temporary);
  if (!dev) return false;
  return ReadBlocks(*dev, DriveIndex, FirstSector, Count, Buffer,
                    ReadBlockSize(d->ntDevice_RemovableMedia, d->ntAdapter_InfoOk, d->ntAdapter_MaximumTransferLength));
}

bool TDrives::ReadSectors_Logical(Integer DriveIndex, Int64 DriveSectorsCnt, const std::string& DriveName,
                                  Cardinal FirstSector, Cardinal Count, void* Buffer) {
  if (!ValidIndex(DriveIndex)) return false;
  std::unique_ptr<TReadOnlyDevice> temporary;
  TReadOnlyDevice* dev = OpenForRead(DriveIndex, DriveName, DriveSectorsCnt, FirstSector, temporary);
  if (!dev) return false;
  uint32_t block = BIG_VIRTUAL_READ_BUFFER_SIZE;
  if (FIndex[size_t(DriveIndex)].Kind == INDEX_SIMPLE)
    if (auto* v = As<TSL_SimpleVolume>(FIndex[size_t(DriveIndex)]))
      block = ReadBlockSize(v->ntDevice_RemovableMedia, v->ntAdapter_InfoOk, v->ntAdapter_MaximumTransferLength);
  return ReadBlocks(*dev, DriveIndex, FirstSector, Count, Buffer, block);
}

// ---- TDiskStream and the unit routine -----------------------------------------------------------------

TDiskStream::TDiskStream(TDrives* Drives, Integer DiskIndex) : FDiskIndex(DiskIndex), FDrives(Drives) {
  if (FDrives) {
    FBytesPerSector = FDrives->GetSectorSize(DiskIndex);
    FSize = FDrives->GetSectorsCount(DiskIndex) * Int64(FBytesPerSector);
    FDrives->AddStream(this);
  }
  if (FBytesPerSector == 0) FBytesPerSector = 512;
}

TDiskStream::~TDiskStream() {
  if (FDrives) FDrives->ReleaseStream(this);
}

Int64 TDiskStream::Write64(const void*, Int64) { return 0; }

Int64 TDiskStream::Seek64(Int64 Offset, Word Origin) {
  switch (Origin) {
    case soFromBeginning:
      if (Offset >= 0) FOffset = std::min(Offset, FSize);
      break;
    case soFromCurrent: {
      Int64 p = FOffset + Offset;
      FOffset = p > FSize ? FSize : p < 0 ? 0 : p;
      break;
    }
    case soFromEnd:
      if (Offset <= 0) FOffset = std::max<Int64>(FSize + Offset, 0);
      break;
    default:
      break;
  }
  return FOffset;
}

Int64 TDiskStream::Read64(void* Buffer, Int64 Count) {
  if (!FDrives || Count <= 0) return 0;
  if (FOffset + Count > FSize) Count = FSize - FOffset;
  if (Count <= 0) return 0;
  const Int64 bps = FBytesPerSector;
  auto* out = static_cast<uint8_t*>(Buffer);
  auto read = [&](Int64 sector, Int64 n, void* to) {
    if (sector + n - 1 > Int64(UINT32_MAX)) return false;
    return FDrives->ReadSectors(FDiskIndex, Cardinal(sector), Cardinal(n), to, pCancel);
  };
  Int64 pos = FOffset, left = Count;
  if (pos % bps == 0 && left % bps == 0) {
    // Whole sectors straight into the caller's buffer, in pieces the 32-bit count can carry.
    while (left > 0) {
      const Int64 n = std::min<Int64>(left / bps, 1 << 20);
      if (!read(pos / bps, n, out)) return 0;
      out += n * bps;
      pos += n * bps;
      left -= n * bps;
    }
  } else {
    std::vector<uint8_t> temp(static_cast<size_t>(bps));
    if (pos % bps != 0) {
      if (!read(pos / bps, 1, temp.data())) return 0;
      const Int64 in = pos % bps, n = std::min(left, bps - in);
      std::memcpy(out, temp.data() + in, size_t(n));
      out += n;
      pos += n;
      left -= n;
    }
    while (left >= bps) {
      const Int64 n = std::min<Int64>(left / bps, 1 << 20);
      if (!read(pos / bps, n, out)) return 0;
      out += n * bps;
      pos += n * bps;
      left -= n * bps;
    }
    if (left > 0) {
      if (!read(pos / bps, 1, temp.data())) return 0;
      std::memcpy(out, temp.data(), size_t(left));
    }
  }
  FOffset += Count;
  return Count;
}

// ---- start-up -----------------------------------------------------------------------------------------

namespace {
const TStaticClass* const DeviceClasses[] = {
    &TSL_LDMPartition::Class,   &TST_LDMComponent::Class, &TST_LDMVolume::Class,          &TST_LDMGroup::Class,
    &TSL_NT4FTMember::Class,    &TST_NT4FTVolume::Class,  &TSL_SimpleVolume::Class,       &TST_PhysicalDrive::Class,
    &TST_PhysicalDrives::Class, &TST_NT4RegistryVolumes::Class, &TST_SimpleVolumes::Class, &TST_UserGroups::Class,
    &TST_LDMGroups::Class,      &TST_LostVolumes::Class,  &TST_DiskImage::Class,          &TDrives::Class};
}  // namespace

void RegisterKWDrivesInterface() {
  {
    std::lock_guard<std::mutex> lock(RandomLock());
    RandomGenerator().seed(std::random_device{}());
  }
  for (const auto* c : DeviceClasses) RegisterStaticClass(*c);
}

void UnregisterKWDrivesInterface() {
  for (const auto* c : DeviceClasses) UnregisterStaticClass(*c);
}

}  // namespace kw
