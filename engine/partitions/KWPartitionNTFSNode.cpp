// The NTFS and RAW partition nodes: payload, published properties and the volume size calculation.
#include "engine/foundation/KWUtils.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWPartitionsInternal.h"

namespace kw {

using namespace partitions_detail;

const TStaticClass TSR_NTFSPartition::Class = {"TSR_NTFSPartition", CLSCD_NTFSPartition, 0, "NTFS Partition",
                                               &TSR_Partition::Class, &CreateStaticObject<TSR_NTFSPartition>};
// Derives from the NTFS class and so shares its payload and size calculation; CalcParameters makes
// one exception for it, on the cluster count.
const TStaticClass TSR_RAWPartition::Class = {"TSR_RAWPartition", CLSCD_RawPartition, 0, "RAW Partition",
                                              &TSR_NTFSPartition::Class, &CreateStaticObject<TSR_RAWPartition>};
const TStaticClass TSR_NTFSPartition::WideClass = {"TSR_NTFSPartition", CLSCD_NTFSPartitionWide, 0, "NTFS Partition",
                                                   &TSR_NTFSPartition::Class,
                                                   &CreateWidePartition<TSR_NTFSPartition>};
const TStaticClass TSR_RAWPartition::WideClass = {"TSR_RAWPartition", CLSCD_RawPartitionWide, 0, "RAW Partition",
                                                  &TSR_RAWPartition::Class, &CreateWidePartition<TSR_RAWPartition>};

namespace {
// Checked before the base class's table, so a name listed in both would resolve here.
const TPropertyEntry<TSR_NTFSPartition> NTFSProperties[] = {
    {"UseMFT", [](const TSR_NTFSPartition& P) { return TPropertyValue(P.GetUseMFT()); },
     [](TSR_NTFSPartition& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TSR_NTFSPartition::SetUseMFT); }},
    {"UseMFTasFilesFilter", [](const TSR_NTFSPartition& P) { return TPropertyValue(P.GetUseMFTasFilesFilter()); },
     [](TSR_NTFSPartition& P, const TPropertyValue& V) {
       return Assign<bool>(V, P, &TSR_NTFSPartition::SetUseMFTasFilesFilter);
     }},
    {"TotalClusters", [](const TSR_NTFSPartition& P) { return TPropertyValue(P.TotalClusters()); },
     [](TSR_NTFSPartition& P, const TPropertyValue& V) {
       return Assign<Cardinal>(V, P, &TSR_NTFSPartition::SetTotalClusters);
     }},
};
}  // namespace

std::vector<TPropertyInfo> TSR_NTFSPartition::PropertyNames() const {
  auto names = TSR_Partition::PropertyNames();
  AppendNames(NTFSProperties, names);
  return names;
}

bool TSR_NTFSPartition::GetProperty(std::string_view Name, TPropertyValue& Value) const {
  const auto* e = FindProperty(NTFSProperties, Name);
  if (!e) return TSR_Partition::GetProperty(Name, Value);
  Value = e->Get(*this);
  return true;
}

bool TSR_NTFSPartition::SetProperty(std::string_view Name, const TPropertyValue& Value) {
  const auto* e = FindProperty(NTFSProperties, Name);
  if (!e) return TSR_Partition::SetProperty(Name, Value);
  return e->Set && e->Set(*this, Value);
}

// Lists the sectors that SaveToStream passes to WriteSector, plus the boot sector, whose upper
// half the boot record would lose.
bool TSR_NTFSPartition::NeedsWideLayout() const {
  for (TSector s : {FZeroLCN, FMFT, FLogFile, FAttrDef, FUpCase, FVolumeSizeFromFiles, FBootSector})
    if (!FitsIn<Cardinal>(s)) return true;
  return TSR_Partition::NeedsWideLayout();
}

// Sectors are written as 32 or 64 bits, the other numbers as 32 in both layouts. LoadFromStream
// has to follow every change of order made here.
void TSR_NTFSPartition::SaveToStream(TStream& Stream) const {
  TSR_Partition::SaveToStream(Stream);
  WriteSector(Stream, FZeroLCN);
  for (Cardinal v : {FSectPerClust, FTotalClusters, FSectPerFile}) StreamWriteInteger(Stream, v);
  WriteSector(Stream, FMFT);
  WriteSector(Stream, FLogFile);
  StreamWriteInteger(Stream, FLogWeight);
  WriteSector(Stream, FAttrDef);
  StreamWriteInteger(Stream, FAttrDefWeight);
  WriteSector(Stream, FUpCase);
  StreamWriteInteger(Stream, FUpCaseWeight);
  WriteSector(Stream, FVolumeSizeFromFiles);
  for (Cardinal v : {FFoldersWeight, FFilesWeight}) StreamWriteInteger(Stream, v);
  StreamWrite_NTFSBootRecord(Stream, FBoot);
  // The record keeps the low 32 bits of its sector; the wide payload ends with the whole one.
  if (NeedsWideLayout()) StreamWriteInt64(Stream, static_cast<Int64>(FBootSector));
}

