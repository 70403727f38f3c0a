// The local server ends in the middle of a saving into a local folder, right after a file was written whole
// and before the server's next command reached the saver: every file the user chose is then either counted
// as saved (and whole on disk) or listed as not saved with the reason, never neither. Saved again once the
// server is back (skipping what it recorded as saved), the files it never heard were ended are found whole
// in the target and not saved again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "jobs/SaverTestSupport.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

enum TEnd { ServerProgramKilled, ServerStopped };

// The link to a server: the in-process one, or the kwserver program (restartable on its folder).
struct TServerSide {
  explicit TServerSide(TEnd How) : End(How) {
    if (End == ServerStopped) Local = std::make_unique<kwtest::TLocalServer>("kw-interrupted-server");
    else Start();
  }
  void Start() {
    Program.reset();
    Program = std::make_unique<kwtest::TServerProgram>(Dir.Path(), Dir.Path() / "halvorn.ini");
  }
  void SetUp(kw::net::TKWCommonClientConnection& C) {
    if (Local) return Local->SetUp(C);
    Program->SetUp(C);
  }
  // The files the server recorded as saved (one line each in its folder's saved logs).
  size_t Confirmed() const { return ConfirmedIn(Local ? Local->Folder() : Dir.Path() / "server"); }
  void EndServer() {
    if (Local) Local->Server().Stop();
    else Program->Kill();
  }
  TEnd End;
  kwtest::TempDir Dir{"kw-interrupted-program"};
  std::unique_ptr<kwtest::TLocalServer> Local;
  std::unique_ptr<kwtest::TServerProgram> Program;
};

}  // namespace

