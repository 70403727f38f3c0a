// The engine units a benchmark that builds its engine by hand registers, lower layers first, up to the layer it
// reads: a disk image's partitions, or the files on them (what a files tree's build needs).
#pragma once

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/scan/KWScanResult.h"

namespace kwbench {

enum class TBenchUnits { Partitions, Files };

inline void RegisterBenchUnits(TBenchUnits Upto) {
  kw::RegisterKWBaseClasses();
  kw::RegisterKWDrivesInterface();
  kw::RegisterKWDiskImages();
  kw::RegisterKWRawDiskImages();
  kw::RegisterKWScanResult();
  kw::RegisterKWPartitions();
  if (Upto == TBenchUnits::Partitions) return;
  kw::RegisterKWFiles();
  kw::RegisterKWFilesProcessing();
}

}  // namespace kwbench
