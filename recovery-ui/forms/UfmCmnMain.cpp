#include "recovery-ui/forms/UfmCmnMain.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "controls/KWNotice.h"
#include "engine/devices/KWDiskImages.h"
#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWUtils.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "modulebase/ExceptDlg.h"
#include "recovery-ui/forms/KWPageDump.h"
#include "modulebase/KWWorkerBridge.h"
#include "recovery-ui/UdmCommon.h"
#include "recovery-ui/UdmResources.h"
#include "recovery-ui/dialogs/UfmConnectionLostDlg.h"
#include "recovery-ui/dialogs/UfmErrorWithLinkDlg.h"
#include "recovery-ui/forms/UfmFRMain.h"
#include "recovery-ui/forms/UfmHddMain.h"
#include "recovery-ui/forms/UfmMacMain.h"
#include "recovery-ui/forms/UfmPhotoMain.h"
#include "recovery-ui/imaging/UfmImgWizard.h"
#include "recovery-ui/dialogs/UfmReadErrorDlg.h"
#include "recovery-ui/files/UFilesPageTools.h"
#include "recovery-ui/saving/UfrDone.h"
#include "recovery-ui/files/UfrFiles.h"
#include "recovery-ui/saving/UfrPath.h"
#include "recovery-ui/saving/UfrSaving.h"
#include "recovery-ui/devices/UfrHddDrives.h"
#include "recovery-ui/scan/UfrLostVolumes.h"
#include "recovery-ui/partitions/UfrPartitions.h"
#include "recovery-ui/scan/UfrProgress.h"
#include "recovery-ui/scan/UfrScan.h"

