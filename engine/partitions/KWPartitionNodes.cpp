// The common partition node, the list and criteria nodes, registration and the adapter classes source.
#include <cmath>
#include <mutex>

#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

// Has no creator function: this class serves as the base of the FAT and NTFS nodes, which supply
// their own.
const TStaticClass TSR_Partition::Class = {"TSR_Partition", CLSCD_Partition, 0, "Partition", &TStaticRoot::Class,
                                           nullptr};
const TStaticClass TSR_PartitionsList::Class = {"TSR_PartitionsList", CLSCD_PartitionsList, 0, "Partitions List",
                                                &TStaticRoot::Class, &CreateStaticObject<TSR_PartitionsList>};
const TStaticClass TSL_LayerCriterions::Class = {"TSL_LayerCriterions", CLSCD_LayerCriterions, 0,
                                                 "Layer Criterions", &TStaticLeaf::Class,
                                                 &CreateStaticObject<TSL_LayerCriterions>};

// An unknown code gives an empty text, not a null pointer, so the result can be shown as it is.
const char* PartitionsProgressText(Integer Code) {
  switch (Code) {
    case EP_PRT_FROM_FAT_FOLDERS: return "Searching FAT volumes: processing folders...";
    case EP_PRT_FROM_FAT_BOOTR: return "Searching FAT volumes: processing boot records...";
    case EP_PRT_FAT_MERGE: return "Searching FAT volumes: analyzing...";
    case EP_PRT_FAT_SIGNATURES_CLUSTERS_COMPARE: return "Searching FAT volumes: determining volumes relevancy...";
    case EP_PRT_FROM_NTFS_BOOTR: return "Searching NTFS volumes: processing boot records...";
    case EP_PRT_FROM_NTFS_MFT: return "Searching NTFS volumes: processing $MFT...";
    case EP_PRT_FROM_NTFS_FILES_INDX: return "Searching NTFS volumes: processing folders...";
    case EP_PRT_FROM_NTFS_LOG_FILES: return "Searching NTFS volumes: processing log files...";
    case EP_PRT_FROM_NTFS_FILES: return "Searching NTFS volumes: processing files...";
    case EP_PRT_NTFS_MERGE: return "Searching NTFS volumes: analyzing...";
    case EP_PRT_SEARCHING_COMBINATION: return "Detemining volumes layout...";
    case EP_PRT_FROM_FAT_FILES: return "Searching FAT volumes: processing files...";
    default: return "";
  }
}

// ---- Adapter classes source ----
namespace {
// Built on first use, so it is ready even when another file's static initialisation sets the
// source.
std::mutex& SourceLock() {
  static std::mutex m;
  return m;
}
// To be touched only while SourceLock is held.
TPartitionsAdapterClassesSource& Source() {
  static TPartitionsAdapterClassesSource s;
  return s;
}
}  // namespace

void SetPartitionsAdapterClassesSource(TPartitionsAdapterClassesSource ASource) {
  std::lock_guard<std::mutex> lock(SourceLock());
  Source() = std::move(ASource);
}

// Replaces the contents of Classes; the list stays empty when no source has been set.
void GetPartitionsAdapterClasses(TPartitionsAdapterClasses& Classes) {
  Classes.clear();
  TPartitionsAdapterClassesSource s;
  {
    // Copies the source under the lock but calls it after release. A source that itself calls
    // SetPartitionsAdapterClassesSource would otherwise lock the same mutex twice.
    std::lock_guard<std::mutex> lock(SourceLock());
    s = Source();
  }
  if (s) s(Classes);
}

// ---- TSR_Partition ----
namespace {
// The properties common to all partition kinds. Derived nodes search their own table first and
// then come here.
const TPropertyEntry<TSR_Partition> PartitionProperties[] = {
    {"ParamsLocked", [](const TSR_Partition& P) { return TPropertyValue(P.GetParamsLocked()); },
     [](TSR_Partition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_Partition::SetParamsLocked); }},
    {"Selected", [](const TSR_Partition& P) { return TPropertyValue(P.GetSelected()); },
     [](TSR_Partition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_Partition::SetSelected); }},
    {"SelectedByTech", [](const TSR_Partition& P) { return TPropertyValue(P.GetSelectedByTech()); },
     [](TSR_Partition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_Partition::SetSelectedByTech); }},
};
}  // namespace

