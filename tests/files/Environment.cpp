/*
 * Registers the engine's classes once before the first test of this program runs and unregisters
 * them after the last, so the tests themselves need not.
 */
#include <gtest/gtest.h>

#include "engine/devices/KWDiskImages.h"
#include "engine/devices/KWDrivesInterface.h"
#include "engine/devices/KWRawDiskImages.h"
#include "engine/partitions/KWPartitions.h"
#include "engine/files/KWFiles.h"
#include "engine/files/KWFilesProcessing.h"

namespace {
// GoogleTest takes ownership of the instance handed to AddGlobalTestEnvironment and deletes it
// itself, so nothing here may.
class FilesEnvironment : public ::testing::Environment {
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
  }
  // Exact reverse of SetUp, base classes last; a registration added there needs its counterpart at
  // the mirrored place here.
  void TearDown() override {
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
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FilesEnvironment);
}  // namespace
