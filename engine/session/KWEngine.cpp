/*
 * Holds one recovery session as a tree whose root owns the drives, the scan result, the partitions
 * and the files, and keeps a lock-guarded registry of file system adapter classes. The stages
 * build on each other: drives are enumerated, a drive is scanned into the scan result, partitions
 * are searched in that result, and files are extracted from all three. The engine adds its stored
 * options to each call and leaves the work to the child concerned. The child pointers are
 * shortcuts into the tree, so clearing and loading must renew them together with the children.
 */
#include "engine/session/KWEngine.h"

#include <mutex>

namespace kw {

// ---- Adapter registry ----------------------------------------------------------------------------------
namespace {

// A local static is built on first use, and safely so with several threads, so classes can be
// registered even while other static objects are still being set up.
std::mutex& RegistryLock() {
  static std::mutex M;
  return M;
}

// To be touched only while RegistryLock is held. Readers elsewhere take a copy through
// GetFSAdapterClasses.
TFSAdaptersList& Registry() {
  static TFSAdaptersList R;
  return R;
}

// Works on a copy, so the registry lock is not held while the adapter classes are called; the
// mutex is not recursive, and a call back into the registry would block. Entries need no null test
// because RegisterFSAdapterClass refuses null.
void PartitionsClassesOfRegistry(TPartitionsAdapterClasses& Classes) {
  const TFSAdaptersList List = GetFSAdapterClasses();
  Classes.clear();
  Classes.reserve(List.size());
  for (TFSAdapterClass A : List) Classes.push_back(A->PartitionsAdapterClass());
}

void FilesClassesOfRegistry(TFilesProcessingAdapterClasses& Classes) {
  const TFSAdaptersList List = GetFSAdapterClasses();
  Classes.clear();
  Classes.reserve(List.size());
  for (TFSAdapterClass A : List) Classes.push_back(A->FilesProcessingAdapterClass());
}

}  // namespace

// A null class is ignored silently. Duplicates are not looked for, so a class registered twice
// appears twice in the lists built from here.
void RegisterFSAdapterClass(TFSAdapterClass AdapterClass) {
  if (!AdapterClass) return;
  std::lock_guard<std::mutex> Lock(RegistryLock());
  Registry().push_back(AdapterClass);
}

// The copy is made before the lock is released, so the caller may walk it while other threads
// register classes.
TFSAdaptersList GetFSAdapterClasses() {
  std::lock_guard<std::mutex> Lock(RegistryLock());
  return Registry();
}

// The sources are handed over as functions, not as finished lists; each call of one reads the
// registry as it is at that moment.
void RegisterKWEngine() {
  RegisterStaticClass(TEngine::Class);
  SetPartitionsAdapterClassesSource(&PartitionsClassesOfRegistry);
  SetFilesProcessingAdapterClassesSource(&FilesClassesOfRegistry);
}

// Undoes RegisterKWEngine in reverse, cutting off the sources before the registry is emptied.
// Adapter classes have to be registered anew if the engine is registered again.
void UnregisterKWEngine() {
  SetFilesProcessingAdapterClassesSource({});
  SetPartitionsAdapterClassesSource({});
  {
    std::lock_guard<std::mutex> Lock(RegistryLock());
    Registry().clear();
  }
  UnregisterStaticClass(TEngine::Class);
}

// ---- TEngine -------------------------------------------------------------------------------------------
const TStaticClass TEngine::Class = {"TEngine", CLSCD_Engine, 1, "Engine", &TStaticRoot::Class,
                                     &CreateStaticObject<TEngine>};

// Clear creates the children and sets the options, so a new engine starts out complete.
TEngine::TEngine(TStaticTree* Owner) : TStaticRoot(Owner) {
  Clear();
}

TEngine::~TEngine() {
  // The children go with the tree; nothing may reach them through the fields afterwards.
  FDrives = nullptr;
  FScanResult = nullptr;
  FPartitions = nullptr;
  FFiles = nullptr;
}

// Covers the options that are stored with a session. FEnumOptions and the read error handler are
// left alone, so they outlive a Clear.
void TEngine::ResetOptions() {
  FCheckDateOfFileDescriptors = true;
  FCheckTimeOfFileDescriptors = true;
  FExtensiveSearch = false;
  FUseBootRecords = true;
  FCalcEstimatedFATPlaces = false;
  FUseNTFilesForVolumeSizeDetection = true;
  FUsePartTabsForVolumeSizeDetection = false;
  FForceRAWRecovery = false;
  FFATReadWholeCluster = true;
  FFATSpecialXPDelFilesCase = false;
  FMaxRAWFileSize = 50000000;
  FDefaultUseFAT1 = true;
  FDefaultUseFAT2 = true;
  FDefaultUseMFT = true;
  FDefaultUseMFTAsFilesFilter = true;
}

// Each child is created with the engine as its owner and belongs to the tree; the fields must not
// be used to delete it.
void TEngine::CreateChildren() {
  FDrives = new TDrives(this);
  FScanResult = new TScanResult(this);
  FPartitions = new TPartitions(this);
  FFiles = new TFiles(this);
  // A device tree without the handler would zero-fill unreadable sectors without asking anyone.
  FDrives->OnReadSectorError = FOnDiskSectorReadError;
}

// The fields are set to null before the inherited Clear removes the children, so nothing called
// meanwhile can follow a stale pointer.
void TEngine::Clear() {
  BeginChanging();
  FDrives = nullptr;
  FScanResult = nullptr;
  FPartitions = nullptr;
  FFiles = nullptr;
  TStaticRoot::Clear();
  // During a load the stream supplies the children; creating them here as well would leave two of
  // each in the tree.
  if (!FLoading) CreateChildren();
  ResetOptions();
  EndChanging();
}

// The order of the writes is the format LoadFromStream expects. FFATSpecialXPDelFilesCase stands
// last because sessions of version 0 do not have it.
void TEngine::SaveToStream(TStream& Stream) const {
  TStaticRoot::SaveToStream(Stream);
  StreamWriteBoolean(Stream, FCheckDateOfFileDescriptors);
  StreamWriteBoolean(Stream, FCheckTimeOfFileDescriptors);
  StreamWriteBoolean(Stream, FExtensiveSearch);
  StreamWriteBoolean(Stream, FUseBootRecords);
  StreamWriteBoolean(Stream, FCalcEstimatedFATPlaces);
  StreamWriteBoolean(Stream, FUseNTFilesForVolumeSizeDetection);
  StreamWriteBoolean(Stream, FUsePartTabsForVolumeSizeDetection);
  StreamWriteBoolean(Stream, FForceRAWRecovery);
  StreamWriteBoolean(Stream, FFATReadWholeCluster);
  StreamWriteInt64(Stream, FMaxRAWFileSize);
  StreamWriteBoolean(Stream, FDefaultUseFAT1);
  StreamWriteBoolean(Stream, FDefaultUseFAT2);
  StreamWriteBoolean(Stream, FDefaultUseMFT);
  StreamWriteBoolean(Stream, FDefaultUseMFTAsFilesFilter);
  StreamWriteBoolean(Stream, FFATSpecialXPDelFilesCase);
}

void TEngine::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  // The inherited load clears the tree; the stream brings its own children.
  FLoading = true;
  // FLoading has to be reset on both ways out. Left set, it would make every later Clear produce
  // an engine without children.
  try {
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;
  // With no version source the current class version is assumed.
  const Word Version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
  FCheckDateOfFileDescriptors = StreamReadBoolean(Stream);
  FCheckTimeOfFileDescriptors = StreamReadBoolean(Stream);
  FExtensiveSearch = StreamReadBoolean(Stream);
  FUseBootRecords = StreamReadBoolean(Stream);
  FCalcEstimatedFATPlaces = StreamReadBoolean(Stream);
  FUseNTFilesForVolumeSizeDetection = StreamReadBoolean(Stream);
  FUsePartTabsForVolumeSizeDetection = StreamReadBoolean(Stream);
  FForceRAWRecovery = StreamReadBoolean(Stream);
  FFATReadWholeCluster = StreamReadBoolean(Stream);
  FMaxRAWFileSize = StreamReadInt64(Stream);
  FDefaultUseFAT1 = StreamReadBoolean(Stream);
  FDefaultUseFAT2 = StreamReadBoolean(Stream);
  FDefaultUseMFT = StreamReadBoolean(Stream);
  FDefaultUseMFTAsFilesFilter = StreamReadBoolean(Stream);
  // A version 0 payload ends before this field, and reading it anyway would consume bytes that
  // belong to whatever follows.
  FFATSpecialXPDelFilesCase = Version != 0 ? StreamReadBoolean(Stream) : false;
}

// Binds the fields to the loaded children by class code, so their order in the stream does not
// matter. A field whose child was not in the stream stays null.
void TEngine::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* Child = GetChildren(i);
    switch (Child->GetClassCode()) {
      case CLSCD_Drives:
        if (auto* D = dynamic_cast<TDrives*>(Child)) {
          FDrives = D;
          // The handler is not part of a session, so the loaded device tree has to be given it
          // again.
          FDrives->OnReadSectorError = FOnDiskSectorReadError;
        }
        break;
      case CLSCD_ScanResult:
      // Both codes lead to the same C++ type; the wide one only marks a stored form with larger
      // sector numbers.
      case CLSCD_ScanResultWide:
        if (auto* S = dynamic_cast<TScanResult*>(Child)) FScanResult = S;
        break;
      case CLSCD_Partitions:
      case CLSCD_PartitionsWide:  // the analysis of a disk or volume of more than 2^32 sectors
        if (auto* P = dynamic_cast<TPartitions*>(Child)) FPartitions = P;
        break;
      case CLSCD_Files:
        if (auto* F = dynamic_cast<TFiles*>(Child)) FFiles = F;
        break;
      default:
        break;
    }
  }
}

