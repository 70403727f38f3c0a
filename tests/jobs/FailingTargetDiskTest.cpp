// A saving into a folder whose disk fails its writes after taking them: an ext4 file system on a loop device
// whose backing file lies on a much smaller tmpfs, so every write lands in the page cache and succeeds, and
// the kernel's writeback then fails, as with a stick pulled out. The failure is told at once, the done page
// counts as saved only what a fresh mount reads back whole, and a second saving that skips files saved
// before never takes the cache's pages for files on the disk.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "tests/common/LoopDevice.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

constexpr int SCALE = 20000;  // the ten files hold about 6.5 MB

// The ten files whole below Target after the file system was mounted afresh from its backing file: nothing
// the page cache kept.
std::set<int> WholeAfterFreshMount(const fs::path& Backing, const fs::path& Mount) {
  kwtest::TLoopDevice Loop(Backing, "-r");
  if (!Loop.Ok()) return {-1};
  kwtest::TMount Again(Loop.Device(), Mount, "-o ro,noload");
  if (!Again.Ok()) return {-2};
  return WholeOnDisk(Mount, SCALE);
}

}  // namespace

TEST(FailingTargetDisk, TheFailureIsToldAndOnlyWhatTheDiskKeptCountsAsSaved) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd", "mkfs.ext4", "losetup");
  KW_REQUIRE(kwtest::MissingRoot());
  kwtest::TempDir Sandbox("kw-failing-disk");
  // 64 MiB the file system believes it has, 3 MiB of memory behind them.
  kwtest::TMount Room("tmpfs", Sandbox.Path() / "room", "-t tmpfs -o size=3m");
  ASSERT_TRUE(Room.Ok()) << Room.Why();
  const fs::path Backing = Sandbox.Path() / "room" / "disk.img";
  const kwtest::TShellResult Made = kwtest::ShellRun(
      "truncate -s 64M " + kwtest::Quote(Backing.string()) + " && mkfs.ext4 -q -F -O ^has_journal -E " +
      "lazy_itable_init=1,nodiscard " + kwtest::Quote(Backing.string()));
  ASSERT_EQ(Made.Status, 0) << Made.Output;
  Integer SavedFirst = -1, SavedSecond = -1;
  {
    auto Loop = std::make_unique<kwtest::TLoopDevice>(Backing);
    ASSERT_TRUE(Loop->Ok()) << Loop->Why();
    const fs::path Target = Sandbox.Path() / "target";
    auto Mounted = std::make_unique<kwtest::TMount>(Loop->Device(), Target, "-o noinit_itable,errors=continue");
    ASSERT_TRUE(Mounted->Ok()) << Mounted->Why();

    TSignedIn Link("kw-failing-disk-server");
    ASSERT_TRUE(Link.StartAndSignIn());
    TTestDispatcher& D = Link.D;
    kw::net::TKWCommonClientConnection& Conn = Link.Conn;
    TJobOnLink Job(D, Conn);
    ASSERT_TRUE(Job.ChooseTheTenFiles(SessionFolder("failing-disk"), SCALE));
    Job.C->ProceedToSaving();
    ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
    // A saving: the box naming the target and the system's reason, then the done page with its counts.
    auto Save = [&](bool SkipSaved, Integer& Saved) {
      Job.Pages.Errors.clear();
      Job.C->StartSaving(SkipSaved, true, false, sdDisk, Target.string());
      ASSERT_TRUE(Job.Pages.WaitPage(jpDonePage)) << Job.X->LastError();
      ASSERT_EQ(Job.Pages.Errors, std::vector<Integer>{ERROR_CREATE_SAVE_PATH_FAILED}) << Job.X->LastError();
      const std::string Told = Job.X->LastError();
      EXPECT_NE(Told.find(Target.string()), std::string::npos) << Told;
      EXPECT_TRUE(Told.find("Input/output error") != std::string::npos ||
                  Told.find("No space left on device") != std::string::npos)
          << Told;
      const TSavingInfo& Info = Job.X->SavingInfo();
      EXPECT_FALSE(Info.GetStopped().empty()) << "the done page says the saving stopped";
      EXPECT_EQ(Info.GetTotalFilesSaved() + Info.GetTotalFilesNotSaved() + Info.GetTotalFilesDamaged(),
                Info.GetTotalFilesToSave())
          << SavingSummary(Info);
      Saved = Info.GetTotalFilesSaved();
    };
    ASSERT_NO_FATAL_FAILURE(Save(false, SavedFirst));
    // Again into the same folder, its pages still in the cache: only the files the disk holds are found.
    Job.C->GoBack();
    Job.Pages.WaitingAt = 0;
    ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
    ASSERT_NO_FATAL_FAILURE(Save(true, SavedSecond));
    Mounted.reset();
    Loop.reset();
  }
  // The server skips in the second saving the files the first one counted, so each file counts once at most.
  const std::set<int> Whole = WholeAfterFreshMount(Backing, Sandbox.Path() / "again");
  ASSERT_FALSE(Whole.count(-1) || Whole.count(-2)) << "the file system could not be mounted again";
  EXPECT_LT(Whole.size(), 10u) << "the disk kept every file: it did not fail";
  EXPECT_LE(SavedFirst + SavedSecond, Integer(Whole.size()))
      << "counted as saved: " << SavedFirst << " and " << SavedSecond << "; whole on the disk: " << Whole.size();
}

