// The FAT partition node: its payload, its published properties and the calculation of its geometry.
#include "engine/foundation/KWUtils.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

// Version 1 of the payload is the one that holds the cluster cap; LoadFromStream asks for this
// class's version to know whether to read it.
const TStaticClass TSR_FATPartition::Class = {"TSR_FATPartition", CLSCD_FATPartition, 1, "FAT Partition",
                                              &TSR_Partition::Class, &CreateStaticObject<TSR_FATPartition>};
// Has the name of Class but its own class code. Its payload stores sectors in 64 bits.
const TStaticClass TSR_FATPartition::WideClass = {"TSR_FATPartition", CLSCD_FATPartitionWide, 0, "FAT Partition",
                                                  &TSR_FATPartition::Class,
                                                  &CreateWidePartition<TSR_FATPartition>};

namespace {
// A null setter marks a read-only property, for which SetProperty returns false. Names missing
// from this table are looked up in the base class.
const TPropertyEntry<TSR_FATPartition> FATProperties[] = {
    {"UseFirstFAT", [](const TSR_FATPartition& P) { return TPropertyValue(P.GetUseFirstFAT()); },
     [](TSR_FATPartition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_FATPartition::SetUseFirstFAT); }},
    {"UseSecondFAT", [](const TSR_FATPartition& P) { return TPropertyValue(P.GetUseSecondFAT()); },
     [](TSR_FATPartition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_FATPartition::SetUseSecondFAT); }},
    {"FirstFat", [](const TSR_FATPartition& P) { return SectorValue(P.FirstFat()); },
     [](TSR_FATPartition& P, const TPropertyValue& V) { return AssignSector(V, P, &TSR_FATPartition::SetFirstFAT); }},
    {"SecondFat", [](const TSR_FATPartition& P) { return SectorValue(P.SecondFat()); },
     [](TSR_FATPartition& P, const TPropertyValue& V) { return AssignSector(V, P, &TSR_FATPartition::SetSecondFat); }},
    {"TotalClusters", [](const TSR_FATPartition& P) { return TPropertyValue(P.TotalClusters()); },
     [](TSR_FATPartition& P, const TPropertyValue& V) {
       return Assign<Cardinal>(V, P, &TSR_FATPartition::SetTotalClusters);
     }},
    {"FileSystemStr", [](const TSR_FATPartition& P) { return TPropertyValue(P.GetFileSystemStr()); }, nullptr},
    {"FoundFAT1", [](const TSR_FATPartition& P) { return TPropertyValue(P.GetFoundFAT1()); }, nullptr},
    {"FoundFAT2", [](const TSR_FATPartition& P) { return TPropertyValue(P.GetFoundFAT2()); }, nullptr},
};

// Root directory sectors of the standard diskette formats; 32 elsewhere.
Cardinal FAT12RootSectors(TSector DiskSectors) {
  // The count is in sectors: the 14 of a 2880-sector diskette hold 14 * 512 / 32 = 224 folder
  // entries. EstimateFATSizeAndPlaces subtracts it from the start of the data area to find where
  // the second FAT ends.
  switch (DiskSectors) {
    case 320: case 360: return 4;
    case 640: case 720: case 1440: return 7;
    case 2400: case 2880: return 14;
    case 5760: return 15;
    default: return 32;
  }
}

constexpr Cardinal FAT12_MAX_CLUSTERS = 4085;
constexpr Cardinal FAT16_MAX_CLUSTERS = 65525;
}  // namespace

std::vector<TPropertyInfo> TSR_FATPartition::PropertyNames() const {
  auto names = TSR_Partition::PropertyNames();
  AppendNames(FATProperties, names);
  return names;
}

bool TSR_FATPartition::GetProperty(std::string_view Name, TPropertyValue& Value) const {
  const auto* e = FindProperty(FATProperties, Name);
  if (!e) return TSR_Partition::GetProperty(Name, Value);
  Value = e->Get(*this);
  return true;
}