void TEngine::WriteReport(TStaticReport& Report) const {
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) GetChildren(i)->WriteReport(Report);
}

// The engine keeps its own copy because CreateChildren and OnAfterLoad pass it on to each new
// device tree.
void TEngine::SetOnDiskSectorReadError(TOnReadSectorError Handler) {
  FOnDiskSectorReadError = std::move(Handler);
  if (FDrives) FDrives->OnReadSectorError = FOnDiskSectorReadError;
}

// ---- Stages --------------------------------------------------------------------------------------------

TScanAdapterClasses TEngine::ScanAdapterClassesOf(const TFSAdaptersList& FSAdapters) {
  TScanAdapterClasses Classes;
  Classes.reserve(FSAdapters.size());
  for (TFSAdapterClass A : FSAdapters)
    if (A) Classes.push_back(A->ScanAdapterClass());
  return Classes;
}

void TEngine::EnumerateDrives(const TOnOpenDiskImageError& OnOpenDiskImageError) {
  EnumDrives(*FDrives, FEnumOptions, OnOpenDiskImageError);
}

// Returns false without searching if the device cannot be read, is not in the tree or reports no
// sectors.
bool TEngine::LostVolumesSearch(const TItemID& ItemID, const TEngineProgress& Progress) {
  if (!FDrives->IsDeviceAvailableForRead(ItemID)) return false;
  const Integer Index = FDrives->GetItemIndexById(ItemID);
  if (Index < 0) return false;
  const Int64 Sectors = FDrives->GetSectorsCount(Index);
  if (Sectors <= 0) return false;
  // The last argument is the last sector itself, not a count: a device of 1000 sectors is searched
  // from 0 to 999.
  return ScanForLostVolumes(*FDrives, Index, 0, Sectors - 1, Progress);
}

