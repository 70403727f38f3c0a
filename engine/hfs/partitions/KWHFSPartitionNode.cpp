// The HFS partition node: its payload, its published properties and the size of its volume in a layout.
#include "engine/foundation/KWStreams64.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

// Holds one found HFS or HFS+ volume: it is filled from a temporary scan record, can be saved and
// loaded, and offers its values by name. CalcParameters later replaces the size taken from the
// scan with one that fits the layout and derives the block count from it; SetTotalClusters changes
// that count afterwards. Saving and loading must agree on the order of the fields. Sector values
// that need more than 32 bits call for the wide layout, which has a class entry of its own.
const TStaticClass TSR_HFSPartition::Class = {"TSR_HFSPartition", CLSCD_HFSPartition, 0, "HFS(+) Partition",
                                              &TSR_Partition::Class, &CreateStaticObject<TSR_HFSPartition>};
// Shares its name with the normal entry and has it as parent; the class code and the creating
// function differ.
const TStaticClass TSR_HFSPartition::WideClass = {"TSR_HFSPartition", CLSCD_HFSPartitionWide, 0, "HFS(+) Partition",
                                                  &TSR_HFSPartition::Class,
                                                  &CreateWidePartition<TSR_HFSPartition>};

// Each item is used as a bit number, not as a mask: an item with value 3 sets bit 3, which is 8.
// Flags without an entry in the map are ignored.
THFSPrtValidItems HFSValidItemsOfFlags(Cardinal Flags) {
  THFSPrtValidItems r = 0;
  const std::pair<Cardinal, THFSPrtValidItem> map[] = {
      {HFS_PRT_HAS_HFS_WRAPPER, viWrapperMDB}, {HFS_PRT_HAS_PARTITION_RECORD, viPrtRecord},
      {HFS_PRT_FROM_MDB, viFirstMDB},          {HFS_PRT_HAS_TWO_MDB, viLastMDB},
      {HFS_PRT_FROM_FIRST_VH, viFirstVH},      {HFS_PRT_FROM_SECOND_VH, viLastVH}};
  for (const auto& [bit, item] : map)
    if (Flags & bit) r = THFSPrtValidItems(r | (1u << item));
  return r;
}

namespace {

// Each row has a name, a getter and a setter; a null setter makes the property read-only.
const TPropertyEntry<TSR_HFSPartition> HFSProperties[] = {
    {"FSTypeStr", [](const TSR_HFSPartition& P) { return TPropertyValue(P.GetFSTypeStr()); }, nullptr},
    {"CreationDate", [](const TSR_HFSPartition& P) { return TPropertyValue(P.CreationDate()); }, nullptr},
    {"ZeroLCN", [](const TSR_HFSPartition& P) { return SectorValue(P.ZeroLCN()); }, nullptr},
    {"SectorsPerCluster", [](const TSR_HFSPartition& P) { return TPropertyValue(P.SectorsPerCluster()); }, nullptr},
    {"TotalClusters", [](const TSR_HFSPartition& P) { return TPropertyValue(P.TotalClusters()); },
     [](TSR_HFSPartition& P, const TPropertyValue& V) {
       // The value goes through SetTotalClusters, so the limits there also hold for a change made
       // by property name.
       return Assign<Cardinal>(V, P, &TSR_HFSPartition::SetTotalClusters);
     }},
    {"JournalMatch", [](const TSR_HFSPartition& P) { return TPropertyValue(Cardinal(P.JournalMatch())); }, nullptr},
    {"BTreeMatch", [](const TSR_HFSPartition& P) { return TPropertyValue(Cardinal(P.BTreeMatch())); }, nullptr},
    {"MaxFileLCN", [](const TSR_HFSPartition& P) { return TPropertyValue(P.MaxFileLCN()); }, nullptr},
    {"FilesMatch", [](const TSR_HFSPartition& P) { return TPropertyValue(P.FilesMatch()); }, nullptr},
    {"MinVolumeSize", [](const TSR_HFSPartition& P) { return SectorValue(P.MinVolumeSize()); }, nullptr},
    {"VolumeSize_Boot", [](const TSR_HFSPartition& P) { return SectorValue(P.VolumeSize_Boot()); }, nullptr},
    {"VolumeSize_PrtTab", [](const TSR_HFSPartition& P) { return SectorValue(P.VolumeSize_PrtTab()); }, nullptr},
    {"VolumeSize_WrapperMDB", [](const TSR_HFSPartition& P) { return SectorValue(P.VolumeSize_WrapperMDB()); },
     nullptr},
    {"TakeFilesFromBTreeOnly", [](const TSR_HFSPartition& P) { return TPropertyValue(P.GetFilesFromBTreeOnly()); },
     [](TSR_HFSPartition& P, const TPropertyValue& V) {
       return Assign<bool>(V, P, &TSR_HFSPartition::SetFilesFromBTreeOnly);
     }},
};

}  // namespace

