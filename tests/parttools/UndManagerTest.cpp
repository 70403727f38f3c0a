// The server-link managers of the tools module: the job codes they tell the server, the session they start
// again, their job steps with the host's sign-in, one sign-in against a peer that plays the server, and the
// optical-disc client's frames that reach the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QPointer>

#include "parttools/UdmUndManager.h"
#include "parttools/UfrUndCheckDrives.h"
#include "shell/KWConnectionIni.h"
#include "tests/common/Files.h"
#include "tests/net/PacketPeer.h"

using namespace kw;
using namespace kw::net;
using namespace kw::morrowcap;
using namespace kwtest;

namespace {

// Takes the links of a scheme that would go to the desktop's browser, while it lives.
class TUrlCatcher : public QObject {
  Q_OBJECT

public:
  explicit TUrlCatcher(const QString& Scheme) : FScheme(Scheme) {
    QDesktopServices::setUrlHandler(Scheme, this, "Open");
  }
  ~TUrlCatcher() override { QDesktopServices::unsetUrlHandler(FScheme); }
  QString Opened;

public slots:
  void Open(const QUrl& Url) { Opened = Url.toString(); }

private:
  QString FScheme;
};

// The host program, played by the test: it records what it is asked and answers as told.
class TRecordingHost : public IUndHost {
 public:
  void RunningStart() override { Add("running"); }
  void ConnectionStage(TkwConnectEvent E) override { Stages.push_back(int(E)); }
  void Disconnected() override { Add("disconnected"); }
  void CanConnect(bool V) override { Add(V ? "can connect" : "cannot connect"); }
  void UpdateUserDetails(const TUserDetails& D, const std::string&) override { Details = D; }
  bool RaiseLoginPrompt(TConnectionProperties& P) override {
    Add("login " + P.UserEmail);
    AskedOn.push_back(std::this_thread::get_id());
    if (!Login) return false;
    P = *Login;
    return true;
  }
  int32_t ShowConnectionProgressDialog() override {
    Add("progress");
    AskedOn.push_back(std::this_thread::get_id());
    return Progress ? Progress() : 2;
  }
  void OutConnectionMsg(const std::string& M) override { Add(M); }
  void CloseConnectionProgressDialog(bool Cancel) override {
    Add("close progress");
    if (OnClose) OnClose(Cancel);
  }
  bool ShowConnectionError(int32_t Code, const std::string&) override {
    Add("error " + std::to_string(Code));
    return true;
  }
  void NotifySuccessfullyConnected(const TConnectionProperties& P) override { Add("connected " + P.UserEmail); }
  bool GetLastConnectionProperties(TConnectionProperties& P) override {
    P.UserEmail = "last@example.org";
    return true;
  }
  void ShowErrorBox(const std::string& Caption, const std::string& Text) override {
    Add(Caption + ": " + Text);
  }
  void JobPositionChanged(uint8_t P) override { Positions.push_back(P); }

  std::vector<std::string> Calls;
  std::vector<int> Stages, Positions;
  // The threads the dialogs were asked on.
  std::vector<std::thread::id> AskedOn;
  TUserDetails Details;
  const TConnectionProperties* Login = nullptr;
  std::function<int32_t()> Progress;
  std::function<void(bool Cancel)> OnClose;

  // The progress dialog lasts until the manager closes it (once the client is connected), at most 10 s.
  void ProgressLastsUntilClosed() {
    OnClose = [this](bool) {
      {
        std::lock_guard<std::mutex> L(CloseLock);
        Closed = true;
      }
      CloseChanged.notify_all();
    };
    Progress = [this] {
      std::unique_lock<std::mutex> L(CloseLock);
      return CloseChanged.wait_for(L, std::chrono::seconds(10), [this] { return Closed; }) ? 1 : 2;
    };
  }

 private:
  // The dialogs are asked on the manager's question thread, the rest on the main thread.
  void Add(const std::string& Call) {
    std::lock_guard<std::mutex> L(Lock);
    Calls.push_back(Call);
  }
  std::mutex Lock;
  std::mutex CloseLock;
  std::condition_variable CloseChanged;
  bool Closed = false;
};

}  // namespace

