// The shell's answers to a module page's callbacks, called as a module calls them: the connection
// dialog driven through stage, message, error and close, the sign-in with its stored password, the
// stored settings handed back, a successful sign-in passed on, and the proxy and save-error questions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "shell/KWModuleCallbacks.h"
#include "shell/KWConnectionIni.h"
#include "shell/UfmConnection.h"
#include "shell/UfmLogin.h"
#include "shell/UfmProxyLoginDlg.h"
#include "shell/UfmSaveErrorDlg.h"
#include "tests/common/Files.h"
#include "tests/shell/WorkerQuestions.h"

using namespace kw;
using namespace kw::shell;

namespace {

using kwtest::OnWorker;
using kwtest::WhenModal;

class ModuleCallbacks : public testing::Test {
 protected:
  std::string Ini() const { return (FDir.Path() / "halvorn.ini").string(); }
  kwtest::TempDir FDir{"kw-module-callbacks"};
};

TEST_F(ModuleCallbacks, TheConnectionDialogFollowsTheModule) {
  int broadcasts = 0;
  TModuleContainerEvents e = ModuleDialogHandlers(Ini(), [&](TKWModuleContainer*, TConnectionProperties*) {
    ++broadcasts;
    return true;
  });
  // The container keeps its own state for these.
  EXPECT_FALSE(e.OnRunningStart || e.OnRunningEnd || e.OnDisconnected || e.OnCanConnect || e.OnUpdateUserDetails ||
               e.OnEncryptedConnectionState);
  EXPECT_FALSE(e.OnConnectionError(nullptr, 10060, "timed out"));  // no dialog open

  struct TCase {
    const char* Name;
    std::function<void()> Module;  // what the module does while the dialog is up
    int32_t Result;
    const char* Status;
  } cases[] = {
      {"signed in",
       [&] {
         e.OnConnection(nullptr, TkwConnectEvent::kwceGenKeys);
         e.OnCloseConnectionProgress(nullptr, false);
       },
       mrOk, "Establishing secure connection ..."},
      {"message, then cancelled by the module",
       [&] {
         e.OnShowConnectionMsg(nullptr, "Waiting for the server ...");
         e.OnCloseConnectionProgress(nullptr, true);
       },
       mrCancel, "Waiting for the server ..."},
      {"error, retried",
       [&] {
         EXPECT_TRUE(e.OnConnectionError(nullptr, 10061, "Connection refused"));
         ConnectionDialog()->Error->RetryButton->click();
       },
       mrRetry, "Connection refused (10061)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    QString status;
    WhenModal([&](QWidget*) {
      c.Module();
      TfmConnection* d = ConnectionDialog();
      status = (d->Error ? d->Error->StatusLabel : d->Progress->StatusLabel)->text();
    });
    EXPECT_EQ(OnWorker([&] { return e.OnShowConnectionProgress(nullptr); }), c.Result);
    EXPECT_EQ(status.toStdString(), c.Status);
  }

  // A successful sign-in is passed on and answered True.
  TConnectionProperties p;
  EXPECT_TRUE(e.OnSuccessfullyConnected(nullptr, &p));
  EXPECT_EQ(broadcasts, 1);
}

TEST_F(ModuleCallbacks, SignInStoredSettingsAndTheWipedPassword) {
  TConnectionProperties stored;
  stored.UserEmail = "user@example.org";
  stored.UserPassword = "stored-secret";
  stored.SavePassword = true;
  stored.Host = "link.example.org";
  stored.Port = 443;
  TModuleContainerEvents e = ModuleDialogHandlers(Ini(), {});

  // Nothing stored yet: no settings to hand back.
  TConnectionProperties last;
  EXPECT_FALSE(e.OnGetLastConnectionProperties(nullptr, &last));
  // A successful sign-in stores them (without a container list nobody else is told).
  EXPECT_TRUE(BroadcastConnected(nullptr, stored, Ini(), {}));
  ASSERT_TRUE(e.OnGetLastConnectionProperties(nullptr, &last));
  EXPECT_EQ(last.UserPassword, "stored-secret");
  EXPECT_EQ(last.Host, "link.example.org");
  // The password is not in the file as typed.
  EXPECT_EQ(kwtest::ReadTextFile(Ini()).find("stored-secret"), std::string::npos);

  struct TCase {
    const char* Name;
    bool Keep;  // "Save Login" left ticked
    bool SignIn;
    const char* StoredPassword;
  } cases[] = {
      {"kept, cancelled", true, false, "stored-secret"},
      {"kept, signed in", true, true, "stored-secret"},
      {"unticked, cancelled", false, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TConnectionProperties p = stored;
    WhenModal([&](QWidget* w) {
      auto* d = qobject_cast<TfmLogin*>(w);
      ASSERT_NE(d, nullptr);
      d->SaveAccountCB->setChecked(c.Keep);
      if (c.SignIn) {
        d->SubscriberLoginButton->click();
        d->SignInButton->click();
      } else {
        d->reject();
      }
    });
    EXPECT_EQ(OnWorker([&] { return e.OnRaiseLoginDlg(nullptr, &p); }), c.SignIn);
    EXPECT_EQ(p.SavePassword, c.Keep);
    TConnectionProperties now;
    ASSERT_TRUE(LoadConnectionProperties("USER", now, Ini()));
    EXPECT_EQ(now.UserPassword, c.StoredPassword);
    EXPECT_EQ(now.UserEmail, "user@example.org");
  }
}

TEST_F(ModuleCallbacks, ProxySignInAndSaveErrorsShowTheirDialogs) {
  TModuleContainerEvents e = ModuleDialogHandlers(Ini(), {});
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    std::string user = "u", pwd = "p";
    bool remember = false, cancel = !ok;
    WhenModal([&](QWidget* w) {
      auto* d = qobject_cast<TfmProxyLoginDlg*>(w);
      ASSERT_NE(d, nullptr);
      d->edUser->setText("proxy-user");
      (ok ? d->OkButton : d->CancelButton)->click();
    });
    OnWorker([&] { e.OnProxyLoginDlg(nullptr, "proxy.example.org", "realm", user, pwd, remember, cancel); });
    EXPECT_EQ(cancel, !ok);
    EXPECT_EQ(user, ok ? "proxy-user" : "u");
  }
  std::u16string name = u"report.doc";
  WhenModal([](QWidget* w) {
    auto* d = qobject_cast<TfmSaveErrorDlg*>(w);
    ASSERT_NE(d, nullptr);
    d->SkipButton->click();
  });
  EXPECT_EQ(OnWorker([&] { return e.OnSaveError(nullptr, "Error", "Cannot write.", "/target", name, false, false, 0, 0, 63); }),
            TOnErrorAction::eaSkip);
}

}  // namespace

#include <QPlainTextEdit>

#include "net/KWConnectionSettings.h"
#include "shell/UdmResources.h"
#include "shell/UfmConnectionLog.h"
#include "tests/shell/ShellIdentity.h"

namespace {

// The log the modules left in the shell's ini file, shown whole and unwrapped; "Email..." hands it to the
// mail program for the maker's support; "Close Window" keeps its place on resize.
TEST_F(ModuleCallbacks, TheConnectionLogShowsWhatTheModulesWrote) {
  SetShellFileName((FDir.Path() / "halvorn").string());
  std::string log;
  for (int i = 0; i < 30; ++i) log += "12:00:" + std::to_string(10 + i) + " step " + std::to_string(i) + " of the link\r\n";
  kw::net::WriteSplitIniValue(ShellIniFileName(), "CLOG", log);
  TfmConnectionLog dialog;
  EXPECT_EQ(dialog.windowTitle(), "Connection Log");
  EXPECT_EQ(dialog.Log->toPlainText().toStdString(), QString::fromStdString(log).replace("\r\n", "\n").toStdString());
  EXPECT_TRUE(dialog.Log->isReadOnly());
  EXPECT_EQ(dialog.Log->lineWrapMode(), QPlainTextEdit::NoWrap);
  QStringList mail;
  dialog.SendMail = [&](const QString& To, const QString& Subject, const QString& Body) {
    mail << To << Subject << Body;
    return true;
  };
  dialog.EmailButton->click();
  ASSERT_EQ(mail.size(), 3);
  EXPECT_EQ(mail[0], SupportMailAddress);
  EXPECT_EQ(mail[1], "connection log");
  EXPECT_EQ(mail[2], dialog.Log->toPlainText());
  dialog.show();
  for (int w : {500, 800}) {
    dialog.resize(w, 400);
    QApplication::processEvents();
    EXPECT_EQ(dialog.width() - dialog.CloseButton->geometry().right() - 1, 9);
  }
}

}  // namespace
