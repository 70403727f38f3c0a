/*
 * Starts and stops the engine's units from one ordered table and picks the carving checkers and
 * file system adapters of an edition. RegisterEngineUnits walks Units from top to bottom and
 * UnregisterEngineUnits walks it back, with Started counting nested callers under Lock.
 * EditionCheckers selects from the registered checkers, so it belongs between the two calls.
 */
#include "engine/startup/KWEngineUnits.h"

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string_view>

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/OleDoc.h"
#include "engine/carving/RCanonCRW.h"
#include "engine/carving/RFujiRAF.h"
#include "engine/carving/RISOMedia.h"
#include "engine/carving/RInDesign.h"
#include "engine/carving/RJPG.h"
#include "engine/carving/RMP3.h"
#include "engine/carving/RMinoltaMRW.h"
#include "engine/carving/RPPM.h"
#include "engine/carving/RTIFFFiles.h"
#include "engine/carving/RWinRar.h"
#include "engine/carving/RX3F.h"
#include "engine/devices/KWDiskCopy.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/filesystems/KWNTfs.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/hfs/adapter/KWHFSAdapter.h"
#include "engine/hfs/files/KWHFSFiles.h"
#include "engine/hfs/partitions/KWHFSPartitions.h"
#include "engine/hfs/scan/KWHFSScanResult.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWRAIDReconstruction.h"
#include "engine/scan/KWScanResult.h"
#include "engine/session/KWEngine.h"

namespace kw {

namespace {

// Fills the End slot of units without a shut-down of their own, so that EndUnits can call every
// entry without testing for null.
void Nothing() {}

struct TUnitSection {
  void (*Start)();
  void (*End)();
};

// Lower layers first. The carving checkers are freed together when the raw recovery unit ends; the
// engine's adapter registry empties when the engine unit ends.
const TUnitSection Units[] = {
    {&RegisterKWBaseClasses, &UnregisterKWBaseClasses},
    {&RegisterKWNTfs, &Nothing},
    {&RegisterKWDrivesInterface, &UnregisterKWDrivesInterface},
    {&RegisterKWDiskImages, &UnregisterKWDiskImages},
    {&RegisterKWRawDiskImages, &UnregisterKWRawDiskImages},
    {&RegisterKWDiskCopy, &UnregisterKWDiskCopy},
    {&RegisterKWRawRecovery, &UnregisterKWRawRecovery},
    {&RegisterRWinRar, &Nothing},
    {&RegisterRCanonCRW, &Nothing},
    {&RegisterRTIFFFiles, &Nothing},
    {&RegisterRJPG, &Nothing},
    {&RegisterRMP3, &Nothing},
    {&RegisterOleDoc, &Nothing},
    {&RegisterRInDesign, &Nothing},
    {&RegisterRISOMedia, &Nothing},
    {&RegisterRFujiRAF, &Nothing},
    {&RegisterRMinoltaMRW, &Nothing},
    {&RegisterRPPM, &Nothing},
    {&RegisterRX3F, &Nothing},
    {&RegisterKWScanResult, &UnregisterKWScanResult},
    {&RegisterKWHFSScanResult, &UnregisterKWHFSScanResult},
    {&RegisterKWPartitions, &UnregisterKWPartitions},
    {&RegisterKWRAIDReconstruction, &UnregisterKWRAIDReconstruction},
    {&RegisterKWHFSPartitions, &UnregisterKWHFSPartitions},
    {&RegisterKWFiles, &UnregisterKWFiles},
    {&RegisterKWFilesProcessing, &UnregisterKWFilesProcessing},
    {&RegisterKWHFSFiles, &UnregisterKWHFSFiles},
    {&RegisterKWEngine, &UnregisterKWEngine},
    {&RegisterKWHFSAdapter, &UnregisterKWHFSAdapter},
};

// Callers may nest start-ups (a module and a test around it); only the first starts the units and only
// the last shut-down ends them, since most units refuse a second registration.
std::mutex Lock;
// Start-ups not yet matched by a shut-down. Read and changed only while Lock is held.
int Started = 0;

// Ends the first Count entries, last one first: a Count of 3 ends Units[2], Units[1] and Units[0].
void EndUnits(size_t Count) {
  while (Count > 0) Units[--Count].End();
}

}  // namespace

void RegisterEngineUnits() {
  std::lock_guard<std::mutex> L(Lock);
  if (Started > 0) {
    ++Started;
    return;
  }
  size_t Done = 0;
  try {
    for (; Done < std::size(Units); ++Done) Units[Done].Start();
  } catch (...) {
    // Done still names the entry whose Start threw, so that one is not ended. If the third entry
    // throws, Done is 2 and the entries 1 and 0 are ended; Started stays 0 and a later call begins
    // afresh.
    EndUnits(Done);
    throw;
  }
  Started = 1;
}

void UnregisterEngineUnits() {
  std::lock_guard<std::mutex> L(Lock);
  // A call without a matching start-up is ignored. From 2 the count drops to 1 and the units stay
  // up; only the step from 1 to 0 goes on. Lock stays held through the wait and the shut-down, so
  // a new start-up cannot slip in between.
  if (Started == 0 || --Started > 0) return;
  // Trees still being freed on their own threads need their classes until they are gone.
  DrainTreeFreeing();
  EndUnits(std::size(Units));
}

TRawFilesCheckersArray EditionCheckers(int ModuleId) {
  TRawFilesCheckersArray Result;
  if (ModuleId == 9) {
    static const char* const Photo[] = {"TJPEGChecker",      "TEXIFChecker",       "TWAVEChecker",
                                        "TAVIChecker",       "TTIFFChecker",       "TCanonCRWChecker",
                                        "TWMVChecker",       "TMP3Checker",        "TISOMediaChecker",
                                        "TFujiRAFChecker",   "TMinoltaMRWChecker", "TPPMImagesChecker",
                                        "TPBMImagesChecker", "TPGMImagesChecker",  "TX3FPhotosChecker"};
    // Looping over the names first gives the result the order of Photo, not that of registration.
    // A name that no registered checker carries is passed over.
    for (const char* Name : Photo)
      for (TRawFileChecker* C : RawFileCheckers())
        if (std::string_view(C->ClassName()) == Name) {
          Result.push_back(C);
          break;
        }
    return Result;
  }
  // Every other id lands here, unknown ones included, and keeps the order of registration. The
  // result holds the registry's own pointers, so it must not be used after the last shut-down.
  for (TRawFileChecker* C : RawFileCheckers())
    if (std::string_view(C->ClassName()) != "TMP3Checker") Result.push_back(C);
  return Result;
}

TFSAdaptersList EditionAdapters(int ModuleId) {
  // An empty list means no extra adapter; any id but these two gets HFS.
  if (ModuleId == 1 || ModuleId == 9) return {};
  return {&HFSAdapter};
}

}  // namespace kw
