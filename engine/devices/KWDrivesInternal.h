// Helpers the device tree's own units share (node classes, index, item ids, read path). Not for other units.
#pragma once

#include <string>

#include "engine/devices/KWDrivesInterface.h"

namespace kw::drives_detail {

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

template <class T>
bool IsRemovableMedia(const T& N) {
  return N.ntDevice_RemovableMedia || (N.ntAdapter_InfoOk && N.ntAdapter_BusType == 7);
}

template <class T>
T* As(const TIndexEntry& e) {
  return e.Item ? dynamic_cast<T*>(e.Item) : nullptr;
}

// What a volume without a disk is opened through. Its logical name is what is shown and matched (the mount
// point, or the device node when unmounted); GUIDName holds the device node, as it holds the volume path that
// opens as it stands. The logical name is opened only when there is no such node.
inline const std::string& VolumeDevicePath(const std::string& LogicalName, const std::string& GUIDName) {
  return !GUIDName.empty() ? GUIDName : LogicalName;
}

// Extents are computed from stored values too: a sum that would wrap is held at the 64-bit bounds.
inline Int64 Clamp64(__int128 V) {
  return V > INT64_MAX ? INT64_MAX : V < INT64_MIN ? INT64_MIN : static_cast<Int64>(V);
}

}  // namespace kw::drives_detail
