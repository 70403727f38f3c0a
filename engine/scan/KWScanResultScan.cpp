// The scan result node: its lists, counters and flags.
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

const TStaticClass TScanResult::Class = {"TScanResult", CLSCD_ScanResult, 3, "Scan Result", &TStaticRoot::Class,
                                         &CreateStaticObject<TScanResult>};

TScanResult::TScanResult(TStaticTree* Owner) : TStaticRoot(Owner) { Clear(); }

TScanResult::~TScanResult() = default;

void TScanResult::CreateScanLists() {
  Clear();
  FPartitionTables = new TSR_PartitionTables(this);
  FFAT12BootRecords = new TSR_FAT12BootRecords(this);
  FFAT16BootRecords = new TSR_FAT16BootRecords(this);
  FFAT32BootRecords = new TSR_FAT32BootRecords(this);
  FFSInfo = new TSR_FSInfo(this);
  FFATTables = new TSR_FATTables(this);
  FFATFolders = new TSR_FATFolders(this);
  FFATFoldersMeat = new TSR_FATFoldersMeat(this);
  FNTFSBootRecords = new TSR_NTFSBootRecords(this);
  FNTFSFiles = new TSR_NTFSFiles(this);
  FNTFSFolders = new TSR_NTFSFolders(this);
  FNTFSSysFiles = new TSR_NTFSSysFiles(this);
  FNTFSExtendedRecords = new TSR_NTFSExtendedRecords(this);
  FAttrDefParts = new TSR_AttrDefParts(this);
  FUpCaseTables = new TSR_UpCaseTables(this);
  FRCRDRecords = new TSR_RCRDRecords(this);
  FRSTRRecords = new TSR_RSTRRecords(this);
  FINDXRecords = new TSR_INDXRecords(this);
  FRawFiles = new TSR_RawFiles(this);
}

void TScanResult::UpdatePointers() {
  FPartitionTables = nullptr;
  FFAT12BootRecords = nullptr;
  FFAT16BootRecords = nullptr;
  FFAT32BootRecords = nullptr;
  FFSInfo = nullptr;
  FNTFSBootRecords = nullptr;
  FNTFSFiles = nullptr;
  FNTFSExtendedRecords = nullptr;
  FFATFolders = nullptr;
  FFATTables = nullptr;
  FFATFoldersMeat = nullptr;
  FAttrDefParts = nullptr;
  FUpCaseTables = nullptr;
  FRCRDRecords = nullptr;
  FRSTRRecords = nullptr;
  FINDXRecords = nullptr;
  FNTFSFolders = nullptr;
  FNTFSSysFiles = nullptr;
  FRawFiles = nullptr;
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) {
    TStaticLeaf* c = GetChildren(i);
    switch (c->GetClassCode()) {
      case CLSCD_RawFiles: FRawFiles = static_cast<TSR_RawFiles*>(c); break;
      case CLSCD_FSInfo: FFSInfo = static_cast<TSR_FSInfo*>(c); break;
      case CLSCD_PartitionTables: FPartitionTables = static_cast<TSR_PartitionTables*>(c); break;
      case CLSCD_FAT12BootRecords: FFAT12BootRecords = static_cast<TSR_FAT12BootRecords*>(c); break;
      case CLSCD_FAT16BootRecords: FFAT16BootRecords = static_cast<TSR_FAT16BootRecords*>(c); break;
      case CLSCD_FAT32BootRecords: FFAT32BootRecords = static_cast<TSR_FAT32BootRecords*>(c); break;
      case CLSCD_NTFSBootRecords: FNTFSBootRecords = static_cast<TSR_NTFSBootRecords*>(c); break;
      case CLSCD_NTFSFiles: FNTFSFiles = static_cast<TSR_NTFSFiles*>(c); break;
      case CLSCD_NTFSExtendedRecords: FNTFSExtendedRecords = static_cast<TSR_NTFSExtendedRecords*>(c); break;
      case CLSCD_FATFolders: FFATFolders = static_cast<TSR_FATFolders*>(c); break;
      case CLSCD_FATTables: FFATTables = static_cast<TSR_FATTables*>(c); break;
      case CLSCD_FATFoldersMeat: FFATFoldersMeat = static_cast<TSR_FATFoldersMeat*>(c); break;
      case CLSCD_AttrDefParts: FAttrDefParts = static_cast<TSR_AttrDefParts*>(c); break;
      case CLSCD_UpCaseTables: FUpCaseTables = static_cast<TSR_UpCaseTables*>(c); break;
      case CLSCD_RCRDRecords: FRCRDRecords = static_cast<TSR_RCRDRecords*>(c); break;
      case CLSCD_RSTRRecords: FRSTRRecords = static_cast<TSR_RSTRRecords*>(c); break;
      case CLSCD_INDXRecords: FINDXRecords = static_cast<TSR_INDXRecords*>(c); break;
      case CLSCD_NTFSFolders: FNTFSFolders = static_cast<TSR_NTFSFolders*>(c); break;
      case CLSCD_NTFSSysFiles: FNTFSSysFiles = static_cast<TSR_NTFSSysFiles*>(c); break;
      default: break;  // adapter lists and quick-scan records bind nothing
    }
  }
}