std::vector<TPropertyInfo> TSR_Partition::PropertyNames() const {
  std::vector<TPropertyInfo> names;
  AppendNames(PartitionProperties, names);
  return names;
}

bool TSR_Partition::GetProperty(std::string_view Name, TPropertyValue& Value) const {
  const auto* e = FindProperty(PartitionProperties, Name);
  if (!e) return false;
  Value = e->Get(*this);
  return true;
}

// The end of the lookup chain: a name not found here is unknown, and false is returned.
bool TSR_Partition::SetProperty(std::string_view Name, const TPropertyValue& Value) {
  const auto* e = FindProperty(PartitionProperties, Name);
  return e && e->Set && e->Set(*this, Value);
}

// Tests the end of the table's entry as well as the volume: a start of 4000000000 and a size of
// 1000000000 each fit 32 bits, but their end at 5000000000 does not.
bool TSR_Partition::NeedsWideLayout() const {
  return !FitsIn<Cardinal>(FVolumeStart) || !FitsIn<Cardinal>(FVolumeSize) || !FitsIn<Cardinal>(FPartStart + FPartSize);
}

// Asks for the layout at each sector, so no field may change while a node is being saved, or one
// payload could mix both widths.
void TSR_Partition::WriteSector(TStream& Stream, TSector Value) const {
  if (NeedsWideLayout()) StreamWriteInt64(Stream, static_cast<Int64>(Value));
  else StreamWriteInteger(Stream, CheckedNarrow<Cardinal>(Value, "partition sector"));
}

TSector TSR_Partition::ReadSector(TStream& Stream) const {
  if (FLoadWide) return static_cast<TSector>(StreamReadInt64(Stream));
  // The step through Cardinal keeps sectors from 2^31 up positive; a negative Integer widened
  // directly would fill the upper 32 bits with ones.
  return static_cast<Cardinal>(StreamReadInteger(Stream));
}

// Writes the part common to all kinds, which derived nodes follow with their own fields.
// LoadFromStream mirrors the order.
void TSR_Partition::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteInteger(Stream, FPartitionNumber);
  // The table's fields are the 32-bit ones of the record on the disk.
  const Cardinal values[] = {FFlags,       FPartTab.Sector, FPartTab.S1, FPartTab.E1, FPartTab.S2,
                             FPartTab.E2,  FPartTab.S3,     FPartTab.E3, FPartTab.S4, FPartTab.E4};
  for (Cardinal v : values) StreamWriteInteger(Stream, v);
  WriteSector(Stream, FVolumeStart);
  WriteSector(Stream, FVolumeSize);
  StreamWriteInteger(Stream, FVisibleWeight);
  StreamWriteInteger(Stream, FBitmapIndex);
  // The wide payload also holds the table's entry in 64 bits, which its 32-bit fields may have wrapped.
  if (NeedsWideLayout()) {
    StreamWriteInt64(Stream, static_cast<Int64>(FPartStart));
    StreamWriteInt64(Stream, static_cast<Int64>(FPartSize));
  }
}

// Whoever loads a wide payload has to set FLoadWide first, as nothing read here tells the two
// layouts apart.
void TSR_Partition::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TChangeBracket bracket(*this);
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
  FPartitionNumber = StreamReadInteger(Stream);
  // Must list the same fields in the same order as the array in SaveToStream.
  Cardinal* const fields[] = {&FFlags,       &FPartTab.Sector, &FPartTab.S1, &FPartTab.E1, &FPartTab.S2,
                              &FPartTab.E2,  &FPartTab.S3,     &FPartTab.E3, &FPartTab.S4, &FPartTab.E4};
  for (Cardinal* f : fields) *f = static_cast<Cardinal>(StreamReadInteger(Stream));
  FVolumeStart = ReadSector(Stream);
  FVolumeSize = ReadSector(Stream);
  FVisibleWeight = static_cast<Cardinal>(StreamReadInteger(Stream));
  FBitmapIndex = StreamReadInteger(Stream);
  // A narrow payload has no 64-bit entry. The zero size tells the NTFS calculation to use the
  // table's 32-bit fields instead, and also clears what a reused node held before.
  FPartStart = FPartSize = 0;
  if (FLoadWide) {
    FPartStart = static_cast<TSector>(StreamReadInt64(Stream));
    FPartSize = static_cast<TSector>(StreamReadInt64(Stream));
  }
}

