// The files root: it builds the files tree of a device from the scan result and the chosen partitions
// (FAT builder, NTFS builder, then every file-system plug-in's files adapter), keeps the options and the
// identity of what it was built from, and answers totals and the category filter over its volumes. Also
// what the tree builders share: the builder base with its carved-file helpers, the raw-files index and
// the compare functions they sort and search with.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/carving/KWRawRecovery.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/files/KWFiles.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

class TPartitions;
class TFiles;

inline constexpr Integer MAX_UNKNOWN_SUBNODES = 300;
inline constexpr Integer MAX_FAT_FOLDER_LENGTH_IN_CLUSTERS = 80;

// ---- Files-processing adapters of file-system plug-ins -----------------------------------------------
class TCustomFilesProcessingAdapter {
public:
  explicit TCustomFilesProcessingAdapter(TFiles* AOwner) : FOwner(AOwner) {}
  virtual ~TCustomFilesProcessingAdapter() = default;
  TCustomFilesProcessingAdapter(const TCustomFilesProcessingAdapter&) = delete;
  TCustomFilesProcessingAdapter& operator=(const TCustomFilesProcessingAdapter&) = delete;

  virtual Cardinal AdapterId() const = 0;
  // Adds the adapter's volumes under Owner; reports through OnProgress and stops when Cancel is set.
  virtual void ExtractFiles(TStream64& DiskStream, TScanResult& ScanResult, TPartitions& Partitions,
                            const TEngineProgress& OnProgress, bool& Cancel) = 0;
  TFiles* Owner() const { return FOwner; }

protected:
  TFiles* FOwner;
};

// A files-processing adapter class: its name and its virtual constructor; Create may be none for a
// file-system plug-in that brings no files adapter.
struct TFilesProcessingAdapterClassInfo {
  const char* ClassName;
  std::unique_ptr<TCustomFilesProcessingAdapter> (*Create)(TFiles* AOwner);
};
using TFilesProcessingAdapterClass = const TFilesProcessingAdapterClassInfo*;
using TFilesProcessingAdapterClasses = std::vector<TFilesProcessingAdapterClass>;
// The engine's adapter registry hands its files adapter classes through this source, in registry order.
using TFilesProcessingAdapterClassesSource = std::function<void(TFilesProcessingAdapterClasses& Classes)>;
void SetFilesProcessingAdapterClassesSource(TFilesProcessingAdapterClassesSource Source);
void GetFilesProcessingAdapterClasses(TFilesProcessingAdapterClasses& Classes);

// ---- The files root -----------------------------------------------------------------------------------
class TFiles : public TStaticRoot {
public:
  static const TStaticClass Class;
  explicit TFiles(TStaticTree* Owner = nullptr) : TStaticRoot(Owner) {}
  const TStaticClass& GetStaticClass() const override { return Class; }

  // False when the device of the partitions is not present; Cancel is set when the build was cancelled.
  [[nodiscard]] bool ExtractFiles(TDrives& Drives, TScanResult* ScanResult, TPartitions* Partitions, bool CheckDateOfFileDescriptors,
                    bool CheckTimeOfFileDescriptors, bool FATReadWholeCluster, bool FATSpecialXPDelFilesCase,
                    Int64 MaxRAWFileSize, const TEngineProgress& OnProgress, bool& Cancel);
  // The build proper on an open device stream.
  void ExtractFiles_Streamed(const TItemID& DiskId, TStream64& Stream, TScanResult* ScanResult,
                             TPartitions* Partitions, bool CheckDateOfFileDescriptors, bool CheckTimeOfFileDescriptors,
                             bool FATReadWholeCluster, bool FATSpecialXPDelFilesCase, Int64 MaxRAWFileSize,
                             const TEngineProgress& OnProgress);
  void ProcessFATPartitions(TStream64& Stream, TScanResult& ScanResult, TPartitions& Partitions,
                            const TEngineProgress& OnProgress, bool& Cancel);
  void ProcessNTFSPartitions(TStream64& Stream, TScanResult& ScanResult, TPartitions& Partitions,
                             const TEngineProgress& OnProgress, bool& Cancel);
  void Clear() override;

