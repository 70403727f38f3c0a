// The FTP target dialog of the save target page: address, user, password and passive mode, with a
// connection test. It only edits the values; the page stores them when saving starts.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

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
  // Where the test's outcome goes; a message box when not set.
  TTestFtpReport TestReport;
};

// Runs the dialog ("Edit" or "Add" as caption) on the four values: true and the values changed on Ok.
bool FTPDialogExecute(bool Edit, std::string& Address, std::string& UserName, std::string& Password, bool& Passive,
                      QWidget* Parent = nullptr);

}  // namespace kw::drisket