// Once a sync of the target failed, a file that cannot be written there fails with the disk: whatever the answer
// to its box, Retry included, the saving stops with the disk's failure, told once, and the done page counts as
// saved only what a good sync covered (here nothing).
TEST(FailingTargetDisk, TheAnswerToAFilesBoxAfterAFailedSyncEndsTheSaving) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  KW_REQUIRE(kwtest::MissingRoot());
  kwtest::TempDir Sandbox("kw-failed-sync-box");
  TSignedIn Link("kw-failed-sync-box-server");
  ASSERT_TRUE(Link.StartAndSignIn());
  TTestDispatcher& D = Link.D;
  kw::net::TKWCommonClientConnection& Conn = Link.Conn;
  TJobOnLink Job(D, Conn);
  std::unique_ptr<kwtest::TGatedSyncs> Syncs;
  TFilesSaver* Saving = nullptr;
  Job.X->SetOnSaverMade([&](TFilesSaver& Saver) {
    Saving = &Saver;
    Saver.SetSyncFs([&](int Fd) { return Syncs->Sync(Fd); });
  });
  TOnErrorAction Answer = eaRetry;
  int Asked = 0;
  Job.X->SetOnSaveError([&](const std::u16string&, const std::u16string&, const std::string&) {
    if (++Asked == 1) {
      // The first file's sync, held since it ended, fails while the box is up: the saving's own wait for its
      // disk returns once the syncs' thread has taken the failure in.
      Syncs->LetThrough(1 << 30);
      Integer Durable = -1;
      EXPECT_EQ(Saving->WaitDurable(Durable), ERROR_CREATE_SAVE_PATH_FAILED) << "no sync failed";
      EXPECT_EQ(Durable, 0);
    }
    return Asked < 20 ? Answer : eaAbort;
  });
  ASSERT_TRUE(Job.ChooseTheTenFiles(SessionFolder("failed-sync-box")));
  Job.C->ProceedToSaving();
  ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
  const std::pair<TOnErrorAction, const char*> Rows[] = {{eaRetry, "Retry"}, {eaSkip, "Skip"}, {eaAbort, "Cancel"}};
  for (const auto& [A, What] : Rows) {
    SCOPED_TRACE(What);
    // Room for the first file only: the second one's write fails.
    const fs::path Target = Sandbox.Path() / What;
    kwtest::TMount Room("tmpfs", Target, "-t tmpfs -o size=8k");
    ASSERT_TRUE(Room.Ok()) << Room.Why();
    Syncs = std::make_unique<kwtest::TGatedSyncs>();
    Syncs->Let = 0;
    Syncs->Failing = {1};
    Answer = A;
    Asked = 0;
    Job.Pages.Errors.clear();
    Job.Pages.WaitingAt = 0;
    Job.C->StartSaving(false, true, false, sdDisk, Target.string());
    ASSERT_TRUE(D.RunUntil(
        [&] { return Job.Pages.WaitingAt == jpDonePage || Job.Pages.WaitingAt == jpSaveTargetPage; }, 120000));
    EXPECT_EQ(Job.Pages.WaitingAt, jpDonePage);
    EXPECT_EQ(Asked, 1) << "the file's box came back after the failed sync";
    EXPECT_EQ(Job.Pages.Errors, std::vector<Integer>{ERROR_CREATE_SAVE_PATH_FAILED}) << Job.X->LastError();
    EXPECT_NE(Job.X->LastError().find("Input/output error"), std::string::npos) << Job.X->LastError();
    const TSavingInfo& Info = Job.X->SavingInfo();
    EXPECT_FALSE(Info.GetStopped().empty()) << "the done page says the saving stopped";
    EXPECT_EQ(Info.GetTotalFilesSaved(), 0) << SavingSummary(Info);
    EXPECT_EQ(Info.GetTotalFilesNotSaved(), 10) << SavingSummary(Info);
    if (Job.Pages.WaitingAt == jpDonePage) {
      Job.C->GoBack();
      Job.Pages.WaitingAt = 0;
      ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
    }
  }
}