bool TSR_FATPartition::SetProperty(std::string_view Name, const TPropertyValue& Value) {
  const auto* e = FindProperty(FATProperties, Name);
  if (!e) return TSR_Partition::SetProperty(Name, Value);
  return e->Set && e->Set(*this, Value);
}

// One value beyond 32 bits widens the whole payload, base part included. A sector newly written
// through WriteSector must be tested here too, or the narrow layout could be chosen for a value it
// cannot hold.
bool TSR_FATPartition::NeedsWideLayout() const {
  return TSR_Partition::NeedsWideLayout() || !FitsIn<Cardinal>(FFirstFat) || !FitsIn<Cardinal>(FSecondFat) ||
         !FitsIn<Cardinal>(FSecondClust) || !FitsIn<Cardinal>(FBootSector);
}

// The order of the writes is the format: LoadFromStream reads the same fields in the same order,
// with nothing in the stream to tell them apart.
void TSR_FATPartition::SaveToStream(TStream& Stream) const {
  TSR_Partition::SaveToStream(Stream);
  WriteSector(Stream, FFirstFat);
  WriteSector(Stream, FSecondFat);
  for (Cardinal v : {FFatSize, FSectPerClust}) StreamWriteInteger(Stream, v);
  WriteSector(Stream, FSecondClust);
  for (Cardinal v : {FTotalClusters, FFoldersWeight, FFilesWeight}) StreamWriteInteger(Stream, v);
  StreamWrite_FATBootRecord(Stream, FBoot);
  StreamWriteInteger(Stream, FMaxClustersFromFATs);
  // The record keeps the low 32 bits of its sector; the wide payload ends with the whole one.
  if (NeedsWideLayout()) StreamWriteInt64(Stream, static_cast<Int64>(FBootSector));
}

// FLoadWide must already match the layout of the payload, since it decides how many bytes each
// sector takes.
void TSR_FATPartition::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TChangeBracket bracket(*this);
  TSR_Partition::LoadFromStream(Stream, OnGetVersion);
  FFirstFat = ReadSector(Stream);
  FSecondFat = ReadSector(Stream);
  for (Cardinal* f : {&FFatSize, &FSectPerClust}) *f = static_cast<Cardinal>(StreamReadInteger(Stream));
  FSecondClust = ReadSector(Stream);
  for (Cardinal* f : {&FTotalClusters, &FFoldersWeight, &FFilesWeight})
    *f = static_cast<Cardinal>(StreamReadInteger(Stream));
  // The logarithm is not stored, so it is derived again from the value just read.
  SetSectPerClust(FSectPerClust);
  FBoot = StreamRead_FATBootRecord(Stream);
  // The wide class came after the cluster cap: its payload always holds one.
  const bool hasCap = FLoadWide || !OnGetVersion || OnGetVersion(Class) >= 1;
  // A payload without the cap ends before this integer; reading it anyway would consume bytes that
  // belong to whatever follows. With no version callback the payload is taken as current.
  FMaxClustersFromFATs = hasCap ? static_cast<Cardinal>(StreamReadInteger(Stream)) : 0;
  FBootSector = FLoadWide ? static_cast<TSector>(StreamReadInt64(Stream)) : FBoot.Sector;
}

// The only way to change the cluster size without leaving FSectPerClust_Log2 behind.
void TSR_FATPartition::SetSectPerClust(Cardinal Value) {
  FSectPerClust = Value;
  FSectPerClust_Log2 = static_cast<Cardinal>(Log2Int(Value));
}

// Takes over what the search found. The FAT size, cluster count and volume bounds stay zero until
// CalcParameters works them out.
void TSR_FATPartition::InitializeFromPossiblePartition(const TFATPossiblePartition& Record, Integer PartitionNumber) {
  TChangeBracket bracket(*this);
  CopyCommonFields(PartitionNumber, Record.Flags, Record.PartTab, Record.VisibleWeight, Record.DWeight);
  FFirstFat = Record.FAT1;
  FSecondFat = Record.FAT2;
  FFatSize = 0;
  SetSectPerClust(Record.SPC);
  FSecondClust = Record.SC;
  FTotalClusters = 0;
  FBoot = Record.Boot;
  FBootSector = Record.BootSector;
  // CopyCommonFields zeroes these two through InitValues, so they have to be set after it.
  FPartStart = Record.PartStart;
  FPartSize = Record.PartSize;
  FFoldersWeight = Record.FoldersWeight;
  FFilesWeight = Record.FilesWeight;
  FMaxClustersFromFATs = Record.MaxClustersFromFATs;
}

