// The common main form's share of the server link: its connection component, the sign-in loop through the
// host's dialogs, the connection's events, the account report to the host, and the saver's questions.
#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <filesystem>
#include <mutex>
#include <utility>

#include "engine/foundation/KWErrors.h"
#include "engine/jobs/KWClientThreadExchanges.h"
#include "net/KWConnectionSettings.h"
#include "platform/KWIniFile.h"
#include "recovery-ui/forms/UfmCmnMain.h"
#include "recovery-ui/saving/UfrPath.h"

namespace kw::drisket {

namespace {

// The results of the host's progress dialog that SignInOpen tells apart; any other value, such as
// the 2 handed to Ask there, counts as a cancelled sign-in.
constexpr int32_t mrOk = 1;
constexpr int32_t mrRetry = 4;
// Stands in where a link ends without an error of its own: an end before the sign-in, or a
// disconnection while the save-target page waits for the account.
constexpr int32_t ERROR_CONNECTION_LOST_CODE = 40035;

// Folds the actions into one mask, one bit for each, as the save-error dialog takes its buttons;
// an empty list gives 0.
TOnErrorActions Bits(std::initializer_list<TOnErrorAction> Actions) {
  TOnErrorActions R = 0;
  for (TOnErrorAction A : Actions) R |= ErrorActionBit(A);
  return R;
}

// The system's words, then what failed on the disk, so that the question names the cause.
std::string WithReason(const std::string& Msg, const std::string& Reason) {
  return Reason.empty() ? Msg : Msg + "\r\n" + Reason;
}

}  // namespace

std::string TfmCmnMain::HostIniFileName() const {
  // A name set by SetHostIniFileName wins. Otherwise the last extension of the program's path is
  // replaced, or added when it has none: "/opt/rec/tool.bin" and "/opt/rec/tool" both give
  // "/opt/rec/tool.ini".
  if (!FHostIniFileName.empty()) return FHostIniFileName;
  return std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()).replace_extension(".ini").string();
}

TKWClientConnection* TfmCmnMain::CreateConnection() {
  // The form keeps ownership and the caller gets a bare pointer, valid until FConnection is
  // replaced or freed. FDispatcher must exist by now, since the connection is built on it.
  FConnection = std::make_unique<net::TKWCommonClientConnection>(*FDispatcher);
  net::TKWCommonClientConnection* C = FConnection.get();
  C->SetTimeOut(60000);
  C->SetPort(443);
  C->SetUseProxy(false);
  C->SetProxyPort(80);
  C->SetUseProxyToResolveHost(false);
  C->SetAutoProxy(true);
  C->SetAutoProxyRemember(true);
  C->SetUseCompression(true);
  C->SetPROXYVersion(TPROXYVersion::HTTP_PROXY);
  C->SetBranchId(1);
  C->SetHost(kw::DefaultServerHost);
  TConnectionProperties Stored;
  // Applied after the defaults above, so that what the host has stored replaces them and not the
  // other way round.
  if (DoGetLastConnectionProperties(&Stored)) net::RetrieveConnectionProperties(*C, Stored);
  // The handlers hold the bare form, so each of them looks at FDestroying before it does anything
  // else.
  C->OnConnection = [this](net::TKWCommonClientConnection* S, TkwConnectEvent E) { KWClientConnectionConnection(S, E); };
  C->OnDisconnected = [this](net::TKWCommonClientConnection* S) { KWClientConnectionDisconnected(S); };
  C->OnError = [this](net::TKWCommonClientConnection* S, TErrorCode E) { KWClientConnectionError(S, E); };
  C->OnClientConnected = [this](net::TKWCommonClientConnection* S) { KWClientConnectionClientConnected(S); };
  C->OnGotFTCAccountInfo = [this](net::TKWCommonClientConnection* S, const net::TFTCAccountInfo& I) {
    KWClientConnectionGotFTCAccountInfo(S, I);
  };
  C->OnUserInfoUpdated = [this](net::TKWCommonClientConnection* S) { KWClientConnectionUserInfoUpdated(S); };
  // The answer goes back through the references User, Pwd, Remember and Cancel, so this handler
  // must finish the question before it returns and cannot put it off.
  C->OnKWConnectProxyLogin = [this](net::TKWCommonClientConnection* S, const std::string& Host,
                                    const std::string& Realm, std::string& User, std::string& Pwd, bool& Remember,
                                    bool& Cancel) {
    KWClientConnectionOnProxyLogin(S, Host, Realm, User, Pwd, Remember, Cancel);
  };
  return C;
}

