// A damaged stored RAID reconstruction must be refused with a stream error, never crash, hang or allocate
// wildly; what loads must recompute its configurations and be stored and read back the same.
#include <cstdint>
#include <vector>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/partitions/KWRAIDReconstruction.h"

using namespace kw;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWScanResult();
  RegisterKWRAIDReconstruction();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const auto version = [](const TStaticClass& C) { return C.Version; };
  TMemoryStream In(std::vector<Byte>(Data, Data + Size));
  TRAIDReconstruction R;
  try {
    R.LoadFromStream(In, version);
  } catch (const Exception&) {
    return 0;
  }
  TMemoryStream Out;
  R.SaveToStream(Out);
  Out.Seek64(0, soFromBeginning);
  TRAIDReconstruction Again;
  Again.LoadFromStream(Out, version);  // what this node writes it reads back
  if (Again.GetConfigsCount() != R.GetConfigsCount() || Again.GetDrivesCount() != R.GetDrivesCount())
    __builtin_trap();
  R.FindConfigurations(nullptr);
  return 0;
}
