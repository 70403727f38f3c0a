// A saving into a folder cut off in the middle of a file, with the real kwserver: the job's own process killed,
// the kwserver killed and then the job, or the kwserver alone killed while the job goes on and reconnects.
// Continued with "Skip files saved previously.", every chosen file ends byte-exact exactly once under its own
// name: nothing half written under a name, nothing saved a second time beside itself, nothing of the saver's
// own left behind. Into a DMG image, the server hears of no file before the image holding it can be read.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "engine/jobs/KWClientThread.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "tests/common/Require.h"
#include "tests/jobs/JobOnLink.h"

using namespace kwjobtest;

namespace {

constexpr int SCALE = 20000;  // every file spans several copy blocks
constexpr int CUT_AT = 5;     // the file being written when the saving is cut off
constexpr Integer SAVING_FILE_STREAM_STEP = 37;

// Points C at the server on Port with the account the program put into the shell's settings.
void PointAt(kw::net::TKWCommonClientConnection& C, const fs::path& Ini, int Port) {
  const kw::TIniFile F(Ini.string());
  C.SetHost("127.0.0.1");
  C.SetPort(Port);
  C.SetAutoProxy(false);
  C.SetUseProxy(false);
  C.SetUserEmail(kw::net::proDecodeString(F.ReadString("USER", "3")));
  C.SetUserPassword(kw::net::proDecodeString(F.ReadString("USER", "2")));
}

bool SignIn(TTestDispatcher& D, kw::net::TKWCommonClientConnection& Conn, const fs::path& Ini, int Port) {
  PointAt(Conn, Ini, Port);
  Conn.Open();
  return D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000);
}

// The counts of a saving, as a line the child sends and the parent reads.
struct TCounts {
  Integer ToSave = -1, Saved = -1, FoundSaved = -1, NotSaved = -1;
  static TCounts Of(const TSavingInfo& I) {
    return {I.GetTotalFilesToSave(), I.GetTotalFilesSaved(), I.GetTotalFilesFoundSaved(), I.GetTotalFilesNotSaved()};
  }
  std::string Line() const {
    return std::to_string(ToSave) + " " + std::to_string(Saved) + " " + std::to_string(FoundSaved) + " " +
           std::to_string(NotSaved) + "\n";
  }
};

// The first saving, in a process of its own forked before this one makes any thread: the ten files into
// Target. In the middle of file CUT_AT it writes "cut" to Out and waits on In, where it is killed, or is
// given the port of a restarted server: then the job goes on, finds its server gone, reconnects once signed in
// there, and writes the counts of the saving that goes on to Out at the done page. The exit code says where
// it stopped (0: at the done page).
int FirstSaving(const TProgram& S, const fs::path& Sessions, const std::string& Target, TSavingDirection Direction,
                int In, int Out) {
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn(D);
  if (!SignIn(D, Conn, S.Ini(), S.Program->Port())) return 2;
  TJobOnLink Job(D, Conn);
  if (!Job.ChooseTheTenFiles(Sessions, SCALE)) return 3;
  Job.C->ProceedToSaving();
  if (!Job.Pages.WaitPage(jpSaveTargetPage)) return 4;
  const Int64 CutSize = Int64(Original(CUT_AT, SCALE).size());
  bool Cut = false;
  int Port = 0;
  Job.Pages.OnProgress = [&](Integer Step, Int64 Max, Int64 Pos) {
    if (Cut || Step != SAVING_FILE_STREAM_STEP || Max != CutSize || Pos <= 0 || Pos >= Max) return;
    Cut = true;
    // The job waits on this report, in the middle of the file.
    if (::write(Out, "cut\n", 4) != 4) ::_exit(5);
    char Text[16] = {};
    if (::read(In, Text, sizeof Text - 1) <= 0) ::_exit(6);
    Port = std::atoi(Text);
  };
  Job.C->StartSaving(false, true, false, Direction, Target);
  if (!Job.Pages.WaitNeedConnection(180000) || !Cut) return 7;
  Job.Pages.OnProgress = nullptr;
  // As the shell does: signed in to the restarted server, it asks for the job's session.
  Conn.Close();
  Conn.OnConnection = [&](kw::net::TKWCommonClientConnection*, kw::TkwConnectEvent E) {
    if (E == kw::TkwConnectEvent::kwceAuthenticated) EXPECT_TRUE(Job.C->ReconnectSession());
  };
  Job.Pages.WaitingAt = 0;
  if (!SignIn(D, Conn, S.Ini(), Port)) return 8;
  if (!Job.Pages.WaitPage(jpDonePage)) return 9;
  const std::string Line = TCounts::Of(Job.X->SavingInfo()).Line();
  if (::write(Out, Line.data(), Line.size()) != ssize_t(Line.size())) return 10;
  return Job.Asked.empty() ? 0 : 11;
}