void TfmCmnMain::ReadServerHost() {
  if (!FConnection) return;
  // The host writes the server it uses into its ini file at every start.
  TIniFile HostIni(HostIniFileName());
  FConnection->SetPort(443);
  // Without the file's key the default host is used, so a host set earlier on the connection does
  // not survive this call.
  FConnection->SetHost(HostIni.ReadString("USER", "4", kw::DefaultServerHost));
}

// ---- signing in -----------------------------------------------------------------------------------------

void TfmCmnMain::ConnectToServer(bool ForceLogin, std::function<void(bool)> Done) {
  net::TKWCommonClientConnection* C = FConnection.get();
  // Holds Done by reference and serves only the early returns below; it must not be used once Done
  // has been moved into the sign-in.
  const auto Tell = [&Done](bool Connected) {
    if (Done) Done(Connected);
  };
  if (!C || FDestroying) return Tell(false);
  if (C->GetAuthenticated()) return Tell(true);
  if (FConnecting) return Tell(false);
  // Stays set through both dialogs and every retry until SignInEnded. It keeps a second request
  // from replacing FSignIn while answers for the first are still to come.
  FConnecting = true;
  FSignIn = std::make_unique<TSignIn>();
  TSignIn& S = *FSignIn;
  S.ForceLogin = ForceLogin;
  S.Done = std::move(Done);
  // Taken before the next step overwrites the connection's settings; SignInEnded puts this copy
  // back when the sign-in fails.
  net::StoreConnectionProperties(*C, S.Saved);
  if (DoGetLastConnectionProperties(&S.Props)) {
    net::RetrieveConnectionProperties(*C, S.Props);
  } else {
    // With nothing stored by the host, the sign-in starts from the connection's own settings, with
    // saving the password preset.
    net::StoreConnectionProperties(*C, S.Props);
    S.Props.SavePassword = true;
  }
  SignInAttempt();
}

void TfmCmnMain::SignInAttempt() {
  TSignIn& S = *FSignIn;
  // The flag is written into the sign-in itself, so once the dialog has been needed, a later retry
  // of the same sign-in shows it again, filled with the account entered last.
  if (!S.ForceLogin) S.ForceLogin = FConnection->GetUserEmail().empty();
  // E-mail and password must both match the refused pair. If "ann" with "old" was refused, the
  // same pair brings up the dialog, while "ann" with "new" goes straight to SignInOpen.
  if (!S.ForceLogin && FRefusedAccount)
    S.ForceLogin = *FRefusedAccount == std::pair(S.Props.UserEmail, S.Props.UserPassword);
  if (!S.ForceLogin) return SignInOpen();
  using TLogin = std::pair<bool, TConnectionProperties>;
  // The first function waits for the user on the question thread, the second takes the answer back
  // in the form. The thread works on its own copy of the properties, so it never touches FSignIn.
  FQuestions->Ask<TLogin>(
      {false, S.Props},
      [this, P = S.Props]() mutable {
        const bool Ok = DoRaiseLoginPrompt(&P);
        return TLogin{Ok, P};
      },
      [this](TLogin Answer) {
        // EndSignIn drops FSignIn when the form goes, so an answer that comes after that has
        // nothing left to act on.
        if (!FSignIn) return;
        FSignIn->Props = Answer.second;
        if (Answer.first) return SignInOpen();
        // Only a job that asked for the connection is cancelled with the dialog; a sign-in the
        // user started leaves the job alone. This must come before SignInEnded, which clears the
        // flag.
        if (FClientAskedConnection) GetClient()->CancelJob();
        SignInEnded();
      });
}