TEST(UndManager, JobPositionsTellTheirCodes) {
  const std::vector<std::pair<int, std::vector<int32_t>>> Cases = {
      {0, {1}}, {1, {2}}, {2, {3}}, {3, {}}, {4, {5}}, {5, {6, 4}}, {6, {}}, {7, {7}}, {8, {9}}, {17, {12}}, {255, {}}};
  for (const auto& [Position, Codes] : Cases) EXPECT_EQ(JobCodes(uint8_t(Position)), Codes) << Position;
}

TEST(UndManager, TheSessionStartedAgainIsTheClientsLatestUnexpiredOne) {
  auto S = [](Cardinal Id, Cardinal Client, double LastAccess, bool Expired = false) {
    TSessionInfo I;
    I.SessionId = Id;
    I.ClientId = Client;
    I.LastAccess = LastAccess;
    I.Expired = Expired;
    return I;
  };
  const std::vector<std::pair<std::vector<TSessionInfo>, int>> Cases = {
      {{}, -1},
      {{S(1, 5, 10)}, -1},                             // another client's
      {{S(1, 2, 10), S(2, 2, 30), S(3, 2, 20)}, 1},    // the latest
      {{S(1, 2, 30), S(2, 2, 30)}, 1},                 // a later entry wins a tie
      {{S(1, 2, 30, true), S(2, 2, 10)}, 1},           // an expired one is not started again
  };
  for (const auto& [Sessions, Expected] : Cases) {
    TSessionsList L;
    L.Sessions = Sessions;
    EXPECT_EQ(PickSession(L, 2), Expected) << Sessions.size();
  }
}

TEST(UndManager, FirstPassProgressOfANonNtfsDriveIsDampedAndAStepIsSkippedOnce) {
  struct TCase {
    int64_t Curr, Max;
    uint32_t Pass;
    bool Ntfs;
    int64_t AddedCurr, AddedMax;
  };
  // m = max(0.01, 2/pi * atan(curr / 5000)): 0.5 at 5000, 0.01 near 0, the raw values past the first pass
  // and on NTFS.
  const TCase Cases[] = {{5000, 10000, 1, false, 2500, 20000},
                         {10, 1000, 1, false, 0, 100000},
                         {5000, 10000, 2, false, 5000, 10000},
                         {5000, 10000, 1, true, 5000, 10000}};
  for (const TCase& C : Cases) {
    TScanProgressSmoother S;
    S.Progress.iMin = 10;
    TProgressInfo Info;
    Info.iMin = 20;
    Info.iCurr = C.Curr;
    Info.iMax = C.Max;
    Info.iCurrPassId = C.Pass;
    Info.iMaxPassesCnt = 2;
    Info.Msg = "pass";
    EXPECT_TRUE(S.OnScanProgress(Info, C.Ntfs));
    EXPECT_EQ(S.Progress.iMin, 15);
    EXPECT_EQ(S.Progress.iCurr, C.AddedCurr) << C.Curr;
    EXPECT_EQ(S.Progress.iMax, C.AddedMax) << C.Curr;
    EXPECT_EQ(S.RealProgress.iCurr, C.Curr);
    EXPECT_EQ(S.Progress.Msg, "pass");
    S.SkipStep = true;
    EXPECT_FALSE(S.OnScanProgress(Info, C.Ntfs));
    EXPECT_TRUE(S.OnScanProgress(Info, C.Ntfs));
    EXPECT_EQ(S.CallBackCnt, 3u);
  }
}