// The first saving's process and the pipes to it.
class TChild {
public:
  TChild(const TProgram& S, const fs::path& Sessions, const std::string& Target, TSavingDirection Direction) {
    int ToChild[2], FromChild[2];
    if (::pipe(ToChild) != 0 || ::pipe(FromChild) != 0) return;
    kw::DrainTreeFreeing();  // no thread of an earlier test holds a lock the child needs
    ::fflush(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      int Rc = 100;
      try {
        Rc = FirstSaving(S, Sessions, Target, Direction, ToChild[0], FromChild[1]);
      } catch (...) {
      }
      ::_exit(Rc);  // nothing of the parent's is torn down here
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FIn = FromChild[0];
    FOut = ToChild[1];
  }
  ~TChild() {
    Kill();
    if (FIn >= 0) ::close(FIn);
    if (FOut >= 0) ::close(FOut);
  }
  bool Started() const { return FPid > 0; }
  // The next line the child writes, within Seconds ("" when it ended or went silent).
  std::string Line(int Seconds) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    for (;;) {
      if (const size_t End = FBuffer.find('\n'); End != std::string::npos) {
        const std::string L = FBuffer.substr(0, End);
        FBuffer.erase(0, End + 1);
        return L;
      }
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0) return {};
      pollfd P{FIn, POLLIN, 0};
      if (::poll(&P, 1, int(Left.count())) <= 0) continue;
      char B[256];
      const ssize_t N = ::read(FIn, B, sizeof B);
      if (N <= 0) return {};
      FBuffer.append(B, size_t(N));
    }
  }
  void Tell(const std::string& Text) { (void)!::write(FOut, Text.data(), Text.size()); }
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  // The exit code once the child ended within Seconds, else -1 (then it is killed).
  int Wait(int Seconds) {
    for (int i = 0; FPid > 0 && i < Seconds * 20; ++i) {
      int St = 0;
      if (::waitpid(FPid, &St, WNOHANG) == FPid) {
        FPid = -1;
        return WIFEXITED(St) ? WEXITSTATUS(St) : 128 + WTERMSIG(St);
      }
      ::usleep(50000);
    }
    Kill();
    return -1;
  }

private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
  std::string FBuffer;
};

enum TCut { JobKilled, ServerThenJobKilled, ServerKilledJobReconnects };

std::string Listing(const std::map<std::string, std::string>& Tree) {
  std::string S;
  for (const auto& [P, B] : Tree) S += P + " (" + std::to_string(B.size()) + " bytes)\n";
  return S;
}

}  // namespace

class SavingCutOff : public ::testing::TestWithParam<TCut> {};

