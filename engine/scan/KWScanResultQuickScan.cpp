// The quick scans of NTFS and FAT volumes: they walk the file system's own metadata, classify every metadata
// sector on the way, report the runs of live files and folders to the drive map and return the used space.
#include <algorithm>
#include <deque>
#include <numeric>

#include "engine/devices/KWFilesStreams.h"
#include "engine/filesystems/KWSectorReader.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// State of one FAT quick scan shared with the folder walk.
struct TScanFATFoldersTreeData {
  Cardinal ZeroCluster = 0;  // device sector of cluster 0, modulo 2^32
  Cardinal SectorsPerClusterLog2 = 0;
  Cardinal TotalClusters = 0;
  Cardinal FATBeginning = 0;
  TVirtualFAT* VFAT = nullptr;
  TStream64* DiskStream = nullptr;  // the device
  Byte* pBuffer = nullptr;          // at least BLOCK_READ_LENGTH sectors
  TAVLTree* SectorsTree = nullptr;  // used space found so far, in device sectors
  TAVLTree* ScannedTree = nullptr;  // folder sectors already walked
  std::deque<Cardinal>* Queue = nullptr;
};

namespace {

constexpr UInt64 SECTOR_LIMIT = 0x100000000ull;

// Runs of FAT clusters (2 and up) as device sectors; runs that do not fit 32-bit sectors are left out.
TRunList FATClustersToSectors(const TRunList& Runs, const TScanFATFoldersTreeData& Data) {
  TRunList out;
  out.reserve(Runs.size());
  const UInt64 zero = Data.ZeroCluster;
  for (const auto& r : Runs) {
    // Cluster c starts at ZeroCluster + (c << log2), which the modulo-2^32 ZeroCluster gives exactly.
    const UInt64 first = ((UInt64(r.LCN) << Data.SectorsPerClusterLog2) + zero) & 0xFFFFFFFFull;
    const UInt64 count = UInt64(r.Size) << Data.SectorsPerClusterLog2;
    if (r.Size == 0 || first + count > SECTOR_LIMIT) continue;
    out.push_back({Cardinal(first), Cardinal(count)});
  }
  return out;
}

// Device sector of position Pos of a stream laid over Runs (in sectors); Index and Base follow the walk.
Cardinal WalkRuns(const TRunList& Runs, UInt64 Pos, size_t& Index, UInt64& Base) {
  while (Index < Runs.size() && Pos >= Base + Runs[Index].Size) {
    Base += Runs[Index].Size;
    ++Index;
  }
  if (Index >= Runs.size()) return 0;
  return Cardinal(Runs[Index].LCN + (Pos - Base));
}

// Device sector of sector Pos of a stream laid over cluster Runs of 2^Log2 sectors from sector 0, in 64 bits;
// Index and Base (sectors before run Index) follow the walk. 0 past the runs.
TSector WalkClusterRuns(const TRunList& Runs, Cardinal Log2, UInt64 Pos, size_t& Index, UInt64& Base) {
  while (Index < Runs.size() && Pos >= Base + (UInt64(Runs[Index].Size) << Log2)) {
    Base += UInt64(Runs[Index].Size) << Log2;
    ++Index;
  }
  if (Index >= Runs.size()) return 0;
  return (TSector(Runs[Index].LCN) << Log2) + (Pos - Base);
}

// Sorted by start, overlapping runs folded into the run kept before them (touching runs stay apart).
TRunList SortAndFoldRuns(TRunList Runs) {
  SortRunList(Runs);
  TRunList out;
  for (const auto& r : Runs) {
    if (!out.empty() && r.LCN < UInt64(out.back().LCN) + out.back().Size) {
      const UInt64 end = std::max(UInt64(out.back().LCN) + out.back().Size, UInt64(r.LCN) + r.Size);
      out.back().Size = Cardinal(end - out.back().LCN);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

TRunList TreeToRunList(const TAVLTree& Tree) {
  TRunList runs;
  Tree.Iterate(&runs, IterateRunListAVLTree);
  return runs;
}

// Windows 3.x/9x swap file: its clusters stay in the examined space.
bool IsWindowsSwapFile(const Byte* Entry) {
  return std::equal(Entry, Entry + 11, reinterpret_cast<const Byte*>("WIN386  SWP"));
}

// The entries of a record's non-resident $ATTRIBUTE_LIST (at most 256 KiB of it), read from the device.
void ReadNonResidentAttrList(const Byte* Record, Cardinal RecordSize, TSector ZeroSector, Cardinal SectorsPerCluster,
                             TStream64& Stream, Cardinal BytesPerSector, TNTFSAttrList& List) {
  constexpr Int64 kMostBytes = 0x40000;
  const size_t limit = std::min<size_t>(RecordSize, GetLE32(Record, 0x18));
  for (size_t off = GetLE16(Record, 0x14); off + 16 <= limit;) {
    const Cardinal type = GetLE32(Record, off);
    const Cardinal length = GetLE16(Record, off + 4);
    if (type == NTFS_ATTR_END || length < 16 || off + length > limit) return;
    if (type == NTFS_ATTR_ATTRIBUTE_LIST) {
      if (Record[off + 8] == 0 || length < sizeof(TMFTNonResidentAttribute)) return;
      const Cardinal runsAt = GetLE16(Record, off + 0x20);
      const Int64 size = std::min<Int64>(Int64(GetLE32(Record, off + 0x30)) | (Int64(GetLE16(Record, off + 0x34)) << 32),
                                         kMostBytes);
      if (runsAt >= length || size <= 0) return;
      TRunList runs;
      bool sparse = false;
      NTFS_DecodeRunList(Record + off + runsAt, Int64(length - runsAt), runs, sparse);
      TKWRunListFileStream list(u"", 0, 0, 0, &Stream, false, ZeroSector, SectorsPerCluster, runs,
                                sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, size, BytesPerSector);
      std::vector<Byte> bytes(size_t(size), 0);
      bytes.resize(size_t(std::max<Int64>(list.Read64(bytes.data(), size), 0)));
      ReadAttrListEntries(bytes.data(), bytes.size(), List);
      return;
    }
    off += length;
  }
}

bool Report(const TEngineProgress& OnProgress, Integer Code, Int64 Total, Int64 Position, bool& Cancel) {
  if (OnProgress) OnProgress(Code, Total, Position, std::u16string(), Cancel);
  return Cancel;
}

}  // namespace

// ---- Run trees ----

void AddRunListToTree(TAVLTree& Tree, const TRunList& RunList) {
  for (const auto& r : RunList) {
    if (r.LCN == 0) continue;
    auto* node = new TRunListNode(r.LCN, r.Size);
    auto* held = static_cast<TRunListNode*>(Tree.Insert(node));
    if (held != node) {
      held->Size = std::max(held->Size, node->Size);
      delete node;
    }
  }
}

bool IsSectorInRunTree(const TAVLTree& Tree, Cardinal Value) {
  const TRunListSearchNode probe(Value);
  return Tree.Find(probe) != nullptr;
}

void IterateRunListAVLTree(TAVLNode* Node, void* Data, bool&) {
  const auto& n = *static_cast<const TRunListNode*>(Node);
  auto& runs = *static_cast<TRunList*>(Data);
  const UInt64 end = UInt64(n.Value) + n.Size;
  if (!runs.empty()) {
    auto& last = runs.back();
    const UInt64 lastEnd = UInt64(last.LCN) + last.Size;
    if (lastEnd >= n.Value) {
      if (end > lastEnd) last.Size = Cardinal(std::min(end, SECTOR_LIMIT) - last.LCN);
      return;
    }
  }
  runs.push_back({n.Value, n.Size});
}

void TUsedRunsGather::Add(const TRunList& RunList) {
  for (const auto& r : RunList)
    if (r.LCN != 0) FRuns.push_back(r);
}

TRunList TUsedRunsGather::Take() {
  // Of the runs of one start the longest comes first, as the tree keeps only that one.
  std::sort(FRuns.begin(), FRuns.end(), [](const TRunListRecord& A, const TRunListRecord& B) {
    return A.LCN != B.LCN ? A.LCN < B.LCN : A.Size > B.Size;
  });
  TRunList runs;
  for (const auto& r : FRuns) {
    if (!runs.empty() && runs.back().LCN == r.LCN) continue;
    // The same joining as the tree's walk, run by run.
    TRunListNode node(r.LCN, r.Size);
    bool stop = false;
    IterateRunListAVLTree(&node, &runs, stop);
  }
  TRunList().swap(FRuns);
  return runs;
}

int CompareRunStarts(const void* A, const void* B) {
  const Cardinal a = static_cast<const TRunListRecord*>(A)->LCN;
  const Cardinal b = static_cast<const TRunListRecord*>(B)->LCN;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- NTFS ----

bool GetUnnamedDataRunList(const TNTFSFileReader& Reader, TRunList& RunList, Int64& Size, bool& Sparse) {
  RunList.clear();
  Size = 0;
  Sparse = false;
  constexpr Byte kNotPlain = NTFS_DATA_STREAM_COMPRESSED | NTFS_DATA_STREAM_RESIDENT | NTFS_DATA_STREAM_ENCRYPTED |
                             NTFS_DATA_STREAM_EFS_KEY | NTFS_DATA_STREAM_ATTRLIST |
                             NTFS_DATA_STREAM_INDEX_ALLOCATION;
  return !Reader.ForEachStream([&](const TNTFSReaderDataStream& s) {
    if (!s.Name.empty() || (s.Flags & kNotPlain)) return true;
    RunList = CopyRunList(s.RunList);
    Size = s.RealSize();
    Sparse = (s.Flags & NTFS_DATA_STREAM_SPARSE) != 0;
    return false;
  });
}

std::unique_ptr<TNTFSFileReader> OpenMFTReader(TSector Sector, TSector ZeroSector, Cardinal SectorsPerCluster,
                                               TStream64& Stream, Cardinal BytesPerSector, Cardinal VolumeClusters) {
  constexpr Int64 kBufferSize = 65536;
  if (BytesPerSector == 0 || SectorsPerCluster == 0) return nullptr;
  std::vector<Byte> buffer(kBufferSize, 0);
  if (Sector > TSector(INT64_MAX) / BytesPerSector) return nullptr;
  const Int64 at = Int64(Sector * BytesPerSector);
  if (Stream.Seek64(at, soFromBeginning) != at) return nullptr;
  Stream.Read64(buffer.data(), kBufferSize);
  const Int64 deviceSectors = std::max<Int64>(Stream.GetSize(), 0) / BytesPerSector;
  if (!IsNTFILERecordValid(buffer.data(), buffer.size(), deviceSectors)) return nullptr;
  // The record's own allocated size is the size of every record of this MFT.
  const Cardinal recordSize = GetLE32(buffer.data(), 0x1C);
  auto reader = std::make_unique<TNTFSFileReader>();
  TNTFSAttrList attrList;
  reader->InitFromValidNTFSFileRecord(Sector, BytesPerSector, buffer.data(), recordSize, &attrList, false, false);

  if (attrList.empty())
    ReadNonResidentAttrList(buffer.data(), recordSize, ZeroSector, SectorsPerCluster, Stream, BytesPerSector, attrList);

  std::vector<Cardinal> numbers;
  for (const auto& a : attrList)
    if (a.FileRef != 0) numbers.push_back(a.FileRef);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (Cardinal r : numbers) {
    // The pieces merged so far, joined in a copy, give the stream the next record is read through.
    TMemoryStream state;
    reader->SaveToStream(state);
    state.Seek64(0, soFromBeginning);
    TNTFSFileReader joined;
    joined.LoadFromStream(state);
    joined.CustomizeDataStreams(VolumeClusters, SectorsPerCluster, BytesPerSector);
    TRunList runs;
    Int64 size = 0;
    bool sparse = false;
    if (!GetUnnamedDataRunList(joined, runs, size, sparse)) continue;
    TKWRunListFileStream mft(u"", 0, 0, 0, &Stream, false, ZeroSector, SectorsPerCluster, runs,
                             sparse ? TRunListHoles::AtClusterZero : TRunListHoles::None, size, BytesPerSector);
    std::fill(buffer.begin(), buffer.end(), 0);
    const Int64 pos = Int64(r) * recordSize;
    if (mft.Seek64(pos, soFromBeginning) != pos) continue;
    mft.Read64(buffer.data(), recordSize);
    if (!IsNTFILERecordValid(buffer.data(), recordSize, deviceSectors)) continue;
    if (GetLE32(buffer.data(), 0x20) != reader->SelfNo() || GetLE16(buffer.data(), 0x24) != 0 ||
        GetLE16(buffer.data(), 0x26) != reader->SeqNumber())
      continue;
    TNTFSFileReader ext;
    ext.InitFromValidNTFSFileRecord(mft.OffsetToSector(pos), BytesPerSector, buffer.data(), recordSize, nullptr,
                                    false, false);
    reader->AddExtendedRecord(ext);
  }
  reader->CustomizeDataStreams(VolumeClusters, SectorsPerCluster, BytesPerSector);
  return reader;
}

void TScanResult::QuickScan_OnNTFSFile(TUsedRunsGather& Used, TNTFSFileReader& Reader) {
  const bool deleted = Reader.Deleted();
  if (!deleted)
    Reader.ForEachStream([&](const TNTFSReaderDataStream& s) {
      if (!s.Resident()) Used.Add(s.RunList);
    });
  if (!FQuickScanOnRunList) return;
  // Read in place: a copy of every record's name costs the walk an allocation each.
  if (const char16_t* name = Reader.GetPWCName(); name && name[0] == u'$') {
    auto is = [name](const char16_t* Upper) {
      size_t i = 0;
      for (; Upper[i]; ++i) {
        const char16_t c = name[i] >= u'a' && name[i] <= u'z' ? char16_t(name[i] - 32) : name[i];
        if (c != Upper[i]) return false;
      }
      return name[i] == 0;
    };
    if (is(u"$BITMAP") || is(u"$BADCLUS")) return;
  }
  // Clusters go to the map as they are, in units of the cluster: 32-bit runs reach every sector of the volume,
  // and a hole (cluster 0 of a sparse stream) starts at sector 0 as before.
  Reader.ForEachStream([&](const TNTFSReaderDataStream& s) {
    if (!s.Resident()) FQuickScanOnRunList(deleted ? frltNTFSDeletedFile : frltNTFSFile, FQuickScanNTFS_SPCLog2, s.RunList);
  });
}

bool TScanResult::QuickScanNTFS(Cardinal SPCLog2, UInt64 VolumeSectors, Int64 MFTCluster, Int64 MFTMirrCluster,
                                TStream64& Stream, Byte* Buffer, TSectorRunList& Used,
                                const TEngineProgress& OnProgress) {
  Used.clear();
  FQuickScanNTFS_SPCLog2 = SPCLog2;
  const Cardinal bps = FBytesPerSector;
  if (SPCLog2 > 31 || bps == 0) return false;
  // Clusters are 32-bit: a volume of more clusters is not one this walk can take.
  const UInt64 volumeClusters = VolumeSectors >> SPCLog2;
  if (volumeClusters > 0xFFFFFFFFull) return false;
  auto open = [&](Int64 Cluster) -> std::unique_ptr<TNTFSFileReader> {
    if (Cluster < 0 || UInt64(Cluster) >= volumeClusters) return nullptr;
    return OpenMFTReader(TSector(Cluster) << SPCLog2, 0, 1u << SPCLog2, Stream, bps, Cardinal(volumeClusters));
  };
  std::unique_ptr<TNTFSFileReader> reader = open(MFTCluster);
  if (!reader) reader = open(MFTMirrCluster);
  if (!reader) return false;
  TRunList clusters;
  Int64 size = 0;
  bool sparse = false;
  if (!GetUnnamedDataRunList(*reader, clusters, size, sparse)) return false;

  // The MFT's runs, holes dropped, overlaps folded into the run met first by start; the survivors keep the
  // MFT's own order. Clusters map onto sectors in order, so folding clusters folds their sectors.
  TRunList runs;
  for (const auto& r : clusters)
    if (r.LCN != 0 && r.Size != 0 && UInt64(r.LCN) + r.Size <= volumeClusters) runs.push_back(r);
  std::vector<size_t> order(runs.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return CompareRunStarts(&runs[a], &runs[b]) < 0; });
  std::vector<bool> folded(runs.size(), false);
  size_t kept = order.empty() ? 0 : order[0];
  for (size_t k = 1; k < order.size(); ++k) {
    auto& last = runs[kept];
    const auto& r = runs[order[k]];
    const UInt64 lastEnd = UInt64(last.LCN) + last.Size;
    if (r.LCN < lastEnd) {
      last.Size = Cardinal(std::max(lastEnd, UInt64(r.LCN) + r.Size) - last.LCN);
      folded[order[k]] = true;
    } else {
      kept = order[k];
    }
  }
  TRunList merged;
  for (size_t i = 0; i < runs.size(); ++i)
    if (!folded[i]) merged.push_back(runs[i]);
  if (merged.empty()) return false;

  const UInt64 total = RunListClusters(merged) << SPCLog2;
  TKWRunListFileStream mft(u"", 0, 0, 0, &Stream, false, 0, 1u << SPCLog2, merged, TRunListHoles::None,
                           Int64(total) * bps, bps);
  const Cardinal M = Cardinal(std::min<UInt64>(total, 0xFFFFFFFFull));
  TUsedRunsGather used;
  TRecognitionContextData context;
  // Records are read at device sector numbers: a record that runs past a block comes from the device.
  context.DiskStream = &Stream;
  context.DiskStreamSectorsCnt = Int64(FDiskSectors);
  context.FATBeginning = 0xFFFFF8;
  context.IgnoreRAWRecovery = true;
  context.Context = &used;
  context.OnNTFSFileRecord = [this](void* Used, TNTFSFileReader& R) {
    QuickScan_OnNTFSFile(*static_cast<TUsedRunsGather*>(Used), R);
  };
  FNTFSWalkReaders.Clear();
  // A record takes at least two sectors of 512 bytes (or one of more).
  FNTFSWalkReaders.Reserve(size_t(M) * bps / 1024 + 1);
  used.Reserve(size_t(M) * bps / 1024 + 1);
  context.KeepNTFSReaders = &FNTFSWalkReaders;
  // The walk's position in the MFT's sectors, below M; the last sector tells it.
  Cardinal at = 0;
  FLastSector = at;
  if (Report(OnProgress, EP_QUICK_SCAN_NTFS_FILES, M, at, FCancel)) return true;
  size_t runIndex = 0;
  UInt64 runBase = 0;
  while (at < M && !FCancel) {
    const Cardinal n = std::min(M - at, BLOCK_READ_LENGTH);
    (void)ReadSectors(mft, at, bps, n, Buffer, BAD_SECTOR_READ_REPEAT, nullptr);  // no cancel: it ends
    if (FCancel) break;
    context.pData = Buffer;
    context.DataSizeInSectors = Integer(n);
    for (Cardinal i = 0; i < n && !FCancel; ++i) {
      const TSector device = WalkClusterRuns(merged, SPCLog2, at, runIndex, runBase);
      if (device != 0) RecognizeSector(device, context);
      if (FCancel) break;
      FLastSector = ++at;
      context.pData += bps;
      --context.DataSizeInSectors;
    }
    if (Report(OnProgress, EP_QUICK_SCAN_NTFS_FILES, M, at, FCancel)) break;
  }
  // A cancelled scan builds no tree.
  if (FCancel) {
    FNTFSWalkReaders.Clear();
    return true;
  }
  Used = ClusterRunsToSectors(used.Take(), SPCLog2, 0);
  return true;
}

// ---- FAT ----

bool TScanResult::QuickScanFAT(TFATKind Kind, Cardinal FirstDataSector, Cardinal SPCLog2,
                               Cardinal ClusterAreaSectors, Cardinal FirstFAT, Cardinal SecondFAT, Cardinal FATSize,
                               Cardinal FATBeginning, Cardinal Root, TStream64& Stream, Byte* Buffer,
                               TSectorRunList& Used, const TEngineProgress& OnProgress) {
  Used.clear();
  if (FirstFAT == 0 && SecondFAT == 0) return false;
  const Cardinal bps = FBytesPerSector;
  if (SPCLog2 > 31 || bps == 0) return true;
  const Cardinal totalClusters = Cardinal(std::min<UInt64>((UInt64(ClusterAreaSectors) >> SPCLog2) + 2, 0xFFFFFFFFull));
  TVirtualFAT vfat(Kind, FirstFAT, SecondFAT, totalClusters, 1u << SPCLog2, bps, FirstFAT != 0, SecondFAT != 0, true);
  Int64 position = 0;
  vfat.CacheDiskFATs(FATStreamReader(Stream), OnProgress, vfat.GetCacheProgressCnt(), position, FCancel);
  if (FCancel) return true;

  TAVLTree sectorsTree, scannedTree;
  // The first sector of each FAT stays in the examined space, where it is recorded as a FAT start.
  if (FATSize > 1) {
    AddRunListToTree(sectorsTree, {{FirstFAT + 1, FATSize - 1}});
    if (SecondFAT != 0) AddRunListToTree(sectorsTree, {{SecondFAT + 1, FATSize - 1}});
  }
  std::deque<Cardinal> queue;
  TScanFATFoldersTreeData data;
  data.ZeroCluster = FirstDataSector - (2u << SPCLog2);
  data.SectorsPerClusterLog2 = SPCLog2;
  data.TotalClusters = totalClusters;
  data.FATBeginning = FATBeginning;
  data.VFAT = &vfat;
  data.DiskStream = &Stream;
  data.pBuffer = Buffer;
  data.SectorsTree = &sectorsTree;
  data.ScannedTree = &scannedTree;
  data.Queue = &queue;

  TRunList root;
  if (Kind == fkFAT32) {
    TRunList chain;
    vfat.GetChainRunList(Root, MAX_FAT_FOLDER_SIZE, chain);
    root = FATClustersToSectors(chain, data);
  } else if (FirstDataSector > Root) {
    root = {{Root, FirstDataSector - Root}};
  }
  if (!root.empty() && FQuickScanOnRunList) FQuickScanOnRunList(frltFATFolder, 0, root);

  Int64 done = 0, total = 1;
  if (!Report(OnProgress, EP_QUICK_SCAN_FAT_FOLDERS, total, done, FCancel)) {
    ScanFATFolder(root, data);
    total += Int64(queue.size());
    while (!queue.empty() && !FCancel) {
      const Cardinal s = queue.front();
      queue.pop_front();
      if (!IsSectorInRunTree(scannedTree, s)) {
        TRunList chain;
        vfat.GetChainRunList((s - data.ZeroCluster) >> SPCLog2, MAX_FAT_FOLDER_SIZE, chain);
        const TRunList runs = FATClustersToSectors(chain, data);
        if (!runs.empty()) {
          if (FQuickScanOnRunList) FQuickScanOnRunList(frltFATFolder, 0, runs);
          const size_t before = queue.size();
          ScanFATFolder(runs, data);
          if (FCancel) break;
          total += Int64(queue.size()) - Int64(before);
        }
      }
      ++done;
      if (Report(OnProgress, EP_QUICK_SCAN_FAT_FOLDERS, total, done, FCancel)) break;
    }
  }
  if (FCancel) return true;
  Report(OnProgress, EP_QUICK_SCAN_FAT_FOLDERS, total, total, FCancel);
  Used = ClusterRunsToSectors(TreeToRunList(sectorsTree), 0, 0);
  return true;
}

void TScanResult::ScanFATFolder(TRunList RunList, TScanFATFoldersTreeData& Data) {
  if (RunList.empty()) return;
  const TRunList runs = SortAndFoldRuns(std::move(RunList));
  AddRunListToTree(*Data.SectorsTree, runs);
  const Cardinal bps = FBytesPerSector;
  const UInt64 count = RunListClusters(runs);
  TKWRunListFileStream folder(u"", 0, 0, 0, Data.DiskStream, false, 0, 1, runs, TRunListHoles::None,
                              Int64(count) * bps, bps);
  TRecognitionContextData context;
  // Records are read at device sector numbers: a record that runs past a block comes from the device.
  context.DiskStream = Data.DiskStream;
  context.DiskStreamSectorsCnt = FDiskSectors;
  context.FATBeginning = Data.FATBeginning;
  context.IgnoreRAWRecovery = true;
  const bool dates = FNeedToCheckDateOfFileDescriptors;
  const bool times = FNeedToCheckTimeOfFileDescriptors;
  size_t runIndex = 0;
  UInt64 runBase = 0;
  for (UInt64 pos = 0; pos < count && !FCancel;) {
    const Cardinal n = Cardinal(std::min<UInt64>(count - pos, BLOCK_READ_LENGTH));
    (void)ReadSectors(folder, Int64(pos), bps, n, Data.pBuffer, BAD_SECTOR_READ_REPEAT, nullptr);  // as above
    if (FCancel) break;
    for (Cardinal i = 0; i < n; ++i, ++pos) {
      Byte* sector = Data.pBuffer + size_t(i) * bps;
      const Cardinal device = WalkRuns(runs, pos, runIndex, runBase);
      if (IsSectorInRunTree(*Data.ScannedTree, device)) continue;
      context.pData = sector;
      context.DataSizeInSectors = Integer(n - i);
      RecognizeSector(device, context);
      if (FCancel) break;
      if (bps < 32 || !IsDirectorySector(sector, dates, times, bps, FDiskSectors)) continue;
      for (Cardinal at = 0; at + 32 <= bps; at += 32) {
        const Byte* e = sector + at;
        if (CheckDirEntry(std::span<const Byte>(e, 32), dates, times, bps, FDiskSectors) != DIRENTRY_SHORT) continue;
        if (e[0] == 0xE5 || e[0] == 0x05) continue;
        const Cardinal c = (Cardinal(GetLE16(e, 0x14)) << 16) | GetLE16(e, 0x1A);
        if (c < 2 || c >= Data.TotalClusters) continue;
        if (e[11] & ATTR_DIRECTORY) {
          const TRunList first = FATClustersToSectors({{c, 1}}, Data);
          if (!first.empty() && !IsSectorInRunTree(*Data.ScannedTree, first[0].LCN)) Data.Queue->push_back(first[0].LCN);
          continue;
        }
        const Cardinal size = GetLE32(e, 0x1C);
        if (size == 0 || IsWindowsSwapFile(e)) continue;
        TRunList chain;
        Data.VFAT->GetChainRunList(c, size, chain);
        const TRunList fileRuns = FATClustersToSectors(chain, Data);
        if (fileRuns.empty()) continue;
        if (FQuickScanOnRunList) FQuickScanOnRunList(frltFATFile, 0, fileRuns);
        AddRunListToTree(*Data.SectorsTree, fileRuns);
      }
    }
  }
  AddRunListToTree(*Data.ScannedTree, runs);
}

}  // namespace kw
