// The tools tab's server session end to end against the local server, the module driven as the host
// drives it: its form shown in a container, the host's login prompt and progress dialog, the sessions list
// the server sends after the sign-in, the client's connect confirmation, then the job positions the
// server logs with their codes.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modulebase/UfmBaseForm.h"
#include "tests/parttools/WizardFixture.h"
#include "tests/server/LocalServer.h"

using namespace kw::morrowcap;
using namespace kwtest_parttools;

namespace {

// The server's log lines.
struct TServerLog {
  void Add(const std::string& Line) {
    std::lock_guard L(Lock);
    Lines.push_back(Line);
  }
  bool Has(const std::string& Line) {
    std::lock_guard L(Lock);
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
  }
  // The lines that start with Prefix, without it.
  std::vector<std::string> After(const std::string& Prefix) {
    std::lock_guard L(Lock);
    std::vector<std::string> R;
    for (const auto& S : Lines)
      if (S.rfind(Prefix, 0) == 0) R.push_back(S.substr(Prefix.size()));
    return R;
  }
  std::mutex Lock;
  std::vector<std::string> Lines;
};

// Server options whose log lines go to Log.
std::function<void(kw::server::TServerOptions&)> LogInto(TServerLog& Log) {
  return [&Log](kw::server::TServerOptions& O) { O.Log = [&Log](const std::string& Line) { Log.Add(Line); }; };
}

// The host program as the shell is to the module: a login prompt that answers with the local account, and a
// progress dialog that lasts until the module closes it.
struct THost {
  explicit THost(const kwtest::TLocalServer& S) : Server(S) {}
  // A new table for a new tab: the module fills in its own entries at the start.
  kw::TPluginEntriesTable& Table() {
    E = {};
    E.EntriesVersion = kw::ENTRIES_VERSION;
    E.OnPluginRaiseLoginDlg = {[](void* D, kw::TConnectionProperties* P) {
                                 auto& H = *static_cast<THost*>(D);
                                 ++H.Prompts;
                                 P->SavePassword = H.Remember;
                                 if (!H.Confirm) return false;
                                 P->Host = "127.0.0.1";
                                 P->Port = H.Server.Port();
                                 P->UserEmail = H.Server.Account().Email;
                                 P->UserName = H.Server.Account().UserName;
                                 P->UserPassword = H.Server.Account().Password;
                                 P->BranchId = 1;
                                 return true;
                               },
                               this};
    E.OnPluginShowConnectionProgress = {[](void* D) -> int32_t {
                                          auto& H = *static_cast<THost*>(D);
                                          QEventLoop Loop;
                                          H.Progress = &Loop;
                                          // A sign-in that never ends is the test's failure, not a hang.
                                          QTimer::singleShot(60000, &Loop, [&Loop] { Loop.exit(2); });
                                          const int Result = Loop.exec();
                                          H.Progress = nullptr;
                                          return Result;
                                        },
                                        this};
    E.OnPluginCloseConnectionProgress = {[](void* D, bool Cancel) {
                                           auto& H = *static_cast<THost*>(D);
                                           if (H.Progress) H.Progress->exit(Cancel ? 2 : 1);
                                         },
                                         this};
    E.OnPluginConnectionError = {[](void* D, int32_t Code, const std::string&) {
                                   auto& H = *static_cast<THost*>(D);
                                   H.Errors.push_back(Code);
                                   if (H.Progress) H.Progress->exit(2);
                                   return true;
                                 },
                                 this};
    E.OnPluginUpdateUserDetails = {[](void* D, const kw::TUserDetails* U, const std::string&) {
                                     if (U) static_cast<THost*>(D)->Details = *U;
                                   },
                                   this};
    E.OnPluginConnection = {[](void* D, kw::TkwConnectEvent Stage) {
                              static_cast<THost*>(D)->Stages.push_back(int(Stage));
                            },
                            this};
    return E;
  }
  const kwtest::TLocalServer& Server;
  kw::TPluginEntriesTable E;
  QEventLoop* Progress = nullptr;
  bool Confirm = true, Remember = true;
  std::atomic<int> Prompts = 0;
  std::vector<int32_t> Errors;
  std::vector<int> Stages;
  kw::TUserDetails Details;
};

// The tools form in a container, made and released as the host does.
struct TToolsTab {
  explicit TToolsTab(THost& H) : Host(H) {
    kw::g_ReportRecoveryLibraryFailure = [](const std::string& Text) { ADD_FAILURE() << Text; };
    RegisterMorrowcapMain();
    Container.resize(400, 560);
    EXPECT_TRUE(kw::BaseFormClass()->PluginInitialize(0, nullptr, &Container, {0, 0, 349, 509}, &Host.Table()));
    Form = static_cast<TfmMain*>(kw::FindFormInstance(&Container));
  }
  ~TToolsTab() { kw::BaseFormClass()->PluginFinalize(&Container); }
  TdmUndManager& Manager() { return *Form->UndManager(); }
  bool ClientConnected() { return Manager().Connection().GetClientConnected(); }
  THost& Host;
  QWidget Container;
  TfmMain* Form = nullptr;
};

}  // namespace

