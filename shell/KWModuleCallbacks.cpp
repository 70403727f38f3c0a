#include "shell/KWModuleCallbacks.h"

#include "shell/KWConnectionIni.h"
#include "shell/UfmConnection.h"
#include "shell/UfmLogin.h"
#include "shell/UfmProxyLoginDlg.h"
#include "shell/UfmSaveErrorDlg.h"

namespace kw::shell {

bool ModuleRaiseLoginDlg(TConnectionProperties& Properties, const std::string& IniFileName, QWidget* Over) {
  const bool result = TfmLogin::Execute(Properties, Over);
  if (!Properties.SavePassword) {
    // Unticking "Save Login" takes the stored password away at once, not only at the next sign-in.
    TConnectionProperties stored;
    if (LoadConnectionProperties("USER", stored, IniFileName)) {
      stored.SavePassword = false;
      SaveConnectionProperties("USER", stored, IniFileName);
    }
  }
  return result;
}

bool BroadcastConnected(TKWModuleContainer* Sender, const TConnectionProperties& Properties,
                        const std::string& IniFileName, const std::vector<TKWModuleContainer*>& Loaded) {
  SaveConnectionProperties("USER", Properties, IniFileName);
  for (TKWModuleContainer* c : Loaded)
    if (c && c != Sender) c->NotifyConnected(&Properties);
  return true;
}

TModuleContainerEvents ModuleDialogHandlers(
    const std::string& IniFileName,
    std::function<bool(TKWModuleContainer* Sender, TConnectionProperties* Properties)> Broadcast) {
  TModuleContainerEvents e;
  e.OnConnection = [](TKWModuleContainer* Sender, TkwConnectEvent Event) { SetConnectionStage(Event, Sender); };
  e.OnShowConnectionProgress = [](TKWModuleContainer* Sender) { return int32_t(ShowConnectionDialog(Sender)); };
  e.OnShowConnectionMsg = [](TKWModuleContainer* Sender, const std::string& Msg) { SetConnectionMessage(Msg, Sender); };
  e.OnCloseConnectionProgress = [](TKWModuleContainer* Sender, bool Cancelled) {
    CloseConnectionDialog(Cancelled ? mrCancel : mrOk, Sender);
  };
  e.OnConnectionError = [](TKWModuleContainer* Sender, int32_t Code, const std::string& Msg) {
    return ShowConnectionDialogError(Code, Msg, Sender);
  };
  e.OnRaiseLoginDlg = [IniFileName](TKWModuleContainer* Sender, TConnectionProperties* Properties) {
    return Properties && ModuleRaiseLoginDlg(*Properties, IniFileName, Sender);
  };
  e.OnSuccessfullyConnected = [Broadcast](TKWModuleContainer* Sender, TConnectionProperties* Properties) {
    if (Broadcast && Properties) Broadcast(Sender, Properties);
    return true;
  };
  e.OnGetLastConnectionProperties = [IniFileName](TKWModuleContainer*, TConnectionProperties* Properties) {
    return Properties && LoadConnectionProperties("USER", *Properties, IniFileName);
  };
  e.OnSaveError = [](TKWModuleContainer* Sender, const std::string& Caption, const std::string& Msg,
                     const std::string& Path, std::u16string& FileName, bool FileNameReadOnly, bool ShowSizes,
                     int64_t SourceSize, int64_t DestinationSize, TOnErrorActions Buttons) {
    return TfmSaveErrorDlg::Execute(Caption, Msg, Path, FileName, FileNameReadOnly, ShowSizes, SourceSize,
                                    DestinationSize, Buttons, Sender);
  };
  e.OnProxyLoginDlg = [](TKWModuleContainer* Sender, const std::string& Host, const std::string& Realm, std::string& User,
                         std::string& Pwd, bool& Remember, bool& Cancel) {
    Cancel = !TfmProxyLoginDlg::Execute(Host, Realm, User, Pwd, Remember, Sender);
  };
  return e;
}

}  // namespace kw::shell
