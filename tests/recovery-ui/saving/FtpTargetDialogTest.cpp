// The FTP target dialog and its connection test against pyftpdlib on 127.0.0.1: a good account, a wrong
// password, a missing folder, an account written in the address, a bad address, and Cancel on a server
// that never answers, which returns at once and reports nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "modulebase/UfmBaseForm.h"
#include "recovery-ui/saving/UfmFTPDialog.h"
#include "recovery-ui/saving/UfmTestFtpConnectDlg.h"
#include "tests/common/OpenDialogs.h"
#include "tests/common/Require.h"
#include "tests/common/SilentListener.h"
#include "tests/jobs/FtpTestServer.h"

namespace {

using namespace kw;
using namespace kw::drisket;

struct TReport {
  QString Caption, Text;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

// Starts the test and waits until its box has closed (a bad address reports at once, without one); the
// outcome boxes are read, and closed before it returns.
std::vector<TReport> RunTest(const std::string& Address, const std::string& User, const std::string& Password,
                             bool Passive) {
  std::vector<TReport> Reports;
  kwtest::TBoxAnswers Told([&](const QMessageBox& Box) {
    if (Box.objectName() != QStringLiteral("TestResult")) return QMessageBox::NoButton;
    Reports.push_back({Box.windowTitle(), Box.text(), Box.icon()});
    return QMessageBox::Ok;
  });
  QPointer<TFtpConnectionTest> Test = TestFtpConnection(Address, User, Password, Passive, nullptr);
  if (Test) {
    QSignalSpy Ended(Test.data(), &TFtpConnectionTest::ended);
    EXPECT_TRUE(Ended.wait(60000));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return Told.Answered == int(Reports.size()); }, 10000));
  return Reports;
}

TEST(FtpTargetDialog, ConnectionTestAgainstAServer) {
  KW_REQUIRE(kwtest::MissingFtpServer());
  kwtest::TFtpTestServer Server("saver", "right pass");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  std::filesystem::create_directories(Server.Root() / "out" / "deeper");
  const std::string Host = "ftp://127.0.0.1:" + std::to_string(Server.Port());
  struct Row {
    const char* Name;
    std::string Address, User, Password;
    bool Passive;
    const char* Caption;
    QMessageBox::Icon Icon;
  };
  const Row Rows[] = {
      {"passive, into the folder", Host + "/out/deeper/", "saver", "right pass", true, "Result", QMessageBox::NoIcon},
      {"active", Host + "/out/", "saver", "right pass", false, "Result", QMessageBox::NoIcon},
      {"account written in the address", Server.Address("/out/"), "", "", true, "Result", QMessageBox::NoIcon},
      {"wrong password", Host + "/out/", "saver", "wrong pass", true, "Error", QMessageBox::Critical},
      {"missing folder", Host + "/nowhere/", "saver", "right pass", true, "Error", QMessageBox::Critical},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    const auto Reports = RunTest(R.Address, R.User, R.Password, R.Passive);
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(Reports[0].Caption, R.Caption);
    EXPECT_EQ(Reports[0].Icon, R.Icon);
    if (R.Icon == QMessageBox::NoIcon) {
      EXPECT_EQ(Reports[0].Text, "Successfully connected.");
    } else {
      EXPECT_FALSE(Reports[0].Text.isEmpty());
      // The password never shows in a failure.
      EXPECT_FALSE(Reports[0].Text.contains("pass")) << Reports[0].Text.toStdString();
    }
  }
  // An address that is no FTP address fails before any connect, captioned with the application's title.
  const auto Bad = RunTest("ftp://", "saver", "right pass", true);
  ASSERT_EQ(Bad.size(), 1u);
  EXPECT_EQ(Bad[0].Caption.toStdString(), ApplicationTitle());
  EXPECT_EQ(Bad[0].Icon, QMessageBox::Critical);
}

TEST(FtpTargetDialog, CancelOnASilentServerReturnsAtOnce) {
  // A listener that accepts and never greets.
  const kwtest::TSilentListener Silent;
  ASSERT_NE(Silent.Port(), 0);
  const std::string Address = "ftp://127.0.0.1:" + std::to_string(Silent.Port()) + "/";
  bool BoxSeen = false;
  std::function<void()> Press = [&] {
    auto* Box = qobject_cast<TfmTestConnectDlg*>(QApplication::activeModalWidget());
    if (!Box) {
      QTimer::singleShot(20, Press);
      return;
    }
    BoxSeen = true;
    EXPECT_EQ(Box->windowTitle(), "Testing Connection");
    EXPECT_EQ(Box->MessageLabel->text(), "Connecting to FTP Host...");
    QTimer::singleShot(300, [Box] { QTest::mouseClick(Box->CancelButton, Qt::LeftButton); });
  };
  QTimer::singleShot(0, Press);
  QElapsedTimer Clock;
  Clock.start();
  const auto Reports = RunTest(Address, "saver", "pw", true);
  EXPECT_TRUE(BoxSeen);
  EXPECT_TRUE(Reports.empty());
  EXPECT_LT(Clock.elapsed(), 5000);
}

TEST(FtpTargetDialog, EditsOnlyOnOk) {
  for (bool Ok : {false, true}) {
    TFtpTarget Values{"ftp://old/", "old user", "old pw", false};
    QPointer<TfmFTPDialog> D =
        FTPDialogOpen(true, Values, nullptr, [&Values](const TFtpTarget& Edited) { Values = Edited; });
    ASSERT_TRUE(D);
    EXPECT_TRUE(D->isVisible());
    EXPECT_EQ(D->windowTitle(), "Edit");
    EXPECT_EQ(D->HostEdit->text(), "ftp://old/");
    EXPECT_EQ(D->PwdEdit->echoMode(), QLineEdit::Password);
    D->HostEdit->setText("ftp://new:21/dir/");
    D->UserEdit->setText("new user");
    D->PwdEdit->setText("new pw");
    D->PassiveModeCB->setChecked(true);
    D->grab().save(QStringLiteral(KW_BIN_DIR "/../screenshots/ftp-target-dialog.png"));
    QTest::mouseClick(Ok ? D->OkButton : D->CancelButton, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!D, 20000);
    EXPECT_EQ(Values.Address, Ok ? "ftp://new:21/dir/" : "ftp://old/");
    EXPECT_EQ(Values.UserName, Ok ? "new user" : "old user");
    EXPECT_EQ(Values.Password, Ok ? "new pw" : "old pw");
    EXPECT_EQ(Values.Passive, Ok);
  }
}

}  // namespace
