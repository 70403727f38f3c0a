// TPartitions: the options and facts of an analysis, its session payload, the search that runs the
// candidate searches in order, the quick-scan and diskette shortcuts, and the locking of the parameters.
#include "engine/partitions/KWPartitions.h"

#include "engine/devices/KWDrivesInterface.h"
#include "engine/partitions/KWPartitionsInternal.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

using namespace partitions_detail;

// Drives one analysis from a scan result to a tree of partition nodes. A search resets the object,
// copies options and scan facts, gathers FAT, NTFS and adapter candidates, and hands them to the
// layout scoring, which is bypassed when a quick scan already named the file system. Stages share
// FCancel, which progress callbacks can raise and which is tested between stages. The child
// pointers are a cache over the tree, so UpdatePointers has to follow a load or a clear. Saving
// and loading mirror each other field by field, with a second class code for large disks.
const TStaticClass TPartitions::Class = {"TPartitions", CLSCD_Partitions, 2, "Partitions", &TStaticRoot::Class,
                                         &CreateStaticObject<TPartitions>};
namespace {
// The payload holds no marker for its own width, so the factory has to set the flag before
// LoadFromStream runs.
TStaticLeaf* CreateWidePartitions(TStaticTree* Owner) {
  auto* p = new TPartitions(Owner);
  p->SetLoadWide(true);
  return p;
}
}  // namespace
// Shares its name with Class but has its own class code. Its version is 0, so LoadFromStream takes
// the field set from Class.Version instead.
const TStaticClass TPartitions::WideClass = {"TPartitions", CLSCD_PartitionsWide, 0, "Partitions",
                                             &TPartitions::Class, &CreateWidePartitions};

TPartitions::TPartitions(TStaticTree* Owner) : TStaticRoot(Owner) {}

