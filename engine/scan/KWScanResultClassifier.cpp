// The sector classifier and the quick scans of NTFS and FAT volumes.
#include "engine/scan/KWScanRawFiles.h"
#include "engine/scan/KWScanResult.h"

namespace kw {

// ---- to be built ----
bool TScanResult::RecognizeSector(Cardinal, TRecognitionContextData&) { return false; }
bool TScanResult::QuickScanNTFS(Cardinal, Cardinal, Cardinal, Int64, Int64, TStream64&, Byte*, TRunList& Used,
                                const TEngineProgress&) {
  Used.clear();
  return false;
}
bool TScanResult::QuickScanFAT(TFATKind, Cardinal, Cardinal, Cardinal, Cardinal, Cardinal, Cardinal, Cardinal,
                               Cardinal, TStream64&, Byte*, TRunList& Used, const TEngineProgress&) {
  Used.clear();
  return false;
}
void TScanResult::ScanFATFolder(TRunList, TScanFATFoldersTreeData&) {}
void TScanResult::QuickScan_OnNTFSFile(TAVLTree&, TNTFSFileReader&) {}

}  // namespace kw
