// The NTFS tree builder: selecting partitions, reading and numbering the records, extension records, data
// streams and the static tree.
#include "engine/files/KWFilesNTFSProcessor.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/KWUtils.h"
#include "engine/scan/KWEngineProgress.h"

namespace kw {

namespace {

// Deletes the readers themselves, so an array may be passed here only while it is their owner.
// Empty slots are harmless, as deleting null does nothing.
void FreeReaders(TNTFSFileReaderArray& Readers) {
  for (TNTFSFileReader* R : Readers) delete R;
  Readers.clear();
}

void Compact(TNTFSFileReaderArray& Readers) { std::erase(Readers, nullptr); }

// Frees every reader below Reader (not Reader itself): once the arrays are let go, the tree owns them.
void FreeBelow(TNTFSFileReader& Reader) {
  // The readers below R are pushed before R is deleted, as its list of them goes with it. The
  // explicit stack keeps a very deep chain of folders from exhausting the call stack.
  std::vector<TNTFSFileReader*> Stack;
  for (Integer i = 0; i < Reader.SubNodesCount(); ++i) Stack.push_back(Reader.SubNodes(i));
  while (!Stack.empty()) {
    TNTFSFileReader* R = Stack.back();
    Stack.pop_back();
    for (Integer i = 0; i < R->SubNodesCount(); ++i) Stack.push_back(R->SubNodes(i));
    delete R;
  }
}

// Makes the static folder of Reader under Owner and the nodes below it, freeing the readers below Reader on
// the way; on an exception the readers still below Reader are freed before it passes on.
void CreateStaticFolder(TStaticTree* Owner, TNTFSFileReader& Reader, TStepProgress& Progress, bool& Abort) {
  try {
    auto* Folder = new TST_NTFSFolder(Owner);
    Folder->TakeFromNTFSFileClass(Reader);
    // When this returns, even after a cancel, CreateStaticItems has detached and freed all that
    // was below Reader. Only an exception leaves readers for FreeBelow.
    TNTFSProcessor::CreateStaticItems(Folder, Reader, Progress, Abort);
  } catch (...) {
    FreeBelow(Reader);
    throw;
  }
}

// A step stops on a cancel: the processor frees everything it holds.
#define KW_STEP_OR_STOP(Expr) \
  do {                        \
    if (!(Expr)) {            \
      Clear();                \
      return;                 \
    }                         \
  } while (0)

// The filter of a partition's records: the runs of its $MFT's data when the partition says so, else the
// whole partition but cluster 0.
TRunList FilterRuns(const TNTFSPrtData& P) {
  TRunList Runs;
  const TSR_NTFSPartition& Prt = *P.Prt;
  if (P.MFT && Prt.GetUseMFTasFilesFilter()) {
    TNTFSProcessor::GetStreamRunList(*P.MFT, std::u16string(), Runs);
    // FindFirstSector and FindNextSector go through the scan items forward only, so the runs have
    // to ascend; a run lower than its predecessor would find its items already passed.
    std::stable_sort(Runs.begin(), Runs.end(),
                     [](const TRunListRecord& A, const TRunListRecord& B) { return A.LCN < B.LCN; });
    return Runs;
  }
  const Cardinal SPC = Prt.SectPerClust();
  if (SPC == 0) return Runs;
  // Cluster numbers of a run list are 32-bit: a volume of more clusters is walked as far as they reach.
  const Cardinal Clusters = static_cast<Cardinal>(std::min<UInt64>(Prt.VolumeSize() / SPC, 0xFFFFFFFFu));
  // Cluster 0 is left out, so one cluster gives no run at all. With 8 sectors per cluster and a
  // VolumeSize of 8000 there are 1000 clusters, and the run is {1, 999}.
  if (Clusters > 1) Runs.push_back({1, Clusters - 1});
  return Runs;
}

// The $MFT record of the partition in the scan's system-file list, or none.
const TNTFSSysFile* FindMFTRecord(TScanResult& ScanResult, const TSR_NTFSPartition& Prt) {
  if (!Prt.GetUseMFT() || !ScanResult.NTFSSysFiles()) return nullptr;
  TScanResultFindItem fi;
  const auto* Item =
      static_cast<const TNTFSSysFile*>(ScanResultFindFirstItemFromSector(ScanResult.NTFSSysFiles(), Prt.MFT(), fi));
  // The search can stop at an item of another sector, so the sector found is compared before the
  // item is taken for the $MFT record.
  return Item && ScanResultFindItemSector(fi) == Prt.MFT() ? Item : nullptr;
}

// A cluster size of 0 means that the item carries none, and it is let through for any partition.
bool ClustSizeFits(Cardinal ClustSize, const TSR_NTFSPartition& Prt) {
  return ClustSize == 0 || ClustSize == Prt.SectPerClust();
}

// Calls Visit(Item, Sector) for every item of List inside Runs; Fits filters folders and system files by
// cluster size. Visit answers false to stop the walk.
template <class TVisit>
void WalkInside(TSR_Nodes* List, const TSR_NTFSPartition& Prt, const TRunList& Runs, TVisit&& Visit) {
  if (!List) return;
  TFindSectStruct FS;
  for (void* Item = TNTFSProcessor::FindFirstSector(List, Prt, FS, Runs); Item;
       Item = TNTFSProcessor::FindNextSector(FS))
    if (!Visit(Item, FS.Sector())) return;
}

Cardinal ClustSizeOf(const TNTFSFolder& F) { return F.ClustSize; }
Cardinal ClustSizeOf(const TNTFSSysFile& F) { return F.ClustSize; }

// Items of the four lists inside the filter: files, extension records, folders and system files.
struct TListCounts {
  Integer Files = 0, ExtRecs = 0, Folders = 0, SysFiles = 0;
};

// Uses the same runs and cluster size test as the reading pass in ReadFileRecords, which takes its
// array reservations and its progress total from these counts.
TListCounts CountInside(TScanResult& ScanResult, const TSR_NTFSPartition& Prt, const TRunList& Runs) {
  TListCounts C;
  WalkInside(ScanResult.NTFSFiles(), Prt, Runs, [&](void*, TSector) { return ++C.Files, true; });
  WalkInside(ScanResult.NTFSExtendedRecords(), Prt, Runs, [&](void*, TSector) { return ++C.ExtRecs, true; });
  WalkInside(ScanResult.NTFSFolders(), Prt, Runs, [&](void* Item, TSector) {
    if (ClustSizeFits(ClustSizeOf(*static_cast<const TNTFSFolder*>(Item)), Prt)) ++C.Folders;
    return true;
  });
  WalkInside(ScanResult.NTFSSysFiles(), Prt, Runs, [&](void* Item, TSector) {
    if (ClustSizeFits(ClustSizeOf(*static_cast<const TNTFSSysFile*>(Item)), Prt)) ++C.SysFiles;
    return true;
  });
  return C;
}

// Device sectors of a cluster run, in 64 bits.
TSectorSpan ClustersToSectors(const TRunListRecord& Run, const TSR_NTFSPartition& Prt) {
  // LCN and Size are widened before the multiplication, since the product can exceed 32 bits. With
  // 8 sectors per cluster and ZeroLCN 63, the run {100, 10} becomes sector 863 with 80 sectors.
  return {UInt64(Run.LCN) * Prt.SectPerClust() + Prt.ZeroLCN(), UInt64(Run.Size) * Prt.SectPerClust()};
}

// Runs of the records read, in device sectors: the arrays are each in ascending sector order and are merged
// by sector; consecutive records of one size make one run.
TSectorSpans BuildMFTLayout(const std::vector<const TNTFSFileReaderArray*>& Arrays) {
  // One cursor per array, and each round takes the lowest sector among them. Records of 2 sectors
  // at 100, 102, 104 and 200 give the runs {100, 6} and {200, 2}, whichever arrays they come from.
  struct TArrayIndexRecord {
    size_t i;
    const TNTFSFileReaderArray* a;
  };
  std::vector<TArrayIndexRecord> Cursors;
  for (const auto* A : Arrays) Cursors.push_back({0, A});
  TSectorSpans Layout;
  bool Open = false;
  TSectorSpan Run{0, 0};
  Byte RunRecSize = 0;
  for (;;) {
    const TNTFSFileReader* Next = nullptr;
    TArrayIndexRecord* From = nullptr;
    for (auto& C : Cursors) {
      while (C.i < C.a->size() && (*C.a)[C.i] == nullptr) ++C.i;
      if (C.i == C.a->size()) continue;
      const TNTFSFileReader* R = (*C.a)[C.i];
      if (!Next || R->Sector() < Next->Sector()) {
        Next = R;
        From = &C;
      }
    }
    if (!Next) break;
    ++From->i;
    // A change of record size starts a new run even without a gap. PropagateAlongLayout depends on
    // it: dividing the distance from the run's start by the record size gives the record's index
    // in the run.
    if (Open && Next->Sector() == Run.LCN + Run.Size && Next->FileRecSize() == RunRecSize) {
      Run.Size += Next->FileRecSize();
      continue;
    }
    if (Open) Layout.push_back(Run);
    Run = {Next->Sector(), Next->FileRecSize()};
    RunRecSize = Next->FileRecSize();
    Open = true;
  }
  if (Open) Layout.push_back(Run);
  return Layout;
}

// Index of the run of Layout (ascending, not overlapping) that holds Sector, or -1.
Integer RunOfSector(const TSectorSpans& Layout, TSector Sector) {
  // Finds the first run that starts beyond Sector and steps back one. With {100, 6} and {200, 2},
  // sector 104 gives 0, while 106 lands on the first run but is past its end and gives -1, as does
  // 99, which lies before all runs.
  auto It = std::upper_bound(Layout.begin(), Layout.end(), Sector,
                             [](TSector S, const TSectorSpan& R) { return S < R.LCN; });
  if (It == Layout.begin()) return -1;
  --It;
  return Sector < It->LCN + It->Size ? Integer(It - Layout.begin()) : -1;
}

// 0 stands for "no number yet". Folders need one because other records name their parent by it; a
// file needs one only if it has an attribute list, since extension records are linked to such
// owners by number.
bool NeedsNumber(const TNTFSFileReader& R, bool Directory) {
  return R.SelfNo() == 0 && (Directory || (R.Flags() & NTFS_FILE_HAS_ATTRLIST) != 0);
}

// Gives numbers to the records of P that still have none from the runs of its MFT layout that other
// records number without contradiction.
void PropagateAlongLayout(TNTFSPrtData& P) {
  // An offset is the number of the first record in a run. Both marks are negative, so one test for
  // a value below 0 rejects runs without evidence as well as contradictory ones.
  constexpr Int64 None = -2, Conflict = -1;
  std::vector<Int64> Offsets(P.MFTLayout.size(), None);
  for (const TNTFSFileReaderArray* A : {&P.Folders, &P.Files})
    for (const TNTFSFileReader* R : *A) {
      if (!R || R->SelfNo() == 0 || R->FileRecSize() == 0) continue;
      const Integer k = RunOfSector(P.MFTLayout, R->Sector());
      if (k < 0) continue;
      const Int64 m = R->SelfNo();
      const Int64 g = Int64((R->Sector() - P.MFTLayout[size_t(k)].LCN) / R->FileRecSize());
      Int64& Off = Offsets[size_t(k)];
      // A number smaller than the index would put the run's start below 0. In a run at sector 1000
      // with 2-sector records, number 37 at 1004 has index 2 and gives offset 35; number 50 at
      // 1006 would need 47, so the run becomes a conflict and stays one.
      if (m < g || Off == Conflict)
        Off = Conflict;
      else if (Off == None)
        Off = m - g;
      else if (Off + g != m)
        Off = Conflict;
    }
  // Starts after all known numbers have been weighed, so that numbers given here do not count as
  // evidence. With offset 35, an unnumbered record at sector 1010 of the run at 1000 has index 5
  // and gets number 40.
  for (TNTFSFileReaderArray* A : {&P.Folders, &P.Files})
    for (TNTFSFileReader* R : *A) {
      if (!R || !NeedsNumber(*R, A == &P.Folders) || R->FileRecSize() == 0) continue;
      const Integer k = RunOfSector(P.MFTLayout, R->Sector());
      if (k < 0 || Offsets[size_t(k)] < 0) continue;
      const Int64 g = Int64((R->Sector() - P.MFTLayout[size_t(k)].LCN) / R->FileRecSize());
      R->SetSelfNo(Cardinal(g + Offsets[size_t(k)]));
    }
}

// The number an index buffer of the folder carries: the first buffer found at the place and VCN of one of
// the folder's index clusters names the folder as the parent of its entries.
Cardinal NumberFromIndexBuffers(const TNTFSFileReader& R, TSR_INDXRecords* INDX, const TSR_NTFSPartition& Prt) {
  // Returns 0 when no buffer names the folder; the caller then still sees the folder as unnumbered
  // and goes on to its attribute list.
  if (!INDX) return 0;
  const Cardinal SPC = Prt.SectPerClust();
  UInt64 VCN = 0;
  for (const TRunListRecord& Run : R.GetIndexBuffersRunList()) {
    UInt64 Sector = UInt64(Run.LCN) * SPC + Prt.ZeroLCN();
    for (Cardinal c = 0; c < Run.Size; ++c, ++VCN, Sector += SPC) {
      TScanResultFindItem fi;
      const auto* Buf = Sector > 0xFFFFFFFF ? nullptr
                                            : static_cast<const TINDXPointer*>(
                                                  ScanResultFindFirstItemFromSector(INDX, Sector, fi));
      // The search found nothing, so the rest of this run is given up. VCN still has to count the
      // clusters left over, because the break skips the loop's own increments: in a run of 4 left
      // at c = 1 with VCN 1, it becomes 4, the first VCN of the next run.
      if (!Buf) {
        VCN += Run.Size - c;
        break;
      }
      // The place alone proves little, as the search can return a later buffer and a cluster can
      // hold one of another folder. The VCN stored in the buffer must also match, and a Prior of 0
      // names no one.
      if (Buf->Sector == Sector && Buf->vcn == VCN && Buf->Prior != 0) return Buf->Prior;
    }
  }
  return 0;
}

// Moves each reader to the array its base reference and directory flag name; a moved reader leaves an
// empty slot.
void SortReadersIntoArrays(TNTFSPrtData& P) {
  // Either half of the base reference is enough to make a record an extension record.
  auto HasBase = [](const TNTFSFileReader* R) { return R->BASE_File() != 0 || R->BASE_Seq() != 0; };
  // This loop adds to the other two arrays only, so the references into P.Files stay valid while
  // it runs. The empty slots remain until FindFileRecordSize compacts the arrays.
  for (TNTFSFileReader*& R : P.Files) {
    if (!R) continue;
    if (HasBase(R))
      P.ExtRecs.push_back(std::exchange(R, nullptr));
    else if (R->Folder())
      P.Folders.push_back(std::exchange(R, nullptr));
  }
  for (size_t i = 0; i < P.ExtRecs.size(); ++i) {
    TNTFSFileReader*& R = P.ExtRecs[i];
    if (!R || HasBase(R)) continue;
    TNTFSFileReaderArray& To = R->Folder() ? P.Folders : P.Files;
    To.push_back(std::exchange(R, nullptr));
  }
  // Also passes over the folders that the two loops above appended; they meet neither condition
  // and stay where they are.
  for (size_t i = 0; i < P.Folders.size(); ++i) {
    TNTFSFileReader*& R = P.Folders[i];
    if (!R) continue;
    if (HasBase(R))
      P.ExtRecs.push_back(std::exchange(R, nullptr));
    else if (!R->Folder())
      P.Files.push_back(std::exchange(R, nullptr));
  }
}

// Sectors of an MFT record by the boot record's clusters-per-record value.
Integer SectorsPerFileRecord(Cardinal ClustPerFileRec, Cardinal SPC) {
  // Values below 128 count clusters: 3 at 8 sectors per cluster gives 24 sectors. Larger ones
  // encode a power of two: 246 means 2^10 = 1024 bytes, which is 2 sectors of 512 bytes. A result
  // of 0 means that the size is unknown.
  const Int64 f = ClustPerFileRec;
  if (f < 128) return Integer(UInt64(f) * SPC);
  // 2^(256 - f) bytes; a size beyond what a 32-bit count of sectors holds is no record size.
  const Int64 Log2Bytes = 256 - f;
  // Anything below 2^9 bytes is less than one sector, and this also catches values above 256,
  // whose exponent is negative. The upper limit keeps the shift inside a signed 32-bit result.
  if (Log2Bytes < 9 || Log2Bytes - 9 > 30) return 0;
  return Integer(1) << (Log2Bytes - 9);
}

}  // namespace

bool TNTFSPrtData::Raw() const { return dynamic_cast<const TSR_RAWPartition*>(Prt) != nullptr; }

// Each reader must be held by exactly one of these fields and arrays, because the links between
// parents and children are not followed here. A reader held twice would be deleted twice, so code
// that moves one has to empty its old place.
void TNTFSProcessor::Clear() {
  for (TNTFSPrtData& P : FPartitions) {
    for (TNTFSFileReader** R : {&P.Root, &P.RawRoot, &P.UnknownFolder}) {
      delete *R;
      *R = nullptr;
    }
    for (TNTFSFileReaderArray* A :
         {&P.RawFiles, &P.FoldersInRawRoot, &P.UnknownSubNodes, &P.Files, &P.Folders, &P.ExtRecs})
      FreeReaders(*A);
  }
  FPartitions.clear();
  FPieces.clear();
}

void TNTFSProcessor::ProcessNTFSPartitions(TFiles* FilesRoot, TStream64& Stream, TScanResult* ScanResult,
                                           TPartitions* Partitions, Int64 MaxRAWFileSize,
                                           const TEngineProgress& Progress, bool& Abort) {
  if (!Partitions || !Partitions->PartitionsList() || !ScanResult || !FilesRoot || Abort) return;
  try {
    SelectNTFSandRAWPartitions(*Partitions);
    SplitLargeRawPartitions(*ScanResult, MaxRAWFileSize);
    if (!FPartitions.empty()) {
      // The order is fixed by what each step leaves behind: the record size is needed to turn $MFT
      // positions into numbers, the numbers to link extension records and parents, and the
      // finished tree to make the static one. A step that is cancelled has already called Clear,
      // and the call at the end then finds nothing left.
      if (!Abort) ReadFileRecords(Stream, *ScanResult, Progress, Abort);
      if (!Abort) FindFileRecordSize(Partitions->UseBootRecords());
      if (!Abort) FindMFTFileRecordNumbers(Stream, *ScanResult, Progress, Abort);
      if (!Abort) LinkExtFileRecordsToOwners(Progress, Abort);
      if (!Abort) CustomizeDataStreams(ScanResult->BytesPerSector(), Progress, Abort);
      if (!Abort) BuildTree(Progress, Abort);
      if (!Abort) SearchCrosslinks(Progress, Abort);
      if (!Abort) ProcessRAWFiles(Stream, *ScanResult, MaxRAWFileSize, Progress, Abort);
      if (!Abort) CreateStaticTree(*FilesRoot, Progress, Abort);
    }
  } catch (...) {
    Clear();
    throw;
  }
  Clear();
}

void TNTFSProcessor::SelectNTFSandRAWPartitions(TPartitions& Partitions) {
  TSR_PartitionsList* List = Partitions.PartitionsList();
  if (!List) return;
  for (Integer i = 0, n = List->GetChildrensCount(); i < n; ++i) {
    TSR_Partition* Prt = List->GetPartitions(i);
    if (!Prt || !Prt->GetSelected()) continue;
    // A selected partition that is not a TSR_NTFSPartition is passed over. Only a pointer to it is
    // kept, so the partition list has to stay alive until the build ends.
    if (auto* NTFS = dynamic_cast<TSR_NTFSPartition*>(Prt)) {
      TNTFSPrtData P;
      P.Prt = NTFS;
      FPartitions.push_back(std::move(P));
    }
  }
}

void* TNTFSProcessor::FindFirstSector(TSR_Nodes* List, const TSR_NTFSPartition& Partition, TFindSectStruct& FS,
                                      const TRunList& RunList) {
  FS.Indx = 0;
  FS.RunList = RunList;
  FS.Prt = &Partition;
  FS.fi = TScanResultFindItem();
  FS.LCN = FS.Size = 0;
  if (!List || RunList.empty()) {
    // An Indx equal to the number of runs marks the walk as over, which makes a later
    // FindNextSector return null at once.
    FS.Indx = Integer(FS.RunList.size());
    return nullptr;
  }
  const TSectorSpan First = ClustersToSectors(RunList[0], Partition);
  FS.LCN = First.LCN;
  FS.Size = First.Size;
  // Every item below the lowest run is skipped by the walk anyway: start at that run.
  TSector Lowest = First.LCN;
  for (const TRunListRecord& R : RunList) Lowest = std::min(Lowest, ClustersToSectors(R, Partition).LCN);
  void* Item = ScanResultFindFirstItemFromSector(List, Lowest, FS.fi);
  if (!Item) {
    FS.Indx = Integer(FS.RunList.size());
    return nullptr;
  }
  // Moves along items and runs together. An item before the current run is skipped; an item past
  // its end moves on to the next run and is kept, as it may lie in that one. With runs {100, 8}
  // and {200, 8}, items 104, 150 and 203 yield 104 and 203. A run with start or size 0 is passed
  // over.
  for (;;) {
    const TSector S = FS.Sector();
    if (FS.LCN != 0 && FS.Size != 0 && S < FS.LCN + FS.Size) {
      if (S >= FS.LCN) return Item;
      Item = ScanResultFindNextItem(FS.fi);
    } else if (size_t(++FS.Indx) < FS.RunList.size()) {
      const TSectorSpan Next = ClustersToSectors(FS.RunList[size_t(FS.Indx)], Partition);
      FS.LCN = Next.LCN;
      FS.Size = Next.Size;
    } else {
      return nullptr;
    }
    if (!Item) {
      FS.Indx = Integer(FS.RunList.size());
      return nullptr;
    }
  }
}

// Continues from the state that FindFirstSector left in FS, under the same rules. FS.Prt is a
// pointer, so the partition must outlive the walk.
void* TNTFSProcessor::FindNextSector(TFindSectStruct& FS) {
  if (size_t(FS.Indx) >= FS.RunList.size() || !FS.fi.ItemsArray) return nullptr;
  void* Item = ScanResultFindNextItem(FS.fi);
  while (Item) {
    const TSector S = FS.Sector();
    if (FS.LCN != 0 && FS.Size != 0 && S < FS.LCN + FS.Size) {
      if (S >= FS.LCN) return Item;
      Item = ScanResultFindNextItem(FS.fi);
      continue;
    }
    if (size_t(++FS.Indx) >= FS.RunList.size()) return nullptr;
    const TSectorSpan Next = ClustersToSectors(FS.RunList[size_t(FS.Indx)], *FS.Prt);
    FS.LCN = Next.LCN;
    FS.Size = Next.Size;
  }
  FS.Indx = Integer(FS.RunList.size());
  return nullptr;
}

// The first stream whose name matches without regard to case wins. Resident and corrupted streams
// are not considered, and RunList comes back empty when none matches.
void TNTFSProcessor::GetStreamRunList(const TNTFSSysFile& SysFile, const std::u16string& StreamName,
                                      TRunList& RunList) {
  RunList.clear();
  const std::u16string Wanted = WideUpperCase(StreamName);
  for (const TNTFSReaderDataStream& S : SysFile.DataStreams) {
    if (S.Flags & (NTFS_DATA_STREAM_RESIDENT | NTFS_DATA_STREAM_CORRUPTED)) continue;
    if (WideUpperCase(S.Name) != Wanted) continue;
    RunList = S.RunList;
    return;
  }
}

// Runs must be in the order of the stream, not of the disk. With {1000, 16} and {5000, 8}, sector
// 5004 is at 16 + 4 = 20; a sector outside the runs gives -1.
Int64 TNTFSProcessor::SectorPosInSectorsRuns(TSector Sector, const TSectorSpans& Runs) {
  Int64 Pos = 0;
  for (const TSectorSpan& R : Runs) {
    if (Sector >= R.LCN && Sector < R.LCN + R.Size) return Pos + Int64(Sector - R.LCN);
    Pos += Int64(R.Size);
  }
  return -1;
}

void TNTFSProcessor::ReadFileRecords(TStream64& Stream, TScanResult& ScanResult, const TEngineProgress& Progress,
                                     bool& Abort) {
  // The number of items is not known before they are counted, so the stage is announced with a
  // total of 1, and a second TStepProgress takes over with the real one.
  TStepProgress First(Progress, EP_FILES_NTFS_READING_FILES, 1, Abort);
  KW_STEP_OR_STOP(First.Start());
  Int64 Total = 1;
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    // Has to come before FilterRuns, which uses P.MFT to choose between the runs of the $MFT and
    // the whole partition.
    P.MFT = FindMFTRecord(ScanResult, *P.Prt);
    const TRunList Runs = FilterRuns(P);
    P.Files.clear();
    P.ExtRecs.clear();
    P.Folders.clear();
    // Tag carries the number of system files over to the second pass, which reserves room for
    // their readers.
    P.Tag = 0;
    if (Runs.empty()) continue;
    const TListCounts C = CountInside(ScanResult, *P.Prt, Runs);
    P.Files.reserve(size_t(C.Files));
    P.ExtRecs.reserve(size_t(C.ExtRecs));
    P.Folders.reserve(size_t(C.Folders));
    P.Tag = C.SysFiles;
    Total += Int64(C.Files) + C.ExtRecs + C.Folders + C.SysFiles;
  }

