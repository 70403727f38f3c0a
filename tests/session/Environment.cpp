// The base classes and the scan lists for the whole program; each suite registers the rest of the tree.
#include <gtest/gtest.h>

#include "engine/foundation/KWBaseClasses.h"
#include "engine/scan/KWScanResult.h"

namespace {
class SessionEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    kw::RegisterKWBaseClasses();
    kw::RegisterKWScanResult();
  }
  void TearDown() override {
    kw::UnregisterKWScanResult();
    kw::UnregisterKWBaseClasses();
  }
};
::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);
}  // namespace
