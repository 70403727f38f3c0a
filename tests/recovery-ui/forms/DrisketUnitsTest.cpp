// The module's start-up registers every engine unit: each class code of the session files is found, the
// HFS adapter and the carving checkers are there, and shut-down takes all of it away again.
#include <gtest/gtest.h>

#include <set>

#include "engine/carving/KWRawRecovery.h"
#include "engine/carving/RX3F.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/session/KWEngine.h"
#include "recovery-ui/DrisketUnits.h"

namespace {

using namespace kw;

// Codes no stored node carries: 88 and 89 are unused; 20 (TSL_Array), 24 (TSR_DPSectors) and 29
// (TSR_FATBootRecords) are bases of the lists that are stored.
const std::set<Word> NotStored = {20, 24, 29, 88, 89};

TEST(DrisketUnits, EveryNodeClassOfASessionIsFoundAfterStartUp) {
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    RegisterDrisketUnits();
    for (Word Code = 1; Code <= 116; ++Code) {
      if (NotStored.count(Code)) continue;
      SCOPED_TRACE(Code);
      try {
        const TStaticClass& C = FindStaticClass(Code);
        EXPECT_EQ(C.Code, Code);
      } catch (const Exception& E) {
        ADD_FAILURE() << E.what();
      }
    }
    EXPECT_EQ(GetFSAdapterClasses().size(), 1u);
    EXPECT_GT(RawFileCheckers().size(), 34u);
    UnregisterDrisketUnits();
    EXPECT_THROW(FindStaticClass(CLSCD_Engine), Exception);
    EXPECT_TRUE(GetFSAdapterClasses().empty());
    EXPECT_TRUE(RawFileCheckers().empty());
  }
}

}  // namespace