// ---- Published properties ----
namespace {
// Needs a getter Name and a setter SetName on TPartitions. The stringized name is also the key for
// lookups, so renaming the accessors renames the published property.
#define KW_BOOL_PROPERTY(Name)                                                             \
  {#Name, [](const TPartitions& P) { return TPropertyValue(P.Name()); },                   \
   [](TPartitions& P, const TPropertyValue& V) { return Assign<bool>(V, P, &TPartitions::Set##Name); }}
// ExtensiveSearch and ForceRAWRecovery are absent: they are inputs of a search, taken from its
// options, and cannot be edited by name.
const TPropertyEntry<TPartitions> PartitionsProperties[] = {
    KW_BOOL_PROPERTY(UseBootRecords),
    KW_BOOL_PROPERTY(CalcEstimatedFATPlaces),
    KW_BOOL_PROPERTY(UseNTFilesForVolumeSizeDetection),
    KW_BOOL_PROPERTY(UsePartTabsForVolumeSizeDetection),
    KW_BOOL_PROPERTY(NeedToCheckDateOfFileDescriptors),
    KW_BOOL_PROPERTY(NeedToCheckTimeOfFileDescriptors),
    KW_BOOL_PROPERTY(DefaultUseFAT1),
    KW_BOOL_PROPERTY(DefaultUseFAT2),
    KW_BOOL_PROPERTY(DefaultUseMFT),
    KW_BOOL_PROPERTY(DefaultUseMFTAsFilesFilter),
};
#undef KW_BOOL_PROPERTY
}  // namespace

std::vector<TPropertyInfo> TPartitions::PropertyNames() {
  std::vector<TPropertyInfo> names;
  AppendNames(PartitionsProperties, names);
  return names;
}

// An unknown name answers false and leaves Value untouched.
bool TPartitions::GetProperty(std::string_view Name, TPropertyValue& Value) const {
  const auto* e = FindProperty(PartitionsProperties, Name);
  if (!e) return false;
  Value = e->Get(*this);
  return true;
}

// Writes go through the public setters, so an edit by name has the same side effects as a direct
// call, such as recalculating or updating the existing nodes.
bool TPartitions::SetProperty(std::string_view Name, const TPropertyValue& Value) {
  const auto* e = FindProperty(PartitionsProperties, Name);
  return e && e->Set(*this, Value);
}

// ---- Options ----
void TPartitions::SetUseBootRecords(bool Value) {
  // An unchanged value returns early and spares the recalculation of the selected partitions. The
  // next three setters follow the same pattern.
  if (Value == FUseBootRecords) return;
  FUseBootRecords = Value;
  // The flag is stored first so that the recalculation works with the new value.
  CalcPrtParams();
}

void TPartitions::SetCalcEstimatedFATPlaces(bool Value) {
  if (Value == FCalcEstimatedFATPlaces) return;
  FCalcEstimatedFATPlaces = Value;
  CalcPrtParams();
}

void TPartitions::SetUseNTFilesForVolumeSizeDetection(bool Value) {
  if (Value == FUseNTFilesForVolumeSizeDetection) return;
  FUseNTFilesForVolumeSizeDetection = Value;
  CalcPrtParams();
}

void TPartitions::SetUsePartTabsForVolumeSizeDetection(bool Value) {
  if (Value == FUsePartTabsForVolumeSizeDetection) return;
  FUsePartTabsForVolumeSizeDetection = Value;
  CalcPrtParams();
}

// The child count is read once, so Action must not add or remove nodes. Children that are not
// partitions are skipped, and without a list nothing happens. Although the method is const, Action
// gets the nodes writable.
void TPartitions::ForEachPartition(const std::function<void(TSR_Partition&)>& Action) const {
  if (!FPartitionsList) return;
  for (Integer i = 0, n = FPartitionsList->ChildrensCount(); i < n; ++i)
    if (TSR_Partition* p = FPartitionsList->GetPartitions(i)) Action(*p);
}

// Besides setting the default for later nodes, a change overwrites the choice on every existing
// FAT node, including one that was set individually. Setting the value it already has leaves such
// individual choices alone.
void TPartitions::SetDefaultUseFAT1(bool Value) {
  if (Value == FDefaultUseFAT1) return;
  FDefaultUseFAT1 = Value;
  ForEachPartition([&](TSR_Partition& P) {
    // A node whose first FAT sector is 0 takes the bit too, but GetUseFirstFAT still answers false
    // for it.
    if (auto* f = dynamic_cast<TSR_FATPartition*>(&P)) f->SetUseFirstFAT(Value);
  });
}

void TPartitions::SetDefaultUseFAT2(bool Value) {
  if (Value == FDefaultUseFAT2) return;
  FDefaultUseFAT2 = Value;
  ForEachPartition([&](TSR_Partition& P) {
    if (auto* f = dynamic_cast<TSR_FATPartition*>(&P)) f->SetUseSecondFAT(Value);
  });
}

void TPartitions::SetDefaultUseMFT(bool Value) {
  if (Value == FDefaultUseMFT) return;
  FDefaultUseMFT = Value;
  ForEachPartition([&](TSR_Partition& P) {
    // The cast also matches RAW partitions, which derive from the NTFS node. SetUseMFT(true) has
    // no effect on a node without a known $MFT record.
    if (auto* n = dynamic_cast<TSR_NTFSPartition*>(&P)) n->SetUseMFT(Value);
  });
}

void TPartitions::SetDefaultUseMFTAsFilesFilter(bool Value) {
  if (Value == FDefaultUseMFTAsFilesFilter) return;
  FDefaultUseMFTAsFilesFilter = Value;
  ForEachPartition([&](TSR_Partition& P) {
    if (auto* n = dynamic_cast<TSR_NTFSPartition*>(&P)) n->SetUseMFTasFilesFilter(Value);
  });
}

// ---- Tree ----
void TPartitions::UpdatePointers() {
  // Resetting first makes a missing child read as null instead of leaving a pointer to a node that
  // is gone.
  FCriterions = nullptr;
  FFATTables = nullptr;
  FPartitionsList = nullptr;
  for (Integer i = 0, n = ChildrensCount(); i < n; ++i) {
    TStaticLeaf* c = GetChildren(i);
    switch (c->GetClassCode()) {
      // Should two children carry the same class code, the last one wins. A child whose type does
      // not match its code gives null.
      case CLSCD_LayerCriterions: FCriterions = dynamic_cast<TSL_LayerCriterions*>(c); break;
      case CLSCD_FATTables: FFATTables = dynamic_cast<TSR_FATTables*>(c); break;
      case CLSCD_PartitionsList: FPartitionsList = dynamic_cast<TSR_PartitionsList*>(c); break;
      default: break;
    }
  }
}

// The stream holds no pointers, and LoadFromStream does not set them, so they are looked up once
// loading is done.
void TPartitions::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  UpdatePointers();
}

void TPartitions::Clear() {
  TChangeBracket bracket(*this);
  TStaticRoot::Clear();
  // Has to follow the base Clear, or the three pointers would still name the dropped children.
  UpdatePointers();
  // The four default-use flags and FLoadWide are left out on purpose of this list of resets: they
  // keep their values across a Clear. SearchPartitions then overwrites the options from its
  // arguments, so these values last just where no search follows.
  FExtensiveSearch = false;
  FUseBootRecords = true;
  FCalcEstimatedFATPlaces = false;
  FUseNTFilesForVolumeSizeDetection = true;
  FUsePartTabsForVolumeSizeDetection = true;
  FNeedToCheckDateOfFileDescriptors = true;
  FNeedToCheckTimeOfFileDescriptors = true;
  FForceRAWRecovery = false;
  FCancel = false;
  FVolumeScan = false;
  FDoneQuickScan = false;
  FDiskSectors = 0;
  FBytesPerSector = 0;
  FLastSector = 0;
  FMediaByte = 0;
  FDiskId.clear();
  FDiskFriendlyName.clear();
  FScanResultId = TGUID{};
  FPartitionsId = TGUID{};
  FQuickScanInfo = TQSFileSystemInfo{};
  FCalculatingPartParams = false;
}

// The order of the writes is the stored format and must match LoadFromStream. The fields from the
// friendly name on were appended by later versions, so a new field belongs at the end, together
// with a higher Class version.
void TPartitions::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  for (bool b : {FExtensiveSearch, FUseBootRecords, FCalcEstimatedFATPlaces, FUseNTFilesForVolumeSizeDetection,
                 FUsePartTabsForVolumeSizeDetection, FNeedToCheckDateOfFileDescriptors,
                 FNeedToCheckTimeOfFileDescriptors, FForceRAWRecovery, FVolumeScan})
    StreamWriteBoolean(Stream, b);
  // The same test picks the class code in GetStaticClass, which keeps code and payload in step.
  // Both numbers widen together: with FDiskSectors at 4294967296 (2^32), FLastSector takes 64 bits
  // as well, even though 4294967295 would fit in 32.
  if (NeedsWideLayout()) {
    StreamWriteInt64(Stream, static_cast<Int64>(FDiskSectors));
    StreamWriteInt64(Stream, static_cast<Int64>(FLastSector));
  } else {
    StreamWriteInteger(Stream, static_cast<Cardinal>(FDiskSectors));
    StreamWriteInteger(Stream, static_cast<Cardinal>(FLastSector));
  }
  StreamWriteByte(Stream, FMediaByte);
  StreamWriteItemId(Stream, FDiskId);
  StreamWriteGUID(Stream, FScanResultId);
  StreamWriteGUID(Stream, FPartitionsId);
  for (bool b : {FDefaultUseFAT1, FDefaultUseFAT2, FDefaultUseMFT, FDefaultUseMFTAsFilesFilter})
    StreamWriteBoolean(Stream, b);
  StreamWriteString(Stream, FDiskFriendlyName);
  StreamWriteBoolean(Stream, FDoneQuickScan);
  StreamWrite_QSInfo(Stream, FQuickScanInfo);
  StreamWriteInteger(Stream, FBytesPerSector);
}

// Reads what SaveToStream wrote, in the same order. FLoadWide, set by the factory, decides the
// width of the two sector numbers, and the version decides which trailing fields exist.
void TPartitions::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TChangeBracket bracket(*this);
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
  // The wide class came after version 2 and always holds its fields.
  const Word version = FLoadWide || !OnGetVersion ? Class.Version : OnGetVersion(Class);
  for (bool* b : {&FExtensiveSearch, &FUseBootRecords, &FCalcEstimatedFATPlaces, &FUseNTFilesForVolumeSizeDetection,
                  &FUsePartTabsForVolumeSizeDetection, &FNeedToCheckDateOfFileDescriptors,
                  &FNeedToCheckTimeOfFileDescriptors, &FForceRAWRecovery, &FVolumeScan})
    *b = StreamReadBoolean(Stream);
  if (FLoadWide) {
    FDiskSectors = static_cast<TSector>(StreamReadInt64(Stream));
    FLastSector = static_cast<TSector>(StreamReadInt64(Stream));
  } else {
    // Going through Cardinal keeps a sector of 2^31 or more from being sign-extended to 64 bits: a
    // stored 0x80000000 loads as 2147483648.
    FDiskSectors = static_cast<Cardinal>(StreamReadInteger(Stream));
    FLastSector = static_cast<Cardinal>(StreamReadInteger(Stream));
  }
  FMediaByte = StreamReadByte(Stream);
  FDiskId = StreamReadItemId(Stream);
  FScanResultId = StreamReadGUID(Stream);
  FPartitionsId = StreamReadGUID(Stream);
  for (bool* b : {&FDefaultUseFAT1, &FDefaultUseFAT2, &FDefaultUseMFT, &FDefaultUseMFTAsFilesFilter})
    *b = StreamReadBoolean(Stream);
  // These defaults stand for fields that older payloads lack. Version 0 keeps all four, version 1
  // keeps just the 512 bytes per sector, and version 2 replaces them all.
  FBytesPerSector = 512;
  FDiskFriendlyName.clear();
  FDoneQuickScan = false;
  FQuickScanInfo = TQSFileSystemInfo{};
  if (version >= 1) {
    FDiskFriendlyName = StreamReadString(Stream);
    FDoneQuickScan = StreamReadBoolean(Stream);
    StreamRead_QSInfo(Stream, FQuickScanInfo);
  }
  if (version >= 2) FBytesPerSector = static_cast<Cardinal>(StreamReadInteger(Stream));
}