  // The direct children that are volumes, in order.
  std::vector<TSR_Volume*> Volumes() const;
  Cardinal GetCFilesCount() const;
  Int64 GetCFilesSize() const;
  Cardinal GetFilteredFilesCount() const;
  Int64 GetFilteredFilesSize() const;
  bool GetEncryptedFilesSelected() const;
  Integer GetMaxPathSelected() const;
  Int64 GetMaxFileSizeSelected() const;
  bool GetFilterShowDeleted() const;
  bool GetFilterShowNormal() const;
  bool GetFilterShowRaw() const;
  bool GetFilterShowUnknown() const;
  void SetFilterShowDeleted(bool Value);
  void SetFilterShowNormal(bool Value);
  void SetFilterShowRaw(bool Value);
  void SetFilterShowUnknown(bool Value);

  bool NeedToCheckDateOfFileDescriptors() const { return FNeedToCheckDateOfFileDescriptors; }
  bool NeedToCheckTimeOfFileDescriptors() const { return FNeedToCheckTimeOfFileDescriptors; }
  bool FATReadWholeCluster() const { return FFATReadWholeCluster; }
  Int64 MaxRAWFileSize() const { return FMaxRAWFileSize; }
  const TItemID& DiskId() const { return FDiskId; }
  bool DoneQuickScan() const { return FDoneQuickScan; }
  const TQSFileSystemInfo& QuickScanInfo() const { return FQuickScanInfo; }
  const std::string& DiskFriendlyName() const { return FDiskFriendlyName; }
  const TGUID& ScanResultId() const { return FScanResultId; }
  const TGUID& PartitionsId() const { return FPartitionsId; }
  const TGUID& FilesId() const { return FFilesId; }
  bool FATSpecialXPDelFilesCase() const { return FFATSpecialXPDelFilesCase; }
  bool Cancel() const { return FCancel; }
  bool* CancelFlag() { return &FCancel; }

  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  void WriteReport(TStaticReport& Report) const override;

private:
  bool FNeedToCheckDateOfFileDescriptors = false;
  bool FNeedToCheckTimeOfFileDescriptors = false;
  bool FFATReadWholeCluster = false;
  Int64 FMaxRAWFileSize = 0;
  TItemID FDiskId;
  bool FDoneQuickScan = false;
  TQSFileSystemInfo FQuickScanInfo{};
  std::string FDiskFriendlyName;
  TGUID FScanResultId{};
  TGUID FPartitionsId{};
  TGUID FFilesId{};
  bool FFATSpecialXPDelFilesCase = false;
  bool FCancel = false;
};

// ---- What the tree builders share --------------------------------------------------------------------

// One carving type taking part in a merged walk over the carving hits.
struct TRAWFilesSearchIndex {
  TSR_RawFileType* FileType = nullptr;
  const TRawFileListItem* pItem = nullptr;
  TSL_RawFilesListArray* Array = nullptr;  // the leaf pItem lies in (for its sector and runs)
  TScanResultFindItem fi;
};
using TRAWSearchIndexArray = std::vector<std::unique_ptr<TRAWFilesSearchIndex>>;

// Progress reporting of a builder step: position 0 of a total, + 1 per unit of work, the total at the end.
// A report is made only with a callback; after each one the step tests Abort.
class TStepProgress {
public:
  TStepProgress(const TEngineProgress& OnProgress, Integer Code, Int64 Total, bool& Abort);
  // Reports position 0; false when the step must stop.
  [[nodiscard]] bool Start();
  // Position + 1; false when the step must stop.
  bool Step();
  [[nodiscard]] bool SetPosition(Int64 Position);
  // Position = total; false when the step must stop.
  bool Done();
  Int64 Position() const { return FPosition; }

private:
  bool Report();
  const TEngineProgress& FOnProgress;
  Integer FCode;
  Int64 FTotal;
  Int64 FPosition = 0;
  bool& FAbort;
};

class TBASEProcessor {
public:
  TBASEProcessor() = default;
  virtual ~TBASEProcessor() = default;
  TBASEProcessor(const TBASEProcessor&) = delete;
  TBASEProcessor& operator=(const TBASEProcessor&) = delete;
  virtual void Clear() = 0;

  // The merged walk over all carving hits in sector order: the first item at or after StartSector over
  // every carving type under RawFiles, then the next ones; none at the end.
  const TRawFileListItem* FindFirstRAWItem(TRAWSearchIndexArray& Index, TSR_RawFiles* RawFiles,
                                           TSector StartSector, TSR_RawFileType*& FileType);
  const TRawFileListItem* FindNextRAWItem(TRAWSearchIndexArray& Index, TSR_RawFileType*& FileType);

