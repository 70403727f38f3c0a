// The scan result node: its lists, counters and flags.
#include "engine/scan/KWScanAdapters.h"
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

#include <cstdio>

#include "engine/foundation/KWUtils.h"

namespace kw {

// The 3 is the stream version. LoadFromStream reads the later fields by it, so a new stored field
// needs a higher number and its own version test there.
const TStaticClass TScanResult::Class = {"TScanResult", CLSCD_ScanResult, 3, "Scan Result", &TStaticRoot::Class,
                                         &CreateStaticObject<TScanResult>};

// Makes the same C++ type as the plain class. The flag is the sole difference: it tells
// LoadFromStream that the high words of the two sector numbers follow at the end of the payload.
TStaticLeaf* CreateWideScanResult(TStaticTree* Owner) {
  auto* result = new TScanResult(Owner);
  result->FWideStored = true;
  return result;
}

// A second class code for the same type, used for sector numbers that need more than 32 bits. Its
// own version plays no part in the load, which asks for the version of Class.
const TStaticClass TScanResult::WideClass = {"TScanResult", CLSCD_ScanResultWide, 0, "Scan Result",
                                             &TScanResult::Class, &CreateWideScanResult};

// Leaves the list pointers null. The lists come either from CreateScanLists for a new scan or from
// the stream, so a loaded result gets no empty duplicates.
TScanResult::TScanResult(TStaticTree* Owner) : TStaticRoot(Owner) { Clear(); }

TScanResult::~TScanResult() = default;

// Prepares the node for a new scan: the old content goes first, then each list is created with
// this node as its owner. The fields are mere shortcuts to these children.
void TScanResult::CreateScanLists() {
  Clear();
  // The flag matters just to a load. Clear does not touch it, so it is dropped here.
  FWideStored = false;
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

// Rebinds the shortcut fields to the children now in the tree. Everything is set to null first, so
// a list that is absent, for instance because it was empty and removed before saving, reads as
// null and not as a stale address. Code using these fields must allow for null.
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
    // The class code alone decides the unchecked cast, so each code must belong to exactly the
    // type named beside it. If two children share a code, the later one is bound.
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

// Returns the node to its state before any scan. The inherited Clear must run before
// UpdatePointers, which would otherwise bind the fields again to children about to go.
void TScanResult::Clear() {
  BeginChanging();
  TStaticRoot::Clear();
  UpdatePointers();
  // Relaxed order is enough because each counter is an independent tally and no other data is
  // published through it.
  for (auto& c : FCounters) c.store(0, std::memory_order_relaxed);
  FNeedToCheckDateOfFileDescriptors = true;
  FNeedToCheckTimeOfFileDescriptors = true;
  FDiskSectors = 0;
  // Zero means not known yet; a load from an older session puts 512 here instead.
  FBytesPerSector = 0;
  FMediaByte = 0;
  FLastSector = 0;
  FDiskId.clear();
  FVolumeScan = false;
  FWholeDiskScanned = false;
  FDoneQuickScan = false;
  FNTFSWalkReaders.Clear();
  FDiskFriendlyName.clear();
  FScanId = TGUID{};
  EndChanging();
}

// Runs once the children have been loaded, which is the first moment the fields can be bound to
// them.
void TScanResult::OnAfterLoad() {
  TStaticRoot::OnAfterLoad();
  UpdatePointers();
}

// ---- Session payload ----

void TScanResult::SaveToStream(TStream& Stream) const {
  // The order of the writes is the session format, and LoadFromStream must follow it step by step.
  // Fields of later versions come after the older ones, so an old session is simply a shorter
  // payload.
  TStaticRoot::SaveToStream(Stream);
  // The low words; the wide class adds the high words at the end.
  StreamWriteInteger(Stream, static_cast<Cardinal>(FDiskSectors & 0xFFFFFFFFu));
  StreamWriteInteger(Stream, static_cast<Cardinal>(FLastSector & 0xFFFFFFFFu));
  StreamWriteItemId(Stream, FDiskId);
  // The same list, in the same order, stands in LoadFromStream. The two counters of deleted files
  // are missing from it because they exist only from version 2 on and are written further down.
  for (TScanCounter c : {scPartitionTables, scFATBootRecords, scFATFolders, scFATFolderParts, scFATFiles,
                         scNTFSFileRecords, scNTFSBootRecords, scNTFSFiles, scFileSignatures})
    StreamWriteInteger(Stream, GetCounter(c));
  StreamWriteBoolean(Stream, FNeedToCheckDateOfFileDescriptors);
  StreamWriteBoolean(Stream, FNeedToCheckTimeOfFileDescriptors);
  StreamWriteBoolean(Stream, FVolumeScan);
  StreamWriteBoolean(Stream, FWholeDiskScanned);
  StreamWriteByte(Stream, FMediaByte);
  StreamWriteGUID(Stream, FScanId);
  StreamWriteString(Stream, FDiskFriendlyName);
  StreamWriteBoolean(Stream, FDoneQuickScan);
  StreamWrite_QSInfo(Stream, FQuickScanInfo);
  StreamWriteInteger(Stream, GetCounter(scFATDeletedFiles));
  StreamWriteInteger(Stream, GetCounter(scNTFSDeletedFiles));
  StreamWriteInteger(Stream, FBytesPerSector);
  // The class reported for this node decides, so the extra words are present exactly when the
  // stored class code is the wide one. For 5000000000 sectors the low word is 705032704 and the
  // high word 1.
  if (&GetStaticClass() == &WideClass) {
    StreamWriteInteger(Stream, static_cast<Cardinal>(FDiskSectors >> 32));
    StreamWriteInteger(Stream, static_cast<Cardinal>(FLastSector >> 32));
  }
}

// Everything is read between BeginChanging and EndChanging, on the failing path too. If the stream
// throws, the fields read so far keep their new values and the exception goes on to the caller.
void TScanResult::LoadFromStream(TStream& Stream, const TOnGetClassVersion& OnGetVersion) {
  BeginChanging();
  try {
    TStaticRoot::LoadFromStream(Stream, OnGetVersion);
    // The cast to Cardinal comes before the widening. Without it a low word of 0x80000000 or more
    // would be sign-extended, and the high word could no longer be joined in by OR.
    FDiskSectors = static_cast<Cardinal>(StreamReadInteger(Stream));
    FLastSector = static_cast<Cardinal>(StreamReadInteger(Stream));
    FDiskId = StreamReadItemId(Stream);
    for (TScanCounter c : {scPartitionTables, scFATBootRecords, scFATFolders, scFATFolderParts, scFATFiles,
                           scNTFSFileRecords, scNTFSBootRecords, scNTFSFiles, scFileSignatures})
      FCounters[c].store(StreamReadInteger(Stream), std::memory_order_relaxed);
    FNeedToCheckDateOfFileDescriptors = StreamReadBoolean(Stream);
    FNeedToCheckTimeOfFileDescriptors = StreamReadBoolean(Stream);
    FVolumeScan = StreamReadBoolean(Stream);
    FWholeDiskScanned = StreamReadBoolean(Stream);
    FMediaByte = StreamReadByte(Stream);
    FScanId = StreamReadGUID(Stream);
    // From here to the version test, values are set for fields an older session may lack, so
    // nothing from earlier content of the node survives the load.
    FBytesPerSector = 512;
    FDiskFriendlyName.clear();
    FDoneQuickScan = false;
    FQuickScanInfo = TQSFileSystemInfo{};
    FCounters[scFATDeletedFiles].store(0, std::memory_order_relaxed);
    FCounters[scNTFSDeletedFiles].store(0, std::memory_order_relaxed);
    // Without a version source the stream is taken to be of the current version.
    const Word version = OnGetVersion ? OnGetVersion(Class) : Class.Version;
    if (version >= 1) {
      FDiskFriendlyName = StreamReadString(Stream);
      FDoneQuickScan = StreamReadBoolean(Stream);
      StreamRead_QSInfo(Stream, FQuickScanInfo);
    }
    if (version >= 2) {
      FCounters[scFATDeletedFiles].store(StreamReadInteger(Stream), std::memory_order_relaxed);
      FCounters[scNTFSDeletedFiles].store(StreamReadInteger(Stream), std::memory_order_relaxed);
    }
    if (version >= 3) FBytesPerSector = Cardinal(StreamReadInteger(Stream));
    // These words close the payload, so they can be read only after the fields that depend on the
    // version. The upper halves are still zero here, which the OR relies on.
    if (FWideStored) {
      FDiskSectors |= TSector(static_cast<Cardinal>(StreamReadInteger(Stream))) << 32;
      FLastSector |= TSector(static_cast<Cardinal>(StreamReadInteger(Stream))) << 32;
      FWideStored = false;  // from here on the values tell
    }
  } catch (...) {
    // Keeps BeginChanging and EndChanging paired before the exception leaves.
    EndChanging();
    throw;
  }
  EndChanging();
}

// ---- Report ----

void TScanResult::WriteReport(TStaticReport& Report) const {
  // Writes Value as it is, without escaping. Text that may hold markup characters has to be made
  // valid first, as is done for the disk name.
  auto line = [&](const char* Tag, const std::string& Value) {
    Report.WriteLn(std::string("<") + Tag + ">" + Value + "</" + Tag + ">");
  };
  Report.WriteLn("<ScanResult>");
  line("ScanId", GUIDToText(FScanId));
  Report.WriteLn("<options>");
  line("CheckDateOfFileDescriptors", BoolToStr(FNeedToCheckDateOfFileDescriptors));
  line("CheckTimeOfFileDescriptors", BoolToStr(FNeedToCheckTimeOfFileDescriptors));
  Report.WriteLn("</options>");
  Report.WriteLn("<diskInfo>");
  line("volumeScan", BoolToStr(FVolumeScan));
  line("quickScan", BoolToStr(FDoneQuickScan));
  line("wholeDiskScanned", BoolToStr(FWholeDiskScanned));
  line("sectorsCount", std::to_string(FDiskSectors));
  line("lastScannedSector", std::to_string(FLastSector));
  // Two hexadecimal digits and the terminator: a media byte of 248 gives F8.
  char media[3];
  std::snprintf(media, sizeof media, "%02X", unsigned(FMediaByte));
  line("mediaByte", media);
  line("diskID", ItemIdToStr(FDiskId));
  // The name comes from the device and may hold anything.
  line("diskName", TStaticReport::XMLValidateStr(Utf8ToWide(FDiskFriendlyName)));
  Report.WriteLn("</diskInfo>");
  // The quick-scan record has a meaning only after a quick scan, so it is left out otherwise.
  if (FDoneQuickScan) WriteReport_QSInfo(Report, FQuickScanInfo);
  Report.WriteLn("<counters>");
  // The order here affects the report alone, not the session format, so each count of deleted
  // files can stand beside its file count.
  static const std::pair<TScanCounter, const char*> kTags[] = {
      {scPartitionTables, "PartitionTables"}, {scFATBootRecords, "FATBootRecords"},
      {scFATFolders, "FATFolders"},           {scFATFolderParts, "FATFolderParts"},
      {scFATFiles, "FATFiles"},               {scFATDeletedFiles, "FATDelFiles"},
      {scNTFSFileRecords, "NTFSFileRecords"}, {scNTFSBootRecords, "NTFSBootRecords"},
      {scNTFSFiles, "NTFSFiles"},             {scNTFSDeletedFiles, "NTFSDelFiles"},
      {scFileSignatures, "FileSignatures"}};
  for (const auto& [counter, tag] : kTags) line(tag, std::to_string(GetCounter(counter)));
  Report.WriteLn("</counters>");
  for (Integer i = 0, n = GetChildrensCount(); i < n; ++i) GetChildren(i)->WriteReport(Report);
  Report.WriteLn("</ScanResult>");
}

// ---- Adapters ----

void TScanResult::InitFSAdapters(const TScanAdapterClasses& FSAdapters) {
  // The new adapters are built in a local list without the lock, so GetCounterAdapter is not held
  // up by their creation and never sees a half-filled list.
  std::vector<std::unique_ptr<TCustomScanAdapter>> made;
  // A null class, or one without a Create function, simply contributes no adapter.
  for (TScanAdapterClass c : FSAdapters)
    if (c && c->Create) made.push_back(c->Create(*this));
  {
    std::lock_guard<std::mutex> g(FFSAdaptersLock);
    // After the swap the local list holds the former adapters, which are then destroyed outside
    // the lock.
    made.swap(FFSAdapters);
  }
  made.clear();  // adapters of an earlier scan, should any be left
  // Runs after the former adapters are gone, so two generations never add their subnodes side by
  // side.
  for (const auto& a : FFSAdapters) a->CreateScanResultSubnodes();
}

// Empties the list under the lock and destroys the adapters afterwards. From the swap on,
// GetCounterAdapter finds none and returns 0.
void TScanResult::FreeFSAdapters() {
  std::vector<std::unique_ptr<TCustomScanAdapter>> gone;
  {
    std::lock_guard<std::mutex> g(FFSAdaptersLock);
    gone.swap(FFSAdapters);
  }
  // Freed outside the lock: no reader can still be inside one of them.
}

// The lock is held during the call into the adapter, so FreeFSAdapters cannot destroy it
// meanwhile. The result 0 may mean a count of zero, an unknown AdapterId or adapters already
// freed. With equal ids the first adapter answers.
Integer TScanResult::GetCounterAdapter(Cardinal AdapterId, Integer Index) const {
  std::lock_guard<std::mutex> g(FFSAdaptersLock);
  for (const auto& a : FFSAdapters)
    if (a->AdapterId() == AdapterId) return Integer(a->GetCounterValue(Index));
  return 0;
}

// ---- Clean-up ----

bool CleanupNodes(TSR_Nodes* List) {
  for (;;) {
    if (List->GetTotalItemsCount() == 0) {
      delete List;
      return false;
    }
    const Integer n = List->GetChildrensCount();
    if (n > 1) {
      // Goes backwards because a deletion moves the later children down by one index.
      for (Integer i = n; i-- > 0;) {
        TStaticLeaf* c = List->GetChildren(i);
        if (auto* node = dynamic_cast<TST_IntermediateNode*>(c); node && node->GetCount() == 0) delete c;
        else if (auto* leaf = dynamic_cast<TSL_Array*>(c); leaf && leaf->GetCount() == 0) delete c;
      }
      return true;
    }
    TStaticLeaf* c = List->GetChildren(0);
    if (auto* node = dynamic_cast<TST_IntermediateNode*>(c)) {
      TSL_Array* leaf = node->Leaf();
      // Only its node stores the high words of a leaf past 2^32.
      if (leaf && leaf->HasHighWords()) return true;
      // The leaf is moved to the list before its node is deleted, otherwise it would go with the
      // node. An empty leaf is left to do just that. The next pass meets the moved leaf as the
      // only child and keeps it.
      if (leaf && leaf->GetCount() > 0) leaf->SetOwner(List);
      delete node;
      continue;
    }
    if (auto* leaf = dynamic_cast<TSL_Array*>(c); leaf && leaf->GetCount() == 0) {
      delete leaf;
      continue;
    }
    return true;
  }
}

// Cleans the lists directly under this node, then those one level deeper, under each raw file
// type. All the indexes advance only past a child that stays: after a deletion the next child has
// moved into the same place.
void TScanResult::CleanupNodesAfterScan() {
  for (Integer i = 0; i < GetChildrensCount();) {
    TStaticLeaf* c = GetChildren(i);
    if (auto* list = dynamic_cast<TSR_Nodes*>(c)) {
      // False means the list is gone and index i already names its successor.
      if (CleanupNodes(list)) ++i;
      continue;
    }
    if (c->GetClassCode() == CLSCD_RawFiles) {
      for (Integer k = 0; k < c->GetChildrensCount();) {
        auto* type = dynamic_cast<TStaticTree*>(c->GetChildren(k));
        // Children other than raw file types are passed over untouched.
        if (!type || type->GetClassCode() != CLSCD_RawFileType) {
          ++k;
          continue;
        }
        for (Integer j = 0; j < type->GetChildrensCount();) {
          auto* list = dynamic_cast<TSR_Nodes*>(type->GetChildren(j));
          if (!list || CleanupNodes(list)) ++j;
        }
        // A type whose lists have all been removed goes too. The node above it stays, even without
        // types.
        if (type->GetChildrensCount() == 0) delete type;
        else ++k;
      }
    }
    ++i;
  }
}

}  // namespace kw