TEST(UndManager, StepsFollowTheTableAndAskTheHostToSignInWhereTheServerIsNeeded) {
  TTestDispatcher Dispatcher;
  TempDir Dir("und-manager");
  WriteFile(Dir.Path() / "halvorn.ini", std::string("[USER]\n4=127.0.0.9\n"));
  WriteFile(Dir.Path() / "libmorrowcap.ini",
            std::string("[BRKMR]\nHost=127.0.0.8\nPort=4443\nUserEmail=ann@example.org\nSavePassword=0\n"));
  TRecordingHost Host;
  {
    TdmUndManager M(Host, Dispatcher, (Dir.Path() / "halvorn.ini").string());
    EXPECT_EQ(M.Connection().GetHost(), "127.0.0.9");
    EXPECT_EQ(M.Connection().GetPort(), 443);
    EXPECT_TRUE(M.SavePasswordToIni);
    ASSERT_NE(M.Engine(), nullptr);
    ASSERT_NE(M.UiData(), nullptr);
    EXPECT_EQ(M.Job(), 0);
    M.NextStep();
    EXPECT_EQ(M.Job(), 1);
    EXPECT_TRUE(M.Engine()->Initialized());
    M.NextStep();
    EXPECT_EQ(M.Job(), 2);
    EXPECT_EQ(M.Engine()->DriveCount(), 0);  // the optical-disc library is never loaded
    EXPECT_EQ(Host.Calls, std::vector<std::string>{"can connect"});
    EXPECT_EQ(Host.Positions, (std::vector<int>{1, 2}));
    // Position 2 needs the server: the host's login prompt (with the last used e-mail), declined.
    Host.Calls.clear();
    M.NextStep();
    ASSERT_TRUE(Dispatcher.RunUntil([&] { return !M.Connecting; }, 10000));
    EXPECT_EQ(M.Job(), 2);
    EXPECT_TRUE(M.GoToNextStep);
    EXPECT_FALSE(M.Connecting);
    EXPECT_EQ(Host.Calls, std::vector<std::string>{"login last@example.org"});
    std::optional<bool> Connected;
    M.OnUserWantToConnect([&](bool C) { Connected = C; });
    ASSERT_TRUE(Dispatcher.RunUntil([&] { return Connected.has_value(); }, 10000));
    EXPECT_FALSE(*Connected);
    // Positions 3 and 4 need nothing; 5 asks again.
    M.SetJob(3);
    M.NextStep();
    M.NextStep();
    EXPECT_EQ(M.Job(), 5);
    Host.Calls.clear();
    M.NextStep();
    ASSERT_TRUE(Dispatcher.RunUntil([&] { return !M.Connecting; }, 10000));
    EXPECT_EQ(M.Job(), 5);
    EXPECT_EQ(Host.Calls, std::vector<std::string>{"login last@example.org"});
  }
  {
    // The twin without engine; its own ini's account replaces the host's server.
    TdmRecoveryManager R(Host, Dispatcher, (Dir.Path() / "halvorn.ini").string(),
                         (Dir.Path() / "libmorrowcap.ini").string());
    EXPECT_EQ(R.Engine(), nullptr);
    EXPECT_EQ(R.Connection().GetHost(), "127.0.0.8");
    EXPECT_EQ(R.Connection().GetPort(), 4443);
    EXPECT_EQ(R.Connection().GetUserEmail(), "ann@example.org");
    EXPECT_FALSE(R.SavePasswordToIni);
    R.NextStep();
    EXPECT_EQ(R.Job(), 1);
  }
  {
    TdmUndManager M(Host, Dispatcher);
    // The shell's and the recovery module's server: one sign-in serves every module.
    EXPECT_EQ(M.Connection().GetHost(), "link.kestrelwyn.com");
  }
}

// The host's dialogs wait for the user: the manager asks them on a thread of its own, never on the main
// thread, and goes on there with their answers.
TEST(UndManager, TheHostsDialogsAreAskedOffTheMainThread) {
  TTestDispatcher Dispatcher;
  TRecordingHost Host;
  TConnectionProperties Login;
  Login.Host = "127.0.0.1";
  Login.Port = 9;  // discard: nothing answers the sign-in
  Login.UserEmail = "ann@example.org";
  Host.Login = &Login;
  int Asked = 0;
  Host.Progress = [&] { return ++Asked == 1 ? 4 : 2; };  // Retry, then Cancel
  TdmUndManager M(Host, Dispatcher);
  M.GoToSignIn(true);
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return !M.Connecting; }, 10000));
  EXPECT_EQ(Host.AskedOn.size(), 3u);
  for (std::thread::id On : Host.AskedOn) EXPECT_NE(On, std::this_thread::get_id());
  EXPECT_FALSE(M.Connection().GetActive());
}

