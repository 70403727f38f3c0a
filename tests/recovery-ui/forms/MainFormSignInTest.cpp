// The main form's sign-in through the host and the saver's questions: the sign-in loop with the host's
// answers (none, cancelled, retried, given up), a wrong stored account asked for again, the settings kept
// when it fails, the job cancelled only when it asked, the adoption of another module's sign-in, and the
// save-error questions with their buttons, sizes and causes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contract/KWModulesCommon.h"
#include "engine/jobs/KWFilesSaver.h"
#include "recovery-ui/forms/UfmCmnMain.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/forms/UfmMacMain.h"
#include "tests/common/Files.h"
#include "tests/server/LocalServer.h"

namespace {

using namespace kw;
using namespace kw::drisket;

// A dialog of the host held open on the form's question thread until the test answers it.
class TGate {
 public:
  int32_t Wait() {
    std::unique_lock<std::mutex> L(FLock);
    FAsked = true;
    FChanged.wait(L, [&] { return FAnswer.has_value(); });
    return *FAnswer;
  }
  void Answer(int32_t A) {
    {
      std::lock_guard<std::mutex> L(FLock);
      if (!FAnswer) FAnswer = A;
    }
    FChanged.notify_all();
  }
  bool Asked() {
    std::lock_guard<std::mutex> L(FLock);
    return FAsked;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FAsked = false;
  std::optional<int32_t> FAnswer;
};

// A host whose sign-in dialog and connection-progress dialog answer from a script.
struct TScriptedHost {
  std::vector<std::string> Calls;
  bool Stored = false;                 // the host has stored properties
  std::string StoredEmail = "stored@example.com";
  int StoredPort = 9;  // discard: nothing answers the sign-in
  std::string TypedEmail = "typed@example.com", TypedPassword;  // what the user types into the sign-in dialog
  std::function<void(int32_t Code)> OnError;  // the host is told of a failed sign-in (unset: the form tells)
  std::function<void(const TConnectionProperties&)> OnSignedIn;  // the host is told of the account signed in
  std::vector<bool> LoginAnswers;      // the sign-in dialog: OK or cancelled (false when they run out)
  std::vector<int32_t> ProgressAnswers;  // the progress dialog's modal results (2 when they run out)
  std::vector<std::thread::id> AskedOn;  // the threads the dialogs were asked on
  std::function<int32_t()> HeldProgress;  // when set, the progress dialog's answer
  std::function<void(bool Cancel)> OnClose;  // the module closes the progress dialog

  void Fill(TPluginEntriesTable& T) {
    T = TPluginEntriesTable{};
    T.EntriesVersion = ENTRIES_VERSION;
    T.OnPluginGetLastConnectionProperties = {[](void* D, TConnectionProperties* P) {
                                               auto& H = Self(D);
                                               if (!H.Stored) return false;
                                               P->Host = "127.0.0.1";
                                               P->Port = H.StoredPort;
                                               P->UserEmail = H.StoredEmail;
                                               P->UserPassword = "stored secret";
                                               P->SavePassword = true;
                                               return true;
                                             },
                                             this};
    T.OnPluginRaiseLoginDlg = {[](void* D, TConnectionProperties* P) {
                                 auto& H = Self(D);
                                 H.Calls.push_back("Login " + P->UserEmail);
                                 H.AskedOn.push_back(std::this_thread::get_id());
                                 if (H.LoginAnswers.empty()) return false;
                                 const bool A = H.LoginAnswers.front();
                                 H.LoginAnswers.erase(H.LoginAnswers.begin());
                                 if (A) P->UserEmail = H.TypedEmail;
                                 if (A && !H.TypedPassword.empty()) P->UserPassword = H.TypedPassword;
                                 return A;
                               },
                               this};
    T.OnPluginShowConnectionProgress = {[](void* D) {
                                          auto& H = Self(D);
                                          H.Calls.push_back("Progress");
                                          H.AskedOn.push_back(std::this_thread::get_id());
                                          if (H.HeldProgress) return H.HeldProgress();
                                          if (H.ProgressAnswers.empty()) return int32_t(2);
                                          const int32_t A = H.ProgressAnswers.front();
                                          H.ProgressAnswers.erase(H.ProgressAnswers.begin());
                                          return A;
                                        },
                                        this};
    T.OnPluginConnectionError = {[](void* D, int32_t Code, const std::string&) {
                                   auto& H = Self(D);
                                   if (H.OnError) H.OnError(Code);
                                   return bool(H.OnError);
                                 },
                                 this};
    T.OnPluginSuccessfullyConnected = {[](void* D, TConnectionProperties* P) {
                                         auto& H = Self(D);
                                         if (H.OnSignedIn) H.OnSignedIn(*P);
                                         return true;
                                       },
                                       this};
    T.OnPluginCloseConnectionProgress = {[](void* D, bool Cancel) {
                                           auto& H = Self(D);
                                           if (H.OnClose) H.OnClose(Cancel);
                                         },
                                         this};
  }
  static TScriptedHost& Self(void* D) { return *static_cast<TScriptedHost*>(D); }
};

struct TFormFixture {
  kwtest::TempDir Dir{"kw-signin"};
  std::unique_ptr<TfmFRMain> Form;
  TScriptedHost Host;
  TPluginEntriesTable Table{};
  bool Hosted;
  std::vector<std::string> Errors;

