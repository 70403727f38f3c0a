#include "DevicesTestSupport.h"

// One registration for the whole test program, as the deliverable's start-up does it.
static ::testing::Environment* const kDevicesEnvironment =
    ::testing::AddGlobalTestEnvironment(new kwtest::DevicesEnvironment);