// ---- The search ----
bool TPartitions::Report(const TEngineProgress& OnProgress, Integer Code, Int64 Total, Int64 Position) {
  if (OnProgress) OnProgress(Code, Total, Position, std::u16string(), FCancel);
  return FCancel;
}

void TPartitions::SearchPartitions(TScanResult* ScanResult, bool ExtensiveSearch, bool UseBootRecords,
                                   bool CalcEstimatedFATPlaces, bool UseNTFilesForVolumeSizeDetection,
                                   bool UsePartTabsForVolumeSizeDetection, bool ForceRAWRecovery,
                                   bool NeedToCheckDateOfFileDescriptors, bool NeedToCheckTimeOfFileDescriptors,
                                   bool DefaultUseFAT1, bool DefaultUseFAT2, bool DefaultUseMFT,
                                   bool DefaultUseMFTAsFilesFilter, TStream* PhysicalWeights, TStream* LogicalWeights,
                                   const TEngineProgress& OnProgress) {
  // The initialisers are positional and all bool, so they must follow the declaration order of
  // TPartitionsOptions; the compiler would accept two swapped ones.
  const TPartitionsOptions o{ExtensiveSearch,
                             UseBootRecords,
                             CalcEstimatedFATPlaces,
                             UseNTFilesForVolumeSizeDetection,
                             UsePartTabsForVolumeSizeDetection,
                             ForceRAWRecovery,
                             NeedToCheckDateOfFileDescriptors,
                             NeedToCheckTimeOfFileDescriptors,
                             DefaultUseFAT1,
                             DefaultUseFAT2,
                             DefaultUseMFT,
                             DefaultUseMFTAsFilesFilter};
  SearchPartitions(ScanResult, o, PhysicalWeights, LogicalWeights, OnProgress);
}

