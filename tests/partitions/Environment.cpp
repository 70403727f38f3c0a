#include <gtest/gtest.h>

#include "engine/devices/KWDrivesInterface.h"
#include "engine/partitions/KWPartitions.h"

namespace {
class PartitionsEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWScanResult();
    kw::RegisterKWPartitions();
  }
  void TearDown() override {
    kw::UnregisterKWPartitions();
    kw::UnregisterKWScanResult();
    kw::UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PartitionsEnvironment);
}  // namespace