void TfmCmnMain::SignInOpen() {
  net::TKWCommonClientConnection* C = FConnection.get();
  // The chosen account and settings have to be on the connection before Open uses them.
  net::RetrieveConnectionProperties(*C, FSignIn->Props);
  // Kept in the form because the authenticated event builds its properties anew from the
  // connection and needs the user's choice to complete them.
  FSavePassword = FSignIn->Props.SavePassword;
  C->Open();
  // The connection runs while the host opens its dialog: what it tells the dialog before that is kept
  // by the host from the connection's start on.
  FSignIn->InProgress = true;
  FQuestions->Ask<int32_t>(
      2, [this] { return DoShowConnectionProgressDialog(); },
      [this](int32_t Result) {
        if (!FSignIn) return;
        // The dialog has closed by itself, so EndSignIn must not try to close it again.
        FSignIn->InProgress = false;
        if (Result == mrOk) return SignInEnded();
        // Every result but mrOk closes the link first, so that a retry opens it afresh and a
        // cancelled sign-in leaves none open.
        FConnection->Close();
        // A retry goes back to the account check: after a refused account FRefusedAccount equals
        // the current properties, so the sign-in dialog comes up instead of the same attempt being
        // repeated.
        if (Result == mrRetry) return SignInAttempt();
        if (FClientAskedConnection) GetClient()->CancelJob();
        SignInEnded();
      });
}

void TfmCmnMain::SignInEnded() {
  // Moved out of the member first, so that Done, called last with FConnecting already cleared, may
  // start another sign-in without its new FSignIn being destroyed here.
  const std::unique_ptr<TSignIn> S = std::move(FSignIn);
  net::TKWCommonClientConnection* C = FConnection.get();
  // A failed or cancelled sign-in leaves the settings as they were.
  if (!C->GetAuthenticated()) net::RetrieveConnectionProperties(*C, S->Saved);
  FClientAskedConnection = false;
  FConnecting = false;
  // Signed in, the server is asked for the account (KWClientConnectionConnection).
  if (FAccountWanted && !C->GetAuthenticated()) AccountInfoNotComing();
  // Done is told whether the client is connected at this moment, which is asked of the connection
  // separately from its being authenticated.
  if (S->Done) S->Done(C->GetClientConnected());
}

void TfmCmnMain::AccountInfoWanted() {
  net::TKWCommonClientConnection* C = FConnection.get();
  if (FDestroying || !C) return;
  // Stays set until the information arrives or AccountInfoNotComing gives up, whichever event
  // brings that about.
  FAccountWanted = true;
  // An error left from an earlier attempt would otherwise be given to the page as the reason for
  // this one.
  FLinkError = 0;
  if (C->GetAuthenticated()) {
    C->RequestFTCInfo();
    return;
  }
  if (FConnecting) return;  // the sign-in under way ends in SignInEnded
  // As the job's own sign-in: the stored account (the local server's) without the dialog.
  TConnectionProperties Stored;
  // All three must hold: stored properties, leave to keep the password, and a password that is not
  // empty. If one is missing, the sign-in dialog is forced.
  const bool HasStored = DoGetLastConnectionProperties(&Stored) && Stored.SavePassword && !Stored.UserPassword.empty();
  ConnectToServer(!HasStored);
}