// Order matters here: Clear, then options, then scan facts, then candidates, then nodes. The
// candidate searches read the copied members, such as FDiskSectors and FMediaByte, not the scan
// result alone.
void TPartitions::SearchPartitions(TScanResult* ScanResult, const TPartitionsOptions& Options,
                                   TStream* PhysicalWeights, TStream* LogicalWeights,
                                   const TEngineProgress& OnProgress) {
  // Fetched before Clear, so an exception at this point leaves the previous analysis in place.
  TPartitionsAdapterClasses classes;
  GetPartitionsAdapterClasses(classes);
  TChangeBracket bracket(*this);
  Clear();
  FCancel = false;
  FExtensiveSearch = Options.ExtensiveSearch;
  FUseBootRecords = Options.UseBootRecords;
  FCalcEstimatedFATPlaces = Options.CalcEstimatedFATPlaces;
  FUseNTFilesForVolumeSizeDetection = Options.UseNTFilesForVolumeSizeDetection;
  FUsePartTabsForVolumeSizeDetection = Options.UsePartTabsForVolumeSizeDetection;
  FForceRAWRecovery = Options.ForceRAWRecovery;
  // Each search gets a new identity, even one that ends at the null check below.
  RandomGUID(FPartitionsId);
  FDefaultUseFAT1 = Options.DefaultUseFAT1;
  FDefaultUseFAT2 = Options.DefaultUseFAT2;
  FDefaultUseMFT = Options.DefaultUseMFT;
  FDefaultUseMFTAsFilesFilter = Options.DefaultUseMFTAsFilesFilter;
  // Without a scan result the object ends up empty, with the options above applied. The date and
  // time checks then keep the true that Clear gave them.
  if (!ScanResult) return;
  FDoneQuickScan = ScanResult->DoneQuickScan();
  FDiskFriendlyName = ScanResult->DiskFriendlyName();
  FQuickScanInfo = ScanResult->QuickScanInfo();
  FNeedToCheckDateOfFileDescriptors = Options.NeedToCheckDateOfFileDescriptors;
  FNeedToCheckTimeOfFileDescriptors = Options.NeedToCheckTimeOfFileDescriptors;
  FVolumeScan = ScanResult->VolumeScan();
  FDiskSectors = ScanResult->DiskSectors();
  FBytesPerSector = ScanResult->BytesPerSector();
  FLastSector = ScanResult->LastSector();
  FDiskId = ScanResult->DiskId();
  FMediaByte = ScanResult->MediaByte();
  FScanResultId = ScanResult->ScanId();

  // Candidate records and adapters are owned here, so an exception frees them on its way out.
  TPartitionsAdapterArray adapters;
  for (TPartitionsAdapterClass c : classes)
    if (c && c->Create) adapters.push_back(c->Create(*this));
  TFATPossiblePartitions fat;
  TNTFSPossiblePartitions ntfs;
  // A quick scan has already identified the file system and a forced RAW recovery wants none, so
  // both skip the full searches.
  if (!FForceRAWRecovery && !FDoneQuickScan) RunCandidateSearches(*ScanResult, fat, ntfs, adapters, OnProgress);
  // Tested after the searches because RunCandidateSearches may have raised FForceRAWRecovery. A
  // RAW candidate also needs carved files to gather; without them none is made.
  if (FForceRAWRecovery && !FCancel && ScanResult->RawFiles() && ScanResult->RawFiles()->ChildrensCount() > 0)
    MakeRAWCandidate(*ScanResult, ntfs);
  if (!FCancel) {
    // A quick scan with RAW recovery forced does not build its nodes here; its RAW candidate goes
    // through the layout scoring like any other.
    if (FDoneQuickScan && !FForceRAWRecovery)
      InitializePartitionsFromQuickScan(*ScanResult, adapters);
    else
      SearchGoodCombinationsAndInitializeSubitems(ntfs, fat, adapters, ScanResult, PhysicalWeights, LogicalWeights,
                                                  OnProgress);
  }
  fat.clear();
  ntfs.clear();
  CalcPrtParams();
  // A RAW partition that is the sole node gets selected, as there is nothing to choose between.
  // SetSelected recalculates the selected partitions itself, so this can come after CalcPrtParams.
  if (FPartitionsList && FPartitionsList->ChildrensCount() == 1)
    if (auto* raw = dynamic_cast<TSR_RAWPartition*>(FPartitionsList->GetPartitions(0))) raw->SetSelected(true);
}

