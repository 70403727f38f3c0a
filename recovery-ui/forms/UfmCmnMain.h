// The common main form of the four recovery editions: it owns the edition's engine client, shows exactly
// the page of the job's position, hands the client to the pages, routes progress to the page that shows
// it, answers the client's questions (errors, read errors, failing images, unsaved session state) with
// dialogs, and keeps the edition's running and previous session files.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/jobs/KWClient.h"
#include "engine/jobs/KWFilesSaver.h"
#include "net/KWCommonClientConnection.h"
#include "recovery-ui/job/KWJobAdapter.h"
#include "modulebase/KWWorkerBridge.h"
#include "modulebase/UfmBaseForm.h"

class QStackedWidget;

namespace kw {
class TfrBaseFrame;
}

namespace kw::drisket {

// A page class: how to make one and which class it derives from (a page of a class derived from the
// one asked for is kept).
struct TFrameClass {
  const char* Name;
  const TFrameClass* Parent;
  TfrBaseFrame* (*Create)(QWidget* Owner);
  bool InheritsFrom(const TFrameClass* Other) const {
    for (const TFrameClass* C = this; C; C = C->Parent)
      if (C == Other) return true;
    return false;
  }
};

extern const TFrameClass TfrProgressClass;
extern const TFrameClass TfrHddDrivesClass;
extern const TFrameClass TfrScanClass;
extern const TFrameClass TfrPartitionsClass;
extern const TFrameClass TfrFilesClass;
extern const TFrameClass TfrPathClass;
extern const TFrameClass TfrSavingClass;
extern const TFrameClass TfrDoneClass;
extern const TFrameClass TfrLostVolumesClass;

// The page of a job position; none where the current page stays (position 6, a save-target position
// during a retried saving, positions outside 0..22).
const TFrameClass* FrameClassOfPosition(TKWJobPosition Position, bool RetrySaving);

// Where the session files live: the folder named by KW_SESSION_FOLDER when set and writable, else the
// user's state folder. Ends with a slash.
std::string SessionFolder();
// The user's state folder for sessions: $XDG_STATE_HOME (when absolute), else ~/.local/state, under
// "kestrelwyn"; made when missing. Ends with a slash.
std::string UserSessionFolder();

class TfmCmnMain : public TfmBaseForm {
  Q_OBJECT

public:
  explicit TfmCmnMain(QWidget* Parent = nullptr);
  ~TfmCmnMain() override;

  // The edition's answers.
  virtual TKWClient* GetClient() = 0;
  virtual TKWClientConnection* GetClientConnection() = 0;
  virtual std::string GetFtpSettingsSection() const = 0;
  virtual std::string GetTempSessionFileName() const = 0;
  virtual std::string GetLastSessionFileName() const = 0;
  // The edition's name in its questions.
  virtual QString EditionName() const = 0;

  // Starts the first job: the previous session is moved aside when it got past the scan, then a fresh
  // job on the running session file.
  void FormCreate();
  // The edition's close question, then the running-end report on Yes.
  virtual void FormCloseQuery(bool& CanClose);

  // Makes the page of FrameClass the current one of the page stack; a page of that class (or one derived
  // from it) stays.
  void ShowFrame(const TFrameClass* FrameClass);
  QStackedWidget* Pages() const { return FPages; }
  TfrBaseFrame* Frame() const { return FFrame; }
  const TFrameClass* FrameClass() const { return FFrameClass; }
  // The job's way to the window: the client's dispatcher.
  TKWJobAdapter& Dispatcher() { return *FAdapter; }

  // Session files: the folder (ends with a slash) and the two names in it.
  std::string SessionFolderName() const { return FSessionFolder; }
  void SetSessionFolderName(const std::string& Folder) { FSessionFolder = Folder; }
  std::string TempSessionFile() const { return FSessionFolder + GetTempSessionFileName(); }
  std::string LastSessionFile() const { return FSessionFolder + GetLastSessionFileName(); }
  void RequestOpenLastSession();
  void OpenLastSession();

