// The account sign-in dialog a module raises: a start panel with the sign-in offer, the sign-in panel
// (e-mail, password, "Save Login"), and a footer with the connection settings and the close link. It
// works on its own copy of the caller's connection settings.
#pragma once

#include <QDialog>
#include <functional>

#include "contract/KWModulesCommon.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kw::shell {

// The maker's web site, for the links of the shell's dialogs.
extern const char* const MakerWebSite;

class TfmLogin : public QDialog {
  Q_OBJECT
 public:
  explicit TfmLogin(QWidget* Parent = nullptr);

  // Asked on a worker thread, which waits while the dialog is open window-modal (see AskQuestion); on the
  // GUI thread it is not answered (false, Properties unchanged). True when it ended with OK. Properties
  // takes the dialog's copy on OK (with the e-mail and password typed when the sign-in panel is shown);
  // SavePassword follows the check box whatever the end.
  static bool Execute(TConnectionProperties& Properties, QWidget* Parent = nullptr);

  // Fills the dialog from Properties and places it over the main form (the active window).
  void Prepare(const TConnectionProperties& Properties);
  // The answer the dialog gives once it has ended with Result.
  void Finish(int Result, TConnectionProperties& Properties) const;

  void ShowLoginPanel(bool Show);
  // The "Sign in" button: checks the fields, ends with OK when they pass.
  void SignIn();

  QWidget* Header = nullptr;
  QWidget* pnlStart = nullptr;
  QWidget* LoginPanel = nullptr;
  QWidget* pnlFooter = nullptr;
  QPushButton* SubscriberLoginButton = nullptr;
  QLineEdit* EMailEdit = nullptr;
  QLineEdit* PwdEdit = nullptr;
  QCheckBox* SaveAccountCB = nullptr;
  QLabel* HelpLink = nullptr;
  QLabel* ForgotLink = nullptr;
  QLabel* NoAccountLink = nullptr;
  QLabel* BackLink = nullptr;
  QPushButton* SignInButton = nullptr;
  QLabel* SettingsLink = nullptr;
  QLabel* CloseLink = nullptr;
  TConnectionProperties Copy;

  // Message boxes (text, icon), web pages and the network settings (opened over the dialog, its copy changed
  // once they are confirmed); replaceable for tests.
  std::function<void(const QString&, int)> ShowMessage;
  std::function<void(const QString&)> OpenUrl;
  std::function<bool(TConnectionProperties&)> EditSettings;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  void LinkActivated(const QString& Link);
};

}  // namespace kw::shell