std::vector<TPropertyInfo> TSR_HFSPartition::PropertyNames() const {
  auto names = TSR_Partition::PropertyNames();
  // The base class names come first, followed by the ones from the table above.
  AppendNames(HFSProperties, names);
  return names;
}

bool TSR_HFSPartition::GetProperty(std::string_view Name, TPropertyValue& Value) const {
  const auto* e = FindProperty(HFSProperties, Name);
  // The table of this class is searched first, so a name listed here would hide the same name in
  // the base class.
  if (!e) return TSR_Partition::GetProperty(Name, Value);
  Value = e->Get(*this);
  return true;
}

bool TSR_HFSPartition::SetProperty(std::string_view Name, const TPropertyValue& Value) {
  const auto* e = FindProperty(HFSProperties, Name);
  if (!e) return TSR_Partition::SetProperty(Name, Value);
  // A read-only property returns false here and is not passed on to the base class.
  return e->Set && e->Set(*this, Value);
}

bool TSR_HFSPartition::NeedsWideLayout() const {
  // One value beyond 32 bits, such as 0x100000000, is enough to make the whole node wide.
  for (TSector s : {FZeroLCN, FMinVolumeSize, FVolumeSize_Boot, FVolumeSize_PrtTab, FVolumeSize_WrapperMDB})
    if (!FitsIn<Cardinal>(s)) return true;
  return TSR_Partition::NeedsWideLayout();
}

void TSR_HFSPartition::SaveToStream(TStream& Stream) const {
  // The base part is written first and LoadFromStream reads in exactly this order. A field added
  // to one of the two must be added at the same place in the other.
  TSR_Partition::SaveToStream(Stream);
  StreamWriteByte(Stream, FFSType);
  StreamWriteInteger(Stream, FCreationDate);
  WriteSector(Stream, FZeroLCN);
  for (Cardinal v : {FSectorsPerCluster, FTotalClusters}) StreamWriteInteger(Stream, v);
  StreamWriteInteger(Stream, FJournalMatch);
  StreamWriteInteger(Stream, FBTreeMatch);
  for (Cardinal v : {FMaxFileLCN, FFilesMatch}) StreamWriteInteger(Stream, v);
  for (TSector v : {FMinVolumeSize, FVolumeSize_Boot, FVolumeSize_PrtTab, FVolumeSize_WrapperMDB})
    WriteSector(Stream, v);
  StreamWrite_ApplePartition(Stream, FPrtRecord);
  StreamWrite_MDB(Stream, FWrapperMDB);
  StreamWrite_MDB(Stream, FFirstMDB);
  StreamWrite_MDB(Stream, FLastMDB);
  StreamWrite_VH(Stream, FFirstVH);
  StreamWrite_VH(Stream, FLastVH);
}

void TSR_HFSPartition::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TChangeBracket bracket(*this);
  TSR_Partition::LoadFromStream(Stream, OnGetVersion);
  const Byte t = StreamReadByte(Stream);
  // The byte is checked before it becomes an enum value, so an unknown type ends the load with an
  // exception. The base part has been read into the node by then.
  if (t > ptHFSPlus) throw EStreamError("Read Error");
  FFSType = THFSPartitionType(t);
  FCreationDate = Cardinal(StreamReadInteger(Stream));
  FZeroLCN = ReadSector(Stream);
  for (Cardinal* f : {&FSectorsPerCluster, &FTotalClusters}) *f = Cardinal(StreamReadInteger(Stream));
  FJournalMatch = StreamReadInteger(Stream);
  FBTreeMatch = StreamReadInteger(Stream);
  for (Cardinal* f : {&FMaxFileLCN, &FFilesMatch}) *f = Cardinal(StreamReadInteger(Stream));
  for (TSector* f : {&FMinVolumeSize, &FVolumeSize_Boot, &FVolumeSize_PrtTab, &FVolumeSize_WrapperMDB})
    *f = ReadSector(Stream);
  StreamRead_ApplePartition(Stream, FPrtRecord);
  StreamRead_MDB(Stream, FWrapperMDB);
  StreamRead_MDB(Stream, FFirstMDB);
  StreamRead_MDB(Stream, FLastMDB);
  StreamRead_VH(Stream, FFirstVH);
  StreamRead_VH(Stream, FLastVH);
}