void TSR_NTFSPartition::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TChangeBracket bracket(*this);
  TSR_Partition::LoadFromStream(Stream, OnGetVersion);
  // Each call takes the next four bytes, so the assignments below must stay in the order of the
  // writes.
  auto readCardinal = [&Stream] { return static_cast<Cardinal>(StreamReadInteger(Stream)); };
  FZeroLCN = ReadSector(Stream);
  FSectPerClust = readCardinal();
  FTotalClusters = readCardinal();
  FSectPerFile = readCardinal();
  FMFT = ReadSector(Stream);
  FLogFile = ReadSector(Stream);
  FLogWeight = readCardinal();
  FAttrDef = ReadSector(Stream);
  FAttrDefWeight = readCardinal();
  FUpCase = ReadSector(Stream);
  FUpCaseWeight = readCardinal();
  FVolumeSizeFromFiles = ReadSector(Stream);
  FFoldersWeight = readCardinal();
  FFilesWeight = readCardinal();
  SetSectPerClust(FSectPerClust);
  FBoot = StreamRead_NTFSBootRecord(Stream);
  // A narrow payload was written only when the sector fits 32 bits, so the record's own field is
  // enough there.
  FBootSector = FLoadWide ? static_cast<TSector>(StreamReadInt64(Stream)) : FBoot.Sector;
}

void TSR_NTFSPartition::SetSectPerClust(Cardinal Value) {
  FSectPerClust = Value;
  FSectPerClust_Log2 = static_cast<Cardinal>(Log2Int(Value));
}

// Copies the search result into the node. The cluster count and volume bounds stay zero until
// CalcParameters runs.
void TSR_NTFSPartition::InitializeFromPossiblePartition(const TNTFSPossiblePartition& Record,
                                                        Integer PartitionNumber, TSR_NTFSSysFiles* SysFiles) {
  TChangeBracket bracket(*this);
  CopyCommonFields(PartitionNumber, Record.Flags, Record.PartTab, Record.VisibleWeight, Record.DWeight);
  FZeroLCN = Record.ZC;
  SetSectPerClust(Record.SPC);
  FTotalClusters = 0;
  FSectPerFile = 0;
  FBoot = Record.Boot;
  FBootSector = Record.BootSector;
  // Set after CopyCommonFields, which resets both to 0. CalcParameters prefers this 64-bit entry
  // to the table's 32-bit fields.
  FPartStart = Record.PartStart;
  FPartSize = Record.PartSize;
  FLogWeight = Record.LogWeight;
  FAttrDefWeight = Record.AttrDefWeight;
  FUpCaseWeight = Record.UpCaseWeight;
  FVolumeSizeFromFiles = Record.VolumeSizeFromFiles;
  FFoldersWeight = Record.IndexWeight;
  FFilesWeight = Record.FilesWeight;
  // Without an MFT record the file record size stays 0 and this method does not turn on the use of
  // the MFT.
  if (Record.MFT) {
    FMFT = RecordSector(SysFiles, Record.MFT);
    FFlags |= NTFS_PRT_USE_MFT;
    FSectPerFile = Record.MFT->SectPerFile;
  } else {
    FMFT = 0;
  }
  FLogFile = RecordSector(SysFiles, Record.LogFile);
  FAttrDef = RecordSector(SysFiles, Record.AttrDef);
  FUpCase = RecordSector(SysFiles, Record.UpCase);
}

// Unlike FAT there are no reserved entries to subtract: 1000 clusters of 8 sectors from sector 63
// ask for an end at 8063.
void TSR_NTFSPartition::SetTotalClusters(Cardinal Value) {
  RecalculateWithin(Value, FTotalClusters, FZeroLCN, FSectPerClust, Int64(FZeroLCN) + Int64(FSectPerClust) * Value);
}

// Sets the range as given, without checking it against the disk or the lock. The product is formed
// in 64 bits, as 536870912 clusters of 8 sectors already make 2^32.
void TSR_NTFSPartition::SetClusterRange(TSector ZeroLCN, Cardinal TotalClusters) {
  FZeroLCN = ZeroLCN;
  FTotalClusters = TotalClusters;
  FVolumeStart = ZeroLCN;
  FVolumeSize = TSector(TotalClusters) * FSectPerClust;
}