  // The engine client's events.
  void KWClientNewJobPosition(TKWClient* Sender, int32_t JobPosition);
  void KWClientEngineAvalable(TKWClient* Sender, int32_t JobPosition, TEngine* Engine);
  void KWClientEngineIsNotAvalable(TKWClient* Sender, int32_t JobPosition, TEngine* Engine);
  void KWClientProgress(TKWClient* Sender, int32_t Step, int64_t Max, int64_t Position, const std::u16string& Comment);
  virtual void KWClientError(TKWClient* Sender, int32_t ErrorCode);
  // An exception ended the job: the crash report with its message; the job goes on to its end once it is closed.
  void KWClientJobException(const QString& Thread, std::exception_ptr E, const QStringList& Stack);
  void KWClientSessionStarted(TKWClient* Sender);
  // The job's thread ends; one that ended on its own is followed by a fresh job.
  void KWClientSessionClosed(TKWClient* Sender);
  // The job's questions, opened on the GUI thread; each hands its answer to Answer once given.
  void AskSaveStateFailed(std::function<void(bool Abort)> Answer);
  // Opens the correcting wizard; Answer gets whether to try the image again once it closes.
  void KWClientOpenDiskImageError(TDrives* Drives, TST_DiskImage* DiskImage, const std::string& ErrorMsg,
                                  std::function<void(bool Retry)> Answer);
  void AskDiskReadError(TDrives* Drives, int32_t DiskIndex, TSector Sector, const std::string& ErrorMsg,
                        bool CanAbort, std::function<void(TOnReadSectorErrorAction)> Answer);

  // The saver's questions as the job asks them, on its thread: the host's question waits there (the host
  // opens it without a loop of its own); the target-path box and a test's answers run on the GUI thread
  // while the job waits on the bridge. Once the form has gone they are answered Abort.
  TOnErrorAction SaverCreateError(const std::u16string& Path, std::u16string& Name, TCreateError Kind, Int64 FileSize,
                                  Int64 DestinationSize, const std::string& Reason);
  TOnErrorAction SaverSaveError(const std::u16string& Path, const std::u16string& Name, const std::string& Reason);
  // The questions themselves, on either thread; the target-path box only on the GUI thread.
  TOnErrorAction KWClientSavingCreateError(const std::u16string& Path, std::u16string& Name, TCreateError Kind,
                                           Int64 FileSize, Int64 DestinationSize, const std::string& Reason);
  TOnErrorAction KWClientSavingSaveError(const std::u16string& Path, const std::u16string& Name,
                                         const std::string& Reason);

  // Signing in through the host and the client connection's events (UfmCmnMainConnection.cpp). The host's
  // sign-in and progress dialogs wait for the user on the form's question thread; the window goes on.
  // Done gets, here and once the sign-in has ended, whether the client is connected; at once when none
  // starts (no connection, signed in already, or another sign-in running).
  void ConnectToServer(bool ForceLogin, std::function<void(bool Connected)> Done = {});
  void OnUserWantToConnect() override;
  void UserWantToConnect(std::function<void(bool Connected)> Done = {});
  void OnPluginConnected(const TConnectionProperties* Properties) override;
  void SaveFilesRequested();
  // The save-target page knows nothing of the storage account: the server is asked, after a sign-in with the
  // stored account when none has been made (a continued session); the page gets the answer, or why none came.
  void AccountInfoWanted();
  void KWClientNeedConnection(TKWClient* Sender);
  void UpdateUserDetails();
  static QString GetErrorText(int32_t ErrorCode);
  void KWClientConnectionConnection(net::TKWCommonClientConnection* Sender, TkwConnectEvent Event);
  void KWClientConnectionDisconnected(net::TKWCommonClientConnection* Sender);
  void KWClientConnectionError(net::TKWCommonClientConnection* Sender, int32_t ErrorCode);
  void KWClientConnectionClientConnected(net::TKWCommonClientConnection* Sender);
  void KWClientConnectionGotFTCAccountInfo(net::TKWCommonClientConnection* Sender, const net::TFTCAccountInfo& Info);
  void KWClientConnectionUserInfoUpdated(net::TKWCommonClientConnection* Sender);
  // On the connection's thread, which waits while the host asks.
  void KWClientConnectionOnProxyLogin(net::TKWCommonClientConnection* Sender, const std::string& ProxyHost,
                                      const std::string& ProxyRealm, std::string& UserName, std::string& UserPwd,
                                      bool& Remember, bool& Cancel);
  // The form's connection (the edition's component); none before CreateConnection.
  net::TKWCommonClientConnection* Connection() const { return FConnection.get(); }
  const net::TFTCAccountInfo& FTCAccountInfo() const { return FFTCAccountInfo; }
  bool Connecting() const { return FConnecting; }
  // The host's ini file (the running program's path with ".ini"): its "USER" key "4" names the server, and
  // the connection log goes to its section "CLOG". The tests point it elsewhere.
  std::string HostIniFileName() const;
  void SetHostIniFileName(const std::string& Name) { FHostIniFileName = Name; }
  // The connection's server: port 443 and the host the host's ini file names (its default without one).
  void ReadServerHost();
  // The save-error dialog; the host's when not set (the tests answer it).
  std::function<TOnErrorAction(const std::string& Msg, const std::string& Path, std::u16string& FileName,
                               bool ShowSizes, int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons)>
      SaveErrorQuestion;
  // The target-path error box; a message box when not set.
  std::function<void(const QString& Text)> PathErrorShown;

