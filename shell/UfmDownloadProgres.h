// The client-setup download dialog: title, time left, progress and Cancel, over a checked download
// running on its own thread.
#pragma once

#include <QDialog>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kw::shell {

class TfmDownloadProgres : public QDialog {
 public:
  explicit TfmDownloadProgres(QWidget* Parent = nullptr);
  ~TfmDownloadProgres() override;

  // Downloads Url into FileName (replaced) and keeps it only with the SHA-256 the update list names.
  // True when the dialog ended with OK; on failure ErrorText says why (the dialog has shown it).
  // Size: the length the list names, 0 when none.
  bool Execute(const std::string& Url, const std::string& Sha256, uint64_t Size, const std::string& FileName,
               const std::string& Title, std::string& ErrorText);

  QLabel* TitleLabel = nullptr;
  QLabel* TimeLabel = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* Cancel = nullptr;
  bool Downloading = false;
  std::string FileName;
  std::chrono::steady_clock::time_point StartTick;

  // The question before a running download is stopped, and the error box; replaceable for tests.
  std::function<bool()> ConfirmCancel;
  std::function<void(const std::string&)> ShowError;

 protected:
  void reject() override;

 private:
  void OnProgress(uint64_t Position, uint64_t TotalSize);
  std::atomic<bool> FStop{false};
};

// Runs the dialog for one download; fits InstallNewVersion's downloader.
[[nodiscard]] bool DownloadWithProgress(const std::string& Url, const std::string& Sha256, uint64_t Size, const std::string& FileName,
                          const std::string& Title, std::string& ErrorText);

}  // namespace kw::shell
