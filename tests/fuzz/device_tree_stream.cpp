// Damaged session streams of the device tree must fail with an exception, never crash or allocate wildly.
#include <cstdint>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"

// libFuzzer calls this once per process, before the first input, so the registrations are not
// repeated for each run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kw::RegisterKWBaseClasses();
  kw::RegisterKWDrivesInterface();
  kw::RegisterKWDiskImages();
  kw::RegisterKWRawDiskImages();
  kw::RegisterKWDiskCopy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  kw::TMemoryStream m(std::vector<kw::Byte>(Data, Data + Size));
  try {
    kw::TStaticReader reader(m);
    auto top = reader.Read();
    // The cast gives null both for an empty result and for a root of another class, so such
    // streams end here; drives is borrowed from top.
    if (auto* drives = dynamic_cast<kw::TDrives*>(top.get()))
      for (int i = 0; i < drives->GetCount(); ++i) {
        // Results are dropped: only a crash counts, and a kw::Exception from one getter also skips
        // the remaining drives.
        drives->GetFriendlyName(i);
        drives->GetSectorsCount(i);
        drives->GetItemIndexById(drives->GetItemIdByIndex(i));
        drives->GetLocationStr(i);
        drives->GetVolumesStr(i);
        drives->GetExtentList(i);
      }
  } catch (const kw::Exception&) {
  }
  return 0;
}
