// Damaged session files must be refused with an error code, never crash, hang or allocate wildly: the header,
// the deflated or plain tree, the resume choice on what loads, and a loaded session saved and read again.
#include <cstdint>
#include <vector>

#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/session/KWSessionFile.h"

using namespace kw;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterKWBaseClasses();
  RegisterKWDrivesInterface();
  RegisterKWDiskImages();
  RegisterKWRawDiskImages();
  RegisterKWDiskCopy();
  RegisterKWScanResult();
  RegisterKWPartitions();
  RegisterKWFiles();
  RegisterKWFilesProcessing();
  RegisterKWEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TMemoryStream In(std::vector<Byte>(Data, Data + Size));
  Integer Position = 0, SessionId = 0;
  std::string Description;
  if (ReadSessionHeader(In, Position, SessionId, Description) != 0) return 0;
  TSessionResume Resume;
  if (!ChooseSessionResume(Position, false, 1, Resume)) return 0;
  std::unique_ptr<TEngine> Engine;
  if (ReadSessionTree(In, Engine, {}) != 0) {
    if (Engine) __builtin_trap();  // a refused tree leaves no engine
    return 0;
  }
  ChooseSessionResume(Position, Engine->Drives()->GetLostVolumesCount() > 0, 8, Resume);
  std::unique_ptr<TFiles> Detached = Engine->RecreateFiles();
  Engine->Partitions()->Clear();
  TMemoryStream Out;
  if (WriteSessionHeader(Out, Position, Description, SessionId) != 0 || WriteSessionTree(Out, *Engine, {}) != 0)
    __builtin_trap();
  Out.Seek64(0, soFromBeginning);
  std::unique_ptr<TEngine> Again;
  if (ReadSessionHeader(Out, Position, SessionId, Description) != 0 || ReadSessionTree(Out, Again, {}) != 0)
    __builtin_trap();  // what this engine writes it reads back
  return 0;
}