// The manager goes while its sign-in waits for the host: it closes the progress dialog it opened and waits
// for the answer without the user; the answer on its way finds no manager.
TEST(UndManager, AManagerThatGoesDuringASignInEndsItWithoutTheUser) {
  TTestDispatcher Dispatcher;
  TRecordingHost Host;
  TConnectionProperties Login;
  Login.Host = "127.0.0.1";
  Login.Port = 9;
  Login.UserEmail = "ann@example.org";
  Host.Login = &Login;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Asked = false;
  std::optional<int32_t> Answer;
  Host.Progress = [&] {
    std::unique_lock<std::mutex> L(Lock);
    Asked = true;
    Changed.notify_all();
    Changed.wait(L, [&] { return Answer.has_value(); });
    return *Answer;
  };
  Host.OnClose = [&](bool Cancel) {
    {
      std::lock_guard<std::mutex> L(Lock);
      if (Cancel && !Answer) Answer = 2;
    }
    Changed.notify_all();
  };
  std::optional<bool> Connected;
  auto M = std::make_unique<TdmUndManager>(Host, Dispatcher);
  M->GoToSignIn(true, [&](bool C) { Connected = C; });
  ASSERT_TRUE(Dispatcher.RunUntil([&] {
    std::lock_guard<std::mutex> L(Lock);
    return Asked;
  }, 10000));
  M.reset();
  Dispatcher.ProcessPending();
  EXPECT_FALSE(Connected.has_value());
  EXPECT_NE(std::find(Host.Calls.begin(), Host.Calls.end(), "close progress"), Host.Calls.end());
}

TEST(UndManager, SignInStartsASessionAndTheNextStepsTellTheServerTheirCodes) {
  std::mutex Lock;
  std::vector<std::string> ServerSaw;
  TTestDispatcher Dispatcher;
  TLoopbackServer Server([&](int Fd) {
    TPacketPeer P(Fd);
    TFrame Hello;
    TKWAuthenticationPacket A;
    if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
    TFrame F;
    while (P.Read(F)) {
      std::lock_guard L(Lock);
      if (F.Type() == 7 && F.Payload.size() == 16) {
        Cardinal Type = 0, Version = 0;
        std::memcpy(&Type, F.Payload.data(), 4);
        std::memcpy(&Version, F.Payload.data() + 4, 4);
        ServerSaw.push_back("connect " + std::to_string(Type) + " v" + std::to_string(Version));
        Bytes Confirm(kClientConfirmationSize, 0);
        Confirm[0] = 42;
        (void)P.Send(7, Confirm);
      } else if (F.Type() == 129 && F.Payload.size() == 4) {
        ServerSaw.push_back("job " + std::to_string(F.Payload[0]));
      }
    }
  });
  TRecordingHost Host;
  TConnectionProperties Login;
  Login.Host = "127.0.0.1";
  Login.Port = Server.Port();
  Login.UserEmail = "ann@example.org";
  Login.UserName = "ann";
  Login.UserPassword = "s3cret-pass";
  Login.BranchId = 1;
  Host.Login = &Login;
  TdmUndManager M(Host, Dispatcher);
  M.Connection().SetAutoProxy(false);
  M.Connection().SetTimeOut(5000);
  Host.ProgressLastsUntilClosed();
  M.SetJob(2);
  M.NextStep();
  // Signed in, the sessions list (none) starts a new session.
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return M.Connection().GetAuthenticated(); }, 10000));
  M.OpenDividedeClient(TSessionsList{});
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return M.Job() == 3 && !M.Connecting; }, 10000)) << Host.Calls.size();
  EXPECT_EQ(M.Client().SessionId(), 42);
  EXPECT_EQ(Host.Details.Email, "ann@example.org");
  EXPECT_EQ(Host.Details.SessionId, 42);
  EXPECT_NE(std::find(Host.Stages.begin(), Host.Stages.end(), int(TkwConnectEvent::kwceAuthenticated)), Host.Stages.end());
  EXPECT_NE(std::find(Host.Calls.begin(), Host.Calls.end(), "connected ann@example.org"), Host.Calls.end());
  EXPECT_NE(std::find(Host.Calls.begin(), Host.Calls.end(), "Connecting to session ..."), Host.Calls.end());
  M.NextStep();  // 4
  M.NextStep();  // 5: codes 6 and 4
  EXPECT_EQ(M.Job(), 5);
  // A volume's scan, had the engine one, is told as codes 5 and 6.
  M.Engine()->OnScanVolumeBegin();
  M.Engine()->OnScanVolumeEnd();
  ASSERT_TRUE(Dispatcher.RunUntil([&] {
    std::lock_guard L(Lock);
    return ServerSaw.size() >= 6;
  }, 10000));
  std::lock_guard L(Lock);
  EXPECT_EQ(ServerSaw, (std::vector<std::string>{"connect 2 v1", "job 5", "job 6", "job 4", "job 5", "job 6"}));
}

