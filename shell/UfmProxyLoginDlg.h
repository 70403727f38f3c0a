// The proxy sign-in a module asks for when its proxy wants an account: realm, user, password and
// whether to remember them.
#pragma once

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kw::shell {

class TfmProxyLoginDlg : public QDialog {
  Q_OBJECT
 public:
  explicit TfmProxyLoginDlg(QWidget* Parent = nullptr);

  // Asked on a worker thread, which waits while the dialog is open window-modal (see AskQuestion); false
  // at once on the GUI thread. Remember follows the check box whatever the end; User and Password change
  // only on OK.
  static bool Execute(const std::string& Host, const std::string& Realm, std::string& User, std::string& Password,
                      bool& Remember, QWidget* Parent = nullptr);
  void Prepare(const std::string& Host, const std::string& Realm, const std::string& User,
               const std::string& Password, bool Remember);

  QLabel* RealmLabel = nullptr;
  QLineEdit* edUser = nullptr;
  QLineEdit* edPassword = nullptr;
  QCheckBox* cbxRemember = nullptr;
  QPushButton* OkButton = nullptr;
  QPushButton* CancelButton = nullptr;
};

}  // namespace kw::shell
