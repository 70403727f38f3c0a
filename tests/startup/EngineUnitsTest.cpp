// The engine's one start-up: every class code a session file stores is found, the HFS adapter and the
// carving checkers are there; start-ups nest, and the last shut-down takes all of it away again.
#include <gtest/gtest.h>

#include <set>

#include "engine/carving/KWRawRecovery.h"
#include "engine/foundation/KWBaseClasses.h"
#include "engine/session/KWEngine.h"
#include "engine/startup/KWEngineUnits.h"

namespace {

using namespace kw;

// Codes no stored node carries: 88 and 89 are unused; 20 (TSL_Array), 24 (TSR_DPSectors) and 29
// (TSR_FATBootRecords) are bases of the lists that are stored.
const std::set<Word> NotStored = {20, 24, 29, 88, 89};

void ExpectStarted() {
  for (Word Code = 1; Code <= 116; ++Code) {
    if (NotStored.count(Code)) continue;
    SCOPED_TRACE(Code);
    try {
      EXPECT_EQ(FindStaticClass(Code).Code, Code);
    } catch (const Exception& E) {
      ADD_FAILURE() << E.what();
    }
  }
  EXPECT_EQ(GetFSAdapterClasses().size(), 1u);
  EXPECT_GT(RawFileCheckers().size(), 34u);
}

void ExpectEnded() {
  EXPECT_THROW(FindStaticClass(CLSCD_Engine), Exception);
  EXPECT_TRUE(GetFSAdapterClasses().empty());
  EXPECT_TRUE(RawFileCheckers().empty());
}

TEST(EngineUnits, StartUpsNestAndTheLastShutDownEndsThem) {
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    RegisterEngineUnits();
    ExpectStarted();
    RegisterEngineUnits();  // a caller inside another: nothing registers twice
    ExpectStarted();
    UnregisterEngineUnits();
    ExpectStarted();
    UnregisterEngineUnits();
    ExpectEnded();
  }
  UnregisterEngineUnits();  // one too many ends nothing that is not there
  ExpectEnded();
}

}  // namespace