namespace kw::drisket {

namespace fs = std::filesystem;

namespace {

template <class T>
TfrBaseFrame* Make(QWidget* Owner) {
  return new T(Owner);
}

QString Title() { return QString::fromStdString(ApplicationTitle()); }

// Error codes of a broken link to the server.
constexpr int32_t ERROR_CONNECTION_LOST_CODE = 40035;

}  // namespace

const TFrameClass TfrProgressClass{"TfrProgress", nullptr, &Make<TfrProgress>};
const TFrameClass TfrHddDrivesClass{"TfrHddDrives", nullptr, &Make<TfrHddDrives>};
const TFrameClass TfrScanClass{"TfrScan", nullptr, &Make<TfrScan>};
const TFrameClass TfrPartitionsClass{"TfrPartitions", nullptr, &Make<TfrPartitions>};
const TFrameClass TfrFilesClass{"TfrFiles", nullptr, &Make<TfrFiles>};
const TFrameClass TfrPathClass{"TfrPath", nullptr, &Make<TfrPath>};
const TFrameClass TfrSavingClass{"TfrSaving", nullptr, &Make<TfrSaving>};
const TFrameClass TfrDoneClass{"TfrDone", nullptr, &Make<TfrDone>};
const TFrameClass TfrLostVolumesClass{"TfrLostVolumes", nullptr, &Make<TfrLostVolumes>};

const TFrameClass* FrameClassOfPosition(TKWJobPosition Position, bool RetrySaving) {
  switch (Position) {
    case jpNone: case jpSaveSession: case jpLoadSession: case jpEnumerateDevices: case jpUploadDevices:
    case jpUploadScanResult: case jpGetPartitionWeights: case jpAnalysePartitions: case jpUploadPartitions:
    case jpBuildFiles: case jpUploadFiles: case jpSendToSaveList: case jpSearchLostVolumes:
      return &TfrProgressClass;
    case jpDevicesPage: return &TfrHddDrivesClass;
    case jpScan: return &TfrScanClass;
    case jpPartitionsPage: return &TfrPartitionsClass;
    case jpFilesPage: return &TfrFilesClass;
    case jpSaveTargetPage: return RetrySaving ? nullptr : &TfrPathClass;
    case jpSaving: return &TfrSavingClass;
    case jpDonePage: return &TfrDoneClass;
    case jpLostVolumesPage: return &TfrLostVolumesClass;
    default: return nullptr;  // the scan's start keeps the page; the files page's step and unknown ones too
  }
}

std::string UserSessionFolder() {
  // Never beside the program: the program folder is the installation's, not the user's.
  fs::path State;
  if (const char* X = std::getenv("XDG_STATE_HOME"); X && *X && fs::path(X).is_absolute())
    State = X;
  else if (const char* H = std::getenv("HOME"); H && *H)
    State = fs::path(H) / ".local" / "state";
  else
    State = fs::temp_directory_path();
  State /= "kestrelwyn";
  std::error_code E;
  fs::create_directories(State, E);
  return State.string() + "/";
}

std::string SessionFolder() {
  // A folder of the user's choice comes first (several copies of the module side by side, or tests).
  if (const char* Chosen = std::getenv("KW_SESSION_FOLDER"); Chosen && *Chosen) {
    std::error_code E;
    fs::create_directories(Chosen, E);
    std::string Folder = Chosen;
    if (Folder.back() != '/') Folder += '/';
    if (access(Folder.c_str(), W_OK | X_OK) == 0) return Folder;
  }
  return UserSessionFolder();
}

QString TfmCmnMain::SupportURL() { return QStringLiteral("https://www.kestrelwyn.com/support"); }

TfmCmnMain::TfmCmnMain(QWidget* Parent)
    : TfmBaseForm(Parent),
      FDispatcher(std::make_unique<TKWWorkerBridge>()),
      FAdapter(std::make_unique<TKWJobAdapter>()),
      FJobLink(std::make_shared<TJobLink>()),
      FQuestions(std::make_unique<TKWQuestionThread>(*FDispatcher)) {
  FJobLink->Form = this;
  setObjectName(QStringLiteral("fmCmnMain"));
  FPages = new QStackedWidget(this);
  FPages->setObjectName(QStringLiteral("Pages"));
  FPages->setGeometry(rect());
  dmResources();
  dmCommon();
  FSessionFolder = SessionFolder();
  OnCloseQuery = [this](TfmBaseForm*, bool& CanClose) { FormCloseQuery(CanClose); };
  TPageDump::Install(this);
}

TfmCmnMain::~TfmCmnMain() {
  FDestroying = true;
  {
    // The job's handlers find the form no more, even if its thread outlives it.
    std::lock_guard<std::mutex> L(FJobLink->Lock);
    FJobLink->Form = nullptr;
  }
  EndSignIn();
  // The edition's part of the form has gone: the job's signals reach it no more.
  disconnect(FAdapter.get(), nullptr, this, nullptr);
  // An open question of the job may hold its state lock: each is answered (No or Cancel), and any other box
  // goes, before the job is stopped.
  FAdapter->EndQuestions();
  qDeleteAll(findChildren<QMessageBox*>());
  if (!FAdapter->StopJob()) {
    // The job's thread is stuck in a call that does not return: the window goes without waiting, and the
    // client and its adapter go once the thread has ended.
    TellJobStuck();
    TKWClient* Client = FClient.release();
    Client->SetConnection(nullptr);
    TKWJobAdapter* Adapter = FAdapter.release();
    Adapter->FreeWhenEnded([Client, Adapter] {
      delete Client;
      Adapter->deleteLater();
    });
  }
  try {
    if (FConnection) FConnection->Close();
  } catch (...) {
    HandleException();
  }
  if (FFrame) {
    delete FFrame;
    FFrame = nullptr;
  }
  FClient.reset();
}

void TfmCmnMain::SetClient(std::unique_ptr<TKWClient> Client) {
  FClient = std::move(Client);
  TKWClient* C = FClient.get();
  // The system folder the drive listing reads, when the environment names another (the end-to-end tests
  // give an empty one, so that only the images they open are listed).
  if (const char* Root = std::getenv("KW_SYSFS_ROOT"); Root && *Root) C->EnumOptions.Roots.SysRoot = Root;
  // The job's events come as the adapter's signals, on this thread.
  TKWJobAdapter* A = FAdapter.get();
  A->Bind(*C);
  connect(A, &TKWJobAdapter::positionChanged, this, [this](TKWJobPosition P) { KWClientNewJobPosition(GetClient(), P); });
  connect(A, &TKWJobAdapter::engineAvailable, this,
          [this](TKWJobPosition P, TEngine* E) { KWClientEngineAvalable(GetClient(), P, E); });
  connect(A, &TKWJobAdapter::engineNotAvailable, this,
          [this](TKWJobPosition P) { KWClientEngineIsNotAvalable(GetClient(), P, nullptr); });
  connect(A, &TKWJobAdapter::progress, this, [this](int32_t Step, int64_t Max, int64_t Pos, const QString& Comment) {
    KWClientProgress(GetClient(), Step, Max, Pos, Comment.toStdU16String());
  });
  connect(A, &TKWJobAdapter::failed, this, [this](int32_t Code, TKWJobPosition At) {
    if (At == jpLoadSession) ForgetBrokenSession();
    KWClientError(GetClient(), Code);
  });
  connect(A, &TKWJobAdapter::crashed, this,
          [this](const QString& Thread, std::exception_ptr E, const QStringList& Stack, TKWJobPosition At) {
            if (At == jpLoadSession) ForgetBrokenSession();
            KWClientJobException(Thread, E, Stack);
          });
  connect(A, &TKWJobAdapter::sessionStarted, this, [this] { KWClientSessionStarted(GetClient()); });
  connect(A, &TKWJobAdapter::finished, this, [this] { KWClientSessionClosed(GetClient()); });
  connect(A, &TKWJobAdapter::needConnection, this, [this] { KWClientNeedConnection(GetClient()); });
  // The job's questions: it waits for the answer, the GUI thread does not wait for the user. The handlers
  // hold the link and the adapter, never the form: the job's thread may outlive it. What the bridge runs
  // on the GUI thread finds the form through the link there.
  auto Link = FJobLink;
  C->OnSaveStateFailed = [Link, A](TKWClient*, bool& Abort) {
    Abort = A->Ask<bool>(true, [Link](std::function<void(bool)> Answer) {
      if (TfmCmnMain* F = Link->Form) return F->AskSaveStateFailed(std::move(Answer));
      Answer(true);
    });
  };
  C->OnOpenDiskImageError = [Link, A](TDrives* D, TST_DiskImage* I, const std::string& M, bool& Retry) {
    Retry = A->Ask<bool>(false, [Link, D, I, M](std::function<void(bool)> Answer) {
      if (TfmCmnMain* F = Link->Form) return F->KWClientOpenDiskImageError(D, I, M, std::move(Answer));
      Answer(false);
    });
  };
  C->OnDiskReadError = [Link, A](TDrives* D, Integer Index, TStaticLeaf*, TSector Sector, const std::string& M,
                                 bool CanAbort, TOnReadSectorErrorAction& Action) {
    const bool IsImage = D && dynamic_cast<TST_DiskImage*>(D->GetItem(Index)) != nullptr;
    if (IsImage || Link->SkipAllReadErrors) {
      Action = rseaIgnore;
      return;
    }
    if (QThread::currentThread() == A->thread()) {
      // A page's read on this thread cannot wait for the loop it runs in: it skips the sector as the
      // question's default does, and the user is told.
      Action = rseaIgnore;
      if (TfmCmnMain* F = Link->Form)
        TfmReadErrorDlg::TellSkipped(D, Index, Sector, M, F, [Link](bool SkipAll) {
          if (SkipAll) Link->SkipAllReadErrors = true;
        });
      return;
    }
    const TOnReadSectorErrorAction Unanswered = CanAbort ? rseaAbort : rseaIgnore;
    Action = A->Ask<TOnReadSectorErrorAction>(Unanswered, [Link, D, Index, Sector, M, CanAbort,
                                                           Unanswered](auto Answer) {
      if (TfmCmnMain* F = Link->Form) return F->AskDiskReadError(D, Index, Sector, M, CanAbort, std::move(Answer));
      Answer(Unanswered);
    });
  };
  // The server's exchanges and the saving; the saver's questions are asked on the job's thread.
  auto Exchanges = std::make_shared<TKWServerExchanges>();
  Exchanges->SetOnCreateError([Link, A](const std::u16string& Path, std::u16string& Name, TCreateError Kind,
                                        Int64 FileSize, Int64 DestinationSize, const std::string& Reason) {
    return SaverCreateErrorOf(Link, *A, Path, Name, Kind, FileSize, DestinationSize, Reason);
  });
  Exchanges->SetOnSaveError([Link, A](const std::u16string& Path, const std::u16string& Name,
                                      const std::string& Reason) {
    return SaverSaveErrorOf(Link, *A, Path, Name, Reason);
  });
  C->SetJobExchanges(std::move(Exchanges));
}

bool TfmCmnMain::SkipAllReadErrors() const { return FJobLink->SkipAllReadErrors; }

void TfmCmnMain::HandleException() { ShowExceptionReport(std::current_exception()); }

void TfmCmnMain::TellIfNotStarted(bool Started) {
  if (Started || GetClient()->HasJob()) return;
  ShowNotice(this, QMessageBox::Critical, Title(),
             QStringLiteral("The recovery could not start: the link to the server did not take its request."));
}

void TfmCmnMain::TellJobStuck() {
  // Not over the form, which may be going: the message stays until the user closes it.
  auto* Box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(ApplicationTitle()),
                              QStringLiteral("The recovery job does not respond: a read from the device has not "
                                             "returned. It ends once the read returns, or with the program."),
                              QMessageBox::Ok);
  Box->setObjectName(QStringLiteral("JobStuckMessage"));
  Box->setAttribute(Qt::WA_DeleteOnClose);
  Box->show();
}

