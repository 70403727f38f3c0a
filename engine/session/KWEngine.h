// The root of one recovery session: the four trees of a recovery (devices, scan result, partitions, files),
// the options that steer the scan, the partition search and the tree builders, and one entry point per
// stage for the job thread. Also the registry of file-system adapter classes that plug into the engine from
// outside the built-in NTFS and FAT code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/devices/KWDrivesEnum.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// ---- File-system adapter classes ---------------------------------------------------------------------
// A file-system adapter class answers five class functions and holds no state: a class reference is a
// pointer to one constant object of the class, and no other object of it is ever made.
class TCustomFSAdapter {
public:
  constexpr TCustomFSAdapter() = default;
  TCustomFSAdapter(const TCustomFSAdapter&) = delete;
  TCustomFSAdapter& operator=(const TCustomFSAdapter&) = delete;

  virtual Cardinal AdapterId() const = 0;
  // The file system it serves, as shown to the user ("HFS+").
  virtual std::string FileSystem() const = 0;
  virtual TScanAdapterClass ScanAdapterClass() const = 0;
  virtual TPartitionsAdapterClass PartitionsAdapterClass() const = 0;
  // None for a file system that brings no files adapter.
  virtual TFilesProcessingAdapterClass FilesProcessingAdapterClass() const = 0;

protected:
  ~TCustomFSAdapter() = default;
};
using TFSAdapterClass = const TCustomFSAdapter*;
// The adapters chosen for one recovery.
using TFSAdaptersList = std::vector<TFSAdapterClass>;

// Appends the class to the registry; registering a class twice lists it twice.
void RegisterFSAdapterClass(TFSAdapterClass AdapterClass);
// The registered classes, in registration order.
TFSAdaptersList GetFSAdapterClasses();
// GetPartitionsAdapterClasses (partition search) and GetFilesProcessingAdapterClasses (files root) answer
// each registered class's partitions and files adapter class, in registry order, once RegisterKWEngine ran.

// ---- The engine ----------------------------------------------------------------------------------------
class TEngine : public TStaticRoot, public IDiskSectorReadErrorHook {
public:
  static const TStaticClass Class;
  // Builds the four children and sets the option defaults.
  explicit TEngine(TStaticTree* Owner = nullptr);
  ~TEngine() override;
  const TStaticClass& GetStaticClass() const override { return Class; }