void TfmCmnMain::AccountInfoNotComing() {
  // Cleared first, so that one request is reported as failed once, even if both the sign-in's end
  // and a disconnection follow.
  FAccountWanted = false;
  // With FLinkError 40035 the page gets that error's text followed by " (40035)"; 0 means that no
  // error came, which is told as a cancelled sign-in.
  const QString Why = FLinkError != 0 ? GetErrorText(FLinkError) + QStringLiteral(" (%1)").arg(FLinkError)
                                      : QStringLiteral("it was cancelled");
  // The user may have moved to another page meanwhile; the cast then gives null and nobody is
  // told.
  if (auto* Page = qobject_cast<TfrPath*>(FFrame)) Page->AccountInfoFailed(Why);
}

void TfmCmnMain::EndSignIn() {
  // The order matters: closing the dialog lets the question thread return, dropping FSignIn makes
  // a late answer do nothing, and only then is the thread's object freed. Freed first, it would
  // wait for a dialog that is still open.
  if (FSignIn && FSignIn->InProgress) DoCloseConnectionProgressDialog(true);
  FSignIn.reset();
  FQuestions.reset();
}

void TfmCmnMain::OnUserWantToConnect() { UserWantToConnect(); }

void TfmCmnMain::UserWantToConnect(std::function<void(bool)> Done) {
  TfmBaseForm::OnUserWantToConnect();
  // When already connected, Done is answered at once and no dialog is opened; otherwise the user's
  // own wish to connect forces the sign-in dialog, even with a stored account.
  if (FConnection && FConnection->GetClientConnected()) {
    if (Done) Done(true);
    return;
  }
  ConnectToServer(true, std::move(Done));
}

void TfmCmnMain::OnPluginConnected(const TConnectionProperties* Properties) {
  if (!FConnection || !Properties) return;
  // The host's properties only fill a connection that has no account yet; one that is signed in or
  // already has an e-mail keeps its own.
  if (!FConnection->GetAuthenticated() && FConnection->GetUserEmail().empty())
    net::RetrieveConnectionProperties(*FConnection, *Properties);
}

void TfmCmnMain::SaveFilesRequested() {
  if (FDestroying) return;
  if (FConnection && FConnection->GetClientConnected()) {
    GetClient()->ProceedToSaving();
    return;
  }
  // A stored account with its password (the local server's) signs in without the dialog.
  TConnectionProperties Stored;
  const bool HasStored = DoGetLastConnectionProperties(&Stored) && Stored.SavePassword && !Stored.UserPassword.empty();
  // The saving goes on from the callback, after the sign-in has ended. FDestroying is checked
  // again there, and a failed or cancelled sign-in leaves the job where it stands.
  ConnectToServer(!HasStored, [this](bool Connected) {
    if (Connected && !FDestroying) GetClient()->ProceedToSaving();
  });
}

void TfmCmnMain::KWClientNeedConnection(TKWClient* Sender) {
  if (FDestroying) return;
  // Set before ConnectToServer, so that cancelling the sign-in cancels the job too. If a sign-in
  // is already running, ConnectToServer starts no second one, and the flag ties the job to the
  // outcome of the running one.
  FClientAskedConnection = true;
  // While saving, a reconnection uses the stored account without the sign-in dialog.
  const bool Saving = Sender->GetJobPosition() == 19;
  if (Saving) {
    // Both flags are read before they are cleared, so an answer counts once. Asked without Retry
    // ends the saving below; asked with Retry, or not asked at all, goes on to reconnect.
    const bool Asked = FConnectionLostAsked, Retry = FRetrySaving;
    FConnectionLostAsked = false;
    // The job waits at the saving and resumes it itself once the link is back (skipping what was saved),
    // so the target needs no second start at the save-target position.
    FRetrySaving = false;
    if (Asked && !Retry) {
      // Cancel in the connection-lost question: the saving ends, no sign-in.
      FClientAskedConnection = false;
      Sender->CancelJob();
      return;
    }
  }
  // An account stored with its password (the local server's, or one the user saved) signs in without the dialog.
  TConnectionProperties Stored;
  const bool HasStored = DoGetLastConnectionProperties(&Stored) && Stored.SavePassword && !Stored.UserPassword.empty();
  // While saving, the dialog is not forced even without a stored password; SignInAttempt may still
  // ask for it when the e-mail is empty or the account was refused.
  ConnectToServer(!Saving && !HasStored);
}

