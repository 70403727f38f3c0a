#include "recovery-ui/imaging/UfriwcsProgress.h"

#include <QMessageBox>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <utility>

#include "engine/foundation/KWUtils.h"
#include "modulebase/KWWorkerBridge.h"
#include "platform/KWDeviceIO.h"
#include "recovery-ui/KWDisplayTexts.h"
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

struct TfriwcsProgress::TRun {
  // Lives until the worker has ended, even when the page goes first.
  TKWWorkerBridge* Bridge = nullptr;
  // Used only in what the bridge runs on the GUI thread, which it never runs once the page has stopped it,
  // whether the worker called before the stop or after it.
  TfriwcsProgress* Page = nullptr;
  TDiskCopyRequest Request;
  std::thread Thread;
  std::atomic<bool> Stop{false};
  std::atomic<bool> Running{false};
  std::atomic<bool> SkipAllReadErrors{false};
  // The worker's own.
  int64_t LastPost = -1000;
  TDiskCopyOutcome Outcome;
};

namespace {
// The copy whose worker this thread is: the tree's read errors of other threads are not the copy's questions.
thread_local const void* CopyOfThisThread = nullptr;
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
  // No parent: a worker stuck in a read keeps it after the page has gone.
  FBridge = new TKWWorkerBridge;
  connect(this, &TfriwcsProgress::progress, this,
          [this](qint64 Total, qint64 Position, const QString& Name, quint64 Free) { Show(Total, Position, Name, Free); });
}

TfriwcsProgress::~TfriwcsProgress() {
  if (!FRun || !FRun->Thread.joinable()) {
    RestoreReadError();
    delete FBridge;
    return;
  }
  FRun->Stop = true;
  // Answers the open question, then waits for the worker a bounded time.
  auto Run = FRun;
  if (FBridge->Stop([Run] { Run->Thread.join(); })) {
    RestoreReadError();
    delete FBridge;
    return;
  }
  // Stuck in a read: the copy's handler stays, so that the read's error, when it returns, is answered at once
  // (the copy is stopped) and never reaches the tree's own handler, the window's; other threads' errors pass
  // on to that one. The bridge goes once the worker has ended.
  FSavedReadError.reset();
  TKWWorkerBridge* Bridge = FBridge;
  Bridge->FreeWhenEnded([Bridge] { Bridge->deleteLater(); });
}

void TfriwcsProgress::Stop() {
  if (FRun) FRun->Stop = true;
}

bool TfriwcsProgress::Running() const { return FRun && FRun->Running; }

void TfriwcsProgress::RestoreReadError() {
  if (!FRequest.Drives || !FSavedReadError.has_value()) return;
  FRequest.Drives->OnReadSectorError = std::move(*FSavedReadError);
  FSavedReadError.reset();
}

