// The FTP target dialog of the save target page: address, user, password and passive mode, with a
// connection test. It only edits the values; the page stores them when saving starts.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <string>

#include "recovery-ui/pagebase/UfmBaseDlg.h"
#include "recovery-ui/saving/UfmTestFtpConnectDlg.h"

namespace kw::drisket {

class TfmFTPDialog : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmFTPDialog(QWidget* Parent = nullptr);
  ~TfmFTPDialog() override;

  void TestConnBtnClick();

  QLineEdit* HostEdit;
  QLineEdit* UserEdit;
  QLineEdit* PwdEdit;
  QCheckBox* PassiveModeCB;
  QPushButton* OkButton;
  QPushButton* CancelButton;
  QPushButton* TestConnectButton;
};

// The four values the dialog edits.
struct TFtpTarget {
  std::string Address, UserName, Password;
  bool Passive = false;
};

// Opens the dialog ("Edit" or "Add" as caption) on Values window-modal over Parent, without a loop of its
// own, and returns it at once; Changed gets the edited values on Ok only. The dialog goes once closed, or
// with its parent, and then never calls Changed.
TfmFTPDialog* FTPDialogOpen(bool Edit, const TFtpTarget& Values, QWidget* Parent,
                            std::function<void(const TFtpTarget&)> Changed);

}  // namespace kw::drisket