// The shell's settings as the tools module meets them: the stored record is what the sign-in starts from,
// and the record of a successful sign-in is stored over it, where the recovery module reads it next.
class TShellSettingsHost : public TRecordingHost {
 public:
  explicit TShellSettingsHost(std::string Ini) : FIni(std::move(Ini)) {}
  bool GetLastConnectionProperties(TConnectionProperties& P) override {
    return shell::LoadConnectionProperties("USER", P, FIni);
  }
  // The user confirms the sign-in dialog as it opens.
  bool RaiseLoginPrompt(TConnectionProperties&) override { return true; }
  void NotifySuccessfullyConnected(const TConnectionProperties& P) override {
    shell::SaveConnectionProperties("USER", P, FIni);
    ++Stored;
  }
  std::atomic<int> Stored = 0;

 private:
  std::string FIni;
};

namespace {

// The fields of two connection records that differ, by name.
std::vector<std::string> DifferingFields(const TConnectionProperties& A, const TConnectionProperties& B) {
  const std::vector<std::pair<const char*, bool>> Fields = {
      {"Host", A.Host == B.Host},
      {"Port", A.Port == B.Port},
      {"UserEmail", A.UserEmail == B.UserEmail},
      {"UserName", A.UserName == B.UserName},
      {"UserPassword", A.UserPassword == B.UserPassword},
      {"SavePassword", A.SavePassword == B.SavePassword},
      {"BranchId", A.BranchId == B.BranchId},
      {"UseProxy", A.UseProxy == B.UseProxy},
      {"ProxyHost", A.ProxyHost == B.ProxyHost},
      {"ProxyPort", A.ProxyPort == B.ProxyPort},
      {"ProxyUserName", A.ProxyUserName == B.ProxyUserName},
      {"ProxyUserPassword", A.ProxyUserPassword == B.ProxyUserPassword},
      {"UseProxyToResolveHost", A.UseProxyToResolveHost == B.UseProxyToResolveHost},
      {"UseCompression", A.UseCompression == B.UseCompression},
      {"PROXYVersion", A.PROXYVersion == B.PROXYVersion},
      {"AutoProxy", A.AutoProxy == B.AutoProxy},
      {"AutoProxyUser", A.AutoProxyUser == B.AutoProxyUser},
      {"AutoProxyPwd", A.AutoProxyPwd == B.AutoProxyPwd},
      {"AutoProxyRemember", A.AutoProxyRemember == B.AutoProxyRemember}};
  std::vector<std::string> Differing;
  for (const auto& [Name, Same] : Fields)
    if (!Same) Differing.push_back(Name);
  return Differing;
}

// A record as the shell stores it for a peer that signs in anyone at Port, with every proxy field set.
TConnectionProperties StoredRecord(int Port) {
  TConnectionProperties Stored;
  Stored.Host = "127.0.0.1";
  Stored.Port = Port;
  Stored.UserEmail = "ann@example.org";
  Stored.UserName = "ann";
  Stored.UserPassword = "s3cret-pass";
  Stored.SavePassword = true;
  Stored.BranchId = 1;
  Stored.UseProxy = false;
  Stored.ProxyHost = "proxy.example.org";
  Stored.ProxyPort = 1080;
  Stored.ProxyUserName = "socks-ann";
  Stored.ProxyUserPassword = "socks-pass";
  Stored.UseProxyToResolveHost = true;
  Stored.UseCompression = false;
  Stored.PROXYVersion = TPROXYVersion::SOCKS_5;
  Stored.AutoProxy = true;
  Stored.AutoProxyUser = "corp\\ann";
  Stored.AutoProxyPwd = "proxy-pass";
  Stored.AutoProxyRemember = true;
  return Stored;
}

// Answers the hello and the sign-in of every connection, then reads until the client goes.
void SignInAnyone(int Fd) {
  TPacketPeer P(Fd);
  TFrame Hello, F;
  TKWAuthenticationPacket A;
  if (!P.AnswerHello(Hello) || !P.AnswerSignIn(A)) return;
  while (P.Read(F)) {
  }
}

}  // namespace