TEST_P(SavingCutOff, ContinuedWithSkipSavedEveryFileIsWholeOnceUnderItsOwnName) {
  const TCut How = GetParam();
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  ASSERT_FALSE(TenFilesDevice(SCALE).empty());
  TProgram S("kw-cut-off-server");
  S.Start();
  ASSERT_NE(S.Program->Port(), 0);
  kwtest::TempDir Target("kw-cut-off-target");
  const fs::path Sessions = SessionFolder("cut-off");

  TChild Child(S, Sessions, Target.Path().string(), sdDisk);
  ASSERT_TRUE(Child.Started());
  ASSERT_EQ(Child.Line(300), "cut") << "the first saving never reached the middle of " << NameOf(CUT_AT);
  // Nothing stands under the name of the file being written.
  for (const auto& [P, B] : kwtest::SavedTree(Target.Path()))
    EXPECT_FALSE(P.ends_with("/TEN/" + NameOf(CUT_AT))) << "a file being written already has its name: " << P;

  TCounts Counts;
  std::set<int> WholeBefore;
  if (How == ServerKilledJobReconnects) {
    S.Program->Kill();
    S.Start();
    ASSERT_NE(S.Program->Port(), 0);
    Child.Tell(std::to_string(S.Program->Port()) + "\n");
    std::istringstream L(Child.Line(300));
    L >> Counts.ToSave >> Counts.Saved >> Counts.FoundSaved >> Counts.NotSaved;
    ASSERT_EQ(Child.Wait(60), 0);
    // The file being written when the server went away was finished, and never heard of by the server.
    EXPECT_GE(Counts.FoundSaved, 1);
  } else {
    if (How == ServerThenJobKilled) S.Program->Kill();
    Child.Kill();
    WholeBefore = WholeOnDisk(Target.Path(), SCALE);
    {
      std::set<int> Want;
      for (int I = 1; I < CUT_AT; ++I) Want.insert(I);
      EXPECT_EQ(WholeBefore, Want) << Listing(kwtest::SavedTree(Target.Path()));
    }
    if (How == ServerThenJobKilled) S.Start();
    ASSERT_NE(S.Program->Port(), 0);
    // "Continue Previous Recovery..." of the session file, the same folder, "Skip files saved previously."
    fs::path File;
    for (const auto& F : fs::directory_iterator(Sessions))
      if (F.path().extension() == ".kwb") File = F.path();
    Integer Position = 0, SessionId = 0;
    std::string Description;
    ASSERT_TRUE(GetSessionFileInfo(File.string(), Position, SessionId, Description)) << File;
    const fs::path Copy = Sessions / "continued.kwb";
    fs::copy_file(File, Copy);
    TTestDispatcher D;
    kw::net::TKWCommonClientConnection Conn(D);
    ASSERT_TRUE(SignIn(D, Conn, S.Ini(), S.Program->Port()));
    {
      TJobOnLink Job(D, Conn);
      ASSERT_TRUE(Job.C->ResumeSession(SessionId, Copy.string()));
      ASSERT_TRUE(Job.Pages.WaitPage(jpSaveTargetPage));
      Job.Pages.WaitingAt = 0;
      Job.C->StartSaving(true, true, false, sdDisk, Target.Path().string());
      ASSERT_TRUE(Job.Pages.WaitPage(jpDonePage)) << Job.X->LastError();
      EXPECT_TRUE(Job.Asked.empty()) << Job.Asked.front();
      Counts = TCounts::Of(Job.X->SavingInfo());
    }
    Conn.Close();
    // What the first saving wrote whole and the server did not record is found in the target.
    EXPECT_EQ(Counts.FoundSaved, Integer(WholeBefore.size()) - (10 - Counts.ToSave));
  }

  const auto Saved = kwtest::SavedTree(Target.Path());
  SCOPED_TRACE("in the target:\n" + Listing(Saved));
  std::map<int, int> Copies;
  for (const auto& [P, B] : Saved) {
    EXPECT_EQ(P.find(".kwpart"), std::string::npos) << "left behind: " << P;
    for (int I = 1; I <= 10; ++I)
      if (B == Original(I, SCALE)) ++Copies[I];
  }
  for (int I = 1; I <= 10; ++I) EXPECT_EQ(Copies[I], 1) << NameOf(I) << ": byte-exact exactly once";
  EXPECT_EQ(Saved.size(), 10u) << "nothing cut off under a name, nothing numbered beside itself";
  EXPECT_EQ(WholeOnDisk(Target.Path(), SCALE).size(), 10u) << "every file whole under its own name";
  EXPECT_EQ(Counts.NotSaved, 0);
  EXPECT_EQ(Counts.Saved, Counts.ToSave) << "the files found already saved count among the saved";
  EXPECT_GE(Counts.ToSave, 10 - CUT_AT + 1);
  EXPECT_TRUE(kwtest::WaitFor([&] { return S.Confirmed() == 10u; })) << S.Confirmed() << " files confirmed of 10";
  fs::remove_all(Sessions);
}

INSTANTIATE_TEST_SUITE_P(JobOrServerKilled, SavingCutOff,
                         ::testing::Values(JobKilled, ServerThenJobKilled, ServerKilledJobReconnects),
                         [](const auto& I) {
                           return I.param == JobKilled             ? "JobKilled"
                                  : I.param == ServerThenJobKilled ? "ServerThenJobKilled"
                                                                   : "ServerKilledJobReconnects";
                         });

// Files ended into an image that was never finalized are in no readable image: the server hears of none of
// them, so a continued saving offers them again.
TEST(SavingCutOffImage, TheServerHearsOfNoFileOfAnImageThatWasNeverFinalized) {
  KW_REQUIRE_TOOLS("mkfs.fat", "mcopy", "mmd");
  ASSERT_FALSE(TenFilesDevice(SCALE).empty());
  TProgram S("kw-cut-off-server");
  S.Start();
  ASSERT_NE(S.Program->Port(), 0);
  kwtest::TempDir Target("kw-cut-off-image");
  const fs::path Sessions = SessionFolder("cut-off-image");
  TChild Child(S, Sessions, (Target.Path() / "backup.dmg").string(), sdDMG);
  ASSERT_TRUE(Child.Started());
  ASSERT_EQ(Child.Line(300), "cut") << "the saving never reached the middle of " << NameOf(CUT_AT);
  Child.Kill();
  // Stopped as the start script stops it: whatever it had received is handled.
  EXPECT_EQ(S.Program->Stop(), 0);
  EXPECT_EQ(S.Confirmed(), 0u) << "files of an image that cannot be read were reported as saved";
  fs::remove_all(Sessions);
}
