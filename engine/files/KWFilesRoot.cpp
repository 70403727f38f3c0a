// The files root: the build of the files tree, totals and filter over the volumes, payload and XML.
#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFilesFATProcessor.h"
#include "engine/files/KWFilesNTFSProcessor.h"
#include "engine/files/KWFilesProcessing.h"

namespace kw {

// Builds the files tree of one device in a single cancellable pass, and saves, loads and reports
// it. ExtractFiles opens the device and passes a cached stream to ExtractFiles_Streamed, which
// resets the object, records options and ids, then runs the FAT step, the NTFS step and the
// plug-in adapters in turn on the same tree. These steps share FCancel, and a build that is
// cancelled or throws ends as an empty tree. Plug-ins take part only if their class source was set
// before the build. Totals and filter states are not stored here; each call asks the child volumes
// again.
const TStaticClass TFiles::Class = {"TFiles", CLSCD_Files, 2, "Files", &TStaticRoot::Class,
                                   &CreateStaticObject<TFiles>};

void RegisterKWFilesProcessing() { RegisterStaticClass(TFiles::Class); }
void UnregisterKWFilesProcessing() { UnregisterStaticClass(TFiles::Class); }

namespace {

// Clear puts this value back; a build then replaces it with the caller's limit.
inline constexpr Int64 DEFAULT_MAX_RAW_FILE_SIZE = 1000000;
// The device is read through a cache of this many sectors.
inline constexpr Integer FILES_READ_CACHE_SECTORS = 128;

// Pairs BeginChanging with EndChanging on every way out of a scope, early returns and exceptions
// included. The brackets nest: ExtractFiles holds one while Clear and ExtractFiles_Streamed open
// their own on the same root. Copying is deleted because a copy would call EndChanging a second
// time.
class TFilesChanging {
public:
  explicit TFilesChanging(TStaticRoot& Root) : FRoot(Root) { FRoot.BeginChanging(); }
  ~TFilesChanging() { FRoot.EndChanging(); }
  TFilesChanging(const TFilesChanging&) = delete;
  TFilesChanging& operator=(const TFilesChanging&) = delete;

private:
  TStaticRoot& FRoot;
};

// The lock and the source are function-local statics, so each is constructed on first use and can
// be reached even from another file's static initialisation.
std::mutex& AdapterSourceLock() {
  static std::mutex M;
  return M;
}
// Hands out a bare reference, so hold AdapterSourceLock while reading or assigning through it.
TFilesProcessingAdapterClassesSource& AdapterSource() {
  static TFilesProcessingAdapterClassesSource S;
  return S;
}

// Value is inserted as it stands, without escaping. Text that may hold markup characters has to be
// made valid by the caller first, as WriteReport does with the disk name.
std::string Tag(const char* Name, const std::string& Value) {
  return std::string("<") + Name + ">" + Value + "</" + Name + ">";
}

}  // namespace

// ---- Adapter classes source ---------------------------------------------------------------------------

void SetFilesProcessingAdapterClassesSource(TFilesProcessingAdapterClassesSource Source) {
  std::lock_guard<std::mutex> Lock(AdapterSourceLock());
  AdapterSource() = std::move(Source);
}

void GetFilesProcessingAdapterClasses(TFilesProcessingAdapterClasses& Classes) {
  Classes.clear();
  // The source is copied under the lock but called after its release. The mutex is not recursive,
  // so a source that itself called SetFilesProcessingAdapterClassesSource would otherwise
  // deadlock.
  TFilesProcessingAdapterClassesSource S;
  {
    std::lock_guard<std::mutex> Lock(AdapterSourceLock());
    S = AdapterSource();
  }
  // With no source set, the list stays empty and a build runs only the FAT and NTFS steps.
  if (S) S(Classes);
}

// ---- Building -----------------------------------------------------------------------------------------

void TFiles::Clear() {
  // FCancel is deliberately left out of the reset: a cancelled build calls Clear, and ExtractFiles
  // reads the flag afterwards to tell its caller.
  TFilesChanging Bracket(*this);
  TStaticRoot::Clear();
  FNeedToCheckDateOfFileDescriptors = true;
  FNeedToCheckTimeOfFileDescriptors = true;
  FFATReadWholeCluster = true;
  FMaxRAWFileSize = DEFAULT_MAX_RAW_FILE_SIZE;
  FDiskId.clear();
  FDoneQuickScan = false;
  FQuickScanInfo = TQSFileSystemInfo{};
  FDiskFriendlyName.clear();
  FScanResultId = TGUID{};
  FPartitionsId = TGUID{};
  FFilesId = TGUID{};
}

bool TFiles::ExtractFiles(TDrives& Drives, TScanResult* ScanResult, TPartitions* Partitions,
                          bool CheckDateOfFileDescriptors, bool CheckTimeOfFileDescriptors, bool FATReadWholeCluster,
                          bool FATSpecialXPDelFilesCase, Int64 MaxRAWFileSize, const TEngineProgress& OnProgress,
                          bool& Cancel) {
  TFilesChanging Bracket(*this);
  // Clearing comes before the checks, so a call that returns false leaves an empty tree and not
  // the previous device's files.
  Clear();
  if (!Partitions || !Drives.IsDeviceAvailableForRead(Partitions->DiskId())) return false;
  const TItemID DiskId = Partitions->DiskId();
  const Integer Index = Drives.GetItemIndexById(DiskId);
  if (Index < 0) return false;
  // The device stream stops its reads when the build is cancelled.
  TDiskStream Disk(&Drives, Index);
  // The stream watches the same flag that the build steps set. It may still be true from an
  // earlier cancelled build until ExtractFiles_Streamed resets it, so read nothing from the stream
  // before that call.
  Disk.pCancel = &FCancel;
  // The cache size follows the device's sector size: with 512-byte sectors it is 128 * 512 = 65536
  // bytes. Stream is declared after Disk, on which it is built, so it is destroyed first.
  TBufferedReadStream64 Stream(Disk, FILES_READ_CACHE_SECTORS * Integer(Disk.BytesPerSector()));
  ExtractFiles_Streamed(DiskId, Stream, ScanResult, Partitions, CheckDateOfFileDescriptors,
                        CheckTimeOfFileDescriptors, FATReadWholeCluster, FATSpecialXPDelFilesCase, MaxRAWFileSize,
                        OnProgress);
  // Written only when a build ran; the early returns leave the caller's variable alone. A
  // cancelled build still returns true, so callers have to test both.
  Cancel = FCancel;
  return true;
}

void TFiles::ExtractFiles_Streamed(const TItemID& DiskId, TStream64& Stream, TScanResult* ScanResult,
                                   TPartitions* Partitions, bool CheckDateOfFileDescriptors,
                                   bool CheckTimeOfFileDescriptors, bool FATReadWholeCluster,
                                   bool FATSpecialXPDelFilesCase, Int64 MaxRAWFileSize,
                                   const TEngineProgress& OnProgress) {
  TFilesChanging Bracket(*this);
  Clear();
  // Needed because Clear keeps the flag; a value left from the last build would stop this one
  // after its first step.
  FCancel = false;
  FMaxRAWFileSize = MaxRAWFileSize;
  FFATReadWholeCluster = FATReadWholeCluster;
  FFATSpecialXPDelFilesCase = FATSpecialXPDelFilesCase;
  FDiskId = DiskId;
  // Each build gets a new id, so two trees made from the same scan and partitions can still be
  // told apart.
  RandomGUID(FFilesId);
  try {
    // Without a scan result or partitions nothing is built: the tree stays empty but keeps the
    // options, the disk id and the new files id, and both check flags stay true from Clear.
    if (ScanResult && Partitions) {
      FScanResultId = ScanResult->ScanId();
      FPartitionsId = Partitions->PartitionsId();
      FDiskFriendlyName = Partitions->DiskFriendlyName();
      FDoneQuickScan = Partitions->DoneQuickScan();
      FQuickScanInfo = Partitions->QuickScanInfo();
      // A quick scan keeps no directory entries whose dates or times could be checked.
      FNeedToCheckDateOfFileDescriptors = !FDoneQuickScan && CheckDateOfFileDescriptors;
      FNeedToCheckTimeOfFileDescriptors = !FDoneQuickScan && CheckTimeOfFileDescriptors;
      // The lambda lets a cancelled step skip all later ones with a plain return and still reach
      // the FCancel test below it.
      [&] {
        ProcessFATPartitions(Stream, *ScanResult, *Partitions, OnProgress, FCancel);
        if (FCancel) return;
        ProcessNTFSPartitions(Stream, *ScanResult, *Partitions, OnProgress, FCancel);
        if (FCancel) return;
        TFilesProcessingAdapterClasses Classes;
        GetFilesProcessingAdapterClasses(Classes);
        for (TFilesProcessingAdapterClass C : Classes) {
          // A file-system plug-in without a files adapter has nothing to add to the tree.
          if (!C || !C->Create) continue;
          std::unique_ptr<TCustomFilesProcessingAdapter> Adapter = C->Create(this);
          if (!Adapter) continue;
          Adapter->ExtractFiles(Stream, *ScanResult, *Partitions, OnProgress, FCancel);
          Adapter.reset();
          if (FCancel) return;
        }
        // Names stay whole: the saver fits each to its target (a Linux name holds 255 bytes, and a tree is
        // written folder by folder, so no whole path has a limit).
      }();
    }
    // Drops the partly built tree together with its ids and options, while FCancel stays true for
    // the caller.
    if (FCancel) Clear();
  } catch (...) {
    Clear();
    throw;
  }
  // The builders free their copies of the records in pages that other allocations share. A trim gives them
  // back one scattered block at a time, which cost a hundred thousand files a quarter of a second and more for
  // ten megabytes the next allocations reuse anyway: only a heap left with much free space is trimmed.
#if defined(__GLIBC__) && !KW_ADDRESS_SANITIZER
  // (A sanitizer's allocator keeps its own heap; glibc's trim would walk arenas it never set up.)
  constexpr size_t kTrimFreeBytes = size_t(64) << 20;
  // Runs after a cancelled build too, but not after an exception. The threshold is 64 shifted left
  // by 20, or 67108864 bytes.
  if (mallinfo2().fordblks >= kTrimFreeBytes) malloc_trim(0);
#endif
}

void TFiles::ProcessFATPartitions(TStream64& Stream, TScanResult& ScanResult, TPartitions& Partitions,
                                  const TEngineProgress& OnProgress, bool& Cancel) {
  // The options come from the members, not from parameters, so they must be set before this call.
  // The processor lives only for this step, and its working state is gone before the next one
  // starts.
  TFATProcessor Processor;
  Processor.ProcessFATPartitions(this, Stream, &ScanResult, &Partitions, FFATSpecialXPDelFilesCase,
                                 FFATReadWholeCluster, FNeedToCheckTimeOfFileDescriptors,
                                 FNeedToCheckDateOfFileDescriptors, FMaxRAWFileSize, OnProgress, Cancel);
}

void TFiles::ProcessNTFSPartitions(TStream64& Stream, TScanResult& ScanResult, TPartitions& Partitions,
                                   const TEngineProgress& OnProgress, bool& Cancel) {
  TNTFSProcessor Processor;
  Processor.ProcessNTFSPartitions(this, Stream, &ScanResult, &Partitions, FMaxRAWFileSize, OnProgress, Cancel);
}

// ---- Totals and filter over the volumes ---------------------------------------------------------------

std::vector<TSR_Volume*> TFiles::Volumes() const {
  // Children of other types are skipped. The list is built anew on each call and its pointers are
  // borrowed from the tree, so don't keep them across a Clear or a rebuild.
  std::vector<TSR_Volume*> V;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i)
    if (auto* Volume = dynamic_cast<TSR_Volume*>(GetChildren(i))) V.push_back(Volume);
  return V;
}

