// The kwserver program is killed in the middle of a saving and the shell closed; both start again, and the
// saving goes on as "Continue Previous Recovery" of the session file: of the files the server had not heard
// were saved, those whole in the target are found there and the rest are saved.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

// The file the kwserver was killed after: whole on disk, never confirmed to the server.
constexpr int KILLED_AFTER = 4;

}  // namespace

// Either the shell closes and the session is continued from its file, or the waiting job reconnects by
// itself once the shell is signed in to the restarted server again.
class ResumeAfterRestart : public ::testing::TestWithParam<bool> {};

TEST_P(ResumeAfterRestart, TheSavingGoesOnWithOnlyTheFilesTheKilledServerHadNotHeardWereSaved) {
  const bool JobReconnects = GetParam();
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  TSignedIn Link("kw-resume-restart");
  ASSERT_TRUE(Link.StartAndSignIn());
  TProgram& S = Link.S;
  TTestDispatcher& D = Link.D;
  kw::net::TKWCommonClientConnection& Conn = Link.Conn;
  kwtest::TempDir Target("kw-resume-target");
  const fs::path Sessions = SessionFolder("resume-restart");

  auto Job = std::make_unique<TJobOnLink>(D, Conn);
  ASSERT_TRUE(Job->ChooseTheTenFiles(Sessions));
  Job->C->ProceedToSaving();
  ASSERT_TRUE(Job->Pages.WaitPage(jpSaveTargetPage));

  // The job waits on this report: the server dies at once.
  bool Killed = false;
  Job->Pages.OnProgress = [&](Integer, Int64, Int64) {
    if (Killed || !WholeOnDisk(Target.Path()).contains(KILLED_AFTER)) return;
    Killed = true;
    S.Program->Kill();
    EXPECT_TRUE(SpinUntil([&] { return !Conn.GetClientConnected(); }));
  };
  Job->C->StartSaving(false, true, false, sdDisk, Target.Path().string());
  ASSERT_TRUE(Job->Pages.WaitNeedConnection()) << Job->X->LastError();
  Job->Pages.OnProgress = nullptr;
  ASSERT_TRUE(Killed);
  ASSERT_EQ(WholeOnDisk(Target.Path()).size(), size_t(KILLED_AFTER));
  const size_t Confirmed = S.Confirmed();
  ASSERT_LE(Confirmed, size_t(KILLED_AFTER));

  S.Start();
  ASSERT_NE(S.Program->Port(), 0);
  if (JobReconnects) {
    // As the shell does: signed in again, it asks the server for the job's session.
    Conn.Close();
    Conn.OnConnection = [&](kw::net::TKWCommonClientConnection*, kw::TkwConnectEvent E) {
      if (E == kw::TkwConnectEvent::kwceAuthenticated) EXPECT_TRUE(Job->C->ReconnectSession());
    };
    Job->Pages.WaitingAt = 0;
    Job->Pages.Errors.clear();  // the lost connection the kill reported
    ASSERT_TRUE(SignIn(D, Conn, S));
  } else {
  // The shell closes with the job waiting for its server; at the next start the user continues the
  // session from its file, choosing the same folder with "Skip files saved previously." ticked.
  Job.reset();
  Conn.Close();
  fs::path File;
  for (const auto& F : fs::directory_iterator(Sessions))
    if (F.path().extension() == ".kwb") File = F.path();
  Integer Position = 0, SessionId = 0;
  std::string Description;
  ASSERT_TRUE(GetSessionFileInfo(File.string(), Position, SessionId, Description)) << File;
  EXPECT_EQ(Position, jpSaving);
  const fs::path Copy = Sessions / "continued.kwb";
  fs::copy_file(File, Copy);
  ASSERT_TRUE(SignIn(D, Conn, S));
  Job = std::make_unique<TJobOnLink>(D, Conn);
  ASSERT_TRUE(Job->C->ResumeSession(SessionId, Copy.string()));
  ASSERT_TRUE(Job->Pages.WaitPage(jpSaveTargetPage));
  Job->Pages.WaitingAt = 0;
  Job->C->StartSaving(true, true, false, sdDisk, Target.Path().string());
  }
  // A saving the server cannot go on with ends with an error (it had no list to save from).
  ASSERT_TRUE(D.RunUntil(
      [&] {
        return Job->Pages.WaitingAt == jpDonePage || Job->Pages.WaitingAt == jpSaveTargetPage ||
               !Job->Pages.Errors.empty();
      },
      60000));
  ASSERT_EQ(Job->Pages.WaitingAt, jpDonePage)
      << Job->X->LastError() << "; errors " << ::testing::PrintToString(Job->Pages.Errors);
  EXPECT_TRUE(Job->Asked.empty()) << Job->Asked.front();

  // Each file whole under its own name, once: the files the server never heard were ended are found in the
  // target and not written again.
  const auto Saved = kwtest::SavedTree(Target.Path());
  std::map<int, int> Copies;
  for (const auto& [P, B] : Saved)
    for (int I = 1; I <= 10; ++I)
      if (B == Original(I)) ++Copies[I];
  for (int I = 1; I <= 10; ++I) EXPECT_EQ(Copies[I], 1) << NameOf(I) << ": saved once";
  EXPECT_EQ(Saved.size(), 10u);
  EXPECT_EQ(WholeOnDisk(Target.Path()).size(), 10u);
  const TSavingInfo& Info = Job->X->SavingInfo();
  EXPECT_EQ(Info.GetTotalFilesSaved(), 10 - Integer(Confirmed)) << "the resumed saving counts its own";
  EXPECT_EQ(Info.GetTotalFilesFoundSaved(), KILLED_AFTER - Integer(Confirmed));
  EXPECT_EQ(Info.GetTotalFilesNotSaved(), 0);
  EXPECT_TRUE(kwtest::WaitFor([&] { return S.Confirmed() == 10u; })) << S.Confirmed() << " files confirmed of 10";
  Job.reset();
  Conn.OnConnection = nullptr;
  Conn.Close();
  fs::remove_all(Sessions);
}

INSTANTIATE_TEST_SUITE_P(ContinuedOrReconnected, ResumeAfterRestart, ::testing::Values(false, true),
                         [](const auto& I) { return I.param ? "JobReconnects" : "SessionContinued"; });