// FAT 12 has no flag of its own: a node with neither of the other two flags reads as FAT 12.
std::string TSR_FATPartition::GetFileSystemStr() const {
  if (FFlags & FAT_PRT_FAT32) return "FAT 32";
  if (FFlags & FAT_PRT_FAT16) return "FAT 16";
  return "FAT 12";
}

// Moves a FAT back so that all of it lies on the disk. With 1000 disk sectors and a FAT of 100, a
// position of 950 becomes 900; a FAT larger than the disk goes to 0.
TSector TSR_FATPartition::ClampFATPosition(TSector Value, const TPartitions& P) const {
  // Keeps the sum on the next line from wrapping around, which would let a huge position pass as a
  // small one.
  if (Value > ~TSector(0) - FFatSize) Value = ~TSector(0) - FFatSize;
  if (Value + FFatSize > P.DiskSectors()) Value = P.DiskSectors() < FFatSize ? 0 : P.DiskSectors() - FFatSize;
  return Value;
}

void TSR_FATPartition::SetFirstFAT(TSector Value) {
  const TPartitions* p = GetPartitions();
  if (Value == FFirstFat || !p) return;
  FFirstFat = ClampFATPosition(Value, *p);
}

void TSR_FATPartition::SetSecondFat(TSector Value) {
  const TPartitions* p = GetPartitions();
  if (Value == FSecondFat || !p) return;
  FSecondFat = ClampFATPosition(Value, *p);
}

// The count includes the two reserved FAT entries, which take no room in the data area. For 1002
// clusters of 8 sectors with the data area at 500, the requested end is 1000 * 8 + 500 = 8500.
void TSR_FATPartition::SetTotalClusters(Cardinal Value) {
  RecalculateWithin(Value, FTotalClusters, FSecondClust, FSectPerClust,
                    (Int64(Value) - 2) * FSectPerClust + Int64(FSecondClust));
}

// FAT positions a boot record implies, when the data area lies where the record says.
void TSR_FATPartition::PlaceFATsFromBootRecord() {
  const TPartitions* p = GetPartitions();
  // The record's fields are 32-bit; their sums are not.
  const TSector first = FBootSector + FBoot.ReservedSectors;
  const TSector base = first + TSector(FBoot.NofFAT) * FBoot.SectorsPerFAT;
  if (FTotalClusters > FAT16_MAX_CLUSTERS) {
    // With the boot sector at 63, 32 reserved sectors and two FATs of 1000, first is 95 and base
    // 2095, which must be the start of the data area. Read from the backup at 69, both come out
    // six too high.
    if (FSecondClust == base) FFirstFat = first;
    else if (FSecondClust + 6 == base) FFirstFat = first - 6;  // the record is the backup copy six sectors on
    else return;
  } else {
    const Cardinal bps = p ? p->BytesPerSector() : 512;
    // On FAT 12 and FAT 16 the root folder lies between the FATs and the data area, at 32 bytes an
    // entry: 512 entries fill 32 sectors of 512 bytes.
    const UInt64 rootSectors = CeilDiv(UInt64(FBoot.Root & 0x7FFFFFFF) * 32, bps);
    // A record that disagrees with the known data area places nothing, and both positions stay 0
    // for the estimate to fill.
    if (rootSectors + base != FSecondClust) return;
    FFirstFat = first;
  }
  FSecondFat = FFirstFat + FBoot.SectorsPerFAT;
  // FATs lie between the boot sector and the data area; a position outside becomes 0, meaning
  // unknown. The second is derived first, while FFirstFat still holds its value. For a FAT32
  // record with one FAT, the second lands on the data area and is dropped here.
  if (FFirstFat < FBootSector || FFirstFat >= FSecondClust) FFirstFat = 0;
  if (FSecondFat < FBootSector || FSecondFat >= FSecondClust) FSecondFat = 0;
}