Cardinal TFiles::GetCFilesCount() const {
  Cardinal S = 0;
  for (const TSR_Volume* V : Volumes()) S += V->GetCFilesCount();
  return S;
}

Int64 TFiles::GetCFilesSize() const {
  Int64 S = 0;
  for (const TSR_Volume* V : Volumes()) S += V->GetCFilesSize();
  return S;
}

Cardinal TFiles::GetFilteredFilesCount() const {
  Cardinal S = 0;
  for (const TSR_Volume* V : Volumes()) S += V->GetFilteredFilesCount();
  return S;
}

Int64 TFiles::GetFilteredFilesSize() const {
  Int64 S = 0;
  for (const TSR_Volume* V : Volumes()) S += V->GetFilteredFilesSize();
  return S;
}

bool TFiles::GetEncryptedFilesSelected() const {
  const auto V = Volumes();
  return std::any_of(V.begin(), V.end(), [](const TSR_Volume* Volume) { return Volume->GetEncryptedFilesSelected(); });
}

Integer TFiles::GetMaxPathSelected() const {
  // Takes the largest value over the volumes, not a sum: maxima of 120 and 260 give 260. With no
  // volumes the result is 0.
  Integer M = 0;
  for (const TSR_Volume* V : Volumes()) M = std::max(M, V->GetMaxPathSelected());
  return M;
}