// Sets every common field at once, including the 64-bit table entry, which is cleared; callers
// that know it assign it afterwards.
void TSR_Partition::InitValues(Integer APartitionNumber, Cardinal AFlags, const TPartitionTable& APartTab,
                               TSector AVolumeStart, TSector AVolumeSize, Cardinal AVisibleWeight,
                               Integer ABitmapIndex) {
  FPartitionNumber = APartitionNumber;
  FFlags = AFlags;
  FPartTab = APartTab;
  FPartStart = FPartSize = 0;
  FVolumeStart = AVolumeStart;
  FVolumeSize = AVolumeSize;
  FVisibleWeight = AVisibleWeight;
  FBitmapIndex = ABitmapIndex;
}

// Starts the node with an empty volume, for CalcParameters to fill. The rounded DWeight becomes
// the bitmap index: 2.5 gives 2 and 3.5 gives 4.
void TSR_Partition::CopyCommonFields(Integer PartitionNumber, Cardinal Flags, const TPartitionTable& PartTab,
                                     Cardinal VisibleWeight, double DWeight) {
  // The layout position travels in DWeight; halves round to even.
  InitValues(PartitionNumber, Flags, PartTab, 0, 0, VisibleWeight, static_cast<Integer>(std::nearbyint(DWeight)));
}

// Selecting or clearing one volume can change the bounds of the others, so the nearest TPartitions
// above recalculates its volumes. Without one, only the flag changes.
void TSR_Partition::SetSelected(bool Value) {
  if (Value == GetSelected()) return;
  // Toggling is enough, because the test above has made sure the value differs.
  FFlags ^= PRT_SELECTED;
  for (TStaticRoot* r = Root(); r; r = r->Root())
    if (auto* p = dynamic_cast<TPartitions*>(r)) {
      p->CalcPrtParams();
      return;
    }
}

// Translates the flag bits into a set of layers; a node can belong to several, or to none.
TPartitionsLayer TSR_Partition::GetLayer() const {
  TPartitionsLayer l = 0;
  if (FFlags & PRT_SELECTED_BY_TECH) l |= LayerBit(plTech);
  if (FFlags & PRT_LAYER1) l |= LayerBit(plLayer1);
  if (FFlags & PRT_LAYER2) l |= LayerBit(plLayer2);
  if (FFlags & PRT_LAYER3) l |= LayerBit(plLayer3);
  return l;
}

// A logarithmic scale on which weight 1 gives 0 and MAX_VISIBLE_WEIGHT gives 100. Weight 0 is
// answered separately, since it has no logarithm.
double TSR_Partition::GetRank() const {
  if (FVisibleWeight == 0) return 0;
  return 100.0 * std::log10(double(FVisibleWeight)) / std::log10(double(MAX_VISIBLE_WEIGHT));
}

// Climbs the chain of owning trees, not the parent nodes. A node outside any TPartitions gets
// null, which callers have to expect.
TPartitions* TSR_Partition::GetPartitions() const {
  for (TStaticTree* o = Owner(); o; o = o->Owner())
    if (auto* p = dynamic_cast<TPartitions*>(o)) return p;
  return nullptr;
}

