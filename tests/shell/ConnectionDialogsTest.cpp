// The dialogs the shell shows while a module signs in: sign-in checks, the network settings' ports and
// enabling rule, the connection dialog's faces driven as a module drives them while it is open, and the
// proxy sign-in; the questions are asked on a worker, as a module asks them. Each dialog is also saved
// as a picture under screenshots/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "shell/UfmConnection.h"
#include "shell/UfmLogin.h"
#include "shell/UfmNetworkOptionsDialog.h"
#include "shell/UfmProxyLoginDlg.h"
#include "tests/shell/WorkerQuestions.h"

using namespace kw;
using namespace kw::shell;

namespace {

// The build's screenshots folder.
QString Screenshot(QWidget* W, const QString& Name) {
  const QString dir = QString(KW_BIN_DIR) + "/../screenshots";
  QDir().mkpath(dir);
  const QString file = dir + "/" + Name + ".png";
  const QPixmap shot = W->grab();
  EXPECT_FALSE(shot.isNull()) << Name.toStdString() << " " << W->width() << "x" << W->height();
  EXPECT_TRUE(shot.save(file)) << file.toStdString();
  return file;
}

using kwtest::OnWorker;
using kwtest::WhenModal;

TEST(SignInDialog, SignInChecksTheEMailAndThePassword) {
  struct TCase {
    const char* EMail;
    const char* Password;
    const char* Message;  // empty: accepted
    const char* Focus;
  } cases[] = {
      {"a@b.c", "secret", "Enter E-Mail please.", "EMailEdit"},  // 5 characters, at sign or not
      {"  a@b.c  ", "secret", "Enter E-Mail please.", "EMailEdit"},
      {"abcdefgh", "secret", "Enter E-Mail please.", "EMailEdit"},
      {"ab@c.d", "12345", "Please enter your password.", "PwdEdit"},
      {"ab@c.d", "", "Please enter your password.", "PwdEdit"},
      {"ab@c.d", "secret", "", ""},
      {" user@example.org ", "sixteen-chars-pw", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.EMail + std::string(" / ") + c.Password);
    TfmLogin dialog;
    QString shown;
    int icon = -1;
    dialog.ShowMessage = [&](const QString& Text, int Icon) { shown = Text, icon = Icon; };
    dialog.Prepare({});
    dialog.show();
    dialog.SubscriberLoginButton->click();
    EXPECT_TRUE(dialog.LoginPanel->isVisible());
    EXPECT_FALSE(dialog.pnlStart->isVisible());
    dialog.EMailEdit->setText(c.EMail);
    dialog.PwdEdit->setText(c.Password);
    dialog.SignInButton->click();
    EXPECT_EQ(shown.toStdString(), c.Message);
    if (*c.Message) {
      EXPECT_EQ(icon, int(QMessageBox::Warning));
      EXPECT_TRUE(dialog.isVisible());
      ASSERT_NE(dialog.focusWidget(), nullptr);
      EXPECT_EQ(dialog.focusWidget()->objectName().toStdString(), c.Focus);
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
  }
}

TEST(SignInDialog, TheAnswerAndTheSavedPasswordFlag) {
  TConnectionProperties stored;
  stored.UserEmail = "old@example.org";
  stored.UserPassword = "old-password";
  stored.SavePassword = true;
  stored.Host = "link.example.org";

  // Cancelled after unticking "Save Login": no account change, yet the flag follows the box.
  TConnectionProperties p = stored;
  WhenModal([](QWidget* w) {
    auto* d = qobject_cast<TfmLogin*>(w);
    ASSERT_NE(d, nullptr);
    d->SubscriberLoginButton->click();
    d->EMailEdit->setText("new@example.org");
    d->SaveAccountCB->setChecked(false);
    d->CloseLink->linkActivated("close");
  });
  EXPECT_FALSE(OnWorker([&] { return TfmLogin::Execute(p); }));
  EXPECT_FALSE(p.SavePassword);
  EXPECT_EQ(p.UserEmail, "old@example.org");

  // Signed in on the sign-in panel: the typed account, and the settings the dialog's copy carries.
  p = stored;
  WhenModal([](QWidget* w) {
    auto* d = qobject_cast<TfmLogin*>(w);
    d->SubscriberLoginButton->click();
    EXPECT_EQ(d->EMailEdit->text(), "old@example.org");
    EXPECT_EQ(d->PwdEdit->echoMode(), QLineEdit::Password);  // the secret is never shown
    EXPECT_EQ(d->PwdEdit->maxLength(), 16);
    d->Copy.Host = "other.example.org";
    d->EMailEdit->setText("new@example.org");
    d->PwdEdit->setText("new-password");
    Screenshot(d, "sign-in-dialog");
    d->SignInButton->click();
  });
  EXPECT_TRUE(OnWorker([&] { return TfmLogin::Execute(p); }));
  EXPECT_EQ(p.UserEmail, "new@example.org");
  EXPECT_EQ(p.UserPassword, "new-password");
  EXPECT_EQ(p.Host, "other.example.org");
  EXPECT_TRUE(p.SavePassword);

  // Esc ends it as Cancel.
  p = stored;
  WhenModal([](QWidget* w) {
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(w, &esc);
  });
  EXPECT_FALSE(OnWorker([&] { return TfmLogin::Execute(p); }));
  EXPECT_EQ(p.UserPassword, "old-password");
}

TEST(SignInDialog, LinksOpenTheMakersPages) {
  TfmLogin dialog;
  QStringList opened;
  QString shown;
  int edited = 0;
  dialog.OpenUrl = [&](const QString& Url) { opened << Url; };
  dialog.ShowMessage = [&](const QString& Text, int) { shown = Text; };
  dialog.EditSettings = [&](TConnectionProperties&) { return ++edited, true; };
  dialog.ForgotLink->linkActivated("forgot");
  dialog.NoAccountLink->linkActivated("noaccount");
  dialog.SettingsLink->linkActivated("settings");
  dialog.HelpLink->linkActivated("help");
  EXPECT_EQ(opened, QStringList({QString(MakerWebSite) + "/forgot_pass.php", QString(MakerWebSite) + "/noaccount.php"}));
  EXPECT_EQ(edited, 1);
  EXPECT_TRUE(shown.startsWith("By selecting 'Save Login'"));
  // The header: fill, light top line, dark bottom line.
  dialog.Prepare({});
  dialog.show();
  const QImage header = dialog.Header->grab().toImage();
  EXPECT_EQ(header.height(), 65);
  EXPECT_EQ(QColor(header.pixel(2, 0)), QColor(0xCE, 0xD9, 0xE9));
  EXPECT_EQ(QColor(header.pixel(2, 64)), QColor(0x75, 0x87, 0x9E));
  EXPECT_EQ(QColor(header.pixel(2, 32)), QColor(0x9E, 0xB5, 0xD3));
  // The header picture is drawn: dark pixels of its text in the middle.
  int dark = 0;
  for (int x = 0; x < header.width(); ++x)
    for (int y = 1; y < 64; ++y) dark += qGray(header.pixel(x, y)) < 90;
  EXPECT_GT(dark, 100);
  Screenshot(&dialog, "sign-in-start");
}

TEST(NetworkSettings, PortsProtocolsAndTheEnablingRule) {
  struct TPorts {
    const char* Server;
    const char* Proxy;
    const char* Message;
  } ports[] = {
      {"443", "65536", "Invalid proxy server port value."}, {"443", "-1", "Invalid proxy server port value."},
      {"443", "0", ""},       {"65535", "8080", ""},        {"abc", "80", "Invalid server port value."},
      {"70000", "80", "Invalid server port value."},        {"", "80", "Invalid server port value."},
  };
  for (const TPorts& c : ports) {
    SCOPED_TRACE(c.Server + std::string(" / ") + c.Proxy);
    TfmNetworkOptionsDialog d;
    QString shown;
    d.ShowMessage = [&](const QString& Text) { shown = Text; };
    d.Prepare({}, true);
    d.show();
    d.PortEdit->setText(c.Server);
    d.SOCKSPortEdit->setText(c.Proxy);
    d.OkButton->click();
    EXPECT_EQ(shown.toStdString(), c.Message);
    EXPECT_EQ(d.isVisible(), *c.Message != 0);
  }

  struct TProtocol {
    bool UseProxy;
    int Item;
    bool Socks4A;
    TPROXYVersion Stored;
    bool PasswordEnabled;
  } protocols[] = {
      {true, 0, false, TPROXYVersion::SOCKS_4, false}, {true, 0, true, TPROXYVersion::SOCKS_4A, false},
      {true, 1, false, TPROXYVersion::SOCKS_5, true},  {true, 2, true, TPROXYVersion::HTTP_PROXY, true},
      {false, 2, false, TPROXYVersion::HTTP_PROXY, false},
  };
  for (const TProtocol& c : protocols) {
    SCOPED_TRACE(c.Item);
    TfmNetworkOptionsDialog d;
    d.Prepare({}, false);
    d.show();
    if (d.UseProxyCheckBox->isChecked() != c.UseProxy) d.UseProxyCheckBox->click();
    if (c.UseProxy)
      d.ProtocolItems[c.Item]->click();
    else
      d.SetProtocol(c.Item);  // the group is disabled: no click reaches it
    d.Socks4ACheckBox->setChecked(c.Socks4A);
    EXPECT_EQ(d.SOCKSPassEdit->isEnabled(), c.PasswordEnabled);
    EXPECT_EQ(d.SOCKSHostEdit->isEnabled(), c.UseProxy);
    EXPECT_EQ(d.SOCKSGroup->isEnabled(), c.UseProxy);
    EXPECT_EQ(d.SOCKSPassEdit->echoMode(), QLineEdit::Password);
    TConnectionProperties p;
    d.Store(p);
    EXPECT_EQ(p.PROXYVersion, c.Stored);
    EXPECT_EQ(p.UseProxyToResolveHost, c.Socks4A);
    EXPECT_EQ(p.UseProxy, c.UseProxy);
  }

  // Without Shift the server fields take no room; Default fills the maker's values.
  TfmNetworkOptionsDialog with, without;
  with.Prepare({}, true);
  without.Prepare({}, false);
  with.show();
  without.show();
  EXPECT_FALSE(without.HostEdit->isVisible());
  EXPECT_LT(without.height(), with.height());
  EXPECT_LT(without.AutoProxyCheckBox->y(), with.AutoProxyCheckBox->y());
  with.Defaults();
  EXPECT_EQ(with.PortEdit->text(), "443");
  EXPECT_EQ(with.Protocol(), 2);
  EXPECT_EQ(with.SOCKSPortEdit->text(), "80");
  EXPECT_TRUE(with.AutoProxyCheckBox->isChecked());
  EXPECT_FALSE(with.UseProxyCheckBox->isChecked());
  EXPECT_FALSE(with.SOCKSHostEdit->isEnabled());
  Screenshot(&with, "network-settings");
}

TEST(ConnectionDialog, AModuleDrivesItsFacesFromInsideTheModalLoop) {
  EXPECT_FALSE(ShowConnectionDialogError(10061, "refused"));  // none open
  SetConnectionStage(TkwConnectEvent::kwceStart);            // nothing to do, no crash

  // Progress stages, a second dialog refused, then closed as successful.
  std::vector<std::string> seen;
  int second = -1;
  WhenModal([&](QWidget*) {
    TfmConnection* d = ConnectionDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Connection");
    for (int stage : {0, 1, 6, 8, 10, 11}) {
      SetConnectionStage(TkwConnectEvent(stage));
      seen.push_back(d->Progress->StatusLabel->text().toStdString());
    }
    SetConnectionMessage("Sending the request ...");
    seen.push_back(d->Progress->StatusLabel->text().toStdString());
    second = ShowConnectionDialog();
    Screenshot(d, "connection-progress");
    CloseConnectionDialog(mrOk);
  });
  EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), mrOk);
  EXPECT_EQ(second, mrCancel);
  EXPECT_EQ(ConnectionDialog(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"Connecting ...", "Host lookup ...", "Connecting to Kestrelwyn server ...",
                                            "Establishing secure connection ...", "Authenticated ...",
                                            "Authenticated ...", "Sending the request ..."}));

  // The error face, unchanged by a second error; its buttons end the dialog.
  struct TEnd {
    const char* Button;
    int Result;
  } ends[] = {{"Retry", mrRetry}, {"Cancel", mrCancel}};
  for (const TEnd& e : ends) {
    SCOPED_TRACE(e.Button);
    WhenModal([&](QWidget*) {
      TfmConnection* d = ConnectionDialog();
      EXPECT_TRUE(ShowConnectionDialogError(10061, "Connection refused"));
      ASSERT_NE(d->Error, nullptr);
      EXPECT_EQ(d->Progress, nullptr);
      EXPECT_EQ(d->Error->StatusLabel->text(), "Connection refused (10061)");
      EXPECT_TRUE(ShowConnectionDialogError(5, "other"));
      EXPECT_EQ(d->Error->StatusLabel->text(), "Connection refused (10061)");
      SetConnectionStage(TkwConnectEvent::kwceStart);  // no progress face any more
      Screenshot(d, "connection-error");
      (std::string(e.Button) == "Retry" ? d->Error->RetryButton : d->Error->CancelButton)->click();
    });
    EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), e.Result);
  }

  // The progress face's Cancel, and a module closing the dialog as cancelled.
  WhenModal([](QWidget*) { ConnectionDialog()->Progress->CancelButton->click(); });
  EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), mrCancel);
  WhenModal([](QWidget*) { CloseConnectionDialog(mrCancel); });
  EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), mrCancel);
}