Int64 TFiles::GetMaxFileSizeSelected() const {
  Int64 M = 0;
  for (const TSR_Volume* V : Volumes()) M = std::max(M, V->GetMaxFileSizeSelected());
  return M;
}

bool TFiles::GetFilterShowDeleted() const {
  // True as soon as one volume shows the category, so a mixed state reads as true. If one of two
  // volumes shows deleted files, passing this result back to SetFilterShowDeleted turns them on in
  // the other as well. The other three filter getters work the same way.
  const auto V = Volumes();
  return std::any_of(V.begin(), V.end(), [](const TSR_Volume* Volume) { return Volume->FilterShowDeleted(); });
}
bool TFiles::GetFilterShowNormal() const {
  const auto V = Volumes();
  return std::any_of(V.begin(), V.end(), [](const TSR_Volume* Volume) { return Volume->FilterShowNormal(); });
}
bool TFiles::GetFilterShowRaw() const {
  const auto V = Volumes();
  return std::any_of(V.begin(), V.end(), [](const TSR_Volume* Volume) { return Volume->FilterShowRaw(); });
}
bool TFiles::GetFilterShowUnknown() const {
  const auto V = Volumes();
  return std::any_of(V.begin(), V.end(), [](const TSR_Volume* Volume) { return Volume->FilterShowUnknown(); });
}
void TFiles::SetFilterShowDeleted(bool Value) {
  // The root keeps no copy of the setting: with no volumes the call has no effect, and volumes
  // added later don't receive it.
  for (TSR_Volume* V : Volumes()) V->SetFilterShowDeleted(Value);
}
void TFiles::SetFilterShowNormal(bool Value) {
  for (TSR_Volume* V : Volumes()) V->SetFilterShowNormal(Value);
}
void TFiles::SetFilterShowRaw(bool Value) {
  for (TSR_Volume* V : Volumes()) V->SetFilterShowRaw(Value);
}
void TFiles::SetFilterShowUnknown(bool Value) {
  for (TSR_Volume* V : Volumes()) V->SetFilterShowUnknown(Value);
}