void TfmCmnMain::FormCreate() {
  ReadServerHost();
  const std::string TempName = TempSessionFile();
  Integer Position = 0, SessionId = 0;
  std::string Description;
  if (fs::exists(TempName) && GetSessionFileInfo(TempName, Position, SessionId, Description) &&
      Cardinal(Position) >= jpUploadScanResult && Position != jpSearchLostVolumes) {
    // A session that got past the scan becomes the previous session.
    const std::string LastName = LastSessionFile();
    std::error_code E;
    fs::remove(LastName, E);
    fs::rename(TempName, LastName, E);
  }
  TellIfNotStarted(GetClient()->StartSession(TempName));
}

bool TfmCmnMain::AskToClose() {
  const QString Question = QStringLiteral("Close ") + EditionName() + QStringLiteral("?");
  if (CloseQuestion) return CloseQuestion(Question);
  return QMessageBox::question(this, QString::fromStdString(ApplicationTitle()), Question,
                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TfmCmnMain::FormCloseQuery(bool& CanClose) {
  if (!FDestroying && CanClose) DoOnRunningEnd();
}

void TfmCmnMain::ShowFrame(const TFrameClass* FrameClass) {
  if (FFrame && FFrameClass && FFrameClass->InheritsFrom(FrameClass)) return;
  setUpdatesEnabled(false);
  try {
    if (FFrame) {
      TfrBaseFrame* Old = FFrame;
      if (auto* Path = qobject_cast<TfrPath*>(Old)) FTypedTarget = Path->PathEdit->text();
      FFrame = nullptr;
      FFrameClass = nullptr;
      Old->Release();
    }
    TfrBaseFrame* Page = FrameClass->Create(FPages);
    Page->setObjectName(QString::fromLatin1(FrameClass->Name));
    Page->SetJob(FAdapter.get());
    FPages->addWidget(Page);
    FPages->setCurrentWidget(Page);
    Page->setGeometry(FPages->rect());
    FFrame = Page;
    FFrameClass = FrameClass;
  } catch (...) {
    setUpdatesEnabled(true);
    throw;
  }
  setUpdatesEnabled(true);
  update();
}

void TfmCmnMain::resizeEvent(QResizeEvent* Event) {
  TfmBaseForm::resizeEvent(Event);
  FPages->setGeometry(rect());
}

void TfmCmnMain::KWClientNewJobPosition(TKWClient*, int32_t JobPosition) {
  if (FDestroying) return;
  try {
    const auto Position = TKWJobPosition(JobPosition);
    const TFrameClass* Class = FrameClassOfPosition(Position, FRetrySaving);
    if (!Class) return;
    ShowFrame(Class);
    TKWClient* Client = GetClient();
    if (Class == &TfrProgressClass) {
      static_cast<TfrProgress*>(FFrame)->Init(Client, JobPosition);
      if (Position == jpSearchLostVolumes) DoOnRunningStart();
    } else if (Class == &TfrHddDrivesClass) {
      auto* Page = static_cast<TfrHddDrives*>(FFrame);
      connect(Page, &TfrHddDrives::continueLastSessionRequested, this, &TfmCmnMain::RequestOpenLastSession);
      Page->SetSessionFolder(FSessionFolder);
      Page->Init(Client, GetLastSessionFileName());
      auto* Connection = GetClientConnection();
      if (!Connection || !Connection->GetAuthenticated()) DoOnRunningEnd();
      DoOnCanConnect(true);
    } else if (Class == &TfrScanClass) {
      static_cast<TfrScan*>(FFrame)->Init(Client, FAdapter.get());
      DoOnRunningStart();
    } else if (auto* Partitions = qobject_cast<TfrPartitions*>(FFrame)) {
      Partitions->Init(Client);
    } else if (auto* Lost = qobject_cast<TfrLostVolumes*>(FFrame)) {
      Lost->Init(Client);
    } else if (Class == &TfrFilesClass) {
      auto* Files = static_cast<TfrFiles*>(FFrame);
      // Saving starts only inside a server session: sign in first when needed.
      connect(Files, &TfrFiles::saveFilesRequested, this, &TfmCmnMain::SaveFilesRequested);
      Files->Init(Client);
      AttachFilesPageTools(Files, Client);
    } else if (Class == &TfrPathClass) {
      auto* Path = static_cast<TfrPath*>(FFrame);
      Path->Init(Client, FFTCAccountInfo, GetFtpSettingsSection());
      connect(Path, &TfrPath::accountInfoWanted, this, &TfmCmnMain::AccountInfoWanted);
      if (!FTypedTarget.isEmpty()) Path->PathEdit->setText(FTypedTarget);
    } else if (Class == &TfrSavingClass) {
      static_cast<TfrSaving*>(FFrame)->Init(Client);
    } else if (Class == &TfrDoneClass) {
      static_cast<TfrDone*>(FFrame)->Init(Client);
    }
  } catch (...) {
    HandleException();
  }
}

void TfmCmnMain::KWClientEngineAvalable(TKWClient*, int32_t JobPosition, TEngine* Engine) {
  if (FDestroying || !FFrame) return;
  try {
    if (JobPosition == jpSaveTargetPage && FRetrySaving) {
      FRetrySaving = false;
      TKWClient* C = GetClient();
      C->StartSaving(true, true, C->FLastSavePassive, C->FLastSaveDirection, C->FLastSaveTarget);
      return;
    }
    FFrame->EngineAvailable(JobPosition, Engine);
  } catch (...) {
    HandleException();
  }
}

void TfmCmnMain::KWClientEngineIsNotAvalable(TKWClient*, int32_t, TEngine*) {
  if (FDestroying || !FFrame) return;
  try {
    FFrame->EngineIsNotAvailable();
  } catch (...) {
    HandleException();
  }
}

void TfmCmnMain::KWClientProgress(TKWClient*, int32_t Step, int64_t Max, int64_t Position,
                                  const std::u16string& Comment) {
  if (FDestroying || !FFrame) return;
  try {
    const QString Text = QString::fromStdU16String(Comment);
    if (auto* P = qobject_cast<TfrProgress*>(FFrame))
      P->UpdateProgress(Step, Text, Max, Position);
    else if (auto* S = qobject_cast<TfrScan*>(FFrame))
      S->UpdateProgress(Step, Text, Max, Position);
    else if (auto* Saving = qobject_cast<TfrSaving*>(FFrame))
      Saving->UpdateProgress(Step, Text, Max, Position);
  } catch (...) {
    HandleException();
  }
}

void TfmCmnMain::KWClientError(TKWClient*, int32_t ErrorCode) {
  if (FDestroying) return;
  TKWClient* C = GetClient();
  // The job goes on once the user has answered (a retried saving decides where it goes).
  const std::function<void()> Shown = FAdapter->Defer();
  if (C->GetJobPosition() == jpSaving && (ErrorCode == ERROR_CONNECTION_LOST_CODE || ErrorCode < 40000) &&
      C->FLastSaveDirection != sdDMG) {
    OpenWindowModal(new TfmConnectionLostDlg(this), [this, Shown](int Result) {
      FRetrySaving = Result == QDialog::Accepted;
      FConnectionLostAsked = true;
      Shown();
    });
    return;
  }
  const QString Message =
      QStringLiteral("%1 (%2)").arg(JobErrorText(C, ErrorCode)).arg(ErrorCode) +
      QStringLiteral("<br><br>Please contact <link>support</link> if you need further assistance.");
  auto Answered = [Shown](bool Link) {
    if (Link) QDesktopServices::openUrl(QUrl(SupportURL()));
    Shown();
  };
  if (ErrorQuestion) {
    Answered(ErrorQuestion(Message));
    return;
  }
  OpenWindowModal(new TfmErrorWithLinkDlg(0, Message, QString(), this),
                  [Answered](int Result) { Answered(Result == QDialog::Accepted); });
}

void TfmCmnMain::KWClientJobException(const QString& Thread, std::exception_ptr E, const QStringList& Stack) {
  if (FDestroying) return;
  // The crash report, without a loop of its own: the job ends once it has been closed, and its end brings
  // the devices page back.
  ShowThreadExceptionReport(Thread, E, Stack, this, FAdapter->Defer());
}

void TfmCmnMain::KWClientSessionStarted(TKWClient*) {
  ++FJobsStarted;
  if (FDestroying) return;
  FLastSessionOpened = false;
}

void TfmCmnMain::KWClientSessionClosed(TKWClient*) {
  if (FDestroying) return;
  // The job ended on its own (a session that failed to load, a failure of the job): a fresh job brings
  // the devices page back once its thread has gone.
  const int Started = FJobsStarted;
  QMetaObject::invokeMethod(
      this, [Self = QPointer<TfmCmnMain>(this), Started] { if (Self) Self->StartAfterJobEnd(Started); },
      Qt::QueuedConnection);
}

void TfmCmnMain::StartAfterJobEnd(int Started) {
  // Another job started meanwhile (a sign-in, the user) takes the window.
  if (FDestroying || FJobsStarted != Started) return;
  TKWClient* C = GetClient();
  if (C->HasJob()) {
    QTimer::singleShot(10, this, [this, Started] { StartAfterJobEnd(Started); });
    return;
  }
  FLastSessionOpened = false;
  try {
    TellIfNotStarted(C->StartSession(TempSessionFile()));
  } catch (...) {
    HandleException();
  }
}

void TfmCmnMain::ForgetBrokenSession() {
  // The job loads a copy, in the running session file: neither is offered again, now or at the next start.
  std::error_code E;
  fs::remove(LastSessionFile(), E);
  fs::remove(TempSessionFile(), E);
}

void TfmCmnMain::AskSaveStateFailed(std::function<void(bool Abort)> Answer) {
  if (FDestroying) {
    Answer(true);
    return;
  }
  auto* Box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Kestrelwyn\u2122, Error"),
                              QStringLiteral("Cannot save recovery session state to disk."),
                              QMessageBox::Retry | QMessageBox::Cancel, this);
  // A question of the job: a stop closes it unanswered (Cancel).
  FAdapter->OpenQuestion(Box, QMessageBox::Cancel, [Box, Answer = std::move(Answer)](int) {
    Answer(Box->standardButton(Box->clickedButton()) != QMessageBox::Retry);
  });
}

void TfmCmnMain::KWClientOpenDiskImageError(TDrives* Drives, TST_DiskImage* DiskImage, const std::string&,
                                            std::function<void(bool Retry)> Answer) {
  TfmImgWizard* Wizard = TfmImgWizard::Create(iwkCorrectImage, Drives, {}, DiskImage, this);
  if (!Wizard) return Answer(false);
  // A question of the job: a stop closes it unanswered.
  FAdapter->OpenQuestion(Wizard, QDialog::Rejected,
                         [Answer = std::move(Answer)](int Result) { Answer(Result == QDialog::Accepted); });
}

void TfmCmnMain::AskDiskReadError(TDrives* Drives, int32_t DiskIndex, TSector Sector, const std::string& ErrorMsg,
                                  bool CanAbort, std::function<void(TOnReadSectorErrorAction)> Answer) {
  if (FJobLink->SkipAllReadErrors) {
    Answer(rseaIgnore);
    return;
  }
  if (ReadErrorQuestion) {
    bool SkipAll = false;
    TOnReadSectorErrorAction Action = CanAbort ? rseaAbort : rseaIgnore;
    ReadErrorQuestion(Drives, DiskIndex, Sector, SkipAll, Action, CanAbort, ErrorMsg);
    if (SkipAll) FJobLink->SkipAllReadErrors = true;
    Answer(Action);
    return;
  }
  auto* Dialog = new TfmReadErrorDlg(this);
  Dialog->Prepare(Drives, DiskIndex, Sector, CanAbort, ErrorMsg);
  // A question of the job: a stop closes it unanswered, which answers as the question's cancel does.
  constexpr int Unanswered = -1;
  FAdapter->OpenQuestion(Dialog, Unanswered,
                         [Link = FJobLink, Dialog, CanAbort, Answer = std::move(Answer)](int Result) {
                           if (Result == Unanswered) return Answer(CanAbort ? rseaAbort : rseaIgnore);
                           if (Dialog->cbDontShowAnymore->isChecked()) Link->SkipAllReadErrors = true;
                           Answer(Dialog->Action());
                         });
}

void TfmCmnMain::RequestOpenLastSession() {
  // After the devices page's click handler has returned.
  QMetaObject::invokeMethod(
      this,
      [Self = QPointer<TfmCmnMain>(this)] {
        if (!Self) return;
        try {
          Self->OpenLastSession();
        } catch (...) {
          Self->HandleException();
        }
      },
      Qt::QueuedConnection);
}

void TfmCmnMain::OpenLastSession() {
  const std::string LastName = LastSessionFile(), TempName = TempSessionFile();
  Integer Position = 0, SessionId = 0;
  std::string Description;
  if (!GetSessionFileInfo(LastName, Position, SessionId, Description)) {
    ShowNotice(this, QMessageBox::Critical, Title(), QStringLiteral("Cannot open last session, invalid file format."));
    return;
  }
  TKWClient* C = GetClient();
  if (!FAdapter->StopJob()) {
    TellJobStuck();
    return;
  }
  std::error_code E;
  fs::copy_file(LastName, TempName, fs::copy_options::overwrite_existing, E);
  if (!E) {
    DoOnRunningStart();
    FLastSessionOpened = true;
    TellIfNotStarted(C->ResumeSession(SessionId, TempName));
  } else {
    TellIfNotStarted(C->StartSession(TempName));
  }
}

// ---- class references ---------------------------------------------------------------------------------

const TfmCmnMainClass TfmCmnMainClass::Instance;

TfmBaseForm* TfmCmnMainClass::CreateForm(QWidget* Parent) const { return EditionClass(1)->CreateForm(Parent); }

bool TfmCmnMainClass::PluginInitialize(int32_t UserData, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                                       PPluginEntriesTable Entries) const {
  dmResources();
  dmCommon();
  const TBaseFormClass* Edition = EditionClass(UserData);
  SetBaseFormClass(Edition);
  return Edition->TBaseFormClass::PluginInitialize(UserData, MainFormHandle, ContainerHandle, Rect, Entries);
}

const TBaseFormClass* EditionClass(int32_t UserData) {
  switch (UserData) {
    case 0: return &TfmHddMain::Class;
    case 1: return &TfmFRMain::Class;
    case 2: return &TfmPhotoMain::Class;
    default: return &TfmMacMain::Class;
  }
}

void RegisterCmnMain() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  SetBaseFormClass(&TfmCmnMainClass::Instance);
}

}  // namespace kw::drisket
