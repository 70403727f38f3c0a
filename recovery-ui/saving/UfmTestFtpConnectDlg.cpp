#include "recovery-ui/saving/UfmTestFtpConnectDlg.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <optional>

#include "engine/jobs/WinFTP.h"
#include "modulebase/UfmBaseForm.h"

namespace kw::drisket {

TfmTestConnectDlg::TfmTestConnectDlg(QWidget* Parent) : TfmBaseDlg(Parent) {
  setObjectName("fmTestConnectDlg");
  setWindowTitle(QStringLiteral("Testing Connection"));
  auto* L = new QVBoxLayout(this);
  MessageLabel = new QLabel(QStringLiteral("Connecting to FTP Host..."), this);
  MessageLabel->setObjectName("MessageLabel");
  L->addWidget(MessageLabel);
  auto* Row = new QHBoxLayout;
  Row->addStretch(1);
  CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
  CancelButton->setObjectName("CancelButton");
  Row->addWidget(CancelButton);
  Row->addStretch(1);
  L->addLayout(Row);
  connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
  setMinimumWidth(280);
}

TfmTestConnectDlg::~TfmTestConnectDlg() = default;

TTestThread::TTestThread(TfmTestConnectDlg* Box, TFtpConnection* Connection, bool Passive)
    : FBox(Box), FConnection(Connection), FPassive(Passive), FThread([this] { Execute(); }) {}

TTestThread::~TTestThread() { WaitFor(); }

void TTestThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TTestThread::Execute() {
  Failed = false;
  ErrorText.clear();
  try {
    FConnection->Open(FPassive);
  } catch (const std::exception& E) {
    Failed = true;
    ErrorText = E.what();
  } catch (...) {
    // Whatever failed, the box must close.
    Failed = true;
    ErrorText = "The connection failed.";
  }
  QPointer<TfmTestConnectDlg> Box(FBox);
  QMetaObject::invokeMethod(FBox, [Box] {
    if (Box) Box->ConnectionEnded();
  }, Qt::QueuedConnection);
}

void TestFtpConnection(const std::string& Address, const std::string& UserName, const std::string& Password,
                       bool Passive, QWidget* Parent, const TTestFtpReport& Report) {
  auto Tell = [&](const QString& Caption, const QString& Text, QMessageBox::Icon Icon) {
    if (Report) {
      Report(Caption, Text, Icon);
      return;
    }
    QMessageBox Box(Icon, Caption, Text, QMessageBox::Ok, Parent);
    Box.setObjectName("TestResult");
    Box.exec();
  };
  std::unique_ptr<TFtpConnection> Connection;
  try {
    const bool NoAccount = UserName.empty() && Password.empty();
    Connection = std::make_unique<TFtpConnection>(Address, NoAccount ? std::nullopt : std::optional(UserName),
                                                  NoAccount ? std::nullopt : std::optional(Password));
  } catch (const std::exception& E) {
    Tell(QString::fromStdString(ApplicationTitle()), QString::fromStdString(E.what()), QMessageBox::Critical);
    return;
  }
  auto* Box = new TfmTestConnectDlg(Parent);
  bool Ok = false;
  {
    TTestThread Thread(Box, Connection.get(), Passive);
    Ok = Box->exec() == QDialog::Accepted;
    // A cancelled test tears the connection down, so that the worker's connect ends at once.
    if (!Ok) Connection->Close();
    Thread.WaitFor();
    if (Ok) {
      if (Thread.Failed)
        Tell(QStringLiteral("Error"), QString::fromStdString(Thread.ErrorText), QMessageBox::Critical);
      else
        Tell(QStringLiteral("Result"), QStringLiteral("Successfully connected."), QMessageBox::NoIcon);
    }
  }
  delete Box;
  Connection.reset();
}

}  // namespace kw::drisket