void TfmCmnMain::UpdateUserDetails() {
  TUserDetails Details;
  if (FConnection) {
    Details.Email = FConnection->GetUserEmail();
    Details.Pwd = FConnection->GetUserPassword();
  }
  TKWClient* C = GetClient();
  // Without a client both numbers are 0; the account's part of the details is still sent when
  // there is a connection.
  Details.SessionId = C ? C->GetSessionId() : 0;
  Details.ClientId = C ? C->GetClientType() : 0;
  DoUpdateUserDetails(&Details, std::string());
}

QString TfmCmnMain::GetErrorText(int32_t ErrorCode) { return QString::fromStdString(GetErrorString(ErrorCode)); }

// ---- the connection's events ----------------------------------------------------------------------------

void TfmCmnMain::KWClientConnectionConnection(net::TKWCommonClientConnection* Sender, TkwConnectEvent Event) {
  if (FDestroying) return;
  DoOnConnection(Event);
  if (Event == TkwConnectEvent::kwceAuthenticated) {
    // The server has just accepted an account, so the earlier refusal no longer forces the dialog.
    FRefusedAccount.reset();
    // Back to "nothing known": the information from an earlier sign-in may belong to another
    // account. The request further down brings the new one.
    FFTCAccountInfo.GetInfoResult = 1;
    TConnectionProperties P;
    net::StoreConnectionProperties(*Sender, P);
    P.SavePassword = FSavePassword;
    DoNotifySuccessfullyConnected(P);
    UpdateUserDetails();
    DoOutConnectionMsg("Connecting to session ...");
    DoOnRunningStart();
    // The answer arrives later in KWClientConnectionGotFTCAccountInfo, which also serves a
    // save-target page that is waiting.
    Sender->RequestFTCInfo();
    // Without a job there is nothing to reconnect. A request the link did not take means the link is going:
    // its end brings the sign-in back, and the line says why the job is not going on meanwhile.
    if (!GetClient()->ReconnectSession() && GetClient()->HasJob())
      DoOutConnectionMsg("Could not connect to the session: the link to the server was lost.");
  } else if (Event == TkwConnectEvent::kwceEnd && !Sender->GetAuthenticated()) {
    // A link that ends before the sign-in was accepted is shown as a lost connection, so the user
    // is told of it.
    KWClientConnectionError(Sender, ERROR_CONNECTION_LOST_CODE);
  }
}

void TfmCmnMain::KWClientConnectionDisconnected(net::TKWCommonClientConnection*) {
  if (FDestroying) return;
  // While a sign-in runs, SignInEnded tells the page, so this branch covers only a link that drops
  // outside one. An error already noted is kept, as it says more than the lost connection.
  if (FAccountWanted && !FConnecting) {
    if (FLinkError == 0) FLinkError = ERROR_CONNECTION_LOST_CODE;
    AccountInfoNotComing();
  }
  DoOnDisconnected();
  DoOnCanConnect(true);
  UpdateUserDetails();
  if (FLastSessionOpened) {
    // The resumed session was never confirmed: a fresh job on the running session file.
    FLastSessionOpened = false;
    // Queued, so that the new job starts after this event has returned and not from inside it.
    // With the form as context, Qt drops the call if the form is destroyed first.
    QMetaObject::invokeMethod(this, [this] { TellIfNotStarted(GetClient()->StartSession(TempSessionFile())); },
                              Qt::QueuedConnection);
  }
}

