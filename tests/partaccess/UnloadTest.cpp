// The library's unload after partition searches: a program that loaded it ends cleanly and at once after
// a search that finished and during one that runs (AddressSanitizer watches the child).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PaTestUtil.h"
#include "partaccess/TessivarExports.h"

using namespace patest;

namespace {

// A sparse disk of some 200 GiB: a search at the highest precision visits about 100,000 positions, far
// more than the child waits for. One partition, so that the disk looks like any other.
fs::path BigSparseDisk(const TempDir& dir, const char* gib) {
  const fs::path image = dir.Path() / "big.img";
  const CommandResult r = Run("truncate -s " + std::string(gib) + "G '" + image.string() +
                              "' && printf 'label: dos\\nstart=2048, size=409600, type=83\\n' | sfdisk -q '" +
                              image.string() + "'");
  return r.Status == 0 ? image : fs::path();
}

bool WaitFor(const uint32_t& field, bool (*done)(uint32_t), int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done(__atomic_load_n(&field, __ATOMIC_ACQUIRE))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(LibraryUnload, ProgramEndsCleanlyAndAtOnceAfterAndDuringASearch) {
  TempDir dir;
  const fs::path image = BigSparseDisk(dir, "201");
  ASSERT_FALSE(image.empty()) << "truncate or sfdisk failed";
  LoopDevice loop(image);
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();

  struct Case {
    const char* Name;
    uint32_t Precision;
    bool WaitForTheEnd;
  } cases[] = {
      {"exit after a finished search", 0, true},
      {"exit during a running search", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir state;
    // The record outlives the exit: a search still writing into it must find it there.
    static TScanThreadParams record;
    const ChildRun run = RunWithLibraryTimed(
        state.Path(),
        [&](Lib& lib, std::string& err) {
          const int32_t id = InitAndFindLoopDrive(lib, loop, err);
          if (id < 0) return;
          record = {};
          record.iDriveId = uint32_t(id);
          record.iPrecigionType = c.Precision;
          PA_CHECK(err, LIBFN(lib, StartScan)(&record) == 1);
          if (c.WaitForTheEnd) {
            PA_CHECK(err, WaitFor(record.bIsThreadActive, [](uint32_t v) { return v == 0; }, 60));
            PA_CHECK(err, std::string(record.oNotifyMsg) == "Found 0 partitions.");
          } else {
            // Walking the positions: the search has work left for minutes.
            PA_CHECK(err, WaitFor(record.iCurrPos, [](uint32_t v) { return v > 2048 * 4; }, 60));
            PA_CHECK(err, __atomic_load_n(&record.bIsThreadActive, __ATOMIC_ACQUIRE) != 0);
          }
        },
        true, 120);
    EXPECT_EQ(run.Error, "");
    // The unload asks the search to stop and waits a bounded time: no waiting for the search's end.
    EXPECT_LT(run.ExitSeconds, 10.0);
  }
}

TEST(LibraryUnload, ACloseDuringASearchLeavesTheLibraryMapped) {
  TempDir dir;
  const fs::path image = BigSparseDisk(dir, "202");
  ASSERT_FALSE(image.empty()) << "truncate or sfdisk failed";
  LoopDevice loop(image);
  KW_REQUIRE(loop.Missing());
  ASSERT_TRUE(loop.Ok()) << loop.Why();
  TempDir state;
  const ChildRun run = RunWithLibraryTimed(
      state.Path(),
      [&](Lib& lib, std::string& err) {
        const int32_t id = InitAndFindLoopDrive(lib, loop, err);
        if (id < 0) return;
        static TScanThreadParams record{};
        record.iDriveId = uint32_t(id);
        record.iPrecigionType = 3;
        PA_CHECK(err, LIBFN(lib, StartScan)(&record) == 1);
        // A search that outlived the unload's wait would go on running the library's code.
        PA_CHECK(err, dlclose(lib.Handle) == 0);
        PA_CHECK(err, dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr);
      },
      true, 120);
  EXPECT_EQ(run.Error, "");
  EXPECT_LT(run.ExitSeconds, 10.0);
}