  explicit TFormFixture(bool WithHost, bool Stored = false) : Hosted(WithHost) {
    Host.Stored = Stored;
    Form = std::make_unique<TfmFRMain>();
    Form->SetHostIniFileName((Dir.Path() / "Halvorn.ini").string());
    if (WithHost) {
      Host.Fill(Table);
      Form->InitEntriesTable(Table);
    }
    // A failed connect is reported after the progress dialog has gone; the test keeps the report.
    Form->ErrorQuestion = [this](const QString& Text) {
      Errors.push_back(Text.toStdString());
      return false;
    };
    Form->Connection()->SetHost("before.example.com");
    Form->Connection()->SetUserEmail("");
  }
  ~TFormFixture() { Form.reset(); }  // before the host it may still tell

  // Signs in and waits for its end: whether the client is connected then.
  bool SignIn(bool Force) {
    auto Connected = std::make_shared<std::optional<bool>>();
    Form->ConnectToServer(Force, [Connected](bool C) { *Connected = C; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return Connected->has_value(); }, 20000)) << "the sign-in never ended";
    return Connected->value_or(true);
  }
};

TEST(MainFormSignIn, EveryEditionHasItsConnectionWithTheSharedSettings) {
  for (int Edition = 0; Edition < 2; ++Edition) {
    std::unique_ptr<TfmCmnMain> Form;
    if (Edition == 0)
      Form = std::make_unique<TfmFRMain>();
    else
      Form = std::make_unique<TfmMacMain>();
    net::TKWCommonClientConnection* C = Form->Connection();
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(static_cast<TKWClientConnection*>(C), Form->GetClientConnection());
    EXPECT_EQ(Form->GetClient()->GetConnection(), Form->GetClientConnection());
    EXPECT_EQ(C->GetTimeOut(), 60000);
    EXPECT_EQ(C->GetPort(), 443);
    EXPECT_EQ(C->GetProxyPort(), 80);
    EXPECT_TRUE(C->GetAutoProxy());
    EXPECT_TRUE(C->GetUseCompression());
    EXPECT_EQ(C->GetBranchId(), 1);
    EXPECT_FALSE(C->GetActive());
    EXPECT_EQ(Form->FTCAccountInfo().GetInfoResult, 1u);
  }
}

TEST(MainFormSignIn, WithoutAHostNothingOpensAndTheSettingsStay) {
  TFormFixture F(false);
  EXPECT_FALSE(F.SignIn(true));
  EXPECT_FALSE(F.Form->Connection()->GetActive());
  EXPECT_EQ(F.Form->Connection()->GetHost(), "before.example.com");
  EXPECT_FALSE(F.Form->Connecting());
  // A save request without a connection leaves the files page where it is.
  F.Form->SaveFilesRequested();
  EXPECT_FALSE(F.Form->Connection()->GetActive());
}

TEST(MainFormSignIn, TheLoopFollowsTheHostsAnswers) {
  struct Row {
    const char* Name;
    bool Stored;
    bool Force;
    std::vector<bool> Logins;
    std::vector<int32_t> Progress;
    std::vector<std::string> Calls;
  };
  const Row Rows[] = {
      {"cancelled sign-in", false, true, {false}, {}, {"Login "}},
      {"given up in the progress dialog", false, true, {true}, {2}, {"Login ", "Progress"}},
      // Retry reuses the same account without asking again when the dialog was not forced.
      {"retry with a stored account", true, false, {}, {4, 4, 2}, {"Progress", "Progress", "Progress"}},
      {"retry after a forced sign-in asks again", true, true, {true, true}, {4, 2},
       {"Login stored@example.com", "Progress", "Login typed@example.com", "Progress"}},
      {"stored account, no e-mail: the dialog is forced", false, false, {false}, {}, {"Login "}},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    TFormFixture F(true, R.Stored);
    F.Host.LoginAnswers = R.Logins;
    F.Host.ProgressAnswers = R.Progress;
    EXPECT_FALSE(F.SignIn(R.Force));
    EXPECT_EQ(F.Host.Calls, R.Calls);
    // Nothing was authenticated: the connection is closed and its settings are those from before.
    EXPECT_FALSE(F.Form->Connection()->GetActive());
    EXPECT_EQ(F.Form->Connection()->GetHost(), "before.example.com");
    EXPECT_EQ(F.Form->Connection()->GetUserEmail(), "");
    EXPECT_FALSE(F.Form->Connecting());
    // Each failed connect wrote the connection log into the host's ini; never the password.
    EXPECT_EQ(kwtest::ReadTextFile(F.Dir.Path() / "Halvorn.ini").find("secret"), std::string::npos);
  }
}

// The stored account is wrong (its password was changed at the server). Retry in the progress dialog asks
// for the account in the sign-in dialog, filled with the stored one, rather than trying the same again, and
// the account typed there signs in; given up, the next sign-in (the storage's account wanted) asks as well.
TEST(MainFormSignIn, AStoredAccountTheServerRefusedIsAskedForInTheSignInDialog) {
  kwtest::TLocalServer Server("kw-signin-server");
  for (const bool Retried : {true, false}) {
    SCOPED_TRACE(Retried ? "retried" : "given up, then the storage's account wanted");
    // What the host hears while its progress dialog is open: a failed sign-in (its code), or the account
    // that signed in.
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<int32_t> Failures;
    std::optional<TConnectionProperties> SignedIn;
    TFormFixture F(true, true);
    F.Host.StoredEmail = Server.Account().Email;  // with the fixture's stored password, which is wrong
    F.Host.StoredPort = Server.Port();
    F.Host.TypedEmail = Server.Account().Email;
    F.Host.TypedPassword = Server.Account().Password;
    F.Host.LoginAnswers = {true};
    F.Host.OnError = [&](int32_t Code) {
      std::lock_guard L(Lock);
      Failures.push_back(Code);
      Changed.notify_all();
    };
    F.Host.OnSignedIn = [&](const TConnectionProperties& P) {
      std::lock_guard L(Lock);
      SignedIn = P;
      Changed.notify_all();
    };
    // The user retries (or gives up) once the account was refused and gives up when it is refused again;
    // once signed in, the dialog is done.
    const auto Refusals = [&] { return std::count(Failures.begin(), Failures.end(), ERROR_USER_NOT_FOUND); };
    int Attempts = 0;
    F.Host.HeldProgress = [&]() -> int32_t {
      std::unique_lock L(Lock);
      const int Attempt = ++Attempts;
      if (!Changed.wait_for(L, std::chrono::seconds(20), [&] { return SignedIn || Refusals() >= Attempt; })) return 2;
      if (SignedIn) return 1;
      return Attempt == 1 && Retried ? 4 : 2;
    };
    F.SignIn(false);
    if (!Retried) {
      F.Form->AccountInfoWanted();
      EXPECT_TRUE(QTest::qWaitFor([&] { return !F.Form->Connecting(); }, 20000));
    }
    EXPECT_EQ(F.Host.Calls, (std::vector<std::string>{"Progress", "Login " + Server.Account().Email, "Progress"}));
    std::lock_guard L(Lock);
    EXPECT_EQ(Refusals(), 1);
    ASSERT_TRUE(SignedIn.has_value()) << "the account typed did not sign in";
    EXPECT_EQ(SignedIn->UserEmail, Server.Account().Email);
    EXPECT_EQ(SignedIn->UserPassword, Server.Account().Password);
  }
}

// The host's dialogs wait for the user: they are asked on a thread of the form's own, never on the GUI
// thread, which would have to run a loop of its own for them.
TEST(MainFormSignIn, TheHostsDialogsAreAskedOffTheGuiThread) {
  TFormFixture F(true);
  F.Host.LoginAnswers = {true, true};
  F.Host.ProgressAnswers = {4, 2};
  EXPECT_FALSE(F.SignIn(true));
  ASSERT_EQ(F.Host.Calls, (std::vector<std::string>{"Login ", "Progress", "Login typed@example.com", "Progress"}));
  for (std::thread::id On : F.Host.AskedOn) EXPECT_NE(On, std::this_thread::get_id());

  // While the progress dialog is open the window goes on, in no loop of its own; a second request starts
  // nothing; the answer ends the sign-in with the settings from before.
  F.Host.Calls.clear();
  F.Host.LoginAnswers = {true};
  TGate Gate;
  F.Host.HeldProgress = [&] { return Gate.Wait(); };
  auto Ended = std::make_shared<std::optional<bool>>();
  F.Form->ConnectToServer(true, [Ended](bool C) { *Ended = C; });
  QTRY_VERIFY(Gate.Asked());
  EXPECT_EQ(QThread::currentThread()->loopLevel(), 0);
  EXPECT_TRUE(F.Form->Connecting());
  EXPECT_FALSE(Ended->has_value());
  std::optional<bool> Second;
  F.Form->ConnectToServer(true, [&](bool C) { Second = C; });
  EXPECT_EQ(Second, std::optional<bool>(false));
  Gate.Answer(2);
  QTRY_VERIFY(Ended->has_value());
  EXPECT_FALSE(**Ended);
  EXPECT_FALSE(F.Form->Connecting());
  EXPECT_EQ(F.Form->Connection()->GetHost(), "before.example.com");
  F.Form.reset();
}

// The form goes while its sign-in waits for the host: it closes the progress dialog it opened and waits
// for the answer without the user; an answer already on its way finds no form.
TEST(MainFormSignIn, AFormThatGoesDuringASignInEndsItWithoutTheUser) {
  for (const bool AnsweredFirst : {false, true}) {
    SCOPED_TRACE(AnsweredFirst ? "answered just before" : "dialog open");
    TGate Gate;
    auto Ended = std::make_shared<std::optional<bool>>();
    std::vector<bool> Closes;
    {
      TFormFixture F(true);
      F.Host.LoginAnswers = {true};
      F.Host.HeldProgress = [&] { return Gate.Wait(); };
      F.Host.OnClose = [&](bool Cancel) {
        Closes.push_back(Cancel);
        if (Cancel) Gate.Answer(2);
      };
      F.Form->ConnectToServer(true, [Ended](bool C) { *Ended = C; });
      QTRY_VERIFY(Gate.Asked());
      if (AnsweredFirst) Gate.Answer(4);
      F.Form.reset();
      EXPECT_EQ(Closes, std::vector<bool>{true});
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(Ended->has_value());
  }
}

TEST(MainFormSignIn, AnotherModulesSignInIsAdoptedOnlyWithoutAnAccountOfItsOwn) {
  TFormFixture F(false);
  TConnectionProperties P;
  P.Host = "other.example.com";
  P.UserEmail = "other@example.com";
  F.Form->OnPluginConnected(&P);
  EXPECT_EQ(F.Form->Connection()->GetUserEmail(), "other@example.com");
  EXPECT_FALSE(F.Form->Connection()->GetActive());
  P.UserEmail = "third@example.com";
  F.Form->OnPluginConnected(&P);
  EXPECT_EQ(F.Form->Connection()->GetUserEmail(), "other@example.com");
}

TEST(MainFormSignIn, TheServerHostComesFromTheHostsIni) {
  kwtest::TempDir Dir("kw-host-ini");
  const std::string Ini = (Dir.Path() / "Halvorn.ini").string();
  TfmFRMain Form;
  Form.SetHostIniFileName(Ini);
  Form.ReadServerHost();
  EXPECT_EQ(Form.Connection()->GetHost(), "link.kestrelwyn.com");  // no ini: the maker's server
  const std::string Text = "[USER]\n4=127.0.0.1\n";
  kwtest::WriteFile(Ini, Text.data(), Text.size());
  Form.ReadServerHost();
  EXPECT_EQ(Form.Connection()->GetHost(), "127.0.0.1");
  EXPECT_EQ(Form.Connection()->GetPort(), 443);
}

TEST(MainFormSignIn, SaveErrorQuestions) {
  TfmFRMain Form;
  struct TAsked {
    std::string Msg, Path;
    std::u16string Name;
    bool Sizes;
    int64_t Source, Dest;
    TOnErrorActions Buttons;
  };
  std::vector<TAsked> Asked;
  Form.SaveErrorQuestion = [&](const std::string& Msg, const std::string& Path, std::u16string& Name, bool Sizes,
                               int64_t Source, int64_t Dest, TOnErrorActions Buttons) {
    Asked.push_back({Msg, Path, Name, Sizes, Source, Dest, Buttons});
    Name = u"edited.txt";
    return TOnErrorAction::eaSkip;
  };
  using enum TOnErrorAction;
  auto Mask = [](std::initializer_list<TOnErrorAction> L) {
    TOnErrorActions M = 0;
    for (auto A : L) M |= ErrorActionBit(A);
    return M;
  };
  struct Row {
    TCreateError Kind;
    const char* Msg;
    bool Sizes;
    TOnErrorActions Buttons;
  };
  const Row Rows[] = {
      {ceFileFailed, "Create file failed. Check file name please.\r\nNo space left on device", false,
       Mask({eaSkip, eaSkipAll, eaRetry, eaAbort})},
      // A folder that cannot be made may be skipped with what is in it.
      {ceFolderFailed, "Create folder failed. Check folder name please.\r\nNo space left on device", false,
       Mask({eaSkip, eaSkipAll, eaRetry, eaAbort})},
      {ceFileExists, "File already exist.\r\nNo space left on device", true,
       Mask({eaSkip, eaSkipAll, eaOverwrite, eaOverwriteAll, eaRetry, eaAbort})},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Msg);
    Asked.clear();
    std::u16string Name = u"BROKEN.JPG";
    EXPECT_EQ(Form.KWClientSavingCreateError(u"/saved/PHOTOS/", Name, R.Kind, 1234567, 99, "No space left on device"),
              eaSkip);
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Msg, R.Msg);
    EXPECT_EQ(Asked[0].Path, "/saved/PHOTOS/");
    EXPECT_EQ(Asked[0].Name, u"BROKEN.JPG");
    EXPECT_EQ(Asked[0].Sizes, R.Sizes);
    EXPECT_EQ(Asked[0].Source, R.Sizes ? 1234567 : 0);
    EXPECT_EQ(Asked[0].Dest, R.Sizes ? 99 : 0);
    EXPECT_EQ(Asked[0].Buttons, R.Buttons);
    EXPECT_EQ(Name, u"edited.txt");  // the answer's name goes back to the saver
  }
  Asked.clear();
  EXPECT_EQ(Form.KWClientSavingSaveError(u"/saved/", u"NUMBERS.TXT", "Input/output error"), eaSkip);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Msg, "Cannot save file.\r\nInput/output error");
  EXPECT_EQ(Asked[0].Name, u"NUMBERS.TXT");
  EXPECT_EQ(Asked[0].Buttons, Mask({eaSkip, eaSkipAll, eaRetry, eaAbort}));
  // The target path itself: a message naming it and its cause, and the saving ends.
  Asked.clear();
  QString Shown;
  Form.PathErrorShown = [&](const QString& T) { Shown = T; };
  std::u16string Target = u"/readonly/out";
  EXPECT_EQ(Form.KWClientSavingCreateError(u"", Target, cePathFailed, 0, 0, "Read-only file system"), eaAbort);
  EXPECT_TRUE(Asked.empty());
  EXPECT_EQ(Shown, "Error: Cannot save files to target path.\r\n/readonly/out\r\nRead-only file system");
  // Without a host and without a test's answer the host's default answers: abort.
  TfmFRMain Plain;
  std::u16string N = u"x";
  EXPECT_EQ(Plain.KWClientSavingSaveError(u"/", N, "why"), eaAbort);
}