// Collects candidates per file system from several kinds of evidence into separate lists, then
// merges them into FAT and NTFS. A cancel skips whatever remains, so the results may be partial
// and the caller must test FCancel before using them.
void TPartitions::RunCandidateSearches(TScanResult& ScanResult, TFATPossiblePartitions& FAT,
                                       TNTFSPossiblePartitions& NTFS, TPartitionsAdapterArray& Adapters,
                                       const TEngineProgress& OnProgress) {
  const TRawFilesVotes rawFiles = GetRawFilesVotes(ScanResult.RawFiles());
  {
    // The inner scope frees the unmerged FAT lists before the NTFS search builds its own.
    TFATPossiblePartitions f1, f2, f3;
    GetFromFATFolders(ScanResult.FATFolders(), FDiskSectors, f1, OnProgress);
    if (!FCancel)
      GetFromFATBootRecords(ScanResult.FAT12BootRecords(), ScanResult.FAT16BootRecords(),
                            ScanResult.FAT32BootRecords(), FDiskSectors, f2, OnProgress);
    if (!FCancel) FATGetFromFiles(rawFiles, false, f3, OnProgress);
    if (!FCancel)
      MergeFATPartitions({&f1, &f2, &f3}, FAT, OnProgress, FMediaByte, rawFiles,
                         ScanResult.PartitionTables(), ScanResult.FATTables());
  }
  if (!FCancel) {
    TNTFSPossiblePartitions n1, n2, n3, n4, n5;
    GetFromNTFSBootRecords(ScanResult.NTFSBootRecords(), FDiskSectors, n1, OnProgress);
    if (!FCancel) GetFromMFT(ScanResult.NTFSSysFiles(), n2, OnProgress);
    if (!FCancel) GetFromFoldersIndexes(ScanResult.NTFSFolders(), ScanResult.INDXRecords(), n3, OnProgress);
    bool logFilesSearched = false;
    // The log file and carved file searches run when asked for, or as a fallback when boot
    // records, MFT and folder indexes all gave nothing. Otherwise n4 and n5 stay empty, and
    // logFilesSearched tells the merge that these sources were not searched.
    if (!FCancel && (FExtensiveSearch || (n1.empty() && n2.empty() && n3.empty()))) {
      logFilesSearched = true;
      GetFromLogFile(ScanResult.NTFSSysFiles(), ScanResult.RCRDRecords(), n4, ScanResult.RSTRRecords(), OnProgress);
      if (!FCancel) GetFromFiles(rawFiles, n5, OnProgress);
    }
    if (!FCancel) MergeNTFSPartitions({&n1, &n2, &n3, &n4, &n5}, NTFS, OnProgress, logFilesSearched, ScanResult, rawFiles);
  }
  // Comes before the RAW fallback below, so a blank disk of a known diskette size gets a FAT
  // candidate instead of a RAW one.
  if (!FCancel) PredefinedCases(FAT, &ScanResult);
  Int64 adapterCandidates = 0;
  if (!FCancel)
    for (auto& a : Adapters) {
      // FCancel is passed by reference, so an adapter can stop the whole analysis and not just its
      // own search.
      a->SearchPartitions(ScanResult, FCancel, OnProgress);
      if (FCancel) break;
      adapterCandidates += a->GetPartitionsCount();
    }
  // With no candidate of any kind the analysis turns to RAW recovery. The member itself changes,
  // so SearchPartitions sees it on return and it is saved with the session.
  if (!FCancel && NTFS.empty() && FAT.empty() && adapterCandidates == 0) FForceRAWRecovery = true;
}

