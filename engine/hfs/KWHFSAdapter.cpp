// The HFS descriptor and the start-up of the HFS units.
#include "engine/hfs/KWHFSAdapter.h"

#include "engine/hfs/KWHFSFiles.h"
#include "engine/hfs/KWHFSFilesProcessing.h"
#include "engine/hfs/KWHFSPartitions.h"
#include "engine/hfs/KWHFSScanResult.h"

namespace kw {

// Ties HFS to the engine: one constant descriptor hands out the scan, partitions and files class
// references, and a counted register/unregister pair sets the units up on the first call and takes
// them down on the last.
const THFSAdapter HFSAdapter;

Cardinal THFSAdapter::AdapterId() const { return HFS_ADAPTER_ID; }
TScanAdapterClass THFSAdapter::ScanAdapterClass() const { return &THFSScanFSAdapter::Info; }
TPartitionsAdapterClass THFSAdapter::PartitionsAdapterClass() const { return &THFSPartitionsAdapter::Info; }
TFilesProcessingAdapterClass THFSAdapter::FilesProcessingAdapterClass() const { return &THFSFilesFSAdapter::Info; }

namespace {
int RegisterCount = 0;
}

void RegisterKWHFSAdapter() {
  // The old count is tested, so nested calls only add to it.
  if (RegisterCount++ > 0) return;
  RegisterKWHFSScanResult();
  RegisterKWHFSPartitions();
  RegisterKWHFSFiles();
  RegisterFSAdapterClass(&HFSAdapter);
}

void UnregisterKWHFSAdapter() {
  // Testing zero first keeps a surplus call from making the count negative. After two
  // registrations, the first call leaves 1 and returns; the second reaches 0 and undoes the units
  // in reverse order.
  if (RegisterCount == 0 || --RegisterCount > 0) return;
  UnregisterKWHFSFiles();
  UnregisterKWHFSPartitions();
  UnregisterKWHFSScanResult();
}

}  // namespace kw