// A module asks for its dialog on a worker while its connection already runs: from the connection's start
// on, what the module tells the dialog before it opens is shown once it does; outside a sign-in nothing is
// kept, and an error with no dialog open is the module's to show.
TEST(ConnectionDialog, WhatAModuleToldBeforeItsDialogOpenedIsShownInIt) {
  struct TCase {
    const char* Name;
    std::function<void()> Tell;
    const char* Error;  // the error face's text; none: the progress face
    int Result;
  } cases[] = {
      {"refused before the dialog opened", [] { EXPECT_TRUE(ShowConnectionDialogError(10061, "Connection refused")); },
       "Connection refused (10061)", mrRetry},
      {"signed in before the dialog opened", [] { CloseConnectionDialog(mrOk); }, nullptr, mrOk},
      {"a stage, then the error", [] {
         SetConnectionStage(TkwConnectEvent::kwceAuthentication);
         EXPECT_TRUE(ShowConnectionDialogError(10054, "Connection reset"));
       }, "Connection reset (10054)", mrRetry},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SetConnectionStage(TkwConnectEvent::kwceStart);
    c.Tell();
    if (c.Error)
      WhenModal([&](QWidget*) {
        TfmConnection* d = ConnectionDialog();
        ASSERT_NE(d, nullptr);
        if (!d->Error) {
          ADD_FAILURE() << "the error was not shown";
          d->done(mrCancel);
          return;
        }
        EXPECT_EQ(d->Error->StatusLabel->text().toStdString(), c.Error);
        d->Error->RetryButton->click();
      });
    EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), c.Result);
    EXPECT_EQ(ConnectionDialog(), nullptr);
  }
  // Mid-session, no dialog and no start since the last one opened: the error is the module's, and a close
  // reaches no later dialog.
  for (TkwConnectEvent Stage : {TkwConnectEvent::kwceAuthenticated, TkwConnectEvent::kwceEnd}) {
    SetConnectionStage(Stage);
    EXPECT_FALSE(ShowConnectionDialogError(10054, "Connection reset"));
  }
  CloseConnectionDialog(mrOk);
  WhenModal([](QWidget*) { ConnectionDialog()->Progress->CancelButton->click(); });
  EXPECT_EQ(OnWorker([] { return ShowConnectionDialog(); }), mrCancel);
}