  TStepProgress Step(Progress, EP_FILES_NTFS_READING_FILES, Total, Abort);
  const Cardinal BPS = ScanResult.BytesPerSector();
  // What the walk parsed serves this build only: the records left over go with it, a later build reads.
  TNTFSReaderStore& Walked = ScanResult.NTFSWalkReaders();
  // Done by a destructor, so that the store is also emptied when the function returns on a cancel
  // or is left by an exception.
  struct TDropRest {
    TNTFSReaderStore& S;
    ~TDropRest() { S.Clear(); }
  } DropRest{Walked};
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    const TSR_NTFSPartition& Prt = *P.Prt;
    P.SFilesLayout.clear();
    const TRunList Runs = FilterRuns(P);
    // Readers of system files are temporary and do not enter the arrays of P. They serve the
    // layout, the volume label and the list of system clusters, and are freed before the next
    // partition.
    std::vector<std::pair<TNTFSFileReader*, const TNTFSSysFile*>> SysReaders;
    SysReaders.reserve(size_t(std::max<Integer>(P.Tag, 0)));
    TNTFSFileReaderArray SysArray;  // the same readers, for the layout
    auto FreeSys = [&] {
      for (auto& S : SysReaders) delete S.first;
      SysReaders.clear();
    };
    TRunList Clusters;  // clusters of the system files
    bool Stopped = false;
    if (!Runs.empty()) {
      const Cardinal Expected = P.MFT ? P.MFT->SectPerFile : 0;
      // Reads the record of one item, or takes the reader the volume scan's MFT walk made of it; the reader
      // when it fits the partition.
      auto Read = [&](TSector Sector) -> TNTFSFileReader* {
        // A reader taken from the store now belongs to R, so one that does not fit the partition
        // is freed on the way out, just like one read here.
        std::unique_ptr<TNTFSFileReader> R = Walked.Take(Sector);
        if (!R) {
          R.reset(new TNTFSFileReader());
          if (!R->InitFromStream(Sector, BPS, Stream, nullptr, false, &Abort, false)) return nullptr;
        }
        // The read is handed Abort and can be cut short by it, so a reader is not kept once Abort
        // is set. Expected is 0 when there is no $MFT record, and any record size passes then.
        if (!Abort && ClustSizeFits(R->ClustSize(), Prt) && (Expected == 0 || R->FileRecSize() == Expected))
          return R.release();
        return nullptr;
      };
      auto ReadInto = [&](TSR_Nodes* List, TNTFSFileReaderArray& Into, bool CheckClust) {
        WalkInside(List, Prt, Runs, [&](void* Item, TSector Sector) {
          // The cast holds for the folder list only. The other lists pass false for CheckClust and
          // get 0, which fits any partition.
          const Cardinal ItemClust = CheckClust ? ClustSizeOf(*static_cast<const TNTFSFolder*>(Item)) : 0;
          if (ClustSizeFits(ItemClust, Prt))
            if (TNTFSFileReader* R = Read(Sector)) Into.push_back(R);
          // Notes the cancel and ends the walk in one expression; the lists that follow are then
          // skipped because Stopped is set.
          return !(Stopped = !Step.Step());
        });
      };
      ReadInto(ScanResult.NTFSFiles(), P.Files, false);
      if (!Stopped) ReadInto(ScanResult.NTFSExtendedRecords(), P.ExtRecs, false);
      if (!Stopped) ReadInto(ScanResult.NTFSFolders(), P.Folders, true);
      if (!Stopped)
        WalkInside(ScanResult.NTFSSysFiles(), Prt, Runs, [&](void* Item, TSector Sector) {
          const auto* Sys = static_cast<const TNTFSSysFile*>(Item);
          if (ClustSizeFits(Sys->ClustSize, Prt))
            if (TNTFSFileReader* R = Read(Sector)) SysReaders.push_back({R, Sys});
          return !(Stopped = !Step.Step());
        });
      // Clear does not reach the readers of system files, as no field of P holds them, so they are
      // freed separately.
      if (Stopped) {
        FreeSys();
        Clear();
        return;
      }
      for (auto& [R, Sys] : SysReaders) {
        // The sectors in full are the readers' (a scan item keeps only the low 32 bits in place).
        if (P.MFT && R->Sector() == Prt.MFT() + 3 * UInt64(P.MFT->SectPerFile)) {
          TNTFSFileReader Volume;
          if (Volume.InitFromStream(R->Sector(), BPS, Stream, nullptr, false, &Abort, true))
            P.VolumeLabel = Volume.Name();
        }
        for (const TNTFSReaderDataStream& D : Sys->DataStreams)
          if (!D.Resident()) Clusters.insert(Clusters.end(), D.RunList.begin(), D.RunList.end());
        Clusters.insert(Clusters.end(), Sys->INDX_buffers.begin(), Sys->INDX_buffers.end());
        SysArray.push_back(R);
      }
    }
    // Has to run before the two calls below. SortReadersIntoArrays appends moved readers at the
    // end, which breaks the ascending order the merge relies on, and FreeSys deletes the readers
    // that SysArray points to.
    P.MFTLayout = BuildMFTLayout({&P.Files, &P.ExtRecs, &P.Folders, &SysArray});

