/*
 * Registers the engine's classes before the first test of the program runs and unregisters them
 * after the last, in exactly the reverse order. A static initializer hands the environment to
 * googletest, which owns it from then on and calls both methods. RegisterKWHFSPartitions is not
 * among the calls, so a test that needs it makes its own.
 */
#include <gtest/gtest.h>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/partitions/KWRAIDReconstruction.h"
#include "engine/hfs/scan/KWHFSScanResult.h"

namespace {
class PartitionsEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWDrivesInterface();
    kw::RegisterKWDiskImages();
    kw::RegisterKWRawDiskImages();
    kw::RegisterKWScanResult();
    kw::RegisterKWPartitions();
    kw::RegisterKWHFSScanResult();
    kw::RegisterKWRAIDReconstruction();
  }
  void TearDown() override {
    kw::UnregisterKWRAIDReconstruction();
    kw::UnregisterKWHFSScanResult();
    kw::UnregisterKWPartitions();
    kw::UnregisterKWScanResult();
    kw::UnregisterKWRawDiskImages();
    kw::UnregisterKWDiskImages();
    kw::UnregisterKWDrivesInterface();
    kw::UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PartitionsEnvironment);
}  // namespace