// ---- Payload and report -------------------------------------------------------------------------------

void TFiles::SaveToStream(TStream& Stream) const {
  // The order of these writes is the stored format, and LoadFromStream has to read in the same
  // order. A new field goes at the end, with a higher version in Class and a matching version test
  // in the loader. FCancel is not stored.
  TStaticRoot::SaveToStream(Stream);
  StreamWriteBoolean(Stream, FNeedToCheckDateOfFileDescriptors);
  StreamWriteBoolean(Stream, FNeedToCheckTimeOfFileDescriptors);
  StreamWriteBoolean(Stream, FFATReadWholeCluster);
  StreamWriteInt64(Stream, FMaxRAWFileSize);
  StreamWriteItemId(Stream, FDiskId);
  StreamWriteGUID(Stream, FScanResultId);
  StreamWriteGUID(Stream, FPartitionsId);
  StreamWriteGUID(Stream, FFilesId);
  StreamWriteString(Stream, FDiskFriendlyName);
  StreamWriteBoolean(Stream, FDoneQuickScan);
  StreamWrite_QSInfo(Stream, FQuickScanInfo);
  StreamWriteBoolean(Stream, FFATSpecialXPDelFilesCase);
}

void TFiles::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TFilesChanging Bracket(*this);
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
  // Without a callback the payload is taken to be in the current version.
  const Word Version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
  FNeedToCheckDateOfFileDescriptors = StreamReadBoolean(Stream);
  FNeedToCheckTimeOfFileDescriptors = StreamReadBoolean(Stream);
  FFATReadWholeCluster = StreamReadBoolean(Stream);
  FMaxRAWFileSize = StreamReadInt64(Stream);
  FDiskId = StreamReadItemId(Stream);
  FScanResultId = StreamReadGUID(Stream);
  FPartitionsId = StreamReadGUID(Stream);
  FFilesId = StreamReadGUID(Stream);
  // A version 0 payload ends after FFilesId, so these three are reset first and don't keep values
  // from an earlier tree.
  FDiskFriendlyName.clear();
  FDoneQuickScan = false;
  FQuickScanInfo = TQSFileSystemInfo{};
  if (Version >= 1) {
    FDiskFriendlyName = StreamReadString(Stream);
    FDoneQuickScan = StreamReadBoolean(Stream);
    StreamRead_QSInfo(Stream, FQuickScanInfo);
  }
  // Version 2 added this flag at the end; reading it from an older payload would consume bytes
  // that belong to whatever follows.
  if (Version >= 2) FFATSpecialXPDelFilesCase = StreamReadBoolean(Stream);
}