void TSR_FATPartition::EstimateFATSizeAndPlaces(const TPartitions& P) {
  const UInt64 bps = P.BytesPerSector();
  // The first two entries of a FAT are reserved, so it needs two more than there are clusters.
  const UInt64 entries = UInt64(FTotalClusters) + 2;
  const bool fat12 = FTotalClusters <= FAT12_MAX_CLUSTERS;
  const bool fat16 = !fat12 && FTotalClusters <= FAT16_MAX_CLUSTERS;
  // FATs are adjacent, so two known positions give the size by their distance. Otherwise it
  // follows from the entries: 2847 clusters on FAT 12 need 2849 * 3 / 1024, rounded up to 9
  // sectors.
  if (FFirstFat != 0 && FSecondFat != 0 && FSecondFat > FFirstFat && FSecondFat - FFirstFat <= 0xFFFFFFFFu)
    FFatSize = Cardinal(FSecondFat - FFirstFat);
  else
    // At most 2^32 + 1 entries of 4 bytes: a FAT's sectors fit 32 bits at any sector size.
    FFatSize = CheckedNarrow<Cardinal>(fat12 ? CeilDiv(entries * 3, 2 * bps) : CeilDiv(entries * (fat16 ? 2 : 4), bps),
                                       "FAT size");

  if (FFirstFat == 0 && FSecondFat == 0 && P.CalcEstimatedFATPlaces()) {
    // Works backwards from the data area. On a 2880-sector diskette with the data area at 33, a
    // root folder of 14 and FATs of 9, the second FAT falls at 10 and the first at 1.
    const Cardinal r = fat12 ? FAT12RootSectors(P.DiskSectors()) : fat16 ? 32 : 0;
    // Both tests keep the unsigned subtractions from wrapping. Without room for a second FAT,
    // FSecondFat stays 0 and so does the first.
    if (FSecondClust > UInt64(FFatSize) + r) FSecondFat = FSecondClust - r - FFatSize;
    if (FSecondFat > FFatSize) FFirstFat = FSecondFat - FFatSize;
  }

  // The FAT can describe no more clusters than it has entries.
  UInt64 capacity;
  if (fat12) capacity = UInt64(FFatSize) * 2 * bps / 3;
  else capacity = UInt64(FFatSize) * (fat16 ? bps / 2 : bps / 4);
  // Two FAT 16 tables 100 sectors of 512 bytes apart hold 25600 entries, which limits the volume
  // to 25598 clusters.
  if (entries > capacity) FTotalClusters = capacity >= 2 ? Cardinal(capacity - 2) : 0;
}