// Recalculates the volume for a cluster count set by hand. Value only sets the bound handed to
// CalcParameters, so the resulting count can differ. D is the sector where the clusters begin.
void TSR_Partition::RecalculateWithin(Cardinal Value, Cardinal CurrentValue, TSector D, Cardinal SectPerClust,
                                      Int64 RequestedEnd) {
  TPartitions* owner = GetPartitions();
  // Nothing happens for an unchanged count, a count below 3 or a node without a TPartitions.
  if (Value == CurrentValue || Value < 3 || !owner) return;
  const Int64 disk = static_cast<Int64>(owner->DiskSectors());
  Int64 bound = disk;
  // The requested end counts only if that many clusters fit on the disk. With 10000 sectors, D at
  // 500 and 8 per cluster there is room for 1187: 1000 is accepted, while 1200 leaves the bound at
  // the end of the disk.
  if (SectPerClust != 0 && (disk - Int64(D)) / Int64(SectPerClust) >= Int64(Value)) bound = RequestedEnd;
  const bool locked = GetParamsLocked();
  TMemoryStream saved;
  // Taken before anything changes, so that it names the layout the saved copy is written in.
  const bool wide = NeedsWideLayout();
  SaveToStream(saved);
  // CalcParameters returns at once for a locked node, so the lock is lifted for the call.
  SetParamsLocked(false);
  // Forced, so an unselected node is calculated too. The call may reset fields before it refuses,
  // which is why the node is then restored from the saved copy.
  if (!CalcParameters(owner, bound, true)) {
    saved.SetPosition(0);
    FLoadWide = wide;
    LoadFromStream(saved, TOnGetClassVersion());
    FLoadWide = false;
  }
  // Puts the caller's lock back after a successful calculation, too.
  SetParamsLocked(locked);
}

// ---- TSR_PartitionsList ----
TSR_Partition* TSR_PartitionsList::GetPartitions(Integer Index) const {
  // Gives null for a child of another kind.
  return dynamic_cast<TSR_Partition*>(GetChildren(Index));
}

// ---- TSL_LayerCriterions ----
void TSL_LayerCriterions::SaveToStream(TStream& Stream) const {
  TStaticLeaf::SaveToStream(Stream);
  // The count goes first, then each record as seven doubles and a 32-bit bitmap, 60 bytes in all.
  StreamWriteInteger(Stream, static_cast<Integer>(FCriterions.size()));
  for (const auto& c : FCriterions) {
    for (double d : {c.A, c.B, c.C, c.D, c.E, c.F, c.J}) StreamWriteDouble(Stream, d);
    StreamWriteInteger(Stream, c.Bitmap);
  }
}

void TSL_LayerCriterions::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticLeaf::LoadFromStream(Stream, OnGetVersion);
  const Integer n = StreamReadInteger(Stream);
  if (n < 0) throw EStreamError(READ_ERROR_STR);
  // Checks the count against the bytes that remain before any memory is set aside for it. The
  // product is formed in 64 bits so that a large count cannot wrap.
  CheckBytesLeft(Stream, Int64(n) * CRITERIONS_RECORD_STORED_SIZE);
  TCriterions list;
  // Reserves room for 65536 records at most; a longer list grows as its records are actually read.
  list.reserve(static_cast<size_t>(std::min<Integer>(n, 1 << 16)));
  for (Integer i = 0; i < n; ++i) {
    TCriterionsRecord c;
    for (double* d : {&c.A, &c.B, &c.C, &c.D, &c.E, &c.F, &c.J}) *d = StreamReadDouble(Stream);
    c.Bitmap = static_cast<Cardinal>(StreamReadInteger(Stream));
    list.push_back(c);
  }
  // Replaces the old list only after every record has been read, so a read error that throws
  // leaves it intact.
  FCriterions = std::move(list);
}

// ---- Registration ----
namespace {
// Narrow and wide classes are both listed, since a saved tree may contain either. A new partition
// class has to be added here to be registered and unregistered.
const TStaticClass* const PartitionClasses[] = {&TPartitions::Class,         &TSR_FATPartition::Class,
                                                &TSR_NTFSPartition::Class,   &TSR_Partition::Class,
                                                &TSL_LayerCriterions::Class, &TSR_PartitionsList::Class,
                                                &TSR_RAWPartition::Class,    &TPartitions::WideClass,
                                                &TSR_FATPartition::WideClass, &TSR_NTFSPartition::WideClass,
                                                &TSR_RAWPartition::WideClass};
}  // namespace

void RegisterKWPartitions() {
  for (const auto* c : PartitionClasses) RegisterStaticClass(*c);
}

void UnregisterKWPartitions() {
  for (const auto* c : PartitionClasses) UnregisterStaticClass(*c);
}

}  // namespace kw