// The saver asks on the job's thread: the host's save-error question is asked there, where a thread may
// wait for the user, never on the GUI thread; the form's own box for the target path opens on the GUI
// thread while the job waits.
TEST(MainFormSignIn, TheSaversQuestionsReachTheHostOnTheJobsThread) {
  struct THost {
    std::thread::id AskedOn;
    int Calls = 0;
  } Host;
  TPluginEntriesTable Table{};
  Table.EntriesVersion = ENTRIES_VERSION;
  Table.OnPluginSaveError = {[](void* D, const std::string&, const std::string&, const std::string&,
                                std::u16string& FileName, bool, bool, int64_t, int64_t, TOnErrorActions) {
                               auto& H = *static_cast<THost*>(D);
                               H.AskedOn = std::this_thread::get_id();
                               ++H.Calls;
                               FileName = u"renamed.txt";
                               return TOnErrorAction::eaRetry;
                             },
                             &Host};
  TfmFRMain Form;
  Form.InitEntriesTable(Table);
  QString Shown;
  std::thread::id ShownOn;
  Form.PathErrorShown = [&](const QString& Text) {
    Shown = Text;
    ShownOn = std::this_thread::get_id();
  };
  using enum TOnErrorAction;
  struct Row {
    const char* Name;
    bool CreateError;
    TCreateError Kind;
    TOnErrorAction Answer;
    bool HostAsked;
  };
  const Row Rows[] = {{"file exists", true, ceFileExists, eaRetry, true},
                      {"file not saved", false, ceFileFailed, eaRetry, true},
                      {"target path", true, cePathFailed, eaAbort, false}};
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Host = THost{};
    Shown.clear();
    std::u16string Name = u"a.txt";
    std::atomic<bool> Done{false};
    TOnErrorAction Got = eaSkip;
    std::thread::id JobThread;
    std::thread Job([&] {
      JobThread = std::this_thread::get_id();
      Got = R.CreateError ? Form.SaverCreateError(u"/target/", Name, R.Kind, 1, 2, "why")
                          : Form.SaverSaveError(u"/target/", Name, "why");
      Done = true;
    });
    QTRY_VERIFY(Done.load());
    Job.join();
    EXPECT_EQ(Got, R.Answer);
    ASSERT_EQ(Host.Calls, R.HostAsked ? 1 : 0);
    if (R.HostAsked) {
      EXPECT_EQ(Host.AskedOn, JobThread);
      EXPECT_NE(Host.AskedOn, std::this_thread::get_id());
      EXPECT_EQ(Name, R.CreateError ? u"renamed.txt" : u"a.txt");
    } else {
      EXPECT_EQ(Shown.toStdString(), "Error: Cannot save files to target path.\r\na.txt\r\nwhy");
      EXPECT_EQ(ShownOn, std::this_thread::get_id());
    }
  }
}

}  // namespace
