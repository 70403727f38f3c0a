/*
 * Runs one verified download on a worker thread while a modal dialog shows its progress. The
 * worker never touches a widget: its progress and its end are posted as queued calls to the
 * dialog's thread, which handles them inside exec(). In the other direction only the atomic FStop
 * tells the worker to give up. Execute joins the worker before it returns, so the dialog and the
 * locals the worker refers to outlive it.
 */
#include "shell/UfmDownloadProgres.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

#include "platform/KWFileSafety.h"
#include "shell/KWSelfUpdate.h"

namespace kw::shell {

TfmDownloadProgres::TfmDownloadProgres(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("Downloading...");
  auto* layout = new QVBoxLayout(this);
  TitleLabel = new QLabel(this);
  TimeLabel = new QLabel(this);
  ProgressBar = new QProgressBar(this);
  Cancel = new QPushButton("Cancel", this);
  layout->addWidget(TitleLabel);
  layout->addWidget(ProgressBar);
  layout->addWidget(TimeLabel);
  layout->addWidget(Cancel, 0, Qt::AlignRight);
  connect(Cancel, &QPushButton::clicked, this, &TfmDownloadProgres::reject);
  ConfirmCancel = [this] {
    return QMessageBox::question(this, "Confirmation", "Cancel download?", QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  };
  ShowError = [this](const std::string& Text) { QMessageBox::critical(this, "Error", QString::fromStdString(Text)); };
}

TfmDownloadProgres::~TfmDownloadProgres() = default;

void TfmDownloadProgres::reject() {
  // Cancel, Escape and the window's close button all arrive here. The download goes on while the
  // question is open, as FStop is set only after a yes.
  if (Downloading && !ConfirmCancel()) return;
  FStop = true;
  QDialog::reject();
}

void TfmDownloadProgres::OnProgress(uint64_t Position, uint64_t TotalSize) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - StartTick);
  const std::string left = RemainingTimeText(uint32_t(elapsed.count()), Position, TotalSize);
  if (!left.empty()) TimeLabel->setText(QString::fromStdString(left));
  // The bar counts in kilobytes so that sizes past 2 GB still fit its range.
  ProgressBar->setMaximum(int(std::min<uint64_t>(TotalSize / 1024, INT32_MAX)));
  // 3 GB is 3221225472 bytes, or 3145728 on this scale. A total below 1024 bytes, or an unknown
  // one of 0, gives a maximum of 0, which Qt draws as a busy bar.
  ProgressBar->setValue(int(std::min<uint64_t>(Position / 1024, INT32_MAX)));
}

bool TfmDownloadProgres::Execute(const std::string& Url, const std::string& Sha256, uint64_t Size,
                                 const std::string& AFileName,
                                 const std::string& Title, std::string& ErrorText) {
  FileName = AFileName;
  // Creating the file first reports a target that cannot be written before any thread or dialog
  // starts. The descriptor is closed at once because the download takes the name.
  const int fd = CreateOutputFile(FileName, TCreateDisposition::ReplaceExisting, KW_MODE_PRIVATE, ErrorText);
  if (fd < 0) {
    ShowError(ErrorText);
    return false;
  }
  ::close(fd);
  Downloading = true;
  // Reset before the worker starts, or a stop left from an earlier run would end this one at its
  // first progress report.
  FStop = false;
  TitleLabel->setText(QString::fromStdString(Title));
  TimeLabel->setText("Calculating...");
  StartTick = std::chrono::steady_clock::now();

  std::string workerError;
  std::thread worker([this, Url, Sha256, Size, &workerError] {
    const bool ok = DownloadVerified(
        Url, Sha256, FileName,
        [this](uint64_t Position, uint64_t TotalSize) {
          QMetaObject::invokeMethod(this, [this, Position, TotalSize] { OnProgress(Position, TotalSize); },
                                    Qt::QueuedConnection);
          return !FStop.load();
        },
        workerError, Size);
    QMetaObject::invokeMethod(this, [this, ok, &workerError] {
          // Cleared first, so closing the dialog from here on asks no question.
          Downloading = false;
          if (ok) {
            accept();
          } else if (!FStop) {
            // Reached only when the user has not stopped the download, so a cancel brings up no
            // error box.
            ShowError(workerError.empty() ? std::string("Cannot retrieve setup file.") : workerError);
            QDialog::reject();
          }
        }, Qt::QueuedConnection);
  });
  const int result = exec();
  FStop = true;
  // Joined before the posted calls are removed, as a running worker could still post another. Only
  // after the join may workerError be read below.
  worker.join();
  // Reports the worker posted after the dialog closed die with this call, not later.
  QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
  ErrorText = result == QDialog::Accepted ? std::string() : workerError.empty() ? "Download cancelled." : workerError;
  return result == QDialog::Accepted;
}

bool DownloadWithProgress(const std::string& Url, const std::string& Sha256, uint64_t Size,
                          const std::string& FileName, const std::string& Title, std::string& ErrorText) {
  TfmDownloadProgres dialog;
  return dialog.Execute(Url, Sha256, Size, FileName, Title, ErrorText);
}

}  // namespace kw::shell