void TSR_HFSPartition::InitializeFromTempPrt(const THFSTempPartition& P, Integer Number) {
  TChangeBracket bracket(*this);
  // Widened before multiplying: 536870912 clusters of 16 sectors make 8589934592 sectors, which 32
  // bits cannot hold.
  const UInt64 size = UInt64(P.totalClusters) * P.sectorsPerCluster;
  // Every node filled from a scan starts with the option to take files from the B-tree only;
  // TakeFilesFromBTreeOnly can change it later.
  InitValues(Number, P.flags | HFS_PRT_FILES_FROM_BTREE_ONLY, TPartitionTable{}, P.startSector, size, P.VWeight,
             Integer(P.BitmapIndex));
  FFSType = P.fsType;
  FCreationDate = P.creationDate;
  FZeroLCN = P.zeroLCN;
  FSectorsPerCluster = P.sectorsPerCluster;
  FTotalClusters = P.totalClusters;
  FJournalMatch = Integer(P.journalCount);
  FBTreeMatch = Integer(P.btreeCount);
  FMaxFileLCN = P.maxFileLCN;
  FFilesMatch = P.filesMatch;
  // The header records are copied, so the node does not depend on the life of the temporary
  // partition. A missing one becomes an empty record.
  FWrapperMDB = P.wrapperMDB ? *P.wrapperMDB : THFSMDBRecord{};
  FPrtRecord = P.prtRecord ? *P.prtRecord : TApplePartitionSRRecord{};
  FMinVolumeSize = P.minVolumeSize;
  FVolumeSize_Boot = P.volumeSize_Boot;
  FVolumeSize_PrtTab = P.volumeSize_PrtTab;
  FVolumeSize_WrapperMDB = P.volumeSize_WrapperMDB;
  // All four are cleared first because only the pair that belongs to the file system type is
  // filled below; a node used again must not keep the other pair.
  FFirstMDB = FLastMDB = THFSMDBRecord{};
  FFirstVH = FLastVH = THFSPlusVHRecord{};
  if (P.fsType == ptHFSPlus) {
    if (P.firstVH) FFirstVH = *P.firstVH;
    if (P.lastVH) FLastVH = *P.lastVH;
  } else {
    if (P.firstMDB) FFirstMDB = *P.firstMDB;
    if (P.lastMDB) FLastMDB = *P.lastMDB;
  }
}

// NextStart comes in as the sector where the available space ends and goes out as the start of
// this volume, ready for the partition before it. On failure it stays as it was.
bool TSR_HFSPartition::CalcParameters(TPartitions* Partitions, Int64& NextStart, bool Forced) {
  TChangeBracket bracket(*this);
  // Locked parameters are kept as they are; only the start is handed on.
  if (GetParamsLocked()) {
    NextStart = Int64(FVolumeStart);
    return true;
  }
  // Cleared up front, so each failure below leaves the node with zero clusters.
  FTotalClusters = 0;
  if (!Partitions || !(Forced || GetSelected())) return false;
  // The space has to reach past the first allocation block, and a cluster size of zero would break
  // the division below.
  if (NextStart <= Int64(FZeroLCN) || FSectorsPerCluster == 0) return false;
  Int64 size;
  // The first size that is known (not zero) and whose source is switched on wins: boot data, then
  // partition table, then wrapper. Otherwise the volume takes all the space up to NextStart.
  if (FVolumeSize_Boot != 0 && Partitions->UseBootRecords())
    size = Int64(FVolumeSize_Boot);
  else if (FVolumeSize_PrtTab != 0 && Partitions->UsePartTabsForVolumeSizeDetection())
    size = Int64(FVolumeSize_PrtTab);
  else if (FVolumeSize_WrapperMDB != 0 && Partitions->UseBootRecords())
    size = Int64(FVolumeSize_WrapperMDB);
  else
    size = NextStart - Int64(FVolumeStart);
  if (size < 0) return false;
  // The volume header counts its allocation blocks in 32 bits; the sectors they cover need not fit them.
  const Int64 clusters = (size + Int64(FVolumeStart) - Int64(FZeroLCN)) / Int64(FSectorsPerCluster);
  // With size 1000000, start 2048, first block at 2064 and 8 sectors per cluster, (1000000 + 2048
  // - 2064) / 8 gives 124998 clusters. Fewer than 101 are refused, as are more than 32 bits can
  // count.
  if (clusters < 101 || clusters > 0xFFFFFFFFLL) return false;
  // Size, count and NextStart are written only after all checks have passed.
  FVolumeSize = TSector(size);
  FTotalClusters = Cardinal(clusters);
  NextStart = Int64(FVolumeStart);
  return true;
}

void TSR_HFSPartition::SetTotalClusters(Cardinal Value) {
  // Plain HFS counts its allocation blocks in 16 bits, so 70000 becomes 65535. Setting the value
  // the node already has is let through unchanged.
  if (FFSType == ptHFS && Value > 65535 && Value != FTotalClusters) Value = 65535;
  // The last argument is the sector after the last cluster: first block at 16, 8 sectors per
  // cluster and 100 clusters give 816. It is computed in 64 bits to avoid a wrap.
  RecalculateWithin(Value, FTotalClusters, FZeroLCN, FSectorsPerCluster,
                    Int64(FZeroLCN) + Int64(FSectorsPerCluster) * Value);
}

}  // namespace kw