// A sign-in of the tools module keeps every setting the user had: the automatic proxy with its remembered
// account, the proxy's own fields and the account come back from the shell's settings as they were stored.
TEST(UndManager, ASignInKeepsEveryStoredConnectionSetting) {
  TTestDispatcher Dispatcher;
  TLoopbackServer Server(SignInAnyone);
  const TempDir Dir("kw-tools-settings");
  const std::string Ini = (Dir.Path() / "halvorn.ini").string();
  const TConnectionProperties Stored = StoredRecord(Server.Port());
  shell::SaveConnectionProperties("USER", Stored, Ini);

  TShellSettingsHost Host(Ini);
  Host.ProgressLastsUntilClosed();
  TdmUndManager M(Host, Dispatcher);
  M.Connection().SetTimeOut(5000);
  M.GoToSignIn(false);
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return M.Connection().GetAuthenticated() && Host.Stored > 0; }, 10000));
  EXPECT_TRUE(M.Connection().GetAutoProxy());
  EXPECT_EQ(M.Connection().GetAutoProxyUser(), "corp\\ann");

  TConnectionProperties Loaded;
  ASSERT_TRUE(shell::LoadConnectionProperties("USER", Loaded, Ini));
  EXPECT_EQ(DifferingFields(Loaded, Stored), std::vector<std::string>{});
}

