// The raw files node. Until carving joins the scan it builds no types and finds nothing.
#include "engine/scan/KWScanRawFiles.h"

namespace kw {

const TStaticClass TSR_RawFiles::Class = {"TSR_RawFiles", CLSCD_RawFiles, 0, "RAW Files", &TStaticRoot::Class,
                                          &CreateStaticObject<TSR_RawFiles>};

void TSR_RawFiles::CreateFileTypes(const TRawFilesCheckersArray&) { Clear(); }
bool TSR_RawFiles::CheckBufferAndAdd(Cardinal, Cardinal, Byte*, Integer, Cardinal, TStream64*, std::atomic<Integer>&) {
  return false;
}
bool TSR_RawFiles::CheckFATFileExtension(Cardinal, const Byte*) { return false; }
bool TSR_RawFiles::CheckNTFSFileExtension(Cardinal, Cardinal, TNTFSFileReader&) { return false; }
void TSR_RawFiles::Finalize(Cardinal, std::atomic<Integer>&) {}

}  // namespace kw