void TfriwcsProgress::Run(const TDiskCopyRequest& Request, std::function<void(const TDiskCopyOutcome&)> OnDone) {
  if (FRun) return;  // one copy per page
  FRequest = Request;
  FOnDone = std::move(OnDone);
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
  auto Run = std::make_shared<TRun>();
  Run->Bridge = FBridge;
  Run->Page = this;
  Run->Request = Request;
  FRun = Run;
  // The job thread waits at the devices page while the copy reads: its read-error handler is set aside
  // for the copy's own questions and put back when the copy ends. Reads of other threads still go to it.
  FSavedReadError = Drives->OnReadSectorError;
  Drives->OnReadSectorError = [Run, Saved = Drives->OnReadSectorError](
                                  TDrives* D, Integer Index, TStaticLeaf* Leaf, TSector Sector,
                                  const std::string& Message, bool CanAbort, TOnReadSectorErrorAction& Action) {
    if (CopyOfThisThread == Run.get())
      ReadError(*Run, D, Index, Sector, Message, CanAbort, Action);
    else if (Saved)
      Saved(D, Index, Leaf, Sector, Message, CanAbort, Action);
  };
  const TItemID Id = Drives->GetItemIdByIndex(Request.DeviceIndex);
  Run->Running = true;
  Run->Thread = std::thread([Run, Id] {
    CopyOfThisThread = Run.get();
    TDiskCopyOutcome Out;
    const TDiskCopyRequest& R = Run->Request;
    try {
      TDiskImageWriter Writer;
      Writer.OnProgress = [&Run](Integer, Int64 Total, Int64 Position, const std::u16string& Text, bool& Cancel) {
        Report(*Run, Total, Position, WideToUtf8(Text));
        Cancel = Run->Stop;
      };
      Writer.OnNotEnoughFreeSpace = [&Run](std::string& Name, TDiskCopyErrorAction& Action) {
        AskDestination(*Run, true, Name, Action);
      };
      Writer.OnFileCreateError = [&Run](std::string& Name, TDiskCopyErrorAction& Action) {
        AskDestination(*Run, false, Name, Action);
      };
      // A handler may pick another place for the descriptor: the writer copies the name, so keep the last one.
      std::string Name = R.FileName;
      // The wizard's region lies on the disk: first not above last, both from 0.
      Out.Result = Writer.CopyDisk(Name, Byte(R.Compression), R.SliceSize, TSector(R.LastSector - R.StartSector + 1),
                                   TSector(R.StartSector), Id, R.Drives);
      Out.FileName = Run->Outcome.FileName.empty() ? Name : Run->Outcome.FileName;
      Out.BadSectors = Writer.LastBadSectors;
      Out.BadRuns = Writer.LastBadRuns.size();
    } catch (...) {
      Out.Result = cdrFailed;
    }
    Out.ReadAborted = Run->Outcome.ReadAborted;
    Out.AbortSector = Run->Outcome.AbortSector;
    // Dropped when the page has stopped the copy (it is going).
    TfriwcsProgress* Page = Run->Page;
    Run->Bridge->Deliver([Page, Out] { Page->Finish(Out); }, false);
    Run->Running = false;
    CopyOfThisThread = nullptr;
  });
}

void TfriwcsProgress::Finish(const TDiskCopyOutcome& Outcome) {
  // The worker has nothing left to do but return.
  if (FRun->Thread.joinable()) FRun->Thread.join();
  RestoreReadError();
  if (Outcome.Result == cdrOk) {
    ProgressBar->SetAreaMax(ProgressBar->Max());
    TimeLeftLabel->setText(EstimatedTimeLeftText(FStartTick, 1.0));
  }
  auto Done = std::move(FOnDone);
  if (Done) Done(Outcome);
}