// Makes a copy of this node that covers Clusters clusters from cluster First on, by saving it to
// memory and loading it into a new node. The caller owns the piece; this node is not changed.
std::unique_ptr<TSR_RAWPartition> TSR_RAWPartition::Piece(UInt64 First, Cardinal Clusters) const {
  TMemoryStream copy;
  SaveToStream(copy);
  copy.SetPosition(0);
  auto piece = std::make_unique<TSR_RAWPartition>();
  // The copy must be read in the layout SaveToStream chose, and that choice depends on this node's
  // values. The empty version callback makes the loader take the payload as current.
  piece->SetLoadWide(NeedsWideLayout());
  piece->LoadFromStream(copy, TOnGetClassVersion());
  // The flag describes a single load, so it is cleared before the piece is handed out.
  piece->SetLoadWide(false);
  // Comes last because loading fills in the range of the whole node. First is a cluster index:
  // 1000 with 8 sectors per cluster starts 8000 sectors after the node's first cluster.
  piece->SetClusterRange(ZeroLCN() + First * std::max<Cardinal>(SectPerClust(), 1), Clusters);
  return piece;
}

// Takes the volume size from the first source that applies: boot record, partition table, files
// found, and otherwise the room up to UpperBound. On success UpperBound becomes the volume's first
// sector.
bool TSR_NTFSPartition::CalcParameters(TPartitions* Partitions, Int64& UpperBound, bool Force) {
  TChangeBracket bracket(*this);
  if (GetParamsLocked()) {
    UpperBound = FZeroLCN;
    return true;
  }
  FTotalClusters = 0;
  if (!Partitions || !(Force || GetSelected()) || UpperBound <= Int64(FZeroLCN)) return false;
  const TSector toBound = static_cast<TSector>(UpperBound - Int64(FZeroLCN));
  // Remains the size when no source below supplies one, for example when a partition table has no
  // entry that starts at this volume.
  TSector s = toBound;
  if (GetHaveBootRecord() && Partitions->UseBootRecords()) {
    // A record without a sector count gives 0 and so no clusters, which refuses the volume further
    // down; the other sources are not tried.
    s = FBoot.TotalSectors > 0 ? static_cast<TSector>(FBoot.TotalSectors) : 0;
  } else if (GetHavePartitionTable() && Partitions->UsePartTabsForVolumeSizeDetection() && FPartSize != 0) {
    if (FPartStart == FZeroLCN) s = FPartSize;
  } else if (GetHavePartitionTable() && Partitions->UsePartTabsForVolumeSizeDetection()) {
    const TPartitionTable& t = FPartTab;
    // These fields are used when no 64-bit entry is known, as after loading a narrow payload. The
    // end is exclusive: an entry from 63 to 1063 gives 1000 sectors.
    const std::pair<Cardinal, Cardinal> entries[] = {{t.S1, t.E1}, {t.S2, t.E2}, {t.S3, t.E3}, {t.S4, t.E4}};
    for (const auto& [si, ei] : entries)
      if (si < ei && si == FZeroLCN) {
        s = ei - si;
        break;
      }
  } else if (FVolumeSizeFromFiles != 0 && Partitions->UseNTFilesForVolumeSizeDetection()) {
    s = FVolumeSizeFromFiles;
  }
  const TSector disk = Partitions->DiskSectors();
  // Whatever the source, the size is cut at the end of the disk, and to 0 when the volume would
  // start at or past it.
  if (FZeroLCN + s > disk) s = disk > FZeroLCN ? disk - FZeroLCN : 0;
  const Cardinal bps = Partitions->BytesPerSector();
  // Both values are divisors below.
  if (FSectPerClust == 0 || bps == 0) return false;
  // NTFS counts its clusters in 32 bits. The carved files' pseudo-partition of a larger disk keeps its whole
  // size and as many clusters as fit: its files tree takes it in pieces of 32-bit clusters.
  const TSector clusters = s / FSectPerClust;
  const bool raw = dynamic_cast<const TSR_RAWPartition*>(this) != nullptr;
  if (!FitsIn<Cardinal>(clusters) && !raw) return false;
  // With one sector per cluster, a RAW node of 5000000000 sectors gets 4294967295 clusters here,
  // while FVolumeSize still covers all of them.
  FTotalClusters = static_cast<Cardinal>(std::min<TSector>(clusters, 0xFFFFFFFFu));
  // The minimum is given in bytes and turned into sectors here; a volume must be larger than it,
  // not just equal.
  if (FTotalClusters == 0 || UInt64(FTotalClusters) * FSectPerClust <= MIN_NTFS_VOLUME_BYTES / bps) return false;
  FVolumeStart = FZeroLCN;
  // Only whole clusters count: 1003 sectors at 8 per cluster give 125 clusters and a size of 1000.
  FVolumeSize = clusters * FSectPerClust;
  UpperBound = FZeroLCN;
  return true;
}

}  // namespace kw
