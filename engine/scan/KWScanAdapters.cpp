// Scan adapters, their quick-scan record and the space collector.
#include "engine/scan/KWScanAdapters.h"

namespace kw {

const TStaticClass TSL_AdapterQuickScanInfo::Class = {"TSL_AdapterQuickScanInfo", CLSCD_AdapterQuickScanInfo, 0,
                                                      "Adapter quick scan info", &TStaticLeaf::Class,
                                                      &CreateStaticObject<TSL_AdapterQuickScanInfo>};

// ---- to be built ----
bool TCustomScanAdapter::FindRawFileTypes(const std::u16string&, TFileTypeCheckers&) const { return false; }
TSpaceCollector::TSpaceCollector() = default;
void TSpaceCollector::AddRunList(const TRunList&) {}
void TSpaceCollector::GetSpace(TRunList& RunList) { RunList.clear(); }
void RegisterKWScanAdapters() {}
void UnregisterKWScanAdapters() {}

}  // namespace kw
