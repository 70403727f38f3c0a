// The saving tests' job on a real link: the kwserver program on a folder of the test's (restartable, with what
// it recorded as saved), the sign-in, and a job whose name questions are skipped and noted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWCommonClientConnection.h"
#include "tests/jobs/JobTestSupport.h"
#include "tests/jobs/TenFilesSaving.h"
#include "tests/server/LocalServer.h"

namespace kwjobtest {

// The files a server recorded as saved: a line each in the saved logs of its folder.
inline size_t ConfirmedIn(const fs::path& ServerFolder) {
  size_t N = 0;
  std::error_code E;
  for (const auto& F : fs::directory_iterator(ServerFolder / "saved", E))
    if (F.is_regular_file() && F.path().extension() == ".saved")
      for (char C : kwtest::ReadTextFile(F.path())) N += C == '\n';
  return N;
}

// The kwserver program on a folder of the test's, restartable.
struct TProgram {
  explicit TProgram(const std::string& Name = "kw-saving-server") : Dir(Name) {}
  void Start() {
    Program.reset();
    Program = std::make_unique<kwtest::TServerProgram>(Dir.Path(), Ini());
  }
  fs::path Ini() const { return Dir.Path() / "halvorn.ini"; }
  // The address and the account the program put into the shell's settings.
  void SetUp(kw::net::TKWCommonClientConnection& C) const { Program->SetUp(C); }
  size_t Confirmed() const { return ConfirmedIn(Dir.Path() / "server"); }
  kwtest::TempDir Dir;
  std::unique_ptr<kwtest::TServerProgram> Program;
};

inline bool SignIn(TTestDispatcher& D, kw::net::TKWCommonClientConnection& Conn, const kwtest::TServerProgram& S) {
  S.SetUp(Conn);
  Conn.Open();
  return D.RunUntil([&] { return Conn.GetAuthenticated(); }, 20000);
}
inline bool SignIn(TTestDispatcher& D, kw::net::TKWCommonClientConnection& Conn, const TProgram& S) {
  return SignIn(D, Conn, *S.Program);
}

// A test's local server and a link to sign in to it with.
struct TSignedIn {
  explicit TSignedIn(const std::string& Name) : S(Name) {}
  // Starts the server (again) and signs in to it.
  ::testing::AssertionResult StartAndSignIn() {
    S.Start();
    if (S.Program->Port() == 0) return ::testing::AssertionFailure() << "the server did not start";
    if (!SignIn(D, Conn, S)) return ::testing::AssertionFailure() << "the sign-in failed";
    return ::testing::AssertionSuccess();
  }

  TProgram S;
  TTestDispatcher D;
  kw::net::TKWCommonClientConnection Conn{D};
};

// A job on the link: the client, the saving's exchanges (a name in the way is skipped and noted) and pages.
struct TJobOnLink {
  TJobOnLink(TTestDispatcher& D, kw::net::TKWCommonClientConnection& Conn)
      : C(std::make_unique<TKWClient>(D, &Conn)), X(std::make_shared<TKWServerExchanges>()), Pages(*C, D) {
    X->SetOnCreateError([this](const std::u16string&, std::u16string& File, TCreateError Kind, Int64, Int64,
                               const std::string&) {
      Asked.push_back(std::to_string(int(Kind)) + " " + WideToUtf8(File));
      return eaSkip;
    });
    C->SetJobExchanges(X);
    // Every progress report reaches the page, and the job waits on it.
    C->SetTickSource([this] { return Ticks += 1000; });
  }
  ~TJobOnLink() { C->StopThread(); }
  // At the files page of a session in Sessions, with every file of Device chosen: how many that is.
  Integer ChooseAllFiles(const fs::path& Sessions, const std::string& Device) {
    return ChooseAllFilesNamed(Sessions, TRawDiskImageReader::DeviceNameFor(Device));
  }
  // The same for a device Name as the list names it (an image behind a reader of the test's own).
  Integer ChooseAllFilesNamed(const fs::path& Sessions, const std::string& Name) {
    if (!C->StartSession(Sessions.string() + "/") || !Pages.ChooseDeviceNamed(Name, 0)) return -1;
    if (!Pages.D.RunUntil([&] { return Pages.WaitingAt == jpPartitionsPage || Pages.WaitingAt == jpFilesPage; },
                          180000))
      return -1;
    if (Pages.WaitingAt == jpPartitionsPage) Pages.AcceptPartitions();
    if (!Pages.WaitPage(jpFilesPage)) return -1;
    TEngine& E = *C->GetEngine();
    for (TSR_Volume* V : E.Files()->Volumes())
      for (Integer i = 0; i < V->ChildrensCount(); ++i)
        if (auto* F = dynamic_cast<TST_Folder*>(V->Childrens(i))) F->ChangeSelection(true, false);
    return E.Files()->GetCFilesCount();
  }
  // The ten files of TenFilesDevice(Scale), chosen.
  bool ChooseTheTenFiles(const fs::path& Sessions, int Scale = 1000) {
    return ChooseAllFiles(Sessions, TenFilesDevice(Scale)) == 10;
  }
  std::unique_ptr<TKWClient> C;
  std::shared_ptr<TKWServerExchanges> X;
  THeadlessDriver Pages;
  std::vector<std::string> Asked;
  std::atomic<uint64_t> Ticks{0};
};

}  // namespace kwjobtest