void TfmCmnMain::KWClientConnectionError(net::TKWCommonClientConnection* Sender, int32_t ErrorCode) {
  if (FDestroying) return;
  // Remembered for AccountInfoNotComing, which gives it to the save-target page as the reason.
  FLinkError = ErrorCode;
  if (ErrorCode == ERROR_USER_NOT_FOUND && Sender)
    FRefusedAccount = std::pair(Sender->GetUserEmail(), Sender->GetUserPassword());
  // The log goes to the host's ini first; the host's log viewer reads it there. It never holds a password.
  net::WriteSplitIniValue(HostIniFileName(), "CLOG", Sender ? Sender->GetConnectionLog() : std::string());
  const QString Text = GetErrorText(ErrorCode);
  // The host gets the first chance to show the error; the form's own handling follows only when
  // the host answers false, so the user does not see it twice.
  if (!DoShowConnectionError(ErrorCode, Text.toStdString())) KWClientError(GetClient(), ErrorCode);
}

void TfmCmnMain::KWClientConnectionClientConnected(net::TKWCommonClientConnection*) {
  if (FDestroying) return;
  UpdateUserDetails();
  // Ends the wait that SignInOpen began on the question thread; the sign-in is then finished from
  // that dialog's result.
  DoCloseConnectionProgressDialog(false);
}

void TfmCmnMain::KWClientConnectionGotFTCAccountInfo(net::TKWCommonClientConnection*, const net::TFTCAccountInfo& Info) {
  if (FDestroying) return;
  FAccountWanted = false;
  // Kept in the form as well, so the values stay readable through FTCAccountInfo when no
  // save-target page is shown now.
  FFTCAccountInfo = Info;
  if (auto* Page = qobject_cast<TfrPath*>(FFrame)) Page->SetAccountInfo(Info);
}

void TfmCmnMain::KWClientConnectionUserInfoUpdated(net::TKWCommonClientConnection* Sender) {
  if (FDestroying) return;
  UpdateUserDetails();
  TConnectionProperties P;
  // The host's stored properties are read first and then overlaid with the connection's values, so
  // that fields the connection does not write keep what was stored.
  DoGetLastConnectionProperties(&P);
  net::StoreConnectionProperties(*Sender, P);
  DoNotifySuccessfullyConnected(P);
}

void TfmCmnMain::KWClientConnectionOnProxyLogin(net::TKWCommonClientConnection*, const std::string& ProxyHost,
                                                const std::string& ProxyRealm, std::string& UserName,
                                                std::string& UserPwd, bool& Remember, bool& Cancel) {
  // Runs on the connection's thread, which is why FDestroying is atomic. Cancel answers the
  // waiting connection without opening a dialog while the form goes.
  if (FDestroying) {
    Cancel = true;
    return;
  }
  DoShowProxyLoginDlg(ProxyHost, ProxyRealm, UserName, UserPwd, Remember, Cancel);
}

// ---- the saver's questions ------------------------------------------------------------------------------

TOnErrorAction TfmCmnMain::SaverCreateError(const std::u16string& Path, std::u16string& Name, TCreateError Kind,
                                            Int64 FileSize, Int64 DestinationSize, const std::string& Reason) {
  // The work is in a static function that gets only the link and the adapter, so a job's handler
  // can call the same code without holding the form.
  return SaverCreateErrorOf(FJobLink, *FAdapter, Path, Name, Kind, FileSize, DestinationSize, Reason);
}

TOnErrorAction TfmCmnMain::SaverSaveError(const std::u16string& Path, const std::u16string& Name,
                                          const std::string& Reason) {
  return SaverSaveErrorOf(FJobLink, *FAdapter, Path, Name, Reason);
}

