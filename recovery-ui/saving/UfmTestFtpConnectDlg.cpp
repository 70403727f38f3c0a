#include "recovery-ui/saving/UfmTestFtpConnectDlg.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <mutex>
#include <optional>
#include <thread>

#include "engine/jobs/WinFTP.h"
#include "modulebase/KWWorkerBridge.h"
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

// What the worker and the test share; the worker's end is delivered to the test while it stands.
struct TFtpConnectionTest::TShared {
  std::mutex Lock;
  std::unique_ptr<TFtpConnection> Connection;
  QPointer<TFtpConnectionTest> Test;
  bool Failed = false;
  std::string ErrorText;
};

TFtpConnectionTest::TFtpConnectionTest(std::unique_ptr<TFtpConnection> Connection, bool Passive,
                                       TfmTestConnectDlg* Box)
    : QObject(Box), FShared(std::make_shared<TShared>()), FBox(Box) {
  FShared->Connection = std::move(Connection);
  FShared->Test = this;
  connect(Box, &QDialog::finished, this, [this] { BoxClosed(); });
  // The worker keeps the shared part alive; it is never joined, so that no one waits for a connect that
  // does not return.
  std::thread([Shared = FShared, Passive] {
    bool Failed = false;
    std::string ErrorText;
    try {
      Shared->Connection->Open(Passive);
    } catch (const std::exception& E) {
      Failed = true;
      ErrorText = E.what();
    } catch (...) {
      // Whatever failed, the box must close.
      Failed = true;
      ErrorText = "The connection failed.";
    }
    std::lock_guard<std::mutex> L(Shared->Lock);
    Shared->Failed = Failed;
    Shared->ErrorText = std::move(ErrorText);
    if (Shared->Test)
      QMetaObject::invokeMethod(Shared->Test.data(), [Test = Shared->Test] {
        if (Test) Test->WorkerEnded();
      }, Qt::QueuedConnection);
  }).detach();
}

TFtpConnectionTest::~TFtpConnectionTest() {
  {
    std::lock_guard<std::mutex> L(FShared->Lock);
    FShared->Test = nullptr;
  }
  // A connect still running fails at once; the worker ends on its own.
  FShared->Connection->Close();
}

void TFtpConnectionTest::WorkerEnded() {
  if (FEnded) return;
  FEnded = true;
  bool Failed = false;
  QString Text;
  {
    std::lock_guard<std::mutex> L(FShared->Lock);
    Failed = FShared->Failed;
    Text = QString::fromStdString(FShared->ErrorText);
  }
  // The box goes first, then the outcome is told.
  FBox->done(QDialog::Accepted);
  emit ended(false, Failed, Text);
}

void TFtpConnectionTest::BoxClosed() {
  if (FEnded) return;
  // Cancelled: the connection is torn down so that the worker's connect ends at once.
  FEnded = true;
  FShared->Connection->Close();
  emit ended(true, false, QString());
}

TFtpConnectionTest* TestFtpConnection(const std::string& Address, const std::string& UserName,
                                      const std::string& Password, bool Passive, QWidget* Parent) {
  // Reported while the parent stands; the box opens window-modal, without a loop of its own.
  QPointer<QWidget> Over(Parent);
  auto Tell = [Over, HadParent = Parent != nullptr](const QString& Caption, const QString& Text,
                                                    QMessageBox::Icon Icon) {
    if (HadParent && !Over) return;
    auto* Box = new QMessageBox(Icon, Caption, Text, QMessageBox::Ok, Over);
    Box->setObjectName("TestResult");
    OpenWindowModal(Box, {});
  };
  std::unique_ptr<TFtpConnection> Connection;
  try {
    const bool NoAccount = UserName.empty() && Password.empty();
    Connection = std::make_unique<TFtpConnection>(Address, NoAccount ? std::nullopt : std::optional(UserName),
                                                  NoAccount ? std::nullopt : std::optional(Password));
  } catch (const std::exception& E) {
    Tell(QString::fromStdString(ApplicationTitle()), QString::fromStdString(E.what()), QMessageBox::Critical);
    return nullptr;
  }
  auto* Box = new TfmTestConnectDlg(Parent);
  auto* Test = new TFtpConnectionTest(std::move(Connection), Passive, Box);
  QObject::connect(Test, &TFtpConnectionTest::ended, Box,
                   [Tell](bool Cancelled, bool Failed, const QString& ErrorText) {
                     if (Cancelled) return;
                     if (Failed)
                       Tell(QStringLiteral("Error"), ErrorText, QMessageBox::Critical);
                     else
                       Tell(QStringLiteral("Result"), QStringLiteral("Successfully connected."), QMessageBox::NoIcon);
                   });
  OpenWindowModal(Box, {});
  return Test;
}

}  // namespace kw::drisket