// A RAW partition borrows the NTFS candidate record. By default cluster 0 is sector 0 and a
// cluster is one sector, so cluster numbers equal sector numbers; a quick scan supplies the real
// cluster grid instead.
void TPartitions::MakeRAWCandidate(TScanResult& ScanResult, TNTFSPossiblePartitions& NTFS) const {
  auto raw = std::make_unique<TNTFSPossiblePartition>();
  raw->Flags = PRT_RAW_PARTITION;
  raw->SPC = 1;
  if (FDoneQuickScan) {
    TQSFileSystemInfo qs = FQuickScanInfo;
    switch (qs.FileSystem) {
      case qsfsNTFS:
        raw->ZC = qs.ntfsZeroLCN();
        raw->SPC = qs.ntfsSPC();
        break;
      case qsfsFAT32:
      case qsfsFAT16:
      case qsfsFAT12:
        // FAT data starts at cluster 2, while the record wants the sector of cluster 0. With
        // cluster 2 at sector 600 and 8 sectors per cluster this gives 600 - 16 = 584, and 584 + 2
        // * 8 leads back to 600.
        raw->ZC = qs.fatSecondCluster() - 2 * qs.fatSPC();
        raw->SPC = qs.fatSPC();
        break;
      case qsfsAdapter:
        raw->ZC = 0;
        // If the adapter left no quick-scan record, the grid stays at sector 0 with one sector per
        // cluster.
        if (const auto* info = ScanResult.FindDirectChild<TSL_AdapterQuickScanInfo>()) {
          raw->ZC = info->ZeroLCN();
          raw->SPC = info->SectorsPerCluster();
        }
        break;
    }
  }
  // The RAW candidate stands alone. The FAT list is empty as well, since RAW recovery was either
  // forced before any search or raised because the searches found nothing.
  NTFS.clear();
  NTFS.push_back(std::move(raw));
}