TOnErrorAction TfmCmnMain::SaverCreateErrorOf(const std::shared_ptr<TJobLink>& Link, TKWJobAdapter& Adapter,
                                              const std::u16string& Path, std::u16string& Name, TCreateError Kind,
                                              Int64 FileSize, Int64 DestinationSize, const std::string& Reason) {
  // Built from the form's state under the lock but called after its release: were the lock held
  // through the dialog, the GUI thread could not clear Form until the user had answered.
  TSaveErrorAsk Ask;
  {
    std::lock_guard<std::mutex> L(Link->Lock);
    if (!Link->Form) return TOnErrorAction::eaAbort;
    // The host's question must be asked where a thread may wait: here, once the form's part is taken.
    if (Kind != cePathFailed && !Link->Form->SaveErrorQuestion) {
      Ask = Link->Form->CreateErrorAsk(Path, Name, Kind, FileSize, DestinationSize, Reason);
      // An empty question means that there is nothing to ask, as when the form is going, so the
      // saver is told to stop.
      if (!Ask) return TOnErrorAction::eaAbort;
    }
  }
  if (Ask) return Ask(Name);
  // Reached for a failed target path or when SaveErrorQuestion is set, both of which need the GUI
  // thread. Link is captured by value, so it stays alive however late the function runs.
  return Adapter.Ask<TOnErrorAction>(TOnErrorAction::eaAbort, [&, Link](std::function<void(TOnErrorAction)> Answer) {
    // Read without the lock: this runs on the GUI thread, the only one that changes Form. It may
    // have been cleared since the check above, hence the second test.
    TfmCmnMain* F = Link->Form;
    Answer(F ? F->KWClientSavingCreateError(Path, Name, Kind, FileSize, DestinationSize, Reason)
             : TOnErrorAction::eaAbort);
  });
}

TOnErrorAction TfmCmnMain::SaverSaveErrorOf(const std::shared_ptr<TJobLink>& Link, TKWJobAdapter& Adapter,
                                            const std::u16string& Path, const std::u16string& Name,
                                            const std::string& Reason) {
  TSaveErrorAsk Ask;
  {
    std::lock_guard<std::mutex> L(Link->Lock);
    if (!Link->Form) return TOnErrorAction::eaAbort;
    // The same split as in SaverCreateErrorOf, but without a path case: the host's dialog is asked
    // on this thread, a set SaveErrorQuestion through the adapter.
    if (!Link->Form->SaveErrorQuestion) {
      Ask = Link->Form->SaveErrorAsk(Path, Reason);
      if (!Ask) return TOnErrorAction::eaAbort;
    }
  }
  if (Ask) {
    // The question takes a name it may change, but a save error has no use for a new one, so it
    // works on a copy that is dropped.
    std::u16string FileName = Name;
    return Ask(FileName);
  }
  return Adapter.Ask<TOnErrorAction>(TOnErrorAction::eaAbort, [&, Link](std::function<void(TOnErrorAction)> Answer) {
    TfmCmnMain* F = Link->Form;
    Answer(F ? F->KWClientSavingSaveError(Path, Name, Reason) : TOnErrorAction::eaAbort);
  });
}

TOnErrorAction TfmCmnMain::KWClientSavingCreateError(const std::u16string& Path, std::u16string& Name,
                                                     TCreateError Kind, Int64 FileSize, Int64 DestinationSize,
                                                     const std::string& Reason) {
  const TSaveErrorAsk Ask = CreateErrorAsk(Path, Name, Kind, FileSize, DestinationSize, Reason);
  // Name is passed by reference, so a name changed in the question reaches the saver along with
  // the returned action.
  return Ask ? Ask(Name) : TOnErrorAction::eaAbort;
}

