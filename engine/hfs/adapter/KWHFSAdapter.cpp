// The HFS descriptor and the start-up of the HFS units.
#include "engine/hfs/adapter/KWHFSAdapter.h"

#include "engine/hfs/files/KWHFSFilesProcessing.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"

namespace kw {

const THFSAdapter HFSAdapter;

Cardinal THFSAdapter::AdapterId() const { return HFS_ADAPTER_ID; }
TScanAdapterClass THFSAdapter::ScanAdapterClass() const { return &THFSScanFSAdapter::Info; }
TPartitionsAdapterClass THFSAdapter::PartitionsAdapterClass() const { return &THFSPartitionsAdapter::Info; }
TFilesProcessingAdapterClass THFSAdapter::FilesProcessingAdapterClass() const { return &THFSFilesFSAdapter::Info; }

namespace {
int RegisterCount = 0;
}

void RegisterKWHFSAdapter() {
  if (RegisterCount++ > 0) return;
  RegisterFSAdapterClass(&HFSAdapter);
}

// The engine's registry holds no way to take one class out; it empties with UnregisterKWEngine.
void UnregisterKWHFSAdapter() {
  if (RegisterCount > 0) --RegisterCount;
}

}  // namespace kw