    std::stable_sort(Clusters.begin(), Clusters.end(),
                     [](const TRunListRecord& A, const TRunListRecord& B) { return A.LCN < B.LCN; });
    const Cardinal TotalClusters = Prt.TotalClusters();
    for (const TRunListRecord& Run : Clusters) {
      // The runs are sorted by start, so all that follow begin beyond the volume as well.
      if (Run.LCN >= TotalClusters) break;
      // A run that starts at cluster 0 or crosses the end of the volume is dropped whole: with
      // 1000 clusters, {990, 20} would end at 1010. The sum is made in 64 bits so that it cannot
      // wrap round.
      if (Run.LCN != 0 && UInt64(Run.LCN) + Run.Size <= TotalClusters) AddRunListRecord_Sorted(P.SFilesLayout, Run);
    }
    FreeSys();
    SortReadersIntoArrays(P);
  }
  KW_STEP_OR_STOP(Step.Done());
}

void TNTFSProcessor::FindFileRecordSize(bool UseBootRecords) {
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    const TSR_NTFSPartition& Prt = *P.Prt;
    // The $MFT record's own size comes first, then the boot record if its use is allowed. With 0
    // the size is unknown and records of every size are kept.
    if (P.MFT) {
      P.SPF = P.MFT->SectPerFile;
    } else if (UseBootRecords && Prt.GetHaveBootRecord()) {
      P.SPF = SectorsPerFileRecord(Prt.Boot().ClustPerFileRec, Prt.SectPerClust());
    } else {
      P.SPF = 0;
    }
    for (TNTFSFileReaderArray* A : {&P.Files, &P.ExtRecs, &P.Folders}) {
      if (P.SPF != 0)
        for (TNTFSFileReader*& R : *A)
          if (R && R->FileRecSize() != Cardinal(P.SPF)) {
            delete R;
            R = nullptr;
          }
      // Needed even when no record was deleted, since SortReadersIntoArrays left empty slots
      // behind.
      Compact(*A);
    }
  }
}