  bool SkipAllReadErrors() const;
  bool RetrySaving() const { return FRetrySaving; }
  bool Destroying() const { return FDestroying; }

  // The dialogs the handlers run; the tests answer them.
  std::function<bool(TDrives*, int32_t, TSector, bool&, TOnReadSectorErrorAction&, bool, const std::string&)>
      ReadErrorQuestion;
  std::function<bool(const QString& Text)> ErrorQuestion;
  // The close question; the tests answer it.
  std::function<bool(const QString&)> CloseQuestion;

  // The support page the error messages link to.
  static QString SupportURL();

protected:
  // The edition hands its client over once it is made; the form owns it and binds its events. The drive
  // listing reads the system folder KW_SYSFS_ROOT names, when set, instead of /sys.
  void SetClient(std::unique_ptr<TKWClient> Client);
  // The edition's connection component with the settings every edition shares, owned by the form, its
  // events bound to the form's handlers and its server host read from the host's ini file.
  TKWClientConnection* CreateConnection();
  // "Close <edition>?", through CloseQuestion where a test answers it.
  bool AskToClose();
  void resizeEvent(QResizeEvent* Event) override;

private:
  // What the job's handlers reach of the form: the job's thread may outlive the form (a read that does not
  // return), so they hold this link and the adapter, never the form. Form is set and cleared on the GUI
  // thread under Lock; another thread reads it under Lock only and never waits while it holds it.
  struct TJobLink {
    std::mutex Lock;
    TfmCmnMain* Form = nullptr;
    std::atomic<bool> SkipAllReadErrors{false};
  };
  // The question of a save error made from the form's state and asked without the form, whose host
  // dialog waits on the saver's thread; empty when nothing is asked (the answer is Abort).
  using TSaveErrorAsk = std::function<TOnErrorAction(std::u16string& FileName)>;
  TSaveErrorAsk CreateErrorAsk(const std::u16string& Path, const std::u16string& Name, TCreateError Kind,
                               Int64 FileSize, Int64 DestinationSize, const std::string& Reason);
  TSaveErrorAsk SaveErrorAsk(const std::u16string& Path, const std::string& Reason);
  TSaveErrorAsk AskSaveError(const std::string& Msg, const std::string& Path, bool ShowSizes, Int64 SourceSize,
                             Int64 DestinationSize, TOnErrorActions Buttons);
  static TOnErrorAction SaverCreateErrorOf(const std::shared_ptr<TJobLink>& Link, TKWJobAdapter& Adapter,
                                           const std::u16string& Path, std::u16string& Name, TCreateError Kind,
                                           Int64 FileSize, Int64 DestinationSize, const std::string& Reason);
  static TOnErrorAction SaverSaveErrorOf(const std::shared_ptr<TJobLink>& Link, TKWJobAdapter& Adapter,
                                         const std::u16string& Path, const std::u16string& Name,
                                         const std::string& Reason);