void TScanResult::Clear() {
  BeginChanging();
  TStaticRoot::Clear();
  UpdatePointers();
  for (auto& c : FCounters) c.store(0, std::memory_order_relaxed);
  FNeedToCheckDateOfFileDescriptors = true;
  FNeedToCheckTimeOfFileDescriptors = true;
  FDiskSectors = 0;
  FBytesPerSector = 0;
  FMediaByte = 0;
  FLastSector = 0;
  FDiskId.clear();
  FVolumeScan = false;
  FWholeDiskScanned = false;
  FDoneQuickScan = false;
  FDiskFriendlyName.clear();
  FScanId = TGUID{};
  EndChanging();
}

void TScanResult::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  UpdatePointers();
}

// ---- to be built: persistence, report, the scan loops, adapters ----
void TScanResult::SaveToStream(TStream& Stream) const { TStaticRoot::SaveToStream(Stream); }
void TScanResult::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  TStaticRoot::LoadFromStream(Stream, OnGetVersion);
}
void TScanResult::WriteReport(TStaticReport& Report) const { TStaticRoot::WriteReport(Report); }
TQuickScanDriveResult TScanResult::QuickScanDrive(TDrives&, const TItemID&, bool, bool, const TEngineProgress&,
                                                  const TOnGotRunListEvent&, bool&, const TRawFilesCheckersArray&,
                                                  const TScanAdapterClasses&) {
  return qsdrDriveNotFound;
}
bool TScanResult::ScanDrive(TDrives&, const TItemID&, bool, bool, const TEngineProgress&, bool&,
                            const TRawFilesCheckersArray&, const TScanAdapterClasses&) {
  return false;
}
bool TScanResult::QuickScan(Int64, Cardinal, const TItemID&, const std::string&, Byte, TStream64&, bool, bool,
                            const TEngineProgress&, const TOnGotRunListEvent&, const TRawFilesCheckersArray&,
                            const TScanAdapterClasses&) {
  return false;
}
void TScanResult::Scan(Int64, Cardinal, const TItemID&, const std::string&, Byte, bool, TStream64&, bool, bool,
                       const TEngineProgress&, const TRawFilesCheckersArray&, const TScanAdapterClasses&, Cardinal,
                       Cardinal) {}
Integer TScanResult::GetCounterAdapter(Cardinal, Integer) const { return 0; }
void TScanResult::InitFSAdapters(const TScanAdapterClasses&) {}
void TScanResult::FreeFSAdapters() { FFSAdapters.clear(); }
void TScanResult::CleanupNodesAfterScan() {}

}  // namespace kw
