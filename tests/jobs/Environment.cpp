/*
 * Registers the kw class sets once before the first test and unregisters them after the last,
 * through a global GoogleTest environment that a namespace-scope initializer adds, so no test has
 * to call it; GoogleTest owns and deletes the object.
 */
#include <gtest/gtest.h>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/jobs/KWClientThread.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/session/KWEngine.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"

namespace {
class JobsEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWDrivesInterface();
    kw::RegisterKWDiskImages();
    kw::RegisterKWRawDiskImages();
    kw::RegisterKWScanResult();
    kw::RegisterKWPartitions();
    kw::RegisterKWFiles();
    kw::RegisterKWFilesProcessing();
    kw::RegisterKWEngine();
  }
  void TearDown() override {
    // Comes first, while everything SetUp registered is still in place.
    kw::DrainTreeFreeing();
    // From here the calls mirror SetUp in exact reverse, so a registration added there needs its
    // counterpart at the mirrored position.
    kw::UnregisterKWEngine();
    kw::UnregisterKWFilesProcessing();
    kw::UnregisterKWFiles();
    kw::UnregisterKWPartitions();
    kw::UnregisterKWScanResult();
    kw::UnregisterKWRawDiskImages();
    kw::UnregisterKWDiskImages();
    kw::UnregisterKWDrivesInterface();
    kw::UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JobsEnvironment);
}  // namespace
