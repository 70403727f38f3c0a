#include "parttools/UdmUndManager.h"

#include <cstdio>
#include <utility>

#include "engine/foundation/KWErrors.h"
#include "engine/foundation/KWUtils.h"
#include "platform/KWIniFile.h"

namespace kw::morrowcap {

namespace {
const char* const ErrorCaption = "Kestrelwyn\u2122 Pro, Error";
const char* const ProductCaption = "Kestrelwyn Brackenmere";
}  // namespace

std::vector<int32_t> JobCodes(uint8_t Position) {
  switch (Position) {
    case 0: return {1};
    case 1: return {2};
    case 2: return {3};
    case 4: return {5};
    case 5: return {6, 4};
    case 7: return {7};
    case 8: return {9};
    case 17: return {12};
    default: return {};
  }
}

int PickSession(const net::TSessionsList& List, Cardinal ClientType) {
  int Best = -1;
  double BestSum = 0;
  for (size_t i = 0; i < List.Sessions.size(); ++i) {
    const net::TSessionInfo& S = List.Sessions[i];
    // An expired session stays closed: the server would go on with it if named (it continues any session
    // it knows), so leaving it out here is what ends a session after its week.
    if (S.ClientId != ClientType || S.Expired) continue;
    const double Sum = S.CreatedAt + S.LastAccess;
    if (Best < 0 || Sum >= BestSum) {
      Best = int(i);
      BestSum = Sum;
    }
  }
  return Best;
}

TdmUndManager::TdmUndManager(IUndHost& Host, TMainThreadDispatcher& Dispatcher, const std::string& HostIni,
                             const std::string& OwnIni)
    : TdmUndManager(Host, Dispatcher, HostIni, OwnIni, true) {}

TdmUndManager::TdmUndManager(IUndHost& Host, TMainThreadDispatcher& Dispatcher, const std::string& HostIni,
                             const std::string& OwnIni, bool WithEngine)
    : FHost(Host), FDispatcher(Dispatcher), FOwnIni(OwnIni) {
  Create(HostIni, WithEngine);
}

void TdmUndManager::Create(const std::string& HostIni, bool WithEngine) {
  if (WithEngine) {
    FEngine = std::make_unique<TDividedeEngine>();
    FUiData = std::make_unique<TDividedeUiData>();
    // A scanned volume's begin and end are job codes 5 and 6 for the server while the client is connected.
    FEngine->OnScanProgress = [this](const TProgressInfo& Info, bool IsNtfs) {
      return FScanProgress.OnScanProgress(Info, IsNtfs);
    };
    FEngine->OnScanVolumeBegin = [this] {
      // A position the link did not take is sent again with the next one; a lost link is seen by the client.
      if (ClientConnected()) (void)FClient->SaveJobPostion(5);
    };
    FEngine->OnScanVolumeEnd = [this] {
      if (ClientConnected()) (void)FClient->SaveJobPostion(6);
    };
  }
  FQuestions = std::make_unique<drisket::TKWQuestionThread>(FDispatcher);
  FConnection = std::make_unique<net::TKWCommonClientConnection>(FDispatcher);
  net::TKWCommonClientConnection& C = *FConnection;
  C.SetTimeOut(60000);
  C.SetPort(443);
  C.SetUseProxy(false);
  C.SetProxyPort(80);
  C.SetUseProxyToResolveHost(false);
  C.SetAutoProxy(true);
  C.SetAutoProxyRemember(true);
  C.SetUseCompression(true);
  C.SetPROXYVersion(TPROXYVersion::HTTP_PROXY);
  C.SetBranchId(1);
  FClient = std::make_unique<TSkerrowClient>(FDispatcher);
  FClient->SetConnection(FConnection.get());

  C.OnConnection = [this](auto*, TkwConnectEvent Event) {
    FHost.ConnectionStage(Event);
    if (Event == TkwConnectEvent::kwceAuthenticated) Authenticated(true);
  };
  C.OnGotSessionsList = [this](auto*, const net::TSessionsList& List) { OpenDividedeClient(List); };
  C.OnClientConnected = [this](auto*) {
    UpdateUserDetails();
    FHost.CloseConnectionProgressDialog(false);
    if (GoToNextStep) NextStep();
  };
  const auto Gone = [this](auto*) {
    FHost.Disconnected();
    FHost.CanConnect(true);
    if (!FDestroying) UpdateUserDetails();
  };
  C.OnClientDisconnected = Gone;
  C.OnDisconnected = Gone;
  C.OnError = [this](auto*, TErrorCode Code) {
    if (FDestroying) return;
    const std::string Text = GetErrorString(Code);
    if (FHost.ShowConnectionError(int32_t(Code), Text)) return;
    char Line[512];
    std::snprintf(Line, sizeof Line, "%s (%d)", Text.c_str(), int(Code));
    FHost.ShowErrorBox(ErrorCaption, Line);
  };
  C.OnUserInfoUpdated = [this](auto*) { Authenticated(false); };
  C.OnGotFTCAccountInfo = [this](auto*, const net::TFTCAccountInfo& Info) {
    if (FDestroying) return;
    LastFTCAccountInfo = Info;
    UpdateUserDetails();
  };

  // The server comes from the host program's ini (section USER, key 4), else the built-in one.
  const TIniFile HostSettings(HostIni);
  C.SetHost(HostSettings.ReadString("USER", "4", kw::DefaultServerHost));
  RestoreConnectionInfo();
}

TdmUndManager::~TdmUndManager() {
  FDestroying = true;
  // The host has ended its sign-in dialog before it frees the module; the progress dialog is closed here.
  if (FInProgress) FHost.CloseConnectionProgressDialog(true);
  FQuestions.reset();
  FClient->Close();
  FConnection->Close();
  FClient->SetConnection(nullptr);
  FClient.reset();
  FConnection.reset();
  FEngine.reset();
  FUiData.reset();
  UnLoadDividedeLibs();
}

bool TdmUndManager::ClientConnected() { return FConnection->GetClientConnected(); }

void TdmUndManager::SetJob(uint8_t Position) {
  FJob = Position;
  if (ClientConnected() && FConnection->GetClient() == FClient.get())
    for (int32_t Code : JobCodes(Position)) (void)FClient->SaveJobPostion(Code);  // as above
  if (Position != 0) FHost.JobPositionChanged(Position);
}

void TdmUndManager::NextStep() {
  switch (FJob) {
    case 0:
      if (FEngine) FEngine->InitLib();
      SetJob(1);
      break;
    case 1:
      if (FEngine) {
        FEngine->DeInitDriveList();
        FEngine->InitDriveList();
      }
      SetJob(2);
      FHost.CanConnect(true);
      UpdateUserDetails();
      break;
    case 2:
      if (ClientConnected()) {
        SetJob(3);
        FHost.RunningStart();
      } else {
        GoToSignIn(true);
      }
      break;
    case 3: SetJob(4); break;
    case 4: SetJob(5); break;
    case 5:
      if (ClientConnected()) SetJob(7);
      else GoToSignIn(true);
      break;
    case 7:
      if (ClientConnected()) {
        FConnection->RequestFTCInfo();
        SetJob(8);
      } else {
        GoToSignIn(true);
      }
      break;
    case 8:
      FConnection->RequestFTCInfo();
      SetJob(17);
      break;
    default: break;
  }
}

TConnectionProperties TdmUndManager::CurrentProperties() {
  TConnectionProperties P;
  net::StoreConnectionProperties(*FConnection, P);
  P.SavePassword = SavePasswordToIni;
  return P;
}

void TdmUndManager::ApplyProperties(const TConnectionProperties& P) { net::RetrieveConnectionProperties(*FConnection, P); }

void TdmUndManager::GoToSignIn(bool Requested, std::function<void(bool)> Done) {
  GoToNextStep = Requested;
  if (ClientConnected() || Connecting || FDestroying) {
    if (Done) Done(ClientConnected());
    return;
  }
  Connecting = true;
  FSignInDone = std::move(Done);
  // Every sign-in starts from the host's stored record, not from what the connection kept of its last
  // one: the recovery module may have stored newer settings (its proxy's) since. The connection's own
  // settings stand only where the host stores none.
  TConnectionProperties P = CurrentProperties();
  (void)FHost.GetLastConnectionProperties(P);  // none stored keeps the current ones
  using TLogin = std::pair<bool, TConnectionProperties>;
  FQuestions->Ask<TLogin>(
      {false, P},
      [this, P]() mutable {
        const bool Confirmed = FHost.RaiseLoginPrompt(P);
        return TLogin{Confirmed, P};
      },
      [this](TLogin Answer) {
        SavePasswordToIni = Answer.second.SavePassword;
        if (!Answer.first) return SignInEnded();
        ApplyProperties(Answer.second);
        SignInOpen();
      });
}

void TdmUndManager::SignInOpen() {
  FConnection->Open();
  FInProgress = true;
  FQuestions->Ask<int32_t>(
      2, [this] { return FHost.ShowConnectionProgressDialog(); },
      [this](int32_t Result) {
        FInProgress = false;
        if (Result == 1) return SignInEnded();
        FConnection->Close();
        if (Result == 2) return SignInEnded();
        SignInOpen();
      });
}

void TdmUndManager::SignInEnded() {
  Connecting = false;
  if (auto Done = std::exchange(FSignInDone, nullptr)) Done(ClientConnected());
}

void TdmUndManager::Connect(std::function<void(bool)> Done) {
  if (!ClientConnected()) return GoToSignIn(false, std::move(Done));
  if (Done) Done(true);
}

void TdmUndManager::Disconnect() {
  if (FConnection->GetActive()) FConnection->Close();
}

void TdmUndManager::Authenticated(bool StartSession) {
  FHost.NotifySuccessfullyConnected(CurrentProperties());
  UpdateUserDetails();
  if (!StartSession) return;
  FHost.OutConnectionMsg("Connecting to session ...");
  FHost.RunningStart();
  // The link has no request for the sessions list: the server sends it unasked right after the sign-in,
  // and OnGotSessionsList starts the session from it.
  FConnection->RequestFTCInfo();
}

void TdmUndManager::OpenDividedeClient(const net::TSessionsList& Sessions) {
  const int Found = PickSession(Sessions, Cardinal(FClient->ClientType()));
  // An open session goes on: connecting to it is what extends its expiry on the server (the link has no
  // other way to ask for that). None: a new session.
  FClient->SetConnection(FConnection.get());
  const bool Started = Found >= 0 ? FClient->StartSession(int32_t(Sessions.Sessions[size_t(Found)].SessionId))
                                  : FClient->StartNewSession();
  if (Started) return;
  FClient->SetConnection(nullptr);
  FConnection->Close();
  FHost.ShowErrorBox(ProductCaption, "Could not start session.");
  GoToSignIn(GoToNextStep);
}

void TdmUndManager::OnPluginConnected(const TConnectionProperties& Properties) {
  // A signed-in connection, or one that has its account, keeps it; only the remember choice is taken.
  if (FConnection->GetAuthenticated() || !FConnection->GetUserEmail().empty()) {
    SavePasswordToIni = Properties.SavePassword;
    return;
  }
  ApplyProperties(Properties);
}

void TdmUndManager::OnUserWantToConnect(std::function<void(bool)> Done) { Connect(std::move(Done)); }

void TdmUndManager::RestoreConnectionInfo() {
  if (FOwnIni.empty()) return;
  const TIniFile Own(FOwnIni);
  if (!Own.Loaded() || Own.ReadString("BRKMR", "Host").empty()) return;
  // Only what identifies the account is kept in the module's ini; its password never is.
  SavePasswordToIni = Own.ReadString("BRKMR", "SavePassword", "1") != "0";
  FConnection->SetHost(Own.ReadString("BRKMR", "Host"));
  const std::string Port = Own.ReadString("BRKMR", "Port");
  if (!Port.empty()) FConnection->SetPort(std::atoi(Port.c_str()));
  FConnection->SetUserEmail(Own.ReadString("BRKMR", "UserEmail"));
  FConnection->SetUserName(Own.ReadString("BRKMR", "UserName"));
}

void TdmUndManager::UpdateUserDetails() {
  TUserDetails D;
  D.Email = FConnection->GetUserEmail();
  D.Pwd = FConnection->GetUserPassword();
  D.SessionId = FClient ? FClient->SessionId() : 0;
  D.ClientId = FClient ? FClient->ClientType() : 0;
  FHost.UpdateUserDetails(D, FormatDriveSize(LastFTCAccountInfo.RemainingDiskSpace));
}

}  // namespace kw::morrowcap