// Two modules: what one told before its dialog opened is kept for its dialog only; the other, mid-session,
// shows its own error.
TEST(ConnectionDialog, WhatAModuleToldIsKeptForItsOwnDialogOnly) {
  QWidget SigningIn, Working;
  SigningIn.show();
  Working.show();
  SetConnectionStage(TkwConnectEvent::kwceStart, &SigningIn);
  EXPECT_FALSE(ShowConnectionDialogError(10054, "Connection reset", &Working));
  EXPECT_TRUE(ShowConnectionDialogError(10061, "Connection refused", &SigningIn));
  std::string Shown;
  WhenModal([&](QWidget*) {
    TfmConnection* d = ConnectionDialog();
    ASSERT_NE(d, nullptr);
    if (d->Error) Shown = d->Error->StatusLabel->text().toStdString();
    d->done(mrCancel);
  });
  EXPECT_EQ(OnWorker([&] { return ShowConnectionDialog(&SigningIn); }), mrCancel);
  EXPECT_EQ(Shown, "Connection refused (10061)");
}

TEST(ProxySignIn, AccountChangesOnlyOnOkRememberAlways) {
  struct TCase {
    bool Ok;
    bool Tick;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ok);
    std::string user = "old", password = "old-secret";
    bool remember = !c.Tick;
    WhenModal([&](QWidget* w) {
      auto* d = qobject_cast<TfmProxyLoginDlg*>(w);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->windowTitle(), "Connect to proxy.example.org");
      EXPECT_EQ(d->RealmLabel->text(), "Staff proxy");
      EXPECT_EQ(d->edPassword->echoMode(), QLineEdit::Password);
      EXPECT_EQ(d->edUser->maxLength(), 100);
      d->edUser->setText("new");
      d->edPassword->setText("new-secret");
      d->cbxRemember->setChecked(c.Tick);
      if (c.Ok) Screenshot(d, "proxy-sign-in");
      (c.Ok ? d->OkButton : d->CancelButton)->click();
    });
    EXPECT_EQ(OnWorker([&] { return TfmProxyLoginDlg::Execute("proxy.example.org", "Staff proxy", user, password, remember); }), c.Ok);
    EXPECT_EQ(remember, c.Tick);
    EXPECT_EQ(user, c.Ok ? "new" : "old");
    EXPECT_EQ(password, c.Ok ? "new-secret" : "old-secret");
  }
}

}  // namespace