void TNTFSProcessor::FindMFTFileRecordNumbers(TStream64& Stream, TScanResult& ScanResult,
                                              const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (const TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    for (const TNTFSFileReader* R : P.Folders) Total += R && R->SelfNo() == 0;
    for (const TNTFSFileReader* R : P.Files) Total += R && NeedsNumber(*R, false);
  }
  TStepProgress Step(Progress, EP_FILES_NTFS_SEARCHING_SELFNUMBERS, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  const Cardinal BPS = ScanResult.BytesPerSector();
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    const TSR_NTFSPartition& Prt = *P.Prt;
    TSectorSpans MFTRuns;
    // Without a record size of at least 1 the runs stay empty. FromMFTRuns then returns early and
    // does not divide by SPF.
    if (P.MFT && P.SPF >= 1) {
      TRunList Clusters;
      // These runs are not sorted, unlike those of FilterRuns: their order in the stream is what
      // turns a sector into a record number.
      GetStreamRunList(*P.MFT, std::u16string(), Clusters);
      for (const TRunListRecord& R : Clusters) MFTRuns.push_back(ClustersToSectors(R, Prt));
    }
    auto FromMFTRuns = [&](TNTFSFileReader& R) {
      if (MFTRuns.empty()) return;
      const Int64 Pos = SectorPosInSectorsRuns(R.Sector(), MFTRuns);
      // The position is in sectors, so position 20 with 2 sectors per record is record 10.
      if (Pos != -1) R.SetSelfNo(Cardinal(Pos / P.SPF));
    };
    auto FromAttrList = [&](TNTFSFileReader& R) {
      R.SearchSelfNoInNonResidentAttrList(Prt.ZeroLCN(), Prt.SectPerClust(), BPS, Stream, &Abort);
    };
    bool Missing = false;
    // The sources are tried in turn, each only while the number is still 0: the place in the $MFT,
    // then the index buffers, then the attribute list, which has to be read from the stream. Files
    // go through the same steps without the index buffers.
    for (TNTFSFileReader* R : P.Folders) {
      if (!R || R->SelfNo() != 0) continue;
      FromMFTRuns(*R);
      if (R->SelfNo() == 0) R->SetSelfNo(NumberFromIndexBuffers(*R, ScanResult.INDXRecords(), Prt));
      if (R->SelfNo() == 0) FromAttrList(*R);
      Missing |= R->SelfNo() == 0;
      KW_STEP_OR_STOP(Step.Step());
    }
    for (TNTFSFileReader* R : P.Files) {
      if (!R || !NeedsNumber(*R, false)) continue;
      FromMFTRuns(*R);
      if (R->SelfNo() == 0) FromAttrList(*R);
      Missing |= R->SelfNo() == 0;
      KW_STEP_OR_STOP(Step.Step());
    }
    // Waits until every folder and file has had its turn, because it infers the missing numbers
    // from all those found.
    if (Missing) PropagateAlongLayout(P);
  }
  KW_STEP_OR_STOP(Step.Done());
}