// Builds the node straight from the quick-scan facts, without scoring. The record is marked as
// selected and locked in the first layer and given the highest visible weight. For a file system
// without a case here, FPartitionsList stays null.
void TPartitions::InitializePartitionsFromQuickScan(TScanResult& ScanResult, TPartitionsAdapterArray& Adapters) {
  TQSFileSystemInfo qs = FQuickScanInfo;
  switch (qs.FileSystem) {
    case qsfsAdapter: {
      auto* list = new TSR_PartitionsList(this);
      FPartitionsList = list;
      // The first adapter that accepts the quick scan wins; later ones are not asked.
      for (auto& a : Adapters)
        if (a->InitializePrtFromQuickScan(*list, ScanResult)) break;
      // An empty list is removed, so that a null FPartitionsList means no partitions. The pointer
      // is cleared before the node is deleted.
      if (list->ChildrensCount() == 0) {
        FPartitionsList = nullptr;
        delete list;
      }
      break;
    }
    case qsfsFAT32:
    case qsfsFAT16:
    case qsfsFAT12: {
      TFATPossiblePartition r;
      r.Flags = PRT_LAYER1 | PRT_SELECTED | PRT_PARAMS_LOCKED;
      r.SC = qs.fatSecondCluster();
      r.SPC = qs.fatSPC();
      r.FAT1 = qs.fatFirstFAT();
      r.FAT2 = qs.fatSecondFAT();
      r.FilesWeight = r.FoldersWeight = 1;
      r.DWeight = 1.0;
      r.VisibleWeight = MAX_VISIBLE_WEIGHT;
      // The quick scan read the volume's boot sector at the device's sector 0. Without it the node's start
      // and size would be estimated from the data area, which places the start behind the first FAT.
      {
        TSR_Nodes* boots = qs.FileSystem == qsfsFAT32   ? static_cast<TSR_Nodes*>(ScanResult.FAT32BootRecords())
                           : qs.FileSystem == qsfsFAT16 ? static_cast<TSR_Nodes*>(ScanResult.FAT16BootRecords())
                                                        : static_cast<TSR_Nodes*>(ScanResult.FAT12BootRecords());
        const Cardinal flag = qs.FileSystem == qsfsFAT32   ? FAT_PRT_FROM_BOOT32
                              : qs.FileSystem == qsfsFAT16 ? FAT_PRT_FROM_BOOT16
                                                           : FAT_PRT_FROM_BOOT12;
        TScanResultFindItem fi;
        const auto* boot = static_cast<const TFATBootRecord*>(ScanResultFindFirstItemFromSector(boots, 0, fi));
        // The lookup can answer an item at a later sector, so the sector is checked again. A boot
        // record whose cluster size disagrees with the quick scan is not used.
        if (boot && ScanResultFindItemSector(fi) == 0 && boot->SectPerCluster == qs.fatSPC()) {
          r.Boot = *boot;
          r.BootSector = 0;
          r.Flags |= flag;
        }
      }
      FPartitionsList = new TSR_PartitionsList(this);
      auto* node = new TSR_FATPartition(FPartitionsList);
      node->InitializeFromPossiblePartition(r, 1);
      // The quick scan counts data clusters, while SetTotalClusters also counts the two reserved
      // entries: 1000 clusters are passed as 1002.
      node->SetTotalClusters(qs.fatTotalClusters() + 2);
      // The FATs are those the quick scan reported, not those the recomputation placed.
      node->FFlags &= ~(FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2 | FAT_PRT_USE_FAT1 | FAT_PRT_USE_FAT2);
      node->FFirstFat = qs.fatFirstFAT();
      // Sector 0 means that the quick scan reported no such FAT. The found bit records a fact,
      // while the use bit also depends on the default option.
      if (node->FFirstFat != 0) {
        node->FFlags |= FAT_PRT_FOUND_FAT1;
        if (FDefaultUseFAT1) node->FFlags |= FAT_PRT_USE_FAT1;
      }
      node->FSecondFat = qs.fatSecondFAT();
      if (node->FSecondFat != 0) {
        node->FFlags |= FAT_PRT_FOUND_FAT2;
        if (FDefaultUseFAT2) node->FFlags |= FAT_PRT_USE_FAT2;
      }
      // Like the two FAT positions, this must come after SetTotalClusters, whose recomputation
      // could replace it.
      node->FFatSize = qs.fatFATSize();
      break;
    }
    case qsfsNTFS: {
      TNTFSPossiblePartition r;
      r.Flags = PRT_LAYER1 | PRT_SELECTED | PRT_PARAMS_LOCKED;
      r.ZC = qs.ntfsZeroLCN();
      r.SPC = qs.ntfsSPC();
      TScanResultFindItem fi;
      if (auto* mft = static_cast<const TNTFSSysFile*>(
              ScanResultFindFirstItemFromSector(ScanResult.NTFSSysFiles(), NTFSMFTSector(qs), fi)))
        if (ScanResultFindItemSector(fi) == NTFSMFTSector(qs)) r.MFT = mft;
      r.IndexWeight = r.FilesWeight = 1;
      r.DWeight = 1.0;
      r.VisibleWeight = MAX_VISIBLE_WEIGHT;
      FPartitionsList = new TSR_PartitionsList(this);
      auto* node = new TSR_NTFSPartition(FPartitionsList);
      node->InitializeFromPossiblePartition(r, 1, ScanResult.NTFSSysFiles());
      // NTFS numbers its clusters from 0, so unlike FAT nothing is added for reserved entries.
      node->SetTotalClusters(qs.ntfsTotalClusters());
      break;
    }
  }
}

