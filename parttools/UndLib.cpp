/*
 * Defines the library handle and the procedure variables, all null at the start, and closes the
 * library on unload.
 */
#include "parttools/UndLib.h"

#include <dlfcn.h>

namespace kw::morrowcap {

void* FsLibHandle = nullptr;
TFsStop FsStop = nullptr;
TFsGetFsItemsCnt FsGetFsItemsCnt = nullptr;
TFsGetFsItemInfo FsGetFsItemInfo = nullptr;
TFsPauseScan FsPauseScan = nullptr;
TFsResumeScan FsResumeScan = nullptr;
TCdfsGetCdDrivesCnt CdfsGetCdDrivesCnt = nullptr;
TCdfsGetCdDriveInfo CdfsGetCdDriveInfo = nullptr;
TCdFsGetKnownBlocksCnt CdFsGetKnownBlocksCnt = nullptr;
TCdFsGetKnownBlockType CdFsGetKnownBlockType = nullptr;

void UnLoadFsAdapterLib() {
  if (FsLibHandle) dlclose(FsLibHandle);
  // With the handle cleared, a second unload does not close it twice.
  FsLibHandle = nullptr;
}

void UnLoadDividedeLibs() { UnLoadFsAdapterLib(); }

}  // namespace kw::morrowcap
