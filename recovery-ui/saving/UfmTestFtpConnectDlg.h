// The FTP connection test: the connect runs on a worker thread while a small modal box with Cancel waits,
// so that the user can give up on a server that does not answer.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "recovery-ui/pagebase/UfmBaseDlg.h"

namespace kw {
class TFtpConnection;
}

namespace kw::drisket {

class TfmTestConnectDlg : public TfmBaseDlg {
  Q_OBJECT

public:
  explicit TfmTestConnectDlg(QWidget* Parent = nullptr);
  ~TfmTestConnectDlg() override;

  // What the worker's posted message does: the box ends with OK.
  void ConnectionEnded() { done(QDialog::Accepted); }

  QLabel* MessageLabel;
  QPushButton* CancelButton;
};

// The worker: connects and keeps the outcome; it closes the box when it ends, whatever happened.
class TTestThread {
public:
  TTestThread(TfmTestConnectDlg* Box, TFtpConnection* Connection, bool Passive);
  ~TTestThread();
  void WaitFor();

  bool Failed = false;
  std::string ErrorText;

private:
  void Execute();

  TfmTestConnectDlg* FBox;
  TFtpConnection* FConnection;
  bool FPassive;
  std::thread FThread;
};

// How the test's outcome is told: a caption, a text and an icon; the tests listen here.
using TTestFtpReport = std::function<void(const QString& Caption, const QString& Text, QMessageBox::Icon Icon)>;
// Creates the connection (a bad address is reported at once), connects on the worker while the box is
// shown, and reports "Successfully connected." or the failure; a cancelled test reports nothing. An empty
// user and password take the account written in the address.
void TestFtpConnection(const std::string& Address, const std::string& UserName, const std::string& Password,
                       bool Passive, QWidget* Parent, const TTestFtpReport& Report = {});

}  // namespace kw::drisket