void TPartitions::PredefinedCases(TFATPossiblePartitions& FATCandidates, TScanResult*) const {
  struct TDiskette {
    Cardinal DiskSectors;
    Byte SectPerCluster;
    Cardinal RootSectors;
    Cardinal SectorsPerFAT;
  };
  static constexpr TDiskette Diskettes[] = {
      {720, 2, 7, 2}, {1440, 2, 7, 3}, {2400, 1, 14, 7}, {2880, 1, 14, 9}, {5760, 2, 15, 9}};
  // Any FAT candidate found by the searches takes precedence over the assumed format.
  if (!FATCandidates.empty()) return;
  for (const auto& d : Diskettes) {
    // The device must have exactly the listed number of sectors; a nearby size adds no candidate.
    if (d.DiskSectors != FDiskSectors) continue;
    auto c = std::make_unique<TFATPossiblePartition>();
    // Nothing was read from the disk: the flags and the boot fields below describe the layout such
    // a format would have, so that later steps can treat the candidate like one taken from a boot
    // record.
    c->Flags = FAT_PRT_FROM_BOOT12 | FAT_PRT_FOUND_FAT1 | FAT_PRT_FOUND_FAT2;
    if (FDefaultUseFAT1) c->Flags |= FAT_PRT_USE_FAT1;
    if (FDefaultUseFAT2) c->Flags |= FAT_PRT_USE_FAT2;
    c->Boot.Sector = 0;
    c->Boot.SectPerCluster = d.SectPerCluster;
    c->Boot.ReservedSectors = 1;
    // The format's root folder size in sectors, not an entry count.
    c->Boot.Root = 0x80000000u | d.RootSectors;
    c->Boot.SectorsPerFAT = d.SectorsPerFAT;
    c->Boot.NofFAT = 2;
    c->Boot.SectorsCnt = d.DiskSectors;
    // The data area follows one reserved sector, two FATs and the root folder. For 2880 sectors
    // that is 1 + 2 * 9 + 14 = 33, with the FATs at sectors 1 and 10.
    c->SC = 1 + 2 * d.SectorsPerFAT + d.RootSectors;
    c->SPC = d.SectPerCluster;
    c->FAT1 = 1;
    c->FAT2 = 1 + d.SectorsPerFAT;
    FATCandidates.push_back(std::move(c));
    return;
  }
}

// Works by trial: changing a selection recalculates the selected partitions, so nodes are selected
// alone and then with their layer to see how neighbours affect the FATs found. The order of the
// selection changes is therefore part of the logic.
void TPartitions::LockPartitionsParams() {
  if (!FPartitionsList) return;
  std::vector<TSR_Partition*> all;
  ForEachPartition([&](TSR_Partition& P) { all.push_back(&P); });
  for (TSR_Partition* p : all) {
    p->SetSelected(false);
    // Partitions that the analysis itself selected keep their lock during the trials; the others
    // must be open so that their parameters can move.
    if (!p->GetSelectedByTech()) p->SetParamsLocked(false);
  }
  // A node in both layers is tried twice, and for a FAT node the second layer's verdict replaces
  // the first.
  for (TPartitionsLayerType layer : {plLayer1, plLayer2}) {
    std::vector<TSR_Partition*> members;
    std::vector<TSR_FATPartition*> fats;
    for (TSR_Partition* p : all)
      if (p->GetLayer() & LayerBit(layer)) {
        members.push_back(p);
        if (auto* f = dynamic_cast<TSR_FATPartition*>(p)) fats.push_back(f);
      }
    // Records for each FAT node whether both FATs are found when no other partition is selected.
    // The entries run parallel to fats.
    std::vector<bool> soloFoundBoth;
    for (TSR_FATPartition* f : fats) {
      f->SetSelected(true);
      soloFoundBoth.push_back(f->GetFoundFAT1() && f->GetFoundFAT2());
      f->SetSelected(false);
    }
    for (TSR_Partition* p : members) p->SetSelected(true);
    for (size_t i = 0; i < fats.size(); ++i) {
      const bool j1 = fats[i]->GetFoundFAT1(), j2 = fats[i]->GetFoundFAT2();
      // With the whole layer selected, a node is locked if both FATs are found, or if one is found
      // and being alone did not give both either. If it had both alone but just one in company,
      // the neighbours cost it a FAT, and it stays open for the final pass.
      fats[i]->SetParamsLocked((j1 && j2) || (j1 != j2 && !soloFoundBoth[i]));
    }
    for (TSR_Partition* p : members) p->SetSelected(false);
  }
  for (TSR_Partition* p : all)
    if (!p->GetParamsLocked()) {
      // Nodes still open, such as NTFS ones without a lock, are settled alone. The lock has to be
      // set while the node is selected, so that it holds the values just calculated before the
      // selection is removed.
      p->SetSelected(true);
      p->SetParamsLocked(true);
      p->SetSelected(false);
    }
}

}  // namespace kw