TQuickScanDriveResult TEngine::QuickScanDrive(const TItemID& ItemID, const TEngineProgress& Progress,
                                              const TOnGotRunListEvent& OnMap, bool& Cancel,
                                              const TRawFilesCheckersArray& Checkers,
                                              const TFSAdaptersList& FSAdapters) {
  // Tested before the scan result is involved, so an unavailable drive leaves the former result as
  // it was.
  if (!FDrives->IsDeviceAvailableForRead(ItemID)) return qsdrDriveNotFound;
  return FScanResult->QuickScanDrive(*FDrives, ItemID, FCheckDateOfFileDescriptors, FCheckTimeOfFileDescriptors,
                                     Progress, OnMap, Cancel, Checkers, ScanAdapterClassesOf(FSAdapters));
}

bool TEngine::ScanDrive(const TItemID& ItemID, const TEngineProgress& Progress, bool& Cancel,
                        const TRawFilesCheckersArray& Checkers, const TFSAdaptersList& FSAdapters) {
  // The same early test as in QuickScanDrive, but here false is the only sign of it.
  if (!FDrives->IsDeviceAvailableForRead(ItemID)) return false;
  return FScanResult->ScanDrive(*FDrives, ItemID, FCheckDateOfFileDescriptors, FCheckTimeOfFileDescriptors, Progress,
                                Cancel, Checkers, ScanAdapterClassesOf(FSAdapters));
}

// Twelve option flags are passed by position, so a swapped pair would still compile; check the
// order against TPartitions::SearchPartitions after any change.
void TEngine::SearchPartitions(TStream* PhysicalWeights, TStream* LogicalWeights, const TEngineProgress& Progress) {
  FPartitions->SearchPartitions(FScanResult, FExtensiveSearch, FUseBootRecords, FCalcEstimatedFATPlaces,
                                FUseNTFilesForVolumeSizeDetection, FUsePartTabsForVolumeSizeDetection,
                                FForceRAWRecovery, FCheckDateOfFileDescriptors, FCheckTimeOfFileDescriptors,
                                FDefaultUseFAT1, FDefaultUseFAT2, FDefaultUseMFT, FDefaultUseMFTAsFilesFilter,
                                PhysicalWeights, LogicalWeights, Progress);
}

// Uses the partitions found in the scan result, so it belongs after SearchPartitions on the same
// scan.
bool TEngine::ProcessPartitions(const TEngineProgress& Progress, bool& Cancel) {
  return FFiles->ExtractFiles(*FDrives, FScanResult, FPartitions, FCheckDateOfFileDescriptors,
                              FCheckTimeOfFileDescriptors, FFATReadWholeCluster, FFATSpecialXPDelFilesCase,
                              FMaxRAWFileSize, Progress, Cancel);
}

// Puts an empty file tree in place and hands the old one to the caller, who now owns it and
// decides when it is destroyed. The result is null if there was none.
std::unique_ptr<TFiles> TEngine::RecreateFiles() {
  std::unique_ptr<TFiles> Old;
  if (FFiles) {
    // The old tree has to leave the engine before the unique_ptr takes it; otherwise both the
    // engine and the caller would delete it.
    FFiles->SetOwner(nullptr);
    FFiles->SetRoot(nullptr);
    Old.reset(FFiles);
  }
  FFiles = new TFiles(this);
  return Old;
}

}  // namespace kw