void TNTFSProcessor::LinkExtFileRecordsToOwners(const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (const TNTFSPrtData& P : FPartitions)
    if (!P.Raw()) Total += 2 * Int64(P.ExtRecs.size());
  TStepProgress Step(Progress, EP_FILES_NTFS_PROCESSING_EXT_RECORDS, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    // The total allows two steps per extension record, one for each pass below. The second pass
    // covers only the records left over, so Start and Count are kept to move the position to the
    // full share afterwards.
    const Int64 Start = Step.Position();
    const Int64 Count = Int64(P.ExtRecs.size());
    // Owners only borrows the readers; they stay in P.Files and P.Folders. Records without an
    // attribute list or a number cannot be matched and are left out.
    TNTFSFileReaderArray Owners;
    for (const TNTFSFileReaderArray* A : {&P.Files, &P.Folders})
      for (TNTFSFileReader* R : *A)
        if (R && (R->Flags() & NTFS_FILE_HAS_ATTRLIST) && R->SelfNo() != 0) Owners.push_back(R);
    std::stable_sort(Owners.begin(), Owners.end(), [](const TNTFSFileReader* A, const TNTFSFileReader* B) {
      return CompareReadersBySelfNo(A, B) < 0;
    });
    for (TNTFSFileReader*& E : P.ExtRecs) {
      if (!Owners.empty() && E) {
        auto It = std::lower_bound(
            Owners.begin(), Owners.end(), E->BASE_File(),
            [](const TNTFSFileReader* R, Cardinal No) { return CompareSelfNoWithReader(No, R) > 0; });
        // Several records can carry the same number, so the sequence number and the directory flag
        // decide. With owners numbered 30, 30 and 41 and sequences 4, 5 and 2, base 30 with
        // sequence 5 goes to the second.
        for (; It != Owners.end() && (*It)->SelfNo() == E->BASE_File(); ++It)
          if ((*It)->SeqNumber() == E->BASE_Seq() && (*It)->Folder() == E->Folder()) {
            (*It)->AddExtendedRecord(*E);
            delete std::exchange(E, nullptr);
            break;
          }
      }
      KW_STEP_OR_STOP(Step.Step());
    }
    Compact(P.ExtRecs);
    if (!P.ExtRecs.empty()) {
      // Extension records whose base was not found: those of one base make one record.
      std::stable_sort(P.ExtRecs.begin(), P.ExtRecs.end(), [](const TNTFSFileReader* A, const TNTFSFileReader* B) {
        return CompareReadersByBase(A, B) < 0;
      });
      // Head is the first record of the current group. After the sort, records of one base are
      // neighbours, so comparing with Head is enough: bases (40, 1), (40, 1) and (40, 2) leave two
      // records, provided the directory flags agree.
      TNTFSFileReader* Head = nullptr;
      for (TNTFSFileReader*& E : P.ExtRecs) {
        if (Head && E->BASE_File() == Head->BASE_File() && E->BASE_Seq() == Head->BASE_Seq() &&
            E->Folder() == Head->Folder()) {
          Head->AddExtendedRecord(*E);
          delete std::exchange(E, nullptr);
        } else {
          Head = E;
        }
        KW_STEP_OR_STOP(Step.Step());
      }
      // A folder without its base record has no place to show its entries.
      for (TNTFSFileReader*& E : P.ExtRecs)
        if (E && E->Folder()) delete std::exchange(E, nullptr);
      Compact(P.ExtRecs);
    }
    KW_STEP_OR_STOP(Step.SetPosition(Start + 2 * Count));
  }
  KW_STEP_OR_STOP(Step.Done());
}