  // Maps a carved item's sector runs onto the volume's clusters; the number of clusters mapped, or 0 when the
  // runs cannot lie on this volume. Offsets receive each run's offset in the file, in clusters.
  static Cardinal MapItemRunListToVolumeStructure(TSector ZeroLCN, Cardinal SPC, Cardinal SPCLog2,
                                                  const std::vector<TRawItemRun>& ItemRunList,
                                                  TRunList& RunList, std::vector<Cardinal>& Offsets);
  // The same for runs of 32-bit sectors.
  static Cardinal MapItemRunListToVolumeStructure(TSector ZeroLCN, Cardinal SPC, Cardinal SPCLog2,
                                                  const std::vector<TRawItemRunListRecord>& ItemRunList,
                                                  TRunList& RunList, std::vector<Cardinal>& Offsets);
  // Adds Count clusters to the list, filling free clusters below Limit from the back; never below cluster 0.
  static void ExtendRunList(TRunList& RunList, Cardinal Limit, Cardinal Count);
  // Removes Count clusters around the middle of the list (Limit is not used).
  static void ShrinkRunList(TRunList& RunList, Cardinal Limit, Cardinal Count);
  static void AddRunListRecord_Sorted(TRunList& RunList, const TRunListRecord& Run);
  static void AddRunListRecord_NonSorted(TRunList& RunList, const TRunListRecord& Run);
};

struct TRawFilesIndexRecord {
  Cardinal Cluster = 0;
  const TRawFileListItem* Item = nullptr;
  const TRawFileCheckerClass* Checker = nullptr;  // none when unknown
};

inline constexpr Integer MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_LOG2 = 10;
inline constexpr Integer MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK = 1 << MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_LOG2;
inline constexpr Integer MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK_MASK = MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK - 1;

// Append-only index of carved files by cluster; grows in chunks so that adding never moves an entry.
class TRawFilesIndex {
public:
  Integer AddItem(Cardinal Cluster, const TRawFileCheckerClass* Checker, const TRawFileListItem* Item);
  TRawFilesIndexRecord& GetItem(Integer Index);
  void IndexDone() {}
  Integer Count() const { return FCount; }

private:
  Integer FCount = 0;
  std::vector<std::unique_ptr<std::array<TRawFilesIndexRecord, MAX_ITEMS_PER_RAW_FILE_INDEX_CHUNK>>> FIndex;
};

// ---- Compare functions (-1, 0 or 1) -------------------------------------------------------------------
Integer CompareReadersBySelfNo(const TNTFSFileReader* A, const TNTFSFileReader* B);
Integer CompareSelfNoWithReader(Cardinal SelfNo, const TNTFSFileReader* B);
Integer CompareReadersByParent(const TNTFSFileReader* A, const TNTFSFileReader* B);
// Base record, then base sequence, then directories before other records.
Integer CompareReadersByBase(const TNTFSFileReader* A, const TNTFSFileReader* B);
Integer CompareRAWSearchIndex(const TRAWFilesSearchIndex& A, const TRAWFilesSearchIndex& B);
Integer CompareClusterWithFATFolder(Cardinal Cluster, const TFATFolderReader* B);
Integer CompareFATFoldersByParent(const TFATFolderReader* A, const TFATFolderReader* B);
Integer CompareClusterWithFATFolderParent(Cardinal Cluster, const TFATFolderReader* B);
// First cluster ascending, then size descending.
Integer CompareFATFileDescriptors(const TFATFileDescriptor& A, const TFATFileDescriptor& B);

// The sector (first 32-bit field) of an item of the NTFS record lists, the folder list and the system-file list:
// the low 32 bits the item keeps in place. The walks take the whole sector from the walk position
// (ScanResultFindItemSector), which knows the high word of a list past 2^32.
Cardinal GetSectorOfNTFSFileItem(const void* Item);
Cardinal GetSectorOfNTFSFolderItem(const void* Item);
Cardinal GetSectorOfNTFSSysFileItem(const void* Item);

// A run of device sectors in 64 bits: the records of a volume past 2^32 sectors lie there.
struct TSectorSpan {
  TSector LCN = 0;  // first sector
  UInt64 Size = 0;  // sectors
  bool operator==(const TSectorSpan&) const = default;
};
using TSectorSpans = std::vector<TSectorSpan>;

// Registers the files root (class code 69); the reverse at the end.
void RegisterKWFilesProcessing();
void UnregisterKWFilesProcessing();

}  // namespace kw
