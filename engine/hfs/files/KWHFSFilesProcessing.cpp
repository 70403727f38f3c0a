// The HFS files adapter, first half: the pools and compares of its temporary records, the step protocol,
// and the steps that collect, clean and join the catalog and extents records of each selected partition.
#include "engine/hfs/files/KWHFSFilesProcessing.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/filesystems/KWSectorReader.h"
#include "engine/hfs/scan/KWHFSScanResult.h"

namespace kw {

namespace {

// The four heap constants size the record pools and name storages built in the constructor, while
// kReadBufferSize also caps one read: with 512-byte sectors no more than 131072 / 512 = 256
// sectors are loaded for a scan item.
constexpr Integer kThdRecordsPerHeap = 233016;
constexpr Integer kDirRecordsPerHeap = 33287;
constexpr Integer kFileRecordsPerHeap = 44150;
constexpr Integer kNamesHeapSize = 0x3FFFF0;
constexpr Integer kReadBufferSize = 131072;
constexpr Integer kBadSectorRepeat = 3;

// Shares of TStep::MaxPos that the steps below add through StepEnd. They sum to 0.6, so with a
// MaxPos of 2000000 these steps move the position to 1200000 and leave the rest to the later ones.
// Raising one share means lowering another.
constexpr double PART_READ_EXT = 0.1;
constexpr double PART_SORT_EXT = 0.05;
constexpr double PART_READ_CAT = 0.3;
constexpr double PART_SORT_CAT = 0.05;
constexpr double PART_ATTACH_EXT = 0.025;
constexpr double PART_EXT_THD = 0.05;
constexpr double PART_RUNLISTS = 0.025;

// Compares without subtracting, so unsigned ids cannot wrap. Called on negated flags it puts the
// records whose flag is set first, as false sorts before true.
template <class T>
Integer Cmp(T A, T B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

// Code-point order of UTF-16 units: surrogates after U+E000..U+FFFF.
inline Cardinal CodePointKey(char16_t C) {
  // Surrogates D800..DFFF move up to F800..FFFF and E000..FFFF moves down to D800..F7FF, so the
  // two ranges swap without colliding. For example FF5E gets key F75E and sorts before D83D, which
  // gets F83D.
  if (C >= 0xD800 && C < 0xE000) return Cardinal(C) + 0x2000;
  if (C >= 0xE000) return Cardinal(C) - 0x800;
  return C;
}

// Rounds up, so 4097 bytes in 4096-byte blocks give 2. A zero or negative divisor yields 0 instead
// of a division fault.
Int64 CeilDiv64(Int64 A, Int64 B) { return B <= 0 ? 0 : (A + B - 1) / B; }

// Limit is exclusive: with Limit 1000 a run at 990 of 10 clusters passes and one of 11 does not.
// The sum is taken in 64 bits so that a damaged run cannot wrap round to a small end. BAD_LCN runs
// mark holes and have no place on disk to check.
bool RunsEndBeyond(const TRunList& Runs, Cardinal Limit) {
  for (const auto& r : Runs)
    if (r.LCN != BAD_LCN && UInt64(r.LCN) + r.Size > Limit) return true;
  return false;
}

std::u16string Str(const char16_t* S) { return S ? std::u16string(S) : std::u16string(); }

// Packs a pointer array: nil slots removed.
template <class T>
void Pack(std::vector<T*>& A) {
  // Keeps the order of the remaining pointers, so a sorted list stays fit for binary search. It
  // frees nothing: the slots must already have been disposed and set to nil.
  A.erase(std::remove(A.begin(), A.end(), nullptr), A.end());
}

}  // namespace

// ---- Compares -----------------------------------------------------------------------------------------

Integer CompareHFSNames(const char16_t* A, const char16_t* B) {
  // A nil name compares as an empty one, and a name that is a prefix of another sorts before it.
  // The compare is case-sensitive.
  static const char16_t kEmpty[] = u"";
  if (!A) A = kEmpty;
  if (!B) B = kEmpty;
  for (;; ++A, ++B) {
    if (*A != *B) {
      if (!*A) return -1;
      if (!*B) return 1;
      return Cmp(CodePointKey(*A), CodePointKey(*B));
    }
    if (!*A) return 0;
  }
}

// Ascending file id is what BuildCatAndExtRunLists and AttachExtents rely on, and ascending start
// cluster within a fork lets extents be appended in file order. The sector is left out, so copies
// of one record read from different places compare equal.
Integer CompareExtRecords(const THFSExtRecord* A, const THFSExtRecord* B) {
  if (Integer c = Cmp(A->extFileId, B->extFileId)) return c;
  if (Integer c = Cmp(A->extForkType, B->extForkType)) return c;
  if (Integer c = Cmp(A->extStartCluster, B->extStartCluster)) return c;
  return FullCompareRunLists(A->extRunList, B->extRunList);
}

// The operands of the date compare are swapped to put newer dates first. On equal dates unknown
// records come before known ones, so the last of a group is the oldest, and known if a known one
// shares that date.
Integer CompareFileRecords(const THFSFileRecord* A, const THFSFileRecord* B) {
  if (Integer c = Cmp(A->fFileID, B->fFileID)) return c;
  if (Integer c = CompareHFSNames(A->fKeyName, B->fKeyName)) return c;
  if (Integer c = FullCompareRunLists(A->fDataFork.RunList, B->fDataFork.RunList)) return c;
  if (Integer c = FullCompareRunLists(A->fResFork.RunList, B->fResFork.RunList)) return c;
  if (Integer c = Cmp(B->fContentModDate, A->fContentModDate)) return c;
  return Cmp(!A->fUnknown, !B->fUnknown);
}

// Within one id, folders made from thread records come before those read from catalog items.
// Unknown records precede known ones of the same name, so dropping the earlier of two neighbours
// keeps the known one.
Integer CompareDirRecords(const THFSDirRecord* A, const THFSDirRecord* B) {
  if (Integer c = Cmp(A->dDirID, B->dDirID)) return c;
  if (Integer c = Cmp(!(A->dFlags & HFS_DIR_FROM_THREAD), !(B->dFlags & HFS_DIR_FROM_THREAD))) return c;
  if (Integer c = CompareHFSNames(A->dKeyName, B->dKeyName)) return c;
  return Cmp(!A->dUnknown, !B->dUnknown);
}

// Ignores names. Within one id the order runs from thread-made to catalog folders, then from
// unknown to known, then from old to new, so the last entry is the known catalog record with the
// newest content date, if there is one.
Integer CompareDirRecordsForTreeBuilding(const THFSDirRecord* A, const THFSDirRecord* B) {
  if (Integer c = Cmp(A->dDirID, B->dDirID)) return c;
  if (Integer c = Cmp(!(A->dFlags & HFS_DIR_FROM_THREAD), !(B->dFlags & HFS_DIR_FROM_THREAD))) return c;
  if (Integer c = Cmp(!A->dUnknown, !B->dUnknown)) return c;
  return Cmp(A->dContentModDate, B->dContentModDate);
}

// Id first, so a binary search on tItemId alone works. For the same id and name, folder threads
// precede file threads, and unknown records precede known ones.
Integer CompareThdRecords(const THFSThdRecord* A, const THFSThdRecord* B) {
  if (Integer c = Cmp(A->tItemId, B->tItemId)) return c;
  if (Integer c = CompareHFSNames(A->tItemName, B->tItemName)) return c;
  if (Integer c = Cmp(!A->tIsFolder, !B->tIsFolder)) return c;
  return Cmp(!A->tUnknown, !B->tUnknown);
}

// ---- Adapter object -----------------------------------------------------------------------------------

const TFilesProcessingAdapterClassInfo THFSFilesFSAdapter::Info = {
    "THFSFilesFSAdapter",
    [](TFiles* Owner) -> std::unique_ptr<TCustomFilesProcessingAdapter> {
      return std::make_unique<THFSFilesFSAdapter>(Owner);
    }};

// Thread names live in a storage of their own, apart from file and folder names. A name has to be
// freed in the storage that made it, so a thread name is never handed over to a file or folder
// record but added anew.
THFSFilesFSAdapter::THFSFilesFSAdapter(TFiles* AOwner)
    : TCustomFilesProcessingAdapter(AOwner),
      FThdStorage(std::make_unique<TRecordsStorage>(kThdRecordsPerHeap, Integer(sizeof(THFSThdRecord)))),
      FDirStorage(std::make_unique<TRecordsStorage>(kDirRecordsPerHeap, Integer(sizeof(THFSDirRecord)))),
      FFileStorage(std::make_unique<TRecordsStorage>(kFileRecordsPerHeap, Integer(sizeof(THFSFileRecord)))),
      FNamesStorage(std::make_unique<TWideStringStorage>(kNamesHeapSize)),
      FThdNamesStorage(std::make_unique<TWideStringStorage>(kNamesHeapSize)) {}

// The pools deal in raw slots, so the records' destructors, which release their run lists, have to
// be run by Clear while the storages still exist. Members are destroyed only after this body.
THFSFilesFSAdapter::~THFSFilesFSAdapter() { Clear(); }

THFSFilesPartition& THFSFilesFSAdapter::AddPartition() {
  FPartitions.emplace_back();
  return FPartitions.back();
}

// The record is constructed in place in a pool slot, so it must end through the matching Dispose
// method and never through delete.
THFSFileRecord* THFSFilesFSAdapter::NewFileRecord() { return new (FFileStorage->Alloc()) THFSFileRecord(); }
THFSDirRecord* THFSFilesFSAdapter::NewDirRecord() { return new (FDirStorage->Alloc()) THFSDirRecord(); }
THFSThdRecord* THFSFilesFSAdapter::NewThdRecord() { return new (FThdStorage->Alloc()) THFSThdRecord(); }
char16_t* THFSFilesFSAdapter::AddName(const std::u16string& Name) { return FNamesStorage->NewWideString(Name); }
char16_t* THFSFilesFSAdapter::AddThdName(const std::u16string& Name) {
  return FThdNamesStorage->NewWideString(Name);
}

// The order matters: the name pointer is read from the record before its destructor runs, and the
// slot goes back to the pool last. Setting Slot to nil lets Pack drop it later and makes a second
// call harmless.
void THFSFilesFSAdapter::DisposeFileRecord(THFSFileRecord*& Slot) {
  if (!Slot) return;
  FNamesStorage->FreeWideString(Slot->fKeyName);
  Slot->~THFSFileRecord();
  FFileStorage->Delete(Slot);
  Slot = nullptr;
}

void THFSFilesFSAdapter::DisposeDirRecord(THFSDirRecord*& Slot) {
  if (!Slot) return;
  FNamesStorage->FreeWideString(Slot->dKeyName);
  Slot->~THFSDirRecord();
  FDirStorage->Delete(Slot);
  Slot = nullptr;
}

void THFSFilesFSAdapter::DisposeThdRecord(THFSThdRecord*& Slot) {
  if (!Slot) return;
  FThdNamesStorage->FreeWideString(Slot->tItemName);
  Slot->~THFSThdRecord();
  FThdStorage->Delete(Slot);
  Slot = nullptr;
}

// Extents records come from plain new, not from a pool, so delete is the right counterpart here.
// It accepts nil.
void THFSFilesFSAdapter::DisposeExtRecord(THFSExtRecord*& Slot) {
  delete Slot;
  Slot = nullptr;
}

// A step that was cancelled midway can leave nil slots in the lists, which the Dispose methods
// skip. A record must be held by only one of these lists, or its slot would be given back twice.
void THFSFilesFSAdapter::Clear() {
  for (auto& P : FPartitions) {
    for (auto& d : P.DirRecords) DisposeDirRecord(d);
    for (auto& f : P.FileRecords) DisposeFileRecord(f);
    for (auto& e : P.ExtRecords) DisposeExtRecord(e);
    for (auto& t : P.ThdRecords) DisposeThdRecord(t);
    for (auto& d : P.ExtraDirs) DisposeDirRecord(d);
    for (auto& f : P.RawFiles) DisposeFileRecord(f);
    P.DirRecords.clear();
    P.FileRecords.clear();
    P.ExtRecords.clear();
    P.ThdRecords.clear();
    P.ExtraDirs.clear();
    P.RawFiles.clear();
    P.RootDir = nullptr;
  }
  FPartitions.clear();
  FFileClusters.clear();
}

// ---- Step protocol ------------------------------------------------------------------------------------

bool THFSFilesFSAdapter::Report(TStep& S, Integer Code, Int64 Position, const std::u16string& Text) {
  // Returns true to go on. Without a progress callback the Cancel flag is still honoured, so
  // silent runs can be stopped too.
  if (!S.OnProgress || !*S.OnProgress) return !(S.Cancel && *S.Cancel);
  bool dummy = false;
  // With no Cancel flag supplied the callback still gets a variable to set, and its answer stops
  // the current step through the return value.
  bool& cancel = S.Cancel ? *S.Cancel : dummy;
  (*S.OnProgress)(Code, S.MaxPos, Position, Text, cancel);
  return !cancel;
}

// False means the run is already cancelled, and the step then returns before touching any data.
bool THFSFilesFSAdapter::StepStart(TStep& S, Integer Code) { return Report(S, Code, S.CurPos); }

// Called only when a step ran to its end. It moves the base position by the whole share of the
// step, 200000 for a weight of 0.1 and a MaxPos of 2000000, which also absorbs rounding in the
// step's own reports.
void THFSFilesFSAdapter::StepEnd(TStep& S, double Weight) { S.CurPos += std::llround(double(S.MaxPos) * Weight); }

void THFSFilesFSAdapter::ExtractFiles(TStream64& DiskStream, TScanResult& ScanResult, TPartitions& Partitions,
                                      const TEngineProgress& OnProgress, bool& Cancel) {
  // Fills FPartitions from the user's selection; each later step loops over that list, so with
  // nothing selected there is no work.
  GetSelectedPartitions(Partitions);
  if (FPartitions.empty()) return;
  TStep S;
  S.MaxPos = 2000000;
  S.CurPos = 0;
  S.Cancel = &Cancel;
  S.OnProgress = &OnProgress;
  // At least 1, because the steps use it as a divisor.
  const Cardinal bps = std::max<Cardinal>(ScanResult.BytesPerSector(), 1);
  try {
    // The order is binding. Extents records are sorted before the special files search them, the
    // catalog run list is completed before it decides which nodes are known, files are sorted
    // before extents look them up by id, and thread records are turned into items only after the
    // extents have had their chance at real files.
    const std::function<void()> steps[] = {
        [&] { ReadExtBTreeItems(S, DiskStream, ScanResult); },
        [&] { SortAndRemoveDuplicatesExtRecords(S); },
        [&] { BuildCatAndExtRunLists(bps); },
        [&] { ReadCatBTreeItems(S, DiskStream, ScanResult); },
        [&] { SortAndRemoveDuplicates(S); },
        [&] { AttachExtents(S, bps); },
        [&] { FilesAndDirsFromExtentsAndThdRecords(S, bps); },
        [&] { CustomizeRunLists(S, bps); },
        [&] { BuildTree(S); },
        [&] { SearchCrosslinks(S); },
        [&] { ProcessRawFiles(S, DiskStream, ScanResult); },
        [&] { CreateStaticNodes(S); },
    };
    for (const auto& step : steps) {
      step();
      // Steps return nothing, so a cancelled one is noticed here through the flag.
      if (Cancel) break;
    }
  } catch (...) {
    // After a cancel the half-processed records are dropped even if the step threw. On any other
    // exception they stay until Clear or the destructor frees them.
    if (Cancel) Clear();
    throw;
  }
  if (Cancel) Clear();
}

// ---- Partitions ---------------------------------------------------------------------------------------

void THFSFilesFSAdapter::GetSelectedPartitions(TPartitions& Partitions) {
  TSR_PartitionsList* list = Partitions.PartitionsList();
  if (!list) return;
  for (Integer i = 0, n = list->GetChildrensCount(); i < n; ++i) {
    // The list may hold partitions of other types; the cast yields nil for those and they are
    // skipped.
    auto* prt = dynamic_cast<TSR_HFSPartition*>(list->GetChildren(i));
    if (!prt || !prt->GetSelected()) continue;
    THFSFilesPartition& P = AddPartition();
    P.fsType = prt->FSType();
    P.fsName = prt->FSType() == ptHFS ? u"HFS" : u"HFS+";
    P.PrtNo = prt->PartitionNumber();
    P.ZeroLCN = prt->ZeroLCN();
    P.SPC = prt->SectorsPerCluster();
    P.TotalClusters = prt->TotalClusters();
    P.VolumeStart = prt->VolumeStart();
    P.VolumeSize = prt->VolumeSize();
    P.FilesFromCatOnly = prt->TakeFilesFromBTreeOnly();
    P.SrcPrt = prt;
    const THFSPrtValidItems items = prt->GetValidItems();
    // The label is taken from the first valid block in the order first MDB, last MDB, wrapper MDB.
    // With none of them valid it is left unset.
    if (HasValidItem(items, viFirstMDB)) P.VolumeLabel = MacRomanToWide(prt->FirstMDB().VolumeLabel);
    else if (HasValidItem(items, viLastMDB)) P.VolumeLabel = MacRomanToWide(prt->LastMDB().VolumeLabel);
    else if (HasValidItem(items, viWrapperMDB)) P.VolumeLabel = MacRomanToWide(prt->WrapperMDB().VolumeLabel);
    TForkStream cat, ext;
    // A volume header outranks an MDB, and the first copy outranks the last. If neither a header
    // nor the first MDB is valid, both run lists stay empty and ReadCatBTreeItems treats the whole
    // partition as catalog area.
    if (HasValidItem(items, viFirstVH) || HasValidItem(items, viLastVH)) {
      const THFSPlusVHRecord& vh = HasValidItem(items, viFirstVH) ? prt->FirstVH() : prt->LastVH();
      ConvertHFSPlusFork(vh.CatalogFile, cat);
      ConvertHFSPlusFork(vh.ExtentsFile, ext);
    } else if (HasValidItem(items, viFirstMDB)) {
      const THFSMDBRecord& m = prt->FirstMDB();
      ConvertHFSFork(m.CatalogFileSize, m.CatalogRunList, cat);
      ConvertHFSFork(m.ExtentsFileSize, m.ExtentsRunList, ext);
    }
    P.CatFileSize = cat.Size;
    P.CatFileRunList = std::move(cat.RunList);
    P.ExtFileSize = ext.Size;
    P.ExtFileRunList = std::move(ext.RunList);
  }
}

// ---- Extents ------------------------------------------------------------------------------------------

namespace {

// The scan keeps HFS and HFS+ nodes in separate lists. The result is nil if the scan has no such
// list, which callers have to allow for.
TSR_Nodes* ExtentsList(TScanResult& R, THFSPartitionType T) {
  if (T == ptHFSPlus) return R.FindDirectChild<TSR_HFSPlusBTExtentsNodes>();
  return R.FindDirectChild<TSR_HFSBTExtentsNodes>();
}

// Walks the node items of a list that lie inside the partition's sectors.
template <class F>
void ForItemsInRange(TSR_Nodes* List, const THFSFilesPartition& P, F&& Body) {
  // Body returns false to end the walk early. The walk starts at ZeroLCN, the sector of cluster 0,
  // and stops at the first item at or past the partition's end, which relies on the items coming
  // in ascending sector order.
  if (!List) return;
  TScanResultFindItem fi;
  const UInt64 end = P.VolumeStart + P.VolumeSize;
  for (void* it = ScanResultFindFirstItemFromSector(List, P.ZeroLCN, fi); it; it = ScanResultFindNextItem(fi)) {
    const auto* item = static_cast<const THFSBTreeNodeRecord*>(it);
    // The record keeps the low 32 bits of its sector; the walk knows the whole one.
    const TSector sector = ScanResultFindItemSector(fi);
    if (sector >= end) break;
    if (!Body(*item, sector)) return;
  }
}

// Visits the same items as the reading pass, so the count can serve as the total for its progress.
Integer CountItemsInRange(TSR_Nodes* List, const THFSFilesPartition& P) {
  Integer n = 0;
  ForItemsInRange(List, P, [&](const THFSBTreeNodeRecord&, TSector) { return ++n, true; });
  return n;
}

}  // namespace

// Reads again each extents node found by the scan within a partition and turns its leaf entries
// into THFSExtRecord objects. They arrive unsorted and with duplicates, which the next step
// removes.
void THFSFilesFSAdapter::ReadExtBTreeItems(TStep& S, TStream64& Disk, TScanResult& R) {
  if (!StepStart(S, EP_FILES_HFS_READING_EXT_RECORDS)) return;
  Integer total = 0;
  for (auto& P : FPartitions) total += CountItemsInRange(ExtentsList(R, P.fsType), P);
  // Progress units per item; 0 when there are no items, which avoids dividing by zero.
  const float K = total ? float(double(S.MaxPos) * PART_READ_EXT / total) : 0;
  const Cardinal bps = std::max<Cardinal>(R.BytesPerSector(), 1);
  const Int64 devSize = R.DiskSectors();
  std::vector<Byte> buffer(kReadBufferSize);
  Integer done = 0;
  bool stop = false;
  for (auto& P : FPartitions) {
    TSR_Nodes* list = ExtentsList(R, P.fsType);
    if (!list) continue;
    // A guess of four records per listed item, to save reallocations; the excess is returned after
    // the walk.
    P.ExtRecords.reserve(size_t(list->GetTotalItemsCount()) * 4);
    ForItemsInRange(list, P, [&](const THFSBTreeNodeRecord& item, TSector Sector) {
      // An item without a cluster size fits any partition, otherwise it must match this one.
      // Skipped items still count towards progress below.
      if (item.SPC == 0 || item.SPC == P.SPC) {
        const Cardinal count = std::min<Cardinal>(std::max<Cardinal>(item.SectorsCount, 1), kReadBufferSize / bps);
        if (!ReadSectors(Disk, Int64(Sector), bps, count, buffer.data(), kBadSectorRepeat, S.Cancel)) {
          stop = true;
          return false;
        }
        const Integer held = Integer(count * bps);
        // Takes only nodes that start in the item's first sector. With 4096-byte sectors and
        // 512-byte nodes that means offsets 0, 512 and so on up to 3584; with 512-byte sectors the
        // loop runs once.
        for (Integer offset = 0; offset < Integer(bps) && offset < held;) {
          bool recognized = false;
          auto node = HFSScanBTreeNode(std::span<const Byte>(buffer.data() + offset, size_t(held - offset)), bps,
                                       recognized, devSize);
          auto* leaf = dynamic_cast<THFSBTCommonExtLeafNode*>(node.get());
          // Anything that does not parse as an extents leaf ends the search in this sector, since
          // there is no node size to step by.
          if (!leaf) break;
          for (Integer i = 0; i < leaf->GetCount(); ++i) {
            auto* er = new THFSExtRecord;
            er->extSector = Sector;
            er->extFileId = leaf->GetFileId(i);
            er->extForkType = leaf->GetForkType(i) ? fkResource : fkData;
            er->extStartCluster = leaf->GetStartCluster(i);
            leaf->GetRunList(i, er->extRunList);
            // A run past the end of the partition cannot belong to this volume, so the whole
            // record is dropped. Otherwise the list becomes its owner.
            if (RunsEndBeyond(er->extRunList, P.TotalClusters)) DisposeExtRecord(er);
            else P.ExtRecords.push_back(er);
          }
          // The floor of 512 guarantees that the offset advances even if the node states a size of
          // 0, and the shift makes the step a power of two.
          const Integer size = std::max<Integer>(leaf->NodeSize(), 512);
          offset += Integer(1) << Log2Int(Cardinal(size));
        }
      }
      ++done;
      if (!Report(S, EP_FILES_HFS_READING_EXT_RECORDS, S.CurPos + std::llround(double(done) * K))) {
        // Returning false ends only the walk over this partition; the flag is needed to leave the
        // outer loop as well.
        stop = true;
        return false;
      }
      return true;
    });
    P.ExtRecords.shrink_to_fit();
    if (stop) return;
  }
  StepEnd(S, PART_READ_EXT);
}

void THFSFilesFSAdapter::SortAndRemoveDuplicatesExtRecords(TStep& S) {
  if (!StepStart(S, EP_FILES_HFS_CLEANUP_EXT_RECORDS)) return;
  for (size_t p = 0; p < FPartitions.size(); ++p) {
    auto& E = FPartitions[p].ExtRecords;
    std::sort(E.begin(), E.end(), [](auto* A, auto* B) { return CompareExtRecords(A, B) < 0; });
    // Removes the earlier of two equal neighbours. Of three equal records, slots 0 and 1 go and 2
    // stays, and as only slot i is ever cleared, neither operand of the compare is nil.
    for (size_t i = 0; i + 1 < E.size(); ++i)
      if (CompareExtRecords(E[i], E[i + 1]) == 0) DisposeExtRecord(E[i]);
    Pack(E);
    if (!Report(S, EP_FILES_HFS_CLEANUP_EXT_RECORDS,
                S.CurPos + std::llround(double(S.MaxPos) * double(p) * PART_SORT_EXT / double(FPartitions.size()))))
      return;
  }
  StepEnd(S, PART_SORT_EXT);
}

// Extends a file's fork by one extents record and returns false if it does not fit. Records must
// be offered in ascending start cluster, because one that starts below the clusters already mapped
// is refused.
bool THFSFilesFSAdapter::TryAttachExtRecord(THFSFileRecord& FR, const THFSExtRecord& ER, Cardinal BPS, Cardinal SPC) {
  TForkStream& fork = ER.extForkType == fkResource ? FR.fResFork : FR.fDataFork;
  const UInt64 clusts = RunListClusters(fork.RunList);
  UInt64 totalClusts = fork.ClustersCnt;
  // With no cluster count the fork size decides: 40960 bytes at 512 bytes per sector and 8 sectors
  // per cluster make 10 clusters.
  if (totalClusts == 0) totalClusts = UInt64(CeilDiv64(fork.Size, Int64(BPS) * SPC));
  if (clusts >= totalClusts || ER.extStartCluster < clusts) return false;
  // A missing stretch is filled with a BAD_LCN run so that later runs keep their position in the
  // file. With 6 clusters mapped and a record starting at 8, a hole of 2 clusters goes in first
  // and the file is marked corrupted.
  if (ER.extStartCluster > clusts) {
    fork.RunList.push_back({BAD_LCN, Cardinal(ER.extStartCluster - clusts)});
    FR.fFlags |= HFS_FILE_CORRUPTED;
  }
  AddRunList(fork.RunList, ER.extRunList);
  return true;
}

// Appends ER to an earlier record of the same file and fork, filling a gap with a BAD_LCN run. If
// DstER covers clusters 8 to 15, a record starting at 20 adds a hole of 4, while one starting at
// 12 overlaps and is refused. ER itself is unchanged and the caller disposes of it.
bool THFSFilesFSAdapter::TryMergeExtRecords(THFSExtRecord& DstER, const THFSExtRecord& ER) {
  if (DstER.extFileId != ER.extFileId || DstER.extForkType != ER.extForkType) return false;
  const UInt64 end = UInt64(DstER.extStartCluster) + RunListClusters(DstER.extRunList);
  if (ER.extStartCluster < end) return false;
  if (ER.extStartCluster > end) DstER.extRunList.push_back({BAD_LCN, Cardinal(ER.extStartCluster - end)});
  AddRunList(DstER.extRunList, ER.extRunList);
  return true;
}

void THFSFilesFSAdapter::BuildCatAndExtRunLists(Cardinal BytesPerSector) {
  for (auto& P : FPartitions) {
    bool taken = false;
    // Completes the run list of one special file from the extents records with its id. An empty
    // list is left alone, as it lacks the beginning that the extents would continue.
    auto complete = [&](Int64 Size, TRunList& RunList, Cardinal FileId) {
      if (RunList.empty()) return;
      std::vector<THFSExtRecord*> mine;
      for (auto& e : P.ExtRecords) {
        // The first call leaves nil slots behind that the second one may meet before Pack runs.
        if (!e) continue;
        // Valid because the records are sorted by file id.
        if (e->extFileId > FileId) break;
        if (e->extFileId == FileId) {
          mine.push_back(e);
          // Ownership passes to the local list, so the records are freed below whether or not they
          // could be attached.
          e = nullptr;
        }
      }
      if (mine.empty()) return;
      taken = true;
      // A temporary file record lets TryAttachExtRecord do the joining. Only its data fork is
      // copied back, so resource fork records with these ids have no effect.
      THFSFileRecord scratch{};
      scratch.fDataFork.Size = Size;
      scratch.fDataFork.RunList = RunList;
      for (auto* e : mine) TryAttachExtRecord(scratch, *e, BytesPerSector, std::max<Cardinal>(P.SPC, 1));
      RunList = std::move(scratch.fDataFork.RunList);
      for (auto*& e : mine) DisposeExtRecord(e);
    };
    // 4 and 3 are the file ids that HFS reserves for the catalog file and the extents overflow
    // file.
    complete(P.CatFileSize, P.CatFileRunList, 4);
    complete(P.ExtFileSize, P.ExtFileRunList, 3);
    if (taken) Pack(P.ExtRecords);
  }
}

// ---- Catalog ------------------------------------------------------------------------------------------

void THFSFilesFSAdapter::GetItems(THFSFilesPartition& P, THFSBTCatCmmnLeafNode& Cat, TSector Sector,
                                  bool IsUnknown, Cardinal BytesPerSector) {
  // Turns the items of one leaf into pool records of the partition. Bytes per cluster are needed
  // for the size check on files; item types outside the switch are ignored.
  const Int64 blockBytes = Int64(std::max<Cardinal>(P.SPC, 1)) * BytesPerSector;
  for (Integer i = 0; i < Cat.GetCount(); ++i) {
    switch (Cat.GetItemType(i)) {
      case itDir: {
        THFSDirRecord* d = NewDirRecord();
        d->dSector = Sector;
        d->dKeyName = AddName(Cat.GetkeyName(i));
        d->dParentID = Cat.GetkeyParentID(i);
        d->dDirID = Cat.GetitemID(i);
        d->dCreateDate = Cat.GetcreateDate(i);
        d->dContentModDate = Cat.GetcontentModDate(i);
        d->dAccessDate = Cat.GetaccessDate(i);
        d->dBackupDate = Cat.GetbackupDate(i);
        d->dUnknown = IsUnknown;
        d->dfinderFlags = Cat.GetfolderInfo(i).frFlags;
        d->dfinderExFlags = Cat.GetfolderExInfo(i).frFlags;
        const THFSPlusBSDInfo bsd = Cat.GetBSDInfo(i);
        d->dBSDFileMode = bsd.fileMode;
        d->dBSDExtraUnion = bsd.special;
        P.DirRecords.push_back(d);
        break;
      }
      case itFile: {
        THFSFileRecord* f = NewFileRecord();
        f->fSector = Sector;
        f->fKeyName = AddName(Cat.GetkeyName(i));
        Cat.GetfileDataFork(i, f->fDataFork);
        Cat.GetfileResFork(i, f->fResFork);
        f->fParentID = Cat.GetkeyParentID(i);
        f->fFileID = Cat.GetitemID(i);
        f->fCreateDate = Cat.GetcreateDate(i);
        f->fContentModDate = Cat.GetcontentModDate(i);
        f->fAccessDate = Cat.GetaccessDate(i);
        f->fBackupDate = Cat.GetbackupDate(i);
        f->fUnknown = IsUnknown;
        const THFSFInfo info = Cat.GetFileInfo(i);
        f->ffileType = info.fdType;
        f->ffileCreator = info.fdCreator;
        f->ffinderFlags = info.fdFlags;
        f->ffinderExFlags = Cat.GetfileExInfo(i).fdFinderFlags;
        const THFSPlusBSDInfo bsd = Cat.GetBSDInfo(i);
        f->fBSDFileMode = bsd.fileMode;
        f->fBSDExtraUnion = bsd.special;
        // Rejects a file that cannot lie on this volume. With 4096-byte clusters and 1000 clusters
        // in total, a fork of 4091904 bytes needs 999 and passes, while one byte more needs 1000
        // and is refused. A run ending beyond the volume also rules the file out.
        const bool bad = CeilDiv64(f->fDataFork.Size, blockBytes) >= Int64(P.TotalClusters) ||
                         CeilDiv64(f->fResFork.Size, blockBytes) >= Int64(P.TotalClusters) ||
                         RunsEndBeyond(f->fDataFork.RunList, P.TotalClusters) ||
                         RunsEndBeyond(f->fResFork.RunList, P.TotalClusters);
        // Disposing returns both the slot and the name added above; a rejected file never enters
        // the list.
        if (bad) DisposeFileRecord(f);
        else P.FileRecords.push_back(f);
        break;
      }
      case itDirThd:
      case itFileThd: {
        THFSThdRecord* t = NewThdRecord();
        t->tSector = Sector;
        t->tIsFolder = Cat.GetItemType(i) == itDirThd;
        // In a thread record the key holds the id of the item itself, and the parent's id is in
        // the record's data, so the two getters are not swapped.
        t->tItemId = Cat.GetkeyParentID(i);
        t->tParentId = Cat.GetthdParentID(i);
        t->tItemName = AddThdName(Cat.GetthdNodeName(i));
        t->tUnknown = IsUnknown;
        P.ThdRecords.push_back(t);
        break;
      }
    }
  }
}

void THFSFilesFSAdapter::ReadCatBTreeItems(TStep& S, TStream64& Disk, TScanResult& R) {
  if (!StepStart(S, EP_FILES_HFS_READING_CAT_RECORDS)) return;
  auto nodesOf = [&](THFSPartitionType T) -> TSR_Nodes* {
    if (T == ptHFSPlus) return R.FindDirectChild<TSR_HFSPlusBTCatalogNodes>();
    return R.FindDirectChild<TSR_HFSBTCatalogNodes>();
  };
  // Single catalog records are looked up for HFS+ only. For HFS the nil result makes the count 0
  // and the walk empty.
  auto recordsOf = [&](THFSPartitionType T) -> TSR_Nodes* {
    return T == ptHFSPlus ? R.FindDirectChild<TSR_HFSPlusBTCatalogRecords>() : nullptr;
  };
  Integer total = 0;
  for (auto& P : FPartitions)
    total += CountItemsInRange(nodesOf(P.fsType), P) + CountItemsInRange(recordsOf(P.fsType), P);
  const float K = total ? float(double(S.MaxPos) * PART_READ_CAT / total) : 0;
  const Cardinal bps = std::max<Cardinal>(R.BytesPerSector(), 1);
  const Int64 devSize = R.DiskSectors();
  // One sector longer than the read size, for the extra sector that the loose records below ask
  // for.
  std::vector<Byte> buffer(kReadBufferSize + bps, 0);
  Integer done = 0;
  bool stop = false;
  for (auto& P : FPartitions) {
    const Cardinal spc = std::max<Cardinal>(P.SPC, 1);
    // Sorted as a copy, because the order of the original list is the order of the file's content.
    // Holes are then cut from the end, as they have no sectors.
    TRunList sorted = P.CatFileRunList;
    SortRunList(sorted);
    while (!sorted.empty() && sorted.back().LCN == BAD_LCN) sorted.pop_back();
    // The catalog's runs as disk sectors, which may lie past 2^32: (first sector, sectors), ascending.
    std::vector<std::pair<TSector, UInt64>> catRuns;
    // Widened before multiplying so that large volumes do not overflow. With ZeroLCN 1000 and 8
    // sectors per cluster, a run at cluster 100 of 20 clusters becomes first sector 1800 and 160
    // sectors.
    for (const auto& r : sorted) catRuns.emplace_back(UInt64(r.LCN) * spc + P.ZeroLCN, UInt64(r.Size) * spc);
    // With no known catalog location the whole partition counts as catalog, so its nodes are not
    // marked unknown and FilesFromCatOnly shuts none of them out.
    if (catRuns.empty()) catRuns.emplace_back(P.ZeroLCN, UInt64(P.TotalClusters) * spc);
    // Finds the last run that starts at or before the sector and tests the distance to its start.
    // For a run of 160 sectors from 1800, sector 1959 lies inside and 1960 does not.
    auto inCatalog = [&](TSector Sector) {
      auto it = std::upper_bound(catRuns.begin(), catRuns.end(), Sector,
                                 [](TSector s, const std::pair<TSector, UInt64>& r) { return s < r.first; });
      return it != catRuns.begin() && Sector - std::prev(it)->first < std::prev(it)->second;
    };
    auto usable = [&](const THFSBTreeNodeRecord& item, TSector Sector) {
      return (item.SPC == 0 || item.SPC == P.SPC) && (!P.FilesFromCatOnly || inCatalog(Sector));
    };
    // Counts an item whether or not it was usable, so that the position matches the total counted
    // beforehand.
    auto progress = [&]() {
      ++done;
      if (Report(S, EP_FILES_HFS_READING_CAT_RECORDS, S.CurPos + std::llround(double(done) * K))) return true;
      stop = true;
      return false;
    };
    ForItemsInRange(nodesOf(P.fsType), P, [&](const THFSBTreeNodeRecord& item, TSector Sector) {
      if (usable(item, Sector)) {
        const Cardinal count = std::min<Cardinal>(std::max<Cardinal>(item.SectorsCount, 1), kReadBufferSize / bps);
        if (!ReadSectors(Disk, Int64(Sector), bps, count, buffer.data(), kBadSectorRepeat, S.Cancel)) {
          stop = true;
          return false;
        }
        // Nodes outside the catalog's own runs may be stale, so their records are marked unknown;
        // the compares use the mark to choose between copies.
        const bool unknown = !inCatalog(Sector);
        const Integer held = Integer(count * bps);
        // An HFS+ item is parsed as one node from the buffer's start, with its records after the
        // node descriptor.
        if (P.fsType == ptHFSPlus) {
          THFSPlusBTCatLeafNode node;
          node.PopulateFromScan(std::span<const Byte>(buffer.data(), size_t(held)), held, kHFSNodeDescriptorSize,
                                devSize);
          GetItems(P, node, Sector, unknown, bps);
        } else {
          // An HFS sector can hold several small nodes, so each one starting in the first sector
          // is tried. Unlike in the extents step, a failed one does not end the loop, as the
          // stride is fixed.
          for (Integer offset = 0; offset < Integer(bps) && offset + kHFSMinNodeSize <= held;
               offset += kHFSMinNodeSize) {
            THFSBTCatLeafNode node;
            if (node.InitFromBuffer(std::span<const Byte>(buffer.data() + offset, size_t(held - offset)), bps,
                                    devSize))
              GetItems(P, node, Sector, unknown, bps);
          }
        }
      }
      return progress();
    });
    if (stop) return;
    ForItemsInRange(recordsOf(P.fsType), P, [&](const THFSBTreeNodeRecord& item, TSector Sector) {
      if (usable(item, Sector)) {
        // Reads one sector beyond the item's own. With 512-byte sectors the enlarged buffer caps
        // this at 257.
        const Cardinal count =
            std::min<Cardinal>(std::max<Cardinal>(item.SectorsCount, 1) + 1, Cardinal(buffer.size()) / bps);
        if (!ReadSectors(Disk, Int64(Sector), bps, count, buffer.data(), kBadSectorRepeat, S.Cancel)) {
          stop = true;
          return false;
        }
        const Integer held = Integer(count * bps);
        THFSPlusBTCatLeafNode node;
        // Offset 0, since loose records have no node descriptor in front of them. They are always
        // marked unknown, even inside the catalog's runs.
        node.PopulateFromScan(std::span<const Byte>(buffer.data(), size_t(held)), held, 0, devSize);
        GetItems(P, node, Sector, true, bps);
      }
      return progress();
    });
    if (stop) return;
  }
  StepEnd(S, PART_READ_CAT);
}

// Reduces each partition's files, folders and threads to one copy per distinct item, then drops
// threads that merely repeat a catalog entry. The lists stay sorted, which the following steps
// depend on.
void THFSFilesFSAdapter::SortAndRemoveDuplicates(TStep& S) {
  if (!StepStart(S, EP_FILES_HFS_CLEANUP_CAT_RECORDS)) return;
  const double parts = double(FPartitions.size());
  for (size_t p = 0; p < FPartitions.size(); ++p) {
    THFSFilesPartition& P = FPartitions[p];
    Integer k = 0;
    // Each partition calls this eight times, k running from 0 to 7, which is where the 8.0 comes
    // from. Adding or removing a call means changing both factors.
    auto sub = [&]() {
      return Report(S, EP_FILES_HFS_CLEANUP_CAT_RECORDS,
                    S.CurPos + std::llround(double(S.MaxPos) * PART_SORT_CAT * (8.0 * double(p) + k++) / (8.0 * parts)));
    };
    auto& F = P.FileRecords;
    std::sort(F.begin(), F.end(), [](auto* A, auto* B) { return CompareFileRecords(A, B) < 0; });
    if (!sub()) return;
    // The sort puts the oldest content date of a group last.
    for (size_t i = 0; i + 1 < F.size(); ++i) {
      const THFSFileRecord* a = F[i];
      const THFSFileRecord* b = F[i + 1];
      // Dates and the unknown flag are not compared, so copies that differ only there collapse
      // into the last one. Records with different runs both stay, as they may describe different
      // content.
      if (a->fFileID == b->fFileID && CompareHFSNames(a->fKeyName, b->fKeyName) == 0 &&
          FullCompareRunLists(a->fDataFork.RunList, b->fDataFork.RunList) == 0 &&
          FullCompareRunLists(a->fResFork.RunList, b->fResFork.RunList) == 0)
        DisposeFileRecord(F[i]);
    }
    Pack(F);
    if (!sub()) return;
    auto& D = P.DirRecords;
    std::sort(D.begin(), D.end(), [](auto* A, auto* B) { return CompareDirRecords(A, B) < 0; });
    if (!sub()) return;
    // Two folders count as the same if id, name and origin agree; the last one stays, which is the
    // known one if there is any.
    for (size_t i = 0; i + 1 < D.size(); ++i)
      if (D[i]->dDirID == D[i + 1]->dDirID && !((D[i]->dFlags ^ D[i + 1]->dFlags) & HFS_DIR_FROM_THREAD) &&
          CompareHFSNames(D[i]->dKeyName, D[i + 1]->dKeyName) == 0)
        DisposeDirRecord(D[i]);
    Pack(D);
    if (!sub()) return;
    auto& T = P.ThdRecords;
    std::sort(T.begin(), T.end(), [](auto* A, auto* B) { return CompareThdRecords(A, B) < 0; });
    if (!sub()) return;
    // A file thread and a folder thread with the same id and name are kept apart. The cleared
    // slots remain until Pack, so the loop after this one has to skip nil.
    for (size_t i = 0; i + 1 < T.size(); ++i)
      if (T[i]->tItemId == T[i + 1]->tItemId && T[i]->tIsFolder == T[i + 1]->tIsFolder &&
          CompareHFSNames(T[i]->tItemName, T[i + 1]->tItemName) == 0)
        DisposeThdRecord(T[i]);
    if (!sub()) return;
    // A thread record is of use only when its item has no catalog record. If one with the same id
    // and name exists, the thread is dropped.
    for (auto& t : T) {
      if (!t) continue;
      bool known;
      if (t->tIsFolder) {
        // The full sort order has the thread-origin flag between id and name, but thread-made
        // folders are added only in a later step, so id and name suffice here.
        auto it = std::lower_bound(D.begin(), D.end(), t, [](const THFSDirRecord* d, const THFSThdRecord* th) {
          if (d->dDirID != th->tItemId) return d->dDirID < th->tItemId;
          return CompareHFSNames(d->dKeyName, th->tItemName) < 0;
        });
        bool found = false;
        for (; it != D.end() && (*it)->dDirID == t->tItemId; ++it)
          if (CompareHFSNames((*it)->dKeyName, t->tItemName) == 0) {
            found = true;
            break;
          }
        known = found;
      } else {
        // Files are sorted by id and then by name, so the first position not below the thread is
        // the only place to look.
        auto it = std::lower_bound(F.begin(), F.end(), t, [](const THFSFileRecord* f, const THFSThdRecord* th) {
          if (f->fFileID != th->tItemId) return f->fFileID < th->tItemId;
          return CompareHFSNames(f->fKeyName, th->tItemName) < 0;
        });
        known = it != F.end() && (*it)->fFileID == t->tItemId && CompareHFSNames((*it)->fKeyName, t->tItemName) == 0;
      }
      if (known) DisposeThdRecord(t);
    }
    if (!sub()) return;
    Pack(T);
    if (!sub()) return;
  }
  StepEnd(S, PART_SORT_CAT);
}

void THFSFilesFSAdapter::AttachExtents(TStep& S, Cardinal BytesPerSector) {
  if (!StepStart(S, EP_FILES_HFS_ATTACHING_EXT_RECORDS)) return;
  size_t total = 0;
  for (auto& P : FPartitions) total += P.ExtRecords.size();
  const float K = total ? float(double(S.MaxPos) * PART_ATTACH_EXT / double(total)) : 0;
  Int64 done = 0;
  for (auto& P : FPartitions) {
    auto& E = P.ExtRecords;
    auto& F = P.FileRecords;
    const Cardinal spc = std::max<Cardinal>(P.SPC, 1);
    for (size_t i = 0; i < E.size(); ++i) {
      THFSExtRecord* er = E[i];
      bool merged = false;
      // Searching by id alone works as id is the first key of the file sort.
      auto it = std::lower_bound(F.begin(), F.end(), er->extFileId,
                                 [](const THFSFileRecord* f, Cardinal id) { return f->fFileID < id; });
      // Several file records may share an id, and each gets its own copy of the runs if they fit.
      // The call stands left of the || so that it is made even after an earlier success.
      for (; it != F.end() && (*it)->fFileID == er->extFileId; ++it)
        merged = TryAttachExtRecord(**it, *er, BytesPerSector, spc) || merged;
      // Also offers the record to earlier leftovers of the same file, so that pieces without a
      // file record grow into one longer piece. The loop condition counts down from i - 1 without
      // letting the unsigned index wrap at 0.
      for (size_t j = i; j-- > 0;) {
        if (!E[j]) continue;
        if (E[j]->extFileId != er->extFileId) break;
        merged = TryMergeExtRecords(*E[j], *er) || merged;
      }
      // Disposed once any target has taken a copy of the runs. What remains is matched with thread
      // records in the next step.
      if (merged) DisposeExtRecord(E[i]);
      ++done;
      if (!Report(S, EP_FILES_HFS_ATTACHING_EXT_RECORDS, S.CurPos + std::llround(double(done) * K))) return;
    }
    Pack(E);
  }
  StepEnd(S, PART_ATTACH_EXT);
}

void THFSFilesFSAdapter::FilesAndDirsFromExtentsAndThdRecords(TStep& S, Cardinal BytesPerSector) {
  if (!StepStart(S, EP_FILES_HFS_PROCESSING_THREAD_RECORDS)) return;
  size_t total = 0;
  for (auto& P : FPartitions) total += P.ExtRecords.size() + P.ThdRecords.size();
  const float K = total ? float(double(S.MaxPos) * PART_EXT_THD / double(total)) : 0;
  Int64 done = 0;
  for (auto& P : FPartitions) {
    auto& T = P.ThdRecords;
    const Int64 blockBytes = Int64(std::max<Cardinal>(P.SPC, 1)) * BytesPerSector;
    for (auto& er : P.ExtRecords) {
      // Builds a file from a leftover data extents record and a file thread with the same id: the
      // thread gives name and parent, the extents give the content. Resource fork leftovers create
      // nothing and are just freed.
      if (er->extForkType == fkData) {
        auto it = std::lower_bound(T.begin(), T.end(), er->extFileId,
                                   [](const THFSThdRecord* t, Cardinal id) { return t->tItemId < id; });
        for (; it != T.end() && (*it)->tItemId == er->extFileId; ++it) {
          const THFSThdRecord* t = *it;
          if (t->tIsFolder) continue;
          THFSFileRecord* f = NewFileRecord();
          f->fSector = t->tSector;
          f->fParentID = t->tParentId;
          f->fFileID = t->tItemId;
          f->fUnknown = true;
          // The name is added anew to the files' storage, because the thread and its name are
          // disposed of further down.
          f->fKeyName = AddName(Str(t->tItemName));
          bool corrupted = false;
          // Extents records usually begin past the first clusters of a file. That missing start
          // becomes a hole, which keeps the rest at its true offset.
          if (er->extStartCluster != 0) {
            f->fDataFork.RunList.push_back({BAD_LCN, er->extStartCluster});
            corrupted = true;
          }
          for (const auto& r : er->extRunList) {
            f->fDataFork.RunList.push_back(r);
            corrupted = corrupted || r.LCN == BAD_LCN;
          }
          if (corrupted) f->fFlags |= HFS_FILE_CORRUPTED;
          const UInt64 blocks = UInt64(er->extStartCluster) + RunListClusters(er->extRunList);
          // The sum can pass 32 bits, so it is capped at the largest count the field holds.
          f->fDataFork.ClustersCnt = Cardinal(std::min<UInt64>(blocks, 0xFFFFFFFFu));
          // An extents record has no byte length, so the size is rounded to whole clusters. Start
          // cluster 8 plus 8 clusters at 4096 bytes gives 16 clusters and 65536 bytes, the first
          // half a hole.
          f->fDataFork.Size = Int64(f->fDataFork.ClustersCnt) * blockBytes;
          // Appended at the end, so from here on the list need not be in id order and a binary
          // search would need a new sort.
          P.FileRecords.push_back(f);
        }
      }
      DisposeExtRecord(er);
      ++done;
      if (!Report(S, EP_FILES_HFS_PROCESSING_THREAD_RECORDS, S.CurPos + std::llround(double(done) * K))) return;
    }
    P.ExtRecords.clear();
    bool added = false;
    // Folder threads still here have no matching catalog folder and become folders of their own,
    // with no dates set. File threads have served their purpose above and are only freed.
    for (auto& t : T) {
      if (t->tIsFolder) {
        THFSDirRecord* d = NewDirRecord();
        d->dSector = t->tSector;
        d->dFlags = HFS_DIR_FROM_THREAD;
        d->dParentID = t->tParentId;
        d->dDirID = t->tItemId;
        d->dUnknown = true;
        d->dKeyName = AddName(Str(t->tItemName));
        P.DirRecords.push_back(d);
        added = true;
      }
      DisposeThdRecord(t);
      ++done;
      if (!Report(S, EP_FILES_HFS_PROCESSING_THREAD_RECORDS, S.CurPos + std::llround(double(done) * K))) return;
    }
    T.clear();
    // The new folders were appended, so the id order has to be restored; CompareDirRecords puts
    // them before catalog folders of the same id.
    if (added)
      std::sort(P.DirRecords.begin(), P.DirRecords.end(),
                [](auto* A, auto* B) { return CompareDirRecords(A, B) < 0; });
  }
  StepEnd(S, PART_EXT_THD);
}

// Makes each fork's run list cover its cluster count, so that later code can map the whole fork
// without running off the end. Longer lists are not cut.
void THFSFilesFSAdapter::CustomizeRunLists(TStep& S, Cardinal BytesPerSector) {
  if (!StepStart(S, EP_FILES_HFS_CHECKING_RUNLISTS)) return;
  size_t total = 0;
  for (auto& P : FPartitions) total += P.FileRecords.size();
  const float K = total ? float(double(S.MaxPos) * PART_RUNLISTS / double(total)) : 0;
  Int64 done = 0;
  for (auto& P : FPartitions) {
    const Cardinal spc = std::max<Cardinal>(P.SPC, 1);
    for (THFSFileRecord* f : P.FileRecords) {
      for (TForkStream* fork : {&f->fDataFork, &f->fResFork}) {
        // Rounds up twice, bytes to sectors and sectors to clusters: 5000 bytes are 10 sectors of
        // 512 bytes and, at 8 sectors per cluster, 2 clusters. The count is only ever raised to
        // this value, never lowered.
        const Int64 needed = CeilDiv64(CeilDiv64(fork->Size, BytesPerSector), spc);
        if (Int64(fork->ClustersCnt) < needed) fork->ClustersCnt = Cardinal(std::min<Int64>(needed, 0xFFFFFFFF));
        const UInt64 have = RunListClusters(fork->RunList);
        // The part without known location is added as a hole at the end. With 2 clusters needed
        // and 1 mapped, one BAD_LCN cluster is appended and the file is marked corrupted.
        if (have < fork->ClustersCnt) {
          fork->RunList.push_back({BAD_LCN, Cardinal(fork->ClustersCnt - have)});
          f->fFlags |= HFS_FILE_CORRUPTED;
        }
      }
      ++done;
      if (!Report(S, EP_FILES_HFS_CHECKING_RUNLISTS, S.CurPos + std::llround(double(done) * K))) return;
    }
  }
  StepEnd(S, PART_RUNLISTS);
}

}  // namespace kw
