#include "recovery-ui/imaging/UfriwcsProgress.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>

#include "engine/foundation/KWUtils.h"
#include "platform/KWDeviceIO.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/imaging/UfrImgCopyPages.h"

namespace kw::drisket {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QString FreeSpaceText(uint64_t Bytes) {
  return QStringLiteral("Disk free space: %1").arg(QString::fromStdString(FormatDriveSize(Int64(Bytes))));
}

std::string FolderOfFile(const std::string& FileName) {
  const std::filesystem::path P = std::filesystem::path(FileName).parent_path();
  return P.empty() ? std::string(".") : P.string();
}

}  // namespace

TfriwcsProgress::TfriwcsProgress(QWidget* Owner) : TfrImgBase(QStringLiteral("Disk Copy Progress."), Owner) {
  setObjectName(QStringLiteral("friwcsProgress"));
  HintLabel = AddText(QString());
  HintLabel->setObjectName(QStringLiteral("HintLabel"));
  Body->addSpacing(6);
  AddText(QStringLiteral("Current file:"));
  FileLabel = new TqmPathLabel(this);
  FileLabel->setObjectName(QStringLiteral("FileLabel"));
  FileLabel->SetEllipsis(true);
  FileLabel->SetEndEllipsis(false);
  Body->addWidget(FileLabel);
  ProgressBar = new TqmAreaSelector(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->SetqmStyle(dmCommon()->ProgressBarStyle);
  ProgressBar->SetAreaStyleFace(bfHot);
  ProgressBar->SetBkStyleFace(bfNormal);
  ProgressBar->SetAreaSpacingWidth(4);
  ProgressBar->SetMinAreaWidthInPixels(2);
  ProgressBar->SetReadOnly(true);
  ProgressBar->setFixedHeight(23);
  Body->addWidget(ProgressBar);
  TimeLeftLabel = AddText(QStringLiteral("Estimated time left: calculating..."));
  TimeLeftLabel->setObjectName(QStringLiteral("TimeLeftLabel"));
  DiskFreeSpaceLabel = AddText(QStringLiteral("Disk free space:"));
  DiskFreeSpaceLabel->setObjectName(QStringLiteral("DiskFreeSpaceLabel"));
  Body->addStretch(1);
}

TfriwcsProgress::~TfriwcsProgress() {
  if (!FThread.joinable()) return;
  FStop = true;
  // The worker may be waiting for an answer from this thread: let those calls through until it ends.
  while (FRunning) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
  FThread.join();
  if (FRequest.Drives) FRequest.Drives->OnReadSectorError = FSavedReadError;
}

void TfriwcsProgress::Run(const TDiskCopyRequest& Request, std::function<void(const TDiskCopyOutcome&)> OnDone) {
  FRequest = Request;
  FOnDone = std::move(OnDone);
  FStop = false;
  FSkipAllReadErrors = false;
  FOutcome = TDiskCopyOutcome{};
  ProgressBar->BeginUpdate();
  ProgressBar->SetMin(0);
  ProgressBar->SetMax(Request.LastSector - Request.StartSector + 1);
  ProgressBar->SetAreaMin(0);
  ProgressBar->SetAreaMax(0);
  ProgressBar->EndUpdate();
  TDrives* Drives = Request.Drives;
  HintLabel->setText(QStringLiteral("Please wait while data from the disk \"%1\" copied to Disk Image.")
                         .arg(QString::fromStdString(Drives->GetFriendlyName(Request.DeviceIndex))));
  FStartTick = GetTickCount();
  FLastShownTick = 0;
  FLastPost = -1000;
  // The job thread waits at the devices page while the copy reads: its read-error handler is set aside
  // for the copy's own questions and put back when the copy ends.
  FSavedReadError = Drives->OnReadSectorError;
  Drives->OnReadSectorError = [this](TDrives* D, Integer Index, TStaticLeaf*, Cardinal Sector,
                                     const std::string& Message, bool CanAbort, TOnReadSectorErrorAction& Action) {
    ReadError(D, Index, Sector, Message, CanAbort, Action);
  };
  const TItemID Id = Drives->GetItemIdByIndex(Request.DeviceIndex);
  FRunning = true;
  FThread = std::thread([this, Id] {
    TDiskCopyOutcome Out;
    try {
      TDiskImageWriter Writer;
      Writer.OnProgress = [this](Integer, Int64 Total, Int64 Position, const std::u16string& Text, bool& Cancel) {
        Report(Total, Position, WideToUtf8(Text));
        Cancel = FStop;
      };
      Writer.OnNotEnoughFreeSpace = [this](std::string& Name, TDiskCopyErrorAction& Action) {
        AskDestination(true, Name, Action);
      };
      Writer.OnFileCreateError = [this](std::string& Name, TDiskCopyErrorAction& Action) {
        AskDestination(false, Name, Action);
      };
      // A handler may pick another place for the descriptor: the writer copies the name, so keep the last one.
      std::string Name = FRequest.FileName;
      Out.Result = Writer.CopyDisk(Name, Byte(FRequest.Compression), FRequest.SliceSize,
                                   Cardinal(FRequest.LastSector - FRequest.StartSector + 1), Cardinal(FRequest.StartSector),
                                   Id, FRequest.Drives);
      Out.FileName = FOutcome.FileName.empty() ? Name : FOutcome.FileName;
      Out.BadSectors = Writer.LastBadSectors;
    } catch (...) {
      Out.Result = cdrFailed;
    }
    Out.ReadAborted = FOutcome.ReadAborted;
    Out.AbortSector = FOutcome.AbortSector;
    QMetaObject::invokeMethod(this, [this, Out] { Finish(Out); }, Qt::QueuedConnection);
    FRunning = false;
  });
}

void TfriwcsProgress::Finish(const TDiskCopyOutcome& Outcome) {
  if (FThread.joinable()) FThread.join();
  FRequest.Drives->OnReadSectorError = FSavedReadError;
  FSavedReadError = nullptr;
  if (Outcome.Result == cdrOk) {
    ProgressBar->SetAreaMax(ProgressBar->Max());
    TimeLeftLabel->setText(EstimatedTimeLeftText(FStartTick, 1.0));
  }
  auto Done = std::move(FOnDone);
  if (Done) Done(Outcome);
}

void TfriwcsProgress::Report(int64_t Total, int64_t Position, const std::string& FileName) {
  const int64_t Now = NowMs();
  if (Now - FLastPost < 100 && Position < Total) return;
  FLastPost = Now;
  const TVolumeSpaceInfo Space = QueryVolumeSpace(FolderOfFile(FileName));
  const QString Name = QString::fromStdString(FileName);
  QMetaObject::invokeMethod(
      this, [this, Total, Position, Name, Free = Space.FreeBytes] { Show(Total, Position, Name, Free); },
      Qt::QueuedConnection);
}

void TfriwcsProgress::Show(int64_t Total, int64_t Position, const QString& FileName, uint64_t FreeBytes) {
  ProgressBar->SetAreaMax(Position);
  FileLabel->setText(FileName);
  DiskFreeSpaceLabel->setText(FreeSpaceText(FreeBytes));
  const uint32_t Now = GetTickCount();
  if (uint32_t(FLastShownTick - FStartTick) > 10000 && Total > 0)
    TimeLeftLabel->setText(EstimatedTimeLeftText(FStartTick, double(Position) / double(Total)));
  FLastShownTick = Now;
}

void TfriwcsProgress::AskOnGuiThread(const std::function<void()>& Call) {
  auto Timed = [this, &Call] {
    const uint32_t Began = GetTickCount();
    Call();
    FStartTick += GetTickCount() - Began;
    FLastShownTick = GetTickCount();
  };
  if (QThread::currentThread() == thread())
    Timed();
  else
    QMetaObject::invokeMethod(this, Timed, Qt::BlockingQueuedConnection);
}

void TfriwcsProgress::AskDestination(bool NoSpace, std::string& FileName, TDiskCopyErrorAction& Action) {
  Action = dceaAbort;
  if (FStop) return;
  AskOnGuiThread([&] {
    const QString Text =
        NoSpace ? QStringLiteral("There is no enough free space on the disk to save Disk Image data.\r\n\r\nClick \"Ok\" "
                                 "to select another location for Disk Image files or \"Cancel\" to abort wizard.")
                : QStringLiteral("Cannot create file %1.\r\n\r\nClick \"Ok\" to select another location or \"Cancel\" "
                                 "to abort wizard.")
                      .arg(QString::fromStdString(FileName));
    const bool Ok = DestinationQuestion
                        ? DestinationQuestion(Text)
                        : QMessageBox::critical(this, QStringLiteral(" "), Text, QMessageBox::Ok | QMessageBox::Cancel) ==
                              QMessageBox::Ok;
    if (!Ok) return;
    const QString Name = ChooseSaveFile(this, QString::fromStdString(FileName), QStringLiteral("kwv"),
                                        QStringLiteral("Kestrelwyn Disk Image file(*.kwv)"));
    if (Name.isEmpty()) return;
    FileName = Name.toStdString();
    Action = dceaRetry;
  });
  // The descriptor itself may have moved.
  if (Action == dceaRetry && std::filesystem::path(FileName).extension() == DiskImageFileExtension)
    FOutcome.FileName = FileName;
}

void TfriwcsProgress::ReadError(TDrives* Drives, Integer Index, Cardinal Sector, const std::string& Message,
                                bool CanAbort, TOnReadSectorErrorAction& Action) {
  if (FStop) {
    Action = CanAbort ? rseaAbort : rseaIgnore;
    return;
  }
  if (FSkipAllReadErrors) {
    Action = rseaIgnore;
    return;
  }
  bool SkipAll = false;
  AskOnGuiThread([&] {
    if (ReadErrorQuestion)
      ReadErrorQuestion(Sector, Message, CanAbort, SkipAll, Action);
    else
      TfmReadErrorDlg::Execute(Drives, Index, Sector, SkipAll, Action, CanAbort, Message, this);
  });
  if (SkipAll) FSkipAllReadErrors = true;
  if (Action == rseaAbort) {
    FOutcome.ReadAborted = true;
    FOutcome.AbortSector = Sector;
  }
}

}  // namespace kw::drisket
