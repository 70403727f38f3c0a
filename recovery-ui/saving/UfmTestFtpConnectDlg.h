// The FTP connection test: the connect runs on a worker thread while a small window-modal box with Cancel
// shows, so that the user can give up on a server that does not answer. Nothing waits for the worker: its
// outcome comes back by signal, and a box that goes first (Cancel, or its window closing) lets it go.
#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <memory>
#include <string>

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

  QLabel* MessageLabel;
  QPushButton* CancelButton;
};

// One test in progress, owned by its box. The worker holds only what it shares with the test, so that the
// box may go while the connect still runs: the connection is closed then, which ends the connect soon.
class TFtpConnectionTest : public QObject {
  Q_OBJECT

public:
  TFtpConnectionTest(std::unique_ptr<TFtpConnection> Connection, bool Passive, TfmTestConnectDlg* Box);
  ~TFtpConnectionTest() override;

signals:
  // The box has closed: with the connect's outcome, or Cancelled by the user. A box that goes with its
  // window ends the test without a word.
  void ended(bool Cancelled, bool Failed, const QString& ErrorText);

private:
  struct TShared;
  void WorkerEnded();
  void BoxClosed();

  std::shared_ptr<TShared> FShared;
  TfmTestConnectDlg* FBox;
  bool FEnded = false;
};

// Creates the connection (a bad address is reported at once, and none is returned), opens the box over
// Parent and starts the connect; returns at once. Once the connect ends, "Successfully connected." or the
// failure is told in a message box ("TestResult", window-modal over Parent); a cancelled test tells nothing.
// An empty user and password take the account written in the address.
TFtpConnectionTest* TestFtpConnection(const std::string& Address, const std::string& UserName,
                                      const std::string& Password, bool Passive, QWidget* Parent);

}  // namespace kw::drisket