TEST(InterruptedSaving, EveryChosenFileIsCountedOrListedWhenTheServerEndsBetweenFiles) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  // The server ends once the named file is whole on disk: the last of the ten, one in the middle.
  const struct {
    int At;
    TEnd How;
  } Cases[] = {{10, ServerProgramKilled}, {4, ServerStopped}, {1, ServerProgramKilled}};
  for (const auto& Case : Cases) {
    const int At = Case.At;
    SCOPED_TRACE("the server ends once file " + std::to_string(At) + " is written" +
                 (Case.How == ServerProgramKilled ? " (kwserver killed)" : " (server stopped)"));
    TServerSide S(Case.How);
    ASSERT_TRUE(S.Local || S.Program->Port() != 0);
    TTestDispatcher D;
    kw::net::TKWCommonClientConnection Conn(D);
    S.SetUp(Conn);
    Conn.Open();
    ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));

    kwtest::TempDir Target("kw-interrupted");
    auto C = std::make_unique<TKWClient>(D, &Conn);
    // Every progress report reaches the page, so the one right after the file is written is seen.
    std::atomic<uint64_t> Now{0};
    C->SetTickSource([&] { return Now += 1000; });
    auto X = std::make_shared<TKWServerExchanges>();
    std::vector<std::string> Asked;
    X->SetOnCreateError([&](const std::u16string&, std::u16string& File, TCreateError Kind, Int64, Int64,
                            const std::string&) {
      Asked.push_back(std::to_string(int(Kind)) + " " + WideToUtf8(File));
      return eaSkip;
    });
    C->SetJobExchanges(X);
    THeadlessDriver Pages(*C, D);
    struct TStopJob {
      std::unique_ptr<TKWClient>& C;
      ~TStopJob() {
        if (C) C->StopThread();
      }
    } Stop{C};
    ASSERT_TRUE(C->StartSession(SessionFolder("interrupted").string() + "/"));
    ASSERT_TRUE(Pages.ChooseDevice(TenFilesDevice(), 0));
    ASSERT_TRUE(D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; }, 180000));
    if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
    ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
    TEngine& E = *C->GetEngine();
    for (TSR_Volume* V : E.Files()->Volumes())
      for (Integer i = 0; i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
    ASSERT_EQ(E.Files()->GetCFilesCount(), 10);
    C->ProceedToSaving();
    ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));

    // The job waits on this report: the server ends, and the link has seen it before the saver reads the
    // server's next command.
    bool Ended = false;
    std::set<int> WholeAtEnd;
    Pages.OnProgress = [&](Integer, Int64, Int64) {
      if (Ended) return;
      const std::set<int> Whole = WholeOnDisk(Target.Path());
      if (!Whole.contains(At)) return;
      Ended = true;
      WholeAtEnd = Whole;
      // (The job waits on this report and the link needs no main thread, so the wait spins here.)
      S.EndServer();
      EXPECT_TRUE(SpinUntil([&] { return !Conn.GetClientConnected(); }));
    };
    C->StartSaving(false, true, false, sdDisk, Target.Path().string());
    ASSERT_TRUE(Pages.WaitNeedConnection()) << X->LastError();
    Pages.OnProgress = nullptr;
    ASSERT_TRUE(Ended);
    EXPECT_EQ(WholeAtEnd.size(), size_t(At)) << "the files are written in their order";
    EXPECT_TRUE(Asked.empty()) << Asked.front();

    // What is whole on disk, and what the saving says of each chosen file.
    const std::set<int> Whole = WholeOnDisk(Target.Path());
    EXPECT_EQ(Whole, WholeAtEnd) << "nothing was written after the server ended";
    const TSavingInfo& Info = X->SavingInfo();
    const std::vector<std::u16string> NotSaved = Info.GetNotSavedFiles();
    std::string Listed;
    for (const auto& L : NotSaved) Listed += WideToUtf8(L) + "\n";
    SCOPED_TRACE("not saved:\n" + Listed);
    EXPECT_EQ(Info.GetTotalFilesSaved(), Integer(Whole.size())) << "a file whole on disk is counted, only such a file";
    EXPECT_EQ(Info.GetTotalFilesSaved() + Info.GetTotalFilesDamaged() + Info.GetTotalFilesNotSaved(), 10)
        << "every chosen file is counted or listed";
    EXPECT_EQ(Info.GetTotalFilesNotSaved(), Integer(NotSaved.size()));
    for (int I = 1; I <= 10; ++I) {
      int Times = 0;
      for (const auto& L : NotSaved)
        if (WideToUtf8(L).find("/TEN/" + NameOf(I) + " (") != std::string::npos) {
          ++Times;
          EXPECT_NE(WideToUtf8(L).find("connection to the server was lost"), std::string::npos) << WideToUtf8(L);
        }
      EXPECT_EQ(Times, Whole.contains(I) ? 0 : 1) << NameOf(I) << ": listed exactly when not whole on disk";
    }

    if (Case.How == ServerProgramKilled) {
      // The user gives up waiting, the kwserver comes back on its folder, and the same files are saved again
      // into the same folder, skipping what the server recorded as saved. The files the server never heard
      // were ended are found whole under their names and stay as they are: nothing overwritten, nothing
      // saved twice.
      const size_t Confirmed = S.Confirmed();
      EXPECT_LE(Confirmed, size_t(At));
      Pages.WaitingAt = 0;
      C->CancelJob();
      ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
      S.Start();
      ASSERT_NE(S.Program->Port(), 0);
      S.SetUp(Conn);
      Conn.Open();
      ASSERT_TRUE(D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000));
      ASSERT_TRUE(C->ReconnectSession());
      ASSERT_TRUE(D.RunUntil([&] { return Conn.GetClientConnected(); }, 20000));
      Pages.WaitingAt = 0;
      C->GoBack();
      ASSERT_TRUE(Pages.WaitPage(jpFilesPage));
      Pages.WaitingAt = 0;
      C->ProceedToSaving();
      ASSERT_TRUE(Pages.WaitPage(jpSaveTargetPage));
      Pages.WaitingAt = 0;
      C->StartSaving(true, true, false, sdDisk, Target.Path().string());
      ASSERT_TRUE(Pages.WaitPage(jpDonePage)) << X->LastError();
      EXPECT_TRUE(Asked.empty()) << Asked.front();
      const auto Saved = kwtest::SavedTree(Target.Path());
      std::map<int, int> Copies;
      for (const auto& [P, B] : Saved)
        for (int I = 1; I <= 10; ++I)
          if (B == Original(I)) ++Copies[I];
      for (int I = 1; I <= 10; ++I) EXPECT_EQ(Copies[I], 1) << NameOf(I) << ": saved once";
      EXPECT_EQ(Saved.size(), 10u);
      EXPECT_EQ(WholeOnDisk(Target.Path()).size(), 10u) << "every file whole under its own name";
      const TSavingInfo& Again = X->SavingInfo();
      EXPECT_EQ(Again.GetTotalFilesToSave(), 10 - Integer(Confirmed));
      EXPECT_EQ(Again.GetTotalFilesSaved(), 10 - Integer(Confirmed)) << "the second saving counts what it saved";
      EXPECT_EQ(Again.GetTotalFilesFoundSaved(), At - Integer(Confirmed)) << "whole in the target, never confirmed";
      EXPECT_EQ(Again.GetTotalFilesNotSaved(), 0);
    }
    C->StopThread();
    C.reset();
    Conn.Close();
  }
}