TfmCmnMain::TSaveErrorAsk TfmCmnMain::CreateErrorAsk(const std::u16string& Path, const std::u16string& Name,
                                                     TCreateError Kind, Int64 FileSize, Int64 DestinationSize,
                                                     const std::string& Reason) {
  // An empty question is read as Abort by every caller.
  if (FDestroying) return {};
  std::string Msg;
  TOnErrorActions Buttons = 0;
  bool Sizes = false;
  using enum TOnErrorAction;
  switch (Kind) {
    case ceFileFailed:
      Msg = "Create file failed. Check file name please.";
      Buttons = Bits({eaSkip, eaSkipAll, eaRetry, eaAbort});
      break;
    case ceFolderFailed:
      // A folder that cannot be made may be skipped with everything in it; the other folders are saved.
      Msg = "Create folder failed. Check folder name please.";
      Buttons = Bits({eaSkip, eaSkipAll, eaRetry, eaAbort});
      break;
    // The only kind that offers overwriting and shows the sizes, since only here are there two
    // files to compare.
    case ceFileExists:
      Msg = "File already exist.";
      Buttons = Bits({eaSkip, eaSkipAll, eaOverwrite, eaOverwriteAll, eaRetry, eaAbort});
      Sizes = true;
      break;
    // Nothing is asked here: the user is told, and the empty result makes the saving abort. It
    // creates a widget, so it has to run on the GUI thread.
    case cePathFailed: {
      const QString Text = QStringLiteral("Error: Cannot save files to target path.\r\n") +
                           QString::fromStdU16String(Name) +
                           (Reason.empty() ? QString() : QStringLiteral("\r\n") + QString::fromStdString(Reason));
      if (PathErrorShown) {
        PathErrorShown(Text);
      } else {
        // Told without a loop of its own: the saving ends at once, the box stays until it is read.
        auto* Box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(ApplicationTitle()), Text,
                                    QMessageBox::Ok, this);
        Box->setObjectName(QStringLiteral("SavePathError"));
        OpenWindowModal(Box, {});
      }
      return {};
    }
    default:
      return {};
  }
  // Sizes are passed on only where they are shown: 500 and 300 bytes arrive as such for an
  // existing file and as 0 and 0 for a file or folder that could not be made.
  return AskSaveError(WithReason(Msg, Reason), WideToUtf8(Path), Sizes, Sizes ? FileSize : 0,
                      Sizes ? DestinationSize : 0, Buttons);
}

TOnErrorAction TfmCmnMain::KWClientSavingSaveError(const std::u16string& Path, const std::u16string& Name,
                                                   const std::string& Reason) {
  const TSaveErrorAsk Ask = SaveErrorAsk(Path, Reason);
  std::u16string FileName = Name;
  return Ask ? Ask(FileName) : TOnErrorAction::eaAbort;
}

TfmCmnMain::TSaveErrorAsk TfmCmnMain::SaveErrorAsk(const std::u16string& Path, const std::string& Reason) {
  if (FDestroying) return {};
  using enum TOnErrorAction;
  return AskSaveError(WithReason("Cannot save file.", Reason), WideToUtf8(Path), false, 0, 0,
                      Bits({eaSkip, eaSkipAll, eaRetry, eaAbort}));
}

TfmCmnMain::TSaveErrorAsk TfmCmnMain::AskSaveError(const std::string& Msg, const std::string& Path, bool ShowSizes,
                                                   Int64 SourceSize, Int64 DestinationSize, TOnErrorActions Buttons) {
  // Copies only: the question may outlive the form.
  if (SaveErrorQuestion)
    return [Question = SaveErrorQuestion, Msg, Path, ShowSizes, SourceSize, DestinationSize,
            Buttons](std::u16string& FileName) {
      return Question(Msg, Path, FileName, ShowSizes, SourceSize, DestinationSize, Buttons);
    };
  // The host's entry is fetched now, while the form is known to exist, and travels inside the
  // question, which holds no pointer to the form.
  return [Host = SaveErrorDlgEntry(), Msg, Path, ShowSizes, SourceSize, DestinationSize,
          Buttons](std::u16string& FileName) {
    // Without a dialog from the host nobody can decide, so the saving ends rather than skipping or
    // overwriting files unasked.
    if (!Host) return TOnErrorAction::eaAbort;
    return Host.Code(Host.Data, "ERROR", Msg, Path, FileName, false, ShowSizes, SourceSize, DestinationSize, Buttons);
  };
}

}  // namespace kw::drisket