// The recovery module changes the stored proxy settings while the tools' connection, signed in before,
// still holds the older ones: the next sign-in of the tools starts from the stored record, so the newer
// settings are what it uses and what it stores again.
TEST(UndManager, ALaterSignInStartsFromTheStoredRecordNotFromTheConnection) {
  TTestDispatcher Dispatcher;
  TLoopbackServer Server(SignInAnyone);
  const TempDir Dir("kw-tools-later");
  const std::string Ini = (Dir.Path() / "halvorn.ini").string();
  shell::SaveConnectionProperties("USER", StoredRecord(Server.Port()), Ini);

  TShellSettingsHost Host(Ini);
  // The host's progress dialog ends at once as if connected; the connection goes on signing in.
  Host.Progress = [] { return 1; };
  TdmUndManager M(Host, Dispatcher);
  M.Connection().SetTimeOut(5000);
  M.GoToSignIn(false);
  ASSERT_TRUE(Dispatcher.RunUntil(
      [&] { return M.Connection().GetAuthenticated() && Host.Stored == 1 && !M.Connecting; }, 10000));
  M.Disconnect();
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return !M.Connection().GetActive(); }, 10000));
  ASSERT_FALSE(M.Connection().GetUserEmail().empty()) << "the connection keeps its account";

  // The recovery module's sign-in stores its record, and the shell tells the tools module of it.
  TConnectionProperties Newer;
  ASSERT_TRUE(shell::LoadConnectionProperties("USER", Newer, Ini));
  Newer.ProxyHost = "proxy2.example.org";
  Newer.ProxyPort = 3128;
  Newer.ProxyUserName = "http-ann";
  Newer.ProxyUserPassword = "http-pass";
  Newer.UseProxyToResolveHost = false;
  Newer.UseCompression = true;
  Newer.PROXYVersion = TPROXYVersion::HTTP_PROXY;
  Newer.AutoProxy = false;
  Newer.AutoProxyUser = "corp\\bob";
  Newer.AutoProxyPwd = "bob-pass";
  shell::SaveConnectionProperties("USER", Newer, Ini);
  M.OnPluginConnected(Newer);

  M.GoToSignIn(false);
  ASSERT_TRUE(Dispatcher.RunUntil(
      [&] { return M.Connection().GetAuthenticated() && Host.Stored == 2 && !M.Connecting; }, 10000));
  EXPECT_FALSE(M.Connection().GetAutoProxy());
  EXPECT_EQ(M.Connection().GetProxyHost(), "proxy2.example.org");
  TConnectionProperties Loaded;
  ASSERT_TRUE(shell::LoadConnectionProperties("USER", Loaded, Ini));
  EXPECT_EQ(DifferingFields(Loaded, Newer), std::vector<std::string>{});
}

TEST(UndFrames, TheDriveCheckFrameTakesTheManagersNextStepAndItsActionsReachTheManagerAndTheSite) {
  TTestDispatcher Dispatcher;
  TRecordingHost Host;
  TdmUndManager M(Host, Dispatcher);
  QWidget Owner;
  Owner.resize(400, 300);
  Owner.show();
  auto* F = new TfrUndCheckDrives(&M, &Owner);
  F->resize(400, 300);
  F->show();
  EXPECT_EQ(F->lbStep->text().toStdString(), "Checking Drives ...");

  // Executed, the frame's step runs from the event loop, not at once.
  F->Execute();
  EXPECT_EQ(M.Job(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(M.Job(), 1);

  // From the panel's bottom: two margins, the estimate, one margin, the bar, and the step text on it.
  const int Margin = F->Margin(), H = F->ProgressPanel->height(), W = F->ProgressPanel->width();
  ASSERT_GT(H, 60);
  EXPECT_EQ(Margin, 8 * F->logicalDpiY() / 96);
  EXPECT_EQ(F->lbEstimated->geometry().bottom() + 1, H - 2 * Margin);
  EXPECT_EQ(F->pbProgress->geometry().bottom() + 1, F->lbEstimated->y() - Margin);
  EXPECT_EQ(F->lbStep->geometry().bottom() + 1, F->pbProgress->y());
  EXPECT_EQ(F->pbProgress->x(), Margin);
  EXPECT_EQ(F->pbProgress->width(), W - 2 * Margin);

  // Connect starts the host's sign-in; the logo opens the maker's site.
  F->acConnect->trigger();
  ASSERT_TRUE(Dispatcher.RunUntil([&] { return !M.Connecting; }, 10000));
  EXPECT_NE(std::find(Host.Calls.begin(), Host.Calls.end(), "login last@example.org"), Host.Calls.end());
  QString Opened;
  {
    TUrlCatcher Browser("https");
    F->Logo->click();
    Opened = Browser.Opened;
  }
  EXPECT_EQ(Opened.toStdString(), MakerWebSite);
  F->acDisconnect->trigger();
  EXPECT_FALSE(M.Connection().GetActive());

  // Exit closes the owner's form; a released frame is gone once control is back in the event loop.
  F->acExit->trigger();
  EXPECT_FALSE(Owner.isVisible());
  QPointer<TfrUndCheckDrives> Frame(F);
  F->Release();
  EXPECT_EQ(F->parentWidget(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(Frame.isNull());
}

#include "UndManagerTest.moc"
