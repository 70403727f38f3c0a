// The shell program: one per user, a splash while the update list is fetched, an offer of a newer
// client, then the main form until the user closes it.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>

#include <algorithm>
#include <exception>

#include "shell/KWInstance.h"
#include "shell/KWSelfUpdate.h"
#include "shell/UdmResources.h"
#include "shell/UfmDownloadProgres.h"
#include "shell/UfmMain.h"
#include "shell/UfmSplash.h"

namespace {

using kw::shell::ApplicationTitle;
// The catalog row of the system tools, whose tab is hidden.
constexpr int SystemToolsRow = 6;

// Exceptions that reach the event loop are shown instead of ending the program.
class THalvornApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (const std::exception& E) {
      QMessageBox::critical(nullptr, ApplicationTitle, QString::fromUtf8(E.what()));
    } catch (...) {
      QMessageBox::critical(nullptr, ApplicationTitle, "An unexpected error occurred.");
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kw::shell;
  THalvornApplication App(argc, argv);
  // The program name stays the file's name (settings, the instance lock); captions carry the title. The
  // display name is left alone: the platform would add it to every window's title.
  App.setApplicationName("halvorn");
  QElapsedTimer SinceStart;
  SinceStart.start();

  TSingleInstance Instance;
  if (!Instance.Acquire()) return 0;

  // The Windows build checks for WinSock 2 and a browser of version 4 or later here. POSIX sockets and
  // the desktop's browser hand-over are part of every Linux system, so neither can be missing.

  // Without rights to the drives the suite can still open image files, so it goes on after the message.
  if (!IsAdministrator()) QMessageBox::critical(nullptr, ApplicationTitle, SNoAdministrator);

  App.setQuitOnLastWindowClosed(true);
  RegisterResources();
  dmResources();
  TfmMain Main;
  Instance.OnRaise = [&Main] { BringToFront(&Main); };

  auto* Splash = new TfmSplash;
  Splash->show();
  Splash->repaint();
  QCoreApplication::processEvents();
  Splash->StartUpdateCheck(UpdateListAddress());
  {
    // The splash stays up on the event loop; its wait ticks on a timer.
    TSplashWait Wait(*Splash, uint32_t(std::min<qint64>(SinceStart.elapsed(), TSplashWait::LimitMs + 1)));
    QEventLoop Loop;
    QObject::connect(&Wait, &TSplashWait::finished, &Loop, &QEventLoop::quit);
    Wait.Start();
    Loop.exec();
  }

  const TUpdateCheck& Check = Splash->Check;
  if (Check.NewVersionAvailable) {
    const QString Text = QString("A Newer version is available (version %1). Would you like to install this free "
                                 "upgrade now?")
                             .arg(QString::fromStdString(Check.NewVersionText));
    if (QMessageBox::question(nullptr, "Information", Text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
      Splash->hide();
      std::string Error;
      const std::string Title = std::string(ApplicationTitle) + " Client\r\nversion " + Check.NewVersionText;
      if (!InstallNewVersion(Check.ClientSetupUrl, Check.ClientSetupSha256, "Downloading " + Title,
                             SingleInstanceName, Error, {}, DownloadWithProgress, Check.ClientSetupSize) &&
          !Error.empty())
        QMessageBox::critical(nullptr, ApplicationTitle, QString::fromStdString(Error));
    }
  }
  if (Check.UpdateListValid) LoadModulesUpdateInfo(Check.UpdateList);

  Splash->hide();
  Main.show();
  Splash->deleteLater();
  // The system-tools row has no control of its own that opens it; this start option is the way in.
  if (App.arguments().contains(QStringLiteral("--system-tools"))) Main.ShowModulesPage(nullptr, SystemToolsRow);
  App.exec();
  // Leaving the loop frees the main form and with it every loaded module.
  return 0;
}