  // Frees every child, makes new empty device, scan, partitions and files trees (in this order) and resets
  // every option to its default; the read-error handler stays and is handed to the new device tree.
  void Clear() override;
  // Root payload, then the fourteen options and, from version 1 on, the FAT XP option.
  void SaveToStream(TStream& Stream) const override;
  void LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) override;
  // Binds the children read from the stream by class code.
  void OnAfterLoad() override;
  // The children's reports in child order; the engine adds no element of its own.
  void WriteReport(TStaticReport& Report) const override;

  // ---- Stages (job thread only; none takes a lock of its own) ----
  // Builds the device tree and its index.
  void EnumerateDrives(const TOnOpenDiskImageError& OnOpenDiskImageError);
  // False when the device is gone; else the lost-volume search over the whole device.
  bool LostVolumesSearch(const TItemID& ItemID, const TEngineProgress& Progress);
  TQuickScanDriveResult QuickScanDrive(const TItemID& ItemID, const TEngineProgress& Progress,
                                       const TOnGotRunListEvent& OnMap, bool& Cancel,
                                       const TRawFilesCheckersArray& Checkers, const TFSAdaptersList& FSAdapters);
  // The full scan of the whole device; false when the device is gone.
  bool ScanDrive(const TItemID& ItemID, const TEngineProgress& Progress, bool& Cancel,
                 const TRawFilesCheckersArray& Checkers, const TFSAdaptersList& FSAdapters);
  // The streams stay the caller's; either may be none.
  void SearchPartitions(TStream* PhysicalWeights, TStream* LogicalWeights, const TEngineProgress& Progress);
  // Builds the files tree; false when the device of the partitions is gone.
  bool ProcessPartitions(const TEngineProgress& Progress, bool& Cancel);
  // Detaches the files tree (no owner, no root), puts a new empty one in its place and hands the old one over.
  std::unique_ptr<TFiles> RecreateFiles();
  // Stores the handler and hands it to the device tree, whose reads report their errors through it.
  void SetOnDiskSectorReadError(TOnReadSectorError Handler) override;

  // ---- Trees ----
  TDrives* Drives() const { return FDrives; }
  TScanResult* ScanResult() const { return FScanResult; }
  TPartitions* Partitions() const { return FPartitions; }
  TFiles* Files() const { return FFiles; }

  // ---- Options ----
  bool CheckDateOfFileDescriptors() const { return FCheckDateOfFileDescriptors; }
  void SetCheckDateOfFileDescriptors(bool Value) { FCheckDateOfFileDescriptors = Value; }
  bool CheckTimeOfFileDescriptors() const { return FCheckTimeOfFileDescriptors; }
  void SetCheckTimeOfFileDescriptors(bool Value) { FCheckTimeOfFileDescriptors = Value; }
  bool ExtensiveSearch() const { return FExtensiveSearch; }
  void SetExtensiveSearch(bool Value) { FExtensiveSearch = Value; }
  bool UseBootRecords() const { return FUseBootRecords; }
  void SetUseBootRecords(bool Value) { FUseBootRecords = Value; }
  bool CalcEstimatedFATPlaces() const { return FCalcEstimatedFATPlaces; }
  void SetCalcEstimatedFATPlaces(bool Value) { FCalcEstimatedFATPlaces = Value; }
  bool UseNTFilesForVolumeSizeDetection() const { return FUseNTFilesForVolumeSizeDetection; }
  void SetUseNTFilesForVolumeSizeDetection(bool Value) { FUseNTFilesForVolumeSizeDetection = Value; }
  bool UsePartTabsForVolumeSizeDetection() const { return FUsePartTabsForVolumeSizeDetection; }
  void SetUsePartTabsForVolumeSizeDetection(bool Value) { FUsePartTabsForVolumeSizeDetection = Value; }
  bool ForceRAWRecovery() const { return FForceRAWRecovery; }
  void SetForceRAWRecovery(bool Value) { FForceRAWRecovery = Value; }
  bool FATReadWholeCluster() const { return FFATReadWholeCluster; }
  void SetFATReadWholeCluster(bool Value) { FFATReadWholeCluster = Value; }
  bool FATSpecialXPDelFilesCase() const { return FFATSpecialXPDelFilesCase; }
  void SetFATSpecialXPDelFilesCase(bool Value) { FFATSpecialXPDelFilesCase = Value; }
  Int64 MaxRAWFileSize() const { return FMaxRAWFileSize; }
  void SetMaxRAWFileSize(Int64 Value) { FMaxRAWFileSize = Value; }
  bool DefaultUseFAT1() const { return FDefaultUseFAT1; }
  void SetDefaultUseFAT1(bool Value) { FDefaultUseFAT1 = Value; }
  bool DefaultUseFAT2() const { return FDefaultUseFAT2; }
  void SetDefaultUseFAT2(bool Value) { FDefaultUseFAT2 = Value; }
  bool DefaultUseMFT() const { return FDefaultUseMFT; }
  void SetDefaultUseMFT(bool Value) { FDefaultUseMFT = Value; }
  bool DefaultUseMFTAsFilesFilter() const { return FDefaultUseMFTAsFilesFilter; }
  void SetDefaultUseMFTAsFilesFilter(bool Value) { FDefaultUseMFTAsFilesFilter = Value; }
  const TOnReadSectorError& OnDiskSectorReadError() const { return FOnDiskSectorReadError; }

  // Where the enumeration looks for devices (not stored): the machine's by default; tests and the image-only
  // editions point it elsewhere or turn discovery off.
  const TEnumOptions& EnumOptions() const { return FEnumOptions; }
  void SetEnumOptions(TEnumOptions Value) { FEnumOptions = std::move(Value); }

private:
  void CreateChildren();
  void ResetOptions();
  static TScanAdapterClasses ScanAdapterClassesOf(const TFSAdaptersList& FSAdapters);

  TDrives* FDrives = nullptr;
  TScanResult* FScanResult = nullptr;
  TPartitions* FPartitions = nullptr;
  TFiles* FFiles = nullptr;
  bool FCheckDateOfFileDescriptors = true;
  bool FCheckTimeOfFileDescriptors = true;
  bool FExtensiveSearch = false;
  bool FUseBootRecords = true;
  bool FCalcEstimatedFATPlaces = false;
  bool FUseNTFilesForVolumeSizeDetection = true;
  bool FUsePartTabsForVolumeSizeDetection = false;
  bool FForceRAWRecovery = false;
  bool FFATReadWholeCluster = true;
  bool FFATSpecialXPDelFilesCase = false;
  Int64 FMaxRAWFileSize = 50000000;
  bool FDefaultUseFAT1 = true;
  bool FDefaultUseFAT2 = true;
  bool FDefaultUseMFT = true;
  bool FDefaultUseMFTAsFilesFilter = true;
  TOnReadSectorError FOnDiskSectorReadError;
  TEnumOptions FEnumOptions;
  bool FLoading = false;  // the stream brings the children: Clear makes none
};

// Enters the engine class in the class registry and makes the adapter registry the source of the partition
// search's and the files root's adapter classes; the reverse empties the registry.
void RegisterKWEngine();
void UnregisterKWEngine();

}  // namespace kw