  void HandleException();
  // A fresh job after one that ended on its own, unless another has started since.
  void StartAfterJobEnd(int Started);
  // A previous session that failed to load is not offered again.
  void ForgetBrokenSession();

  // Tells the user that a stopped job has not ended (a read that does not return).
  void TellJobStuck();
  // Tells a job that did not start (a link that did not take its request); one running already is no failure.
  void TellIfNotStarted(bool Started);

  // The sign-in's steps: the host's sign-in dialog when needed, the connection opened with its settings,
  // the progress dialog, and its end with the settings from before when it failed.
  struct TSignIn {
    TConnectionProperties Saved, Props;
    bool ForceLogin = false;
    // The progress dialog is open: a form that goes closes it.
    bool InProgress = false;
    std::function<void(bool)> Done;
  };
  void SignInAttempt();
  void SignInOpen();
  void SignInEnded();
  // Tells the save-target page that no account information comes, with the error that ended the sign-in.
  void AccountInfoNotComing();
  // Answers the sign-in's open progress dialog and waits for its thread (the host has ended its sign-in
  // dialog before it frees the form).
  void EndSignIn();

  // The connection's events come through a bridge of their own, the job's through the adapter.
  std::unique_ptr<TKWWorkerBridge> FDispatcher;
  std::unique_ptr<TKWJobAdapter> FAdapter;
  std::unique_ptr<TKWClient> FClient;
  // The pages, one shown at a time, over the whole form.
  QStackedWidget* FPages = nullptr;
  TfrBaseFrame* FFrame = nullptr;
  const TFrameClass* FFrameClass = nullptr;
  std::string FSessionFolder;
  // The target the user typed on the save target page: a page made again (after a cancelled or failed
  // saving) shows it again.
  QString FTypedTarget;
  bool FRetrySaving = false;
  bool FLastSessionOpened = false;
  std::shared_ptr<TJobLink> FJobLink;
  // Read by the saver's and the connection's questions on their threads.
  std::atomic<bool> FDestroying{false};
  // Jobs started so far, so that a late restart sees another job came first.
  int FJobsStarted = 0;
  // The server storage account as the server last told it; 1: nothing known.
  net::TFTCAccountInfo FFTCAccountInfo{1, 0, 0, 0};
  std::unique_ptr<net::TKWCommonClientConnection> FConnection;
  bool FConnecting = false;
  bool FClientAskedConnection = false;
  // The connection-lost question was answered while saving; its answer (FRetrySaving) decides the wait.
  bool FConnectionLostAsked = false;
  bool FSavePassword = false;
  // The save-target page waits for the storage account; the last error of the link meanwhile.
  bool FAccountWanted = false;
  int32_t FLinkError = 0;
  // The account (e-mail and password) the server last refused: a sign-in asks for another in the sign-in
  // dialog, filled with it, rather than trying it again, until an account signs in.
  std::optional<std::pair<std::string, std::string>> FRefusedAccount;
  std::string FHostIniFileName;
  std::unique_ptr<TSignIn> FSignIn;
  // The host's questions of the sign-in wait here; after the bridge its answers come through.
  std::unique_ptr<TKWQuestionThread> FQuestions;
};

// The class reference of the common form: PluginInitialize picks the edition by the host's user data.
class TfmCmnMainClass : public TBaseFormClass {
public:
  const char* ClassName() const override { return "TfmCmnMain"; }
  TfmBaseForm* CreateForm(QWidget* Parent) const override;
  bool PluginInitialize(int32_t UserData, HWND MainFormHandle, HWND ContainerHandle, const TRect& Rect,
                        PPluginEntriesTable Entries) const override;
  static const TfmCmnMainClass Instance;
};

// The edition class of the host's user data: 0 lost partitions, 1 deleted files, 2 photos, any other Mac.
const TBaseFormClass* EditionClass(int32_t UserData);
// Makes the common form the class both exports dispatch through (once, at the module's start).
void RegisterCmnMain();

}  // namespace kw::drisket