void TFiles::WriteReport(TStaticReport& Report) const {
  Report.WriteLn("<Files>");
  Report.WriteLn(Tag("ScanId", GUIDToText(FScanResultId)));
  Report.WriteLn(Tag("PartitionsId", GUIDToText(FPartitionsId)));
  Report.WriteLn(Tag("FilesId", GUIDToText(FFilesId)));
  Report.WriteLn("<options>");
  Report.WriteLn(Tag("CheckDateOfFileDescriptors", BoolToStr(FNeedToCheckDateOfFileDescriptors)));
  Report.WriteLn(Tag("CheckTimeOfFileDescriptors", BoolToStr(FNeedToCheckTimeOfFileDescriptors)));
  Report.WriteLn(Tag("FATReadWholeCluster", BoolToStr(FFATReadWholeCluster)));
  Report.WriteLn(Tag("MaxRAWFileSize", std::to_string(FMaxRAWFileSize)));
  Report.WriteLn("</options>");
  Report.WriteLn("<diskInfo>");
  Report.WriteLn(Tag("quickScan", BoolToStr(FDoneQuickScan)));
  Report.WriteLn(Tag("diskID", ItemIdToStr(FDiskId)));
  // The name comes from the device and may hold anything.
  Report.WriteLn(Tag("diskName", TStaticReport::XMLValidateStr(Utf8ToWide(FDiskFriendlyName))));
  Report.WriteLn("</diskInfo>");
  // Written only for a quick scan; otherwise FQuickScanInfo has no place in the report.
  if (FDoneQuickScan) WriteReport_QSInfo(Report, FQuickScanInfo);
  // Goes over all direct children, not just the volumes, so their reports nest inside the Files
  // element.
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) GetChildren(i)->WriteReport(Report);
  Report.WriteLn("</Files>");
}

}  // namespace kw