// UpperBound comes in as the sector the volume may reach and, on success, goes out as the volume's
// start, ready to bound a volume in front of it. Force calculates a node that is not selected.
bool TSR_FATPartition::CalcParameters(TPartitions* Partitions, Int64& UpperBound, bool Force) {
  TChangeBracket bracket(*this);
  // A locked node keeps its geometry and only reports its start.
  if (GetParamsLocked()) {
    UpperBound = FVolumeStart;
    return true;
  }
  FTotalClusters = 0;
  if (!Partitions || !(Force || GetSelected()) || UpperBound <= Int64(FSecondClust)) return false;
  // The reserved area, both FATs and a root folder need room in front of the data area.
  if (FSecondClust < (Partitions->MediaByte() == 0xF8 ? 16u : 7u)) return false;
  if (FSectPerClust == 0) return false;
  // Zero means not found in the steps below, so results of an earlier calculation must go first.
  // The flags are cleared before they are copied into the search record.
  FFirstFat = FSecondFat = FFatSize = 0;
  FFlags &= ~(FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2 | FAT_PRT_FAT16 | FAT_PRT_FAT32 | FAT_PRT_USE_FAT1 |
              FAT_PRT_USE_FAT2);

  TFATPossiblePartition t;
  t.Flags = FFlags;
  t.SC = FSecondClust;
  t.SPC = FSectPerClust;
  t.Boot = FBoot;
  t.BootSector = FBootSector;
  t.PartTab = FPartTab;
  t.PartStart = FPartStart;
  t.PartSize = FPartSize;
  t.MaxClustersFromFATs = FMaxClustersFromFATs;
  TSR_FATTables* tables = Partitions->FATTables();
  Int64 start =
      Partitions->InitVolumeSizeFATandFATTables(t, Partitions->DiskSectors(), tables, tables != nullptr, UpperBound);
  if (t.VolumeSize == 0 || start < 0) return false;
  // A volume begins before its first FAT: an estimate that places it later keeps its end, and its start
  // moves to the sector in front of that FAT, where at least the boot sector lies.
  if (t.FAT1 != 0 && start >= Int64(t.FAT1)) {
    // With start 100, size 10000 and the first FAT at 95, start becomes 94 and the size 10006: the
    // end stays at 10100.
    t.VolumeSize = t.VolumeSize + TSector(start - (Int64(t.FAT1) - 1));
    start = Int64(t.FAT1) - 1;
  }

  const UInt64 disk = Partitions->DiskSectors();
  // A FAT counts its clusters in 32 bits: more than that is no FAT volume.
  const Int64 clusters = (start + Int64(t.VolumeSize) - Int64(FSecondClust)) / Int64(FSectPerClust);
  if (clusters < 0 || !FitsIn<Cardinal>(clusters)) return false;
  FTotalClusters = static_cast<Cardinal>(clusters);
  // Cuts the count to whole clusters that fit on the disk: with 10000 sectors, data at 500 and 8
  // per cluster, 1200 clusters become 9500 / 8 = 1187.
  if (UInt64(FTotalClusters) * FSectPerClust + FSecondClust > disk)
    FTotalClusters = disk > FSecondClust ? CheckedNarrow<Cardinal>((disk - FSecondClust) / FSectPerClust, "FAT clusters")
                                         : 0;
  // The found flags mark only FATs the search returned, not positions derived later from the boot
  // record or the estimate.
  if (t.FAT1 != 0) {
    FFirstFat = t.FAT1;
    FFlags |= FAT_PRT_FOUND_FAT1;
  }
  if (t.FAT2 != 0) {
    FSecondFat = t.FAT2;
    FFlags |= FAT_PRT_FOUND_FAT2;
  }
  // Must run before the estimate, which takes the FAT size from these positions and makes up its
  // own when both are 0.
  if (Partitions->UseBootRecords() && GetHaveBootRecord() && FFirstFat == 0 && FSecondFat == 0)
    PlaceFATsFromBootRecord();
  EstimateFATSizeAndPlaces(*Partitions);

  const TPartitions* owner = GetPartitions();
  if (FFirstFat != 0 && (!owner || owner->DefaultUseFAT1())) FFlags |= FAT_PRT_USE_FAT1;
  if (FSecondFat != 0 && (!owner || owner->DefaultUseFAT2())) FFlags |= FAT_PRT_USE_FAT2;
  // Chosen after the estimate, which may have lowered the count, and before the reserved entries
  // are added to it.
  if (FTotalClusters > FAT16_MAX_CLUSTERS) FFlags |= FAT_PRT_FAT32;
  else if (FTotalClusters > FAT12_MAX_CLUSTERS) FFlags |= FAT_PRT_FAT16;

  if (FTotalClusters < MIN_FAT_CLUSTERS) return false;
  // From here on the count includes the two reserved entries, as SetTotalClusters expects.
  FTotalClusters += 2;
  // The volume's bounds are written only now, so a refused calculation leaves the former start and
  // size in place.
  FVolumeStart = static_cast<TSector>(start);
  FVolumeSize = t.VolumeSize;
  UpperBound = start;
  return true;
}

}  // namespace kw
