// The two scans of a device: opening it, the volume scan with the file system at sector 0 and the free space,
// the full scan of a range, and the block loop both share.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/devices/KWFilesStreams.h"
#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanReadAhead.h"
#include "engine/scan/KWScanResult.h"
#include "engine/scan/KWScanSectorTriage.h"

namespace kw {

namespace {

Word LE16(const Byte* P) { return Word(P[0] | (P[1] << 8)); }
Cardinal LE32(const Byte* P) { return Cardinal(P[0]) | Cardinal(P[1]) << 8 | Cardinal(P[2]) << 16 | Cardinal(P[3]) << 24; }
Int64 LE64(const Byte* P) { return Int64(UInt64(LE32(P)) | UInt64(LE32(P + 4)) << 32); }
bool PowerOfTwo(Cardinal V) { return V != 0 && (V & (V - 1)) == 0; }

// Threads reading the free space of a volume scan at once.
constexpr size_t FREE_SPACE_READERS = 3;

// Restores the scan's state whatever way a scan leaves.
struct TScanExit {
  TScanResult* R;
  std::function<void()> Always;
  ~TScanExit() {
    Always();
    R->EndChanging();
  }
};

// The progress text of the volume scan: four bytes holding a device sector, little-endian.
std::u16string SectorText(TSector Sector) {
  return std::u16string{char16_t(Sector & 0xFFFF), char16_t((Sector >> 16) & 0xFFFF)};
}

}  // namespace

// ---- Opening the device ----

TQuickScanDriveResult TScanResult::QuickScanDrive(TDrives& Drives, const TItemID& DiskId, bool CheckDate,
                                                  bool CheckTime, const TEngineProgress& OnProgress,
                                                  const TOnGotRunListEvent& OnRunList, bool& Cancelled,
                                                  const TRawFilesCheckersArray& FileTypes,
                                                  const TScanAdapterClasses& FSAdapters) {
  const Integer index = Drives.GetItemIndexById(DiskId);
  if (index < 0) return qsdrDriveNotFound;
  FCancel = false;
  TDiskStream stream(&Drives, index);
  stream.pCancel = &FCancel;
  const bool ok = QuickScan(Drives.GetSectorsCount(index), Drives.GetSectorSize(index), Drives.GetItemIdByIndex(index),
                            Drives.GetFriendlyName(index), Drives.GetMediaDescriptor(index), stream, CheckDate,
                            CheckTime, OnProgress, OnRunList, FileTypes, FSAdapters);
  Cancelled = FCancel;
  return ok ? qsdrOk : qsdrNeedFullScan;
}

bool TScanResult::ScanDrive(TDrives& Drives, const TItemID& DiskId, bool CheckDate, bool CheckTime,
                            const TEngineProgress& OnProgress, bool& Cancelled,
                            const TRawFilesCheckersArray& FileTypes, const TScanAdapterClasses& FSAdapters) {
  const Integer index = Drives.GetItemIndexById(DiskId);
  if (index < 0) return false;
  FCancel = false;
  TDiskStream stream(&Drives, index);
  stream.pCancel = &FCancel;
  Scan(Drives.GetSectorsCount(index), Drives.GetSectorSize(index), Drives.GetItemIdByIndex(index),
       Drives.GetFriendlyName(index), Drives.GetMediaDescriptor(index), Drives.GetIsThisVolume(index), stream,
       CheckDate, CheckTime, OnProgress, FileTypes, FSAdapters, 0, ~TSector{0});
  Cancelled = FCancel;
  return true;
}

// ---- The block loop ----

UInt64 TScanResult::ScanBlocks(TStream64& Reads, bool* ReadCancel, Int64 BaseSector, const TSectorRunList& Map, UInt64 N,
                               TRecognitionContextData& Context, bool VolumeScan, TSector StartSector,
                               const TEngineProgress& OnProgress, std::unique_ptr<TParallelSectorReader> Parallel) {
  if (N == 0) return 0;
  // Blocks of BLOCK_READ_LENGTH sectors, the last one holding the rest when fewer than a block and its
  // look-ahead remain; each sector sees the sectors behind it up to its block's end and the look-ahead.
  // Progress follows every block.
  const auto skip = UniformSectorsToSkip(Context);
  const size_t bps = FBytesPerSector;
  // What the scan offers from position q on: up to the end of its block and the look-ahead.
  auto available = [N](UInt64 q) {
    return Cardinal(std::min<UInt64>(SCAN_LOOKAHEAD_SECTORS + BLOCK_READ_LENGTH - q % BLOCK_READ_LENGTH, N - q));
  };
  // The reading threads mark each chunk's sectors; this thread looks closely only at the marked ones.
  TRawFileIdentifier* identifier = FRawFiles && !Context.IgnoreRAWRecovery ? FRawFiles->Identifier() : nullptr;
  const bool triaged = !FExhaustiveScan && bps >= 512;
  TSectorTriage triage;
  TChunkExamine examine;
  if (triaged) {
    triage.BytesPerSector = FBytesPerSector;
    triage.FATBeginning = Context.FATBeginning;
    triage.UniformSkip = skip;
    triage.Identifier = identifier;
    for (const auto& adapter : FFSAdapters)
      if (TAdapterSectorTriage t = adapter->SectorTriage()) triage.AdapterTriages.push_back(t);
      else triage.EveryAdapterSector = true;
    examine = [&triage, available, bps](UInt64 First, const Byte* Data, Cardinal Count, Byte* Marks,
                                        SmallInt* Places) {
      std::vector<Cardinal> offered(Count);
      for (Cardinal i = 0; i < Count; ++i) offered[i] = available(First + i);
      triage.TriageSectors(Data, Count, size_t(Count) * bps, offered.data(), Marks, Places);
    };
  }
  // Sectors the adapters' triage left unmarked since the last one they were asked about.
  Cardinal passed = 0;
  auto pass = [&] {
    if (passed == 0) return;
    for (const auto& adapter : FFSAdapters) adapter->PassSectors(passed);
    passed = 0;
  };
  // In a volume's free space the scan thread mostly passes over sectors the triage left unmarked, so there the
  // reading threads (copy and triage) bound the pass: one more of them reads.
  TScanReadAhead reads(Reads, ReadCancel, BaseSector, FBytesPerSector, N, std::move(Parallel), std::move(examine),
                       VolumeScan ? FREE_SPACE_READERS : 0);
  // Where position p lies on the device: run `run` of Map, `off` sectors into it; without a map, the device
  // sector BaseSector + p in one run as long as the space.
  const bool mapped = !Map.empty();
  size_t run = 0;
  UInt64 off = 0;
  auto settle = [&] {
    while (mapped && run < Map.size() && off >= Map[run].Count) {
      ++run;
      off = 0;
    }
  };
  auto runStart = [&]() -> TSector { return mapped ? Map[run].First : TSector(BaseSector); };
  auto runSize = [&]() -> UInt64 { return mapped ? Map[run].Count : N; };
  // Marks made before a sector's bytes were changed in place are made again, up to here.
  UInt64 stale = 0;
  // Where the ring starts over: its first slot's head is folded back there.
  UInt64 fold = reads.RingSectors();
  UInt64 p = 0;
  TSector last = 0;
  while (p < N && !FCancel) {
    const UInt64 end = N - p >= SCAN_LOOKAHEAD_SECTORS + BLOCK_READ_LENGTH ? p + BLOCK_READ_LENGTH : N;
    // The block's sectors and what they look ahead at must have been read; an aborted read ends the scan
    // before the first block that needs it.
    const UInt64 need = std::min<UInt64>(p + SCAN_LOOKAHEAD_SECTORS + BLOCK_READ_LENGTH, N);
    while (reads.TakenEnd() < need && !FCancel)
      if (!reads.TakeNext()) FCancel = true;
    if (FCancel) break;
    Byte* data = reads.Sector(p);
    while (p < end) {
      if (p == fold) {
        reads.FoldBack(p);
        fold += reads.RingSectors();
        data = reads.Sector(p);
      }
      settle();
      const TSector d = runStart() + off;
      // The carvers count sectors in 32 bits: a pass of theirs never runs over the counter's wrap.
      TRawFileIdentifier* carver =
          identifier ? FRawFiles->CarverAt(d, FBytesPerSector, FCounters[scFileSignatures]) : nullptr;
      // A run of sectors that no structure test, signature, checker's start or adapter asks about: the carvers
      // take them at once (a file followed goes on through them), and nothing else looks at them.
      if (triaged && p >= stale && !(reads.Mark(p) & stExamined) && (!carver || carver->CanPass())) {
        // No more than the block, the ring, the run and, for the carvers, their last sector allow.
        UInt64 limit = std::min<UInt64>({end, fold, p + (runSize() - off)}) - p;
        if (carver) limit = std::min<UInt64>(limit, TSR_RawFiles::StretchLeft(d));
        const auto most = static_cast<Cardinal>(limit);  // at most one block
        const Byte* marks = reads.Marks(p);
        Cardinal n = 1;
        while (n < most && !(marks[n] & stExamined)) ++n;
        if (carver)
          n = FRawFiles->PassSectorsAndAdd(d, FBytesPerSector, data, n,
                                           size_t(available(p)) * bps, FCounters[scFileSignatures]);
        if (n > 0) {
          if (!FFSAdapters.empty()) passed += n;
          last = d + n - 1;
          off += n;
          p += n;
          data += size_t(n) * bps;
          if (!VolumeScan) FLastSector = StartSector + p;
          if (FCancel) break;
          continue;
        }
      }
      Context.pData = data;
      Context.DataSizeInSectors = Integer(available(p));
      bool recognised = false;
      Byte marks = stAdapter;
      if (!triaged) {
        recognised = RecognizeSector(d, Context, &skip);
      } else {
        const size_t held = size_t(Context.DataSizeInSectors) * bps;
        const Cardinal offered = Cardinal(Context.DataSizeInSectors);
        SmallInt place = PLACE_UNKNOWN;
        if (p < stale) {
          triage.TriageSectors(data, 1, held, &offered, &marks, &place);
        } else {
          marks = reads.Mark(p);
          place = reads.Place(p);
        }
        if (marks & stStructure) {
          stale = std::max<UInt64>(stale, UInt64(p) + SectorsChangedInPlace(data, FBytesPerSector));
          recognised = RecognizeSector(d, Context, &skip);
        } else {
          // What the classifier does with a sector no structure test accepts: only the carvers see it, and
          // they change nothing unless a signature may match, a checker may start a file or one is under way.
          Context.Uniform = (marks & stUniform) != 0;
          if (carver && ((marks & (stFileStart | stFollowed)) || !carver->Idle()))
            FRawFiles->CheckBufferAndAdd(d, FBytesPerSector, data,
                                         Integer(std::min<size_t>(held, 0x7FFFFFFF)), Int64(FDiskSectors),
                                         Context.DiskStream, FCounters[scFileSignatures],
                                         marks & stFileStart ? TRawFileIdentifier::sigMayMatch
                                                             : TRawFileIdentifier::sigNone,
                                         place);
        }
      }
      if (!recognised && !FFSAdapters.empty()) {
        if (!(marks & stAdapter)) {
          ++passed;
        } else {
          pass();
          Context.DiskStreamSector = d;
          for (const auto& adapter : FFSAdapters) {
            if (FCancel || adapter->RecognizeSector(d, FBytesPerSector, Context)) break;
          }
        }
      }
      if (FCancel) break;
      last = d;
      ++off;
      ++p;
      data += bps;
      if (!VolumeScan) FLastSector = StartSector + p;
    }
    reads.ReleaseBefore(p);
    if (OnProgress) {
      if (VolumeScan) {
        settle();
        OnProgress(EP_QUICK_SCAN_FREE_SPACE, Int64(N), Int64(p), SectorText(p < N ? runStart() + off - 1 : last),
                   FCancel);
      } else {
        OnProgress(EP_DISK_SCAN, Int64(N), Int64(p), std::u16string(), FCancel);
      }
    }
  }
  pass();
  return p;
}

// ---- Recognition at sector 0 ----

bool TScanResult::RecognizeVolume(TStream64& Stream, Byte* Buffer, TSectorRunList& Used,
                                  const TEngineProgress& OnProgress) {
  const Int64 device = FDiskSectors;
  const Byte* b = Buffer;
  const Cardinal spc = b[0x0D];
  if (PowerOfTwo(spc) && IsNTFSBootSectorValid(b, FBytesPerSector, device)) {
    const Int64 total = LE64(b + 0x28), mft = LE64(b + 0x30), mirr = LE64(b + 0x38);
    FDoneQuickScan = true;
    FQuickScanInfo = TQSFileSystemInfo{};
    FQuickScanInfo.FileSystem = qsfsNTFS;
    FQuickScanInfo.ntfsZeroLCN() = 0;
    FQuickScanInfo.ntfsSPC() = spc;
    // Clusters are 32-bit; the first MFT sector keeps its high word beside it.
    if (UInt64(total) / spc > 0xFFFFFFFFull) return false;
    FQuickScanInfo.ntfsTotalClusters() = Cardinal(UInt64(total) / spc);
    SetNTFSMFTSector(FQuickScanInfo, TSector(mft) * spc);
    return QuickScanNTFS(Cardinal(Log2Int(spc)), UInt64(total), mft, mirr, Stream, Buffer, Used, OnProgress);
  }
  // The BPB of a FAT boot sector; Kind tells which of the three the sector passed.
  auto fat = [&](const Byte* s, TFATKind Kind) {
    const Cardinal fspc = s[0x0D], reserved = LE16(s + 0x0E), fats = s[0x10];
    const Cardinal sectorSize = LE16(s + 0x0B) ? LE16(s + 0x0B) : FBytesPerSector;
    FDoneQuickScan = true;
    TQSFileSystemInfo& q = FQuickScanInfo;
    q = TQSFileSystemInfo{};
    q.fatSPC() = fspc;
    q.fatFirstFAT() = reserved;
    Cardinal total, root;
    if (Kind == fkFAT32) {
      q.FileSystem = qsfsFAT32;
      q.fatFATSize() = LE32(s + 0x24);
      q.fat32RootCluster() = root = LE32(s + 0x2C);
      q.fatSecondCluster() = fats * q.fatFATSize() + reserved;
      total = LE32(s + 0x20);
    } else {
      q.FileSystem = Kind == fkFAT12 ? qsfsFAT12 : qsfsFAT16;
      q.fatFATSize() = LE16(s + 0x16);
      q.fatRootOffset() = root = fats * q.fatFATSize() + reserved;
      q.fatSecondCluster() = (LE16(s + 0x11) * 32 + sectorSize - 1) / sectorSize + q.fatRootOffset();
      total = LE16(s + 0x13) ? LE16(s + 0x13) : LE32(s + 0x20);
    }
    q.fatSecondFAT() = fats > 1 ? reserved + q.fatFATSize() : 0;
    q.fatTotalClusters() = PowerOfTwo(fspc) && total > q.fatSecondCluster() ? (total - q.fatSecondCluster()) / fspc : 0;
    if (!PowerOfTwo(fspc)) return false;
    return QuickScanFAT(Kind, q.fatSecondCluster(), Cardinal(Log2Int(fspc)), q.fatTotalClusters() * fspc,
                        q.fatFirstFAT(), q.fatSecondFAT(), q.fatFATSize(), FMediaByte + 0xFFFF00u, root, Stream, Buffer,
                        Used, OnProgress);
  };
  if (IsFAT12BootSectorValid(b, FBytesPerSector, device)) return fat(b, fkFAT12);
  if (IsFAT16BootSectorValid(b, FBytesPerSector, device)) return fat(b, fkFAT16);
  if (IsFAT32BootSectorValid(b, FBytesPerSector, device)) return fat(b, fkFAT32);
  // A FAT32 volume whose boot sector is damaged keeps a copy in sector 6, counting from the volume's start
  // like the original, so the layout follows from it unchanged.
  constexpr Cardinal BACKUP_BOOT_SECTOR = 6;
  if (FDiskSectors > BACKUP_BOOT_SECTOR) {
    Byte* backup = Buffer + size_t(BACKUP_BOOT_SECTOR) * FBytesPerSector;
    // Without a cancel flag the read always ends; unreadable sectors are zeros, which no check takes.
    (void)ReadSectors(Stream, BACKUP_BOOT_SECTOR, FBytesPerSector, 1, backup, BAD_SECTOR_READ_REPEAT, nullptr);
    if (IsFAT32BootSectorValid(backup, FBytesPerSector, device)) return fat(backup, fkFAT32);
  }
  for (const auto& adapter : FFSAdapters) {
    std::u16string volumeName, fileSystemName;
    if (!adapter->GetAdapterClass().IsYourPartition(Stream, FBytesPerSector, 0, FDiskSectors, false, volumeName,
                                                    fileSystemName))
      continue;
    FQuickScanInfo = TQSFileSystemInfo{};
    FQuickScanInfo.FileSystem = qsfsAdapter;
    FDoneQuickScan = true;
    for (Integer i = GetChildrensCount(); i-- > 0;)
      if (dynamic_cast<TSL_AdapterQuickScanInfo*>(GetChildren(i))) delete GetChildren(i);
    Used.clear();
    TRunList sectors;
    const bool done = adapter->FileSystemScan(Stream, FDiskSectors, Integer(FBytesPerSector), Buffer,
                                              Integer(BLOCK_READ_LENGTH * FBytesPerSector), OnProgress,
                                              FQuickScanOnRunList, &FCancel, sectors);
    Used = ClusterRunsToSectors(sectors, 0, 0);
    return done;
  }
  return false;
}

// The free runs of [0, Size) around the used runs. Used is taken in start order; runs that overlap,
// repeat or reach past the end are tolerated.
void FreeSpaceRunList(const TSectorRunList& Used, TSector Size, TSectorRunList& Free) {
  Free.clear();
  TSectorRunList used = Used;
  std::sort(used.begin(), used.end(), [](const TSectorRun& A, const TSectorRun& B) { return A.First < B.First; });
  TSector cursor = 0;
  for (const TSectorRun& r : used) {
    const TSector s = std::min(r.First, Size);
    if (s > cursor) Free.push_back({cursor, s - cursor});
    // A run past the 64-bit end is a damaged one: it reaches the end.
    const TSector end = r.Count > ~TSector{0} - r.First ? ~TSector{0} : r.First + r.Count;
    cursor = std::max(cursor, end);
  }
  if (cursor < Size) Free.push_back({cursor, Size - cursor});
}

// ---- The volume scan ----

bool TScanResult::QuickScan(Int64 DiskSectors, Cardinal BytesPerSector, const TItemID& DiskId,
                            const std::string& FriendlyName, Byte MediaByte, TStream64& Stream, bool CheckDate,
                            bool CheckTime, const TEngineProgress& OnProgress, const TOnGotRunListEvent& OnRunList,
                            const TRawFilesCheckersArray& FileTypes, const TScanAdapterClasses& FSAdapters) {
  BeginChanging();
  std::vector<Byte> buffer;
  TScanExit leave{this, [&] {
                   FQuickScanOnRunList = nullptr;
                   std::vector<Byte>().swap(buffer);
                   FreeFSAdapters();
                 }};
  CreateScanLists();
  FCancel = false;
  FNeedToCheckDateOfFileDescriptors = false;
  FNeedToCheckTimeOfFileDescriptors = false;
  FRawFiles->CreateFileTypes(FileTypes);
  FRawFiles->Identifier()->SetDispatch(!FExhaustiveScan);
  FMediaByte = MediaByte;
  FDiskSectors = TSector(std::max<Int64>(DiskSectors, 0));
  FBytesPerSector = BytesPerSector ? BytesPerSector : 512;
  FDiskId = DiskId;
  FDiskFriendlyName = FriendlyName;
  const Cardinal fatBeginning = Cardinal(FMediaByte) + 0xFFFF00u;
  FVolumeScan = true;
  FWholeDiskScanned = false;
  RandomGUID(FScanId);
  FCancel = false;
  FQuickScanOnRunList = OnRunList;
  InitFSAdapters(FSAdapters);

  const size_t bps = FBytesPerSector;
  buffer.assign((SCAN_LOOKAHEAD_SECTORS + BLOCK_READ_LENGTH) * bps, 0);
  bool result = false;
  TSectorRunList used;
  if (FDiskSectors > 0) {
    Stream.Seek64(0, soFromBeginning);
    Stream.Read(buffer.data(), Integer(bps));
    result = RecognizeVolume(Stream, buffer.data(), used, OnProgress);
  }
  FNeedToCheckDateOfFileDescriptors = CheckDate;
  FNeedToCheckTimeOfFileDescriptors = CheckTime;
  if (result && !FCancel) {
    TSectorRunList free;
    FreeSpaceRunList(used, FDiskSectors, free);
    TSectorRunList().swap(used);
    if (free.empty() || FCancel) {
      FWholeDiskScanned = !FCancel;
    } else {
      UInt64 total = 0;
      for (const auto& r : free) total += r.Count;
      std::mutex lock;
      auto* sectors = dynamic_cast<TSectorStream*>(&Stream);
      TSharedStreamView device(Stream, lock, sectors ? sectors->pCancel : nullptr);
      bool readCancel = false;
      TSharedStreamView readDevice(Stream, lock, &readCancel);
      TKWRunListFileStream freeSpace(&readDevice, free, Int64(total) * Int64(bps), Cardinal(bps));
      TRecognitionContextData context;
      context.DiskStream = &device;
      context.DiskStreamSectorsCnt = Int64(FDiskSectors);
      context.FATBeginning = fatBeginning;
      context.IgnoreRAWRecovery = false;
      if (OnProgress) OnProgress(EP_QUICK_SCAN_FREE_SPACE, Int64(total), 0, std::u16string(), FCancel);
      // The free space is read by several threads along its runs, as the full scan reads the device.
      std::unique_ptr<TParallelSectorReader> parallel;
      if (auto* disk = dynamic_cast<TDiskStream*>(&Stream); disk && disk->Drives() && disk->BytesPerSector() == bps)
        parallel = OpenRunListParallelReader(OpenParallelReader(*disk->Drives(), disk->DiskIndex()), free,
                                             Cardinal(bps));
      UInt64 done = 0;
      if (!FCancel)
        done = ScanBlocks(freeSpace, &readCancel, 0, free, total, context, true, 0, OnProgress, std::move(parallel));
      FWholeDiskScanned = done == total;
    }
  } else {
    FWholeDiskScanned = false;
  }
  leave.Always();
  leave.Always = [] {};
  EndOfScan(true);
  return result;
}

// ---- The full scan ----

void TScanResult::Scan(Int64 DiskSectors, Cardinal BytesPerSector, const TItemID& DiskId,
                       const std::string& FriendlyName, Byte MediaByte, bool VolumeScan, TStream64& Stream,
                       bool CheckDate, bool CheckTime, const TEngineProgress& OnProgress,
                       const TRawFilesCheckersArray& FileTypes, const TScanAdapterClasses& FSAdapters,
                       TSector StartSector, TSector EndSector) {
  BeginChanging();
  TScanExit leave{this, [&] { FreeFSAdapters(); }};
  CreateScanLists();
  FDoneQuickScan = false;
  FNeedToCheckDateOfFileDescriptors = CheckDate;
  FNeedToCheckTimeOfFileDescriptors = CheckTime;
  FRawFiles->CreateFileTypes(FileTypes);
  FRawFiles->Identifier()->SetDispatch(!FExhaustiveScan);
  FBytesPerSector = BytesPerSector ? BytesPerSector : 512;
  FMediaByte = MediaByte;
  FDiskSectors = TSector(std::max<Int64>(DiskSectors, 0));
  FLastSector = StartSector;
  FDiskId = DiskId;
  FDiskFriendlyName = FriendlyName;
  FVolumeScan = VolumeScan;
  FWholeDiskScanned = false;
  RandomGUID(FScanId);
  FCancel = false;
  std::mutex lock;
  auto* sectors = dynamic_cast<TSectorStream*>(&Stream);
  TSharedStreamView device(Stream, lock, sectors ? sectors->pCancel : nullptr);
  TRecognitionContextData context;
  context.DiskStream = &device;
  context.DiskStreamSectorsCnt = Int64(FDiskSectors);
  context.FATBeginning = Cardinal(FMediaByte) + 0xFFFF00u;
  context.IgnoreRAWRecovery = false;
  InitFSAdapters(FSAdapters);

  const TSector end = std::min(EndSector, FDiskSectors);
  if (StartSector < end) {
    bool readCancel = false;
    TSharedStreamView readDevice(Stream, lock, &readCancel);
    ScanBlocks(readDevice, &readCancel, Int64(StartSector), TSectorRunList{}, end - StartSector, context, false,
               StartSector, OnProgress);
  }
  FRawFiles->Finalize(FBytesPerSector, FCounters[scFileSignatures]);
  leave.Always();
  leave.Always = [] {};
  FWholeDiskScanned = FLastSector == FDiskSectors;
  EndOfScan(false);
}

// ---- End of scan ----

void TScanResult::EndOfScan(bool VolumeScan) {
  if (VolumeScan && FRawFiles) FRawFiles->Finalize(FBytesPerSector, FCounters[scFileSignatures]);
  if (VolumeScan)
    for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
      if (auto* list = dynamic_cast<TSR_Nodes*>(GetChildren(i))) list->SortBySector();
  if (FRawFiles)
    for (Integer i = 0, n = FRawFiles->GetChildrensCount(); i < n; ++i) {
      TStaticLeaf* type = FRawFiles->GetChildren(i);
      if (type->GetClassCode() != CLSCD_RawFileType) continue;
      for (Integer k = 0, m = type->GetChildrensCount(); k < m; ++k)
        if (auto* list = dynamic_cast<TSR_Nodes*>(type->GetChildren(k))) list->SortBySector();
    }
  CleanupNodesAfterScan();
  UpdatePointers();
}

}  // namespace kw
