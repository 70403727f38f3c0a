#include <gtest/gtest.h>

#include "engine/scan/KWFiles.h"

namespace {
class FilesEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWFiles();
  }
  void TearDown() override {
    kw::UnregisterKWFiles();
    kw::UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FilesEnvironment);
}  // namespace
