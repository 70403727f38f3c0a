// The pages the modules page shows for a tab whose module cannot simply be loaded: not available, not
// installed (install offer), newer version (upgrade offer), library already being downloaded for another
// tab, and the download page that fetches, checks and installs the module's setup (KWModuleSetup) on a
// worker thread and then reloads the catalog. All share one layout: the module's logo, a text line and
// a prompt line, centred.
#pragma once

#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/UfrBaseFrame.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kw::shell {

class TModuleSetup;

// The logo of a catalog row's LogoIndex; replaceable (the resources' logo strip).
using TLogoSource = std::function<QImage(int LogoIndex)>;
TLogoSource& ModuleLogoSource();

class TfrBaseWithLogo : public TfrBaseFrame {
  Q_OBJECT
 public:
  explicit TfrBaseWithLogo(QWidget* Parent = nullptr);
  void Setup(uint8_t ARow, const QString& Text, const QString& Prompt);

  QLabel* LogoImage = nullptr;
  QLabel* TextLabel = nullptr;
  QLabel* PromptLabel = nullptr;

 protected:
  void HoldTextsUp();
  // Below the prompt: the page's buttons or progress.
  QVBoxLayout* Content = nullptr;
};

class TfrModuleNotAvailable : public TfrBaseWithLogo {
  Q_OBJECT
 public:
  using TfrBaseWithLogo::TfrBaseWithLogo;
  bool Init(uint8_t ARow) override;
};

class TfrDownloadInProgress : public TfrBaseWithLogo {
  Q_OBJECT
 public:
  using TfrBaseWithLogo::TfrBaseWithLogo;
  bool Init(uint8_t ARow) override;
};

class TfrModuleNotInstalled : public TfrBaseWithLogo {
  Q_OBJECT
 public:
  explicit TfrModuleNotInstalled(QWidget* Parent = nullptr);
  bool Init(uint8_t ARow) override;
  QPushButton* YesButton = nullptr;
  std::function<void(TfrBaseFrame*)> OnInstall;
};

class TfrNewVersion : public TfrBaseWithLogo {
  Q_OBJECT
 public:
  explicit TfrNewVersion(QWidget* Parent = nullptr);
  bool Init(uint8_t ARow) override;
  QPushButton* YesButton = nullptr;
  QPushButton* NoButton = nullptr;
  std::function<void(TfrBaseFrame*)> OnInstall;
  std::function<void(TfrBaseFrame*)> OnDecline;
};

class TfrModuleDownload : public TfrBaseWithLogo {
  Q_OBJECT
 public:
  explicit TfrModuleDownload(QWidget* Parent = nullptr);
  ~TfrModuleDownload() override;

  // Sets the texts, empties the progress and asks for activation; the setup starts in Activate.
  bool Init(uint8_t ARow) override;
  void Activate() override;
  void Release() override;
  void CancelClicked();

  QProgressBar* ProgressBar = nullptr;
  QLabel* TimeLabel = nullptr;
  QPushButton* CancelButton = nullptr;
  bool Finished = false;
  std::chrono::steady_clock::time_point StartTick;
  std::string ProgramFolder;  // where the module goes; the shell's folder unless set before Activate
  std::string ErrorDetail;    // why the last setup failed, for the log

  std::function<void(TfrBaseFrame*)> OnSuccess;
  std::function<void(TfrBaseFrame*)> OnFailure;
  // The error box; replaceable for tests.
  std::function<void(const QString&)> ShowError;
  // "Cancel download?" while it is open: window-modal, with no loop of its own, so that the download's
  // end may free the page meanwhile. It goes with the page, and the download's end closes it.
  QPointer<QMessageBox> CancelQuestion;

 signals:
  // The worker has ended and been joined, whether its outcome still counted or came after the page finished.
  void workerEnded();

 private:
  void Progress(uint64_t Position, uint64_t TotalSize);
  void Done(bool Ok, const std::string& ErrorText, const std::string& Detail);
  void StopWorker();
  std::unique_ptr<TModuleSetup> FSetup;
  std::thread FWorker;
};

}  // namespace kw::shell