void TfriwcsProgress::Report(TRun& Run, int64_t Total, int64_t Position, const std::string& FileName) {
  const int64_t Now = NowMs();
  if (Now - Run.LastPost < 100 && Position < Total) return;
  Run.LastPost = Now;
  const TVolumeSpaceInfo Space = QueryVolumeSpace(FolderOfFile(FileName));
  TfriwcsProgress* Page = Run.Page;
  Run.Bridge->Raise(
      [Page, Total, Position, Name = QString::fromStdString(FileName), Free = Space.FreeBytes] {
        emit Page->progress(Total, Position, Name, Free);
      },
      false);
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

void TfriwcsProgress::QuestionAnswered(uint32_t OpenedAt) {
  FStartTick += GetTickCount() - OpenedAt;
  FLastShownTick = GetTickCount();
}

void TfriwcsProgress::AskDestination(TRun& Run, bool NoSpace, std::string& FileName, TDiskCopyErrorAction& Action) {
  Action = dceaAbort;
  if (Run.Stop) return;
  const QString Text =
      NoSpace ? QStringLiteral("There is no enough free space on the disk to save Disk Image data.\r\n\r\nClick \"Ok\" "
                               "to select another location for Disk Image files or \"Cancel\" to abort wizard.")
              : QStringLiteral("Cannot create file %1.\r\n\r\nClick \"Ok\" to select another location or \"Cancel\" "
                               "to abort wizard.")
                    .arg(QString::fromStdString(FileName));
  TfriwcsProgress* Page = Run.Page;
  const std::string Name = Run.Bridge->Ask<std::string>(
      std::string(), [Page, Text, FileName](std::function<void(std::string)> Answer) {
        Page->OpenDestinationQuestion(Text, FileName, std::move(Answer));
      });
  if (Name.empty() || Run.Stop) return;
  FileName = Name;
  Action = dceaRetry;
  // The descriptor itself may have moved.
  if (std::filesystem::path(FileName).extension() == DiskImageFileExtension) Run.Outcome.FileName = FileName;
}

void TfriwcsProgress::OpenDestinationQuestion(const QString& Text, const std::string& FileName,
                                              std::function<void(const std::string& Name)> Answer) {
  const uint32_t Opened = GetTickCount();
  auto Choose = [this, Opened, FileName, Answer](bool Ok) {
    if (!Ok) {
      QuestionAnswered(Opened);
      return Answer(std::string());
    }
    ChooseSaveFile(this, QString::fromStdString(FileName), QStringLiteral("kwv"),
                   QStringLiteral("Kestrelwyn Disk Image file(*.kwv)"), [this, Opened, Answer](const QString& Name) {
                     QuestionAnswered(Opened);
                     Answer(Name.toStdString());
                   });
  };
  auto* Box = new QMessageBox(QMessageBox::Critical, QStringLiteral(" "), Text, QMessageBox::Ok | QMessageBox::Cancel,
                              this);
  FBridge->OpenQuestion(Box, QMessageBox::Cancel, [Box, Choose](int) {
    Choose(Box->standardButton(Box->clickedButton()) == QMessageBox::Ok);
  });
}

void TfriwcsProgress::ReadError(TRun& Run, TDrives* Drives, Integer Index, TSector Sector, const std::string& Message,
                                bool CanAbort, TOnReadSectorErrorAction& Action) {
  const TOnReadSectorErrorAction Unanswered = CanAbort ? rseaAbort : rseaIgnore;
  if (Run.Stop) {
    Action = Unanswered;
    return;
  }
  if (Run.SkipAllReadErrors) {
    Action = rseaIgnore;
    return;
  }
  using TAnswer = std::pair<TOnReadSectorErrorAction, bool>;
  TfriwcsProgress* Page = Run.Page;
  const TAnswer Answer = Run.Bridge->Ask<TAnswer>(
      {Unanswered, false}, [Page, Drives, Index, Sector, Message, CanAbort](std::function<void(TAnswer)> Given) {
        Page->OpenReadErrorQuestion(Drives, Index, Sector, Message, CanAbort,
                                    [Given](TOnReadSectorErrorAction A, bool SkipAll) { Given({A, SkipAll}); });
      });
  // A stop answers as the question's Abort would.
  Action = Run.Stop ? Unanswered : Answer.first;
  if (Answer.second) Run.SkipAllReadErrors = true;
  if (Action == rseaAbort) {
    Run.Outcome.ReadAborted = true;
    Run.Outcome.AbortSector = Sector;
  }
}

void TfriwcsProgress::OpenReadErrorQuestion(TDrives* Drives, Integer Index, TSector Sector, const std::string& Message,
                                            bool CanAbort,
                                            std::function<void(TOnReadSectorErrorAction, bool SkipAll)> Answer) {
  const uint32_t Opened = GetTickCount();
  auto* Dialog = new TfmReadErrorDlg(this);
  Dialog->Prepare(Drives, Index, Sector, CanAbort, Message);
  FBridge->OpenQuestion(Dialog, QDialog::Rejected, [this, Dialog, Opened, Answer](int) {
    QuestionAnswered(Opened);
    Answer(Dialog->Action(), Dialog->cbDontShowAnymore->isChecked());
  });
}

}  // namespace kw::drisket