TEST(ToolsServerSession, ASignInFromTheToolsTabStartsASessionAndTheServerLogsEveryJobCode) {
  TProfileFolder Profile;
  TServerLog Log;
  kwtest::TLocalServer Server("tools-session", LogInto(Log));
  THost Host(Server);
  TToolsTab Tab(Host);
  ASSERT_NE(Tab.Form, nullptr);

  // Each show of the tab is the manager's next step: the engine, the drive list, then the sign-in, which
  // the host's progress dialog waits for until the client is connected.
  Tab.Container.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Tab.Manager().Job() == 1; }, 20000));
  Tab.Form->hide();
  Tab.Form->show();
  ASSERT_EQ(Tab.Manager().Job(), 2);
  Tab.Form->hide();
  Tab.Form->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Tab.Manager().Job() == 3 || !Host.Errors.empty(); }, 30000))
      << Tab.Manager().Job();
  ASSERT_TRUE(Host.Errors.empty()) << Host.Errors.front();
  EXPECT_EQ(Host.Prompts.load(), 1);
  ASSERT_TRUE(Tab.ClientConnected());
  EXPECT_NE(std::find(Host.Stages.begin(), Host.Stages.end(), int(kw::TkwConnectEvent::kwceAuthenticated)),
            Host.Stages.end());

  // The server knew no session of the tools client: a new one, whose id the host's user details carry.
  const int32_t Session = Tab.Manager().Client().SessionId();
  ASSERT_GT(Session, 0);
  EXPECT_TRUE(Log.Has("session " + std::to_string(Session) + " started (client 2)"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Host.Details.SessionId == Session; }, 20000));
  EXPECT_EQ(Host.Details.ClientId, 2);

  // The sign-in's step (position 3) sends no code; the fourth show moves on to position 4, code 5.
  const std::string Prefix = "session " + std::to_string(Session) + ": job position ";
  EXPECT_TRUE(Log.After(Prefix).empty());
  Tab.Form->hide();
  Tab.Form->show();
  EXPECT_EQ(Tab.Manager().Job(), 4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Log.After(Prefix).empty(); }, 20000));
  EXPECT_EQ(Log.After(Prefix), std::vector<std::string>{"5"});

  // The wizard's positions as job codes, each a line of the server's log.
  for (const int Position : {0, 1, 2, 3, 4, 5, 6, 7, 8, 17}) Tab.Manager().SetJob(uint8_t(Position));
  const std::vector<std::string> Codes = {"5", "1", "2", "3", "5", "6", "4", "7", "9", "12"};
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log.After(Prefix).size() >= Codes.size(); }, 20000))
      << Log.After(Prefix).size();
  EXPECT_EQ(Log.After(Prefix), Codes);
  EXPECT_TRUE(Tab.ClientConnected());
}

TEST(ToolsServerSession, TheNextSignInGoesOnWithTheOpenSessionAndTheRememberChoiceIsKept) {
  TProfileFolder Profile;
  TServerLog Log;
  kwtest::TLocalServer Server("tools-session-again", LogInto(Log));
  THost Host(Server);
  int32_t First = 0;
  {
    TToolsTab Tab(Host);
    ASSERT_NE(Tab.Form, nullptr);
    // The host's Connect, declined at the prompt: only the remember choice is taken.
    Host.Confirm = false;
    Host.Remember = false;
    Host.E.PluginConnectNow(&Tab.Container);
    // The prompt is answered on the manager's question thread; the sign-in ends on the window's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Host.Prompts == 1 && !Tab.Manager().Connecting; }, 30000))
        << Host.Prompts.load();
    EXPECT_FALSE(Tab.Manager().SavePasswordToIni);
    EXPECT_FALSE(Tab.Manager().Connection().GetActive());

    // Confirmed: a new session, without a next step (the host asked, not the wizard).
    Host.Confirm = true;
    Host.Remember = true;
    Host.E.PluginConnectNow(&Tab.Container);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Tab.ClientConnected() || !Host.Errors.empty(); }, 30000));
    ASSERT_TRUE(Host.Errors.empty()) << Host.Errors.front();
    EXPECT_TRUE(Tab.Manager().SavePasswordToIni);
    EXPECT_EQ(Tab.Manager().Job(), 0);
    First = Tab.Manager().Client().SessionId();
    EXPECT_TRUE(Log.Has("session " + std::to_string(First) + " started (client 2)"));

    // The host's connection settings while signed in: the account stays, the remember choice is taken.
    kw::TConnectionProperties Other;
    Other.Host = "127.0.0.2";
    Other.UserEmail = "bob@localhost";
    Other.SavePassword = false;
    Host.E.PluginConnected(&Tab.Container, &Other);
    EXPECT_FALSE(Tab.Manager().SavePasswordToIni);
    EXPECT_EQ(Tab.Manager().Connection().GetUserEmail(), Server.Account().Email);
    EXPECT_EQ(Tab.Manager().Connection().GetHost(), "127.0.0.1");
  }
  ASSERT_GT(First, 0);

  // The tab made again signs in again: the server lists the tools session, which goes on.
  TToolsTab Again(Host);
  ASSERT_NE(Again.Form, nullptr);
  Host.E.PluginConnectNow(&Again.Container);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Again.ClientConnected() || !Host.Errors.empty(); }, 30000));
  ASSERT_TRUE(Host.Errors.empty()) << Host.Errors.front();
  EXPECT_EQ(Again.Manager().Client().SessionId(), First);
  EXPECT_TRUE(Log.Has("session " + std::to_string(First) + " continued (client 2)"));
  Again.Manager().SetJob(4);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Has("session " + std::to_string(First) + ": job position 5"); }, 20000));
}