void TNTFSProcessor::CustomizeDataStreams(Cardinal BytesPerSector, const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (const TNTFSPrtData& P : FPartitions)
    if (!P.Raw()) Total += Int64(P.Files.size() + P.Folders.size() + P.ExtRecs.size());
  TStepProgress Step(Progress, EP_FILES_NTFS_PROCESSING_DATASTREAMS, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  for (TNTFSPrtData& P : FPartitions) {
    if (P.Raw()) continue;
    for (TNTFSFileReaderArray* A : {&P.Files, &P.Folders, &P.ExtRecs}) {
      for (TNTFSFileReader*& R : *A) {
        // A reader that answers false has no further use and is freed; its slot stays empty until
        // the array is compacted below.
        if (R && !R->CustomizeDataStreams(P.Prt->TotalClusters(), P.Prt->SectPerClust(), BytesPerSector))
          delete std::exchange(R, nullptr);
        KW_STEP_OR_STOP(Step.Step());
      }
      Compact(*A);
    }
    // Extension records whose base record was never found are files of their own.
    P.Files.insert(P.Files.end(), P.ExtRecs.begin(), P.ExtRecs.end());
    // The pointers were copied into P.Files, which owns the readers from here on. They must be
    // dropped here without being freed, or Clear would delete them twice.
    P.ExtRecs.clear();
  }
  KW_STEP_OR_STOP(Step.Done());
}

// Counts Reader and the folders below it but no files, because CreateStaticItems reports one step
// per finished folder. A root with two folders, one of them holding a third, counts 4.
Integer TNTFSProcessor::CreateStaticItems_CountProgress(const TNTFSFileReader& Reader) {
  // Iterative: a damaged volume can chain folders deeper than the stack allows.
  Integer Count = 0;
  std::vector<const TNTFSFileReader*> Stack{&Reader};
  while (!Stack.empty()) {
    const TNTFSFileReader* R = Stack.back();
    Stack.pop_back();
    ++Count;
    for (Integer i = 0, n = R->SubNodesCount(); i < n; ++i)
      if (R->SubNodes(i)->Folder()) Stack.push_back(R->SubNodes(i));
  }
  return Count;
}

void TNTFSProcessor::CreateStaticItems(TST_Folder* Folder, TNTFSFileReader& Reader, TStepProgress& Progress,
                                       bool& Abort) {
  // Iterative for the same reason as the count. A frame whose folder is none only frees its readers.
  struct TFrame {
    TST_Folder* Folder;
    TNTFSFileReader* Reader;
  };
  std::vector<TFrame> Stack{{Folder, &Reader}};
  while (!Stack.empty()) {
    // This reference points into Stack and is no longer valid after the push below, which is why
    // that branch goes straight back to the top of the loop.
    TFrame& F = Stack.back();
    if (F.Reader->SubNodesCount() > 0) {
      TNTFSFileReader* C = F.Reader->SubNodes(F.Reader->SubNodesCount() - 1);
      if (C->Folder()) {
        TST_NTFSFolder* Sub = nullptr;
        if (!Abort && F.Folder) {
          Sub = new TST_NTFSFolder(F.Folder);
          Sub->TakeFromNTFSFileClass(*C);
        }
        // C stays attached to its parent while its frame is open. If something throws meanwhile,
        // FreeBelow still finds it and everything under it.
        Stack.push_back({Sub, C});  // C is freed when its frame ends
        continue;
      }
      if (!Abort && F.Folder) (new TSL_NTFSFile(F.Folder))->TakeFromNTFSFileClass(*C);
      F.Reader->RemoveSubNode(C);
      delete C;
      continue;
    }
    // Reached when no reader is left below this one. Folders inside it have ended their own frames
    // by then, so their sizes are up to date before this one is added up.
    if (!Abort && F.Folder) {
      F.Folder->SortChildrensByName();
      F.Folder->UpdateSizeCounters();
      Progress.Step();
    }
    TNTFSFileReader* Done = F.Reader;
    Stack.pop_back();
    // The reader of the bottom frame belongs to the caller and is not deleted here.
    if (!Stack.empty()) {
      Stack.back().Reader->RemoveSubNode(Done);
      delete Done;
    }
  }
}

void TNTFSProcessor::CreateStaticTree(TFiles& FilesRoot, const TEngineProgress& Progress, bool& Abort) {
  Int64 Total = 1;
  for (const TNTFSPrtData& P : FPartitions)
    for (const TNTFSFileReader* R : {P.Root, P.RawRoot})
      if (R) Total += CreateStaticItems_CountProgress(*R);
  TStepProgress Step(Progress, EP_FILES_NTFS_SORTING_FILES, Total, Abort);
  KW_STEP_OR_STOP(Step.Start());
  for (TNTFSPrtData& P : FPartitions) {
    TSR_NTFSVolume* Volume = P.Raw() ? new TSR_RAWVolume(&FilesRoot) : new TSR_NTFSVolume(&FilesRoot);
    Volume->InitializeFromNTFSPartition(*P.Prt);
    // Every one of these readers hangs below the root now.
    for (TNTFSFileReaderArray* A : {&P.UnknownSubNodes, &P.Files, &P.Folders, &P.ExtRecs}) A->clear();
    if (P.Root) {
      // The root leaves its field before the work starts, so that Clear cannot delete it a second
      // time after an exception.
      std::unique_ptr<TNTFSFileReader> Root(std::exchange(P.Root, nullptr));
      // This folder hangs below the root and is freed along with the tree, so the field must not
      // keep pointing to it.
      P.UnknownFolder = nullptr;
      CreateStaticFolder(Volume, *Root, Step, Abort);
    }
    // These are let go only now: if making the first tree throws, Clear still frees them through
    // their arrays.
    P.RawFiles.clear();
    P.FoldersInRawRoot.clear();
    if (P.RawRoot) {
      std::unique_ptr<TNTFSFileReader> RawRoot(std::exchange(P.RawRoot, nullptr));
      TST_Folder* RootFolder = Volume->RootFolder();
      CreateStaticFolder(RootFolder ? static_cast<TStaticTree*>(RootFolder) : Volume, *RawRoot, Step, Abort);
      // The volume's root folder was already sorted and summed when the first tree was made, so
      // adding one more folder means doing both again.
      if (RootFolder && !Abort) {
        RootFolder->SortChildrensByName();
        RootFolder->UpdateSizeCounters();
      }
    }
    if (Abort) {
      Clear();
      return;
    }
  }
  KW_STEP_OR_STOP(Step.Done());
}

#undef KW_STEP_OR_STOP

}  // namespace kw
