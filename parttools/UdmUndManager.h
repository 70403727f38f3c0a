// The module's server-link managers: the connection to the suite's server with the session client, and a
// small job state machine that tells the server where the user is. The wizard itself never needs the
// server; the main form reaches the manager on show and close, and the host through its connection calls.
// TdmRecoveryManager is the reduced twin without the optical-disc engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/KWModulesCommon.h"
#include "modulebase/KWWorkerBridge.h"
#include "net/KWCommonClientConnection.h"
#include "parttools/UndClient.h"
#include "parttools/UndData.h"
#include "parttools/UndEngine.h"

namespace kw::morrowcap {

// What the managers ask of the host program; the main form's host calls in the module.
class IUndHost {
 public:
  virtual ~IUndHost() = default;
  virtual void RunningStart() = 0;
  virtual void ConnectionStage(TkwConnectEvent Event) = 0;
  virtual void Disconnected() = 0;
  virtual void CanConnect(bool Value) = 0;
  virtual void UpdateUserDetails(const TUserDetails& Details, const std::string& ExText) = 0;
  virtual bool RaiseLoginPrompt(TConnectionProperties& Properties) = 0;
  // 1: connected; 2: cancelled; anything else: try again.
  virtual int32_t ShowConnectionProgressDialog() = 0;
  virtual void OutConnectionMsg(const std::string& Msg) = 0;
  virtual void CloseConnectionProgressDialog(bool Cancel) = 0;
  // True when the host showed the error itself.
  virtual bool ShowConnectionError(int32_t Code, const std::string& Msg) = 0;
  virtual void NotifySuccessfullyConnected(const TConnectionProperties& Properties) = 0;
  [[nodiscard]] virtual bool GetLastConnectionProperties(TConnectionProperties& Properties) = 0;
  virtual void ShowErrorBox(const std::string& Caption, const std::string& Text) = 0;
  // The main form's job-position message (1034).
  virtual void JobPositionChanged(uint8_t Position) = 0;
};

// The codes SaveJobPostion tells the server for a job position, in order (none for most positions).
std::vector<int32_t> JobCodes(uint8_t Position);

// The session to go on with among a sessions list: this client's unexpired one with the largest sum of its
// creation and last-access times (a later entry wins a tie); -1 when there is none. An expired one is left
// out by choice, not because the server has lost it (the server would go on with it): a new one starts.
int PickSession(const net::TSessionsList& List, Cardinal ClientType);

class TdmUndManager {
 public:
  TdmUndManager(IUndHost& Host, TMainThreadDispatcher& Dispatcher, const std::string& HostIni = {},
                const std::string& OwnIni = {});
  virtual ~TdmUndManager();
  TdmUndManager(const TdmUndManager&) = delete;
  TdmUndManager& operator=(const TdmUndManager&) = delete;

  uint8_t Job() const { return FJob; }
  void SetJob(uint8_t Position);
  void NextStep();
  // The host's sign-in and progress dialogs wait for the user on the manager's question thread while the
  // window goes on; Done gets, here and once the sign-in has ended, whether the client is connected (at
  // once when none starts: connected already, or another sign-in running).
  void GoToSignIn(bool Requested, std::function<void(bool Connected)> Done = {});
  void Connect(std::function<void(bool Connected)> Done = {});
  void Disconnect();
  void OpenDividedeClient(const net::TSessionsList& Sessions);
  void OnPluginConnected(const TConnectionProperties& Properties);
  void OnUserWantToConnect(std::function<void(bool Connected)> Done = {});
  void SetSavePasswordToIni(bool Remember) { SavePasswordToIni = Remember; }
  void RestoreConnectionInfo();
  void UpdateUserDetails();

  TDividedeEngine* Engine() const { return FEngine.get(); }
  TDividedeUiData* UiData() const { return FUiData.get(); }
  net::TKWCommonClientConnection& Connection() { return *FConnection; }
  TSkerrowClient& Client() { return *FClient; }
  TScanProgressSmoother& ScanProgress() { return FScanProgress; }

  bool GoToNextStep = false;
  bool Connecting = false;
  bool SavePasswordToIni = true;
  net::TFTCAccountInfo LastFTCAccountInfo{1, 0, 0, 0};

 protected:
  // The twin without engine creates none.
  TdmUndManager(IUndHost& Host, TMainThreadDispatcher& Dispatcher, const std::string& HostIni,
                const std::string& OwnIni, bool WithEngine);

 private:
  void Create(const std::string& HostIni, bool WithEngine);
  bool ClientConnected();
  TConnectionProperties CurrentProperties();
  void ApplyProperties(const TConnectionProperties& Properties);
  void Authenticated(bool StartSession);
  // The sign-in's connection and its progress dialog, again on Retry; its end.
  void SignInOpen();
  void SignInEnded();
  IUndHost& FHost;
  TMainThreadDispatcher& FDispatcher;
  std::string FOwnIni;
  uint8_t FJob = 0;
  bool FDestroying = false;
  std::unique_ptr<TDividedeEngine> FEngine;
  std::unique_ptr<TDividedeUiData> FUiData;
  std::unique_ptr<net::TKWCommonClientConnection> FConnection;
  std::unique_ptr<TSkerrowClient> FClient;
  TScanProgressSmoother FScanProgress;
  std::function<void(bool)> FSignInDone;
  // The progress dialog is open: a manager that goes closes it.
  bool FInProgress = false;
  std::unique_ptr<drisket::TKWQuestionThread> FQuestions;
};

class TdmRecoveryManager : public TdmUndManager {
 public:
  TdmRecoveryManager(IUndHost& Host, TMainThreadDispatcher& Dispatcher, const std::string& HostIni = {},
                     const std::string& OwnIni = {})
      : TdmUndManager(Host, Dispatcher, HostIni, OwnIni, false) {}
};

}  // namespace kw::morrowcap
